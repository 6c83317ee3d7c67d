// The register map of the Modbus slave: the ordered register and coil lists built from the map
// entries, and the reads and writes of the bound resource fields. Application-motor thread only.
#pragma once

#include <cstdint>

struct ModbusMapObj;

constexpr int MODBUS_SCRATCH_SIZE = 4096;
constexpr int MODBUS_MAX_RULE_RECORDS = 50;
constexpr int MODBUS_MAX_MAP_DEPTH = 16;  // sub-maps inside sub-maps

int Modbus_GenerateMapping(int base);
// kind 1 registers, 0 coils.
int Modbus_ReadData(int kind, int address, int count, uint8_t* out);
int Modbus_WriteData(int kind, const uint8_t* data, int address, int count);
void Modbus_InsertObj(ModbusMapObj** head, ModbusMapObj* entry);
int Modbus_ReadResourceData(ModbusMapObj* entry, double* value, int element);
int Modbus_WriteResourceData(ModbusMapObj* entry, int element, double value);
// Heads of the lists as generated last (tests).
ModbusMapObj* Modbus_GetList(int kind);
