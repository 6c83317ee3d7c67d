// A counting semaphore whose waits run on the monotonic clock. The owner provides the record.
// Errors are -1 with the error number in errno.
//
// The count is the semaphore itself: a post adds to it and calls the kernel only when a thread is
// asleep on it, a wait takes a unit without a call whenever one is there. A post to a sleeping
// waiter costs one wake and the waiter one sleep, and nothing else (no lock around the count
// that the woken thread would have to take again).
#pragma once

#include <cstdint>
#include <ctime>

constexpr uint32_t COUNTING_SEMAPHORE_ID = 0x55534541;  // "AESU" in memory

struct CountingSemaphore {
  uint32_t structId;  // COUNTING_SEMAPHORE_ID while initialised, 0 after destruction
  int32_t count;      // units posted and not yet taken; changed atomically only
  int32_t waiters;    // threads asleep, or about to sleep, on count
};

int CountingSemaphore_Init(CountingSemaphore* sem);
int CountingSemaphore_Destroy(CountingSemaphore* sem);
// Takes one unit, waiting at most the given time (nanoseconds 0..999999999); ETIMEDOUT.
int CountingSemaphore_TimedWait(CountingSemaphore* sem, time_t seconds, long nanoseconds);
// The same up to an absolute CLOCK_MONOTONIC deadline.
int CountingSemaphore_WaitUntil(CountingSemaphore* sem, const timespec* deadline);
int CountingSemaphore_Post(CountingSemaphore* sem);  // EOVERFLOW at 2147483647
int CountingSemaphore_Reset(CountingSemaphore* sem);
// Takes one unit if there is one, without waiting and without reading the clock; EAGAIN.
int CountingSemaphore_TryTake(CountingSemaphore* sem);
// Takes n units without waiting, stopping at 0.
int CountingSemaphore_Take(CountingSemaphore* sem, int n);
// Units posted and not yet taken, -1 for no semaphore.
int CountingSemaphore_Count(const CountingSemaphore* sem);
