/*
 * Wraps one IPv4 TCP client connection to a named host and port. A socket is created unconnected
 * and given host and port with GFBI_Socket_Set; GFBI_SocketT_Connect then resolves the name and
 * connects within a time limit. Send and Receive wait with poll within the caller's time limit
 * before each transfer, and Disconnect closes the descriptor. Fd -1 together with Connected -1
 * marks the closed state, and the connect time limit comes from a dependency table that can be
 * replaced.
 */
#include "GfbiSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Deps.h"
#include "Log.h"

namespace {

// Connect time limit in seconds; socket_Deps starts from the real functions, and
// GFBI_Socket_SetDeps combines replacements with them.
int socket_ConnectTimeoutS() { return GFBI_SOCKET_CONNECT_TIMEOUT_S; }
constexpr GFBI_SocketDeps socket_RealDeps{socket_ConnectTimeoutS};
GFBI_SocketDeps socket_Deps = socket_RealDeps;

bool socket_Valid(const GFBI_Socket* s) { return s && s->StructID == GFBI_SOCKET_STRUCTID; }

void socket_CopyHost(GFBI_Socket* s, const char* host) {
  // Host is cut to GFBI_SOCKET_HOST_SIZE-1 bytes and always terminated, so a longer name is
  // truncated.
  size_t n = strnlen(host, GFBI_SOCKET_HOST_SIZE - 1);
  memcpy(s->Host, host, n);
  s->Host[n] = 0;
}

// Measures the kernel's waits, so it stays on the system's clock: a test's frozen clock would never
// let a wait's time run out.
int64_t socket_NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Rounds up to whole milliseconds so that a small remainder still waits: 1 ns gives 1 ms and
// 1000001 ns gives 2 ms; zero or less gives 0, a poll that only checks.
int socket_TimeoutMs(int64_t ns) { return ns <= 0 ? 0 : static_cast<int>((ns + 999999) / 1000000); }

int hostnameToIp(const char* host, sockaddr_in* info) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // Only IPv4 stream addresses are requested; only sin_addr is taken from the result, so the
  // service name adds no port and the port set by GFBI_Socket_Set stays.
  int rc = getaddrinfo(host, "http", &hints, &result);
  if (rc != 0) {
    TVLOG_ERROR("getaddrinfo returned error: \"%s\"\n", gai_strerror(rc));
    return -1;
  }
  if (!result) {
    TVLOG_ERROR("Could not resolve hostname string \"%s\"\n", host);
    return -1;
  }
  // The first result is used.
  info->sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &info->sin_addr, dotted, sizeof dotted);
  TVLOG_INFO("Hostname '%s' resolved to %s\n", host, dotted);
  return 0;
}

void cleanUpForSocketT_Connect(GFBI_Socket* s) {
  // Shared failure path of Connect: marks the socket unconnected and closes the descriptor; a
  // close error is only logged.
  s->Connected = -1;
  if (s->Fd >= 0 && close(s->Fd) != 0) TVLOG_DEBUG("Failed to close socket.  Error: %s.", strerror(errno));
  s->Fd = -1;
}

// Waits for the descriptor to become ready; the time left is written back. 1 ready, 0 time-out,
// -1 error (errno set).
int socket_Wait(int fd, short events, int64_t* remainingNs) {
  // The time each poll took is deducted, so a wait interrupted by a signal resumes with what is
  // left: 500 ms asked and 200 ms spent before EINTR means the next poll waits 300 ms.
  for (;;) {
    int64_t start = socket_NowNs();
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, socket_TimeoutMs(*remainingNs));
    int64_t spent = socket_NowNs() - start;
    *remainingNs = *remainingNs > spent ? *remainingNs - spent : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    return 1;
  }
}

}  // namespace

void GFBI_Socket_SetDeps(const GFBI_SocketDeps* deps) { socket_Deps = Deps_Merge(deps, socket_RealDeps); }

GFBI_Socket* GFBI_Socket_Create() {
  auto* s = static_cast<GFBI_Socket*>(calloc(1, sizeof(GFBI_Socket)));
  if (!s) {
    TVLOG_ERROR("Failed to allocate data in GFBI_Socket_Create.");
    return nullptr;
  }
  s->StructID = GFBI_SOCKET_STRUCTID;
  // Descriptor 0 is valid, so the calloc zeros cannot mean unset; Fd, Port and Connected start at
  // -1 instead.
  s->Fd = -1;
  s->Port = -1;
  s->Connected = -1;
  s->socketInfo.sin_family = AF_INET;
  return s;
}

// Frees only the structure and nulls the caller's pointer; an open descriptor stays open, and
// Disconnect is what closes it.
int GFBI_Socket_Destroy(GFBI_Socket** holder) {
  if (!holder || !socket_Valid(*holder)) return 0;
  (*holder)->StructID = 0;
  free(*holder);
  *holder = nullptr;
  return 1;
}

int GFBI_Socket_IsValid(const void* object) {
  // Reads the first 32-bit word of any object, so it works on an untyped pointer to anything that
  // starts with a StructID.
  return object && *static_cast<const uint32_t*>(object) == GFBI_SOCKET_STRUCTID ? 1 : 0;
}

int GFBI_Socket_SetDebug(GFBI_Socket* s, int level) {
  if (!socket_Valid(s)) return 0;
  s->Debug = level;
  return 1;
}

int GFBI_Socket_Set(GFBI_Socket* s, const char* host, int port) {
  // The port is taken modulo 65536 and a result of 0 is refused: 65536 is rejected and 65537
  // becomes 1.
  if (!socket_Valid(s) || !host || (port & 0xFFFF) == 0) {
    TVLOG_ERROR("Bad parameter error in TCP_IP_addIP.");
    return 0;
  }
  if (s->Debug == 1) TVLOG_DEBUG("GFBI_Socket_Set 1.");
  socket_CopyHost(s, host);
  s->Port = port & 0xFFFF;
  s->socketInfo.sin_family = AF_INET;
  // Only the port goes into socketInfo here; the address is resolved from Host at each connect.
  s->socketInfo.sin_port = htons(static_cast<uint16_t>(s->Port));
  if (s->Debug == 1) TVLOG_DEBUG("GFBI_Socket_Set 5.");
  return 1;
}

int GFBI_SocketT_Connect(GFBI_Socket* s) {
  if (!socket_Valid(s)) {
    TVLOG_ERROR("Bad parameter error.");
    return 0;
  }
  if (s->Connected == 1) {
    TVLOG_DEBUG("Socket already connected.");
    return 1;
  }
  // A descriptor left from an earlier attempt is closed first; if that close fails, the connect
  // gives up with Fd still set.
  if (s->Fd >= 0) {
    TVLOG_DEBUG("Socket open trying to close it first.");
    if (close(s->Fd) != 0) {
      TVLOG_ERROR("Failed to close socket.  Error: %s.", strerror(errno));
      return 0;
    }
    s->Fd = -1;
  }
  s->Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s->Fd < 0) {
    TVLOG_ERROR("Failed to create socket(Socket = %li).", static_cast<long>(s->Fd));
    s->Fd = -1;
    return 0;
  }
  if (s->Debug == 1) TVLOG_DEBUG("----------------(Socket = %li).", static_cast<long>(s->Fd));
  // Non-blocking only while connecting, so poll can bound the wait; restoring the original flags
  // afterwards leaves Send and Receive with a blocking descriptor.
  int flags = fcntl(s->Fd, F_GETFL, 0);
  if (flags < 0 || fcntl(s->Fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    TVLOG_ERROR("fcntl failed when enable O_NONBLOCK, errno = %d (%s)", errno, strerror(errno));
    cleanUpForSocketT_Connect(s);
    return 0;
  }
  if (hostnameToIp(s->Host, &s->socketInfo) != 0) {
    cleanUpForSocketT_Connect(s);
    return 0;
  }
  int rc = connect(s->Fd, reinterpret_cast<sockaddr*>(&s->socketInfo), sizeof s->socketInfo);
  // With EINPROGRESS or EINTR the connect goes on in the background and the wait below finishes
  // it; rc 0 means it completed at once.
  if (rc < 0 && errno != EINPROGRESS && errno != EINTR) {
    TVLOG_ERROR("connect failed, errno = '%s')", strerror(errno));
    cleanUpForSocketT_Connect(s);
    return 0;
  }
  if (rc < 0) {
    // Seconds from the dependency table become nanoseconds, e.g. 5 s gives 5000000000 ns.
    int64_t remaining = static_cast<int64_t>(socket_Deps.connectTimeoutS()) * 1000000000;
    int w = socket_Wait(s->Fd, POLLOUT, &remaining);
    if (w == 0) {
      TVLOG_ERROR("Socket(%ld) for %s:%d select timed out.", static_cast<long>(s->Fd), s->Host, s->Port);
      cleanUpForSocketT_Connect(s);
      return 0;
    }
    if (w < 0) {
      TVLOG_ERROR("Socket(%ld) for %s:%d select failed, error = '%s'.", static_cast<long>(s->Fd), s->Host, s->Port,
                  strerror(errno));
      cleanUpForSocketT_Connect(s);
      return 0;
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    // Being writable does not mean success; SO_ERROR holds the result of the connect, nonzero when
    // the connection was, for example, refused.
    if (getsockopt(s->Fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
      TVLOG_ERROR("Socket for %s:%d not ready after select. Socket = %ld, error = '%s'", s->Host, s->Port,
                  static_cast<long>(s->Fd), strerror(errno));
      cleanUpForSocketT_Connect(s);
      return 0;
    }
    if (pending != 0) {
      TVLOG_ERROR("getsockopt() failed for %s:%d. Socket = %ld, error = '%s'", s->Host, s->Port,
                  static_cast<long>(s->Fd), strerror(pending));
      cleanUpForSocketT_Connect(s);
      return 0;
    }
  }
  if (fcntl(s->Fd, F_SETFL, flags) < 0) {
    TVLOG_ERROR("fcntl failed when disabling O_NONBLOCK, errno = '%s'", strerror(errno));
    cleanUpForSocketT_Connect(s);
    return 0;
  }
  // Connected is set only after the flags are restored, so every early return leaves it at -1.
  s->Connected = 1;
  return 1;
}

int GFBI_SocketT_Disconnect(GFBI_Socket* s) {
  if (!socket_Valid(s)) {
    TVLOG_ERROR("Bad parameter error.");
    return -1;
  }
  // A missing descriptor is logged but returns 1 like a real disconnect; -1 is returned only for a
  // bad object.
  if (s->Fd < 0) {
    TVLOG_ERROR("Socket not connected.");
    return 1;
  }
  // shutdown runs only on a completed connection; a descriptor from an unfinished connect is only
  // closed.
  if (s->Connected == 1 && shutdown(s->Fd, SHUT_RDWR) != 0) TVLOG_ERROR("Failed to SHUTDOWN socket. Error: %s.", strerror(errno));
  s->Connected = -1;
  if (close(s->Fd) != 0) TVLOG_ERROR("Failed to close socket.  Error: %s.", strerror(errno));
  s->Fd = -1;
  if (s->Debug == 1) TVLOG_DEBUG("Socket disconnected.");
  return 1;
}

int GFBI_Socket_Send(GFBI_Socket* s, const uint8_t* data, int length, const timespec* timeout) {
  if (!socket_Valid(s) || !data || !timeout || length <= 0) {
    TVLOG_ERROR("Bad parameter.");
    return -3;
  }
  if (s->Fd < 0) {
    TVLOG_ERROR("Bad socket [%ld].", static_cast<long>(s->Fd));
    return 0;
  }
  // the nanoseconds count as whole microseconds
  int64_t remaining = static_cast<int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec / 1000 * 1000;
  // Returns the bytes sent by a single send, which may be fewer than length; 0 on error or poll
  // time-out, -1 on ETIMEDOUT, -3 on bad arguments.
  for (;;) {
    int w = socket_Wait(s->Fd, POLLOUT, &remaining);
    if (w < 0) {
      if (errno == ETIMEDOUT) {
        TVLOG_ERROR("select timed out.");
        return -1;
      }
      TVLOG_ERROR("select error: %s.", strerror(errno));
      return 0;
    }
    if (w == 0) {
      TVLOG_ERROR("select timed out.");
      return 0;
    }
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = send(s->Fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == ETIMEDOUT) {
      TVLOG_ERROR("Send timed out.");
      return -1;
    }
    TVLOG_ERROR("Send error: %s.", strerror(errno));
    return 0;
  }
}

int GFBI_Socket_Receive(GFBI_Socket* s, uint8_t* buffer, int size, timespec* timeout, int report) {
  if (!socket_Valid(s) || !buffer || size <= 0 || !timeout) {
    TVLOG_ERROR("Bad parameter.");
    return 0;
  }
  // Unlike Send, the full nanoseconds count; the time left is written back to timeout on every
  // exit from here on, so a caller can spread one budget over several reads.
  int64_t remaining = static_cast<int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
  int result;
  for (;;) {
    int w = socket_Wait(s->Fd, POLLIN, &remaining);
    if (w < 0) {
      int err = errno;
      if (report && err == ETIMEDOUT) TVLOG_ERROR("select timed out.");
      if (report && err != ETIMEDOUT) TVLOG_ERROR("select error: %s.", strerror(err));
      result = err == ETIMEDOUT ? -1 : 0;
      break;
    }
    if (w == 0) {
      if (report) TVLOG_ERROR("select timed out.");
      result = -1;
      break;
    }
    ssize_t n = recv(s->Fd, buffer, static_cast<size_t>(size), 0);
    // One recv returns whatever has arrived, up to size bytes.
    if (n > 0) {
      result = static_cast<int>(n);
      break;
    }
    // 0 from recv is an orderly close by the peer, logged even when report is 0.
    if (n == 0) {
      TVLOG_ERROR("Connection closed by peer.");
      result = GFBI_SOCKET_CLOSED;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == ETIMEDOUT) {
      if (report) TVLOG_ERROR("Receive timed out.");
      result = -1;
    } else if (errno == ECONNRESET) {
      if (report) TVLOG_ERROR("Connection closed by peer.");
      result = GFBI_SOCKET_CLOSED;
    } else {
      if (report) TVLOG_ERROR("Receive error: %s.", strerror(errno));
      result = 0;
    }
    break;
  }
  // Example: with 2 s given and 0.5 s spent waiting, timeout comes back as 1 s and 500000000 ns.
  timeout->tv_sec = static_cast<time_t>(remaining / 1000000000);
  timeout->tv_nsec = static_cast<long>(remaining % 1000000000);
  return result;
}

int GFBI_Socket_GetPort(const GFBI_Socket* s) {
  if (!socket_Valid(s)) {
    TVLOG_ERROR("Bad parameter error in GFBI_Socket_GetPort.");
    return 0;
  }
  return s->Port;
}

int GFBI_Socket_SetPort(GFBI_Socket* s, int port) {
  if (!socket_Valid(s)) {
    TVLOG_ERROR("Bad parameter error in GFBI_Socket_SetPort.");
    return 0;
  }
  // Stored as given, without Set's range check and without updating socketInfo, which connect
  // uses; the port connected to changes only through GFBI_Socket_Set.
  s->Port = port;
  return 1;
}

const char* GFBI_Socket_GetIpStr(GFBI_Socket* s) {
  if (!socket_Valid(s)) {
    TVLOG_ERROR("Bad parameter error in GFBI_Socket_GetIp.");
    return nullptr;
  }
  return s->Host;
}

int GFBI_Socket_SetIpStr(GFBI_Socket* s, const char* host) {
  if (!socket_Valid(s) || !host) {
    TVLOG_ERROR("Bad parameter error in GFBI_Socket_SetIpStr.");
    return 0;
  }
  // The new host takes effect at the next connect, which resolves Host again.
  socket_CopyHost(s, host);
  return 1;
}

int GFBI_Socket_CheckIpExist(const GFBI_Socket* s, const char* dotted) {
  if (!socket_Valid(s) || !dotted) {
    TVLOG_ERROR("Bad parameter error in GFBI_Socket_CheckIpExist.");
    return -1;
  }
  int a, b, c, d;
  in_addr addr;
  // The string must pass both a four-number sscanf and inet_pton, so forms such as a bare number
  // fail.
  if (sscanf(dotted, "%d.%d.%d.%d", &a, &b, &c, &d) != 4 || inet_pton(AF_INET, dotted, &addr) != 1) {
    TVLOG_ERROR("Bad IP-string error in GFBI_Socket_CheckIpExist.");
    return -1;
  }
  // Compares with the address from the last resolve; before any connect, sin_addr is still zero
  // from calloc.
  if (addr.s_addr == s->socketInfo.sin_addr.s_addr) return 1;
  if (s->Debug == 1) TVLOG_DEBUG("IP-addr not in list.");
  return 0;
}

int GFBI_Socket_Print(const GFBI_Socket* s) {
  if (!socket_Valid(s)) {
    TVLOG_ERROR("Bad parameter error in GFBI_Socket_Print.");
    return 0;
  }
  // The port is logged in network byte order and the address as a raw integer.
  TVLOG_INFO("GFBI_Socket_Print [%li %i %i %i (%s)].", static_cast<long>(s->Fd),
             static_cast<int>(s->socketInfo.sin_addr.s_addr), s->socketInfo.sin_family, s->socketInfo.sin_port, s->Host);
  return 0;
}
