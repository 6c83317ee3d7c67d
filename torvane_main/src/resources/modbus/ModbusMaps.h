// The Modbus slave's register maps (MODBUSMAP) and their entries (MODBUSMAPOBJ): the records that
// the register access (ModbusAccess.h) builds its ordered lists from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AppOwned.h"

struct PutRequestItem;
struct PutValue;
struct ResourceTypeDesc;
struct Tokenizer;

constexpr uint32_t MODBUSMAP_STRUCT_ID = 0x4d4d6170;
constexpr int MODBUSMAP_CAPACITY = 256;
constexpr int MODBUSMAP_IDENTIFIER_MAX = 31;
constexpr int MODBUSMAP_REGISTERS = 1;  // "MMapRegs": function codes 3, 4, 6, 16
constexpr int MODBUSMAP_COILS = 2;      // "MMapCoils": function codes 1, 2, 5, 15

// Begins like every application-owned record; identifiers are held to 31 characters by verify.
struct ModbusMap {
  uint32_t StructID;
  int32_t AppIndex;
  char Identifier[APPOWNED_IDENTIFIER_SIZE];
  int32_t Type;
  int32_t Size;
  int32_t Enabled;
  int32_t AccessLevel;
  int32_t Flags;
  int32_t DeleteMark;
};

constexpr uint32_t MODBUSMAPOBJ_STRUCT_ID = 0x4d4f6f6a;
constexpr int MODBUSMAPOBJ_CAPACITY = 4096;
constexpr int32_t MODBUSMAPOBJ_NO_ADDRESS = 0xffff;

// Kinds of bound resources (reference type numbers).
enum : int32_t {
  MODBUS_RES_CHANNEL = 1, MODBUS_RES_CHANNEL_BUS = 2, MODBUS_RES_ALARM = 3, MODBUS_RES_CURVE = 4,
  MODBUS_RES_TIMESCHEDULE = 5, MODBUS_RES_ALARMGROUP = 6, MODBUS_RES_IOCHANNEL = 7, MODBUS_RES_SUBMAP = 19,
  MODBUS_RES_SCHEDULERULE = 21, MODBUS_RES_PLACEHOLDER = 110,
};

struct ModbusMapObj {
  uint32_t StructID;
  int32_t AppIndex;
  int32_t MapIndex;
  int32_t ResType;
  int32_t ResSubType;
  int32_t ResIndex;
  int32_t RegType;
  int32_t RegOffset;
  int32_t Size;
  int32_t ReadWrite;
  double Scale;
  int32_t AccessLevel;
  int32_t Flags;
  int32_t RegAbsAddr;
  ModbusMapObj* Next;     // next entry of its list
  ModbusMapObj* SubList;  // a sub-map entry: the head of the inserted map's entries
  int32_t DeleteMark;
};

extern const ResourceTypeDesc ModbusMap_Type;
extern const ResourceTypeDesc ModbusMapObj_Type;

ModbusMap* ModbusMap_Get(int index);  // the valid map, or null
int ModbusMap_IndexStatus(int index);
int ModbusMap_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room);
// "=", a map's index (or its quoted path while a template restore runs), ";": 1, or 0.
int ModbusMap_ParseMapValue(Tokenizer* tok, PutValue* value);
// The value parser of the map types' reference columns: "=", then an integer or, while a template
// restore runs and resolve is given, a quoted path that resolve turns into the value (1, or 0),
// then ";". 1, or 0 on a syntax error.
int ModbusMap_ParseRefValue(Tokenizer* tok, PutValue* value, int (*resolve)(const char* path, PutValue* value));
// RESTORE and TEMPLATE_NEW bring a whole instance and are checked less.
bool ModbusMap_RestoreMode(const PutRequestItem* item);
// The first checks of both map types' verify: no change while a slave runs (but a template
// restore's TEMPLATE_NEW), and the verb policy. 1 when the type's own rules follow, else -1 with
// the result given.
int ModbusMap_VerifyStart(const ResourceTypeDesc* d, PutRequestItem* item, int* result);
int modbusMap_FindByIdentifier(const char* identifier, int appIndex);
// 1 when map (directly or through its sub-maps) would include target, or the chain is too deep.
int ModbusMap_Includes(int map, int target, int depth);
// What the parameter bank asks of a map: the DELETEs when its application goes, a reference path,
// application membership.
int ModbusMap_DeleteByApplication(int index, PutRequestItem** chain);
int ModbusMap_ParseReference(const char** cursor);
int ModbusMap_IsInApplication(int index, int appIndex);

ModbusMapObj* ModbusMapObj_Get(int index);  // the valid entry, or null
int ModbusMapObj_IndexStatus(int index);
// What the parameter bank asks of an entry: the DELETEs when its application or its map goes, and
// the entries that drop a resource going away.
int ModbusMapObj_DeleteByApplication(int index, PutRequestItem** chain);
int ModbusMapObj_DeleteByMap(int index, PutRequestItem** chain);
int ModbusMapObj_DetachFromResource(int refType, int index, PutRequestItem** chain);
