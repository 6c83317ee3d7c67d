// The MODBUSTCP resource type.
#include "Resources.h"

int ModbusTcp_Init() {
  // PENDING: not built yet
  return 0;
}
