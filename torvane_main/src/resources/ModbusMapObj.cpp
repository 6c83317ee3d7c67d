// The MODBUSMAPOBJ resource type.
#include "Resources.h"

int ModbusMapObj_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("MODBUSMAPOBJ");
}

int ModbusMapObj_DeleteByApplication([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int ModbusMapObj_DeleteByMap([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int ModbusMapObj_DetachFromResource([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
