#include "CompanionPending.h"

void Companion_CheckInviteTimer() {
  // PENDING: not built yet
}
int CompanionCom_Stop() {
  // PENDING: not built yet
  return 0;
}
int CompanionServerCom_Stop(int) {
  // PENDING: not built yet
  return 0;
}
int CompanionClientCom_Stop(int) {
  // PENDING: not built yet
  return 0;
}
int CompanionCom_WaitForStop() {
  // PENDING: not built yet
  return 0;
}
int CompanionServerCom_WaitForStop(int) {
  // PENDING: not built yet
  return 0;
}
int CompanionClientCom_WaitForStop(int) {
  // PENDING: not built yet
  return 0;
}
