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

void* ZEBCOM_Motor_CreateMain() {
  // PENDING: not built yet
  return nullptr;
}
void* ZEBCOM_Motor_CreateSub(void*) {
  // PENDING: not built yet
  return nullptr;
}
int ZEBCOM_Motor_Run(void*) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_Stop(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_SetDefBaudrate(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_SetBits(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_SetParity(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_SetStopbits(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_SetNumberOfSegments(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_SetSegmentLength(void*, int) {
  // PENDING: not built yet
  return 0;
}
int* ZEBCOM_Motor_GetBaudrate(void*) {
  // PENDING: not built yet
  return nullptr;
}
int* ZEBCOM_Motor_GetBits(void*) {
  // PENDING: not built yet
  return nullptr;
}
int* ZEBCOM_Motor_GetParity(void*) {
  // PENDING: not built yet
  return nullptr;
}
int* ZEBCOM_Motor_GetStopBits(void*) {
  // PENDING: not built yet
  return nullptr;
}
int* ZEBCOM_Motor_GetNumberOfSegments(void*) {
  // PENDING: not built yet
  return nullptr;
}
int* ZEBCOM_Motor_GetSegmentLength(void*) {
  // PENDING: not built yet
  return nullptr;
}
int ZEBCOM_Motor_SetLeagalyDisabled(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_CreateVerboseObject(void*, int) {
  // PENDING: not built yet
  return 0;
}
int ZEBCOM_Motor_GetMasterStatus(void*, int) {
  // PENDING: not built yet
  return 0;
}
LIST* ZEBCOM_Motor_GetUnknownIdentityList(void*) {
  // PENDING: not built yet
  return nullptr;
}
void* ZEBCOM_Motor_AddDef(void*, const char*) {
  // PENDING: not built yet
  return nullptr;
}
int ZEBCOM_Motor_RemoveDef(void*, void*) {
  // PENDING: not built yet
  return 0;
}
Scope* ZEBCOM_DevDef_GetScope(void*) {
  // PENDING: not built yet
  return nullptr;
}
unsigned ZEBCOM_Motor_GetDefTypeID(void*, void*) {
  // PENDING: not built yet
  return 0;
}
