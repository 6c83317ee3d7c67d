// The USER resource type.
// Sessions and API keys set the access context of a request; none exist yet, so every credential
// is refused.
#include "Resources.h"

int User_Init() {
  // PENDING: not built yet
  return 0;
}

int User_SetRequestContextFromSID([[maybe_unused]] const uint8_t* request) {
  // PENDING: not built yet
  return -1;
}

int User_CheckApiKey([[maybe_unused]] const char* key) {
  // PENDING: not built yet
  return 0;
}
