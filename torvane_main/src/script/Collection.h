// COLLECTION blocks: a small object type declared inline (INPUTS, OUTPUTS and PRIVATE members)
// and its instances, each binding the INPUTS and OUTPUTS members to channels of the application.
//
//   COLLECTION circuits IS TYPEDEF INPUTS temp; OUTPUTS valve; PRIVATE count; END;
//     INSTANCE north IS temp = t_north; valve = v_north; END;
//   END;
//
// circuits.north.temp reads the channel directly; inside an iterator of a GROUP over the
// collection, the bare member names act on the instance of the current pass.
#pragma once

#include <cstdint>

struct Expr;
struct Scope;
struct Statement;
struct Tokenizer;

constexpr uint32_t COLLECTION_STRUCT_ID = 0x434F4C4C;  // "COLL"
constexpr int COLLECTION_SLOTS = 512;                   // slots 1..511, shared by all applications
constexpr int COLLECTION_MAX_MEMBERS = 100;             // per member kind
constexpr int COLLECTION_MAX_INSTANCES = 128;
constexpr int COLLECTION_NAME_SIZE = 64;

struct Instance {
  double* Private;   // one value per PRIVATE member
  int32_t* Bound;    // channel per INPUTS member, then per OUTPUTS member; -1 unbound
};

struct Collection {
  uint32_t StructID;
  char Name[COLLECTION_NAME_SIZE];
  Scope* Members;  // member names, then instance names
  int32_t Slot;
  int32_t InputCount;
  int32_t OutputCount;
  int32_t PrivateCount;
  int32_t InstanceCount;
  Instance* Instances[COLLECTION_MAX_INSTANCES];
};

// The collection's slot 1..511, or 0 when the next word is not COLLECTION or after an error.
int Collection_Parse(Tokenizer* tok, Scope* scope);
Instance* Instance_Parse(Tokenizer* tok, Scope* scope, Collection* collection);
int Collection_IsKeyword(const char* word);
int Collection_FindFreeSlot();
Collection* Collection_Get(int slot);
int Collection_FreeSlot(int slot);
int Collection_Free(Collection* collection);
// Writes 0..n-1 into list (room for COLLECTION_MAX_INSTANCES) and gives n.
int Collection_ListInstances(int slot, int* list);
int Collection_GetMemberValue(int slot, int instance, int member, int memberType, double* value);
// The instance that bare member names act on (per thread: the pass of a group statement).
void Collection_SetCurrent(int slot, int instance);
void Collection_GetCurrent(int* slot, int* instance);
int Collection_GetIdentifierType();
// 1 when type is one of the three member types (INPUTS, OUTPUTS, PRIVATE).
int Collection_IsMemberType(int type);
int Collection_GetInputType();
int Collection_GetOutputType();
int Collection_GetPrivateType();
void Collection_SetIteratorContextFlag(int flag);

Expr* Collection_Expr_Parse(Tokenizer* tok, Scope* scope, int precedenceLimit, int contextFlags);
double Collection_Expr_Interpret(Expr* e);
int Collection_Expr_Destroy(Expr* e);
int Collection_Expr_Size(Expr* e);
Statement* Collection_Statement_Parse(Tokenizer* tok, Scope* scope, int contextFlags);
int Collection_Statement_Interpret(Statement* s);
int Collection_Statement_Destroy(Statement* s);
int Collection_Statement_Size(Statement* s);
int Collection_RegisterExprKind();
int Collection_RegisterStatementKind();
