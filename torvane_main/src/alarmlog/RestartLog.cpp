// The restart log. RestartLog_Init, RestartLog_Startup and RestartLog_Update run one after the
// other in the application motor's start-up, so the module state needs no lock; the thread only
// touches the alive file and its own flags.
#include "RestartLog.h"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "AlarmLog.h"
#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"

namespace {

// Relative to the root path: every reader and writer passes it through RootPath_Str first.
constexpr const char* restartLog_File = "/usr/local/var/IsAliveEpochtime.log";
constexpr const char* restartLog_Event = "RESTART_EVENT";

// Filled by RestartLog_SetAlarmServices. While it stays zeroed the event is never registered, so
// Startup and Update leave the alarm alone.
RestartLogAlarmServices restartLog_Alarms{};
bool restartLog_ThreadEnabled = true;

// -1 means "none" here. LastAlive and the two to-apply times are acted on only when above 0, and
// Handle only when not negative. RestartLog_Init sets them all again.
int restartLog_StartTime = -1;
int restartLog_LastAlive = -1;
int restartLog_DownToApply = -1;
int restartLog_StartToApply = -1;
int restartLog_Handle = -1;
// Step of RestartLog_Update: 2 applies the down time, 1 applies the start time, and 0 is done. It
// only counts down.
int restartLog_Step = 2;
// Running is written by the thread, and StopRequested is read by it on every 5 s pass, so both are
// atomics.
std::atomic<int> restartLog_Running{0};
std::atomic<int> restartLog_StopRequested{0};

// -1 when the clock cannot be read.
long restartLog_Now() {
  timespec ts{};
  if (TimeUtil_ReadClock(CLOCK_REALTIME, &ts) != 0) {
    TVLOG_ERROR("clock_gettime(CLOCK_REALTIME, &boot_time_ts_real) returned error: '%s'", strerror(errno));
    return -1;
  }
  return ts.tv_sec;
}

long restartLog_Monotonic() { return static_cast<long>(TimeUtil_MonotonicSeconds()); }

// Opened again read-only and synced, after the text was written and the file closed.
int restartLog_SyncLogFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    TVLOG_ERROR("open(logfile) returned error: '%s'", strerror(errno));
    return -1;
  }
  // A failed fsync is only logged, and 0 is still returned.
  if (fsync(fd) != 0) TVLOG_ERROR("fsync(logfile) returned error: '%s'", strerror(errno));
  close(fd);
  return 0;
}

// 0 stands for "no alarm", since callers require an index of at least 1.
int restartLog_AlarmIndex() {
  if (restartLog_Handle < 0 || !restartLog_Alarms.Event_GetAlarmIndex) return 0;
  return restartLog_Alarms.Event_GetAlarmIndex(restartLog_Handle);
}

int restartLog_StopCallback(void* arg) { return RestartLog_StopLogThread(arg); }

void* restartLog_ThreadEntry(void*) {
  TVLOG_INFO("Restart log thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  // Set before any check so that RestartLog_StopLogThread can flag a stop as soon as the thread
  // runs. Each early return clears it again.
  restartLog_Running = 1;
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("sem_init(restartLog_Thread_Stoped) failed!: %s.", strerror(errno));
    restartLog_Running = 0;
    return nullptr;
  }
  // The watchdog gets the stop callback and the semaphore. The semaphore is posted only after the
  // loop has left on a stop request.
  WatchDogEntry* wd = WatchDog_Register("restart_log", 240, WATCHDOG_ACTION_EXIT, restartLog_StopCallback, nullptr,
                                        &stopped);
  if (!wd) {
    if (sem_destroy(&stopped) != 0) TVLOG_ERROR("sem_destroy(restartLog_Thread_Stoped) failed!: %s.", strerror(errno));
    restartLog_Running = 0;
    return nullptr;
  }
  // The writes keep a 60 s grid even when one comes late.
  long next = restartLog_Monotonic() + 60;
  while (!restartLog_StopRequested) {
    WatchDog_Update(wd);
    // Example: started at monotonic 1000, next is 1060. A pass at 1063 writes and sets next to
    // 1120, not 1123.
    if (restartLog_Monotonic() >= next) {
      long now = restartLog_Now();
      restartLog_WriteAliveFile(now);
      next += 60;
    }
    sleep(5);
  }
  if (sem_post(&stopped) != 0) TVLOG_ERROR("sem_post(restartLog_Thread_Stoped) failed!: %s.", strerror(errno));
  WatchDog_UnRegister(&wd);
  TVLOG_INFO("Thread stopped!");
  restartLog_Running = 0;
  return nullptr;
}

}  // namespace

void RestartLog_SetAlarmServices(const RestartLogAlarmServices* services) {
  // A null pointer zeroes every member, which turns off all event and alarm calls.
  restartLog_Alarms = services ? *services : RestartLogAlarmServices{};
}
void RestartLog_SetThreadEnabled(bool enabled) { restartLog_ThreadEnabled = enabled; }

int restartLog_WriteAliveFile(long seconds) {
  // The file is replaced whole with one line, the seconds and a newline. Init reads back only that
  // first line.
  std::string path = RootPath_Str(restartLog_File);
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    TVLOG_ERROR("Could not open the logfile writing, returned error message: '%s'", strerror(errno));
    return -1;
  }
  int w = fprintf(f, "%ld\n", seconds);
  if (fclose(f) != 0 || w < 0) {
    TVLOG_ERROR("Error writing the alive time to the logfile.");
    return -1;
  }
  return restartLog_SyncLogFile(path.c_str());
}

void RestartLog_Init() {
  // Stamped before the file is read. Startup uses it as the time of the going-off entry.
  restartLog_StartTime = static_cast<int>(restartLog_Now());
  restartLog_LastAlive = -1;
  restartLog_DownToApply = -1;
  restartLog_StartToApply = -1;
  restartLog_Handle = -1;
  restartLog_Step = 2;
  std::string path = RootPath_Str(restartLog_File);
  if (FileUtils_FileExists(path.c_str())) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
      TVLOG_ERROR("The logfile exists but fopen(logfile, \"r\") returned error: '%s'", strerror(errno));
    } else {
      char line[32];
      // Only the first line (up to 31 characters) is read, and sscanf takes its leading number.
      // Any failure leaves LastAlive at -1, and -1 is then written back.
      if (!fgets(line, sizeof line, f)) {
        TVLOG_ERROR("fgets(logfile) returned NULL");
      } else {
        long value;
        if (sscanf(line, "%ld", &value) == 1)
          restartLog_LastAlive = static_cast<int>(value);
        else
          TVLOG_ERROR("sscanf could not convert epoch-text in logfile to a long int. Error message: '%s'",
                      strerror(errno));
      }
      fclose(f);
    }
  }
  if (restartLog_LastAlive < 0) TVLOG_DEBUG("No logfile or error reading it.");
  // Written back as read: a program that stops within its first minute leaves the older time.
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    TVLOG_ERROR("Could not open the logfile for writing, returned error message: '%s'", strerror(errno));
  } else {
    int w = fprintf(f, "%ld\n", static_cast<long>(restartLog_LastAlive));
    if (fclose(f) != 0 || w < 0)
      TVLOG_ERROR("Error writing the alive time to the logfile.");
    else
      restartLog_SyncLogFile(path.c_str());
  }
  // Without this member the handle stays -1 and the error below is logged.
  if (restartLog_Alarms.Event_Register)
    restartLog_Handle = restartLog_Alarms.Event_Register(restartLog_Event, 0, 0x4000000, restartLog_Event);
  if (restartLog_Handle < 0) TVLOG_ERROR("Could not register the event \"%s\"", restartLog_Event);
}

void RestartLog_Startup() {
  if (restartLog_Handle < 0) {
    TVLOG_ERROR("Can not log the restart event active, restart event is not registered.");
  } else {
    int alarm = restartLog_AlarmIndex();
    // Entries need an alarm index of at least 1 and a last alive time above 0. Otherwise nothing
    // is queued, but the thread below still starts.
    if (alarm < 1) {
      TVLOG_ERROR("Can not log the restart event active, no alarmindex is connected to the event.");
    } else if (restartLog_LastAlive > 0) {
      int prio = restartLog_Alarms.Alarm_GetPrioClass ? restartLog_Alarms.Alarm_GetPrioClass(alarm) : 0;
      // With prio 2: base = 24576 + 64 = 24640, so the going-on entry gets 24645 and the going-off
      // entry 24642.
      int base = (3 << 13) | (prio << 5);
      // Rounds down to the minute, e.g. 125 becomes 120.
      int down = restartLog_LastAlive / 60 * 60;
      // Clearing the source time after a queued entry keeps a repeated Startup from queuing it
      // twice. The time moves to its to-apply value for Update. The start entry is tried whether
      // or not this one was queued.
      if (alarmlog_AddAlarmEntryAt(alarm, restartLog_Event, "", "", base + 5, down)) {
        restartLog_DownToApply = down;
        restartLog_LastAlive = -1;
      }
      if (restartLog_StartTime > 0 &&
          alarmlog_AddAlarmEntryAt(alarm, restartLog_Event, "", "", base + 2, restartLog_StartTime)) {
        restartLog_StartToApply = restartLog_StartTime;
        restartLog_StartTime = -1;
      }
    }
  }
  if (!restartLog_ThreadEnabled) return;
  TVLOG_INFO("Starting the restart log thread.");
  // Cleared first so that a stop flag left from an earlier run does not end the new thread at
  // once.
  restartLog_StopRequested = 0;
  int rc = Thread_Create(nullptr, 1, true, restartLog_ThreadEntry, nullptr);
  if (rc != 0) TVLOG_ERROR("An error occured while creating the 'restartLog_Thread': %s.", strerror(rc));
}

int RestartLog_Update() {
  int alarm = restartLog_AlarmIndex();
  // Without handle or alarm the current step comes back unchanged, so the caller still sees work
  // left.
  if (restartLog_Handle < 0 || alarm < 1) return restartLog_Step;
  // A time of 0 or less counts as done. When the setter is missing or returns nonzero, the result
  // is false and the time is kept, so the same step retries on the next call.
  auto apply = [&](int* time, int active) {
    if (*time > 0) {
      if (!restartLog_Alarms.Alarm_SetEventState || restartLog_Alarms.Alarm_SetEventState(alarm, active, *time) != 0)
        return false;
      if (restartLog_Alarms.AlarmGroup_SendEventMails) restartLog_Alarms.AlarmGroup_SendEventMails();
      *time = -1;
    }
    return true;
  };
  // Example: the first call sets the alarm active at the down minute and returns 1. The next sets
  // it inactive at the start time and returns 0.
  if (restartLog_Step == 2) {
    if (!apply(&restartLog_DownToApply, 1)) return 2;
    restartLog_Step = 1;
  } else if (restartLog_Step == 1) {
    if (!apply(&restartLog_StartToApply, 0)) return 1;
    restartLog_Step = 0;
  }
  return restartLog_Step;
}

int RestartLog_StopLogThread(void*) {
  // Only sets the flag, which the thread sees within about 5 s. The result is always 0.
  if (restartLog_Running) {
    restartLog_StopRequested = 1;
    TVLOG_INFO("Stoping the restart log thread...");
  }
  return 0;
}
