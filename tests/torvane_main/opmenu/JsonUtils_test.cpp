// The panel's parsers of reply texts and menu-definition texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "JsonUtils.h"
#include "LogCapture.h"

namespace {

// Each case gives the text, the expected return code, and the Compare code and Value left in the
// rule.
TEST(JsonUtils, RuleStrings) {
  struct Case {
    const char* text;
    int rc;
    uint32_t code;
    double value;
  } cases[] = {
      {R"({"cond":">=","val":"21.5"})", 0, 4, 21.5},
      {R"({"cond":"<=","val":"-3"})", 0, 5, -3},
      {R"({"cond":"!=","val":"1"})", 0, 1, 1},
      {R"({"cond":">=","val":"21,5"})", -1, 4, 21},  // the converted part is kept
      {R"({"cond":"=>","val":"1"})", -1, 0, 0},
      {R"({"val":"1"})", 5, 0, 0},
      {R"({"cond":"==","val":1})", 5, 0, 0},
      {"", -1, 0, 0},
      {"[1]", -1, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh zeroed rule for each case means a field the parser does not touch reads as 0.
    OpMenuRule r{};
    EXPECT_EQ(JsonUtils_ParseOPMenuRuleString(c.text, &r), c.rc) << c.text;
    EXPECT_EQ(r.Compare, c.code) << c.text;
    EXPECT_EQ(r.Value, c.value) << c.text;
  }
}

TEST(JsonUtils, DoublesWrittenAsTexts) {
  // Quoted texts are read as doubles: "-Infinity" gives -inf, "NaN" gives NaN, and any other word,
  // here "word", gives +inf; a plain number is taken as it is and a boolean is refused.
  json_t* o = json_loads(R"({"a":"-Infinity","b":"NaN","c":"word","d":2,"e":true})", 0, nullptr);
  double v = 0;
  ASSERT_EQ(jsonUtils_ParseDouble("a", o, &v), 0);
  EXPECT_TRUE(std::isinf(v) && v < 0);
  ASSERT_EQ(jsonUtils_ParseDouble("b", o, &v), 0);
  EXPECT_TRUE(std::isnan(v));
  ASSERT_EQ(jsonUtils_ParseDouble("c", o, &v), 0);
  EXPECT_TRUE(std::isinf(v) && v > 0);
  ASSERT_EQ(jsonUtils_ParseDouble("d", o, &v), 0);
  EXPECT_EQ(v, 2.0);
  // Only messages logged after this point are counted.
  LogCapture log;
  EXPECT_EQ(jsonUtils_ParseDouble("e", o, &v), -1);
  EXPECT_EQ(log.Count("Could not parse 'e' from query string!"), 1);
  json_decref(o);
}

TEST(JsonUtils, LinksAliasesAndButtons) {
  LinkInfo l{};
  // Type 1 is refused with -1, yet Type is still stored and Label stays null; only Type 2 links
  // are accepted.
  EXPECT_EQ(JsonUtils_ParseOPMenuLinkInfo(R"({"Type":1,"Target":4,"Label":"x"})", &l), -1);
  EXPECT_EQ(l.Type, 1);
  EXPECT_EQ(l.Label, nullptr);
  EXPECT_EQ(JsonUtils_ParseOPMenuLinkInfo(R"({"Type":2,"Target":4,"Label":"Pumps"})", &l), 0);
  EXPECT_EQ(l.Target, 4);
  EXPECT_STREQ(l.Label, "Pumps");
  // An alias replaces the label text, and a non-string alias fails and leaves Label null.
  EXPECT_EQ(JsonUtils_ParseOPMenuLinkAlias(R"({"Alias":"P1"})", &l), 0);  // replaces the old text
  EXPECT_STREQ(l.Label, "P1");
  EXPECT_EQ(JsonUtils_ParseOPMenuLinkAlias(R"({"Alias":3})", &l), -1);
  EXPECT_EQ(l.Label, nullptr);
  // The summary-link check returns the target only for a Type 2 link and -1 otherwise.
  EXPECT_EQ(JsonUtils_CheckOPMenuSummaryLink(R"({"Type":2,"Target":9})"), 9);
  EXPECT_EQ(JsonUtils_CheckOPMenuSummaryLink(R"({"Type":1,"Target":9})"), -1);
  double v = 0;
  // "set" may be a number or a numeric text; a text with trailing characters or a missing member
  // gives -1.
  EXPECT_EQ(JsonUtils_ParseButtonSetValue(R"({"set":"2.5"})", &v), 0);
  EXPECT_EQ(v, 2.5);
  EXPECT_EQ(JsonUtils_ParseButtonSetValue(R"({"set":7})", &v), 0);
  EXPECT_EQ(v, 7.0);
  EXPECT_EQ(JsonUtils_ParseButtonSetValue(R"({"set":"2.5x"})", &v), -1);
  EXPECT_EQ(JsonUtils_ParseButtonSetValue(R"({"other":1})", &v), -1);
  // The result is a heap copy released with free; a non-string member gives nullptr.
  char* s = JsonUtils_ParseOPMenuString(R"({"Label":"L","n":1})", "Label");
  EXPECT_STREQ(s, "L");
  free(s);
  EXPECT_EQ(JsonUtils_ParseOPMenuString(R"({"n":1})", "n"), nullptr);
}

TEST(JsonUtils, ReplyParsers) {
  OpCurveData c{};
  EXPECT_EQ(JsonUtils_ParseCurveData(
                "CURVE", R"({"CURVE":[{"i":1,"MinX":0,"MinY":1,"MaxX":10,"MaxY":11,"PointCount":2,"PointDecimals":1,
                "Points":[{"x":1,"y":2},{"x":3,"y":4},{"x":5,"y":6}]}]})",
                &c),
            0);
  // PointCount 2 caps the stored points even though the reply lists three.
  ASSERT_EQ(c.PointCount, 2);
  EXPECT_EQ(c.Points[1].y, 4.0);  // no more points than the count are kept
  EXPECT_EQ(c.MaxY, 11.0);
  LogCapture log;
  EXPECT_EQ(JsonUtils_ParseCurveData(
                "CURVE", R"({"CURVE":[{"MinX":0,"MinY":1,"MaxX":10,"MaxY":11,"PointCount":2,"PointDecimals":1,"Points":[]}]})",
                &c),
            -1);
  EXPECT_EQ(log.Count("Point data is empty!"), 1);
  free(c.Points);

  // An empty array fails with -1, and the message quotes the whole reply text.
  EXPECT_EQ(JsonUtils_ParseChannelData("CHANNEL", R"({"CHANNEL":[]})", nullptr), -1);
  EXPECT_EQ(log.Count("Channel data \"{\"CHANNEL\":[]}\" did not return an JSON-array!"), 1);

  OpMenuSchedRuleData r{};
  ASSERT_EQ(JsonUtils_ParseSchedRuleData(
                "SCHEDULERULE",
                R"({"SCHEDULERULE":[{"Type":1,"Activate":1,"ActiveState":0,"StartDate":"2026-01-01-and-more",
                "StartTime":"08:00:00.123456","EndDate":"2026-12-31","EndTime":"17:00:00","WeekDays":31,"PeriodTime":0,
                "Duration":0,"Delay":0,"Status":1,"TimeLeft":60}]})",
                &r),
            0);
  // Texts longer than their record fields are cut, here after 9 and 11 characters.
  EXPECT_STREQ(r.StartTime, "08:00:00.");  // cut to its field
  EXPECT_STREQ(r.StartDate, "2026-01-01-");
  EXPECT_EQ(r.WeekDays, 31);
  EXPECT_EQ(r.TimeLeft, 60u);

  // A channel's manual override carries TrueValue, an IO channel's does not.
  const char* io = R"({"X":[{"Value":1.5,"MOValue":2,"MOActive":1,"MOTimer":30,"MODuration":60}]})";
  OpMenuMOData mo{};
  EXPECT_EQ(JsonUtils_ParseEditIOChannelMOData("X", io, &mo), 0);
  EXPECT_EQ(mo.MODuration, 60);
  EXPECT_EQ(JsonUtils_ParseEditChannelMOData("X", io, &mo), -1);
  EXPECT_EQ(log.Count("Could not parse 'TrueValue' from query string!"), 1);
  EXPECT_EQ(JsonUtils_ParseEditChannelMOData(
                "X", R"({"X":[{"Value":1,"MOValue":2,"TrueValue":3,"MOActive":0,"MOTimer":0,"MODuration":5}]})", &mo),
            0);
  EXPECT_EQ(mo.TrueValue, 3.0);
}

}  // namespace
