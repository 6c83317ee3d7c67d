// The OBJECTTYPEDEF resource type. A row names a file resource; its object type definition is
// read at start and on PARSE, never on a write, so a changed FileRes shows at the next load.
//
// The reader writes its messages into the row's Msg while it runs; every way out of a load
// switches that off again, so that no later parse writes into a record that may be gone.
#include "ObjectTypeDef.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

#include "FileRes.h"
#include "PBResourceUtil.h"
#include "ParserPrint.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ScriptObject.h"

namespace {

// Keeps up to OBJECTTYPEDEF_CAPACITY records in slots 1..OBJECTTYPEDEF_CAPACITY, with slot 0
// unused. Each record names a file resource and holds the object type definition parsed from that
// file. A request passes the Verify handler first and then its verb handler. The verb handler
// hands the work to the generic ResourceType code, which calls back through the Slots hooks to
// allocate, fill and free records. Definitions are built only by ObjectTypeDef_Parse, which runs
// for every valid row in InitData and for one row on the PARSE command. Parse reports its outcome
// in the row's ScriptStatus and Msg.
ObjectTypeDefRecord* objectTypeDef_Slots[OBJECTTYPEDEF_CAPACITY + 1];
// The id returned by ParBank_RegisterResourceType, or -1 until ObjectTypeDef_Init has run.
int objectTypeDef_Type = -1;

// Room for the folder of any kind and the longest file name a file resource may carry.
constexpr int OBJECTTYPEDEF_PATH_SIZE = 4096;

// Gives the record only when its slot passes the status check, so every caller reads null as "no
// row at this index".
ObjectTypeDefRecord* objectTypeDef_Entry(int index) {
  return ObjectTypeDef_IndexStatus(index) == 0 ? objectTypeDef_Slots[index] : nullptr;
}

// Reads the slot without any status check, so the caller must keep index inside the array.
void* objectTypeDef_Slot(int index) { return objectTypeDef_Slots[index]; }

// calloc leaves FileRes at 0, Def at null, Msg empty and ScriptStatus at 0 (LOADED);
// objectTypeDef_New corrects ScriptStatus afterwards. The StructID stamp is what makes
// ObjectTypeDef_IndexStatus accept the slot.
void* objectTypeDef_Alloc(int index) {
  if (index < 1 || index > OBJECTTYPEDEF_CAPACITY) return nullptr;
  auto* r = static_cast<ObjectTypeDefRecord*>(calloc(1, sizeof(ObjectTypeDefRecord)));
  if (!r) return nullptr;
  r->StructID = OBJECTTYPEDEF_STRUCT_ID;
  objectTypeDef_Slots[index] = r;
  return r;
}

// For an invalid index the status code is passed back unchanged. When the definition cannot be
// destroyed (result 0), the record stays in place and the call answers -1. StructID is cleared
// before the free, so the memory no longer passes the struct check.
int objectTypeDef_Free(int index) {
  ObjectTypeDefRecord* r = objectTypeDef_Entry(index);
  if (!r) return ObjectTypeDef_IndexStatus(index);
  if (r->Def && Object_DestroyTypeDef(r->Def) == 0) return -1;
  r->StructID = 0;
  free(r);
  objectTypeDef_Slots[index] = nullptr;
  return 0;
}

// Only FileRes and AccessLevel are kept in the record; Name lives in the database alone. Setting
// FileRes does not reparse: the new file is read only at the next Parse.
void objectTypeDef_Apply(int index, const PutValue* v) {
  ObjectTypeDefRecord* r = objectTypeDef_Entry(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case OBJECTTYPEDEF_FILERES: r->FileRes = v->Value.Int; break;
    case OBJECTTYPEDEF_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

int objectTypeDef_Answer(PutRequestItem* item, int* code, int c) { return ResourceType_Answer(item, code, c); }

// The checks run in a fixed order. A DELETE passes with no values at all. Inside the loop, a
// second FileRes or a Flags value outside a restore answers at once. After the loop come the
// checks that need the whole list of values.
int objectTypeDef_Verify(PutRequestItem* item, int* code) {
  if (!item) {
    if (code) *code = PB_RESULT_FAILED;
    return -1;
  }
  if (item->Verb == PB_VERB_DELETE) return objectTypeDef_Answer(item, code, PB_RESULT_OK);
  if (!item->Values) return objectTypeDef_Answer(item, code, PB_RESULT_FAILED);
  const ObjectTypeDefRecord* r = objectTypeDef_Entry(item->Index);
  bool indexWritten = false, hasName = false, hasFile = false, hasCmd = false;
  int values = 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    values++;
    switch (v->ColumnId) {
      case OBJECTTYPEDEF_I: indexWritten = true; break;
      case OBJECTTYPEDEF_FILERES:
        // The file of a row is chosen once.
        if (r && r->FileRes != 0) return objectTypeDef_Answer(item, code, PB_RESULT_ACCESS);
        hasFile = true;
        break;
      case OBJECTTYPEDEF_FLAGS:
        if (item->Verb != PB_VERB_RESTORE) return objectTypeDef_Answer(item, code, PB_RESULT_NOT_WRITABLE);
        break;
      case OBJECTTYPEDEF_NAME: hasName = true; break;
      case OBJECTTYPEDEF_CMD: hasCmd = true; break;
      default: break;
    }
  }
  // Because this test runs after the loop, an earlier FileRes or Flags answer wins over it.
  if (indexWritten) return objectTypeDef_Answer(item, code, PB_RESULT_VALUES);
  // Cmd must be the only value of a CMD request. For example, Cmd sent together with AccessLevel
  // gives values == 2 and the answer VALUES.
  if (hasCmd && (item->Verb != PB_VERB_CMD || values != 1)) return objectTypeDef_Answer(item, code, PB_RESULT_VALUES);
  const bool creates = item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_RESTORE;
  // NEW and RESTORE both create a row, so both need Name and FileRes.
  if (creates && (!hasName || !hasFile)) return objectTypeDef_Answer(item, code, PB_RESULT_MISSING);
  return objectTypeDef_Answer(item, code, PB_RESULT_OK);
}

// The first free slot gets a record that waits for its first load, then its row.
int objectTypeDef_New(PutRequestItem* item, int* code) {
  if (!item || !item->Values) return objectTypeDef_Answer(item, code, PB_RESULT_FAILED);
  // A result of 0 means no slot is free, and the create is then refused.
  const int slot = ResourceType_FreeSlot(&ObjectTypeDef_Type);
  auto* r = slot ? static_cast<ObjectTypeDefRecord*>(objectTypeDef_Alloc(slot)) : nullptr;
  if (!r) {
    item->Index = 0;
    return objectTypeDef_Answer(item, code, PB_RESULT_CREATE);
  }
  // The new row stays NOT_LOADED until a PARSE command or the next InitData reads its file.
  r->ScriptStatus = OBJECTTYPEDEF_NOT_LOADED;
  // If the row cannot be written, the record is released again and Index is reset to 0, so no
  // half-made row is left.
  if (ResourceType_WriteNew(&ObjectTypeDef_Type, slot, item, PB_ALLOC_POOL, nullptr, nullptr, nullptr, 0) != 0) {
    objectTypeDef_Free(slot);
    item->Index = 0;
    return objectTypeDef_Answer(item, code, PB_RESULT_CREATE);
  }
  *code = PB_RESULT_OK;
  item->ResultCode = PB_RESULT_OK;
  return slot;
}

// Any failure of ExecEdit is turned into -1. The return value is the result code, not a slot
// number.
int objectTypeDef_Edit(PutRequestItem* item, int* code) {
  if (ResourceType_ExecEdit(&ObjectTypeDef_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}

int objectTypeDef_Delete(PutRequestItem* item, int* code) {
  // A failing ExecDelete that still set the code to OK keeps OK.
  if (ResourceType_ExecDelete(&ObjectTypeDef_Type, item, code, nullptr) != 0 && *code != PB_RESULT_OK) *code = -1;
  return *code;
}

int objectTypeDef_Restore(PutRequestItem* item, int* code) {
  if (!item || !item->Values) return objectTypeDef_Answer(item, code, PB_RESULT_FAILED);
  return ResourceType_ExecRestore(&ObjectTypeDef_Type, item, code, nullptr);
}

int objectTypeDef_Cmd(PutRequestItem* item, int* code) {
  const PutValue* v = item ? item->Values : nullptr;
  // Only the first value is looked at; Verify has already made sure it is the only one.
  if (!v || v->ColumnId != OBJECTTYPEDEF_CMD) return objectTypeDef_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  if (!objectTypeDef_Entry(item->Index)) return objectTypeDef_Answer(item, code, PB_RESULT_INDEX);
  // Because "PARSE" is shorter than 20 characters, its terminating NUL is also compared. The text
  // must therefore be exactly "PARSE", in capitals.
  if (!v->Value.Text || strncmp(v->Value.Text, "PARSE", 20) != 0)
    return objectTypeDef_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  // A failed parse answers 6 instead of OK; the row's ScriptStatus and Msg then say why.
  return objectTypeDef_Answer(item, code, ObjectTypeDef_Parse(item->Index) == 0 ? PB_RESULT_OK : 6);
}

// scratch and msg are static and shared by every column and row. A pointer this returns is only
// good until the next call.
const void* objectTypeDef_GetValue(int index, int columnId, int* status) {
  static int32_t scratch;
  static char msg[OBJECTTYPEDEF_MSG_SIZE];
  const ObjectTypeDefRecord* r = ResourceType_ValueTarget<objectTypeDef_Entry>(index, OBJECTTYPEDEF_CAPACITY, status);
  if (!r) return nullptr;
  switch (columnId) {
    case OBJECTTYPEDEF_I: scratch = index; return &scratch;
    case OBJECTTYPEDEF_TYPEID: return "";
    case OBJECTTYPEDEF_SCRIPTSTATUS: return &r->ScriptStatus;
    case OBJECTTYPEDEF_MSG:
      // The web side quotes the text itself: no double quote may come out of it.
      snprintf(msg, sizeof msg, "%s", r->Msg);
      // Only the copy is changed, and it is cut to OBJECTTYPEDEF_MSG_SIZE - 1 characters; r->Msg
      // keeps its double quotes.
      for (char* p = msg; *p; p++)
        if (*p == '"') *p = '\'';
      return msg;
    case OBJECTTYPEDEF_FILERES: return &r->FileRes;
    case OBJECTTYPEDEF_USAGECNT: return &r->UsageCnt;
    // While no definition is loaded, each of the three member counts reads 0.
    case OBJECTTYPEDEF_NRPARAMETER: scratch = r->Def ? r->Def->ParameterCount : 0; return &scratch;
    case OBJECTTYPEDEF_NRPUBLIC: scratch = r->Def ? r->Def->PublicCount : 0; return &scratch;
    case OBJECTTYPEDEF_NRPRIVATE: scratch = r->Def ? r->Def->PrivateCount : 0; return &scratch;
    case OBJECTTYPEDEF_ACCESSLEVEL: return &r->AccessLevel;
    case OBJECTTYPEDEF_WACCESS:
      // 1 when the current access holds the row's level or runs in system mode, otherwise 0.
      scratch = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)) || PBAccess_IsSystemMode() ? 1 : 0;
      return &scratch;
    case OBJECTTYPEDEF_FLAGS: return &r->Flags;
    default: return nullptr;
  }
}

// The table has no versions: it is made once from the column table.
int objectTypeDef_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  // A table that already exists is taken as it is, whatever columns it has.
  if (DBInterf_TableExists(db, "OBJECTTYPEDEF") == 1) return 0;
  // These are exactly the columns stored as PB_STORE_DB or PB_STORE_BOTH; every other column is
  // computed or kept in memory.
  if (DBInterf_Exec(db,
                    "CREATE TABLE OBJECTTYPEDEF ('i' INTEGER key, 'Name' TEXT, 'FileRes' INTEGER, "
                    "'AccessLevel' INTEGER, UNIQUE(i))") != SQLITE_OK) {
    printf("Failed to create OBJECTTYPEDEF table!\n");
    return -1;
  }
  return 0;
}

// The rows, each definition parsed as it loads (a reload parses again what it reads).
int objectTypeDef_InitData() {
  // The return of Parse is ignored here: a failing row keeps its status and message, and the next
  // row is still parsed.
  int rows = ResourceType_LoadRows(&ObjectTypeDef_Type);
  for (int i = 1; i <= OBJECTTYPEDEF_CAPACITY; i++)
    if (objectTypeDef_Entry(i)) ObjectTypeDef_Parse(i);
  return rows;
}

}  // namespace

// The entries follow the column enum. PB_STORE_MEM columns are kept or computed in memory; Cmd and
// Cnt are stored nowhere.
const ColumnDef ObjectTypeDef_Columns[] = {
    PB_Column(OBJECTTYPEDEF_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_NAME, "Name", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_TYPEID, "TypeID", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_SCRIPTSTATUS, "ScriptStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_MSG, "Msg", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_FILERES, "FileRes", PB_VK_INT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_USAGECNT, "UsageCnt", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_NRPARAMETER, "NrParameter", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_NRPUBLIC, "NrPublic", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_NRPRIVATE, "NrPrivate", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OBJECTTYPEDEF_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// NEW, DELETE and CMD need the system level, EDIT and the template verbs the row's own level; the
// template verbs then find no handler.
const ResourceTypeDesc ObjectTypeDef_Type = {
    .Keyword = "OBJECTTYPEDEF",
    .Columns = ObjectTypeDef_Columns,
    .Capacity = OBJECTTYPEDEF_CAPACITY,
    .StructId = OBJECTTYPEDEF_STRUCT_ID,
    .Slots = {.Get = objectTypeDef_Slot, .Alloc = objectTypeDef_Alloc, .Free = objectTypeDef_Free,
              .Apply = objectTypeDef_Apply},
    .GetValue = objectTypeDef_GetValue,
    .PrintJson = ResourceType_PrintJson<ObjectTypeDef_Type>,
    .PrintFlat = ResourceType_PrintFlat<ObjectTypeDef_Type>,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::System,
                ResourceAccess::Open, ResourceAccess::Row, ResourceAccess::Row}},
    .AccessLevelColumn = OBJECTTYPEDEF_ACCESSLEVEL,
    .PutEdit = objectTypeDef_Edit,
    .PutVerify = objectTypeDef_Verify,
    .PutNew = objectTypeDef_New,
    .PutDelete = objectTypeDef_Delete,
    .PutCmd = objectTypeDef_Cmd,
    .PutRestore = objectTypeDef_Restore,
    .Own = {.CheckTableHandler = objectTypeDef_CheckTable, .InitDataHandler = objectTypeDef_InitData},
};

// Every slot is freed before registration, so a second Init starts from empty slots. On the first
// call the zeroed array makes each free a no-op.
int ObjectTypeDef_Init() {
  Object_RegisterKeywords();
  for (int i = 1; i <= OBJECTTYPEDEF_CAPACITY; i++) objectTypeDef_Free(i);
  objectTypeDef_Type = ParBank_RegisterResourceType(&ObjectTypeDef_Type);
  return objectTypeDef_Type;
}

// 0 means a live record whose StructID matches; any other value is an error status.
int ObjectTypeDef_IndexStatus(int index) {
  return ResourceSlot_Status(objectTypeDef_Slots, index, OBJECTTYPEDEF_STRUCT_ID);
}

const ObjectTypeDefRecord* ObjectTypeDef_Get(int index) { return objectTypeDef_Entry(index); }

// Every return after ParserPrint_SetBufferSize goes through stop, which turns the reader's output
// off again. A "Missing file." that comes before that point is written straight into Msg.
int ObjectTypeDef_Parse(int index) {
  ObjectTypeDefRecord* r = objectTypeDef_Entry(index);
  if (!r) return -1;
  r->Msg[0] = '\0';
  if (!FileRes_FileExists(r->FileRes)) {
    r->ScriptStatus = OBJECTTYPEDEF_NO_FILE;
    snprintf(r->Msg, sizeof r->Msg, "Missing file.");
    return -1;
  }
  ParserPrint_SetBufferSize(r->Msg, OBJECTTYPEDEF_MSG_SIZE);
  auto stop = [](int answer) {
    ParserPrint_SetBuffer(nullptr);
    return answer;
  };
  // A result of 0 counts as failure. The old definition and its ScriptStatus are then kept, and
  // only Msg changes.
  if (Object_DestroyTypeDef(r->Def) == 0) {
    snprintf(r->Msg, sizeof r->Msg, "Remove error.");
    return stop(-1);
  }
  r->Def = nullptr;
  char path[OBJECTTYPEDEF_PATH_SIZE];
  // The old definition is already gone at this point, so a failure here leaves Def null and the
  // status NO_FILE.
  if (FileRes_GetFullPath(r->FileRes, path, sizeof path) != 0) {
    r->ScriptStatus = OBJECTTYPEDEF_NO_FILE;
    snprintf(r->Msg, sizeof r->Msg, "Missing file.");
    return stop(-1);
  }
  r->Def = Object_CreateTypeDef(path);
  // The buffer is switched off before Def is tested, so both outcomes leave it off. On REJECTED,
  // Msg keeps whatever the reader wrote.
  stop(0);
  if (!r->Def) {
    r->ScriptStatus = OBJECTTYPEDEF_REJECTED;
    return -1;
  }
  r->ScriptStatus = OBJECTTYPEDEF_LOADED;
  return 0;
}
