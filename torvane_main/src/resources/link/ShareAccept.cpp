// The SHAREACCEPT resource type.
#include "Resources.h"

int ShareAccept_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("SHAREACCEPT", RES_REF_SHAREACCEPT, "ShareAccept");
}

int ShareAccept_DeleteByShare([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
