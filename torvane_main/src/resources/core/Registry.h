// REGISTRY: up to 1024 named entries of the clients' own settings, each a number, a text (kept
// only in the database), a type number and the access level needed to change it.
#pragma once

#include <cstdint>

#include "PBReqPutParser.h"

struct Tokenizer;

constexpr uint32_t REGISTRY_STRUCT_ID = 0x52454759;  // "YGER" in memory order
constexpr int REGISTRY_CAPACITY = 1024;
constexpr int REGISTRY_NAME_SIZE = 33;

enum : int {
  REGISTRY_I = 1, REGISTRY_NAME, REGISTRY_FLOATVALUE, REGISTRY_STRVALUE, REGISTRY_TYPE, REGISTRY_ACCESSLEVEL,
  REGISTRY_WACCESS, REGISTRY_CNT,
};

struct RegistryEntry {
  uint32_t StructID;
  char Name[REGISTRY_NAME_SIZE];
  double FloatValue;
  int32_t Type;
  int32_t AccessLevel;
};

extern const ColumnDef Registry_Columns[];

int Registry_Init();  // empties the slots and registers the type; gives its number
int Registry_GetResourceType();  // -1 before registration

struct ResourceTypeDesc;
extern const ResourceTypeDesc Registry_Type;  // the type's descriptor

int Registry_IndexStatus(int index);
int Registry_PutRestore(PutRequestItem* item, int* code);
const void* Registry_GetValue(int index, int columnId, int* status);
const RegistryEntry* Registry_Get(int index);  // null unless the slot holds a valid entry
RegistryEntry* Registry_Alloc(int index);
int Registry_Free(int index);
