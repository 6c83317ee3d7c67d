// Inactivity time-outs for up to 40 sockets. The owner of a socket registers it, restarts its
// timer after every transfer, and the periodic check shuts down every socket whose time has run
// out, so that a thread blocked on it returns with an error and cleans up.
#pragma once

constexpr int SOCKETUTIL_TIMERS = 40;

struct SocketTimer {
  int socket;    // > 0 while the slot is taken, -1 or 0 when free
  int deadline;  // monotonic seconds at which the socket times out, 0 when not armed
  int timeout;   // the time-out in seconds given at registration
};

// Returns the slot (0 to 39), or -1.
int SocketUtil_CreateSocketTimer(int socket, int seconds);
// Frees the slot and sets *slot to -1.
void SocketUtil_DeleteSocketTimer(int* slot);
// seconds > 0: deadline now + seconds; 0: now + the slot's own time-out; -1: disarm. Only an
// armed timer is touched; one that expired or was disarmed stays so until it is freed.
void SocketUtil_UpdateSocketTimer(int slot, int seconds);
// Shuts down (both directions) every socket whose deadline has passed. The socket stays open and
// registered: its owner sees the failure and cleans up.
void SocketUtil_CheckSocketTimers();
void SocketUtil_AcquireTimerMutex();
void SocketUtil_ReleaseTimerMutex();

// Test seam: a copy of a slot. Deadlines count in seconds of the time utilities' monotonic clock.
SocketTimer SocketUtil_GetTimer(int slot);
