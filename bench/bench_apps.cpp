// The application table full: 512 applications (the root and 511 main applications) of about 50
// statements each, compiled together as a PARSE of the root does, then run for one tick as the
// one-second cycle runs them (run order, then every application's step).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Application.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "Resources.h"

namespace {

// The applications measured are those indexed 2..APPLICATION_MAX, since index 1 is the root that
// setup makes every other one's parent. The per_app and statements_per_tick counters use this
// count.
constexpr int APPS = APPLICATION_MAX - 1;
// Each script holds BLOCKS × 4 + 1 statements, the last being the closing z := z - 1. With 12
// blocks that is 49 statements per application.
constexpr int BLOCKS = 12;  // four statements each, and the two of the routine around them
// Maps an application index to the path of its written script. The dependency callbacks read it,
// and they capture nothing, so it has to live at namespace scope.
std::map<int, std::string> files;
std::string rootDir;

std::string benchApps_Script(int n) {
  std::string text = "APPLICATION A" + std::to_string(n) + "\nCONSTANTS K = 3;\nROUTINE Main\nVAR x; y; z;\nBEGIN\n";
  for (int b = 0; b < BLOCKS; b++)
    text += "  x := x + K;\n  y := y * 0.5 + x / 3;\n"
            "  IF x > 100 THEN x := x - 100; ELSIF y < 0 THEN y := -y; ELSE z := z + 1; ENDIF;\n";
  return text + "  z := z - 1;\nEND;\nEND APPLICATION;\n";
}

// A parameter database in a root of its own with the table filled: every application running.
void benchApps_Setup() {
  // Both benchmarks call setup, but the flag makes the root, the files and the rows get built only
  // once per process.
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/tvb.XXXXXX";
  rootDir = mkdtemp(dir);
  setenv("TORVANE_ROOT", rootDir.c_str(), 1);
  // The parameter database is opened under usr/local/var of the root, so those directories must
  // exist before DBInterf_Open.
  for (std::string p : {"/usr", "/usr/local", "/usr/local/var"}) mkdir((rootDir + p).c_str(), 0700);
  DBInterf_Open(DBINTERF_PARBANK);
  DBInterf_Exec(DBInterf_GetDb(DBINTERF_PARBANK), "CREATE TABLE FILERES (i INTEGER, FileName TEXT)");
  LangRes_CheckTableHandler();
  PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "en", "bench");
  Application_Init();
  ApplicationDeps n{};
  // These callbacks resolve an application's ScriptFileRes, which setup sets to the application's
  // own index, to the script path written below.
  n.FileExists = [](int f) { return files.count(f) ? 1 : 0; };
  n.GetFullPath = [](int f, char* buf, int size) {
    snprintf(buf, static_cast<size_t>(size), "%s", files[f].c_str());
    return 0;
  };
  Application_SetDeps(&n);
  Application_CheckTableHandler();
  Application_InitDataHandler();
  // One transaction wraps the 511 row inserts.
  DBInterf_Exec(DBInterf_GetDb(DBINTERF_PARBANK), "BEGIN");
  for (int i = 2; i <= APPLICATION_MAX; i++) {
    std::string path = rootDir + "/a" + std::to_string(i) + ".ups";
    FILE* f = fopen(path.c_str(), "w");
    fputs(benchApps_Script(i).c_str(), f);
    fclose(f);
    files[i] = path;
    ApplicationRecord* rec = Application_Alloc(i);
    rec->ParentApp = 1;
    rec->ScriptFileRes = i;
    snprintf(rec->Identifier, sizeof rec->Identifier, "A%d", i);
    DBInterf_Exec(DBInterf_GetDb(DBINTERF_PARBANK),
                  ("INSERT INTO APPLICATION VALUES (" + std::to_string(i) + ", 'A', 1, 0, 0, 1, 0, 50)").c_str());
  }
  DBInterf_Exec(DBInterf_GetDb(DBINTERF_PARBANK), "COMMIT");
}

void BM_CompileAll(benchmark::State& state) {
  benchApps_Setup();
  for (auto _ : state) {
    // Every iteration resets the status first, so each one starts from uncompiled scripts.
    for (int i = 2; i <= APPLICATION_MAX; i++) Application_GetApplication(i)->ScriptStatus = APP_SCRIPT_NOT_COMPILED;
    application_CompileSubtree(APPLICATION_ROOT, 0);
  }
  int ok = 0;
  // Only the status after the last iteration is counted. It should equal APPS when every script
  // compiled.
  for (int i = 2; i <= APPLICATION_MAX; i++) ok += Application_GetApplication(i)->ScriptStatus == APP_SCRIPT_OK;
  state.counters["compiled"] = ok;
  // The counter APPS is multiplied by iterations over time and then inverted, giving seconds per
  // application. For example, 511 applications in 10 ms per iteration gives 51100 per second,
  // which inverts to about 19.6 µs each.
  state.counters["per_app"] =
      benchmark::Counter(APPS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompileAll)->Unit(benchmark::kMillisecond);

void BM_OneTick(benchmark::State& state) {
  benchApps_Setup();
  for (int i = 2; i <= APPLICATION_MAX; i++) {
    ApplicationRecord* rec = Application_GetApplication(i);
    // This compiles any application that is not yet OK, for when BM_CompileAll has not run first.
    if (rec->ScriptStatus != APP_SCRIPT_OK) Application_Compile(i, 0);
    rec->Activate = APP_RUN;
  }
  for (auto _ : state) {
    Application_ComputeRunOrder();
    Application_RunAll();
  }
  // 511 applications × 49 statements gives 25039 statements per tick.
  state.counters["statements_per_tick"] = APPS * (BLOCKS * 4 + 1);
}
BENCHMARK(BM_OneTick)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
