// Time schedules, their rules and the holiday lists their weekly rules look at.
//
// A time schedule (TIMESCHEDULE, 128 slots) is an on/off signal of one application; it is on when
// at least one of its active on-rules is inside its window and none of its off-rules is. Its rules
// (SCHEDULERULE, 1024 slots) describe windows: weekly, monthly, yearly, between two dates, or a
// repeating on-phase. Once a second the application motor brings the rules up to date and
// combines them (TimeSchedule_Update); a rule is evaluated again only when its TimeLeft has run
// out. Holiday lists (HOLIDAY, 10 slots, memory only) come from JSON files of the file resources.
//
// Locks: the schedule table mutex (recursive) is always taken before the rule table mutex. Each
// type has one more mutex for the values Modbus may change, held only around those values.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "Calendar.h"
#include "HolidayFile.h"
#include "Mutex.h"

struct PutRequestItem;
struct PutValue;
struct Tokenizer;
struct Scope;

constexpr int32_t SCHEDULE_NEVER = 0x7FFFFFFF;

// ---------------------------------------------------------------------------------------------
// Rules

constexpr uint32_t SCHEDULERULE_STRUCT_ID = 0x53434845;
constexpr int SCHEDULERULE_MAX = 1024;
constexpr int SCHEDULERULE_IDENTIFIER_SIZE = 32;

enum : int32_t {
  SCHEDULERULE_WEEKLY = 1, SCHEDULERULE_MONTHLY, SCHEDULERULE_YEARLY, SCHEDULERULE_DATE, SCHEDULERULE_PERIODICALLY,
};

constexpr int32_t SCHEDULERULE_FLAG_MODBUS = 0x40;
constexpr uint32_t SCHEDULERULE_CHANGE_START = 0x01, SCHEDULERULE_CHANGE_END = 0x04, SCHEDULERULE_CHANGE_WEEKDAYS = 0x10,
                   SCHEDULERULE_CHANGE_PERIOD = 0x20, SCHEDULERULE_CHANGE_DURATION = 0x40,
                   SCHEDULERULE_CHANGE_DELAY = 0x80, SCHEDULERULE_CHANGE_RETRY = 0x40000000;

struct ScheduleRule {
  uint32_t StructID;
  int32_t ParentSchedule;
  char Identifier[SCHEDULERULE_IDENTIFIER_SIZE];
  int32_t Activate;
  int32_t Status;
  int32_t TimeLeft;
  int32_t EvalResult;
  int32_t NextEvalTime;
  uint8_t LookAheadUsed;
  int32_t SavedStatus, SavedTimeLeft, SavedEvalResult, SavedNextEvalTime;
  int32_t Type;
  int32_t ActiveState;
  Calendar_DateTime Start;
  Calendar_DateTime End;
  int32_t WeekDays;
  int32_t PeriodTime;
  int32_t Duration;
  int32_t Delay;
  int32_t AccessLevel;
  int32_t Flags;
  uint32_t ChangeBits;
  int32_t ModbusRefCount;
  int32_t DeleteMark;
};

enum : int {
  SCHEDULERULE_COL_I = 1, SCHEDULERULE_COL_PARENTSCHEDULE, SCHEDULERULE_COL_IDENTIFIER, SCHEDULERULE_COL_TYPE,
  SCHEDULERULE_COL_ACTIVATE, SCHEDULERULE_COL_ACTIVESTATE, SCHEDULERULE_COL_STARTDATE, SCHEDULERULE_COL_STARTTIME,
  SCHEDULERULE_COL_ENDDATE, SCHEDULERULE_COL_ENDTIME, SCHEDULERULE_COL_WEEKDAYS, SCHEDULERULE_COL_PERIODTIME,
  SCHEDULERULE_COL_DURATION, SCHEDULERULE_COL_DELAY, SCHEDULERULE_COL_STATUS, SCHEDULERULE_COL_TIMELEFT,
  SCHEDULERULE_COL_CMD, SCHEDULERULE_COL_ACCESSLEVEL, SCHEDULERULE_COL_WACCESS, SCHEDULERULE_COL_FLAGS,
  SCHEDULERULE_COL_FROMOPMENU,
};

int ScheduleRule_GetResourceType();
ScheduleRule** ScheduleRule_GetArray();
ScheduleRule* ScheduleRule_Get(int index);  // null unless a valid rule
int ScheduleRule_CheckIndex(int index);
int ScheduleRule_IsFree(int index);
int ScheduleRule_GetType(int index);
int ScheduleRule_GetParentSchedule(int index);
int ScheduleRule_FindByIdentifier(const char* identifier, int schedule);
int ScheduleRule_BelongsToApp(int index, int application);
int ScheduleRule_New(const char* identifier, int schedule, int kind, PutRequestItem* item, int fromPanel);
int ScheduleRule_Free(int index);
int ScheduleRule_SetStart(int index, Calendar_DateTime* date);
int ScheduleRule_SetEnd(int index, Calendar_DateTime* date);
int ScheduleRule_GetStart(int index, Calendar_DateTime* out);
int ScheduleRule_GetEnd(int index, Calendar_DateTime* out);
int ScheduleRule_SetWeekDays(int index, int value);
int ScheduleRule_SetPeriodTime(int index, int value);
int ScheduleRule_SetDuration(int index, int value);
int ScheduleRule_SetDelay(int index, int value);
void ScheduleRule_AddModbusRef(int index);
void ScheduleRule_ReleaseModbusRef(int index);
int ScheduleRule_IsModbusMapped(int index);
int ScheduleRule_IsScheduleModbusMapped(int schedule);
int ScheduleRule_GetPath(int index, int templateRoot, char* buffer, size_t room);
int ScheduleRule_FindByPath(const char** cursor);
int ScheduleRule_CollectForSchedule(int schedule, PutRequestItem** chain);
int ScheduleRule_UpdateValuesToDb(int budgetMs);
int ScheduleRule_UpdateByIndex(int index);
void ScheduleRule_Shutdown();
// Date and time texts of the request language ("2024-05-31", "07:30:00"); 1 when valid.
int ScheduleRule_IsValidDate(const char* text);
int ScheduleRule_IsValidTime(const char* text);

// Rule evaluation for the calendar module's reference time.
int ScheduleParser_EvaluateRule(ScheduleRule* rule);
int ScheduleParser_EvaluateWeekly(ScheduleRule* rule);
int ScheduleParser_EvaluateMonthly(ScheduleRule* rule);
int ScheduleParser_EvaluateYearly(ScheduleRule* rule);
int ScheduleParser_EvaluateDate(ScheduleRule* rule);
int ScheduleParser_EvaluatePeriodic(ScheduleRule* rule);
int ScheduleParser_IsDayTypeSelected(int weekDays, int dayType);

// ---------------------------------------------------------------------------------------------
// Schedules

constexpr uint32_t TIMESCHEDULE_STRUCT_ID = 0x54494D45;
constexpr int TIMESCHEDULE_MAX = 128;
constexpr int TIMESCHEDULE_IDENTIFIER_SIZE = 64;
constexpr int TIMESCHEDULE_NAME_SIZE = 32;
constexpr int32_t TIMESCHEDULE_FLAG_DECLARED = 0x01;
constexpr int32_t TIMESCHEDULE_FLAG_TIMELEFT = 0x20;
constexpr int32_t TIMESCHEDULE_FLAG_MODBUS = 0x40;
constexpr uint32_t TIMESCHEDULE_CHANGE_ACTIVATE = 0x01, TIMESCHEDULE_CHANGE_RETRY = 0x40000000;

struct TimeSchedule {
  uint32_t StructID;
  int32_t AppIndex;
  char Identifier[TIMESCHEDULE_IDENTIFIER_SIZE];
  char Name[TIMESCHEDULE_NAME_SIZE];
  int32_t Activate;
  int32_t Status;
  int32_t WorkStatus;
  int32_t TimeLeft;
  int32_t HolidayIndex;
  uint8_t OffRuleInside;
  int32_t EvalTime;
  int32_t LookAheadSteps;
  int32_t AllowModbus;
  int32_t AccessLevel;
  int32_t Flags;
  uint32_t ChangeBits;
  int32_t ModbusRefCount;
  int32_t DeleteMark;
  int32_t Index;
};

enum : int {
  TIMESCHEDULE_COL_I = 1, TIMESCHEDULE_COL_APPINDEX, TIMESCHEDULE_COL_IDENTIFIER, TIMESCHEDULE_COL_NAME,
  TIMESCHEDULE_COL_ACTIVATE, TIMESCHEDULE_COL_STATUS, TIMESCHEDULE_COL_TIMELEFT, TIMESCHEDULE_COL_HOLIDAYINDEX,
  TIMESCHEDULE_COL_ALLOWMODBUS, TIMESCHEDULE_COL_ACCESSLEVEL, TIMESCHEDULE_COL_WACCESS, TIMESCHEDULE_COL_FLAGS,
};

int TimeSchedule_GetResourceType();
TimeSchedule** TimeSchedule_GetArray();
TimeSchedule* TimeSchedule_Get(int index);
int TimeSchedule_CheckIndex(int index);
int TimeSchedule_IsFree(int index);
int TimeSchedule_FindByIdentifier(const char* identifier, int application);
int TimeSchedule_BelongsToApp(int index, int application);
int TimeSchedule_GetHolidayIndex(int index);
int TimeSchedule_MarkRulesForUpdate(int index, int type);
int TimeSchedule_New(const char* identifier, int application, int kind, PutRequestItem* item);
int TimeSchedule_Free(int index);
int TimeSchedule_SetActivate(int index, int value);
void TimeSchedule_AddModbusRef(int index);
void TimeSchedule_ReleaseModbusRef(int index);
int TimeSchedule_IsModbusMapped(int index);
int TimeSchedule_IsModbusLocked(int index);
int TimeSchedule_GetPath(int index, int templateRoot, char* buffer, size_t room);
int TimeSchedule_FindByPath(const char** cursor);
int TimeSchedule_ParseQuotedPath(Tokenizer* tok);
int TimeSchedule_CollectForApp(int application, PutRequestItem** chain);
int TimeSchedule_UpdateValuesToDb(int budgetMs);
void TimeSchedule_Shutdown();

// The per-second evaluation. The tick time comes from the application motor through the source
// it sets at start; tests call TimeSchedule_UpdateAll with the second they want.
void TimeSchedule_SetTickSource(time_t (*source)());
void TimeSchedule_Update();
void TimeSchedule_UpdateAll(time_t t);
void TimeSchedule_SubUpdateByTimestamp(int mode, time_t now);
// Forgets the stored clock offset, so that the next update treats the clock as jumped.
void TimeSchedule_ResetClockOffset();

// Script binding.
int TimeSchedule_Script(Tokenizer* tok, Scope* scope, int application, int create);
void TimeSchedule_ResetDeclaredFlags(int application);
int TimeSchedule_RegisterExprKind();

// ---------------------------------------------------------------------------------------------
// Holiday lists

constexpr uint32_t HOLIDAY_STRUCT_ID = 0x48444159;
constexpr int HOLIDAY_MAX = 10;

struct Holiday {
  uint32_t StructID;
  int32_t i;
  char Name[HOLIDAY_NAME_SIZE];
  int32_t FileResIndex;
  int32_t ItemCount;
  HolidayItem* Items;
  int32_t Flags;
  int32_t AccessLevel;
};

const Holiday* Holiday_Get(int list);
int Holiday_GetDayType(int list, const Calendar_DateTime* date, int dayType);
int Holiday_UpdateFileFlags(int list);

// The Modbus map count of a schedule or a rule: the record carries its Modbus flag while at least
// one map entry names it. The count changes under the type's table mutex.
template <class Rec>
void Schedule_CountModbusRef(Rec* r, pthread_mutex_t* tableMutex, int32_t flag, bool add) {
  if (!r || (!add && r->ModbusRefCount < 1)) return;
  MutexGuard lock(tableMutex);
  if (add && r->ModbusRefCount++ == 0) r->Flags |= flag;
  if (!add && --r->ModbusRefCount == 0) r->Flags &= ~flag;
}
