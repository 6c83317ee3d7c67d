// The field-bus motors as the application motor drives them: set-up at start, then two phases
// each second.
#pragma once

#include "GfbiDevDef.h"
#include "GfbiModbusTcp.h"

struct UART;

int GFBI_Motor_Update(void* motor, int force, int phase);
int GFBI_Motor_SetComUnit(void* motor, UART* port);
int GFBI_Motor_SetPriority(void* motor, int priority);
