// The Modbus parts the application motor calls each second whose modules are still being
// written (Modbus TCP connections), and the slave service it calls.
#pragma once

#include <cstdint>

#include "ModbusSlaveService.h"

void ModbusTcp_UpdateStatus();
// What a restore stops of the Modbus TCP connections' update thread.
int ModbusTcp_IsUpdateThreadRunning();
int ModbusTcp_StopUpdateThread();
int ModbusTcp_CancelStopUpdateThread();
