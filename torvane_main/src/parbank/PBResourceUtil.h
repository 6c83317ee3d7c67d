// What most resource types share: erasing an interval of instances, the DELETE and RESTORE
// executors, the language-string hook, the empty backup formatter, and the operations across
// types (flag words, dependent deletes, parents, index checks, identifier paths, membership),
// which ask the registered types' descriptors. Everything runs on the application-motor thread.
#pragma once

#include <cstdint>

#include "PBReqPutParser.h"

// Reference type numbers (RES_REF_*) are the resource types' own: their type table makes them.
struct ResourceRef {
  int32_t Type;  // reference type number
  int32_t Index;
  const char* Identifier;
};

// (index) -> 0 for a valid instance / when freed.
typedef int (*PBResourceUtil_IndexFunc)(int index);
// (item, result code out) -> 0 to go on.
typedef int (*PBResourceUtil_Hook)(PutRequestItem* item, int* result);
typedef void* (*PBResourceUtil_AllocFunc)(int index);
typedef void (*PBResourceUtil_ApplyFunc)(int index, const PutValue* value);
typedef void (*PBResourceUtil_FreeVoidFunc)(int index);

// Frees every valid instance of first..last and deletes their rows; an instance that cannot be
// freed keeps its row. 0, or -1 when anything failed.
int PBResourceUtil_EraseIndexInterval(const char* table, int first, int last, PBResourceUtil_IndexFunc slotCheck,
                                      PBResourceUtil_IndexFunc freeFunc);
// The row (with what the post-hook writes) changes in one transaction; memory only after the commit.
void PBResourceUtil_ExecDelete(PutRequestItem* item, int* result, const char* table, PBResourceUtil_IndexFunc indexCheck,
                               PBResourceUtil_Hook preHook, PBResourceUtil_Hook postHook,
                               PBResourceUtil_IndexFunc freeFunc);
void PBResourceUtil_ExecRestore(PutRequestItem* item, int* result, const char* table, PBResourceUtil_AllocFunc allocFunc,
                                PBResourceUtil_ApplyFunc apply, PBResourceUtil_FreeVoidFunc freeFunc,
                                PBResourceUtil_Hook postHook);
// Writes the row of an item and runs the hook (for example the language strings) in one
// transaction of the parameter database. 0 when committed; otherwise rolled back and the result
// code to report (the hook's own, or 3).
int PBResourceUtil_WriteItem(const char* table, PutRequestItem* item, PBResourceUtil_Hook hook);
// (context, item, result code out) -> 0 to commit.
typedef int (*PBResourceUtil_LastStep)(void* context, PutRequestItem* item, int* result);
// The same with a last step after the hook, still inside the transaction: a step that refuses
// rolls the row back with it (its result code, or 3). For a caller whose last word on the item
// comes after the row is written, such as a new instance's record that may refuse a value.
int PBResourceUtil_WriteItemThen(const char* table, PutRequestItem* item, PBResourceUtil_Hook hook,
                                 PBResourceUtil_LastStep last, void* context);
int PBResourceUtil_LangStringsHook(PutRequestItem* item, int* result);
int PBResourceUtil_NoBackupData(int rowIndex, int templateApp, uint32_t column, const void* const* values, int count,
                                char* out, size_t room);

uint32_t Flags_Set(uint32_t word, uint32_t bits);
uint32_t Flags_Clear(uint32_t word, uint32_t bits);
int Flags_Test(uint32_t word, uint32_t bits);

// chain: the chain's last item; handlers append behind it and move it. 1 when all agreed.
int Resource_AddDependentDeletes(int refType, int index, PutRequestItem** chain);

int Resource_GetParentRef(const ResourceRef* ref, ResourceRef* parent);
int Resource_IndexIsValid(int refType, int index);
int Resource_ParseIdentifierPath(const char** cursor, int refType);
int Resource_BelongsTo(int refType, int index, int appIndex);
const char* Resource_GetTypeName(int refType);

// Verify helper: a value for the access-level column may not exceed the requester's own level,
// so nobody can lock an instance above themselves or others. RESTORE items are exempt: they
// replay backed-up rows, run in system mode only, and must bring back every legal level.
// 0 when every such value of the item is within it; else result code 1 and -1.
int PBResourceUtil_VerifyAccessLevel(const PutRequestItem* item, int columnId, int* result);
