/*
 * Implements the socket helpers on poll, socket, sendmsg and getsockopt. Bounded waits turn a
 * relative time-out into a deadline on the monotonic clock and write back what remains. The send
 * loops retry interrupted calls and suppress SIGPIPE.
 */
#include "SockUtil.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
long long sockUtilNowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int sockUtilAddress(const char* path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  size_t n = path ? std::strlen(path) : 0;
  // sun_path must also hold the terminator, so a path of exactly its size is refused. An empty or
  // null path is refused with the same errno.
  if (n == 0 || n >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr->sun_path, path, n + 1);
  return 0;
}
}  // namespace

int SockUtil_WaitReadable(int fd, timeval* tv) {
  pollfd p{fd, POLLIN, 0};
  if (!tv) {
    for (;;) {
      int r = poll(&p, 1, -1);
      if (r > 0) return 1;
      if (r < 0 && errno != EINTR) return -1;
    }
  }
  long long left = static_cast<long long>(tv->tv_sec) * 1000000 + tv->tv_usec;
  if (left < 0) left = 0;
  long long deadline = sockUtilNowUs() + left;
  for (;;) {
    // Rounded up to whole milliseconds: 1500 us waits 2 ms, so a remainder under 1 ms does not
    // turn into a zero-time poll.
    int ms = static_cast<int>((left + 999) / 1000);
    int r = poll(&p, 1, ms);
    int err = errno;
    left = deadline - sockUtilNowUs();
    // A time-out or a passed deadline leaves 0, so a shared timeval stays spent for later waits.
    if (left < 0 || r == 0) left = 0;
    tv->tv_sec = static_cast<time_t>(left / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(left % 1000000);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (err != EINTR) {
      errno = err;
      return -1;
    }
  }
}

int SockUtil_ConnectUnix(const char* path) {
  sockaddr_un addr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (sockUtilAddress(path, &addr) != 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The errno of the failed connect is kept across close for the caller.
    int err = errno;
    close(fd);
    errno = err;
    return -2;
  }
  return fd;
}

int SockUtil_ListenUnix(const char* path, int backlog, mode_t mode) {
  sockaddr_un addr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (sockUtilAddress(path, &addr) != 0) {
    close(fd);
    return -2;
  }
  // Any file already at the path would make bind fail, so it is removed first; the mode is applied
  // only after listen succeeds.
  unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -2;
  }
  if (listen(fd, backlog) != 0 || chmod(path, mode) != 0) {
    close(fd);
    return -3;
  }
  return fd;
}

ssize_t SockUtil_SendAll(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 counts as a failure, like any error other than EINTR.
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

ssize_t SockUtil_SendAll2(int fd, const void* first, size_t firstLen, const void* second, size_t secondLen) {
  // A null second buffer is sent as an empty part, whatever length is passed with it.
  iovec part[2] = {{const_cast<void*>(first), firstLen}, {const_cast<void*>(second), second ? secondLen : 0}};
  msghdr msg{};
  msg.msg_iov = part;
  msg.msg_iovlen = 2;
  size_t left = part[0].iov_len + part[1].iov_len, total = left;
  while (left > 0) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    left -= static_cast<size_t>(n);
    // Step past what went out: the first part, or both parts' sent bytes.
    for (size_t sent = static_cast<size_t>(n); sent > 0;) {
      // Example: parts of 16 and 100 bytes and a send of 20. Step 16 empties the first part and
      // the pointer moves on, then step 4 leaves 96 bytes of the second. The last part is never
      // moved past, so msg_iov stays in range.
      size_t step = sent < msg.msg_iov->iov_len ? sent : msg.msg_iov->iov_len;
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + step;
      msg.msg_iov->iov_len -= step;
      sent -= step;
      if (msg.msg_iov->iov_len == 0 && msg.msg_iovlen > 1) {
        msg.msg_iov++;
        msg.msg_iovlen--;
      }
    }
  }
  return static_cast<ssize_t>(total);
}

int SockUtil_PeerCred(int fd, pid_t* pid, uid_t* uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A returned option length other than the full struct is treated as failure.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  if (pid) *pid = cred.pid;
  if (uid) *uid = cred.uid;
  return 0;
}

void SockUtil_SetSendTimeout(int fd, int ms) {
  // For example, 1500 ms becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
