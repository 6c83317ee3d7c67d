// The MODBUSTCP resource type.
#include "Resources.h"

int ModbusTcp_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("MODBUSTCP");
}

void ModbusTcp_SetReconnectStatus(int) {
  // PENDING: not built yet
}
