// The HOLIDAY resource type.
#include "Resources.h"
#include "Holiday.h"

int Holiday_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("HOLIDAY");
}

int Holiday_ParseFile(const char*, int, int, int) {
  // PENDING: not built yet
  return -1;
}

int Holiday_FindByFileName(const char*) {
  // PENDING: not built yet
  return 0;
}

int Holiday_IsUsedBySchedule(int) {
  // PENDING: not built yet
  return 0;
}

int Holiday_Delete(int) {
  // PENDING: not built yet
  return -1;
}

void Holiday_RefreshSchedules(int) {
  // PENDING: not built yet
}
