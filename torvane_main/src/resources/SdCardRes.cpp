// The SDCARDRES resource type.
#include "Resources.h"

int SdCardRes_Init() {
  // PENDING: not built yet
  return 0;
}
