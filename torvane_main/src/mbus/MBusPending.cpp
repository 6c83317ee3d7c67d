#include "MBusPending.h"

void MBus_Tools_Init() {
  // PENDING: not built yet
}
int MBus_Tools_StopAll() {
  // PENDING: not built yet
  return 0;
}
int MBus_Tools_WaitAllStopped() {
  // PENDING: not built yet
  return 0;
}
