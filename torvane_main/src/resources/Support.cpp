// The SUPPORT resource type.
#include "Resources.h"

int Support_Init() {
  // PENDING: not built yet
  return 0;
}
