/*
 * Gathers controller statistics for the getters and the numbered statistic lookup.
 * SystemStat_Update, fed with the application motor's pass timings, rereads kernel figures for
 * CPU, load, UART counters, memory and uptime into one static state. It copies in file system
 * sizes that SystemStat_UpdateFileStats writes under a mutex, taking that mutex only by trylock so
 * it never waits. SystemStat_Init must run first: it registers the low-disk event, primes the CPU
 * baseline and creates the mutex. UpgradeEvent_Prepare saves the release file so
 * UpgradeEvent_Validate can later compare it and pulse the upgrade event.
 */
#include "SystemStat.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "FileUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "RootPath.h"
#include "SystemModules.h"

namespace {

// Compared with the free bytes of /usr/local: 500 × 1048576 = 524288000, so the low-disk event
// turns on below 500 MiB.
constexpr double systemStatLowDiskBytes = 524288000.0;  // 500 MiB free on the application file system
constexpr int systemStatUarts = 6;
// The ten counters after "cpu" in /proc/stat, in the kernel's order user, nice, system, idle,
// iowait, irq, softirq, steal, guest, guest_nice, which the share getters index 0 to 9.
constexpr int systemStatCpuFields = 10;

// File systems in the order of the figures: free and total of each.
enum { FS_ROOT, FS_VANDO, FS_BACKUP, FS_TMP, FS_COUNT };

struct SystemStatMem {
  // Values as /proc/meminfo gives them, in kB, kept between passes: a name missing from a later
  // read leaves its last value.
  unsigned long Active, Buffers, Cached, Inactive, MemFree, MemTotal, InactDirty, InactClean, InactLaundry, LowTotal,
      LowFree, SwapTotal, SwapFree;
};

struct SystemStatState {
  // AppLast, AppAvg, AppMin and AppMax are milliseconds derived from nanoseconds; AppLeft is
  // milliseconds as given; Passes is the pass count.
  double AppLast, AppAvg, AppMin, AppMax, AppLeft, Passes;
  // Each Update moves Cpu into PrevCpu before rereading, so shares come from the counter growth
  // over one interval.
  unsigned long long Cpu[systemStatCpuFields], CpuTotal, PrevCpu[systemStatCpuFields], PrevCpuTotal;
  // Percent of the total growth per counter, or -1 each when /proc/stat could not be read.
  double CpuShare[systemStatCpuFields];
  double Load[3];
  SystemStatMem Mem;
  double SqliteMem, Uptime;
  double UartTx[systemStatUarts], UartRx[systemStatUarts];
  double FsShared[FS_COUNT][2];  // written by the background loop under the mutex
  double Fs[FS_COUNT][2];        // what the getters read
  // Eight values stored by SystemStat_SetMeasureDelay and read back as statistic codes 20 to 27.
  double MeasureDelay[8];
  // Set only by Init once the mutex exists; cleared for good when a lock or unlock fails, after
  // which every file system figure reads -1.
  bool FileStatsUsable;
  bool UptimeErrorReported;
  int SdCardSeen;
};

SystemStatState systemStat{};
// The kernel's figure files stay open from the first pass that opens them and are read from
// their start each second with one call; one that could not be opened is tried again at the
// next pass.
int systemStatCpuFd = -1;
int systemStatLoadFd = -1;
int systemStatMeminfoFd = -1;
int systemStatUptimeFd = -1;
int systemStatUartFd = -1;
pthread_mutex_t systemStatFileMutex;
bool systemStatMutexMade = false;
// Event handles stay -1 until registration; any handle below 1 is treated as no event.
int systemStatLowDiskEvent = -1;
int systemStatUpgradeEvent = -1;

// The reader's table of /proc/meminfo names, sorted for the halving search.
struct SystemStatMemName {
  const char* Name;
  // A pointer to member, so one lookup stores into whichever SystemStatMem field the name selects.
  unsigned long SystemStatMem::*Field;
};
// Must stay sorted in byte order because the search compares with std::string_view: "Inact_clean"
// sorts before "Inactive" since '_' (0x5F) is below 'i' (0x69).
constexpr SystemStatMemName systemStatMemNames[] = {
    {"Active", &SystemStatMem::Active},         {"Buffers", &SystemStatMem::Buffers},
    {"Cached", &SystemStatMem::Cached},         {"Inact_clean", &SystemStatMem::InactClean},
    {"Inact_dirty", &SystemStatMem::InactDirty}, {"Inact_laundry", &SystemStatMem::InactLaundry},
    {"Inactive", &SystemStatMem::Inactive},     {"LowFree", &SystemStatMem::LowFree},
    {"LowTotal", &SystemStatMem::LowTotal},     {"MemFree", &SystemStatMem::MemFree},
    {"MemTotal", &SystemStatMem::MemTotal},     {"SwapFree", &SystemStatMem::SwapFree},
    {"SwapTotal", &SystemStatMem::SwapTotal},
};

FILE* systemStatOpen(const char* absPath) { return fopen(RootPath_Str(absPath).c_str(), "re"); }

// Reads the file of the kept descriptor from its start into buf (NUL-terminated): the length, or
// -1 when it is not open and cannot be opened, or cannot be read.
ssize_t systemStat_ReadKept(int* fd, const char* absPath, char* buf, size_t size) {
  if (*fd < 0) *fd = open(RootPath_Str(absPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return -1;
  // pread at offset 0 rereads the whole file without a seek; size - 1 leaves room for the
  // terminating NUL, so a longer file is cut at size - 1 bytes.
  ssize_t got = pread(*fd, buf, size - 1, 0);
  if (got < 0) return -1;
  buf[got] = '\0';
  return got;
}

void systemStat_CloseKept(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The first line of buf ends at its newline (which becomes a NUL).
char* systemStat_FirstLine(char* buf) {
  if (char* nl = strchr(buf, '\n')) *nl = '\0';
  return buf;
}

// n numbers of the kind the parser reads from text, each after optional white space; the count read.
int systemStat_ParseU64(const char* text, unsigned long long* out, int n) {
  int got = 0;
  // Stops at the first character that is not a digit after spaces or tabs, so signs and words end
  // parsing: "  12 34 x" with n = 3 fills 12 and 34 and returns 2.
  for (const char* p = text; got < n; got++) {
    char* end = nullptr;
    while (*p == ' ' || *p == '\t') p++;
    if (!(*p >= '0' && *p <= '9')) break;
    out[got] = strtoull(p, &end, 10);
    p = end;
  }
  return got;
}

int systemStat_ParseDouble(const char* text, double* out, int n) {
  int got = 0;
  for (const char* p = text; got < n; got++) {
    char* end = nullptr;
    out[got] = strtod(p, &end);
    if (end == p) break;
    p = end;
  }
  return got;
}

// The "cpu" line; false when it cannot be read or has fewer than ten counters.
bool systemStat_ReadCpu() {
  char buf[4196];
  if (systemStat_ReadKept(&systemStatCpuFd, "/proc/stat", buf, sizeof buf) < 0) return false;
  const char* line = systemStat_FirstLine(buf);
  // The trailing space keeps per-core lines such as "cpu0" from matching; only the aggregate first
  // line is used.
  if (strncmp(line, "cpu ", 4) != 0) return false;
  unsigned long long c[systemStatCpuFields];
  if (systemStat_ParseU64(line + 4, c, systemStatCpuFields) != systemStatCpuFields) return false;
  // Cpu and CpuTotal change only after all ten counters parsed, so a failed read leaves the
  // previous figures.
  systemStat.CpuTotal = 0;
  for (int i = 0; i < systemStatCpuFields; i++) {
    systemStat.Cpu[i] = c[i];
    systemStat.CpuTotal += c[i];
  }
  return true;
}

void systemStat_ReadLoadAvg() {
  double l[3];
  char buf[256];
  bool ok = systemStat_ReadKept(&systemStatLoadFd, "/proc/loadavg", buf, sizeof buf) >= 0 &&
            systemStat_ParseDouble(systemStat_FirstLine(buf), l, 3) == 3;
  // All three loads become -1 together when the file or any of its three numbers cannot be read.
  for (int i = 0; i < 3; i++) systemStat.Load[i] = ok ? l[i] : -1;
}

void systemStat_ReadUartCounters() {
  char buf[4096];
  if (systemStat_ReadKept(&systemStatUartFd, "/proc/tty/driver/IMX-uart", buf, sizeof buf) < 0) return;
  char* line = strchr(buf, '\n');  // the first line is the driver's
  bool failed = !line && !*buf;
  double tx[systemStatUarts], rx[systemStatUarts];
  int lines = 0;
  while (!failed && line && lines < systemStatUarts) {
    line++;
    if (!*line) break;
    char* next = strchr(line, '\n');
    if (next) *next = '\0';
    // "tx:<count> rx:<count>"
    const char* p = strstr(line, "tx:");
    unsigned long long t, r;
    // Both "tx:" and "rx:" counts are required; one malformed line sets all six UARTs to -1.
    if (!p || systemStat_ParseU64(p + 3, &t, 1) != 1 || !(p = strstr(p + 3, "rx:")) ||
        systemStat_ParseU64(p + 3, &r, 1) != 1) {
      failed = true;
      break;
    }
    tx[lines] = static_cast<double>(t);
    rx[lines] = static_cast<double>(r);
    lines++;
    line = next;
  }
  // UARTs beyond the lines read keep their earlier values instead of being cleared.
  for (int i = 0; i < systemStatUarts; i++) {
    if (failed) {
      systemStat.UartTx[i] = systemStat.UartRx[i] = -1;
    } else if (i < lines) {
      systemStat.UartTx[i] = tx[i];
      systemStat.UartRx[i] = rx[i];
    }
  }
}

void systemStat_ReadMeminfo() {
  char buf[2048];
  if (systemStat_ReadKept(&systemStatMeminfoFd, "/proc/meminfo", buf, sizeof buf) < 0) return;
  SystemStatMem& m = systemStat.Mem;
  bool inactiveFound = false;
  for (char* line = buf; line && *line;) {
    char* next = strchr(line, '\n');
    if (next) *next++ = '\0';
    char* colon = strchr(line, ':');
    // Names of 16 or more characters cannot be in the table and are skipped without a search.
    if (colon && colon - line < 16) {
      std::string_view name(line, static_cast<size_t>(colon - line));
      const SystemStatMemName* lo = std::begin(systemStatMemNames);
      const SystemStatMemName* hi = std::end(systemStatMemNames);
      while (lo < hi) {
        // Halving search over the 13 sorted names: for "MemFree" the first mid is entry 6,
        // "Inactive", which sorts lower, so the search moves above it.
        const SystemStatMemName* mid = lo + (hi - lo) / 2;
        int c = name.compare(mid->Name);
        if (c == 0) {
          m.*(mid->Field) = strtoul(colon + 1, nullptr, 10);
          if (mid->Field == &SystemStatMem::Inactive) inactiveFound = true;
          break;
        }
        if (c < 0) hi = mid;
        else lo = mid + 1;
      }
    }
    line = next;
  }
  // Without an Inactive line the figure is the sum of the three Inact_ lines, each at its last
  // known value.
  if (!inactiveFound) m.Inactive = m.InactDirty + m.InactClean + m.InactLaundry;
  // When LowTotal is 0 the low-memory pair takes the total and free memory.
  if (m.LowTotal == 0) {
    m.LowTotal = m.MemTotal;
    m.LowFree = m.MemFree;
  }
}

void systemStat_ReadUptime() {
  char buf[128];
  if (systemStatUptimeFd < 0) systemStatUptimeFd = open(RootPath_Str("/proc/uptime").c_str(), O_RDONLY | O_CLOEXEC);
  if (systemStatUptimeFd < 0) {
    if (!systemStat.UptimeErrorReported) TVLOG_ERROR("Cold not open '/proc/upime'");
    systemStat.UptimeErrorReported = true;
    return;
  }
  double figures[2];
  if (systemStat_ReadKept(&systemStatUptimeFd, "/proc/uptime", buf, sizeof buf) >= 0 &&
      systemStat_ParseDouble(buf, figures, 2) == 2) {
    systemStat.Uptime = figures[0];
  } else {
    if (!systemStat.UptimeErrorReported) TVLOG_ERROR("Unable to interpret '/proc/upime'");
    systemStat.UptimeErrorReported = true;
  }
}

void systemStatFsStat(const char* absPath, double out[2]) {
  struct statvfs v;
  if (statvfs(RootPath_Str(absPath).c_str(), &v) != 0) {
    out[0] = out[1] = -1;
    return;
  }
  // Free counts the blocks available to unprivileged users times the block size: 1000 available
  // blocks of 4096 bytes give 4096000; both figures are -1 when the path cannot be examined.
  out[0] = static_cast<double>(v.f_bsize) * static_cast<double>(v.f_bavail);
  out[1] = static_cast<double>(v.f_bsize) * static_cast<double>(v.f_blocks);
}

void systemStatUnusable() {
  // Marks the four file systems unknown and stops both updates from using the mutex again.
  systemStat.FileStatsUsable = false;
  for (auto& fs : systemStat.Fs) fs[0] = fs[1] = -1;
}

double systemStatIndexed(const double* values, int n, int count) { return n >= 0 && n < count ? values[n] : 0; }

bool systemStatEventActive(int handle) { return handle >= 1 && System_GetModules().EventIsActive(handle) != 0; }

// The first line of a file (at most 255 characters); false when it cannot be opened.
bool systemStatFirstLine(const char* absPath, char* out, size_t size) {
  FILE* f = systemStatOpen(absPath);
  if (!f) return false;
  out[0] = '\0';
  // An empty file leaves out empty; the line is cut at its first CR or LF, and a longer line at
  // size - 1 characters.
  if (fgets(out, static_cast<int>(size), f)) out[strcspn(out, "\r\n")] = '\0';
  fclose(f);
  return true;
}

}  // namespace

int SystemStat_Init() {
  const char* id = "LOW_DISK_SPACE_EVENT";
  systemStatLowDiskEvent = System_GetModules().EventRegister(id, 0, 0x4000000, id);
  // A failed registration is only logged; the low-disk handling then returns before touching the
  // event.
  if (systemStatLowDiskEvent < 1) TVLOG_ERROR("Failed to register event '%s'", id);
  bool ok = systemStat_ReadCpu();
  // Copying the first reading into the previous counters makes the first Update compute shares
  // over its own interval, not since boot.
  for (int i = 0; i < systemStatCpuFields; i++) systemStat.PrevCpu[i] = systemStat.Cpu[i];
  systemStat.PrevCpuTotal = systemStat.CpuTotal;
  systemStat_ReadLoadAvg();
  // ok needs the CPU line, an open load file and a readable one-minute load (not -1).
  ok = ok && systemStatLoadFd >= 0 && systemStat.Load[0] >= 0;
  systemStat_ReadMeminfo();
  if (!systemStatMutexMade && Mutex_InitQuiet(&systemStatFileMutex, 1) == 0) systemStatMutexMade = true;
  if (systemStatMutexMade) {
    systemStat.FileStatsUsable = true;
    // Fills the shared figures at once; the getters see them only after the next Update copies
    // them.
    SystemStat_UpdateFileStats();
  } else {
    TVLOG_ERROR("Failed to init file system stat mutex. No file stats!");
  }
  // 1 when the CPU and load figures could be read, else 0.
  return ok ? 1 : 0;
}

void SystemStat_Update(int64_t lastNs, uint64_t passes, int64_t totalNs, int64_t shortestNs, int64_t longestNs,
                       int leftMs) {
  SystemStatState& s = systemStat;
  s.AppLast = static_cast<double>(lastNs) / 1000000.0;
  s.AppMin = static_cast<double>(shortestNs) / 1000000.0;
  s.AppMax = static_cast<double>(longestNs) / 1000000.0;
  // No pass yet divides nothing.
  s.AppAvg = passes ? static_cast<double>(totalNs / static_cast<int64_t>(passes)) / 1000000.0 : 0;
  s.AppLeft = static_cast<double>(leftMs);
  s.Passes = static_cast<double>(passes);

  for (int i = 0; i < systemStatCpuFields; i++) s.PrevCpu[i] = s.Cpu[i];
  s.PrevCpuTotal = s.CpuTotal;
  if (systemStat_ReadCpu()) {
    // The total that did not grow leaves the shares as they were rather than dividing by zero.
    if (s.CpuTotal > s.PrevCpuTotal) {
      // Example: a total growth of 200 ticks with 50 in user gives a user share of 25.
      double span = static_cast<double>(s.CpuTotal - s.PrevCpuTotal);
      for (int i = 0; i < systemStatCpuFields; i++)
        s.CpuShare[i] = static_cast<double>(s.Cpu[i] - s.PrevCpu[i]) / span * 100.0;
    }
  } else {
    for (double& share : s.CpuShare) share = -1;
  }
  systemStat_ReadLoadAvg();
  systemStat_ReadUartCounters();
  systemStat_ReadMeminfo();
  s.SqliteMem = static_cast<double>(sqlite3_memory_used());
  systemStat_ReadUptime();

  if (!s.FileStatsUsable) {
    systemStatUnusable();
    return;
  }
  if (pthread_mutex_trylock(&systemStatFileMutex) != 0) return;  // the background loop writes: keep the last copy
  // The whole 4 by 2 array is copied under one lock, so the getters never see a half-written set.
  memcpy(s.Fs, s.FsShared, sizeof s.Fs);
  if (pthread_mutex_unlock(&systemStatFileMutex) != 0) {
    TVLOG_ERROR("Failed to unlock mutex, no more file stat.");
    systemStatUnusable();
  }
}

void SystemStat_UpdateFileStats() {
  SystemStatState& s = systemStat;
  bool low = false;
  // When file stats are unusable, low stays false, so an active low-disk event is still cleared
  // below.
  if (s.FileStatsUsable) {
    if (pthread_mutex_lock(&systemStatFileMutex) != 0) {
      TVLOG_ERROR("Failed to lock mutex, no more file stat.");
      systemStatUnusable();
      return;
    }
    systemStatFsStat("/", s.FsShared[FS_ROOT]);
    systemStatFsStat("/usr/local", s.FsShared[FS_VANDO]);
    systemStatFsStat("/tmp", s.FsShared[FS_TMP]);
    low = s.FsShared[FS_VANDO][0] >= 0 && s.FsShared[FS_VANDO][0] < systemStatLowDiskBytes;
    // The backup card is examined only when its state changed; otherwise its last figures stay,
    // and a removed card gives 0 and 0 rather than -1.
    if (System_GetModules().SdCardHasChanged(&s.SdCardSeen)) {
      if (System_GetModules().SdCardIsPresent()) {
        systemStatFsStat("/mnt/backup/", s.FsShared[FS_BACKUP]);
      } else {
        s.FsShared[FS_BACKUP][0] = s.FsShared[FS_BACKUP][1] = 0;
      }
    }
    if (pthread_mutex_unlock(&systemStatFileMutex) != 0) {
      TVLOG_ERROR("Failed to unlock mutex, no more file stat.");
      systemStatUnusable();
    }
  }
  // The event is switched outside the mutex and only on a transition, so the owner is not called
  // every pass.
  if (systemStatLowDiskEvent < 1) return;
  bool active = systemStatEventActive(systemStatLowDiskEvent);
  if (low && !active) System_GetModules().EventSetActive(systemStatLowDiskEvent);
  if (!low && active) System_GetModules().EventSetInactive(systemStatLowDiskEvent);
}

double SystemStat_GetAppMotorLast() { return systemStat.AppLast; }
double SystemStat_GetAppMotorAvg() { return systemStat.AppAvg; }
double SystemStat_GetAppMotorMin() { return systemStat.AppMin; }
double SystemStat_GetAppMotorMax() { return systemStat.AppMax; }
double SystemStat_GetAppMotorLeft() { return systemStat.AppLeft; }
double SystemStat_GetProgramUptime() { return systemStat.Passes; }
double SystemStat_GetUser() { return systemStat.CpuShare[0]; }
double SystemStat_GetNice() { return systemStat.CpuShare[1]; }
double SystemStat_GetSystem() { return systemStat.CpuShare[2]; }
double SystemStat_GetIdle() { return systemStat.CpuShare[3]; }
double SystemStat_GetIOWait() { return systemStat.CpuShare[4]; }
double SystemStat_GetIrq() { return systemStat.CpuShare[5]; }
double SystemStat_GetSoftIrq() { return systemStat.CpuShare[6]; }
double SystemStat_GetSteal() { return systemStat.CpuShare[7]; }
double SystemStat_GetGuest() { return systemStat.CpuShare[8]; }
double SystemStat_GetGuestNice() { return systemStat.CpuShare[9]; }
double SystemStat_GetOneMinLoad() { return systemStat.Load[0]; }
double SystemStat_GetFiveMinLoad() { return systemStat.Load[1]; }
double SystemStat_GetFifteenMinLoad() { return systemStat.Load[2]; }
double SystemStat_GetSQLiteMem() { return systemStat.SqliteMem; }
double SystemStat_GetMemActive() { return static_cast<double>(systemStat.Mem.Active); }
double SystemStat_GetMemMainBuffers() { return static_cast<double>(systemStat.Mem.Buffers); }
double SystemStat_GetMemMainCached() { return static_cast<double>(systemStat.Mem.Cached); }
double SystemStat_GetMemMainActive() { return static_cast<double>(systemStat.Mem.Inactive); }
double SystemStat_GetMemMainFree() { return static_cast<double>(systemStat.Mem.MemFree); }
double SystemStat_GetMemMainTotal() { return static_cast<double>(systemStat.Mem.MemTotal); }
double SystemStat_GetUptime() { return systemStat.Uptime; }
double SystemStat_GetRootFsFree() { return systemStat.Fs[FS_ROOT][0]; }
double SystemStat_GetRootFsTot() { return systemStat.Fs[FS_ROOT][1]; }
double SystemStat_GetVandoFsFree() { return systemStat.Fs[FS_VANDO][0]; }
double SystemStat_GetVandoFsTot() { return systemStat.Fs[FS_VANDO][1]; }
double SystemStat_GetBackupFsFree() { return systemStat.Fs[FS_BACKUP][0]; }
double SystemStat_GetBackupFsTot() { return systemStat.Fs[FS_BACKUP][1]; }
double SystemStat_GetTmpFsFree() { return systemStat.Fs[FS_TMP][0]; }
double SystemStat_GetTmpFsTot() { return systemStat.Fs[FS_TMP][1]; }
double SystemStat_GetUartTx(int n) { return systemStatIndexed(systemStat.UartTx, n, systemStatUarts); }
double SystemStat_GetUartRx(int n) { return systemStatIndexed(systemStat.UartRx, n, systemStatUarts); }
double SystemStat_GetMeasureDelay(int n) { return systemStatIndexed(systemStat.MeasureDelay, n, 8); }
void SystemStat_SetMeasureDelay(int n, double value) {
  if (n >= 0 && n < 8) systemStat.MeasureDelay[n] = value;
}

// Codes 1 to 19 index getters directly (slot 0 is never used), 20 to 27 the measure delays, 28 to
// 42 the memory and file system list, 43 to 54 alternate transmit and receive per UART, and 55 and
// 56 ask the portal owner for row n; any other code gives 0.
double SystemStat_GetStatistic(int code, int n) {
  static double (*const getters[])() = {
      nullptr,                       SystemStat_GetUser,         SystemStat_GetNice,
      SystemStat_GetSystem,          SystemStat_GetIdle,         SystemStat_GetIOWait,
      SystemStat_GetIrq,             SystemStat_GetSoftIrq,      SystemStat_GetSteal,
      SystemStat_GetGuest,           SystemStat_GetGuestNice,    SystemStat_GetOneMinLoad,
      SystemStat_GetFiveMinLoad,     SystemStat_GetFifteenMinLoad, SystemStat_GetAppMotorLast,
      SystemStat_GetAppMotorAvg,     SystemStat_GetAppMotorMin,  SystemStat_GetAppMotorMax,
      SystemStat_GetAppMotorLeft,    SystemStat_GetProgramUptime};
  static double (*const memFs[])() = {
      SystemStat_GetSQLiteMem,     SystemStat_GetMemActive,     SystemStat_GetMemMainBuffers,
      SystemStat_GetMemMainCached, SystemStat_GetMemMainActive, SystemStat_GetMemMainFree,
      SystemStat_GetMemMainTotal,  SystemStat_GetRootFsFree,    SystemStat_GetRootFsTot,
      SystemStat_GetVandoFsFree,   SystemStat_GetVandoFsTot,    SystemStat_GetBackupFsFree,
      SystemStat_GetBackupFsTot,   SystemStat_GetTmpFsFree,     SystemStat_GetTmpFsTot};
  if (code >= 1 && code <= 19) return getters[code]();
  if (code >= 20 && code <= 27) return SystemStat_GetMeasureDelay(code - 20);
  if (code >= 28 && code <= 42) return memFs[code - 28]();
  if (code >= 43 && code <= 54) {
    // Two codes per UART: code 47 gives (47 - 43) / 2 = 2 with remainder 0, the transmit count of
    // UART 2; 48 is its receive count.
    int uart = (code - 43) / 2;
    return (code - 43) % 2 == 0 ? SystemStat_GetUartTx(uart) : SystemStat_GetUartRx(uart);
  }
  if (code == 55) return System_GetModules().PortalStatus(n);
  if (code == 56) return System_GetModules().PortalErrorCounter(n);
  return 0;
}

void UpgradeEvent_Prepare() {
  // Saves the current release file beside the variable data so a later UpgradeEvent_Validate can
  // compare it with the release file then installed.
  if (FileUtils_CopyPreserve(RootPath_Str("/usr/local/etc/versions/vando_release.txt").c_str(),
                             RootPath_Str("/usr/local/var/vando_release_previous.txt").c_str()) != 0)
    TVLOG_ERROR("Unable to copy release-number file");
}

void UpgradeEvent_Validate() {
  const char* key = "UPGRADE_EVENT";
  systemStatUpgradeEvent = System_GetModules().EventRegister("UpgradeEvent", 0, 0x4000000, key);
  // A failed registration (below 0) ends the check and leaves the saved copy in place.
  if (systemStatUpgradeEvent < 0) {
    TVLOG_ERROR("Could not register upgrade event");
    return;
  }
  char current[256], previous[256];
  if (!systemStatFirstLine("/usr/local/etc/versions/vando_release.txt", current, sizeof current)) {
    TVLOG_ERROR("Unable to open release-number file");
    return;
  }
  if (!systemStatFirstLine("/usr/local/var/vando_release_previous.txt", previous, sizeof previous)) {
    TVLOG_INFO("Unable to open previous release-number file, assuming no upgrade has been made");
    return;
  }
  // A different first line pulses the event, set active and at once inactive, each failure only
  // logged.
  if (strncmp(current, previous, 255) != 0) {
    TVLOG_INFO("Firmware upgrade detected");
    if (System_GetModules().EventSetActive(systemStatUpgradeEvent) == 0) TVLOG_ERROR("Unable to set upgrade-event active");
    if (System_GetModules().EventSetInactive(systemStatUpgradeEvent) == 0)
      TVLOG_ERROR("Unable to set upgrade-event inactive");
  }
  // The saved copy is removed whether or not the lines differed, so only the first Validate after
  // a Prepare can report an upgrade.
  unlink(RootPath_Str("/usr/local/var/vando_release_previous.txt").c_str());
}

void SystemStat_ResetForTest() {
  // Closing the kept descriptors makes the next read reopen the files; the mutex and its made flag
  // are left as they are, so a following Init reuses it.
  for (int* fd : {&systemStatCpuFd, &systemStatLoadFd, &systemStatMeminfoFd, &systemStatUptimeFd, &systemStatUartFd})
    systemStat_CloseKept(fd);
  systemStat = SystemStatState{};
  systemStatLowDiskEvent = systemStatUpgradeEvent = -1;
}

void SystemStat_HoldFileStatMutexForTest(bool hold) {
  if (!systemStatMutexMade) return;
  // Holding the mutex makes Update's trylock fail, so a test can see it keep the last copy.
  if (hold) pthread_mutex_lock(&systemStatFileMutex);
  else pthread_mutex_unlock(&systemStatFileMutex);
}
