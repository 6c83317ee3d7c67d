#include "UART.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Deps.h"
#include "Log.h"
#include "Mutex.h"
#include "RootPath.h"
#include "TimeUtil.h"

namespace {
struct uartSpeed {
  int rate;
  speed_t code;
};
constexpr uartSpeed uartSpeeds[] = {
    {0, B0},           {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
    {1800, B1800},     {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},   {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000}, {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};
constexpr tcflag_t uartSizes[] = {CS5, CS6, CS7, CS8};
constexpr int64_t uartMaxSilenceUs = 1000000;
constexpr int uartTraceBaud = 460800;

// Diagnostic only: which step a 460800-baud transfer was in when a tick was missed.
std::atomic<int> uartTraceStep{0};

bool uartValid(const UART* u) { return u != nullptr && u->structId == UART_STRUCT_ID; }

void uartTrace(const UART* u, int step) {
  if (u->baudrate == uartTraceBaud) uartTraceStep.store(step, std::memory_order_relaxed);
}

void uartSystemSleepUs(int64_t us) {
  timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Waits at most ns for the port to become readable: >0 readable, 0 quiet, <0 failure.
int uartSystemWaitInput(int fd, int64_t ns) {
  pollfd p{fd, POLLIN, 0};
  timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  int r = ppoll(&p, 1, &limit, nullptr);
  if (r < 0) return errno == EINTR ? 1 : -1;  // interrupted: look at the queue again
  if (r == 0) return 0;
  return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

constexpr UARTDeps uartRealDeps{uartSystemSleepUs, uartSystemWaitInput};
// The receiving threads sleep while a test swaps the functions.
std::atomic<void (*)(int64_t)> uartSleepFn{uartSystemSleepUs};
std::atomic<int (*)(int, int64_t)> uartWaitInputFn{uartSystemWaitInput};

void uartSleepUs(int64_t us) {
  if (us <= 0) return;
  uartSleepFn.load()(us);
}

timespec uartNow() {
  timespec t{};
  TimeUtil_ReadClock(CLOCK_MONOTONIC, &t);
  return t;
}

// Bit times of silence an idle level stands for.
int uartLevelBits(int level) { return (level + 1) * (level + 1) * 10; }

// Waits for the descriptor like select() would, with the time-out cut to microseconds; writes
// the time left back when asked. >0 ready, 0 time-out, <0 failure.
int uartWait(int fd, short events, const timespec* timeout, timespec* left) {
  pollfd p{fd, events, 0};
  timespec limit{};
  timespec start{};
  if (timeout) {
    limit = {timeout->tv_sec, timeout->tv_nsec / 1000 * 1000};
    clock_gettime(CLOCK_MONOTONIC, &start);
  }
  int r;
  do {
    r = ppoll(&p, 1, timeout ? &limit : nullptr, nullptr);
  } while (r < 0 && errno == EINTR && !timeout);
  if (left && timeout) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t rest = TimeUtil_TimespecToNs(&limit) - TimeUtil_TimespecDiffNs(&now, &start);
    rest = r == 0 ? 0 : std::max<int64_t>(rest, 0) / 1000 * 1000;
    *left = {static_cast<time_t>(rest / 1000000000), static_cast<long>(rest % 1000000000)};
  }
  if (r <= 0) return r;
  // select() counts an error condition as writable and a hang-up as readable.
  short ok = events == POLLOUT ? (POLLOUT | POLLERR) : (POLLIN | POLLHUP | POLLERR);
  return (p.revents & ok) ? 1 : 0;
}

// The user-space idle detector: a silence is counted once the input queue has stopped growing
// for the bit times of the idle level. Looked at whenever the counter is read, which the
// reception does every five bit times.
int uartEmuIdleCount(UART* u) {
  int queued = 0;
  if (ioctl(u->fd, FIONREAD, &queued) < 0) return -1;
  timespec now = uartNow();
  if (queued > u->emuQueued) {
    u->emuLastByte = now;
    u->emuArmed = 1;
  }
  u->emuQueued = queued;
  // Without a bit time (rate 0) no silence can be measured, so the counter stays.
  if (u->emuArmed && u->baudrate > 0) {
    int64_t silenceNs = int64_t{uartLevelBits(u->emuLevel)} * 1000000000 / u->baudrate;
    if (TimeUtil_TimespecDiffNs(&now, &u->emuLastByte) >= silenceNs) {
      u->emuCount = (u->emuCount + 1) & INT_MAX;
      u->emuArmed = 0;
    }
  }
  return u->emuCount;
}

// Input was discarded: what the detector saw arrive is gone with it.
void uartEmuForget(UART* u) {
  u->emuQueued = 0;
  u->emuArmed = 0;
}

// The end of a frame without the board driver, once the first characters are there: takes in
// what arrives and then waits, in one wait, for the silence of the idle level; characters in
// that time belong to the frame and start the silence again. A frame is ended by its silence,
// by the budget running out (microseconds from now), by a full buffer or by a hang-up or failed
// read (*gone set). The bytes read, or -1 when a read failed before any came.
int uartEmuReadFrame(UART* u, uint8_t* buffer, int size, int64_t budgetUs, int64_t stepUs, bool* gone) {
  const int64_t silenceNs = int64_t{uartLevelBits(u->emuLevel)} * 1000000000 / u->baudrate;
  const timespec start = uartNow();
  const int64_t budgetNs = budgetUs * 1000;
  int got = 0;
  *gone = false;
  for (;;) {
    ssize_t n = read(u->fd, buffer + got, static_cast<size_t>(size - got));
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || n == 0) {
      // Readable but nothing to read (a hang-up), or the read failed.
      *gone = true;
      if (n < 0 && got == 0) got = -1;
      break;
    }
    if (n > 0) got += static_cast<int>(n);
    if (got == size) {
      // Full: the rest of the frame stays queued, as it would behind a single read; its end is
      // still waited for the way the counter sees it.
      uartEmuForget(u);
      timespec now = uartNow();
      int64_t left = budgetUs - TimeUtil_TimespecDiffNs(&now, &start) / 1000;
      int count = u->emuCount;
      while (uartEmuIdleCount(u) == count && left > stepUs) {
        uartSleepUs(stepUs);
        left -= stepUs;
      }
      break;
    }
    timespec now = uartNow();
    int64_t left = budgetNs - TimeUtil_TimespecDiffNs(&now, &start);
    if (left <= 0) break;
    int64_t wait = std::min(silenceNs, left);
    int r = uartWaitInputFn.load()(u->fd, wait);
    if (r < 0) break;
    if (r == 0) {
      // A silence ends a frame only after characters, as the driver's counter counts them.
      if (wait == silenceNs && got > 0) u->emuCount = (u->emuCount + 1) & INT_MAX;
      break;
    }
  }
  // Everything that came was read: nothing is left for the counter to see arrive.
  if (got < size) uartEmuForget(u);
  return got;
}

// Writing without the board driver: the descriptor does not block, so the frame goes out in
// one write when the device has room for it, which it nearly always has, and the wait for room
// (at most the time-out, whose rest is written back) is made only when it has not. The bytes
// written; 0 when none could be written in time; -1 when the write failed.
int uartEmuWrite(UART* u, const uint8_t* data, int length, timespec* timeout) {
  timespec start{};
  if (timeout) clock_gettime(CLOCK_MONOTONIC, &start);
  auto timeLeft = [&]() -> int64_t {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::max<int64_t>(TimeUtil_TimespecToNs(timeout) - TimeUtil_TimespecDiffNs(&now, &start), 0) / 1000 * 1000;
  };
  int done = 0;
  int failed = 0;
  for (;;) {
    ssize_t n = write(u->fd, data + done, static_cast<size_t>(length - done));
    if (n > 0) done += static_cast<int>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      failed = 1;
      break;
    }
    if (done == length) break;
    if (!timeout) {
      if (uartWait(u->fd, POLLOUT, nullptr, nullptr) <= 0) break;
      continue;
    }
    int64_t rest = timeLeft();
    timespec room{static_cast<time_t>(rest / 1000000000), static_cast<long>(rest % 1000000000)};
    if (rest <= 0 || uartWait(u->fd, POLLOUT, &room, nullptr) <= 0) break;
  }
  if (timeout) {
    int64_t rest = timeLeft();
    *timeout = {static_cast<time_t>(rest / 1000000000), static_cast<long>(rest % 1000000000)};
  }
  return failed && done == 0 ? -1 : done;
}

void uartCloseFd(UART* u) {
  close(u->fd);
  u->fd = -1;
}
}  // namespace

UART* UART_Create(const char* path) {
  if (path == nullptr) return nullptr;
  auto* u = static_cast<UART*>(calloc(1, sizeof(UART)));
  if (u == nullptr) return nullptr;
  u->structId = UART_STRUCT_ID;
  u->debugLevel = 0;
  if (Mutex_InitQuiet(&u->lock, 1) != 0) {
    free(u);
    return nullptr;
  }
  u->path = strdup(path);
  if (u->path == nullptr) {
    pthread_mutex_destroy(&u->lock);
    free(u);
    return nullptr;
  }
  u->fd = -1;
  u->idleCount = -1;
  u->emuLevel = 1;
  return u;
}

int UART_Destroy(UART** uart) {
  if (uart == nullptr || !uartValid(*uart)) return 0;
  UART* u = *uart;
  if (u->isOpen) {
    if (u->debugLevel > 0) TVLOG_INFO("Close not closed channel");
    UART_CloseChannel(u);
  }
  pthread_mutex_destroy(&u->lock);
  free(u->path);
  u->structId = 0;
  free(u);
  *uart = nullptr;
  return 1;
}

int UART_SetDebugLevel(UART* uart, int level) {
  if (!uartValid(uart)) return 0;
  uart->debugLevel = level;
  return 1;
}

int UART_Open(UART* u, int rs485) {
  if (!uartValid(u)) return -3;
  if (u->isOpen || u->fd != -1) return -2;
  if (u->debugLevel > 0) TVLOG_INFO("Open device [%s]", u->path);
  char mapped[PATH_MAX];
  if (RootPath_Map(u->path, mapped, sizeof mapped) == 0) u->fd = open(mapped, O_RDWR | O_NOCTTY);
  if (u->fd < 0) {
    TVLOG_ERROR("Cannot open device.");
    u->fd = -1;
    return -1;
  }
  // Decided here, once: a device that does not know the board driver's requests at all gets
  // the idle detector in user space for as long as it stays open.
  errno = 0;
  u->emulated = ioctl(u->fd, UART_IOCTL_GET_IDLE_COUNT, 0) < 0 && (errno == ENOTTY || errno == EINVAL);
  u->emuLevel = 1;
  u->emuCount = 0;
  uartEmuForget(u);
  if (u->emulated) {
    TVLOG_DEBUG("%s: no board serial driver, idle detection in user space", u->path);
    // Reads and writes there never block: a frame is read as it comes and written at once when
    // there is room, and the waits are the layer's own.
    int flags = fcntl(u->fd, F_GETFL);
    if (flags >= 0) fcntl(u->fd, F_SETFL, flags | O_NONBLOCK);
  }

  if (rs485) {
    u->rs485.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RX_DURING_TX;
    // A pseudo-terminal has no transmitter to switch; there the mode is taken as set.
    if (ioctl(u->fd, TIOCSRS485, &u->rs485) < 0 && !(u->emulated && errno == ENOTTY)) {
      if (u->debugLevel > 0) TVLOG_ERROR("Unable to set RS485-mode, %d", errno);
      uartCloseFd(u);
      return 0;
    }
  }
  tcgetattr(u->fd, &u->tio);
  if (u->debugLevel > 0) {
    TVLOG_DEBUG("old cflag=%08x\n", u->tio.c_cflag);
    TVLOG_DEBUG("old oflag=%08x\n", u->tio.c_oflag);
    TVLOG_DEBUG("old iflag=%08x\n", u->tio.c_iflag);
    TVLOG_DEBUG("old lflag=%08x\n", u->tio.c_lflag);
    TVLOG_DEBUG("old line=%02x\n", u->tio.c_line);
  }
  tcflush(u->fd, TCIFLUSH);
  if (!UART_SetIdleTimeout(u, 1)) {
    TVLOG_ERROR("Unable to set character IDLE timeout");
    uartCloseFd(u);
    return -1;
  }
  u->baudrate = 57600;
  u->dataBits = 8;
  u->parity = 0;
  u->stopBits = 1;
  u->idleTimeoutBits = 1;
  u->tio.c_cflag = B57600 | CS8 | CREAD;
  u->tio.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
  u->tio.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY | INLCR | ICRNL | IUCLC);
  u->tio.c_oflag &= ~(OPOST | OLCUC | ONLCR | OCRNL);
  cfsetispeed(&u->tio, B57600);
  cfsetospeed(&u->tio, B57600);
  tcsetattr(u->fd, TCSANOW, &u->tio);
  u->isOpen = 1;
  u->idleCount = UART_GetIdleTimeouts(u);
  return 1;
}

int UART_OpenPlain(UART* uart) { return UART_Open(uart, 0); }

int UART_OpenRS485(UART* uart) { return UART_Open(uart, 1); }

int UART_SetTransferMode(UART* u, int baudrate, int dataBits, int parity, int stopBits, int idleBits,
                         int silenceUs) {
  int speed = UART_SpeedCode(baudrate);
  if (!uartValid(u) || speed < 0 || dataBits < 5 || dataBits > 8 || parity < 0 || parity > 2 ||
      stopBits < 1 || stopBits > 2)
    return 0;
  if (baudrate == u->baudrate && dataBits == u->dataBits && parity == u->parity && stopBits == u->stopBits &&
      idleBits == u->idleTimeoutBits)
    return UART_DoChrTimeout(u, idleBits, silenceUs) ? 8 : -8;
  if (u->debugLevel > 0) {
    if (tcflush(u->fd, TCIOFLUSH) == 0)
      TVLOG_DEBUG("The input and output have been flushed.");
    else
      TVLOG_ERROR("tcflush error");
    uartEmuForget(u);
  }
  if (!UART_SetIdleTimeout(u, idleBits)) TVLOG_ERROR("Could not set idle timeout to %d", idleBits);
  u->baudrate = baudrate;
  u->dataBits = dataBits;
  u->parity = parity;
  u->stopBits = stopBits;
  u->idleTimeoutBits = idleBits;
  tcgetattr(u->fd, &u->tio);
  tcflush(u->fd, TCIFLUSH);
  uartEmuForget(u);
  tcflag_t& c = u->tio.c_cflag;
  c &= ~(CBAUD | CSIZE | PARENB | PARODD | CSTOPB);
  c |= static_cast<tcflag_t>(speed) | uartSizes[dataBits - 5];
  if (parity != 0) c |= PARENB;
  if (parity == 1) c |= PARODD;
  if (stopBits == 2) c |= CSTOPB;
  cfsetispeed(&u->tio, static_cast<speed_t>(speed));
  cfsetospeed(&u->tio, static_cast<speed_t>(speed));
  tcsetattr(u->fd, TCSANOW, &u->tio);
  if (!u->emulated) ioctl(u->fd, UART_IOCTL_APPLY, 0);
  return UART_DoChrTimeout(u, idleBits, silenceUs) ? 7 : -1;
}

int UART_DoChrTimeout(UART* u, int bits, int us) {
  if (!uartValid(u)) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  if (u->lastRx.tv_sec <= 0 && u->lastRx.tv_nsec <= 0) return 1;
  timespec now = uartNow();
  if (u->debugLevel > 2)
    TVLOG_DEBUG("[%lu %ld] [%lu:%ld]\n", static_cast<unsigned long>(u->lastRx.tv_sec), u->lastRx.tv_nsec,
                static_cast<unsigned long>(now.tv_sec), now.tv_nsec);
  int64_t elapsed = std::max<int64_t>(TimeUtil_TimespecDiffNs(&now, &u->lastRx), 0) / 1000;
  int64_t wanted;
  if (us != 0)
    wanted = us;
  else if (u->baudrate <= 0)
    wanted = uartMaxSilenceUs;  // no bit time to count in: the longest wait
  else
    wanted = int64_t{std::max(bits, 35)} * 1000000 / u->baudrate;
  uartSleepUs(std::min(wanted - elapsed, uartMaxSilenceUs));
  return 1;
}

int UART_Send(UART* u, const uint8_t* data, int length, struct timespec* timeout) {
  if (!uartValid(u)) return -4;
  if (!u->isOpen) return -3;
  uartTrace(u, 100);
  if (data == nullptr || length < 1) return -2;
  if (u->fd == -1) return -1;
  uartTrace(u, 101);
  tcflush(u->fd, TCIOFLUSH);
  uartEmuForget(u);
  uartTrace(u, 102);
  if (u->emulated) {
    // The input is gone, so the detector's counter is where it stands.
    u->idleCount = u->emuCount;
    uartTrace(u, 105);
    return uartEmuWrite(u, data, length, timeout);
  }
  int ready = uartWait(u->fd, POLLOUT, timeout, timeout);
  uartTrace(u, 103);
  if (ready <= 0) return 0;
  uartTrace(u, 104);
  // The reception that follows waits for the end of the answer, not of anything before it.
  u->idleCount = UART_GetIdleTimeouts(u);
  uartTrace(u, 105);
  return static_cast<int>(write(u->fd, data, static_cast<size_t>(length)));
}

int UART_ReceiveMultiple(UART* u, uint8_t* buffer, int size, struct timespec msgTimeout, int chrBits) {
  if (!uartValid(u) || buffer == nullptr || size < 1) {
    TVLOG_ERROR("Input parameters faulty");
    return -3;
  }
  if (!u->isOpen) {
    if (u->debugLevel > 0) TVLOG_ERROR("UART not initialized");
    return -2;
  }
  uartTrace(u, 0);
  if (u->debugLevel > 0) {
    TVLOG_DEBUG("Character timeout [%d]", chrBits);
    TVLOG_DEBUG("msg_tout->tv_sec[%ld] msg_tout->tv_usec[%ld]", static_cast<long>(msgTimeout.tv_sec),
                msgTimeout.tv_nsec / 1000);
  }
  uartTrace(u, 1);
  timespec left{};
  int ready = uartWait(u->fd, POLLIN, &msgTimeout, &left);
  uartTrace(u, 2);
  if (u->debugLevel > 0)
    TVLOG_DEBUG("msg_tout->tv_sec[%ld] msg_tout->tv_usec[%ld]\n", static_cast<long>(left.tv_sec),
                left.tv_nsec / 1000);
  if (u->baudrate <= 0) {
    TVLOG_ERROR("Baudrate is 0, which is not allowed");
    return 0;
  }
  double budgetUs = double(size) * (double(chrBits) + 10) * 1000000.0 / u->baudrate + 0.5;
  int64_t budget = static_cast<int64_t>(std::min(budgetUs, 1e15));
  int64_t step = std::max<int64_t>(static_cast<int64_t>(5000000.0 / u->baudrate + 0.5), 100);
  uartTrace(u, 3);
  int got = 0;
  if (ready > 0 && budget > 0 && u->emulated) {
    uartTrace(u, 4);
    bool gone = false;
    got = uartEmuReadFrame(u, buffer, size, budget, step, &gone);
    uartTrace(u, 5);
    u->idleCount = u->emuCount;
    uartTrace(u, 6);
    // A line whose far end is gone stays readable: without anything from it the caller gets its
    // answer when its time-out is over, as from a silent line, not at once and over again.
    if (gone && got <= 0) uartSleepUs(TimeUtil_TimespecToNs(&left) / 1000);
  } else if (ready > 0 && budget > 0) {
    uartTrace(u, 4);
    int count;
    for (;;) {
      count = UART_GetIdleTimeouts(u);
      if (count != u->idleCount || step >= budget) break;
      uartSleepUs(step);
      budget -= step;
    }
    uartTrace(u, 5);
    u->idleCount = count;
    uartTrace(u, 6);
    got = static_cast<int>(read(u->fd, buffer, static_cast<size_t>(size)));
  }
  uartTrace(u, 7);
  // The driver noticed the silence only after its idle time: date the reception back to about
  // the end of the last character.
  u->lastRx = uartNow();
  uartTrace(u, 8);
  TimeUtil_AddSeconds(&u->lastRx,
                      -double(uartLevelBits(UART_IdleTimeoutLevel(u->idleTimeoutBits))) / u->baudrate);
  uartTrace(u, 9);
  if (u->debugLevel > 1)
    TVLOG_DEBUG("Receive time [%lus %ldns]", static_cast<unsigned long>(u->lastRx.tv_sec), u->lastRx.tv_nsec);
  uartTrace(u, 10);
  return got < 0 ? -1 : got;
}

int UART_CloseChannel(UART* u) {
  if (uartValid(u) && u->debugLevel > 0) TVLOG_DEBUG("In UART_CloseChannel [%d]", u->fd);
  if (!uartValid(u) || !u->isOpen || u->fd < 0) return 0;
  uartCloseFd(u);
  u->isOpen = 0;
  u->idleCount = -1;
  return 1;
}

int UART_IsValid(const void* uart) { return uartValid(static_cast<const UART*>(uart)) ? 1 : 0; }

const char* UART_GetPath(const UART* uart) { return uartValid(uart) ? uart->path : nullptr; }

int UART_GetIdleTimeouts(UART* u) {
  if (!uartValid(u)) return -1;
  int r = u->emulated ? uartEmuIdleCount(u) : ioctl(u->fd, UART_IOCTL_GET_IDLE_COUNT, 0);
  if (r < 0) perror("UART_GetIdleTimeouts");
  return r;
}

int UART_IdleTimeoutLevel(int bits) {
  if (bits < 80) return 1;
  if (bits < 160) return 2;
  if (bits < 320) return 3;
  return 4;
}

int UART_SetIdleTimeout(UART* u, int bits) {
  if (!uartValid(u) || u->fd < 0) return 0;
  int level = UART_IdleTimeoutLevel(bits);
  if (u->emulated) {
    u->emuLevel = level;
    return 1;
  }
  // The level goes as the plain argument, not by pointer.
  return ioctl(u->fd, UART_IOCTL_SET_IDLE_LEVEL, static_cast<unsigned long>(level)) >= 0 ? 1 : 0;
}

int UART_Lock(UART* uart) { return uart ? pthread_mutex_lock(&uart->lock), 1 : 0; }

int UART_Unlock(UART* uart) { return uart ? pthread_mutex_unlock(&uart->lock), 1 : 0; }

int UART_GetTraceStep() { return uartTraceStep.load(std::memory_order_relaxed); }

int UART_SpeedCode(int baudrate) {
  for (const auto& s : uartSpeeds)
    if (s.rate == baudrate) return static_cast<int>(s.code);
  return -1;
}

void UART_SetDeps(const UARTDeps* deps) {
  UARTDeps d = Deps_Merge(deps, uartRealDeps);
  uartSleepFn.store(d.sleepUs);
  uartWaitInputFn.store(d.waitInput);
}
