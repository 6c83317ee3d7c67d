// The OVERVIEW resource type.
#include "Resources.h"

int Overview_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("OVERVIEW", RES_REF_OVERVIEW, "Overview");
}

int Overview_DeleteForApplication([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
