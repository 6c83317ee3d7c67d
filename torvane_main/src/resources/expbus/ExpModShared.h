// What module firmware packets (EXPMODPACKET) and module upgrade candidates (EXPMODUPGRADE)
// share: both keep their records in memory only, and their write items follow the same rules.
#pragma once

#include <cstdint>
#include <string>

#include "ResourceType.h"

// Records of both types come from files and modules: NEW does not exist, EDIT changes only who
// may use a record, DELETE and the commands need the system level.
inline constexpr ResourceAccessPolicy EXPMOD_ACCESS = {{ResourceAccess::Open, ResourceAccess::Refused,
                                                        ResourceAccess::System, ResourceAccess::System,
                                                        ResourceAccess::Open, ResourceAccess::Refused,
                                                        ResourceAccess::Refused}};
struct ExpModRules {
  const ResourceTypeDesc* Type;
  int CmdColumn, AccessLevelColumn, FilesColumn;
  bool CmdAtZero;             // CMD may also name index 0
  bool (*Held)(int index);    // a DELETE of the record is refused with code 25 while it is held
  // The field of the valid record at index that EDIT writes for the column (its AccessLevel and
  // Flags), or null for any other column.
  int32_t* (*EditField)(int index, int columnId);
  // The Files column: the JSON list of the record's files ("[]" without a record).
  std::string (*FilesJson)(int index);
};
// The write items' verify of either type: 0, or -1 with the code in *result and in the item.
int ExpMod_Verify(const ExpModRules& rules, PutRequestItem* item, int* result);
// EDIT and DELETE act on the record in memory only.
int ExpMod_PutEdit(const ExpModRules& rules, PutRequestItem* item, int* result);
int ExpMod_PutDelete(const ExpModRules& rules, PutRequestItem* item, int* result);
int ExpMod_PutRestore(PutRequestItem* item, int* result);  // the record stays as it is
// CMD may name index 0 where the rules say so; RESTORE names a free slot or a taken one.
int ExpMod_AcceptIndex(const ExpModRules& rules, uint32_t verb, int index);
// Cmd prints nothing, Files its JSON list, the other columns as the standard printer does.
int ExpMod_Print(const ExpModRules& rules, int index, int columnId, int valueKind, const void* value, char* out,
                 size_t room, bool json);
std::string ExpMod_Json(const char* text);  // the text escaped for a JSON string
int ExpMod_NoBackup(int index, int capacity, char* buffer, int* length);  // no backup text

// The descriptor's callbacks of a type, bound to its rules.
template <const ExpModRules& R>
int ExpMod_VerifyBy(PutRequestItem* item, int* result) {
  return ExpMod_Verify(R, item, result);
}
template <const ExpModRules& R>
int ExpMod_PutEditBy(PutRequestItem* item, int* result) {
  return ExpMod_PutEdit(R, item, result);
}
template <const ExpModRules& R>
int ExpMod_PutDeleteBy(PutRequestItem* item, int* result) {
  return ExpMod_PutDelete(R, item, result);
}
template <const ExpModRules& R>
int ExpMod_AcceptIndexBy(uint32_t verb, int index) {
  return ExpMod_AcceptIndex(R, verb, index);
}
template <const ExpModRules& R>
int ExpMod_PrintBy(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  return ExpMod_Print(R, index, columnId, valueKind, value, out, room, json);
}
