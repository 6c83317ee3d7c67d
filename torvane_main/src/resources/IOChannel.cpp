// The IOCHANNEL resource type.
#include "Resources.h"
#include "ResourcesScript.h"
#include "IOChannel.h"
#include "ScriptServices.h"

int IOChannel_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("IOCHANNEL", RES_REF_IOCHANNEL, "IOChannel");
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

void IOChannel_SetValueByUnitConnection(int, int, double) {
  // PENDING: not built yet
}

int IOChannel_IsSensorTypeDefUnused(int) {
  // PENDING: not built yet
  return 1;
}
