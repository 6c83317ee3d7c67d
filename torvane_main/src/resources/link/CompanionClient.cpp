// The COMPANIONCLIENT resource type.
#include "Resources.h"

int CompanionClient_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("COMPANIONCLIENT");
}
