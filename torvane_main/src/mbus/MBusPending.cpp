#include "MBusPending.h"

void MBus_Tools_Init() {
  // PENDING: not built yet
}
