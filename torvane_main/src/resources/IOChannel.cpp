// The IOCHANNEL resource type.
#include "ChannelDeps.h"
#include "Resources.h"

int IOChannel_Init() {
  // PENDING: not built yet
  return 0;
}

int IOChannel_DeleteForIOUnit([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int IOChannel_DeleteForShareRef([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int IOChannel_BelongsToApplication([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}

int IOChannel_GetParent([[maybe_unused]] const ResourceRef* ref, [[maybe_unused]] ResourceRef* parent) {
  // PENDING: not built yet
  return -1;
}

int IOChannel_GetActiveMOCount() {
  // PENDING: not built yet
  return 0;
}
