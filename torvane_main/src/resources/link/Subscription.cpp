// The SUBSCRIPTION resource type: pushes of an export share's values to another party every
// MaxWait seconds until Expiration. The exchange thread reads the rows under the resource mutex,
// learns of changes through the changed flags and records each push's outcome through
// Subscription_SetStatus (which leaves the changed flags alone, so an outcome never rebuilds a
// cache).
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "Mutex.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Share.h"

namespace {

// Slots are atomic because the exchange thread reads them while this thread allocates and frees;
// index 0 is never filled.
std::atomic<SubscriptionRecord*> subscription_Slots[SUBSCRIPTION_MAX + 1];
// Entry 0 is a summary flag that is set whenever any row's flag is set.
std::atomic<uint8_t> subscription_Changed[SUBSCRIPTION_MAX + 1];
pthread_mutex_t subscription_Mutex;

// Every use of the mutex goes through here, and the mutex is set up before it is returned. Being
// recursive, it can be taken again by a thread that already holds it through
// Subscription_AcquireResourceMutex, for example in Subscription_SetStatus.
pthread_mutex_t* subscription_Lock() {
  Mutex_InitRecursivePrioInheritMutex(&subscription_Mutex);
  return &subscription_Mutex;
}

// Step 1 creates the table if needed; the memory-only status columns, WAccess and Cnt have no
// table column.
const TableUpdateStep subscription_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS SUBSCRIPTION ('i'       INTEGER PRIMARY KEY, 'ShareIndex'  INTEGER, 'MinWait'     "
     "INTEGER, 'MaxWait'     INTEGER, 'Expiration'  INTEGER, 'Handler'     TEXT, 'TargetUri'   TEXT, 'MinStep'     "
     "INTEGER, 'Name'        TEXT, 'Description' TEXT, 'UserID'      INTEGER, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

void* subscription_Slot(int index) { return subscription_Slots[index].load(); }

// Runs under the mutex so the exchange thread never sees a half-made slot, and marks the row
// changed so it learns of the new row.
void* subscription_Alloc(int index) {
  if (index < 1 || index > SUBSCRIPTION_MAX) return nullptr;
  MutexGuard g(subscription_Lock());
  if (SubscriptionRecord* r = Subscription_Get(index)) return r;
  free(subscription_Slots[index].load());
  auto* r = static_cast<SubscriptionRecord*>(calloc(1, sizeof(SubscriptionRecord)));
  if (!r) return nullptr;
  r->StructID = SUBSCRIPTION_STRUCT_ID;
  subscription_Slots[index] = r;
  Subscription_MarkChanged(index);
  return r;
}

// The status check runs before the lock is taken. Under the lock the slot is set to null before
// the record is freed, so a reader that loads the slot afterwards gets null rather than freed
// memory.
int subscription_Free(int index) {
  int status = ResourceType_IndexStatus(&Subscription_Type, index);
  if (status != 0) return status;
  MutexGuard g(subscription_Lock());
  SubscriptionRecord* r = subscription_Slots[index].load();
  subscription_Slots[index] = nullptr;
  r->StructID = 0;
  free(r);
  Subscription_MarkChanged(index);
  return 0;
}

// Values are written under the mutex, so a reader holding it sees whole rows. Handler and
// TargetUri keep at most 32 and 128 characters, and fewer if the field is smaller; a null text is
// stored as empty. Name, Description and unknown columns return early, so they do not set the
// changed flag.
void subscription_Apply(int index, const PutValue* v) {
  SubscriptionRecord* r = Subscription_Get(index);
  if (!r || !v) return;
  {
    MutexGuard g(subscription_Lock());
    const char* text = v->Value.Text ? v->Value.Text : "";
    switch (v->ColumnId) {
      case SUBSCRIPTION_COL_SHAREINDEX: r->ShareIndex = v->Value.Int; break;
      case SUBSCRIPTION_COL_MINWAIT: r->MinWait = v->Value.Int; break;
      case SUBSCRIPTION_COL_MAXWAIT: r->MaxWait = v->Value.Int; break;
      case SUBSCRIPTION_COL_EXPIRATION: r->Expiration = v->Value.Int; break;
      case SUBSCRIPTION_COL_MINSTEP: r->MinStep = v->Value.Int; break;
      case SUBSCRIPTION_COL_USERID: r->UserID = v->Value.Int; break;
      case SUBSCRIPTION_COL_TIMESTAMPOK: r->TimestampOk = v->Value.Int; break;
      case SUBSCRIPTION_COL_TIMESTAMPERROR: r->TimestampError = v->Value.Int; break;
      case SUBSCRIPTION_COL_ERROR: r->Error = v->Value.Int; break;
      case SUBSCRIPTION_COL_VERBOSEFLAGS: r->VerboseFlags = v->Value.Int; break;
      case SUBSCRIPTION_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
      case SUBSCRIPTION_COL_HANDLER: snprintf(r->Handler, sizeof r->Handler, "%.32s", text); break;
      case SUBSCRIPTION_COL_TARGETURI: snprintf(r->TargetUri, sizeof r->TargetUri, "%.128s", text); break;
      default: return;
    }
  }
  Subscription_MarkChanged(index);
}

// TimestampOk, TimestampError and Error may be set only by a restore, since normally only the
// exchange thread records them. A new row must carry ShareIndex, MaxWait, Name and UserID, and
// these are checked after the other rules.
int subscription_Verify(PutRequestItem* item, int* code) {
  auto answer = [&](int c) { return ResourceType_Answer(item, code, c); };
  if (!item) return answer(PB_RESULT_FAILED);
  if (ResourceType_CheckAccess(&Subscription_Type, item, code) != 0) return answer(PB_RESULT_ACCESS);
  if (item->Verb == PB_VERB_DELETE) return answer(PB_RESULT_OK);
  if (!item->Values) return answer(PB_RESULT_FAILED);
  if (ResourceType_HasValue(item, SUBSCRIPTION_COL_I)) return answer(PB_RESULT_ACCESS);
  if (item->Verb != PB_VERB_RESTORE &&
      (ResourceType_HasValue(item, SUBSCRIPTION_COL_TIMESTAMPOK) ||
       ResourceType_HasValue(item, SUBSCRIPTION_COL_TIMESTAMPERROR) || ResourceType_HasValue(item, SUBSCRIPTION_COL_ERROR)))
    return answer(PB_RESULT_NOT_WRITABLE);
  if (item->Verb == PB_VERB_NEW) {
    for (int column : {SUBSCRIPTION_COL_SHAREINDEX, SUBSCRIPTION_COL_MAXWAIT, SUBSCRIPTION_COL_NAME, SUBSCRIPTION_COL_USERID})
      if (!ResourceType_HasValue(item, column)) return answer(PB_RESULT_MISSING);
  }
  return answer(PB_RESULT_OK);
}

int subscription_New(PutRequestItem* item, int* code) {
  return ResourceType_ExecNew(&Subscription_Type, item, code, nullptr);
}

// As with ShareTemplate, any nonzero edit or delete result becomes -1 in *code.
int subscription_Edit(PutRequestItem* item, int* code) {
  if (ResourceType_ExecEdit(&Subscription_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int subscription_Delete(PutRequestItem* item, int* code) {
  if (ResourceType_ExecDelete(&Subscription_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int subscription_Restore(PutRequestItem* item, int* code) {
  return ResourceType_ExecRestore(&Subscription_Type, item, code, nullptr);
}

const void* subscription_GetValue(int index, int columnId, int* status) {
  static int32_t number;
  static SubscriptionRecord copy;
  const SubscriptionRecord* live = ResourceType_ValueTarget<Subscription_Get>(index, SUBSCRIPTION_MAX, status);
  // A missing or out-of-range row returns nullptr with *status set by ResourceType_ValueTarget.
  if (!live) return nullptr;
  {
    // The exchange thread writes the status columns: read a consistent copy.
    MutexGuard g(subscription_Lock());
    copy = *live;
  }
  // Every pointer returned below points into the static copy or number, so the next call
  // overwrites what an earlier caller got. Name and Description are database-only and fall to
  // nullptr.
  const SubscriptionRecord* r = &copy;
  switch (columnId) {
    case SUBSCRIPTION_COL_I: number = index; return &number;
    case SUBSCRIPTION_COL_SHAREINDEX: return &r->ShareIndex;
    case SUBSCRIPTION_COL_MINWAIT: return &r->MinWait;
    case SUBSCRIPTION_COL_MAXWAIT: return &r->MaxWait;
    case SUBSCRIPTION_COL_EXPIRATION: return &r->Expiration;
    case SUBSCRIPTION_COL_HANDLER: return r->Handler;
    case SUBSCRIPTION_COL_TARGETURI: return r->TargetUri;
    case SUBSCRIPTION_COL_MINSTEP: return &r->MinStep;
    case SUBSCRIPTION_COL_USERID: return &r->UserID;
    case SUBSCRIPTION_COL_TIMESTAMPOK: return &r->TimestampOk;
    case SUBSCRIPTION_COL_TIMESTAMPERROR: return &r->TimestampError;
    case SUBSCRIPTION_COL_ERROR: return &r->Error;
    case SUBSCRIPTION_COL_VERBOSEFLAGS: return &r->VerboseFlags;
    case SUBSCRIPTION_COL_ACCESSLEVEL: return &r->AccessLevel;
    case SUBSCRIPTION_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &number;
    default: return nullptr;
  }
}

// Deleting a SHARE row calls Subscription_DeleteByShare to queue the subscriptions that push it.
constexpr ResourceDependant subscription_Dependants[] = {{RES_REF_SHARE, Subscription_DeleteByShare, nullptr},
                                                         {0, nullptr, nullptr}};

}  // namespace

// The three status columns are memory-only but still carry the backup flag, which matches the
// restore path that Verify leaves open for them.
const ColumnDef Subscription_Columns[] = {
    PB_Column(SUBSCRIPTION_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_SHAREINDEX, "ShareIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_MINWAIT, "MinWait", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_MAXWAIT, "MaxWait", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_EXPIRATION, "Expiration", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_HANDLER, "Handler", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_TARGETURI, "TargetUri", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_MINSTEP, "MinStep", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_DESCRIPTION, "Description", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_USERID, "UserID", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_TIMESTAMPOK, "TimestampOk", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_TIMESTAMPERROR, "TimestampError", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_ERROR, "Error", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_VERBOSEFLAGS, "VerboseFlags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), PB_COLFLAG_BACKUP_A),
    PB_Column(SUBSCRIPTION_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(SUBSCRIPTION_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc Subscription_Type;
const ResourceTypeDesc Subscription_Type = {
    .Keyword = "SUBSCRIPTION",
    .Columns = Subscription_Columns,
    .Capacity = SUBSCRIPTION_MAX,
    .StructId = SUBSCRIPTION_STRUCT_ID,
    .Slots = {.Get = subscription_Slot, .Alloc = subscription_Alloc, .Free = subscription_Free,
              .Apply = subscription_Apply},
    .GetValue = subscription_GetValue,
    .PrintJson = ResourceType_PrintJson<Subscription_Type>,
    .PrintFlat = ResourceType_PrintFlat<Subscription_Type>,
    .Updates = subscription_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = SUBSCRIPTION_COL_ACCESSLEVEL,
    .Ref = {.Dependants = subscription_Dependants, .CascadeOrder = RES_CASCADE_SUBSCRIPTION},
    .PutEdit = subscription_Edit,
    .PutVerify = subscription_Verify,
    .PutNew = subscription_New,
    .PutDelete = subscription_Delete,
    .PutRestore = subscription_Restore,
    .ChangeLog = {.TypeName = "Subscription"},
};

// The mutex is set up first, so it is ready before any later lock; then any leftover record is
// freed before the type is registered.
int Subscription_Init() {
  subscription_Lock();
  for (int i = 1; i <= SUBSCRIPTION_MAX; i++) subscription_Free(i);
  return ParBank_RegisterResourceType(&Subscription_Type);
}

// The array is indexed 1 to SUBSCRIPTION_MAX; slot 0 stays null.
SubscriptionRecord** Subscription_GetTable() { return reinterpret_cast<SubscriptionRecord**>(subscription_Slots); }
SubscriptionRecord* Subscription_Get(int index) {
  return ResourceType_IndexStatus(&Subscription_Type, index) == 0 ? subscription_Slots[index].load() : nullptr;
}

// A zero code stamps TimestampOk and any other code stamps TimestampError, but Error always takes
// the code. Example: code 7 at time T gives TimestampError T and Error 7; a later 0 at T2 gives
// TimestampOk T2 and Error 0, and TimestampError stays T. The time is cut to 32 bits.
void Subscription_SetStatus(int index, int code) {
  MutexGuard g(subscription_Lock());
  SubscriptionRecord* r = Subscription_Get(index);
  if (!r) return;
  auto now = static_cast<int32_t>(time(nullptr));
  if (code == 0)
    r->TimestampOk = now;
  else
    r->TimestampError = now;
  r->Error = code;
}

// Index 0 marks every row; out-of-range indexes are ignored, and a valid call always sets the
// summary flag too.
void Subscription_MarkChanged(int index) {
  if (index < 0 || index > SUBSCRIPTION_MAX) return;
  if (index == 0) {
    for (int i = 1; i <= SUBSCRIPTION_MAX; i++) subscription_Changed[i] = 1;
  } else {
    subscription_Changed[index] = 1;
  }
  subscription_Changed[0] = 1;
}

// The atomic exchange reads and clears in one step, so a mark made between the read and the clear
// is never lost. Index 0 tests the summary flag, and out-of-range indexes give 0.
int Subscription_TestAndClearChanged(int index) {
  if (index < 0 || index > SUBSCRIPTION_MAX) return 0;
  return subscription_Changed[index].exchange(0);
}

// These two must be called in pairs by the exchange thread around its reads of the rows.
void Subscription_AcquireResourceMutex() { pthread_mutex_lock(subscription_Lock()); }
void Subscription_ReleaseResourceMutex() { pthread_mutex_unlock(subscription_Lock()); }

// Each subscription of the share is queued once per delete pass, in index order. Example: share 3
// with subscriptions 2 and 5 appends two delete items and leaves *chain at the item for 5. Returns
// 0 when there is no chain or when an item cannot be made; any items already appended stay linked.
int Subscription_DeleteByShare(int share, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  const int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= SUBSCRIPTION_MAX; i++) {
    SubscriptionRecord* r = Subscription_Get(i);
    if (!r || r->ShareIndex != share || r->DeleteMark == mark) continue;
    r->DeleteMark = mark;
    PutRequestItem* item = ResourceType_NewItem(&Subscription_Type, i, PB_VERB_DELETE);
    if (!item) return 0;
    (*chain)->Next = item;
    *chain = item;
  }
  return 1;
}
