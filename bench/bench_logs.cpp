// Entries written per second by the alarm log's and the change log's update sides: what one pass
// of each update thread does per entry (take it from the queue, one insert or one transaction),
// with the producer's share (queueing the entry) in the same loop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "AlarmLog.h"
#include "AlarmLogInternal.h"
#include "ChangeLog.h"
#include "DBInterf.h"
#include "PBReqPutParser.h"
#include "WatchDog.h"

namespace {

// A throw-away root with the folders and the alarm log's empty database.
std::string benchLogs_Root() {
  static std::string root;
  if (!root.empty()) return root;
  char dir[] = "/tmp/tvb.XXXXXX";
  root = mkdtemp(dir);
  setenv("TORVANE_ROOT", root.c_str(), 1);
  std::string var = root + "/usr/local/var";
  std::string tmp = root + "/tmp";
  std::string mk = "mkdir -p " + var + " " + tmp;
  if (system(mk.c_str()) != 0) abort();
  FILE* f = fopen((var + "/alarmlog.sqlite3").c_str(), "w");
  if (f) fclose(f);
  WatchDog_Run(getpid());
  return root;
}

void BM_AlarmLogEntryWritten(benchmark::State& state) {
  benchLogs_Root();
  alarmlogUpdate_SetPaused(true);  // the loop below does the thread's work
  if (alarmlog_Start(1, -1, 0, -1) != 0) {
    state.SkipWithError("alarm log did not start");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    alarmlog_AddAlarmEntry(1 + n++ % 64, "ALARM_ID", "operator", "ack", 0x600D);
    benchmark::DoNotOptimize(alarmlogUpdate_WriteOne());
  }
  state.SetItemsProcessed(state.iterations());
  alarmlog_Stop();
  alarmlogUpdate_SetPaused(false);
}
BENCHMARK(BM_AlarmLogEntryWritten)->UseRealTime();

enum { COL_I = 1, COL_NAME, COL_VALUE };
const ColumnDef benchLogs_Columns[] = {
    PB_Column(COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 0),
    PB_Column(COL_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), 0),
    PB_Column(COL_VALUE, "Value", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};
int32_t benchLogs_Value = 0;
const void* benchLogs_Get(int, int column, int* status) {
  *status = 0;
  if (column == COL_NAME) return "a channel name";
  if (column == COL_VALUE) return &benchLogs_Value;
  return nullptr;
}

// One EDIT of two columns (one of them changes): entry built in the motor, queued, stored.
void BM_ChangeLogEntryWritten(benchmark::State& state) {
  benchLogs_Root();
  if (CLUpdateHandler_Init() != 0) {
    state.SkipWithError("change log did not start");
    return;
  }
  PBAccess_SetContext(100, 0, "en", "config");
  for (auto _ : state) {
    PutRequestItem* item = PBReqPutParser_NewRequest(benchLogs_Columns, 7, PB_VERB_EDIT, PB_ALLOC_HEAP);
    PBReqPutParser_AddValueToRequest(item, COL_NAME, PB_ALLOC_HEAP, "a channel name");
    PBReqPutParser_AddIntValue(item, COL_VALUE, PB_ALLOC_HEAP, benchLogs_Value + 1);
    int code = 0;
    CLUpdateHandler_InsertChangeEntry(item, &code, "Channel", benchLogs_Get, 7, -1, "Application", -1);
    CLUpdateHandler_UpdateChangeEntry(7, &code);
    benchmark::DoNotOptimize(CLUpdateHandler_ProcessOne());
    benchLogs_Value++;
    PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  }
  state.SetItemsProcessed(state.iterations());
  CLUpdateHandler_Close();
}
BENCHMARK(BM_ChangeLogEntryWritten)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
