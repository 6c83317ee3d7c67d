// The field-bus motors as the application motor drives them: set-up at start, then two phases
// each second.
#pragma once

#include "GfbiDevDef.h"
#include "GfbiModbusTcp.h"

struct UART;

int GFBI_Motor_Update(void* motor, int force, int phase);
int GFBI_Motor_SetComUnit(void* motor, UART* port);
int GFBI_Motor_SetPriority(void* motor, int priority);
// Devices on a field-bus motor as the IO units reach them.
int GFBI_Motor_GetDevPublicVal(void* motor, void* device, int index, double* value);
int GFBI_Motor_GetDevParamVal(void* motor, void* device, int index, double* value);
int GFBI_Motor_GetDevPrivateVal(void* motor, void* device, int index, double* value);
int GFBI_Motor_SetDevParamVal(void* motor, void* device, int index, double value);
int GFBI_Motor_GetDevStatus(void* motor, void* device, int code);
int GFBI_Motor_GetDevPublicCount(void* motor, void* device);
StringRes* GFBI_Motor_GetDevPublicValName(void* motor, void* device, int index);
ShowResDefFormat* GFBI_Motor_GetDevPublicShowRes(void* motor, void* device, int index);
int GFBI_Motor_RemoveDev(void* motor, void* device);
int GFBI_Motor_SetDevOnOff(void* motor, void* device, int on);
int GFBI_Motor_DevResetStatus(void* motor, void* device);
