// COLLECTION blocks, INSTANCE values and collection statements.
#include "Collection.h"

#include "ScriptNode.h"

int Collection_Parse(Tokenizer*, Scope*) {
  // PENDING: not built yet
  return 0;
}

int Collection_FreeSlot(int) {
  // PENDING: not built yet
  return 0;
}

// Until the kinds are built their registry slots are held, so every later kind keeps its index.
int Collection_RegisterExprKind() {
  // PENDING: not built yet
  return Expr_RegisterKind(nullptr, nullptr, nullptr, nullptr);
}

int Collection_RegisterStatementKind() {
  // PENDING: not built yet
  return Statement_RegisterKind(nullptr, nullptr, nullptr, nullptr);
}
