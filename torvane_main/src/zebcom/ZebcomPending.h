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
