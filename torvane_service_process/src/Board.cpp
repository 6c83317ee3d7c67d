// Duties that touch the board directly: the watchdog kicker while the main program is down, the
// link LEDs and the copy of the pulse counters (boards 3001 and 3002). Off the board the root's
// files stand in for the devices: "/dev/watchdog", "/sys/class/leds/<name>/brightness",
// "/sys/class/net/<if>/operstate" and "/proc/vandoFreq" below the root.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FileUtils.h"
#include "LED.h"
#include "Log.h"
#include "Mutex.h"
#include "ServProc.h"

namespace {
// The kicker's seconds and whether its thread still counts them change together under one lock:
// a start in the second when the kicker's time runs out (its count already at 0) either gives the
// running kicker the new seconds or, once that kicker has decided to end, starts the next one.
// Deciding "ended" and "start another" apart let two kickers take the same seconds.
pthread_mutex_t spKickLock = PTHREAD_MUTEX_INITIALIZER;
int spKickSeconds = 0;      // guarded by spKickLock
bool spKickerRuns = false;  // guarded by spKickLock
pthread_t spKickerThread;

void* spKicker(void*) {
  for (;;) {
    int taken;
    {
      MutexGuard g(&spKickLock);
      taken = spKickSeconds--;
      if (taken <= 0) {
        spKickerRuns = false;
        break;
      }
    }
    if ((taken - 1) % 10 == 0) WatchDog_Kick();
    SP_Sleep(1);
  }
  TVLOG_WARN("Service process: will no longer kick watchdog\n");
  return nullptr;
}

struct SpLink {
  const char* interface;
  const char* stateFile;
  const char* led;
  int fd;
  int state;
  LedDevice dev;
};
SpLink spLinks[] = {
    {"eth0", "/sys/class/net/eth0/operstate", "link", -1, 0, {}},
    {"eth1", "/sys/class/net/eth1/operstate", "link2", -1, 0, {}},
};
pthread_t spLinkThread;
bool spLinkStarted = false;

std::atomic<int> spFreqRun{0};
std::atomic<int> spFreqDone{1};
pthread_t spFreqThread;
bool spFreqStarted = false;

// Stages of the link-LED loop in the abort report: 1 reading a link state, 2 setting its LED,
// 3 sleeping.
void* spLinkLed(void*) {
  SpThreadInfo& info = sp.threads.link;
  info.id = static_cast<int>(FileUtils_GetTid());
  TVLOG_INFO("Link led thread ID: %d", info.id.load());
  for (SpLink& l : spLinks) {
    LED_Init(&l.dev, l.led);
    l.fd = open(SP_Path(l.stateFile).c_str(), O_RDONLY | O_CLOEXEC);
  }
  while (sp.running.load()) {
    for (SpLink& l : spLinks) {
      info.stage = 1;
      if (l.fd >= 0) {
        char text[8];
        ssize_t n = pread(l.fd, text, 5, 0);
        if (n > 0) l.state = LinkLed_StateFromText(text, static_cast<size_t>(n), l.state);
      }
      info.stage = 2;
      LED_SetMode(&l.dev, l.state == 1 ? 255 : 0);
    }
    info.stage = 3;
    SP_Sleep(1);
  }
  for (SpLink& l : spLinks) {
    if (l.fd >= 0) close(l.fd);
    LED_Close(&l.dev);
  }
  TVLOG_INFO("Link led thread, exit");
  return nullptr;
}

// Stage in the abort report: 0 while copying the counters, 1 otherwise.
void* spLoopFreq(void*) {
  SpThreadInfo& info = sp.threads.freq;
  info.stage = 1;
  info.id = static_cast<int>(FileUtils_GetTid());
  TVLOG_INFO("Loop Freq thread ID: %d", info.id.load());
  int counter = 0;
  while (spFreqRun.load()) {
    if (counter >= 10) {
      info.stage = 0;
      FileUtils_CopyOverwrite(SP_Path("/proc/vandoFreq").c_str(), SP_Path("/usr/local/var/vandoFreq.txt").c_str(), 0);
      info.stage = 1;
      counter = 0;
    }
    SP_Sleep(1);
    counter++;
  }
  spFreqDone = 1;
  return nullptr;
}

void spPrintFreqInfo(const char* logical) {
  std::string path = SP_Path(logical);
  if (!FileUtils_FileExists(path.c_str())) {
    TVLOG_DEBUG("File %s does not exist!", logical);
    return;
  }
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    TVLOG_DEBUG("Unable to open file %s", logical);
    return;
  }
  TVLOG_DEBUG("Contents of %s:", logical);
  char line[512];
  while (fgets(line, sizeof line, f)) TVLOG_DEBUG("%s", line);
  fclose(f);
}
}  // namespace

void WatchDog_StartKicker(int seconds) {
  Mutex_InitNormalPrioInheritMutex(&spKickLock);
  MutexGuard g(&spKickLock);
  spKickSeconds = seconds;
  if (spKickerRuns) return;
  if (pthread_create(&spKickerThread, nullptr, spKicker, nullptr) != 0) {
    TVLOG_ERROR("Could not start the watchdog kicker\n");
    return;
  }
  spKickerRuns = true;
  pthread_detach(spKickerThread);
}

void WatchDog_Kick() {
  int fd = open(SP_Path("/dev/watchdog").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    TVLOG_ERROR("WatchDog: Could not open watch dog file descriptor\n");
    return;
  }
  const char zero = 0;
  if (write(fd, &zero, 1) != 1) TVLOG_ERROR("WatchDog: Could not write to the watch dog\n");
  close(fd);
}

int LinkLed_StateFromText(const char* text, size_t length, int old) {
  if (length == 0) return old;
  std::string t(text, length - 1);  // the last byte read is the line end
  if (t == "up") return 1;
  if (t == "down") return 0;
  return old;
}

int LinkLed_Start() {
  spLinkStarted = pthread_create(&spLinkThread, nullptr, spLinkLed, nullptr) == 0;
  return spLinkStarted;
}

void LinkLed_Join() {
  if (spLinkStarted) pthread_join(spLinkThread, nullptr);
  spLinkStarted = false;
}

int Frequency_Start() {
  spFreqRun = 1;
  spFreqDone = 0;
  spFreqStarted = pthread_create(&spFreqThread, nullptr, spLoopFreq, nullptr) == 0;
  if (spFreqStarted) pthread_detach(spFreqThread);
  else spFreqDone = 1;
  return spFreqStarted;
}

void Frequency_Stop() {
  if (!spFreqStarted) return;
  spFreqRun = 0;
  for (int i = 0; i < 50 && !spFreqDone.load(); i++) usleep(100000);
}

void Frequency_PrintAll() {
  spPrintFreqInfo("/proc/vandoFreq");
  spPrintFreqInfo("/usr/local/var/vandoFreq.txt");
}
