// The Modbus slave service that the application motor calls each second. The Modbus TCP
// connections and the user-defined registers live with their resource types (ModbusTcp.h,
// ModbusRegDef.h).
#pragma once

#include <cstdint>

#include "ModbusSlaveService.h"
