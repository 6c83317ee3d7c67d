// The LOGVIEWRES resource type.
#include "Resources.h"

int LogViewRes_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("LOGVIEWRES", RES_REF_LOGVIEWRES, "LogViewRes");
}

int LogViewRes_DeleteForLogView([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int LogViewRes_DeleteForResource([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
