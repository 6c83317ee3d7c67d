// Logged values through the request dispatcher, their sampling and hand-over into a running data
// log (queue drained by the test), and the month interval rules in a zone with daylight saving.
#include "LogValue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <vector>

#include "DBInterf.h"
#include "DLUpdateHandler.h"
#include "FakeClock.h"
#include "ParBank.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ScriptHost.h"
#include "TestDb.h"
#include "TimeUtil.h"

extern const ResourceTypeDesc LogValue_Type;

namespace {

double lvTick() { return static_cast<double>(FakeClock::Wall()); }

class LogValueTest : public ResFixture {
 protected:
  void SetUp() override {
    ResFixture::SetUp();
    FakeClock::SetWall(1700000000);
    ScriptHost host{};
    host.GetTickTime = lvTick;
    ScriptHost_Set(&host);
    std::filesystem::create_directories(root.path("/usr/local/var"));
    ASSERT_EQ(DLUpdateHandler_Init(&busy), 0);
    ASSERT_GE(LogValue_Init(), 0);
    ASSERT_EQ(ResourceType_CheckTable(&LogValue_Type), 0);
    ASSERT_GE(ResourceType_InitData(&LogValue_Type), 0);
    dl = DBInterf_GetDb(DBINTERF_DATALOG_WRITE);
    DBInterf_Exec(dl, "PRAGMA synchronous = OFF");  // a second per commit is the test's, not the disk's
  }
  void TearDown() override {
    Drain();
    EXPECT_EQ(DLUpdateHandler_Destroy(), 0);
    ScriptHost_Set(nullptr);
    LogValue_Shutdown();
    ResFixture::TearDown();
  }
  void Drain() {
    while (DLUpdateHandler_ProcessOne()) {
    }
  }
  int New(const std::string& values) {
    std::string reply = write("{NEW LOGVALUE{" + values + "}}");
    if (codes(reply) != "0") return -static_cast<int>(atoi(codes(reply).c_str()));
    size_t at = reply.find("\"i\" : ");
    return at == std::string::npos ? 0 : atoi(reply.c_str() + at + 6);
  }
  // One second: channel 5 has the value (NaN: no value), then the hand-over at the tick time.
  void Second(double v) {
    std::vector<double> values(8, std::numeric_limits<double>::quiet_NaN());
    values[5] = v;
    LogValue_SampleChannels(values.data(), 8);
    Drain();
    FakeClock::Advance(1);
  }
  std::string Logged(const char* table, int column) {
    DBInterf_Commit(dl);
    return TestDb_Rows(dl, std::string("SELECT col") + std::to_string(column) + " FROM " + table +
                               " WHERE col" + std::to_string(column) + " IS NOT NULL ORDER BY logstamp");
  }
  const LogValue* Get(int i) { return LogValue_GetTable()[i]; }
  char busy = 0;
  FakeClock clock;
  sqlite3* dl = nullptr;
};

TEST_F(LogValueTest, RequestsCreateEditAndRefuseForbiddenValues) {
  int a = New("ParentChn=5;Interval=60;Offset=0;");
  ASSERT_GT(a, 0);
  EXPECT_STREQ(Get(a)->Identifier, ("LogV" + std::to_string(a)).c_str());
  // The next one would be LogV<a+1>, which another logged value of the channel already carries.
  std::string taken = "LogV" + std::to_string(a + 1);
  int b = New("ParentChn=5;Interval=60;Offset=1;Identifier=\"" + taken + "\";");
  ASSERT_EQ(b, a + 1);
  EXPECT_STREQ(Get(b)->Identifier, taken.c_str());
  EXPECT_EQ(codes(write("{DELETE LOGVALUE(" + std::to_string(a) + ");}")), "0");
  int c = New("ParentChn=5;Interval=60;Offset=2;");
  EXPECT_EQ(c, a);
  EXPECT_EQ(std::string(Get(c)->Identifier), "LogV" + std::to_string(a));
  int d = New("ParentChn=5;Interval=60;Offset=3;Identifier=\"" + taken + "\";");
  EXPECT_EQ(std::string(Get(d)->Identifier), taken + "_0");

  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"{EDIT LOGVALUE(1){Interval=120;}}", "21"},
      {"{EDIT LOGVALUE(1){Identifier=\"Flow\";}}", "0"},
      {"{NEW LOGVALUE{ParentChn=5;Type=1000;Interval=2;Offset=0;}}", "2"},
      {"{NEW LOGVALUE{ParentChn=5;Type=2000;Interval=0;Offset=0;ChangeOffset=0.5;}}", "0"},
      {"{NEW LOGVALUE{ParentChn=5;Type=3;Interval=60;Offset=0;ChangeOffset=0.5;}}", "2"},
      {"{NEW LOGVALUE{ParentChn=5;Interval=60;Offset=60;}}", "2"},
      {"{NEW LOGVALUE{ParentChn=5;Interval=60;}}", "7"},
      {"{CMD LOGVALUE(1){Cmd=\"PAUSE\";}}", "0"},
      {"{CMD LOGVALUE(1){Cmd=\"PAUSE\";Identifier=\"x\";}}", "6"},
      {"{EDIT LOGVALUE(1){Cmd=\"RUN\";}}", "6"},
  };
  for (const Case& k : cases) EXPECT_EQ(codes(write(k.text)), k.code) << k.text;
  EXPECT_STREQ(Get(1)->Identifier, "Flow");
  EXPECT_EQ(Get(1)->RunStatus, 1);
  EXPECT_EQ(rows("SELECT RunStatus FROM LOGVALUE WHERE i = 1"), "1;");

  // 100 distinct (interval, offset) pairs at most.
  int made = 0;
  for (int off = 0; off < 120; off++)
    if (New("ParentChn=6;Interval=1000;Offset=" + std::to_string(off) + ";") > 0) made++;
  EXPECT_EQ(codes(write("{NEW LOGVALUE{ParentChn=6;Interval=999;Offset=0;}}")), "4");
  EXPECT_LT(made, 100);
  Drain();
  DBInterf_Commit(dl);
  EXPECT_EQ(TestDb_Rows(dl, "SELECT COUNT(*) FROM binding WHERE lv_id = " + std::to_string(a)), "1;");
}

TEST_F(LogValueTest, FoldsAndHandsOverByTypeAndCoverage) {
  FakeClock::SetWall(1700000001);  // a multiple of 3: the groups below are due two seconds later
  ASSERT_EQ(New("ParentChn=5;Type=1;Interval=3;Offset=2;"), 1);                      // MIN
  ASSERT_EQ(New("ParentChn=5;Type=2;Interval=3;Offset=2;"), 2);                      // MAX
  ASSERT_EQ(New("ParentChn=5;Type=4;Interval=3;Offset=2;"), 3);                      // SUM
  ASSERT_EQ(New("ParentChn=5;Type=0;Interval=3;Offset=2;"), 4);                      // last value
  ASSERT_EQ(New("ParentChn=5;Type=2000;Interval=0;Offset=0;ChangeOffset=0.5;"), 5);  // CHANGE_LOG
  Drain();
  for (double v : {10.0, 10.3, 10.5, 9.0, 12.0}) Second(v);
  Second(std::numeric_limits<double>::quiet_NaN());  // no value: nothing folded
  EXPECT_EQ(Logged("log1", 1), "10.0;9.0;");
  EXPECT_EQ(Logged("log1", 2), "10.5;12.0;");
  EXPECT_EQ(Logged("log1", 3), "30.8;21.0;");
  EXPECT_EQ(Logged("log1", 4), "10.5;12.0;");
  // 10.3 is no change; a second without a value is none either.
  EXPECT_EQ(Logged("change_log", 1), "10.0;10.5;9.0;12.0;");
  // A paused logged value neither folds nor hands over.
  EXPECT_EQ(codes(write("{CMD LOGVALUE(4){Cmd=\"PAUSE\";}}")), "0");
  for (double v : {1.0, 2.0, 3.0}) Second(v);
  EXPECT_EQ(Logged("log1", 4), "10.5;12.0;");
  EXPECT_EQ(Logged("log1", 3), "30.8;21.0;6.0;");

  // AVG over an hour needs samples for at least half of it: 1799 are not enough, 1800 are.
  const int64_t hour = 1700006400;
  FakeClock::SetWall(hour - 1799);
  int full = New("ParentChn=5;Type=3;Interval=3600;Offset=0;");
  Second(1.0);
  double sum = 1.0;
  int partial = New("ParentChn=5;Type=3;Interval=3600;Offset=0;");
  while (FakeClock::Wall() <= hour) {
    double v = FakeClock::Wall() % 2 ? 3.0 : 5.0;
    sum += v;
    Second(v);
  }
  DBInterf_Commit(dl);
  EXPECT_EQ(TestDb_Rows(dl, "SELECT column_nr FROM binding WHERE lv_id = " + std::to_string(full)), "1;");
  std::string avg = Logged("log2", 1);
  EXPECT_NEAR(atof(avg.c_str()), sum / 1800, 1e-9);
  EXPECT_EQ(std::count(avg.begin(), avg.end(), ';'), 1);
  EXPECT_EQ(Logged("log2", 2), "");
  EXPECT_EQ(Get(partial)->NumValues, 0);  // the short period's samples are given up
}

TEST_F(LogValueTest, MonthIntervalsInLocalTimeAcrossDaylightSaving) {
  const char* oldTz = getenv("TZ");
  setenv("TZ", "Europe/Stockholm", 1);
  tzset();
  auto local = [](int y, int mo, int d, int h, int mi, int s) {
    struct tm t{};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    t.tm_isdst = -1;
    return static_cast<int>(mktime(&t));
  };
  auto due = [](int t, uint32_t interval, int offset) {
    int month, fromStart, fromEnd;
    LogValue_GetMonthOffsets(t, &month, &fromStart, &fromEnd);
    return LogValue_IsIntervalDue(static_cast<unsigned>(t), interval, offset, static_cast<unsigned>(month), fromStart,
                                  fromEnd);
  };
  struct Case {
    int t;
    uint32_t interval;
    int offset;
    int due;
  };
  const Case cases[] = {
      {local(2024, 3, 31, 23, 59, 59), 100000003, 50000000 - 1, 1},  // the DST change is that morning
      {local(2024, 6, 30, 23, 59, 59), 100000003, 50000000 - 1, 1},
      {local(2024, 10, 31, 23, 59, 59), 100000003, 50000000 - 1, 0},
      {local(2024, 12, 31, 23, 59, 59), 100000003, 50000000 - 1, 1},
      {local(2024, 4, 30, 23, 59, 59), 100000003, 50000000 - 1, 0},
      {local(2024, 11, 1, 0, 0, 0), 100000001, 50000000, 1},
      {local(2024, 11, 1, 0, 0, 1), 100000001, 50000000, 0},
      {local(2024, 10, 27, 3, 0, 0), 100000001, 50000000, 0},
      {local(2024, 12, 31, 23, 59, 59), 100000012, 50000000 - 1, 1},
      {local(2024, 6, 30, 23, 59, 59), 100000012, 50000000 - 1, 0},
      {local(2024, 6, 30, 23, 59, 59), 100000000, 50000000 - 1, 0},
      {1700000005, 60, 5, 0},
      {1700000040, 60, 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(due(c.t, c.interval, c.offset), c.due) << c.t << " " << c.interval;
  // A quarter's period ends at the hand-over second: the last second of March.
  EXPECT_EQ(LogValue_GetValidUntil(local(2024, 1, 15, 12, 0, 0), 100000003, 50000000 - 1), local(2024, 3, 31, 23, 59, 59));
  EXPECT_EQ(LogValue_GetValidUntil(local(2024, 11, 15, 12, 0, 0), 100000003, 50000000), local(2025, 1, 1, 0, 0, 0));
  if (oldTz) setenv("TZ", oldTz, 1);
  else unsetenv("TZ");
  tzset();
}

// A value loaded from its row is handed over with its group like one just written.
TEST_F(LogValueTest, ReloadedValueHandsOverWithItsGroup) {
  FakeClock::SetWall(1700000001);  // a multiple of 3: due two seconds later
  ASSERT_EQ(New("ParentChn=5;Type=2;Interval=3;Offset=2;"), 1);  // MAX
  Drain();
  LogValue_Init();
  ASSERT_GE(ResourceType_InitData(&LogValue_Type), 0);
  for (double v : {10.0, 10.5, 9.0}) Second(v);
  EXPECT_EQ(Logged("log1", 1), "10.5;");
}

TEST_F(LogValueTest, RestartContinuesMonthAccumulationButNotSecondFolds) {
  FakeClock::SetWall(1700000000);  // mid-November 2023 (UTC)
  int month = New("ParentChn=5;Type=4;Interval=100000001;Offset=50000000;");
  int second = New("ParentChn=5;Type=4;Interval=3600;Offset=0;");
  ASSERT_GT(month, 0);
  ASSERT_GT(second, 0);
  for (int i = 0; i < 5; i++) Second(2.0);
  EXPECT_EQ(LogValue_UpdateValuesToDb(1000), 1);
  EXPECT_EQ(rows("SELECT Value, NumValues FROM LOGVALUE WHERE i = " + std::to_string(month)), "10.0|5;");
  LogValue_Init();
  ASSERT_GE(ResourceType_InitData(&LogValue_Type), 0);
  EXPECT_EQ(Get(month)->NumValues, 5);
  EXPECT_EQ(Get(month)->Value, 10.0);
  EXPECT_EQ(Get(second)->NumValues, 0);
  // After the period has ended a restart starts the month afresh.
  FakeClock::SetWall(1702000000);  // December
  LogValue_Init();
  ASSERT_GE(ResourceType_InitData(&LogValue_Type), 0);
  EXPECT_EQ(Get(month)->NumValues, 0);
}

}  // namespace
