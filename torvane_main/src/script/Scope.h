// Name binding at parse time: scopes of identifiers (a type number and three integers each),
// the table of identifier types, and the run-time environments that compiled nodes point to.
#pragma once

#include <cstdint>

struct LIST;
struct Statbuff;
struct Environment;

constexpr uint32_t SCOPE_STRUCT_ID = 0x53434F50;             // "SCOP"
constexpr uint32_t SCOPEIDENTIFIER_STRUCT_ID = 0x73636F70;   // "scop"
constexpr uint32_t ENVIRONMENT_STRUCT_ID = 0x454E565F;       // "ENV_"
constexpr uint32_t LOCALENVIRONMENT_STRUCT_ID = 0x454E564C;  // "ENVL"

constexpr int IDENTIFIERTYPE_SLOTS = 30;  // slot 0 holds no type: numbers 1..29
constexpr int IDENTIFIERTYPE_NAME_SIZE = 32;
constexpr int LOCALENVIRONMENT_MAX_VARS = 32768;

struct ScopeIdentifier {
  uint32_t StructID;
  // The next identifier of this scope; behind the last one, the first of a joined scope.
  ScopeIdentifier* Next;
  char* Name;
  int32_t Type;
  int32_t Value1, Value2, Value3;
};

struct Scope {
  uint32_t StructID;
  ScopeIdentifier* First;
  ScopeIdentifier* Last;
  int32_t Count;
  Environment* Env;
  // The first identifier of each name in this scope's own list, by name (owned; made with the
  // first identifier), so a look-up costs the same in a scope of ten names as in one of fifty
  // thousand. The list above keeps the order for listing and for look-ups by value.
  void* Index;
  // The scope whose identifiers follow this one's (Scope_Join), or null.
  Scope* Joined;
};

struct LocalEnvironment {
  uint32_t StructID;
  LocalEnvironment* Next;  // the older block below on the stack
  LIST* BuffList;          // the block's statistics buffers, owned
  Statbuff** BuffArray;    // the same buffers by index, owned array
  int32_t StatBuffCount;
  int32_t VarCount;
  double* Vars;            // VarCount values in the same allocation, zero at creation
};

struct Environment {
  uint32_t StructID;
  int32_t AppIndex;
  double* Constants;
  LocalEnvironment* LocalEnv;  // top of the stack of variable blocks
  void* DeviceData;            // value block of the bus device being interpreted
  void* TelegramInst;          // telegram instance being interpreted
};

Scope* Scope_Create();
int Scope_Destroy(Scope* scope);
int Scope_AddIdentifier(Scope* scope, const char* name, int type, int value1, int value2, int value3);
int Scope_FindIdentifier(Scope* scope, const char* name, int* type, int* value1, int* value2, int* value3);
int Scope_FindName(Scope* scope, const char** name, int type, int value1, int value2, int value3);
int Scope_Join(Scope* scope, Scope* other);
int Scope_Unjoin(Scope* scope);
int Scope_SetEnvironment(Scope* scope, Environment* env);
Environment* Scope_GetEnvironment(Scope* scope);
int Scope_IsEmpty(Scope* scope);
int Scope_ListIdentifiers(Scope* scope, char* buffer, int size, int plain);

int IdentifierType_Register(const char* name);
const char* IdentifierType_GetName(int number);

Environment* Environment_Create(int appIndex);
int Environment_Destroy(Environment* env);
int Environment_PushLocal(Environment* env, LocalEnvironment* local);
int Environment_PopLocal(Environment* env);
int Environment_SetDeviceData(Environment* env, void* values);
int Environment_SetTelegramInst(Environment* env, void* instance);

LocalEnvironment* LocalEnvironment_Create(int varCount);
int LocalEnvironment_Destroy(LocalEnvironment* local);
int LocalEnvironment_Size(LocalEnvironment* local);
