// The IOUNIT resource type.
#include "Resources.h"
#include "ResourcesScript.h"
#include "ScriptServices.h"

int IOUnit_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("IOUNIT", RES_REF_IOUNIT, "IOUnit");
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

int IOUnit_FindByDevType(int, int, int*, int, int) {
  // PENDING: not built yet
  return 0;
}

int IOUnit_GetDevValue(int, int, int, double* value) {
  // PENDING: not built yet
  *value = 0;
  return 0;
}

int IOUnit_SetDevValue(int, int, int, double) {
  // PENDING: not built yet
  return 0;
}

int IOUnit_GetType(int) {
  // PENDING: not built yet
  return -1;
}

int IOUnit_GetCommStatus(int) {
  // PENDING: not built yet
  return 2;
}

double* IOUnit_GetDevPrivateValues(int) {
  // PENDING: not built yet
  return nullptr;
}
