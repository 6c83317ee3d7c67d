// What channels and curves share: instances that belong to an application, are named there by
// an identifier, carry a declared flag that compiled scripts set, and are reached from templates
// as "<application path>.<KEYWORD>(<identifier>)". Their records begin alike (struct id,
// application, identifier); the type tells where its flag and delete-mark words are.
#pragma once

#include <cstddef>
#include <cstdint>

struct PutRequestItem;
struct PutValue;
struct ResourceTypeDesc;

constexpr int APPOWNED_IDENTIFIER_SIZE = 64;
constexpr int32_t APPOWNED_FLAG_DECLARED = 1;
// Column ids the types share.
constexpr int APPOWNED_COL_APPINDEX = 2;
constexpr int APPOWNED_COL_IDENTIFIER = 3;

struct AppOwnedHead {
  uint32_t StructID;
  int32_t AppIndex;
  char Identifier[APPOWNED_IDENTIFIER_SIZE];
};

struct AppOwnedType {
  const ResourceTypeDesc* Desc;
  size_t FlagsAt;     // offset of the flag word in the record
  size_t MarkAt;      // offset of the delete mark
  const int* Last;    // highest index in use; null: the capacity
  const char* Prefix; // of generated identifiers
  // Makes an instance (see AppOwned_Create) and does the type's own work on it: index or -1.
  int (*Create)(const char* identifier, int appIndex, int heap, PutRequestItem* item);
};

AppOwnedHead* AppOwned_Get(const AppOwnedType& t, int index);
int32_t* AppOwned_Flags(const AppOwnedType& t, int index);
int AppOwned_Find(const AppOwnedType& t, const char* identifier, int appIndex);
int AppOwned_IsInAppSubtree(const AppOwnedType& t, int index, int appIndex);
void AppOwned_ClearDeclared(const AppOwnedType& t, int appIndex);
void AppOwned_MarkDelete(const AppOwnedType& t, int index);
// Every instance of the application, each behind its own dependants; 1 when all agreed.
int AppOwned_AppendDeletes(const AppOwnedType& t, int appIndex, PutRequestItem** chain);
int AppOwned_PrintTemplatePath(const AppOwnedType& t, int index, int templateRoot, char* buffer, size_t room);
int AppOwned_ResolveTemplatePath(const AppOwnedType& t, const char** cursor);
// The backup text of the application column: its number, or its template path when the column
// is written as a reference. Length, or -1.
int AppOwned_BackupAppIndex(const AppOwnedType& t, int index, uint32_t column, int templateApp, char* out, size_t room);
// The identifier of a new instance in a free slot: the given one, else the prefix and the slot
// with a counter until it is free in the application. The slot, or -1.
int AppOwned_NewName(const AppOwnedType& t, const char* identifier, int appIndex, char* name);

// A new instance in the first free slot, named as AppOwned_NewName says: its record, then its row
// (the item's values, the defaults and the language strings, in one transaction), then every value
// into the record. Without an item one is made (on the heap when asked). Index, or -1 with nothing
// left behind.
int AppOwned_Create(const AppOwnedType& t, const char* identifier, int appIndex, int heap, PutRequestItem* item);

// The values of the columns every such type has (index, application, identifier): the value, with
// *shared set; else *shared false and the type answers for its own columns.
const void* AppOwned_GetValue(const AppOwnedType& t, int index, int columnId, int* status, bool* shared);
// A written application or identifier into the record: true when the column was one of them.
bool AppOwned_SetField(const AppOwnedType& t, int index, const PutValue* value);
// RESTORE and TEMPLATE_NEW bring a whole instance into a slot.
bool AppOwned_RestoreLike(uint32_t verb);
// Gives the result code to the caller and the item: 0 for success, else -1.
int AppOwned_Answer(PutRequestItem* item, int* result, int code);

// Request items. Each answers as the executors do and copies the result into the item.
// Extra access rule: a declared instance is not deleted.
int AppOwned_RefuseDeclaredDelete(const AppOwnedType& t, const PutRequestItem* item, int* result);
// The verb policy, DELETE's end of checks, a value list, access-level values: 1 when the type's
// own rules follow, else 0 or -1 with the result given.
int AppOwned_VerifyCommon(const AppOwnedType& t, PutRequestItem* item, int* result, int accessLevelColumn);
// NEW and TEMPLATE_NEW: the application and identifier of the item go to the type's Create.
int AppOwned_New(const AppOwnedType& t, PutRequestItem* item, int* result);
int AppOwned_Edit(const AppOwnedType& t, PutRequestItem* item, int* result);
int AppOwned_Delete(const AppOwnedType& t, PutRequestItem* item, int* result);
int AppOwned_Restore(const AppOwnedType& t, PutRequestItem* item, int* result);
