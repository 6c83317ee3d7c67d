// The software watchdog: long-running threads register by name with a time-out and kick their
// entry once per loop; a thread that stops kicking makes the watchdog stop the other threads and
// end the program or reboot the board. While all is well it feeds the hardware watchdog.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

// What happens when an entry expires.
constexpr int32_t WATCHDOG_ACTION_EXIT = 0;    // end the program
constexpr int32_t WATCHDOG_ACTION_REBOOT = 1;  // reboot the board

constexpr int32_t WATCHDOG_MIN_TIMEOUT = 30;

struct WatchDogEntry {
  char* name;                       // own copy, or null
  int32_t timeOut;                  // seconds, at least WATCHDOG_MIN_TIMEOUT
  int32_t action;                   // WATCHDOG_ACTION_*; any other value does nothing further
  int (*stopCallback)(void* arg);   // tells the thread to stop; may be null
  void* callbackArg;
  sem_t* stoppedSem;                // destroyed when the entry is unregistered; may be null
  int32_t counter;                  // cycles since the last update
  int32_t maximum;                  // largest counter seen at an update
  int32_t trace;                    // 1: WatchDog_Update records its progress in WatchDog_TraceStep
  int32_t expired;                  // 1 once the watchdog found it timed out
};

// Progress of the last WatchDog_Update of a traced entry, for diagnosis by other threads.
extern std::atomic<int> WatchDog_TraceStep;

// 0 when the watchdog thread runs; 11 when the entry list cannot be made; else the thread
// library's error number.
int WatchDog_Run(pid_t appPid);
// Stops the watchdog thread and asks the registered threads to stop.
void WatchDog_Stop();
void WatchDog_WaitForExit();
void WatchDog_RequestRestart();
void WatchDog_RequestReboot();
int WatchDog_GetBootStatus();

// Called by the thread itself (it gets the name). Null when stopping, not started or out of memory.
WatchDogEntry* WatchDog_Register(const char* name, int32_t timeOut, int32_t action, int (*stopCallback)(void*),
                                 void* callbackArg, sem_t* stoppedSem);
// Frees the caller's entry and sets the pointer to null.
void WatchDog_UnRegister(WatchDogEntry** entry);
int WatchDog_Rename(WatchDogEntry* entry, const char* name);
void WatchDog_Update(WatchDogEntry* entry);
WatchDogEntry* WatchDog_EnableTrace(WatchDogEntry* entry);

// Test seams. The record's sleep replaces the watchdog's sleeps (whole seconds); a null member
// or record restores sleep(3). WatchDog_ResetForTest puts a watchdog whose thread has ended back
// to "not started", freeing what is left of its entries.
struct WatchDogDeps {
  void (*sleep)(unsigned seconds) = nullptr;
};
void WatchDog_SetDeps(const WatchDogDeps* deps);
void WatchDog_ResetForTest();
// Withdraws a restart (1) or reboot (2) request not yet carried out and returns it (0 for none):
// a test whose request a watchdog thread of the test program could see must never restart or
// reboot anything. The watchdog looks at the request again after its grace period.
int WatchDog_TakeRequestForTest();
