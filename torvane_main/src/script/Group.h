// GROUP blocks of an application: selected IO units or collection instances with aggregates and
// iterators.
#pragma once

struct Group;
struct Scope;
struct Tokenizer;

Group* Group_Parse(Tokenizer* tok, Scope* scope, int contextFlags, int appIndex, int groupIndex);
const char* Group_GetName(Group* group);
int Group_Free(Group* group);
int Group_GetIdentifierType();
int Group_RegisterExprKinds();       // the aggregate and the iterator expression kinds
int Group_RegisterStatementKinds();  // the iterator assignment and the group call statement kinds
