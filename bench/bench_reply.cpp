// Replies per second of read requests, in process: the reply builder, the reply thread's SELECT
// and the continuation events, with the application motor played by the test harness. One-row
// and 4096-row reads, from memory only and with a database column.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../tests/support/ReplyTestType.h"
#include "RootPath.h"
#include "WatchDog.h"

namespace {

using replytest::Harness;

// Builds the run once: a throw-away root, an empty parameter database file opened and filled to
// replytest capacity, the watchdog, the harness, a system access context and the reply module
// wired to the harness callbacks. Any failure aborts, since no benchmark can run without this
// setup.
struct BenchReply_Setup {
  std::string root;
  BenchReply_Setup() {
    char dir[] = "/tmp/tv.XXXXXX";
    if (!mkdtemp(dir)) abort();
    root = dir;
    setenv("TORVANE_ROOT", dir, 1);
    setenv("TORVANE_RT", "0", 1);
    RootPath_Reload();
    std::filesystem::create_directories(root + "/usr/local/var");
    std::ofstream(root + "/usr/local/var/pbank.sqlite3").close();
    if (DBInterf_Open(DBINTERF_PARBANK) != 0) abort();
    sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
    DBInterf_Exec(db, replytest::CreateSql);
    LangRes_CheckTableHandler();
    replytest::Populate(replytest::Capacity, db);
    WatchDog_Run(getpid());
    Harness::Get().install();
    PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "", "bench");
    if (PBReqReply_Init(Harness::DbDone, -1, DBINTERF_PARBANK, Harness::ContinueOutput, Harness::ContinueRam) != 0)
      abort();
  }
  // Shuts the reply module down before closing the database it reads, then removes the root.
  ~BenchReply_Setup() {
    PBReqReply_Shutdown();
    DBInterf_Close(DBINTERF_PARBANK);
    replytest::Clear();
    std::filesystem::remove_all(root);
  }
};

void benchReply_Run(benchmark::State& state, const char* request) {
  // Made on the first call and shared by all four benchmarks; it is destroyed at program exit.
  static BenchReply_Setup setup;
  Harness& h = Harness::Get();
  size_t bytes = 0;
  for (auto _ : state) {
    // A reply counts only if the request is accepted, driven to its end and answered with status
    // 200.
    if (h.ask(request, 1) != 0 || !h.drive() || h.status != 200) {
      state.SkipWithError("no reply");
      break;
    }
    bytes += h.length;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ReplyOneRowMemory(benchmark::State& s) { benchReply_Run(s, "REPLYRES{i=1;Name;Value;}"); }
void BM_ReplyOneRowDatabase(benchmark::State& s) { benchReply_Run(s, "REPLYRES{i=1;Name;Note;Level;}"); }
// i>0 selects every populated row for the 4096-row variants; the Database variants read Note and
// Level in place of Value.
void BM_Reply4096RowsMemory(benchmark::State& s) { benchReply_Run(s, "REPLYRES{i>0;Name;Value;}"); }
void BM_Reply4096RowsDatabase(benchmark::State& s) { benchReply_Run(s, "REPLYRES{i>0;Name;Note;Level;}"); }
BENCHMARK(BM_ReplyOneRowMemory)->UseRealTime();
BENCHMARK(BM_ReplyOneRowDatabase)->UseRealTime();
BENCHMARK(BM_Reply4096RowsMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reply4096RowsDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
