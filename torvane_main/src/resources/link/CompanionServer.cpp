// The COMPANIONSERVER resource type. A row and its record change together, the row (with its
// language strings) first, the record after the commit. All ten rows exist: free slots get default
// rows at start. The private key never leaves the unit:
// reads give an empty text, backups leave it out and the type writes no change-log entries.
#include "CompanionServer.h"

#include <cstdio>
#include <cstring>

#include "BackupRestoreState.h"
#include "CompanionLinkCalls.h"
#include "CompanionRows.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "Log.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"

namespace {

int companionServer_Type = -1;
constexpr const char* companionServer_Prefix = "CompanionServer";

const TableUpdateStep companionServer_Updates[] = {
    {2,
     "CREATE TABLE IF NOT EXISTS COMPANIONSERVER ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'Active' INTEGER, "
     "'ClientId' TEXT, 'ClientPublicKey' TEXT, 'MyPublicKey' TEXT, 'MyPrivateKey' TEXT, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

void* companionServer_Slot(int index) { return CompanionServer_GetTable()[index]; }
void* companionServer_Alloc(int index) { return CompanionServer_Alloc(index); }

int companionServer_CheckValue(const PutRequestItem* item, const PutValue* v);

struct companionServer_Side {
  using Record = CompanionServerRecord;
  static constexpr const char* Keyword = "COMPANIONSERVER";
  static constexpr const char* Prefix = companionServer_Prefix;
  static constexpr int LangOwner = LANGRES_COMPANIONSERVER;
  static const ResourceTypeDesc& Type() { return CompanionServer_Type; }
  static const ColumnDef* Columns() { return CompanionServer_Columns; }
  static Record* Get(int index) { return CompanionServer_Get(index); }
  static Record* Alloc(int index) { return CompanionServer_Alloc(index); }
  static int Free(int index) { return CompanionServer_Free(index); }
  static void Write(int index, const PutValue* v) { CompanionServer_Write(index, v); }
  static int CheckValue(const PutRequestItem* item, const PutValue* v) { return companionServer_CheckValue(item, v); }
};
static_assert(COMPANIONSERVER_IDENTIFIER == COMPANIONROW_IDENTIFIER && COMPANIONSERVER_NAME == COMPANIONROW_NAME &&
              COMPANIONSERVER_NAME_ALL == COMPANIONROW_NAME_ALL && COMPANIONSERVER_I == COMPANIONROW_I);

int companionServer_Answer(PutRequestItem* item, int* code, int c) { return ResourceType_Answer(item, code, c); }

// The columns of this type's own beyond those both types have: a result code.
int companionServer_CheckValue(const PutRequestItem* item, const PutValue* v) {
  const bool restore = item->Verb == PB_VERB_RESTORE;
  int c = PB_RESULT_OK;
  switch (v->ColumnId) {
    case COMPANIONSERVER_ACTIVE:
      if (v->Value.Int != 0 && v->Value.Int != 1) c = PB_RESULT_VALUES;
      break;
    case COMPANIONSERVER_CLIENTID: {
      // A text that a pairing row holds as its offered id is taken as well (0).
      int other = CompanionServer_FindByClientId(CompanionRows_Text(v));
      if (!CompanionRows_Fits(v, COMPANION_CLIENTID_SIZE) || (other != -1 && other != item->Index))
        c = PB_RESULT_VALUES;
      break;
    }
    case COMPANIONSERVER_CLIENTPUBLICKEY:
    case COMPANIONSERVER_MYPUBLICKEY:
    case COMPANIONSERVER_MYPRIVATEKEY:
      if (!CompanionRows_Fits(v, COMPANION_KEY_SIZE)) c = PB_RESULT_VALUES;
      break;
    case COMPANIONSERVER_FLAGS:
      if (!restore) c = PB_RESULT_ACCESS;
      break;
    case COMPANIONSERVER_CMD:
    case COMPANIONSERVER_ACCESSLEVEL: break;
    default: c = PB_RESULT_NOT_WRITABLE; break;
  }
  return c;
}

// The local pairing decision, only while a pairing waits for it (Status 3) within its window;
// the connection thread polls Status.
int companionServer_Pairing(int index, int to) {
  int c = PB_RESULT_ACCESS;
  CompanionServer_AcquireResourceMutex(index);
  CompanionServerRecord* r = CompanionServer_Get(index);
  if (r && r->Status == 3 && !CompanionServer_IsPairingTimeout(index)) {
    r->Status = to;
    c = PB_RESULT_OK;
  }
  CompanionServer_ReleaseResourceMutex(index);
  return c;
}

int companionServer_Cmd(PutRequestItem* item, int* code) {
  const int index = item->Index;
  if (!CompanionServer_Get(index)) return companionServer_Answer(item, code, PB_RESULT_INDEX);
  const PutValue* first = item->Values;
  if (!first || first->ColumnId != COMPANIONSERVER_CMD || !first->Value.Text)
    return companionServer_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  const char* word = first->Value.Text;
  if (strcmp(word, "STOP") == 0) {
    int out = 0;
    CompanionServerCom_Stop(index, &out);
    return companionServer_Answer(item, code, out);
  }
  if (strcmp(word, "PAIRING_REQUESTED") == 0)
    return companionServer_Answer(item, code, companionServer_Pairing(index, 6));
  if (strcmp(word, "PAIRING_DENIED") == 0) return companionServer_Answer(item, code, companionServer_Pairing(index, 5));
  return companionServer_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
}

// Texts the connection thread may change are copied under the row's mutex before they are printed.
const void* companionServer_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  static char text[COMPANION_KEY_SIZE];
  const CompanionServerRecord* r = ResourceType_ValueTarget<CompanionServer_Get>(index, COMPANION_ROWS, status);
  if (!r) return nullptr;
  auto copy = [&](const char* field) {
    CompanionServer_AcquireResourceMutex(index);
    snprintf(text, sizeof text, "%s", field);
    CompanionServer_ReleaseResourceMutex(index);
    return text;
  };
  switch (columnId) {
    case COMPANIONSERVER_I: word = index; return &word;
    case COMPANIONSERVER_IDENTIFIER: return copy(r->Identifier);
    case COMPANIONSERVER_ACTIVE: return &r->Active;
    case COMPANIONSERVER_STATUS: return &r->Status;
    case COMPANIONSERVER_CLIENTID:
      // While a pairing runs the row shows the id offered to the pairing controller.
      return copy(r->Status >= 3 && r->Status <= 7 ? r->PendingClientId : r->ClientId);
    case COMPANIONSERVER_CLIENTINFO: return copy(r->ClientInfo);
    case COMPANIONSERVER_CLIENTRELEASEVERSION: return copy(r->ClientReleaseVersion);
    case COMPANIONSERVER_CLIENTPUBLICKEY: return copy(r->ClientPublicKey);
    case COMPANIONSERVER_MYPUBLICKEY: return copy(r->MyPublicKey);
    case COMPANIONSERVER_MYPRIVATEKEY: return "";
    case COMPANIONSERVER_FLAGS: return &r->Flags;
    case COMPANIONSERVER_ACCESSLEVEL: return &r->AccessLevel;
    case COMPANIONSERVER_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &word;
    default: return nullptr;
  }
}


}  // namespace

#define A PB_COLFLAG_BACKUP_A
const ColumnDef CompanionServer_Columns[] = {
    PB_Column(COMPANIONSERVER_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(COMPANIONSERVER_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH,
              PB_DefaultPtr(companionServer_Prefix), A),
    PB_Column(COMPANIONSERVER_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0, nullptr,
              LangRes_ParseColumn<LANGRES_COMPANIONSERVER, 0>),
    PB_Column(COMPANIONSERVER_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_COMPANIONSERVER, 0>),
    PB_Column(COMPANIONSERVER_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), A),
    PB_Column(COMPANIONSERVER_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(COMPANIONSERVER_CLIENTID, "ClientId", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(COMPANIONSERVER_CLIENTINFO, "ClientInfo", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""), A),
    PB_Column(COMPANIONSERVER_CLIENTRELEASEVERSION, "ClientReleaseVersion", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultPtr(""), A),
    PB_Column(COMPANIONSERVER_CLIENTPUBLICKEY, "ClientPublicKey", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH,
              PB_DefaultPtr(""), A),
    PB_Column(COMPANIONSERVER_MYPUBLICKEY, "MyPublicKey", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(COMPANIONSERVER_MYPRIVATEKEY, "MyPrivateKey", PB_VK_TEXT, PB_FK_SECRET, PB_STORE_BOTH, PB_DefaultPtr(""),
              0),
    PB_Column(COMPANIONSERVER_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), A),
    PB_Column(COMPANIONSERVER_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(COMPANIONSERVER_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              A),
    PB_Column(COMPANIONSERVER_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(COMPANIONSERVER_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};
#undef A

const ResourceTypeDesc CompanionServer_Type = {
    .Keyword = "COMPANIONSERVER",
    .Columns = CompanionServer_Columns,
    .Capacity = COMPANION_ROWS,
    .StructId = COMPANIONSERVER_STRUCT_ID,
    .Slots = {.Get = companionServer_Slot, .Alloc = companionServer_Alloc, .Free = CompanionServer_Free,
              .Apply = CompanionServer_Write},
    .GetValue = companionServer_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<CompanionRows_Print<companionServer_Side>>,
    .PrintFlat = ResourceType_PrintFlatBy<CompanionRows_Print<companionServer_Side>>,
    .Updates = companionServer_Updates,
    .BackupData = CompanionRows_BackupData<companionServer_Side>,
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = COMPANIONSERVER_ACCESSLEVEL,
    .LangOwner = LANGRES_COMPANIONSERVER,
    // A restore may name a row that exists: it is written over in place.
    .RestoreIntoTaken = true,
    .AfterLoad = CompanionServer_PostInit,
    .PutEdit = CompanionRows_Edit<companionServer_Side>,
    .PutVerify = CompanionRows_Verify<companionServer_Side>,
    .PutNew = CompanionRows_New<companionServer_Side>,
    .PutDelete = CompanionRows_Delete<companionServer_Side>,
    .PutCmd = companionServer_Cmd,
    .PutRestore = CompanionRows_Restore<companionServer_Side>,
    // No change log: the rows carry keys.
};

int CompanionServer_Init() {
  CompanionServer_InitSlots();
  companionServer_Type = ParBank_RegisterResourceType(&CompanionServer_Type);
  CompanionServerCom_Init();
  return companionServer_Type;
}

int CompanionServer_PostInit() {
  if (System_IsTemplateRestoreRunning()) return 0;
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    if (CompanionServer_IndexStatus(i) != 1) continue;
    int made = CompanionServer_Create(1, nullptr);
    if (made != i) {
      TVLOG_INFO("CompanionServer%d create error (%d)", i, made);
      return -1;
    }
    TVLOG_INFO("CompanionServer%d created", i);
  }
  return 0;
}

int CompanionServer_Create(int heap, PutRequestItem* item) { return CompanionRows_Create<companionServer_Side>(heap, item); }

void CompanionServer_Write(int index, const PutValue* v) {
  if (!v) return;
  CompanionServer_AcquireResourceMutex(index);
  CompanionServerRecord* r = CompanionServer_Get(index);
  if (r) {
    const char* t = v->Value.Text ? v->Value.Text : "";
    switch (v->ColumnId) {
      case COMPANIONSERVER_IDENTIFIER: snprintf(r->Identifier, sizeof r->Identifier, "%s", t); break;
      case COMPANIONSERVER_ACTIVE: r->Active = v->Value.Int; break;
      case COMPANIONSERVER_CLIENTID: snprintf(r->ClientId, sizeof r->ClientId, "%s", t); break;
      case COMPANIONSERVER_CLIENTINFO: snprintf(r->ClientInfo, sizeof r->ClientInfo, "%s", t); break;
      case COMPANIONSERVER_CLIENTRELEASEVERSION:
        snprintf(r->ClientReleaseVersion, sizeof r->ClientReleaseVersion, "%s", t);
        break;
      case COMPANIONSERVER_CLIENTPUBLICKEY: snprintf(r->ClientPublicKey, sizeof r->ClientPublicKey, "%s", t); break;
      case COMPANIONSERVER_MYPUBLICKEY: snprintf(r->MyPublicKey, sizeof r->MyPublicKey, "%s", t); break;
      case COMPANIONSERVER_MYPRIVATEKEY: snprintf(r->MyPrivateKey, sizeof r->MyPrivateKey, "%s", t); break;
      case COMPANIONSERVER_FLAGS: r->Flags = v->Value.Int; break;
      case COMPANIONSERVER_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
      default: break;
    }
    r->SettingsChanged = 1;
  }
  CompanionServer_ReleaseResourceMutex(index);
}

int CompanionServer_SaveAndWrite(int index, int column, const void* value) {
  return CompanionRows_SaveAndWrite<companionServer_Side>(index, column, value);
}
