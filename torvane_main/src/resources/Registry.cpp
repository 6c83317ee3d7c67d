// The REGISTRY resource type: the simplest complete type, with nothing beyond the contract.
// Memory and table change together, the table first: a row that cannot be written leaves the
// entry as it was.
#include "Registry.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DBInterf.h"
#include "PBDBHandler.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "Resources.h"
#include "Tokenizer.h"

namespace {

// Names both the SQL table that every row read and write goes to and the keyword that
// Registry_GetInfo hands out for PB_INFO_KEYWORD.
constexpr const char* registry_Table = "REGISTRY";
// Every column definition carries this backup flag, so each column of a row takes part in the
// type's backup.
constexpr uint32_t registry_Backup = PB_COLFLAG_BACKUP_A;
// Kept as a named const int so that Registry_GetInfo can return its address for PB_INFO_CAPACITY.
const int registry_Capacity = REGISTRY_CAPACITY;

// Indexes run from 1 to REGISTRY_CAPACITY, so the extra element lets an index be used directly and
// slot 0 stays unused; a null pointer marks a free slot.
RegistryEntry* registry_Slots[REGISTRY_CAPACITY + 1];
// Stays -1 until Registry_Init stores the id returned by ParBank_RegisterResourceType.
int registry_Type = -1;

// Table versions passed to DBInterf_UpdateTable; version 2 rebuilds the table to add the Type
// column, copying the old rows with Type 0 and StrValue cast to text, and the entry with version 0
// ends the list.
const TableUpdateStep registry_Updates[] = {
    {1,
     "DROP TABLE IF EXISTS REGISTRY;CREATE TABLE REGISTRY ('i' INTEGER PRIMARY KEY, 'Name' TEXT, 'FloatValue' REAL, "
     "'StrValue' TEXT,  'AccessLevel' INTEGER);",
     nullptr},
    {2,
     "ALTER TABLE REGISTRY RENAME TO REGISTRY2; CREATE TABLE REGISTRY ('i' INTEGER PRIMARY KEY, 'Name' TEXT, "
     "'FloatValue' REAL, 'StrValue' TEXT,  'Type' INTEGER,  'AccessLevel' INTEGER); INSERT INTO REGISTRY ('i', "
     "'Name', 'FloatValue', 'StrValue', 'Type', 'AccessLevel') SELECT i, Name, FloatValue, CAST(StrValue as TEXT), "
     "0,      AccessLevel FROM REGISTRY2; DROP TABLE REGISTRY2; ",
     nullptr},
    {0, nullptr, nullptr},
};

// Valid indexes are 1 to REGISTRY_CAPACITY; 0 and negative values are rejected.
bool registry_InRange(int index) { return index >= 1 && index <= REGISTRY_CAPACITY; }

// Gives the entry only when Registry_IndexStatus reports 0; a free slot, an index out of range or
// an entry with the wrong StructID all give null.
RegistryEntry* registry_Entry(int index) {
  return Registry_IndexStatus(index) == 0 ? registry_Slots[index] : nullptr;
}

// With withName the output starts with the quoted column name and a colon, e.g. "Name" : followed
// by the value. Columns held in memory are fetched again through Registry_GetValue, overriding the
// caller's value, while the DB-only StrValue prints the value it was given.
int registry_PrintColumn(int index, int columnId, int valueKind, const void* value, char* out, bool withName) {
  const ColumnDef* col = ParBank_FindColumnById(Registry_Columns, columnId);
  const RegistryEntry* e = registry_Entry(index);
  if (!col || !e) return 0;
  int n = withName ? sprintf(out, "\"%s\" : ", col->Name) : 0;
  // The index itself is the value of column i, so no entry field is read for it.
  if (columnId == REGISTRY_I) return n + sprintf(out + n, "%d", index);
  // Columns with no storage, such as Cnt, print an empty string and count zero characters.
  if (col->Storage == PB_STORE_NONE) {
    *out = '\0';
    return 0;
  }
  if (col->Storage == PB_STORE_MEM || col->Storage == PB_STORE_BOTH) {
    int status = 0;
    value = Registry_GetValue(index, columnId, &status);
  }
  return n + PBReqReply_PrintValue(valueKind, value, out + n);
}

// A null value is accepted only for PB_VK_LANGSTR; the index must also hold a valid entry and out
// must be non-null.
bool registry_Printable(int index, int valueKind, const void* value, const char* out) {
  return out && index < REGISTRY_CAPACITY + 1 && registry_Entry(index) && (value || valueKind == PB_VK_LANGSTR);
}

// JSON form used for mode 1, where each value is printed with its column name.
int registry_PrintJson(int index, int columnId, int valueKind, const void* value, char* out) {
  return registry_Printable(index, valueKind, value, out) ? registry_PrintColumn(index, columnId, valueKind, value, out, true)
                                                          : 0;
}

// Flat form used for mode 2; passing -1 as the kind means a null value is always refused here,
// even for a LANGSTR column.
int registry_PrintFlat(int index, int columnId, int valueKind, const void* value, char* out) {
  return registry_Printable(index, -1, value, out) ? registry_PrintColumn(index, columnId, valueKind, value, out, false)
                                                   : 0;
}

// Only the four fields kept in memory are copied; StrValue, i and the other ids fall through to
// default. A null Name text becomes an empty name, and a long one is truncated to the size of the
// buffer.
void registry_ApplyValue(int index, const PutValue* v) {
  RegistryEntry* e = registry_Entry(index);
  if (!e || !v) return;
  switch (v->ColumnId) {
    case REGISTRY_NAME: snprintf(e->Name, sizeof e->Name, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case REGISTRY_FLOATVALUE: e->FloatValue = v->Value.Double; break;
    case REGISTRY_TYPE: e->Type = v->Value.Int; break;
    case REGISTRY_ACCESSLEVEL: e->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// These wrappers give Registry_Alloc and Registry_Free the void* and void return types that
// PBResourceUtil_ExecRestore takes.
void* registry_AllocFor(int index) { return Registry_Alloc(index); }
void registry_FreeFor(int index) { Registry_Free(index); }

// Linear scan of the item's value list; item must not be null.
bool registry_HasValue(const PutRequestItem* item, int columnId) {
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId == columnId) return true;
  return false;
}

// The first empty slot gets a new entry and its row; -1 when every slot is taken or the row
// cannot be written (the entry is then freed again).
int registry_Create(PutRequestItem* item, double number) {
  // Takes the lowest free slot, e.g. with slots 1 and 2 taken it picks 3. Any non-null pointer
  // counts as taken, including an entry whose StructID is wrong.
  int slot = 1;
  while (slot <= REGISTRY_CAPACITY && registry_Slots[slot]) slot++;
  RegistryEntry* e = slot <= REGISTRY_CAPACITY ? Registry_Alloc(slot) : nullptr;
  if (!e) return -1;
  e->FloatValue = number;
  // The slot goes into the item before the default values are added and the row is written.
  item->Index = slot;
  // When either step fails the slot is freed again, so memory never holds an entry without a row.
  if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0 ||
      PBResourceUtil_WriteItem(registry_Table, item, nullptr) != PB_RESULT_OK) {
    Registry_Free(slot);
    return -1;
  }
  return slot;
}

}  // namespace

// Storage decides where a column lives: BOTH in memory and in the table, DB only StrValue (so
// Registry_GetValue has nothing for it), MEM only WAccess, which is computed per reader, and NONE
// for Cnt. The entry with Id 0 ends the list, and the column loops depend on it.
const ColumnDef Registry_Columns[] = {
    {REGISTRY_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 0}, 0, registry_Backup},
    {REGISTRY_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {.Ptr = "Registry"}, 0,
     registry_Backup},
    {REGISTRY_FLOATVALUE, "FloatValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Double = 0},
     0, registry_Backup},
    {REGISTRY_STRVALUE, "StrValue", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, nullptr, nullptr, {.Ptr = ""}, 0,
     registry_Backup},
    {REGISTRY_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 50}, 0, registry_Backup},
    {REGISTRY_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 50}, 0,
     registry_Backup},
    {REGISTRY_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, nullptr, nullptr, {.Int = 0}, 0,
     registry_Backup},
    {REGISTRY_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, nullptr, nullptr, {.Int = 0}, 0, registry_Backup},
    {0, "", 0, 0, 0, nullptr, nullptr, {.Int = 0}, 0, 0},
};

int Registry_Init() {
  // Clears every slot before registering; on an empty slot Registry_Free returns 1 and does
  // nothing.
  for (int i = 1; i <= REGISTRY_CAPACITY; i++) Registry_Free(i);
  registry_Type = ParBank_RegisterResourceType(Registry_GetRequest, Registry_CheckTableHandler,
                                               Registry_InitDataHandler, Registry_PutParser, Registry_IndexStatus,
                                               Registry_BackupPrint, Registry_GetInfo, registry_EraseAll,
                                               Registry_PostInit);
  return registry_Type;
}

int Registry_GetResourceType() { return registry_Type; }

int Registry_GetRequest(Tokenizer* tok, int mode) {
  // Mode 1 gives the JSON reply and mode 2 the flat one; any other mode, or a null tokenizer, is
  // refused with -1.
  if (!tok || (mode != 1 && mode != 2)) return -1;
  PBReqCommon_ResetPools();
  ParsedGetRequest* request = PBReqCommon_ParseGetRequest(registry_Table, Registry_Columns, tok);
  if (!request) return -1;
  return PBReqReply_MakeReply(request, mode, registry_Table, Registry_Columns, Registry_GetValue,
                              mode == 1 ? registry_PrintJson : registry_PrintFlat);
}

int Registry_CheckTableHandler() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  // Returns -1 without touching anything when the parameter database handle is unavailable.
  return db ? DBInterf_UpdateTable(db, registry_Table, registry_Updates) : -1;
}

int Registry_InitDataHandler() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  char sql[16384] = "SELECT ";
  size_t n = strlen(sql);
  // Selects each column stored in the table, in the column-table order, so i comes first and the
  // entry exists before the other columns of the row are read.
  for (const ColumnDef* c = Registry_Columns; c->Id; c++)
    if (c->Storage == PB_STORE_DB || c->Storage == PB_STORE_BOTH)
      n += static_cast<size_t>(snprintf(sql + n, sizeof sql - n, "\"%s\", ", c->Name));
  // Writing at n - 2 overwrites the trailing comma and space, giving SELECT "i", "Name",
  // "FloatValue", "StrValue", "Type", "AccessLevel" FROM REGISTRY ORDER BY i ASC.
  snprintf(sql + n - 2, sizeof sql - (n - 2), " FROM REGISTRY ORDER BY i ASC ");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
  int loaded = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    RegistryEntry* e = nullptr;
    for (int c = 0; c < sqlite3_column_count(st); c++) {
      const char* name = sqlite3_column_name(st, c);
      if (strcmp(name, "i") == 0) {
        int index = sqlite3_column_int(st, c);
        // A row whose i is out of range or already loaded gets no entry, so the rest of its
        // columns are skipped and it is not counted.
        if (registry_InRange(index) && !registry_Slots[index]) e = Registry_Alloc(index);
      } else if (!e) {
        continue;
      } else if (strcmp(name, "Name") == 0) {
        const unsigned char* t = sqlite3_column_text(st, c);
        snprintf(e->Name, sizeof e->Name, "%s", t ? reinterpret_cast<const char*>(t) : "");
      } else if (strcmp(name, "FloatValue") == 0) {
        e->FloatValue = sqlite3_column_double(st, c);
      } else if (strcmp(name, "Type") == 0) {
        // Type is read as a double and truncated to an integer.
        e->Type = static_cast<int32_t>(sqlite3_column_double(st, c));
      } else if (strcmp(name, "AccessLevel") == 0) {
        e->AccessLevel = sqlite3_column_int(st, c);
      }
    }
    if (e) loaded++;
  }
  sqlite3_finalize(st);
  // Returns the number of rows that produced an entry.
  return loaded;
}

PutRequestItem* Registry_PutParser(Tokenizer* tok, int* status) {
  PutRequestItem* item = PBReqPutParser_StartRequest(registry_Table, tok);
  if (!item) {
    if (status) *status = -1;
    return nullptr;
  }
  item->Columns = Registry_Columns;
  auto fail = [&](int code) {
    item->ResultCode = code;
    if (status) *status = -2;
    return item;
  };
  // New entries take index 0 here, and Registry_PutNew picks the slot later. Every other verb
  // needs a valid entry (status 0), except RESTORE, which needs a free slot (status 1).
  if (item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_TEMPLATE_NEW) {
    item->Index = 0;
  } else if (PBReqPutParser_ParseIndex(tok, item, nullptr) != 0 ||
             Registry_IndexStatus(item->Index) != (item->Verb == PB_VERB_RESTORE ? 1 : 0)) {
    // A parse failure still returns the item, with its ResultCode set and status -2; status -1
    // means no item could be started at all.
    return fail(PB_RESULT_INDEX);
  }
  if (item->Verb != PB_VERB_DELETE && PBReqPutParser_ParseValues(tok, item) != 0) return fail(PB_RESULT_VALUES);
  item->PutEdit = Registry_PutEdit;
  item->PutVerify = Registry_PutVerify;
  item->PutNew = Registry_PutNew;
  item->PutDelete = Registry_PutDelete;
  item->PutRestore = Registry_PutRestore;
  item->ResultCode = PB_RESULT_OK;
  if (status) *status = 0;
  return item;
}

// -2 out of range, 1 free, 0 valid entry, -1 slot holding an entry whose StructID does not match.
int Registry_IndexStatus(int index) {
  if (!registry_InRange(index)) return -2;
  if (!registry_Slots[index]) return 1;
  return registry_Slots[index]->StructID == REGISTRY_STRUCT_ID ? 0 : -1;
}

int Registry_BackupPrint(int index, int capacity, char* buffer, int* length) {
  if (length) *length = 0;
  // An index without a valid entry yields success with zero length and nothing printed.
  if (Registry_IndexStatus(index) != 0) return 0;
  return System_CommonBackupFunc(index, capacity, buffer, length, PBResourceUtil_NoBackupData, Registry_Columns,
                                 registry_Table);
}

// Both answers point to static storage that callers must not free or change.
void* Registry_GetInfo(int what) {
  switch (what) {
    case PB_INFO_KEYWORD: return const_cast<char*>(registry_Table);
    case PB_INFO_CAPACITY: return const_cast<int*>(&registry_Capacity);
    default: return nullptr;
  }
}

int registry_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    printf("%s: Error, could get handle to the parameter database!\n", "registry_EraseAll");
    return -1;
  }
  // The rows go first: when they cannot be deleted, memory keeps every entry as the table does.
  char sql[64];
  snprintf(sql, sizeof sql, "DELETE FROM %s;", registry_Table);
  int rc = DBInterf_Exec(db, sql);
  if (rc != SQLITE_OK) {
    printf("%s: Failed to drop the table %s from the database pbank, error: %d.\n", "registry_EraseAll", registry_Table,
           rc);
    return -1;
  }
  int result = 0;
  // Only valid entries are freed; a failed free is logged and makes the result -1, but the
  // remaining slots are still handled.
  for (int i = 1; i <= REGISTRY_CAPACITY; i++) {
    if (Registry_IndexStatus(i) != 0) continue;
    if (Registry_Free(i) != 0) {
      printf("%s: Error, could not erase Registry with index %d!\n", "registry_EraseAll", i);
      result = -1;
    }
  }
  return result;
}

int Registry_PostInit() { return 0; }

int Registry_PutVerify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    if (code) *code = c;
    return -1;
  };
  // NEW and DELETE need system access, and DELETE is approved without looking at values. EDIT and
  // CMD need the caller to reach the entry's AccessLevel, TEMPLATE_NEW is allowed only while a
  // template restore runs, TEMPLATE_EDIT is always refused, and RESTORE gets no verb check.
  if (!item) return refuse(PB_RESULT_FAILED);
  switch (item->Verb) {
    case PB_VERB_NEW:
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return refuse(PB_RESULT_ACCESS);
      break;
    case PB_VERB_DELETE:
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return refuse(PB_RESULT_ACCESS);
      if (code) *code = PB_RESULT_OK;
      return 0;
    case PB_VERB_EDIT:
    case PB_VERB_CMD: {
      const RegistryEntry* e = registry_Entry(item->Index);
      if (!e || !PBAccess_HasLevel(static_cast<unsigned>(e->AccessLevel))) return refuse(PB_RESULT_ACCESS);
      break;
    }
    case PB_VERB_TEMPLATE_NEW:
      if (!System_IsTemplateRestoreRunning()) return refuse(PB_RESULT_ACCESS);
      break;
    case PB_VERB_TEMPLATE_EDIT: return refuse(PB_RESULT_ACCESS);
    default: break;
  }
  // For the verbs that reach here, values are required, i can never be set, and the creating verbs
  // must give a Name.
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  if (registry_HasValue(item, REGISTRY_I)) return refuse(PB_RESULT_VALUES);
  if (PBResourceUtil_VerifyAccessLevel(item, REGISTRY_ACCESSLEVEL, code) != 0) return -1;
  bool creates = item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_RESTORE || item->Verb == PB_VERB_TEMPLATE_NEW;
  if (creates && !registry_HasValue(item, REGISTRY_NAME)) return refuse(PB_RESULT_MISSING);
  if (code) *code = PB_RESULT_OK;
  return 0;
}

// FloatValue is taken out first so registry_Create stores it before the row is written; if it
// appears more than once, the last one wins. code is dereferenced, so it must not be null.
int Registry_PutNew(PutRequestItem* item, int* code) {
  double number = 0;
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId == REGISTRY_FLOATVALUE) number = v->Value.Double;
  int slot = registry_Create(item, number);
  if (slot < 0) {
    *code = PB_RESULT_CREATE;
    item->Index = 0;
    return -1;
  }
  // The memory entry takes the values only after the row exists.
  for (const PutValue* v = item->Values; v; v = v->Next) registry_ApplyValue(slot, v);
  *code = PB_RESULT_OK;
  return slot;
}

int Registry_PutEdit(PutRequestItem* item, int* code) {
  // The table is written first; on failure the entry keeps its old values and code becomes -1
  // rather than a PB_RESULT code.
  if (PBResourceUtil_WriteItem(registry_Table, item, nullptr) != PB_RESULT_OK) {
    *code = -1;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) registry_ApplyValue(item->Index, v);
  *code = PB_RESULT_OK;
  return 0;
}

int Registry_PutDelete(PutRequestItem* item, int* code) {
  if (PBResourceUtil_WriteItem(registry_Table, item, nullptr) != PB_RESULT_OK) {
    *code = -1;
    return -1;
  }
  *code = Registry_Free(item->Index);
  return *code;
}

int Registry_PutRestore(PutRequestItem* item, int* code) {
  PBResourceUtil_ExecRestore(item, code, registry_Table, registry_AllocFor, registry_ApplyValue, registry_FreeFor,
                             nullptr);
  // code is read after the call, so it must not be null.
  return *code;
}

const void* Registry_GetValue(int index, int columnId, int* status) {
  // Static copies keep the returned pointer valid after return, but each call overwrites them.
  static int32_t indexCopy;
  static int32_t writeAccess;
  if (!status) return nullptr;
  // Status 1 only for an index above capacity; a free slot or an index below 1 gives status 0 with
  // a null value.
  if (index > REGISTRY_CAPACITY) {
    *status = 1;
    return nullptr;
  }
  const RegistryEntry* e = registry_Entry(index);
  if (!e) {
    *status = 0;
    return nullptr;
  }
  switch (columnId) {
    case REGISTRY_I: indexCopy = index; *status = 0; return &indexCopy;
    case REGISTRY_NAME: *status = 0; return e->Name;
    case REGISTRY_FLOATVALUE: *status = 0; return &e->FloatValue;
    case REGISTRY_TYPE: *status = 0; return &e->Type;
    case REGISTRY_ACCESSLEVEL: *status = 0; return &e->AccessLevel;
    case REGISTRY_WACCESS:
      writeAccess = PBAccess_HasLevel(static_cast<unsigned>(e->AccessLevel));
      *status = 0;
      return &writeAccess;
    // Unknown ids, StrValue and Cnt return null and leave status untouched.
    default: return nullptr;
  }
}

const RegistryEntry* Registry_Get(int index) { return registry_Entry(index); }

RegistryEntry* Registry_Alloc(int index) {
  // The slot is overwritten without checking that it is empty; registry_Create and
  // Registry_InitDataHandler look for a free slot before calling this.
  if (!registry_InRange(index)) return nullptr;
  auto* e = static_cast<RegistryEntry*>(calloc(1, sizeof(RegistryEntry)));
  if (!e) return nullptr;
  // calloc leaves Name empty and the numbers zero; the StructID is what makes Registry_IndexStatus
  // report the slot as valid.
  e->StructID = REGISTRY_STRUCT_ID;
  registry_Slots[index] = e;
  return e;
}

int Registry_Free(int index) {
  int status = Registry_IndexStatus(index);
  // A free, bad or out-of-range slot is left as it is and its status is returned, e.g. 1 for an
  // empty slot.
  if (status != 0) return status;
  free(registry_Slots[index]);
  registry_Slots[index] = nullptr;
  return 0;
}
