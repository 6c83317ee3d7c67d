// The restart log: a thread writes the time into "/usr/local/var/IsAliveEpochtime.log" once a
// minute; at the next start the last time found there is entered into the alarm log as the
// system event RESTART_EVENT going on (at that minute) and off (at the start), and the event's
// alarm is driven through the same two states so that event alarm groups send their mails.
#pragma once

// What the restart log uses of the alarms and system events; the alarm module fills it at start.
// A null member counts as "no event" / "no alarm".
struct RestartLogAlarmServices {
  int (*Event_Register)(const char* identifier, int eventType, int prioMask, const char* textKey);
  int (*Event_GetAlarmIndex)(int handle);
  int (*Alarm_GetPrioClass)(int alarmIndex);
  int (*Alarm_SetEventState)(int alarmIndex, int active, int time);
  void (*AlarmGroup_SendEventMails)();
};
void RestartLog_SetAlarmServices(const RestartLogAlarmServices* services);

void RestartLog_Init();
void RestartLog_Startup();
// The remaining step, 0 when done.
int RestartLog_Update();
int RestartLog_StopLogThread(void* unused);

// Test seam: whether Startup starts the thread that rewrites the file. The times come from the
// time utilities' clock.
void RestartLog_SetThreadEnabled(bool enabled);
// Writes the alive file with the time and makes it durable; 0, or -1.
int restartLog_WriteAliveFile(long seconds);
