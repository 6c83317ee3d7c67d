#include "ResourcesPending.h"

double Portal_GetStatus(int) {
  // PENDING: not built yet
  return 0;
}
double Portal_GetErrorCounter(int) {
  // PENDING: not built yet
  return 0;
}
int Support_TakeTestRequest() {
  // PENDING: not built yet
  return 0;
}
int Support_TakeConnectionRequest() {
  // PENDING: not built yet
  return 0;
}
const char* Support_GetConnectionId() {
  // PENDING: not built yet
  return "";
}
void Support_SetStatus(int, int, int) {
  // PENDING: not built yet
}
int Support_TakeJsonFileDirty() {
  // PENDING: not built yet
  return 0;
}
void Support_WriteJsonFile() {
  // PENDING: not built yet
}
void Support_TickTestResultTimeout() {
  // PENDING: not built yet
}
void Support_UpdateTunnelStatus() {
  // PENDING: not built yet
}
