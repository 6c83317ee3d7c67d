// The resource types as the modules below them see them: the start list the parameter bank runs,
// and the hooks of the bank and of the script language that the types fill.
#pragma once

#include "ParBank.h"

// The fixed start list for ParBank_Init.
const ParBankRegisterFn* Resources_GetStartList();

// Installs the user, system and language-string functions in the parameter bank's module table and
// the declaration parsers and channel and device services in the script language. Called once at
// start, before the bank or the script compiler runs.
void Resources_Connect();
