// The standard handlers of the resource types, driven by each type's descriptor.
//
// A database row and the object in memory change together: the row first (in one transaction
// with what the type's hook writes along), memory only after the commit.
#include "ResourceType.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Log.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "ParBankModules.h"
#include "Tokenizer.h"

namespace {

// Indexes are 1-based: valid from 1 to Capacity inclusive, so 0 is out of range.
bool resourceType_InRange(const ResourceTypeDesc* d, int index) { return index >= 1 && index <= d->Capacity; }

// A type holds instances in memory only when it supplies a Get for its slots; the standard
// slot-based handlers test this first.
bool resourceType_HasSlots(const ResourceTypeDesc* d) { return d->Slots.Get != nullptr; }

// The requester's right to one verb under the policy.
bool resourceType_Allowed(const ResourceTypeDesc* d, ResourceAccess rule, int index) {
  // For the Row rule the instance must exist; its level comes from the type's AccessLevelColumn
  // through GetValue, and is 0 when the type names no such column, has no GetValue or the value is
  // null.
  auto rowLevel = [&](int* level) {
    if (!ResourceType_Object(d, index)) return false;
    int status = 0;
    const void* v = d->AccessLevelColumn && d->GetValue ? d->GetValue(index, d->AccessLevelColumn, &status) : nullptr;
    *level = v ? *static_cast<const int32_t*>(v) : 0;
    return true;
  };
  int level = 0;
  switch (rule) {
    case ResourceAccess::Open: return true;
    case ResourceAccess::System: return PBAccess_HasLevel(PB_ACCESS_SYSTEM);
    case ResourceAccess::Operator: return PBAccess_HasLevel(PB_ACCESS_OPERATOR);
    // For example, a row whose access column holds 3 is open only to a requester for whom
    // PBAccess_HasLevel(3) holds.
    case ResourceAccess::Row: return rowLevel(&level) && PBAccess_HasLevel(static_cast<unsigned>(level));
    case ResourceAccess::TemplateRestore: return ParBank_GetModules().IsTemplateRestoreRunning() != 0;
    case ResourceAccess::TemplateRow:
      return ParBank_GetModules().IsTemplateRestoreRunning() != 0 && ResourceType_Object(d, index) != nullptr;
    case ResourceAccess::Refused: return false;
  }
  // Reached only for a rule value outside the enumerators, which is refused.
  return false;
}

}  // namespace

// Copies the type's callbacks onto the item so that later stages can call them from the item
// alone; the change-log hook is resolved here, so a type with a change-log type name but no hook
// of its own gets the standard recorder.
void ResourceType_SetItemCallbacks(const ResourceTypeDesc* d, PutRequestItem* item) {
  item->Columns = d->Columns;
  item->PutEdit = d->PutEdit;
  item->PutVerify = d->PutVerify;
  item->PutNew = d->PutNew;
  item->PutDelete = d->PutDelete;
  item->PutCmd = d->PutCmd;
  item->PutChangeLog = ResourceType_ChangeLogHook(d);
  item->PutRestore = d->PutRestore;
  item->PutTemplateNew = d->PutTemplateNew;
  item->PutTemplateEdit = d->PutTemplateEdit;
  item->LangOwnerType = d->LangOwner;
  item->Type = d;
}

// The item comes from the pool; callbacks are set only when allocation succeeds, and null is
// returned otherwise.
PutRequestItem* ResourceType_NewItem(const ResourceTypeDesc* d, int index, uint32_t verb) {
  PutRequestItem* item = PBReqPutParser_NewRequest(d->Columns, index, verb, PB_ALLOC_POOL);
  if (item) ResourceType_SetItemCallbacks(d, item);
  return item;
}

// Appends a DELETE of this instance after *chain and moves *chain to it, so repeated calls build
// the list in order; returns 0, appending nothing of its own, when there is no chain, a dependant
// refuses or allocation fails.
int ResourceType_ChainDelete(const ResourceTypeDesc* d, int index, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  // The instance's own dependants go before its DELETE.
  if (d->Ref.RefType && !Resource_AddDependentDeletes(d->Ref.RefType, index, chain)) return 0;
  PutRequestItem* item = ResourceType_NewItem(d, index, PB_VERB_DELETE);
  if (!item) return 0;
  (*chain)->Next = item;
  *chain = item;
  return 1;
}

namespace {
// Filled as the program loads (before main), read afterwards: no lock. Zero-filled before any
// type lists itself, whatever the order in which the files' initialisers run.
constinit const ResourceTypeDesc* resourceType_Timed[RESOURCE_TYPE_TIMED_MAX] = {};
constinit int resourceType_TimedCount = 0;
}  // namespace

// A descriptor is listed once: listing it again returns true without a second entry. Null, or a
// table already holding RESOURCE_TYPE_TIMED_MAX entries, returns false.
bool ResourceType_ListTimed(const ResourceTypeDesc* d) {
  if (!d || resourceType_TimedCount >= RESOURCE_TYPE_TIMED_MAX) return false;
  for (int i = 0; i < resourceType_TimedCount; i++)
    if (resourceType_Timed[i] == d) return true;
  resourceType_Timed[resourceType_TimedCount++] = d;
  return true;
}

int ResourceType_TimedCount() { return resourceType_TimedCount; }

// Positions outside 0..count-1 give null.
const ResourceTypeDesc* ResourceType_Timed(int i) {
  return i >= 0 && i < resourceType_TimedCount ? resourceType_Timed[i] : nullptr;
}

// Without a table name of its own, the type's rows live in the table named by its keyword.
const char* ResourceType_Table(const ResourceTypeDesc* d) { return d->Table ? d->Table : d->Keyword; }

// Each Has* test reports whether a handler can serve the type: either the type supplies its own,
// or the descriptor holds what the standard handler needs, e.g. a GET needs both columns and a
// keyword.
bool ResourceType_HasGetRequest(const ResourceTypeDesc* d) { return d->Own.GetRequest || (d->Columns && d->Keyword); }
bool ResourceType_HasCheckTable(const ResourceTypeDesc* d) { return d->Own.CheckTableHandler || d->Updates; }
bool ResourceType_HasInitData(const ResourceTypeDesc* d) {
  return d->Own.InitDataHandler || (d->Columns && d->Slots.Alloc && d->Slots.Apply);
}
bool ResourceType_HasPutParser(const ResourceTypeDesc* d) {
  return d->Own.PutParser || (d->Columns && d->Keyword && d->PutVerify);
}
bool ResourceType_HasBackupPrint(const ResourceTypeDesc* d) {
  return d->Own.BackupPrint || (d->Columns && resourceType_HasSlots(d));
}
bool ResourceType_HasEraseAll(const ResourceTypeDesc* d) {
  return d->Own.EraseAll || (resourceType_HasSlots(d) && d->Slots.Free);
}
bool ResourceType_HasPostInit(const ResourceTypeDesc* d) { return d->AfterLoad || d->Columns; }

// Only modes 1 and 2 exist: mode 1 prints values with the type's JSON printer, mode 2 with its
// flat printer. The request pools are reset before each parse.
int ResourceType_GetRequest(const ResourceTypeDesc* d, Tokenizer* tok, int mode) {
  if (d->Own.GetRequest) return d->Own.GetRequest(tok, mode);
  if (!ResourceType_HasGetRequest(d) || !tok || (mode != 1 && mode != 2)) return -1;
  PBReqCommon_ResetPools();
  ParsedGetRequest* request = PBReqCommon_ParseGetRequest(d->Keyword, d->Columns, tok);
  if (!request) return -1;
  PBValuePrinter printer = mode == 1 ? d->PrintJson : d->PrintFlat;
  return PBReqReply_MakeReply(request, mode, d->Keyword, d->Columns, d->GetValue, printer);
}

int ResourceType_CheckTable(const ResourceTypeDesc* d) {
  if (d->Own.CheckTableHandler) return d->Own.CheckTableHandler();
  return ResourceType_UpdateTable(d);
}

// Returns -1 when the type lists no updates or the database handle is missing, otherwise the
// sqlite result code, logged when it is not SQLITE_OK.
int ResourceType_UpdateTable(const ResourceTypeDesc* d) {
  if (!d->Updates) return -1;
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  int rc = DBInterf_UpdateTable(db, ResourceType_Table(d), d->Updates);
  if (rc != SQLITE_OK) TVLOG_ERROR("sqlite error: %d.", rc);
  return rc;
}

// AfterLoad runs even when reading failed, and its result is dropped; the return is the row count,
// or -1.
int ResourceType_InitData(const ResourceTypeDesc* d) {
  int loaded = ResourceType_ReadRows(d);
  if (d->AfterLoad) d->AfterLoad();
  return loaded;
}

int ResourceType_ReadRows(const ResourceTypeDesc* d) {
  if (d->Own.InitDataHandler) return d->Own.InitDataHandler();
  return ResourceType_LoadRows(d);
}

namespace {
// A column kept only in the table is loaded too when its id appears in the type's LoadAlso list,
// which ends at 0.
bool resourceType_LoadsAlso(const ResourceTypeDesc* d, const ColumnDef* c) {
  if (c->Storage != PB_STORE_DB || !d->LoadAlso) return false;
  for (const int* id = d->LoadAlso; *id; id++)
    if (static_cast<uint32_t>(*id) == c->Id) return true;
  return false;
}
}  // namespace

// The rows in index order; every column held both in memory and in the table goes through the
// type's Apply, as a written value would. A row whose instance is in memory already writes over it
// (a reload after the table changed); a damaged slot is left alone.
int ResourceType_LoadRows(const ResourceTypeDesc* d) {
  if (!d->Columns || !d->Slots.Alloc || !d->Slots.Apply) return -1;
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  std::string sql = "SELECT \"i\"";
  // At most 64 columns are selected; any further columns are left out of the SELECT.
  const ColumnDef* loaded[64];
  int count = 0;
  for (const ColumnDef* c = d->Columns; c->Id && count < 64; c++) {
    // Column id 1 is skipped because the index is read from "i" itself.
    if (c->Id == 1 || (c->Storage != PB_STORE_BOTH && !resourceType_LoadsAlso(d, c))) continue;
    // Only these value kinds can be read back; columns of any other kind are not selected.
    if (c->ValueKind != PB_VK_INT && c->ValueKind != PB_VK_BOOL && c->ValueKind != PB_VK_DOUBLE &&
        c->ValueKind != PB_VK_TEXT && c->ValueKind != PB_VK_POINTS && c->ValueKind != PB_VK_INTARRAY)
      continue;
    sql += std::string(", \"") + c->Name + "\"";
    loaded[count++] = c;
  }
  sql += std::string(" FROM ") + ResourceType_Table(d) + " ORDER BY i ASC";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
  int rows = 0, rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    int index = sqlite3_column_int(st, 0);
    bool inRange = resourceType_InRange(d, index);
    // -2 marks an out-of-range index for the test below. Out-of-range rows, damaged slots (-1) and
    // free slots whose Alloc fails go to RowSkipped; a taken slot (0) is written over.
    int slot = inRange ? ResourceType_IndexStatus(d, index) : -2;
    if (!inRange || slot == -1 || (slot == 1 && !d->Slots.Alloc(index))) {
      if (d->RowSkipped) d->RowSkipped(index);
      continue;
    }
    // Loaded column k sits at result column k + 1, because column 0 is the index.
    for (int k = 0; k < count; k++) {
      PutValue v{};
      v.ColumnId = static_cast<int32_t>(loaded[k]->Id);
      switch (loaded[k]->ValueKind) {
        case PB_VK_DOUBLE: v.Value.Double = sqlite3_column_double(st, k + 1); break;
        case PB_VK_TEXT: {
          const unsigned char* t = sqlite3_column_text(st, k + 1);
          // A NULL text loads as an empty string. The text belongs to sqlite and stays valid only
          // until the next step, so Load or Apply must copy whatever it keeps.
          v.Value.Text = const_cast<char*>(t ? reinterpret_cast<const char*>(t) : "");
          break;
        }
        case PB_VK_POINTS: {
          // A BLOB of whole doubles; anything else loads as no points.
          const void* blob = sqlite3_column_blob(st, k + 1);
          int bytes = sqlite3_column_bytes(st, k + 1);
          // For example, 24 bytes load as 3 doubles, while 20 bytes are not whole and load as
          // none.
          bool whole = blob && bytes > 0 && bytes % static_cast<int>(sizeof(double)) == 0;
          v.Value.Elements = whole ? const_cast<void*>(blob) : nullptr;
          v.Count = whole ? bytes / static_cast<int>(sizeof(double)) : 0;
          break;
        }
        case PB_VK_INTARRAY: {
          // A BLOB of whole 32-bit integers; anything else loads as an empty list.
          const void* blob = sqlite3_column_blob(st, k + 1);
          int bytes = sqlite3_column_bytes(st, k + 1);
          bool whole = blob && bytes > 0 && bytes % static_cast<int>(sizeof(int32_t)) == 0;
          v.Value.Elements = whole ? const_cast<void*>(blob) : nullptr;
          v.Count = whole ? bytes / static_cast<int>(sizeof(int32_t)) : 0;
          break;
        }
        // INT and BOOL are read as a double and truncated to 32 bits, e.g. a stored 2.9 loads as
        // 2.
        default: v.Value.Int = static_cast<int32_t>(sqlite3_column_double(st, k + 1)); break;
      }
      (d->Slots.Load ? d->Slots.Load : d->Slots.Apply)(index, &v);
    }
    // Only applied rows are counted; skipped rows are not.
    rows++;
  }
  sqlite3_finalize(st);
  // The rows read before a failed read stay loaded and are set up as any others.
  if (rc != SQLITE_DONE) TVLOG_ERROR("failed to read from database, error: %d", rc);
  return rows;
}

// NEW and TEMPLATE_NEW take index 0; RESTORE needs a free slot, every other verb a valid
// instance. An index that does not parse or does not fit answers code 5, values that do not
// parse code 2. A DELETE takes its dependants along, ahead of the item itself.
namespace {
// Set by ResourceType_SetChangeRecorder; while it is null the standard hook records nothing and
// returns 0.
ResourceChangeRecorder resourceType_ChangeRecorder = nullptr;

// The standard change-log hook: the item's type is the registered one with the item's columns.
int resourceType_RecordChange(PutRequestItem* item, int* code) {
  if (code) *code = 0;
  if (!resourceType_ChangeRecorder || !item) return 0;
  const ResourceTypeDesc* d = nullptr;
  // The item carries only its column table, so its type is the first registered type with the same
  // column table and a change-log type name.
  for (int t = 0; t < ParBank_GetResourceTypeCount() && !d; t++) {
    const ResourceTypeDesc* c = ParBank_GetType(t);
    if (c && c->Columns == item->Columns && c->ChangeLog.TypeName) d = c;
  }
  if (!d) return 0;
  const ResourceChangeLog& cl = d->ChangeLog;
  // A new instance is recorded with object 0 rather than an index.
  int object = item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_TEMPLATE_NEW ? 0 : item->Index;
  resourceType_ChangeRecorder(item, code, cl.TypeName, d->GetValue, object, cl.ParentAppColumn, cl.ParentTypeName,
                              cl.ParentIndexColumn);
  // Returns the code the recorder left, or 0 when the caller passed no code pointer.
  return code ? *code : 0;
}
}  // namespace

void ResourceType_SetChangeRecorder(ResourceChangeRecorder recorder) { resourceType_ChangeRecorder = recorder; }

// Precedence: the type's own PutChangeLog, then the standard recorder when the type has a
// change-log type name, otherwise no hook.
PutCallback ResourceType_ChangeLogHook(const ResourceTypeDesc* d) {
  if (!d) return nullptr;
  if (d->PutChangeLog) return d->PutChangeLog;
  return d->ChangeLog.TypeName ? resourceType_RecordChange : nullptr;
}

namespace {
// Status 0 is a valid instance and 1 a free slot. RESTORE wants a free slot, or also a taken one
// when the type sets RestoreIntoTaken; every other verb wants a valid instance.
int resourceType_AcceptIndex(const ResourceTypeDesc* d, uint32_t verb, int index) {
  int s = ResourceType_IndexStatus(d, index);
  bool ok = verb == PB_VERB_RESTORE ? s == 1 || (d->RestoreIntoTaken && s == 0) : s == 0;
  return ok ? PB_RESULT_OK : PB_RESULT_INDEX;
}
}  // namespace

PutRequestItem* ResourceType_PutParser(const ResourceTypeDesc* d, Tokenizer* tok, int* status) {
  if (d->Own.PutParser) return d->Own.PutParser(tok, status);
  return ResourceType_StandardPutParser(d, tok, status);
}

// Status: -1 when no item was started (no parser for the type, or the start failed), 0 for an item
// returned, -2 for a failed item carrying its ResultCode.
PutRequestItem* ResourceType_StandardPutParser(const ResourceTypeDesc* d, Tokenizer* tok, int* status) {
  PutRequestItem* item = ResourceType_HasPutParser(d) ? PBReqPutParser_StartRequest(d->Keyword, tok) : nullptr;
  if (!item) {
    if (status) *status = -1;
    return nullptr;
  }
  if (status) *status = 0;
  ResourceType_SetItemCallbacks(d, item);
  if (d->StartItem) d->StartItem();
  // A failed item goes back alone: the dispatcher counts it as a parse error and skips its text.
  auto fail = [&](int code) {
    item->ResultCode = code;
    item->Next = nullptr;
    if (status) *status = -2;
    return item;
  };
  uint32_t verb = item->Verb;
  // A new instance has no index until a slot is chosen, so any index in the request is ignored.
  if (verb == PB_VERB_NEW || verb == PB_VERB_TEMPLATE_NEW) {
    item->Index = 0;
  } else if (PBReqPutParser_ParseIndex(tok, item, d->IndexReader) != 0) {
    return fail(PB_RESULT_INDEX);
  } else if (int code = d->AcceptIndex ? d->AcceptIndex(verb, item->Index) : resourceType_AcceptIndex(d, verb, item->Index);
             code != PB_RESULT_OK) {
    // A type's own AcceptIndex replaces the standard slot check and chooses the code itself.
    return fail(code);
  }
  // Only a DELETE goes past this point; every other verb ends once its values parse.
  if (verb != PB_VERB_DELETE) {
    if (PBReqPutParser_ParseValues(tok, item) != 0) return fail(PB_RESULT_VALUES);
    return item;
  }
  if (!d->Ref.RefType && !d->ChainDependants) return item;
  PutRequestItem* tail = item;
  int agreed;
  // A type's ChainDependants replaces both MarkDelete and the search for dependants.
  if (d->ChainDependants) {
    agreed = d->ChainDependants(item->Index, &tail);
  } else {
    if (d->MarkDelete) d->MarkDelete(item->Index);
    agreed = Resource_AddDependentDeletes(d->Ref.RefType, item->Index, &tail);
  }
  // A refusal may come after other handlers appended their items; none of them may run.
  if (!agreed) return fail(PB_RESULT_FAILED);
  // The dependants appended behind the item move to the front and the item goes last, e.g. item,
  // A, B becomes A, B, item with A returned as head.
  PutRequestItem* first = item->Next;
  if (!first) return item;
  item->Next = nullptr;
  tail->Next = item;
  return first;
}

// Status codes: 0 a valid instance, 1 a free slot, -1 an object whose leading 32-bit id is not the
// type's StructId, -2 out of range, -3 no slots.
int ResourceType_IndexStatus(const ResourceTypeDesc* d, int index) {
  if (d->Own.IndexStatus) return d->Own.IndexStatus(index);
  if (!resourceType_HasSlots(d)) return -3;
  if (!resourceType_InRange(d, index)) return -2;
  const void* o = d->Slots.Get(index);
  if (!o) return 1;
  uint32_t id;
  // memcpy reads the leading id without relying on the object's type or alignment.
  memcpy(&id, o, sizeof id);
  return id == d->StructId ? 0 : -1;
}

void* ResourceType_Object(const ResourceTypeDesc* d, int index) {
  return ResourceType_IndexStatus(d, index) == 0 && d->Slots.Get ? d->Slots.Get(index) : nullptr;
}

// A free, damaged or out-of-range index gives length 0, an empty buffer and result 0; otherwise
// the backup module prints the row, with per-row columns when the type supplies BackupColumns.
int ResourceType_BackupPrint(const ResourceTypeDesc* d, int index, int capacity, char* buffer, int* length) {
  if (d->Own.BackupPrint) return d->Own.BackupPrint(index, capacity, buffer, length);
  if (length) *length = 0;
  if (ResourceType_IndexStatus(d, index) != 0) {
    if (buffer && capacity > 0) buffer[0] = '\0';
    return 0;
  }
  const ColumnDef* columns = d->BackupColumns ? d->BackupColumns(index) : d->Columns;
  return ParBank_GetModules().CommonBackup(index, capacity, buffer, length, d->BackupData, columns, ResourceType_Table(d));
}

// A type without a keyword answers null for every query; MEMBERSHIP hands back the BelongsTo
// function cast to a pointer, HIGHEST the pointer the descriptor holds.
void* ResourceType_GetInfo(const ResourceTypeDesc* d, int what) {
  if (d->Own.GetInfo) return d->Own.GetInfo(what);
  if (!d->Keyword) return nullptr;
  switch (what) {
    case PB_INFO_KEYWORD: return const_cast<char*>(d->Keyword);
    case PB_INFO_CAPACITY: return const_cast<int*>(&d->Capacity);
    case PB_INFO_MEMBERSHIP: return reinterpret_cast<void*>(d->Ref.BelongsTo);
    case PB_INFO_HIGHEST: return const_cast<int*>(d->Highest);
    default: return nullptr;
  }
}

namespace {
// The adapters take only an index, so the type is held here for the duration of the interval erase
// and cleared after it.
const ResourceTypeDesc* resourceType_Erasing;  // the type of the erase under way, for the adapters
int resourceType_StatusAdapter(int index) { return ResourceType_IndexStatus(resourceType_Erasing, index); }
int resourceType_FreeIntAdapter(int index) { return resourceType_Erasing->Slots.Free(index); }
}  // namespace

// The rows go first: when they cannot be deleted, memory keeps every instance as the table does.
// A type that keeps its first instances erases its slots first and keeps the row of any instance
// that could not be freed.
int ResourceType_EraseAll(const ResourceTypeDesc* d) {
  if (d->Own.EraseAll) return d->Own.EraseAll();
  if (!ResourceType_HasEraseAll(d)) return -2;
  const char* table = ResourceType_Table(d);
  // A type with EraseFrom above 1 keeps its instances below EraseFrom; only EraseFrom..Capacity
  // goes through the interval erase.
  if (d->EraseFrom > 1) {
    resourceType_Erasing = d;
    int rc = PBResourceUtil_EraseIndexInterval(table, d->EraseFrom, d->Capacity, resourceType_StatusAdapter,
                                               resourceType_FreeIntAdapter);
    resourceType_Erasing = nullptr;
    return rc;
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Could not get handle to the parameter database!");
    return -1;
  }
  // Deletes every row but keeps the table.
  std::string sql = std::string("DELETE FROM ") + table + ";";
  int rc = DBInterf_Exec(db, sql.c_str());
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to drop the table %s from the database pbank, error: %d.", table, rc);
    return -1;
  }
  int result = 0;
  // A slot that cannot be freed is logged and the loop goes on; the result is -1 when any failed.
  for (int i = 1; i <= d->Capacity; i++) {
    if (ResourceType_IndexStatus(d, i) != 0) continue;
    if (d->Slots.Free(i) != 0) {
      TVLOG_ERROR("Could not erase %s with index %d!", table, i);
      result = -1;
    }
  }
  return result;
}

int ResourceType_PostInit(const ResourceTypeDesc* d) { return d->AfterLoad ? d->AfterLoad() : 0; }

int ResourceType_CheckAccess(const ResourceTypeDesc* d, const PutRequestItem* item, int* result) {
  if (!item) {
    if (result) *result = PB_RESULT_FAILED;
    return -1;
  }
  // Verbs 0 to 6 index the per-verb policy; any higher verb is open.
  ResourceAccess rule = item->Verb < 7 ? d->Access.Verb[item->Verb] : ResourceAccess::Open;
  if (!resourceType_Allowed(d, rule, item->Index)) {
    if (result) *result = PB_RESULT_ACCESS;
    return -1;
  }
  // A refusing extra check sets the result itself; on success OK is written over whatever it left.
  if (d->ExtraAccess && d->ExtraAccess(item, result) != 0) return -1;
  if (result) *result = PB_RESULT_OK;
  return 0;
}

// A type with AccessInVerify leaves access to its own PutVerify. An access failure that left code
// 0 still answers FAILED.
int ResourceType_VerifyItem(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  if (!item) return ResourceType_Answer(nullptr, result, PB_RESULT_FAILED);
  if (item->Type && !item->Type->AccessInVerify && ResourceType_CheckAccess(item->Type, item, &code) != 0)
    return ResourceType_Answer(item, result, code ? code : PB_RESULT_FAILED);
  if (!item->PutVerify) return ResourceType_Answer(item, result, PB_RESULT_NOCALLBACK);
  int dummy = PB_RESULT_OK;
  // The dummy gives PutVerify a place to write when the caller passed no result.
  return item->PutVerify(item, result ? result : &dummy);
}

// Only a RESTORE outside system mode is refused; any other verb passes.
int ResourceType_SystemModeRestore(const PutRequestItem* item, int* result) {
  if (item->Verb != PB_VERB_RESTORE || PBAccess_IsSystemMode()) return 0;
  if (result) *result = PB_RESULT_ACCESS;
  return -1;
}

namespace {
struct resourceTypeNewRecord {
  const ResourceTypeDesc* d;
  int index;
  bool (*apply)(int index, const PutValue* value);
  int skipColumn;
};

// The values of a new instance into its record, as the last step of the row's transaction: the
// record is the caller's until the instance is answered for, and a value it refuses takes the row
// back with it, so that a refused NEW leaves neither.
int resourceType_FillNewRecord(void* context, PutRequestItem* item, int* result) {
  const auto* n = static_cast<const resourceTypeNewRecord*>(context);
  for (const PutValue* v = item->Values; v; v = v->Next) {
    // One column can be left out via skipColumn; 0 skips none, since id 0 ends a column table.
    if (v->ColumnId == n->skipColumn) continue;
    // Without an apply function the type's Apply is used, which cannot refuse a value.
    if (!n->apply) {
      n->d->Slots.Apply(n->index, v);
    } else if (!n->apply(n->index, v)) {
      *result = PB_RESULT_FAILED;
      return -1;
    }
  }
  return 0;
}
}  // namespace

int ResourceType_WriteNew(const ResourceTypeDesc* d, int index, PutRequestItem* item, int kind,
                          const ResourceGivenValue* given, PBResourceUtil_Hook hook,
                          bool (*apply)(int index, const PutValue* value), int skipColumn) {
  // Without a caller's item a temporary NEW item of the given kind is built and freed at the end;
  // a caller's item stays the caller's.
  PutRequestItem* own = item ? nullptr : PBReqPutParser_NewRequest(d->Columns, index, PB_VERB_NEW, kind);
  PutRequestItem* it = item ? item : own;
  bool ok = it != nullptr;
  if (ok) {
    it->Index = index;
    it->LangOwnerType = d->LangOwner;
    // Given values end at the first entry without a Column. A Replace entry overwrites; any other
    // is added only when the item lacks that column, so the request's own values win.
    for (const ResourceGivenValue* g = given; ok && g && g->Column; g++) {
      if (g->Replace)
        ok = PBReqPutParser_SetValue(it, g->Column, kind, g->Value);
      else if (!ResourceType_FindValue(it, g->Column))
        ok = PBReqPutParser_AddValueToRequest(it, g->Column, kind, g->Value);
    }
    resourceTypeNewRecord record{d, index, apply, skipColumn};
    // Default values fill the columns still missing, then the row is written with the hook and the
    // record filled in the same transaction; any step failing gives -1.
    ok = ok && PBReqPutParser_AddDefaultValues(it, kind) == 0 &&
         PBResourceUtil_WriteItemThen(ResourceType_Table(d), it, hook, resourceType_FillNewRecord, &record) ==
             PB_RESULT_OK;
  }
  if (own) PBReqPutParser_FreeRequest(own, kind);
  return ok ? 0 : -1;
}

int ResourceType_ExecNew(const ResourceTypeDesc* d, PutRequestItem* item, int* result,
                         bool (*apply)(int index, const PutValue* value)) {
  if (!item->Values) return ResourceType_Answer(item, result, PB_RESULT_FAILED);
  // Slot 0 means the type is full, and nothing is allocated.
  int slot = ResourceType_FreeSlot(d);
  void* r = slot ? d->Slots.Alloc(slot) : nullptr;
  // When writing fails the freshly allocated slot is freed again, so a failed NEW leaves no
  // instance in memory.
  if (r && ResourceType_WriteNew(d, slot, item, PB_ALLOC_POOL, nullptr, nullptr, apply, 0) != 0) {
    d->Slots.Free(slot);
    r = nullptr;
  }
  if (!r) {
    // A failed NEW answers index 0 so no index is reported for it.
    item->Index = 0;
    return ResourceType_Answer(item, result, PB_RESULT_CREATE);
  }
  *result = PB_RESULT_OK;
  item->ResultCode = PB_RESULT_OK;
  // Returns the new instance's index, at least 1, on success.
  return slot;
}

// Returns 0 only for OK, -1 for every other code.
int ResourceType_Answer(PutRequestItem* item, int* result, int code) {
  if (result) *result = code;
  if (item) item->ResultCode = code;
  return code == PB_RESULT_OK ? 0 : -1;
}

int ResourceType_HasValue(const PutRequestItem* item, int columnId) {
  return ResourceType_FindValue(item, columnId) ? 1 : 0;
}

const PutValue* ResourceType_FindValue(const PutRequestItem* item, int columnId) {
  for (const PutValue* v = item ? item->Values : nullptr; v; v = v->Next)
    if (v->ColumnId == columnId) return v;
  return nullptr;
}

// The lowest free index, or 0 when every slot is taken.
int ResourceType_FreeSlot(const ResourceTypeDesc* d) {
  for (int i = 1; i <= d->Capacity; i++)
    if (ResourceType_IndexStatus(d, i) == 1) return i;
  return 0;
}

// Memory changes only after the row is written: then each value of the item goes through the
// type's Apply.
int ResourceType_ExecEdit(const ResourceTypeDesc* d, PutRequestItem* item, int* result, PBResourceUtil_Hook hook) {
  int code = PBResourceUtil_WriteItem(ResourceType_Table(d), item, hook);
  if (code != PB_RESULT_OK) {
    *result = code;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) d->Slots.Apply(item->Index, v);
  *result = PB_RESULT_OK;
  return 0;
}

int ResourceType_ExecDelete(const ResourceTypeDesc* d, PutRequestItem* item, int* result, PBResourceUtil_Hook hook) {
  // Only a valid instance is deleted; the row is written before the slot is freed.
  if (ResourceType_IndexStatus(d, item->Index) != 0) {
    *result = PB_RESULT_INDEX;
    return -1;
  }
  int code = PBResourceUtil_WriteItem(ResourceType_Table(d), item, hook);
  if (code != PB_RESULT_OK) {
    *result = code;
    return -1;
  }
  *result = d->Slots.Free(item->Index) == 0 ? PB_RESULT_OK : PB_RESULT_FAILED;
  return *result;
}

namespace {
const ResourceTypeDesc* resourceType_Restoring;  // the type of the restore under way, for the adapters
void* resourceType_AllocAdapter(int index) { return resourceType_Restoring->Slots.Alloc(index); }
void resourceType_FreeAdapter(int index) { resourceType_Restoring->Slots.Free(index); }
}  // namespace

int ResourceType_ExecRestore(const ResourceTypeDesc* d, PutRequestItem* item, int* result, PBResourceUtil_Hook hook) {
  // The adapters take only an index, so the type is held here for the duration of the restore.
  resourceType_Restoring = d;
  PBResourceUtil_ExecRestore(item, result, ResourceType_Table(d), resourceType_AllocAdapter, d->Slots.Apply,
                             resourceType_FreeAdapter, hook);
  resourceType_Restoring = nullptr;
  return *result;
}

int ResourceType_PrintColumn(const ResourceTypeDesc* d, int index, int columnId, int valueKind, const void* value,
                             char* out, size_t room, bool json) {
  if (!out || index > d->Capacity || !ResourceType_Object(d, index)) return 0;
  // In JSON a language-string column may print with no value passed; flat mode needs a value for
  // every column.
  if (json ? !value && valueKind != PB_VK_LANGSTR : !value) return 0;
  const ColumnDef* col = ParBank_FindColumnById(d->Columns, columnId);
  if (!col) return 0;
  // In JSON the prefix "name" : comes first and n is its length; the value is printed after it.
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  // Column 1 prints the index itself.
  if (columnId == 1) return n + PBReqReply_Format(out, room, n, "%d", index);
  // A column with no storage prints nothing: the buffer is cleared, the name prefix with it, and 0
  // returned.
  if (col->Storage == PB_STORE_NONE) {
    *out = '\0';
    return 0;
  }
  // Values held in memory are read fresh from the instance in place of the passed value; a
  // table-only column prints the value the caller passed.
  if (col->Storage == PB_STORE_MEM || col->Storage == PB_STORE_BOTH) {
    int status = 0;
    value = d->GetValue(index, columnId, &status);
  }
  return n + PBReqReply_PrintValue(valueKind, value, out + n, room - n);
}

// As ResourceType_PrintColumn, but the type's own printer gets the first try at every column
// except 1, and a negative result from it falls back to the standard printing.
int ResourceType_PrintWithOwn(const ResourceTypeDesc* d, int index, int columnId, int valueKind, const void* value,
                              char* out, size_t room, bool json, ResourceOwnColumnPrinter own) {
  const ColumnDef* col = ParBank_FindColumnById(d->Columns, columnId);
  if (!col || !out || !ResourceType_Object(d, index)) return 0;
  if (col->ValueKind != PB_VK_LANGSTR && !value) return 0;
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  if (columnId == 1) return n + PBReqReply_Format(out, room, n, "%d", index);
  if (int k = own ? own(index, columnId, out + n, room - n) : -1; k >= 0) return n + k;
  if (col->Storage == PB_STORE_NONE) {
    *out = '\0';
    return 0;
  }
  // Any storage but table-only is read from the instance, and a null value there prints nothing.
  if (col->Storage != PB_STORE_DB) {
    int status = 0;
    value = d->GetValue(index, columnId, &status);
    if (!value) return 0;
  }
  return n + PBReqReply_PrintValue(valueKind, value, out + n, room - n);
}
