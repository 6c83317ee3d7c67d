#include "PBInterf.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Deps.h"
#include "EventGroup.h"
#include "Log.h"
#include "RootPath.h"
#include "SockUtil.h"
#include "SpinWait.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"

namespace {
constexpr int pbInterfBacklog = 64;
constexpr mode_t pbInterfSocketMode = 0660;  // owner and the web server's group only
constexpr int pbInterfWaitSeconds = 10;
constexpr int pbInterfIdleSeconds = 300;
constexpr int pbInterfWatchdogSeconds = 240;
constexpr int pbInterfMaxConnections = 64;  // open connections beyond this drop the oldest
// The longest legitimate request (a large read the web bridge waits 180 s for) fits; the bound
// stays below the watchdog's 240 s, so the thread is back to kick it before it acts.
constexpr int pbInterfReplyWaitMs = 200000;
constexpr int pbInterfLateReplyPollMs = 200;
constexpr int pbInterfEventPriority = 100;
// How long the thread looks for the motor's reply before it goes to sleep on it. The motor takes a
// request in its waits and answers a small one within some tens of microseconds; a sleep and a wake
// cost more than that on both threads (SpinWait.h).
constexpr int64_t pbInterfReplySpinNs = 200000;
// While requests keep coming, the next client is accepted straight after a reply without a poll;
// after this many in a row one poll round reads the clients that are still sending and drops the
// late ones. When nobody was waiting, this many replies go by before the next try, so that a lone
// client that is not back yet costs no extra call.
constexpr int pbInterfDirectAccepts = 16;
constexpr const char* pbInterfStatusPath = "/usr/local/www/default/status/PBStatus.json";
// The answer to a request longer than the buffer: the socket's usual failure status with its error
// object (NUL counted), so that no client takes the refusal for an empty success.
constexpr char pbInterfTooLong[] = "{\"ERRORMSG\" : \"Request too long!\"}";
// What a refused client has sent already is read away before the connection closes, up to this
// much and without waiting, so that its reset does not come before the refusal on the client side.
constexpr size_t pbInterfDrainMax = 256 * 1024;

// Shared by the socket thread and the application motor. The request buffer is written by the
// socket thread before the request event and read by the motor until it sets the reply; the reply
// fields are written by the motor before the reply event and read by the socket thread after it.
// The event hand-over orders every access, so nothing here takes a lock.
struct PBInterfState {
  int listenSocket = -1;
  uint8_t* requestBuffer = nullptr;  // PBINTERF_REQUEST_MAX + 1, the last byte always 0
  uint8_t replyHeader[PBINTERF_HEADER_SIZE] = {};
  const char* replyBody = nullptr;
  uint8_t refusal[PBINTERF_HEADER_SIZE] = {};  // a request without the magic
  uint8_t tooLong[PBINTERF_HEADER_SIZE] = {};  // a request longer than the buffer, with pbInterfTooLong
  int requestEvent = -1;
  int failureEvent = -1;
  int group = -1;
  int replyEvent = -1;
  int stopEvent = -1;
  std::atomic<int> StopThread{0};
  pthread_t thread{};
  bool threadStarted = false;
  pid_t peerPid = 0;
  uid_t peerUid = static_cast<uid_t>(-1);
  bool peerKnown = false;
  std::atomic<int> receiveTimeoutMs{5000};
  std::atomic<int> replyWaitMs{pbInterfReplyWaitMs};
  bool awaitingLateReply = false;  // socket thread only: a request got 408, its reply is still owed
  std::atomic<void (*)(const uint8_t*, uint32_t, uint32_t)> prepare{nullptr};
};
PBInterfState pb;

constexpr PBInterfDeps pbInterfRealDeps{EventGroup_PostEvent};
PBInterfDeps pbInterfDeps = pbInterfRealDeps;

int pbInterf_StopCallback(void*) {
  pb.StopThread = 1;
  return 0;
}

// One client connection while its request arrives. Requests are read from every open connection
// as their bytes come, so that a silent client holds nobody but itself; complete requests are
// handed to the application motor one at a time, in the order they were completed.
struct pbInterfConn {
  int fd = -1;
  uint8_t* buffer = nullptr;  // PBINTERF_REQUEST_MAX bytes
  size_t fill = 0;
  size_t want = PBINTERF_HEADER_SIZE;  // the whole request once its header is judged
  bool headerJudged = false;
  bool complete = false;
  uint64_t acceptOrder = 0;
  uint64_t completeOrder = 0;
  long long deadlineMs = 0;  // an incomplete request is dropped then
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
};

// Owned by the socket thread alone.
struct pbInterfConns {
  pbInterfConn slot[pbInterfMaxConnections];
  uint64_t accepted = 0;
  uint64_t completed = 0;
};

long long pbInterf_NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sends a reply header and its body (which may be empty) in one call. The first try does not
// block, and a reply that fits the socket buffer (nearly all of them) goes out with that one call;
// only a longer one waits for the client to read, each send bounded by the send time-out then, so
// that a client that stops reading cannot hold the thread. 0, or -1 with errno set.
int pbInterf_Send(int fd, const uint8_t* header, size_t headerLength, const char* body, size_t bodyLength) {
  iovec part[2] = {{const_cast<uint8_t*>(header), headerLength}, {const_cast<char*>(body), body ? bodyLength : 0}};
  msghdr msg{};
  msg.msg_iov = part;
  msg.msg_iovlen = 2;
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN || !(flags & MSG_DONTWAIT)) return -1;
      n = 0;
    }
    size_t sent = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && sent >= msg.msg_iov[0].iov_len) {
      sent -= msg.msg_iov[0].iov_len;
      msg.msg_iov++;
      msg.msg_iovlen--;
    }
    if (msg.msg_iovlen == 0) return 0;
    msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + sent;
    msg.msg_iov[0].iov_len -= sent;
    if (flags & MSG_DONTWAIT) {
      SockUtil_SetSendTimeout(fd, pb.receiveTimeoutMs);
      flags = MSG_NOSIGNAL;
    }
  }
}

void pbInterf_Close(pbInterfConn& c) {
  if (c.fd >= 0) close(c.fd);
  free(c.buffer);
  c = pbInterfConn{};
}

// Answers a refused request and closes its connection; nothing more of it is handed on. A request
// that announced more than the buffer takes gets 400 with its error object; anything else (no
// magic, no peer credentials) the bare refusal header. announced: the bytes the client said it
// would still send, which are read away as far as they are here already.
void pbInterf_Refuse(pbInterfConn& c, bool tooLong = false, uint64_t announced = 0) {
  int rc = tooLong ? pbInterf_Send(c.fd, pb.tooLong, sizeof pb.tooLong, pbInterfTooLong, sizeof pbInterfTooLong)
                   : pbInterf_Send(c.fd, pb.refusal, sizeof pb.refusal, nullptr, 0);
  if (rc < 0) TVLOG_ERROR("send error %d - %s\n", errno, strerror(errno));
  uint64_t left = std::min<uint64_t>(announced, pbInterfDrainMax);
  while (rc == 0 && c.buffer && left > 0) {
    ssize_t n = recv(c.fd, c.buffer, static_cast<size_t>(std::min<uint64_t>(left, PBINTERF_REQUEST_MAX)), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= std::min<uint64_t>(left, static_cast<uint64_t>(n));
  }
  pbInterf_Close(c);
}

// Takes what the client has sent so far and judges the request as soon as its header is in: a
// wrong magic or a length beyond the buffer is refused without reading further. Whatever has
// arrived is taken in one call (a client sends header and body together), never more than the
// buffer holds.
void pbInterf_Read(pbInterfConns& all, pbInterfConn& c) {
  ssize_t n = recv(c.fd, c.buffer + c.fill, PBINTERF_REQUEST_MAX - c.fill, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    int err = n == 0 ? ECONNRESET : errno;
    TVLOG_ERROR("recv error %d - %s", err, strerror(err));
    pbInterf_Close(c);
    return;
  }
  c.fill += static_cast<size_t>(n);
  if (!c.headerJudged) {
    if (c.fill < PBINTERF_HEADER_SIZE) return;
    if (SockUtil_GetLE32(c.buffer) != PBINTERF_MAGIC) {
      pbInterf_Refuse(c);
      return;
    }
    // The whole header is read before the length is judged, so that a refused client finds nothing
    // of its header left unread (which would reset its connection before it reads the refusal).
    size_t headerSize = static_cast<size_t>(PBInterf_HeaderSize(SockUtil_GetLE32(c.buffer + 8)));
    if (c.fill < headerSize) return;
    uint64_t total = static_cast<uint64_t>(SockUtil_GetLE32(c.buffer + 4)) + headerSize;
    if (total > PBINTERF_REQUEST_MAX) {
      pbInterf_Refuse(c, true, total - c.fill);
      return;
    }
    c.headerJudged = true;
    c.want = static_cast<size_t>(total);
  }
  if (c.fill < c.want) return;
  c.complete = true;
  c.completeOrder = ++all.completed;
}

// Accepts one client into a free slot; beyond the limit the oldest incomplete connection (or, when
// every one is complete, the oldest) makes room. 1 accepted, 0 nobody was waiting (the listening
// socket does not block; a client may also have gone before it was accepted), -1 when accepting
// failed.
int pbInterf_Accept(pbInterfConns& all, long long now) {
  int fd = accept4(pb.listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return 0;
    TVLOG_ERROR("Error in Accept. Sock = '%d', %d - %s ", pb.listenSocket, errno, strerror(errno));
    return -1;
  }
  pbInterfConn* room = nullptr;
  pbInterfConn* oldest = nullptr;
  for (pbInterfConn& c : all.slot) {
    if (c.fd < 0) {
      room = &c;
      break;
    }
    if (!oldest || (oldest->complete && !c.complete) ||
        (oldest->complete == c.complete && c.acceptOrder < oldest->acceptOrder))
      oldest = &c;
  }
  if (!room) {
    TVLOG_ERROR("Too many open connections, dropping the oldest");
    pbInterf_Close(*oldest);
    room = oldest;
  }
  pbInterfConn& c = *room;
  c.fd = fd;
  if (SockUtil_PeerCred(fd, &c.pid, &c.uid) != 0) {
    // Without the caller's identity the dispatcher could not check what it may do.
    TVLOG_ERROR("No peer credentials: %d - %s", errno, strerror(errno));
    pbInterf_Refuse(c);
    return 1;
  }
  c.buffer = static_cast<uint8_t*>(malloc(PBINTERF_REQUEST_MAX));
  if (!c.buffer) {
    TVLOG_ERROR("No memory for a request");
    pbInterf_Close(c);
    return 1;
  }
  c.acceptOrder = ++all.accepted;
  c.deadlineMs = now + pb.receiveTimeoutMs;
  // A client sends its request right after connecting, so it is usually here already: taking it
  // now spares a poll.
  pbInterf_Read(all, c);
  return 1;
}

void pbInterf_SendReply(int conn) {
  uint32_t length = SockUtil_GetLE32(pb.replyHeader + 4);
  size_t bodyLength = length > PBINTERF_HEADER_SIZE && pb.replyBody ? length - PBINTERF_HEADER_SIZE : 0;
  if (pbInterf_Send(conn, pb.replyHeader, PBINTERF_HEADER_SIZE, pb.replyBody, bodyLength) < 0)
    TVLOG_ERROR("send error %d - %s", errno, strerror(errno));
}

// Waits up to ms for the motor's reply. The reply event, the stop event, or -1 when none came.
int pbInterf_WaitReply(long long ms) {
  // Only the reply and the stop event are posted to this group, so any occurrence ends the look.
  SpinWait_Until([] { return EventGroup_PendingTotal(pb.group) > 0; }, pbInterfReplySpinNs);
  long long until = pbInterf_NowMs() + ms;
  for (;;) {
    long long left = until - pbInterf_NowMs();
    if (left < 0) left = 0;
    int ev = EventGroup_TimedWait(pb.group, static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000);
    if (ev == pb.replyEvent || ev == pb.stopEvent) return ev;
    if (ev < 0 && left == 0) return -1;
  }
}

// Hands one complete request to the motor and answers the client with the motor's reply, or with
// 408 when the reply does not come within the bound. Returns the stop event when the server is to
// end, else 0.
int pbInterf_HandOver(pbInterfConn& c, WatchDogEntry* wd) {
  size_t total = c.want;
  std::memcpy(pb.requestBuffer, c.buffer, total);
  std::memset(pb.requestBuffer + total, 0, PBINTERF_REQUEST_MAX + 1 - total);
  pb.peerPid = c.pid;
  pb.peerUid = c.uid;
  pb.peerKnown = true;
  if (auto prepare = pb.prepare.load())
    prepare(pb.requestBuffer, SockUtil_GetLE32(pb.requestBuffer + 4), SockUtil_GetLE32(pb.requestBuffer + 8));
  EventGroup_ClearEvent(pb.replyEvent);  // a reply set twice must not answer the next request
  WatchDog_Update(wd);
  pbInterfDeps.post(pb.requestEvent);
  int ev = pbInterf_WaitReply(pb.replyWaitMs);
  if (ev == pb.stopEvent) return ev;
  if (ev == pb.replyEvent) {
    pbInterf_SendReply(c.fd);
  } else {
    // The motor is still busy with it: the client is told, and no further request is handed over
    // until the late reply has come, so that two requests never share the request memory.
    TVLOG_ERROR("No reply to request type %u within %d ms", SockUtil_GetLE32(c.buffer + 8), pb.replyWaitMs.load());
    uint8_t header[PBINTERF_HEADER_SIZE];
    PBInterf_PutReplyHeader(PBINTERF_HEADER_SIZE, 408, header);
    if (pbInterf_Send(c.fd, header, sizeof header, nullptr, 0) < 0)
      TVLOG_ERROR("send error %d - %s", errno, strerror(errno));
    pb.awaitingLateReply = true;
  }
  pbInterf_Close(c);
  return 0;
}

void* PBInterf_ThreadFunc(void*) {
  TVLOG_INFO("PBInterf thread ID: %d", static_cast<int>(syscall(SYS_gettid)));
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Parameter bank interface will not be started...");
    return nullptr;
  }
  WatchDogEntry* wd =
      WatchDog_Register("pb_interface", pbInterfWatchdogSeconds, 0, pbInterf_StopCallback, nullptr, &stopped);
  if (!wd) {
    TVLOG_ERROR("Unable to register watchdog. Parameter bank interface will not be started...");
    sem_destroy(&stopped);
    return nullptr;
  }
  static pbInterfConns all;  // one server thread at a time
  pb.awaitingLateReply = false;
  long long lastClient = pbInterf_NowMs();
  pollfd fds[1 + pbInterfMaxConnections];
  pbInterfConn* polled[1 + pbInterfMaxConnections];
  bool served = false;   // a reply went out since the last poll or direct accept
  int directRun = 0;     // clients accepted without a poll since the last poll
  int directSkip = 0;    // replies to go by before the next direct accept
  for (;;) {
    if (pb.awaitingLateReply) {
      int ev = EventGroup_TimedWait(pb.group, 0, 0);
      if (ev == pb.stopEvent) break;
      if (ev == pb.replyEvent) pb.awaitingLateReply = false;
    }
    // The motor takes one request at a time: the one completed first goes next.
    pbInterfConn* next = nullptr;
    if (!pb.awaitingLateReply)
      for (pbInterfConn& c : all.slot)
        if (c.fd >= 0 && c.complete && (!next || c.completeOrder < next->completeOrder)) next = &c;
    if (next) {
      if (pbInterf_HandOver(*next, wd) == pb.stopEvent) break;
      lastClient = pbInterf_NowMs();
      served = true;
      if (directSkip > 0) directSkip--;
      continue;
    }
    // Behind a reply the next client is usually waiting already.
    if (served && directSkip == 0 && directRun < pbInterfDirectAccepts && !pb.awaitingLateReply && !pb.StopThread) {
      served = false;
      long long now = pbInterf_NowMs();
      int accepted = pbInterf_Accept(all, now);
      if (accepted == 1) {
        directRun++;
        lastClient = now;
        continue;
      }
      if (accepted == 0) directSkip = pbInterfDirectAccepts;
      // A failure is met again and reported by the poll round below.
    }
    served = false;
    directRun = 0;

    long long now = pbInterf_NowMs();
    long long waitMs = pbInterfWaitSeconds * 1000LL;
    // While the motor still owes a late reply, look for it often.
    if (pb.awaitingLateReply) waitMs = pbInterfLateReplyPollMs;
    int nfds = 0;
    fds[nfds] = {pb.listenSocket, POLLIN, 0};
    polled[nfds++] = nullptr;
    for (pbInterfConn& c : all.slot) {
      if (c.fd < 0 || c.complete) continue;
      fds[nfds] = {c.fd, POLLIN, 0};
      polled[nfds++] = &c;
      waitMs = std::min(waitMs, std::max(0LL, c.deadlineMs - now));
    }
    int ready = poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(waitMs));
    int err = errno;
    if (pb.StopThread) {
      TVLOG_DEBUG("StopThread <> 0. Exit thread.");
      break;
    }
    now = pbInterf_NowMs();
    bool anyOpen = false;
    for (const pbInterfConn& c : all.slot) anyOpen = anyOpen || c.fd >= 0;
    if (!anyOpen && !pb.awaitingLateReply && now - lastClient >= pbInterfIdleSeconds * 1000LL) {
      TVLOG_ERROR("No incoming requests for %d seconds. Sending Error signal", pbInterfIdleSeconds);
      pbInterfDeps.post(pb.failureEvent);
      break;
    }
    // A motor that never answers the request it owes is left to the watchdog.
    if (!pb.awaitingLateReply) WatchDog_Update(wd);
    if (ready < 0 && err != EINTR) {
      TVLOG_ERROR("Error in select. Return value '%d' with errno '%d': %s", ready, err, strerror(err));
      pbInterfDeps.post(pb.failureEvent);
      break;
    }
    if (ready > 0) {
      for (int i = 1; i < nfds; i++)
        if (fds[i].revents && polled[i]->fd >= 0) pbInterf_Read(all, *polled[i]);
      if (fds[0].revents & POLLIN) {
        lastClient = now;
        if (pbInterf_Accept(all, now) < 0) {
          pbInterfDeps.post(pb.failureEvent);
          break;
        }
      }
    }
    // A client that has not delivered its whole request in time is dropped.
    for (pbInterfConn& c : all.slot) {
      if (c.fd < 0 || c.complete || c.deadlineMs > now) continue;
      TVLOG_ERROR("recv error %d - %s", ETIMEDOUT, strerror(ETIMEDOUT));
      pbInterf_Close(c);
    }
  }
  for (pbInterfConn& c : all.slot) pbInterf_Close(c);
  sem_post(&stopped);
  WatchDog_UnRegister(&wd);
  return nullptr;
}
}  // namespace

int PBInterf_Init(int requestEvent, int failureEvent) {
  char path[128];
  if (RootPath_Map(PBINTERF_SOCKET_PATH, path, sizeof path) != 0) return -1;
  int fd = SockUtil_ListenUnix(path, pbInterfBacklog, pbInterfSocketMode);
  if (fd < 0) {
    TVLOG_ERROR("Could not create socket '%s': %d - %s", path, errno, strerror(errno));
    return -1;
  }
  // Clients are accepted without waiting whenever one may be there.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    TVLOG_ERROR("Could not set up socket '%s': %d - %s", path, errno, strerror(errno));
    close(fd);
    return -1;
  }
  pb.listenSocket = fd;
  pb.requestEvent = requestEvent;
  pb.failureEvent = failureEvent;
  pb.StopThread = 0;
  pb.group = EventGroup_Create();
  if (pb.group >= 0) {
    pb.replyEvent = EventGroup_AddEvent(pb.group, pbInterfEventPriority);
    pb.stopEvent = EventGroup_AddEvent(pb.group, pbInterfEventPriority);
  }
  pb.requestBuffer = static_cast<uint8_t*>(calloc(PBINTERF_REQUEST_MAX + 1, 1));
  if (pb.group < 0 || pb.replyEvent < 0 || pb.stopEvent < 0 || !pb.requestBuffer) {
    PBInterf_Shutdown();
    return -1;
  }
  PBInterf_PutReplyHeader(0, 0, pb.refusal);
  PBInterf_PutReplyHeader(PBINTERF_HEADER_SIZE + sizeof pbInterfTooLong, 400, pb.tooLong);
  PBInterf_PutReplyHeader(PBINTERF_HEADER_SIZE, 0, pb.replyHeader);
  return 0;
}

int PBInterf_StartThread(int priority) {
  int rc = Thread_Create(&pb.thread, priority, false, PBInterf_ThreadFunc, nullptr);
  pb.threadStarted = rc == 0;
  return rc;
}

uint8_t* PBInterf_GetRequest(uint32_t* bodyLength, uint32_t* requestType) {
  if (!pb.requestBuffer || SockUtil_GetLE32(pb.requestBuffer) != PBINTERF_MAGIC) return nullptr;
  if (bodyLength) *bodyLength = SockUtil_GetLE32(pb.requestBuffer + 4);
  if (requestType) *requestType = SockUtil_GetLE32(pb.requestBuffer + 8);
  return pb.requestBuffer;
}

int PBInterf_GetRequestPeer(pid_t* pid, uid_t* uid) {
  if (!pb.peerKnown) return -1;
  if (pid) *pid = pb.peerPid;
  if (uid) *uid = pb.peerUid;
  return 0;
}

void PBInterf_SetReply(const char* body, uint32_t bodyLength, uint32_t status) {
  pb.replyBody = body;
  PBInterf_PutReplyHeader(body ? bodyLength + PBINTERF_HEADER_SIZE : PBINTERF_HEADER_SIZE, status, pb.replyHeader);
  EventGroup_PostEvent(pb.replyEvent);
}

int PBInterf_Shutdown() {
  pb.StopThread = 1;
  if (pb.stopEvent >= 0) EventGroup_PostEvent(pb.stopEvent);
  // Shutting the listening socket down wakes a thread that waits for a client.
  if (pb.listenSocket >= 0) shutdown(pb.listenSocket, SHUT_RDWR);
  if (pb.threadStarted) pthread_join(pb.thread, nullptr);
  pb.threadStarted = false;
  if (pb.listenSocket >= 0) close(pb.listenSocket);
  pb.listenSocket = -1;
  if (pb.replyEvent >= 0) EventGroup_RemoveEvent(pb.replyEvent);
  if (pb.stopEvent >= 0) EventGroup_RemoveEvent(pb.stopEvent);
  if (pb.group >= 0) EventGroup_Destroy(pb.group);
  pb.replyEvent = pb.stopEvent = pb.group = -1;
  free(pb.requestBuffer);
  pb.requestBuffer = nullptr;
  pb.peerKnown = false;
  return 0;
}

void PBInterf_PrintStat() {
  std::string path = RootPath_Str(pbInterfStatusPath);
  std::string tmp = path + "_tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) {
    TVLOG_ERROR("Could not print status information to '%s'\n", path.c_str());
    return;
  }
  char stamp[128];
  if (!TimeUtil_FormatStampNow(stamp, sizeof stamp)) {
    TVLOG_ERROR("Could not get current time\n");
    stamp[0] = '\0';
  }
  fprintf(f, "{\"PBStatus\": {\"StartTime\": \"%s\"}}", stamp);
  fflush(f);
  bool ok = !ferror(f);
  fclose(f);
  if (!ok || chmod(tmp.c_str(), 0644) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    TVLOG_ERROR("Could not print status information to '%s'\n", path.c_str());
    unlink(tmp.c_str());
  }
}

void PBInterf_SetPrepare(void (*prepare)(const uint8_t*, uint32_t, uint32_t)) { pb.prepare = prepare; }

void PBInterf_SetReceiveTimeout(int ms) { pb.receiveTimeoutMs = ms > 0 ? ms : 1; }

void PBInterf_SetReplyTimeout(int ms) { pb.replyWaitMs = ms > 0 ? ms : 1; }

void PBInterf_SetDeps(const PBInterfDeps* deps) { pbInterfDeps = Deps_Merge(deps, pbInterfRealDeps); }
