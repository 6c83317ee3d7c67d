// The MODBUSSLAVE resource type.
#include "Resources.h"

int ModbusSlave_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("MODBUSSLAVE");
}
