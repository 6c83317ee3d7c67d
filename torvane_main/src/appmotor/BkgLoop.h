// The background loop: a normally scheduled thread for the slow, blocking upkeep that the
// one-second cycle must not wait for (web-server and service-process checks, time
// synchronisation, file statistics, socket timers, remote support, invitations, forecasts).
#pragma once

#include <pthread.h>

// What the remote-support operations keep in the loop: the test statuses T1 and T2 (-2 expired or
// never run, -1 running, else the exit status), how many passes the last result stays shown, the
// connection status and the support case id. Statuses are written under BkgLoop_GetLock().
struct BkgLoopSupportStatus {
  int T1 = -2;
  int T2 = -2;
  int holdCounter = 0;
  int connectionStatus = 0;
  char connectionId[51] = "";
};
BkgLoopSupportStatus* BkgLoop_GetSupportStatus();
pthread_mutex_t* BkgLoop_GetLock();

int BkgLoop_Init(int priority);
int BkgLoop_Run();
int BkgLoop_IsRunning();
int BkgLoop_Stop(void* arg);
int BkgLoop_SyncFromSystem();
const char* BkgLoop_GetServiceProcessVersion();

int CheckWebServer();
int CheckServiceProcess();
int GetVersionFromServiceAppl(char* buf, int size);

// The port of the local web server that the web-server check asks: the dev setting
// TORVANE_WEB_PORT, else 8080 below a development root and 80 on the board.
int BkgLoop_WebServerPort();
// Test seams: the loop's sleeps (whole seconds; a null member or record restores sleep(3)), and
// its checks' state back to that of a fresh program.
struct BkgLoopDeps {
  void (*sleep)(unsigned seconds) = nullptr;
};
void BkgLoop_SetDeps(const BkgLoopDeps* deps);
void BkgLoop_ResetForTest();
