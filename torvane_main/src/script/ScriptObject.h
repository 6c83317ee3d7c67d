// Object type definition files: a kind of object described by a name, a type id and three lists
// of member names (PARAMETER, PUBLIC, PRIVATE).
//
//   TYPEDEF OBJECT name NAMED typeid IS
//     PARAMETER a; b;  PUBLIC c;  PRIVATE d;
//   END;
//
// The object-type-definition resource loads one file per slot; parse errors land in the parser
// message buffer that the caller selected.
#pragma once

#include <cstdint>

struct Scope;
struct Tokenizer;

constexpr uint32_t OBJECTTDEF_STRUCT_ID = 0x4F626A65;  // "Obje"
constexpr int OBJECTTDEF_NAME_MAX = 32;                 // longer names are cut

struct ObjectTDef {
  uint32_t StructID;
  char Name[OBJECTTDEF_NAME_MAX + 1];
  char TypeId[OBJECTTDEF_NAME_MAX + 1];
  int32_t ParameterCount;
  int32_t PublicCount;
  int32_t PrivateCount;
  // Every member name with the identifier type of its list and (index within the list, 0, 0).
  Scope* Members;
};

// Adds the words and the three member identifier types the first time; later calls do nothing.
void Object_RegisterKeywords();
ObjectTDef* Object_CreateTypeDef(const char* path);
ObjectTDef* object_ParseTypeDef(Tokenizer* tok);
// 1 after freeing (also for null); 0 for a record of another type, which is left alone.
int Object_DestroyTypeDef(ObjectTDef* def);

// The identifier types of the three member lists (0 before Object_RegisterKeywords).
int Object_GetParameterKind();
int Object_GetPublicKind();
int Object_GetPrivateKind();
