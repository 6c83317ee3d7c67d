// The expression kinds every script language shares and that need no resource: numbers and
// HEX(...), parentheses, unary operators, reserved values, one-argument functions, MAX/MIN/MEAN
// of an argument list, and SYSSTAT.
#pragma once

struct Expr;
struct Tokenizer;

int Expr_Unary_RegisterKind();
int Expr_Number_RegisterKind();
int Expr_Parenthesis_RegisterKind();
int Expr_ReservedVal_RegisterKind();
int Expr_ReservedFunc_RegisterKind();
int Expr_Statistic_RegisterKind();  // MAX, MIN, MEAN
int Expr_SysStat_RegisterKind();

// A number node from a hexadecimal number of at most four digits (0..65535), or none.
Expr* Expr_Number_ParseHex(Tokenizer* tok);
// A number node holding the value; none when out of memory.
Expr* Expr_Number_Create(Tokenizer* tok, double value);
