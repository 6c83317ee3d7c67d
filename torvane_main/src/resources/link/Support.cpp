// The SUPPORT resource type. See Support.h.
#include "Support.h"

#include <jansson.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "FileRes.h"
#include "FileUtils.h"
#include "Log.h"
#include "PBResourceUtil.h"
#include "PBUtils.h"
#include "ResourceType.h"
#include "Resources.h"
#include "RootPath.h"

namespace {

// In-memory state of the single row. Only FileRes and ConnectionId are copied in from table
// writes, through support_Apply. The test and connection statuses come from Support_SetStatus. The
// two request fields are set by support_Cmd and cleared by the Take functions. The contact texts
// are never held here.
struct SupportRecord {
  uint32_t StructID;
  int32_t FileRes;
  int32_t TestStatusT1;
  int32_t TestStatusT2;
  int32_t ConnectionStatus;
  // support_Apply fills this with snprintf, so a longer text is cut to SUPPORT_CONNECTIONID_SIZE -
  // 1 characters and is always terminated.
  char ConnectionId[SUPPORT_CONNECTIONID_SIZE];
  int32_t TestRequest;        // 1 after TEST until the loop takes it
  int32_t ConnectionRequest;  // 1 CONNECT, 2 DISCONNECT, until the loop takes it
};

// Application-motor thread, but for the rewrite flag, which the background loop takes.
SupportRecord support_Record;
// Atomic because it is set on the request side and taken with exchange by the background loop. A
// set that lands while a rewrite is running stays 1, so it causes one more rewrite and is not
// lost.
std::atomic<int> support_JsonDirty{0};
// Holds what ParBank_RegisterResourceType returned, and stays -1 until Support_Init runs.
int support_Type = -1;

// The JSON text built by Support_JsonFromReply must be shorter than this, terminator included, or
// the rewrite fails. The reply buffer keeps its last byte for a forced terminator.
constexpr int support_JsonSize = 16384;
constexpr int support_ReplySize = 32768;
constexpr int support_ReadTimeout = 30;

// Version 1 creates the table and puts in row 1 with empty texts and FileRes 0. INSERT OR IGNORE
// leaves an existing row 1 untouched, and the {0, nullptr, nullptr} entry ends the list.
const TableUpdateStep support_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS SUPPORT ('i' INTEGER key, 'Company' TEXT, 'Name'    TEXT, 'Phone'   TEXT, 'Email'   "
     "TEXT, 'Url'     TEXT, 'Note'    TEXT, 'FileRes' INTEGER, UNIQUE(i));INSERT OR IGNORE INTO SUPPORT ('i', "
     "'Company', 'Name', 'Phone', 'Email', 'Url', 'Note', 'FileRes') VALUES (1,'','','','','','',0);",
     nullptr},
    {0, nullptr, nullptr},
};

// Slot and Alloc both hand out the one static record and allocate nothing. So a restore into index
// 1 writes over the live record, which RestoreIntoTaken allows.
void* support_Slot(int index) { return index == 1 ? &support_Record : nullptr; }
void* support_Alloc(int index) { return index == 1 ? &support_Record : nullptr; }
int support_Free(int) { return 0; }  // the one row stays

// Only the two columns kept in memory are copied. The texts stay in the table, and the run-time
// columns are written only through Support_SetStatus. A null text is stored as an empty string.
void support_Apply(int index, const PutValue* v) {
  if (index != 1 || !v) return;
  switch (v->ColumnId) {
    case SUPPORT_FILERES: support_Record.FileRes = v->Value.Int; break;
    case SUPPORT_CONNECTIONID:
      snprintf(support_Record.ConnectionId, sizeof support_Record.ConnectionId, "%s",
               v->Value.Text ? v->Value.Text : "");
      break;
    default: break;
  }
}

// Each call returns a pointer into the record or into the static word. A later call that fills
// word overwrites what an earlier call got, so the caller must use the value before asking again.
// FieldsW and the two CanRun columns are worked out per call from the caller's access level: a
// caller at level 50 gets CanRunTests 1 but FieldsW 0, which needs level 100. Status is 0 for
// index 1 and 1 for any other index.
const void* support_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  if (!status) return nullptr;
  *status = index == 1 ? 0 : 1;
  if (index != 1) return nullptr;
  const SupportRecord& r = support_Record;
  switch (columnId) {
    case SUPPORT_I: word = 1; return &word;
    case SUPPORT_FILERES: return &r.FileRes;
    case SUPPORT_FIELDSW: word = PBAccess_HasLevel(100); return &word;
    case SUPPORT_LOGOTYPEFILENAME: return FileRes_GetLogotypeFileName();
    case SUPPORT_TESTSTATUST1: return &r.TestStatusT1;
    case SUPPORT_TESTSTATUST2: return &r.TestStatusT2;
    case SUPPORT_CANRUNTESTS:
    case SUPPORT_CANRUNCONNECTION: word = PBAccess_HasLevel(50); return &word;
    case SUPPORT_CONNECTIONID: return r.ConnectionId;
    case SUPPORT_CONNECTIONSTATUS: return &r.ConnectionStatus;
    default: return nullptr;  // the contact texts come from the table; Cmd prints nothing
  }
}

// The checks run in this order: a null item fails, then the access check, then an empty value list
// fails. After that, writing i is refused with VALUES, and a Cmd that comes with any other value
// is refused with ACCESS. When the access check refuses, -1 is returned without a second answer.
int support_Verify(PutRequestItem* item, int* code) {
  auto answer = [&](int c) { return ResourceType_Answer(item, code, c); };
  if (!item) return answer(PB_RESULT_FAILED);
  if (ResourceType_CheckAccess(&Support_Type, item, code) != 0) return -1;
  if (!item->Values) return answer(PB_RESULT_FAILED);
  if (ResourceType_HasValue(item, SUPPORT_I)) return answer(PB_RESULT_VALUES);
  if (ResourceType_HasValue(item, SUPPORT_CMD) && item->Values->Next) return answer(PB_RESULT_ACCESS);
  return answer(PB_RESULT_OK);
}

// The table is written first, and the memory copy and the JSON dirty flag change only after it
// succeeds. So memory never holds values the database rejected. The same function serves restores.
int support_Edit(PutRequestItem* item, int* code) {
  if (PBResourceUtil_WriteItem(ResourceType_Table(&Support_Type), item, nullptr) != PB_RESULT_OK) {
    *code = item->ResultCode = -1;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) support_Apply(1, v);
  Support_SetJsonFileDirty();
  return ResourceType_Answer(item, code, PB_RESULT_OK);
}

// Only the first value is looked at. TEST and the connection commands use separate fields, so both
// can wait at once. A DISCONNECT sent before the loop took an earlier CONNECT overwrites it with
// 2, and a repeated command just leaves the same request.
int support_Cmd(PutRequestItem* item, int* code) {
  const PutValue* v = item->Values;
  if (!v || v->ColumnId != SUPPORT_CMD) return ResourceType_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  if (item->Index != 1) return ResourceType_Answer(item, code, PB_RESULT_INDEX);
  const char* word = v->Value.Text ? v->Value.Text : "";
  if (strcmp(word, "TEST") == 0)
    support_Record.TestRequest = 1;
  else if (strcmp(word, "CONNECT") == 0)
    support_Record.ConnectionRequest = 1;
  else if (strcmp(word, "DISCONNECT") == 0)
    support_Record.ConnectionRequest = 2;
  else
    return ResourceType_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  return ResourceType_Answer(item, code, PB_RESULT_OK);
}

// Only index 1 is accepted, for this single-row type.
int support_AcceptIndex(uint32_t, int index) { return index == 1 ? PB_RESULT_OK : PB_RESULT_INDEX; }

// Skipping row 1 is not logged; only a stray row with another index is reported.
void support_RowSkipped(int index) {
  if (index != 1) TVLOG_ERROR("i is not 1 in SUPPORT");
}

// Marks the JSON dirty after loading, so the file is written once at start even before any edit.
int support_AfterLoad() {
  Support_SetJsonFileDirty();
  return 0;
}

// Clears only the run-time test and tunnel state. FileRes and any pending request stay as they
// are. The test statuses become 0 here, while Support_Init starts them at -2.
int support_EraseAll() {
  support_Record.TestStatusT1 = 0;
  support_Record.TestStatusT2 = 0;
  support_Record.ConnectionStatus = 0;
  support_Record.ConnectionId[0] = '\0';
  return 0;
}

// A text as a JSON string: quotes, backslashes and control characters escaped.
void support_AppendJsonString(std::string& out, const char* text) {
  out += '"';
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; c++) {
    switch (*c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (*c < 0x20) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", *c);
          out += esc;
        } else {
          out += static_cast<char>(*c);
        }
    }
  }
  out += '"';
}

}  // namespace

// The order here is the key order of the JSON file and the column order of the read request. Both
// are built by walking this array up to Cmd. Texts stored only in the database are the contact
// data; columns stored only in memory are computed by support_GetValue.
const ColumnDef Support_Columns[] = {
    PB_Column(SUPPORT_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_COMPANY, "Company", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_NAME, "Name", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_PHONE, "Phone", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_EMAIL, "Email", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_URL, "Url", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_NOTE, "Note", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_FILERES, "FileRes", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_FIELDSW, "FieldsW", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_LOGOTYPEFILENAME, "LogotypeFileName", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_TESTSTATUST1, "TestStatusT1", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_TESTSTATUST2, "TestStatusT2", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_CANRUNTESTS, "CanRunTests", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_CONNECTIONID, "ConnectionId", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_CONNECTIONSTATUS, "ConnectionStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_CANRUNCONNECTION, "CanRunConnection", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SUPPORT_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// Capacity 1 together with support_AcceptIndex limits the type to row 1. Edits and restores share
// support_Edit.
const ResourceTypeDesc Support_Type = {
    .Keyword = "SUPPORT",
    .Columns = Support_Columns,
    .Capacity = 1,
    .StructId = SUPPORT_STRUCT_ID,
    .Slots = {.Get = support_Slot, .Alloc = support_Alloc, .Free = support_Free, .Apply = support_Apply},
    .GetValue = support_GetValue,
    .PrintJson = ResourceType_PrintJson<Support_Type>,
    .PrintFlat = ResourceType_PrintFlat<Support_Type>,
    .Updates = support_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    // Contact data needs the system level; tests and the tunnel are for operators.
    .Access = {{ResourceAccess::System, ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::Operator,
                ResourceAccess::Open, ResourceAccess::TemplateRestore, ResourceAccess::Refused}},
    .RestoreIntoTaken = true,
    .AfterLoad = support_AfterLoad,
    .AcceptIndex = support_AcceptIndex,
    .PutEdit = support_Edit,
    .PutVerify = support_Verify,
    .PutCmd = support_Cmd,
    .PutRestore = support_Edit,
    .Own = {.EraseAll = support_EraseAll},
    .ChangeLog = {.TypeName = "Support"},
    .RowSkipped = support_RowSkipped,
};

// The record is rebuilt to zero first, then both test statuses are set to -2, which is their value
// before any test has run. Returns whatever the registration returned.
int Support_Init() {
  support_Record = SupportRecord{};
  support_Record.StructID = SUPPORT_STRUCT_ID;
  support_Record.TestStatusT1 = -2;
  support_Record.TestStatusT2 = -2;
  support_Type = ParBank_RegisterResourceType(&Support_Type);
  return support_Type;
}

int Support_IndexStatus(int index) { return index == 1 ? 0 : -2; }

// Reads the request and clears it: 0 when none is waiting, and 1 exactly once per TEST. This is a
// plain read and clear, so taker and setter must run on the same thread.
int Support_TakeTestRequest() {
  int r = support_Record.TestRequest;
  support_Record.TestRequest = 0;
  return r;
}

// Same hand-over for the tunnel: 1 for CONNECT, 2 for DISCONNECT, 0 when nothing is waiting, and
// only the latest command counts.
int Support_TakeConnectionRequest() {
  int r = support_Record.ConnectionRequest;
  support_Record.ConnectionRequest = 0;
  return r;
}

const char* Support_GetConnectionId() { return support_Record.ConnectionId; }

// The values are stored as given and shown unchanged by support_GetValue.
void Support_SetStatus(int t1, int t2, int connectionStatus) {
  support_Record.TestStatusT1 = t1;
  support_Record.TestStatusT2 = t2;
  support_Record.ConnectionStatus = connectionStatus;
}

// Several sets before one take collapse into one 1, so the file is rewritten once.
int Support_TakeJsonFileDirty() { return support_JsonDirty.exchange(0); }
void Support_SetJsonFileDirty() { support_JsonDirty = 1; }

// A reply that does not parse leaves root null. jansson's lookups return null for it, so it ends
// in the same -1 as a reply without a SUPPORT array. Text columns that are missing or not strings
// become "", and others that are missing or not integers become 0. For example, a row holding only
// "i":1 and "Company":"A" gives {"i":1,"Company":"A","Name":"",...,"CanRunConnection":0}. The text
// must be shorter than size, so size 10 and a 10-character text fail.
int Support_JsonFromReply(const char* reply, char* out, size_t size) {
  if (!reply || !out || size == 0) return -1;
  json_error_t error;
  json_t* root = json_loads(reply, 0, &error);
  json_t* row = json_array_get(json_object_get(root, "SUPPORT"), 0);
  if (!json_is_object(row)) {
    json_decref(root);
    return -1;
  }
  std::string text = "{";
  for (const ColumnDef* c = Support_Columns; c->Id && c->Id != SUPPORT_CMD; c++) {
    if (c != Support_Columns) text += ',';
    support_AppendJsonString(text, c->Name);
    text += ':';
    json_t* v = json_object_get(row, c->Name);
    if (c->ValueKind == PB_VK_TEXT) {
      support_AppendJsonString(text, json_is_string(v) ? json_string_value(v) : "");
    } else {
      text += std::to_string(json_is_integer(v) ? json_integer_value(v) : 0);
    }
  }
  text += '}';
  json_decref(root);
  if (text.size() >= size) return -1;
  memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

// The request reads SUPPORT{i=1;i;Company;Name;...;CanRunConnection;}, one name per column up to
// Cmd. The reply and JSON buffers are static, so calls must not overlap.
int Support_WriteJsonFile() {
  std::string request = "SUPPORT{i=1;";
  for (const ColumnDef* c = Support_Columns; c->Id && c->Id != SUPPORT_CMD; c++) request += std::string(c->Name) + ";";
  request += "}";
  static char reply[support_ReplySize];
  static char json[support_JsonSize];
  PBUtils_Session session;
  PBUtils_ClearSession(&session);
  // The buffer length passed is one less than the buffer, so the byte forced to '\0' after the
  // read is always inside the buffer.
  int status = PBUtils_Send(&session, "en", request.c_str(), 1, support_ReadTimeout, reply, sizeof reply - 1);
  PBUtils_Logout(&session);
  reply[sizeof reply - 1] = '\0';
  // Both a non-200 status and an unusable reply end here with one log line. The file is then left
  // as it was.
  if (status != 200 || Support_JsonFromReply(reply, json, sizeof json) != 0) {
    TVLOG_ERROR("Could not read SUPPORT for %s (%d)", SUPPORT_JSON_FILE, status);
    return -1;
  }
  if (FileUtils_WriteText(RootPath_Str(SUPPORT_JSON_FILE).c_str(), json) != 0) {
    TVLOG_ERROR("Could not write %s", SUPPORT_JSON_FILE);
    return -1;
  }
  return 0;
}
