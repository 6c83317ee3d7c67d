// Serial ports: raw framing with a chosen speed, an end-of-frame detector (the board's serial
// driver counts the silences that follow received characters) and the inter-frame silence that
// the bus protocols need. Devices without the board driver's requests (pseudo-terminals, other
// adapters) get the same behaviour from user space; which one a port uses is decided at open.
#pragma once

#include <linux/serial.h>
#include <pthread.h>
#include <termios.h>

#include <cstdint>
#include <ctime>

constexpr uint32_t UART_STRUCT_ID = 0x47464287;

// The board driver's requests.
constexpr unsigned long UART_IOCTL_SET_IDLE_LEVEL = 0x54A1;
constexpr unsigned long UART_IOCTL_GET_IDLE_COUNT = 0x54A2;
constexpr unsigned long UART_IOCTL_APPLY = 0x54A4;

struct UART {
  uint32_t structId;
  char* path;                // as given; mapped below the root only when opened
  int fd;                    // -1 while closed
  int baudrate;
  int stopBits;              // 1 or 2
  int parity;                // 0 none, 1 odd, 2 even
  int dataBits;              // 5..8
  int idleTimeoutBits;       // silence, in bit times, the idle detector is set for
  struct termios tio;
  int idleCount;             // idle-timeout counter as last seen; -1 while closed
  struct timespec lastRx;    // monotonic; 0 until the first reception
  int isOpen;
  struct serial_rs485 rs485;
  pthread_mutex_t lock;      // only for callers that share a port
  int debugLevel;

  // User-space idle detector, used when the device does not know the board driver's requests.
  int emulated;              // decided once at open
  int emuLevel;              // idle level 1..4
  int emuCount;              // silences detected after received characters
  int emuQueued;             // bytes waiting in the input queue at the last look
  int emuArmed;              // characters arrived and their silence is not counted yet
  struct timespec emuLastByte;
};

UART* UART_Create(const char* path);
int UART_Destroy(UART** uart);
int UART_SetDebugLevel(UART* uart, int level);
int UART_Open(UART* uart, int rs485);
int UART_OpenPlain(UART* uart);
int UART_OpenRS485(UART* uart);
int UART_SetTransferMode(UART* uart, int baudrate, int dataBits, int parity, int stopBits, int idleBits,
                         int silenceUs);
int UART_DoChrTimeout(UART* uart, int bits, int us);
int UART_Send(UART* uart, const uint8_t* data, int length, struct timespec* timeout);
int UART_ReceiveMultiple(UART* uart, uint8_t* buffer, int size, struct timespec msgTimeout, int chrBits);
int UART_CloseChannel(UART* uart);
int UART_IsValid(const void* uart);
const char* UART_GetPath(const UART* uart);
int UART_GetIdleTimeouts(UART* uart);
int UART_SetIdleTimeout(UART* uart, int bits);
int UART_IdleTimeoutLevel(int bits);
int UART_Lock(UART* uart);
int UART_Unlock(UART* uart);
int UART_GetTraceStep();
int UART_SpeedCode(int baudrate);

// Test seam: the sleep of the silence wait and of the reception poll (microseconds), and the
// wait for more characters while a frame comes in without the board driver (at most ns; >0 when
// the port became readable, 0 when it stayed quiet, <0 on failure); a null member or record
// restores the system's. Clock readings go through TimeUtil_ReadClock; the time left of a wait
// for the descriptor is measured on the system's clock.
struct UARTDeps {
  void (*sleepUs)(int64_t us) = nullptr;
  int (*waitInput)(int fd, int64_t ns) = nullptr;
};
void UART_SetDeps(const UARTDeps* deps);
