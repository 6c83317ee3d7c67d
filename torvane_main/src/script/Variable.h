// A routine's numeric variables (the VAR section, the variable expression and ":=") and the
// IF ... THEN ... ELSIF ... ELSE ... ENDIF; statement.
#pragma once

struct Expr;
struct Statement;
struct Scope;
struct Tokenizer;

// Reads VAR name; name; ... up to the terminator word (or BUFFER and its declarations), creates
// the routine's variable block and pushes it on the outer scope's environment. The number of
// variables; 0 when the text does not start with VAR; -1 on an error.
int Variable_Declaration_Parse(Tokenizer* tok, Scope* outer, Scope* local, const char* terminator);

Expr* Variable_ExprVal_Parse(Tokenizer* tok, Scope* scope, int precedenceLimit, int contextFlags);
double Variable_ExprVal_Interpret(Expr* e);
int Variable_ExprVal_Destroy(Expr* e);
int Variable_ExprVal_Size(Expr* e);

Statement* Variable_Statement_Parse(Tokenizer* tok, Scope* scope, int contextFlags);
int Variable_Statement_Interpret(Statement* s);
int Variable_Statement_Destroy(Statement* s);
int Variable_Statement_Size(Statement* s);

Statement* Statement_If_Parse(Tokenizer* tok, Scope* scope, int contextFlags);
int Statement_If_Interpreter(Statement* s);
int Statement_If_Destroy(Statement* s);
int Statement_If_Size(Statement* s);
int Statement_If_GetKind();
// The THEN list, and the else part (an ELSIF node of the IF kind, the ELSE list or none).
Statement* Statement_If_GetThenStatements(Statement* s);
Statement* Statement_If_GetThenCode(Statement* s);

int Variable_RegisterExprKind();
int Variable_RegisterStatementKind();
int Statement_If_RegisterKind();
// The identifier type of variables (registered with the expression kind).
int Variable_GetIdentifierType();
