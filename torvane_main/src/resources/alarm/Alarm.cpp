// The alarm table: records, setters with their change marks, block bits, selection by
// priority, the once-a-second scan with its state machines, acknowledgement and event requests.
#include "Alarm.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "Application.h"
#include "ChannelDeps.h"
#include "Contract.h"
#include "IntArray.h"
#include "Mutex.h"
#include "PBReqPutParser.h"
#include "ResourceSlotArray.h"
#include "ScriptHost.h"

#include "AlarmLog.h"
#include "TimeUtil.h"
// Hooks that mark the operator menu's alarm lists as dirty, used as the default services.
void OpMenu_ActiveAlarmListSetDirty();
void OpMenu_AlarmLogListSetDirty();

namespace {

// Slot 0 is unused. Slots 1 to ALARM_EVENTS hold event rows; the slots above them, up to
// ALARM_MAX, hold application alarms.
Alarm* alarm_Table[ALARM_MAX + 1];
// Made on the first Alarm_LockTable call, as alarm_TableMutexMade records.
pthread_mutex_t alarm_TableMutex;
bool alarm_TableMutexMade = false;
// Set by every change mark and by a first block. Alarm_TakeChangedFlag reads it and clears it.
int alarm_Changed = 0;
// Filled by Alarm_Scan. Index 0 counts active application alarms with priority bit 0 set, and
// index 1 those with bit 1 but not bit 0. Index 2 counts all active application alarms, index 3
// active events. Indexes 4 and 5 count unacknowledged alarms of those two classes. Index 6 counts
// unacknowledged events, and index 7 all unacknowledged rows.
int alarm_Counters[8];
// The number of records with change bits set, counted afresh in each scan.
int alarm_ChangedRecords = 0;

// Uses the script host's tick time when that hook exists, and wall-clock seconds otherwise.
time_t alarm_DefaultNow() {
  const ScriptHost& h = ScriptHost_Get();
  return h.GetTickTime ? static_cast<time_t>(h.GetTickTime()) : TimeUtil_WallSeconds();
}

const AlarmServices alarm_DefaultServices = {alarm_DefaultNow, nullptr, nullptr, OpMenu_ActiveAlarmListSetDirty,
                                             OpMenu_AlarmLogListSetDirty, alarmlog_AddAlarmEntry};
AlarmServices alarm_Svc = alarm_DefaultServices;

void alarm_Mark(Alarm* a, uint32_t bit) {
  a->ChangeBits |= bit;
  alarm_Changed = 1;
}

bool alarm_IsApp(int index) { return index > ALARM_EVENTS && index <= ALARM_MAX; }

void alarm_ActiveListDirty() {
  if (alarm_Svc.ActiveAlarmListDirty) alarm_Svc.ActiveAlarmListDirty();
}

// Clears an acknowledgement of the previous episode.
void alarm_ClearAck(Alarm* a, bool keepTime) {
  if (!a->IsAck) return;
  alarm_SetAckSign(a, "");
  alarm_SetIsAck(a, 0);
  if (!keepTime) alarm_SetAckTime(a, 0);
}

}  // namespace

// A null argument restores the defaults. A missing Now hook is filled in, so Alarm_Now can call it
// without a check.
void Alarm_SetServices(const AlarmServices* services) {
  alarm_Svc = services ? *services : alarm_DefaultServices;
  if (!alarm_Svc.Now) alarm_Svc.Now = alarm_DefaultNow;
}
const AlarmServices& Alarm_Services() { return alarm_Svc; }
time_t Alarm_Now() { return alarm_Svc.Now(); }

// ---------------------------------------------------------------------------------------------
// Table and lookups

Alarm** Alarm_GetTable() { return alarm_Table; }

// Gives null for an empty slot, an index out of range, or a record whose slot status is not 0.
Alarm* Alarm_Get(int index) { return Alarm_IndexStatus(index) == 0 ? alarm_Table[index] : nullptr; }

int Alarm_IndexStatus(int index) { return ResourceSlot_Status(alarm_Table, index, ALARM_STRUCT_ID); }

// Event rows give -2, so callers that expect an application alarm reject them.
int Alarm_AppAlarmIndexStatus(int index) { return index <= ALARM_EVENTS ? -2 : Alarm_IndexStatus(index); }

// Gives -2 outside 1 to ALARM_MAX and 1 for an empty slot. Any non-null slot gives 0, even one
// holding a damaged record.
int Alarm_IsFree(int index) {
  if (index < 1 || index > ALARM_MAX) return -2;
  return alarm_Table[index] ? 0 : 1;
}

// Finds the first row whose application, channel and identifier all match, scanning upward from
// index 1.
int Alarm_Find(const char* identifier, int app, int channel) {
  if (!identifier) return -1;
  for (int i = 1; i <= ALARM_MAX; i++) {
    const Alarm* a = Alarm_Get(i);
    if (a && a->AppIndex == app && a->ParentChn == channel && strcmp(a->Identifier, identifier) == 0) return i;
  }
  return -1;
}

int Alarm_GetValue(int index, double* out) {
  const Alarm* a = Alarm_Get(index);
  if (!a || !out) return 0;
  *out = a->Value;
  return 1;
}

int Alarm_IsActive(int index) {
  const Alarm* a = Alarm_Get(index);
  return a && a->Value != 0;
}

const char* Alarm_GetIdentifier(int index) {
  const Alarm* a = Alarm_Get(index);
  return a ? a->Identifier : nullptr;
}

// The class is the lowest set bit among bits 0 to 27, plus one. For 0x0C that is bit 2, so class
// 3. An empty mask gives 0, and a mask with only higher bits gives 29.
int Alarm_PrioMaskToClass(uint32_t mask) {
  if (!mask) return 0;
  for (int bit = 0; bit < 28; bit++)
    if (mask & (1u << bit)) return bit + 1;
  return 29;
}

int Alarm_GetPrioClass(int index) {
  const Alarm* a = Alarm_Get(index);
  return a ? Alarm_PrioMaskToClass(a->AlarmPrio) : 0;
}

int Alarm_ChannelHasDeclaredAlarm(int channel) {
  // Channel 0 is never reported as having a declared alarm.
  if (channel == 0) return 0;
  for (int i = ALARM_EVENTS + 1; i <= ALARM_MAX; i++) {
    const Alarm* a = Alarm_Get(i);
    if (a && a->ParentChn == channel && (a->Flags & ALARM_FLAG_DECLARED)) return 1;
  }
  return 0;
}

void Alarm_ResetDeclaredFlags(int app) {
  for (int i = 1; i <= ALARM_MAX; i++) {
    Alarm* a = Alarm_Get(i);
    if (a && a->AppIndex == app) a->Flags &= ~ALARM_FLAG_DECLARED;
  }
}

int Alarm_BelongsToApplication(int index, int app) {
  if (!alarm_IsApp(index)) return 0;
  const Alarm* a = Alarm_Get(index);
  // The alarm belongs if its application is app itself or lies in app's subtree.
  return a && (a->AppIndex == app || ResourceApp().IsInSubtree(a->AppIndex, app) == 1);
}

int Alarm_GetApplication(int index) {
  const Alarm* a = Alarm_Get(index);
  return a ? a->AppIndex : -1;
}

void Alarm_LockTable() {
  // The table mutex is made the first time the table is locked.
  if (!alarm_TableMutexMade) {
    Mutex_InitQuiet(&alarm_TableMutex, 1);
    alarm_TableMutexMade = true;
  }
  pthread_mutex_lock(&alarm_TableMutex);
}
void Alarm_UnlockTable() { pthread_mutex_unlock(&alarm_TableMutex); }

int Alarm_TakeChangedFlag() {
  int f = alarm_Changed;
  alarm_Changed = 0;
  return f;
}
void Alarm_SetChangedFlag() { alarm_Changed = 1; }

// ---------------------------------------------------------------------------------------------
// Slots

Alarm* alarm_GetOrAllocSlot(int index) {
  // A valid record is returned as it is. A non-null but invalid slot is freed and replaced by a
  // zeroed record carrying the struct id and its own mutex.
  if (index < 1 || index > ALARM_MAX) return nullptr;
  if (Alarm* a = Alarm_Get(index)) return a;
  if (alarm_Table[index]) free(alarm_Table[index]);  // a damaged record is replaced
  auto* a = static_cast<Alarm*>(calloc(1, sizeof(Alarm)));
  if (!a) {
    alarm_Table[index] = nullptr;
    return nullptr;
  }
  a->StructID = ALARM_STRUCT_ID;
  Mutex_InitQuiet(&a->Mutex, 1);
  alarm_Table[index] = a;
  return a;
}

namespace {
void alarm_Release(int index) {
  // The slot is set to null under the table lock before the record is destroyed. Lookups made
  // under that lock then never reach a freed record.
  Alarm* a = alarm_Table[index];
  Alarm_LockTable();
  alarm_Table[index] = nullptr;
  Alarm_UnlockTable();
  if (!a) return;
  pthread_mutex_destroy(&a->Mutex);
  a->StructID = 0;
  free(a);
}
}  // namespace

int alarm_Free(int index) {
  // Only application alarm slots are freed here; event rows give -2, and a slot in a bad state
  // gives its status.
  if (!alarm_IsApp(index)) return -2;
  int status = Alarm_IndexStatus(index);
  if (status != 0) return status;
  alarm_Release(index);
  return 0;
}

void Alarm_FreeAll() {
  for (int i = 1; i <= ALARM_MAX; i++)
    if (alarm_Table[i]) alarm_Release(i);
  // The flag and the counters are reset too, so readers see no values from records that are gone.
  alarm_Changed = 0;
  alarm_ChangedRecords = 0;
  memset(alarm_Counters, 0, sizeof alarm_Counters);
}

// The slot of an event row being made: released again when its creation fails.
void alarm_ReleaseEventSlot(int index) {
  // Used when making an event row fails. Indexes outside the event range are ignored.
  if (index >= 1 && index <= ALARM_EVENTS) alarm_Release(index);
}

int Alarm_UpdateEventDef(int index, int alarmType, uint32_t prioMask) {
  // Only event rows can have their type and priority redefined; the function gives 1 when the
  // record was updated.
  if (index < 1 || index > ALARM_EVENTS) return 0;
  Alarm* a = Alarm_Get(index);
  if (!a) return 0;
  a->AlarmType = alarmType;
  a->AlarmPrio = prioMask;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Setters

namespace {
// A field written and its change bit marked; alarm_Change only when the value differs.
template <typename T>
void alarm_Put(Alarm* a, T Alarm::*field, std::type_identity_t<T> v, uint32_t bit) {
  // The value is always written and marked, even when it equals the old one. The type_identity
  // parameter keeps v from deciding T, so an int argument fits a double field.
  a->*field = v;
  alarm_Mark(a, bit);
}
template <typename T>
void alarm_Change(Alarm* a, T Alarm::*field, std::type_identity_t<T> v, uint32_t bit) {
  if (a->*field != v) alarm_Put(a, field, v, bit);
}
// The public setters take the index unchecked: callers check it first.
template <typename T>
void alarm_PutAt(int index, T Alarm::*field, std::type_identity_t<T> v, uint32_t bit) {
  // The index is only checked by this expectation; the write goes straight to the slot.
  TV_EXPECT(Alarm_Get(index));
  alarm_Put(alarm_Table[index], field, v, bit);
}
}  // namespace

void alarm_SetValue(Alarm* a, double v) { alarm_Put(a, &Alarm::Value, v, ALARM_CHANGE_VALUE); }
void alarm_SetExpectAck(Alarm* a, int v) { alarm_Put(a, &Alarm::ExpectAck, v, ALARM_CHANGE_EXPECTACK); }
void alarm_SetIsAck(Alarm* a, int v) { alarm_Put(a, &Alarm::IsAck, v, ALARM_CHANGE_ISACK); }
void alarm_SetAlarmTime(Alarm* a, int v) { alarm_Put(a, &Alarm::AlarmTime, v, ALARM_CHANGE_ALARMTIME); }
void alarm_SetPrevValue(Alarm* a, int v) { alarm_Put(a, &Alarm::PrevValue, v, ALARM_CHANGE_PREVVALUE); }
void alarm_SetLogMsgFlag(Alarm* a, int v) { alarm_Change(a, &Alarm::LogMsgFlag, v, ALARM_CHANGE_LOGMSGFLAG); }
void alarm_SetPrevLogMsgFlag(Alarm* a, int v) {
  alarm_Change(a, &Alarm::PrevLogMsgFlag, v, ALARM_CHANGE_PREVLOGMSGFLAG);
}
void alarm_SetEventRequest(Alarm* a, int v) {
  // EventRequest and FilterOn are written together with the same value, under the FILTERON change
  // bit. Nothing is marked when both already equal v.
  if (a->EventRequest == v && a->FilterOn == v) return;
  a->EventRequest = v;
  a->FilterOn = v;
  alarm_Mark(a, ALARM_CHANGE_FILTERON);
}
void alarm_SetAckSign(Alarm* a, const char* sign) {
  // A null sign is stored as empty, and a long sign is cut to the field size. The change bit is
  // set every time.
  snprintf(a->AckSign, sizeof a->AckSign, "%s", sign ? sign : "");
  alarm_Mark(a, ALARM_CHANGE_ACKSIGN);
}
void alarm_SetAckTime(Alarm* a, int v) { alarm_Change(a, &Alarm::AckTime, v, ALARM_CHANGE_ACKTIME); }
void alarm_SetState(Alarm* a, int v) { alarm_Change(a, &Alarm::State, v, ALARM_CHANGE_STATE); }
void Alarm_SetLimit1(int index, double v) { alarm_PutAt(index, &Alarm::Limit1, v, ALARM_CHANGE_LIMIT1); }
void Alarm_SetLimit2(int index, double v) { alarm_PutAt(index, &Alarm::Limit2, v, ALARM_CHANGE_LIMIT2); }
void Alarm_SetHysteresis(int index, double v) { alarm_PutAt(index, &Alarm::Hysteresis, v, ALARM_CHANGE_HYSTERESIS); }
void Alarm_SetFilterOn(int index, int v) { alarm_PutAt(index, &Alarm::FilterOn, v, ALARM_CHANGE_FILTERON); }
void Alarm_SetFilterOff(int index, int v) { alarm_PutAt(index, &Alarm::FilterOff, v, ALARM_CHANGE_FILTEROFF); }
void Alarm_SetPrioMask(int index, uint32_t v) { alarm_PutAt(index, &Alarm::AlarmPrio, v, ALARM_CHANGE_PRIOMASK); }

// ---------------------------------------------------------------------------------------------
// Block bits

int Alarm_SetBlockedBits(int index, uint32_t bits) {
  Alarm* a = Alarm_Get(index);
  if (!a) return 0;
  if (bits == 0) {
    a->Blocked = 0;
    return 1;
  }
  if (bits > 7) {
    a->Blocked = static_cast<int32_t>(static_cast<uint32_t>(a->Blocked) & bits);
    return 1;
  }
  if (a->Blocked == 0) {
    // A first block switches the alarm off at once, except an alarm that must wait for its
    // acknowledgement.
    if (a->AlarmType != 1 && a->AlarmType >= 0 && a->AlarmType <= 5 && a->Value != 0) {
      alarm_SetAlarmTime(a, static_cast<int>(Alarm_Now()));
      alarm_SetPrevValue(a, 1);
      alarm_SetValue(a, 0);
      alarm_ActiveListDirty();
    }
    alarm_Changed = 1;
  }
  a->Blocked |= static_cast<int32_t>(bits);
  return 1;
}

// The index is not checked, so the slot must hold a record.
int Alarm_GetUserBlocked(int index) { return alarm_Table[index]->Blocked & ALARM_BLOCK_USER; }

int Alarm_SetUserBlocked(int index, int on) {
  Alarm* a = alarm_Table[index];
  // Acts only when the requested state differs from the current user bit.
  if ((on != 0) != ((a->Blocked & ALARM_BLOCK_USER) != 0)) {
    if (on) Alarm_SetBlockedBits(index, ALARM_BLOCK_USER);
    else Alarm_SetBlockedBits(index, ~static_cast<uint32_t>(ALARM_BLOCK_USER));
  }
  return 1;
}

int Alarm_GetScriptBlocked(int index) {
  const Alarm* a = alarm_IsApp(index) ? Alarm_Get(index) : nullptr;
  return a ? (a->Blocked & ALARM_BLOCK_SCRIPT) >> 1 : 0;
}

int Alarm_GetAppBlocked(int index) {
  const Alarm* a = alarm_IsApp(index) ? Alarm_Get(index) : nullptr;
  return a ? (a->Blocked & ALARM_BLOCK_APP) >> 2 : 0;
}

int Alarm_SetScriptBlocked(int index, int on) {
  Alarm* a = alarm_IsApp(index) ? Alarm_Get(index) : nullptr;
  if (!a) return 0;
  if (on) Alarm_SetBlockedBits(index, ALARM_BLOCK_SCRIPT);
  else if (a->Blocked & ALARM_BLOCK_SCRIPT) Alarm_SetBlockedBits(index, ~static_cast<uint32_t>(ALARM_BLOCK_SCRIPT));
  return 1;
}

int Alarm_SetAppBlocked(int index, int on) {
  Alarm* a = alarm_IsApp(index) ? Alarm_Get(index) : nullptr;
  if (!a) return 0;
  if (on) Alarm_SetBlockedBits(index, ALARM_BLOCK_APP);
  else if (a->Blocked & ALARM_BLOCK_APP) Alarm_SetBlockedBits(index, ~7u);
  return 1;
}

void Alarm_BlockApplicationAlarms(int app) {
  if (ResourceApp().IndexStatus(app) != 0) return;
  for (int i = ALARM_EVENTS + 1; i <= ALARM_MAX; i++) {
    const Alarm* a = Alarm_Get(i);
    // Alarms that already carry the application block are skipped, so each is blocked only once.
    if (a && !(a->Blocked & ALARM_BLOCK_APP) && Alarm_BelongsToApplication(i, app)) Alarm_SetAppBlocked(i, 1);
  }
}

void Alarm_UnblockApplicationAlarms(int app) {
  if (ResourceApp().IndexStatus(app) != 0) return;
  for (int i = ALARM_EVENTS + 1; i <= ALARM_MAX; i++) {
    const Alarm* a = Alarm_Get(i);
    if (a && (a->Blocked & ALARM_BLOCK_APP) && Alarm_BelongsToApplication(i, app)) Alarm_SetAppBlocked(i, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Selection by priority

namespace {
template <typename F>
int alarm_ForPrioMask(uint32_t mask, int app, F&& each) {
  int n = 0;
  // A mask at or above ALARM_PRIO_EVENTS selects event rows, with no application filter. A smaller
  // mask selects application alarms that belong to app.
  bool events = mask >= ALARM_PRIO_EVENTS;
  int first = events ? 1 : ALARM_EVENTS + 1;
  int last = events ? ALARM_EVENTS : ALARM_MAX;
  for (int i = first; i <= last; i++) {
    const Alarm* a = Alarm_Get(i);
    if (!a || !(a->AlarmPrio & mask)) continue;
    if (!events && !Alarm_BelongsToApplication(i, app)) continue;
    each(i);
    n++;
  }
  return n;
}
}  // namespace

int Alarm_CountByPrioMask(uint32_t mask, int app) {
  return alarm_ForPrioMask(mask, app, [](int) {});
}

int Alarm_CollectByPrioMask(uint32_t mask, int app, int32_t* array) {
  int count = 0;
  alarm_ForPrioMask(mask, app, [&](int i) {
    // Only indexes that IntArray_InsertSorted accepts, with a result of 0, are counted. array must
    // have room for every match.
    if (IntArray_InsertSorted(array, count, i) == 0) count++;
  });
  return count;
}

// ---------------------------------------------------------------------------------------------
// Evaluation

int alarm_CheckCondition(const Alarm* a, double x) {
  // Hysteresis applies only while the alarm is active and h is nonzero. It widens the condition so
  // an active alarm stays on longer. For case 0 with limit 10 and h 2, the alarm turns on above 10
  // and stays on until x falls to 8.
  bool active = std::lround(a->Value) != 0;
  bool hyst = active && a->Hysteresis != 0;
  double l1 = a->Limit1, l2 = a->Limit2, h = a->Hysteresis;
  switch (a->CondType) {
    case 0: return hyst ? x > l1 - h : x > l1;
    case 1: return hyst ? x < l1 + h : x < l1;
    case 2: return hyst ? std::fabs(x) > l1 - h : std::fabs(x) > l1;
    case 3: return hyst ? std::fabs(x) < l1 + h : std::fabs(x) < l1;
    case 4: return hyst ? (l1 - h < x && x < l2 + h) : (l1 < x && x < l2);
    case 5: return hyst ? (x < l1 + h || x > l2 - h) : (x < l1 || x > l2);
    case 6: return hyst ? (l1 - h <= x && x <= l1 + h) : x == l1;
    // An unknown condition type keeps the current value.
    default: return a->Value > 0.5;
  }
}

namespace {

void alarm_CountUp(Alarm* a) {
  // The filter counter stops below the int maximum instead of wrapping.
  if (a->FilterCount < 0x7FFFFFFE) a->FilterCount++;
}

int alarm_UpdateAlarm(Alarm* a, double x) {
  int now = static_cast<int>(Alarm_Now());
  int on = a->Value > 0.5;
  int result = 0;
  // While blocked, the filter is reset and only an outstanding acknowledgement is settled. An
  // acknowledged type 1 alarm is also switched off. Type 0 just drops the expectation.
  if (a->Blocked) {
    a->FilterCount = 0;
    a->CondResult = 0;
    if (!a->ExpectAck) return 0;
    switch (a->AlarmType) {
      case 1:
        if (!a->IsAck) return 0;
        alarm_SetExpectAck(a, 0);
        alarm_SetAlarmTime(a, now);
        alarm_SetPrevValue(a, on);
        alarm_SetValue(a, 0);
        alarm_SetState(a, 0);
        return 1;
      case 2:
        if (!a->IsAck) return 0;
        alarm_SetExpectAck(a, 0);
        alarm_SetState(a, 0);
        return 1;
      case 0:
        alarm_SetExpectAck(a, 0);
        alarm_SetState(a, 0);
        return 0;
      default: return 0;
    }
  }
  int c = alarm_CheckCondition(a, x);
  bool changed = c != a->CondResult;
  // A change of condition restarts the filter. On a falling edge, a step parked in State's upper
  // 16 bits moves down, so OFF<<16 becomes OFF.
  if (changed) {
    a->FilterCount = 0;
    a->CondResult = c;
    if (!c) alarm_SetState(a, static_cast<int32_t>(static_cast<uint32_t>(a->State) >> 16));
  }
  switch (a->AlarmType) {
    // Type 2 first records an acknowledgement, then falls into the plain filter of type 0.
    case 2:
      if (a->IsAck && a->ExpectAck) alarm_SetState(a, ALARM_STEP_ACKED);
      [[fallthrough]];
    case 0:
      if (c != on) {
        // The step is taken once the counter reaches the filter value. With FilterOn 3, a
        // condition that turns true reaches ON on the fourth scan in a row, because the counter
        // goes 0, 1, 2, 3.
        if (c && a->FilterCount >= a->FilterOn) {
          alarm_SetState(a, ALARM_STEP_ON);
          result = 1;
        } else if (!c && a->FilterCount >= a->FilterOff) {
          alarm_SetState(a, ALARM_STEP_OFF);
          result = 1;
        }
        alarm_CountUp(a);
      }
      break;
    // Type 1 latches: an active alarm stays on until it is acknowledged. It goes to ON after the
    // filter; a renewed condition while on goes through BACK, keeping a pending OFF in the upper
    // half.
    case 1:
      if (!on) {
        if (c) {
          if (a->FilterCount >= a->FilterOn) alarm_SetState(a, ALARM_STEP_ON);
          alarm_CountUp(a);
        }
      } else if (c) {
        if (!changed) {
          if (a->State == ALARM_STEP_ON) alarm_SetState(a, 0);
        } else if (a->FilterOn == 0) {
          alarm_SetState(a, ALARM_STEP_ON);
        } else if ((static_cast<uint32_t>(a->State) >> 16) == ALARM_STEP_OFF) {
          alarm_SetState(a, (ALARM_STEP_OFF << 16) | ALARM_STEP_BACK);
        } else {
          alarm_SetState(a, ALARM_STEP_BACK);
        }
      } else if ((a->State & ALARM_STEP_MASK) != ALARM_STEP_OFF) {
        if (a->FilterCount >= a->FilterOff) {
          alarm_SetState(a, ALARM_STEP_OFF);
        } else {
          alarm_SetState(a, 0);
          alarm_CountUp(a);
        }
      }
      break;
    default: break;
  }
  // Only the low step bits decide what to apply; 0 means nothing is due.
  int step = a->State & ALARM_STEP_MASK;
  if (step == 0) return result;
  switch (a->AlarmType) {
    // Type 0 needs no acknowledgement. The new value is applied, any acknowledgement is cleared,
    // and on a rise both log flags get ALARM_LOG_ACK.
    case 0: {
      bool valueChanged = c != on;
      alarm_SetPrevValue(a, on);
      alarm_SetValue(a, c);
      alarm_SetAlarmTime(a, now);
      if (a->ExpectAck) alarm_SetExpectAck(a, 0);
      alarm_ClearAck(a, false);
      if (c) {
        alarm_SetLogMsgFlag(a, ALARM_LOG_ACK);
        alarm_SetPrevLogMsgFlag(a, ALARM_LOG_ACK);
      }
      alarm_SetState(a, 0);
      return result == 1 || valueChanged;
    }
    case 2:
      // A rise expects an acknowledgement but keeps the old ack time. A fall drops the expectation
      // only if the alarm was acknowledged. ACKED drops it outright.
      if (step == ALARM_STEP_ON) {
        alarm_SetPrevValue(a, on);
        alarm_SetAlarmTime(a, now);
        alarm_SetValue(a, c);
        if (!a->ExpectAck) alarm_SetExpectAck(a, 1);
        alarm_ClearAck(a, true);
        alarm_SetLogMsgFlag(a, 0);
        alarm_SetPrevLogMsgFlag(a, 0);
      } else if (step == ALARM_STEP_OFF) {
        alarm_SetPrevValue(a, on);
        alarm_SetAlarmTime(a, now);
        alarm_SetValue(a, c);
        if (a->IsAck && a->ExpectAck) alarm_SetExpectAck(a, 0);
      } else if (step == ALARM_STEP_ACKED) {
        alarm_SetExpectAck(a, 0);
      } else {
        return result;
      }
      alarm_SetState(a, 0);
      return 1;
    case 1:
      // BACK waits for the on filter again before it counts as ON.
      if (step == ALARM_STEP_BACK) {
        if (a->FilterCount < a->FilterOn) {
          alarm_CountUp(a);
          return result;
        }
        alarm_SetState(a, ALARM_STEP_ON);
        step = ALARM_STEP_ON;
      }
      if (step == ALARM_STEP_ON) {
        bool valueChanged = c != on;
        alarm_SetPrevValue(a, on);
        alarm_SetValue(a, c);
        // Only the first rise of an episode sets the time and expects an acknowledgement. A rise
        // while still expecting one just clears IsAck.
        if (!a->ExpectAck) {
          alarm_SetAlarmTime(a, now);
          alarm_SetExpectAck(a, 1);
          alarm_ClearAck(a, false);
          alarm_SetLogMsgFlag(a, 0);
          alarm_SetPrevLogMsgFlag(a, 0);
          result = 1;
        } else if (a->IsAck) {
          alarm_SetIsAck(a, 0);
        }
        alarm_SetState(a, 0);
        return result == 1 || valueChanged;
      }
      if (step == ALARM_STEP_OFF) {
        // Unacknowledged, the OFF step is parked in both halves and the value stays on.
        // Acknowledged, the value drops and OFF stays in the upper half; CondResult 0 makes a new
        // rise start its filter.
        if (!a->IsAck) {
          alarm_SetState(a, (ALARM_STEP_OFF << 16) | ALARM_STEP_OFF);
          return result;
        }
        if (a->ExpectAck) {
          alarm_SetPrevValue(a, on);
          if (a->LogMsgFlag & ALARM_LOG_ACK) {
            alarm_SetAlarmTime(a, now);
          } else {
            alarm_SetLogMsgFlag(a, ALARM_LOG_OFF);
            alarm_SetPrevLogMsgFlag(a, ALARM_LOG_OFF);
          }
          alarm_SetExpectAck(a, 0);
        }
        alarm_SetValue(a, 0);
        a->CondResult = 0;
        alarm_SetState(a, ALARM_STEP_OFF << 16);
        return 1;
      }
      return result;
    default: return result;
  }
}

int alarm_UpdateEvent(Alarm* a) {
  int now = static_cast<int>(Alarm_Now());
  int on = a->Value > 0.5;
  // While blocked, only an acknowledged type 4 or type 5 event settles its expectation, and type 5
  // is also switched off.
  if (a->Blocked) {
    a->CondResult = 0;
    a->FilterCount = 0;
    if (!a->ExpectAck) return 0;
    if (a->AlarmType == 4 && a->IsAck) {
      alarm_SetExpectAck(a, 0);
      alarm_SetState(a, 0);
      return 1;
    }
    if (a->AlarmType == 5 && a->IsAck) {
      alarm_SetExpectAck(a, 0);
      alarm_SetAlarmTime(a, now);
      alarm_SetPrevValue(a, on);
      alarm_SetValue(a, 0);
      alarm_SetState(a, 0);
      return 1;
    }
    return 0;
  }
  int wanted = on;
  int request;
  {
    // Requests come from other threads through Alarm_RequestEventState, so they are read and
    // consumed under the record's mutex.
    MutexGuard g(&a->Mutex);
    request = a->EventRequest;
    // Bit 1 asks for on and bit 2 for off. With both set, the event goes on now and the off
    // request is kept for the next scan, so a quick on and off pair shows on for one scan.
    if (request & 1) {
      wanted = 1;
      alarm_SetEventRequest(a, request & 2);
    } else if (request & 2) {
      wanted = 0;
      alarm_SetEventRequest(a, 0);
    }
  }
  switch (a->AlarmType) {
    case 3:
      // Type 3 events need no acknowledgement and follow the request directly.
      if (wanted == on) return 0;
      alarm_SetPrevValue(a, on);
      alarm_SetValue(a, wanted);
      alarm_SetAlarmTime(a, now);
      if (a->ExpectAck) alarm_SetExpectAck(a, 0);
      alarm_ClearAck(a, false);
      if (wanted) {
        alarm_SetLogMsgFlag(a, ALARM_LOG_ACK);
        alarm_SetPrevLogMsgFlag(a, ALARM_LOG_ACK);
      }
      return 1;
    case 4:
      if (wanted != on) {
        alarm_SetAlarmTime(a, now);
        alarm_SetPrevValue(a, on);
        alarm_SetValue(a, wanted);
        if (wanted) {
          if (!a->ExpectAck) alarm_SetExpectAck(a, 1);
          alarm_ClearAck(a, false);
          alarm_SetLogMsgFlag(a, 0);
          alarm_SetPrevLogMsgFlag(a, 0);
          return 1;
        }
      }
      // Type 4 drops its expectation once acknowledged, whether or not the value changed.
      if (a->IsAck && a->ExpectAck) alarm_SetExpectAck(a, 0);
      return wanted != on;
    case 5: {
      // For a type 5 event that is already on, an on request cancels any pending step and returns
      // 0. An off request marks OFF, which takes effect only after an acknowledgement.
      if (on) {
        if (request & 1) {
          alarm_SetState(a, 0);
          return 0;
        }
        if (request & 2) alarm_SetState(a, ALARM_STEP_OFF);
      }
      if (wanted != on) alarm_SetState(a, wanted ? ALARM_STEP_ON : ALARM_STEP_OFF);
      if (a->State == ALARM_STEP_ON) {
        alarm_SetPrevValue(a, on);
        alarm_SetValue(a, wanted);
        if (!a->ExpectAck) {
          alarm_SetAlarmTime(a, now);
          alarm_SetExpectAck(a, 1);
          alarm_ClearAck(a, false);
          alarm_SetLogMsgFlag(a, 0);
          alarm_SetPrevLogMsgFlag(a, 0);
        } else if (a->IsAck) {
          alarm_SetIsAck(a, 0);
        }
        alarm_SetState(a, 0);
        return 1;
      }
      // A pending OFF stays in State until the event is acknowledged.
      if (a->State == ALARM_STEP_OFF && a->IsAck) {
        if (a->ExpectAck) {
          alarm_SetPrevValue(a, on);
          if (a->LogMsgFlag & ALARM_LOG_ACK) {
            alarm_SetAlarmTime(a, now);
          } else {
            alarm_SetLogMsgFlag(a, ALARM_LOG_OFF);
            alarm_SetPrevLogMsgFlag(a, ALARM_LOG_OFF);
          }
          alarm_SetExpectAck(a, 0);
        }
        alarm_SetValue(a, 0);
        alarm_SetState(a, 0);
        return 1;
      }
      return 0;
    }
    default: return 0;
  }
}

}  // namespace

void Alarm_Scan(double (*getValue)(int channel), int mode) {
  // Must run on the motor thread. The counters and the changed-record count are rebuilt from zero
  // on every scan.
  TV_EXPECT_MOTOR_THREAD();
  alarm_ChangedRecords = 0;
  memset(alarm_Counters, 0, sizeof alarm_Counters);
  bool stepped = false;
  for (int i = 1; i <= ALARM_EVENTS; i++) {
    Alarm* a = Alarm_Get(i);
    if (!a) continue;
    if (alarm_UpdateEvent(a)) stepped = true;
    alarm_UpdateAlarmMsgLog(i);
    if (a->ChangeBits) alarm_ChangedRecords++;
    if (a->Value > 0) alarm_Counters[3]++;
    if (a->ExpectAck && !a->IsAck) {
      alarm_Counters[6]++;
      alarm_Counters[7]++;
    }
  }
  // Mode 1 evaluates event rows only.
  if (mode != 1) {
    for (int i = ALARM_EVENTS + 1; i <= ALARM_MAX; i++) {
      Alarm* a = Alarm_Get(i);
      if (!a) continue;
      // A missing getValue, or a NaN value, leaves the alarm unevaluated and uncounted, but its
      // change bits are still counted.
      double x = getValue ? getValue(a->ParentChn) : NAN;
      if (!std::isnan(x)) {
        if (alarm_UpdateAlarm(a, x)) stepped = true;
        alarm_UpdateAlarmMsgLog(i);
        // Class 0 for priority bit 0 and class 1 for bit 1 alone; other alarms add only to the
        // totals.
        int cls = (a->AlarmPrio & 1) ? 0 : (a->AlarmPrio & 2) ? 1 : -1;
        if (a->Value > 0) {
          alarm_Counters[2]++;
          if (cls >= 0) alarm_Counters[cls]++;
        }
        if (a->ExpectAck && !a->IsAck) {
          alarm_Counters[7]++;
          if (cls >= 0) alarm_Counters[4 + cls]++;
        }
      }
      if (a->ChangeBits) alarm_ChangedRecords++;
    }
  }
  if (stepped) alarm_ActiveListDirty();
}

int Alarm_GetStatusCount(int code) { return code >= 0 && code < 8 ? alarm_Counters[code] : 0; }
int Alarm_GetChangedRecordCount() { return alarm_ChangedRecords; }

int Alarm_Acknowledge(int index, const char* sign, int withUser) {
  Alarm* a = Alarm_Get(index);
  if (!a) return 0;
  // A blocked alarm can be acknowledged only while an acknowledgement is still expected.
  if (a->Blocked && !a->ExpectAck) return 0;
  // Only types 1, 2, 4 and 5 take acknowledgements.
  if (a->AlarmType == 0 || a->AlarmType == 3 || a->AlarmType > 5) return 0;
  if (a->ExpectAck != 1 || a->IsAck != 0) return 0;
  // A missing or empty sign is stored as "?".
  if (!sign || !*sign) sign = "?";
  alarm_SetAckTime(a, static_cast<int>(Alarm_Now()));
  alarm_SetIsAck(a, 1);
  alarm_SetAckSign(a, sign);
  const char* user = withUser == 1 ? PBAccess_GetUserName() : nullptr;
  snprintf(a->AckUser, sizeof a->AckUser, "%s", user ? user : "");
  // Dropping ALARM_LOG_ACK from the log flag records that this episode is now acknowledged.
  alarm_SetLogMsgFlag(a, a->LogMsgFlag & ~ALARM_LOG_ACK);
  // Acknowledging the EMAIL_ERROR event also marks error mails as old, if that service hook is
  // set.
  if (index <= ALARM_EVENTS && strcmp(a->Identifier, "EMAIL_ERROR") == 0 && alarm_Svc.MarkErrorMailsOld)
    alarm_Svc.MarkErrorMailsOld();
  return 1;
}

int Alarm_RequestEventState(int index, int on) {
  if (index < 1 || index > ALARM_EVENTS) return 0;
  Alarm* a = Alarm_Get(index);
  if (!a) return 0;
  MutexGuard g(&a->Mutex);
  // An on request replaces the whole request with 1, dropping any pending off.
  if (on) {
    alarm_SetEventRequest(a, 1);
    return 1;
  }
  // An off request is stored only when an on request is pending or the event is on; otherwise it
  // gives 0.
  if ((a->EventRequest & 1) || a->Value > 0.5) {
    alarm_SetEventRequest(a, a->EventRequest | 2);
    return 1;
  }
  return 0;
}

int Alarm_SetEventState(int index, int on, int time) {
  Alarm* a = Alarm_Get(index);
  if (!a) return -1;
  if (on) {
    // Writes the state directly, with no filter or acknowledgement logic. The other log bit is
    // kept, and the previous log flag is the new one without the bit just set.
    int flag = (a->LogMsgFlag & ALARM_LOG_OFF) | ALARM_LOG_ON;
    alarm_SetLogMsgFlag(a, flag);
    alarm_SetValue(a, 1);
    alarm_SetPrevValue(a, 0);
    alarm_SetPrevLogMsgFlag(a, flag & ~ALARM_LOG_ON);
  } else {
    int flag = (a->LogMsgFlag & ALARM_LOG_ON) | ALARM_LOG_OFF;
    alarm_SetLogMsgFlag(a, flag);
    alarm_SetValue(a, 0);
    alarm_SetPrevValue(a, 1);
    alarm_SetPrevLogMsgFlag(a, flag & ~ALARM_LOG_OFF);
  }
  alarm_SetAlarmTime(a, time);
  return 0;
}
