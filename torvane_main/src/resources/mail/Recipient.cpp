// The RECIPIENT resource type. Memory and table change together, the table first.
//
// Lock order: recipient_Mutex, then a record's own mutex. A thread other than the application
// motor takes both, releases recipient_Mutex and keeps the record's mutex while it reads Address;
// the application motor changes Address the same way and frees a record under recipient_Mutex.
#include "Recipient.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Contract.h"
#include "BackupText.h"
#include "Log.h"
#include "Mutex.h"
#include "PBResourceUtil.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesMail.h"

// Function pointers that the mail module fills in. Callers here check most of them and fall back
// to a missing host, no account or zero test states.
ResourcesMailHooks Resources_MailHooks = {};

namespace {

// Records by slot index; loops run from 1 through RECIPIENT_CAPACITY.
Recipient* recipient_Slots[RECIPIENT_CAPACITY + 1];
// Guards the slot array, so that a record cannot be freed while another thread is taking its own
// mutex.
pthread_mutex_t recipient_Mutex;
// The bank's type number; it is -1 until Recipient_Init registers the type and is passed to the
// mail module with test mails.
int recipient_Type = -1;

const TableUpdateStep recipient_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS RECIPIENT ('i' INTEGER key, 'Identifier' TEXT, 'Name' TEXT, 'Comment' TEXT, "
     "'Address' TEXT, 'Active' INTEGER, 'MsgType' INTEGER, 'MailHost' INTEGER, 'LastMsgTime' INTEGER, 'MsgCount' "
     "INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER, UNIQUE(i));",
     nullptr},
    {0, nullptr, nullptr},
};

Recipient* recipient_Get(int index) { return static_cast<Recipient*>(ResourceType_Object(&Recipient_Type, index)); }

void* recipient_Slot(int index) { return recipient_Slots[index]; }

// Each new record gets its own mutex; the lambda reports to ResourceSlot_New whether that mutex
// could be initialised.
void* recipient_Alloc(int index) {
  return ResourceSlot_New(recipient_Slots, index, RECIPIENT_STRUCT_ID, [](Recipient* r) {
    int rc = Mutex_InitQuiet(&r->Mutex, 1);
    if (rc != 0) TVLOG_ERROR("Thread_InitMutex() failed!: %s.", strerror(rc));
    return rc == 0;
  });
}

// Under the table lock, locking and unlocking the record's mutex waits for a thread still reading
// Address, and no new reader can start. Only then is the mutex destroyed and the memory released.
int recipient_Free(int index) {
  int status = Recipient_IndexStatus(index);
  if (status != 0) return status;
  Recipient_LockResource();
  Recipient* r = recipient_Slots[index];
  pthread_mutex_lock(&r->Mutex);
  pthread_mutex_unlock(&r->Mutex);
  pthread_mutex_destroy(&r->Mutex);
  free(r);
  recipient_Slots[index] = nullptr;
  Recipient_UnLockResource();
  return 0;
}

// Follows the lock order: the table lock is dropped once the record's mutex is held, so other
// records stay reachable while the copy runs. A null text stores an empty address, and a longer
// one is cut to the field's size.
void recipient_SetAddress(Recipient* r, const char* text) {
  Recipient_LockResource();
  pthread_mutex_lock(&r->Mutex);
  Recipient_UnLockResource();
  snprintf(r->Address, sizeof r->Address, "%s", text ? text : "");
  pthread_mutex_unlock(&r->Mutex);
}

// Name, Comment and LastMsgTime live only in the table, and Flags and the computed columns have no
// record field, so those values fall to the default case.
void recipient_Apply(int index, const PutValue* v) {
  Recipient* r = recipient_Get(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case RECIPIENT_IDENTIFIER:
      snprintf(r->Identifier, sizeof r->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      break;
    case RECIPIENT_ADDRESS: recipient_SetAddress(r, v->Value.Text); break;
    case RECIPIENT_ACTIVE: r->Active = v->Value.Int; break;
    case RECIPIENT_MSGTYPE: r->MsgType = v->Value.Int; break;
    case RECIPIENT_MAILHOST: r->MailHost = v->Value.Int; break;
    case RECIPIENT_MSGCOUNT: r->MsgCount = v->Value.Int; break;
    case RECIPIENT_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// A DELETE is settled first on the stored instance. Every other verb needs values, and each value
// is checked on its own. Active and MsgType must be 0 or 1. A MailHost above 0 must exist, and
// without the mail module's status hook it is refused. MsgCount and Flags are taken only from a
// RESTORE. At most one command is allowed per item, and the test status columns are never
// writable.
int recipient_Verify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  if (verb == PB_VERB_DELETE) {
    // Checked here rather than by the policy: a missing instance answers its index code first.
    Recipient* r = recipient_Get(item->Index);
    if (!r) return refuse(PB_RESULT_INDEX);
    if (!PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel))) return refuse(PB_RESULT_ACCESS);
    *code = PB_RESULT_OK;
    return 0;
  }
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  const bool restore = verb == PB_VERB_RESTORE;
  int cmds = 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case RECIPIENT_I: return refuse(PB_RESULT_VALUES);
      case RECIPIENT_ACTIVE:
      case RECIPIENT_MSGTYPE:
        if (v->Value.Int < 0 || v->Value.Int > 1) return refuse(PB_RESULT_VALUES);
        break;
      case RECIPIENT_MAILHOST:
        if (v->Value.Int > 0 &&
            (!Resources_MailHooks.MailHostIndexStatus || Resources_MailHooks.MailHostIndexStatus(v->Value.Int) != 0))
          return refuse(PB_RESULT_INDEX);
        break;
      case RECIPIENT_ADDRESS:
        // An address goes into mail headers and the SMTP envelope: one plain address only.
        if (!Recipient_IsPlainAddress(v->Value.Text)) return refuse(PB_RESULT_VALUES);
        break;
      case RECIPIENT_MSGCOUNT:
        if (!restore) return refuse(PB_RESULT_VALUES);
        break;
      case RECIPIENT_FLAGS:
        if (!restore) return refuse(PB_RESULT_NOT_WRITABLE);
        break;
      case RECIPIENT_CMD:
        if (++cmds > 1) return refuse(PB_RESULT_ACCESS);
        break;
      case RECIPIENT_TESTRUNSTAT:
      case RECIPIENT_TESTSENDSTAT:
      case RECIPIENT_TESTSENDRESULT:
      case RECIPIENT_TESTMSGSENDRESULTMSG: return refuse(PB_RESULT_NOT_WRITABLE);
      default: break;
    }
  }
  *code = PB_RESULT_OK;
  return 0;
}

// The first value of the given column in the item, or null when the item has none.
const char* recipient_TextValue(const PutRequestItem* item, int column) {
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId == column) return v->Value.Text;
  return nullptr;
}

// "Rcpt<index>_<number>", the number from the kernel's random source, drawn again while taken.
bool recipient_MakeIdentifier(int index, char out[32]) {
  // A failed random read uses up an attempt as well. After 1000 failed attempts, creation fails.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint32_t n = 0;
    if (getrandom(&n, sizeof n, 0) != sizeof n) continue;
    char candidate[32];
    // The mask keeps the number non-negative when printed. Slot 3 with a draw of 0x80000005 gives
    // "Rcpt3_5".
    snprintf(candidate, sizeof candidate, "Rcpt%i_%i", index, static_cast<int>(n & 0x7fffffff));
    if (Recipient_FindByIdentifier(candidate) < 0) {
      // All 32 bytes of the candidate are copied, which includes its terminator, so out must hold
      // 32 bytes.
      memcpy(out, candidate, sizeof candidate);
      return true;
    }
  }
  return false;
}

// Returns the new slot on success and -1 otherwise. A given Identifier of 31 characters is
// accepted; one of 32 is refused as too long before any slot is taken. Every failure after
// allocation frees the slot again. Memory is filled before the table write, and a failed write
// removes the record.
int recipient_New(PutRequestItem* item, int* code) {
  const char* given = recipient_TextValue(item, RECIPIENT_IDENTIFIER);
  if (given && strlen(given) >= 32) {
    *code = PB_RESULT_TOO_LONG;
    return -1;
  }
  int slot = ResourceType_FreeSlot(&Recipient_Type);
  if (!slot) {
    TVLOG_ERROR("Rcipient resource is full!");
    *code = PB_RESULT_CREATE;
    return -1;
  }
  if (time(nullptr) < 0) {
    TVLOG_ERROR("time() returned a negative number!");
    *code = PB_RESULT_CREATE;
    return -1;
  }
  auto* r = static_cast<Recipient*>(recipient_Alloc(slot));
  if (!r) {
    *code = PB_RESULT_CREATE;
    return -1;
  }
  if (given && *given) {
    snprintf(r->Identifier, sizeof r->Identifier, "%s", given);
  } else if (!recipient_MakeIdentifier(slot, r->Identifier)) {
    recipient_Free(slot);
    *code = PB_RESULT_CREATE;
    return -1;
  }
  // A missing or empty Identifier is stored as the name made here, as the record has it.
  const bool own = given && *given;
  const ResourceGivenValue name[] = {{own ? 0 : RECIPIENT_IDENTIFIER, r->Identifier, true}, {}};
  if (ResourceType_WriteNew(&Recipient_Type, slot, item, PB_ALLOC_POOL, name, nullptr, nullptr,
                            own ? 0 : RECIPIENT_IDENTIFIER) != 0) {
    recipient_Free(slot);
    item->Index = 0;
    *code = PB_RESULT_CREATE;
    return -1;
  }
  // The item's Identifier points into the record, which holds the name made here when none was
  // given.
  item->Identifier = r->Identifier;
  *code = PB_RESULT_OK;
  return slot;
}

int recipient_Edit(PutRequestItem* item, int* code) {
  // An EDIT without values is refused before the standard handler runs.
  if (!item->Values) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  return ResourceType_ExecEdit(&Recipient_Type, item, code, nullptr);
}

int recipient_Delete(PutRequestItem* item, int* code) {
  return ResourceType_ExecDelete(&Recipient_Type, item, code, nullptr);
}

int recipient_Restore(PutRequestItem* item, int* code) {
  return ResourceType_ExecRestore(&Recipient_Type, item, code, nullptr);
}

// Only a first value of the Cmd column with the text TEST_MSG is run, and only for a recipient
// whose MsgType is 1. The mail host's SMTP account comes from the mail module. The test mail is
// queued to the stored address with "Test mail" as subject and body, tagged with this type and
// index.
int recipient_Cmd(PutRequestItem* item, int* code) {
  auto result = [&](int c) {
    *code = c;
    return c == 0 ? 0 : -1;
  };
  if (!item->Values || item->Values->ColumnId != RECIPIENT_CMD) return result(PB_RESULT_UNKNOWN_CMD);
  Recipient* r = recipient_Get(item->Index);
  if (!r) return result(PB_RESULT_INDEX);
  const char* cmd = item->Values->Value.Text;
  if (!cmd || strcmp(cmd, "TEST_MSG") != 0) return result(PB_RESULT_UNKNOWN_CMD);
  if (r->MsgType != 1) return result(PB_RESULT_VALUES);
  const ResourcesMailHooks& mail = Resources_MailHooks;
  SmtpMailHost* account = mail.GetSmtpMailHost ? mail.GetSmtpMailHost(r->MailHost) : nullptr;
  if (!account) {
    TVLOG_INFO("Could not get the SMTP host structure.");
    return result(PB_RESULT_CREATE);
  }
  int rc = mail.send_mail_buf(r->Address, "Test mail", "Test mail", account, recipient_Type, item->Index, 0);
  if (rc != 0) {
    TVLOG_ERROR("Could not queue the test mail. Error: %s.", mail.exitcode_to_string ? mail.exitcode_to_string(rc) : "");
    return result(PB_RESULT_NOT_QUEUED);
  }
  return result(0);
}

// When a mail host is deleted, Recipient_UnlinkMailHost edits the recipients that use it.
const ResourceDependant recipient_Dependants[] = {
    {RES_REF_MAILHOST, Recipient_UnlinkMailHost, nullptr},
    {0, nullptr, nullptr},
};

// Writes one value of an existing recipient through the table.
bool recipient_WriteOne(int index, int column, int value) {
  // Only the table row is written. The caller updates memory after success, as
  // Recipient_IncrementMsgCount does. The request is freed on every path.
  PutRequestItem* item = PBReqPutParser_NewRequest(Recipient_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  if (!item) return false;
  bool ok = PBReqPutParser_AddIntValue(item, column, PB_ALLOC_HEAP, value) &&
            PBResourceUtil_WriteItem(ResourceType_Table(&Recipient_Type), item, nullptr) == PB_RESULT_OK;
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return ok;
}

}  // namespace

// Identifier defaults to "Rcpt" and AccessLevel to 50. Name, Comment and LastMsgTime are kept only
// in the table. The test status and WAccess columns are computed in memory, Cmd and Cnt are not
// stored, and Flags is stored while the getter always reports 0.
const ColumnDef Recipient_Columns[] = {
    PB_Column(RECIPIENT_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("Rcpt"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr("Recipient"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_COMMENT, "Comment", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_ADDRESS, "Address", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_MSGTYPE, "MsgType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_MAILHOST, "MailHost", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_LASTMSGTIME, "LastMsgTime", PB_VK_INT, PB_FK_ORDERED, PB_STORE_DB, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_MSGCOUNT, "MsgCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_TESTRUNSTAT, "TestRunStat", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_TESTSENDSTAT, "TestSendStat", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_TESTSENDRESULT, "TestSendResult", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_TESTMSGSENDRESULTMSG, "TestMsgSendResultMsg", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM,
              PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(RECIPIENT_FLAGS, "Flags", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

const void* Recipient_GetValue(int index, int columnId, int* status);

// Every verb is checked by the type's own rules (the NEW level, the row's level otherwise).
// NEW needs operator level, every other verb but RESTORE the instance's level (DELETE in verify).
constexpr ResourceAccessPolicy recipient_Access = {{ResourceAccess::Row, ResourceAccess::Operator, ResourceAccess::Open,
                                                    ResourceAccess::Row, ResourceAccess::Open, ResourceAccess::Row,
                                                    ResourceAccess::Row}};

extern const ResourceTypeDesc Recipient_Type;
// Recipients are left out of backups. The type declares no application membership.
const ResourceTypeDesc Recipient_Type = {
    .Keyword = "RECIPIENT",
    .Columns = Recipient_Columns,
    .Capacity = RECIPIENT_CAPACITY,
    .StructId = RECIPIENT_STRUCT_ID,
    .Slots = {.Get = recipient_Slot, .Alloc = recipient_Alloc, .Free = recipient_Free, .Apply = recipient_Apply},
    .GetValue = Recipient_GetValue,
    .PrintJson = ResourceType_PrintJson<Recipient_Type>,
    .PrintFlat = ResourceType_PrintFlat<Recipient_Type>,
    .Updates = recipient_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = recipient_Access,
    .AccessLevelColumn = RECIPIENT_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_RECIPIENT,
            .TypeName = "Recipient",
            .GetParent = nullptr,
            .ParsePath = nullptr,
            .BelongsTo = nullptr,
            .Dependants = recipient_Dependants,
            .CascadeOrder = RES_CASCADE_RECIPIENT},
    .MarkDelete = ResourceType_MarkDeleteBy<recipient_Get>,
    .PutEdit = recipient_Edit,
    .PutVerify = recipient_Verify,
    .PutNew = recipient_New,
    .PutDelete = recipient_Delete,
    .PutCmd = recipient_Cmd,
    .PutRestore = recipient_Restore,
};

// recipient_Free takes recipient_Mutex, so the mutex is initialised before the slots are emptied.
// A failed initialisation is only logged.
int Recipient_Init() {
  int rc = Mutex_InitQuiet(&recipient_Mutex, 1);
  if (rc != 0) TVLOG_ERROR("Thread_InitMutex(recipient_Mutex) failed!: %s.", strerror(rc));
  for (int i = 1; i <= RECIPIENT_CAPACITY; i++) recipient_Free(i);
  recipient_Type = ParBank_RegisterResourceType(&Recipient_Type);
  return recipient_Type;
}

int Recipient_GetResourceType() { return recipient_Type; }
int Recipient_IndexStatus(int index) { return ResourceType_IndexStatus(&Recipient_Type, index); }

// Stored columns are returned as pointers into the record. Computed columns go into statics that
// the next call overwrites. Without the mail module's hooks, TestSendStat reads -1, the other test
// states read 0, and the message is empty. The message is also empty when the result is 0.
const void* Recipient_GetValue(int index, int columnId, int* status) {
  static int32_t scratch;
  static char text[256];
  const Recipient* r = ResourceType_ValueTarget<recipient_Get>(index, RECIPIENT_CAPACITY, status);
  if (!r) return nullptr;
  const ResourcesMailHooks& mail = Resources_MailHooks;
  switch (columnId) {
    case RECIPIENT_I: scratch = index; return &scratch;
    case RECIPIENT_IDENTIFIER: return r->Identifier;
    case RECIPIENT_ADDRESS: return r->Address;
    case RECIPIENT_ACTIVE: return &r->Active;
    case RECIPIENT_MSGTYPE: return &r->MsgType;
    case RECIPIENT_MAILHOST: return &r->MailHost;
    case RECIPIENT_MSGCOUNT: return &r->MsgCount;
    case RECIPIENT_ACCESSLEVEL: return &r->AccessLevel;
    case RECIPIENT_FLAGS: scratch = 0; return &scratch;
    case RECIPIENT_WACCESS: scratch = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &scratch;
    case RECIPIENT_TESTRUNSTAT: scratch = mail.get_test_run_state ? mail.get_test_run_state() : 0; return &scratch;
    case RECIPIENT_TESTSENDSTAT:
      scratch = mail.get_test_send_state ? mail.get_test_send_state(recipient_Type, index) : -1;
      return &scratch;
    case RECIPIENT_TESTSENDRESULT: scratch = mail.get_test_result ? mail.get_test_result() : 0; return &scratch;
    case RECIPIENT_TESTMSGSENDRESULTMSG: {
      int rc = mail.get_test_result ? mail.get_test_result() : 0;
      snprintf(text, sizeof text, "%s", rc != 0 && mail.exitcode_to_string ? mail.exitcode_to_string(rc) : "");
      return text;
    }
    default: return nullptr;
  }
}

// The getters below answer -1 for an empty or invalid slot.
int Recipient_GetActive(int index) {
  const Recipient* r = recipient_Get(index);
  return r ? r->Active : -1;
}
int Recipient_GetMsgType(int index) {
  const Recipient* r = recipient_Get(index);
  return r ? r->MsgType : -1;
}
// -2 tells a recipient that is not of message type 1 apart from a missing one.
int Recipient_GetMailHostIndex(int index) {
  const Recipient* r = recipient_Get(index);
  if (!r) return -1;
  return r->MsgType == 1 ? r->MailHost : -2;
}
// The pointer is into the record. A thread other than the application motor reads it under the
// record's mutex.
const char* Recipient_GetAddress(int index) {
  const Recipient* r = recipient_Get(index);
  return r ? r->Address : nullptr;
}

// Only the table row is written, with the time narrowed to int. Returns 1 on success and 0
// otherwise.
int Recipient_StoreLastMsgTime(int index, int64_t t) {
  if (!recipient_Get(index)) return 0;
  return recipient_WriteOne(index, RECIPIENT_LASTMSGTIME, static_cast<int>(t)) ? 1 : 0;
}

// The table is written first; the count in memory rises only after that write succeeds, so a
// failure leaves both unchanged.
int Recipient_IncrementMsgCount(int index) {
  Recipient* r = recipient_Get(index);
  if (!r || !recipient_WriteOne(index, RECIPIENT_MSGCOUNT, r->MsgCount + 1)) return 0;
  r->MsgCount++;
  return 1;
}

// 1 at the first record whose MailHost equals the argument, checked in slot order.
int Recipient_IsMailHostUsed(int mailHostIndex) {
  for (int i = 1; i <= RECIPIENT_CAPACITY; i++) {
    const Recipient* r = recipient_Get(i);
    if (r && r->MailHost == mailHostIndex) return 1;
  }
  return 0;
}

Recipient** Recipient_GetTable() { return recipient_Slots; }

// Returns the pthread error code, which is also logged; 0 means locked.
int Recipient_LockResource() {
  int rc = pthread_mutex_lock(&recipient_Mutex);
  if (rc != 0) TVLOG_ERROR("Could  not lock the resource Recipien: %s!", strerror(rc));
  return rc;
}
int Recipient_UnLockResource() {
  int rc = pthread_mutex_unlock(&recipient_Mutex);
  if (rc != 0) TVLOG_ERROR("Could  not unlock the resource Recipien: %s!", strerror(rc));
  return rc;
}
// The table lock must already be held, so the record cannot be freed between the lookup and the
// lock. The caller then releases the table lock and keeps this one while it reads Address.
int Recipient_LockMailAdr(int index) {
  Recipient* r = recipient_Get(index);
  if (!r) return -1;
  TV_EXPECT_HELD(&recipient_Mutex);  // the table lock before a record's
  return pthread_mutex_lock(&r->Mutex);
}
int Recipient_UnLockMailAdr(int index) {
  Recipient* r = recipient_Get(index);
  return r ? pthread_mutex_unlock(&r->Mutex) : -1;
}

// The lowest slot with this Identifier, or -1; recipient_MakeIdentifier uses it to avoid taken
// names.
int Recipient_FindByIdentifier(const char* identifier) {
  for (int i = 1; i <= RECIPIENT_CAPACITY; i++) {
    const Recipient* r = recipient_Get(i);
    if (r && strcmp(r->Identifier, identifier) == 0) return i;
  }
  return -1;
}

// Compares exactly; when several recipients share an address, the lowest slot wins.
int Recipient_FindByAddress(const char* address) {
  for (int i = 1; i <= RECIPIENT_CAPACITY; i++) {
    const Recipient* r = recipient_Get(i);
    if (r && strcmp(r->Address, address) == 0) return i;
  }
  return -1;
}

int Recipient_TemplateParseResIndex(char* text) {
  if (!text || !*text) return -1;
  char* open = strchr(text, '(');
  if (!open) return -1;
  char* close = strchr(open, ')');
  if (!close) return -1;
  // The whole keyword, not a prefix of it.
  if (static_cast<size_t>(open - text) != strlen("RECIPIENT") || strncmp(text, "RECIPIENT", 9) != 0) return -1;
  *close = '\0';
  return Recipient_FindByAddress(open + 1);
}

// Writes the quoted form "RECIPIENT(address)" with the address escaped, the form
// Recipient_TemplateParseResIndex reads back without its quotes. The result is Backup_Append's
// return.
int Recipient_PrintTemplateRef(int index, char* out, size_t room) {
  const Recipient* r = recipient_Get(index);
  if (!r) return -1;
  int n = Backup_AppendEscaped(out, room, Backup_Append(out, room, 0, "\"%s(", "RECIPIENT"), r->Address);
  return Backup_Append(out, room, n, ")\"");
}

// Skips recipients the current delete pass has already stamped. Each remaining user of the host
// gets an EDIT setting MailHost to 0, appended after the chain's tail. The item is built from the
// column list, so the type's handlers and descriptor are set on it by hand. 0 when an item or
// value could not be made.
int Recipient_UnlinkMailHost(int index, PutRequestItem** chain) {
  const int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= RECIPIENT_CAPACITY; i++) {
    const Recipient* r = recipient_Get(i);
    if (!r || r->MailHost != index || r->DeleteMark == mark) continue;
    PutRequestItem* item = PBReqPutParser_NewRequest(Recipient_Columns, i, PB_VERB_EDIT, PB_ALLOC_POOL);
    if (!item || !PBReqPutParser_AddIntValue(item, RECIPIENT_MAILHOST, PB_ALLOC_POOL, 0)) return 0;
    item->PutEdit = recipient_Edit;
    item->PutVerify = recipient_Verify;
    item->PutNew = recipient_New;
    item->PutDelete = recipient_Delete;
    item->PutCmd = recipient_Cmd;
    item->PutRestore = recipient_Restore;
    item->PutTemplateNew = recipient_New;
    item->PutTemplateEdit = recipient_Edit;
    item->Type = &Recipient_Type;
    (*chain)->Next = item;
    *chain = item;
  }
  return 1;
}

// Null or empty is accepted, so an address can be cleared. Otherwise: no space, control character,
// DEL or listed separator, and exactly one "@" that is neither first nor last. "a@b" passes; "@b",
// "a@", "a@b@c" and "a b@c" are refused. Bytes above 0x7F pass.
int Recipient_IsPlainAddress(const char* text) {
  if (!text || !*text) return 1;
  const char* at = nullptr;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p <= 0x20 || *p == 0x7F || strchr(",;:<>()[]\\\"", *p)) return 0;
    if (*p == '@') {
      if (at) return 0;
      at = reinterpret_cast<const char*>(p);
    }
  }
  return at && at != text && at[1] != '\0';
}
