// The weather-forecast resource through the request dispatcher (settings, the key, the command,
// the brand gate, the adjusted temperature and the IO unit's channels) and its download motor on
// fixture files and a loopback forecast service, with the times given by the test.
#include "SMHIForecast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "../parbank/BankHarness.h"
#include "../parbank/PbDbFixture.h"
#include "ResourceType.h"
#include "SSL_Util.h"
#include "Tokenizer.h"
#include "WatchDog.h"
#include "PBReqReply.h"

namespace {

// Local time of the tests: one hour east of UTC, with summer time, so that the schedule's zone
// offset is not zero.
class ZoneGuard {
 public:
  ZoneGuard() {
    const char* old = getenv("TZ");
    had = old != nullptr;
    if (had) saved = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had = false;
  std::string saved;
};

time_t localTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

using ReplyEvents = BankReplyEvents;

class SMHIForecastTest : public PbDbFixture {
 protected:
  static void SetUpTestSuite() { WatchDog_Run(getpid()); }  // the reply thread registers with it
  void SetUp() override {
    PbDbFixture::SetUp();
    SMHIForecast_ResetForTest();
    SMHIForecastMotor_ResetForTest();
    Start();
    const PBReqReplyDeps replyDeps{.post = ReplyEvents::Post, .reply = ReplyEvents::Reply};
    PBReqReply_SetDeps(&replyDeps);
    ASSERT_EQ(PBReqReply_Init(ReplyEvents::DbDone, -1, DBINTERF_PARBANK, ReplyEvents::ContinueOutput,
                              ReplyEvents::ContinueRam),
              0);
  }
  void TearDown() override {
    EXPECT_EQ(PBReqReply_Shutdown(), 0);
    PBReqReply_SetDeps(nullptr);
    SMHIForecast_ResetForTest();
    SMHIForecastMotor_ResetForTest();
    PbDbFixture::TearDown();
  }
  // A fresh program on the same database and root.
  void Start() {
    ParBank_Reset();
    ParBank_ResetRegistry();
    ASSERT_GE(SMHIForecast_Init(), 0);
    ASSERT_EQ(ResourceType_CheckTable(&SMHIForecast_Type), 0);
    ResourceType_InitData(&SMHIForecast_Type);
  }
  void OpenGate() {
    root.write(SMHIFORECAST_LANG_EXCEPTIONS, "{\"VENDOR\":\"Tund\"}");
    SMHIForecast_ReadVendorGate();
  }
  std::string Write(const std::string& items, unsigned level = 100) {
    PBAccess_SetContext(level, 1, "en", "tester");
    bank.Write("{" + items + "}");
    return bank.Last().Text();
  }
  // The item code of a one-item write.
  int Code(const std::string& items, unsigned level = 100) {
    std::string reply = Write(items, level);
    size_t at = reply.find("\"Code\" :");
    return at == std::string::npos ? -99 : atoi(reply.c_str() + at + 8);
  }
  std::string Read(const std::string& request) {
    PBAccess_SetContext(100, 1, "en", "tester");
    EXPECT_EQ(bank.Read(request), 0) << request;
    ReplyEvents::Get().Drive(bank);
    return bank.Last().Text();
  }
  // A result of the download motor, taken over by the next second's step.
  void HandBack(void (*fill)(SMHIForecastRecord*)) {
    SMHIForecastRecord r{};
    SMHIForecast_CopyDataTo(&r);
    fill(&r);
    SMHIForecast_UpdateDataFrom(&r);
    SMHIForecast_Update();
  }
  BankHarness bank;
  ZoneGuard zone;
};

TEST_F(SMHIForecastTest, TableStartsWithTheDailyScheduleAndKeepsSettingsAcrossARestart) {
  EXPECT_EQ(rows("SELECT i, Active, Key, BuildingType, ServiceName, UpdateInterv, UpdateOffs, LastUpdate FROM "
                 "SMHIFORECAST"),
            "1|0||101|ETfast|86400|54000|0;");
  EXPECT_EQ(Code("EDIT SMHIFORECAST(1){CustomerID = \"c1\"; LocationID = \"loc\"; UpdateInterv = 0;}"), 0);
  Start();
  const SMHIForecastRecord* r = SMHIForecast_Record();
  EXPECT_STREQ(r->CustomerID, "c1");
  EXPECT_STREQ(r->LocationID, "loc");
  EXPECT_EQ(r->UpdateInterv, 0);
  EXPECT_EQ(r->UpdateOffs, 54000);
  EXPECT_EQ(Read("SMHIFORECAST{i>0;FileURL;Status;}"),
            "{\n\"SMHIFORECAST\":\n[\n{\n\"i\" : 1,\n\"FileURL\" : \"files/forecast/smhi.json\",\n\"Status\" : 2\n}\n]\n}\n");
}

// A table of the second version holds its key as written: the third scrambles it in place. Erasing
// drops the table, and the next check makes it with its first row again.
TEST_F(SMHIForecastTest, OlderTableKeysAreScrambledAndEraseStartsAfresh) {
  exec("DROP TABLE SMHIFORECAST");
  exec("CREATE TABLE SMHIFORECAST ('i' INTEGER PRIMARY KEY, 'Active' INTEGER, 'Key' TEXT, 'CustomerID' TEXT, "
       "'PrenID' TEXT, 'LocationID' TEXT, 'BuildingType' TEXT, 'ServiceName' TEXT, 'ServiceURL' TEXT, "
       "'UpdateInterv' INTEGER, 'UpdateOffs' INTEGER, 'LastUpdate' INTEGER)");
  exec("INSERT INTO SMHIFORECAST VALUES (1, 1, 'plain', 'c', 'p', 'l', '102', 'ETfast', 'u', 3600, 0, 5)");
  exec("UPDATE table_versions SET version = 2 WHERE table_name = 'SMHIFORECAST'");
  ASSERT_EQ(ResourceType_CheckTable(&SMHIForecast_Type), 0);
  char stored[64];
  SMHIForecast_ScrambleKey("plain", stored, sizeof stored, 0);
  EXPECT_EQ(rows("SELECT Key, BuildingType, LastUpdate FROM SMHIFORECAST"), std::string(stored) + "|102|5;");
  EXPECT_EQ(rows("SELECT version FROM table_versions WHERE table_name = 'SMHIFORECAST'"), "3;");

  ASSERT_EQ(ResourceType_EraseAll(&SMHIForecast_Type), 0);
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name = 'SMHIFORECAST'"), "");
  EXPECT_EQ(rows("SELECT version FROM table_versions WHERE table_name = 'SMHIFORECAST'"), "");
  EXPECT_EQ(SMHIForecast_Record()->UpdateInterv, 3600);
  ASSERT_EQ(ResourceType_CheckTable(&SMHIForecast_Type), 0);
  EXPECT_EQ(rows("SELECT i, Key, UpdateInterv, LastUpdate FROM SMHIFORECAST"), "1||86400|0;");
}

TEST_F(SMHIForecastTest, WriteRules) {
  struct Case {
    const char* items;
    unsigned level;
    int code;
  } cases[] = {
      {"EDIT SMHIFORECAST(1){Status = 1;}", 100, 21},
      {"EDIT SMHIFORECAST(1){AdjTemp = 1;}", 100, 21},
      {"EDIT SMHIFORECAST(1){UpdateInterv = -1;}", 100, 2},
      {"EDIT SMHIFORECAST(1){UpdateOffs = -1;}", 100, 2},
      {"EDIT SMHIFORECAST(1){i = 1;}", 100, 2},
      {"EDIT SMHIFORECAST(1){UpdateOffs = 0;}", 100, 0},
      {"EDIT SMHIFORECAST(1){OutdoorTemp = 2.5;}", 50, 1},
      {"CMD SMHIFORECAST(1){Cmd = \"update\";}", 100, 10},
      {"CMD SMHIFORECAST(1){Cmd = \"Update\";}", 50, 1},
      {"CMD SMHIFORECAST(1){Cmd = \"Update\";}", 100, 0},
      {"DELETE SMHIFORECAST(1);", 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    EXPECT_EQ(Code(c.items, c.level), c.code);
  }
  // Only index 1 exists.
  EXPECT_NE(Write("EDIT SMHIFORECAST(2){Active = 1;}").find("\"ParseErrors\" : 1"), std::string::npos);
  // A failed row write changes nothing in memory.
  exec("DROP TABLE SMHIFORECAST");
  EXPECT_EQ(Code("EDIT SMHIFORECAST(1){CustomerID = \"lost\";}"), -1);
  EXPECT_STREQ(SMHIForecast_Record()->CustomerID, "");
}

TEST_F(SMHIForecastTest, KeyIsStoredScrambledNeverReadAndRestoredAsItWasBackedUp) {
  ASSERT_EQ(Code("EDIT SMHIFORECAST(1){Key = \"s3cret-key\";}"), 0);
  std::string stored = rows("SELECT Key FROM SMHIFORECAST");
  ASSERT_EQ(stored.size(), std::string("s3cret-key;").size());
  EXPECT_NE(stored, "s3cret-key;");
  stored.pop_back();
  EXPECT_STREQ(SMHIForecast_Record()->Key, stored.c_str());
  char plain[64];
  SMHIForecast_ScrambleKey(stored.c_str(), plain, sizeof plain, 1);
  EXPECT_STREQ(plain, "s3cret-key");
  EXPECT_EQ(Read("SMHIFORECAST{i>0;Key;}"), "{\n\"SMHIFORECAST\":\n[\n{\n\"i\" : 1,\n\"Key\" : \"\"\n}\n]\n}\n");
  // A backup carries the stored form; restoring it gives the same key back. The item is read by
  // the key's own parser, as the restore's items are.
  const ColumnDef* keyColumn = &SMHIForecast_Type.Columns[4];
  ASSERT_STREQ(keyColumn->Name, "Key");
  std::string text = "= \"" + stored + "\";";
  Tokenizer* tok = Tokenizer_CreateFromBuff("Request", text.c_str(), static_cast<int>(text.size()));
  PBReqCommon_ResetPools();
  PutValue parsed{};
  ASSERT_EQ(keyColumn->SpecialParser(tok, &parsed), 1);
  Tokenizer_Destroy(tok);
  PutRequestItem* item = PBReqPutParser_NewRequest(SMHIForecast_Type.Columns, 1, PB_VERB_RESTORE, PB_ALLOC_POOL);
  ASSERT_TRUE(PBReqPutParser_AddValueToRequest(item, 5, PB_ALLOC_POOL, parsed.Value.Text));
  ASSERT_TRUE(PBReqPutParser_AddIntValue(item, 3, PB_ALLOC_POOL, 4));  // Status: passed over
  int code = -9;
  EXPECT_EQ(SMHIForecast_Type.PutVerify(item, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(SMHIForecast_Type.PutRestore(item, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rows("SELECT Key FROM SMHIFORECAST"), stored + ";");
  EXPECT_EQ(Write("EDIT SMHIFORECAST(1){Key \"x\";}").find("\"ParseErrors\" : 0"), std::string::npos);
}

TEST_F(SMHIForecastTest, UpdateNowFlagComesWithActivationAndTheCommandAndEnds) {
  OpenGate();
  ASSERT_EQ(Code("EDIT SMHIFORECAST(1){Active = 1;}"), 0);
  EXPECT_EQ(SMHIForecast_Record()->UpdateNow, 1);
  ASSERT_EQ(Code("EDIT SMHIFORECAST(1){LastUpdate = 17;}"), 0);
  EXPECT_EQ(SMHIForecast_Record()->UpdateNow, 0);
  ASSERT_EQ(Code("EDIT SMHIFORECAST(1){Active = 2;}"), 0);  // not from 0: no new flag
  EXPECT_EQ(SMHIForecast_Record()->UpdateNow, 0);
  ASSERT_EQ(Code("CMD SMHIFORECAST(1){Cmd = \"Update\";}"), 0);
  for (int i = 0; i < 180; i++) SMHIForecast_Update();
  EXPECT_EQ(SMHIForecast_Record()->UpdateNow, 1);
  SMHIForecast_Update();
  EXPECT_EQ(SMHIForecast_Record()->UpdateNow, 0);
  // The motor sees the settings through the shared copy.
  SMHIForecastRecord shared{};
  SMHIForecast_CopyDataTo(&shared);
  EXPECT_EQ(shared.Active, 2);
  EXPECT_EQ(shared.LastUpdate, 17);
}

TEST_F(SMHIForecastTest, BrandGate) {
  struct Case {
    const char* file;
    int gate;
  } cases[] = {
      {"{\"VENDOR\":\"Tund\"}", 1},
      {"{\"VENDOR\":\"tund\"}", 0},
      {"{\"VENDOR\":5}", 0},
      {"{\"a\":1,\"b\":[{\"VENDOR\":\"x\"}],\"c\":{\"VENDOR\":\"Tund\"}}", 0},
      {"{\"a\":\"b\",\"n\":{\"m\":[1,2]},\"VENDOR\":\"Tund\"}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    SMHIForecast_ResetForTest();
    root.write(SMHIFORECAST_LANG_EXCEPTIONS, c.file);
    SMHIForecast_ReadVendorGate();
    EXPECT_EQ(SMHIForecast_GateOpen(), c.gate);
  }
  // A missing file leaves the gate as it was.
  ::unlink(root.path(SMHIFORECAST_LANG_EXCEPTIONS).c_str());
  SMHIForecast_ReadVendorGate();
  EXPECT_EQ(SMHIForecast_GateOpen(), 1);
}

TEST_F(SMHIForecastTest, ClosedGateKeepsTheResourceOffWhateverTheTableSays) {
  exec("UPDATE SMHIFORECAST SET Active = 1");
  Start();
  ASSERT_EQ(SMHIForecast_SetIOValue(0, 3.5), 1);
  SMHIForecast_Update();
  const SMHIForecastRecord* r = SMHIForecast_Record();
  EXPECT_EQ(r->Status, 0);
  EXPECT_EQ(r->Active, 0);
  EXPECT_EQ(r->AdjTemp, 3.5);
  double v = 0;
  EXPECT_EQ(SMHIForecast_GetIOValue(0x7fffffff, &v), 1);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(rows("SELECT Active FROM SMHIFORECAST"), "1;");
}

TEST_F(SMHIForecastTest, AdjustedTemperatureAndTheIOUnitsChannels) {
  OpenGate();
  ASSERT_EQ(Code("EDIT SMHIFORECAST(1){Active = 1; OutdoorTemp = 3;}"), 0);
  HandBack([](SMHIForecastRecord* r) {
    r->Status = 1;
    r->ForecastOK = 1;
    r->EqvTemp = -2;
    r->ForecastTemp = 1;
    r->ForecastCnt = 40;
    r->ForecastDay0Temp = 4;
    r->ForecastDay1Temp = 5;
    r->ForecastDay2Temp = 6;
    r->ForecastDay0TempOK = 1;
    r->ForecastDay2TempOK = 1;
  });
  SMHIForecast_Update();
  EXPECT_EQ(SMHIForecast_Record()->AdjTemp, 0);
  struct Channel {
    int channel;
    int known;
    double value;
  } channels[] = {{0, 1, 0},   {1, 1, -2},  {2, 1, 1},   {3, 1, 1},  {4, 1, 0},  {5, 1, 40},
                  {10, 1, 4},  {11, 1, 5},  {12, 1, 6},  {20, 1, 1}, {21, 1, 0}, {22, 1, 1},
                  {0x7fffffff, 1, 0}, {7, 0, -1}, {13, 0, -1}, {6, 0, -1}};
  for (const Channel& c : channels) {
    SCOPED_TRACE(c.channel);
    double v = 99;
    EXPECT_EQ(SMHIForecast_GetIOValue(c.channel, &v), c.known);
    EXPECT_EQ(v, c.value);
  }
  EXPECT_EQ(SMHIForecast_SetIOValue(1, 9), 0);
  EXPECT_EQ(SMHIForecast_Record()->OutdoorTemp, 3);

  // Active 2 still downloads but gives no adjusted temperature.
  ASSERT_EQ(Code("EDIT SMHIFORECAST(1){Active = 2;}"), 0);
  SMHIForecast_Update();
  EXPECT_EQ(SMHIForecast_Record()->AdjTemp, 3);
  EXPECT_EQ(SMHIForecast_Record()->Status, 3);
  double v = 0;
  SMHIForecast_GetIOValue(4, &v);
  EXPECT_EQ(v, 1);
  SMHIForecast_GetIOValue(0x7fffffff, &v);
  EXPECT_EQ(v, 1);
}

// ---- the download motor -----------------------------------------------------------------------

class ForecastMotorTest : public SMHIForecastTest {
 protected:
  // Writes a forecast file and reads it as the motor does; gives the parse state.
  int Parse(const std::string& text) {
    root.write("/tmp/forecast-fixture.json", text);
    r = SMHIForecastRecord{};
    return SMHIForecastMotor_CheckForecastFile(root.path("/tmp/forecast-fixture.json").c_str(), &r);
  }
  // dataDescription, then rows of hourly entries from a local start time.
  static std::string Forecast(time_t first, int hours, double temp = 1) {
    std::string rows;
    for (int i = 0; i < hours; i++) {
      time_t t = first + 3600 * static_cast<time_t>(i);
      struct tm tm {};
      localtime_r(&t, &tm);
      char when[32];
      strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
      rows += std::string(i ? "," : "") + "[\"" + when + "\"," + std::to_string(temp - 3) + "," +
              std::to_string(temp + i % 2) + "]";
    }
    return "{\"dataDescription\":[\"validDate\",\"ETprog\",\"outdoorTemp\"],\"data\":[" + rows + "]}";
  }
  SMHIForecastRecord r{};
};

TEST_F(ForecastMotorTest, FileContents) {
  const time_t t0 = localTime(2026, 6, 1, 10, 0, 0);
  const std::string longText(200000, 'm');
  // Cases in order: each file is read over the table the ones before left. A file that brings no
  // entries keeps that table; entries read before a syntax error replace it.
  struct Case {
    std::string text;
    int parse;
    int status;
    std::string logtext;
    int entries;
  } cases[] = {
      {Forecast(t0, 3), 1, 1, "", 3},
      {Forecast(t0, 125), 3, 5, "JSON syntax error in forecast response", 121},
      {"{\"data\":[[\"2026-06-01 10:00:00\",1,2]],\"dataDescription\":[\"validDate\",\"ETprog\",\"outdoorTemp\"]}", 2,
       5, "Missing field 'dataDescription'", 121},
      {"{\"exception\":\"Unknown customer\"}", 5, 6, "Unknown customer", 121},
      // The service's message is kept to its first 4095 characters, whatever its length.
      {"{\"exception\":\"" + longText + "\"}", 5, 6, longText.substr(0, 4095), 121},
      {"Service Unavailable", 3, 5, "JSON syntax error in forecast response", 121},
      {"{\"dataDescription\":[\"validDate\",\"ETprog\",\"outdoorTemp\"],\"data\":[[\"2026-06-01 10:00:00\",1,2],"
       "[\"2026-06-01 11:00:00\",1",
       3, 5, "JSON syntax error in forecast response", 1},
      // Values out of place and objects make the rest of their row go by; a long text in a member
      // the forecast does not use is passed over.
      {"{\"note\":\"" + longText + "\",\"dataDescription\":[\"validDate\",\"ETprog\",\"outdoorTemp\"],\"data\":["
       "[\"2026-06-01 10:00:00\",1,2],[true,\"2026-06-01 11:00:00\",1,2],[{\"a\":1},3],[\"2026-06-01 12:00:00\",[1,2]]]}",
       1, 1, "", 2},
      {"{\"other\":[1,{\"a\":2}],\"n\":null}", 0, 2, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    EXPECT_EQ(Parse(c.text), c.parse);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(std::string(r.Logtext), c.logtext);
    EXPECT_EQ(SMHIForecastMotor_EntryCount(), c.entries);
  }
  r = SMHIForecastRecord{};
  EXPECT_EQ(SMHIForecastMotor_CheckForecastFile(root.path("/tmp/none.json").c_str(), &r), 0);
  EXPECT_EQ(r.Status, -1);
}

TEST_F(ForecastMotorTest, CurrentHourAndDayMeans) {
  // Unsorted on purpose: the table is sorted by time.
  ASSERT_EQ(Parse("{\"dataDescription\":[\"validDate\",\"ETprog\",\"outdoorTemp\"],\"data\":["
                  "[\"2026-06-01 11:00:00\",11,1],[\"2026-06-01 10:00:00\",10,0]]}"),
            1);
  SMHIForecastMotor_ComputeValues(SMHIForecastMotor_FindCurrentEntry(localTime(2026, 6, 1, 11, 0, 0)), &r);
  EXPECT_EQ(r.EqvTemp, 10);
  EXPECT_EQ(r.ForecastCnt, 2);
  SMHIForecastMotor_ComputeValues(SMHIForecastMotor_FindCurrentEntry(localTime(2026, 6, 1, 11, 0, 1)), &r);
  EXPECT_EQ(r.EqvTemp, 11);
  EXPECT_EQ(r.ForecastCnt, 1);
  EXPECT_EQ(r.ForecastOK, 1);
  // Past the last entry's hour, and before the first.
  SMHIForecastMotor_ComputeValues(SMHIForecastMotor_FindCurrentEntry(localTime(2026, 6, 1, 12, 0, 1)), &r);
  EXPECT_EQ(r.ForecastOK, 0);
  SMHIForecastMotor_ComputeValues(SMHIForecastMotor_FindCurrentEntry(localTime(2026, 6, 1, 9, 59, 59)), &r);
  EXPECT_EQ(r.ForecastOK, 0);
  EXPECT_STREQ(r.Logtext, "Forecast is in the future");

  // 14:00 on day 0 to the end of day 1: day 0 holds 10 entries and needs only those; day 2 has
  // none and repeats day 1's mean without its flag.
  const time_t t0 = localTime(2026, 6, 1, 14, 0, 0);
  ASSERT_EQ(Parse(Forecast(t0, 34)), 1);
  SMHIForecastMotor_ComputeValues(SMHIForecastMotor_FindCurrentEntry(t0 + 60), &r);
  EXPECT_EQ(r.ForecastDay0TempOK, 1);
  EXPECT_DOUBLE_EQ(r.ForecastDay0Temp, 1.5);
  EXPECT_EQ(r.ForecastDay1TempOK, 1);
  EXPECT_DOUBLE_EQ(r.ForecastDay1Temp, 1.5);
  EXPECT_EQ(r.ForecastDay2TempOK, 0);
  EXPECT_DOUBLE_EQ(r.ForecastDay2Temp, 1.5);
  // From within day 1, day 1 is day 0 (a whole day of 24) and the rest is empty.
  SMHIForecastMotor_ComputeValues(SMHIForecastMotor_FindCurrentEntry(t0 + 20 * 3600), &r);
  EXPECT_EQ(r.ForecastDay0TempOK, 1);
  EXPECT_EQ(r.ForecastDay1TempOK, 0);
  // A partial last day of fewer than 18 entries is not enough.
  ASSERT_EQ(Parse(Forecast(t0, 20)), 1);
  SMHIForecastMotor_ComputeValues(SMHIForecastMotor_FindCurrentEntry(t0), &r);
  EXPECT_EQ(r.ForecastDay0TempOK, 1);
  EXPECT_EQ(r.ForecastDay1TempOK, 0);
}

TEST_F(ForecastMotorTest, Schedule) {
  SMHIForecastRecord s{};
  s.StructID = SMHIFORECAST_STRUCT_ID;
  s.UpdateInterv = 86400;
  s.UpdateOffs = 54000;
  s.LastUpdate = static_cast<int32_t>(localTime(2026, 6, 1, 15, 2, 0));
  // The first call with no current entry downloads at once (no attempt yet).
  EXPECT_EQ(SMHIForecastMotor_IsTimeForNewForecast(&s, localTime(2026, 6, 1, 16, 0, 0), 1), 1);
  EXPECT_EQ(SMHIForecastMotor_IsTimeForNewForecast(&s, localTime(2026, 6, 2, 14, 59, 59), 0), 0);
  EXPECT_EQ(SMHIForecastMotor_IsTimeForNewForecast(&s, localTime(2026, 6, 2, 15, 0, 0), 0), 1);
  // Winter time: still 15:00 local.
  s.LastUpdate = static_cast<int32_t>(localTime(2026, 1, 10, 15, 2, 0));
  EXPECT_EQ(SMHIForecastMotor_IsTimeForNewForecast(&s, localTime(2026, 1, 11, 14, 59, 59), 0), 0);
  EXPECT_EQ(SMHIForecastMotor_IsTimeForNewForecast(&s, localTime(2026, 1, 11, 15, 0, 0), 0), 1);
  // No schedule with an interval of 0: nothing is due by the clock, but a download asked for is
  // made at once.
  s.UpdateInterv = 0;
  const time_t t = localTime(2026, 1, 11, 15, 0, 0);
  EXPECT_EQ(SMHIForecastMotor_IsTimeForNewForecast(&s, t, 0), 0);
  s.UpdateNow = 1;
  EXPECT_EQ(SMHIForecastMotor_IsTimeForNewForecast(&s, t, 0), 1);
  s.StructID = 0;
  EXPECT_EQ(SMHIForecastMotor_IsTimeForNewForecast(&s, t + 1, 0), -1);
}

// A forecast service on the loopback: answers one GET with a fixture and keeps what it was sent.
class FakeService {
 public:
  FakeService(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeService() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }
  std::string request;

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    request = got;
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(c);
  }
  int status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ForecastMotorTest, DownloadSendsTheDailyKeyAndKeepsAGoodFile) {
  OpenGate();
  const time_t now = time(nullptr);
  FakeService service(200, Forecast(now - 1800, 30));
  ASSERT_EQ(Code("EDIT SMHIFORECAST(1){Active = 1; Key = \"k3y\"; CustomerID = \"cust\"; PrenID = \"pren\"; "
                 "LocationID = \"loc\"; ServiceURL = \"" + service.Url() + "\";}"),
            0);
  SMHIForecast_Update();  // the shared copy for the motor
  SMHIForecastMotor_Step(now);
  SMHIForecast_Update();  // the motor's result
  // The request: path from the settings, and the key header made of the day and the key.
  struct tm tm {};
  localtime_r(&now, &tm);
  char date[16];
  strftime(date, sizeof date, "%Y-%m-%d", &tm);
  unsigned char digest[16];
  ASSERT_EQ(SSL_Util_MD5((std::string(date) + ":k3y").c_str(), digest), 1);
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(service.request.rfind("GET /api/loc/ETfast/101 ", 0), 0u) << service.request;
  EXPECT_NE(service.request.find("Key: cust:pren:" + std::string(hex) + "\r\n"), std::string::npos)
      << service.request;
  EXPECT_NE(service.request.find("Accept: application/json\r\n"), std::string::npos);
  const SMHIForecastRecord* r = SMHIForecast_Record();
  EXPECT_EQ(r->Status, 1);
  EXPECT_EQ(r->ComFail, 0);
  EXPECT_EQ(r->ForecastOK, 1);
  EXPECT_EQ(r->ForecastCnt, 30);
  EXPECT_STREQ(r->Logtext, "Forecast retrieved");
  EXPECT_EQ(SMHIForecastMotor_EntryCount(), 30);
  EXPECT_TRUE(access(root.path("/usr/local/www/default/files/forecast/smhi.json").c_str(), F_OK) == 0);
}

TEST_F(ForecastMotorTest, RefusedDownloadIsReportedAndTheStoredFileStays) {
  OpenGate();
  root.write("/usr/local/www/default/files/forecast/smhi.json", "kept");
  const time_t now = time(nullptr);
  FakeService service(403, "{\"exception\":\"no\"}");
  ASSERT_EQ(Code("EDIT SMHIFORECAST(1){Active = 1; ServiceURL = \"" + service.Url() + "\";}"), 0);
  SMHIForecast_Update();
  SMHIForecastMotor_Step(now);
  SMHIForecast_Update();
  const SMHIForecastRecord* r = SMHIForecast_Record();
  EXPECT_EQ(r->Status, 4);
  EXPECT_EQ(r->ComFail, 1);
  EXPECT_STREQ(r->Logtext, "Failed to get the forecast, http code: 403");
  EXPECT_EQ(r->LastAttempt, static_cast<int32_t>(now));
  char kept[8] = {};
  FILE* f = fopen(root.path("/usr/local/www/default/files/forecast/smhi.json").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fread(kept, 1, sizeof kept - 1, f), 4u);
  fclose(f);
  EXPECT_STREQ(kept, "kept");
}

}  // namespace
