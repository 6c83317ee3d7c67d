// The PORTAL resource type.
#include "Resources.h"

int Portal_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("PORTAL");
}
