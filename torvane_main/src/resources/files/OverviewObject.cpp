// The OVERVIEWOBJECT resource type.
#include "Resources.h"

int OverviewObject_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("OVERVIEWOBJECT", RES_REF_OVERVIEWOBJECT, "OverviewObject");
}

int OverviewObject_DeleteForOverview([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int OverviewObject_DeleteForResource([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int OverviewObject_ParseRefPath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}
