// The LOGVIEWRCPT resource type.
#include "Resources.h"

int LogViewRcpt_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("LOGVIEWRCPT");
}

int LogViewRcpt_DeleteForLogView([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int LogViewRcpt_DeleteForRecipient([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
