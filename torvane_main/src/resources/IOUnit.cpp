// IO units.
#include "ScriptServices.h"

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
