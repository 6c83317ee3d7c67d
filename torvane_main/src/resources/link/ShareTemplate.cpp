// The SHARETEMPLATE resource type: a head and a body text (kept in the table only) for the web
// side, deleted with the share accept rows that name it. Used on the application-motor thread only.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Share.h"

namespace {

// Column ids start at 1 and follow the order of ShareTemplate_Columns; ST_COL_CNT is the last real
// column and is never stored.
enum : int { ST_COL_I = 1, ST_COL_HEAD, ST_COL_BODY, ST_COL_ACCESSLEVEL, ST_COL_WACCESS, ST_COL_CNT };

// Indexed 1 to SHARETEMPLATE_MAX, so slot 0 is never filled.
ShareTemplateRecord* shareTemplate_Slots[SHARETEMPLATE_MAX + 1];

void* shareTemplate_Slot(int index) { return shareTemplate_Slots[index]; }

// Returns the live record when ShareTemplate_Get already finds one, so a repeated allocation keeps
// its values; otherwise any leftover pointer is freed and a zeroed record stamped with the struct
// id takes the slot. An index out of range gives nullptr.
void* shareTemplate_Alloc(int index) {
  if (index < 1 || index > SHARETEMPLATE_MAX) return nullptr;
  if (ShareTemplateRecord* r = ShareTemplate_Get(index)) return r;
  free(shareTemplate_Slots[index]);
  auto* r = static_cast<ShareTemplateRecord*>(calloc(1, sizeof(ShareTemplateRecord)));
  if (!r) return nullptr;
  r->StructID = SHARETEMPLATE_STRUCT_ID;
  shareTemplate_Slots[index] = r;
  return r;
}

// An index that is not live returns its nonzero status unchanged; a live one has its struct id
// cleared, is freed and its slot set to null.
int shareTemplate_Free(int index) {
  int status = ResourceType_IndexStatus(&ShareTemplate_Type, index);
  if (status != 0) return status;
  shareTemplate_Slots[index]->StructID = 0;
  free(shareTemplate_Slots[index]);
  shareTemplate_Slots[index] = nullptr;
  return 0;
}

// Only AccessLevel lives in the record: Head and Body are database-only columns, so every other
// column id is ignored here.
void shareTemplate_Apply(int index, const PutValue* v) {
  ShareTemplateRecord* r = ShareTemplate_Get(index);
  if (r && v && v->ColumnId == ST_COL_ACCESSLEVEL) r->AccessLevel = v->Value.Int;
}
// Checks run in order: a null item fails, then access, then a delete passes without values, any
// other verb needs values, and a request that sets 'i' is refused as an access error.
int shareTemplate_Verify(PutRequestItem* item, int* code) {
  auto answer = [&](int c) { return ResourceType_Answer(item, code, c); };
  if (!item) return answer(PB_RESULT_FAILED);
  if (ResourceType_CheckAccess(&ShareTemplate_Type, item, code) != 0) return answer(PB_RESULT_ACCESS);
  if (item->Verb == PB_VERB_DELETE) return answer(PB_RESULT_OK);
  if (!item->Values) return answer(PB_RESULT_FAILED);
  if (ResourceType_HasValue(item, ST_COL_I)) return answer(PB_RESULT_ACCESS);
  return answer(PB_RESULT_OK);
}

int shareTemplate_New(PutRequestItem* item, int* code) {
  return ResourceType_ExecNew(&ShareTemplate_Type, item, code, nullptr);
}

// Any nonzero result from the shared edit is folded into -1 in *code, which is what the caller
// gets back; New and Restore pass the shared result through instead.
int shareTemplate_Edit(PutRequestItem* item, int* code) {
  if (ResourceType_ExecEdit(&ShareTemplate_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int shareTemplate_Delete(PutRequestItem* item, int* code) {
  if (ResourceType_ExecDelete(&ShareTemplate_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int shareTemplate_Restore(PutRequestItem* item, int* code) {
  return ResourceType_ExecRestore(&ShareTemplate_Type, item, code, nullptr);
}

// Head and Body give nullptr because they are not kept in memory. 'i' and WAccess are computed
// into one static number, so the pointer from one call is overwritten by the next.
const void* shareTemplate_GetValue(int index, int columnId, int* status) {
  static int32_t number;
  const ShareTemplateRecord* r = ResourceType_ValueTarget<ShareTemplate_Get>(index, SHARETEMPLATE_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case ST_COL_I: number = index; return &number;
    case ST_COL_ACCESSLEVEL: return &r->AccessLevel;
    case ST_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &number;
    default: return nullptr;
  }
}

// The table holds only the database columns; WAccess and Cnt are memory-only or not stored, so
// they have no table column.
int shareTemplate_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  if (DBInterf_TableExists(db, "SHARETEMPLATE") == 1) return 0;
  int rc = DBInterf_Exec(
      db, "CREATE TABLE SHARETEMPLATE ('i' INTEGER key, 'Head' TEXT, 'Body' TEXT, 'AccessLevel' INTEGER, UNIQUE(i))");
  if (rc != SQLITE_OK) {
    printf("Failed to create SHARETEMPLATE table!\n");
    return -1;
  }
  return 0;
}

// Every live slot is freed before the table is dropped, and the first slot that fails to free
// stops the erase with the table still in place.
int shareTemplate_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    printf("%s: no parameter database\n", __func__);
    return -1;
  }
  for (int i = 1; i <= SHARETEMPLATE_MAX; i++) {
    if (ShareTemplate_Get(i) && shareTemplate_Free(i) != 0) {
      printf("%s: could not erase index %d\n", __func__, i);
      return -1;
    }
  }
  if (DBInterf_Exec(db, "DROP TABLE SHARETEMPLATE;") != SQLITE_OK) {
    printf("%s: could not drop the table\n", __func__);
    return -1;
  }
  return 0;
}

// *chain must point at the current tail item: the new delete item is linked after it and becomes
// the tail. Returns 0 only when the item cannot be made.
int shareTemplate_AppendDelete(int index, PutRequestItem** chain) {
  PutRequestItem* item = ResourceType_NewItem(&ShareTemplate_Type, index, PB_VERB_DELETE);
  if (!item) return 0;
  (*chain)->Next = item;
  *chain = item;
  return 1;
}

// A SHAREACCEPT row being deleted calls ShareTemplate_DeleteIfLastUser; the all-zero entry ends
// the list.
constexpr ResourceDependant shareTemplate_Dependants[] = {
    {RES_REF_SHAREACCEPT, ShareTemplate_DeleteIfLastUser, nullptr}, {0, nullptr, nullptr}};

}  // namespace

// AccessLevel defaults to 50; 'i' and AccessLevel are kept in memory and in the table, Head and
// Body in the table only.
const ColumnDef ShareTemplate_Columns[] = {
    PB_Column(ST_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(ST_COL_HEAD, "Head", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(ST_COL_BODY, "Body", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(ST_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), PB_COLFLAG_BACKUP_A),
    PB_Column(ST_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(ST_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc ShareTemplate_Type;
// This type has no Updates list; its table is made by the CheckTableHandler and removed by
// EraseAll.
const ResourceTypeDesc ShareTemplate_Type = {
    .Keyword = "SHARETEMPLATE",
    .Columns = ShareTemplate_Columns,
    .Capacity = SHARETEMPLATE_MAX,
    .StructId = SHARETEMPLATE_STRUCT_ID,
    .Slots = {.Get = shareTemplate_Slot, .Alloc = shareTemplate_Alloc, .Free = shareTemplate_Free,
              .Apply = shareTemplate_Apply},
    .GetValue = shareTemplate_GetValue,
    .PrintJson = ResourceType_PrintJson<ShareTemplate_Type>,
    .PrintFlat = ResourceType_PrintFlat<ShareTemplate_Type>,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = ST_COL_ACCESSLEVEL,
    .Ref = {.Dependants = shareTemplate_Dependants, .CascadeOrder = RES_CASCADE_SHARETEMPLATE},
    .PutEdit = shareTemplate_Edit,
    .PutVerify = shareTemplate_Verify,
    .PutNew = shareTemplate_New,
    .PutDelete = shareTemplate_Delete,
    .PutRestore = shareTemplate_Restore,
    .Own = {.CheckTableHandler = shareTemplate_CheckTable, .EraseAll = shareTemplate_EraseAll},
    .ChangeLog = {.TypeName = "ShareTemplate"},
};

// Frees any record left in a slot before registering; empty slots just return their status, which
// is ignored.
int ShareTemplate_Init() {
  for (int i = 1; i <= SHARETEMPLATE_MAX; i++) shareTemplate_Free(i);
  return ParBank_RegisterResourceType(&ShareTemplate_Type);
}

ShareTemplateRecord* ShareTemplate_Get(int index) {
  return ResourceType_IndexStatus(&ShareTemplate_Type, index) == 0 ? shareTemplate_Slots[index] : nullptr;
}

// The delete mark makes each template queue at most once per delete pass; a missing or already
// marked template returns 1 so the caller goes on.
int ShareTemplate_DeleteForShareAccept(int templateIndex, PutRequestItem** chain) {
  ShareTemplateRecord* t = ShareTemplate_Get(templateIndex);
  const int mark = ParBank_GetDeleteMark();
  if (!t || t->DeleteMark == mark) return 1;
  t->DeleteMark = mark;
  return shareTemplate_AppendDelete(templateIndex, chain);
}

// An accept row deleted on its own takes its template along only when no other row names it.
int ShareTemplate_DeleteIfLastUser(int acceptRow, PutRequestItem** chain) {
  int templateIndex = ShareAccept_GetTemplateId(acceptRow);
  ShareTemplateRecord* t = ShareTemplate_Get(templateIndex);
  const int mark = ParBank_GetDeleteMark();
  if (!t || t->DeleteMark == mark) return 1;
  t->DeleteMark = mark;
  // The count includes the accept row being deleted, so 1 means it is the only user. Example:
  // template 4 named by live rows 2 and 7; deleting row 2 counts 2 and keeps the template,
  // returning 1.
  int users = 0;
  for (int i = 1; i <= SHAREACCEPT_MAX; i++)
    if (ShareAccept_GetTemplateId(i) == templateIndex && ShareAccept_Get(i)) users++;
  return users == 1 ? shareTemplate_AppendDelete(templateIndex, chain) : 1;
}
