#include "CgiInterfServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "SockUtil.h"

namespace {
constexpr int cgiInterfBacklog = 64;
constexpr mode_t cgiInterfSocketMode = 0660;
std::atomic<int> cgiInterfDefaultLimitMs{CGIINTERF_DEFAULT_READ_LIMIT_MS};

// Serves one accepted connection; returns the result of the call.
int cgiInterfServe(CgiInterf* s, int conn) {
  // The limit is copied per request: every read consumes it, and the configured value must not
  // shrink from one client to the next. Sends get the same bound so that a client that stops
  // reading cannot hold the thread either.
  // Without a limit of the owner's the default applies: a client that connects and stays silent
  // must never hold the thread.
  timeval limitCopy{};
  if (s->readTimeLimit) {
    limitCopy = *s->readTimeLimit;
  } else {
    int ms = cgiInterfDefaultLimitMs;
    limitCopy = {ms / 1000, (ms % 1000) * 1000};
  }
  timeval* limit = &limitCopy;
  SockUtil_SetSendTimeout(conn, static_cast<int>(limitCopy.tv_sec * 1000 + limitCopy.tv_usec / 1000));
  uint8_t raw[CGIINTERF_HEADER_SIZE];
  if (CgiInterf_ReadBytes(conn, raw, CGIINTERF_HEADER_SIZE, limit) != CGIINTERF_HEADER_SIZE) return -2;
  CgiInterfHeader h;
  CgiInterf_GetHeader(raw, &h);
  if (h.length > s->requestCapacity) return -3;
  if (h.length == 0) return -4;
  if (CgiInterf_ReadBytes(conn, s->requestBuffer, static_cast<int>(h.length), limit) != static_cast<int>(h.length))
    return -4;
  s->requestHandler(s->requestBuffer, h.length);

  h.more = 0;
  do {
    s->replyProducer(h.capacity, &h.more);
    h.length = s->chunkLength > 0 ? static_cast<uint32_t>(s->chunkLength) : 0;
    CgiInterf_PutHeader(&h, raw);
    ssize_t sent = SockUtil_SendAll(conn, raw, sizeof raw);
    if (sent != CGIINTERF_HEADER_SIZE) {
      printf("CgiInterf_HandleRequestOrReturn send returned %d errno = %d \n", static_cast<int>(sent), errno);
      return -5;
    }
    if (h.length == 0) return 0;  // an empty chunk ends the answer whatever the flag says
    if (SockUtil_SendAll(conn, s->chunkData, h.length) < 0) return -6;
    h.capacity = h.capacity >= h.length ? h.capacity - h.length : 0;
  } while (h.more != 0);
  return 0;
}
}  // namespace

int CgiInterf_Init(CgiInterf* s) {
  int fd = SockUtil_ListenUnix(s->socketPath, cgiInterfBacklog, cgiInterfSocketMode);
  s->listenSocket = fd < 0 ? -1 : fd;
  return fd < 0 ? fd : 0;
}

int CgiInterf_HandleRequestOrReturn(CgiInterf* s) {
  timeval wait = s->acceptWait;
  int ready = SockUtil_WaitReadable(s->listenSocket, &wait);
  if (ready == 0) return 0;
  int rc = -1;
  int conn = -1;
  if (ready == 1) conn = accept4(s->listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) {
    s->peerPid = 0;
    s->peerUid = static_cast<uid_t>(-1);
    SockUtil_PeerCred(conn, &s->peerPid, &s->peerUid);
    rc = cgiInterfServe(s, conn);
  }
  if (s->doneHandler) s->doneHandler(s);
  if (conn >= 0) close(conn);
  return rc;
}

void CgiInterf_SetDefaultReadLimit(int ms) { cgiInterfDefaultLimitMs = ms > 0 ? ms : 1; }

void CgiInterf_Destroy(CgiInterf* s) {
  if (s->requestBuffer) {
    free(s->requestBuffer);
    s->requestBuffer = nullptr;
  }
  if (s->chunkData) {
    free(s->chunkData);
    s->chunkData = nullptr;
  }
  if (s->listenSocket >= 0) close(s->listenSocket);
  s->listenSocket = -1;
}
