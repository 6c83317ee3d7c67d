// The expansion-bus motor as the application motor drives it: set-up at start, a read and a write
// cycle each second, and the trace values of its diagnostic messages.
#pragma once

struct UART;

int ZEBCOM_Motor_SetComUnit(void* motor, UART* port);
int ZEBCOM_Motor_SetComEvent(void* motor, int* readyEvent, int* errorEvent);
int ZEBCOM_Motor_SetPriority(void* motor, int priority);
int ZEBCOM_Motor_IsLeagalyDisabled(void* motor);
int ZEBCOM_Motor_Is_Active(void* motor);
int ZEBCOM_Motor_StartCycle(void* motor, int readWrite);
int ZEBCOM_Motor_Update(void* motor);
int ZEBCOM_Motor_GetStartCycleStep();
// The bus master's five step counters.
const int* ZEBCOM_Master_GetTrace();
int ZEBCOM_Master_IsErrorEventActive();

// Modules on the expansion-bus motor as the IO units reach them.
void* ZEBCOM_Motor_AddDev(void* motor);
int ZEBCOM_Motor_RemoveDev(void* motor, void* module);
int ZEBCOM_Motor_GetDevPublicVal(void* motor, void* module, int index, double* value);
int ZEBCOM_Motor_GetDevParamVal(void* motor, void* module, int index, double* value);
int ZEBCOM_Motor_SetDevParamVal(void* motor, void* module, int index, double value);
int ZEBCOM_Motor_GetDevStatus(void* motor, void* module, int code);
int ZEBCOM_Motor_SetDevOnOff(void* motor, void* module, int on);

// The expansion-bus motor as its communication motor and the device types reach it.
struct LIST;
struct Scope;
void* ZEBCOM_Motor_CreateMain();
void* ZEBCOM_Motor_CreateSub(void* main);
int ZEBCOM_Motor_Run(void* motor);
int ZEBCOM_Motor_Stop(void* motor, int wait);
int ZEBCOM_Motor_SetDefBaudrate(void* motor, int baud);
int ZEBCOM_Motor_SetBits(void* motor, int bits);
int ZEBCOM_Motor_SetParity(void* motor, int parity);
int ZEBCOM_Motor_SetStopbits(void* motor, int stopBits);
int ZEBCOM_Motor_SetNumberOfSegments(void* motor, int count);
int ZEBCOM_Motor_SetSegmentLength(void* motor, int length);
int* ZEBCOM_Motor_GetBaudrate(void* motor);
int* ZEBCOM_Motor_GetBits(void* motor);
int* ZEBCOM_Motor_GetParity(void* motor);
int* ZEBCOM_Motor_GetStopBits(void* motor);
int* ZEBCOM_Motor_GetNumberOfSegments(void* motor);
int* ZEBCOM_Motor_GetSegmentLength(void* motor);
int ZEBCOM_Motor_SetLeagalyDisabled(void* motor, int disabled);
int ZEBCOM_Motor_CreateVerboseObject(void* motor, int size);
int ZEBCOM_Motor_GetMasterStatus(void* motor, int code);
LIST* ZEBCOM_Motor_GetUnknownIdentityList(void* motor);
void* ZEBCOM_Motor_AddDef(void* motor, const char* path);
int ZEBCOM_Motor_RemoveDef(void* motor, void* definition);
Scope* ZEBCOM_DevDef_GetScope(void* definition);
unsigned ZEBCOM_Motor_GetDefTypeID(void* motor, void* definition);
