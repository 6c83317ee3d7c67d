/*
 * Checks the calendar helpers with TZ set to Europe/Stockholm, so daylight-saving changes fall on
 * known dates. The fixture saves TZ, sets it, calls tzset, and in teardown restores or unsets it
 * and resets the clock with Calendar_SetTime. The tests cover month and year overflow, days added
 * across both daylight-saving changes, weekdays, real durations, the current time from a set or
 * failing clock, and parsing.
 */
#include "Calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "LogCapture.h"

namespace {

// Local time of Stockholm: daylight-saving time from the last Sunday of March 02:00 to the last
// Sunday of October 03:00.
class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTz = tz ? tz : "";
    // Presence is kept apart from the value, so a TZ that was unset is unset again rather than set
    // to an empty string.
    hadTz = tz != nullptr;
    setenv("TZ", "Europe/Stockholm", 1);
    // tzset makes the C library read the changed TZ before any conversion.
    tzset();
  }
  void TearDown() override {
    if (hadTz)
      setenv("TZ", savedTz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    Calendar_SetTime(0);
  }
  static Calendar_DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    // Fields in order year, month, day, hour, minute, second, then isDst at -1 for every date
    // built here.
    Calendar_DateTime c{static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
                        static_cast<uint8_t>(h), static_cast<uint8_t>(mi), static_cast<uint8_t>(s), -1};
    return c;
  }
  static std::string text(const Calendar_DateTime& c) {
    char b[40];
    snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return b;
  }
  std::string savedTz;
  bool hadTz = false;
};

// A target day the month lacks gives -2 and midnight of the first day of the next month: 31
// January becomes 31 February, which is 1 March 00:00.
TEST_F(CalendarTest, AddMonthAndAddYearOverflowIntoTheMonthAfter) {
  struct Case {
    Calendar_DateTime from;
    bool year;
    std::string to;
    int result;
  } cases[] = {
      {at(2025, 1, 31, 10, 20, 30), false, "2025-03-01 00:00:00", -2},
      {at(2025, 1, 30, 10), false, "2025-03-01 00:00:00", -2},
      {at(2024, 1, 30, 10), false, "2024-03-01 00:00:00", -2},  // leap year: February has 29
      {at(2025, 1, 28, 10, 5), false, "2025-02-28 10:05:00", 0},
      {at(2025, 3, 31, 9), false, "2025-05-01 00:00:00", -2},
      {at(2025, 12, 15, 8), false, "2026-01-15 08:00:00", 0},
      {at(2025, 3, 15, 12), false, "2025-04-15 12:00:00", 0},  // across the spring change
      {at(2024, 2, 29, 12), true, "2025-03-01 00:00:00", -2},
      {at(2025, 2, 28, 12), true, "2026-02-28 12:00:00", 0},
  };
  for (Case& k : cases) {
    Calendar_DateTime c = k.from;
    int rc = k.year ? Calendar_AddYear(&c) : Calendar_AddMonth(&c);
    EXPECT_EQ(rc, k.result) << text(k.from);
    EXPECT_EQ(text(c), k.to) << text(k.from);
  }
}

// A local day is 23 hours long in spring and 25 in autumn; the time of day stays.
TEST_F(CalendarTest, AddDaysKeepsTheTimeOfDayAcrossBothChanges) {
  struct Case {
    Calendar_DateTime from;
    std::string to;
    int realHours;
  } cases[] = {
      {at(2025, 3, 29, 12), "2025-03-30 12:00:00", 23},
      {at(2025, 10, 25, 12), "2025-10-26 12:00:00", 25},
      {at(2025, 6, 1, 12), "2025-06-02 12:00:00", 24},
  };
  for (Case& k : cases) {
    Calendar_DateTime c = k.from;
    ASSERT_EQ(Calendar_AddDays(&c, 1), 0);
    EXPECT_EQ(text(c), k.to);
    // Real elapsed seconds: 23 × 3600 = 82800 across the spring change.
    EXPECT_EQ(Calendar_Duration(&k.from, &c), k.realHours * 3600) << k.to;
  }
}

TEST_F(CalendarTest, WeekdaysDurationsAndNow) {
  Calendar_DateTime sunday = at(2025, 1, 5), monday = at(2025, 1, 6), wednesday = at(2025, 1, 1);
  // Numbering runs from Monday as 1 to Sunday as 7; 1 January 2025 is a Wednesday.
  EXPECT_EQ(Calendar_GetWeekday(&sunday), 7);
  EXPECT_EQ(Calendar_GetWeekday(&monday), 1);
  EXPECT_EQ(Calendar_GetWeekday(&wednesday), 3);
  EXPECT_EQ(Calendar_GetWeekday(nullptr), -1);
  // Day 31 of April counts as 1 May.
  Calendar_DateTime april31 = at(2025, 4, 31), may2 = at(2025, 5, 2);
  // One day, 86400 seconds, from 1 May to 2 May.
  EXPECT_EQ(Calendar_Duration(&april31, &may2), 86400);
  Calendar_DateTime feb = at(2024, 2, 10);
  EXPECT_EQ(Calendar_DaysInMonth(&feb), 29);

  Calendar_DateTime now{};
  // In winter Stockholm is one hour ahead of UTC.
  Calendar_SetTime(0);  // the epoch is 01:00 in Stockholm
  ASSERT_EQ(Calendar_DateNow(&now), 0);
  EXPECT_EQ(text(now), "1970-01-01 01:00:00");
  Calendar_DateTime later = at(1970, 1, 1, 1, 0, 10);
  // Measured against the set clock: 01:00:10 minus 01:00:00.
  EXPECT_EQ(Calendar_SecondsUntil(&later), 10);
  LogCapture log;
  Calendar_SetTime(-1);
  EXPECT_EQ(Calendar_DateNow(&now), -1);
  EXPECT_GT(log.Count("failed to get current time"), 0);

  Calendar_DateTime parsed{};
  ASSERT_EQ(Calendar_DateFromString("2025-07-01", "12:30:00", &parsed), 0);
  EXPECT_EQ(text(parsed), "2025-07-01 12:30:00");
  // 1 July falls in summer time.
  EXPECT_EQ(parsed.isDst, 1);
  EXPECT_EQ(Calendar_DateFromString("2025-07", "x", &parsed), -1);
  EXPECT_GT(log.Count("failed to parse date string"), 0);
}

}  // namespace
