// A field-bus motor: the devices of one field-bus channel (a serial port or a set of Modbus TCP
// connections), the compiled device definitions they are made from and the script environment
// the definitions run in. It works on the application-motor thread only and reaches its worker
// thread through the worker's queues: twice a second-cycle it takes in the answers that came back
// and schedules the telegrams that are due.
//
// Families: a main motor owns the definition list and the environment; its sub motors share both
// and have their own devices and worker.
//
// Handles cross into the resource types as void pointers; every operation checks struct ids.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "GfbiDevDef.h"
#include "GfbiModbusTcp.h"

struct UART;
struct LIST;
struct Environment;
struct LocalEnvironment;
struct GFBI_MotorThread;
struct GFBI_TelegramInst;
struct StringRes;
struct ShowResDefFormat;
struct TextRing;

constexpr uint32_t GFBI_MOTOR_STRUCTID = 0x47464282;
constexpr int GFBI_MOTOR_STOP_POLL_MS = 300;
// A stop waits at most this many polls: longer than the longest telegram time-out.
constexpr int GFBI_MOTOR_STOP_POLLS = 250;

struct GFBI_Motor {
  uint32_t StructID;
  Environment* Env;
  LocalEnvironment* Local;  // the main motor's, pushed on Env
  LIST* DeviceList;
  LIST* DeviceDefList;
  int SubFlag;
  int RunState;  // 0 never started or failed, 1 started, 2 stop requested
  int Verbose;
  pthread_t ThreadId;
  int Priority;
  GFBI_MotorThread* Thread;
};

// Creation and life.
void* GFBI_Motor_CreateMain();
void* GFBI_Motor_CreateSub(void* main);
void* GFBI_Motor_Create(int subFlag);
int GFBI_Motor_Destroy(void** motor);
int GFBI_Motor_IsMotor(const void* motor);

// Transport, priority and worker thread.
int GFBI_Motor_SetComUnit(void* motor, UART* port);
void* GFBI_Motor_GetCOM(void* motor);
int GFBI_Motor_SetPriority(void* motor, int priority);
int GFBI_Motor_GetPriority(void* motor);
int GFBI_Motor_Run(void* motor);
int GFBI_Motor_Stop(void* motor);
int GFBI_Motor_Is_Running(void* motor);
int GFBI_Motor_GetMotorStatus(void* motor);
int GFBI_Motor_Debug(void* motor, int level);
int GFBI_Motor_DebugThread(void* motor, int level);

// Modbus TCP: the transport table of a communication motor (its record index names the worker).
int GFBI_Motor_CreateModbusTcpObject(void* motor, int commotorIndex);
int GFBI_Motor_AddModbusTcpDefObject(void* motor, int index, const char* address, int port, int a, int b, int c,
                                     int d);
int GFBI_Motor_ModifyModbusTcpDefObject(void* motor, int index, const char* address, int port, int a, int b, int c,
                                        int d);
int GFBI_Motor_RemoveModbusTcpDefObject(void* motor, int index);
int GFBI_Motor_ConnectModbusTcpObject(void* motor);
int GFBI_Motor_DetroyModbusTcpObject(void* motor);

// Definitions.
void* GFBI_Motor_AddDef(void* motor, const char* path);
void* GFBI_Motor_AddDefBuf(void* motor, const char* text);
int GFBI_Motor_RemoveDef(void* motor, void* definition);
int GFBI_Motor_GetDefCount(void* motor);

// Devices.
void* GFBI_Motor_AddDev(void* motor, void* definition, const char* name);
int GFBI_Motor_MoveDev(void* source, void* destination, void* device);
int GFBI_Motor_RemoveDev(void* motor, void* device);
// Marks a device whose definition was compiled for it alone: when the device is destroyed (at its
// removal, or after the telegrams it still had queued), the definition leaves the motor with it.
int GFBI_Motor_SetDevOwnsDef(void* motor, void* device);
void* GFBI_Motor_GetDevice(void* motor, void* device);
int GFBI_Motor_SetDevOnOff(void* motor, void* device, int on);
int GFBI_Motor_GetDevCount(void* motor);

// The cycle: phase 1 answers, phase 2 scheduling, phase 0 both.
int GFBI_Motor_Update(void* motor, int force, int phase);

// Manual telegrams.
int GFBI_Motor_AddManuelTelegramToQQueue(void* motor, GFBI_TelegramInst* inst);
GFBI_TelegramInst* GFBI_Motor_GetManuelTelegramFromAQueue(void* motor);
int GFBI_Motor_GetAnswerQueueSize(void* motor);
int GFBI_Motor_GetQuestionQueueSize(void* motor);

int SetTransmissionMessage(void* motor, GFBI_TelegramInst* inst);
int GFBI_Motor_CountTelegramResult(GFBI_TelegramInst* inst);
int GFBI_Motor_CheckResetRequest(void* motor);
uint32_t GFBI_Motor_GetMilliseconds();

// ---- device values and status -------------------------------------------------------------------

int GFBI_Motor_GetDevParamVal(void* motor, void* device, int index, double* value);
int GFBI_Motor_GetDevPublicVal(void* motor, void* device, int index, double* value);
int GFBI_Motor_GetDevPrivateVal(void* motor, void* device, int index, double* value);
int GFBI_Motor_SetDevParamVal(void* motor, void* device, int index, double value);
int GFBI_Motor_GetDevParamCount(void* motor, void* device);
int GFBI_Motor_GetDevPublicCount(void* motor, void* device);
int GFBI_Motor_GetDevPrivateCount(void* motor, void* device);

StringRes* GFBI_Motor_GetDevParamValName(void* motor, void* device, int index);
StringRes* GFBI_Motor_GetDevPublicValName(void* motor, void* device, int index);
ShowResDefFormat* GFBI_Motor_GetDevParamShowRes(void* motor, void* device, int index);
ShowResDefFormat* GFBI_Motor_GetDevPublicShowRes(void* motor, void* device, int index);
const char* GFBI_Motor_GetDevParamIdent(void* motor, void* device, int index);
const char* GFBI_Motor_GetDevPublicIdent(void* motor, void* device, int index);
int GFBI_Motor_FormatDevParamVal(void* motor, void* device, int index, char* buffer, int length);
int GFBI_Motor_FormatDevPublicVal(void* motor, void* device, int index, char* buffer, int length);
StringRes* GFBI_Motor_GetDevName(void* motor, void* device);

int GFBI_Motor_GetDevStatus(void* motor, void* device, int code);
StringRes* GFBI_Motor_GetDevTelegramName(void* motor, void* device, int index);
int32_t* GFBI_Motor_GetDevTelegramStatus(void* motor, void* device, int index, int code);
int GFBI_Motor_SetDevTelegramValue(void* motor, void* device, int index, int code, int value);
int GFBI_Motor_GetDevTelegramLastAnswerTime(void* motor, void* device, int index, double* seconds);
int32_t* GFBI_Motor_GetDevTelegramTimeout(void* motor, void* device, int index);
int GFBI_Motor_DevResetStatus(void* motor, void* device);

int32_t* GFBI_Motor_GetDevBaudrate(void* device);
int32_t* GFBI_Motor_GetDevBits(void* device);
int32_t* GFBI_Motor_GetDevParity(void* device);
int32_t* GFBI_Motor_GetDevStopbits(void* device);
int GFBI_Motor_SetDevBaudrate(void* device, int value);
int GFBI_Motor_SetDevBits(void* device, int value);
int GFBI_Motor_SetDevParity(void* device, int value);
int GFBI_Motor_SetDevStopbits(void* device, int value);

const char* GFBI_Motor_GetDefTypeIdText(void* definition);
unsigned GFBI_Motor_GetDefTypeId(void* motor, void* definition);
StringRes* GFBI_Motor_GetDefName(void* definition);
int32_t* GFBI_Motor_GetDefUsageCnt(void* definition);
int32_t* GFBI_Motor_GetDefBaudrate(void* definition);
int32_t* GFBI_Motor_GetDefBits(void* definition);
int32_t* GFBI_Motor_GetDefParity(void* definition);
int32_t* GFBI_Motor_GetDefStopbits(void* definition);
int32_t* GFBI_Motor_GetDefChrGapTimeout(void* definition);
int32_t* GFBI_Motor_GetDefTelegramCount(void* definition);

int GFBI_Motor_GetDevVerboseMode(void* motor, void* device);
int GFBI_Motor_SetDevVerboseMode(void* motor, void* device, int bits);
TextRing* GFBI_Motor_GetVeboseBuffer(void* motor, void* device);
int GFBI_Motor_VerbosePrintTo(void* motor, void* device, char* buffer, int length);
