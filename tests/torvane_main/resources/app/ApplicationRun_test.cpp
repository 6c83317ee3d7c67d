// Compiling, the commands, the run order and the run step, and the statements applications add
// to their scripts.
#include <cstring>

#include "AppTest.h"
#include "Appmotor.h"
#include "FakeClock.h"
#include "ScriptHost.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "ParBank.h"
#include "Tokenizer.h"

namespace {

const std::string counter =
    "APPLICATION Counter\nOUTPUTS n;\nROUTINE Main\nBEGIN\nn <- n + 1;\nEND;\nEND APPLICATION;\n";

class ApplicationRun : public AppFixture {
 protected:
  // Reads the value of the channel named name in application a from the test world, so a test can
  // check what a script wrote.
  double value(int a, const std::string& name) { return World().Channels[FindChannel(a, name)].Value; }
  // Recomputes the run order before running every application, so the pass follows the
  // applications and links that exist at this moment.
  void tick() {
    Application_ComputeRunOrder();
    Application_RunAll();
  }
  // Application_GetPrintText may return null, and null becomes an empty string so it can be
  // compared with std::string.
  std::string print(int a) {
    const char* t = Application_GetPrintText(a);
    return t ? t : "";
  }
};

TEST_F(ApplicationRun, ParseThenRunStopAndRunOnce) {
  int a = newApp(1, "Counter", counter);
  EXPECT_EQ(cmd(a, "PARSE"), 0);
  EXPECT_EQ(app(a)->ScriptStatus, APP_SCRIPT_NOT_COMPILED);  // a successful PARSE leaves it stopped
  EXPECT_EQ(cmd(a, "RUN"), 0);
  EXPECT_EQ(app(a)->Activate, APP_RUN);
  // The APPLICATION table row follows the command too: its Activate column reads 2 once RUN is
  // taken.
  EXPECT_EQ(rows("SELECT Activate FROM APPLICATION WHERE i=2"), "2;");
  // Each tick runs Main once, so two ticks take n from 0 to 2.
  tick();
  tick();
  EXPECT_EQ(value(a, "n"), 2);
  EXPECT_EQ(app(a)->RunStatus, APP_RUNSTATUS_RUNNING);
  EXPECT_EQ(cmd(a, "PARSE"), 1);  // not while it runs
  EXPECT_EQ(cmd(a, "PAUSE"), 0);
  // A paused application is skipped by the pass, so n stays at 2.
  tick();
  EXPECT_EQ(value(a, "n"), 2);
  EXPECT_EQ(app(a)->RunStatus, APP_RUNSTATUS_PAUSED);
  EXPECT_EQ(cmd(a, "STOP"), 0);
  EXPECT_EQ(value(a, "n"), 0);  // stopping resets the application's channels
  // RUNONCE gives one run and then leaves the application paused, so the second tick adds nothing:
  // n goes from 0 to 1.
  EXPECT_EQ(cmd(a, "RUNONCE"), 0);
  tick();
  tick();
  EXPECT_EQ(value(a, "n"), 1);  // exactly one run
  EXPECT_EQ(app(a)->Activate, APP_PAUSE);
  EXPECT_EQ(app(a)->RunStatus, APP_RUNSTATUS_PAUSED);
}

TEST_F(ApplicationRun, CompileErrorGivesStatus3AndTheMessage) {
  int a = newApp(1, "Bad", "APPLICATION Bad\nOUTPUTS n;\nROUTINE Main\nBEGIN\nn <- ;\nEND;\nEND APPLICATION;\n");
  EXPECT_EQ(cmd(a, "PARSE"), 6);
  EXPECT_EQ(app(a)->ScriptStatus, APP_SCRIPT_ERROR);
  EXPECT_NE(strstr(app(a)->Msg, "line 5"), nullptr) << app(a)->Msg;
  // RUN compiles first, so a script that fails gives the same code 6 and the application stays
  // stopped.
  EXPECT_EQ(cmd(a, "RUN"), 6);
  EXPECT_EQ(app(a)->Activate, APP_STOP);
  // An application without a script parses with code 0, but RUN refuses it with 11 and compiling
  // records "Missing file.".
  int m = newApp(1, "NoFile");
  EXPECT_EQ(cmd(m, "PARSE"), 0);
  EXPECT_EQ(cmd(m, "RUN"), 11);
  Application_Compile(m, 0);
  EXPECT_STREQ(app(m)->Msg, "Missing file.");
}

TEST_F(ApplicationRun, CommandRefusals) {
  int a = newApp(1, "A", counter);
  int sub = newApp(a, "Sub", "APPLICATION Sub\nOUTPUTS o;\nROUTINE R\nBEGIN\no <- 1;\nEND;\nEND APPLICATION;\n");
  // A sub-application refuses STOP with 11 and RUN with 1.
  EXPECT_EQ(cmd(sub, "STOP"), 11);
  EXPECT_EQ(cmd(sub, "RUN"), 1);
  EXPECT_EQ(cmd(a, "PAUSE"), 1);  // only a running application pauses
  // An unknown command gives 10; ACKALLALARMS without an AlarmSign gives 13, and with an empty one
  // 9.
  EXPECT_EQ(cmd(a, "JUMP"), 10);
  EXPECT_EQ(cmd(a, "ACKALLALARMS"), 13);
  EXPECT_EQ(cmd(a, "ACKALLALARMS", "AlarmSign=\"\";"), 9);
  EXPECT_EQ(cmd(1, "RUN"), 11);  // compiles everything, but the root has no script of its own
  EXPECT_EQ(app(a)->ScriptStatus, APP_SCRIPT_OK);
  // Under an operator access context the same application now refuses RUN with 1 and STOP with 11.
  PBAccess_SetContext(PB_ACCESS_OPERATOR, 0, "en", "op");
  EXPECT_EQ(cmd(a, "RUN"), 1);
  EXPECT_EQ(cmd(a, "STOP"), 11);
}

TEST_F(ApplicationRun, ReparseStopsARunningApplication) {
  int a = newApp(1, "A", counter);
  ASSERT_EQ(cmd(a, "RUN"), 0);
  // REPARSE is taken while the application runs and leaves it stopped.
  EXPECT_EQ(cmd(a, "REPARSE"), 0);
  EXPECT_EQ(app(a)->Activate, APP_STOP);
}

TEST_F(ApplicationRun, StopOfTheRootStopsEveryApplication) {
  int a = newApp(1, "A", counter);
  int b = newApp(1, "B", counter);
  ASSERT_EQ(cmd(a, "RUN"), 0);
  ASSERT_EQ(cmd(b, "RUN"), 0);
  EXPECT_EQ(cmd(1, "STOP"), 0);
  EXPECT_EQ(app(a)->Activate, APP_STOP);
  EXPECT_EQ(app(b)->Activate, APP_STOP);
  EXPECT_EQ(rows("SELECT Activate FROM APPLICATION WHERE i>1"), "0;0;");
}

TEST_F(ApplicationRun, RunOrderFollowsChannelConnections) {
  newApp(1, "B");  // 2
  newApp(1, "A");  // 3
  // Collects the first column of each run order row, the application index, in run order.
  auto order = [] {
    int n = 0;
    auto table = Application_GetRunOrder(&n);
    std::vector<int> out;
    for (int k = 0; k < n; k++) out.push_back(table[k][0]);
    return out;
  };
  Application_ComputeRunOrder();
  // With no links the applications run in index order.
  EXPECT_EQ(order(), (std::vector<int>{2, 3}));
  World().Links = {{3, 2}};  // A feeds B, so A runs first
  Application_ComputeRunOrder();
  EXPECT_EQ(order(), (std::vector<int>{3, 2}));
  newApp(1, "C");  // 4
  newApp(1, "D");  // 5
  // Ranks 1, 0, 1, 0: the comb sort's first gap of 3 moves 5 to the front; the root's channels
  // never rank.
  World().Links = {{3, 2}, {5, 4}, {1, 5}};
  Application_ComputeRunOrder();
  EXPECT_EQ(order(), (std::vector<int>{5, 3, 4, 2}));
}

TEST_F(ApplicationRun, ApplicationsOfOnePassReadTheTickTime) {
  const std::string clock =
      "APPLICATION Clock\nOUTPUTS t, s;\nROUTINE Main\nBEGIN\nt <- TIME;\ns <- TIME_SEC;\nEND;\nEND APPLICATION;\n";
  int a = newApp(1, "First", clock);
  int b = newApp(1, "Second", clock);
  ASSERT_EQ(cmd(a, "RUN"), 0);
  ASSERT_EQ(cmd(b, "RUN"), 0);
  // A wall clock that moves on by a second each time it is read.
  static time_t wall;
  wall = 1700000000;  // 22:13:20 UTC
  // Only CLOCK_REALTIME is faked, and each read moves it on a second; every other clock still
  // reads the system clock.
  TimeUtil_SetClock([](clockid_t clock, timespec* t) {
    if (clock != CLOCK_REALTIME) return clock_gettime(clock, t);
    *t = timespec{wall++, 0};
    return 0;
  });
  Appmotor_InstallHooks();
  // The tick time is taken once here, before the pass. Both applications read 1700000000 and
  // second 20, even though the wall clock would have moved on with every read.
  Appmotor_UpdateTickTime();
  tick();
  for (int i : {a, b}) {
    EXPECT_EQ(value(i, "t"), 1700000000) << i;
    EXPECT_EQ(value(i, "s"), 20) << i;
  }
  // Clears the tick time hook, the ParBank hooks, the fake clock and the Appmotor state, so later
  // tests are not left reading this test's clock.
  ScriptHost host = ScriptHost_Get();
  host.GetTickTime = nullptr;
  ScriptHost_Set(&host);
  ParBank_SetHooks(nullptr);
  TimeUtil_SetClock(nullptr);
  Appmotor_ResetForTest();
}

TEST_F(ApplicationRun, DebugRunStopsAtTheBreakpointAndGoesOnBehindIt) {
  int a = newApp(1, "D",
                 "APPLICATION D\nOUTPUTS x, y;\nROUTINE Main\nBEGIN\nx <- x + 1;\nBREAKPOINT;\ny <- y + 1;\nEND;\n"
                 "END APPLICATION;\n");
  ASSERT_EQ(cmd(a, "RUN"), 0);
  // With no debug run, BREAKPOINT does nothing and the whole routine runs.
  tick();  // a plain run passes over it
  EXPECT_EQ(value(a, "y"), 1);
  ASSERT_EQ(cmd(a, "STOP"), 0);
  // STOP reset the channels to 0, so this debug run starts again from x = 0 and y = 0.
  ASSERT_EQ(cmd(a, "RUNDEBUG"), 0);
  tick();
  EXPECT_EQ(value(a, "x"), 1);
  EXPECT_EQ(value(a, "y"), 0);
  EXPECT_EQ(app(a)->Activate, APP_PAUSE);
  EXPECT_NE(strstr(app(a)->Msg, "line 6"), nullptr) << app(a)->Msg;
  EXPECT_NE(strstr(app(a)->Msg, " Breakpoint hit."), nullptr);
  // The second debug run resumes behind the breakpoint: y goes to 1 while x, whose step lies
  // before it, stays at 1.
  ASSERT_EQ(cmd(a, "RUNDEBUG"), 0);
  tick();
  EXPECT_EQ(value(a, "x"), 1);
  EXPECT_EQ(value(a, "y"), 1);
}

// Pump.in is set to 21. CALL(Pump) runs R and gives 22, and CALL(Pump.Double) runs the subroutine
// and gives 42.
TEST_F(ApplicationRun, SubApplicationsAreCalledAndTheirInputsWritten) {
  int a = newApp(1, "Main",
                 "APPLICATION Main\nOUTPUTS got, twice;\nSUBAPPLICATIONS Pump;\nROUTINE R\nBEGIN\n"
                 "Pump.in <- 21;\nCALL(Pump);\ngot <- Pump.out;\nCALL(Pump.Double);\ntwice <- Pump.out;\nEND;\n"
                 "END APPLICATION;\n");
  int p = newApp(a, "Pump",
                 "APPLICATION Pump\nINPUTS in;\nOUTPUTS out;\nROUTINE R\nBEGIN\nout <- in + 1;\nEND;\n"
                 "SUBROUTINE Double\nBEGIN\nout <- in * 2;\nEND;\nEND APPLICATION;\n");
  ASSERT_EQ(cmd(a, "RUN"), 0) << app(a)->Msg;
  // Running Main also sets its sub-application to APP_RUN.
  EXPECT_EQ(app(p)->Activate, APP_RUN);
  ASSERT_EQ(cmd(a, "STOP"), 0);
  ASSERT_EQ(cmd(a, "RUN"), 0);
  // The sub-application runs only when called, even while it is stopped.
  ASSERT_EQ(Application_SetActivate(APP_STOP, p), 0);
  tick();
  EXPECT_EQ(value(a, "got"), 22);
  EXPECT_EQ(value(a, "twice"), 42);
}

TEST_F(ApplicationRun, SubApplicationCompileErrors) {
  struct Case {
    std::string Main, Message;
  } cases[] = {
      {"SUBAPPLICATIONS Stranger;", "Expected a Sub application identifier declaration."},
      {"SUBAPPLICATIONS Pump;\nROUTINE R\nBEGIN\nPump.out <- 1;\nEND;", "Channel must be of type input."},
      {"SUBAPPLICATIONS Pump;\nROUTINE R\nBEGIN\nCALL(Pump.Nope);\nEND;", "Expected a subroutine identifier."},
  };
  // Each case makes Main with Pump as its child and Stranger as a sibling. Stranger is therefore
  // no sub-application of Main, and Pump.out is an output, not an input.
  for (const Case& c : cases) {
    int a = newApp(1, "Main", "APPLICATION Main\nOUTPUTS o;\n" + c.Main + "\nEND APPLICATION;\n");
    newApp(a, "Pump", "APPLICATION Pump\nINPUTS in;\nOUTPUTS out;\nROUTINE R\nBEGIN\nout <- in;\nEND;\nEND APPLICATION;\n");
    newApp(1, "Stranger");
    EXPECT_EQ(cmd(a, "PARSE"), 6);
    EXPECT_NE(strstr(app(a)->Msg, c.Message.c_str()), nullptr) << app(a)->Msg;
    // Main is deleted after each case so the next case makes a new one; the last code of that
    // write must be 0.
    ASSERT_EQ(write("DELETE APPLICATION(" + std::to_string(a) + ");").back(), 0);
  }
}

TEST_F(ApplicationRun, PrintReachesEveryAncestorAsValidText) {
  int a = newApp(1, "Main", "APPLICATION Main\nOUTPUTS o;\nSUBAPPLICATIONS S;\nROUTINE R\nBEGIN\nCALL(S);\nEND;\n"
                            "END APPLICATION;\n");
  int s = newApp(a, "S", "APPLICATION S\nOUTPUTS o;\nROUTINE R\nBEGIN\nPRINT(\"say \", 1, TIME, DATE);\n"
                         "END;\nEND APPLICATION;\n");
  ASSERT_EQ(cmd(a, "RUN"), 0) << app(a)->Msg << app(s)->Msg;
  // Standard output is captured to count how often the printed text reaches it.
  testing::internal::CaptureStdout();
  tick();
  std::string out = testing::internal::GetCapturedStdout();
  std::string text = print(s);
  // The text, the number, time, date and the line end.
  EXPECT_EQ(text.rfind("say 1.000000 ", 0), 0u) << text;
  EXPECT_EQ(text.size(), strlen("say 1.000000 ") + 9 + 11 + 1) << text;
  // Main, the parent of S, holds the same print text as S.
  EXPECT_EQ(print(a), text);
  // The text reaches both applications but standard output only once, so the first and last find
  // of the number are the same place.
  EXPECT_EQ(out.find("1.000000"), out.rfind("1.000000"));  // once on standard output
  EXPECT_NE(out.find("1.000000"), std::string::npos);
}

TEST_F(ApplicationRun, ReadRepliesAreValidJson) {
  // R fails to compile, so its row carries parser messages and script status 3.
  int a = newApp(1, "R", "APPLICATION R\nOUTPUTS o;\nROUTINE R\nBEGIN\no <- ;\nEND;\nEND APPLICATION;\n");
  ASSERT_EQ(cmd(a, "PARSE"), 6);
  int s = newApp(1, "S", counter);
  ASSERT_EQ(cmd(s, "PARSE"), 0);
  ASSERT_EQ(cmd(s, "RUN"), 0);
  // The debug print holds double quotes, a backslash, a tab and a newline, to check how the JSON
  // reply escapes them.
  Application_DebugPrint(s, "a \"quoted\" back\\slash\ttab\n");
  static std::string reply;
  // reply is static, so the lambda needs no capture and can still store the body in it.
  const PBReqReplyDeps replyDeps{.reply = [](const char* body, uint32_t, uint32_t) { reply = body; },
                                 .pause = [] {}};
  PBReqReply_SetDeps(&replyDeps);
  // A frozen clock keeps the whole reply in one slice however slow the machine is; otherwise
  // the rest would wait for a continuation event nobody serves here.
  FakeClock clock;
  std::string request = "APPLICATION{RunStatus=0;Msg;Print;ScriptStatus;}";
  Tokenizer* tok = Tokenizer_CreateFromBuff("Request", request.c_str(), static_cast<int>(request.size()));
  Tokenizer_SetBracesAsSymbols(tok);
  EXPECT_EQ(Application_GetRequest(tok, 1), 0) << ParBank_PeekErrorText();
  Tokenizer_Destroy(tok);
  // The reply hooks are reset before the checks, so a failing expectation does not leave them
  // installed.
  PBReqReply_SetDeps(nullptr);
  // The double quotes come back as single quotes, while the backslash, tab and newline become JSON
  // escapes.
  EXPECT_NE(reply.find("\"Print\" : \"a 'quoted' back\\\\slash\\ttab\\n\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"Print\" : \"No Script\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"ScriptStatus\" : 3"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Found 'ROUTINE'"), std::string::npos) << reply;  // parser messages, quotes as single quotes
}

TEST_F(ApplicationRun, LogEntryIsCutAt510Characters) {
  // The second LOGENTRY joins two 300-character strings, 600 characters in all, and the entry
  // keeps 510 of them.
  std::string longText(300, 'a');
  int a = newApp(1, "L", "APPLICATION L\nOUTPUTS o;\nROUTINE R\nBEGIN\nLOGENTRY(\"v=\", 2.5);\nLOGENTRY(\"" +
                             longText + "\", \"" + longText + "\");\nEND;\nEND APPLICATION;\n");
  ASSERT_EQ(cmd(a, "RUN"), 0) << app(a)->Msg;
  tick();
  ASSERT_EQ(World().LogEntries.size(), 2u);
  // Each entry starts with the application index and identifier, and a number is written with six
  // decimals and a trailing space.
  EXPECT_EQ(World().LogEntries[0], std::to_string(a) + ":L:v=2.500000 ");
  EXPECT_EQ(World().LogEntries[1], std::to_string(a) + ":L:" + std::string(510, 'a'));
}

TEST_F(ApplicationRun, AckAllAlarmsCoversTheSubtree) {
  int a = newApp(1, "A", "APPLICATION A\nOUTPUTS o;\nROUTINE R\nBEGIN\nACKALLALARMS(\"bob\");\nEND;\n"
                         "END APPLICATION;\n");
  int s = newApp(a, "S");
  int other = newApp(1, "O");
  // Each pair gives an alarm index and its application: 3 belongs to none (the system event), 70
  // to A, 71 to its child S and 72 to the unrelated O.
  World().AlarmApps = {{3, 0}, {70, a}, {71, s}, {72, other}};
  EXPECT_EQ(cmd(a, "ACKALLALARMS", "AlarmSign=\"op\";"), 0);
  // The command on A acknowledges only the alarms of A and S, with the sign given and a last field
  // of 1.
  EXPECT_EQ(World().Acked, (std::vector<std::string>{"70:op:1", "71:op:1"}));
  World().Acked.clear();
  // The root's command reaches all four alarms, the system event included.
  EXPECT_EQ(cmd(1, "ACKALLALARMS", "AlarmSign=\"x\";"), 0);
  EXPECT_EQ(World().Acked.size(), 4u);  // the system event too
  World().Acked.clear();
  ASSERT_EQ(cmd(a, "RUN"), 0) << app(a)->Msg;
  tick();
  // The script statement acknowledges the same subtree with its own sign, but writes 0 in the last
  // field.
  EXPECT_EQ(World().Acked, (std::vector<std::string>{"70:bob:0", "71:bob:0"}));
}

}  // namespace
