#include "ModbusPending.h"

int ModbusSlave_DataRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ModbusSlave_StopRtuSlaveThread(int) {
  // PENDING: not built yet
  return 0;
}
int ModbusSlave_StopTcpSlaveThread(int) {
  // PENDING: not built yet
  return 0;
}
void ModbusTcp_UpdateStatus() {
  // PENDING: not built yet
}
int ModbusRegDef_Update() {
  // PENDING: not built yet
  return 0;
}
