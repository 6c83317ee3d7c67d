/*
 * Compiles small application scripts against a live channel table, and checks how declarations
 * create, type and bind channels, which declarations and assignments the compiler refuses, and how
 * manual-override statements and properties act at run time. The fixture wraps each body in an
 * APPLICATION T block for application 3 and destroys any earlier script before compiling and in
 * TearDown. It also installs an alarm hook that records each declared alarm as "channel:name" in
 * declaredAlarms. The whole suite is skipped when TestScript_KindsAreReal reports that the script
 * kinds were filled by another suite.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppScript.h"
#include "Channel.h"
#include "ResTest.h"
#include "Scope.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Cleared in SetUp, so each test sees only the alarms its own compiles declared.
std::vector<std::string> declaredAlarms;

// Alarms under a channel, as the alarm module would declare them: a name each.
int testAlarm_Declare(Tokenizer* tok, Scope* scope, int, int channel, int) {
  // Returns 0 when Accept_Name finds no name, which fails the declaration. Otherwise it records
  // the channel index with the name and returns 1.
  const char* name;
  if (!Accept_Name(tok, scope, &name)) return 0;
  declaredAlarms.push_back(std::to_string(channel) + ":" + name);
  return 1;
}

class ChannelScriptTest : public ResFixture {
 protected:
  void SetUp() override {
    ResFixture::SetUp();
    if (!TestScript_KindsAreReal()) GTEST_SKIP() << "script kinds filled by another suite of this program";
    declaredAlarms.clear();
    // Declared static so the pointer handed to Channel_SetAlarmHooks stays valid after SetUp
    // returns. Only the declare hook is given; the other two are null.
    static const ChannelAlarmHooks hooks = {testAlarm_Declare, nullptr, nullptr};
    Channel_SetAlarmHooks(&hooks);
  }
  void TearDown() override {
    if (script) AppScript_Destroy(script);
    // Hooks are removed so they cannot reach tests of other suites.
    Channel_SetAlarmHooks(nullptr);
    ResFixture::TearDown();
  }
  int compile(const std::string& body, int create = 1) {
    if (script) AppScript_Destroy(script);
    int result = 0;
    // 3 is the application index every test here uses. create is passed through: with 0 the
    // compiler must not make missing channels. A result of 1 means the script compiled, and
    // messages collects the compiler's text for failure output.
    script = TestScript_Compile("APPLICATION T\n" + body + "\nEND APPLICATION;\n", 3, create, &result, &messages);
    return result;
  }
  int channel(const char* name, int type) {
    // The channel is made in application 3 and its type is set after creation.
    int i = Channel_Create(name, 3, 1, nullptr);
    Channel_SetType(i, type);
    return i;
  }
  // Looks the channel up by identifier within application 3 on each call, so it sees values
  // written by a run.
  double value(const char* name) { return Channel_Get(Channel_FindByIdentifier(name, 3))->Value; }

  AppScript* script = nullptr;
  std::string messages;
};

TEST_F(ChannelScriptTest, DeclarationsCreateBindAndRunOnce) {
  const std::string text =
      "CHANNELS\n a;\n second = a;\nINPUTS\n inp;\nPARAMETERS\n par;\nOUTPUTS\n out ALARMS hi, lo;\n"
      "ROUTINE Main\nBEGIN\n out <- inp + par + 1;\n second <- second + 1;\nEND;\n";
  ASSERT_EQ(compile(text), 1) << messages;
  int a = Channel_FindByIdentifier("a", 3), out = Channel_FindByIdentifier("out", 3);
  EXPECT_EQ(Channel_GetType(a), CHANNEL_TYPE_INTERNAL);
  EXPECT_EQ(Channel_GetType(Channel_FindByIdentifier("inp", 3)), CHANNEL_TYPE_INPUT);
  EXPECT_EQ(Channel_GetType(Channel_FindByIdentifier("par", 3)), CHANNEL_TYPE_PARAMETER);
  EXPECT_EQ(Channel_GetType(out), CHANNEL_TYPE_OUTPUT);
  // "second = a" is a second name for a, so no channel called second exists.
  EXPECT_EQ(Channel_FindByIdentifier("second", 3), -1);  // a second name, not a second channel
  // Declaration sections map to type codes: CHANNELS 0, PARAMETERS 2, INPUTS 3, OUTPUTS 4. Only
  // four rows exist.
  EXPECT_EQ(rows("SELECT Identifier, Type FROM CHANNEL ORDER BY i"), "a|0;inp|3;par|2;out|4;");
  EXPECT_EQ(declaredAlarms, (std::vector<std::string>{std::to_string(out) + ":hi", std::to_string(out) + ":lo"}));
  EXPECT_TRUE(Channel_Get(a)->Flags & CHANNEL_FLAG_DECLARED);

  Channel_Get(Channel_FindByIdentifier("inp", 3))->Value = 2;
  Channel_Get(Channel_FindByIdentifier("par", 3))->Value = 3;
  // The script runs twice. out is 2 + 3 + 1 = 6 both times, while a, written through its alias
  // second, goes 0 → 1 → 2.
  ASSERT_NE(AppScript_Run(script, 0), 0);
  ASSERT_NE(AppScript_Run(script, 0), 0);
  EXPECT_EQ(value("out"), 6);
  EXPECT_EQ(value("a"), 2);

  // Compiling again finds the channels; nothing new is made.
  Channel_ClearDeclared(3);
  EXPECT_FALSE(Channel_Get(a)->Flags & CHANNEL_FLAG_DECLARED);
  ASSERT_EQ(compile(text), 1) << messages;
  EXPECT_EQ(rows("SELECT count(*) FROM CHANNEL"), "4;");
  EXPECT_TRUE(Channel_Get(a)->Flags & CHANNEL_FLAG_DECLARED);
  // A declared channel cannot be deleted by a request.
  EXPECT_EQ(codes(write("{DELETE CHANNEL(" + std::to_string(a) + ");}")), "25");
}

TEST_F(ChannelScriptTest, DeclarationAndAssignmentErrors) {
  // Made before any compile, so declarations meet channels that already have a type.
  channel("internal", CHANNEL_TYPE_INTERNAL);
  channel("param", CHANNEL_TYPE_PARAMETER);
  channel("retained", CHANNEL_TYPE_RETAINED);
  struct Case {
    std::string body;
    int create;
    // When a case expects a message, it must fail to compile and that text must appear among the
    // messages.
    const char* message;  // none: compiles
  } cases[] = {
      {"INPUTS\n internal;", 1, nullptr},      // kept as it is
      {"CHANNELS\n retained;", 1, nullptr},
      {"CHANNELS\n param;", 1, "Channel type error."},
      {"PARAMETERS\n p2 ALARMS x;", 1, "Expected ;."},
      {"CHANNELS\n missing;", 0, "Expected a Channel identifier declaration."},
      {"PARAMETERS\n param;\nROUTINE R\nBEGIN\n param <- 1;\nEND;", 1,
       "Not allowed to assign parameters or input channels."},
      {"INPUTS\n internal;\nROUTINE R\nBEGIN\n internal <- 1;\nEND;", 1, nullptr},
      {"PARAMETERS\n param;\nROUTINE R\nBEGIN\n param.MANUALOVERRIDE <- 1;\nEND;", 1, nullptr},
      {"CHANNELS\n internal;\nROUTINE R\nBEGIN\n internal.MANUALOVERRIDE <- ;\nEND;", 1, "Expected an expression!"},
  };
  // Each compile replaces the previous script, so the cases do not see one another's routines.
  for (const Case& c : cases) {
    int result = compile(c.body, c.create);
    if (!c.message) {
      EXPECT_EQ(result, 1) << c.body << "\n" << messages;
    } else {
      EXPECT_NE(result, 1) << c.body;
      EXPECT_NE(messages.find(c.message), std::string::npos) << c.body << "\n" << messages;
    }
  }
  // Declaring the internal channel under INPUTS left its type unchanged.
  EXPECT_EQ(Channel_GetType(Channel_FindByIdentifier("internal", 3)), CHANNEL_TYPE_INTERNAL);
  // The case compiled with create 0 made no channel.
  EXPECT_EQ(Channel_FindByIdentifier("missing", 3), -1);
}

TEST_F(ChannelScriptTest, OverrideStatementsAndValues) {
  int c = channel("c", CHANNEL_TYPE_INTERNAL);
  int blocked = channel("blocked", CHANNEL_TYPE_INTERNAL);
  channel("o1", CHANNEL_TYPE_OUTPUT);
  channel("o2", CHANNEL_TYPE_OUTPUT);
  channel("o3", CHANNEL_TYPE_OUTPUT);
  channel("o4", CHANNEL_TYPE_OUTPUT);
  // MOAllowed 1 lets an override act; 3, read back later as BLOCKMANUALOVERRIDE 1, blocks it. A
  // duration of 0 lasts only until the next per-second pass.
  Channel_Get(c)->MO.MOAllowed = 1;
  Channel_Get(c)->MO.MODuration = 0;
  Channel_Get(c)->MO.MOValue = 9;
  Channel_Get(blocked)->MO.MOAllowed = 3;
  Channel_Get(blocked)->MO.MODuration = 10;
  int other = channel("other", CHANNEL_TYPE_INTERNAL);
  // other carries an override that the per-second pass at the next call counts as active.
  Channel_Get(other)->MO = {1, 1, MO_TIMER_ENDLESS, MO_TIMER_ENDLESS, 0, ""};
  ASSERT_EQ(compile("CHANNELS\n c;\n blocked;\nOUTPUTS\n o1;\n o2;\n o3;\n o4;\n"
                    "ROUTINE R\nBEGIN\n c.MANUALOVERRIDE <- 1;\n SETMANUALOVERRIDE(blocked);\n"
                    " o1 <- ISMANUALOVERRIDE(c);\n o2 <- c.MANUALOVERRIDE + 10 * blocked.MANUALOVERRIDE;\n"
                    " o3 <- c + 10 * blocked.BLOCKMANUALOVERRIDE;\n o4 <- MO_CountActiveTotal;\nEND;"),
            1)
      << messages;
  // This pass runs before the script switches c on, so only other is counted.
  Channel_UpdateManualOverrides();
  ASSERT_NE(AppScript_Run(script, 0), 0);
  EXPECT_EQ(value("o1"), 1);
  // o2 = c.MANUALOVERRIDE 1 + 10 × blocked.MANUALOVERRIDE 0 = 1.
  EXPECT_EQ(value("o2"), 1);       // allowed-but-blocked stays off
  // o3 = c's override value 9 + 10 × blocked.BLOCKMANUALOVERRIDE 1 = 19.
  EXPECT_EQ(value("o3"), 9 + 10);  // the override value reads through
  // MO_CountActiveTotal gives the count from the last per-second pass, not a live count.
  EXPECT_EQ(value("o4"), 1);       // counted by the last per-second pass
  // SETMANUALOVERRIDE on a blocked channel leaves it inactive.
  EXPECT_EQ(Channel_Get(blocked)->MO.MOActive, 0);
  // A duration of 0 ends the override at the next second.
  Channel_UpdateManualOverrides();
  EXPECT_EQ(Channel_Get(c)->MO.MOActive, 0);

  ASSERT_EQ(compile("CHANNELS\n c;\nROUTINE R\nBEGIN\n BLOCKMANUALOVERRIDE(c);\nEND;"), 1) << messages;
  ASSERT_NE(AppScript_Run(script, 0), 0);
  // BLOCKMANUALOVERRIDE sets MOAllowed to 3.
  EXPECT_EQ(Channel_Get(c)->MO.MOAllowed, 3);
  ASSERT_EQ(compile("CHANNELS\n c;\nROUTINE R\nBEGIN\n UNBLOCKMANUALOVERRIDE(c);\n CLRMANUALOVERRIDE(c);\n"
                    " c.BLOCKMANUALOVERRIDE <- 0;\nEND;"),
            1)
      << messages;
  ASSERT_NE(AppScript_Run(script, 0), 0);
  // UNBLOCKMANUALOVERRIDE, and also assigning 0 to the BLOCKMANUALOVERRIDE property, return
  // MOAllowed to 1.
  EXPECT_EQ(Channel_Get(c)->MO.MOAllowed, 1);
}

}  // namespace
