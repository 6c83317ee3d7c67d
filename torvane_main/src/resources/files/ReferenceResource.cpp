// The REFRES resource type.
#include "Resources.h"

int ReferenceResource_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("REFRES", RES_REF_REFRES, "ReferenceResource");
}

int ReferenceResource_DeleteForParent([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int ReferenceResource_DeleteForResource([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
