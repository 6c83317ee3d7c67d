// The MODBUSTCP resource type and its update thread.
//
// Who touches what: records are made, changed and (while the thread does not run) freed on the
// application-motor thread. The update thread changes a row's Status, pending change,
// disconnected flag and reconnect deadline, and frees rows marked for removal; the engine's
// motor threads only mark a row disconnected. modbusTcp_Mutex guards those fields, the fields the
// thread reads for the engine (motor, address fields) and the emptying of a slot; it is never
// held while the thread calls into the engine. A record marked for removal is invisible to the
// application motor (the slot reads as empty), so the thread may free it at any time.
#include "BackupText.h"
#include "Deps.h"
#include "ModbusTcp.h"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "BackupRestoreState.h"
#include "ComMotor.h"
#include "CountingSemaphore.h"
#include "DBInterf.h"
#include "FileUtils.h"
#include "GfbiModbusTcp.h"
#include "GfbiMotor.h"
#include "IOUnit.h"
#include "LangRes.h"
#include "Log.h"
#include "Mutex.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"

namespace {

// Generated identifiers read "ModbusTcp<index>", and this is also the Identifier column's default.
constexpr const char* modbusTcp_Prefix = "ModbusTcp";
constexpr int modbusTcp_ReconnectDelay = 2;   // seconds between reconnect attempts
constexpr int modbusTcp_ReportEvery = 14;     // failed connects between two reports
// Priority given by ModbusTcp_CreateDynamicTcpMotor to each dynamic motor it creates.
constexpr int modbusTcp_DynamicPriority = 26;

// Commands of the item under way, noted by the verify for the execution.
enum : int { MODBUSTCP_CMD_NONE = 0, MODBUSTCP_CMD_RUN, MODBUSTCP_CMD_STOP, MODBUSTCP_CMD_KILL };

// Indexed 1..MODBUSTCP_CAPACITY; entry 0 is never used. A non-null entry holds its slot even while
// marked REMOVING.
ModbusTcp* modbusTcp_Slots[MODBUSTCP_CAPACITY + 1];
// Initialised once in ModbusTcp_Init; until modbusTcp_MutexReady is set, ModbusTcpLock takes no
// lock at all.
pthread_mutex_t modbusTcp_Update_mutex;
bool modbusTcp_MutexReady = false;
// Wakes the update thread; posted by modbusTcp_Wake and reset when the thread ends.
CountingSemaphore mbTcpUpdate_USema;
// Handed to the watchdog at registration and posted by the thread when it ends with a watchdog
// entry.
sem_t mbTcpUpdate_thread_stoped;
// Set before the thread is created and cleared last when it ends; while set, ModbusTcp_Destroy
// only marks rows and the thread frees them.
std::atomic<int> modbusTcp_ThreadRunning{0};
// Ends the thread's loop and cuts a pass short; cleared by the thread on exit, by
// modbusTcp_PostInit and by ModbusTcp_CancelStopUpdateThread.
std::atomic<int> modbusTcp_StopRequest{0};
// Set by modbusTcp_Verify for the item under way; Verify uses it to decide whether the address
// range is checked.
int modbusTcp_Command = MODBUSTCP_CMD_NONE;
// OR of every record's VerboseFlags, rebuilt by modbusTcp_RecomputeVerbose.
int32_t modbusTcp_VerboseFlagsAll = 0;
int modbusTcp_Type = -1;

// Holds modbusTcp_Update_mutex for a scope; unlock() and lock() open a window for engine calls.
class ModbusTcpLock {
 public:
  ModbusTcpLock() { lock(); }
  // Unlocks only if held, so a scope that ends inside an unlock() window does not unlock twice.
  ~ModbusTcpLock() {
    if (held) unlock();
  }
  // Without the mutex only held changes, so code that runs before ModbusTcp_Init is not guarded.
  void lock() {
    if (modbusTcp_MutexReady) pthread_mutex_lock(&modbusTcp_Update_mutex);
    held = true;
  }
  void unlock() {
    if (modbusTcp_MutexReady) pthread_mutex_unlock(&modbusTcp_Update_mutex);
    held = false;
  }
  // One object owns one lock state; a copy would unlock twice.
  ModbusTcpLock(const ModbusTcpLock&) = delete;
  ModbusTcpLock& operator=(const ModbusTcpLock&) = delete;

 private:
  bool held = false;
};

// ---- the engine -----------------------------------------------------------------------------

int modbusTcp_StartDetached(void* (*entry)(void*)) { return Thread_Create(nullptr, -1, true, entry, nullptr); }

// The engine calls of the update thread and the thread starter, in the order of ModbusTcpDeps;
// ModbusTcp_SetDeps merges replacements over this set.
const ModbusTcpDeps modbusTcp_Real = {
    GFBI_Motor_AddModbusTcpDefObject, GFBI_Motor_ModifyModbusTcpDefObject, GFBI_Motor_RemoveModbusTcpDefObject,
    GFBI_ModbusTcp_Connect_ID,        GFBI_ModbusTcp_DefMotor,             modbusTcp_StartDetached,
};
// Every member set: the real function where the test record gives none.
ModbusTcpDeps modbusTcp_Deps = modbusTcp_Real;
// Every engine call of the update thread goes through this, so replaced members act from the next
// call on.
const ModbusTcpDeps& modbusTcp_Eng() { return modbusTcp_Deps; }

// ---- slots ----------------------------------------------------------------------------------

bool modbusTcp_InRange(int index) { return index >= 1 && index <= MODBUSTCP_CAPACITY; }

// The valid record at the index, whether or not it is being removed.
ModbusTcp* modbusTcp_Raw(int index) {
  if (!modbusTcp_InRange(index)) return nullptr;
  ModbusTcp* r = modbusTcp_Slots[index];
  // A slot holding another StructID reads as empty; records marked REMOVING are returned.
  return r && r->StructID == MODBUSTCP_STRUCT_ID ? r : nullptr;
}

// The slot as the bank sees it: a row being removed counts as free.
void* modbusTcp_Slot(int index) {
  // Locked because the update thread may empty the slot meanwhile; the caller keeps index within
  // 1..MODBUSTCP_CAPACITY.
  ModbusTcpLock lock;
  ModbusTcp* r = modbusTcp_Slots[index];
  return r && r->StructID == MODBUSTCP_STRUCT_ID && (r->Status & MODBUSTCP_STATUS_REMOVING) ? nullptr : r;
}

// The bank's view of the slot: modbusTcp_Verify treats a null here for a record being removed as a
// missing index.
ModbusTcp* modbusTcp_Get(int index) {
  return static_cast<ModbusTcp*>(ResourceType_Object(&ModbusTcp_Type, index));
}

void* modbusTcp_Alloc(int index) {
  // An occupied slot is refused even while its record is being removed, so a new record never
  // takes a slot the update thread has not freed yet.
  if (!modbusTcp_InRange(index) || modbusTcp_Slots[index]) return nullptr;
  auto* r = static_cast<ModbusTcp*>(calloc(1, sizeof(ModbusTcp)));
  if (!r) return nullptr;
  r->StructID = MODBUSTCP_STRUCT_ID;
  // Default address until an IP value is applied.
  snprintf(r->IP, sizeof r->IP, "%s", "0.0.0.0");
  ModbusTcpLock lock;
  // Published under the lock only after the fields are set, so the thread never sees a half-made
  // record.
  modbusTcp_Slots[index] = r;
  return r;
}

// Empties a slot at once; the caller knows the update thread is not using it.
void modbusTcp_FreeNow(int index) { ResourceSlot_Release<ModbusTcpLock>(modbusTcp_Slots[index]); }

// Destroy's 0 (freed or marked for removal) stays 0; its 1 for an empty slot and its negative
// errors become 1.
int modbusTcp_SlotFree(int index) { return ModbusTcp_Destroy(index) == 0 ? 0 : 1; }

// Includes records marked for removal; e.g. rows with flags 1 and 4 give 5.
void modbusTcp_RecomputeVerbose() {
  int32_t all = 0;
  for (int i = 1; i <= MODBUSTCP_CAPACITY; i++)
    if (const ModbusTcp* r = modbusTcp_Raw(i)) all |= r->VerboseFlags;
  modbusTcp_VerboseFlagsAll = all;
}

// The columns that define the socket: Verify refuses them on an active row, and PutEdit and
// ModbusTcp_New set CHANGE when a request carries one.
bool modbusTcp_IsAddressColumn(int column) {
  return column == MODBUSTCP_COL_IP || column == MODBUSTCP_COL_PORT || column == MODBUSTCP_COL_STARTADR ||
         column == MODBUSTCP_COL_STOPADR || column == MODBUSTCP_COL_ADROFFSET;
}

bool modbusTcp_HasAddressValue(const PutRequestItem* item) {
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (modbusTcp_IsAddressColumn(v->ColumnId)) return true;
  return false;
}

// A value of a request or of the table into the record. The fields the update thread reads
// change under the mutex.
void modbusTcp_Apply(int index, const PutValue* v) {
  ModbusTcp* r = modbusTcp_Raw(index);
  if (!r || !v) return;
  const int32_t x = v->Value.Int;
  ModbusTcpLock lock;
  switch (v->ColumnId) {
    case MODBUSTCP_COL_IDENTIFIER:
      snprintf(r->Identifier, sizeof r->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      break;
    case MODBUSTCP_COL_MOTOR:
      // A new motor number drops the bound motor object and sets MotorStatus 1, so
      // ModbusTcp_UpdateStatus binds the new motor in the next second.
      if (r->Motor != x) {
        r->Motor = x;
        r->MotorObject = nullptr;
        r->MotorStatus = 1;
      }
      break;
    case MODBUSTCP_COL_ACTIVE: {
      // Any value but 1 counts as 0; a real change sets ACTIVATE and a pending change, so the
      // thread adds or removes the socket definition.
      int32_t active = x == 1 ? 1 : 0;
      if (r->Active != active) {
        r->Active = active;
        r->Status |= MODBUSTCP_STATUS_ACTIVATE;
        r->PendingChange = 1;
      }
      break;
    }
    case MODBUSTCP_COL_IP: snprintf(r->IP, sizeof r->IP, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case MODBUSTCP_COL_PORT: r->Port = x; break;
    case MODBUSTCP_COL_STARTADR: r->StartAdr = x; break;
    case MODBUSTCP_COL_STOPADR: r->StopAdr = x; break;
    case MODBUSTCP_COL_ADROFFSET: r->AdrOffset = x; break;
    case MODBUSTCP_COL_ACCESSLEVEL: r->AccessLevel = x; break;
    case MODBUSTCP_COL_VERBOSEFLAGS:
      r->VerboseFlags = x;
      // The lock is dropped before the OR is rebuilt; the destructor then sees it released and
      // does not unlock again.
      lock.unlock();
      modbusTcp_RecomputeVerbose();
      break;
    default: break;
  }
}

// What a row of the table brings at start: the stored fields as they are; the post-initialisation
// decides what the thread has to do.
void modbusTcp_Load(int index, const PutValue* v) {
  // No status bits and no lock here: modbusTcp_PostInit prepares every loaded row afterwards, and
  // VerboseFlags is not loaded.
  ModbusTcp* r = modbusTcp_Raw(index);
  if (!r || !v) return;
  const int32_t x = v->Value.Int;
  switch (v->ColumnId) {
    case MODBUSTCP_COL_IDENTIFIER:
      snprintf(r->Identifier, sizeof r->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      break;
    case MODBUSTCP_COL_MOTOR: r->Motor = x; break;
    case MODBUSTCP_COL_ACTIVE: r->Active = x == 1 ? 1 : 0; break;
    case MODBUSTCP_COL_IP: snprintf(r->IP, sizeof r->IP, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case MODBUSTCP_COL_PORT: r->Port = x; break;
    case MODBUSTCP_COL_STARTADR: r->StartAdr = x; break;
    case MODBUSTCP_COL_STOPADR: r->StopAdr = x; break;
    case MODBUSTCP_COL_ADROFFSET: r->AdrOffset = x; break;
    case MODBUSTCP_COL_ACCESSLEVEL: r->AccessLevel = x; break;
    default: break;
  }
}

// Step 2 rebuilds the table with i as primary key and the new AdrOffset column, copying every row
// with AdrOffset 0.
const TableUpdateStep modbusTcp_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS MODBUSTCP ('i' INTEGER key, 'Identifier' TEXT, 'Motor' INTEGER, 'Active' INTEGER, "
     "'IP' TEXT, 'Port' INTEGER, 'StartAdr' INTEGER, 'StopAdr' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER, "
     "UNIQUE(i));",
     nullptr},
    {2,
     "ALTER TABLE MODBUSTCP RENAME TO MODBUSTCP2;CREATE TABLE MODBUSTCP ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'Motor' INTEGER, 'Active' INTEGER, 'IP' TEXT, 'Port' INTEGER, 'StartAdr' INTEGER, 'StopAdr' INTEGER, "
     "'AdrOffset' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER);INSERT INTO MODBUSTCP (i, Identifier, Motor, "
     "Active, IP, Port, StartAdr, StopAdr, AdrOffset, AccessLevel, Flags) SELECT i, Identifier, Motor, Active, IP, "
     "Port, StartAdr, StopAdr,         0, AccessLevel, Flags FROM MODBUSTCP2;DROP TABLE MODBUSTCP2;",
     nullptr},
    {0, nullptr, nullptr},
};

// ---- reads ----------------------------------------------------------------------------------

const void* modbusTcp_GetValue(int index, int column, int* status) {
  // One static word shared by every computed integer result, so each call overwrites the previous
  // one.
  static int32_t scratch;
  ModbusTcp* r = ResourceType_ValueTarget<modbusTcp_Get>(index, MODBUSTCP_CAPACITY, status);
  if (!r) return nullptr;
  auto num = [](int32_t v) -> const void* {
    scratch = v;
    return &scratch;
  };
  switch (column) {
    case MODBUSTCP_COL_I: return num(index);
    case MODBUSTCP_COL_MAXINDEX: return num(MODBUSTCP_CAPACITY);
    case MODBUSTCP_COL_IDENTIFIER: return r->Identifier;
    case MODBUSTCP_COL_MOTOR: return &r->Motor;
    case MODBUSTCP_COL_MOTORSTATUS: return &r->MotorStatus;
    case MODBUSTCP_COL_ACTIVE: return &r->Active;
    case MODBUSTCP_COL_STATUS: {
      // Status is changed by the update thread, so it is copied under the lock.
      ModbusTcpLock lock;
      return num(r->Status);
    }
    case MODBUSTCP_COL_IP: return r->IP;
    case MODBUSTCP_COL_PORT: return &r->Port;
    case MODBUSTCP_COL_STARTADR: return &r->StartAdr;
    case MODBUSTCP_COL_STOPADR: return &r->StopAdr;
    case MODBUSTCP_COL_ADROFFSET: return &r->AdrOffset;
    case MODBUSTCP_COL_THREADSTATUS: return num(modbusTcp_ThreadRunning ? 1 : 0);
    case MODBUSTCP_COL_ACCESSLEVEL: return &r->AccessLevel;
    case MODBUSTCP_COL_WACCESS: return num(PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)) ? 1 : 0);
    case MODBUSTCP_COL_VERBOSEFLAGS: return &r->VerboseFlags;
    // Flags always reads 0.
    case MODBUSTCP_COL_FLAGS: return num(0);
    default: return nullptr;
  }
}

// Non-language columns go to the generic printer. Name prints in the current language with the
// row's Identifier, NAME_ALL with no language and an empty text; in JSON the column key comes
// first and its length is added to the result.
int modbusTcp_Print(int index, int column, int kind, const void* value, char* out, size_t room, bool json) {
  const ModbusTcp* r = modbusTcp_Get(index);
  if (!r || !out) return 0;
  if (kind != PB_VK_LANGSTR) return ResourceType_PrintColumn(&ModbusTcp_Type, index, column, kind, value, out, room, json);
  const ColumnDef* col = ParBank_FindColumnById(ModbusTcp_Columns, column);
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  const bool all = column == MODBUSTCP_COL_NAME_ALL;
  return n + LangRes_PrintJsonString(LANGRES_MODBUSTCP, 0, index, all ? nullptr : PBAccess_GetLanguage(),
                                     all ? "" : r->Identifier, out + n, room - n, nullptr);
}
int modbusTcp_PrintJson(int i, int c, int k, const void* v, char* out, size_t room) { return modbusTcp_Print(i, c, k, v, out, room, true); }
int modbusTcp_PrintFlat(int i, int c, int k, const void* v, char* out, size_t room) { return modbusTcp_Print(i, c, k, v, out, room, false); }

int modbusTcp_ParseName(Tokenizer* tok, PutValue* value) {
  return LangRes_ParseEquals(tok) && LangRes_ParseValue(tok, value, LANGRES_MODBUSTCP, 0);
}

// Only NAME_ALL, matched on the low 16 bits of the column, yields backup text: every language of
// the row's strings. Any other column leaves an empty string and returns -1.
int modbusTcp_BackupData(int rowIndex, int, uint32_t column, const void* const*, int, char* out, size_t room) {
  if ((column & 0xffff) == MODBUSTCP_COL_NAME_ALL)
    return LangRes_PrintBackupStrings(LANGRES_MODBUSTCP, 0, rowIndex, nullptr, "", out, room, nullptr);
  if (out) *out = '\0';
  return -1;
}

// ---- verification ---------------------------------------------------------------------------

// Another row (any row for index 0) that has the identifier.
bool modbusTcp_IdentifierTaken(const char* text, int except) {
  // Records being removed are compared too; except 0 matches no index, so all rows count, as for
  // NEW and RESTORE.
  for (int i = 1; i <= MODBUSTCP_CAPACITY; i++) {
    const ModbusTcp* r = modbusTcp_Raw(i);
    if (r && i != except && strcmp(r->Identifier, text) == 0) return true;
  }
  return false;
}

// Refusals set *code and return -1. Start, stop and offset begin from the row and are replaced by
// request values, so the range check sees the row as it would be after the put.
int modbusTcp_Verify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  modbusTcp_Command = MODBUSTCP_CMD_NONE;
  const uint32_t verb = item->Verb;
  const bool restore = verb == PB_VERB_RESTORE;
  const bool creates = verb == PB_VERB_NEW || restore;
  ModbusTcp* r = modbusTcp_Get(item->Index);
  // Edits, deletes and commands need a row that is not being removed.
  if (verb != PB_VERB_NEW && !restore && !r) return refuse(PB_RESULT_INDEX);  // being removed
  // A restore fills an empty slot only; a row that is still being removed holds its slot.
  if (restore && (!modbusTcp_InRange(item->Index) || modbusTcp_Raw(item->Index))) return refuse(PB_RESULT_INDEX);
  // A row is deleted only when it is inactive, the caller reaches its access level and, for a
  // dynamic motor, no IO unit uses that motor.
  if (verb == PB_VERB_DELETE) {
    if (!PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel))) return refuse(PB_RESULT_ACCESS);
    if (r->Active) return refuse(PB_RESULT_ACCESS);
    if (r->Motor != MODBUSTCP_STATIC_MOTOR && IOUnit_FindByMotor(r->Motor) > 0) return refuse(PB_RESULT_ACCESS);
    *code = PB_RESULT_OK;
    return 0;
  }
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, MODBUSTCP_COL_ACCESSLEVEL, code) != 0) return -1;
  bool name = false, nameAll = false, cmd = false, hasMotor = false, hasIp = false, hasPort = false;
  bool hasStart = false, hasStop = false;
  int count = 0;
  int32_t start = r ? r->StartAdr : 0, stop = r ? r->StopAdr : 0, offset = r ? r->AdrOffset : 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    count++;
    const int32_t x = v->Value.Int;
    // Socket columns of an active row are refused; the row has to be stopped first.
    if (modbusTcp_IsAddressColumn(v->ColumnId) && r && r->Active) return refuse(PB_RESULT_ACCESS);
    switch (v->ColumnId) {
      case MODBUSTCP_COL_I: return refuse(PB_RESULT_VALUES);
      case MODBUSTCP_COL_MAXINDEX:
      case MODBUSTCP_COL_FLAGS:
        // MaxIndex and Flags are only carried by a restore.
        if (!restore) return refuse(PB_RESULT_NOT_WRITABLE);
        break;
      case MODBUSTCP_COL_THREADSTATUS:
      case MODBUSTCP_COL_MOTORSTATUS:
      case MODBUSTCP_COL_STATUS:
      case MODBUSTCP_COL_WACCESS: return refuse(PB_RESULT_NOT_WRITABLE);
      case MODBUSTCP_COL_IDENTIFIER: {
        const char* t = v->Value.Text ? v->Value.Text : "";
        if (strlen(t) > MODBUSTCP_IDENTIFIER_MAX) return refuse(PB_RESULT_VALUES);
        // An edit skips the row's own index so it may keep its identifier; NEW and RESTORE compare
        // against all rows.
        if (modbusTcp_IdentifierTaken(t, creates ? 0 : item->Index)) return refuse(PB_RESULT_VALUES);
        break;
      }
      case MODBUSTCP_COL_NAME:
        // Name and NAME_ALL exclude each other in either order.
        if (nameAll) return refuse(PB_RESULT_VALUES);
        name = true;
        break;
      case MODBUSTCP_COL_NAME_ALL:
        if (name) return refuse(PB_RESULT_VALUES);
        nameAll = true;
        break;
      case MODBUSTCP_COL_MOTOR:
        hasMotor = true;
        // NEW accepts 0 (the dynamic motor is chosen later) or the static motor; other verbs
        // accept only the static motor or the row's own dynamic motor, e.g. index 3 must name
        // MODBUSTCP_DYNAMIC_MOTOR_BASE + 3.
        if (verb == PB_VERB_NEW ? x != 0 && x != MODBUSTCP_STATIC_MOTOR
                                : x != MODBUSTCP_DYNAMIC_MOTOR_BASE + item->Index && x != MODBUSTCP_STATIC_MOTOR)
          return refuse(PB_RESULT_VALUES);
        break;
      case MODBUSTCP_COL_ACTIVE:
        // Active changes only through RUN and STOP, or a restore.
        if (!restore) return refuse(PB_RESULT_VALUES);
        break;
      case MODBUSTCP_COL_IP:
        hasIp = true;
        if (v->Value.Text && strlen(v->Value.Text) > MODBUSTCP_IP_MAX) return refuse(PB_RESULT_TOO_LONG);
        break;
      case MODBUSTCP_COL_PORT:
        hasPort = true;
        if (x < 1 || x > 65535) return refuse(PB_RESULT_VALUES);
        break;
      case MODBUSTCP_COL_STARTADR:
        hasStart = true;
        start = x;
        break;
      case MODBUSTCP_COL_STOPADR:
        hasStop = true;
        stop = x;
        break;
      case MODBUSTCP_COL_ADROFFSET: offset = x; break;
      case MODBUSTCP_COL_CMD: {
        cmd = true;
        const char* t = v->Value.Text ? v->Value.Text : "";
        // An unknown text leaves MODBUSTCP_CMD_NONE and is refused after the loop.
        if (strcmp(t, "RUN") == 0)
          modbusTcp_Command = MODBUSTCP_CMD_RUN;
        else if (strcmp(t, "STOP") == 0)
          modbusTcp_Command = MODBUSTCP_CMD_STOP;
        else if (strcmp(t, "KILL_UPDATETHREAD") == 0)
          modbusTcp_Command = MODBUSTCP_CMD_KILL;
        break;
      }
      default: break;
    }
  }
  // A command must be the request's only value and come with the CMD verb.
  if (cmd && (count != 1 || verb != PB_VERB_CMD)) return refuse(PB_RESULT_VALUES);
  if (verb == PB_VERB_CMD && !cmd) return refuse(PB_RESULT_UNKNOWN_CMD);
  if (cmd && modbusTcp_Command == MODBUSTCP_CMD_NONE) return refuse(PB_RESULT_UNKNOWN_CMD);
  // NEW and RESTORE must carry the whole socket definition.
  if (creates && !(hasMotor && hasIp && hasPort && hasStart && hasStop)) return refuse(PB_RESULT_MISSING);
  // STOP and KILL_UPDATETHREAD skip the range check; RUN checks the row's stored range, since a
  // command carries no other value. The rule is 0 <= start <= stop <= 255 with start+offset and
  // stop+offset in 0..255, summed in 64 bits. Example: start 10, stop 20, offset 240 gives
  // 250..260, refused; offset -10 gives 0..10, accepted.
  if (!cmd || modbusTcp_Command == MODBUSTCP_CMD_RUN) {
    const int64_t low = static_cast<int64_t>(start) + offset, high = static_cast<int64_t>(stop) + offset;
    if (start < 0 || start > stop || stop > 255 || low < 0 || high > 255) return refuse(PB_RESULT_VALUES);
  }
  *code = PB_RESULT_OK;
  return 0;
}

// ---- execution ------------------------------------------------------------------------------

// NEW: the row, its strings and its motor, or nothing at all.
int modbusTcp_PutNew(PutRequestItem* item, int* code) {
  const PutValue* m = ResourceType_FindValue(item, MODBUSTCP_COL_MOTOR);
  const PutValue* id = ResourceType_FindValue(item, MODBUSTCP_COL_IDENTIFIER);
  // A missing Motor value is passed as 0, for which ModbusTcp_New picks the row's dynamic motor.
  int index = ModbusTcp_New(m ? m->Value.Int : 0, PBAccess_GetLevel(), item,
                            id && id->Value.Text ? id->Value.Text : "");
  if (index < 0) {
    *code = PB_RESULT_CREATE;
    item->Index = 0;
    return -1;
  }
  item->Index = index;
  // The caller gets a pointer into the record's Identifier, not a copy.
  item->Identifier = modbusTcp_Raw(index)->Identifier;
  *code = PB_RESULT_OK;
  return 0;
}

int modbusTcp_PutEdit(PutRequestItem* item, int* code) {
  if (!item->Values) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  if (ResourceType_ExecEdit(&ModbusTcp_Type, item, code, PBResourceUtil_LangStringsHook) != 0) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  // Once the generic edit succeeded, a socket column in the request sets CHANGE so the thread
  // modifies the definition.
  if (modbusTcp_HasAddressValue(item)) {
    ModbusTcpLock lock;
    if (ModbusTcp* r = modbusTcp_Raw(item->Index)) r->Status |= MODBUSTCP_STATUS_CHANGE;
  }
  return 0;
}

int modbusTcp_PutDelete(PutRequestItem* item, int* code) {
  return ResourceType_ExecDelete(&ModbusTcp_Type, item, code, PBResourceUtil_LangStringsHook);
}

int modbusTcp_PutRestore(PutRequestItem* item, int* code) {
  return ResourceType_ExecRestore(&ModbusTcp_Type, item, code, PBResourceUtil_LangStringsHook);
}

int modbusTcp_PutCmd(PutRequestItem* item, int* code) {
  const PutValue* v = item ? item->Values : nullptr;
  if (!v || v->ColumnId != MODBUSTCP_COL_CMD) {
    *code = PB_RESULT_UNKNOWN_CMD;
    return -1;
  }
  const char* t = v->Value.Text ? v->Value.Text : "";
  // RUN and STOP answer OK when ModbusTcp_SetActive returns 1, which includes a row already in
  // that state.
  if (strcmp(t, "RUN") == 0 || strcmp(t, "STOP") == 0) {
    *code = ModbusTcp_SetActive(item->Index, strcmp(t, "RUN") == 0 ? 1 : 0) == 1 ? PB_RESULT_OK : PB_RESULT_ACCESS;
  } else if (strcmp(t, "KILL_UPDATETHREAD") == 0) {
    // Only asks the thread to stop; it does not wait for it.
    ModbusTcp_StopUpdateThread(nullptr);
    *code = PB_RESULT_OK;
  } else {
    *code = PB_RESULT_UNKNOWN_CMD;
  }
  return *code == PB_RESULT_OK ? 0 : -1;
}

// Template puts are refused for this type.
int modbusTcp_Refused(PutRequestItem*, int* code) {
  *code = PB_RESULT_ACCESS;
  return -1;
}

// Rows go from the table first: when they cannot, memory keeps every row as the table does.
int modbusTcp_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Could get handle to the parameter database!");
    return -1;
  }
  char sql[64];
  snprintf(sql, sizeof sql, "DELETE FROM %s;", "MODBUSTCP");
  if (int rc = DBInterf_Exec(db, sql); rc != 0) {
    TVLOG_ERROR("Failed to delete from the table %s in the database pbank, error: %d.", "MODBUSTCP", rc);
    return -1;
  }
  int result = 0;
  for (int i = 1; i <= MODBUSTCP_CAPACITY; i++) {
    // Rows already being removed are skipped; while the thread runs, Destroy only marks the others
    // and the thread frees them.
    if (!modbusTcp_Raw(i) || (modbusTcp_Raw(i)->Status & MODBUSTCP_STATUS_REMOVING)) continue;
    if (ModbusTcp_Destroy(i) != 0) {
      TVLOG_ERROR("Could not erase ModbusTcp with index %d!", i);
      result = -1;
    }
  }
  return result;
}

// Brings the table up to the last step of modbusTcp_Updates and returns the database's code, 0 on
// success.
int modbusTcp_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  int rc = DBInterf_UpdateTable(db, "MODBUSTCP", modbusTcp_Updates);
  if (rc != 0) TVLOG_ERROR("sqlite error: %d.", rc);
  return rc;
}

int modbusTcp_PostInit();

// Returns -1 only when loading the rows failed; the verbose OR is rebuilt either way.
int modbusTcp_InitData() {
  int rows = ResourceType_LoadRows(&ModbusTcp_Type);
  modbusTcp_RecomputeVerbose();
  return rows < 0 ? -1 : 0;
}

// ---- the update thread ----------------------------------------------------------------------

void modbusTcp_Wake() {
  // Posts only once the semaphore carries its structId, i.e. after ModbusTcp_Init; before that the
  // call is only logged.
  if (mbTcpUpdate_USema.structId != COUNTING_SEMAPHORE_ID || CountingSemaphore_Post(&mbTcpUpdate_USema) != 0)
    TVLOG_ERROR("USemaSignal() failed!");
}

// Removes the row's socket definition: 1 removed, 0 there was none, -1 failed.
int modbusTcp_RemoveDef(void* motor, int index) {
  const ModbusTcpDeps& e = modbusTcp_Eng();
  // No definition needs no motor object; a definition without a motor object cannot be removed and
  // counts as failed.
  if (e.DefMotor(index) == 0) return 0;
  if (!motor) return -1;
  return e.RemoveDef(motor, index) == 1 ? 1 : -1;
}

// The report after every so many failed connects (the first one right after the definition was
// added, since the count starts at the limit then).
void modbusTcp_CountFailure(ModbusTcp* r, int index, const char* what) {
  // Example: after an add the count is 14, so the first failure makes 15, reports and resets to 0;
  // the next report comes with the 14th failure after that.
  if (++r->FailedConnects >= modbusTcp_ReportEvery) {
    r->FailedConnects = 0;
    TVLOG_ERROR("Failed to %s to socket at index %d. MbTcp id[%d-%d].", what, index, r->StartAdr, r->StopAdr);
  }
}

// The fields the engine needs, copied under the lock so calls made without it use one consistent
// set even if the row changes meanwhile.
struct ModbusTcpSnapshot {
  void* Motor;
  int MotorIndex;
  char IP[MODBUSTCP_IP_MAX + 1];
  int Port, StartAdr, StopAdr, AdrOffset;
};

ModbusTcpSnapshot modbusTcp_Snap(const ModbusTcp* r) {
  ModbusTcpSnapshot s{r->MotorObject, r->Motor, {}, r->Port, r->StartAdr, r->StopAdr, r->AdrOffset};
  memcpy(s.IP, r->IP, sizeof s.IP);
  return s;
}

// One row of a pass; the lock is held on entry and on return.
void modbusTcp_RowPass(int i, int64_t now, ModbusTcpLock& lock, bool* pause) {
  const ModbusTcpDeps& e = modbusTcp_Eng();
  // A row is handled in a fixed order: reconnect timing, a due reconnect, then at most one of
  // removal, deactivation, adding for an active row with a pending change, removal for an inactive
  // one, or a socket change. Engine calls run with the lock released; a failure sets *pause and
  // keeps the state for a later pass.
  ModbusTcp* r = modbusTcp_Raw(i);
  if (!r) return;
  // Deadlines are 32-bit seconds of the monotonic clock.
  const int32_t deadlineNow = static_cast<int32_t>(now);
  // Reconnect timing.
  if (r->Disconnected && !(r->Status & MODBUSTCP_STATUS_REMOVING)) {
    r->Status |= MODBUSTCP_STATUS_WAITING;
    // Example: a disconnect seen at t=100 sets the deadline to 102; a pass at 101 only waits, a
    // pass at 102 clears the disconnect and sets RECONNECT.
    if (r->ReconnectDeadline == 0) {
      r->ReconnectDeadline = deadlineNow + modbusTcp_ReconnectDelay;
    } else if (deadlineNow >= r->ReconnectDeadline) {
      r->Disconnected = 0;
      r->ReconnectDeadline = 0;
      r->Status |= MODBUSTCP_STATUS_RECONNECT;
    }
  }
  // A reconnect that is due.
  if ((r->Status & MODBUSTCP_STATUS_RECONNECT) && !(r->Status & MODBUSTCP_STATUS_REMOVING)) {
    // A row with a pending change is connected by the add branch below instead; an inactive row
    // just drops the request.
    if (r->Active && !r->PendingChange) {
      lock.unlock();
      int ok = e.ConnectId(i);
      lock.lock();
      if (ok == 1) {
        r->FailedConnects = 0;
        // On success only CHANGE, ACTIVATE, REMOVING and DEACTIVATE survive, so WAITING and
        // RECONNECT are cleared.
        r->Status &= MODBUSTCP_STATUS_CHANGE | MODBUSTCP_STATUS_ACTIVATE | MODBUSTCP_STATUS_REMOVING |
                     MODBUSTCP_STATUS_DEACTIVATE;
      } else {
        modbusTcp_CountFailure(r, i, "reconnect");
        r->Disconnected = 1;
        // Back to waiting: the next attempt comes modbusTcp_ReconnectDelay seconds later at the
        // earliest.
        r->ReconnectDeadline = deadlineNow + modbusTcp_ReconnectDelay;
        r->Status &= ~MODBUSTCP_STATUS_RECONNECT;
        *pause = true;
      }
    } else {
      r->Status &= ~MODBUSTCP_STATUS_RECONNECT;
    }
  }
  // Then what the row's state asks for, the first that applies.
  if (r->Status & MODBUSTCP_STATUS_REMOVING) {
    // Only an active row's definition is removed first; a failed removal keeps the record for the
    // next pass.
    if (r->Active) {
      void* motor = r->MotorObject;
      lock.unlock();
      int rc = modbusTcp_RemoveDef(motor, i);
      lock.lock();
      if (rc < 0) {
        TVLOG_ERROR("GFBI_Motor_RemoveModbusTcpDefObject(index %d) failed!", i);
        *pause = true;
        return;
      }
      if (rc > 0) TVLOG_DEBUG("GFBI_Motor_RemoveModbusTcpDefObject socket at index %d removed", i);
    }
    // Slot emptied and StructID cleared before the free, under the lock, so later reads of the
    // slot find it empty.
    modbusTcp_Slots[i] = nullptr;
    r->StructID = 0;
    free(r);
    TVLOG_DEBUG("ModbusTcp(%d) is removed", i);
  } else if (r->Status & MODBUSTCP_STATUS_DEACTIVATE) {
    void* motor = r->MotorObject;
    lock.unlock();
    int rc = modbusTcp_RemoveDef(motor, i);
    lock.lock();
    if (rc < 0) {
      TVLOG_ERROR("GFBI_Motor_RemoveModbusTcpDefObject(index %d) failed!", i);
      *pause = true;
      return;
    }
    if (rc > 0) TVLOG_DEBUG("GFBI_Motor_RemoveModbusTcpDefObject socket at index %d removed", i);
    // The row leaves deactivation with no pending change, ACTIVATE set and marked disconnected
    // without a deadline.
    r->Status &= ~MODBUSTCP_STATUS_DEACTIVATE;
    r->Status |= MODBUSTCP_STATUS_ACTIVATE;
    r->Disconnected = 1;
    r->ReconnectDeadline = 0;
    r->PendingChange = 0;
  } else if (r->PendingChange && r->Active) {
    r->Status |= MODBUSTCP_STATUS_ACTIVATE;
    // Without its motor the definition cannot be added yet; the motor is bound within a second.
    if (!r->MotorObject) return;
    ModbusTcpSnapshot s = modbusTcp_Snap(r);
    lock.unlock();
    // A definition left from an earlier pass whose connect failed stays and is connected again.
    int added = e.DefMotor(i) != 0 ? 0 : e.AddDef(s.Motor, i, s.IP, s.Port, s.StartAdr, s.StopAdr, s.AdrOffset,
                                                 s.MotorIndex) == 1 ? 1 : -1;
    lock.lock();
    if (added < 0) {
      TVLOG_ERROR("GFBI_MotorThread_AddModbusTcpDefObject failed!");
      *pause = true;
      return;
    }
    if (added > 0) {
      TVLOG_DEBUG("GFBI_Motor_AddModbusTcpDefObject socket at index %d added", i);
      // Starting the count at the report limit makes the first failed connect after an add be
      // reported.
      r->FailedConnects = modbusTcp_ReportEvery;
    }
    lock.unlock();
    int ok = e.ConnectId(i);
    lock.lock();
    if (ok == 1) {
      r->FailedConnects = 0;
      r->PendingChange = 0;
      // Connected: every bit but REMOVING is cleared.
      r->Status &= MODBUSTCP_STATUS_REMOVING;
      // Connected now: a reconnect left from a failed attempt has nothing more to do.
      r->Disconnected = 0;
      r->ReconnectDeadline = 0;
    } else {
      // PendingChange stays set, so the reconnect branch skips the row and the next pass comes
      // back here; the definition now exists, so it only connects again.
      r->Status |= MODBUSTCP_STATUS_WAITING;
      r->ReconnectDeadline = deadlineNow + modbusTcp_ReconnectDelay;
      r->Disconnected = 1;
      modbusTcp_CountFailure(r, i, "connect");
      *pause = true;
    }
  } else if (r->PendingChange) {
    // Inactive row with a pending change: its definition goes, and Status keeps only REMOVING and
    // RECONNECT.
    void* motor = r->MotorObject;
    lock.unlock();
    int rc = modbusTcp_RemoveDef(motor, i);
    lock.lock();
    if (rc < 0) {
      TVLOG_ERROR("GFBI_Motor_RemoveModbusTcpDefObject failed!");
      *pause = true;
      return;
    }
    if (rc > 0) TVLOG_DEBUG("GFBI_Motor_RemoveModbusTcpDefObject socket at index %d removed", i);
    r->PendingChange = 0;
    r->Status &= MODBUSTCP_STATUS_REMOVING | MODBUSTCP_STATUS_RECONNECT;
  } else if (r->Status & MODBUSTCP_STATUS_CHANGE) {
    ModbusTcpSnapshot s = modbusTcp_Snap(r);
    lock.unlock();
    // A definition that is not there needs no motor to tell so.
    int rc = e.DefMotor(i) == 0 ? GFBI_MODBUSTCP_SEND_FAILED
             : s.Motor      ? e.ModifyDef(s.Motor, i, s.IP, s.Port, s.StartAdr, s.StopAdr, s.AdrOffset, s.MotorIndex)
                            : 0;
    lock.lock();
    if (rc == 1) {
      r->Status &= MODBUSTCP_STATUS_REMOVING | MODBUSTCP_STATUS_RECONNECT;
    } else {
      TVLOG_ERROR("GFBI_MotorThread_ModifyModbusTcpDefObject failed!");
      *pause = true;
      // Without a definition the change becomes a full add: ACTIVATE and a pending change send the
      // row to the add branch if active, or the removal branch if not. Any other failure, such as
      // no motor object yet, keeps CHANGE for another try.
      if (rc == GFBI_MODBUSTCP_SEND_FAILED) {
        r->Status |= MODBUSTCP_STATUS_ACTIVATE;
        r->PendingChange = 1;
      }
    }
  }
}

// Lets the thread skip the pass after a timeout unless some row waits for a reconnect.
bool modbusTcp_AnyDisconnected() {
  ModbusTcpLock lock;
  for (int i = 1; i <= MODBUSTCP_CAPACITY; i++)
    if (const ModbusTcp* r = modbusTcp_Raw(i); r && r->Disconnected) return true;
  return false;
}

bool modbusTcp_Pass(WatchDogEntry* wd) {
  // One clock reading for the whole pass, so every row compares with the same time.
  const int64_t now = TimeUtil_MonotonicSeconds();
  bool pause = false;
  ModbusTcpLock lock;
  // A stop request cuts the pass short; rows not reached keep their state.
  for (int i = 1; i <= MODBUSTCP_CAPACITY && !modbusTcp_StopRequest; i++) {
    // The watchdog is fed before each row, outside the lock.
    if (wd) {
      lock.unlock();
      WatchDog_Update(wd);
      lock.lock();
    }
    modbusTcp_RowPass(i, now, lock, &pause);
  }
  return pause;
}

int modbusTcp_WatchdogStop(void*) { return ModbusTcp_StopUpdateThread(nullptr); }

// Without a watchdog entry the loop is skipped, but the cleanup below still runs and the flags are
// still cleared.
void* modbusTcp_UpdateThreadEntry(void*) {
  modbusTcp_ThreadRunning = 1;
  TVLOG_INFO("ModbusTcp_Update thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  WatchDogEntry* wd = WatchDog_Register("modbus_tcp_upd", 240, WATCHDOG_ACTION_EXIT, modbusTcp_WatchdogStop, nullptr,
                                        &mbTcpUpdate_thread_stoped);
  if (!wd) {
    if (sem_destroy(&mbTcpUpdate_thread_stoped) != 0)
      TVLOG_ERROR("sem_destroy(mbTcpUpdate_thread_stoped) failed!: %s.", strerror(errno));
  } else {
    while (!modbusTcp_StopRequest) {
      WatchDog_Update(wd);
      // A failed wait other than a timeout is logged and retried; a timeout leads to a pass only
      // if some row waits for a reconnect.
      if (CountingSemaphore_TimedWait(&mbTcpUpdate_USema, 2, 0) != 0) {
        if (errno != ETIMEDOUT) {
          TVLOG_ERROR("USemaWaitFor(mbTcpUpdate_USema) failed: %s!", strerror(errno));
          continue;
        }
        if (!modbusTcp_AnyDisconnected()) continue;
      }
      if (modbusTcp_StopRequest) break;
      // A pass that met a failure is followed by a one-second pause before the next wait.
      if (modbusTcp_Pass(wd)) sleep(1);
    }
  }
  // The socket definitions of active rows go with the thread; rows marked for removal go now.
  {
    ModbusTcpLock lock;
    for (int i = 1; i <= MODBUSTCP_CAPACITY; i++) {
      ModbusTcp* r = modbusTcp_Raw(i);
      if (!r) continue;
      if (r->Active) {
        void* motor = r->MotorObject;
        lock.unlock();
        if (modbusTcp_RemoveDef(motor, i) < 0) TVLOG_ERROR("Could not remove socket at index %d.", i);
        lock.lock();
        // The next start adds it again.
        r->PendingChange = 1;
        r->Status |= MODBUSTCP_STATUS_ACTIVATE;
      }
      if (r->Status & MODBUSTCP_STATUS_REMOVING) {
        modbusTcp_Slots[i] = nullptr;
        r->StructID = 0;
        free(r);
      }
    }
  }
  if (wd) {
    // Posted only when a watchdog entry existed; otherwise the semaphore was destroyed above.
    if (sem_post(&mbTcpUpdate_thread_stoped) != 0)
      TVLOG_ERROR("sem_post(mbTcpUpdate_thread_stoped) failed!: %s.", strerror(errno));
    WatchDog_UnRegister(&wd);
  }
  TVLOG_INFO("Thread stopped!");
  // Posts left from this run would otherwise wake the next thread at once.
  CountingSemaphore_Reset(&mbTcpUpdate_USema);
  modbusTcp_StopRequest = 0;
  // Cleared last, so ModbusTcp_Destroy keeps marking rows for the thread until the cleanup is
  // over.
  modbusTcp_ThreadRunning = 0;
  return nullptr;
}

// Creates or binds every row's motor first, then stops unless no thread runs and no template
// restore is under way; in those cases the rows are not prepared either. Otherwise the thread is
// started and each row gets MotorStatus 1 for binding, and active rows get exactly ACTIVATE with a
// pending change, so the thread adds and connects their definitions.
int modbusTcp_PostInit() {
  ModbusTcp_CreateDynamicTcpMotor(-1);
  if (modbusTcp_ThreadRunning || System_IsTemplateRestoreRunning()) return 0;
  modbusTcp_StopRequest = 0;
  // The previous thread's unregistration destroyed it.
  sem_init(&mbTcpUpdate_thread_stoped, 0, 0);
  TVLOG_INFO("Starting the modbus tcp update thread.");
  modbusTcp_ThreadRunning = 1;  // so that a stop or a removal right after the start is not lost
  if (int rc = modbusTcp_Eng().StartThread(modbusTcp_UpdateThreadEntry); rc != 0) {
    modbusTcp_ThreadRunning = 0;
    TVLOG_ERROR("An error occured while creating the 'mbTcpUpdateThread': %s.", strerror(rc));
  }
  // Used only to check each row's motor number; a mismatch is logged and the row kept.
  const int staticMotor = ComMotor_FindByType(COMMOTOR_TYPE_MODBUSTCP);
  ModbusTcpLock lock;
  for (int i = 1; i <= MODBUSTCP_CAPACITY; i++) {
    ModbusTcp* r = modbusTcp_Raw(i);
    if (!r || (r->Status & MODBUSTCP_STATUS_REMOVING)) continue;
    if (r->Motor != MODBUSTCP_DYNAMIC_MOTOR_BASE + i && r->Motor != staticMotor)
      TVLOG_DEBUG("Warning: MotorIndex = %d, expected %d (dynamic) or %d (static)", r->Motor,
                  MODBUSTCP_DYNAMIC_MOTOR_BASE + i, staticMotor);
    r->MotorStatus = 1;
    if (r->Active) {
      r->Status = MODBUSTCP_STATUS_ACTIVATE;
      r->PendingChange = 1;
    } else {
      r->PendingChange = 0;
    }
  }
  return 0;
}

// Every verb is checked by the policy, DELETE and EDIT also against the row's own level.
constexpr ResourceAccessPolicy modbusTcp_Access = {{ResourceAccess::Row, ResourceAccess::System,
                                                    ResourceAccess::System, ResourceAccess::System,
                                                    ResourceAccess::System, ResourceAccess::Refused,
                                                    ResourceAccess::Refused}};

}  // namespace

// Identifier defaults to the prefix and AccessLevel to 50; Name and NAME_ALL are language strings
// parsed by modbusTcp_ParseName and kept nowhere in the table, and the status columns and
// VerboseFlags exist only in memory.
const ColumnDef ModbusTcp_Columns[] = {
    PB_Column(MODBUSTCP_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_MAXINDEX, "MaxIndex", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSTCP_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH,
              PB_DefaultPtr(modbusTcp_Prefix), PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("ModbusTcp"), 0,
              nullptr, modbusTcp_ParseName),
    PB_Column(MODBUSTCP_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, modbusTcp_ParseName),
    PB_Column(MODBUSTCP_COL_MOTOR, "Motor", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_MOTORSTATUS, "MotorStatus", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSTCP_COL_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSTCP_COL_IP, "IP", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_PORT, "Port", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_STARTADR, "StartAdr", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_STOPADR, "StopAdr", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_ADROFFSET, "AdrOffset", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_THREADSTATUS, "ThreadStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSTCP_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0),
    PB_Column(MODBUSTCP_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSTCP_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSTCP_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_Column(MODBUSTCP_COL_VERBOSEFLAGS, "VerboseFlags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSTCP_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc ModbusTcp_Type;
// The type's work in the application motor's second.
constexpr ResourceSecondWork modbusTcp_PerSecond[] = {
    {.Step = ResourceSecondStep::BusStatus, .Order = 1, .Run = ModbusTcp_UpdateStatus},
    {},
};

// Template puts go to modbusTcp_Refused, and ModbusTcp_UpdateStatus runs through PerSecond.
const ResourceTypeDesc ModbusTcp_Type = {
    .Keyword = "MODBUSTCP",
    .Columns = ModbusTcp_Columns,
    .Capacity = MODBUSTCP_CAPACITY,
    .StructId = MODBUSTCP_STRUCT_ID,
    .Slots = {.Get = modbusTcp_Slot, .Alloc = modbusTcp_Alloc, .Free = modbusTcp_SlotFree, .Apply = modbusTcp_Apply,
              .Load = modbusTcp_Load},
    .GetValue = modbusTcp_GetValue,
    .PrintJson = modbusTcp_PrintJson,
    .PrintFlat = modbusTcp_PrintFlat,
    .Updates = modbusTcp_Updates,
    .BackupData = modbusTcp_BackupData,
    .Access = modbusTcp_Access,
    .AccessLevelColumn = MODBUSTCP_COL_ACCESSLEVEL,
    // Nothing refers to a connection: IO units name its communication motor.
    .Ref = {.RefType = 0, .TypeName = "ModbusTcp"},
    .LangOwner = LANGRES_MODBUSTCP,
    .AfterLoad = modbusTcp_PostInit,
    .PutEdit = modbusTcp_PutEdit,
    .PutVerify = modbusTcp_Verify,
    .PutNew = modbusTcp_PutNew,
    .PutDelete = modbusTcp_PutDelete,
    .PutCmd = modbusTcp_PutCmd,
    .PutRestore = modbusTcp_PutRestore,
    .PutTemplateNew = modbusTcp_Refused,
    .PutTemplateEdit = modbusTcp_Refused,
    .Own = {.CheckTableHandler = modbusTcp_CheckTable, .InitDataHandler = modbusTcp_InitData,
            .EraseAll = modbusTcp_EraseAll},
    .ChangeLog = {.TypeName = "ModbusTcp"},
    .PerSecond = modbusTcp_PerSecond,
};
RESOURCE_TYPE_TIMED(ModbusTcp_Type);

// The counting semaphore and the mutex are set up once, the stopped semaphore on every call;
// returns the registered type id, also kept in modbusTcp_Type.
int ModbusTcp_Init() {
  GFBI_ModbusTcp_InitSocketArray();
  for (int i = 1; i <= MODBUSTCP_CAPACITY; i++)
    if (!modbusTcp_ThreadRunning) modbusTcp_FreeNow(i);
  if (mbTcpUpdate_USema.structId != COUNTING_SEMAPHORE_ID) CountingSemaphore_Init(&mbTcpUpdate_USema);
  sem_init(&mbTcpUpdate_thread_stoped, 0, 0);
  if (!modbusTcp_MutexReady) {
    if (int rc = Mutex_InitQuiet(&modbusTcp_Update_mutex, 1); rc != 0)
      TVLOG_ERROR("Failed to init modbusTcp_Update_mutex.");
    else
      modbusTcp_MutexReady = true;
  }
  modbusTcp_Type = ParBank_RegisterResourceType(&ModbusTcp_Type);
  return modbusTcp_Type;
}

int ModbusTcp_GetResourceType() { return modbusTcp_Type; }
int ModbusTcp_IndexStatus(int index) { return ResourceType_IndexStatus(&ModbusTcp_Type, index); }
// Also returns records being removed.
const ModbusTcp* ModbusTcp_Peek(int index) { return modbusTcp_Raw(index); }

void ModbusTcp_SetDeps(const ModbusTcpDeps* deps) { modbusTcp_Deps = Deps_Merge(deps, modbusTcp_Real); }

// One pass on the calling thread without a watchdog; returns whether a failure asked for a pause.
bool ModbusTcp_RunUpdatePass() { return modbusTcp_Pass(nullptr); }

// Frees every slot at once whether or not a thread runs, then clears the thread flags and the
// verbose OR.
void ModbusTcp_ResetForTest() {
  for (int i = 1; i <= MODBUSTCP_CAPACITY; i++) modbusTcp_FreeNow(i);
  modbusTcp_StopRequest = 0;
  modbusTcp_ThreadRunning = 0;
  modbusTcp_VerboseFlagsAll = 0;
}

// Binds a motor object to each row whose MotorStatus is 1 as soon as ComMotor_GetMotor finds one,
// then wakes the thread if any row has a pending change or a status bit. Rows being removed are
// not seen.
void ModbusTcp_UpdateStatus() {
  bool work = false;
  for (int i = 1; i <= MODBUSTCP_CAPACITY; i++) {
    ModbusTcp* r = modbusTcp_Get(i);
    if (!r) continue;
    if (r->MotorStatus == 1) {
      if (void* motor = ComMotor_GetMotor(r->Motor)) {
        ModbusTcpLock lock;
        r->MotorObject = motor;
        r->MotorStatus = 0;
      }
    }
    ModbusTcpLock lock;
    if (r->PendingChange || r->Status != 0) work = true;
  }
  if (work && modbusTcp_ThreadRunning) modbusTcp_Wake();
}

// Ignores out-of-range indices, inactive rows, rows with a pending change and rows already
// disconnected, so one drop is logged and wakes the thread once.
void ModbusTcp_SetReconnectStatus(int index) {
  if (!modbusTcp_InRange(index)) return;
  ModbusTcpLock lock;
  ModbusTcp* r = modbusTcp_Raw(index);
  if (!r || !r->Active || r->PendingChange || r->Disconnected) return;
  TVLOG_DEBUG("Socket at index %d disconnected.", index);
  r->Disconnected = 1;
  lock.unlock();
  modbusTcp_Wake();
}

int ModbusTcp_IsUpdateThreadRunning() { return modbusTcp_ThreadRunning ? 1 : 0; }

// Only asks: the thread sees the request after the wake and ends by itself; returns 0 also when no
// thread runs.
int ModbusTcp_StopUpdateThread(void*) {
  if (!modbusTcp_ThreadRunning) return 0;
  modbusTcp_StopRequest = 1;
  TVLOG_INFO("Stoping the modbusTcp update thread...");
  modbusTcp_Wake();
  return 0;
}
int ModbusTcp_StopUpdateThread() { return ModbusTcp_StopUpdateThread(nullptr); }

// Clears the request even when no thread runs, and returns -1 in that case.
int ModbusTcp_CancelStopUpdateThread() {
  modbusTcp_StopRequest = 0;
  TVLOG_INFO("Trying to cancel stoping the modbusTcp update thread!");
  if (!modbusTcp_ThreadRunning) {
    TVLOG_ERROR("Could not cancel stoping the modbusTcp update thread");
    return -1;
  }
  return 0;
}

// For -1 works on every row and returns -1 if any failed; otherwise returns the row's motor number
// or -1. Success sets MotorStatus 1 so ModbusTcp_UpdateStatus binds the motor object.
int ModbusTcp_CreateDynamicTcpMotor(int index) {
  if (index == -1) {
    // One row that cannot have its motor does not keep the others from theirs.
    int result = 0;
    for (int i = 1; i <= MODBUSTCP_CAPACITY; i++)
      if (modbusTcp_Get(i) && ModbusTcp_CreateDynamicTcpMotor(i) < 0) result = -1;
    return result;
  }
  ModbusTcp* r = modbusTcp_Get(index);
  if (!r) return -1;
  auto bound = [&](int motor) {
    ModbusTcpLock lock;
    r->MotorStatus = 1;
    return motor;
  };
  // The static motor is used only when ComMotor records exist for it and for motor 2.
  if (r->Motor == MODBUSTCP_STATIC_MOTOR)
    return ComMotor_Get(MODBUSTCP_STATIC_MOTOR) && ComMotor_Get(2) ? bound(MODBUSTCP_STATIC_MOTOR) : -1;
  // An existing dynamic motor record is run if it is not active yet.
  const int m = MODBUSTCP_DYNAMIC_MOTOR_BASE + index;
  if (ComMotor_Get(m)) return ComMotor_IsActive(m) || ComMotor_Run(m) == 0 ? bound(m) : -1;
  // A new record is made under parent 2, whose engine motor must exist; the sub-motor is created
  // from it.
  ComMotorRecord* main = ComMotor_Get(2);
  if (!main || !main->Motor) return -1;
  ComMotorRecord* c = ComMotor_Alloc(m);
  if (!c) return -1;
  c->Type = COMMOTOR_TYPE_MODBUSTCP;
  c->Parent = 2;
  c->AccessLevel = 50;
  void* sub = GFBI_Motor_CreateSub(main->Motor);
  bool ok = sub && GFBI_Motor_CreateModbusTcpObject(sub, m) && GFBI_Motor_GetCOM(sub);
  if (ok && !GFBI_Motor_SetPriority(sub, modbusTcp_DynamicPriority)) {
    TVLOG_ERROR("Failed to set priority for GFBI_TcpMotor %d", m);
    ok = false;
  }
  if (ok && !GFBI_Motor_Run(sub)) {
    TVLOG_ERROR("Failed to start GFBI_TcpMotor %d", m);
    ok = false;
  }
  // Any failure destroys the sub-motor and frees the record, leaving no half-made motor.
  if (!ok) {
    if (sub) {
      GFBI_Motor_DetroyModbusTcpObject(sub);
      GFBI_Motor_Destroy(&sub);
    }
    ComMotor_Type.Slots.Free(m);
    return -1;
  }
  c->Motor = sub;
  c->Active = 1;
  c->Initialized = 1;
  return bound(m);
}

// Returns 0 for no row or a failed table write, 1 otherwise, also when the row already has the
// value. The table is written before memory, so a failed write leaves the row unchanged; value 1
// sets ACTIVATE, any other DEACTIVATE, and the pending change gives the thread work.
int ModbusTcp_SetActive(int index, int value) {
  ModbusTcp* r = modbusTcp_Get(index);
  if (!r) return 0;
  if (r->Active == value) return 1;
  PutRequestItem* item = PBReqPutParser_NewRequest(ModbusTcp_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  bool stored = item && PBReqPutParser_AddIntValue(item, MODBUSTCP_COL_ACTIVE, PB_ALLOC_HEAP, value) &&
                PBResourceUtil_WriteItem(ResourceType_Table(&ModbusTcp_Type), item, nullptr) == PB_RESULT_OK;
  if (item) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  if (!stored) return 0;
  {
    ModbusTcpLock lock;
    r->Status |= value == 1 ? MODBUSTCP_STATUS_ACTIVATE : MODBUSTCP_STATUS_DEACTIVATE;
    r->Active = value == 1 ? 1 : 0;
    r->PendingChange = 1;
  }
  return 1;
}

// Takes the first empty slot (one still held by a record being removed is not empty); a motor of 0
// becomes the row's dynamic motor. After the row is written, socket columns in the request set
// Status to CHANGE, and the motor is made last.
int ModbusTcp_New(int motor, unsigned, PutRequestItem* item, const char* identifier) {
  int index = 0;
  for (int i = 1; i <= MODBUSTCP_CAPACITY && !index; i++)
    if (!modbusTcp_Slots[i]) index = i;
  if (!index) return -1;
  TVLOG_INFO("Creating a New ModbusTcp at index %d", index);
  auto* r = static_cast<ModbusTcp*>(modbusTcp_Alloc(index));
  if (!r) return -1;
  if (motor == 0) motor = MODBUSTCP_DYNAMIC_MOTOR_BASE + index;
  char id[MODBUSTCP_IDENTIFIER_MAX + 1];
  if (identifier && *identifier) {
    // A given identifier is the user's: one that another row took meanwhile is refused, not changed.
    snprintf(id, sizeof id, "%s", identifier);
    if (strlen(identifier) > MODBUSTCP_IDENTIFIER_MAX || modbusTcp_IdentifierTaken(id, index)) {
      modbusTcp_FreeNow(index);
      return -1;
    }
  } else {
    snprintf(id, sizeof id, "%s%i", modbusTcp_Prefix, index);
    // Example for index 3: "ModbusTcp3", then "ModbusTcp3_0", "ModbusTcp3_1" and so on up to
    // "ModbusTcp3_999" before giving up.
    for (int n = 0; modbusTcp_IdentifierTaken(id, index); n++) {
      if (n > 999) {
        modbusTcp_FreeNow(index);
        return -1;
      }
      snprintf(id, sizeof id, "%s%i_%i", modbusTcp_Prefix, index, n);
    }
  }
  snprintf(r->Identifier, sizeof r->Identifier, "%s", id);
  const ResourceGivenValue given[] = {
      {MODBUSTCP_COL_IDENTIFIER, r->Identifier, true}, {MODBUSTCP_COL_MOTOR, &motor, true}, {}};
  const bool written = item && ResourceType_WriteNew(&ModbusTcp_Type, index, item, PB_ALLOC_POOL, given,
                                                     PBResourceUtil_LangStringsHook, nullptr, 0) == 0;
  bool made = written;
  if (made && modbusTcp_HasAddressValue(item)) {
    ModbusTcpLock lock;
    // Assigned rather than ORed: a new record has no other bits.
    r->Status = MODBUSTCP_STATUS_CHANGE;
  }
  if (made) made = ModbusTcp_CreateDynamicTcpMotor(index) > 0;
  if (made) return index;
  // Nothing of a failed NEW stays: neither the record nor its row and strings.
  if (written) {
    // Deletes the written row and its language strings, so a failed NEW leaves nothing in the
    // table.
    PutRequestItem* gone = PBReqPutParser_NewRequest(ModbusTcp_Columns, index, PB_VERB_DELETE, PB_ALLOC_HEAP);
    if (gone) {
      gone->LangOwnerType = LANGRES_MODBUSTCP;
      if (PBResourceUtil_WriteItem(ResourceType_Table(&ModbusTcp_Type), gone, PBResourceUtil_LangStringsHook) !=
          PB_RESULT_OK)
        TVLOG_ERROR("Could not remove the row of the failed ModbusTcp %d", index);
      PBReqPutParser_FreeRequest(gone, PB_ALLOC_HEAP);
    }
  }
  modbusTcp_FreeNow(index);
  return -1;
}

// Returns -2 out of range, 1 for an empty slot, -1 for a slot holding another StructID and 0
// otherwise.
int ModbusTcp_Destroy(int index) {
  if (!modbusTcp_InRange(index)) return -2;
  ModbusTcpLock lock;
  ModbusTcp* r = modbusTcp_Slots[index];
  if (!r) return 1;
  if (r->StructID != MODBUSTCP_STRUCT_ID) return -1;
  // While the thread runs the record is only marked; the woken thread removes its definition and
  // frees it. Otherwise it is freed at once and the verbose OR rebuilt.
  if (modbusTcp_ThreadRunning) {
    r->Status |= MODBUSTCP_STATUS_REMOVING;
    lock.unlock();
    modbusTcp_Wake();
    return 0;
  }
  modbusTcp_Slots[index] = nullptr;
  r->StructID = 0;
  lock.unlock();
  free(r);
  modbusTcp_RecomputeVerbose();
  return 0;
}
