// BUFFER variables of a routine: bounded sequences of numbers with statistics, kept from one run
// to the next.
//
//   VAR n; BUFFER hist OF MAX 60; BEGIN
//     hist.INSERTLAST(n);  IF hist.FULL THEN n := hist.MEDIAN; ENDIF;  hist := [1, 2];
#pragma once

struct Expr;
struct Scope;
struct Statement;
struct Tokenizer;

// The BUFFER declarations that close a VAR section, up to the terminator word. Names are read
// against the outer (application) scope and entered in the routine's local scope, so a buffer is
// known only in its own routine, like the variables. The number of buffers; 0 when the text does
// not start with BUFFER; -1 on an error.
int Buffer_Declaration_Parse(Tokenizer* tok, Scope* outer, Scope* local, const char* terminator);

Expr* Buffer_ExprVal_Parse(Tokenizer* tok, Scope* scope, int precedenceLimit, int contextFlags);
double Buffer_ExprVal_Interpret(Expr* e);
int Buffer_ExprVal_Destroy(Expr* e);
int Buffer_ExprVal_Size(Expr* e);

Statement* Buffer_Statement_Parse(Tokenizer* tok, Scope* scope, int contextFlags);
int Buffer_Statement_Interpret(Statement* s);
int Buffer_Statement_Destroy(Statement* s);
int Buffer_Statement_Size(Statement* s);

// 1 SIZE .. 13 LAST, and 1 CLEAR .. 7 INSERTLAST; 0 for any other word.
int Buffer_ExprMethod(const char* word);
int Buffer_StatementMethod(const char* word);

int Buffer_RegisterExprKind();
int Buffer_RegisterStatementKind();
int Buffer_GetIdentifierType();
