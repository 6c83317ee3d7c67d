// Device types (DEVTYPEDEF): definition files among the file resources, compiled into the motor of
// a communication motor and found by the IO units, device mails and the script's GROUP iterators.
#pragma once

struct PutRequestItem;
struct Scope;
struct ResourceTypeDesc;

extern const ResourceTypeDesc DevTypeDef_Type;

int DevTypeDef_Register();
int DevTypeDef_IndexStatus(int i);
int DevTypeDef_New(PutRequestItem* item);
// Compiles slot i: 0, or -1 with ScriptStatus and Msg telling why.
int DevTypeDef_Parse(int i, int allowDuplicates);
Scope* DevTypeDef_GetScope(int i);
void* DevTypeDef_GetDefHandle(int i);
int DevTypeDef_GetTypeId(int i);
int DevTypeDef_FindByTypeId(int n);
int DevTypeDef_FindByTypeIdText(const char* text);
int DevTypeDef_CountSameTypeId(int i);
int DevTypeDef_GetUsageCnt(int i);
const char* DevTypeDef_GetName(int i);
