#include "ZebcomPending.h"

int ZEBCOM_Motor_SetComUnit(void*, UART*) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_SetComEvent(void*, int*, int*) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_SetPriority(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_IsLeagalyDisabled(void*) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_Is_Active(void*) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_StartCycle(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_Update(void*) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_GetStartCycleStep() {
  // PENDING: not built yet
  return 0;
}
const int* ZEBCOM_Master_GetTrace() {
  // PENDING: not built yet
  static const int trace[5] = {};
  return trace;
}
int ZEBCOM_Master_IsErrorEventActive() {
  // PENDING: not built yet
  return 0;
}
void* ZEBCOM_Motor_AddDev(void*) {
  // PENDING: not built yet
  return nullptr;
}
int ZEBCOM_Motor_RemoveDev(void*, void*) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_GetDevPublicVal(void*, void*, int, double*) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_GetDevParamVal(void*, void*, int, double*) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_SetDevParamVal(void*, void*, int, double) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_GetDevStatus(void*, void*, int) {
  // PENDING: not built yet
  return -1;
}
int ZEBCOM_Motor_SetDevOnOff(void*, void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Master_StopRunningThread() {
  // PENDING: not built yet
  return 0;
}
