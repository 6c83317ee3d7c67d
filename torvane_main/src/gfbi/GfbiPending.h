// The field-bus motors as the application motor drives them: set-up at start, then two phases
// each second.
#pragma once

struct UART;

int GFBI_Motor_Update(void* motor, int force, int phase);
int GFBI_Motor_SetComUnit(void* motor, UART* port);
int GFBI_Motor_SetPriority(void* motor, int priority);
int GFBI_ModbusTcp_GetConnState(int index);

struct Tokenizer;
struct Scope;
struct StringRes;
struct ShowResDefFormat;

// One PARAMETER or PUBLIC value of a device definition (the board's IO definition file uses the
// same language): its names in every language and how its value is shown.
struct PublicValuesDef {
  StringRes* Name;
  ShowResDefFormat* Format;
  PublicValuesDef* Next;
};

// Reads one value definition and enters its identifier in the scope under kind and number; NULL
// on a syntax error, with the message in the parser message buffer.
PublicValuesDef* PublicValues_Parse(Tokenizer* tok, Scope* scope, int kind, int number);

// Devices on a field-bus motor as the IO units reach them.
int GFBI_Motor_GetDevPublicVal(void* motor, void* device, int index, double* value);
int GFBI_Motor_GetDevParamVal(void* motor, void* device, int index, double* value);
int GFBI_Motor_GetDevPrivateVal(void* motor, void* device, int index, double* value);
int GFBI_Motor_SetDevParamVal(void* motor, void* device, int index, double value);
int GFBI_Motor_GetDevStatus(void* motor, void* device, int code);
int GFBI_Motor_RemoveDev(void* motor, void* device);
int GFBI_Motor_SetDevOnOff(void* motor, void* device, int on);
int GFBI_Motor_DevResetStatus(void* motor, void* device);
