// A TCP port on 127.0.0.1 that nothing listens on and that no other test got lately: the same
// shared counter as scripts/free-port (ports in turn from 20000-31999, below the kernel's range for
// outgoing connections, the counter file kept under a lock), so that listeners of tests run side by
// side never take one port, and an outgoing connection never holds the port a listener is given.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace testsupport {

inline bool portIsFree(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

inline int FreePort() {
  constexpr int low = 20000, high = 32000;
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvane-free-port-" + std::to_string(getuid());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  flock(fd, LOCK_EX);
  char text[16] = {};
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  int n = got > 0 ? atoi(text) : 0;
  if (n < low || n >= high) n = low + static_cast<int>(std::random_device{}() % (high - low));
  for (int i = 0; i < high - low; i++) {
    n = low + (n + 1 - low) % (high - low);
    if (portIsFree(n)) break;
  }
  std::string out = std::to_string(n);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) abort();
  close(fd);  // also lets go of the lock
  return n;
}

}  // namespace testsupport
