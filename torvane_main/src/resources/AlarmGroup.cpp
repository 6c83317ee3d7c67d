// The ALARMGROUP resource type.
#include "AppScript.h"
#include "Resources.h"
#include "ResourcesScript.h"

int AlarmGroup_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("ALARMGROUP", RES_REF_ALARMGROUP, "AlarmGroup");
}

int AlarmGroup_UnlinkAlarm([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int AlarmGroup_DeleteForApplication([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int AlarmGroup_UnlinkRecipient([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int AlarmGroup_FindByPath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}

int AlarmGroup_BelongsToApplication([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}

int AlarmGroup_Declaration_Parse(Tokenizer*, Scope*, int, int) {
  // PENDING: not built yet
  return 0;
}

void AlarmGroup_ResetDeclaredFlags([[maybe_unused]] int app) {
  // PENDING: not built yet
}
int AlarmGroup_IndexStatus(int) {
  // PENDING: not built yet
  return 1;
}
int AlarmGroup_GetValue(int, double*) {
  // PENDING: not built yet
  return 0;
}
const char* AlarmGroup_GetIdentifier(int) {
  // PENDING: not built yet
  return nullptr;
}
