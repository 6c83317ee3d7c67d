#include "ParBankPending.h"

int PBInterf_Init(int, int) {
  // PENDING: not built yet
  return 0;
}
int PBInterf_StartThread(int) {
  // PENDING: not built yet
  return 0;
}
uint8_t* PBInterf_GetRequest(uint32_t*, uint32_t*) {
  // PENDING: not built yet
  return nullptr;
}
int PBInterf_Shutdown() {
  // PENDING: not built yet
  return 0;
}
void PBInterf_PrintStat() {
  // PENDING: not built yet
}
int PBReqCommon_InitPool() {
  // PENDING: not built yet
  return 0;
}
int PBReqReply_Init(int, int, int, int, int) {
  // PENDING: not built yet
  return 0;
}
int PBReqReply_Continue() {
  // PENDING: not built yet
  return 0;
}
int PBReqReply_ContinueDbReply() {
  // PENDING: not built yet
  return 0;
}
int PBReqReply_ContinueRamReply() {
  // PENDING: not built yet
  return 0;
}
int DBInterf_Open(int) {
  // PENDING: not built yet
  return 0;
}
int DBInterf_Close(int) {
  // PENDING: not built yet
  return 0;
}
int DBInterf_CheckClearLogFlags() {
  // PENDING: not built yet
  return 0;
}
