// The SHAREREF resource type.
#include "Resources.h"

int ShareRef_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SHAREREF");
}

int ShareRef_DeleteByShare([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int ShareRef_DeleteByResource([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
