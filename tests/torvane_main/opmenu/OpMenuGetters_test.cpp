// The panel's reads of the parameter bank, against a bank stand-in on the bank's socket: what is
// asked, and the bytes the node fillers write into the item record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "LogCapture.h"
#include "OpMenuGetters.h"
#include "OpMenuStubBank.h"

namespace {

// Used as the IsFree hooks: inUse answers 0 so the object exists, and isFree answers 1 so it is
// treated as absent.
int inUse(int) { return 0; }
int isFree(int) { return 1; }

// Reads 8 bytes as a little-endian double, p[0] being the least significant byte.
double doubleAt(const uint8_t* p) {
  uint64_t bits = 0;
  for (int k = 7; k >= 0; k--) bits = (bits << 8) | p[k];
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

class OpMenuGetters : public ::testing::Test {
 protected:
  // Every object kind is reported as in use, so fillers reach the bank instead of stopping at a
  // missing object.
  void SetUp() override {
    hooks.ChannelIsFree = hooks.AlarmIsFree = hooks.CurveIsFree = hooks.ScheduleRuleIsFree = inUse;
    hooks.TimeScheduleIsFree = inUse;
    OpMenu_SetHooks(&hooks);
    // Both sessions are cleared so that each test starts without state left by an earlier one.
    PBUtils_ClearSession(opMenu_SerialSession());
    PBUtils_ClearSession(opMenu_BuildSession());
  }
  void TearDown() override { OpMenu_SetHooks(nullptr); }
  TestRoot root;
  OpMenuStubBank bank{root};
  OpMenuHooks hooks{};
  uint8_t record[OPMENU_ITEM_RECORD_SIZE] = {};
};

TEST_F(OpMenuGetters, TheLastFieldOfARequestIsAskedFor) {
  bank.answer = [](const std::string&) { return R"({"CHANNEL":[{"i":5,"Value":3}]})"; };
  int index = 0, value = 0;
  // Spaces around the object and field names are accepted; the index comes from *i and the value
  // from the last field.
  ASSERT_EQ(opMenu_GetRequestIntVal("CHANNEL {*i=5; Value ;}", &index, &value), 0);
  EXPECT_EQ(index, 5);
  EXPECT_EQ(value, 3);
  LogCapture log;
  // A request without ';' separators or without braces is refused before the bank is asked, so the
  // bank's read count stays at 1.
  EXPECT_EQ(opMenu_GetRequestIntVal("CHANNEL{*i=5 Value}", nullptr, &value), -1);
  EXPECT_EQ(opMenu_GetRequestIntVal("CHANNEL", nullptr, &value), -1);
  EXPECT_TRUE(log.take().empty());  // refused without a message and without asking
  EXPECT_EQ(bank.reads().size(), 1u);
  bank.answer = [](const std::string&) { return R"({"CHANNEL":[]})"; };
  // An empty row array fails, logging both the parser's message and the failed request.
  EXPECT_EQ(opMenu_GetRequestIntVal("CHANNEL{*i=5;Value;}", nullptr, &value), -1);
  EXPECT_EQ(log.Count("did not return an JSON-array!"), 1);
  EXPECT_EQ(log.Count("'JsonUtils_GetRequestIntVal('CHANNEL{*i=5;Value;}', 'CHANNEL', 'Value')' failed"), 1);
}

TEST_F(OpMenuGetters, StringFieldsAndPropertyTexts) {
  bank.answer = [](const std::string&) {
    return R"({"SUMMARYROW":[{"i":2,"Hint":7,"Scale":2.5,"PropString":"{'Format':'set'}"}]})";
  };
  const char* fields[] = {"Hint", "Scale", "PropString"};
  char* texts[3] = {};
  ASSERT_EQ(opMenu_GetDbStrings("SUMMARYROW", 2, fields, texts, 3), 0);
  // Numbers are printed as text: 7 as "7" and 2.5 with six decimals; single quotes in the property
  // text become double quotes.
  EXPECT_STREQ(texts[0], "7");
  EXPECT_STREQ(texts[1], "2.500000");
  EXPECT_STREQ(texts[2], "{\"Format\":\"set\"}");
  EXPECT_EQ(bank.reads().back(), "SUMMARYROW{*i=2;Hint;Scale;PropString;}");
  for (char*& t : texts) free(t);
}

TEST_F(OpMenuGetters, ChannelAndAlarmRecords) {
  bank.answer = [](const std::string& q) -> std::string {
    // Channel queries are told apart by their prefix; the static counter makes the first alarm
    // reply carry Value 1 and every later one 0.
    if (q.rfind("CHANNEL", 0) == 0) return R"({"CHANNEL":[{"i":4,"Value":21.5,"LowLimit":0,"HighLimit":100}]})";
    static int reads = 0;
    return std::string(R"({"ALARM":[{"i":3,"Value":)") + (reads++ == 0 ? "1" : "0") +
           R"(,"Limit1":1.5,"Limit2":2.5,"Hysteresis":0.5,"FilterOn":10,"FilterOff":300,"AlarmTime":0,"CondType":2}]})";
  };
  ASSERT_EQ(opMenu_GetOpChannelData(4, record), 0);
  // The three doubles land at offsets 6, 14 and 22 in the order value, low limit, high limit.
  EXPECT_EQ(bank.reads().back(), "CHANNEL{*i=4;Value;LowLimit;HighLimit;}");
  EXPECT_EQ(doubleAt(record + 6), 21.5);
  EXPECT_EQ(doubleAt(record + 14), 0.0);
  EXPECT_EQ(doubleAt(record + 22), 100.0);

  OpMenu* node = OpMenu_CreateMenu(0, 0, 3, 3, 3, 3, 0, 1);
  // Filling the record with 0xEE shows which bytes the filler writes: byte 34 reading 0 proves the
  // empty alarm-time text was written.
  memset(record, 0xEE, sizeof record);
  ASSERT_EQ(opMenu_GetOpAlarmData(node, record), 0);
  EXPECT_EQ(doubleAt(record + 6), 1.5);
  EXPECT_EQ(doubleAt(record + 22), 0.5);
  // The filter times are 16-bit little-endian at offsets 30 and 32.
  EXPECT_EQ(record[30] | record[31] << 8, 10);
  EXPECT_EQ(record[32] | record[33] << 8, 300);
  EXPECT_EQ(record[34], 0);  // no alarm time: an empty text
  EXPECT_EQ(record[56], 2);
  // The first reply's Value 1 sets the active flag, and the second reply's Value 0 clears it.
  EXPECT_TRUE(node->Flags & OPMENU_FLAG_ALARM_ACTIVE);
  ASSERT_EQ(opMenu_GetOpAlarmData(node, record), 0);
  EXPECT_FALSE(node->Flags & OPMENU_FLAG_ALARM_ACTIVE);
  OpMenu_DestroyMenuTree(&node);

  LogCapture log;
  hooks.ChannelIsFree = isFree;
  OpMenu_SetHooks(&hooks);
  // With ChannelIsFree answering 1 the channel counts as absent, so the read fails and logs it.
  EXPECT_EQ(opMenu_GetOpChannelData(9, record), -1);
  EXPECT_EQ(log.Count("Channel(9) does not exists!"), 1);
}

TEST_F(OpMenuGetters, ScheduleRuleRecordsByType) {
  int type = 1;
  // type is captured by reference, so each later read uses the type set just before it.
  bank.answer = [&](const std::string&) {
    return R"({"SCHEDULERULE":[{"i":2,"Type":)" + std::to_string(type) +
           R"(,"Activate":1,"ActiveState":1,"StartDate":"2026-01-01","StartTime":"08:00:00","EndDate":"2026-12-31",
           "EndTime":"17:30:00","WeekDays":31,"PeriodTime":3600,"Duration":600,"Delay":60,"Status":1,"TimeLeft":90}]})";
  };
  ASSERT_EQ(opMenu_GetOpScheduleRuleData(2, record), 0);
  // Byte 6 holds Activate, byte 10 holds TimeLeft (90), type 1 keeps its start and end times at 14
  // and 23, and WeekDays is 16-bit at 32.
  EXPECT_EQ(record[6], 1);
  EXPECT_EQ(record[10], 90);
  EXPECT_STREQ(reinterpret_cast<char*>(record + 14), "08:00:00");
  EXPECT_STREQ(reinterpret_cast<char*>(record + 23), "17:30:00");
  EXPECT_EQ(record[32] | record[33] << 8, 31);
  type = 3;
  memset(record, 0, sizeof record);
  ASSERT_EQ(opMenu_GetOpScheduleRuleData(2, record), 0);
  // For type 3 the start and end dates take offsets 32 and 43 instead.
  EXPECT_STREQ(reinterpret_cast<char*>(record + 32), "2026-01-01");
  EXPECT_STREQ(reinterpret_cast<char*>(record + 43), "2026-12-31");
  type = 5;
  ASSERT_EQ(opMenu_GetOpScheduleRuleData(2, record), 0);
  // For type 5 the period and duration are 16-bit at offsets 14 and 18.
  EXPECT_EQ(record[14] | record[15] << 8, 3600);
  EXPECT_EQ(record[18] | record[19] << 8, 600);
  LogCapture log;
  type = 6;
  EXPECT_EQ(opMenu_GetOpScheduleRuleData(2, record), -1);
  EXPECT_EQ(log.Count("ScheduleRule(2). Invalid rule type 6!"), 1);
}

TEST_F(OpMenuGetters, CurvePointsRefreshTheWholeCurveOnTheirParent) {
  bank.answer = [](const std::string&) {
    return R"({"CURVE":[{"i":2,"MinX":-20,"MinY":15,"MaxX":20,"MaxY":60,"PointCount":3,"PointDecimals":1,
           "Points":[{"x":-20,"y":60},{"x":0,"y":40},{"x":20,"y":15}]}]})";
  };
  OpMenu* curve = OpMenu_CreateMenu(0, 0, 4, 2, 4, 2, 0, 1);
  OpMenu* point = OpMenu_CreateMenu(4, 2, 4, 2, 202, 1, 0, 1);
  point->ParentSubMenu = curve;
  ASSERT_EQ(opMenu_GetOpCurvePointData(point, nullptr, record), 0);
  // The first read gives 15 and 60, the reply's MinY and MaxY, and byte 22 gives PointDecimals 1.
  EXPECT_EQ(doubleAt(record + 6), 15.0);
  EXPECT_EQ(doubleAt(record + 14), 60.0);
  EXPECT_EQ(record[22], 1);
  point->ItemIndex = 2;
  ASSERT_EQ(opMenu_GetOpCurvePointData(point, nullptr, record), 0);
  // ItemIndex 2 gives the first point (-20, 60), and ItemIndex 5 is reported as point index 3, so
  // the point index is ItemIndex minus 2; with three points, index 3 is past the end.
  EXPECT_EQ(doubleAt(record + 6), -20.0);
  EXPECT_EQ(doubleAt(record + 14), 60.0);
  // The fetched curve is kept on the parent node.
  ASSERT_NE(curve->CurveData, nullptr);
  LogCapture log;
  point->ItemIndex = 5;
  EXPECT_EQ(opMenu_GetOpCurvePointData(point, nullptr, record), -1);
  EXPECT_EQ(log.Count("Point index 3 is out of range!"), 1);
  // Three calls mean three reads, the failing one included.
  EXPECT_EQ(bank.reads().size(), 3u);  // every point read asks for the whole curve
  OpMenu_DestroyMenuTree(&point);
  OpMenu_DestroyMenuTree(&curve);
}

TEST_F(OpMenuGetters, RulesOnChannelValues) {
  double value = 12;
  bank.answer = [&](const std::string&) {
    return R"({"CHANNEL":[{"i":4,"Value":)" + std::to_string(value) + "}]}";
  };
  OpMenuRule rule{};
  rule.Compare = 2;  // the rule value below the current one
  rule.Value = 10;
  rule.ObjType = 1;
  rule.ObjIndex = 4;
  // Compare 2 with Value 10 holds while the channel reads 12 and fails once it reads 8.
  EXPECT_EQ(opMenu_EvaluateRule(&rule), 1);
  value = 8;
  EXPECT_EQ(opMenu_EvaluateRule(&rule), 0);
  EXPECT_EQ(bank.reads().back(), "CHANNEL{*i=4;Value;}");
  hooks.ChannelIsFree = isFree;  // the channel is gone: the node stays visible
  OpMenu_SetHooks(&hooks);
  EXPECT_EQ(opMenu_EvaluateRule(&rule), 1);
  // A null rule also leaves the node visible.
  EXPECT_EQ(opMenu_EvaluateRule(nullptr), 1);

  OpMenuRule staticRule{};
  staticRule.Value = 1;
  staticRule.Request = const_cast<char*>("SYSTEM{*i=1;UseNTP;}");
  bank.answer = [](const std::string&) { return R"({"SYSTEM":[{"i":1,"UseNTP":1}]})"; };
  // The static rule passes when the requested field equals Value: UseNTP 1 matches Value 1 but not
  // Value 0, and an empty bank reply gives 0.
  EXPECT_EQ(opMenu_CheckStaticRule(&staticRule), 1);
  staticRule.Value = 0;
  EXPECT_EQ(opMenu_CheckStaticRule(&staticRule), 0);
  bank.answer = [](const std::string&) { return std::string(); };  // the bank refuses
  EXPECT_EQ(opMenu_CheckStaticRule(&staticRule), 0);
}

}  // namespace
