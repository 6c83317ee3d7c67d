// Maintenance requests of the backup and restore jobs: print one resource as backup text, erase,
// check tables, post-initialise, and run a restore text through the write state machine.
//
// They carry no session, so they are served only to processes of the controller's own user.
// Apart from printing they run in system mode, in which every permission test passes. A restore
// text is never named by its address: the job registers it and sends the token it got.
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DBInterf.h"
#include "Log.h"
#include "Mutex.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "ParBankInternal.h"
#include "ParBankModules.h"
#include "ResourceType.h"
#include "ScriptMemPool.h"

namespace {

// The success replies pass these numbers as the status argument of the reply, in the place where
// failures pass 400 or 401.
constexpr uint32_t parBank_TypeBackup = 7;
constexpr uint32_t parBank_TypeErase = 8;
constexpr uint32_t parBank_TypeCheckTables = 9;
constexpr uint32_t parBank_TypePostInit = 10;

const char parBank_NoBackup[] = "{\"ERRORMSG\" : \"Unknown backup error!\"}";
const char parBank_NoErase[] = "{\"ERRORMSG\" : \"Unknown erase error!\"}";
const char parBank_NoCheck[] = "{\"ERRORMSG\" : \"Unknown check tables error!\"}";
const char parBank_NoPostInit[] = "{\"ERRORMSG\" : \"Unknown post init error!\"}";
const char parBank_NoRestore[] = "{\"ERRORMSG\" : \"Unknown restore error!\"}";
const char parBank_NoJobStep[] = "{\"ERRORMSG\" : \"Unknown job step error!\"}";
// An empty body sent with size 1, so the reply holds only its NUL.
const char parBank_Done[1] = "";

// Guards the registered restore text, its token and the job-step slot; every user calls
// Mutex_InitNormalPrioInheritMutex on it before locking.
pthread_mutex_t parBank_RestoreLock;
// Non-zero only while a text is registered, since a registration that cannot draw a token refuses
// before storing anything.
int parBank_RestoreToken;
// Never reset here, so after a restore it still names the last token; unregistering it then clears
// only if the job has not registered a newer text.
int parBank_ActiveRestoreToken;  // the token of the restore write that runs
// Only the pointer is kept, so the registrant's text must stay valid until it is unregistered or
// forgotten.
const char* parBank_RestoreText;

// The one registered job step, under parBank_RestoreLock (the job threads that register steps and
// the bank's thread that runs them meet only here).
struct parBank_JobStepSlot {
  int Token = 0;
  int (*Step)(int number, const char* text) = nullptr;
  int Number = 0;
  // A copy of the registrant's text, so the caller's buffer need not outlive the registration; a
  // null text is stored as empty.
  std::string Text;
};
parBank_JobStepSlot parBank_JobStep;

// A token as the restore text's: random, positive, at least three hexadecimal digits. 0 when the
// system's random source fails.
int parBank_NewToken() {
  uint32_t r = 0;
  // A short read or an error from getrandom gives 0, which both registrations treat as failure.
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return 0;
  // The mask clears the sign bit and 0x100 sets bit 8, so the token is positive and never below
  // 0x100: r = 0 gives 0x100, r = 0xFFFFFFFF gives 0x7FFFFFFF.
  return static_cast<int>(r & 0x7fffffffu) | 0x100;
}

// "0x" and hexadecimal digits, as a printed address reads: the token it names, or 0.
unsigned long parBank_TokenArg(const char* a) {
  // From two to eight digits after the "0x" (a length of 4 to 10), so the value fits 32 bits;
  // "0x1a2b" gives 6699, while "0X1a2b", "0x1" and "0x12g" give 0.
  bool form = a && a[0] == '0' && a[1] == 'x' && strlen(a) >= 4 && strlen(a) <= 10 &&
              strspn(a + 2, "0123456789abcdefABCDEF") == strlen(a + 2);
  return form ? strtoul(a + 2, nullptr, 16) : 0;
}

__attribute__((format(printf, 1, 2))) void parBank_SetError(const char* format, ...) {
  char* err = ParBank_GetErrorText();
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts a long message to PARBANK_ERROR_TEXT_SIZE including its NUL.
  vsnprintf(err, PARBANK_ERROR_TEXT_SIZE, format, ap);
  va_end(ap);
}

// The request body as text, cut into its word, its argument and (for RESOURCE) its second
// argument. Everything is in the work pool.
struct parBank_Command {
  char* Request;  // the whole body as received
  char* Word;
  char* Arg;
  char* Arg2;
  bool Paren;
  bool Closed;
};

// Two copies of the body go into the freshly reset pool: Request stays whole for the error
// messages, and Word is cut in place by writing NULs over the separators.
bool parBank_ReadCommand(uint8_t* request, uint32_t bodyLength, uint32_t type, bool twoArgs, parBank_Command* c) {
  *c = parBank_Command{};
  ScriptMemPool* pool = parBank_GetWorkPool();
  ScriptMemPool_Reset(pool);
  // The body starts at 68 bytes for a type of 128 or more and at 64 otherwise;
  // ParBank_BackupRequest computes the same offset.
  size_t header = type >= 128 ? 68 : 64;
  char* copy = static_cast<char*>(ScriptMemPool_Alloc(pool, 2 * (bodyLength + 1)));
  if (!copy) {
    parBank_SetError("Out of script memory!");
    return false;
  }
  ParBank_GetErrorText();
  memcpy(copy, request + header, bodyLength);
  copy[bodyLength] = '\0';
  c->Request = copy;
  c->Word = copy + bodyLength + 1;  // a second copy that is cut into pieces
  memcpy(c->Word, copy, bodyLength + 1);
  // Only the first "(" counts. For "RESOURCE(3,12)" with two arguments, Word is "RESOURCE", Arg
  // "3" and Arg2 "12", and both flags are set.
  char* paren = strchr(c->Word, '(');
  if (!paren) return true;
  c->Paren = true;
  *paren = '\0';
  c->Arg = paren + 1;
  if (twoArgs) {
    char* comma = strchr(c->Arg, ',');
    // Without a comma, Arg2 stays null and Closed stays false, so two-argument callers refuse the
    // command.
    if (!comma) return true;
    *comma = '\0';
    c->Arg2 = comma + 1;
  }
  // Text after the first ")" is ignored: "ERASE_REQ(5)x" reads as argument "5" and is closed.
  char* close = strchr(twoArgs ? c->Arg2 : c->Arg, ')');
  if (close) {
    *close = '\0';
    c->Closed = true;
  }
  return true;
}

bool parBank_AllDigits(const char* s) {
  // Null and empty strings are not digits.
  if (!s || !*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// One or more characters, only the first may be "-", the rest digits, converting completely.
bool parBank_IndexArg(const char* s, int* value) {
  if (!s || !*s) return false;
  const char* digits = *s == '-' ? s + 1 : s;
  if (!parBank_AllDigits(digits)) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  // end must reach the terminator, so the whole text has to convert.
  if (errno == ERANGE || *end || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// Clears system mode first, so each failure path leaves it off. A pending error text is used only
// with status 400; a 401 always sends the fixed text, whose size counts its NUL. Returns -1 so
// callers can return it directly.
int parBank_Fail(const char* fixed, uint32_t status = 400) {
  PBAccess_ClearSystemMode();
  const char* why = ParBank_PeekErrorText();
  if (*why && status == 400)
    parBank_ReplyError(why, 400);
  else
    parBank_ReplyFixed(fixed, static_cast<uint32_t>(strlen(fixed) + 1), status);
  ParBank_GetErrorText();
  return -1;
}

// May be null; the table check logs without a keyword in that case.
const char* parBank_Keyword(int type) { return static_cast<const char*>(ParBank_GetInfo(type, PB_INFO_KEYWORD)); }

}  // namespace

// Clears the registration whatever its token, unlike ParBank_UnregisterRestoreText.
void parBank_ForgetRestoreText() {
  Mutex_InitNormalPrioInheritMutex(&parBank_RestoreLock);
  pthread_mutex_lock(&parBank_RestoreLock);
  parBank_RestoreToken = 0;
  parBank_RestoreText = nullptr;
  pthread_mutex_unlock(&parBank_RestoreLock);
}

// Gives a positive token, or -1 for a null text, a failed random draw or a text already
// registered; only one text can be registered at a time, and a token drawn while busy is dropped.
int ParBank_RegisterRestoreText(const char* text) {
  if (!text) return -1;
  int token = parBank_NewToken();
  if (!token) return -1;
  Mutex_InitNormalPrioInheritMutex(&parBank_RestoreLock);
  pthread_mutex_lock(&parBank_RestoreLock);
  bool busy = parBank_RestoreText != nullptr;
  if (!busy) {
    parBank_RestoreToken = token;
    parBank_RestoreText = text;
  }
  pthread_mutex_unlock(&parBank_RestoreLock);
  return busy ? -1 : token;
}

// Unregisters by the token that ParBank_RestoreRequest accepted, so a text that the job registered
// since then has a different token and stays.
void parBank_ForgetActiveRestoreText() { ParBank_UnregisterRestoreText(parBank_ActiveRestoreToken); }

void ParBank_UnregisterRestoreText(int token) {
  Mutex_InitNormalPrioInheritMutex(&parBank_RestoreLock);
  pthread_mutex_lock(&parBank_RestoreLock);
  // A stale token matches nothing, so it cannot clear a newer registration.
  if (token == parBank_RestoreToken) {
    parBank_RestoreToken = 0;
    parBank_RestoreText = nullptr;
  }
  pthread_mutex_unlock(&parBank_RestoreLock);
}

void parBank_ForgetJobStep() {
  Mutex_InitNormalPrioInheritMutex(&parBank_RestoreLock);
  pthread_mutex_lock(&parBank_RestoreLock);
  parBank_JobStep = parBank_JobStepSlot{};
  pthread_mutex_unlock(&parBank_RestoreLock);
}

// One step at a time: a second registration gets -1 until the first is run or unregistered.
int ParBank_RegisterJobStep(int (*step)(int number, const char* text), int number, const char* text) {
  if (!step) return -1;
  int token = parBank_NewToken();
  if (!token) return -1;
  Mutex_InitNormalPrioInheritMutex(&parBank_RestoreLock);
  pthread_mutex_lock(&parBank_RestoreLock);
  bool busy = parBank_JobStep.Step != nullptr;
  if (!busy) {
    parBank_JobStep.Token = token;
    parBank_JobStep.Step = step;
    parBank_JobStep.Number = number;
    parBank_JobStep.Text = text ? text : "";
  }
  pthread_mutex_unlock(&parBank_RestoreLock);
  return busy ? -1 : token;
}

void ParBank_UnregisterJobStep(int token) {
  Mutex_InitNormalPrioInheritMutex(&parBank_RestoreLock);
  pthread_mutex_lock(&parBank_RestoreLock);
  // Only the matching token empties the slot.
  if (token == parBank_JobStep.Token) parBank_JobStep = parBank_JobStepSlot{};
  pthread_mutex_unlock(&parBank_RestoreLock);
}

namespace {

// "JOB_STEP_REQ(0x<token>)": runs the registered step on this thread, between requests. The step
// is taken out of its slot first, so that it runs once however often it is asked for.
int parBank_JobStepRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  parBank_Command c;
  if (!parBank_ReadCommand(request, bodyLength, type, false, &c)) return parBank_Fail(parBank_NoJobStep);
  // Without well-formed brackets or "0x" form the token is 0, which matches no slot.
  unsigned long token = c.Paren && c.Closed ? parBank_TokenArg(c.Arg) : 0;
  parBank_JobStepSlot taken;
  Mutex_InitNormalPrioInheritMutex(&parBank_RestoreLock);
  pthread_mutex_lock(&parBank_RestoreLock);
  // The slot is copied and emptied under the lock, so a repeated request finds it empty and fails
  // with the unknown-step error.
  if (token && parBank_JobStep.Step && token == static_cast<unsigned long>(parBank_JobStep.Token)) {
    taken = parBank_JobStep;
    parBank_JobStep = parBank_JobStepSlot{};
  }
  pthread_mutex_unlock(&parBank_RestoreLock);
  if (!taken.Step) {
    parBank_SetError("Unknown job step '%s'!", c.Request);
    return parBank_Fail(parBank_NoJobStep);
  }
  // The step runs after the lock is released, so it may register the next step, which takes the
  // same lock.
  if (taken.Step(taken.Number, taken.Text.c_str()) != 0) {
    parBank_SetError("Job step '%s' failed!", c.Request);
    return parBank_Fail(parBank_NoJobStep);
  }
  // Success is the empty body with the backup request's reply number.
  parBank_ReplyFixed(parBank_Done, 1, parBank_TypeBackup);
  return 0;
}

}  // namespace

int ParBank_BackupRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  if (!parBank_PeerIsOwnUser()) return parBank_Fail(parBank_NoBackup, 401);
  const char* body = reinterpret_cast<const char*>(request) + (type >= 128 ? 68 : 64);
  // Job steps are recognised by their prefix before the RESOURCE syntax is parsed, and only after
  // the own-user check above.
  if (bodyLength >= 13 && strncmp(body, "JOB_STEP_REQ(", 13) == 0) return parBank_JobStepRequest(request, bodyLength, type);
  parBank_Command c;
  if (!parBank_ReadCommand(request, bodyLength, type, true, &c)) return parBank_Fail(parBank_NoBackup);
  if (!c.Paren || strcmp(c.Word, "RESOURCE") != 0 || !c.Arg2 || !c.Closed) return parBank_Fail(parBank_NoBackup);
  // parBank_AllDigits refuses a leading "-", so negative values never reach parBank_IndexArg here.
  if (!parBank_AllDigits(c.Arg)) {
    parBank_SetError("Unknown backup resouce '%s'!", c.Arg);
    return parBank_Fail(parBank_NoBackup);
  }
  if (!parBank_AllDigits(c.Arg2)) {
    parBank_SetError("Unknown backup index '%s'!", c.Arg2);
    return parBank_Fail(parBank_NoBackup);
  }
  int resType = 0, index = 0;
  // Catches digit strings too long for int, and index 0: "RESOURCE(2,0)" is refused as an unknown
  // command.
  if (!parBank_IndexArg(c.Arg, &resType) || !parBank_IndexArg(c.Arg2, &index) || resType < 0 || index < 1) {
    parBank_SetError("Unknown backup command '%s'!", c.Request);
    return parBank_Fail(parBank_NoBackup);
  }
  const ResourceTypeDesc* d = ParBank_GetType(resType);
  if (!d) {
    parBank_SetError("Resource index to high '%s'!", c.Request);
    return parBank_Fail(parBank_NoBackup);
  }
  if (!ResourceType_HasBackupPrint(d)) {
    parBank_SetError("No backup function '%s'!", c.Request);
    return parBank_Fail(parBank_NoBackup);
  }
  // The text is written over the copy of the request, into what is left of the work pool.
  ScriptMemPool* pool = parBank_GetWorkPool();
  // The reset gives the printer the whole pool, starting where the command copies were.
  ScriptMemPool_Reset(pool);
  char* out = static_cast<char*>(ScriptMemPool_Cursor(pool));
  int capacity = static_cast<int>(ScriptMemPool_FreeSpace(pool));
  int length = 0;
  // The length must leave one byte for the NUL: with a capacity of 100, a length of 99 is accepted
  // and the NUL goes at offset 99.
  if (!out || ResourceType_BackupPrint(d, index, capacity, out, &length) != 0 || length < 0 || length >= capacity) {
    parBank_SetError("Error during backup of '%s'!", c.Request);
    return parBank_Fail(parBank_NoBackup);
  }
  out[length] = '\0';
  // Commits the printed text and its NUL in the pool, so they stay reserved after the reply is
  // set.
  ScriptMemPool_Alloc(pool, static_cast<size_t>(length) + 1);
  parBank_ReplyFixed(out, static_cast<uint32_t>(length) + 1, parBank_TypeBackup);
  return 0;
}

namespace {

// The snapshot words of a system restore (see ParBank.h); 0, or -1 with the error text set.
int parBank_SnapshotCommand(const char* word, int arg) {
  int count = ParBank_GetResourceTypeCount();
  // -1 means every type; any other value must name a registered type, so with 5 types, -2 and 5
  // are refused.
  if (arg != -1 && (arg < 0 || arg >= count)) {
    parBank_SetError("Resource index is out of range '%d'!", arg);
    return -1;
  }
  if (strcmp(word, "SNAPSHOT_REQ") == 0) {
    // SNAPSHOT_REQ copies the whole database, so its argument is only range-checked.
    if (DBInterf_SaveCopy(DBINTERF_PARBANK, PARBANK_RESTORE_SNAPSHOT) != 0) {
      parBank_SetError("Could not save the parameter database before the restore!");
      return -1;
    }
    TVLOG_INFO("The parameter database is saved for the restore.");
    return 0;
  }
  if (strcmp(word, "ROLLBACK_REQ") == 0) {
    // What the failed restore brought in goes first, whatever refuses: the copy and the reload
    // write over what stays.
    for (int t = arg == -1 ? 0 : arg; t < (arg == -1 ? count : arg + 1); t++)
      if (ParBank_EraseAll(t, 0) == -1) TVLOG_ERROR("Error while erasing resource %d, going on!", t);
    // The language strings are erased only when all types are being rolled back.
    if (arg == -1 && ParBank_GetModules().EraseLangStrings() == -1)
      TVLOG_ERROR("Error while erasing resource LangRes, going on!");
    if (DBInterf_LoadCopy(DBINTERF_PARBANK, PARBANK_RESTORE_SNAPSHOT) != 0) {
      parBank_SetError("Could not put the parameter database back!");
      return -1;
    }
    TVLOG_INFO("The parameter database is put back as it was before the restore.");
    return 0;
  }
  // RELOAD_REQ: as the start does, but past every type (a type without a check or a loader
  // does not end the walk), and the rows alone: the POST_INIT_REQ that ends the put-back runs the
  // after-load hooks.
  if (arg == -1) ParBank_GetModules().CheckLangTable();
  // arg -1 walks from 0 to count - 1, while a type number k walks k alone: for 3 the bounds are 3
  // and 4.
  for (int t = arg == -1 ? 0 : arg; t < (arg == -1 ? count : arg + 1); t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    if (d && ResourceType_HasCheckTable(d)) ResourceType_CheckTable(d);
  }
  for (int t = arg == -1 ? 0 : arg; t < (arg == -1 ? count : arg + 1); t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    // A failed row read is logged, the walk goes on, and the command still returns 0.
    if (d && ResourceType_HasInitData(d) && ResourceType_ReadRows(d) < 0)
      TVLOG_ERROR("Reloading resource %d failed!", t);
  }
  TVLOG_INFO("The resources are loaded again.");
  return 0;
}

}  // namespace

int ParBank_RestoreEraseRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  if (!parBank_PeerIsOwnUser()) return parBank_Fail(parBank_NoErase, 401);
  parBank_Command c;
  if (!parBank_ReadCommand(request, bodyLength, type, false, &c)) return parBank_Fail(parBank_NoErase);
  int arg = 0;
  // The snapshot words need a closed, well-formed index. System mode is cleared on success here
  // and, on failure, by parBank_Fail.
  if (c.Paren && c.Closed &&
      (strcmp(c.Word, "SNAPSHOT_REQ") == 0 || strcmp(c.Word, "ROLLBACK_REQ") == 0 || strcmp(c.Word, "RELOAD_REQ") == 0)) {
    if (!parBank_IndexArg(c.Arg, &arg)) {
      parBank_SetError("Unknown resource index '%s'!", c.Arg);
      return parBank_Fail(parBank_NoErase);
    }
    PBAccess_SetSystemMode();
    if (parBank_SnapshotCommand(c.Word, arg) != 0) return parBank_Fail(parBank_NoErase);
    PBAccess_ClearSystemMode();
    parBank_ReplyFixed(parBank_Done, 1, parBank_TypeErase);
    return 0;
  }
  // A malformed index inside a closed ERASE_REQ gets its own message; every other shape falls to
  // the generic error below.
  if (c.Paren && strcmp(c.Word, "ERASE_REQ") == 0 && c.Closed && !parBank_IndexArg(c.Arg, &arg)) {
    parBank_SetError("Unknown resource index '%s'!", c.Arg);
    return parBank_Fail(parBank_NoErase);
  }
  if (!c.Paren || strcmp(c.Word, "ERASE_REQ") != 0 || !c.Closed) {
    parBank_SetError("Unknown erase command '%s'!", c.Request);
    return parBank_Fail(parBank_NoErase);
  }
  PBAccess_SetSystemMode();
  int count = ParBank_GetResourceTypeCount();
  // Erasing every type stops at the first failure, leaving types already erased empty; a rollback
  // logs such failures and goes on.
  if (arg == -1) {
    TVLOG_INFO("Erasing all resources!");
    for (int t = 0; t < count; t++) {
      if (ParBank_EraseAll(t, 0) == -1) {
        parBank_SetError("Error while erasing resource %d, quitting!", t);
        return parBank_Fail(parBank_NoErase);
      }
    }
    if (ParBank_GetModules().EraseLangStrings() == -1) {
      parBank_SetError("Error while erasing resource LangRes, quitting!");
      return parBank_Fail(parBank_NoErase);
    }
    TVLOG_INFO("All resources are erased!");
  } else if (arg >= 0 && arg < count) {
    if (ParBank_EraseAll(arg, 1) == -1) {
      parBank_SetError("Error while erasing resource %d, quitting!", arg);
      return parBank_Fail(parBank_NoErase);
    }
  } else {
    parBank_SetError("Resource index is out of range '%s'!", c.Request);
    return parBank_Fail(parBank_NoErase);
  }
  PBAccess_ClearSystemMode();
  parBank_ReplyFixed(parBank_Done, 1, parBank_TypeErase);
  return 0;
}

namespace {

// Check tables and post-initialisation share their syntax: WORD(n) with n a type or -1.
bool parBank_TypeCommand(uint8_t* request, uint32_t bodyLength, uint32_t type, const char* word,
                         const char* noParenText, const char* fixed, int* arg) {
  parBank_Command c;
  // parBank_Fail returns -1, which is true, so each of these sends the error reply and then yields
  // false.
  if (!parBank_ReadCommand(request, bodyLength, type, false, &c)) return parBank_Fail(fixed) && false;
  if (!c.Paren) {
    parBank_SetError(noParenText, c.Request);
    return parBank_Fail(fixed) && false;
  }
  // No error text is set for a wrong word or a missing ")", so the fixed reply is sent unless an
  // earlier text is still pending.
  if (strcmp(c.Word, word) != 0 || !c.Closed) return parBank_Fail(fixed) && false;
  if (!parBank_IndexArg(c.Arg, arg)) {
    parBank_SetError("Unknown resource index '%s'!", c.Arg);
    return parBank_Fail(fixed) && false;
  }
  if (*arg != -1 && (*arg < 0 || *arg >= ParBank_GetResourceTypeCount())) {
    parBank_SetError("Resource index %d is out of range, quitting!", *arg);
    return parBank_Fail(fixed) && false;
  }
  // On true, system mode is left on, and the caller must clear it after its work.
  PBAccess_SetSystemMode();
  return true;
}

}  // namespace

int ParBank_CheckTableRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  if (!parBank_PeerIsOwnUser()) return parBank_Fail(parBank_NoCheck, 401);
  int arg;
  if (!parBank_TypeCommand(request, bodyLength, type, "CHECK_TABLES_REQ", "Unknown check table command '%s'!",
                           parBank_NoCheck, &arg))
    return -1;
  if (arg == -1) {
    TVLOG_INFO("Checking tables for all resources!");
    ParBank_GetModules().CheckLangTable();
    // ParBank_CheckAllTables stops at the first type without a check function, while the
    // single-type branch only logs that case.
    ParBank_CheckAllTables();
    TVLOG_INFO("All resource tables are checked!");
  } else {
    const char* keyword = parBank_Keyword(arg);
    if (keyword)
      TVLOG_INFO("Checking table for resource %d '%s'!", arg, keyword);
    else
      TVLOG_INFO("Checking table for resource %d!", arg);
    const ResourceTypeDesc* d = ParBank_GetType(arg);
    if (d && ResourceType_HasCheckTable(d))
      ResourceType_CheckTable(d);
    else
      TVLOG_INFO("Resource %d have no check table function!", arg);
  }
  PBAccess_ClearSystemMode();
  parBank_ReplyFixed(parBank_Done, 1, parBank_TypeCheckTables);
  return 0;
}

int ParBank_PostInitRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  if (!parBank_PeerIsOwnUser()) return parBank_Fail(parBank_NoPostInit, 401);
  int arg;
  if (!parBank_TypeCommand(request, bodyLength, type, "POST_INIT_REQ", "Unknown post init command '%s'!",
                           parBank_NoPostInit, &arg))
    return -1;
  if (arg == -1) {
    TVLOG_INFO("Post initing all resources!");
    // All types get flag 0, a single type gets flag 1.
    for (int t = 0, n = ParBank_GetResourceTypeCount(); t < n; t++) ParBank_PostInit(t, 0);
    TVLOG_INFO("All resources has done post initing!");
  } else {
    ParBank_PostInit(arg, 1);
  }
  PBAccess_ClearSystemMode();
  parBank_ReplyFixed(parBank_Done, 1, parBank_TypePostInit);
  return 0;
}

int ParBank_RestoreRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  if (!parBank_PeerIsOwnUser()) return parBank_Fail(parBank_NoRestore, 401);
  parBank_Command c;
  if (!parBank_ReadCommand(request, bodyLength, type, false, &c)) return parBank_Fail(parBank_NoRestore);
  if (!c.Paren || strcmp(c.Word, "RESTORE_REQ") != 0 || !c.Closed) {
    parBank_SetError("Unknown restore command '%s'!", c.Request);
    return parBank_Fail(parBank_NoRestore);
  }
  // The argument keeps the form of a printed address, "0x" and hexadecimal digits; it names the
  // token of the registered text.
  const char* a = c.Arg;
  // Unlike parBank_TokenArg, no upper length applies; an overlong value saturates in strtoul and
  // matches no token, since tokens stay at or below 0x7FFFFFFF.
  bool form = a[0] == '0' && a[1] == 'x' && strlen(a) >= 4 && strspn(a + 2, "0123456789abcdefABCDEF") == strlen(a + 2);
  unsigned long token = form ? strtoul(a + 2, nullptr, 16) : 0;
  Mutex_InitNormalPrioInheritMutex(&parBank_RestoreLock);
  pthread_mutex_lock(&parBank_RestoreLock);
  // The text is taken only while registered and matched by its token. Setting the active token
  // under the same lock lets the write's end unregister exactly this text.
  const char* text = form && parBank_RestoreText && token == static_cast<unsigned long>(parBank_RestoreToken)
                         ? parBank_RestoreText
                         : nullptr;
  if (text) parBank_ActiveRestoreToken = parBank_RestoreToken;
  pthread_mutex_unlock(&parBank_RestoreLock);
  if (!text) {
    parBank_SetError("Unknown restore buffer pointer '%s'!", c.Arg);
    return parBank_Fail(parBank_NoRestore);
  }
  PBAccess_SetSystemMode();
  // Any write still in progress is dropped, and the pool is emptied for the restore's items and
  // reply.
  parBank_ResetWrite();
  ScriptMemPool_Reset(parBank_GetWorkPool());
  // A null request marks the write as a restore. On success the reply comes later from the state
  // machine, which clears system mode and forgets the text when it ends.
  int rc = parBank_StartWrite(text, static_cast<int>(strlen(text)), nullptr);
  if (rc != 0) {
    // A text that does not open with "{" (code 1) sets no error text, so the fixed restore error
    // is sent.
    if (rc < 0) parBank_SetError("Could not create restore tokenaizer!");
    parBank_ResetWrite();
    // The registration is forgotten whatever its token, so the job must register the text again
    // before retrying.
    parBank_ForgetRestoreText();
    return parBank_Fail(parBank_NoRestore);
  }
  return 0;
}
