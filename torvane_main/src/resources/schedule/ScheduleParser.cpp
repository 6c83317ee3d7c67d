// Whether the calendar module's reference time lies inside a rule's window, and for how many
// further seconds that stays so. TimeLeft counts the whole seconds after now during which the
// state found now is unchanged: the state changes at now + TimeLeft + 1. Calendar windows hold
// both their start and their end second; periodic windows hold their first second but not the
// one at which they end.
#include <cstdint>

#include "Holiday.h"
#include "Log.h"
#include "Schedule.h"

namespace {

void scheduleParser_Outside(ScheduleRule* r, const Calendar_DateTime* start) {
  r->Status = 1 - r->ActiveState;
  r->TimeLeft = Calendar_SecondsUntil(start) - 1;
}

void scheduleParser_Inside(ScheduleRule* r, const Calendar_DateTime* end) {
  r->Status = r->ActiveState;
  r->TimeLeft = Calendar_SecondsUntil(end);
}

void scheduleParser_Decide(ScheduleRule* r, const Calendar_DateTime* start, const Calendar_DateTime* end) {
  if (Calendar_SecondsUntil(start) > 0 || Calendar_SecondsUntil(end) < 0)
    scheduleParser_Outside(r, start);
  else
    scheduleParser_Inside(r, end);
}

void scheduleParser_SetTimeOfDay(Calendar_DateTime* d, const Calendar_DateTime& from) {
  d->hour = from.hour;
  d->minute = from.minute;
  d->second = from.second;
}

// The first window from today on whose end has not passed and whose day type is selected; after
// seven steps without one the dates stay a week on.
void scheduleParser_FindWeeklyWindow(const ScheduleRule* r, Calendar_DateTime* start, Calendar_DateTime* end) {
  int list = TimeSchedule_GetHolidayIndex(r->ParentSchedule);
  for (int step = 0; step < 7; step++) {
    int w = Calendar_GetWeekday(start);
    if (w < 0) continue;
    int dayType = Holiday_GetDayType(list, start, w);
    if (Calendar_SecondsUntil(end) >= 0 && ScheduleParser_IsDayTypeSelected(r->WeekDays, dayType)) return;
    Calendar_AddDays(start, 1);
    Calendar_AddDays(end, 1);
  }
}

// Monthly and yearly windows: this period's window, or the next one when this one has ended; a
// window that wraps over the period's end and has not ended yet began at the period's start.
int scheduleParser_EvaluateRecurring(ScheduleRule* r, bool yearly) {
  Calendar_DateTime start{}, end{};
  if (Calendar_DateNow(&start) != 0 || Calendar_DateNow(&end) != 0) return -1;
  if (yearly) {
    start.month = r->Start.month;
    end.month = r->End.month;
  }
  start.day = r->Start.day;
  end.day = r->End.day;
  scheduleParser_SetTimeOfDay(&start, r->Start);
  scheduleParser_SetTimeOfDay(&end, r->End);
  if (Calendar_SecondsUntil(&end) < 0) {
    if (Calendar_Duration(&start, &end) >= 0) yearly ? Calendar_AddYear(&start) : Calendar_AddMonth(&start);
    yearly ? Calendar_AddYear(&end) : Calendar_AddMonth(&end);
  } else if (Calendar_Duration(&start, &end) < 0) {
    if (yearly) start.month = 1;
    start.day = 1;
    start.hour = start.minute = start.second = 0;
  }
  scheduleParser_Decide(r, &start, &end);
  return 0;
}

}  // namespace

int ScheduleParser_IsDayTypeSelected(int weekDays, int dayType) {
  return dayType >= 1 && dayType <= 31 && (weekDays >> (dayType - 1)) & 1;
}

int ScheduleParser_EvaluateWeekly(ScheduleRule* r) {
  Calendar_DateTime start{}, end{};
  if (Calendar_DateNow(&start) != 0 || Calendar_DateNow(&end) != 0 || r->WeekDays == 0) return -1;
  scheduleParser_SetTimeOfDay(&start, r->Start);
  scheduleParser_SetTimeOfDay(&end, r->End);
  scheduleParser_FindWeeklyWindow(r, &start, &end);
  scheduleParser_Decide(r, &start, &end);
  return 0;
}

int ScheduleParser_EvaluateMonthly(ScheduleRule* r) { return scheduleParser_EvaluateRecurring(r, false); }
int ScheduleParser_EvaluateYearly(ScheduleRule* r) { return scheduleParser_EvaluateRecurring(r, true); }

int ScheduleParser_EvaluateDate(ScheduleRule* r) {
  if (Calendar_SecondsUntil(&r->Start) >= 1) {
    scheduleParser_Outside(r, &r->Start);
  } else if (Calendar_SecondsUntil(&r->End) < 0) {
    r->Status = 1 - r->ActiveState;
    r->TimeLeft = SCHEDULE_NEVER;
  } else {
    scheduleParser_Inside(r, &r->End);
  }
  return 0;
}

// Anchored at the epoch in UTC, not at local midnight.
int ScheduleParser_EvaluatePeriodic(ScheduleRule* r) {
  Calendar_DateTime now{};
  if (Calendar_DateNow(&now) != 0 || r->PeriodTime == 0 || r->Duration == 0) return -1;
  time_t n = Calendar_ToTime(&now);
  if (n < 0) return -1;
  uint32_t period = static_cast<uint32_t>(r->PeriodTime), delay = static_cast<uint32_t>(r->Delay),
           duration = static_cast<uint32_t>(r->Duration);
  uint32_t pos = static_cast<uint32_t>(static_cast<uint64_t>(n) % period);
  if (pos < delay) {
    r->Status = 1 - r->ActiveState;
    r->TimeLeft = static_cast<int32_t>(delay - pos - 1);
  } else if (pos < delay + duration) {
    r->Status = r->ActiveState;
    r->TimeLeft = static_cast<int32_t>(delay + duration - pos - 1);
  } else {
    r->Status = 1 - r->ActiveState;
    r->TimeLeft = static_cast<int32_t>(period + delay - pos - 1);
  }
  return 0;
}

int ScheduleParser_EvaluateRule(ScheduleRule* r) {
  if (!r) {
    TVLOG_ERROR("invalid arguments");
    return -1;
  }
  switch (r->Type) {
    case SCHEDULERULE_WEEKLY: return ScheduleParser_EvaluateWeekly(r);
    case SCHEDULERULE_MONTHLY: return ScheduleParser_EvaluateMonthly(r);
    case SCHEDULERULE_YEARLY: return ScheduleParser_EvaluateYearly(r);
    case SCHEDULERULE_DATE: return ScheduleParser_EvaluateDate(r);
    case SCHEDULERULE_PERIODICALLY: return ScheduleParser_EvaluatePeriodic(r);
    default: TVLOG_ERROR("unsupported schedule rule type: %d", r->Type); return -1;
  }
}
