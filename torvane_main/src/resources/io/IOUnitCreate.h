// The background creation of a new bus unit's IO channels: the state it shares with the IO unit
// type (one creation at a time in the whole system) and the thread that sends one NEW request per
// channel through the parameter bank.
#pragma once

#include <atomic>

// Written by the application-motor thread and the creation thread. Running and unit are
// sequentially consistent; the handover flag and the result are plain words read by polling.
extern std::atomic<int> ioUnit_CreateRunning;
extern std::atomic<int> ioUnit_CreateUnit;
extern std::atomic<int> ioUnit_BackgroundStatus;
extern std::atomic<int> ioUnit_BackgroundResult;
extern std::atomic<int> ioUnit_Handover;

// Called inside the NEW of the unit, after its device was attached and the creation state set up
// (unit, handover 1, status 1): takes the request's language, fills the unit's value counts from
// its device and starts the thread, which waits for the handover to be released. 0 when the
// thread runs, -1 when it could not be started.
int ioUnit_StartCreateThread(int slot);

// The watchdog's stop callback of the creation thread: asks it to end.
int IOUnit_Stop_CreateIOChannels(void* unused);

// How the thread reaches the parameter bank, replaceable by tests: a NEW of a type with a list of
// assignments (the new index or -1), a DELETE of an index (0 or the failing code). A null member
// or record restores the parameter-bank client.
using IOUnitCreateFn = int (*)(const char* language, const char* typeName, const char* assignments);
using IOUnitDeleteFn = int (*)(const char* language, const char* typeName, int index);
struct IOUnitDeps {
  IOUnitCreateFn create = nullptr;
  IOUnitDeleteFn remove = nullptr;
};
void IOUnit_SetDeps(const IOUnitDeps* deps);
