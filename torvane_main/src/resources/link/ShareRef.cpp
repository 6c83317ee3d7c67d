// The SHAREREF resource type.
#include "Resources.h"

int ShareRef_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("SHAREREF", RES_REF_SHAREREF, "ShareRef");
}

int ShareRef_DeleteByShare([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int ShareRef_DeleteByResource([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
