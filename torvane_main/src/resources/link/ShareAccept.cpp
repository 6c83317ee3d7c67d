// The SHAREACCEPT resource type: pairs a share with a type pattern, a handler name and a
// SHARETEMPLATE row. Stored and served for the web side; nothing else reads its values. Rows are
// used on the application-motor thread only.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Share.h"

namespace {

// Column ids start at 1 and follow the order of ShareAccept_Columns. SA_COL_WACCESS and SA_COL_CNT
// have no field in the record, so Store ignores them, and GetValue works out WAccess from
// AccessLevel.
enum : int {
  SA_COL_I = 1, SA_COL_SHAREINDEX, SA_COL_TYPE, SA_COL_HANDLER, SA_COL_TEMPLATEID, SA_COL_ACCESSLEVEL, SA_COL_WACCESS,
  SA_COL_CNT,
};

// One pointer per index from 1 to SHAREACCEPT_MAX. Element 0 is never filled, so an index can
// address the array directly.
ShareAcceptRecord* shareAccept_Slots[SHAREACCEPT_MAX + 1];

// Raw slot read for the resource framework, with no range or StructID check. Other code reads rows
// through ShareAccept_Get.
void* shareAccept_Slot(int index) { return shareAccept_Slots[index]; }

// If ShareAccept_Get accepts the slot, the existing row comes back. Otherwise whatever the slot
// holds is released and replaced by a zeroed record stamped with the struct id, so Type and
// Handler start as empty strings and the integers as 0.
void* shareAccept_Alloc(int index) {
  if (index < 1 || index > SHAREACCEPT_MAX) return nullptr;
  if (ShareAcceptRecord* r = ShareAccept_Get(index)) return r;
  free(shareAccept_Slots[index]);
  auto* r = static_cast<ShareAcceptRecord*>(calloc(1, sizeof(ShareAcceptRecord)));
  if (!r) return nullptr;
  r->StructID = SHAREACCEPT_STRUCT_ID;
  shareAccept_Slots[index] = r;
  return r;
}

// For a slot without a valid row, the nonzero status of ResourceType_IndexStatus is returned and
// nothing changes. StructID is cleared before the free, so a pointer still held elsewhere no
// longer passes the id check.
int shareAccept_Free(int index) {
  int status = ResourceType_IndexStatus(&ShareAccept_Type, index);
  if (status != 0) return status;
  shareAccept_Slots[index]->StructID = 0;
  free(shareAccept_Slots[index]);
  shareAccept_Slots[index] = nullptr;
  return 0;
}

// Apply and Load both end here. The "%.*s" limit caps the characters copied, and sizeof caps the
// field again. With max 32, the kept length is the smaller of 32 and the field size minus one. A
// null text is stored as empty, and values for i, WAccess or Cnt fall to default.
void shareAccept_Store(int index, const PutValue* v, int max) {
  ShareAcceptRecord* r = ShareAccept_Get(index);
  if (!r || !v) return;
  const char* text = v->Value.Text ? v->Value.Text : "";
  switch (v->ColumnId) {
    case SA_COL_SHAREINDEX: r->ShareIndex = v->Value.Int; break;
    case SA_COL_TEMPLATEID: r->TemplateId = v->Value.Int; break;
    case SA_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    case SA_COL_TYPE: snprintf(r->Type, sizeof r->Type, "%.*s", max, text); break;
    case SA_COL_HANDLER: snprintf(r->Handler, sizeof r->Handler, "%.*s", max, text); break;
    default: break;
  }
}
// Rows from the table keep 32 characters, written ones 31.
void shareAccept_Apply(int index, const PutValue* v) { shareAccept_Store(index, v, 31); }
void shareAccept_Load(int index, const PutValue* v) { shareAccept_Store(index, v, 32); }
// Access is tested first, so a caller without rights gets PB_RESULT_ACCESS even for DELETE. DELETE
// then passes without values. Other verbs need at least one value and may not set column i, whose
// value is the row index.
int shareAccept_Verify(PutRequestItem* item, int* code) {
  auto answer = [&](int c) { return ResourceType_Answer(item, code, c); };
  if (!item) return answer(PB_RESULT_FAILED);
  if (ResourceType_CheckAccess(&ShareAccept_Type, item, code) != 0) return answer(PB_RESULT_ACCESS);
  if (item->Verb == PB_VERB_DELETE) return answer(PB_RESULT_OK);
  if (!item->Values) return answer(PB_RESULT_FAILED);
  if (ResourceType_HasValue(item, SA_COL_I)) return answer(PB_RESULT_ACCESS);
  return answer(PB_RESULT_OK);
}

// Returns the framework's result unchanged, as Restore does.
int shareAccept_New(PutRequestItem* item, int* code) {
  return ResourceType_ExecNew(&ShareAccept_Type, item, code, nullptr);
}

// A nonzero framework result overwrites *code with -1, so the caller sees -1 and not the
// framework's code. Delete below does the same.
int shareAccept_Edit(PutRequestItem* item, int* code) {
  if (ResourceType_ExecEdit(&ShareAccept_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int shareAccept_Delete(PutRequestItem* item, int* code) {
  if (ResourceType_ExecDelete(&ShareAccept_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int shareAccept_Restore(PutRequestItem* item, int* code) {
  return ResourceType_ExecRestore(&ShareAccept_Type, item, code, nullptr);
}

// number is static and shared by the i and WAccess columns, so a pointer to it holds only until
// the next call. The other columns point into the record itself. An unknown column gives nullptr.
const void* shareAccept_GetValue(int index, int columnId, int* status) {
  static int32_t number;
  const ShareAcceptRecord* r = ResourceType_ValueTarget<ShareAccept_Get>(index, SHAREACCEPT_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case SA_COL_I: number = index; return &number;
    case SA_COL_SHAREINDEX: return &r->ShareIndex;
    case SA_COL_TYPE: return r->Type;
    case SA_COL_HANDLER: return r->Handler;
    case SA_COL_TEMPLATEID: return &r->TemplateId;
    case SA_COL_ACCESSLEVEL: return &r->AccessLevel;
    // WAccess is worked out from AccessLevel on each read and is never stored.
    case SA_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &number;
    default: return nullptr;
  }
}

// An existing SHAREACCEPT table is kept whatever its columns; only a missing one is created.
// Returns -1 when there is no database handle or the CREATE fails.
int shareAccept_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  if (DBInterf_TableExists(db, "SHAREACCEPT") == 1) return 0;
  int rc = DBInterf_Exec(db,
                         "CREATE TABLE SHAREACCEPT ('i' INTEGER key, 'ShareIndex' INTEGER, 'Type' TEXT, 'Handler' "
                         "TEXT, 'TemplateId' INTEGER, 'AccessLevel' INTEGER, UNIQUE(i))");
  if (rc != SQLITE_OK) {
    printf("Failed to create SHAREACCEPT table!\n");
    return -1;
  }
  return 0;
}

// Frees every row, then drops the table, which the next table check makes again.
int shareAccept_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    printf("%s: Error, could not get handle to the parameter database!\n", __func__);
    return -1;
  }
  // Stops at the first row that cannot be freed, leaving later rows and the table in place.
  for (int i = 1; i <= SHAREACCEPT_MAX; i++) {
    if (ShareAccept_Get(i) && shareAccept_Free(i) != 0) {
      printf("%s: Error, could not erase ShareAccept with index %d!\n", __func__, i);
      return -1;
    }
  }
  int rc = DBInterf_Exec(db, "DROP TABLE SHAREACCEPT;");
  if (rc != SQLITE_OK) {
    printf("%s: Failed to drop the table %s from the database pbank, error: %d.\n", __func__, "SHAREACCEPT", rc);
    return -1;
  }
  return 0;
}

// Links the new DELETE item after the current tail and moves *chain to it, so the next append
// follows it. Returns 0 with the chain untouched when no item could be made.
int shareAccept_AppendDelete(const ResourceTypeDesc* d, int index, PutRequestItem** chain) {
  PutRequestItem* item = ResourceType_NewItem(d, index, PB_VERB_DELETE);
  if (!item) return 0;
  (*chain)->Next = item;
  *chain = item;
  return 1;
}

// A share delete reaches ShareAccept_DeleteByShare through this list, and the zero entry ends it.
constexpr ResourceDependant shareAccept_Dependants[] = {{RES_REF_SHARE, ShareAccept_DeleteByShare, nullptr},
                                                        {0, nullptr, nullptr}};

}  // namespace

const ColumnDef ShareAccept_Columns[] = {
    PB_Column(SA_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SA_COL_SHAREINDEX, "ShareIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SA_COL_TYPE, "Type", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("*/*"), PB_COLFLAG_BACKUP_A),
    PB_Column(SA_COL_HANDLER, "Handler", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SA_COL_TEMPLATEID, "TemplateId", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SA_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), PB_COLFLAG_BACKUP_A),
    PB_Column(SA_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(SA_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc ShareAccept_Type;
// Apply and Load differ only in the text limit they pass to Store.
const ResourceTypeDesc ShareAccept_Type = {
    .Keyword = "SHAREACCEPT",
    .Columns = ShareAccept_Columns,
    .Capacity = SHAREACCEPT_MAX,
    .StructId = SHAREACCEPT_STRUCT_ID,
    .Slots = {.Get = shareAccept_Slot, .Alloc = shareAccept_Alloc, .Free = shareAccept_Free,
              .Apply = shareAccept_Apply, .Load = shareAccept_Load},
    .GetValue = shareAccept_GetValue,
    .PrintJson = ResourceType_PrintJson<ShareAccept_Type>,
    .PrintFlat = ResourceType_PrintFlat<ShareAccept_Type>,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = SA_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_SHAREACCEPT, .TypeName = "ShareAccept", .Dependants = shareAccept_Dependants,
            .CascadeOrder = RES_CASCADE_SHAREACCEPT},
    .MarkDelete = ResourceType_MarkDeleteBy<ShareAccept_Get>,
    .PutEdit = shareAccept_Edit,
    .PutVerify = shareAccept_Verify,
    .PutNew = shareAccept_New,
    .PutDelete = shareAccept_Delete,
    .PutRestore = shareAccept_Restore,
    .Own = {.CheckTableHandler = shareAccept_CheckTable, .EraseAll = shareAccept_EraseAll},
    .ChangeLog = {.TypeName = "ShareAccept"},
};

// Frees any row left in a slot before registering. For an empty slot shareAccept_Free only returns
// a nonzero status.
int ShareAccept_Init() {
  for (int i = 1; i <= SHAREACCEPT_MAX; i++) shareAccept_Free(i);
  return ParBank_RegisterResourceType(&ShareAccept_Type);
}

ShareAcceptRecord* ShareAccept_Get(int index) {
  return ResourceType_IndexStatus(&ShareAccept_Type, index) == 0 ? shareAccept_Slots[index] : nullptr;
}

// Gives 0 when no row exists at n, so a missing row looks the same as one with TemplateId 0.
int ShareAccept_GetTemplateId(int n) {
  const ShareAcceptRecord* r = ShareAccept_Get(n);
  return r ? r->TemplateId : 0;
}

// Returns 0 when chain or its tail is null, or when an append fails. Items appended before the
// failure stay in the chain.
int ShareAccept_DeleteByShare(int share, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  const int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= SHAREACCEPT_MAX; i++) {
    ShareAcceptRecord* r = ShareAccept_Get(i);
    // A row already carrying this cascade's mark was appended before and is skipped. The mark is
    // set before anything is appended, so a row is never taken twice, even after a failed append.
    if (!r || r->ShareIndex != share || r->DeleteMark == mark) continue;
    r->DeleteMark = mark;
    // The template goes with the share even when another accept row names it.
    if (!ShareTemplate_DeleteForShareAccept(r->TemplateId, chain)) return 0;
    // The template's DELETE goes into the chain ahead of the row's own.
    if (!shareAccept_AppendDelete(&ShareAccept_Type, i, chain)) return 0;
  }
  return 1;
}
