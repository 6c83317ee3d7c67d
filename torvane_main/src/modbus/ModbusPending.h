// The Modbus parts the application motor calls each second whose modules are still being
// written (user-defined registers), and the slave service it calls. The Modbus TCP connections
// live with their resource type (ModbusTcp.h).
#pragma once

#include <cstdint>

#include "ModbusSlaveService.h"

int ModbusRegDef_Update();
