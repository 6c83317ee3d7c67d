// The IOUNIT resource type.
#include "Resources.h"

int IOUnit_Init() {
  // PENDING: not built yet
  return 0;
}

int IOUnit_DeleteForShare([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int IOUnit_BelongsToApplication([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}

int IOUnit_GetParent([[maybe_unused]] const ResourceRef* ref, [[maybe_unused]] ResourceRef* parent) {
  // PENDING: not built yet
  return -1;
}
