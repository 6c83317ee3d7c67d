// The LOGVIEWRCPT resource type: one row per log view and recipient, with how far the log has
// been mailed to that recipient and the mail that currently carries the next extract to it.
// The stored times are written back by the application motor in small timed transactions.
#include <sqlite3.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BackupRestoreState.h"
#include "BackupText.h"
#include "LogView.h"
#include "LogViewShared.h"
#include "Log.h"
#include "PBReqCommon.h"
#include "Recipient.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "TimeUtil.h"
#include "Tokenizer.h"

namespace {

// Indexed 1 to LOGVIEWRCPT_MAX, with slot 0 never used, so the array holds one entry more than the
// capacity. A null slot is a free row.
LogViewRcpt* logViewRcpt_Slots[LOGVIEWRCPT_MAX + 1];
int logViewRcpt_TypeNumber = -1;
// Slot where the next write-back pass starts. It persists between passes, so a pass cut short by
// its budget resumes at the next unvisited slot rather than at slot 1.
int logViewRcpt_Cursor = 1;
// Prepared once per parameter database. While it is null, the write-back returns 0 without
// touching any row.
sqlite3_stmt* logViewRcpt_Update = nullptr;

// Bit of ChangeFlags meaning the row's regular LastSent or LogUntil differ from what the table
// holds.
constexpr int32_t LOGVIEWRCPT_CHANGED = 0x1;
// Set after a first failed write. A second failure clears all flags, so the row is given up rather
// than retried on every pass.
constexpr int32_t LOGVIEWRCPT_WRITE_FAILED = 0x80;

// Version 1 drops and recreates the table, and the entry with version 0 ends the list. Only the
// regular mail's LastSent and LogUntil are stored; the test state and the pending lists never
// reach the table.
const TableUpdateStep logViewRcpt_Updates[] = {
    {1,
     "DROP TABLE IF EXISTS LOGVIEWRCPT;CREATE TABLE LOGVIEWRCPT ('i' INTEGER PRIMARY KEY, 'ParentIndex' INTEGER, "
     "'ParentRcpt'  INTEGER, 'LastSent'    INTEGER, 'LogUntil'    INTEGER, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

LogViewRcpt* logViewRcpt_Get(int index) {
  return static_cast<LogViewRcpt*>(ResourceType_Object(&LogViewRcpt_Type, index));
}

void* logViewRcpt_Slot(int index) { return logViewRcpt_Slots[index]; }

void* logViewRcpt_Alloc(int index) { return ResourceSlot_New(logViewRcpt_Slots, index, LOGVIEWRCPT_STRUCT_ID); }

// Only stored columns are applied. LastSent and LogUntil load into the regular mail state, and any
// other column id, i and WAccess included, is ignored.
void logViewRcpt_Apply(int index, const PutValue* v) {
  LogViewRcpt* r = logViewRcpt_Get(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case LOGVIEWRCPT_COL_PARENTINDEX: r->ParentIndex = v->Value.Int; break;
    case LOGVIEWRCPT_COL_PARENTRCPT: r->ParentRcpt = v->Value.Int; break;
    case LOGVIEWRCPT_COL_LASTSENT: r->Mail[LOGVIEW_MAIL_REGULAR].LastSent = v->Value.Int; break;
    case LOGVIEWRCPT_COL_LOGUNTIL: r->Mail[LOGVIEW_MAIL_REGULAR].LogUntil = v->Value.Int; break;
    case LOGVIEWRCPT_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// Any statement from an earlier call is finalized before a new one is prepared, so calling this
// again leaves no old statement open. Without a parameter database the statement stays null.
void logViewRcpt_InitPrepStatement() {
  if (logViewRcpt_Update) {
    int rc = sqlite3_finalize(logViewRcpt_Update);
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
    logViewRcpt_Update = nullptr;
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return;
  int rc = sqlite3_prepare_v2(db, "UPDATE LOGVIEWRCPT SET LastSent = ?1, LogUntil = ?2 WHERE i = ?3", -1,
                              &logViewRcpt_Update, nullptr);
  if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
}

// "=" and an integer, or while a template restore runs a quoted recipient reference; then ";".
// A reference to an address that no recipient has refuses the row.
int logViewRcpt_ResolveRecipient(const char* text, PutValue*) {
  // The parser gets a copy of the text bounded to PBREQPUT_TEXT_SIZE, not the text itself.
  char copy[PBREQPUT_TEXT_SIZE];
  snprintf(copy, sizeof copy, "%s", text);
  // An index of 1 or more is a resolved recipient; anything lower falls through to the log message
  // and -1.
  int index = Recipient_TemplateParseResIndex(copy);
  if (index >= 1) return index;
  // Used only for the log message: the part after the first '(' with one trailing ')' dropped, so
  // "ref(name)" logs name. Without a '(' the logged address is empty.
  const char* open = strchr(text, '(');
  std::string address = open ? std::string(open + 1) : std::string();
  if (!address.empty() && address.back() == ')') address.pop_back();
  TVLOG_INFO("Restoring template: The recipiant address '%s' does not exist, this resource is ignored!",
             address.c_str());
  return -1;
}

// The ParentRcpt column's parser, named in its column definition below.
int logViewRcpt_ParseRecipient(Tokenizer* tok, PutValue* v) {
  return LogView_ParseIndexValue(tok, v, logViewRcpt_ResolveRecipient);
}

int logViewRcpt_Verify(PutRequestItem* item, int* code) {
  auto fail = [&](int c) { return LogView_Result(item, code, c); };
  if (!item) return fail(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  if (auto decided = LogView_VerifyVerb(verb)) return fail(*decided);
  if (!item->Values) return fail(PB_RESULT_FAILED);
  // The row index is chosen when the row is inserted and cannot be given by a request.
  if (ResourceType_HasValue(item, LOGVIEWRCPT_COL_I)) return fail(PB_RESULT_VALUES);
  // WAccess is computed on reading and Cnt is only a count, so neither can be set.
  if (ResourceType_HasValue(item, LOGVIEWRCPT_COL_WACCESS) || ResourceType_HasValue(item, LOGVIEWRCPT_COL_CNT))
    return fail(PB_RESULT_NOT_WRITABLE);
  if (PBResourceUtil_VerifyAccessLevel(item, LOGVIEWRCPT_COL_ACCESSLEVEL, code) != 0) return fail(*code);
  bool parents = ResourceType_HasValue(item, LOGVIEWRCPT_COL_PARENTINDEX) &&
                 ResourceType_HasValue(item, LOGVIEWRCPT_COL_PARENTRCPT);
  bool anyParent = ResourceType_HasValue(item, LOGVIEWRCPT_COL_PARENTINDEX) ||
                   ResourceType_HasValue(item, LOGVIEWRCPT_COL_PARENTRCPT);
  // A new, restored or template row needs both its log view and its recipient. An edit may name
  // neither, so a row's parents never change once it exists.
  if ((verb == PB_VERB_NEW || verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW) && !parents)
    return fail(PB_RESULT_MISSING);
  if (verb == PB_VERB_EDIT && anyParent) return fail(PB_RESULT_NOT_WRITABLE);
  return fail(PB_RESULT_OK);
}

int logViewRcpt_New(PutRequestItem* item, int* code) {
  auto done = [&](int c) { return LogView_Result(item, code, c); };
  // LastSent and LogUntil are kept by the mail scheduling alone, so a request cannot set them,
  // even on a new row.
  if (ResourceType_HasValue(item, LOGVIEWRCPT_COL_LASTSENT) || ResourceType_HasValue(item, LOGVIEWRCPT_COL_LOGUNTIL))
    return done(PB_RESULT_NOT_WRITABLE);
  const PutValue* rcpt = ResourceType_FindValue(item, LOGVIEWRCPT_COL_PARENTRCPT);
  // In a template insert, a recipient index whose status is not 0 makes this row be skipped with
  // result 0 instead of inserted or refused.
  if (item->Verb == PB_VERB_TEMPLATE_NEW && rcpt && Recipient_IndexStatus(rcpt->Value.Int) != 0) return done(0);
  if (!rcpt || !ResourceType_HasValue(item, LOGVIEWRCPT_COL_PARENTINDEX)) return done(PB_RESULT_MISSING);
  return done(LogView_InsertRow(LogViewRcpt_Type, item));
}

// Rows are never edited: both edit and template edit end here as not writable.
int logViewRcpt_Edit(PutRequestItem* item, int* code) {
  *code = item->ResultCode = PB_RESULT_NOT_WRITABLE;
  return -1;
}

int logViewRcpt_Delete(PutRequestItem* item, int* code) {
  return LogView_ExecDelete(LogViewRcpt_Type, item, code, nullptr, -1);
}

int logViewRcpt_Restore(PutRequestItem* item, int* code) {
  return LogView_ExecRestore(LogViewRcpt_Type, item, code, nullptr);
}

// scratch is static, so the pointer returned for i or WAccess is good only until the next call.
// The other columns point straight into the row.
const void* logViewRcpt_GetValue(int index, int column, int* status) {
  static int32_t scratch;
  if (!LogView_ValueSlot(index, LOGVIEWRCPT_MAX, status)) return nullptr;
  const LogViewRcpt* r = logViewRcpt_Get(index);
  if (!r) return nullptr;
  switch (column) {
    case LOGVIEWRCPT_COL_I: scratch = index; return &scratch;
    case LOGVIEWRCPT_COL_PARENTINDEX: return &r->ParentIndex;
    case LOGVIEWRCPT_COL_PARENTRCPT: return &r->ParentRcpt;
    case LOGVIEWRCPT_COL_LASTSENT: return &r->Mail[LOGVIEW_MAIL_REGULAR].LastSent;
    case LOGVIEWRCPT_COL_LOGUNTIL: return &r->Mail[LOGVIEW_MAIL_REGULAR].LogUntil;
    case LOGVIEWRCPT_COL_ACCESSLEVEL: return &r->AccessLevel;
    case LOGVIEWRCPT_COL_WACCESS: scratch = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &scratch;
    default: return nullptr;
  }
}

// id is the low 16 bits of column. Only reference columns are printed: the parent view as its
// path, the recipient as its template reference. Any other column returns -1 with out left empty.
int logViewRcpt_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  const int id = static_cast<int>(column & 0xffff);
  const LogViewRcpt* r = logViewRcpt_Get(rowIndex);
  out[0] = '\0';
  if (!r || !(column & PB_COLFLAG_REFERENCE)) return -1;
  if (id == LOGVIEWRCPT_COL_PARENTINDEX)
    return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return LogView_GetPathString(r->ParentIndex, templateApp, b, left); });
  if (id == LOGVIEWRCPT_COL_PARENTRCPT)
    return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return Recipient_PrintTemplateRef(r->ParentRcpt, b, left); });
  return -1;
}

// While a template restore runs, no statement is prepared, and the write-back returns 0 as long as
// it stays unprepared.
int logViewRcpt_PostInit() {
  if (!System_IsTemplateRestoreRunning()) logViewRcpt_InitPrepStatement();
  return 0;
}

// A row belongs to an application through its parent log view.
int logViewRcpt_Membership(int index, int appIndex) {
  const LogViewRcpt* r = logViewRcpt_Get(index);
  return r ? LogView_BelongsToApplication(r->ParentIndex, appIndex) : 0;
}

// Deleting a log view or a recipient chains the deletion of every row that points to it.
const ResourceDependant logViewRcpt_Dependants[] = {
    {RES_REF_LOGVIEW, LogViewRcpt_DeleteForLogView, nullptr},
    {RES_REF_RECIPIENT, LogViewRcpt_DeleteForRecipient, nullptr},
    {0, nullptr, nullptr},
};

// Backup flag carried by every column below.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;

}  // namespace

// i comes from the slot, WAccess is kept in memory only, and Cnt is not stored at all.
const ColumnDef LogViewRcpt_Columns[] = {
    PB_Column(LOGVIEWRCPT_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEWRCPT_COL_PARENTINDEX, "ParentIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH,
              PB_DefaultInt(0), PB_COLFLAG_REFERENCE | A, nullptr, LogView_ParseParentIndex),
    PB_Column(LOGVIEWRCPT_COL_PARENTRCPT, "ParentRcpt", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | A, nullptr, logViewRcpt_ParseRecipient),
    PB_Column(LOGVIEWRCPT_COL_LASTSENT, "LastSent", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEWRCPT_COL_LOGUNTIL, "LogUntil", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEWRCPT_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(50), A),
    PB_Column(LOGVIEWRCPT_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(LOGVIEWRCPT_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc LogViewRcpt_Type;
const ResourceTypeDesc LogViewRcpt_Type = {
    .Keyword = "LOGVIEWRCPT",
    .Columns = LogViewRcpt_Columns,
    .Capacity = LOGVIEWRCPT_MAX,
    .StructId = LOGVIEWRCPT_STRUCT_ID,
    .Slots = {.Get = logViewRcpt_Slot, .Alloc = logViewRcpt_Alloc, .Free = LogViewRcpt_Free,
              .Apply = logViewRcpt_Apply},
    .GetValue = logViewRcpt_GetValue,
    .PrintJson = ResourceType_PrintJson<LogViewRcpt_Type>,
    .PrintFlat = ResourceType_PrintFlat<LogViewRcpt_Type>,
    .Updates = logViewRcpt_Updates,
    .BackupData = logViewRcpt_BackupData,
    .Access = LOGVIEW_ACCESS,
    .AccessLevelColumn = LOGVIEWRCPT_COL_ACCESSLEVEL,
    .Ref = {.RefType = 0,
            .TypeName = "LogViewRcpt",
            .GetParent = nullptr,
            .ParsePath = nullptr,
            .BelongsTo = logViewRcpt_Membership,
            .Dependants = logViewRcpt_Dependants,
            .CascadeOrder = RES_CASCADE_LOGVIEWRCPT},
    .MarkDelete = ResourceType_MarkDeleteBy<logViewRcpt_Get>,
    .AfterLoad = logViewRcpt_PostInit,
    .PutEdit = logViewRcpt_Edit,
    .PutVerify = logViewRcpt_Verify,
    .PutNew = logViewRcpt_New,
    .PutDelete = logViewRcpt_Delete,
    .PutRestore = logViewRcpt_Restore,
    .PutTemplateNew = logViewRcpt_New,
    .PutTemplateEdit = logViewRcpt_Edit,
    .WriteBack = {.Run = LogViewRcpt_UpdateValuesToDb, .Offset = 5, .Period = 30, .Share = 10, .Order = 4},
};
RESOURCE_TYPE_TIMED(LogViewRcpt_Type);

// Frees every slot, pending mails included, resets the write-back cursor and drops the statement
// before registering. Returns the type number the registration gives.
int LogViewRcpt_Init() {
  for (int i = 1; i <= LOGVIEWRCPT_MAX; i++) LogViewRcpt_Free(i);
  logViewRcpt_Cursor = 1;
  if (logViewRcpt_Update) {
    sqlite3_finalize(logViewRcpt_Update);
    logViewRcpt_Update = nullptr;
  }
  logViewRcpt_TypeNumber = ParBank_RegisterResourceType(&LogViewRcpt_Type);
  return logViewRcpt_TypeNumber;
}

int LogViewRcpt_GetTypeNumber() { return logViewRcpt_TypeNumber; }
LogViewRcpt** LogViewRcpt_GetTable() { return logViewRcpt_Slots; }
int LogViewRcpt_IndexStatus(int index) { return ResourceType_IndexStatus(&LogViewRcpt_Type, index); }

void LogViewRcpt_Shutdown() {
  if (logViewRcpt_Update) sqlite3_finalize(logViewRcpt_Update);
  logViewRcpt_Update = nullptr;
}

// A pending mail is released only by the last row that holds it in that state.
int LogViewRcpt_Free(int index) {
  // Only a slot reporting status 0 is released; any other status is returned without touching the
  // slot.
  int status = LogViewRcpt_IndexStatus(index);
  if (status != 0) return status;
  LogViewRcpt* r = logViewRcpt_Slots[index];
  // Each mail kind is checked on its own: a list is freed only when no other row holds the same
  // pointer in the same kind. With three rows sharing one regular list, freeing two leaves it, and
  // freeing the third calls FreeMailList. With the hook unset, no list is freed here.
  for (int k = 0; k < 2; k++) {
    LogMailList* list = r->Mail[k].Pending;
    if (!list) continue;
    bool shared = false;
    for (int i = 1; i <= LOGVIEWRCPT_MAX && !shared; i++) {
      const LogViewRcpt* o = i == index ? nullptr : logViewRcpt_Get(i);
      shared = o && o->Mail[k].Pending == list;
    }
    if (!shared && LogView_MailHooks.FreeMailList) LogView_MailHooks.FreeMailList(list);
  }
  r->StructID = 0;
  free(r);
  logViewRcpt_Slots[index] = nullptr;
  return 0;
}

// Moves rows of logView from oldPending to newPending, but only those whose ParentRcpt is in
// recipients, ended by 0. With recipients {4, 7, 0} and rows for recipients 4, 5 and 7 all on
// oldPending, rows 4 and 7 get newPending and row 5 keeps oldPending.
void LogViewRcpt_UpdateMailState(int startSlot, int logView, int state, const int32_t* recipients,
                                 LogMailList* oldPending, LogMailList* newPending, int32_t lastSent,
                                 int32_t logUntil, int32_t pendingUntil) {
  // state picks Mail[0] or Mail[1]; any other value, or a null recipient list, changes nothing.
  if (state < 0 || state > 1 || !recipients) return;
  for (int i = startSlot < 1 ? 1 : startSlot; i <= LOGVIEWRCPT_MAX; i++) {
    LogViewRcpt* r = logViewRcpt_Get(i);
    if (!r || r->ParentIndex != logView || r->Mail[state].Pending != oldPending) continue;
    bool listed = false;
    for (const int32_t* p = recipients; *p && !listed; p++) listed = *p == r->ParentRcpt;
    if (!listed) continue;
    LogViewRcptMailState& m = r->Mail[state];
    m.Pending = newPending;
    // A zero argument leaves the field as it is, so these arguments can never reset a time to 0.
    if (lastSent) m.LastSent = lastSent;
    if (logUntil) m.LogUntil = logUntil;
    if (pendingUntil) m.PendingUntil = pendingUntil;
    // Only the regular state is stored, so only its time changes mark the row. Assigning rather
    // than or-ing also drops a first-failure mark, giving the row two fresh tries.
    if (state == LOGVIEW_MAIL_REGULAR && (lastSent || logUntil)) r->ChangeFlags = LOGVIEWRCPT_CHANGED;
  }
}

// Counts rows with any flag, rows marked after one failed write included.
int LogViewRcpt_ChangedCount() {
  int n = 0;
  for (int i = 1; i <= LOGVIEWRCPT_MAX; i++) {
    const LogViewRcpt* r = logViewRcpt_Get(i);
    n += r && r->ChangeFlags ? 1 : 0;
  }
  return n;
}

// Every changed row is written within the budget, starting where the last pass stopped and
// wrapping round once, so a pass that breaks on time loses no row: its rows stay marked until
// they are written (or given up after a second failure).
int LogViewRcpt_UpdateValuesToDb(int budgetMs) {
  if (budgetMs < 0) {
    TVLOG_INFO("time to run is to small. MillisToRun=%lld ms", static_cast<long long>(budgetMs));
    return 0;
  }
  // Returns before opening a transaction when no row is marked.
  if (LogViewRcpt_ChangedCount() == 0) return 0;
  const int64_t start = TimeUtil_MonotonicMs();
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db || !logViewRcpt_Update) return 0;
  if (DBInterf_Exec(db, "BEGIN TRANSACTION") != SQLITE_OK) return 0;
  if (logViewRcpt_Cursor < 1 || logViewRcpt_Cursor > LOGVIEWRCPT_MAX) logViewRcpt_Cursor = 1;
  int written = 0, errors = 0;
  std::vector<int> writtenRows;
  // Visits each slot at most once per pass, starting at the cursor: with the cursor at 4095 the
  // order is 4095, 4096, 1, 2 and onward.
  for (int step = 0; step < LOGVIEWRCPT_MAX; step++) {
    const int i = logViewRcpt_Cursor;
    // The cursor advances before the row is handled, so the next pass begins after the last slot
    // looked at, even when this one breaks on time.
    logViewRcpt_Cursor = i >= LOGVIEWRCPT_MAX ? 1 : i + 1;
    LogViewRcpt* r = logViewRcpt_Get(i);
    if (r && r->ChangeFlags) {
      sqlite3_stmt* st = logViewRcpt_Update;
      bool ok = sqlite3_reset(st) == SQLITE_OK && sqlite3_bind_int(st, 1, r->Mail[0].LastSent) == SQLITE_OK &&
                sqlite3_bind_int(st, 2, r->Mail[0].LogUntil) == SQLITE_OK && sqlite3_bind_int(st, 3, i) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_DONE;
      if (ok) {
        written++;
        writtenRows.push_back(i);
        r->ChangeFlags = 0;
      } else {
        errors++;
        // First failure: flags 0x1 become 0x81 and the row is tried again next pass. A second
        // failure sets 0 and gives the row up.
        r->ChangeFlags = (r->ChangeFlags & LOGVIEWRCPT_WRITE_FAILED) ? 0 : (r->ChangeFlags | LOGVIEWRCPT_WRITE_FAILED);
      }
      sqlite3_reset(st);
    }
    // Checked after every slot, empty or not, so a budget of 0 stops after the first slot.
    if (TimeUtil_MonotonicMs() - start >= budgetMs) {
      TVLOG_DEBUG("BREAK ON TIME");
      break;
    }
  }
  if (DBInterf_Exec(db, "COMMIT") != SQLITE_OK) {
    DBInterf_Exec(db, "ROLLBACK");
    TVLOG_WARN("Made a ROLLBACK!");
    // Nothing of this pass reached the table: every row written in it is marked again.
    for (int i : writtenRows)
      if (LogViewRcpt* r = logViewRcpt_Get(i)) r->ChangeFlags |= LOGVIEWRCPT_CHANGED;
    written = 0;
  }
  if (errors) TVLOG_ERROR("update errors %i!", errors);
  // Number of rows committed: 0 after a rollback or when nothing was written.
  return written;
}

// The predicate selects the rows whose parent is the deleted log view; the one below selects by
// recipient in the same way.
int LogViewRcpt_DeleteForLogView(int logView, PutRequestItem** chain) {
  return LogView_ChainRowDeletes<LogViewRcpt>(
      LogViewRcpt_Type, [logView](const LogViewRcpt& r) { return r.ParentIndex == logView; }, false, chain);
}
int LogViewRcpt_DeleteForRecipient(int recipient, PutRequestItem** chain) {
  return LogView_ChainRowDeletes<LogViewRcpt>(
      LogViewRcpt_Type, [recipient](const LogViewRcpt& r) { return r.ParentRcpt == recipient; }, false, chain);
}
