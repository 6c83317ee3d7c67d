#include "NetPending.h"

int PortalUpdateThread_Init(int) {
  // PENDING: not built yet
  return 0;
}
int PortalUpdateThread_Run() {
  // PENDING: not built yet
  return 0;
}
void PortaUpdateThread_SyncRegs() {
  // PENDING: not built yet
}
int RunSupportConnection() {
  // PENDING: not built yet
  return 0;
}
int CloseSupportConnection() {
  // PENDING: not built yet
  return 0;
}
void RunSupportConnectionTest() {
  // PENDING: not built yet
}
int PortalUpdateThread_IsRunning() {
  // PENDING: not built yet
  return 0;
}
int PortalUpdateThread_Stop(void*) {
  // PENDING: not built yet
  return 0;
}
