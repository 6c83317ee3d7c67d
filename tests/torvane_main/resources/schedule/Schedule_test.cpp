// Time schedules, rules, holiday lists, calendar dates and settings through the request
// dispatcher, and the per-second evaluation driven with chosen seconds (Stockholm local time).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AppScript.h"
#include "Channel.h"
#include "Holiday.h"
#include "LogCapture.h"
#include "PBReqPutParser.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "Resources.h"
#include "RootPath.h"
#include "Schedule.h"
#include "TimeUtil.h"

// Tests time schedules, their rules, holiday lists and calendar resources by sending request text
// through the dispatcher and checking the reply codes, the table rows and the read replies, then
// drives the per-second pass with chosen times in Stockholm local time. The fixture sets the zone
// and registers the extra resource types before the base set-up, and its tear-down frees holiday
// lists 1 to 10, shuts both schedule types down and clears the clock and tick hooks. Within a test
// a schedule must exist before its rules, and the change recorder is set only around the writes it
// should see.
int CalendarDate_GetResourceType();
// The descriptor is taken directly by ResourceType_BackupPrint and ResourceType_InitData further
// down.
extern const ResourceTypeDesc TimeSchedule_Type;

namespace {

// Handed to ResTest_SetExtraTypes before ResFixture::SetUp, so these five types are registered
// while the base fixture starts the bank.
void scheduleTest_Types() {
  TimeSchedule_Init();
  ScheduleRule_Init();
  CalendarRes_Init();
  CalendarDate_Init();
  Holiday_Init();
}

// tm_isdst of -1 lets mktime decide whether daylight saving applies, so dates on either side of
// the March and October changes give the right seconds; months are 1-based in the call and
// converted here.
time_t local(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class ScheduleTest : public ResFixture {
 protected:
  void SetUp() override {
    // The zone is set before the base set-up so everything it starts sees Stockholm time; tzset is
    // needed for mktime to pick up the new TZ.
    setenv("TZ", "Europe/Stockholm", 1);
    tzset();
    ResTest_SetExtraTypes(scheduleTest_Types);
    ResFixture::SetUp();
  }
  void TearDown() override {
    // Ten is the most lists HolidayListsFromFiles can fill (an eleventh parse gives -4), so
    // deleting indices 1 to 10 leaves none behind for the next test.
    for (int i = 1; i <= 10; i++) Holiday_Delete(i);
    TimeSchedule_Shutdown();
    ScheduleRule_Shutdown();
    ResFixture::TearDown();
    // The hooks are cleared after the base tear-down so later suites see the real clock and no
    // extra types.
    ResTest_SetExtraTypes(nullptr);
    TimeUtil_SetClock(nullptr);
    unsetenv("TZ");
    tzset();
  }
  // The index of a NEW item, or -code.
  int create(const std::string& text) {
    // A failed item's code is negated, so a reply of "29" gives -29 as the Modbus test expects; on
    // success the index is the number after the `"i" : ` marker, whose six characters are skipped.
    std::string reply = write(text);
    if (codes(reply) != "0") return -atoi(codes(reply).c_str());
    return atoi(reply.c_str() + reply.find("\"i\" : ") + 6);
  }
  // Every schedule belongs to application 3, the one the template paths (Root.App3) and the
  // compiled scripts name.
  int schedule(const std::string& more = "") { return create("{NEW TIMESCHEDULE{AppIndex=3;" + more + "}}"); }
  int rule(int schedule, const std::string& values) {
    return create("{NEW SCHEDULERULE{ParentSchedule=" + std::to_string(schedule) + ";" + values + "}}");
  }
  // The file lands under the test root's holidays directory and the returned real path is what
  // Holiday_ParseFile opens; items are spliced into an Items array, so an empty string gives an
  // empty list.
  std::string holidayFile(const std::string& name, const std::string& items) {
    std::string abs = "/usr/local/www/default/files/holidays/" + name;
    root.write(abs, "{\"Items\": [" + items + "]}");
    return root.path(abs);
  }
  // Builds a weekly rule (Type=1) with a day mask; 0x1F is Monday to Friday, 127 every day, and
  // 128 is refused as out of range.
  static std::string weekly(const std::string& from, const std::string& to, int days) {
    return "Type=1;Activate=1;StartTime=\"" + from + "\";EndTime=\"" + to + "\";WeekDays=" + std::to_string(days) + ";";
  }
};

std::string s(int n) { return std::to_string(n); }

// Besides value ranges, each window is checked against its type: a monthly window whose end day
// comes before its start is stored with month 01 in the end date, a date window of the same shape
// is refused with 26, a weekly window running backwards is refused only while active, and a
// periodic rule must fit Delay plus Duration within its period (20+50 is refused, 20+40 accepted).
TEST_F(ScheduleTest, RuleWindowsAreVerifiedAndWrappedEndsMarked) {
  int sched = schedule();
  ASSERT_GT(sched, 0);
  std::string p = "{NEW SCHEDULERULE{ParentSchedule=" + s(sched) + ";";
  struct Case {
    std::string text, codes;
  } cases[] = {
      {"{NEW SCHEDULERULE{Type=1;}}", "7"},
      {p + "Type=2;Activate=1;StartDate=\"0000-00-25\";StartTime=\"00:00:00\";EndDate=\"0000-00-05\";"
           "EndTime=\"23:59:59\";}}",
       "0"},
      {p + "Type=4;Activate=1;StartDate=\"0000-00-25\";StartTime=\"00:00:00\";EndDate=\"0000-00-05\";"
           "EndTime=\"23:59:59\";}}",
       "26"},
      {p + weekly("18:00:00", "06:00:00", 127) + "}}", "26"},
      {p + "Type=1;Activate=0;StartTime=\"18:00:00\";EndTime=\"06:00:00\";}}", "0"},
      {p + "Type=5;Activate=1;PeriodTime=60;Duration=50;Delay=20;}}", "26"},
      {p + "Type=5;Activate=1;PeriodTime=60;Duration=40;Delay=20;}}", "0"},
      {p + "WeekDays=128;}}", "2"},
      {p + "Type=6;}}", "2"},
      {p + "StartDate=\"2023-02-29\";}}", "2"},
      {p + "StartDate=\"0000-02-29\";}}", "0"},
      {p + "StartTime=\"24:00:00\";}}", "2"},
      {p + "Status=1;}}", "21"},
      {"{NEW SCHEDULERULE{ParentSchedule=99;Type=1;}}", "7"},
  };
  // A rule without ParentSchedule, or naming schedule 99 that is not there, is refused with 7;
  // read-only Status gives 21.
  for (const Case& k : cases) EXPECT_EQ(codes(write(k.text)), k.codes) << k.text;
  // Only the accepted monthly rule has Type 2, and its end date carries the wrap mark in the month
  // field.
  EXPECT_EQ(rows("SELECT StartDate, EndDate FROM SCHEDULERULE WHERE Type = 2"), "0000-00-25|0000-01-05;");
  // Default identifiers number the accepted rules in order, so SRule1 is the monthly rule and
  // SRule2 the inactive weekly one.
  int r = ScheduleRule_FindByIdentifier("SRule1", sched);
  ASSERT_GT(r, 0);
  EXPECT_EQ(codes(write("{EDIT SCHEDULERULE(" + s(r) + "){TimeLeft=1;}}")), "21");
  // The panel's delete command takes no other values (code 2), and an unknown command gives 10.
  EXPECT_EQ(codes(write("{CMD SCHEDULERULE(" + s(r) + "){Cmd=\"OpMenuDeleteRule\";Activate=1;}}")), "2");
  EXPECT_EQ(codes(write("{CMD SCHEDULERULE(" + s(r) + "){Cmd=\"Other\";}}")), "10");
  // The panel's delete command asks for the schedule's level, as a DELETE does.
  int w = ScheduleRule_FindByIdentifier("SRule2", sched);
  ASSERT_GT(w, 0);
  ASSERT_EQ(codes(write("{EDIT TIMESCHEDULE(" + s(sched) + "){AccessLevel=100;}}")), "0");
  PBAccess_SetContext(50, 0, "en", "operator");
  // At level 50 the delete command is refused with 1 while the next line shows the same operator
  // may still edit the rule.
  EXPECT_EQ(codes(write("{CMD SCHEDULERULE(" + s(w) + "){Cmd=\"OpMenuDeleteRule\";}}")), "1");
  EXPECT_EQ(codes(write("{EDIT SCHEDULERULE(" + s(w) + "){Activate=0;}}")), "0");
  PBAccess_SetContext(100, 0, "en", "tester");
  EXPECT_EQ(codes(write("{CMD SCHEDULERULE(" + s(w) + "){Cmd=\"OpMenuDeleteRule\";}}")), "0");
  EXPECT_EQ(ScheduleRule_Get(w), nullptr);
  EXPECT_EQ(rows("SELECT count(*) FROM SCHEDULERULE WHERE i = " + s(w)), "0;");
  // A restart reads the rules back with their windows.
  restart();
  int monthly = ScheduleRule_FindByIdentifier("SRule1", sched);
  ASSERT_GT(monthly, 0);
  EXPECT_EQ(ScheduleRule_Get(monthly)->End.month, 1);
  EXPECT_EQ(ScheduleRule_Get(monthly)->End.day, 5);
  EXPECT_NE(read("SCHEDULERULE{i=" + s(monthly) + ";EndDate;}").find("\"EndDate\" : \"0000-01-05\""),
            std::string::npos);
}

// Schedules and their rules are named in templates below their application; a path that names
// another kind, or a step that is not closed, finds nothing and leaves the cursor where it stopped.
TEST_F(ScheduleTest, TemplatePathsRoundTrip) {
  int sched = schedule("Identifier=\"heating\";");
  ASSERT_GT(sched, 0);
  int r = rule(sched, "Identifier=\"morning\";" + weekly("07:00:00", "09:00:00", 0x1F));
  ASSERT_GT(r, 0);
  char path[256];
  // The path comes back in quotes and the call returns its length, as the schedule's path shows on
  // the next line.
  ASSERT_GT(ScheduleRule_GetPath(r, 1, path, sizeof path), 0);
  EXPECT_STREQ(path, "\"Root.App3.TIMESCHEDULE(heating).SCHEDULERULE(morning)\"");
  EXPECT_EQ(TimeSchedule_GetPath(sched, 1, path, sizeof path), static_cast<int>(strlen("\"Root.App3.TIMESCHEDULE(heating)\"")));
  struct Case {
    const char* path;
    int rule;            // what ScheduleRule_FindByPath gives: 1 the rule, 0 -1
    const char* rest;    // where the cursor stands after
  } cases[] = {
      {"Root.App3.TIMESCHEDULE(heating).SCHEDULERULE(morning)", 1, ""},
      {"Root.App3.TIMESCHEDULE(heating).SCHEDULERULE(evening)", 0, ""},
      {"Root.App3.TIMESCHEDULE(heating).CHANNEL(morning)", 0, "CHANNEL(morning)"},
      {"Root.App3.TIMESCHEDULE(heating).SCHEDULERULE(morning", 0, "SCHEDULERULE(morning"},
      {"Root.App3.TIMESCHEDULE(heating", 0, "TIMESCHEDULE(heating"},
  };
  // FindByPath advances the cursor through each closed step it can match and leaves it on the
  // first step it cannot.
  for (const Case& c : cases) {
    const char* cursor = c.path;
    EXPECT_EQ(ScheduleRule_FindByPath(&cursor), c.rule ? r : -1) << c.path;
    EXPECT_STREQ(cursor, c.rest) << c.path;
  }
}

TEST_F(ScheduleTest, ModbusMappingLocksTheRulesUntilTheScheduleGoes) {
  int sched = schedule();
  int a = rule(sched, weekly("07:00:00", "17:00:00", 31));
  int b = rule(sched, weekly("08:00:00", "09:00:00", 31));
  ASSERT_GT(b, 0);
  // One mapped rule locks the whole schedule: Flags reads 64, and DELETE, the panel's delete and
  // even a NEW rule in that schedule get 29.
  ScheduleRule_AddModbusRef(a);
  EXPECT_EQ(TimeSchedule_IsModbusLocked(sched), 1);
  EXPECT_NE(read("TIMESCHEDULE{i=" + s(sched) + ";Flags;}").find("\"Flags\" : 64"), std::string::npos);
  EXPECT_EQ(codes(write("{DELETE SCHEDULERULE(" + s(b) + ");}")), "29");
  EXPECT_EQ(codes(write("{CMD SCHEDULERULE(" + s(b) + "){Cmd=\"OpMenuDeleteRule\";}}")), "29");
  EXPECT_EQ(rule(sched, weekly("07:00:00", "17:00:00", 31)), -29);
  // The schedule's own DELETE takes every rule along, mapped or not.
  EXPECT_EQ(codes(write("{DELETE TIMESCHEDULE(" + s(sched) + ");}")), "0,0,0");
  EXPECT_EQ(ScheduleRule_Get(a), nullptr);
  EXPECT_EQ(rows("SELECT count(*) FROM SCHEDULERULE"), "0;");
  // A Modbus change is evaluated at the next pass and written back by the next call.
  sched = schedule();
  int c = rule(sched, "Type=5;Activate=1;PeriodTime=60;Duration=10;");
  // A nonzero NextEvalTime shows that SetDuration clears it, forcing an evaluation at the next
  // pass.
  ScheduleRule_Get(c)->NextEvalTime = 12345;
  ASSERT_EQ(ScheduleRule_SetDuration(c, 20), 0);
  EXPECT_EQ(ScheduleRule_Get(c)->NextEvalTime, 0);
  // The new duration reaches the row only through UpdateValuesToDb, which here returns 1 and
  // clears the rule's ChangeBits.
  EXPECT_EQ(ScheduleRule_UpdateValuesToDb(1000), 1);
  EXPECT_EQ(rows("SELECT Duration FROM SCHEDULERULE WHERE i = " + s(c)), "20;");
  EXPECT_EQ(ScheduleRule_Get(c)->ChangeBits, 0u);
  // Activate set this way likewise waits for TimeSchedule_UpdateAll's sibling,
  // TimeSchedule_UpdateValuesToDb, to reach the row.
  ASSERT_EQ(TimeSchedule_SetActivate(sched, 1), 0);
  TimeSchedule_UpdateValuesToDb(1000);
  EXPECT_EQ(rows("SELECT Activate FROM TIMESCHEDULE WHERE i = " + s(sched)), "1;");
}

TEST_F(ScheduleTest, ScheduleRequestsNamesAndAccess) {
  // Indices are handed out from 1, and slot 4 is given the name the default for index 4 would be.
  for (int i = 0; i < 3; i++) ASSERT_EQ(schedule("Identifier=\"x" + s(i) + "\";"), i + 1);
  ASSERT_EQ(schedule("Identifier=\"Sched4\";"), 4);
  ASSERT_EQ(codes(write("{DELETE TIMESCHEDULE(3);}")), "0");
  // Slot 3 is free again, and its default name is unique within the application.
  EXPECT_EQ(schedule(), 3);
  EXPECT_STREQ(TimeSchedule_Get(3)->Identifier, "Sched3");
  ASSERT_EQ(codes(write("{DELETE TIMESCHEDULE(3);}")), "0");
  // With Sched3 taken by schedule 4, the new default gets a suffix: Sched3_0.
  ASSERT_EQ(codes(write("{EDIT TIMESCHEDULE(4){Identifier=\"Sched3\";}}")), "0");
  EXPECT_EQ(schedule(), 3);
  EXPECT_STREQ(TimeSchedule_Get(3)->Identifier, "Sched3_0");
  struct Case {
    std::string text, codes;
  } cases[] = {
      {"{NEW TIMESCHEDULE{Activate=1;}}", "7"},
      {"{NEW TIMESCHEDULE{AppIndex=9;}}", "2"},
      {"{EDIT TIMESCHEDULE(1){AppIndex=3;}}", "21"},
      {"{EDIT TIMESCHEDULE(1){HolidayIndex=11;}}", "2"},
      {"{EDIT TIMESCHEDULE(1){HolidayIndex=2;}}", "2"},
      {"{EDIT TIMESCHEDULE(1){HolidayIndex=0;Activate=1;}}", "0"},
      {"{EDIT TIMESCHEDULE(1){Status=1;}}", "21"},
      {"{EDIT TIMESCHEDULE(1){Activate=2;}}", "2"},
  };
  // AppIndex is fixed after creation (21); HolidayIndex 11 is out of range and 2 names no loaded
  // list (both 2), while 0 clears it.
  for (const Case& k : cases) EXPECT_EQ(codes(write(k.text)), k.codes) << k.text;
  // An operator of level 50 may neither create nor delete schedules, but an EDIT of Activate
  // passes and reaches the row.
  PBAccess_SetContext(50, 0, "en", "operator");
  EXPECT_EQ(codes(write("{NEW TIMESCHEDULE{AppIndex=3;}}")), "1");
  EXPECT_EQ(codes(write("{DELETE TIMESCHEDULE(1);}")), "1");
  EXPECT_EQ(codes(write("{EDIT TIMESCHEDULE(1){Activate=0;}}")), "0");
  EXPECT_EQ(rows("SELECT Activate FROM TIMESCHEDULE WHERE i = 1"), "0;");
}

namespace {
// One recorded call of the change recorder; the defaulted == lets the whole vector be compared at
// once.
struct Change {
  std::string type, parentType;
  int object, appColumn, parentColumn;
  uint32_t verb;
  bool operator==(const Change&) const = default;
};
std::vector<Change> changes;

// Matches the recorder's signature, ignores the value getter and reports success through *code.
void recordChange(PutRequestItem* item, int* code, const char* typeName, PBValueGetter, int objectIndex,
                  int parentAppColumn, const char* parentTypeName, int parentIndexColumn) {
  changes.push_back({typeName ? typeName : "", parentTypeName ? parentTypeName : "", objectIndex, parentAppColumn,
                     parentIndexColumn, item->Verb});
  *code = 0;
}
}  // namespace

// Rules are logged under their schedule, schedules under their application, cascaded deletes too.
TEST_F(ScheduleTest, WritesReachTheChangeLog) {
  int sc = schedule();
  ASSERT_GT(sc, 0);
  changes.clear();
  // The recorder is installed only around the three writes so the earlier NEW of the schedule is
  // not logged.
  ResourceType_SetChangeRecorder(recordChange);
  int r = rule(sc, weekly("08:00:00", "16:00:00", 31));
  EXPECT_EQ(codes(write("{EDIT TIMESCHEDULE(" + s(sc) + "){Activate=1;}}")), "0");
  EXPECT_EQ(codes(write("{DELETE TIMESCHEDULE(" + s(sc) + ");}")), "0,0");
  ResourceType_SetChangeRecorder(nullptr);
  ASSERT_GT(r, 0);
  // A NEW rule is logged with object 0 and no application column, under its schedule's column.
  const Change rule = {"ScheduleRule", "TimeSchedule", 0, -1, SCHEDULERULE_COL_PARENTSCHEDULE, PB_VERB_NEW};
  const Change sched = {"TimeSchedule", "Application", sc, TIMESCHEDULE_COL_APPINDEX, TIMESCHEDULE_COL_APPINDEX,
                        PB_VERB_EDIT};
  Change ruleGone = rule, schedGone = sched;
  ruleGone.object = r;
  ruleGone.verb = schedGone.verb = PB_VERB_DELETE;
  // The cascaded delete logs the rule before its schedule.
  EXPECT_EQ(changes, (std::vector<Change>{rule, sched, ruleGone, schedGone}));
}

// A Monday-to-Friday rule of 08:00:00-16:00:00; 8 January 2025 is a Wednesday.
TEST_F(ScheduleTest, PerSecondStatusAndLookAhead) {
  int sched = schedule("Activate=1;");
  int on = rule(sched, weekly("08:00:00", "16:00:00", 0x1F));
  ASSERT_GT(on, 0);
  TimeSchedule* ts = TimeSchedule_Get(sched);
  // Runs a whole pass at t and returns the schedule's status and time left.
  auto at = [&](time_t t) {
    TimeSchedule_UpdateAll(t);
    return std::make_pair(ts->Status, static_cast<int64_t>(ts->TimeLeft));
  };
  // Without a script that reads the time left the schedule knows no time left; its rule does.
  EXPECT_EQ(at(local(2025, 1, 8, 7, 59, 0)), std::make_pair(0, int64_t{SCHEDULE_NEVER}));
  EXPECT_EQ(ScheduleRule_Get(on)->TimeLeft, 59);
  EXPECT_EQ(at(local(2025, 1, 8, 7, 59, 30)).first, 0);
  EXPECT_EQ(ScheduleRule_Get(on)->TimeLeft, 29);  // counted down without an evaluation
  // These flags, which a compiled script sets, make the schedule itself report a time left.
  ts->Flags |= TIMESCHEDULE_FLAG_DECLARED | TIMESCHEDULE_FLAG_TIMELEFT;
  struct Step {
    time_t t;
    int status;
    int64_t left;
  } steps[] = {
      {local(2025, 1, 8, 7, 59, 0), 0, 59},
      {local(2025, 1, 8, 7, 59, 59), 0, 0},
      {local(2025, 1, 8, 8, 0, 0), 1, 28800},
      {local(2025, 1, 8, 16, 0, 0), 1, 0},
      {local(2025, 1, 8, 16, 0, 1), 0, 16 * 3600 - 2},
      {local(2025, 1, 10, 16, 0, 1), 0, 64 * 3600 - 2},  // Friday: to Monday 08:00:00
  };
  // The end second belongs to the window (16:00:00 gives 1 with 0 left); at 16:00:01 the next
  // change is Thursday 08:00:00, 57599 seconds away, so 57598 is left.
  for (const Step& k : steps) EXPECT_EQ(at(k.t), std::make_pair(k.status, k.left)) << k.t;
  // An off-rule covering the next Wednesday: the look-ahead on Tuesday at 16:00:01 finds no
  // change on Wednesday and reports Thursday 08:00:00.
  int off = rule(sched, "Type=4;Activate=1;ActiveState=0;StartDate=\"2025-01-15\";StartTime=\"00:00:00\";"
                        "EndDate=\"2025-01-15\";EndTime=\"23:59:59\";");
  ASSERT_GT(off, 0);
  // Tuesday 16:00:01 to Thursday 08:00:00 is 40 hours less a second, less the one second of the
  // count.
  EXPECT_EQ(at(local(2025, 1, 14, 16, 0, 1)), std::make_pair(0, int64_t{40 * 3600 - 2}));
  EXPECT_EQ(at(local(2025, 1, 15, 12, 0, 0)).first, 0);
  // The rules read the state of the real pass, not of the look-ahead.
  EXPECT_EQ(ScheduleRule_Get(off)->Status, 0);
  EXPECT_EQ(ScheduleRule_Get(on)->Status, 1);
  // Inactive: off with no time left known, while its rules are still evaluated.
  ASSERT_EQ(codes(write("{EDIT TIMESCHEDULE(" + s(sched) + "){Activate=0;}}")), "0");
  // The inactive schedule reports off and SCHEDULE_NEVER even though its on-rule is evaluated and
  // is on at Thursday noon.
  EXPECT_EQ(at(local(2025, 1, 16, 12, 0, 0)), std::make_pair(0, int64_t{SCHEDULE_NEVER}));
  EXPECT_EQ(ScheduleRule_Get(on)->Status, 1);
}

TEST_F(ScheduleTest, LookAheadGivesUpAfterItsSteps) {
  int sched = schedule("Activate=1;");
  TimeSchedule* ts = TimeSchedule_Get(sched);
  ts->Flags |= TIMESCHEDULE_FLAG_DECLARED | TIMESCHEDULE_FLAG_TIMELEFT;
  // On one second in two: the state changes every second.
  int blink = rule(sched, "Type=5;Activate=1;PeriodTime=2;Duration=1;");
  ASSERT_GT(blink, 0);
  time_t t0 = 1736000000;
  for (time_t t = t0; t < t0 + 4; t++) {
    TimeSchedule_UpdateAll(t);
    EXPECT_EQ(ts->Status, t % 2 == 0 ? 1 : 0);
    EXPECT_EQ(ts->TimeLeft, 0);
  }
  // Two on-rules whose windows chain: every change point of a rule leaves the state on, so the
  // look-ahead stops after its steps without finding a change.
  ASSERT_EQ(codes(write("{DELETE SCHEDULERULE(" + s(blink) + ");}")), "0");
  // Windows of seconds 0-9 and 10-19 of each 20-second period chain, so the state never goes off
  // and SCHEDULE_NEVER is reported.
  rule(sched, "Type=5;Activate=1;PeriodTime=20;Duration=10;Delay=0;");
  rule(sched, "Type=5;Activate=1;PeriodTime=20;Duration=10;Delay=10;");
  TimeSchedule_UpdateAll(t0);
  EXPECT_EQ(ts->Status, 1);
  EXPECT_EQ(ts->TimeLeft, SCHEDULE_NEVER);
}

int64_t scheduleTest_WallShiftNs = 0;
// Shifts only the wall clock by scheduleTest_WallShiftNs; other clocks pass through unchanged.
int scheduleTest_Clock(clockid_t id, struct timespec* t) {
  int rc = clock_gettime(id, t);
  if (id == CLOCK_REALTIME) TimeUtil_AddSeconds(t, static_cast<double>(scheduleTest_WallShiftNs) / 1e9);
  return rc;
}
time_t scheduleTest_Tick = 0;
time_t scheduleTest_TickSource() { return scheduleTest_Tick; }

// A wall clock set back re-evaluates every rule at once; a small correction does not.
TEST_F(ScheduleTest, ClockSetBackReevaluatesEveryRule) {
  int sched = schedule("Activate=1;");
  int r = rule(sched, "Type=5;Activate=1;PeriodTime=3600;Duration=60;");
  TimeUtil_SetClock(scheduleTest_Clock);
  TimeSchedule_SetTickSource(scheduleTest_TickSource);
  // 1000 seconds past an hour boundary is outside the rule's first-minute window, so the next
  // evaluation is at the next hour, 2600 seconds on.
  scheduleTest_Tick = 1736000000 - 1736000000 % 3600 + 1000;  // outside the first minute
  TimeSchedule_Update();  // the first call always re-evaluates
  ScheduleRule* rr = ScheduleRule_Get(r);
  EXPECT_EQ(rr->Status, 0);
  int32_t next = rr->NextEvalTime;
  EXPECT_EQ(next, scheduleTest_Tick + 2600);
  // A half-second wall-clock correction with a one-second tick leaves NextEvalTime as it was.
  scheduleTest_WallShiftNs = 500000000;  // half a second
  scheduleTest_Tick += 1;
  TimeSchedule_Update();
  EXPECT_EQ(rr->NextEvalTime, next);
  scheduleTest_WallShiftNs = -3600LL * 1000000000;
  // The tick lands 10 seconds into the previous hour's window: the window ends after second 59, so
  // 60-10-1 = 49 are left.
  scheduleTest_Tick = scheduleTest_Tick - 3600 - 1001 + 10;  // now inside the window of the hour before
  TimeSchedule_Update();
  EXPECT_EQ(rr->Status, 1);
  EXPECT_EQ(rr->TimeLeft, 49);
  TimeSchedule_SetTickSource(nullptr);
}

TEST_F(ScheduleTest, HolidayListsFromFiles) {
  std::string item = "{\"Name\": \"New Year\", \"Date\": \"2025-01-01\", \"Weekday\": 7}";
  struct Case {
    std::string items;
    int result;
  } cases[] = {
      {item, 1},
      {"{\"Name\": \"x\", \"Date\": \"2025-01-01\"}", -1},
      {"{\"Name\": \"x\", \"Date\": \"2025-01-01\", \"Weekday\": 0}", -1},
      {"{\"Name\": \"x\", \"Date\": \"2025-01-01\", \"Weekday\": 8}", -1},
      {"{\"Name\": \"x\", \"Date\": \"2025-1-1\", \"Weekday\": 7}", -1},
      {"{\"Name\": \"x\", \"Date\": \"2025-01-01\", \"Weekday\": 7, \"Comment\": \"y\"}", -1},
      {"{\"Name\": \"x\", \"Name\": \"x\", \"Date\": \"2025-01-01\", \"Weekday\": 7}", -1},
      {item + ",{\"Name\": \"x\"}", -1},
      {"", -1},
  };
  // List 1 is deleted after each case so every parse is offered index 1 again; a missing or
  // out-of-range Weekday (1 to 7), an unpadded date, an extra or repeated key, an incomplete item
  // or an empty list all give -1.
  for (const Case& k : cases) {
    EXPECT_EQ(Holiday_ParseFile(holidayFile("check.json", k.items).c_str(), 5, 1, 1), k.result) << k.items;
    Holiday_Delete(1);
  }
  // A file name of 32 characters before .json is refused with -5.
  EXPECT_EQ(Holiday_ParseFile(holidayFile("a-name-of-thirty-two-characters2.json", item).c_str(), 5, 1, 1), -5);
  ASSERT_EQ(Holiday_ParseFile(holidayFile("holidays-2025.json", item).c_str(), 5, 1, 1), 1);
  // Lists are found by file name without the extension, and parsing the same file again gives -2.
  EXPECT_EQ(Holiday_FindByFileName("holidays-2025"), 1);
  EXPECT_EQ(Holiday_ParseFile(holidayFile("holidays-2025.json", item).c_str(), 5, 1, 1), -2);
  EXPECT_EQ(Holiday_ParseFile(holidayFile("holidays-2025.json", item).c_str(), 6, 1, 0), -5);
  for (int i = 2; i <= 10; i++)
    ASSERT_EQ(Holiday_ParseFile(holidayFile("h" + s(i) + ".json", item).c_str(), 5 + i, 1, 1), i);
  // With lists 1 to 10 in use an eleventh gives -4.
  EXPECT_EQ(Holiday_ParseFile(holidayFile("h11.json", item).c_str(), 20, 1, 1), -4);
  // Items read back with their index, and Weekday comes back as a string.
  EXPECT_NE(read("HOLIDAY{i=1;Name;ItemCount;Items;}")
                .find("\"Items\" : [{\"i\" : 1,\"Name\" : \"New Year\",\"Date\" : \"2025-01-01\",\"Weekday\" : \"7\"}]"),
            std::string::npos)
      << read("HOLIDAY{i=1;Items;}");

  // New Year 2025 is a Wednesday that counts as a Sunday; the item does not apply in 2026.
  int sched = schedule("Activate=1;HolidayIndex=1;");
  int r = rule(sched, weekly("07:00:00", "17:00:00", 0x1F));
  ASSERT_GT(r, 0);
  // Weekday 7 makes this Wednesday count as a Sunday, so the Monday-to-Friday rule is off, with 19
  // hours less a second to Thursday 07:00:00.
  TimeSchedule_UpdateAll(local(2025, 1, 1, 12, 0, 0));
  EXPECT_EQ(TimeSchedule_Get(sched)->Status, 0);
  EXPECT_EQ(ScheduleRule_Get(r)->TimeLeft, 19 * 3600 - 1);  // to Thursday 07:00:00
  // The dated item does not match 2026, so its 1 January is a plain Thursday and the rule is on.
  TimeSchedule_UpdateAll(local(2026, 1, 1, 12, 0, 0));
  EXPECT_EQ(TimeSchedule_Get(sched)->Status, 1);
  // List 1 is used by the schedule (25), list 2 by nothing (0); Name is read-only (21).
  EXPECT_EQ(codes(write("{DELETE HOLIDAY(1);}")), "25");
  EXPECT_EQ(codes(write("{DELETE HOLIDAY(2);}")), "0");
  EXPECT_EQ(codes(write("{EDIT HOLIDAY(1){Name=\"x\";}}")), "21");
  // A list of level 100 is not lowered by an operator; its own level may change it.
  ASSERT_EQ(codes(write("{EDIT HOLIDAY(1){AccessLevel=100;}}")), "0");
  PBAccess_SetContext(50, 0, "en", "operator");
  EXPECT_EQ(codes(write("{EDIT HOLIDAY(1){AccessLevel=50;}}")), "1");
  PBAccess_SetContext(100, 0, "en", "tester");
  EXPECT_EQ(codes(write("{EDIT HOLIDAY(1){AccessLevel=50;}}")), "0");
  // A NEW HOLIDAY is refused with 1 even at level 100.
  EXPECT_EQ(codes(write("{NEW HOLIDAY{AccessLevel=50;}}")), "1");
  // The test command reports what the parse gave (no such file here).
  EXPECT_EQ(codes(write("{CMD HOLIDAY(0){Cmd=\"TEST_PARSEFILE\";}}")), "3");
  EXPECT_EQ(codes(write("{CMD HOLIDAY(3){Cmd=\"TEST_DELETE\";}}")), "0");
  EXPECT_EQ(Holiday_Get(3), nullptr);
  // Only the test commands may name list 0; every other item needs a list that is there.
  for (const char* text : {"{CMD HOLIDAY(3){Cmd=\"TEST_DELETE\";}}", "{DELETE HOLIDAY(3);}",
                           "{EDIT HOLIDAY(0){AccessLevel=50;}}", "{EDIT HOLIDAY(11){AccessLevel=50;}}"})
    EXPECT_EQ(codes(write(text)), "5") << text;
}

// Holiday lists are rebuilt from their files, not carried by backups: the choice is left behind.
TEST_F(ScheduleTest, BackupLeavesTheHolidayListBehind) {
  ASSERT_EQ(Holiday_ParseFile(holidayFile("h.json", "{\"Name\": \"a\", \"Date\": \"2025-01-01\", \"Weekday\": 7}").c_str(),
                              5, 1, 1),
            1);
  int sched = schedule("HolidayIndex=1;Identifier=\"office\";");
  ASSERT_GT(sched, 0);
  // The buffer is filled with 'X' so only what BackupPrint wrote up to its terminator is read
  // back.
  std::string buf(16384, 'X');
  int length = -1;
  ResourceType_BackupPrint(&TimeSchedule_Type, sched, static_cast<int>(buf.size()), buf.data(), &length);
  std::string text = buf.c_str();
  // The backup carries HolidayIndex=0 although the schedule uses list 1.
  EXPECT_NE(text.find("HolidayIndex=0;"), std::string::npos) << text;
  EXPECT_NE(text.find("Identifier=\"office\";"), std::string::npos) << text;
}

TEST_F(ScheduleTest, ScriptDeclaresAndReadsSchedules) {
  if (!TestScript_KindsAreReal()) GTEST_SKIP() << "script kinds filled by another suite of this program";
  std::string messages;
  int result = 0;
  const std::string text =
      "APPLICATION T\nCALENDARS\n office;\nCHANNELS\n on;\n left;\n left2;\nROUTINE R\nBEGIN\n on <- office;\n"
      " left <- office.TIMELEFT;\n left2 <- TIMELEFT(office);\nEND;\nEND APPLICATION;\n";
  // The same text fails with the fourth argument 0, with a message asking for a calendar
  // declaration, and compiles with 1, which also creates the declared schedule, inactive and with
  // both flags.
  AppScript* none = TestScript_Compile(text, 3, 0, &result, &messages);
  EXPECT_NE(result, 1);
  EXPECT_NE(messages.find("Expected a Calendar identifier declaration."), std::string::npos) << messages;
  AppScript_Destroy(none);
  AppScript* script = TestScript_Compile(text, 3, 1, &result, &messages);
  ASSERT_EQ(result, 1) << messages;
  int sched = TimeSchedule_FindByIdentifier("office", 3);
  ASSERT_GT(sched, 0);
  TimeSchedule* ts = TimeSchedule_Get(sched);
  EXPECT_EQ(ts->Activate, 0);
  EXPECT_EQ(ts->Flags & (TIMESCHEDULE_FLAG_DECLARED | TIMESCHEDULE_FLAG_TIMELEFT),
            TIMESCHEDULE_FLAG_DECLARED | TIMESCHEDULE_FLAG_TIMELEFT);
  ASSERT_EQ(codes(write("{EDIT TIMESCHEDULE(" + s(sched) + "){Activate=1;}}")), "0");
  rule(sched, weekly("08:00:00", "16:00:00", 0x1F));
  TimeSchedule_UpdateAll(local(2025, 1, 8, 7, 59, 0));
  ASSERT_NE(AppScript_Run(script, 0), 0);
  EXPECT_EQ(Channel_Get(Channel_FindByIdentifier("on", 3))->Value, 0);
  // Both the member form and the function form of TIMELEFT read the schedule's 59 seconds.
  EXPECT_EQ(Channel_Get(Channel_FindByIdentifier("left", 3))->Value, 59);
  EXPECT_EQ(Channel_Get(Channel_FindByIdentifier("left2", 3))->Value, 59);
  TimeSchedule_UpdateAll(local(2025, 1, 8, 8, 0, 0));
  ASSERT_NE(AppScript_Run(script, 0), 0);
  EXPECT_EQ(Channel_Get(Channel_FindByIdentifier("on", 3))->Value, 1);
  // Refused as a whole: the rules stay with their schedule.
  EXPECT_EQ(codes(write("{DELETE TIMESCHEDULE(" + s(sched) + ");}")), "25,25");
  EXPECT_EQ(rows("SELECT count(*) FROM SCHEDULERULE"), "1;");
  AppScript_Destroy(script);
  // Only after the script is destroyed and the flags are reset does the delete go through.
  TimeSchedule_ResetDeclaredFlags(3);
  EXPECT_EQ(codes(write("{DELETE TIMESCHEDULE(" + s(sched) + ");}")), "0,0");

  // TIMELEFT without parentheses does not compile.
  AppScript* bad = TestScript_Compile("APPLICATION T\nCALENDARS\n c;\nCHANNELS\n x;\nROUTINE R\nBEGIN\n"
                                      " x <- TIMELEFT c;\nEND;\nEND APPLICATION;\n",
                                      3, 1, &result, &messages);
  EXPECT_NE(result, 1);
  AppScript_Destroy(bad);
}

// After a restart a schedule has what its row holds, the name too, which replies read from the row
// but the operator panel from memory.
TEST_F(ScheduleTest, RestartLoadsTheRowNameIncluded) {
  int s = schedule("Identifier=\"heat\";Name=\"Heating\";AllowModbus=1;AccessLevel=60;");
  ASSERT_GT(s, 0);
  // Initialising the type again and loading its table stands in for a restart; at least one row
  // must load.
  TimeSchedule_Init();
  ASSERT_GE(ResourceType_InitData(&TimeSchedule_Type), 1);
  const TimeSchedule* t = TimeSchedule_Get(s);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->Identifier, "heat");
  EXPECT_STREQ(t->Name, "Heating");
  EXPECT_EQ(t->AppIndex, 3);
  EXPECT_EQ(t->AllowModbus, 1);
  EXPECT_EQ(t->AccessLevel, 60);
}

TEST_F(ScheduleTest, CalendarDatesAndSettings) {
  int d = create("{NEW CALENDARDATE{Name=\"Xmas\";Date=\"2024-12-24\";Type=8;}}");
  ASSERT_EQ(d, 1);
  {
    // A RESTORE of calendar date 1 is refused by the index check with an error in the reply.
    std::string r = write("{RESTORE CALENDARDATE(1){Name=\"y\";}}");
    EXPECT_NE(r.find("error"), std::string::npos) << r;  // the index check refuses it
  }
  PBAccess_SetContext(50, 0, "en", "operator");
  EXPECT_EQ(codes(write("{NEW CALENDARDATE{Name=\"x\";}}")), "1");
  EXPECT_EQ(codes(write("{DELETE CALENDARDATE(1);}")), "1");
  // The operator may edit a date but not create or delete one, and the date text is stored as
  // given.
  EXPECT_EQ(codes(write("{EDIT CALENDARDATE(1){Date=\"2024-12-2x\";}}")), "0");
  EXPECT_EQ(rows("SELECT Name, Date, Type FROM CALENDARDATE"), "Xmas|2024-12-2x|8;");
  PBAccess_SetContext(100, 0, "en", "tester");
  for (int i = 2; i <= 128; i++) ASSERT_EQ(create("{NEW CALENDARDATE{Name=\"d\";}}"), i);
  // 128 dates fill the table; the next NEW gives 4.
  EXPECT_EQ(codes(write("{NEW CALENDARDATE{Name=\"full\";}}")), "4");
  EXPECT_EQ(rows("SELECT count(*) FROM CALENDARDATE"), "128;");

  // One settings row with default values exists from the start.
  EXPECT_EQ(rows("SELECT i, Options, AccessLevel FROM CALENDARRES"), "1|0|50;");
  struct Case {
    std::string text, codes;
  } cases[] = {
      {"{EDIT CALENDARRES(1){Day8Name \"Bridge\";DAY8NAME{\"en\"=\"Bridge\";}}}", "2"},
      {"{EDIT CALENDARRES(1){Day8Name \"Bridge\";DAY9NAME{\"en\"=\"Holiday\";}Options=3;}}", "0"},
      {"{NEW CALENDARRES{Options=1;}}", "1"},
      {"{DELETE CALENDARRES(1);}", "1"},
  };
  // Day8Name given both as a value and as a translation block is refused with 2; settings cannot
  // be created or deleted (1).
  for (const Case& k : cases) {
    std::string r = write(k.text);
    EXPECT_EQ(codes(r), k.codes) << k.text << r;
  }
  std::string reply = read("CALENDARRES{i=1;Options;Day8Name;Day9Name;}");
  EXPECT_NE(reply.find("\"Day8Name\" : \"Bridge\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"Options\" : 3"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"Day9Name\" : \""), std::string::npos) << reply;
}

}  // namespace
