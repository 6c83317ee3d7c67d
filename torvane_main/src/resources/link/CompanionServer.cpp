// The COMPANIONSERVER resource type. A row and its record change together, the row (with its
// language strings) first, the record after the commit. All ten rows exist: free slots get default
// rows at start. The private key never leaves the unit:
// reads give an empty text, backups leave it out and the type writes no change-log entries.
#include "CompanionServer.h"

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

// Registration handle from ParBank_RegisterResourceType, set in CompanionServer_Init and returned
// by it; -1 until that call.
int companionServer_Type = -1;
constexpr const char* companionServer_Prefix = "CompanionServer";
// Bounds the "<Prefix><index>_<n>" retries in CompanionServer_Create: n runs 0 to 999, and the
// thousandth clash gives up with -1.
constexpr int companionServer_NameTries = 1000;

// Only the stored columns appear here. Status, ClientInfo, ClientReleaseVersion, Flags and WAccess
// are kept in memory only. The list ends with the all-zero entry.
const TableUpdateStep companionServer_Updates[] = {
    {2,
     "CREATE TABLE IF NOT EXISTS COMPANIONSERVER ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'Active' INTEGER, "
     "'ClientId' TEXT, 'ClientPublicKey' TEXT, 'MyPublicKey' TEXT, 'MyPrivateKey' TEXT, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

// The index goes straight into the record table, so callers keep it within 1..COMPANION_ROWS.
void* companionServer_Slot(int index) { return CompanionServer_GetTable()[index]; }
void* companionServer_Alloc(int index) { return CompanionServer_Alloc(index); }

int companionServer_Answer(PutRequestItem* item, int* code, int c) { return ResourceType_Answer(item, code, c); }

const char* companionServer_Text(const PutValue* v) { return v->Value.Text ? v->Value.Text : ""; }
bool companionServer_Fits(const PutValue* v, size_t size) { return strlen(companionServer_Text(v)) < size; }

// Another valid row than index bears the identifier (index 0: any row).
bool companionServer_IdentifierTaken(const char* text, int index) {
  // An absent record is skipped, so a free slot never makes a name look taken.
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    const CompanionServerRecord* r = CompanionServer_Get(i);
    if (r && i != index && strcmp(r->Identifier, text) == 0) return true;
  }
  return false;
}

int companionServer_Verify(PutRequestItem* item, int* code) {
  if (!item) return companionServer_Answer(item, code, PB_RESULT_FAILED);
  if (item->Verb > PB_VERB_TEMPLATE_EDIT) return companionServer_Answer(item, code, PB_RESULT_BADVERB);
  // ResourceType_CheckAccess fills code itself when it refuses, so -1 goes back without a second
  // answer.
  if (ResourceType_CheckAccess(&CompanionServer_Type, item, code) != 0) return -1;
  const uint32_t verb = item->Verb;
  // A delete looks at no values. The row must exist and be idle: Active set, or a connection
  // thread still attached, gives IN_USE.
  if (verb == PB_VERB_DELETE) {
    const CompanionServerRecord* r = CompanionServer_Get(item->Index);
    if (!r) return companionServer_Answer(item, code, PB_RESULT_INDEX);
    if (r->Active != 0 || r->ConnectionThread) return companionServer_Answer(item, code, PB_RESULT_IN_USE);
    return companionServer_Answer(item, code, PB_RESULT_OK);
  }
  if (verb == PB_VERB_RESTORE && (item->Index < 1 || item->Index > COMPANION_ROWS))
    return companionServer_Answer(item, code, PB_RESULT_INDEX);
  // Every verb other than DELETE must carry at least one value.
  if (!item->Values) return companionServer_Answer(item, code, PB_RESULT_FAILED);
  const bool restore = verb == PB_VERB_RESTORE;
  bool name = false, nameAll = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    int c = PB_RESULT_OK;
    switch (v->ColumnId) {
      case COMPANIONSERVER_I: c = PB_RESULT_VALUES; break;
      case COMPANIONSERVER_IDENTIFIER:
        // Too long is refused for any verb. Uniqueness is skipped for CMD, checked against the
        // other rows for EDIT, and against every row (index 0) for any other verb.
        if (!companionServer_Fits(v, COMPANION_IDENTIFIER_SIZE)) c = PB_RESULT_VALUES;
        else if (verb != PB_VERB_CMD &&
                 companionServer_IdentifierTaken(companionServer_Text(v), verb == PB_VERB_EDIT ? item->Index : 0))
          c = PB_RESULT_VALUES;
        break;
      case COMPANIONSERVER_NAME: name = true; break;
      case COMPANIONSERVER_NAME_ALL: nameAll = true; break;
      case COMPANIONSERVER_ACTIVE:
        // Active takes only 0 or 1.
        if (v->Value.Int != 0 && v->Value.Int != 1) c = PB_RESULT_VALUES;
        break;
      case COMPANIONSERVER_CLIENTID: {
        // A text that a pairing row holds as its offered id is taken as well (0).
        int other = CompanionServer_FindByClientId(companionServer_Text(v));
        // The row's own index is let through, so an EDIT may resend its current ClientId; a match
        // on any other row refuses the value.
        if (!companionServer_Fits(v, COMPANION_CLIENTID_SIZE) || (other != -1 && other != item->Index))
          c = PB_RESULT_VALUES;
        break;
      }
      case COMPANIONSERVER_CLIENTPUBLICKEY:
      case COMPANIONSERVER_MYPUBLICKEY:
      case COMPANIONSERVER_MYPRIVATEKEY:
        if (!companionServer_Fits(v, COMPANION_KEY_SIZE)) c = PB_RESULT_VALUES;
        break;
      case COMPANIONSERVER_FLAGS:
        // Flags is memory-only run-time state. Only a restore may carry it; any other verb gets
        // ACCESS.
        if (!restore) c = PB_RESULT_ACCESS;
        break;
      case COMPANIONSERVER_CMD:
      case COMPANIONSERVER_ACCESSLEVEL: break;
      // Status, ClientInfo, ClientReleaseVersion, WAccess, Cnt and any unknown column end here as
      // not writable.
      default: c = PB_RESULT_NOT_WRITABLE; break;
    }
    // This runs after every value, so the refusal comes at whichever of Name or NAME arrives
    // second. For example, values [Name, Active, NAME] fail on the third.
    if (c == PB_RESULT_OK && name && nameAll) c = PB_RESULT_VALUES;
    if (c != PB_RESULT_OK) return companionServer_Answer(item, code, c);
  }
  return companionServer_Answer(item, code, PB_RESULT_OK);
}

int companionServer_New(PutRequestItem* item, int* code) {
  if (!item->Values) return companionServer_Answer(item, code, PB_RESULT_FAILED);
  // Created in pool memory (heap 0). The reply carries the new index and the record's identifier,
  // which can differ from the one asked, e.g. "CompanionServer4_0".
  int index = CompanionServer_Create(0, item);
  if (index < 0) {
    item->Index = 0;
    return companionServer_Answer(item, code, PB_RESULT_CREATE);
  }
  item->Index = index;
  item->Identifier = CompanionServer_Get(index)->Identifier;
  return companionServer_Answer(item, code, PB_RESULT_OK);
}

int companionServer_Edit(PutRequestItem* item, int* code) {
  int c = PB_RESULT_OK;
  // Any nonzero result from ExecEdit becomes FAILED; the code it leaves in c is not passed on.
  if (ResourceType_ExecEdit(&CompanionServer_Type, item, &c, PBResourceUtil_LangStringsHook) != 0)
    return companionServer_Answer(item, code, PB_RESULT_FAILED);
  return companionServer_Answer(item, code, PB_RESULT_OK);
}

int companionServer_Delete(PutRequestItem* item, int* code) {
  int c = PB_RESULT_OK;
  // Delete and restore answer with whatever code the exec call left in c.
  ResourceType_ExecDelete(&CompanionServer_Type, item, &c, PBResourceUtil_LangStringsHook);
  return companionServer_Answer(item, code, c);
}

int companionServer_Restore(PutRequestItem* item, int* code) {
  int c = PB_RESULT_OK;
  ResourceType_ExecRestore(&CompanionServer_Type, item, &c, PBResourceUtil_LangStringsHook);
  return companionServer_Answer(item, code, c);
}

// The local pairing decision, only while a pairing waits for it (Status 3) within its window;
// the connection thread polls Status.
int companionServer_Pairing(int index, int to) {
  // ACCESS stays the answer for a missing row, a Status other than 3, or an expired window.
  int c = PB_RESULT_ACCESS;
  // The test and the write share one lock, so the connection thread cannot change Status between
  // them.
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
  // Only the first value is read, and it must be the Cmd column with a text.
  if (!first || first->ColumnId != COMPANIONSERVER_CMD || !first->Value.Text)
    return companionServer_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  const char* word = first->Value.Text;
  if (strcmp(word, "STOP") == 0) {
    int out = 0;
    CompanionServerCom_Stop(index, &out);
    // The stop call's out-code (0 ok, 3, 5, 31 and so on, as listed in CompanionLinkCalls.h) is
    // handed back unchanged as the result code.
    return companionServer_Answer(item, code, out);
  }
  // PAIRING_REQUESTED writes 6 into Status and PAIRING_DENIED writes 5. Both pass through the
  // Status-3 and window check in companionServer_Pairing.
  if (strcmp(word, "PAIRING_REQUESTED") == 0)
    return companionServer_Answer(item, code, companionServer_Pairing(index, 6));
  if (strcmp(word, "PAIRING_DENIED") == 0) return companionServer_Answer(item, code, companionServer_Pairing(index, 5));
  return companionServer_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
}

// Texts the connection thread may change are copied under the row's mutex before they are printed.
const void* companionServer_GetValue(int index, int columnId, int* status) {
  // Copied texts and computed ints live in these statics, so a returned pointer stays valid only
  // until the next call.
  static int32_t word;
  static char text[COMPANION_KEY_SIZE];
  // Returns nullptr, with status set by ResourceType_ValueTarget, when the index is out of range
  // or the row is absent.
  const CompanionServerRecord* r = ResourceType_ValueTarget<CompanionServer_Get>(index, COMPANION_ROWS, status);
  if (!r) return nullptr;
  auto copy = [&](const char* field) {
    CompanionServer_AcquireResourceMutex(index);
    // Each copy is cut to COMPANION_KEY_SIZE - 1 characters, the size of the shared buffer.
    snprintf(text, sizeof text, "%s", field);
    CompanionServer_ReleaseResourceMutex(index);
    return text;
  };
  switch (columnId) {
    // i is not stored; it is the index itself.
    case COMPANIONSERVER_I: word = index; return &word;
    case COMPANIONSERVER_IDENTIFIER: return copy(r->Identifier);
    // Int columns are returned as pointers straight into the record.
    case COMPANIONSERVER_ACTIVE: return &r->Active;
    case COMPANIONSERVER_STATUS: return &r->Status;
    case COMPANIONSERVER_CLIENTID:
      // While a pairing runs the row shows the id offered to the pairing controller.
      return copy(r->Status >= 3 && r->Status <= 7 ? r->PendingClientId : r->ClientId);
    case COMPANIONSERVER_CLIENTINFO: return copy(r->ClientInfo);
    case COMPANIONSERVER_CLIENTRELEASEVERSION: return copy(r->ClientReleaseVersion);
    case COMPANIONSERVER_CLIENTPUBLICKEY: return copy(r->ClientPublicKey);
    case COMPANIONSERVER_MYPUBLICKEY: return copy(r->MyPublicKey);
    // The private key always reads as an empty text, whatever is stored.
    case COMPANIONSERVER_MYPRIVATEKEY: return "";
    case COMPANIONSERVER_FLAGS: return &r->Flags;
    case COMPANIONSERVER_ACCESSLEVEL: return &r->AccessLevel;
    // Worked out on every read from the row's current AccessLevel.
    case COMPANIONSERVER_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &word;
    default: return nullptr;
  }
}

// Name in the reader's language, falling back to the identifier; NAME in every language. Flat
// replies print neither.
int companionServer_Print(int index, int columnId, int valueKind, const void* value, char* out, size_t room,
                          bool json) {
  const bool lang = columnId == COMPANIONSERVER_NAME || columnId == COMPANIONSERVER_NAME_ALL;
  // Flat output skips both language columns by returning 0.
  if (!json && lang) return 0;
  ResourceOwnColumnPrinter own = [](int i, int c, char* o, size_t r) {
    if (c != COMPANIONSERVER_NAME && c != COMPANIONSERVER_NAME_ALL) return -1;
    const CompanionServerRecord* rec = CompanionServer_Get(i);
    if (!rec) return 0;
    bool all = c == COMPANIONSERVER_NAME_ALL;
    // NAME passes no language and an empty fallback, which prints every language. Name passes the
    // reader's language, with the identifier as fallback.
    return LangRes_PrintJsonString(LANGRES_COMPANIONSERVER, 0, i, all ? nullptr : PBAccess_GetLanguage(),
                                   all ? "" : rec->Identifier, o, r, nullptr);
  };
  return ResourceType_PrintWithOwn(&CompanionServer_Type, index, columnId, valueKind, value, out, room, json, own);
}

int companionServer_BackupData(int rowIndex, int, uint32_t column, const void* const*, int, char* out, size_t room) {
  // The output is cleared first, so a -1 result leaves an empty text.
  if (out && room) out[0] = '\0';
  if (!CompanionServer_Get(rowIndex)) return -1;
  // Only the low 16 bits name the column. NAME, as backup language strings, is the only column
  // that gets its own backup data here.
  if ((column & 0xffff) == COMPANIONSERVER_NAME_ALL)
    return LangRes_PrintBackupStrings(LANGRES_COMPANIONSERVER, 0, rowIndex, nullptr, "", out, room, nullptr);
  return -1;
}

int companionServer_AfterLoad() { return CompanionServer_PostInit(); }

}  // namespace

// A marks the columns in backup set A. MyPrivateKey has flags 0 and PB_FK_SECRET, so it stays out
// of that set.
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
    .PrintJson = ResourceType_PrintJsonBy<companionServer_Print>,
    .PrintFlat = ResourceType_PrintFlatBy<companionServer_Print>,
    .Updates = companionServer_Updates,
    .BackupData = companionServer_BackupData,
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = COMPANIONSERVER_ACCESSLEVEL,
    .LangOwner = LANGRES_COMPANIONSERVER,
    // A restore may name a row that exists: it is written over in place.
    .RestoreIntoTaken = true,
    .AfterLoad = companionServer_AfterLoad,
    .PutEdit = companionServer_Edit,
    .PutVerify = companionServer_Verify,
    .PutNew = companionServer_New,
    .PutDelete = companionServer_Delete,
    .PutCmd = companionServer_Cmd,
    .PutRestore = companionServer_Restore,
    .Own = {.PostInit = CompanionServer_PostInit},
    // No change log: the rows carry keys.
};

int CompanionServer_Init() {
  // Slots are emptied before the type is registered, and the connection module is initialised
  // last, once the type exists.
  CompanionServer_InitSlots();
  companionServer_Type = ParBank_RegisterResourceType(&CompanionServer_Type);
  CompanionServerCom_Init();
  return companionServer_Type;
}

int CompanionServer_PostInit() {
  // No default rows are made while a template restore runs.
  if (System_IsTemplateRestoreRunning()) return 0;
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    // Only slots whose index status is 1 get a default row.
    if (CompanionServer_IndexStatus(i) != 1) continue;
    // Heap memory and no item, so the row comes from the column defaults (Active 1, AccessLevel
    // 100) with identifier "CompanionServer<i>".
    int made = CompanionServer_Create(1, nullptr);
    // ResourceType_FreeSlot should hand out slot i here. Any other result, including -1, stops the
    // loop with -1 and leaves the later slots unfilled.
    if (made != i) {
      TVLOG_INFO("CompanionServer%d create error (%d)", i, made);
      return -1;
    }
    TVLOG_INFO("CompanionServer%d created", i);
  }
  return 0;
}

int CompanionServer_Create(int heap, PutRequestItem* item) {
  const int kind = heap ? PB_ALLOC_HEAP : PB_ALLOC_POOL;
  const PutValue* given = ResourceType_FindValue(item, COMPANIONSERVER_IDENTIFIER);
  const char* wanted = given ? companionServer_Text(given) : "";
  // FreeSlot returns 0 when every slot is taken.
  int index = ResourceType_FreeSlot(&CompanionServer_Type);
  if (!index || strlen(wanted) >= COMPANION_IDENTIFIER_SIZE) return -1;
  // Twice the field size, so a fallback such as "CompanionServer10_999" can be formatted in full
  // before the length test below rejects it.
  char name[COMPANION_IDENTIFIER_SIZE * 2];
  // A given identifier is tried first. When it is taken, the fallbacks use the prefix and index,
  // not the given text: index 2 with "CompanionServer2" taken tries "CompanionServer2_0", then
  // "CompanionServer2_1", and so on.
  if (*wanted)
    snprintf(name, sizeof name, "%s", wanted);
  else
    snprintf(name, sizeof name, "%s%d", companionServer_Prefix, index);
  for (int n = 0; companionServer_IdentifierTaken(name, 0); n++) {
    if (n >= companionServer_NameTries) return -1;
    snprintf(name, sizeof name, "%s%d_%d", companionServer_Prefix, index, n);
  }
  // Checked again because a suffixed fallback can outgrow the field.
  if (strlen(name) >= COMPANION_IDENTIFIER_SIZE) return -1;
  // From here on, any failure frees the record, so no half-made row remains.
  if (!CompanionServer_Alloc(index)) return -1;
  // The chosen identifier goes in as a given value, so it overrides both the item's own and the
  // column default; the empty entry ends the list.
  const ResourceGivenValue values[] = {{COMPANIONSERVER_IDENTIFIER, name, true}, {}};
  if (ResourceType_WriteNew(&CompanionServer_Type, index, item, kind, values, PBResourceUtil_LangStringsHook,
                            nullptr, 0) != 0) {
    CompanionServer_Free(index);
    return -1;
  }
  return index;
}

void CompanionServer_Write(int index, const PutValue* v) {
  // A null value takes no lock and changes nothing.
  if (!v) return;
  CompanionServer_AcquireResourceMutex(index);
  CompanionServerRecord* r = CompanionServer_Get(index);
  if (r) {
    // A null text is written as an empty string.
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
    // SettingsChanged is set for every value on an existing record, including columns the switch
    // ignores.
    r->SettingsChanged = 1;
  }
  CompanionServer_ReleaseResourceMutex(index);
}

int CompanionServer_SaveAndWrite(int index, int column, const void* value) {
  // A one-column heap EDIT request, built outside any incoming put request.
  PutRequestItem* item = PBReqPutParser_NewRequest(CompanionServer_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  int ok = item && PBReqPutParser_AddValueToRequest(item, column, PB_ALLOC_HEAP, value) &&
           PBResourceUtil_WriteItem(ResourceType_Table(&CompanionServer_Type), item, nullptr) == PB_RESULT_OK;
  if (ok)
    for (const PutValue* v = item->Values; v; v = v->Next) CompanionServer_Write(index, v);
  else
    TVLOG_ERROR("Error, can't save value (resource=%s%d, key=%d)", "COMPANIONSERVER", index, column);
  // The request is freed on both the success and the failure path.
  if (item) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return ok ? 1 : 0;
}
