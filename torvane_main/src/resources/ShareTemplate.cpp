// The SHARETEMPLATE resource type.
#include "Resources.h"

int ShareTemplate_Init() {
  // PENDING: not built yet
  return 0;
}

int ShareTemplate_DeleteIfLastUser([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
