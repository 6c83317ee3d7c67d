// The SHAREREF resource type: the members of a share, each a channel, alarm or IO channel under a
// key name. Rows are read and written on the application-motor thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "IOChannel.h"
#include "IOUnit.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Share.h"

namespace {

// Indexed 1 to SHAREREF_MAX, with element 0 never used.
ShareRefRecord* shareRef_Slots[SHAREREF_MAX + 1];
// Highest index holding a row, or 0 when there is none. Loops stop here rather than at
// SHAREREF_MAX, so Alloc and Free must keep it current.
int shareRef_Highest = 0;

// Numbered schema steps, ended by the zero entry. Step 3's statements run in order: Type 20 goes
// back to 0, rows above 3 are dropped before 3 becomes 7, and 3 becomes 7 before 1 becomes 3 and 2
// becomes 1, so no row moves twice. For example, an old 3 ends as 7 and an old 2 as 1.
const TableUpdateStep shareRef_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS SHAREREF ('i' INTEGER PRIMARY KEY, 'ShareIndex' INTEGER, 'Type' INTEGER, 'Name' TEXT, "
     "'RefId' TEXT, 'Semantics' TEXT, 'AccessLevel' INTEGER);",
     nullptr},
    {2, "UPDATE SHAREREF SET Type = 20 WHERE Type = 0;", nullptr},
    {3,
     "UPDATE SHAREREF SET Type = 0 WHERE Type = 20;DELETE FROM SHAREREF WHERE Type > 3;UPDATE SHAREREF SET Type = 7 "
     "WHERE Type = 3;UPDATE SHAREREF SET Type = 3 WHERE Type = 1;UPDATE SHAREREF SET Type = 1 WHERE Type = 2;",
     nullptr},
    {0, nullptr, nullptr},
};

void* shareRef_Slot(int index) { return shareRef_Slots[index]; }

// Like the accept slots, but it also raises shareRef_Highest. For example, allocating index 9
// while the highest is 4 makes it 9.
void* shareRef_Alloc(int index) {
  if (index < 1 || index > SHAREREF_MAX) return nullptr;
  if (ShareRefRecord* r = ShareRef_Get(index)) return r;
  free(shareRef_Slots[index]);
  auto* r = static_cast<ShareRefRecord*>(calloc(1, sizeof(ShareRefRecord)));
  if (!r) return nullptr;
  r->StructID = SHAREREF_STRUCT_ID;
  shareRef_Slots[index] = r;
  if (index > shareRef_Highest) shareRef_Highest = index;
  return r;
}

// The slot is cleared before the new highest index is found, because the downward scan must see it
// as empty. For example, with rows at 3 and 7, freeing 7 scans 6, 5 and 4 and stops at 3. Name is
// heap text owned by the row and goes with it.
int shareRef_Free(int index) {
  int status = ResourceType_IndexStatus(&ShareRef_Type, index);
  if (status != 0) return status;
  ShareRefRecord* r = shareRef_Slots[index];
  shareRef_Slots[index] = nullptr;
  if (index == shareRef_Highest) {
    int h = index - 1;
    while (h > 0 && !shareRef_Slots[h]) h--;
    shareRef_Highest = h;
  }
  free(r->Name);
  r->StructID = 0;
  free(r);
  return 0;
}

// Semantics has no case because it is stored only in the database, and i and WAccess are ignored.
// Name is copied by Share_SetHeapText with a 4095 limit, and a null text becomes empty.
void shareRef_Apply(int index, const PutValue* v) {
  ShareRefRecord* r = ShareRef_Get(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case SHAREREF_COL_SHAREINDEX: r->ShareIndex = v->Value.Int; break;
    case SHAREREF_COL_TYPE: r->Type = v->Value.Int; break;
    case SHAREREF_COL_REFID: r->RefId = v->Value.Int; break;
    case SHAREREF_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    case SHAREREF_COL_NAME: Share_SetHeapText(&r->Name, &r->NameSize, v->Value.Text ? v->Value.Text : "", 4095); break;
    default: break;
  }
}

// Access is tested first, and DELETE passes without values. Every value of a NEW or EDIT is
// checked: column i may not be set, and Type must be one of the channel, alarm or IO channel
// values.
int shareRef_Verify(PutRequestItem* item, int* code) {
  auto answer = [&](int c) { return ResourceType_Answer(item, code, c); };
  if (!item) return answer(PB_RESULT_FAILED);
  if (ResourceType_CheckAccess(&ShareRef_Type, item, code) != 0) return answer(PB_RESULT_ACCESS);
  if (item->Verb == PB_VERB_DELETE) return answer(PB_RESULT_OK);
  if (!item->Values) return answer(PB_RESULT_FAILED);
  for (const PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId == SHAREREF_COL_I) return answer(PB_RESULT_ACCESS);
    if (v->ColumnId == SHAREREF_COL_TYPE && v->Value.Int != SHAREREF_TYPE_CHANNEL &&
        v->Value.Int != SHAREREF_TYPE_ALARM && v->Value.Int != SHAREREF_TYPE_IOCHANNEL)
      return answer(PB_RESULT_VALUES);
    // A key is one "name=value" line of the text service: line breaks and "=" would forge others.
    if (v->ColumnId == SHAREREF_COL_NAME && v->Value.Text && strpbrk(v->Value.Text, "\r\n="))
      return answer(PB_RESULT_VALUES);
  }
  return answer(PB_RESULT_OK);
}

int shareRef_New(PutRequestItem* item, int* code) {
  return ResourceType_ExecNew(&ShareRef_Type, item, code, nullptr);
}

// A nonzero framework result overwrites *code with -1, and Delete does the same. New and Restore
// pass the framework result through.
int shareRef_Edit(PutRequestItem* item, int* code) {
  if (ResourceType_ExecEdit(&ShareRef_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int shareRef_Delete(PutRequestItem* item, int* code) {
  if (ResourceType_ExecDelete(&ShareRef_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int shareRef_Restore(PutRequestItem* item, int* code) {
  return ResourceType_ExecRestore(&ShareRef_Type, item, code, nullptr);
}

// A DELETE that the standard parser marked as failed with status -2 is reported as
// PB_RESULT_IN_USE instead. Other results pass unchanged.
PutRequestItem* shareRef_PutParser(Tokenizer* tok, int* status) {
  PutRequestItem* item = ResourceType_StandardPutParser(&ShareRef_Type, tok, status);
  if (item && status && *status == -2 && item->Verb == PB_VERB_DELETE && item->ResultCode == PB_RESULT_FAILED)
    item->ResultCode = PB_RESULT_IN_USE;
  return item;
}

const void* shareRef_GetValue(int index, int columnId, int* status) {
  // number and text are static and shared, so each returned pointer holds only until the next
  // call. Name is copied into text and comes back empty when the row has none.
  static int32_t number;
  static char text[4096];
  const ShareRefRecord* r = ResourceType_ValueTarget<ShareRef_Get>(index, SHAREREF_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case SHAREREF_COL_I: number = index; return &number;
    case SHAREREF_COL_SHAREINDEX: return &r->ShareIndex;
    case SHAREREF_COL_TYPE: return &r->Type;
    case SHAREREF_COL_NAME: snprintf(text, sizeof text, "%s", r->Name ? r->Name : ""); return text;
    case SHAREREF_COL_REFID: return &r->RefId;
    case SHAREREF_COL_ACCESSLEVEL: return &r->AccessLevel;
    case SHAREREF_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &number;
    default: return nullptr;
  }
}

// Appends the row's DELETE without taking anything further along.
int shareRef_AppendDelete(int index, PutRequestItem** chain) {
  PutRequestItem* item = ResourceType_NewItem(&ShareRef_Type, index, PB_VERB_DELETE);
  if (!item) return 0;
  (*chain)->Next = item;
  *chain = item;
  return 1;
}

// 1 when the row is an import row naming an IO channel of its own share's unit.
bool shareRef_NamesOwnUnitChannel(const ShareRefRecord* r, int share) {
  // Any missing link in the chain gives false: no channel, no parent unit, or a parent that is not
  // a share unit.
  if (r->Type != SHAREREF_TYPE_IOCHANNEL) return false;
  const IOChannelRecord* ch = IOChannel_Get(r->RefId);
  const IOUnitRecord* u = ch ? IOUnit_Get(ch->ParentIOUnit) : nullptr;
  return u && u->Type == IOUNIT_TYPE_SHARE && u->DefIndex == share;
}

// The first entry ties rows to share deletes. The second, with ref type 0, carries
// ShareRef_DeleteByResource in its last field. The zero entry ends the list.
constexpr ResourceDependant shareRef_Dependants[] = {{RES_REF_SHARE, ShareRef_DeleteByShare, nullptr},
                                                     {0, nullptr, ShareRef_DeleteByResource},
                                                     {0, nullptr, nullptr}};

}  // namespace

const ColumnDef ShareRef_Columns[] = {
    PB_Column(SHAREREF_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SHAREREF_COL_SHAREINDEX, "ShareIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SHAREREF_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(SHAREREF_COL_NAME, "Name", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SHAREREF_COL_REFID, "RefId", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SHAREREF_COL_SEMANTICS, "Semantics", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SHAREREF_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), PB_COLFLAG_BACKUP_A),
    PB_Column(SHAREREF_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(SHAREREF_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc ShareRef_Type;
const ResourceTypeDesc ShareRef_Type = {
    .Keyword = "SHAREREF",
    .Columns = ShareRef_Columns,
    .Capacity = SHAREREF_MAX,
    .StructId = SHAREREF_STRUCT_ID,
    .Slots = {.Get = shareRef_Slot, .Alloc = shareRef_Alloc, .Free = shareRef_Free, .Apply = shareRef_Apply},
    .GetValue = shareRef_GetValue,
    .PrintJson = ResourceType_PrintJson<ShareRef_Type>,
    .PrintFlat = ResourceType_PrintFlat<ShareRef_Type>,
    .Updates = shareRef_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = SHAREREF_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_SHAREREF, .TypeName = "ShareRef", .Dependants = shareRef_Dependants,
            .CascadeOrder = RES_CASCADE_SHAREREF},
    .MarkDelete = ResourceType_MarkDeleteBy<ShareRef_Get>,
    .Highest = &shareRef_Highest,
    .PutEdit = shareRef_Edit,
    .PutVerify = shareRef_Verify,
    .PutNew = shareRef_New,
    .PutDelete = shareRef_Delete,
    .PutRestore = shareRef_Restore,
    .Own = {.PutParser = shareRef_PutParser},
    .ChangeLog = {.TypeName = "ShareRef"},
};

int ShareRef_Init() {
  for (int i = 1; i <= SHAREREF_MAX; i++) shareRef_Free(i);
  shareRef_Highest = 0;
  return ParBank_RegisterResourceType(&ShareRef_Type);
}

// Hands out the raw slot array, whose entries carry no StructID check. Valid rows go no higher
// than ShareRef_GetMaxIndex.
ShareRefRecord** ShareRef_GetTable() { return shareRef_Slots; }
int ShareRef_GetMaxIndex() { return shareRef_Highest; }
ShareRefRecord* ShareRef_Get(int index) {
  return ResourceType_IndexStatus(&ShareRef_Type, index) == 0 ? shareRef_Slots[index] : nullptr;
}

int ShareRef_GetShareIndex(int n) {
  const ShareRefRecord* r = ShareRef_Get(n);
  return r ? r->ShareIndex : 0;
}

// Gives 0 for a missing row or a row of another type, so type works as a filter.
int ShareRef_GetRefId(int n, int type) {
  const ShareRefRecord* r = ShareRef_Get(n);
  return r && r->Type == type ? r->RefId : 0;
}

// Counts rows in shares other than row n's own that name the same type and refId. It gives 0 when
// row n is missing or has ShareIndex 0. For example, refId 12 named in shares 2 and 5, asked for a
// row of share 2, counts 1.
int ShareRef_CountInOtherShares(int n, int type, int refId) {
  const ShareRefRecord* own = ShareRef_Get(n);
  if (!own || own->ShareIndex == 0) return 0;
  int count = 0;
  for (int i = 1; i <= shareRef_Highest; i++) {
    const ShareRefRecord* r = ShareRef_Get(i);
    if (r && r->ShareIndex != own->ShareIndex && r->Type == type && r->RefId == refId) count++;
  }
  return count;
}

// Refuses the whole cascade, returning 0, when a row names an IO channel of the share's own unit
// that another share still names. This test runs before the mark check, so rows marked earlier in
// the cascade are tested again. Items already appended stay in the chain.
int ShareRef_DeleteByShare(int share, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  const int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= shareRef_Highest; i++) {
    ShareRefRecord* r = ShareRef_Get(i);
    if (!r || r->ShareIndex != share) continue;
    if (shareRef_NamesOwnUnitChannel(r, share) && ShareRef_CountInOtherShares(i, SHAREREF_TYPE_IOCHANNEL, r->RefId) != 0)
      return 0;
    if (r->DeleteMark == mark) continue;
    r->DeleteMark = mark;
    if (!shareRef_AppendDelete(i, chain)) return 0;
  }
  return 1;
}

// A row matches when its Type equals refType and its RefId equals index. The mark keeps each row
// from being appended twice.
int ShareRef_DeleteByResource(int refType, int index, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  const int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= shareRef_Highest; i++) {
    ShareRefRecord* r = ShareRef_Get(i);
    if (!r || r->Type != refType || r->RefId != index || r->DeleteMark == mark) continue;
    r->DeleteMark = mark;
    if (!shareRef_AppendDelete(i, chain)) return 0;
  }
  return 1;
}
