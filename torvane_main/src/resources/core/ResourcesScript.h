// What the resource types offer the script language: the parsers of the declaration sections and
// the channel, IO-unit and device services of groups and collections. Resources_Connect installs
// them in the script's tables. Those that a type's own header declares (schedules, alarm groups,
// device types, IO units and IO channels) are declared there.
#pragma once

struct Scope;
struct Tokenizer;

int Application_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create);

int IOUnit_FindByDevType(int devTypeDef, int onlineOnly, int* list, int lowType, int highType);
int IOUnit_GetDevValue(int unit, int index, int kind, double* value);
int IOUnit_SetDevValue(int unit, int index, int kind, double value);
double* IOUnit_GetDevPrivateValues(int unit);
