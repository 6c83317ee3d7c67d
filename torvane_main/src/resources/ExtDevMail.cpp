// The EXTDEVMAIL resource type.
#include "Resources.h"

int ExtDevMail_Init() {
  // PENDING: not built yet
  return 0;
}

int ExtDevMail_UnlinkRecipient([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
