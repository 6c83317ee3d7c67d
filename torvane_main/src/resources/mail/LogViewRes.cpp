// The LOGVIEWRES resource type: the resources a log view shows, one row each. Rows of logged
// values are the columns of the view's mails; rows of channels, alarms and IO channels are kept
// for the user interface.
//
// A database row and the record change together: the row first, the record after the commit.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "Alarm.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "Channel.h"
#include "LogValue.h"
#include "LogView.h"
#include "LogViewShared.h"
#include "Log.h"
#include "PBReqCommon.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Tokenizer.h"

namespace {

// Records by slot index; every loop here runs from 1 through LOGVIEWRES_MAX, so entry 0 is never
// filled.
LogViewRes* logViewRes_Slots[LOGVIEWRES_MAX + 1];
// Set by LogViewRes_Init from the bank's registration; it stays -1 until then.
int logViewRes_TypeNumber = -1;
// A resolved index equal to this value is refused at verification, because it could not be told
// apart from a reference still waiting.
constexpr int32_t LOGVIEWRES_PENDING_REF = 16000;  // a template reference resolved at verification

// Template references of ResIndex, kept until the item's verification resolves them with the
// item's own ResType (written before or after ResIndex). Keyed by the value, so that the items
// of one request do not share them.
std::unordered_map<const PutValue*, std::string> logViewRes_PendingRefs;

// Schema steps by version: step 1 recreates the table empty, step 2 rewrites rows stored with
// ResType 0 to 20, and the all-zero entry ends the list.
const TableUpdateStep logViewRes_Updates[] = {
    {1,
     "DROP TABLE IF EXISTS LOGVIEWRES;CREATE TABLE LOGVIEWRES ('i' INTEGER PRIMARY KEY, 'ParentIndex' INTEGER, "
     "'ResType' INTEGER, 'ResIndex' INTEGER, 'PropString' TEXT, 'AccessLevel' INTEGER);",
     nullptr},
    {2, "UPDATE LOGVIEWRES SET ResType = 20 WHERE ResType = 0;", nullptr},
    {0, nullptr, nullptr},
};

// Typed access to a slot through the type descriptor; every caller here treats null as an empty or
// unusable index.
LogViewRes* logViewRes_Get(int index) {
  return static_cast<LogViewRes*>(ResourceType_Object(&LogViewRes_Type, index));
}

void* logViewRes_Slot(int index) { return logViewRes_Slots[index]; }

void* logViewRes_Alloc(int index) { return ResourceSlot_New(logViewRes_Slots, index, LOGVIEWRES_STRUCT_ID); }

// Copies one checked request value onto the record. PropString has no record field and lives only
// in the table, so it falls to the default case like the computed columns.
void logViewRes_Apply(int index, const PutValue* v) {
  LogViewRes* r = logViewRes_Get(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case LOGVIEWRES_COL_PARENTINDEX: r->ParentIndex = v->Value.Int; break;
    case LOGVIEWRES_COL_RESTYPE: r->ResType = v->Value.Int; break;
    case LOGVIEWRES_COL_RESINDEX: r->ResIndex = v->Value.Int; break;
    case LOGVIEWRES_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

int logViewRes_ParseInt(Tokenizer* tok, PutValue* v) { return LogView_ParseIndexValue(tok, v, nullptr); }

// While an application-template restore runs, a quoted reference cannot be resolved yet, because
// the item's ResType may come later in the request. The text is parked under this PutValue and
// LOGVIEWRES_PENDING_REF stands in as the value until logViewRes_Verify resolves it.
int logViewRes_ParseResIndex(Tokenizer* tok, PutValue* v) {
  return LogView_ParseIndexValue(tok, v, [](const char* text, PutValue* value) {
    logViewRes_PendingRefs[value] = text;
    return LOGVIEWRES_PENDING_REF;
  });
}

// The ResType values a request may set: 1, 3 and 11 are printed below as channel, alarm and
// logged-value paths, and 7 is the IO channel of the verification rule.
bool logViewRes_TypeAccepted(int type) { return type == 1 || type == 3 || type == 7 || type == 11; }

// Builds the row as it would be after the request and checks it. It starts from the stored row for
// an EDIT, overlays the item's values, then demands the three reference columns on creation and
// checks that the target belongs to the log view's application. Every exit goes through fail, so
// the item's result and *code always agree.
int logViewRes_Verify(PutRequestItem* item, int* code) {
  auto fail = [&](int c) { return LogView_Result(item, code, c); };
  if (!item) return fail(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  const bool templ = System_IsTemplateRestoreRunning() != 0;
  const bool creates = verb == PB_VERB_NEW || verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW;
  const LogViewRes* row = logViewRes_Get(item->Index);
  // A DELETE is accepted here without its values being looked at.
  if (auto decided = LogView_VerifyVerb(verb)) return fail(*decided);
  int parent = 0, type = 0, index = 0;
  // For an existing row the stored parent, type and target are the starting point, so an EDIT that
  // only changes AccessLevel or PropString is still checked against its real target.
  if (row && !creates) {
    parent = row->ParentIndex;
    type = row->ResType;
    index = row->ResIndex;
  }
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, LOGVIEWRES_COL_ACCESSLEVEL, code) != 0) return fail(*code);
  // ResType is read before the loop so that a parked ResIndex reference resolves with the item's
  // own type, whichever order the two values come in.
  if (const PutValue* t = ResourceType_FindValue(item, LOGVIEWRES_COL_RESTYPE)) type = t->Value.Int;
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case LOGVIEWRES_COL_I: return fail(PB_RESULT_VALUES);
      case LOGVIEWRES_COL_WACCESS:
      case LOGVIEWRES_COL_CNT: return fail(PB_RESULT_NOT_WRITABLE);
      case LOGVIEWRES_COL_PARENTINDEX: parent = v->Value.Int; break;
      case LOGVIEWRES_COL_RESTYPE:
        if (!logViewRes_TypeAccepted(v->Value.Int)) return fail(PB_RESULT_VALUES);
        // An IO channel belongs to a unit, not to the application a template carries.
        if (v->Value.Int == 7 && templ && (verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW))
          return fail(PB_RESULT_VALUES);
        break;
      case LOGVIEWRES_COL_RESINDEX: {
        auto kept = logViewRes_PendingRefs.find(v);
        if (kept != logViewRes_PendingRefs.end()) {
          // The text is copied before erase, which destroys the stored string; each parked
          // reference is used once.
          std::string text = kept->second;
          logViewRes_PendingRefs.erase(kept);
          const char* cursor = text.c_str();
          // Without a known type (0), the reference resolves to -1 and the item is refused as
          // unresolved.
          int resolved = type > 0 ? Resource_ParseIdentifierPath(&cursor, type) : -1;
          if (resolved < 0 || resolved == LOGVIEWRES_PENDING_REF) return fail(PB_RESULT_UNRESOLVED);
          v->Value.Int = resolved;
        }
        // Carries the final, resolved target into the membership check below.
        index = v->Value.Int;
        break;
      }
      default: break;
    }
  }
  bool hasParent = ResourceType_HasValue(item, LOGVIEWRES_COL_PARENTINDEX);
  bool hasType = ResourceType_HasValue(item, LOGVIEWRES_COL_RESTYPE);
  bool hasIndex = ResourceType_HasValue(item, LOGVIEWRES_COL_RESINDEX);
  // NEW, RESTORE and TEMPLATE_NEW must name all three. An EDIT may name none of them, so after
  // creation a row keeps its parent and its target.
  if (creates && !(hasParent && hasType && hasIndex)) return fail(PB_RESULT_MISSING);
  if (verb == PB_VERB_EDIT && (hasParent || hasType || hasIndex)) return fail(PB_RESULT_NOT_WRITABLE);
  // ResIndex 0 means the row points at nothing, so there is no membership to check.
  if (index != 0) {
    int app = LogView_GetAppIndex(parent);
    if (!app) return fail(PB_RESULT_FAILED);
    // For example, parent 4 in application 2 with type 3 and index 9 passes only if alarm 9
    // belongs to application 2.
    if (!Resource_BelongsTo(type, index, app)) return fail(PB_RESULT_NOT_IN_APP);
  }
  return fail(PB_RESULT_OK);
}

// Repeats the creation rule of verification before inserting. The item's result is set on both
// paths.
int logViewRes_New(PutRequestItem* item, int* code) {
  if (!ResourceType_HasValue(item, LOGVIEWRES_COL_PARENTINDEX) || !ResourceType_HasValue(item, LOGVIEWRES_COL_RESTYPE) ||
      !ResourceType_HasValue(item, LOGVIEWRES_COL_RESINDEX))
    return LogView_Result(item, code, PB_RESULT_MISSING);
  return LogView_Result(item, code, LogView_InsertRow(LogViewRes_Type, item));
}

int logViewRes_Edit(PutRequestItem* item, int* code) {
  // Any failure of the standard edit is reported as -1, not as the code the standard handler set.
  if (ResourceType_ExecEdit(&LogViewRes_Type, item, code, nullptr) != 0) *code = -1;
  item->ResultCode = *code;
  return *code == 0 ? 0 : -1;
}

int logViewRes_Delete(PutRequestItem* item, int* code) {
  // A failed DELETE of a valid row reports -1.
  return LogView_ExecDelete(LogViewRes_Type, item, code, nullptr, -1);
}

int logViewRes_Restore(PutRequestItem* item, int* code) {
  return LogView_ExecRestore(LogViewRes_Type, item, code, nullptr);
}

// Returns a pointer into the record for stored columns. The index and WAccess values are computed
// into a static, which the next call overwrites.
const void* logViewRes_GetValue(int index, int column, int* status) {
  static int32_t scratch;
  if (!LogView_ValueSlot(index, LOGVIEWRES_MAX, status)) return nullptr;
  const LogViewRes* r = logViewRes_Get(index);
  if (!r) return nullptr;
  switch (column) {
    case LOGVIEWRES_COL_I: scratch = index; return &scratch;
    case LOGVIEWRES_COL_PARENTINDEX: return &r->ParentIndex;
    case LOGVIEWRES_COL_RESTYPE: return &r->ResType;
    case LOGVIEWRES_COL_RESINDEX: return &r->ResIndex;
    case LOGVIEWRES_COL_ACCESSLEVEL: return &r->AccessLevel;
    case LOGVIEWRES_COL_WACCESS: scratch = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &scratch;
    default: return nullptr;
  }
}

// Writes the backup text of one reference column: the low 16 bits of column are the column id.
// Only columns flagged as references are written. out is emptied first, so a -1 return leaves
// empty text.
int logViewRes_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  const int id = static_cast<int>(column & 0xffff);
  const LogViewRes* r = logViewRes_Get(rowIndex);
  out[0] = '\0';
  if (!r || !(column & PB_COLFLAG_REFERENCE)) return -1;
  if (id == LOGVIEWRES_COL_PARENTINDEX)
    return Backup_PrintedValue(out, room, [&](char* at, size_t left) { return LogView_GetPathString(r->ParentIndex, templateApp, at, left); });
  if (id != LOGVIEWRES_COL_RESINDEX) return -1;
  // A row without a target is written as "=0;" whatever its type.
  if (r->ResIndex == 0) return Backup_Append(out, room, 0, "=0;");
  switch (r->ResType) {
    case 1: return Backup_PrintedValue(out, room, [&](char* at, size_t left) { return Channel_PrintTemplatePath(r->ResIndex, templateApp, at, left); });
    case 3: return Backup_PrintedValue(out, room, [&](char* at, size_t left) { return Alarm_GetPathString(r->ResIndex, templateApp, at, left); });
    case 11: return Backup_PrintedValue(out, room, [&](char* at, size_t left) { return LogValue_GetPathString(r->ResIndex, templateApp, at, left); });
    // ResType 7 and any other type are written as 0, so such a row comes back from a backup
    // without a target.
    default: return Backup_Append(out, room, 0, "=0;");
  }
}

// Only channel, alarm and logged-value rows belong to an application, and only through their log
// view; IO channel rows always answer 0.
int logViewRes_Membership(int index, int appIndex) {
  const LogViewRes* r = logViewRes_Get(index);
  if (!r || (r->ResType != 1 && r->ResType != 3 && r->ResType != 11)) return 0;
  return LogView_BelongsToApplication(r->ParentIndex, appIndex);
}

// The first entry deletes a log view's rows with the log view. The second gives
// LogViewRes_DeleteForResource the reference type and index of a deleted resource.
const ResourceDependant logViewRes_Dependants[] = {
    {RES_REF_LOGVIEW, LogViewRes_DeleteForLogView, nullptr},
    {0, nullptr, LogViewRes_DeleteForResource},
    {0, nullptr, nullptr},
};

// Shorthand for the backup flag every column carries.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;

}  // namespace

// ResType defaults to 11 and AccessLevel to 50. PropString is kept only in the table, WAccess only
// computed in memory, and Cnt is not stored. ParentIndex and ResIndex are flagged as references,
// which is what logViewRes_BackupData tests.
const ColumnDef LogViewRes_Columns[] = {
    PB_Column(LOGVIEWRES_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(LOGVIEWRES_COL_PARENTINDEX, "ParentIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | A, nullptr, LogView_ParseParentIndex),
    PB_Column(LOGVIEWRES_COL_RESTYPE, "ResType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(11), A,
              nullptr, logViewRes_ParseInt),
    PB_Column(LOGVIEWRES_COL_RESINDEX, "ResIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | A, nullptr, logViewRes_ParseResIndex),
    PB_Column(LOGVIEWRES_COL_PROPSTRING, "PropString", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr(""), A),
    PB_Column(LOGVIEWRES_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              A),
    PB_Column(LOGVIEWRES_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(LOGVIEWRES_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc LogViewRes_Type;
// Template NEW and EDIT reuse the ordinary NEW and EDIT handlers. The type takes no commands.
const ResourceTypeDesc LogViewRes_Type = {
    .Keyword = "LOGVIEWRES",
    .Columns = LogViewRes_Columns,
    .Capacity = LOGVIEWRES_MAX,
    .StructId = LOGVIEWRES_STRUCT_ID,
    .Slots = {.Get = logViewRes_Slot, .Alloc = logViewRes_Alloc, .Free = LogViewRes_Free, .Apply = logViewRes_Apply},
    .GetValue = logViewRes_GetValue,
    .PrintJson = ResourceType_PrintJson<LogViewRes_Type>,
    .PrintFlat = ResourceType_PrintFlat<LogViewRes_Type>,
    .Updates = logViewRes_Updates,
    .BackupData = logViewRes_BackupData,
    .Access = LOGVIEW_ACCESS,
    .AccessLevelColumn = LOGVIEWRES_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_LOGVIEWRES,
            .TypeName = "LogViewRes",
            .GetParent = nullptr,
            .ParsePath = nullptr,
            .BelongsTo = logViewRes_Membership,
            .Dependants = logViewRes_Dependants,
            .CascadeOrder = RES_CASCADE_LOGVIEWRES},
    .MarkDelete = ResourceType_MarkDeleteBy<logViewRes_Get>,
    .PutEdit = logViewRes_Edit,
    .PutVerify = logViewRes_Verify,
    .PutNew = logViewRes_New,
    .PutDelete = logViewRes_Delete,
    .PutRestore = logViewRes_Restore,
    .PutTemplateNew = logViewRes_New,
    .PutTemplateEdit = logViewRes_Edit,
};

// Empties every slot and drops any parked references before registering. The registration's type
// number is returned and kept.
int LogViewRes_Init() {
  for (int i = 1; i <= LOGVIEWRES_MAX; i++) LogViewRes_Free(i);
  logViewRes_PendingRefs.clear();
  logViewRes_TypeNumber = ParBank_RegisterResourceType(&LogViewRes_Type);
  return logViewRes_TypeNumber;
}

int LogViewRes_GetTypeNumber() { return logViewRes_TypeNumber; }
LogViewRes** LogViewRes_GetTable() { return logViewRes_Slots; }
int LogViewRes_IndexStatus(int index) { return ResourceType_IndexStatus(&LogViewRes_Type, index); }

// A nonzero index status is returned as is, so freeing an empty or out-of-range slot changes
// nothing.
int LogViewRes_Free(int index) {
  int status = LogViewRes_IndexStatus(index);
  if (status != 0) return status;
  logViewRes_Slots[index]->StructID = 0;
  free(logViewRes_Slots[index]);
  logViewRes_Slots[index] = nullptr;
  return 0;
}

// The database number shared by all logged-value rows of the log view. If these rows point at log
// values in databases 2 and 2, the result is 2. If they point at 2 and 3, it is 0. With no such
// rows it is also 0. Rows whose log value has no database number are logged and skipped.
int LogViewRes_GetDbNumberByLogViewIndex(int logView) {
  int found = 0;
  for (int i = 1; i <= LOGVIEWRES_MAX; i++) {
    const LogViewRes* r = logViewRes_Get(i);
    if (!r || r->ParentIndex != logView || r->ResType != 11) continue;
    int db = LogValue_GetDbNumber(r->ResIndex);
    if (db < 0) {
      TVLOG_WARN("broken reference found: LogViewRes(index %i) pointing to LogValue(index %i)", i, r->ResIndex);
      continue;
    }
    if (!found) found = db;
    else if (db != found) return 0;
  }
  return found;
}

// Rows are stamped and chained for deletion without their own dependants.
int LogViewRes_DeleteForLogView(int logView, PutRequestItem** chain) {
  return LogView_ChainRowDeletes<LogViewRes>(
      LogViewRes_Type, [logView](const LogViewRes& r) { return r.ParentIndex == logView; }, false, chain);
}

int LogViewRes_DeleteForResource(int refType, int index, PutRequestItem** chain) {
  // A channel is known under two reference numbers; the rows name it as type 1.
  if (refType == RES_REF_CHANNEL2) refType = RES_REF_CHANNEL;
  // The match compares the reference type number directly with the row's ResType.
  return LogView_ChainRowDeletes<LogViewRes>(
      LogViewRes_Type, [refType, index](const LogViewRes& r) { return r.ResType == refType && r.ResIndex == index; },
      false, chain);
}
