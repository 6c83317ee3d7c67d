/*
 * Helpers that the log-view resource types call from their request handlers. Each turns a result
 * code into the item's result and a 0 or -1 return, and the wrappers around the standard insert,
 * delete and restore keep that convention. LogView_ParseIndexValue reads the "= value ;" form and
 * hands a quoted reference to the caller's resolver only during an application-template restore.
 * LogView_ValueSlot is the upper bound step of a value getter.
 */
#include "LogViewShared.h"

#include <cstdio>
#include <cstring>

#include "BackupRestoreState.h"
#include "PBReqCommon.h"
#include "PBResultCodes.h"
#include "Resources.h"
#include "Tokenizer.h"

int LogView_Result(PutRequestItem* item, int* code, int c) {
  *code = c;
  if (item) item->ResultCode = c;
  return c == 0 ? 0 : -1;
}

std::optional<int> LogView_VerifyVerb(uint32_t verb) {
  if (verb == PB_VERB_DELETE) return PB_RESULT_OK;
  return std::nullopt;
}

// A failed allocation or table write leaves item->Index at 0. After a failed write the slot is
// freed again, so no record is left without its row.
int LogView_InsertRow(const ResourceTypeDesc& type, PutRequestItem* item) {
  int slot = ResourceType_FreeSlot(&type);
  if (!slot || !type.Slots.Alloc(slot)) {
    item->Index = 0;
    return PB_RESULT_CREATE;
  }
  if (ResourceType_WriteNew(&type, slot, item, PB_ALLOC_POOL, nullptr, nullptr, nullptr, 0) != 0) {
    type.Slots.Free(slot);
    item->Index = 0;
    return PB_RESULT_CREATE;
  }
  return PB_RESULT_OK;
}

int LogView_ExecDelete(const ResourceTypeDesc& type, PutRequestItem* item, int* code, PBResourceUtil_Hook hook,
                       int failure) {
  int rc = ResourceType_ExecDelete(&type, item, code, hook);
  // PB_RESULT_INDEX is kept, so a missing row still reports as one. Any other failure becomes the
  // caller's failure code.
  if (rc != 0 && *code != PB_RESULT_INDEX) *code = failure;
  item->ResultCode = *code;
  return *code == 0 ? 0 : -1;
}

int LogView_ExecRestore(const ResourceTypeDesc& type, PutRequestItem* item, int* code, PBResourceUtil_Hook hook) {
  ResourceType_ExecRestore(&type, item, code, hook);
  item->ResultCode = *code;
  return *code == 0 ? 0 : -1;
}

// Only the upper bound is checked here; an index of capacity+1 gives status 1 and false.
bool LogView_ValueSlot(int index, int capacity, int* status) {
  if (!status) return false;
  if (index > capacity) {
    *status = 1;
    return false;
  }
  *status = 0;
  return true;
}

// The resolver's result becomes the value, so a resolver can return a placeholder and settle the
// real index later.
int LogView_ParseIndexValue(Tokenizer* tok, PutValue* v, int (*resolve)(const char* text, PutValue* v)) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) return 0;
  int index = 0;
  if (resolve && System_IsTemplateRestoreRunning()) {
    char text[PBREQPUT_TEXT_SIZE];
    if (!PBReqCommon_ParseString(tok, text, sizeof text) || !*text) return 0;
    index = resolve(text, v);
    if (index < 0) return 0;
  } else if (!PBReqCommon_ParseInteger(tok, &index)) {
    return 0;
  }
  t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, ";") != 0) return 0;
  v->Value.Int = index;
  return 1;
}
