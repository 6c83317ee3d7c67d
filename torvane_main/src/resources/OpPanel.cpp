// The OPPANEL resource type.
#include "Resources.h"

int OpPanel_Init() {
  // PENDING: not built yet
  return 0;
}
