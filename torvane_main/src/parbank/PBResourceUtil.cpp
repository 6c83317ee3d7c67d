// Shared executors of the resource types and the operations across types.
//
// A database row and the object in memory change together: the row (and whatever the type's
// hook writes with it, such as language strings) in one transaction, memory only after the
// commit, so a failure leaves both as they were.
#include "PBResourceUtil.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "DBInterf.h"
#include "Log.h"
#include "PBDBHandler.h"
#include "ResourceType.h"
#include "ParBankModules.h"

namespace {

// The registered type known under a reference type number, or null.
const ResourceTypeDesc* pbResourceUtil_ByRef(int refType) {
  if (refType <= 0) return nullptr;
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    if (d && (d->Ref.RefType == refType || d->Ref.AltRefType == refType)) return d;
  }
  return nullptr;
}

// Every type's dependant rows for one reference type, the types in ascending cascade order and,
// where that is equal, in registration order.
int pbResourceUtil_Cascade(int refType, int index, PutRequestItem** chain) {
  const ResourceTypeDesc* order[PARBANK_MAX_RESOURCE_TYPES];
  int count = 0;
  for (int t = 0; t < ParBank_GetResourceTypeCount() && count < PARBANK_MAX_RESOURCE_TYPES; t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    if (!d || !d->Ref.Dependants) continue;
    int at = count++;
    for (; at > 0 && order[at - 1]->Ref.CascadeOrder > d->Ref.CascadeOrder; at--) order[at] = order[at - 1];
    order[at] = d;
  }
  for (int k = 0; k < count; k++) {
    for (const ResourceDependant* r = order[k]->Ref.Dependants; r->ForType || r->ForAny; r++) {
      int agreed = 1;
      if (r->ForAny)
        agreed = r->ForAny(refType, index, chain);
      else if (r->Type == refType)
        agreed = r->ForType(index, chain);
      if (!agreed) return 0;
    }
  }
  return 1;
}

}  // namespace

int PBResourceUtil_WriteItem(const char* table, PutRequestItem* item, PBResourceUtil_Hook hook) {
  return PBResourceUtil_WriteItemThen(table, item, hook, nullptr, nullptr);
}

int PBResourceUtil_WriteItemThen(const char* table, PutRequestItem* item, PBResourceUtil_Hook hook,
                                 PBResourceUtil_LastStep last, void* context) {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db || DBInterf_BeginTransaction(db) != SQLITE_OK) return PB_RESULT_FAILED;
  int code = PB_RESULT_FAILED;
  if (PBDBHandler_WriteReq(DBINTERF_PARBANK, table, item) == 0) {
    code = PB_RESULT_OK;
    if (hook && hook(item, &code) != 0 && code == PB_RESULT_OK) code = PB_RESULT_FAILED;
    if (code == PB_RESULT_OK && last && last(context, item, &code) != 0 && code == PB_RESULT_OK)
      code = PB_RESULT_FAILED;
    // The pages of a small change are often written only by the COMMIT: a full disk shows there.
    if (int rc = code == PB_RESULT_OK ? DBInterf_Commit(db) : SQLITE_OK; rc != SQLITE_OK) {
      DBInterf_LogWriteFailure(db, table, rc);
      code = PB_RESULT_FAILED;
    }
  }
  if (code != PB_RESULT_OK) DBInterf_Rollback(db);
  return code;
}

int PBResourceUtil_EraseIndexInterval(const char* table, int first, int last, PBResourceUtil_IndexFunc slotCheck,
                                      PBResourceUtil_IndexFunc freeFunc) {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Could not get handle to the parameter database!");
    return -1;
  }
  if (!table || !slotCheck || !freeFunc) return -1;
  // An instance that cannot be freed stays in memory, so its row stays too.
  std::string kept;
  for (int i = first; i <= last; i++) {
    if (slotCheck(i) != 0 || freeFunc(i) == 0) continue;
    TVLOG_ERROR("Could not erase %s with index %d!", table, i);
    kept += (kept.empty() ? "" : ",") + std::to_string(i);
  }
  char sql[160];
  snprintf(sql, sizeof sql, "DELETE FROM %s WHERE i >= %d AND i <= %d", table, first, last);
  std::string statement = sql;
  if (!kept.empty()) statement += " AND i NOT IN (" + kept + ")";
  int rc = DBInterf_Exec(db, statement.c_str());
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to erase the table %s from the database pbank, error: %d.", table, rc);
    return -1;
  }
  return kept.empty() ? 0 : -1;
}

void PBResourceUtil_ExecDelete(PutRequestItem* item, int* result, const char* table, PBResourceUtil_IndexFunc indexCheck,
                               PBResourceUtil_Hook preHook, PBResourceUtil_Hook postHook,
                               PBResourceUtil_IndexFunc freeFunc) {
  if (!result) return;
  *result = PB_RESULT_FAILED;
  if (!item || !indexCheck || !freeFunc) return;
  if (indexCheck(item->Index) != 0) {
    *result = PB_RESULT_INDEX;
    return;
  }
  if (preHook && preHook(item, result) != 0) return;
  *result = PB_RESULT_FAILED;
  if (table) {
    int code = PBResourceUtil_WriteItem(table, item, postHook);
    if (code != PB_RESULT_OK) {
      *result = code;
      return;
    }
  } else if (postHook && postHook(item, result) != 0) {
    return;
  }
  if (freeFunc(item->Index) == 0) *result = PB_RESULT_OK;
}

void PBResourceUtil_ExecRestore(PutRequestItem* item, int* result, const char* table, PBResourceUtil_AllocFunc allocFunc,
                                PBResourceUtil_ApplyFunc apply, PBResourceUtil_FreeVoidFunc freeFunc,
                                PBResourceUtil_Hook postHook) {
  if (!result) return;
  *result = PB_RESULT_FAILED;
  if (!item || !apply || !table || !item->Values) return;
  uint32_t verb = item->Verb;
  if (allocFunc) {
    if (!allocFunc(item->Index)) {
      *result = PB_RESULT_CREATE;
      item->Index = 0;
      return;
    }
    if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0) {
      if (freeFunc) freeFunc(item->Index);
      return;
    }
  } else {
    item->Verb = PB_VERB_EDIT;  // the instance exists: update its row
  }
  int code = PBResourceUtil_WriteItem(table, item, postHook);
  item->Verb = verb;
  if (code != PB_RESULT_OK) {
    // Only a new instance is undone; an existing one keeps what memory and its row still agree on.
    if (allocFunc && freeFunc) freeFunc(item->Index);
    *result = code;
    return;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) apply(item->Index, v);
  *result = PB_RESULT_OK;
}

int PBResourceUtil_LangStringsHook(PutRequestItem* item, int* result) {
  if (ParBank_GetModules().WriteLangStrings(DBINTERF_PARBANK, item) == 0) {
    if (result) *result = PB_RESULT_OK;
    return 0;
  }
  if (result) *result = PB_RESULT_FAILED;
  return -1;
}

int PBResourceUtil_NoBackupData(int, int, uint32_t, const void* const*, int, char* out, size_t) {
  if (out) *out = '\0';
  return -1;
}

uint32_t Flags_Set(uint32_t word, uint32_t bits) { return word | bits; }
uint32_t Flags_Clear(uint32_t word, uint32_t bits) { return word & ~bits; }
int Flags_Test(uint32_t word, uint32_t bits) { return (word & bits) != 0; }

int Resource_AddDependentDeletes(int refType, int index, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  if (!pbResourceUtil_Cascade(refType, index, chain)) return 0;
  // A type known under a second number takes along what refers to it under that number too.
  const ResourceTypeDesc* d = pbResourceUtil_ByRef(refType);
  if (!d || d->Ref.RefType != refType || !d->Ref.AltRefType) return 1;
  return pbResourceUtil_Cascade(d->Ref.AltRefType, index, chain);
}

int Resource_GetParentRef(const ResourceRef* ref, ResourceRef* parent) {
  if (!ref || !parent) return -1;
  *parent = ResourceRef{};
  const ResourceTypeDesc* d = pbResourceUtil_ByRef(ref->Type);
  return d && d->Ref.GetParent ? d->Ref.GetParent(ref, parent) : -1;
}

int Resource_IndexIsValid(int refType, int index) {
  const ResourceTypeDesc* d = pbResourceUtil_ByRef(refType);
  if (!d) return 0;
  if (d->Ref.IndexIsValid) return d->Ref.IndexIsValid(index) == 1;
  return ResourceType_IndexStatus(d, index) == 0;
}

int Resource_ParseIdentifierPath(const char** cursor, int refType) {
  if (!cursor || !*cursor) return -1;
  const ResourceTypeDesc* d = pbResourceUtil_ByRef(refType);
  if (!d || !d->Ref.ParsePath) return 0;
  int index = d->Ref.ParsePath(cursor);
  return **cursor == '\0' ? index : -1;
}

int Resource_BelongsTo(int refType, int index, int appIndex) {
  const ResourceTypeDesc* d = pbResourceUtil_ByRef(refType);
  return d && d->Ref.BelongsTo ? d->Ref.BelongsTo(index, appIndex) : 0;
}

const char* Resource_GetTypeName(int refType) {
  const ResourceTypeDesc* d = pbResourceUtil_ByRef(refType);
  return d ? d->Ref.TypeName : nullptr;
}

int PBResourceUtil_VerifyAccessLevel(const PutRequestItem* item, int columnId, int* result) {
  if (!item) return -1;
  if (item->Verb == PB_VERB_RESTORE) return 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId != columnId || v->Value.Int < 0 || static_cast<unsigned>(v->Value.Int) <= PBAccess_GetLevel())
      continue;
    if (result) *result = PB_RESULT_ACCESS;
    return -1;
  }
  return 0;
}
