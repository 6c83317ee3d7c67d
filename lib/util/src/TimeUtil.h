// Time helpers: intervals on the monotonic clock (which no time setting moves), detection of a
// wall clock that was set or jumped, formatting, a little calendar arithmetic, and setting the
// system time and time zone through the standard tools.
#pragma once

#include <cstdint>
#include <ctime>

// Intervals on the monotonic clock.
int64_t TimeUtil_NsSince(int64_t startNs);
int64_t TimeUtil_UsSince(int64_t startUs);
int64_t TimeUtil_MsSince(int64_t startMs);
int64_t TimeUtil_TimespecToNs(const struct timespec* t);
int64_t TimeUtil_TimespecToMs(const struct timespec* t);
int64_t TimeUtil_TimespecDiffNs(const struct timespec* a, const struct timespec* b);  // a - b
int64_t TimeUtil_TimespecDiffMs(const struct timespec* a, const struct timespec* b);  // a - b
int64_t TimeUtil_MsSinceTimespec(const struct timespec* monotonic);
int32_t TimeUtil_SecondsSince(int32_t storedMonotonicSeconds);
// Moves the time point by seconds (may be negative or fractional); never below 0 s 0 ns.
void TimeUtil_AddSeconds(struct timespec* t, double seconds);

// Wall clock minus monotonic clock in milliseconds; constant while nobody sets the time.
int TimeUtil_RealtimeOffsetMs(int64_t* offsetMs);
// -1 when the offset of the two points is at least a second below the stored one (the wall
// clock went back), 1 when at least a second above, else 0.
int TimeUtil_CompareClockOffset(const struct timespec* wall, const struct timespec* monotonic,
                                int64_t storedOffsetMs);
// Reads both clocks and compares; -1 also when a clock cannot be read.
int TimeUtil_ClockJumped(int64_t storedOffsetMs);

// Local time as "%Y-%m-%d %H:%M:%S"; the length written, 0 when it does not fit or fails.
int TimeUtil_FormatTime(time_t seconds, char* buf, size_t size);
// The current local time as "%Y%m%d_%H%M%S" for file names; 1 when written, else 0.
int TimeUtil_FormatStampNow(char* buf, size_t size);
int TimeUtil_IsLeapYear(int year);
// Days of the month (1 to 12); 0 for a month outside that range.
int TimeUtil_DaysInMonth(int year, int month);

// Writes the system time to the hardware clock (UTC); the tool's exit status.
int TimeUtil_SyncHwClock();
int TimeUtil_SetTimeString(const char* dateText);  // 0, or -1
int TimeUtil_SetTime(time_t seconds);               // 0, or -1
int TimeUtil_SetTimeNtp(const char* server);        // 0, or -1
// Switches the time zone to a zone file below the zone folder; 1 on success, 0 on failure.
int TimeUtil_SetTimezone(const char* zone);

// The one place the programs read the time: every module takes wall and monotonic time from
// these, so that one injected clock drives them all. Deadlines handed to the kernel (timed waits,
// absolute sleeps) stay on the system's clocks.
int TimeUtil_ReadClock(clockid_t clock, struct timespec* t);
time_t TimeUtil_WallSeconds();       // like time(nullptr)
int64_t TimeUtil_WallMs();           // wall clock in milliseconds since the epoch
int64_t TimeUtil_MonotonicNs();
int64_t TimeUtil_MonotonicMs();
int64_t TimeUtil_MonotonicSeconds();
// Test seam: another clock function (same contract as clock_gettime; CLOCK_REALTIME is the wall
// clock, every other id the monotonic one); null restores the system's.
void TimeUtil_SetClock(int (*clock)(clockid_t, struct timespec*));
