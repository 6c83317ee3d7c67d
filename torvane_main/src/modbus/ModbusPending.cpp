#include "ModbusPending.h"

void ModbusTcp_UpdateStatus() {
  // PENDING: not built yet
}
int ModbusRegDef_Update() {
  // PENDING: not built yet
  return 0;
}
