// The companion link: the listener on the hub (CompanionCom), one server connection thread per
// accepted link (CompanionServerCom) and one client connection thread per COMPANIONCLIENT row
// (CompanionClientCom). This header is what the rest of the main program calls; the records the
// threads share with the resource types are in CompanionRecords.h.
//
// Thread pattern: Init records the links; Run starts the thread (out-codes 3 not initialised,
// 5 invalid index, 11 thread not created, 12 out of memory, 30 already running); Stop clears the
// running flag (index 0: every slot; 31 when already stopped or stop pending); WaitForStop polls
// once a second and runs the socket-timer check meanwhile.
#pragma once

// Listener ---------------------------------------------------------------------------------------
int CompanionCom_Init();
int CompanionCom_Run(int* error);
int CompanionCom_Stop(int* error);
int CompanionCom_Stop();
int CompanionCom_WaitForStop();
int CompanionCom_IsRunning();

// Server connections -----------------------------------------------------------------------------
int CompanionServerCom_Init();
int CompanionServerCom_Stop(int index, int* error);
int CompanionServerCom_Stop(int index);
int CompanionServerCom_WaitForStop(int index);

// Client connections -----------------------------------------------------------------------------
int CompanionClientCom_Init();
int CompanionClientCom_Run(int index, int* error);
int CompanionClientCom_Stop(int index, int* error);
int CompanionClientCom_Stop(int index);
int CompanionClientCom_WaitForStop(int index);

// What the threads ask of the application engine, filled at start; a null member keeps the
// default beside it.
struct CompanionComHooks {
  int (*isMainLoopRunning)();  // 1 once the main loop runs (default: 1)
  int (*isRestoreRunning)();   // 1 while a system restore runs (default: the bank's modules table)
};
void CompanionCom_SetHooks(const CompanionComHooks* hooks);
