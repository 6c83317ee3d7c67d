// The MODBUSREGDEF resource type.
#include "Resources.h"

int ModbusRegDef_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("MODBUSREGDEF");
}

int ModbusRegDef_DeleteByIOUnit([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
int ModbusRegDef_GetValue(int, double*) {
  // PENDING: not built yet
  return 0;
}
int ModbusRegDef_SetValue(int, double) {
  // PENDING: not built yet
  return 0;
}
