#include "AlarmLogPending.h"

int alarmlog_Start(int, int, int, int) {
  // PENDING: not built yet
  return 0;
}
void alarmlog_SetNoteChangedCallback(void (*)()) {
  // PENDING: not built yet
}
int alarmlog_AddAppEntry(int, const char*, const char*) {
  // PENDING: not built yet
  return 0;
}
void RestartLog_Init() {
  // PENDING: not built yet
}
void RestartLog_Startup() {
  // PENDING: not built yet
}
int RestartLog_Update() {
  // PENDING: not built yet
  return 0;
}
int alarmlog_AddAlarmEntry(int, const char*, const char*, const char*, int) {
  // PENDING: not built yet
  return 0;
}
int alarmlog_CountNotesSince(int64_t) {
  // PENDING: not built yet
  return 0;
}
