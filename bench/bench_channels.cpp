// The per-second work on a full channel table: 4096 retained channels of the root application and
// 128 curves of 256 points on a parameter database in a throw-away root. Measures the override
// countdown, the value snapshot and the write-back passes of channels and curves.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchBank.h"
#include "Channel.h"
#include "Curve.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "PBReqCommon.h"
#include "ParBank.h"
#include "Resources.h"
#include "RootPath.h"

namespace {

bool benchChannels_Ready = false;

// Builds the root, the tables and their rows once, then loads them as the program does at start.
void benchChannels_Setup() {
  if (benchChannels_Ready) return;
  sqlite3* db = BenchBank_Open();
  Channel_Init();
  Curve_Init();
  ParBank_CheckAllTables();
  BenchBank_Exec(db, "BEGIN");
  BenchBank_Exec(db,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
                     "INSERT INTO CHANNEL SELECT i, 1, 'Chn' || i, 1, '', 1, 0, 0, 0, 0, 1, 0, 2147483647, 50 FROM n");
  std::vector<double> points;
  for (int p = 0; p < CURVE_MAX_POINTS; p++) {
    points.push_back(p);
    points.push_back(p * 0.5);
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO CURVE (i, AppIndex, Identifier, MinX, MinY, MaxX, MaxY, Points, PointDecimals, "
                     "AccessLevel) VALUES (?1, 1, 'Crv' || ?1, 0, -1000, 1000, 1000, ?2, 2, 50)",
                     -1, &st, nullptr);
  for (int i = 1; i <= CURVE_MAX; i++) {
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_blob(st, 2, points.data(), static_cast<int>(points.size() * sizeof(double)), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  BenchBank_Exec(db, "COMMIT");
  ParBank_InitAllData();
  // Every tenth channel has an endless override switched on.
  for (int i = 1; i <= CHANNEL_MAX; i += 10) {
    Channel* c = Channel_Get(i);
    c->MO.MOActive = 1;
    c->MO.MOTimer = MO_TIMER_ENDLESS;
  }
  benchChannels_Ready = true;
}

// Countdown and snapshot of a second in which no value moved.
void BM_ChannelSecond(benchmark::State& state) {
  benchChannels_Setup();
  for (auto _ : state) {
    Channel_UpdateManualOverrides();
    Channel_UpdateCycle();
    benchmark::DoNotOptimize(Channel_GetPendingCount());
  }
}
BENCHMARK(BM_ChannelSecond);

// A write-back pass over all 4096 retained channels, each changed since the last pass.
void BM_ChannelWriteBackAll(benchmark::State& state) {
  benchChannels_Setup();
  static double v = 0;  // every run must change the values again
  for (auto _ : state) {
    state.PauseTiming();
    v += 1;
    for (int i = 1; i <= CHANNEL_MAX; i++) Channel_Get(i)->Value = v;
    Channel_UpdateCycle();
    state.ResumeTiming();
    int rows = Channel_UpdateValuesToDb(100000);
    if (rows != CHANNEL_MAX) {
      state.SkipWithError("rows missing");
      break;
    }
  }
}
BENCHMARK(BM_ChannelWriteBackAll)->Unit(benchmark::kMillisecond);

// A write-back call with nothing pending, as most seconds see it.
void BM_ChannelWriteBackIdle(benchmark::State& state) {
  benchChannels_Setup();
  Channel_UpdateCycle();
  for (auto _ : state) benchmark::DoNotOptimize(Channel_UpdateValuesToDb(100));
}
BENCHMARK(BM_ChannelWriteBackIdle);

// A write-back pass over 128 curves whose points all changed.
void BM_CurveWriteBackAll(benchmark::State& state) {
  benchChannels_Setup();
  static double y = 0;
  for (auto _ : state) {
    state.PauseTiming();
    y = y >= 100 ? 0 : y + 1;
    for (int i = 1; i <= CURVE_MAX; i++) Curve_SetPointY(i, 0, y);
    state.ResumeTiming();
    if (Curve_UpdateValuesToDb(100000) != CURVE_MAX) {
      state.SkipWithError("rows missing");
      break;
    }
  }
}
BENCHMARK(BM_CurveWriteBackAll)->Unit(benchmark::kMillisecond);

// One look-up on a curve of 256 points.
void BM_CurveInterpolate(benchmark::State& state) {
  benchChannels_Setup();
  double x = 0;
  for (auto _ : state) {
    x = x >= 255 ? 0 : x + 0.7;
    benchmark::DoNotOptimize(Curve_Interpolate(1, x));
  }
}
BENCHMARK(BM_CurveInterpolate);

}  // namespace

BENCHMARK_MAIN();
