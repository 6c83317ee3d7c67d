// The COMPANIONCLIENT resource type. A row and its record change together, the row (with its
// language strings) first, the record after the commit. The private key never leaves the unit:
// reads give an empty text, backups leave it out and the type writes no change-log entries.
#include "CompanionClient.h"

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

int companionClient_Type = -1;
constexpr const char* companionClient_Prefix = "CompanionClient";

const TableUpdateStep companionClient_Updates[] = {
    {4,
     "CREATE TABLE IF NOT EXISTS COMPANIONCLIENT ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'Active' INTEGER, "
     "'ClientId' TEXT, 'ServerUrl' TEXT, 'ServerPort' INTEGER, 'ServerPublicKey' TEXT, 'MyPublicKey' TEXT, "
     "'MyPrivateKey' TEXT, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

void* companionClient_Slot(int index) { return CompanionClient_GetTable()[index]; }
void* companionClient_Alloc(int index) { return CompanionClient_Alloc(index); }

int companionClient_CheckValue(const PutRequestItem* item, const PutValue* v);

struct companionClient_Side {
  using Record = CompanionClientRecord;
  static constexpr const char* Keyword = "COMPANIONCLIENT";
  static constexpr const char* Prefix = companionClient_Prefix;
  static constexpr int LangOwner = LANGRES_COMPANIONCLIENT;
  static const ResourceTypeDesc& Type() { return CompanionClient_Type; }
  static const ColumnDef* Columns() { return CompanionClient_Columns; }
  static Record* Get(int index) { return CompanionClient_Get(index); }
  static Record* Alloc(int index) { return CompanionClient_Alloc(index); }
  static int Free(int index) { return CompanionClient_Free(index); }
  static void Write(int index, const PutValue* v) { CompanionClient_Write(index, v); }
  static int CheckValue(const PutRequestItem* item, const PutValue* v) { return companionClient_CheckValue(item, v); }
};
static_assert(COMPANIONCLIENT_IDENTIFIER == COMPANIONROW_IDENTIFIER && COMPANIONCLIENT_NAME == COMPANIONROW_NAME &&
              COMPANIONCLIENT_NAME_ALL == COMPANIONROW_NAME_ALL && COMPANIONCLIENT_I == COMPANIONROW_I);

int companionClient_Answer(PutRequestItem* item, int* code, int c) { return ResourceType_Answer(item, code, c); }

bool companionClient_PortAllowed(int port) {
  return port >= 1 && port <= 65535 && port != 22 && port != 80 && port != 443 && port != 502;
}

// The columns of this type's own beyond those both types have: a result code.
int companionClient_CheckValue(const PutRequestItem* item, const PutValue* v) {
  const bool restore = item->Verb == PB_VERB_RESTORE;
  int c = PB_RESULT_OK;
  switch (v->ColumnId) {
    case COMPANIONCLIENT_ACTIVE:
      if (!restore) c = PB_RESULT_NOT_WRITABLE;
      else if (v->Value.Int != 0 && v->Value.Int != 1) c = PB_RESULT_VALUES;
      break;
    case COMPANIONCLIENT_CLIENTID: {
      int other = CompanionClient_FindByClientId(CompanionRows_Text(v));
      if (!CompanionRows_Fits(v, COMPANION_CLIENTID_SIZE) || (other > 0 && other != item->Index))
        c = PB_RESULT_VALUES;
      break;
    }
    case COMPANIONCLIENT_SERVERINFO:
      if (!restore) c = PB_RESULT_NOT_WRITABLE;
      else if (!CompanionRows_Fits(v, COMPANION_INFO_SIZE)) c = PB_RESULT_VALUES;
      break;
    case COMPANIONCLIENT_SERVERURL:
      if (!CompanionRows_Fits(v, COMPANION_URL_SIZE)) c = PB_RESULT_VALUES;
      break;
    case COMPANIONCLIENT_SERVERPORT:
      if (!companionClient_PortAllowed(v->Value.Int)) c = PB_RESULT_VALUES;
      break;
    case COMPANIONCLIENT_SERVERPUBLICKEY:
    case COMPANIONCLIENT_MYPUBLICKEY:
    case COMPANIONCLIENT_MYPRIVATEKEY:
      if (!CompanionRows_Fits(v, COMPANION_KEY_SIZE)) c = PB_RESULT_VALUES;
      break;
    case COMPANIONCLIENT_FLAGS:
      if (!restore) c = PB_RESULT_ACCESS;
      break;
    case COMPANIONCLIENT_CMD:
    case COMPANIONCLIENT_VERBOSEFLAGS:
    case COMPANIONCLIENT_ACCESSLEVEL: break;
    default: c = PB_RESULT_NOT_WRITABLE; break;
  }
  return c;
}

// Pairing answers change Status under the row's mutex; the connection thread polls it.
int companionClient_Pairing(int index, int to) {
  int c = PB_RESULT_ACCESS;
  CompanionClient_AcquireResourceMutex(index);
  if (CompanionClientRecord* r = CompanionClient_Get(index); r && r->Status == 6) {
    r->Status = to;
    c = PB_RESULT_OK;
  }
  CompanionClient_ReleaseResourceMutex(index);
  return c;
}

int companionClient_Cmd(PutRequestItem* item, int* code) {
  const int index = item->Index;
  if (!CompanionClient_Get(index)) return companionClient_Answer(item, code, PB_RESULT_INDEX);
  const PutValue* first = item->Values;
  if (!first || first->ColumnId != COMPANIONCLIENT_CMD || !first->Value.Text)
    return companionClient_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  const char* word = first->Value.Text;
  int out = 0;
  if (strcmp(word, "STOP") == 0) {
    CompanionClientCom_Stop(index, &out);
    if (out != 0 && out != 31) return companionClient_Answer(item, code, out);
    int32_t off = 0;
    if (!CompanionClient_SaveAndWrite(index, COMPANIONCLIENT_ACTIVE, &off))
      return companionClient_Answer(item, code, PB_RESULT_FAILED);
    return companionClient_Answer(item, code, out);
  }
  if (strcmp(word, "RUN") == 0) {
    CompanionClientCom_Run(index, &out);
    if (out != 0 && out != 30) return companionClient_Answer(item, code, out);
    int32_t on = 1;
    if (!CompanionClient_SaveAndWrite(index, COMPANIONCLIENT_ACTIVE, &on))
      return companionClient_Answer(item, code, PB_RESULT_FAILED);
    return companionClient_Answer(item, code, out);
  }
  if (strcmp(word, "PAIRING_ACCEPTED") == 0) return companionClient_Answer(item, code, companionClient_Pairing(index, 7));
  if (strcmp(word, "PAIRING_DENIED") == 0) return companionClient_Answer(item, code, companionClient_Pairing(index, 5));
  return companionClient_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
}

// Texts the connection thread may change are copied under the row's mutex before they are printed.
const void* companionClient_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  static char text[COMPANION_KEY_SIZE];
  const CompanionClientRecord* r = ResourceType_ValueTarget<CompanionClient_Get>(index, COMPANION_ROWS, status);
  if (!r) return nullptr;
  auto copy = [&](const char* field) {
    CompanionClient_AcquireResourceMutex(index);
    snprintf(text, sizeof text, "%s", field);
    CompanionClient_ReleaseResourceMutex(index);
    return text;
  };
  switch (columnId) {
    case COMPANIONCLIENT_I: word = index; return &word;
    case COMPANIONCLIENT_IDENTIFIER: return copy(r->Identifier);
    case COMPANIONCLIENT_ACTIVE: return &r->Active;
    case COMPANIONCLIENT_STATUS: return &r->Status;
    case COMPANIONCLIENT_CLIENTID: return copy(r->ClientId);
    case COMPANIONCLIENT_SERVERINFO: return copy(r->ServerInfo);
    case COMPANIONCLIENT_SERVERRELEASEVERSION: return copy(r->ServerReleaseVersion);
    case COMPANIONCLIENT_SERVERURL: return copy(r->ServerUrl);
    case COMPANIONCLIENT_SERVERPORT: return &r->ServerPort;
    case COMPANIONCLIENT_SERVERPUBLICKEY: return copy(r->ServerPublicKey);
    case COMPANIONCLIENT_MYPUBLICKEY: return copy(r->MyPublicKey);
    case COMPANIONCLIENT_MYPRIVATEKEY: return "";
    case COMPANIONCLIENT_VERBOSEFLAGS: return &r->VerboseFlags;
    case COMPANIONCLIENT_FLAGS: return &r->Flags;
    case COMPANIONCLIENT_ACCESSLEVEL: return &r->AccessLevel;
    case COMPANIONCLIENT_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &word;
    default: return nullptr;
  }
}


}  // namespace

#define A PB_COLFLAG_BACKUP_A
const ColumnDef CompanionClient_Columns[] = {
    PB_Column(COMPANIONCLIENT_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(COMPANIONCLIENT_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH,
              PB_DefaultPtr(companionClient_Prefix), A),
    PB_Column(COMPANIONCLIENT_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0, nullptr,
              LangRes_ParseColumn<LANGRES_COMPANIONCLIENT, 0>),
    PB_Column(COMPANIONCLIENT_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_COMPANIONCLIENT, 0>),
    PB_Column(COMPANIONCLIENT_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(COMPANIONCLIENT_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(COMPANIONCLIENT_CLIENTID, "ClientId", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(COMPANIONCLIENT_SERVERINFO, "ServerInfo", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""), A),
    PB_Column(COMPANIONCLIENT_SERVERRELEASEVERSION, "ServerReleaseVersion", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultPtr(""), A),
    PB_Column(COMPANIONCLIENT_SERVERURL, "ServerUrl", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(COMPANIONCLIENT_SERVERPORT, "ServerPort", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(COMPANION_DEFAULT_PORT), A),
    PB_Column(COMPANIONCLIENT_SERVERPUBLICKEY, "ServerPublicKey", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH,
              PB_DefaultPtr(""), A),
    PB_Column(COMPANIONCLIENT_MYPUBLICKEY, "MyPublicKey", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(COMPANIONCLIENT_MYPRIVATEKEY, "MyPrivateKey", PB_VK_TEXT, PB_FK_SECRET, PB_STORE_BOTH, PB_DefaultPtr(""),
              0),
    PB_Column(COMPANIONCLIENT_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), A),
    PB_Column(COMPANIONCLIENT_VERBOSEFLAGS, "VerboseFlags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              A),
    PB_Column(COMPANIONCLIENT_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(COMPANIONCLIENT_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              A),
    PB_Column(COMPANIONCLIENT_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(COMPANIONCLIENT_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};
#undef A

const ResourceTypeDesc CompanionClient_Type = {
    .Keyword = "COMPANIONCLIENT",
    .Columns = CompanionClient_Columns,
    .Capacity = COMPANION_ROWS,
    .StructId = COMPANIONCLIENT_STRUCT_ID,
    .Slots = {.Get = companionClient_Slot, .Alloc = companionClient_Alloc, .Free = CompanionClient_Free,
              .Apply = CompanionClient_Write},
    .GetValue = companionClient_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<CompanionRows_Print<companionClient_Side>>,
    .PrintFlat = ResourceType_PrintFlatBy<CompanionRows_Print<companionClient_Side>>,
    .Updates = companionClient_Updates,
    .BackupData = CompanionRows_BackupData<companionClient_Side>,
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = COMPANIONCLIENT_ACCESSLEVEL,
    .LangOwner = LANGRES_COMPANIONCLIENT,
    // A restore may name a row that exists: it is written over in place.
    .RestoreIntoTaken = true,
    .AfterLoad = CompanionClient_PostInit,
    .PutEdit = CompanionRows_Edit<companionClient_Side>,
    .PutVerify = CompanionRows_Verify<companionClient_Side>,
    .PutNew = CompanionRows_New<companionClient_Side>,
    .PutDelete = CompanionRows_Delete<companionClient_Side>,
    .PutCmd = companionClient_Cmd,
    .PutRestore = CompanionRows_Restore<companionClient_Side>,
    // No change log: the rows carry keys.
};

int CompanionClient_Init() {
  CompanionClient_InitSlots();
  companionClient_Type = ParBank_RegisterResourceType(&CompanionClient_Type);
  CompanionClientCom_Init();
  return companionClient_Type;
}

int CompanionClient_PostInit() {
  if (System_IsTemplateRestoreRunning()) return 0;
  int result = 0;
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    CompanionClientRecord* r = CompanionClient_Get(i);
    if (!r) continue;
    CompanionClient_AcquireResourceMutex(i);
    r->SettingsChanged = 1;
    const bool start = r->Active == 1;
    CompanionClient_ReleaseResourceMutex(i);
    int err = 0;
    if (start && !CompanionClientCom_Run(i, &err) && err != 30) result = -1;
  }
  return result;
}

int CompanionClient_Create(int heap, PutRequestItem* item) { return CompanionRows_Create<companionClient_Side>(heap, item); }

void CompanionClient_Write(int index, const PutValue* v) {
  if (!v) return;
  CompanionClient_AcquireResourceMutex(index);
  CompanionClientRecord* r = CompanionClient_Get(index);
  if (r) {
    const char* t = v->Value.Text ? v->Value.Text : "";
    switch (v->ColumnId) {
      case COMPANIONCLIENT_IDENTIFIER: snprintf(r->Identifier, sizeof r->Identifier, "%s", t); break;
      case COMPANIONCLIENT_ACTIVE: r->Active = v->Value.Int; break;
      case COMPANIONCLIENT_CLIENTID: snprintf(r->ClientId, sizeof r->ClientId, "%s", t); break;
      case COMPANIONCLIENT_SERVERINFO: snprintf(r->ServerInfo, sizeof r->ServerInfo, "%s", t); break;
      case COMPANIONCLIENT_SERVERRELEASEVERSION:
        snprintf(r->ServerReleaseVersion, sizeof r->ServerReleaseVersion, "%s", t);
        break;
      case COMPANIONCLIENT_SERVERURL: snprintf(r->ServerUrl, sizeof r->ServerUrl, "%s", t); break;
      case COMPANIONCLIENT_SERVERPORT: r->ServerPort = v->Value.Int; break;
      case COMPANIONCLIENT_SERVERPUBLICKEY: snprintf(r->ServerPublicKey, sizeof r->ServerPublicKey, "%s", t); break;
      case COMPANIONCLIENT_MYPUBLICKEY: snprintf(r->MyPublicKey, sizeof r->MyPublicKey, "%s", t); break;
      case COMPANIONCLIENT_MYPRIVATEKEY: snprintf(r->MyPrivateKey, sizeof r->MyPrivateKey, "%s", t); break;
      case COMPANIONCLIENT_VERBOSEFLAGS: r->VerboseFlags = v->Value.Int; break;
      case COMPANIONCLIENT_FLAGS: r->Flags = v->Value.Int; break;
      case COMPANIONCLIENT_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
      default: break;
    }
    r->SettingsChanged = 1;
  }
  CompanionClient_ReleaseResourceMutex(index);
}

int CompanionClient_SaveAndWrite(int index, int column, const void* value) {
  return CompanionRows_SaveAndWrite<companionClient_Side>(index, column, value);
}
