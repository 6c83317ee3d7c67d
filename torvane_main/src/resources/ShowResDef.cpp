// The SHOWRESDEF resource type.
#include "Resources.h"

int ShowResDef_Init() {
  // PENDING: not built yet
  return 0;
}

int ShowResDef_DeleteForParent([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
