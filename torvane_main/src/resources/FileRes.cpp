// The FILERES resource type.
#include "Resources.h"

int FileRes_Init() {
  // PENDING: not built yet
  return 0;
}

int FileRes_FileExists([[maybe_unused]] int index) {
  // PENDING: not built yet
  return 0;
}

int FileRes_GetFullPath([[maybe_unused]] int index, [[maybe_unused]] char* buffer, [[maybe_unused]] int size) {
  // PENDING: not built yet
  return -1;
}

int FileRes_ChainDelete([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
