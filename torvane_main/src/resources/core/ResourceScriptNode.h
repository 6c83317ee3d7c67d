// The checks every resource type's script nodes begin with. A node of another kind (or none) is
// reported as an internal error of the named function, as the script language's own nodes do.
#pragma once

struct Expr;
struct Statement;

bool ResourceScript_ExprOfKind(const Expr* e, int kind, const char* function);
bool ResourceScript_StatementOfKind(const Statement* s, int kind, const char* function);
// A node of the kind with nothing hanging from it freed: 1, or 0 after the internal error.
int ResourceScript_FreeExpr(Expr* e, int kind, const char* function);
int ResourceScript_FreeStatement(Statement* s, int kind, const char* function);
