// The SENSORTYPEDEF resource type.
#include "Resources.h"
#include "SensorTypeDef.h"

int SensorTypeDef_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SENSORTYPEDEF");
}

int SensorTypeDef_LoadFile(const char*, int) {
  // PENDING: not built yet
  return -1;
}

int SensorTypeDef_VerifyFile(const char*, int) {
  // PENDING: not built yet
  return -1;
}

int SensorTypeDef_FindByFile(const char*) {
  // PENDING: not built yet
  return -1;
}

int SensorTypeDef_Free(int) {
  // PENDING: not built yet
  return -2;
}

int SensorTypeDef_FindByIdentifier(const char*) {
  // PENDING: not built yet
  return -1;
}

void SensorTypeDef_Convert(int, double*, double) {
  // PENDING: not built yet
}

int SensorTypeDef_GetFileResIndex(int) {
  // PENDING: not built yet
  return 0;
}
