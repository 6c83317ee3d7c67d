// What module packets and upgrade candidates share: their write items' rules and printers.
#include "ExpModShared.h"

#include <cstdio>
#include <cstring>

#include "PBReqReply.h"
#include "String.h"

// Checks one write item before it is applied. Every exit goes through done, which writes the code
// to both *result and the item's ResultCode, and returns 0 for code 0 and -1 for any other code.
int ExpMod_Verify(const ExpModRules& rules, PutRequestItem* item, int* result) {
  auto done = [&](int code) {
    *result = item->ResultCode = code;
    return code == 0 ? 0 : -1;
  };
  // Status 0 means a valid record sits at the index. RESTORE below also accepts any other
  // non-negative status, so it may name a free slot.
  const int status = ResourceType_IndexStatus(rules.Type, item->Index);
  const bool valid = status == 0;
  switch (item->Verb) {
    case PB_VERB_EDIT:
      if (!valid) return done(PB_RESULT_INDEX);
      break;
    case PB_VERB_CMD:
      // With CmdAtZero set, CMD on index 0 passes even though no record is there; the upgrade
      // rules leave it false.
      if (!valid && !(rules.CmdAtZero && item->Index == 0)) return done(PB_RESULT_INDEX);
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return done(PB_RESULT_ACCESS);
      break;
    case PB_VERB_DELETE:
      if (!valid) return done(PB_RESULT_INDEX);
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return done(PB_RESULT_ACCESS);
      // DELETE returns here, so its values are never checked; for upgrade candidates Held is
      // expModUpgrade_UpgradeHolds, which refuses the candidate the upgrade motor still holds.
      return done(rules.Held(item->Index) ? PB_RESULT_IN_USE : PB_RESULT_OK);  // 25, as for a used calendar
    case PB_VERB_RESTORE: return done(status >= 0 ? 0 : PB_RESULT_INDEX);
    case PB_VERB_NEW:
    case PB_VERB_TEMPLATE_NEW:
    case PB_VERB_TEMPLATE_EDIT: return done(PB_RESULT_ACCESS);
    default: return done(PB_RESULT_BADVERB);
  }
  // Only EDIT and CMD reach this point. They must carry values, and only the Cmd and access-level
  // columns may be written; column 1, the index column "i" of the upgrade type, gets
  // PB_RESULT_VALUES instead of PB_RESULT_NOT_WRITABLE.
  if (!item->Values) return done(PB_RESULT_FAILED);
  for (const PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId == 1) return done(PB_RESULT_VALUES);
    if (v->ColumnId != rules.CmdColumn && v->ColumnId != rules.AccessLevelColumn) return done(PB_RESULT_NOT_WRITABLE);
  }
  if (PBResourceUtil_VerifyAccessLevel(item, rules.AccessLevelColumn, nullptr) != 0) return done(PB_RESULT_ACCESS);
  return done(PB_RESULT_OK);
}

int ExpMod_PutEdit(const ExpModRules& rules, PutRequestItem* item, int* result) {
  // Writes each value's Int into the field EditField returns and silently skips columns without
  // one, such as Cmd; Verify has already limited the columns.
  if (!ResourceType_Object(rules.Type, item->Index)) return ResourceType_Answer(item, result, PB_RESULT_INDEX);
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (int32_t* field = rules.EditField(item->Index, v->ColumnId)) *field = v->Value.Int;
  return ResourceType_Answer(item, result, PB_RESULT_OK);
}

int ExpMod_PutDelete(const ExpModRules& rules, PutRequestItem* item, int* result) {
  // For upgrade candidates Slots.Free is ExpModUpgrade_Delete, which returns -1 when the slot
  // holds no valid record.
  return ResourceType_Answer(item, result, rules.Type->Slots.Free(item->Index) == 0 ? PB_RESULT_OK : PB_RESULT_FAILED);
}

int ExpMod_PutRestore(PutRequestItem* item, int* result) { return ResourceType_Answer(item, result, PB_RESULT_OK); }

// Applies the same index rules as ExpMod_Verify from the verb alone: CMD may name index 0 only
// with CmdAtZero, RESTORE takes any non-negative status, and every other verb needs a valid
// record.
int ExpMod_AcceptIndex(const ExpModRules& rules, uint32_t verb, int index) {
  int st = ResourceType_IndexStatus(rules.Type, index);
  bool ok = verb == PB_VERB_CMD      ? (rules.CmdAtZero && index == 0) || st == 0
            : verb == PB_VERB_RESTORE ? st >= 0
                                      : st == 0;
  return ok ? PB_RESULT_OK : PB_RESULT_INDEX;
}

int ExpMod_Print(const ExpModRules& rules, int index, int columnId, int valueKind, const void* value, char* out,
                 size_t room, bool json) {
  if (columnId == rules.CmdColumn) return 0;
  if (columnId != rules.FilesColumn)
    return ResourceType_PrintColumn(rules.Type, index, columnId, valueKind, value, out, room, json);
  // In JSON form the key comes first and the list follows it; the flat form prints the list alone.
  // The list is cut to leave one byte for the terminator: with room 64, the 10-character key and
  // an 80-character list, left is 54 and 53 list characters are copied.
  int n = json ? PBReqReply_Format(out, room, 0, "\"Files\" : ") : 0;
  std::string text = rules.FilesJson(index);
  size_t left = room - n;
  if (left <= 1) return n;
  size_t len = text.size() < left - 1 ? text.size() : left - 1;
  memcpy(out + n, text.data(), len);
  out[n + len] = '\0';
  return n + static_cast<int>(len);
}

std::string ExpMod_Json(const char* text) {
  std::string out(6 * strlen(text ? text : "") + 1, '\0');
  int n = String_EscapeJson(out.data(), text ? text : "", static_cast<int>(out.size()), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Every index reports an empty backup text of length 0.
int ExpMod_NoBackup(int, int, char*, int* length) {
  if (length) *length = 0;
  return 0;
}
