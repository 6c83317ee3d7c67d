// Interpreting a compiled application: a few thousand statements run once per iteration, as the
// application motor runs them once per tick; beside each program the same one in Lua 5.4, both as
// a Lua programmer writes it (idiomatic: the reference) and with chunk-level upvalues. Three
// programs: plain assignments and IF statements, a PI step clamped by IFs, and an application mix
// (a controller step with MIN/MAX/ABS library calls, clamping, AND/OR conditions and IF chains).
// After the Google Benchmark figures, each program is timed in interleaved pairs against each Lua
// form for the ratio script / Lua.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "AppScript.h"
#include "PairedRatio.h"
#include "ParserPrint.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

struct Program {
  const char* Name;
  int Blocks;
  int StatementsPerBlock;  // statements one run of a block executes (an IF counts with its branch)
  const char* ScriptHead;  // declarations before BEGIN
  const char* ScriptBlock;
  const char* LuaHead;     // locals the function sees as upvalues
  const char* LuaBlock;
  // The same program as a Lua programmer writes it: constants <const>, library functions and the
  // state in locals of the function (state copied in from the chunk at entry and back at exit, so
  // that it lasts from run to run as the script's variables do). LuaBlock runs unchanged between.
  const char* IdiomHead;   // chunk-level declarations
  const char* IdiomEnter;  // first lines of the function
  const char* IdiomLeave;  // last lines of the function
};

// Every IF takes exactly one branch of one assignment: two assignments, the IF and its branch.
const Program assignments{
    "assign_if", 750, 4, "VAR x; y; z;\n",
    "  x := x + 1.5;\n"
    "  y := y * 0.5 + x / 3;\n"
    "  IF x > 100 THEN x := x - 100; ELSIF y < 0 THEN y := -y; ELSE z := z + 1; ENDIF;\n",
    "local x, y, z = 0, 0, 0\n",
    "  x = x + 1.5\n"
    "  y = y * 0.5 + x / 3\n"
    "  if x > 100 then x = x - 100 elseif y < 0 then y = -y else z = z + 1 end\n",
    "local sx, sy, sz = 0, 0, 0\n",
    "  local x, y, z = sx, sy, sz\n",
    "  sx, sy, sz = x, y, z\n"};

// A PI controller step written without library calls: a moving measurement, its error to the set
// point, the integral and the output each clamped by an IF chain. Seven statements run per block
// (four assignments and three IFs); the branches of the IFs run now and then, alike in both
// languages.
const Program pi{
    "pi_step", 500, 7, "VAR meas; err; integ; outv;\n",
    "  meas := meas + 0.37; IF meas > 30 THEN meas := meas - 40; ENDIF;\n"
    "  err := SetPoint - meas;\n"
    "  integ := integ + err * 0.01;\n"
    "  IF integ > 10 THEN integ := 10; ELSIF integ < -10 THEN integ := -10; ENDIF;\n"
    "  outv := err * 4 + integ;\n"
    "  IF outv > 100 THEN outv := 100; ELSIF outv < 0 THEN outv := 0; ENDIF;\n",
    "local SetPoint = 21\nlocal meas, err, integ, outv = 0, 0, 0, 0\n",
    "  meas = meas + 0.37; if meas > 30 then meas = meas - 40 end\n"
    "  err = SetPoint - meas\n"
    "  integ = integ + err * 0.01\n"
    "  if integ > 10 then integ = 10 elseif integ < -10 then integ = -10 end\n"
    "  outv = err * 4 + integ\n"
    "  if outv > 100 then outv = 100 elseif outv < 0 then outv = 0 end\n",
    "local SetPoint <const> = 21\nlocal smeas, serr, sinteg, soutv = 0, 0, 0, 0\n",
    "  local meas, err, integ, outv = smeas, serr, sinteg, soutv\n",
    "  smeas, serr, sinteg, soutv = meas, err, integ, outv\n"};

// One controller step: a moving measurement, its error to the set point, a clamped integral part
// and output, and the IF chains that pick a state and count trips. At least eight statements run
// per block (four assignments, three IFs and the branch the IF chain always takes); the branches of
// the other two IFs run now and then, alike in both languages.
const Program mix{
    "app_mix", 400, 8, "VAR temp; err; integ; outv; steady; heat; trips;\n",
    "  temp := temp + 0.37; IF temp > 30 THEN temp := temp - 40; ENDIF;\n"
    "  err := SetPoint - temp;\n"
    "  integ := MIN(MAX(integ + err * 0.01, -10), 10);\n"
    "  outv := MAX(0, MIN(100, err * 4 + integ));\n"
    "  IF ABS(err) < 0.5 THEN steady := steady + 1; ELSIF err > 0 AND outv > 50 THEN heat := 1; "
    "ELSE heat := 0; ENDIF;\n"
    "  IF outv > 80 OR temp < 5 THEN trips := trips + 1; ENDIF;\n",
    "local SetPoint = 21\nlocal max, min, abs = math.max, math.min, math.abs\n"
    "local temp, err, integ, outv, steady, heat, trips = 0, 0, 0, 0, 0, 0, 0\n",
    "  temp = temp + 0.37; if temp > 30 then temp = temp - 40 end\n"
    "  err = SetPoint - temp\n"
    "  integ = min(max(integ + err * 0.01, -10), 10)\n"
    "  outv = max(0, min(100, err * 4 + integ))\n"
    "  if abs(err) < 0.5 then steady = steady + 1 elseif err > 0 and outv > 50 then heat = 1 "
    "else heat = 0 end\n"
    "  if outv > 80 or temp < 5 then trips = trips + 1 end\n",
    "local SetPoint <const> = 21\n"
    "local stemp, serr, sinteg, soutv, ssteady, sheat, strips = 0, 0, 0, 0, 0, 0, 0\n",
    "  local max, min, abs = math.max, math.min, math.abs\n"
    "  local temp, err, integ, outv, steady, heat, trips = stemp, serr, sinteg, soutv, ssteady, sheat, strips\n",
    "  stemp, serr, sinteg, soutv, ssteady, sheat, strips = temp, err, integ, outv, steady, heat, trips\n"};

std::string bench_ScriptText(const Program& p) {
  std::string text = "APPLICATION Bench\nCONSTANTS SetPoint = 21;\nROUTINE Main\n";
  text += p.ScriptHead;
  text += "BEGIN\n";
  for (int i = 0; i < p.Blocks; i++) text += p.ScriptBlock;
  text += "END;\nEND APPLICATION;\n";
  return text;
}

// The program compiled by the script language; Ok() is false with the parser's message in Error.
class ScriptRunner {
 public:
  explicit ScriptRunner(const Program& p) {
    std::string text = bench_ScriptText(p);
    char path[] = "/tmp/tvbench.XXXXXX";
    int fd = mkstemp(path);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!written) {
      snprintf(Error, sizeof Error, "cannot write the script");
    } else {
      ParserPrint_SetBufferSize(Error, sizeof Error);
      script_ = AppScript_Create(path, 2);
      if (AppScript_Parse(script_, 0) != 1) {
        AppScript_Destroy(script_);
        script_ = nullptr;
      }
      ParserPrint_SetBuffer(nullptr);
    }
    if (fd >= 0) unlink(path);
  }
  ~ScriptRunner() {
    if (script_) AppScript_Destroy(script_);
  }
  bool Ok() const { return script_ != nullptr; }
  void Run() { benchmark::DoNotOptimize(AppScript_Run(script_, 0)); }
  int Size() const { return AppScript_Size(script_); }
  char Error[4096] = "";

 private:
  AppScript* script_ = nullptr;
};

// The Lua form of a program: with its state and library functions as upvalues of the function,
// or idiomatic (see Program).
enum class LuaForm { Upvalues, Idiomatic };

class LuaRunner {
 public:
  explicit LuaRunner(const Program& p, LuaForm form = LuaForm::Idiomatic) : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    bool idiom = form == LuaForm::Idiomatic;
    std::string text = idiom ? p.IdiomHead : p.LuaHead;
    text += "function run()\n";
    if (idiom) text += p.IdiomEnter;
    for (int i = 0; i < p.Blocks; i++) text += p.LuaBlock;
    if (idiom) text += p.IdiomLeave;
    text += "end\n";
    if (luaL_dostring(L_, text.c_str()) != LUA_OK) {
      snprintf(Error, sizeof Error, "%s", lua_tostring(L_, -1));
      return;
    }
    lua_getglobal(L_, "run");
    run_ = luaL_ref(L_, LUA_REGISTRYINDEX);
  }
  ~LuaRunner() { lua_close(L_); }
  bool Ok() const { return run_ != LUA_NOREF; }
  void Run() {
    lua_rawgeti(L_, LUA_REGISTRYINDEX, run_);
    lua_call(L_, 0, 0);
  }
  char Error[4096] = "";

 private:
  lua_State* L_;
  int run_ = LUA_NOREF;
};

void bench_Record(benchmark::State& state, const Program& p) {
  int statements = p.Blocks * p.StatementsPerBlock;
  // Seconds per statement (shown with an SI prefix, n for nanoseconds).
  state.counters["per_statement"] = benchmark::Counter(
      statements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * statements);
}

template <class Runner>
void bench_Run(benchmark::State& state, const Program* p) {
  Runner r(*p);
  if (!r.Ok()) {
    state.SkipWithError(r.Error);
    return;
  }
  for (auto _ : state) r.Run();
  bench_Record(state, *p);
}
void BM_ScriptRun(benchmark::State& state, const Program* p) { bench_Run<ScriptRunner>(state, p); }
void BM_LuaRun(benchmark::State& state, const Program* p) { bench_Run<LuaRunner>(state, p); }
struct LuaUpvalueRunner : LuaRunner {
  explicit LuaUpvalueRunner(const Program& p) : LuaRunner(p, LuaForm::Upvalues) {}
};
void BM_LuaUpvalueRun(benchmark::State& state, const Program* p) { bench_Run<LuaUpvalueRunner>(state, p); }

BENCHMARK_CAPTURE(BM_ScriptRun, assign_if, &assignments);
BENCHMARK_CAPTURE(BM_LuaRun, assign_if, &assignments);
BENCHMARK_CAPTURE(BM_LuaUpvalueRun, assign_if, &assignments);
BENCHMARK_CAPTURE(BM_ScriptRun, pi_step, &pi);
BENCHMARK_CAPTURE(BM_LuaRun, pi_step, &pi);
BENCHMARK_CAPTURE(BM_LuaUpvalueRun, pi_step, &pi);
BENCHMARK_CAPTURE(BM_ScriptRun, app_mix, &mix);
BENCHMARK_CAPTURE(BM_LuaRun, app_mix, &mix);
BENCHMARK_CAPTURE(BM_LuaUpvalueRun, app_mix, &mix);

// The paired ratio of one program against one Lua form; false when either language refused it.
// The idiomatic form is the one to measure against (script_vs_lua_<program>); the upvalue form is
// printed beside it (script_vs_lua_upvalues_<program>).
bool bench_Paired(const Program& p, LuaForm form) {
  ScriptRunner script(p);
  LuaRunner lua(p, form);
  if (!script.Ok() || !lua.Ok()) {
    fprintf(stderr, "%s: %s%s\n", p.Name, script.Error, lua.Error);
    return false;
  }
  bool idiom = form == LuaForm::Idiomatic;
  char name[64], method[260];
  snprintf(name, sizeof name, "script_vs_lua_%s%s", idiom ? "" : "upvalues_", p.Name);
  snprintf(method, sizeof method,
           "time per statement, script / Lua 5.4 %s (>1: script slower), %d statements per run, "
           "interleaved pairs alternating first",
           idiom ? "idiomatic (function locals, <const>, library functions as locals)"
                 : "with chunk-level upvalues",
           p.Blocks * p.StatementsPerBlock);
  PairedRatio::Compare(name, method, [&] { script.Run(); }, [&] { lua.Run(); });
  return true;
}

// Runs for an instruction count under callgrind, which is the same on any machine and load:
//   valgrind --tool=callgrind --toggle-collect='*bench_CountRuns*' bench_script --count <program>
// gives the instructions of 100 runs of the script program and, separately, of the Lua one; the
// program prints the script's compiled size (nodes and run steps) beside them.
template <class Runner>
__attribute__((noinline)) void bench_CountRuns(Runner& r) {
  for (int i = 0; i < 100; i++) r.Run();
}

int bench_Count(const char* name) {
  for (const Program* p : {&assignments, &pi, &mix}) {
    if (strcmp(p->Name, name) != 0) continue;
    ScriptRunner script(*p);
    LuaRunner lua(*p);
    if (!script.Ok() || !lua.Ok()) {
      fprintf(stderr, "%s: %s%s\n", p->Name, script.Error, lua.Error);
      return 1;
    }
    bench_CountRuns(script);
    bench_CountRuns(lua);
    printf("%s: 100 runs of %d statements each, %d bytes compiled\n", p->Name, p->Blocks * p->StatementsPerBlock,
           script.Size());
    return 0;
  }
  fprintf(stderr, "no program %s\n", name);
  return 1;
}

// Compiles the script program count times, each a whole compile from the file (create, parse,
// destroy), for instruction and allocation counts per compile:
//   valgrind --tool=callgrind --toggle-collect='*bench_CountParses*' bench_script --parse <program> 10
//   valgrind bench_script --parse <program> 1 (and 11): the difference of the heap totals
__attribute__((noinline)) int bench_CountParses(const char* path, int count) {
  int compiled = 0;
  for (int i = 0; i < count; i++) {
    AppScript* s = AppScript_Create(path, 2);
    compiled += AppScript_Parse(s, 0) == 1;
    AppScript_Destroy(s);
  }
  return compiled;
}

int bench_Parse(const char* name, int count) {
  for (const Program* p : {&assignments, &pi, &mix}) {
    if (strcmp(p->Name, name) != 0) continue;
    std::string text = bench_ScriptText(*p);
    char path[] = "/tmp/tvbench.XXXXXX";
    int fd = mkstemp(path);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    int compiled = written ? bench_CountParses(path, count) : -1;
    if (fd >= 0) unlink(path);
    printf("%s: %d of %d compiles of %zu bytes\n", p->Name, compiled, count, text.size());
    return compiled == count ? 0 : 1;
  }
  fprintf(stderr, "no program %s\n", name);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--count") == 0) return bench_Count(argv[2]);
  if (argc == 4 && strcmp(argv[1], "--parse") == 0) return bench_Parse(argv[2], atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool ok = true;
  for (const Program* p : {&assignments, &pi, &mix})
    for (LuaForm form : {LuaForm::Idiomatic, LuaForm::Upvalues}) ok = bench_Paired(*p, form) && ok;
  return ok ? 0 : 1;
}
