// The CHANNEL resource type.
#include "AppScript.h"
#include "Resources.h"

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

int Channel_GetType([[maybe_unused]] int index) {
  // PENDING: not built yet
  return 5;
}

double Channel_GetValue([[maybe_unused]] int index) {
  // PENDING: not built yet
  return 0;
}

int Channel_SetValue([[maybe_unused]] int index, [[maybe_unused]] double value) {
  // PENDING: not built yet
  return 0;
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
