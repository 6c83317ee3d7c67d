// BUFFER variables of a routine: bounded sequences of numbers with statistics.
#pragma once

struct Scope;
struct Tokenizer;

// The BUFFER declarations that close a VAR section, up to the terminator word. The number of
// buffers; 0 when the text does not start with BUFFER; -1 on an error.
int Buffer_Declaration_Parse(Tokenizer* tok, Scope* scope, const char* terminator);
int Buffer_RegisterExprKind();
int Buffer_RegisterStatementKind();
