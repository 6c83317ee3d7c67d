// The USER resource: the people who may log in, with their salted password digests, API-key
// digests, access levels and per-user settings, mirrored in memory from the table USER. Also the
// password and API-key digests. Sessions live in Session.h. Everything here runs on the
// application-motor thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct Tokenizer;
struct PutRequestItem;
struct ColumnDef;

constexpr uint32_t USER_STRUCT_ID = 0x55534552;  // "USER"
constexpr int USER_MAX = 128;
constexpr int USER_NAME_SIZE = 33;   // at most 32 characters
constexpr int USER_DIGEST_SIZE = 129;  // a stored digest: at most 128 characters
constexpr int USER_INTERNAL_SERVICE = -2;  // user of an internal-service session

// Column ids of the table.
enum : uint32_t {
  USER_COL_I = 1,
  USER_COL_NAME,
  USER_COL_PASSHASH,
  USER_COL_PASS,
  USER_COL_APIKEY,
  USER_COL_TIMETOCHANGEPWD,
  USER_COL_PERMISSION,
  USER_COL_CANACKALARM,
  USER_COL_LIMITVIEW,
  USER_COL_REQUESTINGUSER,
  USER_COL_WEBAUTOLOGOUTTIME,
  USER_COL_LOGGEDIN,
  USER_COL_SESSIONS,
  USER_COL_READNOTETIMESTAMP,
  USER_COL_UNREADNOTES,
  USER_COL_GLOBALSIDTIMEOUT,
  USER_COL_ACCESSLEVEL,
  USER_COL_WACCESS,
  USER_COL_CNT,
};

struct User {
  uint32_t StructID;
  char Name[USER_NAME_SIZE];
  char PassHash[USER_DIGEST_SIZE];
  char ApiKey[USER_DIGEST_SIZE];
  int32_t TimeToChangePwd;
  int32_t Permission;
  int32_t CanAckAlarm;
  int32_t LimitView;
  int64_t ReadNoteTimeStamp;
  int32_t UnreadNotes;
  int32_t AccessLevel;
  int32_t WebAutoLogoutTime;
};

// Registration; the table check, the load of the rows and the slot status come from the
// descriptor's standard handlers.
struct ResourceTypeDesc;
extern const ResourceTypeDesc User_Type;
int User_CheckTableHandler();
int User_InitDataHandler();  // 0, or -1 when the rows could not be read
int User_IndexStatus(int index);
int user_EraseAll();
int User_PostInit();

// Item callbacks.
int User_PutVerify(PutRequestItem* item, int* result);
int User_PutNew(PutRequestItem* item, int* result);
int User_PutEdit(PutRequestItem* item, int* result);
int User_PutDelete(PutRequestItem* item, int* result);
int User_PutCmd(PutRequestItem* item, int* result);
int User_PutRestore(PutRequestItem* item, int* result);

// Reading.
const void* User_GetValue(int index, int columnId, int* status);
int User_PrintValue(int index, int columnId, int valueKind, const void* value, char* out, size_t room);
const ColumnDef* User_GetColumns();

// For other parts of the program.
const User* User_Get(int index);  // null when the row is not valid
int User_IndexByName(const char* name);
int User_CanAckAlarmByName(const char* name);
int User_GetMyUnreadNotes();
int User_SetMyReadNoteTimeStamp();
void User_UpdateUnreadNotes();
// The alarm log's note counter (epoch seconds -> notes newer than that, negative when it does
// not run); until one is set every user has no unread notes.
void User_SetNoteCounter(int (*counter)(int64_t epoch));
int User_SetConfigToDefault();
int User_ClearUsersToFactory();
void User_UpdateTimeToChangePwd(User* user);
int User_Delete(int index);  // frees the record and ends its sessions; 1 done
int User_GetGlobalSidTimeOut();

// Password digests (UserPasswordHash.cpp). New digests are salted and slow, marked by the prefix
// "$pbkdf2-sha512$" and carrying their iteration count (setting "password_hash_iterations" of the
// root-only settings file, 100000 when unset); the old unsalted form (SHA-512 as 128 upper-case
// hex digits) still verifies. Every place that sets or checks a password goes through these.
void PasswordHash_InitBuiltin();
// view, operator, config (the old form: the factory passwords are no secret).
const char* const* PasswordHash_GetBuiltin();
int PasswordHash_Compute(const char* password, char* digest);  // 1, or 0
int PasswordHash_Verify(const char* password, const char* stored);  // 1 match; 0 else, malformed included
int PasswordHash_IsLegacy(const char* stored);  // 1 for a digest of the old unsalted form
int PasswordHash_ComputeLegacy(const char* password, char* digest);
// Work done ahead on the parameter bank's socket thread, so that Compute and Verify on the motor
// find their result ready: a salted digest of a password for the next Compute of the same text,
// and the verdict on a password against a stored salted digest. 1 kept, else 0.
int PasswordHash_Prepare(const char* password);
int PasswordHash_PrepareVerify(const char* password, const char* stored);
void PasswordHash_DropPrepared();
// Spends the time of one check of a salted digest and forgets the result (a login of an unknown
// name).
void PasswordHash_Decoy(const char* password);
// Iterations of the slow digest spent so far by this process (checks, new digests and decoys).
uint64_t PasswordHash_WorkDone();
// API-key digest: SHA-512 as 128 upper-case hex digits.
int User_HashApiKey(const char* key, char* digest);

// For the socket thread (these take the user table's lock): the stored digest of the user with
// this name into out (USER_DIGEST_SIZE bytes); 1 found, 0 none.
int User_CopyPassHashByName(const char* name, char* out);
// 1 when digest is the factory digest of the built-in user of that name.
int User_IsFactoryDigest(const char* name, const char* digest);
// After a successful login: replaces a digest of the old form by a salted one (kept in the
// database first). 1 replaced, 0 nothing to do, -1 failed (the old digest stays).
int User_UpgradePassHash(int index, const char* password);
