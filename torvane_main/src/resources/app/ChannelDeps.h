// What channels and curves ask of the modules around them that no header of those modules declares:
// display definitions and the operator panel, and the table through which the application queries
// go so that tests can stand in for the application tree (the functions themselves are declared in
// Application.h, logged values in LogValue.h, IO channels in IOChannel.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct Tokenizer;
struct PutValue;

// Applications.
struct ResourceAppQueries {
  int (*IndexStatus)(int index);
  int (*IsInSubtree)(int app, int ancestor);
  int (*IsRunning)(int index);
  int (*PrintTemplatePath)(int app, int templateRoot, char* buffer, size_t room);
  int (*ResolveTemplatePath)(const char** cursor);
  int (*GetAppNamePath)(int index, char* out, int size, const char* language);
  int (*ParseAppIndexValue)(Tokenizer* tok, PutValue* value);
};
// Copies the table; none puts the application module's functions back.
void ResourceApp_Set(const ResourceAppQueries* queries);
const ResourceAppQueries& ResourceApp();

// Display definitions of values (parent type 1 for channels).
int ShowResDef_FindByParent(int parentType, int parentIndex);
struct PutRequestItem;
int ShowResDef_New(int parentType, int parentIndex, void* format, int kind, PutRequestItem* item);
int ShowResDef_FormatValueForParent(int parentType, int parentIndex, char* text, int size, double value);
struct ShowResDefFormat;
const char* ShowResDef_GetFormatUnit(const ShowResDefFormat* format);
int ShowResDef_CorrectFaultyList(int parentType, int parentIndex, int column, const char* oldList, const char* newList);

// Operator panel.
void OpMenu_UpdateIsDirty();
void OpMenu_ManualOverride_SetDirty();
void OpMenu_IOChannelListSetDirty(int how);
