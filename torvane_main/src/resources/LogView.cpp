// The LOGVIEW resource type.
#include "Resources.h"

int LogView_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("LOGVIEW", RES_REF_LOGVIEW, "LogView");
}

int LogView_DeleteForApplication([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
