// The PORTAL resource type. See Portal.h. The rows' run-time columns (Status and the times and
// counter of the attempts) are the update thread's results, copied in by the application motor.
#include "Portal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"

namespace {

// Keeps the PORTAL rows as heap records in a slot array indexed 1..PORTAL_CAPACITY, with slot 0
// unused, and connects them to the generic ResourceType code through the descriptor's hooks. A put
// request first passes portal_Verify; then the ResourceType_Exec* helpers create, edit, delete or
// restore the row and write each column through portal_Apply, while reads go through
// portal_GetValue. Portal_Init empties the slots, passes the same array to the portal update
// thread and then registers the type, so records allocated later are visible to that thread
// through the shared array.
PortalRecord* portal_Slots[PORTAL_CAPACITY + 1];
// The handle returned by ParBank_RegisterResourceType; it stays -1 until Portal_Init has run.
int portal_Type = -1;

// Only the PB_STORE_BOTH columns are in the table; Status, the epoch and counter columns, Debug
// and WAccess live only in memory. Step 2 carries an empty statement, and the zero row ends the
// list.
const TableUpdateStep portal_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS PORTAL ('i' INTEGER key, 'Name' TEXT, 'Server' TEXT, 'Port' INTEGER, 'Type' "
     "INTEGER, 'Interval' INTEGER, 'AccessLevel' INTEGER, UNIQUE(i));",
     nullptr},
    {2, "", nullptr},
    {0, nullptr, nullptr},
};

// Lookups that need a record go through ResourceType_Object with the type descriptor rather than
// reading portal_Slots directly.
PortalRecord* portal_Record(int index) { return static_cast<PortalRecord*>(ResourceType_Object(&Portal_Type, index)); }

// The descriptor's Get hook reads the slot as stored, so a free slot gives null; the Alloc hook
// only adapts Portal_Alloc to the hook's void* signature.
void* portal_Slot(int index) { return portal_Slots[index]; }
void* portal_AllocSlot(int index) { return Portal_Alloc(index); }

// Copies one parsed column into the record. Null text is stored as empty. Name keeps at most
// PORTAL_NAME_SIZE - 2 characters and Server at most PORTAL_SERVER_SIZE - 1, and snprintf also
// bounds both by the buffer size. The i, run-time and WAccess columns fall through and are
// ignored.
void portal_Apply(int index, const PutValue* v) {
  PortalRecord* r = portal_Record(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case PORTAL_NAME:
      snprintf(r->Name, sizeof r->Name, "%.*s", PORTAL_NAME_SIZE - 2, v->Value.Text ? v->Value.Text : "");
      break;
    case PORTAL_SERVER:
      snprintf(r->Server, sizeof r->Server, "%.*s", PORTAL_SERVER_SIZE - 1, v->Value.Text ? v->Value.Text : "");
      break;
    case PORTAL_PORT: r->Port = v->Value.Int; break;
    case PORTAL_TYPE: r->Type = v->Value.Int; break;
    case PORTAL_INTERVAL: r->Interval = v->Value.Int; break;
    case PORTAL_DEBUG: r->Debug = v->Value.Int; break;
    case PORTAL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// The server text becomes the host of "http://%s:%i/...": user information, a path, a query or
// white space in it would send the request somewhere other than the host it names.
bool portal_ServerIsHost(const char* server) {
  // A null or empty server passes, because the loop never runs. "host:8080" passes, since ':' is
  // not refused; "host/x" and "a b" are refused at the '/' and at the space.
  for (const char* c = server ? server : ""; *c; c++)
    if (*c <= ' ' || *c == 0x7f || strchr("/@?#\\", *c)) return false;
  return true;
}

// The order matters. Access is checked first, and on failure the function returns -1 without
// calling answer. A DELETE needs only a valid row and no values. Every other verb needs at least
// one value, may not set i, and must keep Port, Type, Interval and Server within the limits below.
int portal_Verify(PutRequestItem* item, int* code) {
  auto answer = [&](int c) { return ResourceType_Answer(item, code, c); };
  if (!item) return answer(PB_RESULT_FAILED);
  if (ResourceType_CheckAccess(&Portal_Type, item, code) != 0) return -1;
  if (item->Verb == PB_VERB_DELETE) return answer(portal_Record(item->Index) ? PB_RESULT_OK : PB_RESULT_INDEX);
  if (!item->Values) return answer(PB_RESULT_FAILED);
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case PORTAL_I: return answer(PB_RESULT_ACCESS);
      case PORTAL_PORT:
        // For example, 0 and 65536 are refused, while 80 and 65535 pass.
        if (v->Value.Int < 1 || v->Value.Int > 65535) return answer(PB_RESULT_VALUES);
        break;
      case PORTAL_TYPE:
        if (v->Value.Int != 0) return answer(PB_RESULT_VALUES);
        break;
      case PORTAL_INTERVAL:
        if (v->Value.Int < 0) return answer(PB_RESULT_VALUES);
        break;
      case PORTAL_SERVER:
        if (!portal_ServerIsHost(v->Value.Text)) return answer(PB_RESULT_VALUES);
        break;
      default: break;
    }
  }
  // A NEW must carry these five columns, while Debug and AccessLevel may be left out. Edits check
  // only the values they bring.
  if (item->Verb == PB_VERB_NEW)
    for (int column : {PORTAL_NAME, PORTAL_SERVER, PORTAL_PORT, PORTAL_TYPE, PORTAL_INTERVAL})
      if (!ResourceType_HasValue(item, column)) return answer(PB_RESULT_MISSING);
  return answer(PB_RESULT_OK);
}

int portal_New(PutRequestItem* item, int* code) { return ResourceType_ExecNew(&Portal_Type, item, code, nullptr); }

// Serves both EDIT and TEMPLATE_EDIT. An edit with no values, or one that ExecEdit rejects, sets
// both the out code and the item's ResultCode to -1.
int portal_Edit(PutRequestItem* item, int* code) {
  if (!item->Values || ResourceType_ExecEdit(&Portal_Type, item, code, nullptr) != 0) *code = item->ResultCode = -1;
  return *code;
}

// A nonzero return from ExecDelete still counts as success when it has already set the code to
// PB_RESULT_OK.
int portal_Delete(PutRequestItem* item, int* code) {
  if (ResourceType_ExecDelete(&Portal_Type, item, code, nullptr) != 0 && *code != PB_RESULT_OK)
    *code = item->ResultCode = -1;
  return *code;
}

// A restore without values is answered as failed before ExecRestore is reached.
int portal_Restore(PutRequestItem* item, int* code) {
  if (!item->Values) return ResourceType_Answer(item, code, PB_RESULT_FAILED);
  return ResourceType_ExecRestore(&Portal_Type, item, code, nullptr);
}

// Most columns return a pointer into the record. i and WAccess are computed into the static word,
// so that pointer is overwritten by the next such read. An index outside 1..PORTAL_CAPACITY or a
// row that is not valid gives null, with the outcome left in status by ResourceType_ValueTarget.
const void* portal_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  const PortalRecord* r = ResourceType_ValueTarget<portal_Record>(index, PORTAL_CAPACITY, status);
  if (!r) return nullptr;
  switch (columnId) {
    case PORTAL_I: word = index; return &word;
    case PORTAL_STATUS: return &r->Status;
    case PORTAL_LASTUPDATEEPOCH: return &r->LastUpdateEpoch;
    case PORTAL_LASTTRYEPOCH: return &r->LastTryEpoch;
    case PORTAL_ERRORCOUNTER: return &r->ErrorCounter;
    case PORTAL_NAME: return r->Name;
    case PORTAL_SERVER: return r->Server;
    case PORTAL_PORT: return &r->Port;
    case PORTAL_TYPE: return &r->Type;
    case PORTAL_INTERVAL: return &r->Interval;
    case PORTAL_DEBUG: return &r->Debug;
    case PORTAL_ACCESSLEVEL: return &r->AccessLevel;
    // Derived on every read from the row's AccessLevel, so it is never stored.
    case PORTAL_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &word;
    default: return nullptr;
  }
}

}  // namespace

// The order follows the column enum. Defaults include Name "Portal", Port 80 and AccessLevel 50.
const ColumnDef Portal_Columns[] = {
    PB_Column(PORTAL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_LASTUPDATEEPOCH, "LastUpdateEpoch", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_LASTTRYEPOCH, "LastTryEpoch", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_ERRORCOUNTER, "ErrorCounter", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_NAME, "Name", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr("Portal"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_SERVER, "Server", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_PORT, "Port", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(80), PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_INTERVAL, "Interval", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_DEBUG, "Debug", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(PORTAL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// Every put verb except NEW has its own hook here. EDIT and TEMPLATE_EDIT share portal_Edit, and
// the seven Access entries give the level each verb requires.
const ResourceTypeDesc Portal_Type = {
    .Keyword = "PORTAL",
    .Columns = Portal_Columns,
    .Capacity = PORTAL_CAPACITY,
    .StructId = PORTAL_STRUCT_ID,
    .Slots = {.Get = portal_Slot, .Alloc = portal_AllocSlot, .Free = Portal_Free, .Apply = portal_Apply},
    .GetValue = portal_GetValue,
    .PrintJson = ResourceType_PrintJson<Portal_Type>,
    .PrintFlat = ResourceType_PrintFlat<Portal_Type>,
    .Updates = portal_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    // PORTAL takes no part in templates; TEMPLATE_EDIT edits an existing row like EDIT.
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Row}},
    .AccessLevelColumn = PORTAL_ACCESSLEVEL,
    .PutEdit = portal_Edit,
    .PutVerify = portal_Verify,
    .PutNew = portal_New,
    .PutDelete = portal_Delete,
    .PutRestore = portal_Restore,
    .PutTemplateEdit = portal_Edit,
    .ChangeLog = {.TypeName = "Portal"},
};

int Portal_Init() {
  // Portal_Free releases only slots whose status is valid and leaves the others as they are.
  for (int i = 1; i <= PORTAL_CAPACITY; i++) Portal_Free(i);
  PortalUpdateThread_SetTable(portal_Slots);
  portal_Type = ParBank_RegisterResourceType(&Portal_Type);
  return portal_Type;
}

// Returns the slot array itself rather than a copy, with index 0 unused.
PortalRecord* const* Portal_GetTable() { return portal_Slots; }

int Portal_IndexStatus(int index) { return ResourceType_IndexStatus(&Portal_Type, index); }

// Refuses indexes outside 1..PORTAL_CAPACITY. The record is zeroed, stamped with the struct id so
// status checks accept it, and flagged NewRow before it is stored in the slot.
PortalRecord* Portal_Alloc(int index) {
  if (index < 1 || index > PORTAL_CAPACITY) return nullptr;
  auto* r = static_cast<PortalRecord*>(calloc(1, sizeof(PortalRecord)));
  if (!r) return nullptr;
  r->StructID = PORTAL_STRUCT_ID;
  r->NewRow = 1;
  portal_Slots[index] = r;
  return r;
}

// Frees only a valid row. Otherwise it returns the non-zero status, for example 1 for a free slot,
// and leaves the slot untouched.
int Portal_Free(int index) {
  int status = Portal_IndexStatus(index);
  if (status != 0) return status;
  free(portal_Slots[index]);
  portal_Slots[index] = nullptr;
  return 0;
}

// Both getters return the value as a double for the statistics and give 0 for a row that is not
// valid.
double Portal_GetStatus(int index) {
  const PortalRecord* r = portal_Record(index);
  return r ? r->Status : 0;
}

double Portal_GetErrorCounter(int index) {
  const PortalRecord* r = portal_Record(index);
  return r ? r->ErrorCounter : 0;
}
