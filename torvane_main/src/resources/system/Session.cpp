// Session slots, logins and API keys. A session id is its slot in two letters followed by 30
// random base64url characters; an API key names its user the same way and is checked against
// the user's stored digest. The slot table is locked because the restore job ends sessions from
// its own thread; every other caller is the application motor.
#include "Session.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Deps.h"
#include "Log.h"
#include "Mutex.h"
#include "PBInterf.h"
#include "Password.h"
#include "PasswordScan.h"
#include "PBReqPutParser.h"
#include "SockUtil.h"
#include "String.h"
#include "TimeUtil.h"
#include "User.h"

namespace {

constexpr const char* session_Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr const char* session_Loopback = "127.0.0.1";
constexpr int session_PrintLimit = 2048;

struct SessionSlot {
  char SessionId[SESSION_ID_LENGTH + 1];
  int32_t User;
  int64_t LastAccess;
  char Address[SESSION_ADDRESS_SIZE];
  char Language[SESSION_LANGUAGE_SIZE];
  char* Browser;
  uint64_t Serial;  // order of the logins, for the oldest of equal last accesses
};

// Slot 128 is the pseudo-session of API-key requests: only its address is used.
SessionSlot session_Slots[SESSION_SLOTS + 1];
int64_t session_Clock;
uint64_t session_LastSerial;
int session_ServiceCount;
int session_LoginsEnabled;
bool session_Initialised;
pthread_mutex_t session_Lock;

ssize_t session_GetRandom(void* buffer, size_t count) { return getrandom(buffer, count, 0); }

constexpr SessionDeps session_RealDeps{PBInterf_SetReply, PBInterf_GetRequestPeer, session_GetRandom};
SessionDeps session_Deps = session_RealDeps;

// Password and key guessing. Failed logins are counted per client address and user name: after a
// few failures of one name within a minute, that name may not log in from that address for a
// while, the right password included. A success ends only its own name's count, so another user's
// login from the same address (a viewer in the same office, or the guesser's own account) does not
// lift the count of a name being guessed. Every failure from an address also counts towards that
// address as a whole, with a higher bound, so that a guesser can neither spread over many names
// nor push a name's count out of the table with made-up ones. API keys are counted the same way,
// by the user the key names. Only the guessing address is locked, so nobody can lock a user out
// from elsewhere. The table is bounded; when it is full, an entry that locks nothing is reused
// first.
enum class GuardKind : uint8_t { Name, ApiKey, Address };

constexpr int session_GuardSlots = 128;
constexpr int session_GuardFailures = 5;          // of one name or key's user from one address
constexpr int session_GuardAddressFailures = 20;  // of anything from one address
constexpr int64_t session_GuardWindowMs = 60 * 1000;
constexpr int64_t session_GuardLockMs = 30 * 1000;

struct LoginGuard {
  bool Used;
  GuardKind Kind;
  char Address[SESSION_ADDRESS_SIZE];
  char Name[USER_NAME_SIZE];  // the login's name, the first two characters of a key, empty for Address
  int Failures;
  int64_t FirstFailureMs;
  int64_t LockedUntilMs;
};
LoginGuard session_Guards[session_GuardSlots];

// Replies must outlive the handler: they are sent after it returns.
uint8_t session_LoginReply[LOGIN_REPLY_SIZE];
char session_ServiceReply[SESSION_ID_LENGTH + 1];
uint8_t session_InfoReply[SESSION_INFO_REPLY_SIZE];
uint8_t session_CheckReply[4];

// Access level of a session: its user's, or full for an internal-service session (it has no user
// row and runs at full level everywhere else too); -1 when the user is gone.
int32_t session_Level(const SessionSlot& s) {
  if (s.User == USER_INTERNAL_SERVICE) return static_cast<int32_t>(PB_ACCESS_SYSTEM);
  const User* u = User_Get(s.User);
  return u ? u->Permission : -1;
}

class SessionGuard {
 public:
  SessionGuard() {
    Mutex_InitNormalPrioInheritMutex(&session_Lock);
    pthread_mutex_lock(&session_Lock);
  }
  ~SessionGuard() { pthread_mutex_unlock(&session_Lock); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
};

void session_InitOnce() {
  if (session_Initialised) return;
  for (auto& s : session_Slots) s.User = SESSION_FREE;
  session_Initialised = true;
}

bool session_TimedOut(const SessionSlot& s) { return session_Clock - s.LastAccess > User_GetGlobalSidTimeOut(); }

// Slot named by the first two characters of an id, or -1.
int session_SlotFromId(const char* id) {
  if (!id || id[0] < 'A' || id[0] > 'P' || id[1] < 'a' || id[1] > 'h') return -1;
  return (id[0] - 'A') | ((id[1] - 'a') << 4);
}

// Text fields from a request: at most size - 1 characters up to the field's NUL, control
// characters as blanks (they end up in JSON and log lines).
void session_CopyField(char* into, int size, const uint8_t* from, int fieldSize) {
  int n = 0;
  while (n < size - 1 && n < fieldSize && from[n]) {
    into[n] = from[n] < 0x20 ? ' ' : static_cast<char>(from[n]);
    n++;
  }
  into[n] = '\0';
}

void session_Invalidate(int slot) {
  SessionSlot& s = session_Slots[slot];
  TVLOG_INFO("Session for user %i invalidated.", s.User);
  if (s.User == USER_INTERNAL_SERVICE && session_ServiceCount > 0) session_ServiceCount--;
  s.User = SESSION_FREE;  // the id text stays; a free slot never matches
  free(s.Browser);
  s.Browser = nullptr;
}

// The slot with the oldest last access among those of one user (an index, or the internal
// service); among equal times (the clock counts whole seconds) the one logged in first. -1 when
// the user has none.
int session_OldestOf(int user) {
  int oldest = -1;
  auto age = [](const SessionSlot& s) { return std::pair{s.LastAccess, s.Serial}; };
  for (int i = 0; i < SESSION_SLOTS; i++)
    if (session_Slots[i].User == user && (oldest < 0 || age(session_Slots[i]) < age(session_Slots[oldest])))
      oldest = i;
  return oldest;
}

void session_EvictOldestService() {
  int oldest = session_OldestOf(USER_INTERNAL_SERVICE);
  if (oldest < 0) return;
  TVLOG_INFO("Evicting oldest service user sid.");
  session_Invalidate(oldest);
}

int session_GenerateId(int slot, char* out) {
  unsigned char bytes[SESSION_ID_LENGTH - 2];
  ssize_t got = session_Deps.random(bytes, sizeof bytes);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    TVLOG_ERROR("Failed to get random bytes %zd", got);
    return 0;
  }
  out[0] = static_cast<char>('A' + (slot & 0xF));
  out[1] = static_cast<char>('a' + (slot >> 4));
  for (size_t i = 0; i < sizeof bytes; i++) out[2 + i] = session_Alphabet[bytes[i] & 0x3F];
  out[SESSION_ID_LENGTH] = '\0';
  return 1;
}

// A new session of a user (an index, with its access level) or of the internal service.
int session_CreateSID(int user, int32_t level) {
  int sessionsOfUser = 0, free = 0;
  for (int i = 0; i < SESSION_SLOTS; i++) {
    SessionSlot& s = session_Slots[i];
    if (s.User != SESSION_FREE && session_TimedOut(s)) session_Invalidate(i);
    if (s.User == SESSION_FREE) free++;
    if (user >= 1 && s.User == user) sessionsOfUser++;
  }
  if (user == USER_INTERNAL_SERVICE && session_ServiceCount >= SESSION_MAX_SERVICE) session_EvictOldestService();
  if (user >= 1 && sessionsOfUser >= SESSION_MAX_PER_USER) {
    // The new session takes the place of the user's oldest: the table fills no further.
    TVLOG_INFO("User %i has %i sessions, ending the oldest.", user, sessionsOfUser);
    session_Invalidate(session_OldestOf(user));
  } else if (user >= 1) {
    // Slots kept back: one for every internal-service session that may still come, and a few
    // more that only the configuration level may take.
    int reserve = SESSION_MAX_SERVICE - session_ServiceCount;
    if (level < static_cast<int32_t>(PB_ACCESS_SYSTEM)) reserve += SESSION_ADMIN_RESERVE;
    if (free > 0 && free <= reserve) {
      TVLOG_WARN("Max sessions of level %i reached, %i slots are kept.", level, reserve);
      return -1;
    }
  }
  int slot = -1;
  for (int i = 0; i < SESSION_SLOTS && slot < 0; i++)
    if (session_Slots[i].User == SESSION_FREE) slot = i;
  if (slot < 0) {
    TVLOG_WARN("Max sessions reached %i.", SESSION_SLOTS);
    return -1;
  }
  char id[SESSION_ID_LENGTH + 1];
  if (!session_GenerateId(slot, id)) {
    TVLOG_WARN("Unable to generate session ID %d", slot);
    return -1;
  }
  SessionSlot& s = session_Slots[slot];
  memcpy(s.SessionId, id, sizeof id);
  s.User = user;
  s.LastAccess = session_Clock;
  s.Serial = ++session_LastSerial;
  s.Address[0] = s.Language[0] = '\0';
  if (user == USER_INTERNAL_SERVICE) session_ServiceCount++;
  return slot;
}

// Address, language and browser text of a new session from the login body.
void session_FillFromBody(SessionSlot& s, const uint8_t* body, uint32_t bodyLength, const char* defaultLanguage) {
  session_CopyField(s.Address, SESSION_ADDRESS_SIZE, body + LOGIN_ADDRESS_OFFSET, SESSION_ADDRESS_SIZE);
  session_CopyField(s.Language, SESSION_LANGUAGE_SIZE, body + LOGIN_LANGUAGE_OFFSET, SESSION_LANGUAGE_SIZE);
  if (!s.Language[0] && defaultLanguage) snprintf(s.Language, sizeof s.Language, "%s", defaultLanguage);
  int room = static_cast<int>(bodyLength) - LOGIN_BROWSER_OFFSET;
  if (room > SESSION_BROWSER_MAX) room = SESSION_BROWSER_MAX;
  free(s.Browser);
  s.Browser = static_cast<char*>(calloc(1, static_cast<size_t>(room > 0 ? room : 0) + 1));
  if (s.Browser) session_CopyField(s.Browser, room + 1, body + LOGIN_BROWSER_OFFSET, room);
}

// Header of a request handed to the handlers; false when the magic is wrong.
bool session_Header(const uint8_t* request, PBInterfHeader* h) {
  if (!request) return false;
  PBInterf_GetHeader(request, PBINTERF_HEADER_SIZE, h);
  if (h->type >= PBINTERF_TYPE_AL) PBInterf_GetHeader(request, PBINTERF_HEADER_SIZE_AL, h);
  h->credential[sizeof h->credential - 1] = '\0';
  h->clientAddress[sizeof h->clientAddress - 1] = '\0';
  return h->magic == PBINTERF_MAGIC;
}

// Internal-service requests run with full rights: only processes of the controller's own user
// may make them, whatever address they write into the message.
bool session_PeerIsOwnUser() {
  uid_t uid = static_cast<uid_t>(-1);
  return session_Deps.peer(nullptr, &uid) == 0 && uid == geteuid();
}

// Slot of a credential that names a slot in use with exactly this id, or -1.
int session_MatchingSlot(const char* credential) {
  int slot = session_SlotFromId(credential);
  if (slot < 0 || session_Slots[slot].User == SESSION_FREE) return -1;
  return Password_SecretEquals(session_Slots[slot].SessionId, credential) ? slot : -1;
}

void session_ReplyEmpty(uint32_t status) { session_Deps.reply("", 0, status); }

// The monotonic clock of the time utilities: no time setting moves a lock, and tests drive it.
int64_t session_NowMs() {
  struct timespec t{};
  if (TimeUtil_ReadClock(CLOCK_MONOTONIC, &t) != 0) return 0;
  return TimeUtil_TimespecToMs(&t);
}

LoginGuard* session_FindGuard(GuardKind kind, const char* address, const char* name) {
  for (auto& g : session_Guards)
    if (g.Used && g.Kind == kind && strcmp(g.Address, address) == 0 && strcmp(g.Name, name) == 0) return &g;
  return nullptr;
}

bool session_GuardLocks(const LoginGuard& g, int64_t now) { return g.Used && now < g.LockedUntilMs; }

// Whether the address may not try that name (or key's user) now.
bool session_GuardRefuses(GuardKind kind, const char* address, const char* name, int64_t now) {
  const LoginGuard* g = session_FindGuard(kind, address, name);
  const LoginGuard* a = session_FindGuard(GuardKind::Address, address, "");
  return (g && session_GuardLocks(*g, now)) || (a && session_GuardLocks(*a, now));
}

// A free entry, else the one that matters least: locks last (a flood of other addresses must not
// lift one), and among the rest the oldest.
LoginGuard* session_TakeGuard(int64_t now) {
  LoginGuard* pick = nullptr;
  auto rank = [now](const LoginGuard& g) {
    bool locks = session_GuardLocks(g, now);
    return std::pair{locks, locks ? g.LockedUntilMs : g.FirstFailureMs};
  };
  for (auto& g : session_Guards) {
    if (!g.Used) return &g;
    if (!pick || rank(g) < rank(*pick)) pick = &g;
  }
  return pick;
}

void session_CountFailure(GuardKind kind, const char* address, const char* name, int64_t now) {
  LoginGuard* g = session_FindGuard(kind, address, name);
  if (!g) {
    g = session_TakeGuard(now);
    *g = LoginGuard{};
    g->Used = true;
    g->Kind = kind;
    snprintf(g->Address, sizeof g->Address, "%s", address);
    snprintf(g->Name, sizeof g->Name, "%s", name);
  }
  if (g->Failures == 0 || now - g->FirstFailureMs >= session_GuardWindowMs) {
    g->Failures = 0;
    g->FirstFailureMs = now;
  }
  if (++g->Failures < (kind == GuardKind::Address ? session_GuardAddressFailures : session_GuardFailures)) return;
  g->Failures = 0;
  g->LockedUntilMs = now + session_GuardLockMs;
  const long long seconds = session_GuardLockMs / 1000;
  if (kind == GuardKind::Name)
    TVLOG_WARN("Too many failed logins of %s from %s, its logins from there are refused for %lld s.", name, address,
               seconds);
  else if (kind == GuardKind::ApiKey)
    TVLOG_WARN("Too many failed API keys of %s from %s, they are refused from there for %lld s.", name, address,
               seconds);
  else
    TVLOG_WARN("Too many failed logins from %s, its logins are refused for %lld s.", address, seconds);
}

void session_NoteFailure(GuardKind kind, const char* address, const char* name, int64_t now) {
  session_CountFailure(kind, address, name, now);
  session_CountFailure(GuardKind::Address, address, "", now);
}

// A success ends the count of that name (or key's user) from that address, nothing else.
void session_NoteSuccess(GuardKind kind, const char* address, const char* name) {
  if (LoginGuard* g = session_FindGuard(kind, address, name)) g->Used = false;
}

// The login itself, under the slot table's lock: fills the reply and gives its status; on success
// the user and the offered password for what follows the login.
uint32_t session_Login(uint8_t* request, uint32_t bodyLength, uint32_t type, int* userOut, char* passwordOut) {
  SessionGuard guard;
  session_InitOnce();
  PBAccess_ClearSystemMode();
  memset(session_LoginReply, 0, sizeof session_LoginReply);
  PBInterfHeader h{};
  if (!session_LoginsEnabled || type != 3 || bodyLength <= LOGIN_BROWSER_OFFSET - 1 || !session_Header(request, &h))
    return 401;
  const uint8_t* body = request + PBINTERF_HEADER_SIZE;
  char name[USER_NAME_SIZE], address[SESSION_ADDRESS_SIZE];
  char* password = passwordOut;
  session_CopyField(name, sizeof name, body + LOGIN_NAME_OFFSET, USER_NAME_SIZE);
  session_CopyField(password, USER_NAME_SIZE, body + LOGIN_PASSWORD_OFFSET, USER_NAME_SIZE);
  session_CopyField(address, sizeof address, body + LOGIN_ADDRESS_OFFSET, SESSION_ADDRESS_SIZE);
  const int64_t now = session_NowMs();
  if (session_GuardRefuses(GuardKind::Name, address, name, now)) {
    TVLOG_WARN("Login from %s refused: too many failed logins.", address);
    return 401;
  }

  int user = -1;
  for (int i = 1; i <= USER_MAX && user < 0; i++) {
    const User* u = User_Get(i);
    if (!u || strcmp(u->Name, name) != 0) continue;
    if (PasswordHash_Verify(password, u->PassHash)) {
      TVLOG_INFO("User %i logged in.", i);
      user = i;
    } else {
      TVLOG_INFO("Failed login attempt for user %i.", i);
      break;
    }
  }
  if (user < 0 && User_IndexByName(name) < 0) TVLOG_INFO("Failed login attempt.");
  const User* u = user < 0 ? nullptr : User_Get(user);
  int slot = u ? session_CreateSID(user, u->Permission) : -1;
  if (user < 0) {
    TVLOG_ERROR("IP for failed login %s", address);
    session_NoteFailure(GuardKind::Name, address, name, now);
  } else {
    session_NoteSuccess(GuardKind::Name, address, name);
  }
  if (slot < 0) return 401;
  SessionSlot& s = session_Slots[slot];
  session_FillFromBody(s, body, bodyLength, nullptr);
  memcpy(session_LoginReply, s.SessionId, SESSION_ID_LENGTH);
  SockUtil_PutLE32(session_LoginReply + 36, static_cast<uint32_t>(u->Permission));
  SockUtil_PutLE32(session_LoginReply + 40, static_cast<uint32_t>(u->CanAckAlarm));
  SockUtil_PutLE32(session_LoginReply + 44, static_cast<uint32_t>(u->LimitView));
  *userOut = user;
  return 200;
}

// Ahead of a login: the verdict on the password, or for a digest of the old form the salted
// digest that replaces it. Logins the motor will refuse anyway (disabled, a locked-out address)
// cost nothing here.
void session_PrepareLogin(const uint8_t* request, uint32_t bodyLength) {
  if (bodyLength <= LOGIN_BROWSER_OFFSET - 1) return;
  const uint8_t* body = request + PBINTERF_HEADER_SIZE;
  char name[USER_NAME_SIZE], password[USER_NAME_SIZE], address[SESSION_ADDRESS_SIZE];
  session_CopyField(name, sizeof name, body + LOGIN_NAME_OFFSET, USER_NAME_SIZE);
  session_CopyField(password, sizeof password, body + LOGIN_PASSWORD_OFFSET, USER_NAME_SIZE);
  session_CopyField(address, sizeof address, body + LOGIN_ADDRESS_OFFSET, SESSION_ADDRESS_SIZE);
  bool refused;
  {
    SessionGuard guard;
    session_InitOnce();
    refused = !session_LoginsEnabled || session_GuardRefuses(GuardKind::Name, address, name, session_NowMs());
  }
  // Every login that gets this far costs one slow digest, whatever its name and password: the
  // answer time must not tell an unknown name, a wrong password, or an account still on its
  // factory digest (a quick one) from the rest.
  char stored[USER_DIGEST_SIZE];
  if (refused) {
    // nothing to prepare
  } else if (!User_CopyPassHashByName(name, stored)) {
    PasswordHash_Decoy(password);
  } else if (!PasswordHash_IsLegacy(stored)) {
    PasswordHash_PrepareVerify(password, stored);
  } else if (PasswordHash_Verify(password, stored) && !User_IsFactoryDigest(name, stored)) {
    PasswordHash_Prepare(password);
  } else {
    PasswordHash_Decoy(password);
  }
  OPENSSL_cleanse(password, sizeof password);
}

// The most passwords one write request gets prepared; the motor works out any further ones itself.
constexpr int session_PrepareMax = 8;

// Ahead of a write of a live session: a salted digest for every "Pass" value.
void session_PrepareWrite(const uint8_t* request, uint32_t bodyLength, uint32_t type) {
  PBInterfHeader h{};
  {
    SessionGuard guard;
    session_InitOnce();
    if (!session_Header(request, &h) || session_MatchingSlot(h.credential) < 0) return;
  }
  const uint32_t headerSize = static_cast<uint32_t>(PBInterf_HeaderSize(type));
  if (bodyLength > PBINTERF_REQUEST_MAX - headerSize) return;
  PasswordScan_Find(reinterpret_cast<const char*>(request + headerSize), bodyLength, session_PrepareMax, 4,
                    USER_NAME_SIZE - 1, [](const char* value, size_t length, void*) {
                      char password[USER_NAME_SIZE];
                      memcpy(password, value, length);
                      password[length] = '\0';
                      PasswordHash_Prepare(password);
                      OPENSSL_cleanse(password, sizeof password);
                    }, nullptr);
}

}  // namespace

int User_LoginRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  char password[USER_NAME_SIZE] = "";
  int user = -1;
  const uint32_t status = session_Login(request, bodyLength, type, &user, password);
  // A digest of the old form gives way to a salted one now that the password is known to be
  // right; outside the slot table's lock, since it writes the database.
  if (status == 200) User_UpgradePassHash(user, password);
  OPENSSL_cleanse(password, sizeof password);
  session_Deps.reply(reinterpret_cast<const char*>(session_LoginReply), LOGIN_REPLY_SIZE, status);
  return status == 200 ? 0 : -1;
}

void Session_PrepareRequest(const uint8_t* request, uint32_t bodyLength, uint32_t type) {
  if (!request) return;
  if (type == 3) session_PrepareLogin(request, bodyLength);
  if (type == 6 || type == PBINTERF_TYPE_AL + 6) session_PrepareWrite(request, bodyLength, type);
}

int User_ServiceLoginRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  SessionGuard guard;
  session_InitOnce();
  PBAccess_ClearSystemMode();
  PBInterfHeader h{};
  char address[SESSION_ADDRESS_SIZE] = "";
  bool ok = session_LoginsEnabled && type == 12 && bodyLength > LOGIN_BROWSER_OFFSET - 1 && session_Header(request, &h);
  if (ok) session_CopyField(address, sizeof address, request + PBINTERF_HEADER_SIZE + LOGIN_ADDRESS_OFFSET,
                            SESSION_ADDRESS_SIZE);
  ok = ok && strcmp(address, session_Loopback) == 0 && session_PeerIsOwnUser();
  int slot = ok ? session_CreateSID(USER_INTERNAL_SERVICE, static_cast<int32_t>(PB_ACCESS_SYSTEM)) : -1;
  if (slot < 0) {
    session_ReplyEmpty(401);
    return -1;
  }
  session_FillFromBody(session_Slots[slot], request + PBINTERF_HEADER_SIZE, bodyLength, "def");
  memcpy(session_ServiceReply, session_Slots[slot].SessionId, sizeof session_ServiceReply);
  session_Deps.reply(session_ServiceReply, sizeof session_ServiceReply, 200);
  return 0;
}

int User_SessionRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  SessionGuard guard;
  session_InitOnce();
  PBAccess_ClearSystemMode();
  PBInterfHeader h{};
  if (!session_Header(request, &h) || bodyLength != 0) {
    session_ReplyEmpty(401);
    return -1;
  }
  int slot = session_MatchingSlot(h.credential);
  switch (type) {
    case 4:  // logout
      if (slot < 0) break;
      session_Invalidate(slot);
      session_ReplyEmpty(200);
      return 0;
    case 5:  // session check of the authentication module
      if (slot < 0 || strcmp(session_Slots[slot].Address, h.clientAddress) != 0) break;
      if (session_TimedOut(session_Slots[slot])) {
        session_Invalidate(slot);
        break;
      }
      session_Slots[slot].LastAccess = session_Clock;
      // The answer carries the session's level: the web server keeps the backups from sessions
      // below the level that makes them.
      SockUtil_PutLE32(session_CheckReply, static_cast<uint32_t>(std::max(session_Level(session_Slots[slot]), 0)));
      session_Deps.reply(reinterpret_cast<const char*>(session_CheckReply), sizeof session_CheckReply, 200);
      return 0;
    case 14: {  // session info for the companion tunnel
      if (slot < 0 || strcmp(h.clientAddress, session_Loopback) != 0 || !session_PeerIsOwnUser()) break;
      const SessionSlot& s = session_Slots[slot];
      const int32_t permission = session_Level(s);
      if (permission < 0) break;
      memset(session_InfoReply, 0, sizeof session_InfoReply);
      SockUtil_PutLE32(session_InfoReply, static_cast<uint32_t>(permission));
      snprintf(reinterpret_cast<char*>(session_InfoReply) + 4, SESSION_LANGUAGE_SIZE, "%s", s.Language);
      session_Deps.reply(reinterpret_cast<const char*>(session_InfoReply), sizeof session_InfoReply, 200);
      return 0;
    }
    default:
      break;
  }
  session_ReplyEmpty(401);
  return -1;
}

int User_SetRequestContextFromSID(const uint8_t* request) {
  SessionGuard guard;
  session_InitOnce();
  // Whatever the previous request was, this one starts without system mode.
  PBAccess_ClearSystemMode();
  PBInterfHeader h{};
  if (!session_Header(request, &h)) return -1;
  const PBInterfHeader* header = &h;
  const char* credential = h.credential;
  for (int i = 0; i < SESSION_SLOTS; i++) {
    SessionSlot& s = session_Slots[i];
    if (!s.SessionId[0] || !Password_SecretEquals(s.SessionId, credential)) continue;
    if (s.User == USER_INTERNAL_SERVICE) {
      s.LastAccess = session_Clock;
      unsigned level = header->type >= PBINTERF_TYPE_AL ? header->accessLevel : PB_ACCESS_SYSTEM;
      PBAccess_SetContext(level, i, s.Language, "internal_service");
      // Forwarded requests (types from 128 on) carry someone else's level; threads of this
      // program never need the secrets. What is left is a service program of our own user.
      pid_t pid = 0;
      uid_t uid = static_cast<uid_t>(-1);
      PBAccess_SetLocalService(header->type < PBINTERF_TYPE_AL && session_Deps.peer(&pid, &uid) == 0 &&
                               uid == geteuid() && pid != getpid());
      return 0;
    }
    // A browser session belongs to the address that logged in, as for the session check: an id
    // that leaked is of no use from anywhere else.
    if (strcmp(s.Address, h.clientAddress) != 0) return -1;
    const User* u = User_Get(s.User);
    if (!u) return -1;
    PBAccess_SetContext(static_cast<unsigned>(u->Permission), i, s.Language, u->Name);
    return 0;
  }
  return -1;
}

int User_SlotFromKey(const char* key) {
  if (!key || key[0] < 'A' || key[0] > 'P' || key[1] < 'a' || key[1] > 'p') return -1;
  return (key[0] - 'A') | ((key[1] - 'a') << 4);
}

int User_CheckApiKey(const char* key, const char* address) {
  SessionGuard guard;
  session_InitOnce();
  PBAccess_ClearSystemMode();
  if (!session_LoginsEnabled || !key) return 0;
  // Keys are counted by the user their first two characters name, as logins by their name.
  char from[SESSION_ADDRESS_SIZE], named[3];
  session_CopyField(from, sizeof from, reinterpret_cast<const uint8_t*>(address ? address : ""), SESSION_ADDRESS_SIZE);
  session_CopyField(named, sizeof named, reinterpret_cast<const uint8_t*>(key), 2);
  const int64_t now = session_NowMs();
  if (session_GuardRefuses(GuardKind::ApiKey, from, named, now)) {
    TVLOG_WARN("API key from %s refused: too many failed keys.", from);
    return 0;
  }
  const User* u = strlen(key) == SESSION_ID_LENGTH ? User_Get(User_SlotFromKey(key)) : nullptr;
  char digest[USER_DIGEST_SIZE];
  if (!u || !u->ApiKey[0] || !User_HashApiKey(key, digest) || !Password_SecretEquals(u->ApiKey, digest)) {
    session_NoteFailure(GuardKind::ApiKey, from, named, now);
    return 0;
  }
  session_NoteSuccess(GuardKind::ApiKey, from, named);
  PBAccess_SetContext(static_cast<unsigned>(u->Permission), PB_ACCESS_APIKEY_SLOT, "sv", u->Name);
  return 1;
}

void User_SetSessionClock(uint64_t seconds) {
  SessionGuard guard;
  session_Clock = static_cast<int64_t>(seconds);
}

void User_ExpireSessions() {
  SessionGuard guard;
  session_InitOnce();
  for (int i = 0; i < SESSION_SLOTS; i++)
    if (session_Slots[i].User != SESSION_FREE && session_TimedOut(session_Slots[i])) session_Invalidate(i);
}

void User_EnableLogin() { session_LoginsEnabled = 1; }

void User_EndSessionsExcept(int slot) {
  SessionGuard guard;
  session_InitOnce();
  for (int i = 0; i < SESSION_SLOTS; i++)
    if (i != slot && session_Slots[i].User >= 0) session_Invalidate(i);
}

void User_GetRequestIP(char* out) {
  if (!out) return;
  SessionGuard guard;
  int slot = PBAccess_GetSessionSlot();
  snprintf(out, SESSION_ADDRESS_SIZE, "%s", slot >= 0 && slot <= SESSION_SLOTS ? session_Slots[slot].Address : "");
}

void User_SetRequestIP(const char* text) {
  if (!text || strlen(text) > SESSION_ADDRESS_SIZE) return;
  SessionGuard guard;
  int slot = PBAccess_GetSessionSlot();
  if (slot < 0 || slot > SESSION_SLOTS) return;
  session_CopyField(session_Slots[slot].Address, SESSION_ADDRESS_SIZE, reinterpret_cast<const uint8_t*>(text),
                    SESSION_ADDRESS_SIZE);
}

int User_IsOwnRow(int userIndex) { return userIndex >= 1 && Session_UserOfSlot(PBAccess_GetSessionSlot()) == userIndex; }

int Session_UserOfSlot(int slot) {
  SessionGuard guard;
  session_InitOnce();
  return slot >= 0 && slot < SESSION_SLOTS ? session_Slots[slot].User : SESSION_FREE;
}

int Session_IsLoggedIn(int userIndex) {
  SessionGuard guard;
  session_InitOnce();
  for (int i = 0; i < SESSION_SLOTS; i++)
    if (session_Slots[i].User == userIndex) return 1;
  return 0;
}

int Session_PrintSessions(int userIndex, char* out, int size) {
  if (!out || size < 3) return 0;
  SessionGuard guard;
  session_InitOnce();
  int me = PBAccess_GetSessionSlot();
  int n = snprintf(out, static_cast<size_t>(size), "[");
  const char* sep = "";
  for (int i = 0; i < SESSION_SLOTS && n < session_PrintLimit; i++) {
    const SessionSlot& s = session_Slots[i];
    if (s.User != userIndex) continue;
    char address[2 * SESSION_ADDRESS_SIZE], browser[2 * SESSION_BROWSER_MAX + 1];
    String_EscapeJson(address, s.Address, sizeof address, SESSION_ADDRESS_SIZE);
    String_EscapeJson(browser, s.Browser ? s.Browser : "", sizeof browser, SESSION_BROWSER_MAX);
    int w = snprintf(out + n, static_cast<size_t>(size - n),
                     "%s{\"IPNumber\":\"%s\", \"TimeStamp\":\"%d\", \"BrowserVersion\":\"%s\", \"Me\":\"%s\", "
                     "\"SS\":\"%d\"}",
                     sep, address, static_cast<int32_t>(s.LastAccess), browser, i == me ? "1" : "0",
                     session_ServiceCount);
    if (w < 0 || w >= size - n - 1) break;  // keep room for the closing bracket
    n += w;
    sep = " ,";
  }
  n += snprintf(out + n, static_cast<size_t>(size - n), "]");
  return n;
}

void Session_EndUserSessions(int userIndex) {
  SessionGuard guard;
  session_InitOnce();
  for (int i = 0; i < SESSION_SLOTS; i++)
    if (session_Slots[i].User == userIndex) session_Invalidate(i);
}

void Session_EndUserSessionsExcept(int userIndex, int slot) {
  SessionGuard guard;
  session_InitOnce();
  for (int i = 0; i < SESSION_SLOTS; i++)
    if (i != slot && session_Slots[i].User == userIndex) session_Invalidate(i);
}

void Session_EndAllUserSessions() {
  SessionGuard guard;
  session_InitOnce();
  for (int i = 0; i < SESSION_SLOTS; i++)
    if (session_Slots[i].User >= 0) session_Invalidate(i);
}

void Session_Reset() {
  SessionGuard guard;
  for (auto& s : session_Slots) {
    free(s.Browser);
    s = SessionSlot{};
    s.User = SESSION_FREE;
  }
  for (auto& g : session_Guards) g = LoginGuard{};
  session_Initialised = true;
  session_ServiceCount = 0;
  session_LoginsEnabled = 0;
  session_Clock = 0;
}

void Session_SetDeps(const SessionDeps* deps) { session_Deps = Deps_Merge(deps, session_RealDeps); }
