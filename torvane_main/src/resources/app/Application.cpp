// The APPLICATION resource type: records, the tree, the table, reads and the write items.
#include "Application.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "AlarmLog.h"
#include "AppScript.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "Connection.h"
#include "Curve.h"
#include "DBInterf.h"
#include "Deps.h"
#include "Event.h"
#include "FileRes.h"
#include "LangRes.h"
#include "Log.h"
#include "PBDBHandler.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Schedule.h"
#include "ScriptHost.h"
#include "Tokenizer.h"

// The operator panel's stand-in (OpPanel.cpp), which has no header yet.
void OpMenu_UpdateIsDirtyForApplication();

namespace {

// Defines the APPLICATION resource type: a fixed table of heap records, indexed up to
// APPLICATION_MAX, that form a tree through each record's ParentApp. The column table drives table
// creation, parsing, printing and backup, while application_GetValue and the print functions
// answer reads. Put items pass through the Application_Type descriptor: index reading and
// acceptance, then PutVerify, then the New, Edit, Delete, Cmd or Restore handler, with
// application_ApplyValue copying executed values into the record. A DELETE first chains the
// subtree, its dependants and its files. application_Table, application_LastIndex and
// application_Generation are shared by all of these, and every other module is reached through the
// replaceable dependency set application_N. Application_Init must run first to clear the table and
// register the type; once the rows are loaded, application_PostInit breaks parent cycles and sets
// the script status and activation of each top-level child.
int application_ChannelIsValid(int channel) { return Channel_IndexStatus(channel) == 0; }
// Adds the connection and channel generation counters, so a change in either one changes the
// result; unsigned overflow just wraps.
unsigned application_LinkGeneration() { return Connection_GetGeneration() + Channel_GetGeneration(); }

// Aggregate-initialized by position, so the order here must follow the field order of
// ApplicationDeps exactly.
constexpr ApplicationDeps application_Real = {
    FileRes_FileExists, FileRes_GetFullPath, FileRes_ChainDelete,
    Channel_GetIdentifierKind, Channel_GetType, Channel_GetValue, Channel_SetValue, application_ChannelIsValid,
    Channel_ResetAppValues, Channel_ClearDeclared,
    Alarm_GetApplication, Alarm_Acknowledge, Alarm_BlockApplicationAlarms, Alarm_UnblockApplicationAlarms,
    Alarm_ResetDeclaredFlags, AlarmGroup_ResetDeclaredFlags, Curve_ClearDeclared, TimeSchedule_ResetDeclaredFlags,
    Connection_GetMaxIndex, Connection_GetChannelApps, Connection_TransferAppChannels,
    Connection_BeginAppTransfers, Connection_EndAppTransfers,
    alarmlog_AddAppEntry, Event_Init, OpMenu_UpdateIsDirty, OpMenu_UpdateIsDirtyForApplication,
    OpMenu_ManualOverride_SetDirty, application_LinkGeneration, Channel_PrefetchApp,
};
// The active dependency set, which every call in this file goes through. It starts as a copy of
// application_Real and Application_SetDeps replaces it.
ApplicationDeps application_N = application_Real;

// Used both as the SQL table name and as the resource keyword in the descriptor.
constexpr const char* APPLICATION_TABLE = "APPLICATION";
// Written into the seeded first row, and required as the root's Identifier whenever the root is
// restored.
constexpr const char* APPLICATION_ROOT_IDENTIFIER = "Vando";

// One slot more than APPLICATION_MAX, so index APPLICATION_MAX can be used directly.
// Application_Alloc never fills slot 0.
ApplicationRecord* application_Table[APPLICATION_MAX + 1];
// Highest occupied index. Every scan in this file runs up to and including it, and
// Application_Free lowers it when the last record goes.
int application_LastIndex;
// Stays -1 until Application_Init stores the id returned by registration.
int application_Type = -1;
// Counts every slot taken or freed, every change of a parent and every change of the seam.
unsigned application_Generation;

// Declared ahead because the column table below refers to these parsers.
int application_ParseName(Tokenizer* tok, PutValue* value);
int application_ParseDescription(Tokenizer* tok, PutValue* value);

// Ends with a row whose Id is 0, which stops every loop that tests c->Id. PB_STORE_BOTH rows are
// the database columns, PB_STORE_MEM rows live only in the record, and PB_STORE_NONE rows are
// write-only or language texts. The _ALL forms of Name and Description share the parser of the
// single form but print every language.
constexpr ColumnDef application_Columns[] = {
    {APP_COL_I, "i", PB_VK_INT, 3, PB_STORE_BOTH, nullptr, nullptr, {.Int = 0}, 0, 0x1},
    {APP_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, 3, PB_STORE_BOTH, nullptr, application_ParseIdentifierValue,
     {.Ptr = "App"}, 0, 0x40000001},
    {APP_COL_PARENTAPP, "ParentApp", PB_VK_INT, 4, PB_STORE_BOTH, nullptr, Application_ParseAppIndexValue, {.Int = 0}, 0,
     0x40000001},
    {APP_COL_NAME, "Name", PB_VK_LANGSTR, 0, PB_STORE_NONE, nullptr, application_ParseName, {.Ptr = "Application"}, 0,
     0x20000000},
    {APP_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, 5, PB_STORE_NONE, nullptr, application_ParseName,
     {.Ptr = "Application"}, 0, 0x4},
    {APP_COL_DESCRIPTION, "Description", PB_VK_LANGSTR, 0, PB_STORE_NONE, nullptr, application_ParseDescription,
     {.Ptr = ""}, 0, 0x0},
    {APP_COL_DESCRIPTION_ALL, "DESCRIPTION", PB_VK_LANGSTR, 5, PB_STORE_NONE, nullptr, application_ParseDescription,
     {.Ptr = ""}, 0, 0x4},
    {APP_COL_SCRIPTFILERES, "ScriptFileRes", PB_VK_INT, 3, PB_STORE_BOTH, nullptr, application_ParseScriptFileValue,
     {.Int = 0}, 0, 0x40000001},
    {APP_COL_GRAPHFILERES, "GraphFileRes", PB_VK_INT, 3, PB_STORE_BOTH, nullptr, application_ParseGraphFileValue,
     {.Int = 0}, 0, 0x40000001},
    {APP_COL_SCRIPTTYPE, "ScriptType", PB_VK_INT, 3, PB_STORE_BOTH, nullptr, nullptr, {.Int = 0}, 0, 0x1},
    {APP_COL_ACTIVATE, "Activate", PB_VK_INT, 3, PB_STORE_BOTH, nullptr, nullptr, {.Int = 0}, 0, 0x40000001},
    {APP_COL_CMD, "Cmd", PB_VK_TEXT, 0, PB_STORE_NONE, nullptr, nullptr, {.Ptr = ""}, 0, 0x1},
    {APP_COL_TEMPLATEINDEX, "TemplateIndex", PB_VK_INT, 0, PB_STORE_NONE, nullptr, nullptr, {.Int = 0}, 0, 0x1},
    {APP_COL_NEWAPPNAME, "NewAppName", PB_VK_TEXT, 0, PB_STORE_NONE, nullptr, nullptr, {.Ptr = ""}, 0, 0x1},
    {APP_COL_ALARMSIGN, "AlarmSign", PB_VK_TEXT, 0, PB_STORE_NONE, nullptr, nullptr, {.Ptr = ""}, 0, 0x1},
    {APP_COL_RUNSTATUS, "RunStatus", PB_VK_INT, 1, PB_STORE_MEM, nullptr, nullptr, {.Int = 0}, 0, 0x1},
    {APP_COL_SCRIPTSTATUS, "ScriptStatus", PB_VK_INT, 1, PB_STORE_MEM, nullptr, nullptr, {.Int = 4}, 0, 0x1},
    {APP_COL_MSG, "Msg", PB_VK_TEXT, 0, PB_STORE_MEM, nullptr, nullptr, {.Ptr = ""}, 0, 0x1},
    {APP_COL_PRINT, "Print", PB_VK_TEXT, 0, PB_STORE_MEM, nullptr, nullptr, {.Ptr = ""}, 0, 0x1},
    {APP_COL_ALARM, "ALARM", PB_VK_LIST, 5, PB_STORE_NONE, Alarm_ParseAppSubQuery, nullptr, {.Int = 0}, 0, 0x1},
    {APP_COL_CHANNEL, "CHANNEL", PB_VK_LIST, 5, PB_STORE_NONE, nullptr, nullptr, {.Int = 0}, 0, 0x1},
    {APP_COL_SUMMARY, "SUMMARY", PB_VK_LIST, 5, PB_STORE_NONE, nullptr, nullptr, {.Int = 0}, 0, 0x1},
    {APP_COL_COMPILEDSIZE, "CompiledSize", PB_VK_INT, 0, PB_STORE_MEM, nullptr, nullptr, {.Int = 0}, 0, 0x1},
    {APP_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, 3, PB_STORE_BOTH, nullptr, nullptr, {.Int = 50}, 0, 0x1},
    {APP_COL_WACCESS, "WAccess", PB_VK_INT, 0, PB_STORE_MEM, nullptr, nullptr, {.Int = 0}, 0, 0x1},
    {APP_COL_CNT, "Cnt", PB_VK_COUNT, 5, PB_STORE_NONE, nullptr, nullptr, {.Int = 0}, 0, 0x1},
    {0, "", 0, 0, 0, nullptr, nullptr, {.Int = 0}, 0, 0},
};

// Consumes one token whatever it is, and succeeds only when that token is "=".
bool application_ReadEquals(Tokenizer* tok) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, "=") == 0;
}

// Sub-index 0 is the name text; printing and backup use the same sub-index.
int application_ParseName(Tokenizer* tok, PutValue* value) {
  return LangRes_ParseEquals(tok) && LangRes_ParseValue(tok, value, LANGRES_APPLICATION, 0);
}

// Sub-index 1 is the description text.
int application_ParseDescription(Tokenizer* tok, PutValue* value) {
  return LangRes_ParseEquals(tok) && LangRes_ParseValue(tok, value, LANGRES_APPLICATION, 1);
}

// snprintf truncates the text to the Identifier buffer and always terminates it; a null text gives
// an empty identifier.
void application_CopyIdentifier(ApplicationRecord* rec, const char* text) {
  snprintf(rec->Identifier, sizeof rec->Identifier, "%s", text ? text : "");
}


// ---- table check and load ---------------------------------------------------------------------

int application_checkTableFunctionV1(sqlite3* db) {
  // Seeds only an empty table, so running the check again never adds a second root row.
  if (DBInterf_SelectInt(db, "SELECT COUNT(*) FROM APPLICATION") != 0) return SQLITE_OK;
  // The lists start with 'i' and the value 1, so the seeded row always gets index 1.
  std::string names = "INSERT INTO APPLICATION ('i'";
  std::string values = ") VALUES (1";
  char buf[96];
  // The loop skips 'i' and every column not stored in the database. What remains matches the
  // columns created by update step 1: Identifier, ParentApp, ScriptFileRes, GraphFileRes,
  // ScriptType, Activate, AccessLevel.
  for (const ColumnDef* c = application_Columns; c->Id; c++) {
    if (c->Id == APP_COL_I || (c->Storage != PB_STORE_DB && c->Storage != PB_STORE_BOTH)) continue;
    snprintf(buf, sizeof buf, ", '%s'", c->Name);
    names += buf;
    // The root gets ParentApp 0, ScriptType 2 and AccessLevel 100, the same values
    // Application_PutVerify demands of a restored root. Every other column takes its default, so
    // the values read (1, root identifier, 0, 0, 0, 2, 0, 100).
    switch (c->Id) {
      case APP_COL_IDENTIFIER: snprintf(buf, sizeof buf, ", '%s'", APPLICATION_ROOT_IDENTIFIER); break;
      case APP_COL_PARENTAPP: snprintf(buf, sizeof buf, ", %i", 0); break;
      case APP_COL_SCRIPTTYPE: snprintf(buf, sizeof buf, ", %i", 2); break;
      case APP_COL_ACCESSLEVEL: snprintf(buf, sizeof buf, ", %i", 100); break;
      default:
        // The Default union is read according to the column's kind: text is quoted and everything
        // else is printed as an integer.
        if (c->ValueKind == PB_VK_TEXT)
          snprintf(buf, sizeof buf, ", '%s'", static_cast<const char*>(c->Default.Ptr));
        else
          snprintf(buf, sizeof buf, ", %i", c->Default.Int);
    }
    values += buf;
  }
  std::string sql = names + values + ")";
  int rc = DBInterf_Exec(db, sql.c_str());
  // A failed insert returns -2 and logs the whole query, so the statement can be rebuilt by hand.
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("failed to insert root-application in empty table, sqlite3 error=%i, query=\"%s\"\n", rc, sql.c_str());
    return -2;
  }
  // Loads the root's name translation only after its row exists.
  Application_SetRootAppName();
  return SQLITE_OK;
}

// Steps listed by version. Step 1 creates the table and seeds the root. Step 2 rewrites
// GraphFileRes on rows that hold the marker value and have a script, pointing them at the FILERES
// row named like the script but with its last two characters replaced by "gp" (for example
// "main.sc" becomes "main.gp"). The {0, ...} row ends the list.
const TableUpdateStep application_Steps[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS APPLICATION  ('i' INTEGER key, 'Identifier' TEXT, 'ParentApp' INTEGER, "
     "'ScriptFileRes' INTEGER, 'GraphFileRes' INTEGER, 'ScriptType' INTEGER, 'Activate' INTEGER, 'AccessLevel' "
     "INTEGER, UNIQUE(i));",
     application_checkTableFunctionV1},
    {2,
     "UPDATE APPLICATION SET GraphFileRes = (SELECT i FROM FILERES WHERE FileName = (SELECT printf(\"%sgp\", "
     "substr(FileName, 1, length(FileName) - 2)) FROM FILERES WHERE i = APPLICATION.ScriptFileRes)) WHERE "
     "GraphFileRes = 16000 AND ScriptFileRes > 0;",
     nullptr},
    {0, nullptr, nullptr},
};

// Applies one value of an executed item to the record.
void application_ApplyValue(int index, const PutValue* v) {
  // Ignores an invalid index, a null value and any column not listed.
  ApplicationRecord* rec = Application_GetApplication(index);
  if (!rec || !v) return;
  switch (v->ColumnId) {
    case APP_COL_IDENTIFIER: application_CopyIdentifier(rec, v->Value.Text); break;
    // Changes the shape of the tree, so the generation counter is raised for anything cached
    // against it.
    case APP_COL_PARENTAPP:
      rec->ParentApp = v->Value.Int;
      application_Generation++;
      break;
    case APP_COL_SCRIPTFILERES: rec->ScriptFileRes = v->Value.Int; break;
    case APP_COL_GRAPHFILERES: rec->GraphFileRes = v->Value.Int; break;
    case APP_COL_SCRIPTTYPE: rec->ScriptType = v->Value.Int; break;
    case APP_COL_ACTIVATE: rec->Activate = v->Value.Int; break;
    case APP_COL_ACCESSLEVEL: rec->AccessLevel = v->Value.Int; break;
    // Only marks the operator menu dirty; the record itself is not changed for a name.
    case APP_COL_NAME:
    case APP_COL_NAME_ALL:
      application_N.OpMenuDirty();
      break;
    default: break;
  }
}
const void* application_GetValue(int index, int column, int* status);



// ---- read ------------------------------------------------------------------------------------

const void* application_GetValue(int index, int column, int* status) {
  // Static buffers: the pointers returned for I, Msg and WAccess are overwritten by the next call,
  // so a caller must use the value before reading again.
  static int32_t scratch;
  static char msg[APPLICATION_MSG_SIZE];
  if (status) *status = 0;
  // Status 1 means only that the index lies beyond capacity. Every other miss returns null with
  // status 0.
  if (index > APPLICATION_MAX) {
    if (status) *status = 1;
    return nullptr;
  }
  // Answered from the index alone, without reading the record.
  if (column == APP_COL_I) {
    scratch = index;
    return Application_IndexStatus(index) == 0 ? &scratch : nullptr;
  }
  ApplicationRecord* rec = Application_GetApplication(index);
  if (!rec) return nullptr;
  switch (column) {
    case APP_COL_IDENTIFIER: return rec->Identifier;
    case APP_COL_PARENTAPP: return &rec->ParentApp;
    case APP_COL_SCRIPTFILERES: return &rec->ScriptFileRes;
    case APP_COL_GRAPHFILERES: return &rec->GraphFileRes;
    case APP_COL_SCRIPTTYPE: return &rec->ScriptType;
    case APP_COL_ACTIVATE: return &rec->Activate;
    case APP_COL_RUNSTATUS: return &rec->RunStatus;
    case APP_COL_SCRIPTSTATUS: return &rec->ScriptStatus;
    case APP_COL_COMPILEDSIZE: return &rec->CompiledSize;
    case APP_COL_ACCESSLEVEL: return &rec->AccessLevel;
    // Double quotes become single quotes, so a message can't end the quoted string it is printed
    // in.
    case APP_COL_MSG:
      snprintf(msg, sizeof msg, "%s", rec->Msg);
      for (char* p = msg; *p; p++)
        if (*p == '"') *p = '\'';
      return msg;
    // Worked out on every read: 1 when the current session holds the record's access level,
    // otherwise 0.
    case APP_COL_WACCESS:
      scratch = PBAccess_HasLevel(static_cast<unsigned>(rec->AccessLevel)) ? 1 : 0;
      return &scratch;
    case APP_COL_PRINT: return Application_GetPrintText(index);
    default: return nullptr;
  }
}

// Returns the number of characters written, or 0 for an unknown column, write-only columns and
// missing values. Language columns never use value: they print from the language store, the name
// falling back to the identifier and the description to an empty string. The _ALL columns pass a
// null language, so every language is printed.
int application_PrintValue(int index, int column, int kind, const void* value, char* out, size_t room, bool withName) {
  const ColumnDef* col = ParBank_FindColumnById(application_Columns, column);
  if (!col || !out) return 0;
  bool lang = col->ValueKind == PB_VK_LANGSTR;
  if (col->Storage == PB_STORE_NONE && !lang) return 0;  // write-only columns
  if (!lang && !value) return 0;
  int n = 0;
  // With withName the output reads "Name" : value, which is the JSON form; the flat form has no
  // prefix.
  if (withName) n = PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name);
  if (!lang) return n + PBReqReply_PrintValue(kind, value, out + n, room - n);
  const char* language = PBAccess_GetLanguage();
  int sub = column == APP_COL_NAME || column == APP_COL_NAME_ALL ? 0 : 1;
  bool all = column == APP_COL_NAME_ALL || column == APP_COL_DESCRIPTION_ALL;
  const char* fallback = "";
  if (sub == 0) {
    const char* id = Application_GetIdentifier(index);
    fallback = id ? id : "";
  }
  return n + LangRes_PrintJsonString(LANGRES_APPLICATION, sub, index, all ? nullptr : language, fallback, out + n,
                                     room - n, nullptr);
}

// JSON form: name prefix plus value.
int application_PrintJson(int index, int column, int kind, const void* value, char* out, size_t room) {
  return application_PrintValue(index, column, kind, value, out, room, true);
}

// Flat form: the value alone.
int application_PrintFlat(int index, int column, int kind, const void* value, char* out, size_t room) {
  return application_PrintValue(index, column, kind, value, out, room, false);
}

// ---- backup ----------------------------------------------------------------------------------

int application_GetBackupData(int row, int templateRoot, uint32_t column, const void* const* values, int, char* out, size_t room) {
  // Output starts as an empty string, so a -2 return still leaves valid text.
  if (!out) return -2;
  *out = '\0';
  // Template and reference columns are handled by the template backup code. Of the rest, only the
  // two all-language texts produce data, and every other column gives -2.
  if (column & (PB_COLFLAG_REFERENCE | BACKUP_FLAG_TEMPLATE_LANGUAGE))
    return application_GetTemplateBackupData(row, templateRoot, column, values, out, room);
  switch (column & ~PB_COLFLAG_REFERENCE) {
    case APP_COL_NAME_ALL: return LangRes_PrintBackupStrings(LANGRES_APPLICATION, 0, row, nullptr, "", out, room, nullptr);
    case APP_COL_DESCRIPTION_ALL:
      return LangRes_PrintBackupStrings(LANGRES_APPLICATION, 1, row, nullptr, "", out, room, nullptr);
    default: return -2;
  }
}

// ---- DELETE cascade --------------------------------------------------------------------------

bool application_ChainFiles(const ApplicationRecord* rec, PutRequestItem** tail) {
  // Chains the graph file first, then the script file; the chain stops at the first failure.
  return application_N.ChainFileDelete(rec->GraphFileRes, tail) && application_N.ChainFileDelete(rec->ScriptFileRes, tail);
}

// Every sub-application below app, each child's own subtree first, then the child with what
// depends on it and its files; so the deepest applications go first.
bool application_ChainSubtree(int app, int mark, PutRequestItem** tail) {
  // Starts at index 2, so index 1 is never taken as a child. DeleteMark keeps a record from being
  // chained twice, even in a broken tree. Example: 7 below 3 below app: the scan finds 3 and
  // recurses into it, 7 is appended with its dependants and files, and then 3 is appended with its
  // own.
  for (int c = 2; c <= application_LastIndex; c++) {
    ApplicationRecord* rec = Application_GetApplication(c);
    if (!rec || rec->ParentApp != app || rec->DeleteMark == mark) continue;
    rec->DeleteMark = mark;
    if (!application_ChainSubtree(c, mark, tail)) return false;
    // Each item is linked after *tail, and *tail then moves forward, so later appends follow in
    // order.
    PutRequestItem* d = ResourceType_NewItem(&Application_Type, c, PB_VERB_DELETE);
    if (!d) return false;
    (*tail)->Next = d;
    *tail = d;
    if (!Resource_AddDependentDeletes(RES_REF_APPLICATION, c, tail) || !application_ChainFiles(rec, tail)) return false;
  }
  return true;
}

// What a DELETE of an application takes along, ahead of it: its subtree, what depends on it, its
// files. The root is never deleted (its verify refuses it), so it takes nothing along either.
int application_ChainDependants(int index, PutRequestItem** tail) {
  // Returns 1 with nothing chained for the root or for a missing record. The item for index itself
  // is not added here; its own dependants and files follow its subtree.
  ApplicationRecord* rec = Application_GetApplication(index);
  if (index == APPLICATION_ROOT || !rec) return 1;
  // A fresh mark for each DELETE, so marks left by earlier deletes never hide a record.
  int mark = ParBank_NewDeleteMark();
  rec->DeleteMark = mark;
  return application_ChainSubtree(index, mark, tail) && Resource_AddDependentDeletes(RES_REF_APPLICATION, index, tail) &&
         application_ChainFiles(rec, tail);
}

// TEMPLATE_EDIT names its application by a quoted template path, every other verb by its index.
// The reader notes which form the item used; the index check below holds each verb to its form.
bool application_PathIndex = false;

// Always returns 0. For the plain form *index is left as it was; the only result is the path flag,
// which application_AcceptIndex reads.
int application_ReadIndex(Tokenizer* tok, int* index) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  application_PathIndex = t && t[0] == '"';
  Tokenizer_Reject(tok);
  if (!application_PathIndex) return 0;
  // A path that does not resolve whole leaves index 0, which no verb accepts.
  *index = 0;
  char path[PBREQCOMMON_TEXT_SIZE];
  if (!PBReqCommon_ParseString(tok, path, sizeof path)) return 0;
  const char* cursor = path;
  // Example: a path that resolves but leaves text after the cursor keeps index 0.
  int found = Application_ResolveTemplatePath(&cursor);
  if (found > 0 && !*cursor) *index = found;
  return 0;
}

// TEMPLATE_EDIT needs the path form, an index above the root and status 0. Every other verb needs
// the plain form: RESTORE an index whose status is 1, all others status 0.
int application_AcceptIndex(uint32_t verb, int index) {
  int s = Application_IndexStatus(index);
  bool ok = verb == PB_VERB_TEMPLATE_EDIT ? application_PathIndex && index > APPLICATION_ROOT && s == 0
                                          : !application_PathIndex && (verb == PB_VERB_RESTORE ? s == 1 : s == 0);
  return ok ? PB_RESULT_OK : PB_RESULT_INDEX;
}

// ---- verify ----------------------------------------------------------------------------------

struct application_Seen {
  // One flag for each kind of column met in the item, plus Bad for a value that breaks a rule but
  // is reported only after the scan.
  bool Identifier, ParentApp, Name, NameAll, Description, DescriptionAll, ScriptFileRes, GraphFileRes, ScriptType,
      Cmd, PlainCmd, TemplateCmd, TemplateValues, AlarmSign, Bad;
  // Total number of values in the item, used to tell whether a command value stands alone.
  int Count;
};

// Sets the result code and returns -1, the failure return shared by every put handler here.
int application_Refuse(int* result, int code) {
  *result = code;
  return -1;
}

// After the verb policy: the root application is never deleted.
int application_ExtraAccess(const PutRequestItem* item, int* result) {
  // Covers the root and every index below it.
  if (item->Verb == PB_VERB_DELETE && item->Index <= APPLICATION_ROOT) return application_Refuse(result, PB_RESULT_ACCESS);
  return 0;
}

// Gives the generic code the raw slot pointer, whatever the index status.
void* application_Slot(int index) { return application_Table[index]; }
// Allocation goes through Application_Alloc, so the defaults and the generation count apply.
void* application_AllocSlot(int index) { return Application_Alloc(index); }

}  // namespace

// ---- test seam -------------------------------------------------------------------------------

void Application_SetDeps(const ApplicationDeps* deps) {
  // The whole active set is replaced on every call.
  application_N = Deps_Merge(deps, application_Real);
  application_Generation++;
}

// Callers compare this with a value they saved to find out whether slots, parents or dependencies
// changed.
unsigned Application_GetGeneration() { return application_Generation; }

const ApplicationDeps& Application_Deps() { return application_N; }

// ---- records and the tree --------------------------------------------------------------------

int Application_IndexStatus(int index) { return ResourceType_IndexStatus(&Application_Type, index); }

ApplicationRecord** Application_GetTable() { return application_Table; }
int Application_GetLastIndex() { return application_LastIndex; }

// The table pointer is used only when the type reports the index as valid.
ApplicationRecord* Application_GetApplication(int index) {
  return Application_IndexStatus(index) == 0 ? application_Table[index] : nullptr;
}

// Null unless the script compiled cleanly, even if a Script object exists.
AppScript* Application_GetScript(int index) {
  ApplicationRecord* rec = Application_GetApplication(index);
  return rec && rec->ScriptStatus == APP_SCRIPT_OK ? rec->Script : nullptr;
}

// Points into the record, so it stays valid only while the record does.
const char* Application_GetIdentifier(int index) {
  ApplicationRecord* rec = Application_GetApplication(index);
  return rec ? rec->Identifier : nullptr;
}

// The first match in index order among the children of parent, or -1 for a null text or no match.
// Index 1 is included.
int Application_FindByIdentifier(const char* text, int parent) {
  if (!text) return -1;
  for (int i = 1; i <= application_LastIndex; i++) {
    ApplicationRecord* rec = Application_GetApplication(i);
    if (rec && rec->ParentApp == parent && strcmp(rec->Identifier, text) == 0) return i;
  }
  return -1;
}

// An application counts as being in its own subtree. Example: 7 below 3: IsInSubtree(7, 3) checks
// 7 and then moves to 3, which matches. A missing link in the chain gives 0.
int Application_IsInSubtree(int app, int ancestor) {
  if (!Application_GetApplication(ancestor)) return 0;
  // The walk is bounded, so a broken chain can never loop.
  for (int cur = app, steps = 0; cur != 0 && steps <= APPLICATION_MAX; steps++) {
    ApplicationRecord* rec = Application_GetApplication(cur);
    if (!rec) return 0;
    if (cur == ancestor) return 1;
    cur = rec->ParentApp;
  }
  return 0;
}

// Tests the parent rather than app itself, so app counts as part of ancestor only when its parent
// lies in ancestor's subtree.
int Application_IsParentInSubtree(int app, int ancestor) {
  ApplicationRecord* rec = Application_GetApplication(app);
  return rec ? Application_IsInSubtree(rec->ParentApp, ancestor) : 0;
}

// Returns -1 when the application or its parent is not a live record.
int Application_GetParentRef(const ResourceRef* ref, ResourceRef* parent) {
  if (!ref || !parent) return -1;
  ApplicationRecord* rec = Application_GetApplication(ref->Index);
  if (!rec) return -1;
  ApplicationRecord* up = Application_GetApplication(rec->ParentApp);
  if (!up) return -1;
  parent->Type = RES_REF_APPLICATION;
  parent->Index = rec->ParentApp;
  // Points into the parent's record, so it is valid only while that record lives.
  parent->Identifier = up->Identifier;
  return 0;
}

// The root always counts as running; any other application only while Activate is APP_RUN.
int Application_IsRunning(int index) {
  ApplicationRecord* rec = Application_GetApplication(index);
  if (!rec) return 0;
  return index == APPLICATION_ROOT || rec->Activate == APP_RUN ? 1 : 0;
}

// Prints the name as a JSON string in the session language, falling back to the identifier.
int Application_GetLangName(int index, char* out, size_t room) {
  const char* id = Application_GetIdentifier(index);
  if (!id || !out) return 0;
  return LangRes_PrintJsonString(LANGRES_APPLICATION, 0, index, PBAccess_GetLanguage(), id, out, room, nullptr);
}

// For the root it returns 0 without writing to out. On success it returns the length copied.
int Application_GetApplicationName(int index, char* out, int size, const char* language) {
  if (!out || size < 1) return -1;
  if (index == APPLICATION_ROOT) return 0;
  const char* id = Application_GetIdentifier(index);
  if (!id) {
    *out = '\0';
    TVLOG_WARN("Application %d does not exist!", index);
    return -1;
  }
  // Static, so the returned text is built in a buffer that every call shares.
  static char text[4 * LANGRES_TEXT_SIZE];
  text[0] = '\0';
  // An empty or null language asks for "def".
  LangRes_PrintPlainString(LANGRES_APPLICATION, 0, index, language && *language ? language : "def", id, text, sizeof text,
                           nullptr);
  int n = static_cast<int>(strlen(text));
  // Example: size 8 with a 15-character name copies 7 characters plus the terminator and logs a
  // warning.
  if (n > size - 1) {
    n = size - 1;
    TVLOG_WARN("Name text is too long (> %d characters), name is trucated!", size - 1);
  }
  memcpy(out, text, static_cast<size_t>(n));
  out[n] = '\0';
  return n;
}

// Builds a " - " separated path from the topmost application below the root down to index; the
// root itself never appears, and the root alone gives an empty string of length 0.
int Application_GetAppNamePath(int index, char* out, int size, const char* language) {
  if (!out || size < 1) return -1;
  *out = '\0';
  if (!Application_GetApplication(index)) return -1;
  int chain[APPLICATION_MAX];
  int depth = 0;
  // Collects index and its ancestors up to the root. A chain that ends at a missing record instead
  // of the root gives -1, and the depth check bounds the walk.
  for (int cur = index; cur != APPLICATION_ROOT; ) {
    ApplicationRecord* rec = Application_GetApplication(cur);
    if (!rec || depth >= APPLICATION_MAX) return -1;
    chain[depth++] = cur;
    cur = rec->ParentApp;
  }
  int length = 0;
  char piece[LANGRES_TEXT_SIZE];
  // Walks the chain backwards so the top comes first. Example: 7 below 3 below the root gives
  // chain [7, 3], so the output is the name of 3, then " - ", then the name of 7.
  for (int d = depth - 1; d >= 0; d--) {
    if (Application_GetApplicationName(chain[d], piece, sizeof piece, language) < 0) return -1;
    std::string part = std::string(d == depth - 1 ? "" : " - ") + piece;
    int room = size - 1 - length;
    int n = static_cast<int>(part.size());
    if (n > room) {
      n = room;
      TVLOG_WARN("Name text is too long (> %d characters), name is trucated!", size - 1);
    }
    memcpy(out + length, part.data(), static_cast<size_t>(n));
    length += n;
    out[length] = '\0';
    // After a truncated part the output is full, so the loop stops.
    if (n < static_cast<int>(part.size())) break;
  }
  return length;
}

// Reads the root's translated name into sub-index 0 of its language entry.
int Application_SetRootAppName() {
  return LangRes_ReadTranslationData("ROOT_APPLICATION_NAME", LANGRES_APPLICATION, 0, APPLICATION_ROOT);
}

// Accepts "= value ;". During a template restore the value is a quoted template path that must
// resolve completely; otherwise it is an integer. The range is not checked here.
int Application_ParseAppIndexValue(Tokenizer* tok, PutValue* value) {
  if (!tok || !value || !application_ReadEquals(tok)) return 0;
  int index = 0;
  if (System_IsTemplateRestoreRunning()) {
    char path[PBREQCOMMON_TEXT_SIZE];
    if (!PBReqCommon_ParseString(tok, path, sizeof path)) return 0;
    const char* cursor = path;
    index = Application_ResolveTemplatePath(&cursor);
    if (index < 1 || *cursor) return 0;
  } else if (!PBReqCommon_ParseInteger(tok, &index)) {
    return 0;
  }
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  // Without the closing ";" the value is refused, even when the number itself parsed.
  if (!t || strcmp(t, ";") != 0) return 0;
  value->Value.Int = index;
  return 1;
}

// Only indices 1 to APPLICATION_MAX. A valid record already in the slot is returned as it is, so
// asking twice for the same index gives the same record.
ApplicationRecord* Application_Alloc(int index) {
  if (index < 1 || index > APPLICATION_MAX) return nullptr;
  if (ApplicationRecord* rec = Application_GetApplication(index)) return rec;
  if (application_Table[index]) return nullptr;  // a foreign record stays where it is
  // calloc zeroes every field; only the four fields below are given non-zero starting values.
  auto* rec = static_cast<ApplicationRecord*>(calloc(1, sizeof(ApplicationRecord)));
  if (!rec) return nullptr;
  rec->StructID = APPLICATION_STRUCT_ID;
  rec->RunStatus = APP_RUNSTATUS_STOPPED;
  rec->ScriptStatus = APP_SCRIPT_NOT_COMPILED;
  rec->AccessLevel = APPLICATION_DEFAULT_ACCESS;
  application_Table[index] = rec;
  if (index > application_LastIndex) application_LastIndex = index;
  application_Generation++;
  return rec;
}

// Returns the index status unchanged when the index is not a valid record.
int Application_Free(int index) {
  int status = Application_IndexStatus(index);
  if (status != 0) return status;
  ApplicationRecord* rec = application_Table[index];
  // Example: slots 1, 3 and 5 used; freeing 5 scans down from 4 and sets the last index to 3.
  if (index == application_LastIndex) {
    int last = index - 1;
    while (last > 0 && !application_Table[last]) last--;
    application_LastIndex = last;
  }
  // The script is destroyed before the record memory is released.
  AppScript_Destroy(rec->Script);
  rec->Script = nullptr;
  rec->StructID = 0;
  free(rec);
  application_Table[index] = nullptr;
  application_Generation++;
  return 0;
}

// Tries "App<index>", then "App<index>_0" to "App<index>_999", among the children of parent. A
// name already held by this same index counts as free. Example: index 4 when App4 belongs to 2
// gives App4_0. out needs APPLICATION_IDENTIFIER_SIZE bytes.
int Application_MakeIdentifier(int index, int parent, char* out) {
  snprintf(out, APPLICATION_IDENTIFIER_SIZE, "%s%i", "App", index);
  int found = Application_FindByIdentifier(out, parent);
  for (int n = 0; n < 1000 && found != -1 && found != index; n++) {
    snprintf(out, APPLICATION_IDENTIFIER_SIZE, "%s%i_%i", "App", index, n);
    found = Application_FindByIdentifier(out, parent);
  }
  // Returns -1 when all 1001 candidates are taken, leaving the last candidate in out.
  return found == -1 || found == index ? 0 : -1;
}

// ---- resource-type handlers ------------------------------------------------------------------

int Application_CheckTableHandler() { return ResourceType_CheckTable(&Application_Type); }

// The rows come through the standard loader; the tree is checked and compiled after them.
int Application_InitDataHandler() { return ResourceType_InitData(&Application_Type) < 0 ? -1 : 0; }

// A restored backup is checked row by row, so it can hold a ParentApp chain that comes back to
// where it started (5 below 6, 6 below 5). The first application of such a circle, in index order,
// leaves it for the top level (ParentApp 0), in the database and then in memory; the others of the
// circle then end at it.
namespace {
// Each record's parent chain is walked with a step bound, so the walk ends even if the cycle
// doesn't pass through i.
void application_BreakParentCycles() {
  for (int i = 1; i <= application_LastIndex; i++) {
    ApplicationRecord* rec = Application_GetApplication(i);
    if (!rec || rec->ParentApp == 0) continue;
    bool loops = false;
    // Example: 5 below 6 and 6 below 5. For i = 5 the walk goes to 6, then back to 5, and loops
    // becomes true.
    for (int cur = rec->ParentApp, steps = 0; cur != 0 && steps < APPLICATION_MAX && !loops; steps++) {
      loops = cur == i;
      ApplicationRecord* up = Application_GetApplication(cur);
      if (!up) break;
      cur = up->ParentApp;
    }
    if (!loops) continue;
    TVLOG_ERROR("APPLICATION(%d): ParentApp %d leads back to the application; it is moved to the top level.", i,
                rec->ParentApp);
    // The database is written first; the record changes only if the store succeeds, so memory and
    // table always agree.
    PutRequestItem* item = PBReqPutParser_NewRequest(application_Columns, i, PB_VERB_EDIT, PB_ALLOC_HEAP);
    int rc = item && PBReqPutParser_AddIntValue(item, APP_COL_PARENTAPP, PB_ALLOC_HEAP, 0)
                 ? PBDBHandler_WriteReq(DBINTERF_PARBANK, APPLICATION_TABLE, item)
                 : -1;
    // The heap request is freed whether or not the write worked.
    if (item) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
    if (rc != 0) {
      TVLOG_ERROR("APPLICATION(%d): could not store the new ParentApp.", i);
      continue;
    }
    rec->ParentApp = 0;
    application_Generation++;
  }
}
}  // namespace

// Runs after the rows are loaded.
int application_PostInit() {
  // Runs first, so every tree walk below finds no circle.
  application_BreakParentCycles();
  // During a template restore none of the compile and activation work below is done.
  if (System_IsTemplateRestoreRunning()) return 0;
  if (System_IsRestoringAll()) {
    for (int i = 2; i <= application_LastIndex; i++) {
      ApplicationRecord* rec = Application_GetApplication(i);
      if (rec && rec->ParentApp > i && !Application_GetApplication(rec->ParentApp))
        TVLOG_ERROR("APPLICATION(%ud): Parent application %ud does not exist!", i, rec->ParentApp);
    }
  }
  // Compiling starts from the root, so every record's ScriptStatus is set before the loop reads
  // it.
  application_CompileSubtree(APPLICATION_ROOT, 0);
  // Only the top-level children are handled; each one decides for its whole subtree.
  for (int i = 2; i <= application_LastIndex; i++) {
    ApplicationRecord* rec = Application_GetApplication(i);
    if (!rec || rec->ParentApp != APPLICATION_ROOT) continue;
    // A system restore brings back the activation saved before it, once, then clears the saved
    // value.
    if (PBAccess_IsSystemMode() && System_IsSystemRestoreRunning() && rec->SavedActivate != 0) {
      rec->Activate = rec->SavedActivate;
      rec->SavedActivate = 0;
    }
    // If any script in the subtree failed worse than APP_SCRIPT_MISSING, that status is copied
    // over the subtree and the whole subtree is stopped.
    int largest = application_LargestStatus(i, rec->ScriptStatus);
    if (largest > APP_SCRIPT_MISSING) {
      rec->ScriptStatus = largest;
      application_SetSubtreeStatus(i, largest);
      rec->RunStatus = APP_RUNSTATUS_STOPPED;
      Application_SetActivate(APP_STOP, i);
      application_SetSubtreeActivate(i, APP_STOP);
    }
    if (rec->Activate == APP_STOP) application_ResetDeclared(i);
    // Alarms of every top-level application that isn't running stay blocked.
    if (rec->Activate != APP_RUN) application_N.AlarmBlockApp(i);
  }
  application_N.EventInit();
  return 0;
}

int Application_GetRequest(Tokenizer* tok, int mode) { return ResourceType_GetRequest(&Application_Type, tok, mode); }

PutRequestItem* Application_PutParser(Tokenizer* tok, int* status) {
  return ResourceType_PutParser(&Application_Type, tok, status);
}

// Returns 0 when the item may run, otherwise -1 with *result set. RESTORE and TEMPLATE_NEW use
// restore rules: a restored root must carry exactly the seeded root values, and a restored item
// must hold all six key columns.
int Application_PutVerify(PutRequestItem* item, int* result) {
  int dummy;
  if (!result) result = &dummy;
  *result = PB_RESULT_OK;
  if (!item) return application_Refuse(result, PB_RESULT_FAILED);
  int index = item->Index;
  ApplicationRecord* rec = Application_GetApplication(index);
  // Relies on the verb order: every verb after TEMPLATE_EDIT is refused.
  if (item->Verb > PB_VERB_TEMPLATE_EDIT) return application_Refuse(result, PB_RESULT_ACCESS);
  // A DELETE needs no value checks; the root is protected by application_ExtraAccess and
  // Application_PutDelete.
  if (item->Verb == PB_VERB_DELETE) return 0;
  const bool restoreRules = item->Verb == PB_VERB_RESTORE || item->Verb == PB_VERB_TEMPLATE_NEW;
  if (!item->Values) return application_Refuse(result, PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, APP_COL_ACCESSLEVEL, nullptr) != 0)
    return application_Refuse(result, PB_RESULT_ACCESS);

  application_Seen s{};
  for (const PutValue* v = item->Values; v; v = v->Next) {
    s.Count++;
    switch (v->ColumnId) {
      case APP_COL_I: s.Bad = true; break;
      case APP_COL_IDENTIFIER:
        if (restoreRules && index == APPLICATION_ROOT && strcmp(v->Value.Text, APPLICATION_ROOT_IDENTIFIER) != 0)
          s.Bad = true;
        s.Identifier = true;
        break;
      case APP_COL_PARENTAPP: {
        int parent = v->Value.Int;
        // In a restore of everything, a parent with a higher index may not be loaded yet, so that
        // check is only logged.
        if (restoreRules && System_IsRestoringAll() && parent > index) {
          TVLOG_INFO("Restoring all: Can not check parent index, parentIndex > Index!");
        } else if (restoreRules && index == APPLICATION_ROOT) {
          // A restored root must stay at the top level.
          if (parent != 0) return application_Refuse(result, PB_RESULT_INDEX);
        } else if (parent < 1 || Application_IndexStatus(parent) != 0) {
          // Anywhere else the parent must be a valid index of at least 1.
          return application_Refuse(result, PB_RESULT_INDEX);
        } else if (rec && Application_IsInSubtree(parent, index)) {
          // An application below itself would take its subtree out of the tree and hang every walk.
          return application_Refuse(result, PB_RESULT_VALUES);
        }
        s.ParentApp = true;
        break;
      }
      // The single-language and all-language forms of one text can't both appear in an item.
      case APP_COL_NAME:
        if (s.NameAll) return application_Refuse(result, PB_RESULT_VALUES);
        s.Name = true;
        break;
      case APP_COL_NAME_ALL:
        if (s.Name) return application_Refuse(result, PB_RESULT_VALUES);
        s.NameAll = true;
        break;
      case APP_COL_DESCRIPTION:
        if (s.DescriptionAll) return application_Refuse(result, PB_RESULT_VALUES);
        s.Description = true;
        break;
      case APP_COL_DESCRIPTION_ALL:
        if (s.Description) return application_Refuse(result, PB_RESULT_VALUES);
        s.DescriptionAll = true;
        break;
      case APP_COL_SCRIPTFILERES:
        if (index == APPLICATION_ROOT && restoreRules) {
          if (v->Value.Int != 0) s.Bad = true;
        } else if (rec && rec->ScriptFileRes != 0) {
          // A script file, once set, can't be replaced by an edit.
          return application_Refuse(result, PB_RESULT_ACCESS);
        }
        if (restoreRules) s.ScriptFileRes = true;
        break;
      case APP_COL_GRAPHFILERES:
        if (rec && rec->GraphFileRes != 0) return application_Refuse(result, PB_RESULT_ACCESS);
        if (restoreRules) s.GraphFileRes = true;
        break;
      case APP_COL_SCRIPTTYPE:
        // The ?: binds last. A restored root needs type 2, and every other item must not use type
        // 2.
        if (restoreRules && index == APPLICATION_ROOT ? v->Value.Int != 2 : v->Value.Int == 2) s.Bad = true;
        s.ScriptType = true;
        break;
      case APP_COL_ACTIVATE:
        // Activate may only come in through restore rules.
        if (!restoreRules) s.Bad = true;
        break;
      // A command whose text contains "_TEMPLATE" counts as a template command.
      case APP_COL_CMD:
        s.Cmd = true;
        (strstr(v->Value.Text, "_TEMPLATE") ? s.TemplateCmd : s.PlainCmd) = true;
        break;
      case APP_COL_NEWAPPNAME:
        if (strlen(v->Value.Text) >= PBREQPUT_TEXT_SIZE) return application_Refuse(result, PB_RESULT_TOO_LONG);
        s.TemplateValues = true;
        break;
      case APP_COL_TEMPLATEINDEX: s.TemplateValues = true; break;
      case APP_COL_ALARMSIGN: s.AlarmSign = true; break;
      case APP_COL_ACCESSLEVEL:
        if (restoreRules && index == APPLICATION_ROOT && v->Value.Int != 100) s.Bad = true;
        break;
      default: break;
    }
  }
  // Outside a restore the root accepts only a single GraphFileRes value or an item carrying Cmd.
  if (index == APPLICATION_ROOT && !restoreRules) {
    bool onlyGraph = s.Count == 1 && item->Values->ColumnId == APP_COL_GRAPHFILERES;
    if (!onlyGraph && !s.Cmd) return application_Refuse(result, PB_RESULT_INDEX);
  }
  // Command values must stand alone (Cmd alone, or Cmd with AlarmSign) and need the CMD verb.
  // Template values are checked by application_VerifyTemplateValues, which is given the count.
  if (s.PlainCmd || s.AlarmSign || s.TemplateCmd || s.TemplateValues) {
    bool alone = s.Count == 1 || (s.Count == 2 && s.Cmd && s.AlarmSign);
    if (s.TemplateCmd || s.TemplateValues) {
      if (int code = application_VerifyTemplateValues(item, s.Count)) return application_Refuse(result, code);
      alone = true;  // its own values are the template's
    }
    if (!alone || item->Verb != PB_VERB_CMD) return application_Refuse(result, PB_RESULT_VALUES);
  }
  // Bad is reported only after the checks above, so a more specific refusal wins.
  if (s.Bad) return application_Refuse(result, PB_RESULT_VALUES);
  // NEW needs a parent, a script type and a name in either form.
  if (item->Verb == PB_VERB_NEW && (!s.ParentApp || !s.ScriptType || !(s.Name || s.NameAll)))
    return application_Refuse(result, PB_RESULT_MISSING);
  if (restoreRules && !(s.Identifier && s.ParentApp && s.NameAll && s.ScriptType && s.ScriptFileRes && s.GraphFileRes))
    return application_Refuse(result, PB_RESULT_MISSING);
  return 0;
}

// On success it returns the new index, which is positive, instead of 0.
int Application_PutNew(PutRequestItem* item, int* result) {
  int dummy;
  if (!result) result = &dummy;
  if (!item) return application_Refuse(result, PB_RESULT_CREATE);
  const char* identifier = nullptr;
  // ScriptType defaults to 1 when the item gives none.
  int parent = 0, script = 0, graph = 0, scriptType = 1;
  bool parentGiven = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case APP_COL_IDENTIFIER: identifier = v->Value.Text; break;
      case APP_COL_PARENTAPP:
        parent = v->Value.Int;
        parentGiven = true;
        break;
      case APP_COL_SCRIPTFILERES: script = v->Value.Int; break;
      case APP_COL_GRAPHFILERES: graph = v->Value.Int; break;
      case APP_COL_SCRIPTTYPE: scriptType = v->Value.Int; break;
      default: break;
    }
  }
  (void)graph;
  // No parent, or a parent of 0 or below, is refused before any slot is taken.
  if (!parentGiven || parent <= 0) {
    item->Index = 0;
    return application_Refuse(result, PB_RESULT_MISSING);
  }
  bool templateRestore = System_IsTemplateRestoreRunning() != 0;
  // Takes the lowest index whose slot pointer is null.
  int index = 1;
  while (index <= APPLICATION_MAX && application_Table[index]) index++;
  ApplicationRecord* rec = index <= APPLICATION_MAX ? Application_Alloc(index) : nullptr;
  // Frees the slot it took, zeroes the item index and reports PB_RESULT_CREATE.
  auto fail = [&]() {
    if (rec) Application_Free(index);
    item->Index = 0;
    return application_Refuse(result, PB_RESULT_CREATE);
  };
  if (!rec) return fail();
  rec->ParentApp = parent;
  // The parent is set directly, not through application_ApplyValue, so the counter is raised here.
  application_Generation++;
  // In a template restore the template code supplies the script file itself.
  if (!templateRestore) rec->ScriptFileRes = script;
  if (identifier && *identifier) {
    application_CopyIdentifier(rec, identifier);
  } else if (Application_MakeIdentifier(index, parent, rec->Identifier) != 0) {
    return fail();
  }
  rec->ScriptType = scriptType;
  if (!templateRestore) {
    // The ints live in this array so that given can point at them until WriteNew returns.
    const int32_t values[] = {rec->ParentApp, rec->ScriptType, rec->ScriptFileRes};
    const ResourceGivenValue given[] = {{APP_COL_PARENTAPP, &values[0]},
                                        {APP_COL_IDENTIFIER, rec->Identifier},
                                        {APP_COL_SCRIPTTYPE, &values[1]},
                                        {APP_COL_SCRIPTFILERES, &values[2]},
                                        {}};
    // The row is written with the record's own parent, identifier, type and script file overriding
    // the item's values.
    if (ResourceType_WriteNew(&Application_Type, index, item, PB_ALLOC_POOL, given, PBResourceUtil_LangStringsHook,
                              nullptr, APP_COL_IDENTIFIER) != 0)
      return fail();
  } else {
    // A template's application makes its script and graph files and writes its row itself.
    item->Index = index;
    // The record's values and the defaults are added to the item before the template code sees it.
    bool added = PBReqPutParser_AddIntValue(item, APP_COL_PARENTAPP, PB_ALLOC_POOL, rec->ParentApp) &&
                 PBReqPutParser_AddValueToRequest(item, APP_COL_IDENTIFIER, PB_ALLOC_POOL, rec->Identifier) &&
                 PBReqPutParser_AddIntValue(item, APP_COL_SCRIPTTYPE, PB_ALLOC_POOL, rec->ScriptType) &&
                 PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) == 0;
    if (!added) return fail();
    // A template failure returns the template's own code instead of PB_RESULT_CREATE.
    if (int code = application_TemplateNew(item, index)) {
      Application_Free(index);
      item->Index = 0;
      return application_Refuse(result, code);
    }
    // The identifier is skipped because the record already holds it.
    for (const PutValue* v = item->Values; v; v = v->Next)
      if (v->ColumnId != APP_COL_IDENTIFIER) application_ApplyValue(index, v);
  }
  // Points into the record, so it stays valid while the record lives.
  item->Identifier = rec->Identifier;
  *result = PB_RESULT_OK;
  return index;
}

int Application_PutEdit(PutRequestItem* item, int* result) {
  int dummy;
  if (!result) result = &dummy;
  if (!item || !Application_GetApplication(item->Index)) return application_Refuse(result, PB_RESULT_INDEX);
  // The template name step runs before the generic edit.
  if (int code = application_TemplateEditName(item)) return application_Refuse(result, code);
  // On failure any result set by ExecEdit is replaced by PB_RESULT_FAILED.
  if (ResourceType_ExecEdit(&Application_Type, item, result, PBResourceUtil_LangStringsHook) != 0)
    return application_Refuse(result, PB_RESULT_FAILED);
  return 0;
}

int Application_PutDelete(PutRequestItem* item, int* result) {
  int dummy;
  if (!result) result = &dummy;
  if (!item) return application_Refuse(result, PB_RESULT_FAILED);
  // The root is refused only while it exists.
  if (item->Index == APPLICATION_ROOT && Application_IndexStatus(APPLICATION_ROOT) == 0)
    return application_Refuse(result, PB_RESULT_ACCESS);
  ResourceType_ExecDelete(&Application_Type, item, result, PBResourceUtil_LangStringsHook);
  if (*result != PB_RESULT_OK) return -1;
  // Menus are marked only after a successful delete.
  application_N.OpMenuDirtyForApplication();
  application_N.OpMenuOverrideDirty();
  return 0;
}

int Application_PutRestore(PutRequestItem* item, int* result) {
  int dummy;
  if (!result) result = &dummy;
  // Only a positive index can be restored.
  if (!item || item->Index <= 0) return application_Refuse(result, PB_RESULT_ACCESS);
  ResourceType_ExecRestore(&Application_Type, item, result, PBResourceUtil_LangStringsHook);
  return *result == PB_RESULT_OK ? 0 : -1;
}

int Application_GetResourceType() { return application_Type; }

// Hands the column table to code outside this file.
const ColumnDef* application_ColumnTable() { return application_Columns; }

// NEW and DELETE need system level, CMD operator level, EDIT the application's own level; template
// items come only while a template restore runs. The root is kept by application_ExtraAccess.
constexpr ResourceAccessPolicy application_Access = {{ResourceAccess::Row, ResourceAccess::System,
                                                      ResourceAccess::System, ResourceAccess::Operator,
                                                      ResourceAccess::Open, ResourceAccess::TemplateRestore,
                                                      ResourceAccess::TemplateRow}};

// TEMPLATE_EDIT names its application by template path, and a DELETE takes the whole subtree
// with its files along.
// The type's work in the application motor's second.
constexpr ResourceSecondWork application_PerSecond[] = {
    {.Step = ResourceSecondStep::Compute, .Order = 1, .Run = Application_ComputeRunOrder},
    {.Step = ResourceSecondStep::Compute, .Order = 2, .Run = Application_RunAll},
    {},
};

// PutTemplateNew and PutTemplateEdit reuse the New and Edit handlers, which branch on the template
// state themselves. Highest points at application_LastIndex, so generic scans stop at the last
// record.
const ResourceTypeDesc Application_Type = {
    .Keyword = APPLICATION_TABLE,
    .Columns = application_Columns,
    .Capacity = APPLICATION_MAX,
    .StructId = APPLICATION_STRUCT_ID,
    .Slots = {.Get = application_Slot, .Alloc = application_AllocSlot, .Free = Application_Free,
              .Apply = application_ApplyValue},
    .GetValue = application_GetValue,
    .PrintJson = application_PrintJson,
    .PrintFlat = application_PrintFlat,
    .Updates = application_Steps,
    .BackupData = application_GetBackupData,
    .Access = application_Access,
    .AccessLevelColumn = APP_COL_ACCESSLEVEL,
    .ExtraAccess = application_ExtraAccess,
    .Ref = {.RefType = RES_REF_APPLICATION,
            .TypeName = "Application",
            .GetParent = Application_GetParentRef,
            .BelongsTo = Application_IsParentInSubtree},
    .LangOwner = LANGRES_APPLICATION,
    .IndexReader = application_ReadIndex,
    .AfterLoad = application_PostInit,
    .AcceptIndex = application_AcceptIndex,
    .Highest = &application_LastIndex,
    .StartItem = application_ClearTemplateItemState,
    .ChainDependants = application_ChainDependants,
    .PutEdit = Application_PutEdit,
    .PutVerify = Application_PutVerify,
    .PutNew = Application_PutNew,
    .PutDelete = Application_PutDelete,
    .PutCmd = Application_PutCmd,
    .PutRestore = Application_PutRestore,
    .PutTemplateNew = Application_PutNew,
    .PutTemplateEdit = Application_PutEdit,
    .ChangeLog = {.TypeName = "Application"},
    .PerSecond = application_PerSecond,
};
RESOURCE_TYPE_TIMED(Application_Type);

// Clears and registers the type and returns the registered id, which is also stored in
// application_Type.
int Application_Init() {
  Application_RegisterScriptKinds();
  AppScript_Init();
  // Copies the host, changes one hook and sets it back, so the other host fields are kept.
  ScriptHost host = ScriptHost_Get();
  host.GetAppScript = Application_GetScript;
  ScriptHost_Set(&host);
  // Frees every valid record, then nulls every slot, slot 0 included; a foreign pointer is dropped
  // without being freed.
  for (int i = 0; i <= APPLICATION_MAX; i++) {
    if (Application_IndexStatus(i) == 0) Application_Free(i);
    application_Table[i] = nullptr;
  }
  application_LastIndex = 0;
  application_Generation++;
  application_Type = ParBank_RegisterResourceType(&Application_Type);
  return application_Type;
}
