// The TIMESCHEDULE resource type (up to 128 schedules of the applications), the per-second
// evaluation of all schedules and rules, and the script binding (CALENDARS declarations and the
// CALENDAR expression).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AppScript.h"
#include "Application.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "Holiday.h"
#include "Log.h"
#include "Mutex.h"
#include "PBDBHandler.h"
#include "PBDBWriteBack.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ParserPrint.h"
#include "ResourcePath.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesScript.h"
#include "Schedule.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TimeUtil.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

// Declared ahead of its definition further down so that the helpers before it can pass the
// descriptor by address, including the edit, restore and backup-print paths and the print
// templates.
extern const ResourceTypeDesc TimeSchedule_Type;

namespace {

// Slot under which TimeSchedule_Init hands TimeSchedule_RegisterExprKind to the expression
// registry.
constexpr int TIMESCHEDULE_EXPR_KIND = 18;
// Cap on evaluation passes per schedule in one second. The real pass counts as step 1, so at most
// 18 look-ahead steps can move a schedule forward. The pass that would be step 20 gives up and
// publishes SCHEDULE_NEVER as its time left.
constexpr int timeSchedule_MaxLookAhead = 19;

// Indexed 1..TIMESCHEDULE_MAX, and slot 0 is never used. Entries come from calloc in
// schedule_Alloc and are released by TimeSchedule_Free, or by TimeSchedule_Init when it runs
// again.
TimeSchedule* scheduleTable[TIMESCHEDULE_MAX + 1];
pthread_mutex_t scheduleTableMutex;   // recursive; before the rule table mutex
pthread_mutex_t scheduleValuesMutex;  // ValuesUpdateMutex: Activate and ChangeBits
// Id returned by ParBank_RegisterResourceType in TimeSchedule_Init; it stays -1 until then.
int scheduleResourceType = -1;
// Prepared UPDATE of the Activate column. It is null when preparation failed or after
// TimeSchedule_Shutdown. The write-back descriptor holds this variable's address, so a re-prepared
// statement is picked up without touching the descriptor.
sqlite3_stmt* scheduleWriteStmt;
// When null, the per-second update takes its time from TimeUtil_WallSeconds.
time_t (*scheduleTickSource)() = nullptr;
int64_t scheduleClockOffsetMs = 0;  // wall minus monotonic clock at the last full re-evaluation
// One flag per rule, cleared at the start of each real pass. A flag is set once a rule needs
// nothing more this second: it is missing, inactive, orphaned, or its schedule has no pending
// evaluation time. Later look-ahead passes skip flagged rules.
uint8_t ruleDone[SCHEDULERULE_MAX + 1];
// Registered once under the name "CALENDAR". Scope entries of this type carry a schedule index,
// which the CALENDAR expression parser looks up.
int scheduleIdentType = -1;
// Set by TimeSchedule_RegisterExprKind. Every ScheduleExpr node carries this kind, and the
// interpret, destroy and size routines check it.
int scheduleExprKind = -1;

// Numbered schema steps, ended by the all-zero entry. Step 2 rebuilds the table by rename, copy
// and drop so that i becomes the primary key and AllowModbus is added. Step 3 rebuilds it again to
// add HolidayIndex. Copied rows get 0 for each added column.
const TableUpdateStep scheduleUpdates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS TIMESCHEDULE ('i' INTEGER, 'AppIndex' INTEGER, 'Identifier' TEXT, 'Name' TEXT, "
     "'Activate' INTEGER, 'AccessLevel' INTEGER, UNIQUE(i));",
     nullptr},
    {2,
     "ALTER TABLE TIMESCHEDULE RENAME TO TIMESCHEDULE2;CREATE TABLE TIMESCHEDULE ('i' INTEGER PRIMARY KEY, 'AppIndex' "
     "INTEGER, 'Identifier' TEXT, 'Name' TEXT, 'Activate' INTEGER, 'AllowModbus' INTEGER, 'AccessLevel' INTEGER);"
     "INSERT INTO TIMESCHEDULE (i, AppIndex, Identifier, Name, Activate, AllowModbus, AccessLevel) SELECT i, "
     "AppIndex, Identifier, Name, Activate, 0, AccessLevel FROM TIMESCHEDULE2;DROP TABLE TIMESCHEDULE2;",
     nullptr},
    {3,
     "ALTER TABLE TIMESCHEDULE RENAME TO TIMESCHEDULE2;CREATE TABLE TIMESCHEDULE ('i' INTEGER PRIMARY KEY, 'AppIndex' "
     "INTEGER, 'Identifier' TEXT, 'Name' TEXT, 'Activate' INTEGER, 'HolidayIndex' INTEGER, 'AllowModbus' INTEGER, "
     "'AccessLevel' INTEGER);INSERT INTO TIMESCHEDULE (i, AppIndex, Identifier, Name, Activate, HolidayIndex, "
     "AllowModbus, AccessLevel) SELECT i, AppIndex, Identifier, Name, Activate, 0, AllowModbus, AccessLevel FROM "
     "TIMESCHEDULE2;DROP TABLE TIMESCHEDULE2;",
     nullptr},
    {0, nullptr, nullptr},
};

// The AppIndex value is parsed by the application resource, so it is read in that resource's own
// format.
int schedule_ParseAppIndex(Tokenizer* tok, PutValue* value) { return ResourceApp().ParseAppIndexValue(tok, value); }

// Holiday lists do not travel with templates: a template restore stores 0.
int schedule_ParseHolidayIndex(Tokenizer* tok, PutValue* value) {
  // Accepts exactly "= integer ;" and returns 0 for any other shape. For example, "=3;" stores 3
  // normally, but 0 while a template restore runs.
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0 || !PBReqCommon_ParseInteger(tok, &value->Value.Int)) return 0;
  if (System_IsTemplateRestoreRunning()) value->Value.Int = 0;
  t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, ";") == 0;
}

// Status, TimeLeft, WAccess and Flags are memory-only and have no SQL column; Name is stored only
// in the row. The AccessLevel default of 50 matches the value schedule_Alloc puts in a fresh
// struct.
const ColumnDef scheduleColumns[] = {
    PB_Column(TIMESCHEDULE_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(TIMESCHEDULE_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              0x40000001, nullptr, schedule_ParseAppIndex),
    PB_Column(TIMESCHEDULE_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("Sched"),
              1),
    PB_Column(TIMESCHEDULE_COL_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr("Schedule"), 1),
    PB_Column(TIMESCHEDULE_COL_ACTIVATE, "Activate", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(TIMESCHEDULE_COL_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(TIMESCHEDULE_COL_TIMELEFT, "TimeLeft", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(TIMESCHEDULE_COL_HOLIDAYINDEX, "HolidayIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(0), 0x40000001, nullptr, schedule_ParseHolidayIndex),
    PB_Column(TIMESCHEDULE_COL_ALLOWMODBUS, "AllowModbus", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              1),
    PB_Column(TIMESCHEDULE_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              1),
    PB_Column(TIMESCHEDULE_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(TIMESCHEDULE_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_ColumnEnd(),
};

// Raw slot read without the struct-id check that TimeSchedule_Get performs.
void* schedule_Slot(int index) { return scheduleTable[index]; }

// Works only on an empty slot within range: TimeSchedule_IsFree returns 1 only then, -2 out of
// range and 0 when taken. calloc zeroes every field, so only AccessLevel and TimeLeft need
// starting values here.
void* schedule_Alloc(int index) {
  if (TimeSchedule_IsFree(index) != 1) return nullptr;
  auto* s = static_cast<TimeSchedule*>(calloc(1, sizeof(TimeSchedule)));
  if (!s) return nullptr;
  s->StructID = TIMESCHEDULE_STRUCT_ID;
  s->Index = index;
  s->AccessLevel = 50;
  s->TimeLeft = SCHEDULE_NEVER;
  scheduleTable[index] = s;
  return s;
}

// Copies one parsed column value into the in-memory struct. Texts are truncated to the field size
// and a null text becomes empty. Columns not listed here, Flags among them, are ignored.
void schedule_Apply(int index, const PutValue* v) {
  TimeSchedule* s = TimeSchedule_Get(index);
  if (!s || !v) return;
  switch (v->ColumnId) {
    case TIMESCHEDULE_COL_APPINDEX: s->AppIndex = v->Value.Int; break;
    case TIMESCHEDULE_COL_ALLOWMODBUS: s->AllowModbus = v->Value.Int; break;
    case TIMESCHEDULE_COL_ACCESSLEVEL: s->AccessLevel = v->Value.Int; break;
    case TIMESCHEDULE_COL_IDENTIFIER:
      snprintf(s->Identifier, sizeof s->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      break;
    case TIMESCHEDULE_COL_NAME:
      snprintf(s->Name, sizeof s->Name, "%s", v->Value.Text ? v->Value.Text : "");
      OpMenu_UpdateIsDirty();
      break;
    case TIMESCHEDULE_COL_ACTIVATE: {
      // Activate is also written by TimeSchedule_SetActivate and read by schedule_Bind, so every
      // access goes through the values mutex.
      MutexGuard lock(&scheduleValuesMutex);
      s->Activate = v->Value.Int;
      break;
    }
    case TIMESCHEDULE_COL_HOLIDAYINDEX: {
      // Setting the same list again changes nothing. Otherwise both the new and the old list get
      // their file flags refreshed. Zeroing NextEvalTime on this schedule's weekly rules makes the
      // next tick re-evaluate them against the new list.
      int old = s->HolidayIndex;
      if (old == v->Value.Int) break;
      s->HolidayIndex = v->Value.Int;
      if (s->HolidayIndex) Holiday_UpdateFileFlags(s->HolidayIndex);
      if (old) Holiday_UpdateFileFlags(old);
      TimeSchedule_MarkRulesForUpdate(index, SCHEDULERULE_WEEKLY);
      break;
    }
    default: break;
  }
}

const void* schedule_GetValue(int index, int columnId, int* status) {
  // The pointer returned for computed columns (I, Activate, WAccess, Flags) points at this one
  // static variable, so the caller must read it before the next call.
  static int32_t number;
  TimeSchedule* s = ResourceType_ValueTarget<TimeSchedule_Get>(index, TIMESCHEDULE_MAX, status);
  if (!s) return nullptr;
  switch (columnId) {
    case TIMESCHEDULE_COL_I: number = index; return &number;
    case TIMESCHEDULE_COL_APPINDEX: return &s->AppIndex;
    case TIMESCHEDULE_COL_IDENTIFIER: return s->Identifier;
    // Activate is copied under the values mutex rather than returned by address, so the caller
    // never reads it while a writer holds the mutex.
    case TIMESCHEDULE_COL_ACTIVATE: {
      MutexGuard lock(&scheduleValuesMutex);
      number = s->Activate;
      return &number;
    }
    case TIMESCHEDULE_COL_STATUS: return &s->Status;
    case TIMESCHEDULE_COL_TIMELEFT: return &s->TimeLeft;
    case TIMESCHEDULE_COL_HOLIDAYINDEX: return &s->HolidayIndex;
    case TIMESCHEDULE_COL_ALLOWMODBUS: return &s->AllowModbus;
    case TIMESCHEDULE_COL_ACCESSLEVEL: return &s->AccessLevel;
    // 1 when PBAccess_HasLevel grants the schedule's access level, else 0.
    case TIMESCHEDULE_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(s->AccessLevel)) ? 1 : 0; return &number;
    // The reported flags add the Modbus bit whenever the schedule itself or any of its rules is
    // Modbus-mapped, even if the stored Flags lack it.
    case TIMESCHEDULE_COL_FLAGS:
      number = s->Flags | (TimeSchedule_IsModbusLocked(index) ? TIMESCHEDULE_FLAG_MODBUS : 0);
      return &number;
    default: return nullptr;
  }
}

// Only these verbs may carry a Flags value through verification.
bool schedule_RestoreLike(uint32_t verb) { return verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW; }

// On delete, only the declared flag is checked: a schedule declared by a loaded script is refused.
// Other verbs need values and a passing access check. Each value is then tested: AppIndex must
// name a valid application, Activate must be 0 or 1, and HolidayIndex must be 0 or an existing
// list.
int schedule_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return ResourceType_Answer(item, result, code); };
  uint32_t verb = item->Verb;
  TimeSchedule* s = TimeSchedule_Get(item->Index);
  if (verb == PB_VERB_DELETE)
    return fail(s && (s->Flags & TIMESCHEDULE_FLAG_DECLARED) ? PB_RESULT_DECLARED : PB_RESULT_OK);
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, TIMESCHEDULE_COL_ACCESSLEVEL, nullptr) != 0)
    return fail(PB_RESULT_ACCESS);
  bool hasApp = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    int n = v->Value.Int;
    switch (v->ColumnId) {
      case TIMESCHEDULE_COL_APPINDEX:
        if (ResourceApp().IndexStatus(n) != 0) return fail(PB_RESULT_VALUES);
        hasApp = true;
        break;
      case TIMESCHEDULE_COL_ACTIVATE:
        if (n != 0 && n != 1) return fail(PB_RESULT_VALUES);
        break;
      case TIMESCHEDULE_COL_STATUS:
      // Status and TimeLeft are computed every second, so a request that sets them is refused.
      case TIMESCHEDULE_COL_TIMELEFT: return fail(PB_RESULT_NOT_WRITABLE);
      case TIMESCHEDULE_COL_HOLIDAYINDEX:
        if (n != 0 && !Holiday_Get(n)) return fail(PB_RESULT_VALUES);
        break;
      case TIMESCHEDULE_COL_FLAGS:
        if (!schedule_RestoreLike(verb)) return fail(PB_RESULT_NOT_WRITABLE);
        break;
      default: break;
    }
  }
  // A request for a missing schedule must name its application, since that is creation. One for an
  // existing schedule must not name it, so a schedule can never be moved to another application.
  if (!s && !hasApp) return fail(PB_RESULT_MISSING);
  if (s && hasApp) return fail(PB_RESULT_NOT_WRITABLE);
  return fail(PB_RESULT_OK);
}

// AppIndex is required and Identifier is optional. On failure the item's index is set to 0. On
// success the item gets the new index and a pointer into the table's identifier, which is valid
// while the schedule exists.
int schedule_PutNew(PutRequestItem* item, int* result) {
  const PutValue* app = ResourceType_FindValue(item, TIMESCHEDULE_COL_APPINDEX);
  const PutValue* id = ResourceType_FindValue(item, TIMESCHEDULE_COL_IDENTIFIER);
  if (!app) {
    TVLOG_ERROR("request failed, missing required parameter");
    return ResourceType_Answer(item, result, PB_RESULT_MISSING);
  }
  int index = TimeSchedule_New(id ? id->Value.Text : nullptr, app->Value.Int, PB_ALLOC_POOL, item);
  if (index < 0) {
    TVLOG_ERROR("failed to create schedule");
    item->Index = 0;
    return ResourceType_Answer(item, result, PB_RESULT_CREATE);
  }
  item->Index = index;
  item->Identifier = scheduleTable[index]->Identifier;
  return ResourceType_Answer(item, result, PB_RESULT_OK);
}

int schedule_PutEdit(PutRequestItem* item, int* result) {
  // A nonzero return from the common edit overrides its result code with -1.
  if (ResourceType_ExecEdit(&TimeSchedule_Type, item, result, nullptr) != 0) *result = -1;
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

// On success the operator menu is marked dirty, as it is when a name changes.
int schedule_PutDelete(PutRequestItem* item, int* result) {
  PBResourceUtil_ExecDelete(item, result, "TIMESCHEDULE", TimeSchedule_CheckIndex, nullptr, nullptr,
                            TimeSchedule_Free);
  item->ResultCode = *result;
  if (*result != PB_RESULT_OK) return -1;
  OpMenu_UpdateIsDirty();
  return 0;
}

void schedule_RestoreApply(int index, const PutValue* v) {
  // Flags values are dropped before schedule_Apply on both the restore path and the edit path of
  // the descriptor.
  if (v->ColumnId == TIMESCHEDULE_COL_FLAGS) return;
  schedule_Apply(index, v);
}

// Name is kept in memory for the operator panel although replies read it from the row; loading it
// at start leaves the panel's menu alone.
void schedule_Load(int index, const PutValue* v) {
  // Name is copied directly here, unlike in schedule_Apply, so a load at start does not mark the
  // operator menu dirty. Every other column takes the restore path.
  TimeSchedule* s = TimeSchedule_Get(index);
  if (s && v->ColumnId == TIMESCHEDULE_COL_NAME)
    snprintf(s->Name, sizeof s->Name, "%s", v->Value.Text ? v->Value.Text : "");
  else
    schedule_RestoreApply(index, v);
}

// Zero-ended list of columns read from the row at load although they are not kept in both stores;
// here that is Name.
const int scheduleLoadedFromRow[] = {TIMESCHEDULE_COL_NAME, 0};

int schedule_PutRestore(PutRequestItem* item, int* result) {
  ResourceType_ExecRestore(&TimeSchedule_Type, item, result, nullptr);
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

// Any earlier statement is finalized before a fresh one is prepared. Failure leaves the statement
// null and is only logged: the function returns 0 either way.
int schedule_PrepareWriteBack() {
  if (scheduleWriteStmt) {
    int rc = sqlite3_finalize(scheduleWriteStmt);
    scheduleWriteStmt = nullptr;
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  int rc = db ? sqlite3_prepare_v2(db, "UPDATE TIMESCHEDULE SET Activate = ?1 WHERE i = ?2", -1, &scheduleWriteStmt,
                                   nullptr)
              : SQLITE_ERROR;
  if (rc != SQLITE_OK) {
    scheduleWriteStmt = nullptr;
    TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
  }
  return 0;
}

// No write-back statement is prepared while a template restore runs.
int schedule_PostInit() { return System_IsTemplateRestoreRunning() ? 0 : schedule_PrepareWriteBack(); }

int32_t* schedule_ChangeBits(int index) {
  TimeSchedule* s = TimeSchedule_Get(index);
  return s ? reinterpret_cast<int32_t*>(&s->ChangeBits) : nullptr;
}

// Expects the slot to be occupied. Activate is read under the values mutex, so the bound value is
// one that TimeSchedule_SetActivate finished writing. ?2 is only bound if ?1 succeeded.
int schedule_Bind(sqlite3_stmt* st, int index) {
  MutexGuard lock(&scheduleValuesMutex);
  int rc = sqlite3_bind_int(st, 1, scheduleTable[index]->Activate);
  return rc == SQLITE_OK ? sqlite3_bind_int(st, 2, index) : rc;
}

// Upper bound of the write-back scan over schedule indices.
int schedule_Highest() { return TIMESCHEDULE_MAX; }

// Positional write-back descriptor. It holds the address of the statement variable, the change bit
// used for retries, the highest-index and change-bits accessors, the binder, and the log texts for
// its outcomes.
PBWriteBack scheduleWriteBack = {
    &scheduleWriteStmt,
    nullptr,
    static_cast<int32_t>(TIMESCHEDULE_CHANGE_RETRY),
    nullptr,
    schedule_Highest,
    schedule_ChangeBits,
    schedule_Bind,
    {"time to run is to small, MillisToRun=%lld ms.", "BREAK ON TIME", "Made a ROLLBACK!", "Update errors %i!"},
    0,
    {},
    {},
};

// Only the low 16 bits of column select the column. AppIndex is printed as an application path
// relative to templateApp. HolidayIndex always goes out as "=0;". Any other column, or a missing
// schedule, gives -1.
int schedule_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  const TimeSchedule* s = TimeSchedule_Get(rowIndex);
  if (!s) return -1;
  switch (column & 0xffff) {
    case TIMESCHEDULE_COL_APPINDEX: {
      return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return ResourceApp().PrintTemplatePath(s->AppIndex, templateApp, b, left); });
    }
    case TIMESCHEDULE_COL_HOLIDAYINDEX: return Backup_Append(out, room, 0, "=0;");
    default: return -1;
  }
}

// Holiday lists do not travel with backups or templates (they are rebuilt from their files and
// may get other numbers): whatever the common routine wrote, the choice goes out as 0.
int schedule_BackupPrint(int index, int capacity, char* buffer, int* length) {
  // Own, which names this function, is cleared in a local copy before the common routine is given
  // the descriptor.
  ResourceTypeDesc plain = TimeSchedule_Type;
  plain.Own = {};
  int rc = ResourceType_BackupPrint(&plain, index, capacity, buffer, length);
  if (rc != 0 || !buffer || !length || *length <= 0) return rc;
  constexpr char key[] = "HolidayIndex=";
  // Only an occurrence at the start of a line counts, so a key that merely ends in "HolidayIndex="
  // is not touched. The value up to ';' is replaced by "0" by shifting the tail, terminator
  // included, and the length is recounted. For example, "HolidayIndex=12;" becomes
  // "HolidayIndex=0;". An empty value is left alone, since writing 0 would lengthen the text. Only
  // the first matching line is changed.
  for (char* at = strstr(buffer, key); at; at = strstr(at + 1, key)) {
    if (at != buffer && at[-1] != '\n') continue;
    char* value = at + sizeof key - 1;
    char* end = strchr(value, ';');
    if (!end || end == value) break;
    memmove(value + 1, end, strlen(end) + 1);
    *value = '0';
    *length = static_cast<int>(strlen(buffer));
    break;
  }
  return rc;
}

// The parent is the owning application. It fails when either reference is null, the schedule is
// missing or the application index is not valid.
int schedule_GetParent(const ResourceRef* ref, ResourceRef* parent) {
  const TimeSchedule* s = ref && parent ? TimeSchedule_Get(ref->Index) : nullptr;
  if (!s || ResourceApp().IndexStatus(s->AppIndex) != 0) return -1;
  parent->Type = RES_REF_APPLICATION;
  parent->Index = s->AppIndex;
  parent->Identifier = Application_GetIdentifier(s->AppIndex);
  return 0;
}

// Removes every schedule in 1..TIMESCHEDULE_MAX through TimeSchedule_Free.
int schedule_EraseAll() {
  return PBResourceUtil_EraseIndexInterval("TIMESCHEDULE", 1, TIMESCHEDULE_MAX, TimeSchedule_CheckIndex,
                                           TimeSchedule_Free);
}

// When an application is deleted, its schedules are gathered for deletion through
// TimeSchedule_CollectForApp.
constexpr ResourceDependant scheduleDependants[] = {
    {RES_REF_APPLICATION, TimeSchedule_CollectForApp, nullptr},
    {0, nullptr, nullptr},
};

}  // namespace

// The type's work in the application motor's second.
constexpr ResourceSecondWork schedule_PerSecond[] = {
    {.Step = ResourceSecondStep::Inputs, .Order = 1, .Run = TimeSchedule_Update},
    {},
};

// Apply and Load both drop Flags, and Load sets Name without touching the menu. The new and
// template-new verbs share schedule_PutNew, and edit and template-edit share schedule_PutEdit.
const ResourceTypeDesc TimeSchedule_Type = {
    .Keyword = "TIMESCHEDULE",
    .Columns = scheduleColumns,
    .Capacity = TIMESCHEDULE_MAX,
    .StructId = TIMESCHEDULE_STRUCT_ID,
    .Slots = {.Get = schedule_Slot, .Alloc = schedule_Alloc, .Free = TimeSchedule_Free,
              .Apply = schedule_RestoreApply, .Load = schedule_Load},
    .GetValue = schedule_GetValue,
    .PrintJson = ResourceType_PrintJson<TimeSchedule_Type>,
    .PrintFlat = ResourceType_PrintFlat<TimeSchedule_Type>,
    .Updates = scheduleUpdates,
    .BackupData = schedule_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = TIMESCHEDULE_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_TIMESCHEDULE, .TypeName = "TimeSchedule", .GetParent = schedule_GetParent,
            .ParsePath = TimeSchedule_FindByPath, .BelongsTo = TimeSchedule_BelongsToApp,
            .Dependants = scheduleDependants, .CascadeOrder = RES_CASCADE_TIMESCHEDULE},
    .MarkDelete = ResourceType_MarkDeleteBy<TimeSchedule_Get>,
    .AfterLoad = schedule_PostInit,
    .PutEdit = schedule_PutEdit,
    .PutVerify = schedule_Verify,
    .PutNew = schedule_PutNew,
    .PutDelete = schedule_PutDelete,
    .PutRestore = schedule_PutRestore,
    .PutTemplateNew = schedule_PutNew,
    .PutTemplateEdit = schedule_PutEdit,
    .Own = {.IndexStatus = TimeSchedule_CheckIndex, .BackupPrint = schedule_BackupPrint,
            .EraseAll = schedule_EraseAll},
    .ChangeLog = {.TypeName = "TimeSchedule", .ParentAppColumn = TIMESCHEDULE_COL_APPINDEX,
                  .ParentTypeName = "Application", .ParentIndexColumn = TIMESCHEDULE_COL_APPINDEX},
    .LoadAlso = scheduleLoadedFromRow,
    .PerSecond = schedule_PerSecond,
    .WriteBack = {.Run = TimeSchedule_UpdateValuesToDb, .Offset = 11, .Period = 30, .Share = 10, .Order = 6},
};
RESOURCE_TYPE_TIMED(TimeSchedule_Type);

// ---------------------------------------------------------------------------------------------
// Lookups, creation and Modbus accessors

int TimeSchedule_Init() {
  // Any schedules left from an earlier run are freed first, so TimeSchedule_Init can run again.
  // The CALENDAR identifier type is registered only the first time.
  if (Mutex_InitQuiet(&scheduleValuesMutex, 1) != 0) TVLOG_ERROR("Failed to init ValuesUpdateMutex.");
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    free(scheduleTable[i]);
    scheduleTable[i] = nullptr;
  }
  // Created recursive because TimeSchedule_IsModbusLocked holds this mutex while
  // TimeSchedule_IsModbusMapped locks it again.
  Mutex_InitQuietTyped(&scheduleTableMutex, 1, 1);
  scheduleWriteBack.Cursor = 0;
  scheduleClockOffsetMs = 0;
  if (scheduleIdentType < 0) scheduleIdentType = IdentifierType_Register("CALENDAR");
  Expr_SetKindRegistration(TIMESCHEDULE_EXPR_KIND, TimeSchedule_RegisterExprKind);
  scheduleResourceType = ParBank_RegisterResourceType(&TimeSchedule_Type);
  return scheduleResourceType;
}

int TimeSchedule_GetResourceType() { return scheduleResourceType; }
TimeSchedule** TimeSchedule_GetArray() { return scheduleTable; }

// 0 means the slot holds a struct with the schedule struct id. Any other status from
// ResourceSlot_Status is passed through.
int TimeSchedule_CheckIndex(int index) { return ResourceSlot_Status(scheduleTable, index, TIMESCHEDULE_STRUCT_ID); }

// -2 out of range, 1 empty, 0 occupied. The struct id is not checked here.
int TimeSchedule_IsFree(int index) {
  if (index < 1 || index > TIMESCHEDULE_MAX) return -2;
  return scheduleTable[index] ? 0 : 1;
}

TimeSchedule* TimeSchedule_Get(int index) {
  return TimeSchedule_CheckIndex(index) == 0 ? scheduleTable[index] : nullptr;
}

// Linear search. Identifiers are compared only among schedules of the given application, so the
// same identifier may exist in other applications. Returns -1 for a null identifier or no match;
// it never returns 0.
int TimeSchedule_FindByIdentifier(const char* identifier, int application) {
  if (!identifier) return -1;
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    const TimeSchedule* s = TimeSchedule_Get(i);
    if (s && s->AppIndex == application && strcmp(s->Identifier, identifier) == 0) return i;
  }
  return -1;
}

// 1 when ResourceApp().IsInSubtree accepts the schedule's application for the given one, else 0.
int TimeSchedule_BelongsToApp(int index, int application) {
  const TimeSchedule* s = TimeSchedule_Get(index);
  return s && ResourceApp().IsInSubtree(s->AppIndex, application) ? 1 : 0;
}

int TimeSchedule_GetHolidayIndex(int index) {
  const TimeSchedule* s = TimeSchedule_Get(index);
  return s ? s->HolidayIndex : -1;
}

// A zero NextEvalTime is never above a schedule's EvalTime, so the next per-second pass
// re-evaluates these rules instead of using their cached change time. Returns -1 for a missing
// schedule or a type outside weekly..periodically.
int TimeSchedule_MarkRulesForUpdate(int index, int type) {
  if (!TimeSchedule_Get(index) || type < SCHEDULERULE_WEEKLY || type > SCHEDULERULE_PERIODICALLY) return -1;
  for (int i = 1; i <= SCHEDULERULE_MAX; i++) {
    ScheduleRule* r = ScheduleRule_Get(i);
    if (r && r->ParentSchedule == index && r->Type == type) r->NextEvalTime = 0;
  }
  return 0;
}

// The slot is emptied under the table mutex before the struct is freed. The holiday list's file
// flags are refreshed only after the schedule has left the table.
int TimeSchedule_Free(int index) {
  int status = TimeSchedule_CheckIndex(index);
  if (status != 0) return status;
  TimeSchedule* s = scheduleTable[index];
  {
    MutexGuard lock(&scheduleTableMutex);
    scheduleTable[index] = nullptr;
  }
  int list = s->HolidayIndex;
  s->StructID = 0;
  free(s);
  if (list) Holiday_UpdateFileFlags(list);
  return 0;
}

// A given identifier is used as it is, without a uniqueness check here. Otherwise the name is
// Sched<index>, then Sched<index>_0, _1 and so on while it clashes within the application. For
// example, index 5 tries "Sched5", then "Sched5_0". After _999 the slot is freed and -1 returned.
int TimeSchedule_New(const char* identifier, int application, int kind, PutRequestItem* item) {
  int index = ResourceType_FreeSlot(&TimeSchedule_Type);
  if (!index || !schedule_Alloc(index)) {
    TVLOG_ERROR("failed to create new instance!\n");
    return -1;
  }
  scheduleTable[index]->AppIndex = application;
  char name[TIMESCHEDULE_IDENTIFIER_SIZE];
  if (identifier && *identifier) {
    snprintf(name, sizeof name, "%s", identifier);
  } else {
    snprintf(name, sizeof name, "Sched%i", index);
    for (int n = 0; TimeSchedule_FindByIdentifier(name, application) >= 0; n++) {
      if (n > 999) {
        TimeSchedule_Free(index);
        return -1;
      }
      snprintf(name, sizeof name, "Sched%i_%i", index, n);
    }
  }
  const int32_t app = application;
  // AppIndex and the chosen identifier are written as given values of the new row. If writing
  // fails, the slot is freed again.
  const ResourceGivenValue given[] = {
      {TIMESCHEDULE_COL_APPINDEX, &app, true}, {TIMESCHEDULE_COL_IDENTIFIER, name, true}, {}};
  // A new schedule takes its flags too, which the descriptor's Apply leaves alone.
  auto apply = [](int i, const PutValue* v) {
    schedule_Apply(i, v);
    return true;
  };
  if (ResourceType_WriteNew(&TimeSchedule_Type, index, item, kind, given, nullptr, apply, 0) != 0) {
    TimeSchedule_Free(index);
    return -1;
  }
  return index;
}

// The change bit is set only when the value really changes, so the write-back stores only real
// changes. An unchanged value still returns 0.
int TimeSchedule_SetActivate(int index, int value) {
  TimeSchedule* s = TimeSchedule_Get(index);
  if (!s) return -1;
  MutexGuard lock(&scheduleValuesMutex);
  if (s->Activate != value) {
    s->Activate = value;
    s->ChangeBits |= TIMESCHEDULE_CHANGE_ACTIVATE;
  }
  return 0;
}

// Passes a null pointer through to Schedule_CountModbusRef when the index is not a schedule. Pairs
// with TimeSchedule_ReleaseModbusRef.
void TimeSchedule_AddModbusRef(int index) {
  Schedule_CountModbusRef(TimeSchedule_Get(index), &scheduleTableMutex, TIMESCHEDULE_FLAG_MODBUS, true);
}

void TimeSchedule_ReleaseModbusRef(int index) {
  Schedule_CountModbusRef(TimeSchedule_Get(index), &scheduleTableMutex, TIMESCHEDULE_FLAG_MODBUS, false);
}

int TimeSchedule_IsModbusMapped(int index) {
  const TimeSchedule* s = TimeSchedule_Get(index);
  if (!s) return 0;
  MutexGuard lock(&scheduleTableMutex);
  return (s->Flags & TIMESCHEDULE_FLAG_MODBUS) ? 1 : 0;
}

// TimeSchedule_IsModbusMapped locks the same mutex again, which works only because it is
// recursive.
int TimeSchedule_IsModbusLocked(int index) {
  MutexGuard lock(&scheduleTableMutex);  // then the rule table mutex, never the other way round
  if (!TimeSchedule_Get(index)) return 0;
  return TimeSchedule_IsModbusMapped(index) || ScheduleRule_IsScheduleModbusMapped(index) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Paths and cascades

int TimeSchedule_GetPath(int index, int templateRoot, char* buffer, size_t room) {
  const TimeSchedule* s = TimeSchedule_Get(index);
  if (!s || !buffer) return -1;
  return ResourcePath_AppendStep(buffer, room, ResourceApp().PrintTemplatePath(s->AppIndex, templateRoot, buffer, room),
                                 "TIMESCHEDULE", s->Identifier);
}

// Advances the cursor past the application path and the TIMESCHEDULE step. Application indices
// below 2 are rejected.
int TimeSchedule_FindByPath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  int app = ResourceApp().ResolveTemplatePath(cursor);
  if (app < 2) return -1;
  std::string identifier;
  if (!ResourcePath_ReadStep(cursor, "TIMESCHEDULE", &identifier)) return -1;
  return TimeSchedule_FindByIdentifier(identifier.c_str(), app);
}

int TimeSchedule_ParseQuotedPath(Tokenizer* tok) {
  auto* text = static_cast<char*>(PBReqCommon_Alloc(PBREQPUT_TEXT_SIZE));
  if (!text || !PBReqCommon_ParseString(tok, text, PBREQPUT_TEXT_SIZE) || !*text) return -1;
  const char* cursor = text;
  int index = TimeSchedule_FindByPath(&cursor);
  // The path must use up the whole string: trailing text makes the result -1.
  return index > 0 && *cursor == '\0' ? index : -1;
}

// Marks for deletion only schedules whose AppIndex equals exactly the given application, through
// their DeleteMark field.
int TimeSchedule_CollectForApp(int application, PutRequestItem** chain) {
  return ResourceType_ChainDeleteEach(&TimeSchedule_Type, 1, TIMESCHEDULE_MAX, chain, [&](int i) -> int32_t* {
    TimeSchedule* s = TimeSchedule_Get(i);
    return s && s->AppIndex == application ? &s->DeleteMark : nullptr;
  });
}

int TimeSchedule_UpdateValuesToDb(int budgetMs) { return PBDBHandler_WriteBack(&scheduleWriteBack, budgetMs); }

void TimeSchedule_Shutdown() {
  sqlite3_finalize(scheduleWriteStmt);
  scheduleWriteStmt = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Per-second evaluation
//
// One routine serves the real pass (mode 0) and the look-ahead passes (mode 1). The real pass
// brings every active rule up to the tick's second and publishes each schedule's state; a
// schedule whose script reads its time left then steps from change point to change point of its
// rules until its combined state really changes. Rules keep a copy of their real state, which is
// put back after the look-ahead.

void TimeSchedule_SetTickSource(time_t (*source)()) { scheduleTickSource = source; }
void TimeSchedule_ResetClockOffset() { scheduleClockOffsetMs = 0; }

// After a clock jump, every schedule's pending time is zeroed. Every rule loses its status and
// cached change time, so all rules are evaluated afresh. The clock offset is then measured again.
void TimeSchedule_Update() {
  if (TimeUtil_ClockJumped(scheduleClockOffsetMs) != 0) {
    for (int i = 1; i <= TIMESCHEDULE_MAX; i++)
      if (TimeSchedule* s = TimeSchedule_Get(i)) s->EvalTime = 0;
    for (int i = 1; i <= SCHEDULERULE_MAX; i++) {
      if (ScheduleRule* r = ScheduleRule_Get(i)) {
        r->Status = 0;
        r->TimeLeft = SCHEDULE_NEVER;
        r->NextEvalTime = 0;
      }
    }
    TimeUtil_RealtimeOffsetMs(&scheduleClockOffsetMs);
  }
  TimeSchedule_UpdateAll(scheduleTickSource ? scheduleTickSource() : TimeUtil_WallSeconds());
}

// Each second: reset published states and step counts, then run one real pass at t. After that,
// drop every schedule not both declared and read with TIMELEFT. Look-ahead passes follow until no
// schedule has a pending time, and finally the rules touched by look-ahead get their real state
// back.
void TimeSchedule_UpdateAll(time_t t) {
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    TimeSchedule* s = TimeSchedule_Get(i);
    if (!s) continue;
    // An inactive schedule never has Status set by the real pass, so it publishes 0.
    s->Status = 0;
    s->LookAheadSteps = 0;
    // Time is kept as int32_t seconds.
    if (s->EvalTime == 0) s->EvalTime = static_cast<int32_t>(t);
  }
  TimeSchedule_SubUpdateByTimestamp(0, t);
  // Only a schedule declared by a script and read there with TIMELEFT keeps its pending time for
  // look-ahead. All others publish SCHEDULE_NEVER as time left.
  constexpr int32_t both = TIMESCHEDULE_FLAG_DECLARED | TIMESCHEDULE_FLAG_TIMELEFT;
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    TimeSchedule* s = TimeSchedule_Get(i);
    if (s && (s->Flags & both) != both) {
      s->TimeLeft = SCHEDULE_NEVER;
      s->EvalTime = 0;
    }
  }
  // Each pass advances every schedule still pending, so later indices may already be finished when
  // their turn comes. The step cap ends every schedule within a bounded number of passes.
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    while (TimeSchedule* s = TimeSchedule_Get(i)) {
      if (s->EvalTime == 0) break;
      TimeSchedule_SubUpdateByTimestamp(1, t);
    }
  }
  // Only rules evaluated during a look-ahead pass were moved off the real time. Their state from
  // the real pass is put back so the next second starts from it.
  for (int i = 1; i <= SCHEDULERULE_MAX; i++) {
    ScheduleRule* r = ScheduleRule_Get(i);
    if (!r || r->LookAheadUsed != 1) continue;
    r->Status = r->SavedStatus;
    r->TimeLeft = r->SavedTimeLeft;
    r->EvalResult = r->SavedEvalResult;
    r->NextEvalTime = r->SavedNextEvalTime;
  }
}

// Mode 0 is the real pass at each schedule's EvalTime; mode 1 is a look-ahead step. Only schedules
// with a nonzero EvalTime take part, and their working fields are reset first.
void TimeSchedule_SubUpdateByTimestamp(int mode, time_t now) {
  if (mode == 0) memset(ruleDone, 0, sizeof ruleDone);
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    TimeSchedule* s = TimeSchedule_Get(i);
    if (!s || s->EvalTime == 0) continue;
    s->WorkStatus = 0;
    s->TimeLeft = SCHEDULE_NEVER;
    s->OffRuleInside = 0;
  }
  for (int i = 1; i <= SCHEDULERULE_MAX; i++) {
    if (ruleDone[i]) continue;
    ScheduleRule* r = ScheduleRule_Get(i);
    if (!r) {
      ruleDone[i] = 1;
      continue;
    }
    // Zeroed here and set again below when the schedule has taken at least one step. In the real
    // pass no schedule has stepped yet, so only look-ahead passes mark rules.
    r->LookAheadUsed = 0;
    if (r->Activate == 0) {
      r->TimeLeft = SCHEDULE_NEVER;
      r->Status = 0;
      ruleDone[i] = 1;
      continue;
    }
    TimeSchedule* s = TimeSchedule_Get(r->ParentSchedule);
    if (!s) {
      ruleDone[i] = 1;
      TVLOG_ERROR("ScheduleRule (%i) is pointing on non-existing TimeSchedule (%i)", i, r->ParentSchedule);
      continue;
    }
    if (s->LookAheadSteps != 0) r->LookAheadUsed = 1;
    if (s->EvalTime == 0) {
      ruleDone[i] = 1;
      continue;
    }
    int32_t at = s->EvalTime;
    // A rule is evaluated only once its cached change time is reached. Its evaluation sees the
    // schedule's EvalTime through Calendar_SetTime. The next change time is at + TimeLeft + 1,
    // summed in 64 bits.
    if (r->NextEvalTime <= at) {
      Calendar_SetTime(at);
      ScheduleRule_UpdateByIndex(i);
      r->NextEvalTime = r->TimeLeft == SCHEDULE_NEVER ? SCHEDULE_NEVER
                                                      : static_cast<int32_t>(int64_t{at} + r->TimeLeft + 1);
    }
    // The time left is recomputed from the cached change time. For example, NextEvalTime 1060
    // gives 59 at 1000 and 58 at 1001, without another evaluation.
    r->TimeLeft = r->NextEvalTime == SCHEDULE_NEVER ? SCHEDULE_NEVER : r->NextEvalTime - at - 1;
    // Only the real pass saves the rule's state, so restoring it after look-ahead returns the rule
    // to the tick's second.
    if (mode == 0) {
      r->SavedStatus = r->Status;
      r->SavedTimeLeft = r->TimeLeft;
      r->SavedEvalResult = r->EvalResult;
      r->SavedNextEvalTime = r->NextEvalTime;
    }
    // Rules with a nonzero EvalResult add nothing to their schedule's state or time left.
    if (r->EvalResult == 0) {
      // Compared as unsigned, so a negative time left counts as larger than any non-negative one.
      // Only an active schedule takes the smallest time left of its rules.
      if (s->Activate != 0 && static_cast<uint32_t>(r->TimeLeft) < static_cast<uint32_t>(s->TimeLeft))
        s->TimeLeft = r->TimeLeft;
      if (r->ActiveState == 1 && r->Status == 1) s->WorkStatus |= 1;
      // A rule with ActiveState 0 and Status 0 forces the schedule's state to 0 below, whatever
      // its other rules say.
      if (r->ActiveState == 0 && r->Status == 0) s->OffRuleInside |= 1;
    }
  }
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    TimeSchedule* s = TimeSchedule_Get(i);
    if (!s || s->EvalTime == 0) continue;
    // No rule has a coming change, so the schedule has nothing more to evaluate this second.
    if (s->TimeLeft == SCHEDULE_NEVER) {
      s->EvalTime = 0;
      continue;
    }
    if (++s->LookAheadSteps > timeSchedule_MaxLookAhead) {
      s->TimeLeft = SCHEDULE_NEVER;
      s->EvalTime = 0;
      continue;
    }
    if (s->OffRuleInside) s->WorkStatus = 0;
    // In look-ahead, an unchanged state moves the schedule on to its next change point. A changed
    // state ends the search, and the time left is counted from the tick. For example, with now
    // 1000 and the real pass finding 59 seconds, EvalTime is 1060. If the state differs there,
    // TimeLeft is 1060-1000-1 = 59.
    if (mode == 1) {
      if (s->WorkStatus == s->Status) {
        s->EvalTime += s->TimeLeft + 1;
      } else {
        s->TimeLeft = static_cast<int32_t>(s->EvalTime - now - 1);
        s->EvalTime = 0;
      }
    } else if (s->Activate != 0) {
      s->Status = s->WorkStatus;
      s->EvalTime += s->TimeLeft + 1;
    } else {
      s->EvalTime = 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Script binding

namespace {

// Index is the scheduleTable slot named by the script identifier.
struct ScheduleExpr : Expr {
  int32_t Form;  // 0 the published state, 1 its time left
  int32_t Index;
};

// Accepts "name", "name.TIMELEFT" and "TIMELEFT(name)". The name must be a scope identifier of the
// CALENDAR type. TIMELEFT without "(" sets tokenizer error 1, while a name of another type is
// rejected without an error.
Expr* schedule_ExprParse(Tokenizer* tok, Scope* scope, int, int) {
  int kind, type, index, v2, v3;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!t) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  int form = 0;
  if (strcmp(t, "TIMELEFT") == 0) {
    t = Tokenizer_PeekToken(tok, &kind);
    if (!t || strcmp(t, "(") != 0) {
      Tokenizer_Reject(tok);
      Tokenizer_SetError(tok, 1);
      return nullptr;
    }
    form = 1;
    t = Tokenizer_PeekToken(tok, &kind);
  }
  if (!t || !Scope_FindIdentifier(scope, t, &type, &index, &v2, &v3) || type != scheduleIdentType) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  char name[TIMESCHEDULE_IDENTIFIER_SIZE];
  // Copy of the token, truncated to the identifier size, used in the error text.
  snprintf(name, sizeof name, "%s", t);
  if (!TimeSchedule_Get(index)) {
    Tokenizer_Reject(tok);
    ParserPrint_Error(tok, name, "TimeSchedule does not exist.");
    return nullptr;
  }
  Tokenizer_Accept(tok);
  if (form == 1) {
    if (!Accept_Keyword(tok, ")")) return nullptr;
  } else {
    t = Tokenizer_PeekToken(tok, &kind);
    if (t && strcmp(t, ".") == 0) {
      Tokenizer_Accept(tok);
      if (!Accept_Keyword(tok, "TIMELEFT")) return nullptr;
      form = 1;
    } else {
      Tokenizer_Reject(tok);
    }
  }
  // Reading time left turns on look-ahead for this schedule in each second's update.
  if (form == 1) scheduleTable[index]->Flags |= TIMESCHEDULE_FLAG_TIMELEFT;
  auto* n = static_cast<ScheduleExpr*>(ParserPrint_Alloc(tok, sizeof(ScheduleExpr)));
  if (!n) return nullptr;
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = scheduleExprKind;
  n->Form = form;
  n->Index = index;
  return n;
}

double schedule_ExprInterpret(Expr* e) {
  auto* n = Script_ExprNode<ScheduleExpr>(e, scheduleExprKind, "TimeSchedule_ScriptExprVal_Interpret");
  if (!n) return 0;
  const TimeSchedule* s = TimeSchedule_Get(n->Index);
  if (!s) {
    Script_InternalError("Internal error in TimeSchedule_ScriptExprVal_Interpret: Schedule error!");
    return 0;
  }
  // The value goes through uint32_t, so a negative time left would come out as a large positive
  // number; for example, -1 becomes 4294967295.
  return static_cast<double>(static_cast<uint32_t>(n->Form == 1 ? s->TimeLeft : s->Status));
}

int schedule_ExprDestroy(Expr* e) { return Script_DestroyExpr<ScheduleExpr>(e, scheduleExprKind, "TimeSchedule_ExprVal_Destroy"); }

int schedule_ExprSize(Expr* e) { return Script_ExprSize<ScheduleExpr>(e, scheduleExprKind, "TimeSchedule_ExprVal_Size"); }

}  // namespace

// The four callbacks share the kind kept in scheduleExprKind, so nodes built by the parser pass
// the checks in the others.
int TimeSchedule_RegisterExprKind() {
  scheduleExprKind =
      Expr_RegisterKind(schedule_ExprDestroy, schedule_ExprParse, schedule_ExprInterpret, schedule_ExprSize);
  return scheduleExprKind;
}

// Handles one name in a CALENDARS declaration. An existing schedule of the application is reused;
// otherwise one is created when create is set. The name is then bound in the scope as a CALENDAR
// identifier. Declaring clears TIMELEFT, which only later TIMELEFT reads set again. The flags are
// updated before the ';' check, and the result is 1 only when ';' follows.
int TimeSchedule_Script(Tokenizer* tok, Scope* scope, int application, int create) {
  if (!tok || !scope) return 0;
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return 0;
  char name[TIMESCHEDULE_IDENTIFIER_SIZE];
  snprintf(name, sizeof name, "%s", token);
  int index = TimeSchedule_FindByIdentifier(name, application);
  if (index < 0) {
    if (!create) return 0;
    index = TimeSchedule_New(name, application, PB_ALLOC_HEAP, nullptr);
    if (index < 0) {
      printf("TimeSchedule_Script: Failed to create TimeSchedule.\n");
      return 0;
    }
  }
  if (!Scope_AddIdentifier(scope, name, scheduleIdentType, index, 0, 0)) return 0;
  scheduleTable[index]->Flags = (scheduleTable[index]->Flags | TIMESCHEDULE_FLAG_DECLARED) & ~TIMESCHEDULE_FLAG_TIMELEFT;
  return Accept_Keyword(tok, ";") ? 1 : 0;
}

// Clears only the declared flag on schedules of exactly this application. TIMELEFT is left as it
// is here; TimeSchedule_Script clears it when it declares a schedule.
void TimeSchedule_ResetDeclaredFlags(int application) {
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    TimeSchedule* s = TimeSchedule_Get(i);
    if (s && s->AppIndex == application) s->Flags &= ~TIMESCHEDULE_FLAG_DECLARED;
  }
}
