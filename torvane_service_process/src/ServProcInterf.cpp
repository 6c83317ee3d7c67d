// The service-process socket: one 8-byte request and one 24-byte answer per connection, served
// by the one-second loop one at a time. The socket file is open to the owner only, and a
// connection from a process of another user is closed unanswered: every command here either
// reports on or starts work that replaces the configuration.
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "Mutex.h"
#include "ServProc.h"

namespace {
int spListen = -1;
// Kept open after ServProcInterf_GetIncomming returns so ServProcInterf_SendAnswer can reply on
// it; only the next accept or ServProcInterf_CloseServerSocket closes it, so each answer must go
// out before the next request is taken.
int spConn = 0;  // 0: no connection
pthread_mutex_t spInterfLock;
// True only between a successful ServProcInterf_ConnectServerSocket and
// ServProcInterf_CloseServerSocket, which then unlocks spInterfLock; a failed connect has already
// unlocked it itself.
bool spLockHeld = false;

uint32_t spGet32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void spPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

// The code is the signed little-endian word at bytes 4 to 7; bytes 0 to 3 are not read. A null
// buffer or any other length gives 0, which ServProcInterf_ServeOne leaves unanswered.
int ServProcInterf_ParseRequest(const uint8_t* data, size_t length) {
  if (!data || length != SERVPROC_REQUEST_SIZE) return 0;
  return static_cast<int32_t>(spGet32(data + 4));
}

// Word 0 is the text length plus one for its terminator, or 0 for a null or empty text; word 1 is
// the status; the text, cut to 15 characters, starts at byte 8. For "1.2" word 0 is 4, bytes 8 to
// 10 hold the text and the byte after it stays zero from the memset.
void ServProcInterf_BuildAnswer(int status, const char* text, uint8_t out[SERVPROC_ANSWER_SIZE]) {
  memset(out, 0, SERVPROC_ANSWER_SIZE);
  size_t n = text ? strnlen(text, 15) : 0;
  spPut32(out, n ? static_cast<uint32_t>(n + 1) : 0);
  spPut32(out + 4, static_cast<uint32_t>(status));
  if (n) memcpy(out + 8, text, n);
}

int ServProcInterf_InitServer() { return Mutex_InitQuiet(&spInterfLock, 1) == 0 ? 1 : 0; }

int ServProcInterf_ConnectServerSocket() {
  pthread_mutex_lock(&spInterfLock);
  std::string path = SP_Path(SERVPROC_SOCKET_PATH);
  // A socket file left behind would make bind fail with the address already in use.
  unlink(path.c_str());
  // Every failure path closes the half-made socket and releases the lock taken above; only success
  // returns with the lock still held.
  auto fail = [](const char* message) {
    TVLOG_ERROR("%s", message);
    if (spListen >= 0) close(spListen);
    spListen = -1;
    pthread_mutex_unlock(&spInterfLock);
    return 0;
  };
  spListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (spListen < 0) return fail("Could not create socket\n");
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("Could not Bind socket\n");
  memcpy(addr.sun_path, path.c_str(), path.size());
  // Made for the owner only from the start: no moment in which others could connect.
  mode_t old = umask(077);
  int b = bind(spListen, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (b != 0 || chmod(path.c_str(), 0600) != 0) return fail("Could not Bind socket\n");
  if (listen(spListen, 5) != 0) return fail("Could not Listen on socket\n");
  spLockHeld = true;
  return 1;
}

// The timeout is 100 microseconds, so this is close to a non-blocking check; it gives 1 only when
// a connection waits to be accepted, and 0 without a listening socket.
int ServProcInterf_PeekIncomming() {
  if (spListen < 0) return 0;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(spListen, &set);
  struct timeval tv = {0, 100};
  int r = select(spListen + 1, &set, nullptr, nullptr, &tv);
  if (r < 0) {
    if (errno != EINTR) TVLOG_ERROR("Unknown error on socket. Error code: %d\n", errno);
    return 0;
  }
  return r > 0 && FD_ISSET(spListen, &set) ? 1 : 0;
}

int ServProcInterf_GetIncomming() {
  if (!ServProcInterf_PeekIncomming()) return 0;
  if (spConn > 0) close(spConn);
  spConn = 0;
  int c = accept4(spListen, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    TVLOG_ERROR("Could not accept on socket\n");
    return 0;
  }
  struct ucred cred;
  socklen_t len = sizeof cred;
  // A peer whose credentials cannot be read is refused as well; its uid is logged only when
  // getsockopt filled the whole struct, else -1.
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    TVLOG_WARN("Refused a request from a process of another user (uid %d)", len == sizeof cred ? int(cred.uid) : -1);
    close(c);
    return 0;
  }
  spConn = c;
  // The client sends its request right after connecting; a peer that sends nothing does not
  // hold up the loop for long.
  struct timeval tv = {1, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t buf[SERVPROC_REQUEST_SIZE];
  ssize_t n;
  // The whole request must arrive in one read: a short read, end of stream or the one-second
  // timeout all discard it with 0, and the connection stays in spConn unanswered until the next
  // accept.
  do n = recv(c, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  int code = n == static_cast<ssize_t>(sizeof buf) ? ServProcInterf_ParseRequest(buf, sizeof buf) : 0;
  if (n != static_cast<ssize_t>(sizeof buf)) {
    TVLOG_ERROR("Unknown request received on the socket. Discarding it...\n");
    return 0;
  }
  return code;
}

void ServProcInterf_SendAnswer(int status, const char* text) {
  if (spConn <= 0) {
    TVLOG_ERROR("Could not send any response to client\n");
    return;
  }
  uint8_t out[SERVPROC_ANSWER_SIZE];
  ServProcInterf_BuildAnswer(status, text, out);
  ssize_t n = send(spConn, out, sizeof out, MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(sizeof out)) TVLOG_ERROR("Could not send response back to client\n");
}

// Works after a failed or absent connect too: each descriptor is closed only if set, and the lock
// is released only when spLockHeld says it is held.
void ServProcInterf_CloseServerSocket() {
  if (spConn > 0) close(spConn);
  spConn = 0;
  if (spListen >= 0) close(spListen);
  spListen = -1;
  unlink(SP_Path(SERVPROC_SOCKET_PATH).c_str());
  if (spLockHeld) {
    spLockHeld = false;
    pthread_mutex_unlock(&spInterfLock);
  }
}

namespace {
struct SpActionRequest {
  int code;
  int action;
  const char* busyText;
  const char* acceptText;
};
constexpr SpActionRequest spActionRequests[] = {
    {3, SP_ACTION_UPGRADE, "Upgrade request from application received, but we are busy...\n",
     "Upgrade request from application\n"},
    {11, SP_ACTION_APP_BACKUP, "Make backup request from application received, but we are busy...",
     "Make backup request from application"},
    {12, SP_ACTION_APP_RESTORE, "Restore backup request from application received, but we are busy...",
     "Restore backup request from application"},
    {13, SP_ACTION_APP_LOAD, "Load request from application received, but we are busy...",
     "Load request from application"},
    {14, SP_ACTION_APP_DELETE, "Delete file request from application received, but we are busy...",
     "Delete file request from application"},
};
}  // namespace

// Codes 1, 2, 8, 9 and 10 only report: 1 answers status 0, 2 the version text, 8 and 10 whether an
// action is pending, 9 the stored result. Codes in the table queue an action; any other nonzero
// code gets status 2, and 0 gets no answer.
void ServProcInterf_ServeOne() {
  int code = ServProcInterf_GetIncomming();
  switch (code) {
    case 0: return;
    case 1: ServProcInterf_SendAnswer(0, nullptr); return;
    case 2: ServProcInterf_SendAnswer(0, SERVPROC_VERSION); return;
    case 8:
    case 10: ServProcInterf_SendAnswer(ServProc_IsBusy(), nullptr); return;
    case 9: ServProcInterf_SendAnswer(sp.result.load(), nullptr); return;
    default: break;
  }
  for (const SpActionRequest& r : spActionRequests) {
    if (r.code != code) continue;
    // Status 1 when an action is already pending, which stays untouched; status 0 once this one is
    // queued with the wake flag set.
    if (!ServProc_TryStartAction(r.action, 1)) {
      TVLOG_WARN("%s", r.busyText);
      ServProcInterf_SendAnswer(1, nullptr);
    } else {
      TVLOG_INFO("%s", r.acceptText);
      ServProcInterf_SendAnswer(0, nullptr);
    }
    return;
  }
  ServProcInterf_SendAnswer(2, nullptr);
}
