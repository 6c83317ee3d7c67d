/*
 * Tests the application-script compiler and runner end to end: each test compiles a script from a
 * fixture file or inline text through TestApp, runs it, and reads results back through the test
 * channels, executable variables and return codes. Compiling returns 1 on success and 0 on
 * failure, and the parser's messages are collected for the error checks. A run returns 1 for a
 * finished pass, 2 when a debug run stops at a breakpoint, and 0 in the failing cases shown. Tests
 * that change the compiled-size limit restore the value the setter returned, so later tests see
 * the old limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <unistd.h>

#include "AppScript.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptMemPool.h"
#include "ScriptTest.h"

namespace {

// The fixture has three executables and four constants. The first three runs are cold (OutdoorTemp
// 0, Comfort 20); after them the set-point is 50 and the mode 2. The table then drives four more
// runs, so the run counter ends at 3 + 4 = 7.
TEST(AppScript, PlantRunsAndKeepsItsVariables) {
  TestApp app;
  ASSERT_EQ(app.compileFixture("plant.ups"), 1) << app.messages();
  EXPECT_STREQ(app.script->AppName, "Plant");
  EXPECT_EQ(app.script->ExecutableCount, 3);
  EXPECT_EQ(app.script->ConstantCount, 4);
  TestChannel_Set("Comfort", 20);
  TestChannel_Set("OutdoorTemp", 0);
  // Cold: the pump waits three ticks; the set-point follows the curve; every tick counts.
  for (int tick = 1; tick <= 3; tick++) {
    ASSERT_EQ(app.run(), 1);
    EXPECT_EQ(TestChannel_Get("PumpOn"), tick >= 3 ? 1 : 0) << tick;
    EXPECT_EQ(TestChannel_Get("Runs"), tick);
    // The first variable of the executable Pump grows by one per run, so executable variables keep
    // their values between runs.
    EXPECT_EQ(app.var("Pump", 0), tick);
  }
  EXPECT_EQ(TestChannel_Get("Setpoint"), 50);
  EXPECT_EQ(TestChannel_Get("Mode"), 2);
  const struct {
    double outdoor, setpoint, mode, pump;
  } ticks[] = {{-40, 65.5, 2, 1}, {10, 35, 1, 1}, {30, 20, 0, 0}, {4, 44, 2, 0}};
  for (const auto& t : ticks) {
    TestChannel_Set("OutdoorTemp", t.outdoor);
    ASSERT_EQ(app.run(), 1);
    EXPECT_EQ(TestChannel_Get("Setpoint"), t.setpoint) << t.outdoor;
    EXPECT_EQ(TestChannel_Get("Mode"), t.mode) << t.outdoor;
    EXPECT_EQ(TestChannel_Get("PumpOn"), t.pump) << t.outdoor;
  }
  EXPECT_EQ(TestChannel_Get("Runs"), 7);
  // CountRun's first variable matches the Runs channel: both counted all 7 runs.
  EXPECT_EQ(app.var("CountRun", 0), 7);
  // The compiled size covers more than the AppScript struct itself, since the compiled nodes and
  // tables count too.
  EXPECT_GT(AppScript_Size(app.script), static_cast<int>(sizeof(AppScript)));
}

// A debug run (mode 1) stops at the breakpoint and returns 2. The next debug run resumes behind it
// and returns 1. First counts only fresh starts: 1, then still 1 after resuming, 2 after the
// restart, and 3 after the normal run.
TEST(AppScript, DebugRunStopsAtTheBreakpointAndGoesOnBehindIt) {
  TestApp app;
  ASSERT_EQ(app.compileFixture("stepper.ups"), 1) << app.messages();
  EXPECT_EQ(app.run(1), 2);
  EXPECT_EQ(TestChannel_Get("Trace"), 1);  // stopped before Trace <- 2 and before Second
  EXPECT_EQ(app.run(1), 1);
  EXPECT_EQ(TestChannel_Get("Trace"), 20);
  EXPECT_EQ(app.run(1), 2);  // the next debug run starts over
  EXPECT_EQ(app.var("First", 0), 2);
  EXPECT_EQ(app.run(0), 1);  // outside debug runs the breakpoint does nothing
  EXPECT_EQ(TestChannel_Get("Trace"), 20);
  EXPECT_EQ(app.var("First", 0), 3);
  // A mode of 2 gives a result of 0.
  EXPECT_EQ(app.run(2), 0);
}

TEST(AppScript, BreakpointInsideIfAndSubroutine) {
  TestApp app;
  ASSERT_EQ(app.compileText("APPLICATION A\nOUTPUTS o, p;\n"
                            "SUBROUTINE S BEGIN BREAKPOINT; p <- p + 1; END;\n"
                            "ROUTINE R BEGIN IF 1 THEN o <- 1; BREAKPOINT; o <- 2; ENDIF; CALL(S); o <- o + 10; END;\n"
                            "END APPLICATION;\n"),
            1)
      << app.messages();
  // The run stops inside the IF branch, after o <- 1 and before o <- 2.
  EXPECT_EQ(app.run(1), 2);  // the IF passes the breakpoint on
  EXPECT_EQ(TestChannel_Get("o"), 1);
  // The resumed list is the IF's branch; the breakpoint in the subroutine ends only the subroutine.
  EXPECT_EQ(app.run(1), 1);
  // o is 2, not 12. The resumed run ends with the branch and the subroutine's breakpoint, so o <-
  // o + 10 does not run in this debug run.
  EXPECT_EQ(TestChannel_Get("o"), 2);
  EXPECT_EQ(app.run(0), 1);
  EXPECT_EQ(TestChannel_Get("o"), 12);
  // p counts only the normal run. Neither debug run got past the subroutine's breakpoint to
  // increment it.
  EXPECT_EQ(TestChannel_Get("p"), 1);
}

TEST(AppScript, ConditionsTakeThenUnlessExactlyZero) {
  const struct {
    const char* condition;
    double branch;  // 1 THEN, 2 ELSE
  } cases[] = {{"1", 1}, {"-1", 1}, {"0.5", 1}, {"0/0", 1}, {"0", 2}, {"-0", 2}, {"1 - 1", 2}};
  for (const auto& c : cases) {
    TestApp app;
    ASSERT_EQ(app.compileText(std::string("APPLICATION A\nOUTPUTS o;\nROUTINE R BEGIN IF ") + c.condition +
                              " THEN o <- 1; ELSE o <- 2; ENDIF; END;\nEND APPLICATION;"),
              1)
        << c.condition << app.messages();
    EXPECT_EQ(app.run(), 1);
    EXPECT_EQ(TestChannel_Get("o"), c.branch) << c.condition;
  }
}

TEST(AppScript, ElsifChainRunsTheFirstTrueBranchOnly) {
  TestApp app;
  ASSERT_EQ(app.compileText("APPLICATION A\nINPUTS a, b, c;\nOUTPUTS o, n;\n"
                            "ROUTINE R BEGIN\n"
                            "  IF a THEN o <- 1; ELSIF b THEN o <- 2; ELSIF c THEN o <- 3; ELSE o <- 4; ENDIF;\n"
                            "  IF a THEN ENDIF;\n"
                            "  IF 0 THEN n <- 1; ENDIF;\n"
                            "END;\nEND APPLICATION;"),
            1)
      << app.messages();
  const struct {
    double a, b, c, o;
  } cases[] = {{1, 1, 1, 1}, {0, 1, 1, 2}, {0, 0, 1, 3}, {0, 0, 0, 4}, {0, 5, 0, 2}};
  for (const auto& c : cases) {
    TestChannel_Set("a", c.a);
    TestChannel_Set("b", c.b);
    TestChannel_Set("c", c.c);
    EXPECT_EQ(app.run(), 1);
    EXPECT_EQ(TestChannel_Get("o"), c.o) << c.a << c.b << c.c;
  }
  // IF 0 never runs its branch, so n keeps its initial 0 across all five runs.
  EXPECT_EQ(TestChannel_Get("n"), 0);
}

// An ELSIF chain is as long as the text makes it: running, sizing and freeing it must not take
// stack per part. Four times the length that used to overflow the stack in a sanitizer build.
TEST(AppScript, VeryLongElsifChainRunsSizesAndFrees) {
  constexpr int PARTS = 400000;
  // The limit is raised to 512 MiB so that the 400000-part script is not refused as too large.
  int before = AppScript_SetMaxCompiledSize(512 * 1024 * 1024);
  std::string text = "APPLICATION A\nOUTPUTS o;\nROUTINE R BEGIN IF 0 THEN o <- 1;\n";
  // Each "ELSIF 0 THEN " is 13 characters, so the reservation avoids repeated reallocation while
  // building the text.
  text.reserve(text.size() + PARTS * 13 + 64);
  for (int i = 0; i < PARTS; i++) text += "ELSIF 0 THEN ";
  text += "ELSIF 1 THEN o <- 2; ELSE o <- 3; ENDIF; END;\nEND APPLICATION;";
  {
    TestApp app;
    ASSERT_EQ(app.compileText(text), 1) << app.messages();
    // Releases the roughly 5 MB of source text before running, so that only the compiled script
    // stays in memory.
    std::string().swap(text);
    EXPECT_EQ(app.run(), 1);
    EXPECT_EQ(TestChannel_Get("o"), 2);
    // Each ELSIF part costs at least 24 compiled bytes, so the size exceeds 400000 × 24.
    EXPECT_GT(AppScript_Size(app.script), PARTS * 24);
  }  // freed here
  AppScript_SetMaxCompiledSize(before);
}

// A compiled script's nodes sit in one block, given back whole, also by another thread than the
// one that compiled it; a script that fails half-way gives back what it had.
TEST(AppScript, NodesOfOneScriptShareOneBlock) {
  for (const char* fixture : {"plant.ups", "stepper.ups", "circuits.ups", "buffers.ups"}) {
    auto* app = new TestApp;
    ASSERT_EQ(app->compileFixture(fixture), 1) << fixture << app->messages();
    // PoolCount of 1 means every node of the script came from a single block of the memory chain.
    EXPECT_EQ(ScriptMemChain_PoolCount(app->script->Nodes), 1) << fixture;
    app->run();
    // The app is deleted on a new thread and joined at once, so the block is given back by a
    // thread other than the compiling one.
    std::thread([app] { delete app; }).join();
  }
  TestApp broken;
  // The syntax error comes after a VAR, an assignment and the start of an IF are already parsed.
  // The broken app therefore holds partly built nodes that its destructor gives back.
  EXPECT_EQ(broken.compileText("APPLICATION B\nOUTPUTS o;\nROUTINE R VAR v; BEGIN v := 1; IF v THEN o <- v * ; "
                               "ENDIF; END;\nEND APPLICATION;"),
            0);
}

// An ELSE list of a single IF runs, sizes and frees like an ELSIF; one with more statements
// still runs them all.
TEST(AppScript, ElseListStartingWithIf) {
  TestApp app;
  ASSERT_EQ(app.compileText("APPLICATION A\nINPUTS a, b;\nOUTPUTS o, n;\n"
                            "ROUTINE R BEGIN\n"
                            "  IF a THEN o <- 1; ELSE IF b THEN o <- 2; ELSE o <- 3; ENDIF; ENDIF;\n"
                            "  IF a THEN n <- 1; ELSE IF b THEN n <- 2; ENDIF; n <- n + 10; ENDIF;\n"
                            "END;\nEND APPLICATION;"),
            1)
      << app.messages();
  const struct {
    double a, b, o, n;
  } cases[] = {{1, 0, 1, 1}, {0, 1, 2, 12}, {0, 0, 3, 22}};
  for (const auto& c : cases) {
    TestChannel_Set("a", c.a);
    TestChannel_Set("b", c.b);
    EXPECT_EQ(app.run(), 1);
    EXPECT_EQ(TestChannel_Get("o"), c.o) << c.a << c.b;
    EXPECT_EQ(TestChannel_Get("n"), c.n) << c.a << c.b;
  }
}

// Each executable is nested within the parse's limit, but a chain of CALLs from deep inside
// each one adds up: a chain too deep to run stops the routine instead of running the stack out.
TEST(AppScript, DeepCallChainStopsInsteadOfOverflowing) {
  // Each subroutine beyond S0 nests 900 IFs before calling the one below it. The 256 MiB limit
  // lets the large texts compile.
  constexpr int LEVELS = 900;
  int before = AppScript_SetMaxCompiledSize(256 * 1024 * 1024);
  auto chain = [&](int subroutines) {
    std::string text = "APPLICATION A\nOUTPUTS o;\nSUBROUTINE S0 BEGIN o <- 1; END;\n";
    for (int k = 1; k < subroutines; k++) {
      text += "SUBROUTINE S" + std::to_string(k) + " BEGIN ";
      for (int i = 0; i < LEVELS; i++) text += "IF 1 THEN ";
      text += "CALL(S" + std::to_string(k - 1) + "); ";
      for (int i = 0; i < LEVELS; i++) text += "ENDIF; ";
      text += "END;\n";
    }
    return text + "ROUTINE R BEGIN CALL(S" + std::to_string(subroutines - 1) + "); END;\nEND APPLICATION;";
  };
  const struct {
    int subroutines;
    int result;
    double o;
  } cases[] = {{4, 1, 1}, {200, 0, 0}};
  for (const auto& c : cases) {
    TestApp app;
    ASSERT_EQ(app.compileText(chain(c.subroutines)), 1) << app.messages();
    EXPECT_EQ(app.run(), c.result) << c.subroutines;
    EXPECT_EQ(TestChannel_Get("o"), c.o) << c.subroutines;
  }
  AppScript_SetMaxCompiledSize(before);
}

// A script that would compile past the limit is refused with a message, whether its file is
// already too large or its statements add up past the limit while compiling.
TEST(AppScript, OversizedScriptIsRefused) {
  const std::string head = "APPLICATION A\nOUTPUTS o;\nROUTINE R BEGIN\n";
  const std::string tail = "END;\nEND APPLICATION;";
  auto statements = [&](int n) {
    std::string text = head;
    for (int i = 0; i < n; i++) text += "o <- 1;\n";
    return text + tail;
  };
  TestApp sized;
  // size100 is measured under the default limit and reused below. A script that fits must compile
  // to the same size under any limit.
  ASSERT_EQ(sized.compileText(statements(100)), 1) << sized.messages();
  const int size100 = AppScript_Size(sized.script);
  // The statement count limit / 8 - 100 = 8092 lines of 8 characters each. That makes about 64.8
  // KB of text, under the 64 KiB file limit, so only the compiled size can refuse it.
  const int limit = 64 * 1024;
  int before = AppScript_SetMaxCompiledSize(limit);
  const struct {
    std::string text;
    int result;
    const char* error;
  } cases[] = {
      {statements(100), 1, ""},
      // Dense statements compile to much more than their text: the parse stops at the limit.
      {statements(limit / 8 - 100), 0, "Script too large: the compiled script would pass the limit of 65536 bytes."},
      // Comments take no room once compiled, but a file above the limit is not read at all.
      {head + std::string(limit, ' ') + tail, 0, "Script file too large: "},
  };
  for (const auto& c : cases) {
    TestApp app;
    EXPECT_EQ(app.compileText(c.text), c.result) << app.messages();
    EXPECT_NE(app.messages().find(c.error), std::string::npos) << app.messages();
    if (c.result) {
      EXPECT_EQ(AppScript_Size(app.script), size100);
    }
  }
  // Blocks other than tree nodes count as well: the compiled script as a whole must fit.
  AppScript_SetMaxCompiledSize(size100 - 1);
  TestApp app;
  EXPECT_EQ(app.compileText(statements(100)), 0);
  EXPECT_NE(app.messages().find("Script too large: the compiled script takes"), std::string::npos) << app.messages();
  AppScript_SetMaxCompiledSize(before);
}

TEST(AppScript, SectionsAndBlocksInAnyOrder) {
  // The cases cover an empty SUBVALUES section, CONSTANTS after a ROUTINE, an empty VAR list and
  // an ALIAS to a constant. The fourth case fails because keywords must be upper case.
  const char* scripts[] = {
      "APPLICATION A\nSUBVALUES\nEND APPLICATION;",
      "APPLICATION A\nSUBVALUES x y z\nCHANNELS c;\nROUTINE R BEGIN END;\nEND APPLICATION;",
      "APPLICATION A\nCONSTANTS K = -2.5e1;\nROUTINE R VAR BEGIN END;\nCHANNELS c;\n"
      "ROUTINE Q ALIAS k2 = K; VAR v; BEGIN v := k2; c <- v; END;\nEND APPLICATION;",
      "application? no: APPLICATION must be upper case",
  };
  for (size_t i = 0; i < std::size(scripts); i++) {
    TestApp app;
    EXPECT_EQ(app.compileText(scripts[i]), i < 3 ? 1 : 0) << scripts[i] << app.messages();
    if (i == 2) {
      app.run();
      // Constant K is -2.5e1. The alias k2 feeds it through v to the channel, so c reads -25.
      EXPECT_EQ(TestChannel_Get("c"), -25);
    }
  }
}

// Broken scripts: the first error line names the position, the token found and the message.
TEST(AppScript, ParserErrors) {
  const std::string head = "APPLICATION T\nCHANNELS c;\n";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"APPLICATION T\nROUTINE R\nBEGIN\nEND;\nEND APPLICATION;",
       "line 1 col 14  Found 'ROUTINE': Missing declaration in application before ROUTINE."},
      {head + "ROUTINE R BEGIN\n  IF c THEN c <- 1; ENDIF\nEND;\nEND APPLICATION;",
       "line 5 col 4  Found 'END': Expected \";\""},
      {head + "ROUTINE R BEGIN CALL(Later); END;\nSUBROUTINE Later BEGIN END;\nEND APPLICATION;",
       "line 3 col 16  Found 'CALL': CALL used on unsupported resource."},
      {head + "SUBROUTINE S BEGIN CALL(S); END;\nEND APPLICATION;",
       "line 3 col 19  Found 'CALL': CALL used on unsupported resource."},
      {head + "ROUTINE R BEGIN END;\nALARMS a;\nEND APPLICATION;", "line 3 col 21  Found 'ALARMS': Expected a keyword!"},
      {head + "ROUTINE R ALIAS c = c; BEGIN END;\nEND APPLICATION;",
       "line 3 col 18  Found 'c': Name already in use."},
      {head + "ROUTINE R ALIAS d = nothing; BEGIN END;\nEND APPLICATION;",
       "line 3 col 28  Found 'nothing': Expected an identifier!"},
      {head + "ROUTINE R VAR x; x; BEGIN END;\nEND APPLICATION;", "line 3 col 19  Found 'x': Name already in use."},
      {head + "ROUTINE R VAR x y; BEGIN END;\nEND APPLICATION;", "line 3 col 18  Found 'y': Expected \";\""},
      {head + "ROUTINE R VAR c; BEGIN END;\nEND APPLICATION;", "line 3 col 16  Found 'c': Name already in use."},
      {head + "ROUTINE R VAR if; BEGIN END;\nEND APPLICATION;",
       "line 3 col 17  Found 'if': Expected a identifier name, found a reserved word."},
      {head + "ROUTINE R VAR x; BEGIN IF THEN ENDIF; END;\nEND APPLICATION;",
       "line 3 col 26  Found 'IF': Expected an Expression!"},
      {head + "ROUTINE R VAR x; BEGIN x := ; END;\nEND APPLICATION;", "line 3 col 28  Found 'x': Expected an expression!"},
      {head + "ROUTINE R BEGIN y := 1; END;\nEND APPLICATION;", "line 3 col 18  Found 'y': Expected \"END\""},
      {head + "ROUTINE R BEGIN if c THEN ENDIF; END;\nEND APPLICATION;", "Found 'if': Expected \"END\""},
      {head + "CURVES k;\nEND APPLICATION;", "line 3 col 7  Found 'k': Expected a Curve identifier declaration."},
      {head + "CALENDARS k;\nEND APPLICATION;", "Found 'k': Expected a Calendar identifier declaration."},
      {head + "CONSTANTS K = 1 + 2;\nEND APPLICATION;", "line 3 col 18  Found '+': Expected \";\""},
      {head + "CONSTANTS c = 1;\nEND APPLICATION;", "Found 'c': Name already in use."},
      {head + "SUBVALUES x\nEND APPLICATION;", "Found 'x': Expected a keyword!"},
      {head + "ROUTINE R BEGIN END;\n", "line 3 col 21  Found '': Expected a keyword!"},
      {head + "ROUTINE R BEGIN END;\nEND APPLICATION", "line 4 col 16  Found '': Expected \";\"\\nParsing application failed!"},
      {"APPLICATION IF\n", "Expected a identifier name, found a reserved word."},
      {head + "ROUTINE " + std::string(64, 'n') + " BEGIN END;\nEND APPLICATION;", "Name too long."},
      {head + "GROUP g OF ALL SELECT ALL END;\nEND APPLICATION;", "line 3 col 15  Found 'ALL': Expected GFBI, ZEBCOM or other group type keyword.\\n"},
  };
  for (const auto& c : cases) {
    TestApp app;
    EXPECT_EQ(app.compileText(c.text), 0) << c.text;
    EXPECT_NE(app.messages().find(c.error), std::string::npos) << c.text << "\n" << app.messages();
  }
}

TEST(AppScript, ConstantAndExecutableLimits) {
  std::string constants = "APPLICATION T\nCONSTANTS\n";
  // Declares K0 to K254, exactly 255 constants, which is the most accepted. The extra constant in
  // the second case is refused.
  for (int i = 0; i < 255; i++) constants += "K" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  std::string routines = "APPLICATION T\nCHANNELS c;\n";
  // Alternates SUBROUTINE and ROUTINE to declare 507 executables; one more ROUTINE is refused.
  for (int i = 0; i < 507; i++) routines += (i % 2 ? "ROUTINE R" : "SUBROUTINE S") + std::to_string(i) + " BEGIN END;\n";
  const struct {
    std::string text;
    int result;
    const char* error;
  } cases[] = {
      {constants + "CHANNELS c;\nROUTINE R BEGIN c <- K254 + K1; END;\nEND APPLICATION;", 1, ""},
      {constants + "CONSTANTS Extra = 1;\nEND APPLICATION;", 0, "Found 'Extra': Too many constants."},
      {routines + "END APPLICATION;", 1, ""},
      {routines + "ROUTINE Last BEGIN END;\nEND APPLICATION;", 0,
       "Found 'ROUTINE': Maximum number of executables in the application reached!"},
  };
  for (const auto& c : cases) {
    TestApp app;
    EXPECT_EQ(app.compileText(c.text), c.result) << app.messages();
    EXPECT_NE(app.messages().find(c.error), std::string::npos) << app.messages();
    if (c.result) {
      EXPECT_EQ(app.run(), 1);
    }
  }
  TestApp app;
  ASSERT_EQ(app.compileText(cases[0].text), 1);
  app.run();
  // K254 + K1 = 254 + 1 = 255, which shows the constant at the last slot holds its own value.
  EXPECT_EQ(TestChannel_Get("c"), 255);
}

TEST(AppScript, ObjectAndFileResults) {
  // A missing file or a null path gives no script object.
  EXPECT_EQ(AppScript_Create("/nonexistent/app.ups", 2), nullptr);
  EXPECT_EQ(AppScript_Create(nullptr, 2), nullptr);
  // Parse distinguishes its failures: -2 for a null script, -3 for a zeroed struct, and -1 for an
  // empty file. Run and Destroy on null both return 0.
  EXPECT_EQ(AppScript_Parse(nullptr, 0), -2);
  EXPECT_EQ(AppScript_Run(nullptr, 0), 0);
  EXPECT_EQ(AppScript_Destroy(nullptr), 0);
  AppScript bogus{};
  EXPECT_EQ(AppScript_Parse(&bogus, 0), -3);
  TestApp app;
  ASSERT_EQ(app.compileText("APPLICATION A\nCHANNELS c;\nEND APPLICATION;"), 1);
  // Places the empty file next to the compiled script's own file, in a directory known to be
  // writable.
  std::string path = app.script->ScriptPath;
  std::string empty = path + ".empty";
  FILE* f = fopen(empty.c_str(), "w");
  fclose(f);
  AppScript* s = AppScript_Create(empty.c_str(), 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(AppScript_Parse(s, 0), -1);  // an empty file gives no tokenizer
  EXPECT_EQ(AppScript_Destroy(s), 1);
  remove(empty.c_str());
}

// Compiles run in the threads that ask for them, each with its own parser messages.
TEST(AppScript, TwoThreadsCompileAtOnce) {
  // Each thread sets its own message buffer before parsing. The bad thread's error must therefore
  // appear only in its own buffer, never in the good thread's.
  AppScript_Init();
  auto compile = [](const char* text, int expected, const char* message) {
    for (int round = 0; round < 50; round++) {
      char path[] = "/tmp/tvthread.XXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
      close(fd);
      char msg[4096];
      ParserPrint_SetBufferSize(msg, sizeof msg);
      AppScript* s = AppScript_Create(path, 5);
      EXPECT_EQ(AppScript_Parse(s, 0), expected);
      EXPECT_NE(std::string(msg).find(message), std::string::npos) << msg;
      if (expected == 1) {
        EXPECT_EQ(AppScript_Run(s, 0), 1);
        // The first variable of the first executable holds K * K = 2 * 2 = 4.
        EXPECT_EQ(s->Executables[0]->Local->Vars[0], 4);
      }
      AppScript_Destroy(s);
      // Clears the buffer before msg goes out of scope at the end of the round.
      ParserPrint_SetBuffer(nullptr);
      unlink(path);
    }
  };
  std::thread good(compile, "APPLICATION G\nCONSTANTS K = 2;\nROUTINE R VAR v; BEGIN v := K * K; END;\nEND APPLICATION;",
                   1, "");
  std::thread bad(compile, "APPLICATION B\nCONSTANTS K = 2;\nROUTINE R VAR v; BEGIN v := K * ; END;\nEND APPLICATION;",
                  0, "Found '*': Expected an expression!");
  good.join();
  bad.join();
}

}  // namespace
