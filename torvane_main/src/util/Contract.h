// Rules the code relies on that no type expresses: the thread a function runs on, the lock its
// caller must hold, the indexes it takes unchecked. A debug build (the build defines
// TV_CONTRACTS=1) checks them where they are stated and stops the program at the first one broken,
// naming it; any other build compiles the checks out without evaluating them.
#pragma once

#include <pthread.h>

#ifndef TV_CONTRACTS
#define TV_CONTRACTS 0
#endif

// The calling thread becomes (on) or stops being (off) the application-motor thread. While no
// thread is, the motor-thread rule holds on every thread: the start before the motor runs, and
// tests that drive the motor's work on their own thread.
void Contract_SetMotorThread(bool on);
bool Contract_OnMotorThread();
// Whether the calling thread holds the mutex.
bool Contract_Holds(const pthread_mutex_t* mutex);
[[noreturn]] void Contract_Fail(const char* rule, const char* file, int line);

#if TV_CONTRACTS
#define TV_EXPECT(rule) ((rule) ? static_cast<void>(0) : Contract_Fail(#rule, __FILE__, __LINE__))
#else
#define TV_EXPECT(rule) static_cast<void>(sizeof((rule) ? 1 : 0))
#endif
// Everything the function does belongs to the application-motor thread.
#define TV_EXPECT_MOTOR_THREAD() TV_EXPECT(Contract_OnMotorThread())
// The caller holds the mutex (a lock-order rule: the outer lock before the inner one).
#define TV_EXPECT_HELD(mutex) TV_EXPECT(Contract_Holds(mutex))
