// The TIMESCHEDULE resource type.
#include "AppScript.h"
#include "Resources.h"
#include "ResourcesScript.h"

int TimeSchedule_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("TIMESCHEDULE", RES_REF_TIMESCHEDULE, "TimeSchedule");
}

int TimeSchedule_CollectForApp([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int TimeSchedule_FindByPath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}

int TimeSchedule_BelongsToApp([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}

int TimeSchedule_CheckIndex([[maybe_unused]] int index) {
  // PENDING: not built yet
  return -1;
}

int TimeSchedule_Script(Tokenizer*, Scope*, int, int) {
  // PENDING: not built yet
  return 0;
}

void TimeSchedule_ResetDeclaredFlags([[maybe_unused]] int app) {
  // PENDING: not built yet
}
