// The application motor: the one thread on which the control core's per-second work and every
// parameter-bank request run. It sleeps on one prioritised event group; the tick generator, the
// board measurement, the expansion-bus master and the parameter-bank threads wake it.
#pragma once

#include <cstdint>
#include <ctime>

struct WatchDogEntry;

// Event ids of the application motor's group, handed out by Appmotor_Init (-1 before).
struct AppmotorEventIds {
  int TickEvent = -1;
  int MeasureInputsEvent = -1;
  int MeasureCycleEvent = -1;
  int ZebcomErrorEvent = -1;
  int ZebcomReadyEvent = -1;
  int PBRequestEvent = -1;
  int PBInterfErrorEvent = -1;
  int PBReqReply_DBDoneEvent = -1;
  int PBReqReply_ContinueRamEvent = -1;
  int PBReqReply_ContinueOutputEvent = -1;
  int PBWriteStepEvent = -1;
  int ModbusAccessEvent = -1;
};
extern AppmotorEventIds AppmotorEvents;
extern int AppmotorEventGroup;

int Appmotor_Init();
int Appmotor_Run();
int Appmotor_IsRunning();
int Appmotor_GetStartupState();
int Appmotor_PostTickEvent();
time_t Appmotor_UpdateTickTime();
time_t Appmotor_GetTickTime();
void* Appmotor_GetZebcomMainMotor();
int Appmotor_SetBackupMode(int x);
int Appmotor_ClearBackupMode(int x);
int Appmotor_IsInBackupMode();
int Appmotor_SetRestoreMode();
int Appmotor_SetRestoreModeAfterCycles(int n);
int Appmotor_ClearRestoreMode(int x);
int Appmotor_IsRestoreModeSet();
int Appmotor_HandleEvent(int event);
int Appmotor_HandleMajorError(int code);
void Appmotor_HandleLogDbsResult(int alarmlog, int changelog, int datalog);
// Hands the motor's tick time to the script language and its backup flag to the parameter bank's
// write verifier (a step of Appmotor_Init).
void Appmotor_InstallHooks();

// The thread (started by Appmotor_Run), its watchdog stop callback and its error-mode loop.
void* Appmotor(void* arg);
int StopMotor(void* arg);
void RunInErrorMode(WatchDogEntry* entry);
void ExecutionTime(int start, int id);
void Appmotor_UpdateLeds();
void Appmotor_UpdateGfbiMotors(int phase);

// ---- One pass of the main loop, with the thread's own frame, so that tests can drive it ----

struct AppmotorLoop {
  WatchDogEntry* entry = nullptr;
  uint64_t ticks = 0;         // ticks taken by the main loop
  timespec tickNow{}, tickPrev{}, lastBusStart{};
  int64_t lastIntervalNs = 0;
  int64_t minIntervalNs = 50000000000LL;
  int64_t maxIntervalNs = 0;
  int64_t sumIntervalNs = 0;
  int leftMs = 0;             // time left in the previous second; negative after an overrun
  int busDone = 0;            // a bus cycle ended while the cycle was idle
  int inputsArrived = 0;
};
// Sets the three time stamps to now.
void Appmotor_StartLoop(AppmotorLoop* loop);
void Appmotor_MainLoopPass(AppmotorLoop* loop);

// ---- Test seams ----

// Creates the event group with its twelve events (a step of Appmotor_Init). 0, or -1.
int Appmotor_CreateEvents();
// Puts the module state back to that of a program that has not started the motor.
void Appmotor_ResetForTest();
