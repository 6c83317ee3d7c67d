#include "ModbusPending.h"

int ModbusRegDef_Update() {
  // PENDING: not built yet
  return 0;
}
