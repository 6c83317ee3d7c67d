#include "GfbiPending.h"

int GFBI_Motor_Update(void*, int, int) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_SetComUnit(void*, UART*) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_SetPriority(void*, int) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_GetDevPublicVal(void*, void*, int, double*) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_GetDevParamVal(void*, void*, int, double*) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_GetDevPrivateVal(void*, void*, int, double*) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_SetDevParamVal(void*, void*, int, double) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_GetDevStatus(void*, void*, int) {
  // PENDING: not built yet
  return -1;
}
int GFBI_Motor_RemoveDev(void*, void*) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_SetDevOnOff(void*, void*, int) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_DevResetStatus(void*, void*) {
  // PENDING: not built yet
  return 0;
}

int GFBI_Motor_GetDevPublicCount(void*, void*) {
  // PENDING: not built yet
  return -1;
}

StringRes* GFBI_Motor_GetDevPublicValName(void*, void*, int) {
  // PENDING: not built yet
  return nullptr;
}

ShowResDefFormat* GFBI_Motor_GetDevPublicShowRes(void*, void*, int) {
  // PENDING: not built yet
  return nullptr;
}
