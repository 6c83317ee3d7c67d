/*
 * Reads wall and monotonic time through one clock function that tests can swap (the system's
 * clock_gettime when none is set), and builds millisecond, microsecond and nanosecond intervals
 * from it. A wall clock that was set or jumped shows up as a change in the wall-minus-monotonic
 * offset, compared against an offset the caller stored earlier. Setting the time runs date or
 * ntpdate and then copies the result to the hardware clock. A time zone switch validates the name,
 * then swaps the localtime link, rewrites the web script and writes the zone text file, in that
 * order. A failing step stops the later ones, and the earlier ones stay in effect.
 */
#include "TimeUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "CmdRunner.h"
#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"

namespace {
// Null means clock_gettime. It is atomic so that TimeUtil_SetClock on one thread and reads on
// others never race on the pointer.
std::atomic<int (*)(clockid_t, struct timespec*)> timeUtilClock{nullptr};

constexpr int64_t timeUtilNsPerSec = 1000000000;
// Indexed by month minus one. February's 29 days in leap years are handled in
// TimeUtil_DaysInMonth.
constexpr int timeUtilDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Matched only at the very start of a line, including the trailing blank.
constexpr const char* timeUtilJsPrefix = "var ducTimezone = ";

// The read's status is ignored, so a failed read yields the zeroed timespec, that is 0 s 0 ns.
timespec timeUtilNow(clockid_t clock) {
  timespec t{};
  TimeUtil_ReadClock(clock, &t);
  return t;
}

// Runs date -s TEXT; the hardware clock is written only when the system time was set.
int timeUtilRunDate(const char* text) {
  const char* argv[] = {"date", "-s", text, nullptr};
  TVLOG_INFO("Executing '%s %s %s' to set system time\n", argv[0], argv[1], argv[2]);
  int rc = CmdRunner_Run(argv);
  if (rc != 0) {
    TVLOG_ERROR("Unable to set time: date returned %d", rc);
    return -1;
  }
  TimeUtil_SyncHwClock();
  return 0;
}

// Zone names become paths and file contents: only plain zone-file names below the zone folder.
bool timeUtilZoneNameOk(const char* zone) {
  // Empty names, absolute paths and any ".." are refused before the character check, so "../x"
  // never reaches stat.
  if (!zone[0] || zone[0] == '/' || strstr(zone, "..")) return false;
  for (const char* p = zone; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '+' || c == '-' || c == '/';
    if (!ok) return false;
  }
  struct stat st;
  // Directories such as "America" fail S_ISREG. stat follows symlinks, so a link to a regular zone
  // file passes.
  return stat(RootPath_Str(std::string("/usr/share/zoneinfo/") + zone).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Replaces the link in one step, so that readers never see the name missing.
bool timeUtilReplaceLink(const std::string& target, const std::string& link) {
  std::string tmp = link + "_tmp";
  // Clears a leftover temporary link, since symlink fails when the name already exists.
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) return false;
  // rename replaces an existing link in one step on the same file system.
  if (rename(tmp.c_str(), link.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Points the web interface's ducTimezone variable at the zone; the rest of each line stays.
bool timeUtilRewriteJs(const std::string& path, const char* zone) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string out, line;
  while (std::getline(in, line)) {
    // The stream reaches eof only on a final line without a newline, so that line is written back
    // without one as well.
    bool hadNewline = !in.eof();
    size_t semi = line.rfind(';');
    if (line.rfind(timeUtilJsPrefix, 0) == 0 && semi != std::string::npos)
      line = std::string(timeUtilJsPrefix) + "\"" + zone + "\";" + line.substr(semi + 1);
    out += line;
    if (hadNewline) out += '\n';
  }
  // bad() means a real read error. The eof and fail state that ends the loop is normal.
  if (in.bad()) return false;
  in.close();
  // Under a temporary name and renamed: the web server may read the script meanwhile.
  return FileUtils_WriteText(path.c_str(), out.c_str()) == 0;
}
}  // namespace

int TimeUtil_ReadClock(clockid_t clock, struct timespec* t) {
  auto fn = timeUtilClock.load();
  return fn ? fn(clock, t) : clock_gettime(clock, t);
}

void TimeUtil_SetClock(int (*clock)(clockid_t, struct timespec*)) { timeUtilClock.store(clock); }

time_t TimeUtil_WallSeconds() { return timeUtilNow(CLOCK_REALTIME).tv_sec; }

int64_t TimeUtil_WallMs() {
  timespec t = timeUtilNow(CLOCK_REALTIME);
  // tv_sec 2 and tv_nsec 999999999 give 2999: the sub-millisecond part is truncated.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t TimeUtil_MonotonicNs() {
  timespec t = timeUtilNow(CLOCK_MONOTONIC);
  return TimeUtil_TimespecToNs(&t);
}

int64_t TimeUtil_MonotonicMs() { return TimeUtil_MonotonicNs() / 1000000; }

int64_t TimeUtil_MonotonicSeconds() { return timeUtilNow(CLOCK_MONOTONIC).tv_sec; }

int64_t TimeUtil_TimespecToNs(const struct timespec* t) {
  return static_cast<int64_t>(t->tv_sec) * timeUtilNsPerSec + t->tv_nsec;
}

int64_t TimeUtil_TimespecToMs(const struct timespec* t) { return TimeUtil_TimespecToNs(t) / 1000000; }

int64_t TimeUtil_TimespecDiffNs(const struct timespec* a, const struct timespec* b) {
  // The nanosecond difference may be negative, and the sum still comes out right. a={5,100} and
  // b={4,900000000} give 1000000000-899999900 = 100000100.
  return static_cast<int64_t>(a->tv_sec - b->tv_sec) * timeUtilNsPerSec + (a->tv_nsec - b->tv_nsec);
}

int64_t TimeUtil_TimespecDiffMs(const struct timespec* a, const struct timespec* b) {
  // Division truncates toward zero, so -1500000 ns becomes -1 ms.
  return TimeUtil_TimespecDiffNs(a, b) / 1000000;
}

int64_t TimeUtil_NsSince(int64_t startNs) {
  timespec now = timeUtilNow(CLOCK_MONOTONIC);
  return TimeUtil_TimespecToNs(&now) - startNs;
}

int64_t TimeUtil_UsSince(int64_t startUs) {
  timespec now = timeUtilNow(CLOCK_MONOTONIC);
  // startUs must come from the same monotonic clock in microseconds, for example the current value
  // taken earlier by a caller.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000 - startUs;
}

int64_t TimeUtil_MsSince(int64_t startMs) {
  timespec now = timeUtilNow(CLOCK_MONOTONIC);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - startMs;
}

int64_t TimeUtil_MsSinceTimespec(const struct timespec* monotonic) {
  timespec now = timeUtilNow(CLOCK_MONOTONIC);
  return TimeUtil_TimespecDiffMs(&now, monotonic);
}

int32_t TimeUtil_SecondsSince(int32_t storedMonotonicSeconds) {
  timespec now = timeUtilNow(CLOCK_MONOTONIC);
  // Modulo 2^32 like the stored count itself.
  return static_cast<int32_t>(static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(storedMonotonicSeconds));
}

void TimeUtil_AddSeconds(struct timespec* t, double seconds) {
  // A NaN leaves the time point unchanged.
  if (std::isnan(seconds)) return;
  // Beyond this the nanosecond total would not fit 64 bits; no caller comes near it.
  if (seconds > 9.0e9) seconds = 9.0e9;
  if (seconds < -9.0e9) seconds = -9.0e9;
  // Whole seconds and the fraction are converted separately, so the fraction keeps its
  // nanoseconds. 1.5 gives 1 s plus 500000000 ns, and -0.25 gives -250000000 ns.
  double whole = std::trunc(seconds);
  double fraction = seconds - whole;
  int64_t total = TimeUtil_TimespecToNs(t) + static_cast<int64_t>(whole) * timeUtilNsPerSec +
                  static_cast<int64_t>(fraction * 1000 * 1000 * 1000);
  // A result before 0 is clamped to 0 s 0 ns.
  if (total < 0) {
    t->tv_sec = 0;
    t->tv_nsec = 0;
    return;
  }
  t->tv_sec = static_cast<time_t>(total / timeUtilNsPerSec);
  // total is not negative here, so tv_nsec always lands in 0..999999999.
  t->tv_nsec = static_cast<long>(total % timeUtilNsPerSec);
}

int TimeUtil_RealtimeOffsetMs(int64_t* offsetMs) {
  timespec wall, mono;
  // Returns -1 on a null output pointer or when either clock cannot be read, and leaves *offsetMs
  // untouched in that case.
  if (!offsetMs || TimeUtil_ReadClock(CLOCK_REALTIME, &wall) != 0 || TimeUtil_ReadClock(CLOCK_MONOTONIC, &mono) != 0)
    return -1;
  *offsetMs = TimeUtil_TimespecDiffMs(&wall, &mono);
  return 0;
}

int TimeUtil_CompareClockOffset(const struct timespec* wall, const struct timespec* monotonic,
                                int64_t storedOffsetMs) {
  int64_t offset = TimeUtil_TimespecDiffMs(wall, monotonic);
  // With a stored offset of 5000, the value 4000 gives -1 (exactly one second counts), 4001 gives
  // 0, and 6000 gives 1.
  if (offset <= storedOffsetMs - 1000) return -1;
  if (offset >= storedOffsetMs + 1000) return 1;
  return 0;
}

int TimeUtil_ClockJumped(int64_t storedOffsetMs) {
  timespec wall, mono;
  if (TimeUtil_ReadClock(CLOCK_REALTIME, &wall) != 0 || TimeUtil_ReadClock(CLOCK_MONOTONIC, &mono) != 0) return -1;
  return TimeUtil_CompareClockOffset(&wall, &mono, storedOffsetMs);
}

int TimeUtil_FormatTime(time_t seconds, char* buf, size_t size) {
  struct tm tmv;
  if (!buf || size == 0 || !localtime_r(&seconds, &tmv)) return 0;
  // strftime returns 0 when the text and its NUL do not fit into size.
  return static_cast<int>(strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tmv));
}

int TimeUtil_FormatStampNow(char* buf, size_t size) {
  timespec now;
  struct tm tmv;
  if (!buf || size == 0 || TimeUtil_ReadClock(CLOCK_REALTIME, &now) != 0) return 0;
  time_t secs = now.tv_sec;
  if (!localtime_r(&secs, &tmv)) return 0;
  return strftime(buf, size, "%Y%m%d_%H%M%S", &tmv) > 0 ? 1 : 0;
}

// 1900 gives 0 (divisible by 100 but not 400), 2000 gives 1, and 2024 gives 1.
int TimeUtil_IsLeapYear(int year) { return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 1 : 0; }

int TimeUtil_DaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  if (month == 2 && TimeUtil_IsLeapYear(year)) return 29;
  return timeUtilDaysPerMonth[month - 1];
}

int TimeUtil_SyncHwClock() {
  const char* argv[] = {"hwclock", "-w", "-u", nullptr};
  // The callers in this file ignore this status.
  return CmdRunner_Run(argv);
}

int TimeUtil_SetTimeString(const char* dateText) {
  if (!dateText) {
    TVLOG_ERROR("Unable to set time\n");
    return -1;
  }
  return timeUtilRunDate(dateText);
}

int TimeUtil_SetTime(time_t seconds) {
  struct tm tmv;
  // Formatted in local time, the way date -s reads a time that names no zone.
  if (!localtime_r(&seconds, &tmv)) {
    TVLOG_ERROR("Unable to set time: localtime_r() returned NULL");
    return -1;
  }
  char text[128];
  if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tmv) == 0) {
    TVLOG_ERROR("Unable to set time");
    return -1;
  }
  return timeUtilRunDate(text);
}

int TimeUtil_SetTimeNtp(const char* server) {
  // A name that begins with "-" would be read as an option of the tool.
  if (!server || !server[0] || server[0] == '-' || strlen(server) > 500) return -1;
  const char* argv[] = {"ntpdate", "-s", server, nullptr};
  // The hardware clock is written only when ntpdate succeeded.
  if (CmdRunner_Run(argv) != 0) return -1;
  TimeUtil_SyncHwClock();
  return 0;
}

int TimeUtil_SetTimezone(const char* zone) {
  // Null or over-long names are refused before any file is touched.
  if (!zone || strlen(zone) > 270) return 0;
  if (!timeUtilZoneNameOk(zone)) {
    TVLOG_ERROR("Refused time zone name (no such zone file or characters not allowed)");
    return 0;
  }
  if (!timeUtilReplaceLink(RootPath_Str(std::string("/usr/share/zoneinfo/") + zone),
                           RootPath_Str("/usr/local/etc/localtime")))
    return 0;
  if (!timeUtilRewriteJs(RootPath_Str("/run/torvane/timezone.js"), zone)) return 0;
  // Written last, so this text changes only after the link and the script have both been updated.
  if (FileUtils_WriteText(RootPath_Str("/usr/local/etc/timezone").c_str(), zone) != 0) return 0;
  return 1;
}
