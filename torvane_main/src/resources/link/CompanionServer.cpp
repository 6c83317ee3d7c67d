// The COMPANIONSERVER resource type.
#include "Resources.h"

int CompanionServer_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("COMPANIONSERVER");
}
