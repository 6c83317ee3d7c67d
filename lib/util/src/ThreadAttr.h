// Thread attributes with explicit scheduling, and the one way every thread of the system is
// started. Environment TORVANE_RT=0 turns real-time priorities into ordinary scheduling.
#pragma once

#include <pthread.h>

#include "Mutex.h"

// Initialises *attr with explicit (not inherited) scheduling: SCHED_FIFO at the priority, or
// SCHED_OTHER for a negative priority or when TORVANE_RT=0. Returns attr. Neither the detach
// state nor the stack size is set.
pthread_attr_t* ThreadAttr_Create(pthread_attr_t* attr, int priority);

// Attributes for the priority, detach state, create, release the attributes. When the system
// refuses the real-time priority (no privilege), the thread is started with ordinary
// scheduling instead and a warning is logged once per process. Result 0 or the error number;
// *out receives the thread (may be null for detached threads).
int Thread_Create(pthread_t* out, int priority, bool detached, void* (*fn)(void*), void* arg);

// Starts a joinable thread and waits until it tells, by calling Thread_ReportStarted with the
// argument it was given, whether it runs; a thread that does not run is joined. True while the
// thread runs.
bool Thread_CreateConfirmed(pthread_t* out, int priority, void* (*fn)(void*));
void Thread_ReportStarted(void* arg, int running);
