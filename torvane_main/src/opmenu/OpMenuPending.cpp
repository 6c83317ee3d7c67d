#include "OpMenuPending.h"

int OpMenu_Init() {
  // PENDING: not built yet
  return 0;
}
