// COLLECTION blocks of an application and their INSTANCE values.
#pragma once

struct Scope;
struct Tokenizer;

// The collection's slot 1..511, or 0 when the next word is not COLLECTION or after an error.
int Collection_Parse(Tokenizer* tok, Scope* scope);
int Collection_FreeSlot(int slot);
int Collection_RegisterExprKind();
int Collection_RegisterStatementKind();
