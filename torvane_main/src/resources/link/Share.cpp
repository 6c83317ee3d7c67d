// The SHARE resource type.
#include "Resources.h"

int Share_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("SHARE", RES_REF_SHARE, "Share");
}

int Share_DeleteByApplication([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
