// The MODBUSMAP resource type.
#include "Resources.h"

int ModbusMap_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("MODBUSMAP", RES_REF_MODBUSMAP, "ModbusMap");
}

int ModbusMap_DeleteByApplication([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int ModbusMap_ParseReference([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}

int ModbusMap_IsInApplication([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}
