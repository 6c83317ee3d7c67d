// The SENSORTYPEDEF resource type.
#include "Resources.h"

int SensorTypeDef_Init() {
  // PENDING: not built yet
  return 0;
}
