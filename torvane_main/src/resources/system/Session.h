// Web and internal-service sessions, logins, API keys and the access context of every request.
// 128 session slots; a session id names its slot in its first two characters. Served on the
// application-motor thread; only User_EndSessionsExcept comes from another thread (the restore
// job), so the slot table has a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>

constexpr int SESSION_SLOTS = 128;
constexpr int SESSION_ID_LENGTH = 32;
constexpr int SESSION_ADDRESS_SIZE = 16;
constexpr int SESSION_LANGUAGE_SIZE = 10;
constexpr int SESSION_BROWSER_MAX = 1024;
constexpr int SESSION_MAX_SERVICE = 19;  // internal-service sessions at a time
// Live sessions of one user at a time: a further login ends that user's oldest session, so that
// one account (the factory viewer, say) cannot fill the table.
constexpr int SESSION_MAX_PER_USER = 32;
// Slots that logins below the configuration level leave free, beyond the ones kept for the
// internal-service logins still missing from SESSION_MAX_SERVICE: whoever fills the table, the
// configuration level and the controller's own programs still log in.
constexpr int SESSION_ADMIN_RESERVE = 8;
constexpr int SESSION_FREE = -1;

// Login request body offsets.
constexpr int LOGIN_NAME_OFFSET = 0;
constexpr int LOGIN_PASSWORD_OFFSET = 33;
constexpr int LOGIN_ADDRESS_OFFSET = 66;
constexpr int LOGIN_LANGUAGE_OFFSET = 82;
constexpr int LOGIN_BROWSER_OFFSET = 92;
constexpr int LOGIN_REPLY_SIZE = 48;
constexpr int SESSION_INFO_REPLY_SIZE = 16;

// Request handlers (types 3, 12; 4, 5 and 14). Each sets the reply itself.
// 0 when answered 200, -1 when refused. A session check (5) answered 200 carries the session's
// access level as a 32-bit little-endian word.
int User_LoginRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);
int User_ServiceLoginRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);
int User_SessionRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);

// On the parameter bank's socket thread, before a request goes to the motor: the slow password
// work a login or a write of a live session will need is done here (see User.h).
void Session_PrepareRequest(const uint8_t* request, uint32_t bodyLength, uint32_t type);

// Access context of reads and writes.
// request: the request buffer, header first (64 bytes, 68 from type 128 on).
int User_SetRequestContextFromSID(const uint8_t* request);  // 0, or -1
// Failed keys count against the client address (text, may be null) as failed logins do.
int User_CheckApiKey(const char* key, const char* address = nullptr);  // 1, or 0

void User_SetSessionClock(uint64_t seconds);
void User_ExpireSessions();
void User_EnableLogin();
void User_EndSessionsExcept(int slot);
void User_GetRequestIP(char* out);  // 16 bytes
void User_SetRequestIP(const char* text);
int User_IsOwnRow(int userIndex);
int User_SlotFromKey(const char* key);  // -1 for characters that name no slot

// For the USER columns and the user table.
int Session_UserOfSlot(int slot);  // SESSION_FREE for a free slot or one out of range
int Session_IsLoggedIn(int userIndex);
int Session_PrintSessions(int userIndex, char* out, int size);
void Session_EndUserSessions(int userIndex);  // every session of one user
void Session_EndUserSessionsExcept(int userIndex, int slot);  // a password change: all but that slot
void Session_EndAllUserSessions();             // internal-service sessions stay
void Session_Reset();                          // every slot free, logins disabled

// Test seams: where replies go (the socket's reply by default), who the connecting process is
// (the socket's peer by default), and where random bytes come from. A null member or record
// restores the real one.
struct SessionDeps {
  void (*reply)(const char* body, uint32_t length, uint32_t status) = nullptr;
  int (*peer)(pid_t* pid, uid_t* uid) = nullptr;
  ssize_t (*random)(void* buffer, size_t count) = nullptr;
};
void Session_SetDeps(const SessionDeps* deps);
