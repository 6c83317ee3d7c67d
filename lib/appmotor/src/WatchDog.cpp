#include "WatchDog.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CmdRunner.h"
#include "Deps.h"
#include "FileUtils.h"
#include "HAL.h"
#include "LIST.h"
#include "Log.h"
#include "Mutex.h"
#include "RootPath.h"
#include "ThreadAttr.h"

std::atomic<int> WatchDog_TraceStep{0};

namespace {
constexpr int watchDogPriority = 29;
constexpr int watchDogStopWaits = 30;          // seconds the stopping threads get to unregister
constexpr int watchDogBootCounterCycles = 180;  // healthy cycles before the boot counter is reset
constexpr int watchDogTryLockWarn = 5;

// Lock order: the watchdog lock, then the list's own lock (taken inside the LIST operations).
pthread_mutex_t watchDogLock = PTHREAD_MUTEX_INITIALIZER;
LIST* watchDogList = nullptr;
int watchDogFd = -1;
std::atomic<int> watchDogStopFlag{0};
std::atomic<int> watchDogRequestedAction{0};
std::atomic<int> watchDogRunning{0};
pid_t watchDogAppPid = 0;
int watchDogBootStatus = 0;
std::atomic<int> watchDogFailedTries{0};
char watchDogLastOwner[100] = "";
char watchDogLastUnlocker[100] = "";
void watchDog_SystemSleep(unsigned seconds) { sleep(seconds); }
constexpr WatchDogDeps watchDogRealDeps{watchDog_SystemSleep};
WatchDogDeps watchDogDeps = watchDogRealDeps;

void watchDog_Sleep(unsigned seconds) { watchDogDeps.sleep(seconds); }

void watchDog_Lock() {
  int rc = pthread_mutex_lock(&watchDogLock);
  if (rc != 0) TVLOG_DEBUG("Unable to lock %d", rc);
}

void watchDog_Unlock() {
  int rc = pthread_mutex_unlock(&watchDogLock);
  if (rc != 0) TVLOG_DEBUG("Unable to unlock %d", rc);
}

void watchDog_Kick() {
  if (watchDogFd < 0) return;
  const char zero = 0;
  if (write(watchDogFd, &zero, 1) != 1) TVLOG_DEBUG("watchdog kick failed: %s", strerror(errno));
}

void watchDog_CloseDevice() {
  if (watchDogFd < 0) return;
  close(watchDogFd);
  watchDogFd = -1;
}

void watchDog_SetText(char (&text)[100], const char* value) {
  std::strncpy(text, value ? value : "", sizeof text - 1);
  text[sizeof text - 1] = '\0';
}

const char* watchDog_Name(const WatchDogEntry* e) { return e->name ? e->name : ""; }

void watchDog_FreeEntry(WatchDogEntry* e) {
  free(e->name);
  if (e->stoppedSem) sem_destroy(e->stoppedSem);
  free(e);
}

// Called with the watchdog lock held: true when every thread that was asked to stop has gone.
// An expired entry belongs to a thread that hangs; it is not waited for.
bool watchDog_OnlyExpiredLeft() {
  if (!watchDogList) return true;
  int n = LIST_Length(watchDogList);
  for (int i = 0; i < n; i++) {
    auto* e = static_cast<WatchDogEntry*>(LIST_CItem(watchDogList));
    if (!e->expired) return false;
    LIST_Next(watchDogList);
  }
  return true;
}

void watchDog_stop_threads() {
  watchDog_Lock();
  bool any = watchDogList && LIST_Length(watchDogList) > 0;
  if (any) {
    int n = LIST_Length(watchDogList);
    for (int i = 0; i < n; i++) {
      auto* e = static_cast<WatchDogEntry*>(LIST_CItem(watchDogList));
      if (e->stopCallback) {
        TVLOG_WARN("Stoping thread '%s'!", watchDog_Name(e));
        e->stopCallback(e->callbackArg);
      }
      LIST_Next(watchDogList);
    }
  }
  watchDog_Unlock();
  if (!any) return;

  for (int i = 0; i < watchDogStopWaits; i++) {
    watchDog_Lock();
    bool done = watchDog_OnlyExpiredLeft();
    watchDog_Unlock();
    watchDog_Sleep(1);
    if (done) break;
  }

  watchDog_Lock();
  if (watchDogList) {
    int n = LIST_Length(watchDogList);
    for (int i = 0; i < n; i++) {
      auto* e = static_cast<WatchDogEntry*>(LIST_CItem(watchDogList));
      if (!e->expired) TVLOG_WARN("Unable to stop thread '%s'!", watchDog_Name(e));
      LIST_Next(watchDogList);
    }
  }
  watchDog_Unlock();
}

int watchDog_kill_proc() {
  TVLOG_INFO("Calling kill(app_pid, SIGKILL), app_pid=%u.", static_cast<unsigned>(watchDogAppPid));
  fflush(stderr);
  fflush(stdout);
  if (kill(watchDogAppPid, SIGKILL) == 0) return 0;
  TVLOG_ERROR("kill(app_pid, SIGKILL), app_id=%u, failed: %s!", static_cast<unsigned>(watchDogAppPid),
              strerror(errno));
  fflush(stdout);
  return -1;
}

void watchDog_reboot() {
  TVLOG_WARN("The system is restarting!");
  fflush(stderr);
  fflush(stdout);
  const char* argv[] = {"reboot", nullptr};
  CmdRunner_Run(argv);
}

// The end of a stop sequence. Entries still listed belong to threads that did not stop and may
// still use them, so they stay (and so does the list that holds them); a thread that comes back
// later frees its own entry when it unregisters.
void watchDog_ReleaseList() {
  watchDog_Lock();
  if (watchDogList && LIST_Length(watchDogList) == 0) {
    LIST_Destroy(watchDogList);
    watchDogList = nullptr;
  }
  watchDog_Unlock();
}

// One scan: counts a cycle for each entry from the cursor on and stops at the first that has
// reached its time-out. Copies what the stop sequence needs, since the entry's thread may still
// unregister (and free it) at any time once the lock is released.
bool watchDog_Scan(char (&expiredName)[100], int32_t* expiredAction) {
  bool expired = false;
  watchDog_Lock();
  watchDog_SetText(watchDogLastOwner, "WD");
  int n = watchDogList ? LIST_Length(watchDogList) : 0;
  for (int i = 0; i < n; i++) {
    auto* e = static_cast<WatchDogEntry*>(LIST_CItem(watchDogList));
    if (++e->counter >= e->timeOut) {
      // Stop first: the hung thread's updates and any new registration do nothing from now on.
      watchDogStopFlag = 1;
      e->expired = 1;
      e->stopCallback = nullptr;
      watchDog_SetText(expiredName, watchDog_Name(e));
      *expiredAction = e->action;
      expired = true;
      break;
    }
    LIST_Next(watchDogList);
  }
  watchDog_SetText(watchDogLastUnlocker, "WD");
  watchDog_Unlock();
  return expired;
}

void* WatchDog(void*) {
  TVLOG_INFO("Watchdog thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  pthread_setname_np(pthread_self(), "Watchdog");
  watchDogRunning = 1;
  watchDog_Kick();
  int bootCountdown = watchDogBootCounterCycles;
  bool stopSequence = false;

  while (!watchDogStopFlag) {
    int requested = watchDogRequestedAction;
    if (requested != 0) {
      watchDog_Sleep(5);
      // A request withdrawn in the meantime (only tests withdraw one) is dropped.
      if (watchDogRequestedAction == 0) continue;
      watchDogStopFlag = 1;
      watchDog_CloseDevice();
      watchDog_stop_threads();
      watchDog_Sleep(1);
      if (requested == 1) {
        if (watchDog_kill_proc() != 0) watchDog_reboot();
      } else if (requested == 2) {
        watchDog_reboot();
      } else {
        TVLOG_ERROR("Unknown user action: %d. Watchdog will eventually kill us.", requested);
      }
      stopSequence = true;
      break;
    }

    char expiredName[100] = "";
    int32_t action = 0;
    if (watchDog_Scan(expiredName, &action)) {
      TVLOG_WARN("Watchdog timeout: '%s'.", expiredName);
      if (action == WATCHDOG_ACTION_EXIT) {
        TVLOG_WARN("Termenating this application.");
        watchDog_CloseDevice();
        watchDog_stop_threads();
        if (watchDog_kill_proc() != 0) watchDog_reboot();
      } else if (action == WATCHDOG_ACTION_REBOOT) {
        TVLOG_WARN("Rebooting the system.");
        watchDog_stop_threads();
        watchDog_reboot();
      }
      stopSequence = true;
      break;
    }

    watchDog_Kick();
    watchDog_Sleep(1);
    if (bootCountdown == 1) {
      TVLOG_INFO("Resetting boot counter");
      int rc = HAL_ResetBootCounter();
      if (rc != 0) TVLOG_ERROR("Unable to reset boot counter! (error: %d)", rc);
    }
    if (bootCountdown > 0) bootCountdown--;
  }

  TVLOG_WARN("Leaving WatchDog thread.");
  watchDog_CloseDevice();
  if (stopSequence) watchDog_ReleaseList();
  watchDogRunning = 0;
  return nullptr;
}
}  // namespace

int WatchDog_Run(pid_t appPid) {
  // One watchdog a process: a second start would orphan the first one's list and its entries and
  // run two threads on one device.
  watchDog_Lock();
  bool running = watchDogList != nullptr && watchDogRunning && !watchDogStopFlag;
  watchDog_Unlock();
  if (running) return 0;
  watchDogAppPid = appPid;
  TVLOG_INFO("Starting WatchDog thread (app_pid = %u)...", static_cast<unsigned>(appPid));
  char path[PATH_MAX];
  watchDogFd = RootPath_Map("/dev/watchdog", path, sizeof path) == 0 ? open(path, O_WRONLY | O_CLOEXEC) : -1;
  if (watchDogFd < 0) {
    perror("WatchDog");
    TVLOG_ERROR("Unable to open /dev/watchdog");
  } else {
    watchDog_Kick();
  }
  LIST* list = LIST_Create();
  if (!list) {
    watchDog_CloseDevice();
    return 11;
  }
  watchDog_Lock();
  watchDogList = list;
  watchDog_Unlock();
  if (watchDogFd >= 0) {
    int status = 0;
    if (ioctl(watchDogFd, WDIOC_GETBOOTSTATUS, &status) == 0) watchDogBootStatus = status;
    TVLOG_INFO("Last reset cause: %d", watchDogBootStatus);
  }

  static bool lockMade = false;
  if (!lockMade) lockMade = Mutex_InitQuietTyped(&watchDogLock, PTHREAD_PRIO_INHERIT, PTHREAD_MUTEX_ERRORCHECK) == 0;
  // Set before the thread exists, so that a WatchDog_Stop right after this waits for it.
  watchDogRunning = 1;
  int rc = Thread_Create(nullptr, watchDogPriority, true, WatchDog, nullptr);
  if (rc != 0) watchDogRunning = 0;
  return rc;
}

void WatchDog_Stop() {
  if (watchDogStopFlag.exchange(1)) return;
  while (watchDogRunning) watchDog_Sleep(1);
  watchDog_Lock();
  bool haveList = watchDogList != nullptr;
  watchDog_Unlock();
  if (!haveList) return;
  watchDog_stop_threads();
  watchDog_ReleaseList();
}

void WatchDog_WaitForExit() {
  while (watchDogRunning) watchDog_Sleep(1);
}

void WatchDog_RequestRestart() { watchDogRequestedAction = 1; }

void WatchDog_RequestReboot() { watchDogRequestedAction = 2; }

int WatchDog_TakeRequestForTest() { return watchDogRequestedAction.exchange(0); }

int WatchDog_GetBootStatus() { return watchDogBootStatus; }

WatchDogEntry* WatchDog_Register(const char* name, int32_t timeOut, int32_t action, int (*stopCallback)(void*),
                                 void* callbackArg, sem_t* stoppedSem) {
  if (watchDogStopFlag) return nullptr;
  TVLOG_INFO("Registering watchdog '%s'", name ? name : "");
  watchDog_Lock();
  bool haveList = watchDogList != nullptr;
  watchDog_Unlock();
  if (!haveList) {
    TVLOG_ERROR("Failed to registering a watchdog '%s': No watchdog list!", name ? name : "");
    return nullptr;
  }
  auto* e = static_cast<WatchDogEntry*>(calloc(1, sizeof(WatchDogEntry)));
  if (!e) {
    TVLOG_ERROR("Can not register the watchdog: out of memory!");
    return nullptr;
  }
  if (name && !(e->name = strdup(name))) {
    free(e);
    TVLOG_ERROR("Can not allocate space for the name of the watchdog!");
    return nullptr;
  }
  e->timeOut = timeOut < WATCHDOG_MIN_TIMEOUT ? WATCHDOG_MIN_TIMEOUT : timeOut;
  e->action = action;
  e->stopCallback = stopCallback;
  e->callbackArg = callbackArg;
  e->stoppedSem = stoppedSem;

  watchDog_Lock();
  bool inserted = watchDogList && LIST_AddBefore(watchDogList, e) == 1;
  watchDog_Unlock();
  if (!inserted) {
    free(e->name);
    free(e);
    e = nullptr;
    TVLOG_ERROR("Failed to registering a watchdog '%s'!Could not insert watchdog in watchdog list!", name ? name : "");
  }
  // The kernel keeps 15 characters of a thread name and refuses a longer one outright, which
  // would leave the thread under the name of the thread that created it: a longer name is cut.
  if (name) {
    char shortName[16];
    snprintf(shortName, sizeof shortName, "%s", name);
    pthread_setname_np(pthread_self(), shortName);
  }
  return e;
}

void WatchDog_UnRegister(WatchDogEntry** entry) {
  if (!entry || !*entry) return;
  WatchDogEntry* e = *entry;
  watchDog_Lock();
  // An entry that is no longer listed is not touched: it is not ours to free any more.
  if (watchDogList && LIST_Length(watchDogList) > 0 && LIST_Find(watchDogList, e)) {
    TVLOG_INFO("Unregistering watchdog '%s'", watchDog_Name(e));
    LIST_Remove(watchDogList);
    watchDog_FreeEntry(e);
  }
  watchDog_Unlock();
  *entry = nullptr;
}

int WatchDog_Rename(WatchDogEntry* entry, const char* name) {
  int rc = -1;
  watchDog_Lock();
  char* copy = entry && entry->name && name ? strdup(name) : nullptr;
  if (copy) {
    TVLOG_INFO("Renamed watchdog '%s' to '%s'", entry->name, copy);
    free(entry->name);
    entry->name = copy;
    rc = 0;
  } else {
    TVLOG_ERROR("Failed to rename watchdog '%s' to '%s'", "", name && entry && entry->name ? name : "");
  }
  watchDog_Unlock();
  return rc;
}

void WatchDog_Update(WatchDogEntry* entry) {
  const bool traced = entry && entry->trace;
  auto step = [traced](int s) {
    if (traced) WatchDog_TraceStep = s;
  };
  step(0);
  if (!watchDogStopFlag && entry) {
    step(1);
    int rc = pthread_mutex_trylock(&watchDogLock);
    if (rc != 0) {
      step(2);
      if (watchDogFailedTries.fetch_add(1) + 1 > watchDogTryLockWarn) {
        TVLOG_DEBUG(
            "Try lock failed more than 6 times in a row. Error %d. I am '%s'. Last owner '%s'. Last unlocker '%s'.", rc,
            watchDog_Name(entry), watchDogLastOwner, watchDogLastUnlocker);
      }
      step(3);
      watchDog_Lock();
    }
    watchDogFailedTries = 0;
    watchDog_SetText(watchDogLastOwner, watchDog_Name(entry));
    step(4);
    if (entry->counter > entry->maximum) {
      step(5);
      entry->maximum = entry->counter;
      TVLOG_INFO("Thread %s has a new maximum execution time: %ds", watchDog_Name(entry), entry->counter);
    }
    step(6);
    entry->counter = 0;
    step(7);
    watchDog_SetText(watchDogLastUnlocker, watchDog_Name(entry));
    watchDog_Unlock();
    step(8);
  }
  step(9);
}

WatchDogEntry* WatchDog_EnableTrace(WatchDogEntry* entry) {
  if (entry) entry->trace = 1;
  return entry;
}

void WatchDog_SetDeps(const WatchDogDeps* deps) { watchDogDeps = Deps_Merge(deps, watchDogRealDeps); }

void WatchDog_ResetForTest() {
  watchDog_Lock();
  if (watchDogList) {
    while (LIST_Length(watchDogList) > 0)
      watchDog_FreeEntry(static_cast<WatchDogEntry*>(LIST_RemoveFirst(watchDogList)));
    LIST_Destroy(watchDogList);
    watchDogList = nullptr;
  }
  watchDog_Unlock();
  watchDog_CloseDevice();
  watchDogStopFlag = 0;
  watchDogRequestedAction = 0;
  watchDogRunning = 0;
  watchDogBootStatus = 0;
  watchDogFailedTries = 0;
}
