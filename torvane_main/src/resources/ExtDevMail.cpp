// The EXTDEVMAIL resource type.
#include "Resources.h"

int ExtDevMail_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("EXTDEVMAIL");
}

int ExtDevMail_UnlinkRecipient([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
