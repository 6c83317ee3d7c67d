// The application motor's module state, shared by its initialisation, its thread and its accessors.
// The flags are single words written by one side and polled by the other; no lock guards them.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <ctime>

struct UART;

struct AppmotorState {
  std::atomic<int> runFlag{0};       // 0 stopped, 1 running, -1 running in error mode
  std::atomic<int> startupState{0};  // 0 starting, 1 inputs arrive, 2 main loop
  std::atomic<int> stopFlag{0};
  sem_t stoppedSemaphore{};

  UART* uartFieldBus1 = nullptr;
  UART* uartFieldBus2 = nullptr;
  UART* uartZebFieldBus = nullptr;  // the field-bus protocol on the expansion-bus line
  UART* uartZebcom = nullptr;       // the expansion bus itself, a separate object on the same line

  void* gfbiMainMotor = nullptr;
  void* gfbiSubMotor = nullptr;
  void* gfbiZebMotor = nullptr;
  void* gfbiTcpMotor = nullptr;
  std::atomic<void*> zebcomMainMotor{nullptr};

  int hwErrorEvent = -1;
  int sensorDirMissingEvent = -1;

  std::atomic<int> backup{0};
  std::atomic<int> restore{0};
  std::atomic<int> restorePending{0};
  std::atomic<int> restoreCountdown{0};
  std::atomic<int> busIdle{1};  // no expansion-bus cycle outstanding
  // Motor thread only: the last event it took was a request or a reply step, so the next one is
  // likely to follow within microseconds.
  bool requestServed = false;

  void Reset() {
    runFlag = 0;
    startupState = 0;
    stopFlag = 0;
    uartFieldBus1 = uartFieldBus2 = uartZebFieldBus = uartZebcom = nullptr;
    gfbiMainMotor = gfbiSubMotor = gfbiZebMotor = gfbiTcpMotor = nullptr;
    zebcomMainMotor = nullptr;
    hwErrorEvent = sensorDirMissingEvent = -1;
    backup = restore = restorePending = restoreCountdown = 0;
    busIdle = 1;
    requestServed = false;
  }
};

extern AppmotorState Appmotor_State;

// A pending restore request takes effect once the expansion bus is idle.
void Appmotor_RestoreOnBusIdle();
// Counts a requested restore down at the top of each pass.
void Appmotor_CountDownRestore();

void Appmotor_MonoClock(timespec* now);
time_t Appmotor_WallClock();
// Milliseconds from the stamp to now on the motor's monotonic clock.
int64_t Appmotor_MsSince(const timespec& from);
