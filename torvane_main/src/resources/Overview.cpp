// The OVERVIEW resource type.
#include "Resources.h"

int Overview_Init() {
  // PENDING: not built yet
  return 0;
}

int Overview_DeleteForApplication([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
