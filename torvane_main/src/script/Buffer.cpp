// BUFFER variables: the declaration, the value expression and the buffer statements.
#include "Buffer.h"

#include "ScriptNode.h"

int Buffer_Declaration_Parse(Tokenizer*, Scope*, const char*) {
  // PENDING: not built yet
  return -1;
}

// Until the kinds are built their registry slots are held, so every later kind keeps its index.
int Buffer_RegisterExprKind() {
  // PENDING: not built yet
  return Expr_RegisterKind(nullptr, nullptr, nullptr, nullptr);
}

int Buffer_RegisterStatementKind() {
  // PENDING: not built yet
  return Statement_RegisterKind(nullptr, nullptr, nullptr, nullptr);
}
