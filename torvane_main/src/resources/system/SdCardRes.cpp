// The SDCARDRES resource type.
#include "Resources.h"

int SdCardRes_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SDCARDRES");
}
