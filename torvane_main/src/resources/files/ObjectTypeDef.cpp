// The OBJECTTYPEDEF resource type.
#include "Resources.h"

int ObjectTypeDef_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("OBJECTTYPEDEF");
}
