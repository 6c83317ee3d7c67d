// The one way every program reports what happens: one call per message, a rate limit per
// call site, syslog and/or standard output, and a uniform "file>function():line: " prefix.
#pragma once

#include <cstdint>
#include <ctime>

struct LogRateLimit {
  int32_t hourNumber;   // seconds since the epoch / 3600 of the hour being counted
  uint16_t hourCount;   // messages of the site in that hour, written or not; stops at 65535
  uint16_t dayNumber;   // seconds since the epoch / 86400, modulo 65536
  uint16_t dayCount;    // messages of the site that day; stops at 65535
  uint8_t generation;   // limit generation at which the record was last reset
  uint8_t state;        // 0 normal, 1 hourly limit reached, 2 daily limit reached
};

// Destinations of a message (bit set).
constexpr int LOG_DEST_SYSLOG = 1;
constexpr int LOG_DEST_STDOUT = 2;

int Log_Init(const char* ident);
void Log_SetEnabled(uint8_t value);
void Log_ResetLimits();
// Moves on with every Log_ResetLimits: rate limits kept outside the log's own call sites start
// afresh when it changes.
uint8_t Log_LimitGeneration();
void Log_Write(LogRateLimit** site, char* prefix, uint8_t resetCheck, unsigned level, unsigned maxLevel,
               int destinations, const char* format, ...) __attribute__((format(printf, 7, 8)));
const char* Log_SourceName(const char* path);
void Log_InitSourcePrefix();

// Test seam: a sink that receives what would go to syslog (level and formatted line). The record
// is copied; a null member or a null record restores the default. The rate limits count with the
// time utilities' clock.
struct LogDeps {
  void (*sink)(unsigned level, const char* line) = nullptr;
};
void Log_SetDeps(const LogDeps* deps);
// Test seam: the syslog daemon's socket and the console that takes the lines while no daemon
// listens (null: the system's). Looks for the daemon at once.
void Log_SetSyslogPaths(const char* socketPath, const char* consolePath);

// Per-module log configuration. The platform library and every program other than the main
// program read the shared reset file; the main program's modules build with TV_LOG_RESET_CHECK=0.
#ifndef TV_LOG_RESET_CHECK
#define TV_LOG_RESET_CHECK 1
#endif
#ifndef TV_LOG_DEST
#define TV_LOG_DEST LOG_DEST_SYSLOG
#endif
#define TV_LOG_MAXLEVEL 7u

// One call site: its own record pointer and a 16-character prefix buffer.
#define TVLOG_TO(level, dest, fmt, ...)                                                              \
  do {                                                                                               \
    static LogRateLimit* tvLogSite_ = nullptr;                                                       \
    char tvLogPrefix_[16];                                                                           \
    Log_Write(&tvLogSite_, tvLogPrefix_, TV_LOG_RESET_CHECK, (level), TV_LOG_MAXLEVEL, (dest),       \
              "%s%s>%s():%i: " fmt, tvLogPrefix_, Log_SourceName(__FILE__), __func__,                \
              __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                                  \
  } while (0)

#define TVLOG(level, fmt, ...) TVLOG_TO(level, TV_LOG_DEST, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TVLOG_ERROR(fmt, ...) TVLOG(3u, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TVLOG_WARN(fmt, ...) TVLOG(4u, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TVLOG_INFO(fmt, ...) TVLOG(6u, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TVLOG_DEBUG(fmt, ...) TVLOG(7u, fmt __VA_OPT__(, ) __VA_ARGS__)
