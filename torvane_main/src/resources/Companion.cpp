// The COMPANION resource type.
#include "Resources.h"

int Companion_Init() {
  // PENDING: not built yet
  return 0;
}
