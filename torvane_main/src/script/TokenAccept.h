// Acceptors of the script language over the shared tokenizer: each reads one expected token and
// reports a mismatch through the script's parser messages.
#pragma once

#include "Tokenizer.h"

struct Scope;

// Acceptors: read one expected token; on failure report through ParserPrint_Error (which sets
// the error flag) and give 0 (-1 for Accept_IdentifierOfType).
int Accept_Integer(Tokenizer* tok, int* value);
int Accept_Hex(Tokenizer* tok, int* value);
int Accept_Float(Tokenizer* tok, double* value);
int Accept_Keyword(Tokenizer* tok, const char* word);
// A new identifier; *name points at the token text, which the next scan overwrites.
int Accept_Name(Tokenizer* tok, Scope* scope, const char** name);
int Accept_String(Tokenizer* tok, char* buffer, int size);
int Accept_IdentifierOfType(Tokenizer* tok, Scope* scope, int type);
int Accept_IdentifierIndex(Tokenizer* tok, Scope* scope, int type);
