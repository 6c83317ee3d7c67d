// GROUP blocks, their aggregates, iterators and group calls.
#include "Group.h"

#include "ScriptNode.h"

Group* Group_Parse(Tokenizer*, Scope*, int, int, int) {
  // PENDING: not built yet
  return nullptr;
}

const char* Group_GetName(Group*) {
  // PENDING: not built yet
  return nullptr;
}

int Group_GetIdentifierType() {
  // PENDING: not built yet
  return -1;
}

int Group_Free(Group*) {
  // PENDING: not built yet
  return 0;
}

// Until the kinds are built their registry slots are held, so every later kind keeps its index.
int Group_RegisterExprKinds() {
  // PENDING: not built yet
  Expr_RegisterKind(nullptr, nullptr, nullptr, nullptr);
  return Expr_RegisterKind(nullptr, nullptr, nullptr, nullptr);
}

int Group_RegisterStatementKinds() {
  // PENDING: not built yet
  Statement_RegisterKind(nullptr, nullptr, nullptr, nullptr);
  return Statement_RegisterKind(nullptr, nullptr, nullptr, nullptr);
}
