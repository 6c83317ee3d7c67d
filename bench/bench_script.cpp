// Interpreting a compiled application: a few thousand assignments and IF statements run once per
// iteration, as the application motor runs them once per tick; beside it the same program in
// Lua 5.4, and the ratio of the two times per statement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

#include "AppScript.h"
#include "ParserPrint.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

constexpr int BLOCKS = 750;
constexpr int STATEMENTS_RUN = BLOCKS * 4;  // two assignments, the IF and one branch's assignment

// One block of the program; every IF takes exactly one branch of one assignment.
const char* const scriptBlock =
    "  x := x + 1.5;\n"
    "  y := y * 0.5 + x / 3;\n"
    "  IF x > 100 THEN x := x - 100; ELSIF y < 0 THEN y := -y; ELSE z := z + 1; ENDIF;\n";
const char* const luaBlock =
    "  x = x + 1.5\n"
    "  y = y * 0.5 + x / 3\n"
    "  if x > 100 then x = x - 100 elseif y < 0 then y = -y else z = z + 1 end\n";

std::map<std::string, double> nsPerStatement;

void bench_Record(benchmark::State& state) {
  // Seconds per statement (shown with an SI prefix, n for nanoseconds).
  state.counters["per_statement"] = benchmark::Counter(
      STATEMENTS_RUN, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * STATEMENTS_RUN);
}

void BM_ScriptRun(benchmark::State& state) {
  std::string text = "APPLICATION Bench\nCONSTANTS One = 1;\nROUTINE Main\nVAR x; y; z;\nBEGIN\n";
  for (int i = 0; i < BLOCKS; i++) text += scriptBlock;
  text += "END;\nEND APPLICATION;\n";
  char path[] = "/tmp/tvbench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the script");
    return;
  }
  close(fd);
  char msg[4096];
  ParserPrint_SetBufferSize(msg, sizeof msg);
  AppScript* script = AppScript_Create(path, 2);
  if (AppScript_Parse(script, 0) != 1) {
    state.SkipWithError(msg);
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(AppScript_Run(script, 0));
    bench_Record(state);
  }
  AppScript_Destroy(script);
  ParserPrint_SetBuffer(nullptr);
  unlink(path);
}
BENCHMARK(BM_ScriptRun);

void BM_LuaRun(benchmark::State& state) {
  std::string text = "local x, y, z = 0, 0, 0\nfunction run()\n";
  for (int i = 0; i < BLOCKS; i++) text += luaBlock;
  text += "end\n";
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_dostring(L, text.c_str()) != LUA_OK) {
    state.SkipWithError(lua_tostring(L, -1));
  } else {
    lua_getglobal(L, "run");
    int run = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, run);
      lua_call(L, 0, 0);
    }
    bench_Record(state);
  }
  lua_close(L);
}
BENCHMARK(BM_LuaRun);

// Keeps each benchmark's time per statement to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.iterations > 0 && !r.error_occurred)
        nsPerStatement[r.benchmark_name()] = r.GetAdjustedRealTime() / STATEMENTS_RUN;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto script = nsPerStatement.find("BM_ScriptRun"), lua = nsPerStatement.find("BM_LuaRun");
  if (script != nsPerStatement.end() && lua != nsPerStatement.end())
    printf("%d statements per run: script %.2f ns per statement, Lua 5.4 %.2f ns; script / Lua = %.2f\n",
           STATEMENTS_RUN, script->second, lua->second, script->second / lua->second);
  return 0;
}
