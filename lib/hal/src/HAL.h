// Which board the system runs on: identification from the hardware file or from "/proc/cpuinfo",
// and the board's name and version text. Start-up, status and the board's own devices are in
// HAL_VB20.h.
#pragma once

#include "HAL_VB20.h"

// The board identified last (-1 until identified and when identification failed). The board IO
// unit reads it right after HAL_Init.
extern HardwareCode HAL_HardwareCode;

// revisionMode 0 takes the board revision from the strap inputs (and rewrites the revision file),
// 1 from the revision file. Returns the hardware code, also stored in HAL_HardwareCode.
HardwareCode HAL_GetHardware(int revisionMode, const char* hardwareFile, const char* revisionFile);
// Name of the current code from the board table; "???" when it is not there.
const char* HAL_GetHardwareName();
// The current code as text ("20.01" for 2001, "-1", "20"); the module's own buffer.
const char* HAL_GetHardwareVersionText();
