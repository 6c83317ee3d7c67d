// The slave threads and the hand-over of their register accesses to the application motor.
//
// A slave thread never touches a resource: for each request it fills a FunctionData on its own
// stack, registers it in the exchange record below under a fresh request id and sends only that
// id as a parameter-bank request of type 13. The application motor looks the id up under the
// exchange lock and performs the access while holding it; the slave thread clears the record
// under the same lock when the answer came or its time-out ran out. An answer that comes too
// late therefore finds no record (or another id) and touches nothing.
//
// Inside the main program the id does not travel over the socket: the slave thread posts the
// application motor's Modbus event and sleeps on a condition of the exchange lock, and the motor,
// woken like for any bank request, performs the access and signals it. That spares each request a
// socket connection and two hops through the bank's socket thread; the access still runs on the
// application motor. Without the event (programs and tests that start no motor) the id goes over
// the bank socket as a request of type 13.
//
// The motor publishes the id it served once more after it let go of the exchange lock: a slave
// thread that looks for its answer without sleeping sees it only when the lock is free again, so
// closing the exchange never has to wait for the motor (a priority-inheriting lock found taken
// costs two trips through the kernel).
//
// Lock order: FuncDataPtrLock (one round trip at a time, held by a slave thread) before the
// exchange lock. The application motor takes only the exchange lock.
#include "ModbusSlaveService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "EventGroup.h"
#include "FileUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "PBInterf.h"
#include "SpinWait.h"
#include "TextRing.h"
#include "ThreadAttr.h"
#include "WatchDog.h"
#include "modbus.h"

ModbusSlaveRow* ModbusSlave_Row = nullptr;

namespace {

constexpr uint32_t modbusSlaveRequestType = 13;
constexpr int modbusSlaveRtuPriority = 15;
constexpr int modbusSlaveTcpPriority = 14;
constexpr int modbusSlaveBacklog = 5;
// How long a slave thread looks for the motor's answer before it sleeps on it.
constexpr int64_t modbusSlaveSpinNs = 200000;
// After it answered, how long the TCP thread looks for the master's next request before it sleeps
// in poll(): a master that polls in a loop sends it within tens of microseconds, and finding it
// awake spares both sides a wake-up.
constexpr int64_t modbusSlavePollSpinNs = 100000;

ModbusSlaveHooks modbusSlaveHooks{};

struct ModbusSlaveState {
  std::atomic<modbus_context*> ctx{nullptr};
  std::atomic<int> running{0};
  std::atomic<int> stop{0};
  std::atomic<int> respTimeout{0};  // configured, handed over at start
  std::atomic<int> effTimeout{0};   // effective; stays after the thread ended
};
ModbusSlaveState modbusSlaveRtu, modbusSlaveTcp;

std::atomic<int> modbusSlaveTcpPortArg{502}, modbusSlaveTcpIdArg{255}, modbusSlaveTcpListenPort{0};
std::string modbusSlaveBindAddress;
bool modbusSlaveBindFromEnv = false;
pthread_mutex_t modbusSlaveBindLock = PTHREAD_MUTEX_INITIALIZER;
// Held while a context is freed and while another thread reaches into a context (verbose flags and
// text): a context is never freed under a reader.
pthread_mutex_t modbusSlaveCtxLock = PTHREAD_MUTEX_INITIALIZER;

// RTU line settings handed to the RTU thread are in its context; nothing else to keep.

pthread_mutex_t FuncDataPtrLock;
pthread_mutex_t modbusSlaveExchangeLock;
bool modbusSlaveLocksReady = false;
uint32_t modbusSlaveNextId = 0;
uint32_t modbusSlaveCurrentId = 0;          // under the exchange lock; 0: none
FunctionData* modbusSlaveCurrent = nullptr;  // under the exchange lock
uint32_t modbusSlaveServedId = 0;            // under the exchange lock: the last id served
// The last id served, written after the exchange lock was let go.
std::atomic<uint32_t> modbusSlaveDoneId{0};
pthread_cond_t modbusSlaveDoneCond;          // with the exchange lock, on the monotonic clock
std::atomic<int> modbusSlaveMotorEvent{-1};  // the application motor's event, -1: the bank socket

sem_t rtu_thread_stoped, tcp_thread_stoped;

// SIGINT while the TCP slave runs: the handler only flags and wakes the TCP thread, which stops
// itself and ends the program outside the handler.
volatile sig_atomic_t modbusSlaveSigint = 0;
int modbusSlaveWakePipe[2] = {-1, -1};

std::string modbusSlaveVerboseText;

void modbusSlaveInitLocks() {
  if (modbusSlaveLocksReady) return;
  if (Mutex_InitQuiet(&FuncDataPtrLock, 1) != 0) TVLOG_ERROR("Failed to init FuncDataPtrLock.");
  Mutex_InitQuiet(&modbusSlaveExchangeLock, 1);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&modbusSlaveDoneCond, &attr);
  pthread_condattr_destroy(&attr);
  modbusSlaveLocksReady = true;
}

// The TCP thread may be inside a round trip that lasts up to its response time-out: the program
// ends 5 s after SIGINT whether or not the thread has wound up by then.
void modbusSlaveSigintExpired(int) { _exit(SIGINT); }

void modbusSlave_TcpSlave_close_sigint(int) {
  if (!modbusSlaveSigint) alarm(5);
  modbusSlaveSigint = 1;
  if (modbusSlaveWakePipe[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(modbusSlaveWakePipe[1], &c, 1);
    (void)ignored;
  }
}

void modbusSlaveLogFailure(modbus_context* ctx, const char* what) {
  if (errno != ETIMEDOUT && (ctx->VerboseFlags & MODBUS_VERBOSE_LOG))
    TVLOG_DEBUG("%s: %s", what, modbus_error_text(errno));
}

int modbusSlaveEffective(int configured) {
  if (configured < 1) return 1;
  return configured > MODBUSSLAVE_MAX_RESP_TIMEOUT ? MODBUSSLAVE_MAX_RESP_TIMEOUT : configured;
}

timespec modbusSlaveDeadline(int seconds) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME_COARSE, &t);
  t.tv_sec += seconds;
  return t;
}

// The registered access handed to the application motor through its event: 0 when it was
// served, 408 when the motor did not come to it in time, -1 when the event cannot be posted.
// Called and returns with the exchange lock held; the lock is let go while the motor is woken, so
// that the motor does not find it taken.
int modbusSlaveAskMotor(uint32_t id, int event, int timeout) {
  pthread_mutex_unlock(&modbusSlaveExchangeLock);
  int posted = EventGroup_PostEvent(event);
  // A motor that waits for events serves the access within microseconds: look for the answer a
  // little while before sleeping on the condition (see SpinWait.h).
  if (posted == 0) SpinWait_Until([id] { return modbusSlaveDoneId.load(std::memory_order_acquire) == id; }, modbusSlaveSpinNs);
  pthread_mutex_lock(&modbusSlaveExchangeLock);
  if (posted != 0) {
    TVLOG_ERROR("PBInterf_AskAndWait() terminated with timeout or error.");
    return -1;
  }
  if (modbusSlaveServedId == id) return 0;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += timeout;
  while (modbusSlaveServedId != id) {
    int rc = pthread_cond_timedwait(&modbusSlaveDoneCond, &modbusSlaveExchangeLock, &until);
    if (rc == ETIMEDOUT) break;
  }
  if (modbusSlaveServedId == id) return 0;
  TVLOG_ERROR("PBInterf_AskAndWait() terminated with timeout or error.");
  return 408;
}

// The registered access sent over the bank socket as a request of type 13: 0, or 408 / -1 from
// the socket, or the negative answer body.
int modbusSlaveAskBank(uint32_t id, int timeout) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.length = 4;
  h.type = modbusSlaveRequestType;
  uint8_t reply[PBINTERF_HEADER_SIZE + 4] = {};
  char body[4] = {static_cast<char>(id), static_cast<char>(id >> 8), static_cast<char>(id >> 16),
                  static_cast<char>(id >> 24)};
  timeval tv{timeout, 0};
  int rc = PBInterf_AskAndWait(body, &h, reply, sizeof reply, &tv);
  if (rc != 0) {
    TVLOG_ERROR("PBInterf_AskAndWait() terminated with timeout or error.");
    return rc;
  }
  int32_t answer = static_cast<int32_t>(reply[64] | (reply[65] << 8) | (reply[66] << 16) |
                                        (static_cast<uint32_t>(reply[67]) << 24));
  if (answer < 0) {
    TVLOG_ERROR("ModbusSlave_DataRequest() terminated with timeout or error.");
    return answer;
  }
  return 0;
}

// One round trip to the application motor: 0, or what went wrong (408 time-out, -1 failure,
// negative answer body).
int modbusSlave_SendModbusRequest(FunctionData* fd, int timeout) {
  if (!fd || fd->StructID != FUNCTIONDATA_STRUCT_ID) return -1;
  int event = modbusSlaveMotorEvent;
  pthread_mutex_lock(&FuncDataPtrLock);
  pthread_mutex_lock(&modbusSlaveExchangeLock);
  if (++modbusSlaveNextId == 0) modbusSlaveNextId = 1;
  uint32_t id = modbusSlaveNextId;
  modbusSlaveCurrentId = id;
  modbusSlaveCurrent = fd;
  int rc;
  if (event >= 0) {
    rc = modbusSlaveAskMotor(id, event, timeout);
  } else {
    pthread_mutex_unlock(&modbusSlaveExchangeLock);
    rc = modbusSlaveAskBank(id, timeout);
    // Waits for an access under way to finish: the record's buffers are ours until then.
    pthread_mutex_lock(&modbusSlaveExchangeLock);
  }
  modbusSlaveCurrentId = 0;
  modbusSlaveCurrent = nullptr;
  pthread_mutex_unlock(&modbusSlaveExchangeLock);
  pthread_mutex_unlock(&FuncDataPtrLock);
  return rc;
}

void modbusSlaveReply(int32_t body, uint32_t status) {
  static char out[4];
  out[0] = static_cast<char>(body);
  out[1] = static_cast<char>(body >> 8);
  out[2] = static_cast<char>(body >> 16);
  out[3] = static_cast<char>(body >> 24);
  PBInterf_SetReply(out, sizeof out, status);
}

WatchDogEntry* modbusSlaveRegister(const char* name, sem_t* sem, const char* semName,
                                   int (*stop)(void*)) {
  if (sem_init(sem, 0, 0) != 0) {
    TVLOG_ERROR("sem_init(%s) failed, error: '%s'.", semName, strerror(errno));
    return nullptr;
  }
  WatchDogEntry* wd = WatchDog_Register(name, MODBUSSLAVE_WATCHDOG_SECONDS, WATCHDOG_ACTION_EXIT, stop, nullptr, sem);
  if (!wd && sem_destroy(sem) != 0) TVLOG_ERROR("sem_destroy(%s) failed, error: '%s'.", semName, strerror(errno));
  return wd;
}

void modbusSlaveUnregister(WatchDogEntry** wd, sem_t* sem, const char* semName) {
  if (!*wd) return;
  if (sem_post(sem) != 0) TVLOG_ERROR("sem_post(%s) failed, error: '%s'.", semName, strerror(errno));
  WatchDog_UnRegister(wd);
}

int modbusSlaveStopRtuCb(void*) { return ModbusSlave_StopRtuSlaveThread(0); }
int modbusSlaveStopTcpCb(void*) { return ModbusSlave_StopTcpSlaveThread(0); }

// ------------------------------------------------------------------------------------------------
// RTU thread

void* modbusSlave_RtuSlaveThreadEntry(void*) {
  ModbusSlaveState& s = modbusSlaveRtu;
  s.running = 1;
  TVLOG_INFO("ModbusSlave_RtuSlave thread ID: %d", FileUtils_GetTid());
  modbus_context* ctx = s.ctx;
  WatchDogEntry* wd = nullptr;
  auto* req = static_cast<uint8_t*>(calloc(1, MODBUS_RTU_MAX_ADU_LENGTH));
  if (!req) {
    TVLOG_ERROR("Could not allocate space for input buffer, error: '%s'.", strerror(errno));
  } else {
    wd = modbusSlaveRegister("modbus_rtu_slave", &rtu_thread_stoped, "rtu_thread_stoped", modbusSlaveStopRtuCb);
  }
  if (wd) {
    int configured = s.respTimeout;
    bool useDeadline = configured >= 1;
    int eff = modbusSlaveEffective(configured);
    s.effTimeout = eff;
    modbus_set_reply_wait(ctx, eff, 0);
    timespec deadline{};
    while (!s.stop) {
      WatchDog_Update(wd);
      int n = modbus_receive_frame(ctx, req, MODBUS_INDICATION);
      if (n < 1) {
        modbusSlaveLogFailure(ctx, "modbus_receive_frame");
        continue;
      }
      if (useDeadline) deadline = modbusSlaveDeadline(eff);
      if (modbus_reply(ctx, req, n, modbusSlave_SendParamRequest, useDeadline ? &deadline : nullptr, eff) < 0)
        modbusSlaveLogFailure(ctx, "modbus_reply");
    }
  }
  free(req);
  modbusSlaveUnregister(&wd, &rtu_thread_stoped, "rtu_thread_stoped");
  modbus_link_close(ctx);
  pthread_mutex_lock(&modbusSlaveCtxLock);
  s.ctx = nullptr;
  modbus_free_context(ctx);
  pthread_mutex_unlock(&modbusSlaveCtxLock);
  TVLOG_DEBUG("Thread stopped!");
  s.running = 0;
  return nullptr;
}

// ------------------------------------------------------------------------------------------------
// TCP thread: poll() over the listener and at most 32 clients, each with its own frame buffer,
// so that a client sending byte by byte holds nobody up; requests are served as they complete.

struct ModbusSlaveClient {
  int fd = -1;
  int have = 0;
  int served = 0;  // requests answered
  time_t lastActive = 0;
  uint8_t buf[MODBUS_TCP_MAX_ADU_LENGTH];
};

time_t modbusSlaveNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return t.tv_sec;
}

void modbusSlaveCloseClient(modbus_context* ctx, ModbusSlaveClient& c) {
  if (ctx->VerboseFlags & MODBUS_VERBOSE_LOG) TVLOG_INFO("Connection closed on socket %d", c.fd);
  shutdown(c.fd, SHUT_RDWR);
  close(c.fd);
  c.fd = -1;
  c.have = 0;
}

void modbusSlaveAccept(modbus_context* ctx, int listener, ModbusSlaveClient* clients) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (ctx->VerboseFlags & MODBUS_VERBOSE_LOG) TVLOG_ERROR("accept() failed, error: '%s'.", strerror(errno));
    return;
  }
  // A full table makes room by dropping a client that never had a request served (the oldest
  // such), else the one quiet longest: a master that polls keeps its place, and connections that
  // only sit there cannot lock new masters out.
  ModbusSlaveClient* slot = nullptr;
  auto before = [](const ModbusSlaveClient& a, const ModbusSlaveClient& b) {
    if ((a.served == 0) != (b.served == 0)) return a.served == 0;
    return a.lastActive < b.lastActive;
  };
  for (int i = 0; i < MODBUSSLAVE_TCP_MAX_CLIENTS; i++) {
    if (clients[i].fd < 0) {
      slot = &clients[i];
      break;
    }
    if (!slot || before(clients[i], *slot)) slot = &clients[i];
  }
  if (slot->fd >= 0) modbusSlaveCloseClient(ctx, *slot);
  // Every answer is one small segment that the master waits for: no coalescing delay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  slot->fd = fd;
  slot->have = 0;
  slot->served = 0;
  slot->lastActive = modbusSlaveNow();
  if (ctx->VerboseFlags & MODBUS_VERBOSE_LOG) {
    char text[INET_ADDRSTRLEN];
    TVLOG_INFO("New connection from %s:%d on socket %d", inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text),
               ntohs(addr.sin_port), fd);
  }
}

// Reads what the client has and serves every complete request; false when the client is gone.
// One receive takes as much as the buffer holds (a request whole, or more than one from a master
// that sends ahead); what follows the last complete request stays for the next.
bool modbusSlaveServeClient(modbus_context* ctx, ModbusSlaveClient& c, bool useDeadline, int eff) {
  ssize_t got = recv(c.fd, c.buf + c.have, sizeof c.buf - static_cast<size_t>(c.have), MSG_DONTWAIT);
  if (got == 0) return false;
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (ctx->VerboseFlags && ctx->VerboseRing) {
    char hex[4];
    _modbus_trace(ctx, "Rx: ");
    for (ssize_t i = 0; i < got; i++) {
      snprintf(hex, sizeof hex, "%.2X ", c.buf[c.have + i]);
      _modbus_trace(ctx, hex);
    }
    _modbus_trace(ctx, "\n");
  }
  c.have += static_cast<int>(got);
  c.lastActive = modbusSlaveNow();
  int at = 0;
  bool keep = true;
  while (keep) {
    int need = modbus_frame_need(ctx, c.buf + at, c.have - at, MODBUS_INDICATION);
    if (need < 0) {
      _error_print(ctx, "too many data");
      return false;  // the stream cannot be framed any more
    }
    if (c.have - at < need) break;
    modbus_use_socket(ctx, c.fd);
    timespec deadline = useDeadline ? modbusSlaveDeadline(eff) : timespec{};
    int rc = modbus_reply(ctx, c.buf + at, need, modbusSlave_SendParamRequest, useDeadline ? &deadline : nullptr, eff);
    modbus_use_socket(ctx, -1);
    at += need;
    c.served++;
    if (rc < 0 && errno != ETIMEDOUT && errno != ENOPROTOOPT) {
      TVLOG_ERROR("Reply error on socket %d", c.fd);
      if (errno == EPIPE || errno == ECONNRESET || errno == EAGAIN || errno == EWOULDBLOCK || errno == EMBBADDATA)
        keep = false;
    }
  }
  if (at > 0) {
    memmove(c.buf, c.buf + at, static_cast<size_t>(c.have - at));
    c.have -= at;
  }
  return keep;
}

void* modbusSlave_TcpSlaveThreadEntry(void*) {
  ModbusSlaveState& s = modbusSlaveTcp;
  TVLOG_INFO("ModbusSlave_TcpSlave thread ID: %d", FileUtils_GetTid());
  s.running = 1;
  ModbusSlaveClient* clients = new ModbusSlaveClient[MODBUSSLAVE_TCP_MAX_CLIENTS];
  WatchDogEntry* wd =
      modbusSlaveRegister("modbus_tcp_slave", &tcp_thread_stoped, "tcp_thread_stoped", modbusSlaveStopTcpCb);
  modbus_context* ctx = nullptr;
  int listener = -1;
  bool sigintInstalled = false;
  if (wd) {
    ctx = modbus_new_tcp("127.0.0.1", modbusSlaveTcpPortArg);
    if (!ctx) TVLOG_ERROR("modbus_new_tcp() failed!");
  }
  s.ctx = ctx;
  if (ctx) {
    if (ModbusSlave_Row) modbus_set_verbose(ctx, ModbusSlave_Row->TcpVerboseBufferSettings);
    if (pipe2(modbusSlaveWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) modbusSlaveWakePipe[0] = modbusSlaveWakePipe[1] = -1;
    modbusSlaveSigint = 0;
    struct sigaction sa {};
    sa.sa_handler = modbusSlave_TcpSlave_close_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = modbusSlaveSigintExpired;
    sigaction(SIGALRM, &sa, nullptr);
    sigintInstalled = true;
    TVLOG_DEBUG("Handling signal SIGINT.");
    pthread_mutex_lock(&modbusSlaveBindLock);
    std::string bind = modbusSlaveBindAddress;
    pthread_mutex_unlock(&modbusSlaveBindLock);
    listener = modbus_tcp_open_listener_at(ctx, modbusSlaveBacklog, bind.c_str());
    if (listener < 0) {
      TVLOG_ERROR("Server socket is negative!");
    } else if (modbus_set_slave_id(ctx, modbusSlaveTcpIdArg) != 0) {
      TVLOG_ERROR("Could not set slave id to %d.\n", static_cast<int>(modbusSlaveTcpIdArg));
    } else {
      TVLOG_DEBUG("Slave id set to %d.", static_cast<int>(modbusSlaveTcpIdArg));
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        modbusSlaveTcpListenPort = ntohs(bound.sin_port);
      int configured = s.respTimeout;
      bool useDeadline = configured >= 1;
      int eff = modbusSlaveEffective(configured);
      s.effTimeout = eff;
      modbus_set_reply_wait(ctx, eff, 0);
      pollfd fds[MODBUSSLAVE_TCP_MAX_CLIENTS + 2];
      time_t watched = -1;  // the watchdog counts whole seconds: one update a second is enough
      int64_t answeredAt = 0;  // when the last round answered a request, 0: it did not
      while (!s.stop) {
        if (time_t second = modbusSlaveNow(); second != watched) {
          WatchDog_Update(wd);
          watched = second;
        }
        if (modbusSlaveSigint) {
          printf("\n%s: SIGINT detected.\n", "modbusSlave_TcpSlave_close_sigint");
          fflush(stdout);
          TVLOG_ERROR("SIGINT detected. Stopping the modbus tcp slave thread...");
          ModbusSlave_StopTcpSlaveThread(0);
          break;
        }
        int n = 0;
        fds[n++] = pollfd{listener, POLLIN, 0};
        fds[n++] = pollfd{modbusSlaveWakePipe[0], POLLIN, 0};
        int at[MODBUSSLAVE_TCP_MAX_CLIENTS];
        for (int i = 0; i < MODBUSSLAVE_TCP_MAX_CLIENTS; i++) {
          if (clients[i].fd < 0) continue;
          at[i] = n;
          fds[n++] = pollfd{clients[i].fd, POLLIN, 0};
        }
        int rc = 0;
        if (answeredAt != 0) {
          const int64_t until = answeredAt + modbusSlavePollSpinNs;
          while ((rc = poll(fds, static_cast<nfds_t>(n), 0)) == 0 && spinwait_detail::nowNs() < until) {
          }
          answeredAt = 0;
        }
        if (rc == 0) rc = poll(fds, static_cast<nfds_t>(n), eff * 1000);
        if (rc < 0) {
          if (errno != EINTR) TVLOG_ERROR("select() failed, error: '%s'.", strerror(errno));
          continue;
        }
        time_t now = modbusSlaveNow();
        for (int i = 0; i < MODBUSSLAVE_TCP_MAX_CLIENTS && !s.stop; i++) {
          ModbusSlaveClient& c = clients[i];
          if (c.fd < 0) continue;
          short ev = fds[at[i]].revents;
          if (ev & (POLLIN | POLLHUP | POLLERR)) {
            int served = c.served;
            if (!modbusSlaveServeClient(ctx, c, useDeadline, eff)) modbusSlaveCloseClient(ctx, c);
            else if (c.served != served && SpinWait_Possible()) answeredAt = spinwait_detail::nowNs();
          } else if (now - c.lastActive >= MODBUSSLAVE_TCP_IDLE_SECONDS) {
            modbusSlaveCloseClient(ctx, c);
          }
        }
        if (fds[0].revents & POLLIN) modbusSlaveAccept(ctx, listener, clients);
        if (fds[1].revents & POLLIN) {
          char drain[16];
          while (read(modbusSlaveWakePipe[0], drain, sizeof drain) > 0) {
          }
        }
      }
    }
  }
  bool sigint = modbusSlaveSigint != 0;
  if (sigintInstalled) {
    TVLOG_DEBUG("Ignoring signal SIGINT.");
    signal(SIGINT, SIG_DFL);
    if (!modbusSlaveSigint) signal(SIGALRM, SIG_DFL);
  }
  modbusSlaveUnregister(&wd, &tcp_thread_stoped, "tcp_thread_stoped");
  for (int i = 0; i < MODBUSSLAVE_TCP_MAX_CLIENTS; i++)
    if (clients[i].fd >= 0) modbusSlaveCloseClient(ctx, clients[i]);
  delete[] clients;
  if (listener >= 0) {
    if (shutdown(listener, SHUT_RDWR) != 0)
      TVLOG_DEBUG("shutdown(%d, SHUT_RDWR) failed, error: '%s'", listener, strerror(errno));
    close(listener);
  }
  for (int& p : modbusSlaveWakePipe) {
    if (p >= 0) close(p);
    p = -1;
  }
  modbusSlaveTcpListenPort = 0;
  pthread_mutex_lock(&modbusSlaveCtxLock);
  s.ctx = nullptr;
  modbus_free_context(ctx);
  pthread_mutex_unlock(&modbusSlaveCtxLock);
  TVLOG_DEBUG("Thread stopped!");
  s.running = 0;
  if (sigint) _exit(SIGINT);
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------------------

void ModbusSlave_SetHooks(const ModbusSlaveHooks* hooks) {
  modbusSlaveInitLocks();
  modbusSlaveHooks = hooks ? *hooks : ModbusSlaveHooks{};
}

int modbusSlave_SendParamRequest(int function, const uint8_t* writeData, uint16_t address, int count,
                                 uint8_t* readData, int timeout) {
  FunctionData fd{FUNCTIONDATA_STRUCT_ID, function, address, count, writeData, readData, 0};
  int rc = modbusSlave_SendModbusRequest(&fd, timeout);
  if (rc == 0) return fd.Result > 0 ? 1 : -1;
  TVLOG_ERROR("Exit with answer: %d.", rc);
  return rc == 408 ? 0 : -1;
}

int modbusSlave_ExecuteFunction(FunctionData* fd) {
  switch (fd->Function) {
    case 1:
    case 2: return modbusSlaveHooks.ReadData ? modbusSlaveHooks.ReadData(0, fd->Address, fd->Count, fd->ReadBuffer) : 0;
    case 3:
    case 4: return modbusSlaveHooks.ReadData ? modbusSlaveHooks.ReadData(1, fd->Address, fd->Count, fd->ReadBuffer) : 0;
    case 5:
    case 15:
      return modbusSlaveHooks.WriteData ? modbusSlaveHooks.WriteData(0, fd->WriteData, fd->Address, fd->Count) : 0;
    case 6:
    case 16:
      return modbusSlaveHooks.WriteData ? modbusSlaveHooks.WriteData(1, fd->WriteData, fd->Address, fd->Count) : 0;
    default: return 0;
  }
}

int ModbusSlave_DataRequest(uint8_t* request, uint32_t length, uint32_t type) {
  modbusSlaveInitLocks();
  auto refuse = [](int) {
    modbusSlaveReply(-1, 400);
    return 0;
  };
  if (!request) {
    TVLOG_ERROR("Buffer is NULL");
    return refuse(0);
  }
  if (length != 4) {
    TVLOG_ERROR("Buffer size error: %d != %zu.", static_cast<int>(length), sizeof(uint32_t));
    return refuse(0);
  }
  PBInterfHeader h{};
  PBInterf_GetHeader(request, PBINTERF_HEADER_SIZE, &h);
  if (h.magic != PBINTERF_MAGIC) {
    TVLOG_ERROR("Header structe id error: %04X != %04X.", h.magic, PBINTERF_MAGIC);
    return refuse(0);
  }
  if (type != modbusSlaveRequestType || h.type != modbusSlaveRequestType) {
    TVLOG_ERROR("Header type error: %d != %d.", static_cast<int>(type), static_cast<int>(modbusSlaveRequestType));
    return refuse(0);
  }
  // Only the slave threads of this very process hand accesses over.
  pid_t pid = 0;
  if (PBInterf_GetRequestPeer(&pid, nullptr) != 0 || pid != getpid()) {
    TVLOG_ERROR("Modbus access from process %d refused.", static_cast<int>(pid));
    return refuse(0);
  }
  const uint8_t* b = request + PBINTERF_HEADER_SIZE;
  uint32_t id = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  if (id == 0) {
    TVLOG_ERROR("FunctionData is NULL.");
    return refuse(0);
  }
  pthread_mutex_lock(&modbusSlaveExchangeLock);
  FunctionData* fd = id == modbusSlaveCurrentId && id != modbusSlaveServedId ? modbusSlaveCurrent : nullptr;
  if (!fd) {
    uint32_t current = modbusSlaveCurrentId;
    pthread_mutex_unlock(&modbusSlaveExchangeLock);
    TVLOG_ERROR("FunctionData pointer error: %u != %u.", id, current);
    return refuse(0);
  }
  if (fd->StructID != FUNCTIONDATA_STRUCT_ID) {
    pthread_mutex_unlock(&modbusSlaveExchangeLock);
    TVLOG_ERROR("FunctionData structe id error: %04X != %04X.", fd->StructID, FUNCTIONDATA_STRUCT_ID);
    return refuse(0);
  }
  fd->Result = modbusSlave_ExecuteFunction(fd);
  modbusSlaveServedId = id;
  pthread_mutex_unlock(&modbusSlaveExchangeLock);
  modbusSlaveDoneId.store(id, std::memory_order_release);
  modbusSlaveReply(0, 200);
  return 0;
}

void ModbusSlave_SetMotorEvent(int event) {
  modbusSlaveInitLocks();
  modbusSlaveMotorEvent = event;
}

int ModbusSlave_ServeAccess() {
  modbusSlaveInitLocks();
  pthread_mutex_lock(&modbusSlaveExchangeLock);
  // A post whose slave thread gave up finds nothing, or the next access already served.
  uint32_t id = modbusSlaveCurrentId;
  FunctionData* fd = id != 0 && id != modbusSlaveServedId ? modbusSlaveCurrent : nullptr;
  if (fd && fd->StructID == FUNCTIONDATA_STRUCT_ID) {
    fd->Result = modbusSlave_ExecuteFunction(fd);
    modbusSlaveServedId = id;
  } else {
    id = 0;
  }
  pthread_mutex_unlock(&modbusSlaveExchangeLock);
  // Published and signalled after the lock is let go: the slave thread wakes to a free lock. A
  // waiter of a later access that wakes from it finds its own access not served and waits on.
  if (id != 0) {
    modbusSlaveDoneId.store(id, std::memory_order_release);
    pthread_cond_broadcast(&modbusSlaveDoneCond);
  }
  return 0;
}

int modbusSlave_RtuSlaveRun(int slaveId, const char* device, int baud, char parity, int dataBits, int stopBits,
                            int respTimeout) {
  modbusSlaveInitLocks();
  ModbusSlaveState& s = modbusSlaveRtu;
  if (s.running || s.ctx) {
    TVLOG_ERROR("RTU Slave thread already running, stop it first!");
    return -1;
  }
  if (!device) {
    TVLOG_ERROR("Null pointer device!.");
    return -2;
  }
  if (modbusSlaveHooks.ReleaseRtuPort && modbusSlaveHooks.ReleaseRtuPort() != 0) {
    TVLOG_ERROR("Failed to send stop command to COMMOTOR(%d).", 3);
    return -8;
  }
  modbus_context* ctx = modbus_new_rtu(device, baud, parity, dataBits, stopBits);
  if (!ctx) {
    TVLOG_ERROR("Out of memory!");
    return -3;
  }
  if (modbus_set_slave_id(ctx, slaveId) != 0) {
    TVLOG_ERROR("Could not set slave id to %d.", slaveId);
    modbus_free_context(ctx);
    return -4;
  }
  TVLOG_DEBUG("Slave id set to %d", slaveId);
  if (ModbusSlave_Row) modbus_set_verbose(ctx, ModbusSlave_Row->RtuVerboseBufferSettings);
  if (modbus_link_open(ctx) != 0) {
    TVLOG_ERROR("Could not open device '%s', error: '%s'", device, modbus_error_text(errno));
    modbus_free_context(ctx);
    return -5;
  }
  if (modbus_rtu_get_line_mode(ctx) != 1 && modbus_rtu_set_line_mode(ctx, 1) != 0) {
    TVLOG_ERROR("Could not set Modbus RS485 mode on rtu slave, error: '%s'", modbus_error_text(errno));
    modbus_link_close(ctx);
    modbus_free_context(ctx);
    return -6;
  }
  s.respTimeout = respTimeout;
  s.effTimeout = modbusSlaveEffective(respTimeout);
  TVLOG_DEBUG("Starting the modbus rtu slave thread.");
  s.stop = 0;
  s.ctx = ctx;
  int rc = Thread_Create(nullptr, modbusSlaveRtuPriority, true, modbusSlave_RtuSlaveThreadEntry, nullptr);
  if (rc != 0) {
    TVLOG_ERROR("An error occured while starting the thread 'RtuSlaveThread', error: '%s'.", strerror(rc));
    s.ctx = nullptr;
    modbus_link_close(ctx);
    modbus_free_context(ctx);
    return -7;
  }
  return 0;
}

int modbusSlave_TcpSlaveRun(int port, int slaveId, int respTimeout) {
  modbusSlaveInitLocks();
  ModbusSlaveState& s = modbusSlaveTcp;
  // A thread still winding up counts as running: its context goes only just before it ends.
  if (s.ctx || s.running) {
    TVLOG_ERROR("TCP Slave thread already running, stop it first!");
    return -1;
  }
  pthread_mutex_lock(&modbusSlaveBindLock);
  if (!modbusSlaveBindFromEnv) {
    modbusSlaveBindFromEnv = true;
    if (const char* env = getenv("TORVANE_MODBUS_BIND")) modbusSlaveBindAddress = env;
  }
  pthread_mutex_unlock(&modbusSlaveBindLock);
  TVLOG_DEBUG("Starting the modbus tcp slave thread.");
  s.stop = 0;
  s.respTimeout = respTimeout;
  s.effTimeout = modbusSlaveEffective(respTimeout);
  modbusSlaveTcpPortArg = port;
  modbusSlaveTcpIdArg = slaveId;
  // Running from here on, so that a second start cannot slip in before the thread sets it.
  s.running = 1;
  int rc = Thread_Create(nullptr, modbusSlaveTcpPriority, true, modbusSlave_TcpSlaveThreadEntry, nullptr);
  if (rc != 0) {
    s.stop = 1;
    s.running = 0;
    TVLOG_ERROR("An error occured while creating the 'TcpSlaveThread' thread, error: '%s'.", strerror(rc));
    return -2;
  }
  return 0;
}

int ModbusSlave_StopRtuSlaveThread(int) {
  modbusSlaveRtu.stop = 1;
  TVLOG_INFO("Stoping the modbus rtu slave thread...");
  return 0;
}

int ModbusSlave_StopTcpSlaveThread(int) {
  modbusSlaveTcp.stop = 1;
  TVLOG_INFO("Stopping the modbus tcp slave thread...");
  return 0;
}

int ModbusSlave_IsRtuSlaveRunning() { return modbusSlaveRtu.running ? 1 : 0; }
int ModbusSlave_IsTcpSlaveRunning() { return modbusSlaveTcp.running ? 1 : 0; }
int ModbusSlave_IsRunning() { return ModbusSlave_IsRtuSlaveRunning() || ModbusSlave_IsTcpSlaveRunning(); }

int ModbusSlave_IsEnabled() {
  const ModbusSlaveRow* r = ModbusSlave_Row;
  if (r && r->Active && (r->RtuActive || r->TcpActive)) return 1;
  return ModbusSlave_IsRunning();
}

int ModbusSlave_GetRtuTimeout() { return modbusSlaveRtu.effTimeout; }
int ModbusSlave_GetTcpTimeout() { return modbusSlaveTcp.effTimeout; }
int ModbusSlave_GetActive() { return ModbusSlave_Row && ModbusSlave_Row->Active ? 1 : 0; }
int ModbusSlave_GetRtuActive() { return ModbusSlave_Row && ModbusSlave_Row->RtuActive ? 1 : 0; }
int ModbusSlave_GetTcpActive() { return ModbusSlave_Row && ModbusSlave_Row->TcpActive ? 1 : 0; }
void ModbusSlave_SetRtuActive() {
  if (ModbusSlave_Row) ModbusSlave_Row->RtuActive = 1;
}
void ModbusSlave_SetTcpActive() {
  if (ModbusSlave_Row) ModbusSlave_Row->TcpActive = 1;
}

void ModbusSlave_SetVerbose(int rtu, int flags) {
  MutexGuard hold(&modbusSlaveCtxLock);
  modbus_context* ctx = (rtu ? modbusSlaveRtu : modbusSlaveTcp).ctx;
  if (ctx) modbus_set_verbose(ctx, flags);
}

const char* ModbusSlave_VerboseText(int rtu, int settings) {
  if (settings < 1) return "Verbose is off.";
  MutexGuard hold(&modbusSlaveCtxLock);
  modbus_context* ctx = (rtu ? modbusSlaveRtu : modbusSlaveTcp).ctx;
  if (!ctx) return rtu ? "No RTU." : "No ModbusSlave_Tcp_ctx found.";
  if (!ctx->VerboseRing) return "No circbuffer found.";
  int capacity = TextRing_GetCapacity(ctx->VerboseRing);
  if (capacity < 0) return "Out of memory.";
  modbusSlaveVerboseText.assign(static_cast<size_t>(capacity) * 2 + 1, '\0');
  if (TextRing_CopyEscaped(ctx->VerboseRing, modbusSlaveVerboseText.data(), capacity * 2) <= 0)
    return "Debug buffer fail or no data written to buffer yet.";
  for (char& c : modbusSlaveVerboseText)
    if (c == '"') c = '\'';
  return modbusSlaveVerboseText.c_str();
}

void ModbusSlave_SetTcpBindAddress(const char* address) {
  pthread_mutex_lock(&modbusSlaveBindLock);
  modbusSlaveBindFromEnv = true;
  modbusSlaveBindAddress = address ? address : "";
  pthread_mutex_unlock(&modbusSlaveBindLock);
}

int ModbusSlave_GetTcpListenPort() { return modbusSlaveTcpListenPort; }
