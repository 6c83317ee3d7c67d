// The SHARETEMPLATE resource type.
#include "Resources.h"

int ShareTemplate_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SHARETEMPLATE");
}

int ShareTemplate_DeleteIfLastUser([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
