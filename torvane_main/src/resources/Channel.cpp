// The CHANNEL resource type.
#include "AppScript.h"
#include "Resources.h"
#include "ScriptServices.h"

int Channel_Init() {
  // PENDING: not built yet
  return 0;
}

int Channel_AppendDependentDeletes([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int Channel_ResolveTemplatePath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}

int Channel_IsInAppSubtree([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}

int Channel_GetParentRef([[maybe_unused]] const ResourceRef* ref, [[maybe_unused]] ResourceRef* parent) {
  // PENDING: not built yet
  return -1;
}

int Channel_Declaration_Parse(Tokenizer*, Scope*, int, int, int) {
  // PENDING: not built yet
  return 0;
}

int Channel_GetIdentifierKind() {
  // PENDING: not built yet
  return -1;
}

int Channel_GetType(int) {
  // PENDING: not built yet
  return 5;
}

int Channel_GetValue(int, double* value) {
  // PENDING: not built yet
  *value = 0;
  return 0;
}

int Channel_SetValue(int, double) {
  // PENDING: not built yet
  return 0;
}

Expr* Channel_ExprVal_Create(int) {
  // PENDING: not built yet
  return nullptr;
}

Statement* Channel_Statement_CreateAssign(Tokenizer*, Scope*, int, int) {
  // PENDING: not built yet
  return nullptr;
}

int Channel_IndexStatus([[maybe_unused]] int index) {
  // PENDING: not built yet
  return -2;
}

void Channel_ResetAppValues([[maybe_unused]] int app) {
  // PENDING: not built yet
}

void Channel_ClearDeclared([[maybe_unused]] int app) {
  // PENDING: not built yet
}
