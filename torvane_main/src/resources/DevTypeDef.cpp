// The DEVTYPEDEF resource type.
#include "Resources.h"

int DevTypeDef_Init() {
  // PENDING: not built yet
  return 0;
}
