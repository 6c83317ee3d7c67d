// The ALARM resource type.
#include "Resources.h"

int Alarm_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("ALARM", RES_REF_ALARM, "Alarm");
}

int Alarm_DeleteForApplication([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int Alarm_DeleteForChannel([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int Alarm_FindByPath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}

int Alarm_BelongsToApplication([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}

// The application of the alarm's channel; -1 when no alarm is at the index, 0 when its channel is gone.
int Alarm_GetApplication([[maybe_unused]] int index) {
  // PENDING: not built yet
  return -1;
}

int Alarm_Acknowledge([[maybe_unused]] int index, [[maybe_unused]] const char* sign, [[maybe_unused]] int withUser) {
  // PENDING: not built yet
  return 0;
}

void Alarm_BlockApplicationAlarms([[maybe_unused]] int app) {
  // PENDING: not built yet
}

void Alarm_UnblockApplicationAlarms([[maybe_unused]] int app) {
  // PENDING: not built yet
}

void Alarm_ResetDeclaredFlags([[maybe_unused]] int app) {
  // PENDING: not built yet
}
int Alarm_IndexStatus(int) {
  // PENDING: not built yet
  return 1;
}
int Alarm_GetValue(int, double*) {
  // PENDING: not built yet
  return 0;
}
const char* Alarm_GetIdentifier(int) {
  // PENDING: not built yet
  return nullptr;
}
