// The write-back of display definitions on a full-size plant: 4096 value-text lists on a parameter
// database in a throw-away root, every one of them changed since the last pass. The motor runs this
// pass once every 30 s from the tenth of the second it leaves for write-backs, so besides the time
// of one pass (minimum, median and maximum over the repetitions) the counters give its CPU per
// second averaged over those 30 s, its CPU as a share of one tick, and its wall time (mostly the
// COMMIT's wait for the disk) as a share of the write-back's tenth of a second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "BenchBank.h"
#include "ParBank.h"
#include "ShowResDef.h"

namespace {

constexpr int benchPresentation_Rows = 4096;
constexpr int benchPresentation_Interval = 30;  // seconds between two passes
const char* const benchPresentation_Lists[2] = {"{'0':'Auto'},{'1':'Open'},{'2':'Closed'}",
                                                "{'0':'Auto'},{'1':'Shut'},{'2':'Closed'}"};
bool benchPresentation_Ready = false;

double benchPresentation_Clock(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
int benchPresentation_Turn = 0;

void benchPresentation_Setup() {
  if (benchPresentation_Ready) return;
  sqlite3* db = BenchBank_Open();
  ShowResDef_Init();
  ParBank_CheckAllTables();
  BenchBank_Exec(db, "BEGIN");
  std::string list;  // as an SQL literal: its single quotes doubled
  for (const char* c = benchPresentation_Lists[0]; *c; c++) list += *c == '\'' ? std::string("''") : std::string(1, *c);
  const std::string insert = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(benchPresentation_Rows) + ") INSERT INTO SHOWRESDEF SELECT i, 5, 0, 0, 0, 0, '" +
                             list + "', 1, i, 50 FROM n";
  BenchBank_Exec(db, insert.c_str());
  BenchBank_Exec(db, "COMMIT");
  ParBank_InitAllData();  // loads the rows, builds their formats and prepares the statement
  benchPresentation_Ready = true;
}

// Every row's List changed since the last pass (the same length, so the texts change in place).
void benchPresentation_ChangeAll() {
  const char* from = benchPresentation_Lists[benchPresentation_Turn];
  const char* to = benchPresentation_Lists[1 - benchPresentation_Turn];
  for (int i = 1; i <= benchPresentation_Rows; i++) ShowResDef_CorrectFaultyList(SHOWRESDEF_PARENT_CHANNEL, i, 5, from, to);
  benchPresentation_Turn = 1 - benchPresentation_Turn;
}

double benchPresentation_Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double benchPresentation_Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// One write-back pass over 4096 changed definitions with a budget that does not cut it short.
void BM_ShowResDefWriteBackAll(benchmark::State& state) {
  benchPresentation_Setup();
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    benchPresentation_ChangeAll();
    state.ResumeTiming();
    const double w0 = benchPresentation_Clock(CLOCK_MONOTONIC), c0 = benchPresentation_Clock(CLOCK_PROCESS_CPUTIME_ID);
    int rows = ShowResDef_UpdateValuesToDb(100000);
    wall += benchPresentation_Clock(CLOCK_MONOTONIC) - w0;
    cpu += benchPresentation_Clock(CLOCK_PROCESS_CPUTIME_ID) - c0;
    if (rows != benchPresentation_Rows) {
      state.SkipWithError("rows missing");
      break;
    }
  }
  const double n = state.iterations() ? static_cast<double>(state.iterations()) : 1;
  // CPU of one pass spread over the 30 s it serves (ms per second), the pass's CPU as a share of
  // one tick, and its wall time as a share of the tenth of a second the motor grants write-backs.
  state.counters["cpu_ms_per_s"] = cpu / n * 1000.0 / benchPresentation_Interval;
  state.counters["cpu_tick_pct"] = cpu / n * 100.0;
  state.counters["wall_budget_pct"] = wall / n * 1000.0;
}
BENCHMARK(BM_ShowResDefWriteBackAll)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(9)
    ->ComputeStatistics("min", benchPresentation_Min)
    ->ComputeStatistics("max", benchPresentation_Max);

// A write-back call with nothing pending, as the other 29 of 30 calls would find it.
void BM_ShowResDefWriteBackIdle(benchmark::State& state) {
  benchPresentation_Setup();
  while (ShowResDef_UpdateValuesToDb(100000) > 0) {
  }
  for (auto _ : state) benchmark::DoNotOptimize(ShowResDef_UpdateValuesToDb(100));
}
BENCHMARK(BM_ShowResDefWriteBackIdle);

}  // namespace

BENCHMARK_MAIN();
