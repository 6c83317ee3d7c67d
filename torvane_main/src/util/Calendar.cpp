/*
 * Converts local dates between Calendar_DateTime records, struct tm and time_t, and keeps the
 * reference time that is read as now. Conversions run through mktime and localtime_r, so the
 * process's time zone and daylight-saving rules apply at each step. Month and year stepping return
 * -2 when the day does not exist in the target month.
 */
#include "Calendar.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "TimeUtil.h"

namespace {
// Starts at 0, not the unset value -1, so Calendar_DateNow succeeds before any Calendar_SetTime.
time_t calendarNow = 0;
}

void Calendar_SetTime(time_t t) { calendarNow = t; }
time_t Calendar_GetTime() { return calendarNow; }

int Calendar_ToTm(const Calendar_DateTime* date, struct tm* out) {
  if (!date || !out) return -1;
  memset(out, 0, sizeof *out);
  // Only the tm offsets change values (year from 1900, month from 0); mktime normalises anything
  // out of range later.
  out->tm_year = date->year - 1900;
  out->tm_mon = date->month - 1;
  out->tm_mday = date->day;
  out->tm_hour = date->hour;
  out->tm_min = date->minute;
  out->tm_sec = date->second;
  out->tm_isdst = date->isDst;
  return 0;
}

int Calendar_FromTm(const struct tm* in, Calendar_DateTime* date) {
  if (!in || !date) return -1;
  date->year = static_cast<uint16_t>(in->tm_year + 1900);
  date->month = static_cast<uint8_t>(in->tm_mon + 1);
  date->day = static_cast<uint8_t>(in->tm_mday);
  date->hour = static_cast<uint8_t>(in->tm_hour);
  date->minute = static_cast<uint8_t>(in->tm_min);
  date->second = static_cast<uint8_t>(in->tm_sec);
  date->isDst = in->tm_isdst;
  return 0;
}

int Calendar_DateNow(Calendar_DateTime* date) {
  if (!date) return -1;
  struct tm tm;
  // -1 marks the reference time as unset.
  if (calendarNow == -1 || !localtime_r(&calendarNow, &tm)) {
    TVLOG_ERROR("failed to get current time");
    return -1;
  }
  if (Calendar_FromTm(&tm, date) != 0) {
    TVLOG_ERROR("failed to convert struct tm into Calendar_DateTime");
    return -1;
  }
  return 0;
}

time_t Calendar_ToTime(const Calendar_DateTime* date) {
  struct tm tm;
  if (Calendar_ToTm(date, &tm) != 0) return -1;
  return mktime(&tm);
}

int Calendar_DateFromString(const char* dateStr, const char* timeStr, Calendar_DateTime* date) {
  assert(dateStr != NULL && timeStr != NULL && date != NULL);
  char text[32];
  snprintf(text, sizeof text, "%s %s", dateStr, timeStr);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char* end = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
  if (!end) {
    TVLOG_ERROR("failed to parse date string");
    return -1;
  }
  // -1 lets mktime decide daylight saving; breaking the result down again returns normalised
  // fields and the state that mktime chose.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  struct tm back;
  if (t == -1 || !localtime_r(&t, &back)) {
    TVLOG_ERROR("failed to parse date string");
    return -1;
  }
  return Calendar_FromTm(&back, date);
}

int Calendar_Duration(const Calendar_DateTime* startTime, const Calendar_DateTime* stopTime) {
  assert(startTime != NULL && stopTime != NULL);
  time_t a = Calendar_ToTime(startTime);
  time_t b = Calendar_ToTime(stopTime);
  return static_cast<int>(static_cast<int64_t>(difftime(b, a)));
}

int Calendar_SecondsUntil(const Calendar_DateTime* date) {
  assert(date != NULL);
  Calendar_DateTime now{};
  // Callers that depend on now read it themselves first and stop when that fails.
  (void)Calendar_DateNow(&now);
  return Calendar_Duration(&now, date);
}

int Calendar_GetWeekday(const Calendar_DateTime* date) {
  struct tm tm;
  if (Calendar_ToTm(date, &tm) != 0 || mktime(&tm) == -1) return -1;
  // mktime fills tm_wday; Sunday's 0 becomes 7.
  return tm.tm_wday == 0 ? 7 : tm.tm_wday;
}

int Calendar_DaysInMonth(const Calendar_DateTime* date) {
  if (!date) return -1;
  int days = TimeUtil_DaysInMonth(date->year, date->month);
  return days ? days : -1;
}

void Calendar_RecomputeDst(Calendar_DateTime* date) {
  struct tm tm;
  if (Calendar_ToTm(date, &tm) != 0) return;
  time_t t = mktime(&tm);
  struct tm back;
  if (t != -1 && localtime_r(&t, &back)) date->isDst = back.tm_isdst;
}

// Whole local days: the time of day stays the same across a daylight-saving change (a time in
// the hour skipped in spring comes out one hour off).
int Calendar_AddDays(Calendar_DateTime* date, int days) {
  struct tm tm;
  if (Calendar_ToTm(date, &tm) != 0) return -1;
  time_t t0 = mktime(&tm);
  if (t0 == -1) return -1;
  int dst0 = tm.tm_isdst;
  time_t t1 = t0 + static_cast<time_t>(days) * 86400;
  struct tm out;
  if (!localtime_r(&t1, &out)) {
    TVLOG_ERROR("failed to get current time");
    return -1;
  }
  // Whole 86400-second days shift the wall clock by an hour across a daylight-saving change, and
  // this step undoes it: 10:00 summer time plus one day over the autumn change gives 09:00, and
  // adding 3600 gives 10:00.
  if (out.tm_isdst != dst0) {
    t1 += dst0 > 0 ? 3600 : -3600;
    if (!localtime_r(&t1, &out)) {
      TVLOG_ERROR("failed to get current time");
      return -1;
    }
  }
  return Calendar_FromTm(&out, date);
}

int Calendar_AddMonth(Calendar_DateTime* date) {
  if (!date) return -1;
  int year = date->year, month = date->month;
  int nextYear = month == 12 ? year + 1 : year;
  int nextMonth = month == 12 ? 1 : month + 1;
  int thisDays = TimeUtil_DaysInMonth(year, month);
  int nextDays = TimeUtil_DaysInMonth(nextYear, nextMonth);
  if (!thisDays || !nextDays) return -1;
  // A day the next month lacks moves to midnight on the first of the month after: 31 January in a
  // common year adds 31 - 31 + 28 + 1 = 29 days, reaching 1 March, and returns -2.
  if (date->day > nextDays) {
    date->hour = date->minute = date->second = 0;
    if (Calendar_AddDays(date, thisDays - date->day + nextDays + 1) != 0) return -1;
    return -2;
  }
  // Adding this month's length keeps the day: 15 January + 31 days = 15 February.
  return Calendar_AddDays(date, thisDays);
}

int Calendar_AddYear(Calendar_DateTime* date) {
  if (!date) return -1;
  date->year++;
  // 29 February becomes 1 March of the new year at midnight; isDst is not refreshed in either
  // outcome.
  if (date->month == 2 && date->day >= 29) {
    date->month = 3;
    date->day = 1;
    date->hour = date->minute = date->second = 0;
    return -2;
  }
  return 0;
}
