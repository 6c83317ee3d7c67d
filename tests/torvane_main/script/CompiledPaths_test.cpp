// The compiled evaluate functions against the checked interpret operations of the kind tables:
// every script of a corpus runs through both, and each run must leave the same variables,
// channels, results and printed lines, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AppScript.h"
#include "ParserPrint.h"
#include "Random.h"
#include "Scope.h"
#include "ScriptHost.h"
#include "ScriptNode.h"
#include "ScriptTest.h"
#include "TestRoot.h"
#include "Tokenizer.h"
#include "Variable.h"

namespace {

// Every operator, both sides of each comparison, NaN, infinities, division and MOD by zero, the
// built-ins, IF chains with empty branches and ELSE IF, branches of one assignment, of one IF, of
// one CALL and of several statements, a subroutine, breakpoints (one inside nested branches),
// channels, assignments of two operators nested on either or both sides (division by zero and -0
// among them) and operators on numbers and constants.
const char* const mixScript = R"(APPLICATION Mix
INPUTS In1, In2;
OUTPUTS Out1, Out2, Out3;
CONSTANTS K = 2.5; Z = 0;
SUBROUTINE Bump
VAR hits;
BEGIN
  hits := hits + 1;
  Out3 <- hits * K;
END;
ROUTINE Ops
VAR n; a; b; c; d; e; f; g; h; i; j; k; l; m; o; p; q; r; s; t; u; v; w; x1; x2; x3; x4; z;
    y1; y2; y3; y4; y5; y6; y7; y8; y9; y10; y11; y12; y13; y14; y15; y16;
BEGIN
  n := n + 1;
  a := In1 + In2 * 3 - 4 / 2 ^ 2;
  b := In1 / Z; c := -In1 / Z; d := Z / Z; e := In1 MOD Z; f := n MOD 3; g := (-8) ^ (1 / 3); h := 2 ^ n;
  i := In1 = In2; j := In1 <> In2; k := In1 < In2; l := In1 <= In2; m := In1 > In2; o := In1 >= In2;
  p := d = d; q := d <> d = 1 = 1;
  r := In1 AND In2 OR Z XOR n; s := NOT In1 AND NOT Z OR d; t := In1 & 7 | In2 BITXOR 5 & 1 = 1;
  u := ~In1 + ~-In2; v := - -In1 - (-(In2)); w := HEX(FF) + 1e3 - 1.5e-2 + HEX(0);
  x1 := SIN(In1) + COS(In2) + TAN(n) + ASIN(In1 / 10) + ACOS(2) + ATAN(In2) + SINH(1) + COSH(1) + TANH(n);
  x2 := ROUND(In1 * 0.5) + FLOOR(-In2 / 3) + CEIL(In1 / 7) + ABS(-In2) + SIGN(In1 - In2) + SQRT(In1) + EXP(1)
        + LN(In2) + LOG10(In1);
  x3 := MAX(In1, In2, n) + MIN(In1, d, In2) * 2 + MEAN(1, In1, In2, K) - MAX(d, 1) - MIN(5);
  x4 := RAND + RANDN + PI + TIME_YEAR + TIME_DOY;
  IF d THEN Out1 <- 1; ELSIF In1 > In2 THEN Out1 <- 2; ELSIF In1 = In2 THEN Out1 <- 3; ELSE Out1 <- 4; ENDIF;
  IF n MOD 2 = 0 THEN CALL(Bump); ELSE IF In1 < 0 THEN Out2 <- -1; ENDIF; ENDIF;
  IF Z THEN Out2 <- 0; ELSIF In2 THEN ELSE Out2 <- Out2 + a; ENDIF;
  IF n MOD 3 = 1 THEN IF In1 > In2 THEN BREAKPOINT; ENDIF; ELSIF n MOD 3 = 2 THEN x1 := x1 + 1; x2 := x2 - 1; ENDIF;
  BREAKPOINT;
  Out2 <- Out2 * 2 + (a - b) * 0;
  IF In1 > 0 AND (In2 / Z > 0 OR n) THEN z := z + 1; IF z > 2 THEN z := -z; ENDIF; ENDIF;
  y1 := In1 + In2 * K; y2 := In1 * 3 - In2 / Z; y3 := (In1 - In2) / (In2 + 0.5); y4 := In1 / 3 * In2 - 1;
  y5 := n - K / 0; y6 := In1 MOD 3 + In2 * 2; y7 := Z * -1 + Z * -1; y8 := In1 * In2 / (Z - Z);
  y9 := NOT 0 + ~5 - -K + NOT -K; y10 := - -K * In1 + (-2) * -In2; y11 := In1 < -10 + In2 * 2;
  y12 := n / 4 - f * 2.5; y13 := (n - 0.5) / (f + 1); y14 := n * 3 + f; y15 := f - n / 0.5; y16 := y15;
  IF In1 < -10 THEN y1 := -1; ELSIF In2 > -K THEN y2 := y2 + -K * 2; ELSE y3 := ~7; ENDIF;
END;
ROUTINE Second
BEGIN
  Out1 <- Out1 * 10 + In1;
END;
END APPLICATION;
)";

// Exact, and tells -0 from 0. A NaN is one value whatever its sign bit: the sign of a NaN result
// is left open by the arithmetic and differs between optimisation levels, and no script sees it.
std::string format(double v) {
  if (std::isnan(v)) return "nan";
  char text[64];
  snprintf(text, sizeof text, "%a", v);
  return text;
}

// Everything a run can change: the result, the printed lines, every variable and channel.
std::string snapshot(const TestApp& app, int result, const std::string& printed) {
  std::ostringstream out;
  out << "result " << result << "\nprinted [" << printed << "]\n";
  for (int x = 0; x < app.script->ExecutableCount; x++) {
    ScriptExecutable* exe = app.script->Executables[x];
    out << exe->Name << ":";
    for (int i = 0; exe->Local && i < exe->Local->VarCount; i++) out << " " << format(exe->Local->Vars[i]);
    out << "\n";
  }
  for (const auto& [name, value] : TestChannel_GetAll()) out << name << "=" << format(value) << " ";
  return out.str();
}

// Compiles the text with the paths chosen and runs it in a series of normal and debug
// runs with changing inputs; the trace of everything each step left behind.
std::string runApp(const std::string& text, bool compiled) {
  const double inputs[][2] = {{3, 4}, {4, 3}, {-2, -2}, {0, 7.5}, {NAN, 1}, {1e300, -1e-300}, {25, 0}};
  const int modes[] = {0, 0, 1, 1, 1, 0, 1};
  bool before = Script_SetCompiledPaths(compiled);
  Random_Init(1802, 9373);
  std::ostringstream trace;
  {
    TestApp app;
    ScriptHost host = ScriptHost_Get();
    host.GetTickTime = [] { return 1.7e9; };
    ScriptHost_Set(&host);
    int parsed = app.compileText(text);
    // The messages name the temporary file that the text was written to.
    trace << "parse " << parsed << " " << std::regex_replace(app.messages(), std::regex("/tmp/tvscript\\.\\w+"), "")
          << "\n";
    for (size_t step = 0; parsed == 1 && step < std::size(modes); step++) {
      for (const auto& [name, value] : TestChannel_GetAll())
        TestChannel_Set(name, inputs[step][name.size() % 2] + static_cast<double>(name.size()));
      testing::internal::CaptureStdout();
      int result = app.run(modes[step]);
      std::string printed = testing::internal::GetCapturedStdout();
      trace << "step " << step << "\n" << snapshot(app, result, printed) << "\n";
    }
  }
  Script_SetCompiledPaths(before);
  return trace.str();
}

// The fixtures, the seed corpus of the application-script fuzzer and the mix above.
TEST(CompiledPaths, ApplicationScriptsRunAsThroughTheKindTables) {
  std::vector<std::string> files;
  for (const char* dir : {"/tests/torvane_main/script/fixtures/", "/fuzz/corpus/fuzz_appscript/"}) {
    std::string path = TestSourceDir() + dir;
    DIR* d = opendir(path.c_str());
    ASSERT_NE(d, nullptr) << path;
    while (dirent* e = readdir(d))
      if (std::string name = e->d_name; name.size() > 4 && name.substr(name.size() - 4) == ".ups")
        files.push_back(path + name);
    closedir(d);
  }
  ASSERT_GE(files.size(), 8u);
  int compiledOnes = 0;
  for (const std::string& f : files) {
    std::ifstream in(f);
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::string checked = runApp(text, false);
    EXPECT_EQ(runApp(text, true), checked) << f;
    compiledOnes += checked.rfind("parse 1 ", 0) == 0;
  }
  EXPECT_GE(compiledOnes, 6);  // the corpus is not compared on parse errors alone

  std::string checked = runApp(mixScript, false);
  ASSERT_EQ(checked.rfind("parse 1 ", 0), 0u) << checked;
  EXPECT_NE(checked.find("Script breakpoint hit"), std::string::npos);
  EXPECT_EQ(runApp(mixScript, true), checked);
}

// Every pair of the operators + - / * nested on the left, on the right and on both sides, with
// and without parentheses, over variables and numbers, as statements of a list and as the one
// statement of a branch; and IF chains of such branches.
TEST(CompiledPaths, NestedOperatorsRunAsThroughTheKindTables) {
  const char* ops[] = {"+", "-", "/", "*"};
  std::string vars, body;
  int count = 0;
  for (const char* outer : ops)
    for (const char* inner : ops)
      for (const char* shape : {"(a %2$s b) %1$s c", "a %1$s (2.5 %2$s d)", "(c %2$s 0.5) %1$s (a %2$s (d))",
                                "a %2$s b %1$s c", "a %1$s 2.5 %2$s d", "c %2$s 0.5 %1$s a %2$s d"}) {
        char value[64], name[16];
        snprintf(value, sizeof value, shape, outer, inner);
        for (const char* form : {"  %s := %s;\n", "  IF 1 THEN %s := %s; ENDIF;\n"}) {
          snprintf(name, sizeof name, "v%d", count++);
          vars += std::string(name) + "; ";
          char line[128];
          snprintf(line, sizeof line, form, name, value);
          body += line;
        }
      }
  // IF chains whose branches of assignments are laid out beside the others, with empty and nested branches.
  body += "  IF a > b THEN v0 := a * 2; v1 := b; ELSIF a = b THEN v2 := 1; ELSIF b < 0 THEN ELSE v3 := v3 + 1; "
          "v4 := -a; ENDIF;\n"
          "  IF a < 0 THEN IF b < 0 THEN v5 := 1; ENDIF; ELSIF a > 5 THEN v6 := v6 - 2; ELSE v7 := 3; ENDIF;\n"
          "  IF b THEN v8 := a; ELSE IF a THEN v9 := b; ELSE v10 := c; ENDIF; ENDIF;\n";
  std::string text = "APPLICATION Nested\nINPUTS In1, In2;\nROUTINE R\nVAR a; b; c; d; " + vars +
                     "\nBEGIN\n  a := In1; b := In2; c := a - b; d := b * 0;\n" + body + "END;\nEND APPLICATION;\n";
  std::string checked = runApp(text, false);
  ASSERT_EQ(checked.rfind("parse 1 ", 0), 0u) << checked;
  EXPECT_EQ(runApp(text, true), checked);
}

// One expression parsed over two variables and a constant, as the expression fuzzer does, and
// evaluated repeatedly through both paths; the printed internal-error lines included.
TEST(CompiledPaths, ExpressionsEvaluateAsThroughTheKindTables) {
  std::vector<std::string> texts = {
      "a + b * K - a / b ^ 2 MOD 3", "a / 0 + b / 0 + 0 / 0", "a MOD 0 = a MOD 0", "NOT a OR b AND 0 XOR K",
      "~b & a | 3 BITXOR a", "-(a) - -b + (((K)))", "MAX(a, b, K) + MIN(b) + MEAN(a, b, 0 / 0)",
      "ROUND(b / 2) + SQRT(a) + LN(0) + LOG10(-1) + ASIN(5) + SIGN(0 / 0)", "RAND * 0 + RANDN + RAND",
      "a > b = (a < b) <> (a >= b) + (a <= b)",
      "MAX(a, 2) + MIN(b, a) * 3 - MEAN(a, K) + MAX(0 / 0, a) + MIN(a, 0 / 0) + MEAN(b, 0 / 0) + MAX(a + b, -b)", "2 ^ 3 ^ 2 + (-8) ^ (1 / 3)", "(a * 2) MOD 3 + b MOD 4",
  };
  std::string corpus = TestSourceDir() + "/fuzz/corpus/fuzz_expr/";
  for (const char* name : {"functions", "operators", "sysstat"}) {
    std::ifstream in(corpus + name);
    ASSERT_TRUE(in) << name;
    texts.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  AppScript_Init();
  double constants[1] = {2.5};
  for (const std::string& text : texts) {
    Scope* scope = Scope_Create();
    Environment* env = Environment_Create(2);
    LocalEnvironment* vars = LocalEnvironment_Create(2);
    env->Constants = constants;
    Environment_PushLocal(env, vars);
    Scope_SetEnvironment(scope, env);
    Scope_AddIdentifier(scope, "a", Variable_GetIdentifierType(), 0, 0, 0);
    Scope_AddIdentifier(scope, "b", Variable_GetIdentifierType(), 1, 0, 0);
    Scope_AddIdentifier(scope, "K", ScriptConstant_GetIdentifierType(), 0, 0, 0);
    Tokenizer* tok = Tokenizer_CreateFromBuff("expr", text.data(), static_cast<int>(text.size()));
    Expr* e = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, 0);
    ASSERT_NE(e, nullptr) << text;
    std::string results[2];
    for (bool compiled : {false, true}) {
      bool before = Script_SetCompiledPaths(compiled);
      Random_Init(1802, 9373);
      for (double a : {0.0, 7.25, -3.0, double(NAN), double(INFINITY)}) {
        vars->Vars[0] = a;
        vars->Vars[1] = -a / 2;
        results[compiled] += format(Expr_Interpret(e)) + " ";
      }
      Script_SetCompiledPaths(before);
    }
    EXPECT_EQ(results[1], results[0]) << text;
    Expr_Destroy(e);
    Tokenizer_Destroy(tok);
    Scope_Destroy(scope);
    Environment_Destroy(env);
    LocalEnvironment_Destroy(vars);
  }
  // A node that is none reports the same way on both paths.
  for (bool compiled : {false, true}) {
    bool before = Script_SetCompiledPaths(compiled);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Expr_Interpret(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Internal error in Expr_Interpret: Expr E = NULL or invalid!\n");
    Script_SetCompiledPaths(before);
  }
}

}  // namespace
