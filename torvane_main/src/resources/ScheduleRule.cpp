// The SCHEDULERULE resource type.
#include "Resources.h"

int ScheduleRule_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("SCHEDULERULE", RES_REF_SCHEDULERULE, "ScheduleRule");
}

int ScheduleRule_CollectForSchedule([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int ScheduleRule_FindByPath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}
