// The HOLIDAY resource type.
#include "Resources.h"

int Holiday_Init() {
  // PENDING: not built yet
  return 0;
}
