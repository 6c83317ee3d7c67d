// Process state, the pending-action machine, the periodic-backup test and the board hooks.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "CmdRunner.h"
#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"
#include "ServProc.h"
#include "TimeUtil.h"

ServProcState sp;

namespace {
constexpr const char* spLastPerBackupFile = "/usr/local/etc/lastPerBackup.txt";
// Calls of UpdateFromPB since the parameter bank was last asked.
int spUpdateCount = 0;
// Milliseconds slept per requested second: 1000 is real time, while 250 makes SP_Sleep(4) last one
// second.
int spSleepScale = 1000;
// When set, the hook replaces the sleep entirely, whatever the scale.
std::atomic<void (*)(int)> spSleepHook{nullptr};

struct ActionGuard {
  ActionGuard() { pthread_mutex_lock(&sp.actionLock); }
  ~ActionGuard() { pthread_mutex_unlock(&sp.actionLock); }
};

void spWriteLastPerBackup(long value) {
  char text[32];
  snprintf(text, sizeof text, "%ld", value);
  if (FileUtils_WriteText(SP_Path(spLastPerBackupFile).c_str(), text) != 0)
    TVLOG_ERROR("Could not write %s", spLastPerBackupFile);
}
}  // namespace

std::string SP_Path(const char* logical) { return RootPath_Str(logical); }

int SP_RunCommand(const char* const argv[]) { return CmdRunner_Run(argv); }

// The chmod result is ignored; 0 when the file was removed, else 1.
int SP_EraseFile(const char* path) {
  chmod(path, 0644);
  return unlink(path) == 0 ? 0 : 1;
}

void SP_SetSleepScale(int msPerSecond) { spSleepScale = msPerSecond; }

void SP_SetSleepHook(void (*hook)(int seconds)) { spSleepHook = hook; }

void SP_Sleep(int seconds) {
  if (void (*hook)(int) = spSleepHook.load()) {
    hook(seconds);
    return;
  }
  long ms = static_cast<long>(seconds) * spSleepScale;
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the time left into t, so an interrupted sleep resumes for the remainder only.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

int ServProc_TryStartAction(int action, int wake) {
  ActionGuard g;
  // One pending action at a time: a second request gets 0 and changes neither the pending action
  // nor the wake flag.
  if (sp.pending != SP_ACTION_NONE) return 0;
  if (wake) sp.wake = 1;
  sp.pending = action;
  return 1;
}

int ServProc_IsBusy() {
  ActionGuard g;
  return sp.pending != SP_ACTION_NONE;
}

void ServProc_ActionDone() {
  ActionGuard g;
  sp.pending = SP_ACTION_NONE;
}

int ServProc_TakeWake() {
  ActionGuard g;
  int w = sp.wake;
  sp.wake = 0;
  return w;
}

// Example with period 3600, offset 600 and last 0: at now 7300 the slot is 7800 and 500 s remain,
// not due; at 7900 remaining is -100, due; at 8800 it is -1000, more than the quarter of 900 late,
// so it becomes 2600 and is not due. A period of 0 is never due.
int ServProc_PeriodicDue(long now, long last, long period, long offset) {
  if (period == 0) return 0;
  long slot = period * (now / period) + offset;
  long quarter = period / 4;
  // A backup within a quarter period before this slot, or after it, covers the slot.
  if (slot - last < quarter) slot += period;
  long remaining = slot - now;
  // More than a quarter period late: this slot is skipped.
  if (remaining < 0 && -remaining > quarter) remaining += period;
  return remaining < 1;
}

int PeriodicBackup(long now) {
  int period = sp.perBackupPeriod.load();
  // A disabled period also forgets the last time, so re-enabling reads it from the file again.
  if (period <= 0) {
    sp.lastPerBackup = 0;
    return 0;
  }
  // 0 means not yet loaded: a missing file is created holding 0, and an unreadable one leaves 0 so
  // the file is read again on the next call.
  if (sp.lastPerBackup == 0) {
    std::string path = SP_Path(spLastPerBackupFile);
    if (!FileUtils_FileExists(path.c_str())) {
      spWriteLastPerBackup(0);
    } else {
      char text[64] = "";
      long value = 0;
      if (FileUtils_ReadText(path.c_str(), text, sizeof text) == 0 && sscanf(text, "%ld", &value) == 1)
        sp.lastPerBackup = value;
    }
  }
  if (!ServProc_PeriodicDue(now, sp.lastPerBackup, period, sp.perBackupOffset.load())) return 0;
  TVLOG_INFO("Time to do periodic backup");
  sp.lastPerBackup = now;
  spWriteLastPerBackup(now);
  return 1;
}

void UpdateFromPB(int force) {
  // Without force the bank is asked only on every 31st call. A failed query leaves -1, which
  // PeriodicBackup treats as disabled.
  if (!force && ++spUpdateCount <= 30) return;
  spUpdateCount = 0;
  char reply[1024];
  int period = -1, offset = -1;
  if (PBUtils_Send("SYSTEM{i>0;PerBackupPeriod;PerBackupOffset;}", 1, 30, reply, sizeof reply) == 200)
    PBUtils_GetPeriodicBackupSettings(reply, &period, &offset);
  sp.perBackupPeriod = period;
  sp.perBackupOffset = offset;
  if (period == -1 || offset == -1) TVLOG_ERROR("Unable to get periodic backup data from parameter bank\n");
}

// The boards served here have no buttons and no action indicator.
int Board_Init(int value) { return value; }
int Board_Poll(int value) { return value; }
int Board_SetIndication(int) { return 1; }
int Board_ReadButtonRequest() { return 3; }
int Board_ReadButtons() { return 3; }

// Board_ReadButtons always returns 3 here, so this returns without sleeping.
void Buttons_WaitRelease() {
  while (Board_ReadButtons() != 3) SP_Sleep(1);
}

void Buttons_Fail(const char* message) {
  Board_SetIndication(3);
  Buttons_WaitRelease();
  if (message) SDCard_Log(0, "%s", message);
}
