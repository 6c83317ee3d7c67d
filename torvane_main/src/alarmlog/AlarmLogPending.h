// The alarm log and the restart log, as the program's start-up uses them.
#pragma once

#include <cstdint>

int alarmlog_Start(int updateOn, int updatePriority, int socketOn, int socketPriority);
void alarmlog_SetNoteChangedCallback(void (*callback)());
// An application entry (a script's LOGENTRY); 0 when nothing was queued.
int alarmlog_AddAppEntry(int app, const char* identifier, const char* text);
void RestartLog_Init();
void RestartLog_Startup();
int RestartLog_Update();
// An alarm entry (alarm index, identifier, user, sign, status word) stamped with the current
// time; 1 when queued, 0 when the log is not running or a text is longer than 63 characters.
int alarmlog_AddAlarmEntry(int index, const char* identifier, const char* user, const char* sign, int status);
// The number of note-log entries written after the time (seconds since the epoch).
int alarmlog_CountNotesSince(int64_t since);
