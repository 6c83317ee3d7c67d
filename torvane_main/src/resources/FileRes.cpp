// The FILERES resource type.
#include "Resources.h"

int FileRes_Init() {
  // PENDING: not built yet
  return 0;
}
