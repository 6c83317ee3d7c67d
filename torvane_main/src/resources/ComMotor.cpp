// The COMMOTOR resource type.
#include "Resources.h"

int ComMotor_Init() {
  // PENDING: not built yet
  return 0;
}
