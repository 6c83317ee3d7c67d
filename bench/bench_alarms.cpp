// The per-second alarm work on a full table: 64 events and 4032 application alarms of every
// condition kind and alarm type on a throw-away parameter database. Measures one scan (every
// channel value flipping across the limits, so that alarms change state, log and mark their
// rows) and the write-back pass of the changed rows that follows it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchBank.h"
#include "Alarm.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "PBReqCommon.h"
#include "ParBank.h"
#include "ResourceType.h"
#include "Resources.h"
#include "RootPath.h"

extern const ResourceTypeDesc Alarm_Type;

namespace {

bool benchAlarms_Ready = false;
double benchAlarms_Level = 0;
time_t benchAlarms_Clock = 1000;

double benchAlarms_Value(int channel) { return benchAlarms_Level + (channel % 7); }
time_t benchAlarms_Now() { return benchAlarms_Clock; }
int benchAlarms_Log(int, const char*, const char*, const char*, int) { return 1; }

void benchAlarms_Setup() {
  if (benchAlarms_Ready) return;
  sqlite3* db = BenchBank_Open();
  AlarmServices s{};
  s.Now = benchAlarms_Now;
  s.AddAlarmEntry = benchAlarms_Log;
  Alarm_SetServices(&s);
  Alarm_Init();
  if (ResourceType_CheckTable(&Alarm_Type) != 0) abort();
  const char* sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
      "INSERT INTO ALARM SELECT i, 1, CASE WHEN i <= 64 THEN 0 ELSE i END, 'Alr' || i, 0, 0, 0, "
      "CASE WHEN i <= 64 THEN 3 + i % 3 ELSE i % 3 END, i % 7, 3, 5, 1, i % 2, 0, 0, 0, 0, '', 0, 0, 0, 0, "
      "CASE WHEN i <= 64 THEN 67108864 ELSE 1 << (i % 26) END, 50, 0 FROM n";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    abort();
  }
  if (ResourceType_InitData(&Alarm_Type) != 0) abort();
  benchAlarms_Ready = true;
}

// One scan; the channel values swing between 0..6 and 10..16 every second scan.
void BM_AlarmScan(benchmark::State& state) {
  benchAlarms_Setup();
  for (auto _ : state) {
    benchAlarms_Clock++;
    benchAlarms_Level = (benchAlarms_Clock / 2) % 2 ? 10 : 0;
    if (benchAlarms_Clock % 5 == 0)
      for (int i = 1; i <= ALARM_EVENTS; i++) Alarm_RequestEventState(i, (benchAlarms_Clock / 5) % 2);
    Alarm_Scan(benchAlarms_Value, 0);
    for (int i = 65; i <= ALARM_MAX; i += 3) Alarm_Acknowledge(i, "b", 0);
  }
  state.counters["changed_rows"] = Alarm_GetChangedRecordCount();
}
BENCHMARK(BM_AlarmScan)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The scan and the write-back of every row it changed, with an ample budget.
void BM_AlarmScanAndWriteBack(benchmark::State& state) {
  benchAlarms_Setup();
  int written = 0;
  for (auto _ : state) {
    benchAlarms_Clock++;
    benchAlarms_Level = benchAlarms_Clock % 2 ? 10 : 0;
    Alarm_Scan(benchAlarms_Value, 0);
    written = Alarm_UpdateValuesToDb(100000);
  }
  state.counters["rows_written"] = written;
}
BENCHMARK(BM_AlarmScanAndWriteBack)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
