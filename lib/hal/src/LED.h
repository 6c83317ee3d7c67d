// A small driver for LEDs of the kernel's LED class: each LED is its brightness file
// "/sys/class/leds/<name>/brightness", written with a whole decimal value. On and off take effect
// at once; the blinking and pulsing modes are served by a thread (LED_StartService).
#pragma once

constexpr int LED_MODE_OFF = 0;
constexpr int LED_MODE_ON = 255;
constexpr int LED_MODE_SLOW_BLINK = 10000;  // toggles every 450 ms
constexpr int LED_MODE_FAST_BLINK = 10001;  // toggles every 100 ms
constexpr int LED_MODE_PULSE = 10002;       // follows a sine wave

struct LedDevice {
  char name[32];
  int fd;     // the brightness file, -1 when it could not be opened
  int mode;
  int value;  // the brightness last written
};

int LED_Init(LedDevice* led, const char* name);  // 0, or -1 when the brightness file cannot be opened
void LED_SetMode(LedDevice* led, int mode);
void LED_SetValue(LedDevice* led, int value);
void LED_Toggle(LedDevice* led);
void LED_Refresh(LedDevice* led);
void LED_Write(LedDevice* led);
void LED_Close(LedDevice* led);
// Serves the blinking and pulsing modes of a null-terminated list every 50 ms, in a detached
// thread of normal scheduling. 0 started, -1 not.
int LED_StartService(LedDevice** list);
