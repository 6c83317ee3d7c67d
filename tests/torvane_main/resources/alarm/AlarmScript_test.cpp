// Alarms and alarm groups in application scripts: declarations under a channel and in
// ALARMGROUPS, the alarm keywords, the block statements and the acknowledgements, with the
// compiler's messages for what does not exist.
#include <gtest/gtest.h>

#include <string>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "AppScript.h"
#include "Channel.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "Resources.h"

extern const ResourceTypeDesc Alarm_Type;
extern const ResourceTypeDesc AlarmGroup_Type;

namespace {

// The kinds take their places before any suite of this program fills the script's registries.
const bool alarmScript_Kinds = [] {
  Alarm_RegisterScriptKinds();
  AlarmGroup_RegisterScriptKinds();
  return true;
}();

class AlarmScript : public ResFixture {
 protected:
  void SetUp() override {
    ResFixture::SetUp();
    ASSERT_GE(Alarm_Init(), 0);
    ASSERT_GE(AlarmGroup_Init(), 0);
    ASSERT_EQ(ResourceType_CheckTable(&Alarm_Type), 0);
    ASSERT_EQ(ResourceType_CheckTable(&AlarmGroup_Type), 0);
    ASSERT_EQ(ResourceType_InitData(&AlarmGroup_Type), 0);
    if (!TestScript_KindsAreReal() || !alarmScript_Kinds) GTEST_SKIP() << "script kinds filled by another suite";
  }
  void TearDown() override {
    if (script) AppScript_Destroy(script);
    Alarm_Shutdown();
    Alarm_FreeAll();
    AlarmGroup_FreeAll();
    ResFixture::TearDown();
  }
  int compile(const std::string& body, int create = 1) {
    if (script) AppScript_Destroy(script);
    int result = 0;
    script = TestScript_Compile("APPLICATION T\n" + body + "\nEND APPLICATION;\n", 3, create, &result, &messages);
    return result;
  }
  double out(const char* name) { return Channel_Get(Channel_FindByIdentifier(name, 3))->Value; }
  AppScript* script = nullptr;
  std::string messages;
};

TEST_F(AlarmScript, DeclaredAlarmsAreReadAndBlockedByTheScript) {
  const std::string text =
      "CHANNELS\n t ALARMS hi, lo;\nOUTPUTS\n v;\n lim;\n prio;\n blk;\n"
      "ROUTINE Main\nBEGIN\n v <- t.hi;\n lim <- t.hi.LIMIT;\n prio <- t.hi.PRIO;\n"
      " DISABLEALARM(t.hi);\n ENABLEALARM(t.hi);\n t.lo.BLOCKED <- 1;\n DISABLEALARM(t.lo);\n"
      " t.lo.BLOCKED <- 0;\n blk <- t.hi.BLOCKED;\n ACKALARM(t.hi, \"1234567\");\nEND;\n";
  ASSERT_EQ(compile(text), 1) << messages;
  int t = Channel_FindByIdentifier("t", 3);
  int hi = Alarm_Find("hi", 3, t), lo = Alarm_Find("lo", 3, t);
  ASSERT_GT(hi, 64);
  ASSERT_GT(lo, 64);
  EXPECT_TRUE(Alarm_Get(hi)->Flags & ALARM_FLAG_DECLARED);
  Alarm* a = Alarm_Get(hi);
  Alarm_SetUserBlocked(hi, 1);
  Alarm_SetAppBlocked(hi, 1);
  a->Limit1 = 7.5;
  a->AlarmPrio = 4;  // class C
  a->Value = 1;
  a->AlarmType = 2;
  a->ExpectAck = 1;
  ASSERT_NE(AppScript_Run(script, 0), 0);
  EXPECT_EQ(out("v"), 1);
  EXPECT_EQ(out("lim"), 7.5);
  EXPECT_EQ(out("prio"), 4);  // the mask, not the class number
  EXPECT_EQ(out("blk"), ALARM_BLOCK_USER | ALARM_BLOCK_APP);  // the script's pair left the others alone
  EXPECT_EQ(Alarm_Get(lo)->Blocked, 0);  // the assignment of 0 undid DISABLEALARM
  EXPECT_EQ(a->IsAck, 1);
  EXPECT_STREQ(a->AckSign, "1234567");

  // Compiling again keeps the alarms it still declares; the others lose their mark only.
  Alarm_ResetDeclaredFlags(3);
  ASSERT_EQ(compile("CHANNELS\n t ALARMS hi;\n"), 1) << messages;
  EXPECT_EQ(Alarm_Find("hi", 3, t), hi);
  EXPECT_TRUE(Alarm_Get(hi)->Flags & ALARM_FLAG_DECLARED);
  EXPECT_FALSE(Alarm_Get(lo)->Flags & ALARM_FLAG_DECLARED);
}

TEST_F(AlarmScript, AlarmsOfAnApplicationThatDoesNotRunAreBlockedFromTheirDeclaration) {
  TestApps_SetRunning(3, false);
  ASSERT_EQ(compile("CHANNELS\n t ALARMS hi;\n"), 1) << messages;
  int t = Channel_FindByIdentifier("t", 3);
  int hi = Alarm_Find("hi", 3, t);
  ASSERT_GT(hi, 64);
  EXPECT_EQ(Alarm_Get(hi)->Blocked, ALARM_BLOCK_APP);
  // The start of the application unblocks them; a compile while it runs leaves them so.
  Alarm_UnblockApplicationAlarms(3);
  TestApps_SetRunning(3, true);
  ASSERT_EQ(compile("CHANNELS\n t ALARMS hi, lo;\n"), 1) << messages;
  EXPECT_EQ(Alarm_Get(hi)->Blocked, 0);
  EXPECT_EQ(Alarm_Get(Alarm_Find("lo", 3, t))->Blocked, 0);
}

TEST_F(AlarmScript, CompileErrors) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {"CHANNELS\n t ALARMS hi;\nOUTPUTS\n v;\nROUTINE Main\nBEGIN\n v <- t.hi.LIMITS;\nEND;\n",
       "Unknown alarm keyword."},
      {"CHANNELS\n t ALARMS hi;\nOUTPUTS\n v;\nROUTINE Main\nBEGIN\n v <- t.nope;\nEND;\n", "Alarm does not exist."},
      {"CHANNELS\n t ALARMS hi;\nROUTINE Main\nBEGIN\n DISABLEALARM(t.nope);\nEND;\n",
       "Expected an alarm identifier."},
      {"CHANNELS\n t ALARMS hi;\nROUTINE Main\nBEGIN\n ACKALARM(t.hi, \"12345678\");\nEND;\n", "String too long"},
      {"ALARMGROUPS\n g;\nROUTINE Main\nBEGIN\n ACKALARMS(g, \"12345678\");\nEND;\n", "String too long"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(compile(c.body), 1) << c.body;
    EXPECT_NE(messages.find(c.message), std::string::npos) << c.body << "\n" << messages;
  }
}

TEST_F(AlarmScript, GroupsAreDeclaredReadAndAcknowledged) {
  ASSERT_EQ(compile("ALARMGROUPS\n g;\nCHANNELS\n t ALARMS hi;\nOUTPUTS\n n;\n"
                    "ROUTINE Main\nBEGIN\n n <- g;\n ACKALARMS(g, \"grp\");\nEND;\n"),
            1)
      << messages;
  int g = AlarmGroup_Find("g", 3);
  ASSERT_GE(g, 9);
  EXPECT_STREQ(AlarmGroup_Get(g)->Language, "sv");
  EXPECT_TRUE(AlarmGroup_Get(g)->Flags & ALARMGROUP_FLAG_DECLARED);
  int hi = Alarm_Find("hi", 3, Channel_FindByIdentifier("t", 3));
  AlarmGroup* grp = AlarmGroup_Get(g);
  grp->SelAlarmList = static_cast<int32_t*>(malloc(sizeof(int32_t)));
  grp->SelAlarmList[0] = hi;
  grp->SelAlarmCount = 1;
  Alarm* a = Alarm_Get(hi);
  a->Value = 1;
  a->AlarmType = 2;
  a->ExpectAck = 1;
  alarmGroup_updateInclAlarmList(grp);
  alarmGroup_updateAlarmGroup(g);
  ASSERT_NE(AppScript_Run(script, 0), 0);
  EXPECT_EQ(out("n"), 1);
  EXPECT_STREQ(a->AckSign, "grp");
  // With its group gone, the statement stops the run and the value reads 0.
  AlarmGroup_Free(g);
  EXPECT_EQ(AppScript_Run(script, 0), 0);
}

}  // namespace
