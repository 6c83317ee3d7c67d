// The COMPANION resource type: one static row, its commands and the invitation timer. A value is
// written to the table first and goes into the record after the commit; a command starts or stops
// the listener first and then stores the new Active.
#include "Companion.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "BackupRestoreState.h"
#include "CompanionLinkCalls.h"
#include "DBInterf.h"
#include "Log.h"
#include "PBClient.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"

namespace {

// The type number returned by ParBank_RegisterResourceType in Companion_Init; -1 until then.
int companion_Type = -1;
// Size of the reply buffer in Companion_SendCmd. One byte of it always stays zero, so the reply is
// a terminated string.
constexpr int companionSendCapacity = 4096;
// Companion_SendCmd looks for this exact text, spacing and line breaks included. A reply that
// carries code 0 in another layout counts as a failure.
constexpr const char* companionCodeZero = "{\n\"Code\" :  0\n}";

// Table steps by version. Step 1 creates the table with the default row (i 1, Active 0, Port
// 7503). Step 2 rebuilds it with StartPageSetting, copies the old rows with StartPageSetting 0,
// and drops the old table. The all-zero entry ends the list.
const TableUpdateStep companion_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS COMPANION ('i' INTEGER PRIMARY KEY, 'Active' INTEGER, 'Port' INTEGER);"
     "INSERT INTO COMPANION (i, Active, Port) SELECT 1, 0, 7503;",
     nullptr},
    {2,
     "ALTER TABLE COMPANION RENAME TO COMPANION_OLD;CREATE TABLE COMPANION ('i' INTEGER PRIMARY KEY, 'Active' "
     "INTEGER, 'Port' INTEGER, 'StartPageSetting' INTEGER);INSERT INTO COMPANION (i, Active, Port, StartPageSetting) "
     "SELECT i, Active, Port, 0 FROM COMPANION_OLD;DROP TABLE COMPANION_OLD;",
     nullptr},
    {0, nullptr, nullptr},
};

// The static record is the only slot. It reads as empty for any index but 1, and also when its
// StructID is not COMPANION_STRUCT_ID.
void* companion_Slot(int index) {
  CompanionRecord* r = Companion_GetRecord();
  return index == 1 && r->StructID == COMPANION_STRUCT_ID ? r : nullptr;
}
// Nothing is allocated: index 1 gets the static record itself.
void* companion_Alloc(int index) { return index == 1 ? Companion_GetRecord() : nullptr; }
// Freeing resets the record to its defaults instead of releasing memory. Any other index gives -2.
int companion_Free(int index) {
  if (index != 1) return -2;
  Companion_ResetRecord();
  return 0;
}

// Sets the result code on the item and in *code, each only when given. Returns 0 for PB_RESULT_OK
// and -1 for every other code, so callers can return it directly.
int companion_Answer(PutRequestItem* item, int* code, int c) {
  if (item) item->ResultCode = c;
  if (code) *code = c;
  return c == PB_RESULT_OK ? 0 : -1;
}

// Ports of other services of the controller, which the listener must not take.
bool companion_PortAllowed(int port) {
  // For example, 0 and 65536 fail the range test and 443 is excluded, while the default 7503
  // passes.
  return port >= 1 && port <= 65535 && port != 22 && port != 80 && port != 443 && port != 502;
}

// Checks run in a fixed order: verb, row, access, restore index, then each value. The first value
// that fails decides the answer. Nothing is written here.
int companion_Verify(PutRequestItem* item, int* code) {
  if (!item) return companion_Answer(item, code, PB_RESULT_FAILED);
  // Any verb above PB_VERB_TEMPLATE_EDIT is refused with BADVERB, as are the two template verbs.
  if (item->Verb == PB_VERB_TEMPLATE_NEW || item->Verb == PB_VERB_TEMPLATE_EDIT || item->Verb > PB_VERB_TEMPLATE_EDIT)
    return companion_Answer(item, code, PB_RESULT_BADVERB);
  const bool restore = item->Verb == PB_VERB_RESTORE;
  // EDIT and CMD need the row to exist. RESTORE is only held to index 1, further below, and the
  // row need not exist.
  if ((item->Verb == PB_VERB_EDIT || item->Verb == PB_VERB_CMD) && Companion_IndexStatus(item->Index) != 0)
    return companion_Answer(item, code, PB_RESULT_INDEX);
  // On refusal ResourceType_CheckAccess has already put its code in *code, and that code is copied
  // onto the item.
  if (ResourceType_CheckAccess(&Companion_Type, item, code) != 0) return companion_Answer(item, code, *code);
  if (restore && item->Index != 1) return companion_Answer(item, code, PB_RESULT_INDEX);
  if (!item->Values) return companion_Answer(item, code, PB_RESULT_FAILED);
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case COMPANION_I: return companion_Answer(item, code, PB_RESULT_VALUES);
      case COMPANION_ACTIVE:
        if (!restore) return companion_Answer(item, code, PB_RESULT_NOT_WRITABLE);
        // 0 to 2 are the values companion_Cmd stores: 0 after STOP, 1 after RUN or UNINVITE, and 2
        // after INVITE.
        if (v->Value.Int < 0 || v->Value.Int > 2) return companion_Answer(item, code, PB_RESULT_VALUES);
        break;
      case COMPANION_PORT:
        if (!companion_PortAllowed(v->Value.Int)) return companion_Answer(item, code, PB_RESULT_VALUES);
        break;
      case COMPANION_STARTPAGESETTING:
      // Cmd and StartPageSetting pass without a range check.
      case COMPANION_CMD: break;
      default: return companion_Answer(item, code, PB_RESULT_NOT_WRITABLE);
    }
  }
  return companion_Answer(item, code, PB_RESULT_OK);
}

void companion_Apply(int index, const PutValue* v) { Companion_Write(index, v); }

// A loaded invitation has no deadline: the first check of the timer closes it, so an invitation
// never outlives a restart.
void companion_Load(int index, const PutValue* v) {
  // For Active 2, Companion_Write has just set a deadline an hour ahead. The next lines overwrite
  // it.
  Companion_Write(index, v);
  if (index == 1 && v && v->ColumnId == COMPANION_ACTIVE) {
    // The deadline is changed under the resource mutex, the same lock Companion_Write and the
    // timer retry use.
    Companion_AcquireResourceMutex();
    Companion_GetRecord()->InviteDeadline = 0;
    Companion_ReleaseResourceMutex();
  }
}

// EDIT and RESTORE: the row, then the record. A restore writes the whole row.
int companion_Edit(PutRequestItem* item, int* code) {
  // A restore first fills the missing columns with their defaults, in pool memory. If that fails,
  // nothing is written.
  if (item->Verb == PB_VERB_RESTORE && PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0)
    return companion_Answer(item, code, PB_RESULT_FAILED);
  // The request is forced to row 1, whatever index it named.
  item->Index = 1;
  // The table row is written first. If that fails the record stays untouched, so memory does not
  // run ahead of the table.
  if (PBResourceUtil_WriteItem(ResourceType_Table(&Companion_Type), item, nullptr) != PB_RESULT_OK)
    return companion_Answer(item, code, -1);
  // Columns that Companion_Write does not handle, such as Cmd, are ignored there.
  for (const PutValue* v = item->Values; v; v = v->Next) Companion_Write(1, v);
  return companion_Answer(item, code, PB_RESULT_OK);
}

// The listener's out-codes 30 (already running) and 31 (already stopped) are no failures: the new
// Active is stored all the same and the code stays the item's.
int companion_Cmd(PutRequestItem* item, int* code) {
  // Only row 1 takes commands.
  if (item->Index != 1) return companion_Answer(item, code, PB_RESULT_INDEX);
  const PutValue* first = item->Values;
  // Only the first value counts, and it must be a Cmd with text.
  if (!first || first->ColumnId != COMPANION_CMD || !first->Value.Text)
    return companion_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  const char* word = first->Value.Text;
  CompanionRecord* r = Companion_GetRecord();
  // Active is read once, before the listener is touched. It decides whether Run is called.
  // Example: INVITE while Active is 1 skips Run, out stays 0, and 2 is stored with a deadline one
  // hour ahead.
  const int active = r->Active;
  int out = 0;
  int newActive;
  if (strcmp(word, "STOP") == 0) {
    CompanionCom_Stop(&out);
    newActive = 0;
  } else if (strcmp(word, "RUN") == 0) {
    // With an invitation open the listener already runs. RUN only closes the invitation by storing
    // 1.
    if (active == 2)
      TVLOG_INFO("CompanionCom already running, but accept unknowns will be disabled");
    else
      CompanionCom_Run(&out);
    newActive = 1;
  } else if (strcmp(word, "INVITE") == 0) {
    if (active == 1)
      TVLOG_INFO("CompanionCom already running, but accept unknowns will be enabled");
    else
      CompanionCom_Run(&out);
    newActive = 2;
  } else if (strcmp(word, "UNINVITE") == 0) {
    // UNINVITE on a row without an invitation answers OK and writes nothing. Otherwise it stores
    // 1, which clears the deadline, and it leaves the listener running.
    if (active != 2) {
      TVLOG_INFO("Accept unknowns is already disabled");
      return companion_Answer(item, code, PB_RESULT_OK);
    }
    newActive = 1;
  } else {
    return companion_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  }
  // Any other listener code becomes the answer, and Active is not stored.
  if (out != 0 && out != 30 && out != 31) return companion_Answer(item, code, out);
  int32_t value = newActive;
  // The new Active goes to the table and then the record. Companion_Write sets or clears the
  // invitation deadline from it.
  if (!Companion_SaveAndWrite(1, COMPANION_ACTIVE, &value)) return companion_Answer(item, code, PB_RESULT_FAILED);
  return companion_Answer(item, code, out);
}

const void* companion_GetValue(int index, int columnId, int* status) {
  // Shared between calls: the pointers for i and WAccess stay valid only until the next call. The
  // other columns point into the record itself.
  static int32_t word;
  if (!status) return nullptr;
  *status = index != 1 ? 1 : 0;
  if (*status) return nullptr;
  // A record whose StructID does not match gives NULL with status 0.
  const CompanionRecord* r = static_cast<const CompanionRecord*>(companion_Slot(1));
  if (!r) return nullptr;
  switch (columnId) {
    case COMPANION_I: word = 1; return &word;
    case COMPANION_ACTIVE: return &r->Active;
    case COMPANION_STATUS: return &r->Status;
    case COMPANION_PORT: return &r->Port;
    case COMPANION_STARTPAGESETTING: return &r->StartPageSetting;
    // WAccess is whether the caller holds the system access level.
    case COMPANION_WACCESS: word = PBAccess_HasLevel(PB_ACCESS_SYSTEM); return &word;
    default: return nullptr;
  }
}

int companion_InitData() {
  // Without the parameter database nothing is loaded and the result is -1.
  if (!DBInterf_GetDb(DBINTERF_PARBANK)) return -1;
  ResourceType_LoadRows(&Companion_Type);
  return 0;
}

// Back to the defaults, and the table goes with its version, so that the next table check makes
// it again from the first version.
int companion_EraseAll() {
  // The record is reset first, so it is at its defaults even when a database step below fails.
  Companion_ResetRecord();
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Error, could not get handle to the parameter database!");
    return -1;
  }
  int version = 0;
  // The version row is deleted only when a version above 0 was read. If the read fails, the
  // deletion is skipped.
  if (DBInterf_GetTableVersion(db, "COMPANION", &version) == SQLITE_OK && version > 0) {
    int rc = DBInterf_Exec(db, "DELETE FROM table_versions WHERE table_name='COMPANION';");
    if (rc != SQLITE_OK) {
      TVLOG_ERROR("Failed to delete version for the table %s in the database pbank, error: %d", "COMPANION", rc);
      return -1;
    }
  }
  // The drop runs whether or not there was a version row. Its failure is logged and gives -1.
  int rc = DBInterf_Exec(db, "DROP TABLE COMPANION;");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to drop the table %s from the database pbank, error: %d", "COMPANION", rc);
    return -1;
  }
  return 0;
}

int companion_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  // Applies the companion_Updates steps to the table and gives the SQLite code, which is also
  // logged on failure.
  int rc = DBInterf_UpdateTable(db, "COMPANION", companion_Updates);
  if (rc != SQLITE_OK) TVLOG_ERROR("Sqlite error: %d", rc);
  return rc;
}

}  // namespace

// STORE_BOTH columns live in the table and the record. Status and WAccess exist only in memory.
// Cmd and Cnt are stored nowhere.
const ColumnDef Companion_Columns[] = {
    PB_Column(COMPANION_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(COMPANION_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMPANION_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(COMPANION_PORT, "Port", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(COMPANION_DEFAULT_PORT),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMPANION_STARTPAGESETTING, "StartPageSetting", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(COMPANION_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(COMPANION_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(COMPANION_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// A single-row type: its row, record and commands are handled by the functions above.
const ResourceTypeDesc Companion_Type = {
    .Keyword = "COMPANION",
    .Columns = Companion_Columns,
    .Capacity = 1,
    .StructId = COMPANION_STRUCT_ID,
    .Slots = {.Get = companion_Slot, .Alloc = companion_Alloc, .Free = companion_Free, .Apply = companion_Apply,
              .Load = companion_Load},
    .GetValue = companion_GetValue,
    .PrintJson = ResourceType_PrintJson<Companion_Type>,
    .PrintFlat = ResourceType_PrintFlat<Companion_Type>,
    .Updates = companion_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    // Template verbs pass the policy: the verify answers them with code 6.
    .Access = {{ResourceAccess::System, ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::System,
                ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Open}},
    .RestoreIntoTaken = true,
    .AfterLoad = Companion_PostInit,
    .PutEdit = companion_Edit,
    .PutVerify = companion_Verify,
    .PutCmd = companion_Cmd,
    .PutRestore = companion_Edit,
    .Own = {.CheckTableHandler = companion_CheckTable, .InitDataHandler = companion_InitData,
            .EraseAll = companion_EraseAll},
    .ChangeLog = {.TypeName = "Companion"},
};

int Companion_Init() {
  // The record is at its defaults before registration, so loading starts from a known state.
  Companion_ResetRecord();
  companion_Type = ParBank_RegisterResourceType(&Companion_Type);
  CompanionCom_Init();
  return companion_Type;
}

// A stored invitation starts the listener, but its deadline is 0 after a load: the first check
// closes it, so an invitation never outlives a restart.
int Companion_PostInit() {
  // During a template restore nothing is started.
  if (System_IsTemplateRestoreRunning()) return 0;
  CompanionRecord* r = Companion_GetRecord();
  // Active 1 and Active 2 both start the listener.
  if (Companion_IndexStatus(1) != 0 || r->Active == 0) return 0;
  int err = 0;
  // Code 30 means the listener already runs, and that counts as success.
  if (!CompanionCom_Run(&err) && err != 30) return -1;
  return 0;
}

void Companion_Write(int index, const PutValue* v) {
  // Only row 1 exists, so other indexes and a missing value are ignored.
  if (index != 1 || !v) return;
  CompanionRecord* r = Companion_GetRecord();
  Companion_AcquireResourceMutex();
  switch (v->ColumnId) {
    case COMPANION_PORT: r->Port = v->Value.Int; break;
    case COMPANION_STARTPAGESETTING: r->StartPageSetting = v->Value.Int; break;
    case COMPANION_ACTIVE:
      r->Active = v->Value.Int;
      // Example: with Now 1000 and Active 2, the deadline is 4600. Active 0 or 1 clears it to 0.
      r->InviteDeadline = r->Active == 2 ? static_cast<int32_t>(CompanionRecords_Now() + COMPANION_INVITE_SECONDS) : 0;
      break;
    // i, Status and Cmd do not change the record here.
    default: break;
  }
  Companion_ReleaseResourceMutex();
}

int Companion_SaveAndWrite(int index, int column, const void* value) {
  // A one-value EDIT request on the heap. The row is written, the value is applied, and the
  // request is freed on both paths.
  PutRequestItem* item = PBReqPutParser_NewRequest(Companion_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  int ok = item && PBReqPutParser_AddValueToRequest(item, column, PB_ALLOC_HEAP, value) &&
           PBResourceUtil_WriteItem(ResourceType_Table(&Companion_Type), item, nullptr) == PB_RESULT_OK;
  if (ok)
    for (const PutValue* v = item->Values; v; v = v->Next) Companion_Write(index, v);
  else
    TVLOG_ERROR("Error, can't save value (resource=%s%d, key=%d)", "COMPANION", index, column);
  if (item) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return ok ? 1 : 0;
}

int Companion_SendCmd(const char* word, int timeoutSeconds) {
  if (!word) return 400;
  char request[128];
  // For example, "UNINVITE" gives {CMD COMPANION(1){Cmd="UNINVITE";}}. The 128-byte buffer cuts
  // off longer words.
  snprintf(request, sizeof request, "{CMD %s(1){Cmd=\"%s\";}}", "COMPANION", word);
  // Zeroed, and passed with one byte less, so the reply stays terminated for strstr.
  char answer[companionSendCapacity] = {};
  PBUtils_Session session;
  PBClient_ClearSession(&session);
  int status = PBClient_Ask("en", request, 6, timeoutSeconds, answer, sizeof answer - 1, PB_ACCESS_SYSTEM, &session);
  // The session is logged out whatever the status.
  PBClient_Logout(&session);
  // A 200 whose reply lacks the item's code 0 is reported as 400.
  if (status == 200 && !strstr(answer, companionCodeZero)) status = 400;
  return status;
}

void Companion_CheckInviteTimerTick() {
  CompanionRecord* r = Companion_GetRecord();
  // These reads take no mutex and are relaxed atomic loads. The tick returns unless an invitation
  // is open and its deadline has been reached.
  if (__atomic_load_n(&r->Active, __ATOMIC_RELAXED) != 2) return;
  if (CompanionRecords_Now() < __atomic_load_n(&r->InviteDeadline, __ATOMIC_RELAXED)) return;
  // The UNINVITE goes through the parameter bank, so the row and record change exactly as for an
  // outside command. The call may wait up to 30 seconds.
  int status = Companion_SendCmd("UNINVITE", 30);
  if (status == 200) {
    TVLOG_INFO("Accept unknowns is disabled on timeout");
    return;
  }
  TVLOG_ERROR("Parbank cmd error (%d)", status);
  Companion_AcquireResourceMutex();
  // After a failure the next try comes in 60 seconds, not on every tick.
  r->InviteDeadline = static_cast<int32_t>(CompanionRecords_Now() + COMPANION_INVITE_RETRY_SECONDS);
  Companion_ReleaseResourceMutex();
}
