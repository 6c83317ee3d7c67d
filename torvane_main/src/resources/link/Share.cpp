// The SHARE resource type: one data share, either offered to others (export, Direction 0) or
// fetched from another controller (import, Direction 1). Its registration connects the share
// module; loading its rows starts the exchange thread.
//
// Lock order: the share module's cache lock, then this type's resource mutex. Every change of a
// record sets its changed flag after the change, so the exchange thread rebuilds its cache from
// what it then reads under the mutex.
#include "Share.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "Mutex.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ShareCom.h"

namespace {

// Keeps the SHARE rows in an atomic slot array indexed 1..SHARE_MAX, tracks the highest used index
// so scans can stop early, and keeps one changed flag per row plus a summary flag at index 0. The
// generic ResourceType code reaches the rows through the descriptor hooks: share_Verify checks a
// put request, the Exec helpers carry it out, and share_Alloc, share_Apply and share_Free change
// the records under the mutex from share_Lock and then mark them changed. The exchange thread of
// the share module polls Share_TestAndClearChanged and reads under Share_AcquireResourceMutex.
// Share_Init registers the type and connects the module's hooks, and the AfterLoad hook starts the
// exchange once the rows are loaded.
std::atomic<ShareRecord*> share_Slots[SHARE_MAX + 1];
// The highest allocated index, or 0 when no row exists. share_Alloc raises it, and share_Free
// lowers it by scanning down for the next used slot.
int share_Highest = 0;
// Index 0 is the summary flag and is set together with any row's flag.
std::atomic<uint8_t> share_Changed[SHARE_MAX + 1];
pthread_mutex_t share_Mutex;

// Every lock goes through this function, which runs the mutex initialisation before returning the
// mutex. Share_Init calls it first, so the mutex is set up before the exchange thread is started.
pthread_mutex_t* share_Lock() {
  Mutex_InitRecursivePrioInheritMutex(&share_Mutex);
  return &share_Mutex;
}

// For example, a change to row 5 sets flags 5 and 0, so a poller can test flag 0 alone to learn
// whether any row changed.
void share_MarkChanged(int index) {
  share_Changed[index] = 1;
  share_Changed[0] = 1;
}

// Step 2 rebuilds the table with i as PRIMARY KEY and adds Param, copying old rows with an empty
// Param. Step 3 creates the same final layout when no table exists. Method, UserName, Allow,
// Semantics and Param are database-only columns with no field in ShareRecord.
const TableUpdateStep share_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS  SHARE ('i' INTEGER key, 'AppIndex' INTEGER, 'Service' TEXT, 'Method' TEXT, "
     "'Transport' TEXT, 'Path' TEXT, 'UserName' TEXT, 'Active' INTEGER, 'Name' TEXT, 'Allow' INTEGER, 'Semantics' "
     "TEXT, 'Direction' INTEGER, 'UpdateInterval' INTEGER, 'AccessLevel' INTEGER, UNIQUE(i));",
     nullptr},
    {2,
     "ALTER TABLE SHARE RENAME TO SHARE2;CREATE TABLE SHARE ('i' INTEGER PRIMARY KEY, 'AppIndex' INTEGER, 'Service' "
     "TEXT, 'Method' TEXT, 'Transport' TEXT, 'Path' TEXT, 'UserName' TEXT, 'Active' INTEGER, 'Name' TEXT, 'Allow' "
     "INTEGER, 'Semantics' TEXT, 'Direction' INTEGER, 'UpdateInterval' INTEGER, 'Param' TEXT, 'AccessLevel' "
     "INTEGER);INSERT INTO SHARE (i, AppIndex, Service, Method, Transport, Path, UserName, Active, Name, Allow, "
     "Semantics, Direction, UpdateInterval, Param, AccessLevel) SELECT i, AppIndex, Service, Method, Transport, Path, "
     "UserName, Active, Name, Allow, Semantics, Direction, UpdateInterval, '', AccessLevel FROM SHARE2;DROP TABLE "
     "SHARE2;",
     nullptr},
    {3,
     "CREATE TABLE IF NOT EXISTS SHARE ('i' INTEGER PRIMARY KEY, 'AppIndex' INTEGER, 'Service' TEXT, 'Method' TEXT, "
     "'Transport' TEXT, 'Path' TEXT, 'UserName' TEXT, 'Active' INTEGER, 'Name' TEXT, 'Allow' INTEGER, 'Semantics' "
     "TEXT, 'Direction' INTEGER, 'UpdateInterval' INTEGER, 'Param' TEXT, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

// The descriptor's Get hook reads the slot as stored, so a free slot gives null.
void* share_Slot(int index) { return share_Slots[index].load(); }

// An existing valid record is returned unchanged. A pointer in the slot that is not a valid record
// is freed and replaced by a zeroed one. The whole step runs under the mutex, so the slot,
// share_Highest and the flags change together.
void* share_Alloc(int index) {
  if (index < 1 || index > SHARE_MAX) return nullptr;
  MutexGuard g(share_Lock());
  ShareRecord* r = Share_Get(index);
  if (r) return r;
  if (ShareRecord* damaged = share_Slots[index].load()) free(damaged);
  r = static_cast<ShareRecord*>(calloc(1, sizeof(ShareRecord)));
  if (!r) return nullptr;
  r->StructID = SHARE_STRUCT_ID;
  share_Slots[index] = r;
  if (index > share_Highest) share_Highest = index;
  share_MarkChanged(index);
  return r;
}

// Works only on a valid row. The slot is cleared before the record is freed, and the struct id is
// zeroed first. For example, with share_Highest at 7, slots 5 and 6 empty and slot 4 used, freeing
// row 7 sets share_Highest to 4.
int share_Free(int index) {
  int status = Share_IndexStatus(index);
  if (status != 0) return status;
  MutexGuard g(share_Lock());
  ShareRecord* r = share_Slots[index].load();
  share_Slots[index] = nullptr;
  if (index == share_Highest) {
    int h = index - 1;
    while (h > 0 && !share_Slots[h].load()) h--;
    share_Highest = h;
  }
  free(r->Name);
  r->StructID = 0;
  free(r);
  share_MarkChanged(index);
  return 0;
}

// Writes under the mutex and sets the changed flags after unlocking. Columns not listed, such as
// Method, return without marking. Service and Transport keep at most 32 characters, Path keeps
// 128, and Name goes to its heap buffer with up to 4095.
void share_Apply(int index, const PutValue* v) {
  ShareRecord* r = Share_Get(index);
  if (!r || !v) return;
  {
    MutexGuard g(share_Lock());
    const char* text = v->Value.Text ? v->Value.Text : "";
    switch (v->ColumnId) {
      case SHARE_COL_APPINDEX: r->AppIndex = v->Value.Int; break;
      case SHARE_COL_ACTIVE: r->Active = v->Value.Int; break;
      case SHARE_COL_DIRECTION: r->Direction = v->Value.Int; break;
      case SHARE_COL_UPDATEINTERVAL: r->UpdateInterval = v->Value.Int; break;
      case SHARE_COL_VERBOSEFLAGS: r->VerboseFlags = v->Value.Int; break;
      case SHARE_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
      case SHARE_COL_SERVICE: snprintf(r->Service, sizeof r->Service, "%.32s", text); break;
      case SHARE_COL_TRANSPORT: snprintf(r->Transport, sizeof r->Transport, "%.32s", text); break;
      case SHARE_COL_PATH: snprintf(r->Path, sizeof r->Path, "%.128s", text); break;
      case SHARE_COL_NAME: Share_SetHeapText(&r->Name, &r->NameSize, text, 4095); break;
      default: return;
    }
  }
  share_MarkChanged(index);
}


// NEW, RESTORE and TEMPLATE_NEW begin from direction 0 and the column's default path, and the
// uniqueness check always runs for them. An edit begins from the row's current direction and path
// and is checked only if it sets Path or Direction. An access failure is answered as ACCESS, and
// DELETE is always accepted here.
int share_Verify(PutRequestItem* item, int* code) {
  auto answer = [&](int c) { return ResourceType_Answer(item, code, c); };
  if (!item) return answer(PB_RESULT_FAILED);
  if (ResourceType_CheckAccess(&Share_Type, item, code) != 0) return answer(PB_RESULT_ACCESS);
  if (item->Verb == PB_VERB_DELETE) return answer(PB_RESULT_OK);
  bool creates = item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_RESTORE || item->Verb == PB_VERB_TEMPLATE_NEW;
  int direction = 0;
  char path[129] = "/share.txt";
  bool check = creates;
  if (!creates) {
    const ShareRecord* r = Share_Get(item->Index);
    if (!r) return answer(PB_RESULT_ACCESS);
    direction = r->Direction;
    snprintf(path, sizeof path, "%s", r->Path);
  }
  if (!item->Values) return answer(PB_RESULT_FAILED);
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case SHARE_COL_I: return answer(PB_RESULT_ACCESS);
      case SHARE_COL_APPINDEX:
        if (v->Value.Int != 1) return answer(PB_RESULT_VALUES);
        break;
      case SHARE_COL_PATH:
        snprintf(path, sizeof path, "%.128s", v->Value.Text ? v->Value.Text : "");
        check = true;
        break;
      case SHARE_COL_DIRECTION:
        direction = v->Value.Int;
        check = true;
        break;
      case SHARE_COL_UPDATEINTERVAL:
        if (v->Value.Int < 0) return answer(PB_RESULT_VALUES);
        break;
      default: break;
    }
  }
  // Export paths are unique without regard to case, so that no two exports differ only by it.
  if (check && direction == 0) {
    // The scan stops at share_Highest and skips imports and, on edits, the row itself. For
    // example, an export with Path "/Share.txt" makes a NEW export without a Path fail, because
    // the default "/share.txt" equals it when case is ignored.
    for (int i = 1; i <= share_Highest; i++) {
      const ShareRecord* o = Share_Get(i);
      if (!o || (!creates && i == item->Index) || o->Direction != 0) continue;
      if (strncasecmp(o->Path, path, 129) == 0) return answer(PB_RESULT_VALUES);
    }
  }
  return answer(PB_RESULT_OK);
}

int share_New(PutRequestItem* item, int* code) {
  return ResourceType_ExecNew(&Share_Type, item, code, nullptr);
}

// An edit rejected by ExecEdit sets only the out code to -1, leaving the item's ResultCode as
// ExecEdit left it.
int share_Edit(PutRequestItem* item, int* code) {
  if (ResourceType_ExecEdit(&Share_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int share_Delete(PutRequestItem* item, int* code) { return ResourceType_ExecDelete(&Share_Type, item, code, nullptr); }
int share_Restore(PutRequestItem* item, int* code) { return ResourceType_ExecRestore(&Share_Type, item, code, nullptr); }

// A share whose dependants refuse to go is refused as "in use".
PutRequestItem* share_PutParser(Tokenizer* tok, int* status) {
  // Only the combination of status -2, a DELETE and a FAILED result is rewritten; every other
  // outcome passes through unchanged.
  PutRequestItem* item = ResourceType_StandardPutParser(&Share_Type, tok, status);
  if (item && status && *status == -2 && item->Verb == PB_VERB_DELETE && item->ResultCode == PB_RESULT_FAILED)
    item->ResultCode = PB_RESULT_IN_USE;
  return item;
}

// Name is copied into the static 4096-byte buffer, which holds the 4095-character maximum plus its
// terminator, so the next read of Name overwrites it. i and WAccess share the static number, and
// the other columns point into the record.
const void* share_GetValue(int index, int columnId, int* status) {
  static int32_t number;
  static char text[4096];
  const ShareRecord* r = ResourceType_ValueTarget<Share_Get>(index, SHARE_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case SHARE_COL_I: number = index; return &number;
    case SHARE_COL_APPINDEX: return &r->AppIndex;
    case SHARE_COL_SERVICE: return r->Service;
    case SHARE_COL_TRANSPORT: return r->Transport;
    case SHARE_COL_PATH: return r->Path;
    case SHARE_COL_ACTIVE: return &r->Active;
    case SHARE_COL_NAME: snprintf(text, sizeof text, "%s", r->Name ? r->Name : ""); return text;
    case SHARE_COL_DIRECTION: return &r->Direction;
    case SHARE_COL_UPDATEINTERVAL: return &r->UpdateInterval;
    case SHARE_COL_VERBOSEFLAGS: return &r->VerboseFlags;
    case SHARE_COL_ACCESSLEVEL: return &r->AccessLevel;
    case SHARE_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &number;
    default: return nullptr;
  }
}

// The AfterLoad hook starts the exchange with a null argument and always reports 0.
int share_StartExchange() {
  ShareCom_Run(nullptr);
  return 0;
}

// When an application is deleted, Share_DeleteByApplication adds its shares to the delete chain.
// The zero row ends the list.
constexpr ResourceDependant share_Dependants[] = {{RES_REF_APPLICATION, Share_DeleteByApplication, nullptr},
                                                  {0, nullptr, nullptr}};

}  // namespace

// Unlike the other columns, WAccess and Cnt carry no backup flag.
const ColumnDef Share_Columns[] = {
    PB_Column(SHARE_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_SERVICE, "Service", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("TorvaneShare"), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_METHOD, "Method", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr("get"), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_TRANSPORT, "Transport", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr("http"), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_PATH, "Path", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr("/share.txt"), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_USERNAME, "UserName", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr("config"), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_NAME, "Name", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_ALLOW, "Allow", PB_VK_INT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_SEMANTICS, "Semantics", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_DIRECTION, "Direction", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_UPDATEINTERVAL, "UpdateInterval", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_PARAM, "Param", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_VERBOSEFLAGS, "VerboseFlags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), PB_COLFLAG_BACKUP_A),
    PB_Column(SHARE_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(SHARE_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc Share_Type;
// Highest lets the generic code bound its scans to share_Highest, and MarkDelete reaches rows
// through Share_Get, so only valid rows can be marked.
const ResourceTypeDesc Share_Type = {
    .Keyword = "SHARE",
    .Columns = Share_Columns,
    .Capacity = SHARE_MAX,
    .StructId = SHARE_STRUCT_ID,
    .Slots = {.Get = share_Slot, .Alloc = share_Alloc, .Free = share_Free, .Apply = share_Apply},
    .GetValue = share_GetValue,
    .PrintJson = ResourceType_PrintJson<Share_Type>,
    .PrintFlat = ResourceType_PrintFlat<Share_Type>,
    .Updates = share_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = SHARE_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_SHARE, .TypeName = "Share", .Dependants = share_Dependants,
            .CascadeOrder = RES_CASCADE_SHARE},
    .MarkDelete = ResourceType_MarkDeleteBy<Share_Get>,
    .AfterLoad = share_StartExchange,
    .Highest = &share_Highest,
    .PutEdit = share_Edit,
    .PutVerify = share_Verify,
    .PutNew = share_New,
    .PutDelete = share_Delete,
    .PutRestore = share_Restore,
    .Own = {.PutParser = share_PutParser},
    .ChangeLog = {.TypeName = "Share"},
};

// Locks first so the mutex exists, frees each valid slot, resets share_Highest, registers the type
// and then connects the share module's hooks. It returns the registration handle.
int Share_Init() {
  share_Lock();
  for (int i = 1; i <= SHARE_MAX; i++) share_Free(i);
  share_Highest = 0;
  int type = ParBank_RegisterResourceType(&Share_Type);
  Share_ConnectShareCom();
  return type;
}

ShareRecord** Share_GetTable() { return reinterpret_cast<ShareRecord**>(share_Slots); }
int Share_GetMaxIndex() { return share_Highest; }
int Share_IndexStatus(int index) { return ResourceType_IndexStatus(&Share_Type, index); }
// Returns null for any index whose status is not valid, including those outside 1..SHARE_MAX.
ShareRecord* Share_Get(int index) {
  return ResourceType_IndexStatus(&Share_Type, index) == 0 ? share_Slots[index].load() : nullptr;
}

// Index 0 returns the OR of every valid row's flags; for example, rows with 1 and 4 give 5.
int Share_GetVerboseFlags(int index) {
  MutexGuard g(share_Lock());
  if (index != 0) {
    const ShareRecord* r = Share_Get(index);
    return r ? r->VerboseFlags : 0;
  }
  int flags = 0;
  for (int i = 1; i <= share_Highest; i++)
    if (const ShareRecord* r = Share_Get(i)) flags |= r->VerboseFlags;
  return flags;
}

// The atomic exchange reads and clears the flag in one step, so a mark made between a read and a
// clear is not lost. Indexes outside 0..SHARE_MAX give 0.
int Share_TestAndClearChanged(int index) {
  if (index < 0 || index > SHARE_MAX) return 0;
  return share_Changed[index].exchange(0);
}

void Share_AcquireResourceMutex() { pthread_mutex_lock(share_Lock()); }
void Share_ReleaseResourceMutex() { pthread_mutex_unlock(share_Lock()); }

// Scans 1..share_Highest and hands back the DeleteMark of each valid share whose AppIndex matches,
// so the generic chain code can mark those shares and chain them for deletion.
int Share_DeleteByApplication(int application, PutRequestItem** chain) {
  return ResourceType_ChainDeleteEach(&Share_Type, 1, share_Highest, chain, [&](int i) -> int32_t* {
    ShareRecord* r = Share_Get(i);
    return r && r->AppIndex == application ? &r->DeleteMark : nullptr;
  });
}

// Copies at most max characters, with null treated as empty. The buffer is reused when it is large
// enough and is never shrunk. For example, with max 4095 a text of 5000 characters keeps 4095 in a
// 4096-byte buffer. If malloc fails, the old text stays complete, because the function returns
// before copying anything.
void Share_SetHeapText(char** text, int32_t* size, const char* value, int max) {
  size_t n = strnlen(value ? value : "", static_cast<size_t>(max));
  if (!*text || static_cast<size_t>(*size) < n + 1) {
    char* bigger = static_cast<char*>(malloc(n + 1));
    if (!bigger) return;  // the old text stays
    free(*text);
    *text = bigger;
    *size = static_cast<int32_t>(n + 1);
  }
  memcpy(*text, value ? value : "", n);
  (*text)[n] = '\0';
}
