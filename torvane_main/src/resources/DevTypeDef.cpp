// Device type definitions of the field bus and the expansion bus.
#include "ScriptServices.h"

int DevTypeDef_FindByTypeIdText(const char*) {
  // PENDING: not built yet
  return -1;
}

Scope* DevTypeDef_GetScope(int) {
  // PENDING: not built yet
  return nullptr;
}
