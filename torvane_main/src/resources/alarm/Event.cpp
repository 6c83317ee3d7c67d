// System events: named conditions that subsystems outside the applications raise and clear.
// Each is carried by an alarm row 1..64, found by its identifier or made at the first binding,
// so it is shown, logged and mailed like any alarm. The registry is filled while the program
// starts and does not change afterwards; the requests go to the alarm under its own mutex, so
// any thread may raise or clear an event.
#include "Event.h"

#include <cstdio>
#include <cstring>

#include "Alarm.h"
#include "LangRes.h"
#include "Log.h"

namespace {

constexpr int event_Max = 63;
constexpr int event_KeyMax = 194;

struct EventEntry {
  int32_t AlarmIndex;
  int32_t Type;
  int32_t Priority;
  const char* Identifier;
  const char* Key;
};

EventEntry event_Table[event_Max + 1];
int event_Count = 0;
int event_Bound = 0;

const EventEntry* event_Entry(int handle) {
  if (!event_Bound || handle < 1 || handle > event_Count) return nullptr;
  const EventEntry* e = &event_Table[handle];
  return e->AlarmIndex > 0 ? e : nullptr;
}

}  // namespace

int event_FindOrCreateAlarm(const char* identifier, int type, int priority, const char* key) {
  if (type < 0 || type > 2 || (static_cast<uint32_t>(priority) & ~0xC000000u)) return 0;
  int row = Alarm_Find(identifier, 1, 0);
  if (row < 0) {
    row = Alarm_CreateForEvent(identifier, type + 3, static_cast<uint32_t>(priority));
    if (row < 0) return 0;
  } else if (!Alarm_UpdateEventDef(row, type + 3, static_cast<uint32_t>(priority))) {
    return 0;
  }
  if (strlen(key) > event_KeyMax) {
    TVLOG_ERROR("Alarm index %d: key word '%s' is to long (> %d characters)!", row, key, event_KeyMax);
    return row;
  }
  char composed[200];
  LangRes_ReadTranslationData(key, LANGRES_ALARM, 0, row);
  snprintf(composed, sizeof composed, "%s_MSG", key);
  LangRes_ReadTranslationData(composed, LANGRES_ALARM, 1, row);
  snprintf(composed, sizeof composed, "%s_HINT", key);
  LangRes_ReadTranslationData(composed, LANGRES_ALARM, 2, row);
  return row;
}

int Event_Register(const char* identifier, int type, int priority, const char* key) {
  if (!identifier || !key || event_Count >= event_Max) return -1;
  int handle = ++event_Count;
  event_Table[handle] = {0, type, priority, identifier, key};
  if (event_Bound) event_Table[handle].AlarmIndex = event_FindOrCreateAlarm(identifier, type, priority, key);
  return handle;
}

int Event_Init() {
  for (int h = 1; h <= event_Count; h++) {
    EventEntry& e = event_Table[h];
    e.AlarmIndex = event_FindOrCreateAlarm(e.Identifier, e.Type, e.Priority, e.Key);
    if (!e.AlarmIndex) TVLOG_WARN("Event %d '%s' did not get any alarm index!", h, e.Identifier);
  }
  event_Bound = 1;
  return 0;
}

int Event_SetActive(int handle) {
  const EventEntry* e = event_Entry(handle);
  if (!e || !Alarm_RequestEventState(e->AlarmIndex, 1)) return 0;
  TVLOG_INFO("Event '%s' Active!", e->Identifier);
  return 1;
}

int Event_SetInactive(int handle) {
  const EventEntry* e = event_Entry(handle);
  if (!e || !Alarm_RequestEventState(e->AlarmIndex, 0)) return 0;
  TVLOG_INFO("Event %s Inactive!", e->Identifier);
  return 1;
}

int Event_IsActive(int handle) {
  const EventEntry* e = event_Entry(handle);
  return e ? Alarm_IsActive(e->AlarmIndex) : 0;
}

int Event_GetAlarmIndex(int handle) {
  const EventEntry* e = event_Entry(handle);
  return e ? e->AlarmIndex : 0;
}

int Event_IsInitialized() { return event_Bound; }

void Event_ResetRegistry() {
  event_Count = 0;
  event_Bound = 0;
  memset(event_Table, 0, sizeof event_Table);
}
