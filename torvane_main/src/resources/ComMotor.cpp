// The COMMOTOR resource type.
#include "Resources.h"

int ComMotor_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("COMMOTOR");
}
