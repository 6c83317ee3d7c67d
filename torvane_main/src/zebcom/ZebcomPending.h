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
// Stops the running expansion-bus master thread (before a full restore).
int ZEBCOM_Master_StopRunningThread();
