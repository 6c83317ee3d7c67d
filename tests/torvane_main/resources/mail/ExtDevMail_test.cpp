// External-device mails through the request dispatcher: their checks, the send times of the
// periodic and monthly schedules in a zone with daylight saving, the status text of a device type
// read from stand-in devices, the skip rules and the queuing to each recipient.
#include "ExtDevMail.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "Recipient.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesMail.h"
#include "StringRes.h"

namespace {

// One call of the fake send hook, kept in order in sent.
struct Sent {
  std::string to, subject, body;
};
// Globals, because the lambdas in the hooks capture nothing; SetUp clears them before each test.
std::vector<Sent> sent;
// Returned by every fake send.
int sendResult = 0;

// Device type "DT1" (definition 7) is used by IO units 5 and 1024, fieldbus devices with two
// PUBLIC values.
std::map<int, int> status;      // by unit
// Last report time per unit; a unit never set reads 0, which the mail prints as the epoch in local
// time, 1970-01-01 01:00:00 in CET.
std::map<int, int32_t> seen;    // by unit
// Created in SetUp as "Temp" and "Flow" and handed out by value index.
StringRes* names[2];

// Given in member order: "DT1" is definition 7, anything else -1; units 5 and 1024 use it; its two
// values are named from names, value 0 in degC and value 1 with an empty unit; a value is unit +
// index/2, so unit 5 reads 5.0 and 5.5; status and report time come from the maps; a unit's name
// is "Unit<n>".
const ExtDevMailDeps fakeDevices = {
    [](const char* t) { return std::string(t) == "DT1" ? 7 : -1; },
    [](int def) { return def == 7 ? 2 : 0; },
    [](int) { return "Pump, small"; },
    [](int unit, int def) { return def == 7 && (unit == 5 || unit == 1024) ? 1 : -1; },
    [](int) { return 2; },
    [](int, int i) { return static_cast<const StringRes*>(names[i]); },
    [](int, int i) { return i == 0 ? "degC" : ""; },
    [](int unit, int i, double* out) {
      *out = unit + i / 2.0;
      // Every unit and index yields a value.
      return 1;
    },
    [](int unit) { return status[unit]; },
    [](int unit) { return seen[unit]; },
    [](int unit, const char*, char* out, size_t room) { return snprintf(out, room, "Unit%d", unit); },
};

// Only account index 1 exists; any non-null address serves, since the fake send hook ignores the
// host it is given.
SmtpMailHost* fakeAccount(int i) {
  static char dummy;
  return i == 1 ? reinterpret_cast<SmtpMailHost*>(&dummy) : nullptr;
}

class ExtDevMailTest : public ResFixture {
 protected:
  FakeClock clock;
  void SetUp() override {
    // Set before the base setup so everything loaded runs in CET with summer time from the last
    // Sunday of March to the last Sunday of October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    ResFixture::SetUp();
    sent.clear();
    sendResult = 0;
    status.clear();
    seen.clear();
    for (int i = 0; i < 2; i++) names[i] = StringRes_Create(-1, i == 0 ? "Temp" : "Flow");
    // Monday 6 May 2024, 10:00 local, the creation time unless a test sets another.
    FakeClock::SetWall(Local(2024, 5, 6, 10, 0));
    ExtDevMail_SetDeps(&fakeDevices);
    Resources_MailHooks = {};
    Resources_MailHooks.GetSmtpMailHost = fakeAccount;
    // Hosts 1 and 2 both report status 0, but only host 1 has an account, which lets a test reach
    // a recipient whose host passes the status check and still cannot be mailed.
    Resources_MailHooks.MailHostIndexStatus = [](int i) { return i == 1 || i == 2 ? 0 : 1; };
    Resources_MailHooks.send_mail_buf = [](const char* to, const char* subject, const char* body,
                                           const SmtpMailHost*, int, int, int) {
      sent.push_back({to, subject, body});
      return sendResult;
    };
    ASSERT_GE(Recipient_Init(), 0);
    ASSERT_GE(ExtDevMail_Init(), 0);
    for (const ResourceTypeDesc* d : {&Recipient_Type, &ExtDevMail_Type}) {
      ASSERT_EQ(ResourceType_CheckTable(d), 0);
      ASSERT_GE(ResourceType_InitData(d), 0);
    }
  }
  void TearDown() override {
    // Frees every slot, used or not, so the next test starts with an empty table.
    for (int i = 1; i <= EXTDEVMAIL_MAX; i++) ExtDevMail_Type.Slots.Free(i);
    for (StringRes* s : names) StringRes_Free(s);
    ExtDevMail_SetDeps(nullptr);
    Resources_MailHooks = {};
    ResFixture::TearDown();
    unsetenv("TZ");
    tzset();
  }
  // tm_isdst = -1 lets mktime choose summer or winter time, so 08:00 is 08:00 on the wall clock in
  // either season.
  static int64_t Local(int y, int mo, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_isdst = -1;
    return mktime(&t);
  }
  // Carries the zone name, so an hour's error across a change shows as CET against CEST.
  static std::string Show(int64_t t) {
    char text[40];
    time_t tt = static_cast<time_t>(t);
    strftime(text, sizeof text, "%a %Y-%m-%d %H:%M %Z", localtime(&tt));
    return text;
  }
  std::string Code(const std::string& item) { return codes(write("{" + item + "}")); }
  // Expects success and returns the new row's i taken from the reply, or -1 when the reply holds
  // none.
  int New(const std::string& item) {
    std::string reply = write("{NEW " + item + "}");
    EXPECT_EQ(codes(reply), "0") << item << reply;
    size_t at = reply.find("\"i\" : ");
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 6);
  }
  int Mail(const std::string& schedule, const std::string& extra = "") {
    return New("EXTDEVMAIL{DevTypeID=\"DT1\";" + schedule + extra + "}");
  }
  // Once a day, 28800 s after midnight: 08:00 local.
  static constexpr const char* DAILY = "ScheduleType=0;PeriodOrDay=86400;DelayOrHour=28800;";
};

// Codes expected for each request: a period under an hour, schedule type 2, a month day past 30 or
// an hour of 24 are refused; a missing delay or device type gives 7; an unknown recipient gives 5;
// LastMail and Status are read-only.
TEST_F(ExtDevMailTest, VerifyRules) {
  int r = New("RECIPIENT{Address=\"a@example.net\";}");
  struct Case {
    std::string item;
    const char* code;
  } const cases[] = {
      {"NEW EXTDEVMAIL{DevTypeID=\"DT1\";ScheduleType=0;PeriodOrDay=1800;DelayOrHour=0;}", "2"},
      {"NEW EXTDEVMAIL{DevTypeID=\"DT1\";ScheduleType=0;PeriodOrDay=3600;}", "7"},
      {"NEW EXTDEVMAIL{DevTypeID=\"DT1\";ScheduleType=2;PeriodOrDay=3600;DelayOrHour=0;}", "2"},
      {"NEW EXTDEVMAIL{ScheduleType=0;PeriodOrDay=3600;DelayOrHour=0;}", "7"},
      {"NEW EXTDEVMAIL{DevTypeID=\"DT1\";ScheduleType=1;PeriodOrDay=31;DelayOrHour=0;}", "2"},
      {"NEW EXTDEVMAIL{DevTypeID=\"DT1\";ScheduleType=1;PeriodOrDay=30;DelayOrHour=24;}", "2"},
      {"NEW EXTDEVMAIL{DevTypeID=\"DT1\";ScheduleType=0;PeriodOrDay=3600;DelayOrHour=0;RcptList=[9];}", "5"},
      {"NEW EXTDEVMAIL{DevTypeID=\"DT1\";ScheduleType=0;PeriodOrDay=3600;DelayOrHour=0;RcptList=[" +
           std::to_string(r) + "];}", "0"},
      {"EDIT EXTDEVMAIL(1){LastMail=5;}", "21"},
      {"EDIT EXTDEVMAIL(1){Status=0;}", "21"},
      {"EDIT EXTDEVMAIL(1){Active=2;}", "2"},
      {"EDIT EXTDEVMAIL(1){Cmd=\"TEST_MSG\";}", "2"},
      {"CMD EXTDEVMAIL(1){Cmd=\"NOPE\";}", "10"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(c.item), c.code) << c.item;
  // Only the case with a known recipient was accepted, so it is row 1 and gets the identifier
  // EDM1.
  EXPECT_STREQ(ExtDevMail_Get(1)->Identifier, "EDM1");
  // The list is stored as 4-byte little-endian ids; recipient 1 is 01000000.
  EXPECT_EQ(rows("SELECT hex(RcptList) FROM EXTDEVMAIL"), "01000000;");
  EXPECT_NE(read("EXTDEVMAIL{i=1;RcptList;}").find("\"RcptList\" : [1]"), std::string::npos);
}

// Created at 10:00, a daily 08:00 mail first goes the next day; created at 07:00, the same day. In
// 2024 March 31 and October 27 are the change days, and the day-30 monthly cases land on February
// 29, March 31 and, from April 30 12:00, May 31.
TEST_F(ExtDevMailTest, SendTimesOfPeriodicAndMonthlySchedules) {
  struct Case {
    int64_t created;
    std::string schedule;
    int64_t next;
  } const cases[] = {
      {Local(2024, 5, 6, 10, 0), DAILY, Local(2024, 5, 7, 8, 0)},
      {Local(2024, 5, 6, 7, 0), DAILY, Local(2024, 5, 6, 8, 0)},
      // Weekly: Mondays at 00:00 local time, also across the change to summer time.
      {Local(2024, 3, 27, 12, 0), "ScheduleType=0;PeriodOrDay=604800;DelayOrHour=0;", Local(2024, 4, 1, 0, 0)},
      {Local(2024, 10, 23, 12, 0), "ScheduleType=0;PeriodOrDay=604800;DelayOrHour=0;", Local(2024, 10, 28, 0, 0)},
      // Day 31 at 06:00: the last day of shorter months.
      {Local(2024, 2, 10, 12, 0), "ScheduleType=1;PeriodOrDay=30;DelayOrHour=6;", Local(2024, 2, 29, 6, 0)},
      {Local(2024, 3, 2, 12, 0), "ScheduleType=1;PeriodOrDay=30;DelayOrHour=6;", Local(2024, 3, 31, 6, 0)},
      {Local(2024, 4, 30, 12, 0), "ScheduleType=1;PeriodOrDay=30;DelayOrHour=6;", Local(2024, 5, 31, 6, 0)},
  };
  for (const Case& c : cases) {
    FakeClock::SetWall(c.created);
    int i = Mail(c.schedule);
    ASSERT_GT(i, 0);
    EXPECT_EQ(Show(ExtDevMail_Get(i)->NextMail), Show(c.next)) << Show(c.created) << " " << c.schedule;
    // Deleted so each case creates its mail anew.
    EXPECT_EQ(Code("DELETE EXTDEVMAIL(" + std::to_string(i) + ");"), "0");
  }
}

TEST_F(ExtDevMailTest, DueMailReportsEveryDeviceToEachRecipient) {
  int r = New("RECIPIENT{Address=\"a@example.net\";MsgType=1;Active=1;MailHost=1;}");
  FakeClock::SetWall(Local(2024, 5, 6, 7, 0));
  int i = Mail(DAILY, "Language=\"en\";RcptList=[" + std::to_string(r) + "];");
  // Unit 5 reported a minute before the send; unit 1024 never did.
  seen[5] = static_cast<int32_t>(Local(2024, 5, 6, 7, 59));
  status[1024] = 4;  // an unexpected status is shown as FAILED
  FakeClock::SetWall(Local(2024, 5, 6, 7, 59));
  // At 07:59 the mail is not yet due: nothing goes out and it stays waiting.
  ExtDevMail_Update();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(ExtDevMail_Get(i)->Status, EXTDEVMAIL_WAITING);
  FakeClock::SetWall(Local(2024, 5, 6, 8, 0));
  ExtDevMail_Update();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "a@example.net");
  EXPECT_EQ(sent[0].subject, "EXTDEVMAIL_SUBJECT 7, Pump  small, 1");
  std::string body = sent[0].body;
  // Cut at the device type line to skip whatever precedes it.
  body = body.substr(body.find("10, "));
  // Unit 5 is padded to three digits and 1024 is not; status 4 shows as FAILED and the unset
  // report time as the epoch.
  EXPECT_EQ(body,
            "10, Pump  small, DT1\n"
            "000\tNAME\tLAST_UPDATED\tSTATUS\tTemp (degC)\tFlow ()\n"
            "005\tUnit5\t2024-05-06 07:59:00\t(OK)\t5.000000\t5.500000\n"
            "1024\tUnit1024\t1970-01-01 01:00:00\t(FAILED)\t1024.000000\t1024.500000\n");
  EXPECT_EQ(ExtDevMail_Get(i)->LastMail, FakeClock::Wall());
  EXPECT_EQ(Show(ExtDevMail_Get(i)->NextMail), Show(Local(2024, 5, 7, 8, 0)));
  EXPECT_EQ(rows("SELECT LastMail FROM EXTDEVMAIL"), std::to_string(FakeClock::Wall()) + ";");

  // Off for two days: the missed sends are skipped, not caught up.
  FakeClock::SetWall(Local(2024, 5, 9, 9, 0));
  ExtDevMail_Update();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(Show(ExtDevMail_Get(i)->NextMail), Show(Local(2024, 5, 10, 8, 0)));
  // A device still trying without any report at the send time: that day is not sent.
  status[1024] = 1;
  FakeClock::SetWall(Local(2024, 5, 10, 8, 0));
  ExtDevMail_Update();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(Show(ExtDevMail_Get(i)->NextMail), Show(Local(2024, 5, 11, 8, 0)));
}

// How late a due send may still go out: less than a quarter of the window after its send time.
TEST_F(ExtDevMailTest, ALateSendGoesOutOnlyWithinAQuarterWindow) {
  int r = New("RECIPIENT{Address=\"a@example.net\";MsgType=1;Active=1;MailHost=1;}");
  // Every device has a report, so only lateness decides. Hourly the quarter is 900 s: 899 sends
  // and 900 does not; daily it is 21600 s.
  seen[5] = seen[1024] = 1;
  const struct {
    const char* Schedule;
    int Day;  // of May 2024, the send day
    int64_t Late;
    bool Sent;
  } cases[] = {
      {"ScheduleType=0;PeriodOrDay=3600;DelayOrHour=0;", 13, 899, true},
      {"ScheduleType=0;PeriodOrDay=3600;DelayOrHour=0;", 14, 900, false},
      {DAILY, 15, 21599, true},
      {DAILY, 16, 21600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Schedule) + " late " + std::to_string(c.Late));
    // A different day per case, created at 07:30 so each is due at 08:00 that day.
    FakeClock::SetWall(Local(2024, 5, c.Day, 7, 30));
    int i = Mail(c.Schedule, "RcptList=[" + std::to_string(r) + "];");
    const int64_t due = ExtDevMail_Get(i)->NextMail;
    const int64_t period = ExtDevMail_Get(i)->PeriodOrDay;
    EXPECT_EQ(Show(due), Show(Local(2024, 5, c.Day, 8, 0)));
    sent.clear();
    FakeClock::SetWall(due + c.Late);
    ExtDevMail_Update();
    EXPECT_EQ(sent.size(), c.Sent ? 1u : 0u);
    EXPECT_EQ(ExtDevMail_Get(i)->LastMail, c.Sent ? FakeClock::Wall() : 0);
    // Sent or not, the next send time is the following period's, never this one again.
    EXPECT_EQ(ExtDevMail_Get(i)->NextMail, due + period);
    // Run again at the same time: the skipped or sent period does not go a second time.
    ExtDevMail_Update();
    EXPECT_EQ(sent.size(), c.Sent ? 1u : 0u);
    EXPECT_EQ(Code("DELETE EXTDEVMAIL(" + std::to_string(i) + ");"), "0");
  }
}

TEST_F(ExtDevMailTest, TestCommandAndRecipientsWithoutAccount) {
  int a = New("RECIPIENT{Address=\"a@example.net\";MsgType=1;Active=1;MailHost=1;}");
  int b = New("RECIPIENT{Address=\"b@example.net\";MsgType=1;Active=1;MailHost=2;}");  // host 2 has no account
  int inactive = Mail(DAILY, "Active=0;RcptList=[" + std::to_string(a) + "];");
  // The command is accepted for an inactive mail but sends nothing and leaves it inactive.
  EXPECT_EQ(Code("CMD EXTDEVMAIL(" + std::to_string(inactive) + "){Cmd=\"TEST_MSG\";}"), "0");
  EXPECT_EQ(ExtDevMail_Get(inactive)->Status, EXTDEVMAIL_INACTIVE);
  EXPECT_TRUE(sent.empty());

  int both = Mail(DAILY, "RcptList=[" + std::to_string(a) + "," + std::to_string(b) + "];");
  // The command reports what happened: the first mail went, the second could not be queued.
  EXPECT_EQ(Code("CMD EXTDEVMAIL(" + std::to_string(both) + "){Cmd=\"TEST_MSG\";}"), "11");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "a@example.net");
  EXPECT_EQ(ExtDevMail_Get(both)->Status, EXTDEVMAIL_ERROR);
  EXPECT_EQ(ExtDevMail_Get(both)->LastMail, 0);

  // A recipient that is not active is not mailed.
  int off = New("RECIPIENT{Address=\"off@example.net\";MsgType=1;Active=0;MailHost=1;}");
  int one = Mail(DAILY, "RcptList=[" + std::to_string(off) + "," + std::to_string(a) + "];");
  // The inactive recipient is passed over without error; a is mailed and LastMail is set.
  EXPECT_EQ(Code("CMD EXTDEVMAIL(" + std::to_string(one) + "){Cmd=\"TEST_MSG\";}"), "0");
  EXPECT_EQ(ExtDevMail_Get(one)->LastMail, FakeClock::Wall());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].to, "a@example.net");
  // Deleting a recipient takes it out of every list in the same request.
  std::string all = codes(write("{DELETE RECIPIENT(" + std::to_string(a) + ");}"));
  // The reply may hold several codes, one per affected row, and all must be 0.
  EXPECT_EQ(all.find_first_not_of("0,"), std::string::npos) << all;
  // The inactive mail's list, only a, is now empty; the others keep b (2) and off (3).
  EXPECT_EQ(rows("SELECT i, hex(RcptList) FROM EXTDEVMAIL ORDER BY i"),
            std::to_string(inactive) + "|;" + std::to_string(both) + "|02000000;" + std::to_string(one) + "|03000000;");
}

}  // namespace
