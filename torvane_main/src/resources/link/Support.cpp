// The SUPPORT resource type.
#include "Resources.h"

int Support_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SUPPORT");
}
