// The RECIPIENT resource type.
#include "Resources.h"

int Recipient_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("RECIPIENT", RES_REF_RECIPIENT, "Recipient");
}

int Recipient_UnlinkMailHost([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
