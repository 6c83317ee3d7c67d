// The DEVTYPEDEF resource type.
#include "Resources.h"
#include "ResourcesScript.h"
#include "ScriptServices.h"

int DevTypeDef_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("DEVTYPEDEF");
}

int DevTypeDef_FindByTypeIdText(const char*) {
  // PENDING: not built yet
  return -1;
}

Scope* DevTypeDef_GetScope(int) {
  // PENDING: not built yet
  return nullptr;
}
void* DevTypeDef_GetDefHandle(int) {
  // PENDING: not built yet
  return nullptr;
}
int DevTypeDef_GetTypeId(int) {
  // PENDING: not built yet
  return 0;
}
int DevTypeDef_FindByTypeId(int) {
  // PENDING: not built yet
  return -1;
}

int DevTypeDef_GetUsageCnt(int) {
  // PENDING: not built yet
  return 0;
}

const char* DevTypeDef_GetName(int) {
  // PENDING: not built yet
  return "";
}
