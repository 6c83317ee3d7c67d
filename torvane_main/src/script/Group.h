// GROUP blocks of an application: a set of like members (the bus devices of one device type
// definition, or the instances of a COLLECTION) with a filter, an order and a limit, named
// ITERATOR bodies run once per member, and aggregates over one field of all members.
//
//   GROUP pumps OF MAX 8 GFBI PUMP_X SELECT ONLINE Speed > 0 SORT BY Speed
//     ITERATOR stop BEGIN Setpoint := 0; END;
//   END;
//   ... CALL(pumps.stop);  x := pumps.Speed.MEAN + pumps.COUNT;
#pragma once

#include <cstdint>

struct Expr;
struct Group;
struct Scope;
struct Statement;
struct Tokenizer;

constexpr uint32_t GROUP_STRUCT_ID = 0x47524F50;  // "GROP"
constexpr int GROUP_NAME_MAX = 32;
constexpr int GROUP_MAX_ITERATORS = 32;
constexpr int GROUP_MAX_MEMBERS = 1024;

enum GroupKind { GROUP_INTERFACE, GROUP_OBJECT, GROUP_GFBI, GROUP_ZEBCOM, GROUP_TORVANESHARE, GROUP_COLLECTION };

Group* Group_Parse(Tokenizer* tok, Scope* scope, int contextFlags, int appIndex, int groupIndex);
const char* Group_GetName(Group* group);
int Group_GetIdentifierType();
int Group_GetIteratorContextFlag();
int Group_Free(Group* group);

Expr* Group_ExprParse(Tokenizer* tok, Scope* scope, int precedenceLimit, int contextFlags);
double Group_ExprVal_Interpret(Expr* e);
int Group_ScriptExprVal_Destroy(Expr* e);
int Group_ExprVal_Size(Expr* e);
Expr* Group_Iterator_ExprParse(Tokenizer* tok, Scope* scope, int precedenceLimit, int contextFlags);
double Group_Iterator_ExprVal_Interpret(Expr* e);
int Group_Iterator_ExprVal_Destroy(Expr* e);
int Group_Iterator_ExprVal_Size(Expr* e);
Statement* Group_CallParse(Tokenizer* tok, Scope* scope, int contextFlags);
int Group_Interpret(Statement* s);
int Group_Destroy(Statement* s);
int Group_Size(Statement* s);
Statement* Group_Iterator_StatementParse(Tokenizer* tok, Scope* scope, int contextFlags);
int Group_Iterator_Interpret(Statement* s);
int Group_Iterator_Destroy(Statement* s);
int Group_Iterator_Size(Statement* s);

// Sorts members by ascending key, moving each member with its key (same gap rule as the
// statistics buffer's comb sort).
void Group_CombSortByKey(int* members, double* keys, int n);

int Group_RegisterExprKinds();       // the aggregate and the iterator expression kinds
int Group_RegisterStatementKinds();  // the iterator assignment and the group call statement kinds
