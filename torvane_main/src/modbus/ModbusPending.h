// The Modbus slave and the user-defined Modbus registers, as the application motor calls them.
#pragma once

#include <cstdint>

int ModbusSlave_DataRequest(uint8_t* request, uint32_t length, uint32_t type);
int ModbusSlave_StopRtuSlaveThread(int wait);
int ModbusSlave_StopTcpSlaveThread(int wait);
void ModbusTcp_UpdateStatus();
int ModbusRegDef_Update();
// Whether the Modbus slave and its RTU part run (a serial port held by the RTU slave is not free).
int ModbusSlave_GetActive();
int ModbusSlave_GetRtuActive();
// What a full restore and a template restore stop and start again of the Modbus slave and of the
// Modbus TCP connections.
int ModbusSlave_IsEnabled();
int ModbusSlave_GetTcpActive();
int ModbusSlave_GetRtuTimeout();  // seconds
int ModbusSlave_GetTcpTimeout();  // seconds
int ModbusSlave_IsRtuSlaveRunning();
int ModbusSlave_IsTcpSlaveRunning();
int ModbusSlave_SetRtuActive(int active);
int ModbusSlave_SetTcpActive(int active);
int ModbusTcp_IsUpdateThreadRunning();
int ModbusTcp_StopUpdateThread();
int ModbusTcp_CancelStopUpdateThread();
