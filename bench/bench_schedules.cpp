// The per-second schedule evaluation on full tables: 128 schedules of 8 rules each (1024 rules:
// weekly, periodic, monthly and date windows, on- and off-rules) on a parameter database in a
// throw-away root, Stockholm local time. Each iteration is one second later than the one before;
// with the look-ahead flags set every schedule also searches ahead for its next change.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchBank.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "PBReqCommon.h"
#include "ParBank.h"
#include "Resources.h"
#include "RootPath.h"
#include "Schedule.h"

namespace {

bool benchSchedules_Ready = false;

void benchSchedules_Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    abort();
  }
}

std::string benchSchedules_Rule(int i, int schedule, int k) {
  char b[512];
  int m = (schedule * 7 + k * 11) % 50;
  switch (k % 4) {
    case 0:  // office hours, one of several windows
      snprintf(b, sizeof b, "(%d,%d,'R%d',1,1,1,'','%02d:%02d:00','','%02d:%02d:00',31,0,0,0,50,0)", i, schedule, i,
               6 + k % 3, m, 16 + k % 3, m);
      break;
    case 1:  // a periodic pulse
      snprintf(b, sizeof b, "(%d,%d,'R%d',5,1,1,'','','','',0,%d,%d,%d,50,0)", i, schedule, i, 600 + 60 * m, 60 + m,
               30 * k);
      break;
    case 2:  // around the turn of the month, an off-rule every second schedule
      snprintf(b, sizeof b, "(%d,%d,'R%d',2,1,%d,'0000-00-%02d','00:00:00','0000-01-%02d','23:59:59',0,0,0,0,50,0)", i,
               schedule, i, schedule % 2, 20 + m % 8, 1 + m % 5);
      break;
    default:  // a date window
      snprintf(b, sizeof b, "(%d,%d,'R%d',4,1,1,'2025-%02d-%02d','08:00:00','2025-%02d-%02d','18:00:00',0,0,0,0,50,0)",
               i, schedule, i, 1 + m % 12, 1 + m % 28, 1 + m % 12, 1 + (m + 3) % 28);
      break;
  }
  return b;
}

void benchSchedules_Setup() {
  if (benchSchedules_Ready) return;
  setenv("TZ", "Europe/Stockholm", 1);
  tzset();
  sqlite3* db = BenchBank_Open();
  TimeSchedule_Init();
  ScheduleRule_Init();
  ParBank_CheckAllTables();
  benchSchedules_Exec(db, "BEGIN");
  for (int s = 1; s <= TIMESCHEDULE_MAX; s++)
    benchSchedules_Exec(db, "INSERT INTO TIMESCHEDULE VALUES (" + std::to_string(s) + ",2,'S" + std::to_string(s) +
                                "','Schedule',1,0,0,50)");
  for (int i = 1; i <= SCHEDULERULE_MAX; i++)
    benchSchedules_Exec(db, "INSERT INTO SCHEDULERULE VALUES " + benchSchedules_Rule(i, (i - 1) / 8 + 1, (i - 1) % 8));
  benchSchedules_Exec(db, "COMMIT");
  ParBank_InitAllData();
  benchSchedules_Ready = true;
}

void benchSchedules_Run(benchmark::State& state, bool lookAhead) {
  benchSchedules_Setup();
  for (int s = 1; s <= TIMESCHEDULE_MAX; s++) {
    TimeSchedule* ts = TimeSchedule_Get(s);
    if (!ts) abort();
    ts->Flags = lookAhead ? TIMESCHEDULE_FLAG_DECLARED | TIMESCHEDULE_FLAG_TIMELEFT : 0;
    ts->EvalTime = 0;
  }
  for (int i = 1; i <= SCHEDULERULE_MAX; i++) ScheduleRule_Get(i)->NextEvalTime = 0;
  time_t t = 1736330400;  // Wednesday 8 January 2025 11:00 local time
  TimeSchedule_UpdateAll(t);
  for (auto _ : state) TimeSchedule_UpdateAll(++t);
  int on = 0;
  for (int s = 1; s <= TIMESCHEDULE_MAX; s++) on += TimeSchedule_Get(s)->Status;
  state.counters["schedules_on"] = on;
}

void BM_ScheduleSecondWithLookAhead(benchmark::State& state) { benchSchedules_Run(state, true); }
void BM_ScheduleSecondWithoutLookAhead(benchmark::State& state) { benchSchedules_Run(state, false); }

}  // namespace

BENCHMARK(BM_ScheduleSecondWithLookAhead)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScheduleSecondWithoutLookAhead)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
