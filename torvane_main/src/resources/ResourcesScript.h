// What the resource types offer the script language: the parsers of the declaration sections and
// the channel, IO-unit and device services of groups and collections. Resources_Connect installs
// them in the script's tables.
#pragma once

struct Scope;
struct Tokenizer;

int TimeSchedule_Script(Tokenizer* tok, Scope* scope, int appIndex, int create);
int AlarmGroup_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create);
int Application_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create);

int IOUnit_FindByDevType(int devTypeDef, int onlineOnly, int* list, int lowType, int highType);
int IOUnit_GetDevValue(int unit, int index, int kind, double* value);
int IOUnit_SetDevValue(int unit, int index, int kind, double value);
int IOUnit_GetType(int unit);
int IOUnit_GetCommStatus(int unit);
double* IOUnit_GetDevPrivateValues(int unit);
void IOChannel_SetValueByUnitConnection(int unit, int connection, double value);
int DevTypeDef_FindByTypeIdText(const char* typeIdText);
int DevTypeDef_GetUsageCnt(int devTypeDef);
const char* DevTypeDef_GetName(int devTypeDef);
Scope* DevTypeDef_GetScope(int devTypeDef);
