#include "OpMenuPending.h"

int OpMenu_Init() {
  // PENDING: not built yet
  return 0;
}
int OpMenu_StopAllMotors() {
  // PENDING: not built yet
  return 0;
}
int OpMenu_StartAllMotors() {
  // PENDING: not built yet
  return 0;
}
