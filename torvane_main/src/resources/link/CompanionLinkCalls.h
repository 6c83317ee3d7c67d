// What the companion resource types call of the link's threads (the listener, the server and the
// client connections): start, stop and ask. Every call that can fail reports an out-code through
// err when one is given: 0 ok, 3 not initialised, 5 invalid index, 11 thread not created,
// 12 out of memory, 30 already running, 31 already stopped or stop pending.
#pragma once

int CompanionCom_Init();
int CompanionCom_Run(int* err);   // 1 started, else 0
int CompanionCom_Stop(int* err);  // 1 asked to stop, else 0
int CompanionCom_IsRunning();
int CompanionClientCom_Init();
int CompanionClientCom_Run(int index, int* err);   // rows 1..10
int CompanionClientCom_Stop(int index, int* err);  // 0: every row; the number asked
int CompanionServerCom_Init();
int CompanionServerCom_Stop(int index, int* err);  // 0: every row; the number asked
