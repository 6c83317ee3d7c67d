/*
 * Client side of the service process's Unix stream socket, shared process-wide through one
 * descriptor and one lock. ServProcInterf_Init sets up the lock once.
 * ServProcInterf_ConnectClientSocket takes the lock and keeps it when the connect succeeds.
 * ServProcInterf_Request then sends one 8-byte little-endian request and waits, within a single
 * deadline, for the fixed 24-byte answer. ServProcInterf_Disconnect closes the descriptor and
 * releases the lock, so the three calls must run in that order on one thread.
 */
#include "ServProcClient.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Log.h"
#include "Mutex.h"
#include "RootPath.h"

namespace {
constexpr size_t servProcRequestSize = 8;   // 32-bit 0, 32-bit command
constexpr size_t servProcAnswerSize = 24;   // 32-bit text length with NUL, 32-bit status, 16 chars
constexpr size_t servProcTextSize = 16;

// -1 whenever no connection is open; Request and Disconnect both test for it.
int clientSocket = -1;
pthread_mutex_t clientLock;
// Read at the start of each request and applied to the whole answer, not to each read.
int answerTimeoutMs = 5000;

// Byte order is fixed whatever the host's: 0x01020304 is stored as 04 03 02 01.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t getLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Monotonic time, so a change of the wall clock cannot stretch or cut the answer deadline.
long long servProcNowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// send may take fewer bytes than asked, so it loops. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. A zero result counts as failure so the loop cannot spin.
bool servProcSendAll(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(clientSocket, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads until the whole answer is in, the peer closes, or the time-out passes; the byte count.
size_t servProcReadAnswer(uint8_t* buf) {
  size_t got = 0;
  // One deadline for the whole answer: with 5000 ms and a first chunk after 3000 ms, the next poll
  // waits at most 2000 ms.
  long long end = servProcNowMs() + answerTimeoutMs;
  while (got < servProcAnswerSize) {
    long long left = end - servProcNowMs();
    if (left <= 0) break;
    struct pollfd p = {clientSocket, POLLIN, 0};
    int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Asks only for the bytes still missing, so got never exceeds 24.
    ssize_t n = recv(clientSocket, buf + got, servProcAnswerSize - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}
}  // namespace

int ServProcInterf_Init() { return Mutex_InitQuiet(&clientLock, 1) == 0 ? 1 : 0; }

int ServProcInterf_ConnectClientSocket() {
  pthread_mutex_lock(&clientLock);
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  clientSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (clientSocket < 0) {
    TVLOG_ERROR("Could not create socket\n");
    pthread_mutex_unlock(&clientLock);
    return 0;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A failed mapping or connect closes the socket, puts it back to -1 and releases the lock. A
  // later Disconnect then finds -1 and does nothing.
  if (RootPath_Map("/tmp/serviceProcessSocket", addr.sun_path, sizeof addr.sun_path) != 0 ||
      connect(clientSocket, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    TVLOG_ERROR("Could not Connect socket\n");
    close(clientSocket);
    clientSocket = -1;
    pthread_mutex_unlock(&clientLock);
    return 0;
  }
  // The lock stays held here; only ServProcInterf_Disconnect releases it.
  return 1;
}

int ServProcInterf_Request(int command, char* text, int textSize) {
  // Cleared first, so every early return leaves an empty string.
  if (text && textSize > 0) text[0] = '\0';
  if (clientSocket < 0) return SERVPROC_NO_ANSWER;
  uint8_t req[servProcRequestSize];
  putLe32(req, 0);
  putLe32(req + 4, uint32_t(command));
  servProcSendAll(req, sizeof req);  // a failed write shows as the missing answer
  // A partial answer is no answer: its status or text could be cut anywhere.
  uint8_t ans[servProcAnswerSize];
  if (servProcReadAnswer(ans) < servProcAnswerSize) return SERVPROC_NO_ANSWER;
  uint32_t textLen = getLe32(ans);
  int status = int32_t(getLe32(ans + 4));
  if (text && textSize > 0 && textLen > 0) {
    const char* src = reinterpret_cast<const char*>(ans + 8);
    // textLen counts the NUL and is known to be above 0 here, so textLen - 1 cannot wrap. Example:
    // text "READY" with textLen 6 and textSize 4 gives min(5, 5, 3) = 3, which copies "REA".
    size_t n = std::min({strnlen(src, servProcTextSize - 1), size_t(textLen - 1), size_t(textSize - 1)});
    memcpy(text, src, n);
    text[n] = '\0';
  }
  return status;
}

// Only an open connection is closed and unlocked, so a second call does nothing.
void ServProcInterf_Disconnect() {
  if (clientSocket < 0) return;
  close(clientSocket);
  clientSocket = -1;
  pthread_mutex_unlock(&clientLock);
}

void ServProcInterf_SetAnswerTimeout(int ms) { answerTimeoutMs = ms; }
