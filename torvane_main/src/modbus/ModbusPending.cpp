#include "ModbusPending.h"

void ModbusTcp_UpdateStatus() {
  // PENDING: not built yet
}
int ModbusTcp_IsUpdateThreadRunning() {
  // PENDING: not built yet
  return 0;
}
int ModbusTcp_StopUpdateThread() {
  // PENDING: not built yet
  return 0;
}
int ModbusTcp_CancelStopUpdateThread() {
  // PENDING: not built yet
  return 0;
}
