/*
 * Checks the kind of the script expression and statement nodes that resource types build, and
 * frees single nodes of a checked kind. Every failed check goes through one reporter. The reporter
 * raises a script internal error naming the calling function and the parameter, then answers
 * false.
 */
#include "ResourceScriptNode.h"

#include <cstdio>
#include <cstdlib>

#include "ScriptNode.h"

namespace {
bool resourceScript_Report(bool ok, const char* function, const char* what) {
  if (ok) return true;
  char text[160];
  // The message is cut to the 160-byte buffer when the function name is long.
  snprintf(text, sizeof text, "Internal error in %s: %s = NULL or invalid!", function, what);
  Script_InternalError(text);
  return false;
}
}  // namespace

bool ResourceScript_ExprOfKind(const Expr* e, int kind, const char* function) {
  return resourceScript_Report(Expr_IsKind(e, kind), function, "Expr E");
}

bool ResourceScript_StatementOfKind(const Statement* s, int kind, const char* function) {
  return resourceScript_Report(Statement_IsKind(s, kind), function, "Statement Code");
}

// A node of the wrong kind (or null) is reported and left alone. Only a node that passes the check
// loses its struct id and is freed.
int ResourceScript_FreeExpr(Expr* e, int kind, const char* function) {
  if (!ResourceScript_ExprOfKind(e, kind, function)) return 0;
  e->StructID = 0;
  free(e);
  return 1;
}

int ResourceScript_FreeStatement(Statement* s, int kind, const char* function) {
  if (!ResourceScript_StatementOfKind(s, kind, function)) return 0;
  s->StructID = 0;
  free(s);
  return 1;
}
