// The listener of the hub: accepts TLS connections on the COMPANION port and hands each to a
// server connection thread, which does the TLS handshake itself: the listener never waits for a
// peer. Failures to open, wait or accept never end it; they lengthen the wait before the next
// attempt, up to 64 s.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CompanionCrypto.h"
#include "CompanionInternal.h"
#include "Log.h"
#include "SSL_Util.h"
#include "SocketUtil.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"

// CompanionServerCom.cpp: 1 started, 0 refused, -1 refused for too many handshakes in progress.
int CompanionServerCom_Run(int sock, SSL_CTX* ctx);

namespace {

// Returns the record's listener pointer, which Run sets and the thread clears at exit; the callers
// shown here call it while holding CompanionLock.
CompanionListenerThread* listener() {
  return static_cast<CompanionListenerThread*>(Companion_GetRecord()->ListenerThread);
}

// Writes the status only when no listener is registered or the registered one is self, so a thread
// that is ending cannot overwrite the status of a newer listener.
void setStatus(int status, CompanionListenerThread* self) {
  CompanionLock g;
  CompanionRecord* r = Companion_GetRecord();
  if (!r->ListenerThread || r->ListenerThread == self) r->Status = status;
}

// Watchdog callback: clears running, so the loop ends exactly as it does after CompanionCom_Stop.
int listenerStopCallback(void* arg) {
  static_cast<CompanionListenerThread*>(arg)->running = 0;
  return 0;
}

// Refreshes the watchdog and the socket timer of the listening socket; a timerSlot of -1 means no
// socket is open.
void kick(CompanionListenerThread* t) {
  WatchDog_Update(t->wd);
  if (t->timerSlot >= 0) SocketUtil_UpdateSocketTimer(t->timerSlot, 0);
}

// Waits seconds in steps of 1 s while running.
void pause(CompanionListenerThread* t, int seconds) {
  // Checking running at every step lets a stop end the wait within about 1 s.
  for (int i = 0; i < seconds && t->running; i++) {
    companionLink_Sleep(1000);
    kick(t);
  }
}

void* listenerEntry(void* arg) {
  auto* t = static_cast<CompanionListenerThread*>(arg);
  // Blocks until Run has registered the thread and set started.
  companionThreads_AwaitStart(&t->started, t->running, t->wd, true);
  TVLOG_INFO("CompanionCom started, thread ID: %d", int(gettid()));
  setStatus(2, t);

  SSL_CTX* ctx = nullptr;
  int sock = -1;
  int status = 0;
  if (t->running) {
    // The unit's certificate is made on its first start; a unit never ships one.
    std::string cert = companionLink_CertPath();
    companionCrypto_EnsureCertificate(cert.c_str());
    // The same path serves as certificate and key, because EnsureCertificate writes both into one
    // file.
    int rc = SSL_Util_CreateServerContext(&ctx, cert.c_str(), cert.c_str());
    if (rc != 0) {
      TVLOG_ERROR("Could not create server SSL context or load certificate (%d)", rc);
      // Kept as the record's final status and reported in the stop log.
      status = -2;
      t->running = 0;
    }
  }
  int failures = 0;
  while (t->running) {
    kick(t);
    if (failures > 0) {
      // Backoff: the first failure waits 1 s, then 2, 4 and so on; the count is clamped to 6 after
      // each pause, so the next failure brings it to at most 7, and the wait stays at 1 << 6 = 64
      // s.
      pause(t, 1 << (failures - 1));
      if (failures > 6) failures = 6;
      if (!t->running) break;
    }
    // The socket is opened on the first pass and reopened after it has been dropped following
    // repeated errors.
    if (sock < 0) {
      int port;
      {
        CompanionLock g;
        // The port is read anew at every open, so a changed port takes effect on the next reopen.
        port = Companion_GetRecord()->Port;
      }
      int rc = SSL_Util_OpenListener(&sock, port, &t->timerSlot, 90);
      if (rc != 0) {
        TVLOG_ERROR("Could not open, bind or set timer for listening socket (%d), will retry in %d s...\n", rc,
                    1 << failures);
        sock = -1;
        failures++;
        continue;
      }
      TVLOG_INFO("Waiting for incoming connections...");
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval tv{5, 0};
    // The 5 s timeout lets the loop refresh its timers and check running at least every 5 s; a
    // plain timeout also clears the failure count.
    int n = select(sock + 1, &set, nullptr, nullptr, &tv);
    // Saves errno before kick, whose calls could change it.
    int err = errno;
    kick(t);
    if (n == 0) {
      failures = 0;
      continue;
    }
    if (n < 0) {
      // The socket is dropped only from the fourth consecutive failure on, and never for EINTR, so
      // brief errors keep the same socket.
      if (err != EINTR && failures > 2) {
        SocketUtil_DeleteSocketTimer(&t->timerSlot);
        close(sock);
        sock = -1;
      }
      TVLOG_ERROR("Could not select listening socket (%d), will retry in %d s...", err, 1 << failures);
      failures++;
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int client = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // An address of another size is treated as EINVAL and the connection is closed.
    if (client < 0 || len != sizeof peer) {
      int e = client < 0 ? errno : EINVAL;
      if (client >= 0) close(client);
      if (e != EINTR && failures > 2) {
        SocketUtil_DeleteSocketTimer(&t->timerSlot);
        close(sock);
        sock = -1;
      }
      TVLOG_ERROR("Could not accept client socket (%d), will retry in %d s...", e, 1 << failures);
      failures++;
      continue;
    }
    failures = 0;
    // Headers and bodies go in writes of their own; none waits for the acknowledgement of the last.
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // No pause after a refusal for too many handshakes: a peer that keeps connecting would
    // otherwise hold the listener in its pauses.
    if (CompanionServerCom_Run(client, ctx) == 0) companionLink_Sleep(1000);
  }

  // Index 0 stops every server connection together with the listener.
  CompanionServerCom_Stop(0);
  if (sock >= 0) {
    SocketUtil_DeleteSocketTimer(&t->timerSlot);
    close(sock);
  }
  SSL_Util_FreeContext(&ctx);
  {
    CompanionLock g;
    CompanionRecord* r = Companion_GetRecord();
    r->Status = status;
    // Once this is cleared, WaitForStop returns and Run may start a new listener.
    r->ListenerThread = nullptr;
  }
  if (status == 0)
    TVLOG_INFO("CompanionCom stopped, thread ID: %d", int(gettid()));
  else
    TVLOG_INFO("CompanionCom stopped (status %d), thread ID: %d", status, int(gettid()));
  // Unregistered before the delete, because the watchdog callback holds t.
  WatchDog_UnRegister(&t->wd);
  delete t;
  return nullptr;
}

// Logs the reason, sets the out-code and returns 0, the failure result of Run.
int refuse(int* error, int code, const char* text) {
  if (text) TVLOG_ERROR("%s", text);
  TVLOG_ERROR("CompanionCom could not be started");
  if (error) *error = code;
  return 0;
}

}  // namespace

int CompanionCom_Init() {
  companionModule().listenerInit = 1;
  return 0;
}

int CompanionCom_Run(int* error) {
  CompanionModule& m = companionModule();
  // Init only sets the flag that Run, Stop, WaitForStop and IsRunning check.
  if (!m.listenerInit) return refuse(error, 3, "Not initialized");
  // The lock is held until Run returns, so the new thread's first setStatus waits until it has
  // been registered.
  CompanionLock g;
  CompanionRecord* r = Companion_GetRecord();
  if (!r->ListenerThread) r->Status = 1;
  if (r->StructID != COMPANION_STRUCT_ID) return refuse(error, 5, "Invalid index");
  if (r->ListenerThread) return refuse(error, 30, "Already running");
  auto* t = new (std::nothrow) CompanionListenerThread{};
  if (!t) return refuse(error, 12, "Out of memory");
  t->timerSlot = -1;
  t->running = 1;
  t->wd = WatchDog_Register("comp_com", 300, WATCHDOG_ACTION_EXIT, listenerStopCallback, t, nullptr);
  if (!t->wd) {
    delete t;
    return refuse(error, 3, "Watchdog could not be registered");
  }
  int rc = Thread_Create(&t->thread, -1, true, listenerEntry, t);
  if (rc != 0) {
    TVLOG_ERROR("Create thread failed (%d)", rc);
    WatchDog_UnRegister(&t->wd);
    delete t;
    return refuse(error, 11, nullptr);
  }
  r->ListenerThread = t;
  t->started = 1;
  if (error) *error = 0;
  return 1;
}

int CompanionCom_Stop(int* error) {
  CompanionModule& m = companionModule();
  int code = 0;
  if (!m.listenerInit) {
    code = 3;
    TVLOG_ERROR("Not initialized");
  } else {
    CompanionLock g;
    CompanionRecord* r = Companion_GetRecord();
    if (r->StructID != COMPANION_STRUCT_ID) {
      code = 5;
      TVLOG_ERROR("Invalid index");
    } else if (!listener() || !listener()->running) {
      code = 31;
      // When called without an out-code, an already stopped listener is silently accepted.
      if (error) TVLOG_ERROR("Already stopped, or pending stop");
    } else {
      // Only requests the stop; the thread notices within about 5 s and cleans up on its own.
      listener()->running = 0;
    }
  }
  if (error) *error = code;
  if (code == 0) return 1;
  if (code != 31 || error) TVLOG_ERROR("CompanionCom could not be stopped");
  return 0;
}

int CompanionCom_Stop() { return CompanionCom_Stop(nullptr); }

// Always returns 0, and meanwhile keeps the socket timers checked.
int CompanionCom_WaitForStop() {
  CompanionModule& m = companionModule();
  if (!m.listenerInit) return 0;
  for (;;) {
    {
      CompanionLock g;
      if (!Companion_GetRecord()->ListenerThread) return 0;
    }
    SocketUtil_CheckSocketTimers();
    companionLink_Sleep(1000);
  }
}

int CompanionCom_IsRunning() {
  CompanionModule& m = companionModule();
  if (!m.listenerInit) return 0;
  CompanionLock g;
  // Reports 0 as soon as a stop is requested, even before the thread has exited.
  return listener() && listener()->running ? 1 : 0;
}
