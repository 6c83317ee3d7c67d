#include "ModbusPending.h"

#include "PBInterf.h"

int ModbusSlave_DataRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  // Every request needs its reply, or the socket thread waits for it: refused, body -1.
  static const char refused[4] = {'\xff', '\xff', '\xff', '\xff'};
  PBInterf_SetReply(refused, sizeof refused, 400);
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
int ModbusSlave_GetActive() {
  // PENDING: not built yet
  return 0;
}
int ModbusSlave_GetRtuActive() {
  // PENDING: not built yet
  return 0;
}
int ModbusSlave_IsEnabled() {
  // PENDING: not built yet
  return 0;
}
int ModbusSlave_GetTcpActive() {
  // PENDING: not built yet
  return 0;
}
int ModbusSlave_GetRtuTimeout() {
  // PENDING: not built yet
  return 1;
}
int ModbusSlave_GetTcpTimeout() {
  // PENDING: not built yet
  return 1;
}
int ModbusSlave_IsRtuSlaveRunning() {
  // PENDING: not built yet
  return 0;
}
int ModbusSlave_IsTcpSlaveRunning() {
  // PENDING: not built yet
  return 0;
}
int ModbusSlave_SetRtuActive(int) {
  // PENDING: not built yet
  return 0;
}
int ModbusSlave_SetTcpActive(int) {
  // PENDING: not built yet
  return 0;
}
int ModbusTcp_IsUpdateThreadRunning() {
  // PENDING: not built yet
  return 0;
}
int ModbusTcp_StopUpdateThread() {
  // PENDING: not built yet
  return 0;
}
int ModbusTcp_CancelStopUpdateThread() {
  // PENDING: not built yet
  return 0;
}
