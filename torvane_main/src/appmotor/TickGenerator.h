// The clock of the control core: a real-time thread that posts the application motor's tick once a
// second at absolute deadlines on the monotonic clock.
#pragma once

#include <ctime>

int TickGenerator_Start();
// Seconds field of the current deadline: a monotonic second count, one more with every tick.
int TickGenerator_GetSeconds();

// The thread's loop, run while the application motor runs.
void TickGenerator_Loop();
// Test seam: the sleep until a deadline (a null member or record: the system's). The thread reads
// the monotonic clock through the time utilities.
struct TickGeneratorDeps {
  void (*sleepUntil)(const timespec* deadline) = nullptr;
};
void TickGenerator_SetDeps(const TickGeneratorDeps* deps);
