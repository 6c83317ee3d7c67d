// The COMPANION resource type.
#include "Resources.h"

int Companion_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("COMPANION");
}
