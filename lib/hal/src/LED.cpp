/*
 * Drives LEDs of the kernel LED class through their brightness files: values are written at once,
 * while a service thread walks a shared list every 50 ms to blink or pulse LEDs by mode.
 */
#include "LED.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"
#include "ThreadAttr.h"

namespace {
LedDevice** ledServiceList = nullptr;
double ledPhase = 0;

void* ledService(void*) {
  TVLOG_INFO("LED-service thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  int slow = 0, fast = 0;
  for (;;) {
    ledPhase += 0.2;
    // The phase grows by 0.2 per 50 ms tick, so a full sine period takes about 31 ticks, roughly
    // 1.6 s.
    int pulse = 125 + static_cast<int>(128 * std::sin(ledPhase));
    for (LedDevice** l = ledServiceList; l && *l; l++) {
      LedDevice* led = *l;
      if (led->mode == LED_MODE_SLOW_BLINK && slow == 4) LED_Toggle(led);
      else if (led->mode == LED_MODE_FAST_BLINK && fast == 1) LED_Toggle(led);
      else if (led->mode == LED_MODE_PULSE) LED_SetValue(led, pulse);
    }
    // slow cycles 0 to 8 and toggles at 4, every 450 ms; fast alternates 0 and 1, toggling every
    // 100 ms.
    slow = slow == 8 ? 0 : slow + 1;
    fast = fast == 1 ? 0 : fast + 1;
    usleep(50000);
  }
  return nullptr;
}
}  // namespace

int LED_Init(LedDevice* led, const char* name) {
  snprintf(led->name, sizeof led->name, "%s", name);
  led->mode = LED_MODE_OFF;
  // No value has been written yet: a first LED_Toggle sees -1, not 0, and so writes 0.
  led->value = -1;
  std::string path = RootPath_Str((std::string("/sys/class/leds/") + led->name + "/brightness").c_str());
  led->fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (led->fd < 0) {
    TVLOG_ERROR("Could not open device %s", path.c_str());
    return -1;
  }
  TVLOG_INFO("Open ok %s", path.c_str());
  return 0;
}

void LED_Write(LedDevice* led) {
  if (led->fd < 0) return;
  char text[16];
  int n = snprintf(text, sizeof text, "%d", led->value);
  // A whole new value each time, from the start of the file, as the kernel's file takes it.
  if (pwrite(led->fd, text, static_cast<size_t>(n), 0) == n && ftruncate(led->fd, n) != 0) {
    // The kernel's brightness file cannot be truncated; a plain file stands in for it off the board.
  }
}

void LED_SetValue(LedDevice* led, int value) {
  led->value = value;
  LED_Write(led);
}

void LED_SetMode(LedDevice* led, int mode) {
  led->mode = mode;
  if (mode == LED_MODE_ON) LED_SetValue(led, 255);
  else if (mode == LED_MODE_OFF) LED_SetValue(led, 0);
}

void LED_Toggle(LedDevice* led) { LED_SetValue(led, led->value != 0 ? 0 : 255); }

// Any mode but off, a blinking one included, becomes steady on at 255.
void LED_Refresh(LedDevice* led) { LED_SetMode(led, led->mode != LED_MODE_OFF ? LED_MODE_ON : LED_MODE_OFF); }

void LED_Close(LedDevice* led) {
  if (led->fd >= 0) close(led->fd);
  led->fd = -1;
}

int LED_StartService(LedDevice** list) {
  // The thread reads the list through this pointer on every tick, so it must stay valid and
  // null-terminated while the thread runs.
  ledServiceList = list;
  TVLOG_INFO("Starting LedService");
  pthread_t t;
  return Thread_Create(&t, -1, true, ledService, nullptr) == 0 ? 0 : -1;
}
