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
