// The USER resource type: rows in the table USER, mirrored in a table of 128 records. Who may
// change what is decided in User_PutVerify; the callbacks after it only carry the change out,
// database first, memory after a successful write.
#include "User.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "BackupRestoreState.h"
#include "BackupText.h"
#include "DBInterf.h"
#include "Log.h"
#include "Mutex.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "Password.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Session.h"
#include "TimeUtil.h"

namespace {

// Keeps the USER table and an in-memory array of users in step. Each request goes through
// User_PutVerify first, which checks values and rights against the row. The Put callbacks then
// turn plain passwords and API keys into digests, write the row through the ResourceType helpers
// and update memory. user_Steps builds and migrates the table and adds three built-in users with
// factory digests. TimeToChangePwd marks users that still hold their factory digest. user_Lock
// guards slot changes and the Name and PassHash fields against the thread that reads them for
// logins.
constexpr const char* user_Table = "USER";
// Default and lower bound of the global session timeout (see 698). user_MinAutoLogout is the least
// non-zero WebAutoLogoutTime.
constexpr int user_DefaultSidTimeOut = 300;
constexpr int user_MinAutoLogout = 300;
// Upper bound of the text that one Sessions column may take when printed.
constexpr int user_SessionsSize = 4096;
// Shown in place of a stored API key digest, so a reader learns only whether a key exists.
constexpr const char* user_MaskedKey = "********************************";

// Value kinds of the table: integers, texts, the row count and the sessions list, made at read time.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
// Columns marked PB_STORE_NONE (Pass, Cnt) are never printed, and PB_STORE_MEM columns are not in
// the SQL table built by user_Steps. Pass only exists in requests and is turned into PassHash
// before anything is written.
const ColumnDef user_Columns[] = {
    PB_Column(USER_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(USER_COL_NAME, "Name", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(USER_COL_PASSHASH, "PassHash", PB_VK_TEXT, PB_FK_SECRET, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(USER_COL_PASS, "Pass", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), A),
    PB_Column(USER_COL_APIKEY, "ApiKey", PB_VK_TEXT, PB_FK_SECRET, PB_STORE_BOTH, PB_DefaultPtr(""), 0),
    PB_Column(USER_COL_TIMETOCHANGEPWD, "TimeToChangePwd", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              0),
    PB_Column(USER_COL_PERMISSION, "Permission", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(USER_COL_CANACKALARM, "CanAckAlarm", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(USER_COL_LIMITVIEW, "LimitView", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(USER_COL_REQUESTINGUSER, "RequestingUser", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(USER_COL_WEBAUTOLOGOUTTIME, "WebAutoLogoutTime", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(0), 0),
    PB_Column(USER_COL_LOGGEDIN, "LoggedIn", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(USER_COL_SESSIONS, "Sessions", PB_VK_COMPOSED, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(USER_COL_READNOTETIMESTAMP, "ReadNoteTimeStamp", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(0), A),
    PB_Column(USER_COL_UNREADNOTES, "UnreadNotes", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(USER_COL_GLOBALSIDTIMEOUT, "GlobalSidTimeOut", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              0),
    PB_Column(USER_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), A),
    PB_Column(USER_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(USER_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};
#undef USER_TEXT

// Index 0 is never used; users live in slots 1 to USER_MAX, and a null slot is free.
User* user_Records[USER_MAX + 1];
// The motor is the only writer of the table. The parameter bank's socket thread reads a user's
// name and digest ahead of a login (User_CopyPassHashByName), so slots that come and go and the
// Name and PassHash fields change under this lock; the motor's own reads take none.
pthread_mutex_t user_Lock;

// Lock order: the session table's lock (Session.cpp) before this one.
class UserLock {
 public:
  // The guard holds user_Lock for its scope and cannot be copied, so each lock is released exactly
  // once.
  UserLock() {
    Mutex_InitNormalPrioInheritMutex(&user_Lock);
    pthread_mutex_lock(&user_Lock);
  }
  ~UserLock() { pthread_mutex_unlock(&user_Lock); }
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;
};
// A single value for all users. Any row's GlobalSidTimeOut write sets it, and User_Init resets it
// to the default.
int user_GlobalSidTimeOut = user_DefaultSidTimeOut;
// When no counter is set, every user has 0 unread notes.
int (*user_NoteCounter)(int64_t) = nullptr;
// Holds computed integer columns for User_GetValue. One int is shared by all rows, so a returned
// pointer holds its value only until the next call.
int user_ValueScratch;

struct BuiltinUser {
  const char* Name;
  int Permission;
  int AccessLevel;
};
// The built-ins get indexes 1 to 3 (i + 1 at 474), and their factory digests sit at the same
// positions in PasswordHash_GetBuiltin.
constexpr BuiltinUser user_Builtins[3] = {{"view", 25, 50}, {"operator", 50, 50}, {"config", 100, 100}};

// Schema steps. Each later version rebuilds the table to place its new column.
int user_InsertBuiltins(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  // INSERT OR IGNORE keeps any row that already has one of these indexes, so the step does nothing
  // to users already present.
  int rc = sqlite3_prepare_v2(db,
                              "INSERT OR IGNORE INTO USER (i, Name, PassHash, Permission, LimitView, AccessLevel) "
                              "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                              -1, &st, nullptr);
  const char* const* digests = PasswordHash_GetBuiltin();
  // The loop stops at the first failed prepare or step, and that error code is returned.
  for (int i = 0; rc == SQLITE_OK && i < 3; i++) {
    sqlite3_reset(st);
    sqlite3_bind_int(st, 1, i + 1);
    sqlite3_bind_text(st, 2, user_Builtins[i].Name, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, digests[i], -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 4, user_Builtins[i].Permission);
    sqlite3_bind_int(st, 5, user_Builtins[i].AccessLevel);
    rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  }
  sqlite3_finalize(st);
  return rc;
}

// Steps 3 to 6 each add a column by renaming the table, creating the new one, copying the rows and
// dropping the old table. Step 5 fills CanAckAlarm as 1 for Permission above 25, the same rule as
// user_AddCanAckAlarm. The zero entry ends the list.
const TableUpdateStep user_Steps[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS USER (i INTEGER NOT NULL UNIQUE, Name TEXT, PassHash TEXT, Permission INTEGER, "
     "LimitView INTEGER, AccessLevel INTEGER)",
     nullptr},
    {2, nullptr, user_InsertBuiltins},
    {3,
     "ALTER TABLE USER RENAME TO USER2;"
     "CREATE TABLE USER (i INTEGER PRIMARY KEY, Name TEXT, PassHash TEXT, Permission INTEGER, LimitView INTEGER, "
     "ReadNoteTimeStamp INTEGER, AccessLevel INTEGER);"
     "INSERT INTO USER SELECT i, Name, PassHash, Permission, LimitView, 0, AccessLevel FROM USER2;"
     "DROP TABLE USER2",
     nullptr},
    {4,
     "ALTER TABLE USER RENAME TO USER2;"
     "CREATE TABLE USER (i INTEGER PRIMARY KEY, Name TEXT, PassHash TEXT, Permission INTEGER, LimitView INTEGER, "
     "ReadNoteTimeStamp INTEGER, AccessLevel INTEGER, WebAutoLogoutTime INTEGER);"
     "INSERT INTO USER SELECT i, Name, PassHash, Permission, LimitView, ReadNoteTimeStamp, AccessLevel, 0 FROM USER2;"
     "DROP TABLE USER2",
     nullptr},
    {5,
     "ALTER TABLE USER RENAME TO USER2;"
     "CREATE TABLE USER (i INTEGER PRIMARY KEY, Name TEXT, PassHash TEXT, Permission INTEGER, CanAckAlarm INTEGER, "
     "LimitView INTEGER, ReadNoteTimeStamp INTEGER, AccessLevel INTEGER, WebAutoLogoutTime INTEGER);"
     "INSERT INTO USER SELECT i, Name, PassHash, Permission, CASE WHEN Permission > 25 THEN 1 ELSE 0 END, "
     "LimitView, ReadNoteTimeStamp, AccessLevel, WebAutoLogoutTime FROM USER2;"
     "DROP TABLE USER2",
     nullptr},
    {6,
     "ALTER TABLE USER RENAME TO USER2;"
     "CREATE TABLE USER (i INTEGER PRIMARY KEY, Name TEXT, PassHash TEXT, ApiKey TEXT, Permission INTEGER, "
     "CanAckAlarm INTEGER, LimitView INTEGER, ReadNoteTimeStamp INTEGER, AccessLevel INTEGER, "
     "WebAutoLogoutTime INTEGER);"
     "INSERT INTO USER SELECT i, Name, PassHash, '', Permission, CanAckAlarm, LimitView, ReadNoteTimeStamp, "
     "AccessLevel, WebAutoLogoutTime FROM USER2;"
     "DROP TABLE USER2",
     nullptr},
    {0, nullptr, nullptr},
};

User* user_Valid(int index) {
  // Checks both the range and the StructID, so an index out of range or a slot whose StructID does
  // not match gives null.
  if (index < 1 || index > USER_MAX) return nullptr;
  User* u = user_Records[index];
  return u && u->StructID == USER_STRUCT_ID ? u : nullptr;
}

User* user_Alloc(int index) {
  UserLock lock;
  // New records get AccessLevel 50, the same as the column default.
  return ResourceSlot_New(user_Records, index, USER_STRUCT_ID, [](User* u) {
    u->AccessLevel = 50;
    return true;
  });
}

int user_LowestFreeIndex() {
  for (int i = 1; i <= USER_MAX; i++)
    if (!user_Records[i]) return i;
  // 0 means every slot is taken, since 0 is never a valid index.
  return 0;
}

PutValue* user_FindValue(PutRequestItem* item, int columnId) {
  for (PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId == columnId) return v;
  return nullptr;
}

const char* user_FactoryDigest(const char* name) {
  for (int i = 0; i < 3; i++)
    if (name && strcmp(name, user_Builtins[i].Name) == 0) return PasswordHash_GetBuiltin()[i];
  // Gives "" for a null name or a name that is not built in; callers test the first character.
  return "";
}

// Digests in place of the plain texts: a password becomes PassHash, a non-empty API key its digest.
// A built-in user given its factory password back gets the factory digest, so that the system
// still knows it is to be changed. Gives false when a digest could not be made.
bool user_ReplaceSecrets(PutRequestItem* item) {
  const PutValue* newName = user_FindValue(item, USER_COL_NAME);
  const User* row = user_Valid(item->Index);
  // The name that counts is the one in the item, or else the row's current name, or else "". So
  // renaming a user to "config" while giving it the factory password still yields the factory
  // digest.
  const char* name = newName && newName->Value.Text ? newName->Value.Text : row ? row->Name : "";
  const char* factory = user_FactoryDigest(name);
  for (PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId == USER_COL_PASS && v->Value.Text) {
      char digest[USER_DIGEST_SIZE];
      // A password that matches the factory digest stores the factory digest itself, so
      // TimeToChangePwd stays 1 afterwards.
      if (factory[0] && PasswordHash_Verify(v->Value.Text, factory))
        snprintf(digest, sizeof digest, "%s", factory);
      else if (!PasswordHash_Compute(v->Value.Text, digest))
        return false;
      // An item that carries both Pass and PassHash is refused.
      if (user_FindValue(item, USER_COL_PASSHASH)) return false;
      // The digest overwrites the plain text in the same value, and the column is retargeted, so
      // the later write stores PassHash and never Pass.
      snprintf(v->Value.Text, PBREQPUT_TEXT_SIZE, "%s", digest);
      v->ColumnId = USER_COL_PASSHASH;
    } else if (v->ColumnId == USER_COL_APIKEY && v->Value.Text && v->Value.Text[0]) {
      char digest[USER_DIGEST_SIZE];
      if (!User_HashApiKey(v->Value.Text, digest)) return false;
      snprintf(v->Value.Text, PBREQPUT_TEXT_SIZE, "%s", digest);
    }
  }
  return true;
}

// CanAckAlarm follows Permission when the item does not say.
bool user_AddCanAckAlarm(PutRequestItem* item, int kind) {
  // An explicit CanAckAlarm wins. Without Permission the result is false, and callers answer
  // PB_RESULT_FAILED; Permission 50 gives 1, Permission 25 gives 0.
  if (user_FindValue(item, USER_COL_CANACKALARM)) return true;
  const PutValue* p = user_FindValue(item, USER_COL_PERMISSION);
  return p && PBReqPutParser_AddIntValue(item, USER_COL_CANACKALARM, kind, p->Value.Int > 25 ? 1 : 0);
}

void user_SetField(int index, const PutValue* v) {
  if (!v) return;
  User* u = user_Valid(index);
  if (!u) return;
  UserLock lock;
  // Changes memory only. Columns not listed, such as Pass or the computed ones, are ignored.
  switch (v->ColumnId) {
    case USER_COL_NAME: snprintf(u->Name, sizeof u->Name, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case USER_COL_PASSHASH: snprintf(u->PassHash, sizeof u->PassHash, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case USER_COL_APIKEY: snprintf(u->ApiKey, sizeof u->ApiKey, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case USER_COL_PERMISSION: u->Permission = v->Value.Int; break;
    case USER_COL_CANACKALARM: u->CanAckAlarm = v->Value.Int; break;
    case USER_COL_LIMITVIEW: u->LimitView = v->Value.Int; break;
    case USER_COL_WEBAUTOLOGOUTTIME: u->WebAutoLogoutTime = v->Value.Int; break;
    case USER_COL_READNOTETIMESTAMP: u->ReadNoteTimeStamp = v->Value.Int; break;
    case USER_COL_ACCESSLEVEL: u->AccessLevel = v->Value.Int; break;
    case USER_COL_GLOBALSIDTIMEOUT: user_GlobalSidTimeOut = v->Value.Int; break;
    default: break;
  }
}

void* user_Slot(int index) { return user_Records[index]; }
void* user_AllocFor(int index) { return user_Alloc(index); }
// Turns User_Delete's 1 or 0 into the 0 or -1 that the slot table expects.
int user_DeleteFor(int index) { return User_Delete(index) ? 0 : -1; }

// One column as reply text, with its name for JSON objects. Every printed column is held in
// memory; password digests are shown to the maintenance jobs only.
int user_PrintColumn(int index, int columnId, int valueKind, char* out, size_t room, bool withName) {
  const ColumnDef* col = ParBank_FindColumnById(user_Columns, columnId);
  // Unknown columns, free rows and PB_STORE_NONE columns print nothing and give a length of 0.
  if (!out || !col || !user_Valid(index) || col->Storage == PB_STORE_NONE) return 0;
  int n = withName ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  if (columnId == USER_COL_SESSIONS) {
    // Sessions get what is left after the name, at most user_SessionsSize; with 5000 bytes left,
    // 4096 are offered.
    size_t left = room - n;
    int size = left < static_cast<size_t>(user_SessionsSize) ? static_cast<int>(left) : user_SessionsSize;
    return n + Session_PrintSessions(index, out + n, size);
  }
  int status = 0;
  const void* value = User_GetValue(index, columnId, &status);
  // Outside system mode the digest prints as an empty text.
  if (columnId == USER_COL_PASSHASH && !PBAccess_IsSystemMode()) value = "";
  return n + PBReqReply_PrintValue(valueKind, value, out + n, room - n);
}

int user_PrintJson(int index, int columnId, int valueKind, const void*, char* out, size_t room) {
  return user_PrintColumn(index, columnId, valueKind, out, room, true);
}

int user_Result(int* result, int code) {
  // Writes the code only when result is non-null and returns it either way, so callers can return
  // it directly.
  if (result) *result = code;
  return code;
}

int user_TextLength(const PutValue* v) { return v->Value.Text ? static_cast<int>(strlen(v->Value.Text)) : 0; }

// After the verb policy: only a live session may change users, not an API key and not a request
// without a session (the maintenance jobs' own requests, in system mode, count as the
// controller's own session); and nobody deletes the user they are logged in as.
int user_ExtraAccess(const PutRequestItem* item, int* result) {
  int slot = PBAccess_GetSessionSlot();
  // A slot outside 0 to SESSION_SLOTS - 1, or a free slot, fails unless the request is in system
  // mode.
  if (!PBAccess_IsSystemMode() && (slot < 0 || slot >= SESSION_SLOTS || Session_UserOfSlot(slot) == SESSION_FREE))
    return user_Result(result, PB_RESULT_FAILED);
  if (item->Verb == PB_VERB_DELETE && User_IsOwnRow(item->Index)) return user_Result(result, PB_RESULT_ACCESS);
  return 0;
}

// The checks of one item; gives its result code.
int user_Verify(PutRequestItem* item) {
  const uint32_t verb = item->Verb;
  const bool isNew = verb == PB_VERB_NEW, isDelete = verb == PB_VERB_DELETE, isRestore = verb == PB_VERB_RESTORE;
  const User* row = user_Valid(item->Index);
  // Delete has no value checks here; its rights come from the access policy and user_ExtraAccess.
  if (isDelete) return PB_RESULT_OK;
  if (PBResourceUtil_VerifyAccessLevel(item, USER_COL_ACCESSLEVEL, nullptr) != 0) return PB_RESULT_ACCESS;

  const char* newName = nullptr;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    const ColumnDef* c = ParBank_FindColumnById(user_Columns, v->ColumnId);
    // Lengths are measured only for text columns; other columns get 0.
    const int len = c && c->ValueKind == PB_VK_TEXT ? user_TextLength(v) : 0;
    switch (v->ColumnId) {
      case USER_COL_I: return PB_RESULT_VALUES;
      case USER_COL_NAME:
        // Names must be 4 to USER_NAME_SIZE - 1 characters long.
        if (len < 4 || len > USER_NAME_SIZE - 1) return PB_RESULT_BAD_NAME;
        newName = v->Value.Text;
        break;
      case USER_COL_PASSHASH:
        // A digest can only be written directly by a restore.
        if (!isRestore) return PB_RESULT_NOT_WRITABLE;
        if (len > USER_DIGEST_SIZE - 1) return PB_RESULT_BAD_PASSWORD;
        break;
      case USER_COL_PASS:
        // A restore never carries a plain password; new passwords must be 4 to USER_NAME_SIZE - 1
        // characters long.
        if (isRestore || len < 4 || len > USER_NAME_SIZE - 1) return PB_RESULT_BAD_PASSWORD;
        break;
      case USER_COL_APIKEY:
        // A non-empty key must have exactly SESSION_ID_LENGTH characters and must map back to this
        // row's index through User_SlotFromKey.
        if (len && (len != SESSION_ID_LENGTH || User_SlotFromKey(v->Value.Text) != item->Index || item->Index < 1))
          return PB_RESULT_VALUES;
        break;
      case USER_COL_PERMISSION:
        if (v->Value.Int < 0) return PB_RESULT_VALUES;
        break;
      case USER_COL_CANACKALARM:
        if (v->Value.Int != 0 && v->Value.Int != 1) return PB_RESULT_VALUES;
        break;
      case USER_COL_WEBAUTOLOGOUTTIME:
        if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return PB_RESULT_ACCESS;
        if (v->Value.Int != 0 && v->Value.Int < user_MinAutoLogout) return PB_RESULT_VALUES;
        break;
      case USER_COL_READNOTETIMESTAMP:
        if (!isRestore) return PB_RESULT_ACCESS;
        break;
      case USER_COL_GLOBALSIDTIMEOUT:
        if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return PB_RESULT_ACCESS;
        if (v->Value.Int < user_DefaultSidTimeOut) return PB_RESULT_VALUES;
        break;
      default:
        break;
    }
  }

  if (isNew || isRestore) {
    // A new user needs Pass, and a restored one needs PassHash. Both need Name, Permission and
    // AccessLevel.
    if (!newName || !user_FindValue(item, isNew ? USER_COL_PASS : USER_COL_PASSHASH) ||
        !user_FindValue(item, USER_COL_PERMISSION) || !user_FindValue(item, USER_COL_ACCESSLEVEL))
      return PB_RESULT_MISSING;
    if (User_IndexByName(newName) >= 0) return PB_RESULT_NAME_TAKEN;
    // A restore aimed at a taken slot moves to the lowest free slot; if none is free the restore
    // is refused.
    if (isRestore && user_Records[item->Index]) {
      item->Index = user_LowestFreeIndex();
      if (!item->Index) return PB_RESULT_NO_FREE_SLOT;
    }
    return PB_RESULT_OK;
  }

  // Edits: names, passwords and rights of a row.
  const bool own = User_IsOwnRow(item->Index);
  const bool full = PBAccess_HasLevel(PB_ACCESS_SYSTEM);
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case USER_COL_NAME: {
        // A name that is the same as the current one passes without any check.
        if (!v->Value.Text || strcmp(v->Value.Text, row->Name) == 0) break;
        // Renames need system level and are refused on the caller's own row.
        if (!full || own) return PB_RESULT_ACCESS;
        int other = User_IndexByName(v->Value.Text);
        if (other >= 0 && other != item->Index) return PB_RESULT_NAME_TAKEN;
        break;
      }
      case USER_COL_PASS:
        // Passwords change with system level, or on one's own row with operator level.
        if (!full && !(own && PBAccess_HasLevel(PB_ACCESS_OPERATOR))) return PB_RESULT_ACCESS;
        break;
      case USER_COL_APIKEY:
        // A key logs in as its user like a password does: setting or removing another user's
        // key would hand over that user's rights.
        if (!full && !own) return PB_RESULT_ACCESS;
        break;
      case USER_COL_PERMISSION:
        if (v->Value.Int == row->Permission) break;
        // A change needs system level. A system user may not set their own row below
        // PB_ACCESS_SYSTEM, so they cannot lower themselves.
        if (!full || (own && v->Value.Int < static_cast<int>(PB_ACCESS_SYSTEM))) return PB_RESULT_ACCESS;
        break;
      case USER_COL_ACCESSLEVEL:
        if (v->Value.Int != row->AccessLevel && !full) return PB_RESULT_ACCESS;
        break;
      default:
        break;
    }
  }
  return PB_RESULT_OK;
}

void user_FreeAll() {
  // Frees every record under the lock, so no reader sees a freed record still in its slot.
  UserLock lock;
  for (int i = 1; i <= USER_MAX; i++) {
    free(user_Records[i]);
    user_Records[i] = nullptr;
  }
}

// Gives the factory password back to a built-in user, creating it when it is gone.
int user_SetToDefault(const char* name, const char* digest, int level) {
  // The caller must hold the level being granted.
  if (!PBAccess_HasLevel(static_cast<unsigned>(level))) return -1;
  int index = User_IndexByName(name);
  PutRequestItem* item =
      PBReqPutParser_NewRequest(user_Columns, index < 0 ? 0 : index, index < 0 ? PB_VERB_NEW : PB_VERB_EDIT, PB_ALLOC_HEAP);
  if (!item) return -1;
  // A missing user is created with its name; an existing one gets the digest and its API key
  // cleared. Permission, CanAckAlarm and AccessLevel are set from level either way.
  bool ok = (index >= 0 || PBReqPutParser_AddValueToRequest(item, USER_COL_NAME, PB_ALLOC_HEAP, name)) &&
            PBReqPutParser_AddValueToRequest(item, USER_COL_PASSHASH, PB_ALLOC_HEAP, digest) &&
            (index < 0 || PBReqPutParser_AddValueToRequest(item, USER_COL_APIKEY, PB_ALLOC_HEAP, "")) &&
            PBReqPutParser_AddIntValue(item, USER_COL_PERMISSION, PB_ALLOC_HEAP, level) &&
            PBReqPutParser_AddIntValue(item, USER_COL_CANACKALARM, PB_ALLOC_HEAP, level > 25 ? 1 : 0) &&
            PBReqPutParser_AddIntValue(item, USER_COL_ACCESSLEVEL, PB_ALLOC_HEAP, level);
  int code = -1;
  // This goes straight to PutNew or PutEdit without User_PutVerify, so the restore-only rule for
  // PassHash does not apply here. If any value could not be added, -1 is returned.
  if (ok) index < 0 ? User_PutNew(item, &code) : User_PutEdit(item, &code);
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return code;
}


}  // namespace

// NEW and DELETE need system level, every other verb but RESTORE the row's own level; the
// session rules follow in user_ExtraAccess.
constexpr ResourceAccessPolicy user_Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System,
                                               ResourceAccess::Row, ResourceAccess::Open, ResourceAccess::Row,
                                               ResourceAccess::Row}};

extern const ResourceTypeDesc User_Type;
// The type's work in the application motor's second.
constexpr ResourceSecondWork user_PerSecond[] = {
    {.Step = ResourceSecondStep::Sessions, .Order = 1, .Run = User_ExpireSessions},
    {},
};

// Binds this file's callbacks to the generic resource code. RestoreIntoTaken goes with the move to
// a free slot in user_Verify.
const ResourceTypeDesc User_Type = {
    .Keyword = "USER",
    .Columns = user_Columns,
    .Capacity = USER_MAX,
    .StructId = USER_STRUCT_ID,
    .Slots = {.Get = user_Slot, .Alloc = user_AllocFor, .Free = user_DeleteFor, .Apply = user_SetField},
    .GetValue = User_GetValue,
    .PrintJson = user_PrintJson,
    .PrintFlat = User_PrintValue,
    .Updates = user_Steps,
    .Access = user_Access,
    .AccessLevelColumn = USER_COL_ACCESSLEVEL,
    .ExtraAccess = user_ExtraAccess,
    .RestoreIntoTaken = true,
    .AfterLoad = User_PostInit,
    .PutEdit = User_PutEdit,
    .PutVerify = User_PutVerify,
    .PutNew = User_PutNew,
    .PutDelete = User_PutDelete,
    .PutCmd = User_PutCmd,
    .PutRestore = User_PutRestore,
    // Users are not erased before a restore; only what the backup names is written over.
    .Own = {.EraseAll = user_EraseAll},
    .ChangeLog = {.TypeName = "User"},
    .PerSecond = user_PerSecond,
};
RESOURCE_TYPE_TIMED(User_Type);

int User_Init() {
  // The built-in digests are prepared before any record or request can read them.
  PasswordHash_InitBuiltin();
  user_FreeAll();
  user_GlobalSidTimeOut = user_DefaultSidTimeOut;
  Session_Reset();
  return ParBank_RegisterResourceType(&User_Type);
}

int User_CheckTableHandler() { return ResourceType_CheckTable(&User_Type); }

// Any negative result becomes -1; everything else becomes 0.
int User_InitDataHandler() { return ResourceType_InitData(&User_Type) < 0 ? -1 : 0; }

int User_IndexStatus(int index) { return ResourceType_IndexStatus(&User_Type, index); }

int user_EraseAll() {
  TVLOG_INFO("Does not erase any users yet!");
  return 0;
}

// The loaded rows tell whether a built-in user still has its factory password; a template
// restore leaves that to the restore's end.
int User_PostInit() {
  if (System_IsTemplateRestoreRunning()) return 0;
  for (int i = 1; i <= USER_MAX; i++)
    if (User* u = user_Valid(i)) User_UpdateTimeToChangePwd(u);
  return 0;
}

int User_PutVerify(PutRequestItem* item, int* result) {
  // A null item is answered with PB_RESULT_FAILED.
  return user_Result(result, item ? user_Verify(item) : PB_RESULT_FAILED);
}

int User_PutNew(PutRequestItem* item, int* result) {
  if (!user_ReplaceSecrets(item)) return user_Result(result, PB_RESULT_FAILED);
  const PutValue* name = user_FindValue(item, USER_COL_NAME);
  const PutValue* digest = user_FindValue(item, USER_COL_PASSHASH);
  // Pass has already become PassHash at this point, so digest finds a new password too.
  if (!name || !digest || !user_FindValue(item, USER_COL_PERMISSION)) return user_Result(result, PB_RESULT_MISSING);
  int kind = PB_ALLOC_POOL;
  if (!user_AddCanAckAlarm(item, kind)) return user_Result(result, PB_RESULT_FAILED);
  // The slot is chosen here, and any index in the item is ignored.
  item->Index = user_LowestFreeIndex();
  User* u = user_Alloc(item->Index);
  if (!u) {
    item->Index = 0;
    return user_Result(result, PB_RESULT_CREATE);
  }
  {
    // Name and PassHash are set under the lock because User_CopyPassHashByName reads them from
    // another thread.
    UserLock lock;
    snprintf(u->Name, sizeof u->Name, "%s", name->Value.Text);
    snprintf(u->PassHash, sizeof u->PassHash, "%s", digest->Value.Text);
  }
  // The read-note mark of a new user starts at the current time.
  u->ReadNoteTimeStamp = TimeUtil_WallSeconds();
  if (ResourceType_WriteNew(&User_Type, item->Index, item, kind, nullptr, nullptr, nullptr, 0) != 0) {
    // If the write fails, the memory slot is freed again, so memory never holds a row the table
    // lacks.
    User_Delete(item->Index);
    item->Index = 0;
    return user_Result(result, PB_RESULT_FAILED);
  }
  User_UpdateTimeToChangePwd(u);
  return user_Result(result, PB_RESULT_OK);
}

int User_PutEdit(PutRequestItem* item, int* result) {
  int code = PB_RESULT_FAILED;
  // Every failure here answers -1 instead of the code from ExecEdit.
  if (!user_Valid(item->Index) || !user_ReplaceSecrets(item) || ResourceType_ExecEdit(&User_Type, item, &code, nullptr) != 0)
    return user_Result(result, -1);
  // Recomputed because the name or digest may just have changed.
  User_UpdateTimeToChangePwd(user_Valid(item->Index));
  // A new password shuts out whoever held the old one: the user's other sessions end, the one
  // that made the change (when it is the user's own) stays.
  if (user_FindValue(item, USER_COL_PASSHASH)) Session_EndUserSessionsExcept(item->Index, PBAccess_GetSessionSlot());
  return user_Result(result, PB_RESULT_OK);
}

int User_PutDelete(PutRequestItem* item, int* result) {
  int code = PB_RESULT_FAILED;
  ResourceType_ExecDelete(&User_Type, item, &code, nullptr);
  return user_Result(result, code);
}

// Commands are not supported for users.
int User_PutCmd(PutRequestItem*, int* result) { return user_Result(result, -1); }

int User_PutRestore(PutRequestItem* item, int* result) {
  // Permission is needed so that CanAckAlarm can be derived from it.
  if (!user_FindValue(item, USER_COL_PERMISSION)) return user_Result(result, PB_RESULT_MISSING);
  if (!user_AddCanAckAlarm(item, PB_ALLOC_POOL)) return user_Result(result, PB_RESULT_FAILED);
  int code = PB_RESULT_FAILED;
  ResourceType_ExecRestore(&User_Type, item, &code, nullptr);
  if (code == PB_RESULT_OK) User_UpdateTimeToChangePwd(user_Valid(item->Index));
  return user_Result(result, code);
}

const void* User_GetValue(int index, int columnId, int* status) {
  // status is 1 only for indexes above USER_MAX. A free slot gives null with status 0.
  if (status) *status = index > USER_MAX ? 1 : 0;
  const User* u = user_Valid(index);
  if (!u) return nullptr;
  int& v = user_ValueScratch;
  switch (columnId) {
    case USER_COL_I: v = index; return &v;
    case USER_COL_NAME: return u->Name;
    case USER_COL_PASSHASH: return u->PassHash;
    case USER_COL_APIKEY: return u->ApiKey[0] ? user_MaskedKey : "";
    case USER_COL_TIMETOCHANGEPWD:
      // Only system level, or operator level on one's own row, sees the flag; everyone else reads
      // 0.
      v = PBAccess_HasLevel(PB_ACCESS_SYSTEM) || (PBAccess_HasLevel(PB_ACCESS_OPERATOR) && User_IsOwnRow(index))
              ? u->TimeToChangePwd
              : 0;
      return &v;
    case USER_COL_PERMISSION: return &u->Permission;
    case USER_COL_CANACKALARM: return &u->CanAckAlarm;
    case USER_COL_LIMITVIEW: return &u->LimitView;
    case USER_COL_REQUESTINGUSER: v = User_IsOwnRow(index); return &v;
    case USER_COL_WEBAUTOLOGOUTTIME: return &u->WebAutoLogoutTime;
    case USER_COL_LOGGEDIN: v = Session_IsLoggedIn(index); return &v;
    case USER_COL_SESSIONS: return u;  // printed by User_PrintValue
    case USER_COL_READNOTETIMESTAMP: v = static_cast<int>(u->ReadNoteTimeStamp); return &v;
    case USER_COL_UNREADNOTES: return &u->UnreadNotes;
    case USER_COL_GLOBALSIDTIMEOUT: return &user_GlobalSidTimeOut;
    case USER_COL_ACCESSLEVEL: return &u->AccessLevel;
    // Tells whether the current caller holds this row's access level.
    case USER_COL_WACCESS: v = PBAccess_HasLevel(static_cast<unsigned>(u->AccessLevel)); return &v;
    default: return nullptr;
  }
}

int User_PrintValue(int index, int columnId, int valueKind, const void*, char* out, size_t room) {
  return user_PrintColumn(index, columnId, valueKind, out, room, false);
}

const ColumnDef* User_GetColumns() { return user_Columns; }

const User* User_Get(int index) { return user_Valid(index); }

int User_IndexByName(const char* name) {
  if (!name) return -1;
  // A linear search that gives the lowest index with that name, or -1.
  for (int i = 1; i <= USER_MAX; i++)
    if (const User* u = user_Valid(i); u && strcmp(u->Name, name) == 0) return i;
  return -1;
}

int User_CanAckAlarmByName(const char* name) {
  // "internal_service" may always acknowledge. An unknown name gives -1.
  if (name && strcmp(name, "internal_service") == 0) return 1;
  const User* u = user_Valid(User_IndexByName(name));
  return u ? u->CanAckAlarm : -1;
}

int User_GetMyUnreadNotes() {
  // The caller's user comes from their session slot; without one the count is 0.
  const User* u = user_Valid(Session_UserOfSlot(PBAccess_GetSessionSlot()));
  return u ? u->UnreadNotes : 0;
}

int User_SetMyReadNoteTimeStamp() {
  int index = Session_UserOfSlot(PBAccess_GetSessionSlot());
  User* u = user_Valid(index);
  if (!u) return 0;
  PutRequestItem* item = PBReqPutParser_NewRequest(user_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  if (!item) return 0;
  int64_t old = u->ReadNoteTimeStamp;
  int64_t now = TimeUtil_WallSeconds();
  int done = 0;
  // The time is stored as an int. Memory changes first and is restored if the database write
  // fails; the result is 1 or 0.
  if (PBReqPutParser_AddIntValue(item, USER_COL_READNOTETIMESTAMP, PB_ALLOC_HEAP, static_cast<int>(now))) {
    u->ReadNoteTimeStamp = now;
    done = PBResourceUtil_WriteItem(user_Table, item, nullptr) == PB_RESULT_OK;
    if (!done) u->ReadNoteTimeStamp = old;
  }
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return done;
}

void User_UpdateUnreadNotes() {
  for (int i = 1; i <= USER_MAX; i++) {
    User* u = user_Valid(i);
    if (!u) continue;
    int n = user_NoteCounter ? user_NoteCounter(u->ReadNoteTimeStamp) : 0;
    // Negative counts from the counter are shown as 0.
    u->UnreadNotes = n > 0 ? n : 0;
  }
}

void User_SetNoteCounter(int (*counter)(int64_t)) { user_NoteCounter = counter; }

int User_SetConfigToDefault() {
  // Entry 2 is the built-in "config" user.
  return user_SetToDefault(user_Builtins[2].Name, PasswordHash_GetBuiltin()[2], user_Builtins[2].Permission);
}

int User_ClearUsersToFactory() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Could get handle to the parameter database!");
    return -1;
  }
  // Sessions end first, so that no session outlives its deleted user.
  Session_EndAllUserSessions();
  int result = 0;
  for (int i = 1; i <= USER_MAX; i++) {
    if (user_Records[i] && !User_Delete(i)) {
      TVLOG_ERROR("Could not erase 'USER' with index %d!", i);
      result = -1;
    }
  }
  if (result == 0) {
    // Removing the version row and dropping the table makes the check below rebuild it from step
    // 1, which puts back only the built-in users.
    int rc = DBInterf_Exec(db, "DELETE FROM table_versions WHERE table_name = 'USER'");
    if (rc != SQLITE_OK) {
      TVLOG_ERROR("Failed to delete the table_version '%s' in the database pbank, error: %d.", user_Table, rc);
      result = -1;
    } else if ((rc = DBInterf_Exec(db, "DROP TABLE IF EXISTS USER")) != SQLITE_OK) {
      TVLOG_ERROR("Failed to drop the table '%s' in the database pbank, error: %d.", user_Table, rc);
      result = -1;
    }
  }
  // The rebuild and reload run even after a failure, so memory is read back from whatever the
  // table holds.
  if (User_CheckTableHandler() != 0) TVLOG_ERROR("Failed to check the table 'USER' in the database pbank.");
  if (User_InitDataHandler() != 0) TVLOG_ERROR("Failed to read data to the table 'USER' in the database pbank.");
  return result;
}

void User_UpdateTimeToChangePwd(User* user) {
  if (!user) return;
  // Set to 1 when the stored digest equals the name's factory digest, otherwise 0.
  user->TimeToChangePwd = User_IsFactoryDigest(user->Name, user->PassHash);
}

int User_IsFactoryDigest(const char* name, const char* digest) {
  const char* factory = user_FactoryDigest(name);
  return factory[0] && digest && Password_SecretEquals(factory, digest) ? 1 : 0;
}

int User_Delete(int index) {
  if (index < 1 || index > USER_MAX || !user_Records[index]) return 0;
  {
    UserLock lock;
    free(user_Records[index]);
    user_Records[index] = nullptr;
  }
  // Sessions are ended after the lock is released. The session lock comes before this one, so
  // taking it while holding user_Lock would reverse that order.
  Session_EndUserSessions(index);
  return 1;
}

int User_CopyPassHashByName(const char* name, char* out) {
  if (!name || !out) return 0;
  // Uses the lock because this reader runs outside the motor thread.
  UserLock lock;
  for (int i = 1; i <= USER_MAX; i++) {
    const User* u = user_Valid(i);
    if (!u || strcmp(u->Name, name) != 0) continue;
    snprintf(out, USER_DIGEST_SIZE, "%s", u->PassHash);
    return 1;
  }
  return 0;
}

int User_UpgradePassHash(int index, const char* password) {
  User* u = user_Valid(index);
  // Only legacy digests are rewritten, and never factory ones, so TimeToChangePwd keeps working. 0
  // means nothing to do.
  if (!u || !PasswordHash_IsLegacy(u->PassHash) || User_IsFactoryDigest(u->Name, u->PassHash)) return 0;
  char digest[USER_DIGEST_SIZE];
  if (!PasswordHash_Compute(password, digest)) return -1;
  PutRequestItem* item = PBReqPutParser_NewRequest(user_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  if (!item) return -1;
  int done = -1;
  // The database is written first. Memory takes the new digest under the lock only after the write
  // succeeds; otherwise -1 is returned.
  if (PBReqPutParser_AddValueToRequest(item, USER_COL_PASSHASH, PB_ALLOC_HEAP, digest) &&
      PBResourceUtil_WriteItem(user_Table, item, nullptr) == PB_RESULT_OK) {
    UserLock lock;
    snprintf(u->PassHash, sizeof u->PassHash, "%s", digest);
    done = 1;
  } else {
    TVLOG_ERROR("Could not store the new password digest of user %d.", index);
  }
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return done;
}

int User_GetGlobalSidTimeOut() { return user_GlobalSidTimeOut; }
