// The ALARM resource type.
#include "Resources.h"

int Alarm_Init() {
  // PENDING: not built yet
  return 0;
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
