#include "PBInterf.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "EventGroup.h"
#include "Log.h"
#include "RootPath.h"
#include "SockUtil.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"

namespace {
constexpr int pbInterfBacklog = 64;
constexpr mode_t pbInterfSocketMode = 0660;  // owner and the web server's group only
constexpr int pbInterfWaitSeconds = 10;
constexpr int pbInterfIdleSeconds = 300;
constexpr int pbInterfWatchdogSeconds = 240;
constexpr int pbInterfEventPriority = 100;
constexpr const char* pbInterfStatusPath = "/usr/local/www/default/status/PBStatus.json";

// Shared by the socket thread and the application motor. The request buffer is written by the
// socket thread before the request event and read by the motor until it sets the reply; the reply
// fields are written by the motor before the reply event and read by the socket thread after it.
// The event hand-over orders every access, so nothing here takes a lock.
struct PBInterfState {
  int listenSocket = -1;
  uint8_t* requestBuffer = nullptr;  // PBINTERF_REQUEST_MAX + 1, the last byte always 0
  uint8_t replyHeader[PBINTERF_HEADER_SIZE] = {};
  const char* replyBody = nullptr;
  uint8_t refusal[PBINTERF_HEADER_SIZE] = {};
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
};
PBInterfState pb;

int (*pbInterfPost)(int) = EventGroup_PostEvent;

int pbInterf_StopCallback(void*) {
  pb.StopThread = 1;
  return 0;
}

void pbInterf_Refuse(int conn) {
  if (SockUtil_SendAll(conn, pb.refusal, sizeof pb.refusal) < 0) TVLOG_ERROR("send error %d - %s\n", errno, strerror(errno));
}

// Receives until want bytes are in the request buffer, within what is left of *limit.
// 0, or -1 (time-out, the peer closed or an error; logged).
int pbInterf_Receive(int conn, size_t* fill, size_t want, timeval* limit) {
  while (*fill < want) {
    ssize_t n = -1;
    int ready = SockUtil_WaitReadable(conn, limit);
    if (ready == 1) n = recv(conn, pb.requestBuffer + *fill, want - *fill, MSG_DONTWAIT);
    if (n > 0) {
      *fill += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && ready == 1 && (errno == EINTR || errno == EAGAIN)) continue;
    int err = ready == 0 ? ETIMEDOUT : (n == 0 ? ECONNRESET : errno);
    TVLOG_ERROR("recv error %d - %s", err, strerror(err));
    return -1;
  }
  return 0;
}

// Reads one request from a fresh connection. 1 when it is complete in the buffer, 0 when the client
// was refused or dropped (the server goes on either way).
int pbInterf_ReadRequest(int conn) {
  pb.peerKnown = SockUtil_PeerCred(conn, &pb.peerPid, &pb.peerUid) == 0;
  if (!pb.peerKnown) {
    // Without the caller's identity the dispatcher could not check what it may do.
    TVLOG_ERROR("No peer credentials: %d - %s", errno, strerror(errno));
    pbInterf_Refuse(conn);
    return 0;
  }
  int ms = pb.receiveTimeoutMs;
  SockUtil_SetSendTimeout(conn, ms);
  // One limit for the whole request: a client that sends nothing or stops halfway is dropped.
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  size_t fill = 0;
  if (pbInterf_Receive(conn, &fill, PBINTERF_HEADER_SIZE, &limit) != 0) return 0;
  if (SockUtil_GetLE32(pb.requestBuffer) != PBINTERF_MAGIC) {
    pbInterf_Refuse(conn);
    return 0;
  }
  // The whole header is read before the length is judged, so that a refused client finds nothing
  // of its header left unread (which would reset its connection before it reads the refusal).
  uint32_t type = SockUtil_GetLE32(pb.requestBuffer + 8);
  size_t headerSize = static_cast<size_t>(PBInterf_HeaderSize(type));
  if (pbInterf_Receive(conn, &fill, headerSize, &limit) != 0) return 0;
  uint64_t total = static_cast<uint64_t>(SockUtil_GetLE32(pb.requestBuffer + 4)) + headerSize;
  if (total > PBINTERF_REQUEST_MAX) {
    pbInterf_Refuse(conn);
    return 0;
  }
  if (pbInterf_Receive(conn, &fill, static_cast<size_t>(total), &limit) != 0) return 0;
  std::memset(pb.requestBuffer + total, 0, PBINTERF_REQUEST_MAX + 1 - total);
  return 1;
}

void pbInterf_SendReply(int conn) {
  uint32_t length = SockUtil_GetLE32(pb.replyHeader + 4);
  if (SockUtil_SendAll(conn, pb.replyHeader, PBINTERF_HEADER_SIZE) < 0) {
    TVLOG_ERROR("send error %d - %s", errno, strerror(errno));
    return;
  }
  if (length > PBINTERF_HEADER_SIZE && pb.replyBody &&
      SockUtil_SendAll(conn, pb.replyBody, length - PBINTERF_HEADER_SIZE) < 0)
    TVLOG_ERROR("send error %d - %s", errno, strerror(errno));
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
  int idle = pbInterfIdleSeconds;
  int conn = -1;
  for (;;) {
    timeval wait{pbInterfWaitSeconds, 0};
    int ready = SockUtil_WaitReadable(pb.listenSocket, &wait);
    int err = errno;
    if (pb.StopThread) {
      TVLOG_DEBUG("StopThread <> 0. Exit thread.");
      break;
    }
    idle -= pbInterfWaitSeconds;
    if (idle <= 0) {
      TVLOG_ERROR("No incoming requests for %d seconds. Sending Error signal", pbInterfIdleSeconds);
      pbInterfPost(pb.failureEvent);
      break;
    }
    WatchDog_Update(wd);
    if (ready < 0) {
      TVLOG_ERROR("Error in select. Return value '%d' with errno '%d': %s", ready, err, strerror(err));
      pbInterfPost(pb.failureEvent);
      break;
    }
    if (ready == 0) continue;
    idle = pbInterfIdleSeconds;
    conn = accept4(pb.listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      TVLOG_ERROR("Error in Accept. Sock = '%d', %d - %s ", pb.listenSocket, errno, strerror(errno));
      pbInterfPost(pb.failureEvent);
      break;
    }
    if (pbInterf_ReadRequest(conn)) {
      pbInterfPost(pb.requestEvent);
      int ev = EventGroup_Wait(pb.group);
      while (ev != pb.replyEvent && ev != pb.stopEvent) ev = EventGroup_Wait(pb.group);
      if (ev == pb.stopEvent) break;
      pbInterf_SendReply(conn);
    }
    close(conn);
    conn = -1;
  }
  if (conn >= 0) close(conn);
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

void PBInterf_SetReceiveTimeout(int ms) { pb.receiveTimeoutMs = ms > 0 ? ms : 1; }

void PBInterf_SetPostHook(int (*post)(int eventId)) { pbInterfPost = post ? post : EventGroup_PostEvent; }
