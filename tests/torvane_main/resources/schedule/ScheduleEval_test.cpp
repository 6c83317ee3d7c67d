// Rule evaluation for chosen moments in Stockholm local time, on records made here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "LogCapture.h"
#include "Schedule.h"

namespace {

class ScheduleEvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Stockholm", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

time_t local(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

Calendar_DateTime dt(int y, int mo, int d, int h, int mi, int s) {
  Calendar_DateTime c{static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
                      static_cast<uint8_t>(h),  static_cast<uint8_t>(mi), static_cast<uint8_t>(s), -1};
  return c;
}

ScheduleRule rule(int type, Calendar_DateTime start, Calendar_DateTime end, int weekDays = 0) {
  ScheduleRule r{};
  r.StructID = SCHEDULERULE_STRUCT_ID;
  r.Type = type;
  r.ActiveState = 1;
  r.Activate = 1;
  r.Start = start;
  r.End = end;
  r.WeekDays = weekDays;
  return r;
}

struct Expect {
  time_t now;
  int status;
  int64_t timeLeft;
};

void check(ScheduleRule r, const Expect (&cases)[], size_t n, const char* what) {
  for (size_t k = 0; k < n; k++) {
    Calendar_SetTime(cases[k].now);
    ASSERT_EQ(ScheduleParser_EvaluateRule(&r), 0) << what << " #" << k;
    EXPECT_EQ(r.Status, cases[k].status) << what << " #" << k;
    EXPECT_EQ(r.TimeLeft, cases[k].timeLeft) << what << " #" << k;
  }
}
#define CHECK_RULE(r, cases) check(r, cases, sizeof cases / sizeof cases[0], #r)

constexpr int64_t H = 3600;

TEST_F(ScheduleEvalTest, WeeklyWindowsAtTheirBoundarySeconds) {
  // Monday to Friday 07:00:00-17:00:00; 8 January 2025 is a Wednesday.
  ScheduleRule office = rule(SCHEDULERULE_WEEKLY, dt(0, 0, 0, 7, 0, 0), dt(0, 0, 0, 17, 0, 0), 0x1F);
  const Expect officeCases[] = {
      {local(2025, 1, 8, 6, 59, 59), 0, 0},
      {local(2025, 1, 8, 7, 0, 0), 1, 10 * H},
      {local(2025, 1, 8, 17, 0, 0), 1, 0},
      {local(2025, 1, 8, 17, 0, 1), 0, 14 * H - 1 - 1},
      {local(2025, 1, 10, 18, 0, 0), 0, 61 * H - 1},  // Friday evening: Monday 07:00
      {local(2025, 3, 28, 18, 0, 0), 0, 60 * H - 1},  // the weekend loses the spring hour
      {local(2025, 10, 24, 18, 0, 0), 0, 62 * H - 1},  // and gains the autumn one
  };
  CHECK_RULE(office, officeCases);
  // Only Mondays, after Monday's window: the search stops at the next Monday.
  ScheduleRule monday = rule(SCHEDULERULE_WEEKLY, dt(0, 0, 0, 8, 0, 0), dt(0, 0, 0, 9, 0, 0), 0x01);
  const Expect mondayCases[] = {{local(2025, 1, 6, 10, 0, 0), 0, 7 * 24 * H - 2 * H - 1}};
  CHECK_RULE(monday, mondayCases);
  // A start after the end is never inside; an off-rule gives the inverse state.
  ScheduleRule inverted = rule(SCHEDULERULE_WEEKLY, dt(0, 0, 0, 18, 0, 0), dt(0, 0, 0, 6, 0, 0), 0x7F);
  inverted.ActiveState = 0;
  Calendar_SetTime(local(2025, 1, 8, 23, 0, 0));
  ASSERT_EQ(ScheduleParser_EvaluateRule(&inverted), 0);
  EXPECT_EQ(inverted.Status, 1);
  Calendar_SetTime(local(2025, 1, 9, 3, 0, 0));
  ASSERT_EQ(ScheduleParser_EvaluateRule(&inverted), 0);
  EXPECT_EQ(inverted.Status, 1);
}

TEST_F(ScheduleEvalTest, MonthlyAndYearlyWindowsWrapOverTheirPeriod) {
  // 25th 00:00:00 to 5th 23:59:59, stored with the wrap mark in the end's month.
  ScheduleRule monthly = rule(SCHEDULERULE_MONTHLY, dt(0, 0, 25, 0, 0, 0), dt(0, 1, 5, 23, 59, 59));
  const Expect monthlyCases[] = {
      {local(2025, 2, 3, 12, 0, 0), 1, 2 * 24 * H + 12 * H - 1},
      {local(2025, 2, 10, 12, 0, 0), 0, 14 * 24 * H + 12 * H - 1},
      {local(2025, 2, 27, 12, 0, 0), 1, 6 * 24 * H + 12 * H - 1},  // to 5 March 23:59:59
  };
  CHECK_RULE(monthly, monthlyCases);
  // Day 31: months of 30 days have no window; after 31 January the next window is in March.
  ScheduleRule last = rule(SCHEDULERULE_MONTHLY, dt(0, 0, 31, 0, 0, 0), dt(0, 0, 31, 23, 59, 59));
  const Expect lastCases[] = {
      {local(2025, 1, 31, 12, 0, 0), 1, 12 * H - 1},
      // "31 April" is 1 May, and "31 February" 3 March: windows that the month they fall in
      // never reaches, because there day 31 is its own.
      {local(2025, 4, 30, 12, 0, 0), 0, 12 * H - 1},
      {local(2025, 2, 1, 0, 0, 0), 0, 30 * 24 * H - 1},
      // The window start keeps the daylight-saving flag of now, so across a change the time left
      // is an hour off until the rule is evaluated again at that time.
      {local(2025, 3, 3, 0, 0, 0), 0, 28 * 24 * H - 1},
  };
  CHECK_RULE(last, lastCases);
  ScheduleRule winter = rule(SCHEDULERULE_YEARLY, dt(0, 11, 1, 0, 0, 0), dt(1, 2, 28, 23, 59, 59));
  const Expect winterCases[] = {
      {local(2025, 1, 15, 0, 0, 0), 1, (17 + 28) * 24 * H - 1},
      {local(2025, 12, 15, 0, 0, 0), 1, (17 + 31 + 28) * 24 * H - 1},
      {local(2025, 7, 1, 0, 0, 0), 0, (31 + 31 + 30 + 31) * 24 * H - 1},  // likewise
  };
  CHECK_RULE(winter, winterCases);
  // 29 February falls on 1 March in a common year.
  ScheduleRule leap = rule(SCHEDULERULE_YEARLY, dt(0, 2, 29, 0, 0, 0), dt(0, 2, 29, 23, 59, 59));
  const Expect leapCases[] = {{local(2025, 3, 1, 12, 0, 0), 1, 12 * H - 1}, {local(2024, 3, 1, 12, 0, 0), 0, -1}};
  Calendar_SetTime(leapCases[0].now);
  ASSERT_EQ(ScheduleParser_EvaluateRule(&leap), 0);
  EXPECT_EQ(leap.Status, 1);
  EXPECT_EQ(leap.TimeLeft, 12 * H - 1);
  Calendar_SetTime(leapCases[1].now);
  ASSERT_EQ(ScheduleParser_EvaluateRule(&leap), 0);
  EXPECT_EQ(leap.Status, 0);
}

TEST_F(ScheduleEvalTest, DateAndPeriodicWindows) {
  ScheduleRule date = rule(SCHEDULERULE_DATE, dt(2025, 5, 1, 8, 0, 0), dt(2025, 5, 2, 8, 0, 0));
  const Expect dateCases[] = {
      {local(2025, 5, 1, 7, 0, 0), 0, H - 1},
      {local(2025, 5, 1, 8, 0, 0), 1, 24 * H},
      {local(2025, 5, 2, 8, 0, 0), 1, 0},
      {local(2025, 5, 2, 8, 0, 1), 0, SCHEDULE_NEVER},
  };
  CHECK_RULE(date, dateCases);
  // Anchored in UTC whatever the local zone: on from 01:00:00 to 02:59:59 UTC.
  ScheduleRule periodic = rule(SCHEDULERULE_PERIODICALLY, {}, {});
  periodic.PeriodTime = 86400, periodic.Delay = 3600, periodic.Duration = 7200;
  time_t day = 20000 * 86400LL;
  const Expect periodicCases[] = {
      {day + 1800, 0, 1799},
      {day + 3600, 1, 7199},
      {day + 10799, 1, 0},
      {day + 10800, 0, 86400 + 3600 - 10800 - 1},
  };
  CHECK_RULE(periodic, periodicCases);
}

TEST_F(ScheduleEvalTest, FailuresLeaveTheRuleAsItWas) {
  LogCapture log;
  Calendar_SetTime(local(2025, 1, 8, 12, 0, 0));
  ScheduleRule noDays = rule(SCHEDULERULE_WEEKLY, dt(0, 0, 0, 7, 0, 0), dt(0, 0, 0, 17, 0, 0), 0);
  ScheduleRule noPeriod = rule(SCHEDULERULE_PERIODICALLY, {}, {});
  noPeriod.Duration = 5;
  ScheduleRule noDuration = noPeriod;
  noDuration.PeriodTime = 10, noDuration.Duration = 0;
  ScheduleRule other = rule(6, {}, {});
  for (ScheduleRule* r : {&noDays, &noPeriod, &noDuration, &other}) {
    r->Status = 1;
    r->TimeLeft = 42;
    EXPECT_EQ(ScheduleParser_EvaluateRule(r), -1);
    EXPECT_EQ(r->Status, 1);
    EXPECT_EQ(r->TimeLeft, 42);
  }
  EXPECT_EQ(log.Count("unsupported schedule rule type: 6"), 1);
  Calendar_SetTime(-1);
  ScheduleRule weekly = rule(SCHEDULERULE_WEEKLY, dt(0, 0, 0, 7, 0, 0), dt(0, 0, 0, 17, 0, 0), 0x1F);
  EXPECT_EQ(ScheduleParser_EvaluateRule(&weekly), -1);
  Calendar_SetTime(0);
}

}  // namespace
