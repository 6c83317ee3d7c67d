// The COMPANIONCLIENT resource type. A row and its record change together, the row (with its
// language strings) first, the record after the commit. The private key never leaves the unit:
// reads give an empty text, backups leave it out and the type writes no change-log entries.
#include "CompanionClient.h"

#include <cstdio>
#include <cstring>

#include "BackupRestoreState.h"
#include "CompanionLinkCalls.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "Log.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"

namespace {

// The type number returned by registration in CompanionClient_Init; -1 until then.
int companionClient_Type = -1;
// The start of generated identifiers, and the Identifier column's default.
constexpr const char* companionClient_Prefix = "CompanionClient";
// The number of numbered suffixes CompanionClient_Create tries before it gives up.
constexpr int companionClient_NameTries = 1000;

// A single step at version 4 creates the table. Name texts are not in it: they go through the
// language strings hook.
const TableUpdateStep companionClient_Updates[] = {
    {4,
     "CREATE TABLE IF NOT EXISTS COMPANIONCLIENT ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'Active' INTEGER, "
     "'ClientId' TEXT, 'ServerUrl' TEXT, 'ServerPort' INTEGER, 'ServerPublicKey' TEXT, 'MyPublicKey' TEXT, "
     "'MyPrivateKey' TEXT, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

// The record pointer kept in the slot table for that index.
void* companionClient_Slot(int index) { return CompanionClient_GetTable()[index]; }
void* companionClient_Alloc(int index) { return CompanionClient_Alloc(index); }

int companionClient_Answer(PutRequestItem* item, int* code, int c) { return ResourceType_Answer(item, code, c); }

// A value without text is read as an empty string.
const char* companionClient_Text(const PutValue* v) { return v->Value.Text ? v->Value.Text : ""; }
// Leaves room for the terminator: a field of size N takes at most N-1 characters.
bool companionClient_Fits(const PutValue* v, size_t size) { return strlen(companionClient_Text(v)) < size; }

// Another valid row than index bears the identifier (index 0: any row).
bool companionClient_IdentifierTaken(const char* text, int index) {
  // Rows 1 to COMPANION_ROWS. Empty rows give NULL and are skipped.
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    const CompanionClientRecord* r = CompanionClient_Get(i);
    if (r && i != index && strcmp(r->Identifier, text) == 0) return true;
  }
  return false;
}

bool companionClient_PortAllowed(int port) {
  // The same excluded ports as the listener side.
  return port >= 1 && port <= 65535 && port != 22 && port != 80 && port != 443 && port != 502;
}

// Checks run in order: verb, access, then DELETE, the RESTORE index, and each value. The first
// failure decides the answer.
int companionClient_Verify(PutRequestItem* item, int* code) {
  if (!item) return companionClient_Answer(item, code, PB_RESULT_FAILED);
  if (item->Verb > PB_VERB_TEMPLATE_EDIT) return companionClient_Answer(item, code, PB_RESULT_BADVERB);
  // ResourceType_CheckAccess has already set the code, so -1 is returned without a further answer.
  if (ResourceType_CheckAccess(&CompanionClient_Type, item, code) != 0) return -1;
  const uint32_t verb = item->Verb;
  // DELETE needs no values. It only needs an existing row that is inactive and has no connection
  // thread.
  if (verb == PB_VERB_DELETE) {
    const CompanionClientRecord* r = CompanionClient_Get(item->Index);
    if (!r) return companionClient_Answer(item, code, PB_RESULT_INDEX);
    if (r->Active != 0 || r->ConnectionThread) return companionClient_Answer(item, code, PB_RESULT_IN_USE);
    return companionClient_Answer(item, code, PB_RESULT_OK);
  }
  // RESTORE accepts any index in range, whether or not the row exists.
  if (verb == PB_VERB_RESTORE && (item->Index < 1 || item->Index > COMPANION_ROWS))
    return companionClient_Answer(item, code, PB_RESULT_INDEX);
  if (!item->Values) return companionClient_Answer(item, code, PB_RESULT_FAILED);
  const bool restore = verb == PB_VERB_RESTORE;
  bool name = false, nameAll = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    int c = PB_RESULT_OK;
    switch (v->ColumnId) {
      case COMPANIONCLIENT_I: c = PB_RESULT_VALUES; break;
      case COMPANIONCLIENT_IDENTIFIER:
        if (!companionClient_Fits(v, COMPANION_IDENTIFIER_SIZE)) c = PB_RESULT_VALUES;
        else if (verb != PB_VERB_CMD &&
                 companionClient_IdentifierTaken(companionClient_Text(v), verb == PB_VERB_EDIT ? item->Index : 0))
          c = PB_RESULT_VALUES;
        break;
      case COMPANIONCLIENT_NAME: name = true; break;
      case COMPANIONCLIENT_NAME_ALL: nameAll = true; break;
      case COMPANIONCLIENT_ACTIVE:
        if (!restore) c = PB_RESULT_NOT_WRITABLE;
        else if (v->Value.Int != 0 && v->Value.Int != 1) c = PB_RESULT_VALUES;
        break;
      case COMPANIONCLIENT_CLIENTID: {
        // A ClientId held by another row is refused. The row's own ClientId may be written again.
        int other = CompanionClient_FindByClientId(companionClient_Text(v));
        if (!companionClient_Fits(v, COMPANION_CLIENTID_SIZE) || (other > 0 && other != item->Index))
          c = PB_RESULT_VALUES;
        break;
      }
      case COMPANIONCLIENT_SERVERINFO:
        if (!restore) c = PB_RESULT_NOT_WRITABLE;
        else if (!companionClient_Fits(v, COMPANION_INFO_SIZE)) c = PB_RESULT_VALUES;
        break;
      case COMPANIONCLIENT_SERVERURL:
        if (!companionClient_Fits(v, COMPANION_URL_SIZE)) c = PB_RESULT_VALUES;
        break;
      case COMPANIONCLIENT_SERVERPORT:
        if (!companionClient_PortAllowed(v->Value.Int)) c = PB_RESULT_VALUES;
        break;
      case COMPANIONCLIENT_SERVERPUBLICKEY:
      case COMPANIONCLIENT_MYPUBLICKEY:
      case COMPANIONCLIENT_MYPRIVATEKEY:
        if (!companionClient_Fits(v, COMPANION_KEY_SIZE)) c = PB_RESULT_VALUES;
        break;
      case COMPANIONCLIENT_FLAGS:
        // Flags are writable only in a restore, and any other write gets PB_RESULT_ACCESS.
        if (!restore) c = PB_RESULT_ACCESS;
        break;
      case COMPANIONCLIENT_CMD:
      case COMPANIONCLIENT_VERBOSEFLAGS:
      case COMPANIONCLIENT_ACCESSLEVEL: break;
      default: c = PB_RESULT_NOT_WRITABLE; break;
    }
    // Name and NAME in one request are refused. The test fires at whichever of the two comes
    // second.
    if (c == PB_RESULT_OK && name && nameAll) c = PB_RESULT_VALUES;
    if (c != PB_RESULT_OK) return companionClient_Answer(item, code, c);
  }
  return companionClient_Answer(item, code, PB_RESULT_OK);
}

int companionClient_New(PutRequestItem* item, int* code) {
  if (!item->Values) return companionClient_Answer(item, code, PB_RESULT_FAILED);
  // Heap flag 0: the new row's values use pool memory.
  int index = CompanionClient_Create(0, item);
  if (index < 0) {
    item->Index = 0;
    return companionClient_Answer(item, code, PB_RESULT_CREATE);
  }
  item->Index = index;
  // The item gets a pointer to the record's identifier, which may be a generated one.
  item->Identifier = CompanionClient_Get(index)->Identifier;
  return companionClient_Answer(item, code, PB_RESULT_OK);
}

int companionClient_Edit(PutRequestItem* item, int* code) {
  int c = PB_RESULT_OK;
  // Row and language strings are written through the hook. Any failure answers FAILED, and the
  // code in c is not used.
  if (ResourceType_ExecEdit(&CompanionClient_Type, item, &c, PBResourceUtil_LangStringsHook) != 0)
    return companionClient_Answer(item, code, PB_RESULT_FAILED);
  return companionClient_Answer(item, code, PB_RESULT_OK);
}

int companionClient_Delete(PutRequestItem* item, int* code) {
  int c = PB_RESULT_OK;
  // The answer is the code ResourceType_ExecDelete leaves in c.
  ResourceType_ExecDelete(&CompanionClient_Type, item, &c, PBResourceUtil_LangStringsHook);
  return companionClient_Answer(item, code, c);
}

int companionClient_Restore(PutRequestItem* item, int* code) {
  int c = PB_RESULT_OK;
  ResourceType_ExecRestore(&CompanionClient_Type, item, &c, PBResourceUtil_LangStringsHook);
  return companionClient_Answer(item, code, c);
}

// Pairing answers change Status under the row's mutex; the connection thread polls it.
int companionClient_Pairing(int index, int to) {
  int c = PB_RESULT_ACCESS;
  CompanionClient_AcquireResourceMutex(index);
  // Only a row whose Status is 6 takes a pairing answer. Otherwise the answer is PB_RESULT_ACCESS
  // and Status stays unchanged.
  if (CompanionClientRecord* r = CompanionClient_Get(index); r && r->Status == 6) {
    r->Status = to;
    c = PB_RESULT_OK;
  }
  CompanionClient_ReleaseResourceMutex(index);
  return c;
}

int companionClient_Cmd(PutRequestItem* item, int* code) {
  const int index = item->Index;
  // Commands need an existing row.
  if (!CompanionClient_Get(index)) return companionClient_Answer(item, code, PB_RESULT_INDEX);
  const PutValue* first = item->Values;
  if (!first || first->ColumnId != COMPANIONCLIENT_CMD || !first->Value.Text)
    return companionClient_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  const char* word = first->Value.Text;
  int out = 0;
  if (strcmp(word, "STOP") == 0) {
    CompanionClientCom_Stop(index, &out);
    // Code 31 from Stop counts as success, and Active 0 is stored after it.
    if (out != 0 && out != 31) return companionClient_Answer(item, code, out);
    int32_t off = 0;
    if (!CompanionClient_SaveAndWrite(index, COMPANIONCLIENT_ACTIVE, &off))
      return companionClient_Answer(item, code, PB_RESULT_FAILED);
    return companionClient_Answer(item, code, out);
  }
  if (strcmp(word, "RUN") == 0) {
    CompanionClientCom_Run(index, &out);
    // Code 30 from Run counts as success, and Active 1 is stored after it.
    if (out != 0 && out != 30) return companionClient_Answer(item, code, out);
    int32_t on = 1;
    if (!CompanionClient_SaveAndWrite(index, COMPANIONCLIENT_ACTIVE, &on))
      return companionClient_Answer(item, code, PB_RESULT_FAILED);
    return companionClient_Answer(item, code, out);
  }
  // Pairing answers set Status to 7 (accepted) or 5 (denied). They do not touch Active or the
  // table.
  if (strcmp(word, "PAIRING_ACCEPTED") == 0) return companionClient_Answer(item, code, companionClient_Pairing(index, 7));
  if (strcmp(word, "PAIRING_DENIED") == 0) return companionClient_Answer(item, code, companionClient_Pairing(index, 5));
  return companionClient_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
}

// Texts the connection thread may change are copied under the row's mutex before they are printed.
const void* companionClient_GetValue(int index, int columnId, int* status) {
  // Both buffers are shared by every call. A returned pointer stays valid only until the next
  // call, and texts longer than COMPANION_KEY_SIZE - 1 are cut.
  static int32_t word;
  static char text[COMPANION_KEY_SIZE];
  // Sets *status and gives the row's record, or NULL.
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
    // Number fields are returned as pointers into the record, without the mutex.
    case COMPANIONCLIENT_ACTIVE: return &r->Active;
    case COMPANIONCLIENT_STATUS: return &r->Status;
    case COMPANIONCLIENT_CLIENTID: return copy(r->ClientId);
    case COMPANIONCLIENT_SERVERINFO: return copy(r->ServerInfo);
    case COMPANIONCLIENT_SERVERRELEASEVERSION: return copy(r->ServerReleaseVersion);
    case COMPANIONCLIENT_SERVERURL: return copy(r->ServerUrl);
    case COMPANIONCLIENT_SERVERPORT: return &r->ServerPort;
    case COMPANIONCLIENT_SERVERPUBLICKEY: return copy(r->ServerPublicKey);
    case COMPANIONCLIENT_MYPUBLICKEY: return copy(r->MyPublicKey);
    // The private key always reads as an empty text.
    case COMPANIONCLIENT_MYPRIVATEKEY: return "";
    case COMPANIONCLIENT_VERBOSEFLAGS: return &r->VerboseFlags;
    case COMPANIONCLIENT_FLAGS: return &r->Flags;
    case COMPANIONCLIENT_ACCESSLEVEL: return &r->AccessLevel;
    // WAccess is whether the caller holds the row's own AccessLevel.
    case COMPANIONCLIENT_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &word;
    default: return nullptr;
  }
}

// Name in the reader's language, falling back to the identifier; NAME in every language. Flat
// replies print neither.
int companionClient_Print(int index, int columnId, int valueKind, const void* value, char* out, size_t room,
                          bool json) {
  const bool lang = columnId == COMPANIONCLIENT_NAME || columnId == COMPANIONCLIENT_NAME_ALL;
  // Flat output skips both language columns and returns 0 for them.
  if (!json && lang) return 0;
  ResourceOwnColumnPrinter own = [](int i, int c, char* o, size_t r) {
    // Returning -1 hands every other column to the generic printer.
    if (c != COMPANIONCLIENT_NAME && c != COMPANIONCLIENT_NAME_ALL) return -1;
    const CompanionClientRecord* rec = CompanionClient_Get(i);
    if (!rec) return 0;
    bool all = c == COMPANIONCLIENT_NAME_ALL;
    // NAME passes no language and an empty fallback, so it prints every language. Name prints the
    // reader's language with the identifier as fallback.
    return LangRes_PrintJsonString(LANGRES_COMPANIONCLIENT, 0, i, all ? nullptr : PBAccess_GetLanguage(),
                                   all ? "" : rec->Identifier, o, r, nullptr);
  };
  return ResourceType_PrintWithOwn(&CompanionClient_Type, index, columnId, valueKind, value, out, room, json, own);
}

int companionClient_BackupData(int rowIndex, int, uint32_t column, const void* const*, int, char* out, size_t room) {
  // The output is emptied first, so a refused column leaves an empty text.
  if (out && room) out[0] = '\0';
  if (!CompanionClient_Get(rowIndex)) return -1;
  // Only the NAME column, taken from the low 16 bits of column, gets backup data: all its language
  // strings.
  if ((column & 0xffff) == COMPANIONCLIENT_NAME_ALL)
    return LangRes_PrintBackupStrings(LANGRES_COMPANIONCLIENT, 0, rowIndex, nullptr, "", out, room, nullptr);
  return -1;
}

// Loading ends with the same start-up pass as CompanionClient_PostInit.
int companionClient_AfterLoad() { return CompanionClient_PostInit(); }

}  // namespace

// Shorthand for the backup flag. MyPrivateKey and Name have flags 0, so they do not carry it.
#define A PB_COLFLAG_BACKUP_A
// STORE_MEM columns exist only in the record. Name and NAME are stored nowhere in the row: LangRes
// parses them. MyPrivateKey is marked secret.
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

// Up to COMPANION_ROWS rows. AccessLevelColumn gives each row its own access level.
const ResourceTypeDesc CompanionClient_Type = {
    .Keyword = "COMPANIONCLIENT",
    .Columns = CompanionClient_Columns,
    .Capacity = COMPANION_ROWS,
    .StructId = COMPANIONCLIENT_STRUCT_ID,
    .Slots = {.Get = companionClient_Slot, .Alloc = companionClient_Alloc, .Free = CompanionClient_Free,
              .Apply = CompanionClient_Write},
    .GetValue = companionClient_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<companionClient_Print>,
    .PrintFlat = ResourceType_PrintFlatBy<companionClient_Print>,
    .Updates = companionClient_Updates,
    .BackupData = companionClient_BackupData,
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = COMPANIONCLIENT_ACCESSLEVEL,
    .LangOwner = LANGRES_COMPANIONCLIENT,
    // A restore may name a row that exists: it is written over in place.
    .RestoreIntoTaken = true,
    .AfterLoad = companionClient_AfterLoad,
    .PutEdit = companionClient_Edit,
    .PutVerify = companionClient_Verify,
    .PutNew = companionClient_New,
    .PutDelete = companionClient_Delete,
    .PutCmd = companionClient_Cmd,
    .PutRestore = companionClient_Restore,
    .Own = {.PostInit = CompanionClient_PostInit},
    // No change log: the rows carry keys.
};

int CompanionClient_Init() {
  // Slots come first, then registration, then the connection module.
  CompanionClient_InitSlots();
  companionClient_Type = ParBank_RegisterResourceType(&CompanionClient_Type);
  CompanionClientCom_Init();
  return companionClient_Type;
}

int CompanionClient_PostInit() {
  // During a template restore no connection is started.
  if (System_IsTemplateRestoreRunning()) return 0;
  int result = 0;
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    CompanionClientRecord* r = CompanionClient_Get(i);
    if (!r) continue;
    // Each row is marked changed, and Active is read under the row's mutex. Run is then called
    // outside the mutex.
    CompanionClient_AcquireResourceMutex(i);
    r->SettingsChanged = 1;
    const bool start = r->Active == 1;
    CompanionClient_ReleaseResourceMutex(i);
    int err = 0;
    // Code 30 (already running) counts as success. Any other failure gives -1, but the loop still
    // starts the remaining rows.
    if (start && !CompanionClientCom_Run(i, &err) && err != 30) result = -1;
  }
  return result;
}

int CompanionClient_Create(int heap, PutRequestItem* item) {
  // The heap flag picks the allocator for the written values.
  const int kind = heap ? PB_ALLOC_HEAP : PB_ALLOC_POOL;
  const PutValue* given = ResourceType_FindValue(item, COMPANIONCLIENT_IDENTIFIER);
  const char* wanted = given ? companionClient_Text(given) : "";
  int index = ResourceType_FreeSlot(&CompanionClient_Type);
  // Slot 0 means no free row. A given identifier that is too long fails at once.
  if (!index || strlen(wanted) >= COMPANION_IDENTIFIER_SIZE) return -1;
  // Twice the field size, so a generated name that is too long still fits here and is caught
  // below.
  char name[COMPANION_IDENTIFIER_SIZE * 2];
  if (*wanted)
    snprintf(name, sizeof name, "%s", wanted);
  else
    snprintf(name, sizeof name, "%s%d", companionClient_Prefix, index);
  // Example: slot 3 with no identifier gives "CompanionClient3". If that is taken,
  // "CompanionClient3_0", "CompanionClient3_1" and so on are tried. A given identifier that is
  // taken is replaced the same way. After 1000 taken names the result is -1.
  for (int n = 0; companionClient_IdentifierTaken(name, 0); n++) {
    if (n >= companionClient_NameTries) return -1;
    snprintf(name, sizeof name, "%s%d_%d", companionClient_Prefix, index, n);
  }
  if (strlen(name) >= COMPANION_IDENTIFIER_SIZE) return -1;
  // The record exists before the row is written. If the write fails, the slot is freed again.
  if (!CompanionClient_Alloc(index)) return -1;
  // The chosen identifier overrides the request's value. The empty entry ends the list.
  const ResourceGivenValue values[] = {{COMPANIONCLIENT_IDENTIFIER, name, true}, {}};
  if (ResourceType_WriteNew(&CompanionClient_Type, index, item, kind, values, PBResourceUtil_LangStringsHook,
                            nullptr, 0) != 0) {
    CompanionClient_Free(index);
    return -1;
  }
  return index;
}

void CompanionClient_Write(int index, const PutValue* v) {
  if (!v) return;
  // The row's mutex is taken before the record is looked up. Texts are cut to their field size.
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
    // The row is marked changed for every value, even for columns the switch ignores.
    r->SettingsChanged = 1;
  }
  CompanionClient_ReleaseResourceMutex(index);
}

int CompanionClient_SaveAndWrite(int index, int column, const void* value) {
  // A one-value EDIT request on the heap. The row is written first, then the record. The request
  // is freed on both paths, and 0 is returned after logging.
  PutRequestItem* item = PBReqPutParser_NewRequest(CompanionClient_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  int ok = item && PBReqPutParser_AddValueToRequest(item, column, PB_ALLOC_HEAP, value) &&
           PBResourceUtil_WriteItem(ResourceType_Table(&CompanionClient_Type), item, nullptr) == PB_RESULT_OK;
  if (ok)
    for (const PutValue* v = item->Values; v; v = v->Next) CompanionClient_Write(index, v);
  else
    TVLOG_ERROR("Error, can't save value (resource=%s%d, key=%d)", "COMPANIONCLIENT", index, column);
  if (item) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return ok ? 1 : 0;
}
