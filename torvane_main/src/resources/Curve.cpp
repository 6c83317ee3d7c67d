// The CURVE resource type.
#include "AppScript.h"
#include "Resources.h"

int Curve_Init() {
  // PENDING: not built yet
  return 0;
}

int Curve_AppendDependentDeletes([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int Curve_ResolveTemplatePath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}

int Curve_IsInAppSubtree([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}

int Curve_Declaration_Parse(Tokenizer*, Scope*, int, int) {
  // PENDING: not built yet
  return 0;
}

void Curve_ClearDeclared([[maybe_unused]] int app) {
  // PENDING: not built yet
}
