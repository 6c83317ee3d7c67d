// The OBJECTTYPEDEF resource type.
#include "Resources.h"

int ObjectTypeDef_Init() {
  // PENDING: not built yet
  return 0;
}
