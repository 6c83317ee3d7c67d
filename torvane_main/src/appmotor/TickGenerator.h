// The clock of the control core: a real-time thread that posts the application motor's tick once a
// second at absolute deadlines on the monotonic clock.
#pragma once

#include <ctime>

int TickGenerator_Start();
// Seconds field of the current deadline: a monotonic second count, one more with every tick.
int TickGenerator_GetSeconds();

// The thread's loop, run while the application motor runs.
void TickGenerator_Loop();
// Test seams: the clock read at start and the sleep until a deadline (null: the system's).
void TickGenerator_SetClock(void (*monotonic)(timespec* now), void (*sleepUntil)(const timespec* deadline));
