// The connections passed on after each application's run, over a whole second of 511 main
// applications with 8 channels each (4088 channels). The connections, 1028 as in a plant of that
// size or the table full (4096): every fourth from an input IO channel into a channel, every fourth
// from a channel out to an output IO channel, the rest from a channel of one application into the
// same channel of the next. Once as the applications' run does it (the grouping by source
// application taken at its start), once walking every connection after every application (what a
// caller outside the run gets, and what the run did before the grouping).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Application.h"
#include "BenchBank.h"
#include "Channel.h"
#include "Connection.h"
#include "ParBank.h"
#include "ResourceType.h"
#include "Resources.h"

namespace {

constexpr int CHANNELS_PER_APP = 8;
constexpr int CHANNELS = (APPLICATION_MAX - 1) * CHANNELS_PER_APP;
sqlite3* benchConn_Db = nullptr;
int benchConn_Loaded = -1;

void benchConn_Setup(int connections) {
  if (benchConn_Loaded == connections) return;
  if (!benchConn_Db) {
    benchConn_Db = BenchBank_Open();
    Channel_Init();
    Connection_Init();
    ParBank_CheckAllTables();
    const std::string channels =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(CHANNELS) +
        ") INSERT INTO CHANNEL SELECT i, 2 + (i - 1) / " + std::to_string(CHANNELS_PER_APP) +
        ", 'Chn' || i, 0, '', 1, i, 0, 0, 0, 1, 0, 2147483647, 50 FROM n";
    BenchBank_Exec(benchConn_Db, channels.c_str());
    ParBank_InitAllData();
    if (Channel_GetLastIndex() != CHANNELS) abort();
  }
  for (int i = 1; i <= CONNECTION_MAX; i++) Connection_Free(i);
  BenchBank_Exec(benchConn_Db, "DELETE FROM CONNECTION");
  // Target channel t(k) = (k - 1) % CHANNELS + 1; a channel source is the same channel of the
  // application before: (k - 1 + CHANNELS - 8) % CHANNELS + 1.
  const std::string c = std::to_string(CHANNELS);
  const std::string t = "((i - 1) % " + c + " + 1)";
  const std::string s = "((i - 1 + " + c + " - " + std::to_string(CHANNELS_PER_APP) + ") % " + c + " + 1)";
  const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(connections) + ") INSERT INTO CONNECTION SELECT i, 'Con' || i, " +
                           "CASE WHEN i % 4 = 0 THEN 7 ELSE 1 END, CASE WHEN i % 4 = 0 THEN i ELSE " + s + " END, " +
                           "CASE WHEN i % 4 = 1 THEN 7 ELSE 1 END, CASE WHEN i % 4 = 1 THEN i ELSE " + t + " END, 50 FROM n";
  BenchBank_Exec(benchConn_Db, rows.c_str());
  // No IO channels here: the loading's warnings that it cannot flag them are not wanted.
  fflush(stderr);
  int saved = dup(2), null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  ResourceType_InitData(&Connection_Type);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(null);
  if (Connection_GetMaxIndex() != connections) abort();
  benchConn_Loaded = connections;
}

void benchConn_AllApplications() {
  for (int app = 2; app <= APPLICATION_MAX; app++) Connection_TransferAppChannels(app);
}

// One second each; kept out of line so that an instruction count (callgrind
// --toggle-collect=benchConn_*Second) sees exactly the measured work.
__attribute__((noinline)) void benchConn_GroupedSecond() {
  Connection_BeginAppTransfers();
  benchConn_AllApplications();
  Connection_EndAppTransfers();
}

__attribute__((noinline)) void benchConn_WalkSecond() { benchConn_AllApplications(); }

void BM_AppTransfersGrouped(benchmark::State& state) {
  benchConn_Setup(static_cast<int>(state.range(0)));
  for (auto _ : state) benchConn_GroupedSecond();
}
BENCHMARK(BM_AppTransfersGrouped)->Arg(1028)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_AppTransfersWalk(benchmark::State& state) {
  benchConn_Setup(static_cast<int>(state.range(0)));
  for (auto _ : state) benchConn_WalkSecond();
}
BENCHMARK(BM_AppTransfersWalk)->Arg(1028)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
