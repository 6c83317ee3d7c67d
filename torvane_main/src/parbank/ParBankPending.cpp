#include "ParBankPending.h"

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
