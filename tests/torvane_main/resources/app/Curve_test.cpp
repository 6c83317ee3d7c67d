/*
 * Exercises the curve resource through the request dispatcher, its database row and its accessors.
 * Each test makes a curve in application 3 with create, then sends NEW and EDIT text through
 * write. It then checks the in-memory Curve from Curve_Get, sometimes after restart reloads the
 * rows. A point setter only marks ChangeFlags; Curve_UpdateValuesToDb stores the row and clears
 * them. The last test compiles a script that names the curve and checks the values it
 * interpolates.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppScript.h"
#include "BackupText.h"
#include "Channel.h"
#include "Curve.h"
#include "LogCapture.h"
#include "ParBank.h"
#include "ResTest.h"
#include "ResourceType.h"

namespace {

class CurveTest : public ResFixture {
 protected:
  // Returns the new curve's index read from the reply's "i" field, or -1 when the codes are not
  // "0"; more is placed before Points so callers can add columns such as MaxX or Name.
  int create(const std::string& points, const std::string& more = "") {
    std::string reply = write("{NEW CURVE{AppIndex=3;Identifier=\"k\";" + more + "Points={" + points + "};}}");
    if (codes(reply) != "0") return -1;
    // atoi starts six characters past the match, the length of the searched text, so it reads the
    // digits right after it.
    return atoi(reply.c_str() + reply.find("\"i\" : ") + 6);
  }
  // Builds n points with ascending x from 0 to n-1 and y 0; for example, many(2) gives
  // "[x=0;y=0;],[x=1;y=0;]".
  static std::string many(int n) {
    std::string p;
    for (int i = 0; i < n; i++) p += (i ? "," : "") + std::string("[x=") + std::to_string(i) + ";y=0;]";
    return p;
  }
};

TEST_F(CurveTest, NewAndEditVerifyThePointsAgainstTheRectangle) {
  // The curve spans x 0 to 20, so the EDIT with MaxX=10 leaves x=20 outside and answers 2, while
  // the final case raises MaxX to 30 in the same item and accepts x=25.
  int c = create("[x=0;y=10;],[x=20;y=20;]");
  ASSERT_GT(c, 0);
  auto s = [](int n) { return std::to_string(n); };
  struct Case {
    std::string text, codes;
  } cases[] = {
      {"{NEW CURVE{AppIndex=3;}}", "7"},
      {"{NEW CURVE{AppIndex=3;Points={[x=0;y=20;],[x=0;y=30;]};}}", "2"},
      {"{NEW CURVE{AppIndex=3;Points={[x=0;y=20;],[x=1;y=3000;]};}}", "2"},
      {"{NEW CURVE{AppIndex=3;Points={[x=0;y=20;]};}}", "2"},
      {"{NEW CURVE{AppIndex=3;Points={[]};}}", "2"},
      {"{NEW CURVE{AppIndex=9;Points={[x=0;y=0;],[x=1;y=0;]};}}", "5"},
      {"{NEW CURVE{AppIndex=3;Points={" + many(257) + "};}}", "2"},
      {"{NEW CURVE{AppIndex=3;Points={[x=0;y=0;],[x=1;];}}", "2"},
      {"{EDIT CURVE(" + s(c) + "){MaxX=10;}}", "2"},
      {"{EDIT CURVE(" + s(c) + "){PointDecimals=11;}}", "2"},
      {"{EDIT CURVE(" + s(c) + "){PointCount=3;}}", "21"},
      {"{EDIT CURVE(" + s(c) + "){Flags=1;}}", "21"},
      {"{EDIT CURVE(" + s(c) + "){AccessLevel=101;}}", "1"},  // above the requester's own level
      {"{EDIT CURVE(" + s(c) + "){MaxX=30;Points={[y=1;x=25;],[x=-0;y=2;]};}}", "0"},
  };
  // The cases run in order against the same curve, and only the last one answers "0".
  for (const Case& k : cases) EXPECT_EQ(codes(write(k.text)), k.codes) << k.text;
  // Written as given, kept sorted by x.
  const Curve* curve = Curve_Get(c);
  ASSERT_EQ(curve->PointCount, 2);
  EXPECT_EQ(curve->Points[0].x, 0);
  EXPECT_EQ(curve->Points[1].x, 25);
  EXPECT_EQ(curve->MaxX, 30);
  // 256 points with MaxX=1000 are accepted, while 257 points answered 2 above.
  EXPECT_EQ(codes(write("{NEW CURVE{AppIndex=3;Points={" + many(256) + "};MaxX=1000;}}")), "0");
}

TEST_F(CurveTest, ModbusMappedCurveKeepsItsPointCount) {
  int c = create("[x=0;y=0;],[x=1;y=1;]");
  // Uses are counted: two adds and one release leave one, so Curve_IsUsedByModbus still answers 1.
  Curve_AddModbusUse(c);
  Curve_AddModbusUse(c);
  Curve_ReleaseModbusUse(c);
  EXPECT_EQ(Curve_IsUsedByModbus(c), 1);
  std::string id = std::to_string(c);
  // While in use, an edit that changes the point count from 2 to 3 answers 29, but one keeping two
  // points with new values is accepted.
  EXPECT_EQ(codes(write("{EDIT CURVE(" + id + "){Points={[x=0;y=0;],[x=1;y=1;],[x=2;y=2;]};}}")), "29");
  EXPECT_EQ(codes(write("{EDIT CURVE(" + id + "){Points={[x=0;y=5;],[x=2;y=2;]};}}")), "0");
  Curve_ReleaseModbusUse(c);
  EXPECT_EQ(Curve_IsUsedByModbus(c), 0);
  EXPECT_EQ(codes(write("{EDIT CURVE(" + id + "){Points={[x=0;y=0;],[x=1;y=1;],[x=2;y=2;]};}}")), "0");
}

// The points column holds x then y of each point as little-endian doubles.
TEST_F(CurveTest, PointsBlobAndRestart) {
  // Points are given out of x order; the blob holds (0,10) before (10,20), and after the reload
  // Points[1].y is 20.
  int c = create("[x=10;y=20;],[x=0;y=10;]");
  EXPECT_EQ(rows("SELECT hex(Points) FROM CURVE"),
            "0000000000000000" "0000000000002440" "0000000000002440" "0000000000003440;");
  restart();
  ASSERT_EQ(Curve_Get(c)->PointCount, 2);
  EXPECT_EQ(Curve_Get(c)->Points[1].y, 20);
  // A blob of 40 zero bytes loads as a curve with no points, and interpolating it gives 0.
  exec("UPDATE CURVE SET Points = zeroblob(40)");
  restart();
  EXPECT_EQ(Curve_Get(c)->PointCount, 0);
  EXPECT_EQ(Curve_Interpolate(c, 5), 0);
}

// The backup formatter writes no byte past the room it is told (each area below is a heap block of
// exactly that size): the text that fits is the whole text, one that does not fails, never cut.
TEST_F(CurveTest, BackupFormatterStaysInItsRoomAndFailsATextThatDoesNotFit) {
  // 200 points and a 200-character name make each column's backup text longer than 200 characters,
  // so the rooms tried below fall well short of it.
  int c = create(many(200), "MaxX=1000;Name=\"" + std::string(200, 'n') + "\";");
  ASSERT_GT(c, 0);
  const ResourceTypeDesc* d = nullptr;
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++)
    if (ParBank_GetType(t)->Keyword && std::string(ParBank_GetType(t)->Keyword) == "CURVE") d = ParBank_GetType(t);
  ASSERT_TRUE(d && d->BackupData);
  for (uint32_t column : {static_cast<uint32_t>(CURVE_COL_POINTS), static_cast<uint32_t>(CURVE_COL_NAME_ALL)}) {
    SCOPED_TRACE(column);
    auto format = [&](size_t room, std::string* text) {
      // The area starts filled with byte 1, so strnlen stops at a zero the formatter wrote, or at
      // room.
      std::vector<char> area(room, '\1');
      int n = d->BackupData(c, 0, column, nullptr, 0, area.data(), room);
      if (text) *text = std::string(area.data(), strnlen(area.data(), room));
      return n;
    };
    std::string whole, fit;
    const int n = format(BACKUP_FORMATTER_AREA, &whole);
    ASSERT_GT(n, 200);
    ASSERT_EQ(static_cast<size_t>(n), whole.size());
    // Room n+1 holds the text and its terminating zero; room n, half of n and 8 all return a
    // negative value.
    EXPECT_EQ(format(static_cast<size_t>(n) + 1, &fit), n);
    EXPECT_EQ(fit, whole);
    for (size_t room : {static_cast<size_t>(n), static_cast<size_t>(n) / 2, size_t{8}}) EXPECT_LT(format(room, nullptr), 0) << room;
  }
}

TEST_F(CurveTest, RepliesRoundToTheCurvesDecimals) {
  int c = create("[x=0;y=2.999;],[x=3456;y=1;]", "PointDecimals=2;MaxX=5000;");
  std::string id = std::to_string(c);
  std::string reply = read("CURVE{i=" + id + ";Points;}");
  EXPECT_NE(reply.find("\"Points\":[{\"x\":0.000000,\"y\":3.000000},{\"x\":3456.000000,\"y\":1.000000}]"),
            std::string::npos)
      << reply;
  // Negative decimals round left of the point: with -1, x 3456 reads back as 3460.
  EXPECT_EQ(codes(write("{EDIT CURVE(" + id + "){PointDecimals=-1;}}")), "0");
  reply = read("CURVE{i=" + id + ";Points{x;};}");
  EXPECT_NE(reply.find("\"Points\":[{\"x\":0.000000},{\"x\":3460.000000}]"), std::string::npos) << reply;
  struct Case {
    double value;
    int decimals;
    double rounded;
  } cases[] = {{2.999, 2, 3.0}, {2.994, 2, 2.99}, {3456, -1, 3460}, {-3455, -1, -3460}, {0.5, 0, 1}, {-1.5, 0, -1}};
  for (const Case& k : cases) EXPECT_DOUBLE_EQ(Curve_RoundValue(k.value, k.decimals), k.rounded) << k.value;
}

TEST_F(CurveTest, PointSettersKeepTheListValidAndAreWrittenBack) {
  int c = create("[x=0;y=0;],[x=10;y=5;],[x=20;y=10;]");
  EXPECT_EQ(Curve_SetPointX(c, 1, 20), -1);   // same x as the next point
  EXPECT_EQ(Curve_SetPointX(c, 1, 25), -1);   // past the neighbour: interpolation needs ascending x
  EXPECT_EQ(Curve_SetPointY(c, 1, 5000), -1); // outside the rectangle
  EXPECT_EQ(Curve_SetPointX(c, 3, 1), -1);
  EXPECT_EQ(Curve_Get(c)->Points[1].x, 10);
  EXPECT_EQ(Curve_Get(c)->ChangeFlags, 0);
  // Writing y's present value returns 0 without marking a change.
  EXPECT_EQ(Curve_SetPointY(c, 1, 5), 0);     // unchanged
  EXPECT_EQ(Curve_Get(c)->ChangeFlags, 0);
  EXPECT_EQ(Curve_SetPointX(c, 1, 15), 0);
  // The write-back returns 1 here with one curve changed and clears its ChangeFlags; restart then
  // shows x=15 read from the row.
  EXPECT_EQ(Curve_UpdateValuesToDb(1000), 1);
  EXPECT_EQ(Curve_Get(c)->ChangeFlags, 0);
  restart();
  EXPECT_EQ(Curve_Get(c)->Points[1].x, 15);
}

TEST_F(CurveTest, WriteBackRetriesAFailingRowOnce) {
  int c = create("[x=0;y=0;],[x=10;y=5;]");
  // The trigger aborts every UPDATE of a CURVE row, so each write-back attempt fails.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON CURVE BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  LogCapture log;
  ASSERT_EQ(Curve_SetPointY(c, 0, 1), 0);
  EXPECT_EQ(Curve_UpdateValuesToDb(1000), 1);
  // The first failure keeps the points flag and adds CURVE_CHANGE_RETRY, so the next call tries
  // the row again.
  EXPECT_EQ(Curve_Get(c)->ChangeFlags, CURVE_CHANGE_POINTS | CURVE_CHANGE_RETRY);
  // The second failure drops both flags and logs the error once.
  EXPECT_EQ(Curve_UpdateValuesToDb(1000), 1);
  EXPECT_EQ(Curve_Get(c)->ChangeFlags, 0);
  EXPECT_EQ(log.Count("update errors 1!"), 1);
  // A negative time budget returns 0 and logs that the time is too small.
  EXPECT_EQ(Curve_UpdateValuesToDb(-1), 0);
  EXPECT_EQ(log.Count("time to run is to small, MillisToRun=-1 ms"), 1);
}

TEST_F(CurveTest, ExpressionInterpolatesThroughTheDeclaredCurve) {
  if (!TestScript_KindsAreReal()) GTEST_SKIP() << "script kinds filled by another suite of this program";
  int c = create("[x=0;y=10;],[x=10;y=20;]");
  std::string messages;
  int result = 0;
  for (double x : {-5.0, 5.0, 10.0, 50.0}) {
    // The script aliases same to k and sets out to same(x) + k(0) - 10; k(0) is 10, so out equals
    // the curve's value at x.
    AppScript* script = TestScript_Compile("APPLICATION T\nCURVES\n k;\n same = k;\nCHANNELS\n out;\n"
                                           "ROUTINE R\nBEGIN\n out <- same(" +
                                               std::to_string(x) + ") + k(0) - 10;\nEND;\nEND APPLICATION;\n",
                                           3, 1, &result, &messages);
    ASSERT_EQ(result, 1) << messages;
    ASSERT_NE(AppScript_Run(script, 0), 0);
    // Between (0,10) and (10,20) values follow the line, so x=5 gives 15; outside they clamp, so
    // -5 gives 10 and 50 gives 20.
    double expected = x <= 0 ? 10 : x >= 10 ? 20 : 10 + x;
    EXPECT_EQ(Channel_Get(Channel_FindByIdentifier("out", 3))->Value, expected) << x;
    AppScript_Destroy(script);
  }
  EXPECT_TRUE(Curve_Get(c)->Flags & CURVE_FLAG_DECLARED);
  // Compiling the script marks the curve declared, and a DELETE of a declared curve answers 25.
  EXPECT_EQ(codes(write("{DELETE CURVE(" + std::to_string(c) + ");}")), "25");
  // A CURVES section naming an identifier with no curve in the application fails to compile with
  // this message.
  AppScript* script = TestScript_Compile("APPLICATION T\nCURVES\n nothere;\nEND APPLICATION;\n", 3, 0, &result,
                                         &messages);
  EXPECT_NE(result, 1);
  EXPECT_NE(messages.find("Expected a Curve identifier declaration."), std::string::npos) << messages;
  AppScript_Destroy(script);
}

}  // namespace
