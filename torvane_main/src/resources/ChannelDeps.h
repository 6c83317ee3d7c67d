// What channels and curves ask of the modules around them: applications, the system resource,
// display definitions, the operator panel and logged values. The application queries go through
// one table so that tests can stand in for the application tree.
#pragma once

#include <cstdint>

struct Tokenizer;
struct PutValue;

// Applications.
int Application_IndexStatus(int index);
int Application_IsInSubtree(int app, int ancestor);
int Application_IsRunning(int index);
int Application_ParseAppIndexValue(Tokenizer* tok, PutValue* value);
int Application_PrintTemplatePath(int app, int templateRoot, char* buffer);
int Application_ResolveTemplatePath(const char** cursor);
int Application_GetAppNamePath(int index, char* out, int size, const char* language);
const char* Application_GetIdentifier(int index);

struct ResourceAppQueries {
  int (*IndexStatus)(int index);
  int (*IsInSubtree)(int app, int ancestor);
  int (*IsRunning)(int index);
  int (*PrintTemplatePath)(int app, int templateRoot, char* buffer);
  int (*ResolveTemplatePath)(const char** cursor);
  int (*GetAppNamePath)(int index, char* out, int size, const char* language);
  int (*ParseAppIndexValue)(Tokenizer* tok, PutValue* value);
};
// Copies the table; none puts the application module's functions back.
void ResourceApp_Set(const ResourceAppQueries* queries);
const ResourceAppQueries& ResourceApp();

// Display definitions of values (parent type 1 for channels).
int ShowResDef_FindByParent(int parentType, int parentIndex);
int ShowResDef_New(int parentType, int parentIndex, void* format, int flag1, int flag2);
int ShowResDef_FormatValueForParent(int parentType, int parentIndex, char* text, int size, double value);

// Operator panel.
void OpMenu_UpdateIsDirty();
void OpMenu_ManualOverride_SetDirty();
void OpMenu_IOChannelListSetDirty(int how);

// Logged values: the per-second channel snapshot (NaN for no value); must not keep the array.
void LogValue_SampleChannels(const double* values, int length);
struct SubQuery;
struct SelectedField;
SubQuery* LogValue_ReadNestedList(Tokenizer* tok, int columnId, SelectedField* field);

// IO channels.
int IOChannel_GetActiveMOCount();
