// Local-time date arithmetic of the schedule rules, and the one reference time that every rule
// evaluation treats as now. Conversions go through mktime/localtime_r under the process's time
// zone, so its daylight-saving rules apply throughout.
//
// The reference time is set and read only on the application-motor thread, immediately before
// each evaluation that depends on it; it is not guarded.
#pragma once

#include <cstdint>
#include <ctime>

struct Calendar_DateTime {
  uint16_t year;    // full year
  uint8_t month;    // 1..12
  uint8_t day;      // 1..31; out-of-range days normalise into the next month
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  int32_t isDst;    // as tm_isdst: the hint handed to mktime; -1 lets it decide
};

void Calendar_SetTime(time_t t);  // -1: unset
time_t Calendar_GetTime();
int Calendar_DateNow(Calendar_DateTime* date);
int Calendar_ToTm(const Calendar_DateTime* date, struct tm* out);
int Calendar_FromTm(const struct tm* in, Calendar_DateTime* date);
time_t Calendar_ToTime(const Calendar_DateTime* date);
int Calendar_DateFromString(const char* dateStr, const char* timeStr, Calendar_DateTime* date);
int Calendar_Duration(const Calendar_DateTime* startTime, const Calendar_DateTime* stopTime);
int Calendar_SecondsUntil(const Calendar_DateTime* date);
int Calendar_GetWeekday(const Calendar_DateTime* date);  // 1 Monday .. 7 Sunday, -1
int Calendar_DaysInMonth(const Calendar_DateTime* date);
int Calendar_AddDays(Calendar_DateTime* date, int days);
int Calendar_AddMonth(Calendar_DateTime* date);  // 0, -2 when the day overflowed into the month after, -1
int Calendar_AddYear(Calendar_DateTime* date);   // 0, -2 for 29 February into a common year, -1
// The daylight-saving state of the record's local date and time, found by converting it with its
// present hint and breaking the result down again; the record is otherwise left as it is.
void Calendar_RecomputeDst(Calendar_DateTime* date);
