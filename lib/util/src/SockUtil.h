// Small pieces shared by the local socket protocols: little-endian words written and read byte by
// byte, Unix stream sockets, bounded waits and the peer's credentials.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline void SockUtil_PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t SockUtil_GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Waits until fd is readable. tv null waits without limit; otherwise the time not used is left in
// *tv, so one time value passed to several waits bounds them together.
// Returns 1 readable (or closed by the peer), 0 time-out, -1 error.
int SockUtil_WaitReadable(int fd, timeval* tv);

// A connected Unix stream socket (close-on-exec) to path; -1 when no socket could be made, -2 when
// nobody listens there (or the path does not fit). The path is used as given: callers map system
// paths below the root first.
int SockUtil_ConnectUnix(const char* path);

// Removes any file at path, binds a Unix stream socket there, listens with the backlog and gives the
// socket file the mode. Returns the socket; -1 socket, -2 bind, -3 listen or mode failed.
int SockUtil_ListenUnix(const char* path, int backlog, mode_t mode);

// Sends all of buf (without SIGPIPE). Returns len, or -1 when the peer is gone or the send fails.
ssize_t SockUtil_SendAll(int fd, const void* buf, size_t len);
// The same for two buffers sent one after the other, in one call whenever the socket takes both
// (a request's header and body in one segment); the total length, or -1.
ssize_t SockUtil_SendAll2(int fd, const void* first, size_t firstLen, const void* second, size_t secondLen);

// Credentials of the process at the other end of a Unix socket. 0, or -1.
int SockUtil_PeerCred(int fd, pid_t* pid, uid_t* uid);

// Bounds every later send on fd (a reader that stops reading must not hold the sender).
void SockUtil_SetSendTimeout(int fd, int ms);
