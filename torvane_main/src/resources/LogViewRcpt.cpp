// The LOGVIEWRCPT resource type.
#include "Resources.h"

int LogViewRcpt_Init() {
  // PENDING: not built yet
  return 0;
}

int LogViewRcpt_DeleteForLogView([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int LogViewRcpt_DeleteForRecipient([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
