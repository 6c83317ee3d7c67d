#include "Log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "Deps.h"
#include "FileUtils.h"
#include "Mutex.h"
#include "RootPath.h"
#include "TimeUtil.h"

namespace {
std::atomic<uint8_t> logEnabled{1};
pthread_mutex_t logLock;  // zero-filled: made on first use by Mutex_InitNormalPrioInheritMutex
uint8_t logGeneration = 0;
// Length of what stands before a source file's path below the tree's top (see
// Log_InitSourcePrefix); 0 leaves every path as it was compiled.
size_t logTopLength = 0;
// 0: no copy on standard output; 1: the lines as they are; 2: each line after its local time.
int logCopyStdout = 0;

// Without a syslog daemon (a development machine, or before the daemon runs) the C library's
// console fallback would look for the daemon's socket and open, write and close the console for
// every line. Here the socket is looked for at start and then at most every
// logConsoleProbeSeconds, and the console stays open: one write a line, in the C library's
// console form. Once the daemon listens, lines go to syslog again.
constexpr long logConsoleProbeSeconds = 10;
const char* logSocketPath = "/dev/log";
const char* logConsolePath = "/dev/console";
const char* logIdent = "";
std::atomic<bool> logConsoleMode{false};
std::atomic<int64_t> logNextProbe{0};
pthread_mutex_t logConsoleLock;  // guards the console descriptor and the probe
int logConsoleFd = -1;
int logPid = 0;

bool logTryConnect(int type) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, logSocketPath, sizeof a.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  int error = errno;
  close(fd);
  if (!ok && error == EPROTOTYPE && type == SOCK_DGRAM) return logTryConnect(SOCK_STREAM);
  return ok;
}

// Under the console lock: looks for the daemon and opens or closes the console to suit.
void logProbeLocked() {
  bool console = !logTryConnect(SOCK_DGRAM);
  if (console && logConsoleFd < 0) logConsoleFd = open(logConsolePath, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (!console && logConsoleFd >= 0) {
    close(logConsoleFd);
    logConsoleFd = -1;
  }
  logConsoleMode.store(console);
  logNextProbe.store(TimeUtil_MonotonicSeconds() + logConsoleProbeSeconds);
}

void logProbe() {
  Mutex_InitNormalPrioInheritMutex(&logConsoleLock);
  pthread_mutex_lock(&logConsoleLock);
  logProbeLocked();
  pthread_mutex_unlock(&logConsoleLock);
}

// False when the daemon turned out to listen again: the line is then the daemon's.
bool logConsoleWrite(const char* line) {
  char head[96];
  int n = snprintf(head, sizeof head, "%s[%d]: ", logIdent, logPid);
  if (n < 0) return true;
  iovec v[3] = {{head, std::min(static_cast<size_t>(n), sizeof head - 1)},
                {const_cast<char*>(line), strlen(line)},
                {const_cast<char*>("\r\n"), 2}};
  pthread_mutex_lock(&logConsoleLock);
  if (TimeUtil_MonotonicSeconds() >= logNextProbe.load()) logProbeLocked();
  if (logConsoleMode.load() && logConsoleFd >= 0 && writev(logConsoleFd, v, 3) < 0 && errno != EAGAIN) {
    close(logConsoleFd);  // opened again at the next look for the daemon
    logConsoleFd = -1;
  }
  bool console = logConsoleMode.load();
  pthread_mutex_unlock(&logConsoleLock);
  return console;
}

void logSyslog(unsigned level, const char* line) {
  if (logConsoleMode.load() && logConsoleWrite(line)) return;
  syslog(static_cast<int>(level), "%s", line);
}
constexpr LogDeps logRealDeps{logSyslog};
// Any thread may log while a test swaps the sink.
std::atomic<LogDeps> logDeps{logRealDeps};
static_assert(std::atomic<LogDeps>::is_always_lock_free);

constexpr const char* kResetFile = "/tmp/log_resetlimitcounters";

// Reads the shared generation; anything but bare digits (a newline included) is ignored.
void logReadResetFile() {
  char path[512];
  if (RootPath_Map(kResetFile, path, sizeof path) != 0) return;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  FILE* f = fdopen(fd, "r");
  if (!f) {
    close(fd);
    return;
  }
  unsigned value = 0;
  char extra = 0;
  if (fscanf(f, "%u%c", &value, &extra) == 1) logGeneration = static_cast<uint8_t>(value % 256u);
  fclose(f);
}

// Counts the message and decides; returns true when it is written. Runs under the log lock.
bool logCount(LogRateLimit* r, char* prefix, time_t now) {
  int32_t hour = static_cast<int32_t>(now / 3600);
  uint16_t day = static_cast<uint16_t>((now / 86400) % 65536);
  if (r->generation != logGeneration) {
    r->generation = logGeneration;
    r->hourCount = 0;
    r->dayCount = 0;
    r->state = 0;
    r->hourNumber = hour;
    r->dayNumber = day;
  }
  unsigned h, d;
  if (r->hourNumber == hour && r->dayNumber == day) {
    if (r->hourCount != 65535) r->hourCount++;
    h = r->hourCount;
  } else {
    h = (hour == r->hourNumber + 1) ? r->hourCount : 1;
    r->hourCount = 1;
    r->hourNumber = hour;
  }
  if (r->dayNumber == day) {
    if (r->dayCount != 65535) r->dayCount++;
    d = r->dayCount;
  } else {
    d = (day == static_cast<uint16_t>(r->dayNumber + 1)) ? r->dayCount : 1;
    r->dayCount = 1;
    r->dayNumber = day;
  }
  prefix[0] = '\0';
  auto put = [&](const char* fmt, const char* mark, unsigned v) {
    if (mark)
      snprintf(prefix, 16, fmt, mark, static_cast<unsigned short>(v));
    else
      snprintf(prefix, 16, fmt, static_cast<unsigned short>(v));
  };
  switch (r->state) {
    case 0:
      if (d > 600) {
        put(">%hu/d: ", nullptr, 600);
        r->state = 2;
      } else if (h > 60) {
        put(">%hu/h: ", nullptr, 60);
        r->state = 1;
      }
      return true;
    case 1:
      if (r->hourCount != 1) return false;
      if (d > 1440) {
        put(">%hu/d: ", nullptr, 600);
        r->state = 2;
      } else if (h >= 30) {
        put("%s%hu/h: ", h == 65535 ? ">" : "", h);
      } else {
        put("<%hu/h: ", nullptr, 30);
        r->state = 0;
      }
      return true;
    case 2:
      if (r->dayCount != 1) return false;
      if (d >= 300) {
        put("%s%hu/d: ", d == 65535 ? ">" : "", d);
      } else if (h >= 30) {
        put("<%hu/d: ", nullptr, 300);
        r->state = 1;
      } else {
        put("<%hu/h: ", nullptr, 30);
        r->state = 0;
      }
      return true;
    default:
      r->state = 0;
      return true;
  }
}
}  // namespace

int Log_Init(const char* ident) {
  if (!ident) return -1;
  Mutex_InitNormalPrioInheritMutex(&logLock);
  openlog(ident, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
  logIdent = ident;
  logPid = static_cast<int>(getpid());
  static const bool forkHook = pthread_atfork(nullptr, nullptr, [] { logPid = static_cast<int>(getpid()); }) == 0;
  (void)forkHook;
  logProbe();
  const char* copy = getenv("TORVANE_LOG_STDOUT");
  logCopyStdout = !copy ? 0 : strcmp(copy, "1") == 0 ? 1 : strcmp(copy, "2") == 0 ? 2 : 0;
  Log_InitSourcePrefix();
  return 0;
}

void Log_SetEnabled(uint8_t value) { logEnabled.store(value); }

void Log_SetDeps(const LogDeps* deps) { logDeps.store(Deps_Merge(deps, logRealDeps)); }

void Log_SetSyslogPaths(const char* socketPath, const char* consolePath) {
  Mutex_InitNormalPrioInheritMutex(&logConsoleLock);
  pthread_mutex_lock(&logConsoleLock);
  logSocketPath = socketPath ? socketPath : "/dev/log";
  logConsolePath = consolePath ? consolePath : "/dev/console";
  if (logConsoleFd >= 0) close(logConsoleFd);
  logConsoleFd = -1;
  logProbeLocked();
  pthread_mutex_unlock(&logConsoleLock);
}

uint8_t Log_LimitGeneration() {
  Mutex_InitNormalPrioInheritMutex(&logLock);
  pthread_mutex_lock(&logLock);
  uint8_t g = logGeneration;
  pthread_mutex_unlock(&logLock);
  return g;
}

void Log_ResetLimits() {
  Mutex_InitNormalPrioInheritMutex(&logLock);
  pthread_mutex_lock(&logLock);
  logGeneration = static_cast<uint8_t>(logGeneration + 1);
  unsigned value = logGeneration;
  pthread_mutex_unlock(&logLock);
  char path[512];
  if (RootPath_Map(kResetFile, path, sizeof path) != 0) return;
  // The file lies in the shared /tmp: a link or somebody else's file at its name is replaced,
  // never truncated or written through.
  int fd = FileUtils_CreateExclusive(path, 0644);
  if (fd < 0) return;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return;
  }
  fprintf(f, "%u", value);
  fflush(f);
  fsync(fd);
  fclose(f);
}

void Log_Write(LogRateLimit** site, char* prefix, uint8_t resetCheck, unsigned level, unsigned maxLevel,
               int destinations, const char* format, ...) {
  if (level > maxLevel || logEnabled.load() != 1) return;
  time_t now = TimeUtil_WallSeconds();
  Mutex_InitNormalPrioInheritMutex(&logLock);
  LogRateLimit* r = nullptr;
  if (site) {
    if (!__atomic_load_n(site, __ATOMIC_ACQUIRE)) {
      auto* fresh = static_cast<LogRateLimit*>(calloc(1, sizeof(LogRateLimit)));
      pthread_mutex_lock(&logLock);
      if (!*site) {
        __atomic_store_n(site, fresh, __ATOMIC_RELEASE);
      } else if (fresh) {
        pthread_mutex_unlock(&logLock);
        free(fresh);
        pthread_mutex_lock(&logLock);
      }
    } else {
      pthread_mutex_lock(&logLock);
    }
    r = *site;
  } else {
    pthread_mutex_lock(&logLock);
  }
  bool written = true;
  if (!r) {
    prefix[0] = '\0';
  } else {
    if (resetCheck) logReadResetFile();
    written = logCount(r, prefix, now);
  }
  pthread_mutex_unlock(&logLock);
  if (!written) return;

  if (logCopyStdout) destinations |= LOG_DEST_STDOUT;
  char stackBuf[1024];
  char* text = stackBuf;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(stackBuf, sizeof stackBuf, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof stackBuf) {
    text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (text) {
      va_start(ap, format);
      vsnprintf(text, static_cast<size_t>(n) + 1, format, ap);
      va_end(ap);
    } else {
      text = stackBuf;  // truncated rather than lost
    }
  }
  if (destinations & LOG_DEST_SYSLOG) logDeps.load().sink(level, text);
  if (destinations & LOG_DEST_STDOUT) {
    if (logCopyStdout == 2) {
      struct tm local;
      char stamp[32];
      if (localtime_r(&now, &local) && strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local) > 0)
        fputs(stamp, stdout);
    }
    fputs(text, stdout);
    size_t fl = strlen(format);
    if (fl > 0 && format[fl - 1] != '\n') fputc('\n', stdout);
  }
  if (text != stackBuf) free(text);
}

const char* Log_SourceName(const char* path) {
  if (path && logTopLength > 0 && strncmp(path, __FILE__, logTopLength) == 0) return path + logTopLength;
  return path;
}

// Every file of the tree is compiled from the same folder and named the same way: by its
// absolute path, or relative to the build folder when the compiler cache rewrites paths
// ("../../lib/hal/src/HAL.cpp"). Whatever stands before "lib/util/src/Log.cpp" in this file's
// own name therefore stands before every other file's path below the tree's top, whatever the
// length of the folders below it. A name of another form (a file outside the tree) stays whole.
void Log_InitSourcePrefix() {
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view tail = "lib/util/src/Log.cpp";
  if (!self.ends_with(tail)) return;
  size_t top = self.size() - tail.size();
  if (top == 0 || self[top - 1] == '/') logTopLength = top;
}
