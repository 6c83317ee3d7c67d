// The LOGVIEW resource type: a configured extract of the data log that is mailed to the view's
// recipients at its send interval, with its test runs. The mail logic itself is in LogMail.cpp.
//
// A database row and the record change together: the row first, the record after the commit.
#include "LogView.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Application.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "LangRes.h"
#include "Log.h"
#include "LogViewShared.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "ResourcePath.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "StringRes.h"
#include "TimeUtil.h"
#include "Tokenizer.h"

// Defines the LOGVIEW resource type: a table of in-memory slots mirrored by a LOGVIEW table in the
// parameter database, with its columns, schema steps and handlers gathered in LogView_Type, which
// LogView_Init registers. A put request is checked by logView_Verify and then handled by
// logView_New, logView_Edit, logView_Delete or logView_Restore. An edit writes the database row
// first and copies the values into the record only after that succeeds. Each record carries its
// own test-run state in TestCounter, TestTag, SendTestFrom and TestUntil, while logView_TestRuns
// supplies the tags. The mail texts are loaded at init and looked up through LogView_MailText, and
// LogView_Update runs once every second.
LogViewMailHooks LogView_MailHooks = {};

namespace {

// Slots are used from 1 to LOGVIEW_MAX, and a null entry is a free slot. Entry 0 is never filled,
// because logView_New treats a free slot of 0 as meaning no slot is left, and every loop here
// starts at 1.
LogView* logView_Slots[LOGVIEW_MAX + 1];
// Stays -1 until LogView_Init registers the type.
int logView_TypeNumber = -1;
// Shared by all views: each test run that starts takes the next value as its tag. If two views
// start tests one after the other, they get tags 1 and 2.
int logView_TestRuns = 0;

// The mail texts, in the order of the keys below.
const char* const logView_TextKeys[] = {
    "LOG_EMAIL_SUBJECT", "LOG_EMAIL_BODY_DB", "LOG_EMAIL_BODY_INDEX", "LOG_EMAIL_BODY_CHANNEL_NUMBER",
    "LOG_EMAIL_BODY_CHANNEL_NAME", "LOG_EMAIL_BODY_CHANNEL_UNIT", "LOG_EMAIL_CSV_TIMESTAMP",
    "LOG_EMAIL_LOGVALUE_TYPE_MIN", "LOG_EMAIL_LOGVALUE_TYPE_MAX", "LOG_EMAIL_LOGVALUE_TYPE_AVG",
    "LOG_EMAIL_LOGVALUE_TYPE_SUM", "LOG_EMAIL_LOGVALUE_TYPE_SMART_LOG", "LOG_EMAIL_LOGVALUE_TYPE_CHANGE_LOG",
    "LOG_EMAIL_LOGVALUE_TYPE_AGGREGATED_LOG",
};
// Derived from the key array, so adding a key also adds a text slot; LogView_MailText uses one key
// to index both arrays.
constexpr int logView_TextCount = sizeof logView_TextKeys / sizeof logView_TextKeys[0];
// Filled by LogView_Init. A null entry makes LogView_MailText return its fallback.
StringRes* logView_Texts[logView_TextCount];

// Schema steps keyed by version and handed to DBInterf_UpdateTable; the list ends with an all-null
// entry. Steps 2, 3, 12 and 13 rebuild the table through a copy, so rows keep their values and the
// new columns get 0, 'en', 1 and 0. Steps 1 and 11 drop the table and its rows.
const TableUpdateStep logView_Updates[] = {
    {1,
     "DROP TABLE IF EXISTS LOGVIEW;CREATE TABLE LOGVIEW ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'AppIndex' "
     "INTEGER, 'Interval' INTEGER, 'Type' INTEGER, 'PropString' TEXT, 'AccessLevel' INTEGER);",
     nullptr},
    {2,
     "ALTER TABLE LOGVIEW RENAME TO LOGVIEW2;CREATE TABLE LOGVIEW ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'AppIndex' INTEGER, 'Interval' INTEGER, 'Offset' INTEGER, 'Type' INTEGER, 'PropString' TEXT, 'AccessLevel' "
     "INTEGER);INSERT INTO LOGVIEW (i, Identifier, AppIndex, Interval, Offset, Type, PropString, AccessLevel) "
     "SELECT i, Identifier, AppIndex, Interval, 0, Type, PropString, AccessLevel FROM LOGVIEW2;DROP TABLE LOGVIEW2;",
     nullptr},
    {3,
     "ALTER TABLE LOGVIEW RENAME TO LOGVIEW2;CREATE TABLE LOGVIEW ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'AppIndex' INTEGER, 'Language' TEXT, 'Interval' INTEGER, 'Offset' INTEGER, 'Type' INTEGER, 'PropString' TEXT, "
     "'AccessLevel' INTEGER);INSERT INTO LOGVIEW (i, Identifier, AppIndex, Language, Interval, Offset, Type, "
     "PropString, AccessLevel) SELECT i, Identifier, AppIndex, 'en', Interval, Offset, Type, PropString, AccessLevel "
     "FROM LOGVIEW2;DROP TABLE LOGVIEW2;",
     nullptr},
    {11,
     "DROP TABLE LOGVIEW;CREATE TABLE LOGVIEW ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'AppIndex' INTEGER, "
     "'Language' TEXT, 'Type' INTEGER, 'ViewInterval' INTEGER, 'SendInterval' INTEGER, 'SendOffset'   INTEGER, "
     "'SendLogFrom'  INTEGER, 'PropString' TEXT, 'AccessLevel' INTEGER);",
     nullptr},
    {12,
     "ALTER TABLE LOGVIEW RENAME TO LOGVIEW2;CREATE TABLE LOGVIEW ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'AppIndex' INTEGER, 'Language' TEXT, 'Type' INTEGER, 'ViewInterval' INTEGER, 'SendInterval' INTEGER, "
     "'SendOffset' INTEGER, 'SendLogFrom' INTEGER, 'SendEmptyLogs' INTEGER, 'PropString' TEXT, 'AccessLevel' "
     "INTEGER);INSERT INTO LOGVIEW (i, Identifier, AppIndex, Language, Type, ViewInterval, SendInterval, SendOffset, "
     "SendLogFrom, SendEmptyLogs, PropString, AccessLevel) SELECT i, Identifier, AppIndex, Language, Type, "
     "ViewInterval, SendInterval, SendOffset, SendLogFrom, 1, PropString, AccessLevel FROM LOGVIEW2;DROP TABLE "
     "LOGVIEW2;",
     nullptr},
    {13,
     "ALTER TABLE LOGVIEW RENAME TO LOGVIEW2;CREATE TABLE LOGVIEW ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'AppIndex' INTEGER, 'Language' TEXT, 'Type' INTEGER, 'ViewInterval' INTEGER, 'SendInterval' INTEGER, "
     "'SendOffset' INTEGER, 'SendLogFrom' INTEGER, 'SendEmptyLogs' INTEGER, 'SendFormat' INTEGER, 'PropString' TEXT, "
     "'AccessLevel' INTEGER);INSERT INTO LOGVIEW (i, Identifier, AppIndex, Language, Type, ViewInterval, "
     "SendInterval, SendOffset, SendLogFrom, SendEmptyLogs, SendFormat, PropString, AccessLevel) SELECT i, "
     "Identifier, AppIndex, Language, Type, ViewInterval, SendInterval, SendOffset, SendLogFrom, SendEmptyLogs, 0, "
     "PropString, AccessLevel FROM LOGVIEW2;DROP TABLE LOGVIEW2;",
     nullptr},
    {0, nullptr, nullptr},
};

// Parses an AppIndex value through the application resource, which resolves the reference.
int logView_ParseApp(Tokenizer* tok, PutValue* v) { return ResourceApp().ParseAppIndexValue(tok, v); }

// Short alias for the backup flag that almost every column in LogView_Columns carries.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;

// Returns null for a free slot. There is no range check, so the index must be within
// 0..LOGVIEW_MAX.
void* logView_Slot(int index) { return logView_Slots[index]; }

// The lambda sets TestCounter to LOGVIEW_TEST_IDLE on a new record. Any value below idle counts as
// a running test, so without it a fresh view could look busy.
void* logView_Alloc(int index) {
  return ResourceSlot_New(logView_Slots, index, LOGVIEW_STRUCT_ID, [](LogView* v) {
    v->TestCounter = LOGVIEW_TEST_IDLE;
    return true;
  });
}

// Frees a slot only when LogView_IndexStatus gives 0; any other status is returned unchanged.
// StructID is cleared before free().
int logView_Free(int index) {
  int status = LogView_IndexStatus(index);
  if (status != 0) return status;
  logView_Slots[index]->StructID = 0;
  free(logView_Slots[index]);
  logView_Slots[index] = nullptr;
  return 0;
}

// A test run starts unless one is going: a new tag, the counter at 0, the run's end at now.
bool logView_StartTest(LogView* v, int32_t from) {
  // A counter below idle means a run is still in progress, so the call returns false and nothing
  // changes.
  if (v->TestCounter < LOGVIEW_TEST_IDLE) return false;
  v->TestTag = ++logView_TestRuns;
  v->TestCounter = 0;
  v->SendTestFrom = from;
  // TestUntil is the wall-clock second at the start, cut to 32 bits like the other time columns.
  v->TestUntil = static_cast<int32_t>(TimeUtil_WallSeconds());
  return true;
}

// Copies one put value into the in-memory record. logView_Edit calls it once for each value, after
// the row is written. Text is truncated to the size of the field and null text becomes empty.
// Columns not listed here, including memory-only SendTestFrom, are ignored.
void logView_Apply(int index, const PutValue* pv) {
  LogView* v = LogView_Get(index);
  if (!v || !pv) return;
  switch (pv->ColumnId) {
    case LOGVIEW_COL_IDENTIFIER:
      snprintf(v->Identifier, sizeof v->Identifier, "%s", pv->Value.Text ? pv->Value.Text : "");
      break;
    case LOGVIEW_COL_APPINDEX: v->AppIndex = pv->Value.Int; break;
    case LOGVIEW_COL_LANGUAGE:
      snprintf(v->Language, sizeof v->Language, "%s", pv->Value.Text ? pv->Value.Text : "");
      break;
    case LOGVIEW_COL_TYPE: v->Type = pv->Value.Int; break;
    case LOGVIEW_COL_VIEWINTERVAL: v->ViewInterval = pv->Value.Int; break;
    case LOGVIEW_COL_SENDINTERVAL: v->SendInterval = pv->Value.Int; break;
    case LOGVIEW_COL_SENDOFFSET: v->SendOffset = pv->Value.Int; break;
    case LOGVIEW_COL_SENDLOGFROM: v->SendLogFrom = pv->Value.Int; break;
    case LOGVIEW_COL_SENDLOGUNTIL: v->SendLogUntil = pv->Value.Int; break;
    case LOGVIEW_COL_SENDEMPTYLOGS: v->SendEmptyLogs = pv->Value.Int; break;
    case LOGVIEW_COL_SENDFORMAT: v->SendFormat = pv->Value.Int; break;
    case LOGVIEW_COL_ACCESSLEVEL: v->AccessLevel = pv->Value.Int; break;
    default: break;  // SendTestFrom starts a run, which the writers do themselves
  }
}

// Returns null when the item carries no value for the column.
const PutValue* logView_Find(const PutRequestItem* item, int column) { return ResourceType_FindValue(item, column); }

// The interval rules with the item's values over the given ones.
bool logView_ItemIntervalsValid(const PutRequestItem* item, int viewInterval, int sendInterval, int sendOffset) {
  if (const PutValue* p = logView_Find(item, LOGVIEW_COL_VIEWINTERVAL)) viewInterval = p->Value.Int;
  if (const PutValue* p = logView_Find(item, LOGVIEW_COL_SENDINTERVAL)) sendInterval = p->Value.Int;
  if (const PutValue* p = logView_Find(item, LOGVIEW_COL_SENDOFFSET)) sendOffset = p->Value.Int;
  // Example: an edit that gives only SendOffset 120, on a stored SendInterval of 3600, checks
  // (view, 3600, 120) and passes. An offset of 3600 would fail, because the offset must stay below
  // the interval.
  return LogView_IntervalsValid(viewInterval, sendInterval, sendOffset) == 1;
}

// Every exit goes through LogView_Result, which stores the result both in the item and in *code.
// Language must be exactly two characters, Type must be 0..3, and SendEmptyLogs and SendFormat
// must be 0 or 1.
int logView_Verify(PutRequestItem* item, int* code) {
  auto fail = [&](int c) { return LogView_Result(item, code, c); };
  if (!item) return fail(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  // When the verb alone decides the outcome, that result is returned; otherwise the value checks
  // continue.
  if (auto decided = LogView_VerifyVerb(verb)) return fail(*decided);
  if (!item->Values) return fail(PB_RESULT_FAILED);
  // On failure the access check has already placed its result in *code.
  if (PBResourceUtil_VerifyAccessLevel(item, LOGVIEW_COL_ACCESSLEVEL, code) != 0) return fail(*code);
  bool name = false, nameAll = false;
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      // The row index is never set by a request.
      case LOGVIEW_COL_I: return fail(PB_RESULT_VALUES);
      case LOGVIEW_COL_NAME: name = true; break;
      case LOGVIEW_COL_NAME_ALL: nameAll = true; break;
      case LOGVIEW_COL_LANGUAGE:
        if (!v->Value.Text || strlen(v->Value.Text) != 2) return fail(PB_RESULT_VALUES);
        break;
      case LOGVIEW_COL_TYPE:
        if (v->Value.Int < 0 || v->Value.Int > 3) return fail(PB_RESULT_VALUES);
        break;
      case LOGVIEW_COL_SENDTESTFROM:
        if (v->Value.Int < 0) return fail(PB_RESULT_VALUES);
        break;
      case LOGVIEW_COL_SENDEMPTYLOGS:
      case LOGVIEW_COL_SENDFORMAT:
        if (v->Value.Int < 0 || v->Value.Int > 1) return fail(PB_RESULT_VALUES);
        break;
      // SendTestActive, WAccess and Cnt are computed on read and so cannot be written.
      case LOGVIEW_COL_SENDTESTACTIVE:
      case LOGVIEW_COL_WACCESS:
      case LOGVIEW_COL_CNT: return fail(PB_RESULT_NOT_WRITABLE);
      case LOGVIEW_COL_SENDLOGUNTIL: {
        // A period cannot end in the future: the data log has nothing past now.
        int32_t now = static_cast<int32_t>(TimeUtil_WallSeconds());
        // The value is changed in place, so the handler that runs later stores the clamped time.
        if (v->Value.Int > now) v->Value.Int = now;
        break;
      }
      default: break;
    }
  }
  // The single-language Name and the all-language NAME cannot come in one request.
  if (name && nameAll) return fail(PB_RESULT_VALUES);
  const bool creates = verb == PB_VERB_NEW || verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW;
  // Every creating verb needs an owner application and a language.
  if (creates && (!logView_Find(item, LOGVIEW_COL_APPINDEX) || !logView_Find(item, LOGVIEW_COL_LANGUAGE)))
    return fail(PB_RESULT_MISSING);
  // An edit cannot move a view to another application or change SendLogFrom.
  if (verb == PB_VERB_EDIT &&
      (logView_Find(item, LOGVIEW_COL_APPINDEX) || logView_Find(item, LOGVIEW_COL_SENDLOGFROM)))
    return fail(PB_RESULT_NOT_WRITABLE);
  return fail(PB_RESULT_OK);
}

int logView_New(PutRequestItem* item, int* code) {
  auto done = [&](int c) { return LogView_Result(item, code, c); };
  // Intervals missing from the item are checked as view 0, send 60, offset 0.
  if (!logView_ItemIntervalsValid(item, 0, 60, 0)) return done(PB_RESULT_VALUES);
  const PutValue* app = logView_Find(item, LOGVIEW_COL_APPINDEX);
  const PutValue* lang = logView_Find(item, LOGVIEW_COL_LANGUAGE);
  if (!app || !lang) return done(PB_RESULT_MISSING);
  // A result of 0 means no slot is free.
  int slot = ResourceType_FreeSlot(&LogView_Type);
  auto* v = slot ? static_cast<LogView*>(logView_Alloc(slot)) : nullptr;
  if (!v) {
    item->Index = 0;
    return done(PB_RESULT_CREATE);
  }
  const PutValue* given = logView_Find(item, LOGVIEW_COL_IDENTIFIER);
  if (given && given->Value.Text && *given->Value.Text) {
    snprintf(v->Identifier, sizeof v->Identifier, "%s", given->Value.Text);
  } else {
    char text[32];
    snprintf(text, sizeof text, "LogView%i", slot);
    // Generated names are unique within one application. For slot 5 the code tries LogView5, then
    // LogView5_0 up to LogView5_999, which is 1001 names in all. When LogView5_999 is also taken,
    // the counter has reached 1000, and the slot is freed and creation fails.
    for (int counter = 0; LogView_FindByIdentifier(text, app->Value.Int) >= 0; counter++) {
      if (counter > 999) {
        logView_Free(slot);
        item->Index = 0;
        return done(PB_RESULT_CREATE);
      }
      snprintf(text, sizeof text, "LogView%i_%i", slot, counter);
    }
    snprintf(v->Identifier, sizeof v->Identifier, "%s", text);
  }
  v->AppIndex = app->Value.Int;
  snprintf(v->Language, sizeof v->Language, "%s", lang->Value.Text ? lang->Value.Text : "");
  const bool own = given && given->Value.Text && *given->Value.Text;
  // A missing or empty Identifier is stored as the name made here, as the record has it.
  const ResourceGivenValue name[] = {{own ? 0 : LOGVIEW_COL_IDENTIFIER, v->Identifier, true}, {}};
  // If the row cannot be written, the slot is freed so that no record exists without a row.
  if (ResourceType_WriteNew(&LogView_Type, slot, item, PB_ALLOC_POOL, name, PBResourceUtil_LangStringsHook, nullptr,
                            own ? 0 : LOGVIEW_COL_IDENTIFIER) != 0) {
    logView_Free(slot);
    item->Index = 0;
    return done(PB_RESULT_CREATE);
  }
  // A test starts only after the row exists; SendTestFrom is memory-only, so nothing about it is
  // written.
  if (const PutValue* from = logView_Find(item, LOGVIEW_COL_SENDTESTFROM)) logView_StartTest(v, from->Value.Int);
  // Points into the record's own buffer, so it stays valid only while the slot is occupied.
  item->Identifier = v->Identifier;
  return done(PB_RESULT_OK);
}

// Order: validate, write the row through PBResourceUtil_WriteItem, apply the values to the record,
// then start a test. If the write fails, the record is left untouched.
int logView_Edit(PutRequestItem* item, int* code) {
  auto done = [&](int c) { return LogView_Result(item, code, c); };
  LogView* v = LogView_Get(item->Index);
  if (!v) return done(PB_RESULT_INDEX);
  // Checked again here because logView_Verify refuses AppIndex only for PB_VERB_EDIT, while this
  // handler also serves template edits.
  if (logView_Find(item, LOGVIEW_COL_APPINDEX)) return done(PB_RESULT_NOT_WRITABLE);
  if (!logView_ItemIntervalsValid(item, v->ViewInterval, v->SendInterval, v->SendOffset))
    return done(PB_RESULT_VALUES);
  const PutValue* from = logView_Find(item, LOGVIEW_COL_SENDTESTFROM);
  // A running test cannot be restarted, and this is refused before anything is written.
  if (from && v->TestCounter < LOGVIEW_TEST_IDLE) return done(PB_RESULT_NOT_WRITABLE);
  // Tells the language-string hook which owner type the Name texts belong to.
  item->LangOwnerType = LANGRES_LOGVIEW;
  if (PBResourceUtil_WriteItem("LOGVIEW", item, PBResourceUtil_LangStringsHook) != PB_RESULT_OK)
    return done(PB_RESULT_FAILED);
  for (const PutValue* p = item->Values; p; p = p->Next) logView_Apply(item->Index, p);
  if (from) logView_StartTest(v, from->Value.Int);
  return done(PB_RESULT_OK);
}

// Sets the language owner and leaves the deletion to LogView_ExecDelete.
int logView_Delete(PutRequestItem* item, int* code) {
  item->LangOwnerType = LANGRES_LOGVIEW;
  return LogView_ExecDelete(LogView_Type, item, code, PBResourceUtil_LangStringsHook, PB_RESULT_FAILED);
}

// Sets the language owner and leaves the restore to LogView_ExecRestore.
int logView_Restore(PutRequestItem* item, int* code) {
  item->LangOwnerType = LANGRES_LOGVIEW;
  return LogView_ExecRestore(LogView_Type, item, code, PBResourceUtil_LangStringsHook);
}

// The type has no commands, so every command gets unknown-command and -1.
int logView_Cmd(PutRequestItem* item, int* code) {
  *code = item->ResultCode = PB_RESULT_UNKNOWN_CMD;
  return -1;
}

// Returns a pointer to the column value. Computed columns (i, SendTestActive, WAccess) share one
// static int, so their pointer holds its value only until the next such call.
const void* logView_GetValue(int index, int column, int* status) {
  static int32_t scratch;
  if (!LogView_ValueSlot(index, LOGVIEW_MAX, status)) return nullptr;
  const LogView* v = LogView_Get(index);
  if (!v) return nullptr;
  switch (column) {
    case LOGVIEW_COL_I: scratch = index; return &scratch;
    case LOGVIEW_COL_IDENTIFIER: return v->Identifier;
    case LOGVIEW_COL_APPINDEX: return &v->AppIndex;
    case LOGVIEW_COL_LANGUAGE: return v->Language;
    case LOGVIEW_COL_TYPE: return &v->Type;
    case LOGVIEW_COL_VIEWINTERVAL: return &v->ViewInterval;
    case LOGVIEW_COL_SENDINTERVAL: return &v->SendInterval;
    case LOGVIEW_COL_SENDOFFSET: return &v->SendOffset;
    case LOGVIEW_COL_SENDLOGFROM: return &v->SendLogFrom;
    case LOGVIEW_COL_SENDLOGUNTIL: return &v->SendLogUntil;
    case LOGVIEW_COL_SENDTESTFROM: return &v->SendTestFrom;
    // Reads 1 while a test run is in progress and 0 when the record is idle.
    case LOGVIEW_COL_SENDTESTACTIVE: scratch = v->TestCounter < LOGVIEW_TEST_IDLE ? 1 : 0; return &scratch;
    case LOGVIEW_COL_SENDEMPTYLOGS: return &v->SendEmptyLogs;
    case LOGVIEW_COL_SENDFORMAT: return &v->SendFormat;
    case LOGVIEW_COL_ACCESSLEVEL: return &v->AccessLevel;
    // Reads whether the current access holds the record's AccessLevel.
    case LOGVIEW_COL_WACCESS: scratch = PBAccess_HasLevel(static_cast<unsigned>(v->AccessLevel)); return &scratch;
    default: return nullptr;
  }
}

// Name and NAME are printed only in JSON; flat output returns 0 for them. Name is printed in the
// request's language with Identifier as fallback, and NAME with no language and an empty fallback.
// Every other column goes to the generic printer.
int logView_Print(int index, int column, int kind, const void* value, char* out, size_t room, bool json) {
  const LogView* v = LogView_Get(index);
  if (!v || !out) return 0;
  if (column == LOGVIEW_COL_NAME || column == LOGVIEW_COL_NAME_ALL) {
    if (!json) return 0;
    int n = PBReqReply_Format(out, room, 0, "\"%s\" : ", column == LOGVIEW_COL_NAME ? "Name" : "NAME");
    if (column == LOGVIEW_COL_NAME)
      return n + LangRes_PrintJsonString(LANGRES_LOGVIEW, 0, index, PBAccess_GetLanguage(), v->Identifier, out + n,
                                         room - n, nullptr);
    return n + LangRes_PrintJsonString(LANGRES_LOGVIEW, 0, index, nullptr, "", out + n, room - n, nullptr);
  }
  return ResourceType_PrintColumn(&LogView_Type, index, column, kind, value, out, room, json);
}
int logView_PrintJson(int index, int column, int kind, const void* value, char* out, size_t room) {
  return logView_Print(index, column, kind, value, out, room, true);
}
int logView_PrintFlat(int index, int column, int kind, const void* value, char* out, size_t room) {
  return logView_Print(index, column, kind, value, out, room, false);
}

int logView_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  // The low 16 bits are the column id; the upper bits carry flags such as PB_COLFLAG_REFERENCE.
  const int id = static_cast<int>(column & 0xffff);
  const LogView* v = LogView_Get(rowIndex);
  switch (id) {
    case LOGVIEW_COL_NAME_ALL: return LangRes_PrintBackupStrings(LANGRES_LOGVIEW, 0, rowIndex, nullptr, "", out, room, nullptr);
    case LOGVIEW_COL_APPINDEX: {
      // AppIndex is printed as a template path relative to templateApp only when the column is
      // flagged as a reference and the record exists.
      if (!(column & PB_COLFLAG_REFERENCE) || !v) break;
      return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return ResourceApp().PrintTemplatePath(v->AppIndex, templateApp, b, left); });
    }
    default: break;
  }
  // Every case not handled above leaves an empty string and returns -1.
  out[0] = '\0';
  return -1;
}

// Returns the SQLite result of the update steps, or -1 when the parameter database is not open.
int logView_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  int rc = DBInterf_UpdateTable(db, "LOGVIEW", logView_Updates);
  if (rc != SQLITE_OK) TVLOG_ERROR("sqlite error: %d.", rc);
  return rc;
}

// Rows outside the slots are logged and skipped; the other rows still load.
void logView_RowSkipped(int index) {
  TVLOG_WARN("LOGVIEW row %d skipped: outside 1..%d or taken", index, LOGVIEW_MAX);
}

int logView_InitData() {
  TVLOG_DEBUG("LogView data start...");
  // Returns the result of ResourceType_LoadRows as it is.
  int rows = ResourceType_LoadRows(&LogView_Type);
  TVLOG_DEBUG("LogView data done");
  return rows;
}

// Frees every slot whose status is not 1, and clears the table only if all of those frees
// succeeded. A failed free therefore leaves every row in the database.
int logView_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    printf("%s: Error, could get handle to the parameter database!\n", "logView_EraseAll");
    return -1;
  }
  int result = 0;
  for (int i = 1; i <= LOGVIEW_MAX; i++) {
    if (LogView_IndexStatus(i) == 1) continue;
    if (logView_Free(i) != 0) {
      printf("%s: Error, could not erase LogView with index %d!\n", "logView_EraseAll", i);
      result = -1;
    }
  }
  if (result != 0) return -1;
  int rc = DBInterf_Exec(db, "DELETE FROM LOGVIEW;");
  if (rc != SQLITE_OK) {
    printf("%s: Failed to clear the table %s from the database pbank, error: %d.\n", "logView_EraseAll", "LOGVIEW", rc);
    return -1;
  }
  return 0;
}


// The parent of a view is its owning application. The identifier is set only when that
// application's index status is 0, and is null otherwise.
int logView_ParentRef(const ResourceRef* ref, ResourceRef* parent) {
  const LogView* v = ref && parent ? LogView_Get(ref->Index) : nullptr;
  if (!v) return -1;
  parent->Type = RES_REF_APPLICATION;
  parent->Index = v->AppIndex;
  parent->Identifier = ResourceApp().IndexStatus(v->AppIndex) == 0 ? Application_GetIdentifier(v->AppIndex) : nullptr;
  return 0;
}

// Reads an application template path followed by LOGVIEW(id). The identifier must be shorter than
// 32 characters. On success the cursor moves past ')' and one optional '.', so
// "…LOGVIEW(Daily).Name" leaves it at "Name". The cursor is not touched on failure.
int logView_FindByPath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  const char* p = *cursor;
  int app = ResourceApp().ResolveTemplatePath(&p);
  // Application indexes of 1 or lower are refused.
  if (app <= 1 || strncmp(p, "LOGVIEW(", 8) != 0) return -1;
  p += 8;
  const char* end = strchr(p, ')');
  if (!end || end - p >= 32) return -1;
  std::string id(p, static_cast<size_t>(end - p));
  int index = LogView_FindByIdentifier(id.c_str(), app);
  if (index < 0) return -1;
  p = end + 1;
  if (*p == '.') p++;
  *cursor = p;
  return index;
}

// Deleting an application cascades to its views through LogView_DeleteForApplication.
const ResourceDependant logView_Dependants[] = {
    {RES_REF_APPLICATION, LogView_DeleteForApplication, nullptr},
    {0, nullptr, nullptr},
};

}  // namespace

// Columns stored as PB_STORE_MEM (SendLogUntil, SendTestFrom, SendTestActive, WAccess) live only
// in memory. PropString lives only in the database, and Name, NAME and Cnt are not stored at all.
// The defaults include Type 1, SendInterval 3600 and AccessLevel 50.
const ColumnDef LogView_Columns[] = {
    PB_Column(LOGVIEW_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("LogView"), A),
    PB_Column(LOGVIEW_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | A, nullptr, logView_ParseApp),
    PB_Column(LOGVIEW_COL_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("LogView"), 0,
              nullptr, LangRes_ParseColumn<LANGRES_LOGVIEW, 0>),
    PB_Column(LOGVIEW_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_LOGVIEW, 0>),
    PB_Column(LOGVIEW_COL_LANGUAGE, "Language", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(LOGVIEW_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), A),
    PB_Column(LOGVIEW_COL_VIEWINTERVAL, "ViewInterval", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_SENDINTERVAL, "SendInterval", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(3600), A),
    PB_Column(LOGVIEW_COL_SENDOFFSET, "SendOffset", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_SENDLOGFROM, "SendLogFrom", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_SENDLOGUNTIL, "SendLogUntil", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_SENDTESTFROM, "SendTestFrom", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_SENDTESTACTIVE, "SendTestActive", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_SENDEMPTYLOGS, "SendEmptyLogs", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_SENDFORMAT, "SendFormat", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_PROPSTRING, "PropString", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr(""), A),
    PB_Column(LOGVIEW_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), A),
    PB_Column(LOGVIEW_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(LOGVIEW_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc LogView_Type;
// The type's work in the application motor's second.
constexpr ResourceSecondWork logView_PerSecond[] = {
    {.Step = ResourceSecondStep::LogViews, .Order = 1, .Run = LogView_Update},
    {},
};

// logView_New and logView_Edit also serve the template verbs, and MarkDelete looks records up
// through LogView_Get.
const ResourceTypeDesc LogView_Type = {
    .Keyword = "LOGVIEW",
    .Columns = LogView_Columns,
    .Capacity = LOGVIEW_MAX,
    .StructId = LOGVIEW_STRUCT_ID,
    .Slots = {.Get = logView_Slot, .Alloc = logView_Alloc, .Free = logView_Free, .Apply = logView_Apply},
    .GetValue = logView_GetValue,
    .PrintJson = logView_PrintJson,
    .PrintFlat = logView_PrintFlat,
    .Updates = logView_Updates,
    .BackupData = logView_BackupData,
    .Access = LOGVIEW_ACCESS,
    .AccessLevelColumn = LOGVIEW_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_LOGVIEW,
            .TypeName = "LogView",
            .GetParent = logView_ParentRef,
            .ParsePath = logView_FindByPath,
            .BelongsTo = LogView_BelongsToApplication,
            .Dependants = logView_Dependants,
            .CascadeOrder = RES_CASCADE_LOGVIEW},
    .LangOwner = LANGRES_LOGVIEW,
    .MarkDelete = ResourceType_MarkDeleteBy<LogView_Get>,
    .PutEdit = logView_Edit,
    .PutVerify = logView_Verify,
    .PutNew = logView_New,
    .PutDelete = logView_Delete,
    .PutCmd = logView_Cmd,
    .PutRestore = logView_Restore,
    .PutTemplateNew = logView_New,
    .PutTemplateEdit = logView_Edit,
    .Own = {.CheckTableHandler = logView_CheckTable, .InitDataHandler = logView_InitData,
            .EraseAll = logView_EraseAll},
    .RowSkipped = logView_RowSkipped,
    .PerSecond = logView_PerSecond,
};
RESOURCE_TYPE_TIMED(LogView_Type);

// Empties every slot, then reloads each mail text, freeing the old one first so that a second call
// does not pile them up. Returns the registered type number.
int LogView_Init() {
  for (int i = 1; i <= LOGVIEW_MAX; i++) logView_Free(i);
  for (int k = 0; k < logView_TextCount; k++) {
    if (logView_Texts[k]) StringRes_Free(logView_Texts[k]);
    logView_Texts[k] = StringRes_ReadTranslationData(logView_TextKeys[k]);
  }
  logView_TypeNumber = ParBank_RegisterResourceType(&LogView_Type);
  return logView_TypeNumber;
}

int LogView_GetTypeNumber() { return logView_TypeNumber; }
LogView** LogView_GetTable() { return logView_Slots; }
int LogView_IndexStatus(int index) { return ResourceType_IndexStatus(&LogView_Type, index); }
LogView* LogView_Get(int index) { return static_cast<LogView*>(ResourceType_Object(&LogView_Type, index)); }

// Returns 0 when the index has no record.
int LogView_GetAppIndex(int index) {
  const LogView* v = LogView_Get(index);
  return v ? v->AppIndex : 0;
}

// Returns 1 when the view's application is appIndex itself or lies in its subtree.
int LogView_BelongsToApplication(int index, int appIndex) {
  const LogView* v = LogView_Get(index);
  return v && (v->AppIndex == appIndex || ResourceApp().IsInSubtree(v->AppIndex, appIndex) == 1) ? 1 : 0;
}

int LogView_GetPathString(int index, int templateRoot, char* out, size_t room) {
  const LogView* v = LogView_Get(index);
  if (!v || !out) return -1;
  // The LOGVIEW(identifier) step is appended at the position returned by PrintTemplatePath.
  return ResourcePath_AppendStep(out, room, ResourceApp().PrintTemplatePath(v->AppIndex, templateRoot, out, room),
                                 "LOGVIEW", v->Identifier);
}

// Scans slots 1..LOGVIEW_MAX and returns the lowest index whose application and identifier both
// match, or -1.
int LogView_FindByIdentifier(const char* identifier, int appIndex) {
  if (!identifier) return -1;
  for (int i = 1; i <= LOGVIEW_MAX; i++) {
    const LogView* v = LogView_Get(i);
    if (v && v->AppIndex == appIndex && strcmp(v->Identifier, identifier) == 0) return i;
  }
  return -1;
}

int LogView_ParseParentIndex(Tokenizer* tok, PutValue* value) {
  return LogView_ParseIndexValue(tok, value, [](const char* text, PutValue*) {
    const char* p = text;
    int index = logView_FindByPath(&p);
    // Only a complete path is accepted: any text left after it gives -1.
    return *p ? -1 : index;
  });
}

// Queues a delete for every view whose AppIndex equals appIndex.
int LogView_DeleteForApplication(int appIndex, PutRequestItem** chain) {
  return LogView_ChainRowDeletes<LogView>(
      LogView_Type, [appIndex](const LogView& v) { return v.AppIndex == appIndex; }, true, chain);
}

// The view interval must be at least 0 and the send interval at least 60. The offset must be at
// least 0 and below the send interval.
int LogView_IntervalsValid(int viewInterval, int sendInterval, int sendOffset) {
  if (viewInterval < 0 || sendInterval < 60 || sendOffset < 0 || sendOffset >= sendInterval) return 0;
  // Below 100000000 both values must be whole minutes: interval 3600 with offset 120 gives 1, with
  // offset 90 gives 0.
  if (sendInterval < 100000000) return sendInterval % 60 == 0 && sendOffset % 60 == 0 ? 1 : 0;
  if (sendInterval == 100000000) return 1;  // every 0 months: accepted, never due
  // Months: 50000000 plus or minus whole minutes.
  int delta = sendOffset - 50000000;
  // Example: interval 100000001 with offset 50000060 gives delta 60 and 1; offset 49999940 gives
  // delta -60, and -60 % 60 is 0, so it also passes.
  return delta % 60 == 0 ? 1 : 0;
}


// A key out of range gives "". Otherwise the fallback is the built-in subject template for key 0
// and the key string itself for every other key. A null or empty language is looked up as "def".
const char* LogView_MailText(int key, const char* language) {
  if (key < 0 || key >= logView_TextCount) return "";
  static const char* const fallbacks[] = {"VANDO DATALOG (%Y-%m-%d %T)"};
  const char* fallback = key == 0 ? fallbacks[0] : logView_TextKeys[key];
  if (!logView_Texts[key]) return fallback;
  const char* text = StringRes_GetStringOr(logView_Texts[key], language && *language ? language : "def", fallback);
  // Without any translation the subject would be the bare key: the built-in template reads better.
  if (key == 0 && strcmp(text, logView_TextKeys[0]) == 0) return fallback;
  return text;
}
