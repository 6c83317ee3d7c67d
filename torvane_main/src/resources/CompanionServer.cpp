// The COMPANIONSERVER resource type.
#include "Resources.h"

int CompanionServer_Init() {
  // PENDING: not built yet
  return 0;
}
