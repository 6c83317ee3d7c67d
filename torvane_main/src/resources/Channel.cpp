// The CHANNEL resource type.
#include "AppScript.h"
#include "Resources.h"

int Channel_Declaration_Parse(Tokenizer*, Scope*, int, int, int) {
  // PENDING: not built yet
  return 0;
}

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
