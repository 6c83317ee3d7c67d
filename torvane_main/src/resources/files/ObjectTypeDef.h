// OBJECTTYPEDEF: up to 256 rows, each naming a file resource whose file holds an object type
// definition. The definition is loaded at start and on the command PARSE; a row shows whether that
// worked, the reader's messages and the member counts. Nothing else uses the loaded definitions.
#pragma once

#include <cstdint>

#include "PBReqPutParser.h"

struct ObjectTDef;
struct ResourceTypeDesc;

constexpr uint32_t OBJECTTYPEDEF_STRUCT_ID = 0x4F544445;
constexpr int OBJECTTYPEDEF_CAPACITY = 256;
constexpr int OBJECTTYPEDEF_MSG_SIZE = 4096;

enum : int {
  OBJECTTYPEDEF_I = 1, OBJECTTYPEDEF_NAME, OBJECTTYPEDEF_TYPEID, OBJECTTYPEDEF_SCRIPTSTATUS, OBJECTTYPEDEF_MSG,
  OBJECTTYPEDEF_FILERES, OBJECTTYPEDEF_USAGECNT, OBJECTTYPEDEF_NRPARAMETER, OBJECTTYPEDEF_NRPUBLIC,
  OBJECTTYPEDEF_NRPRIVATE, OBJECTTYPEDEF_CMD, OBJECTTYPEDEF_ACCESSLEVEL, OBJECTTYPEDEF_WACCESS, OBJECTTYPEDEF_CNT,
  OBJECTTYPEDEF_FLAGS,
};

// ScriptStatus values.
enum : int {
  OBJECTTYPEDEF_LOADED = 0, OBJECTTYPEDEF_NO_FILE = 1, OBJECTTYPEDEF_REJECTED = 3, OBJECTTYPEDEF_NOT_LOADED = 4,
};

struct ObjectTypeDefRecord {
  uint32_t StructID;
  int32_t ScriptStatus;
  char Msg[OBJECTTYPEDEF_MSG_SIZE];
  int32_t FileRes;
  int32_t UsageCnt;
  ObjectTDef* Def;  // owned; released on a new load, on delete and on erase
  int32_t AccessLevel;
  int32_t Flags;
};

extern const ResourceTypeDesc ObjectTypeDef_Type;

int ObjectTypeDef_Init();
int ObjectTypeDef_IndexStatus(int index);
const ObjectTypeDefRecord* ObjectTypeDef_Get(int index);  // null unless valid
// Loads the row's definition from its file: 0 loaded, -1 not (ScriptStatus and Msg say why).
int ObjectTypeDef_Parse(int index);
