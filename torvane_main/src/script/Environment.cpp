// Run-time environments: the context compiled nodes point to, and the stack of variable blocks.
#include <cstdlib>

#include "LIST.h"
#include "Scope.h"

// Holds the run-time context that compiled nodes point to: an application index, device data, a
// telegram instance and a singly linked stack of LocalEnvironment blocks, newest on top. A
// LocalEnvironment is one zero-filled block with its double variables directly behind the record,
// which is why the record's size must be a multiple of double alignment; it also holds a LIST of
// buffers that are freed with it. Popping only unlinks a block, and destroying an Environment
// leaves pushed blocks to their owners. Each call checks the StructID tag, which destroy clears,
// and answers bad input with a negative code.
static_assert(sizeof(LocalEnvironment) % alignof(double) == 0, "variables follow the record");

namespace {
bool environment_Valid(const Environment* e) { return e && e->StructID == ENVIRONMENT_STRUCT_ID; }
bool localEnvironment_Valid(const LocalEnvironment* l) { return l && l->StructID == LOCALENVIRONMENT_STRUCT_ID; }
}  // namespace

Environment* Environment_Create(int appIndex) {
  auto* env = static_cast<Environment*>(calloc(1, sizeof(Environment)));
  if (!env) return nullptr;
  env->StructID = ENVIRONMENT_STRUCT_ID;
  env->AppIndex = appIndex;
  return env;
}

int Environment_Destroy(Environment* env) {
  if (!env) return -1;
  if (!environment_Valid(env)) return -2;
  // The local environments belong to the executables and definitions that made them.
  env->StructID = 0;
  free(env);
  return 0;
}

int Environment_PushLocal(Environment* env, LocalEnvironment* local) {
  if (!env || !local) return -1;
  if (!environment_Valid(env)) return -2;
  if (!localEnvironment_Valid(local)) return -3;
  local->Next = env->LocalEnv;
  env->LocalEnv = local;
  return 0;
}

int Environment_PopLocal(Environment* env) {
  if (!env) return -1;
  if (!environment_Valid(env)) return -2;
  // An empty stack is reported with 1 rather than with an error code.
  if (!env->LocalEnv) return 1;
  env->LocalEnv = env->LocalEnv->Next;
  return 0;
}

int Environment_SetDeviceData(Environment* env, void* values) {
  if (!env) return -1;
  if (!environment_Valid(env)) return -2;
  env->DeviceData = values;
  return 0;
}

int Environment_SetTelegramInst(Environment* env, void* instance) {
  if (!env) return -1;
  if (!environment_Valid(env)) return -2;
  env->TelegramInst = instance;
  return 0;
}

LocalEnvironment* LocalEnvironment_Create(int varCount) {
  // Zero is allowed and yields a block with no variables.
  if (varCount < 0 || varCount > LOCALENVIRONMENT_MAX_VARS) return nullptr;
  // The record and its variables in one zero-filled block.
  auto* local = static_cast<LocalEnvironment*>(
      calloc(1, sizeof(LocalEnvironment) + static_cast<size_t>(varCount) * sizeof(double)));
  if (!local) return nullptr;
  if (!(local->BuffList = LIST_Create())) {
    free(local);
    return nullptr;
  }
  local->StructID = LOCALENVIRONMENT_STRUCT_ID;
  local->VarCount = varCount;
  local->Vars = reinterpret_cast<double*>(local + 1);
  return local;
}

int LocalEnvironment_Destroy(LocalEnvironment* local) {
  if (!local) return -1;
  if (!localEnvironment_Valid(local)) return -3;
  // A statistics buffer is one block, so freeing it is all its destruction needs.
  while (LIST_Length(local->BuffList) > 0) free(LIST_RemoveFirst(local->BuffList));
  // If the list cannot be destroyed, the block is kept, still tagged, and -4 is returned.
  if (!LIST_Destroy(local->BuffList)) return -4;
  local->StructID = 0;
  free(local->BuffArray);
  free(local);
  return 0;
}

int LocalEnvironment_Size(LocalEnvironment* local) {
  // For example, 3 variables give (3 + 4) * 8 = 56; a null or untagged block gives 0.
  return localEnvironment_Valid(local) ? (local->VarCount + 4) * 8 : 0;
}
