// The expansion-bus motor: the object through which the rest of the system drives one bus. The
// handles are opaque to callers (IO units, the communication motors, the application motor);
// every operation checks the struct ids of what it is given.
#pragma once

#include <pthread.h>

#include <cstdint>

// These types are only declared here, so the header can name pointers to them without including
// their definitions.
struct UART;
struct LIST;
struct StringRes;
struct ShowResDefFormat;
struct Environment;
struct LocalEnvironment;
struct ZEBCOM_Master;
struct ZEBCOM_DevDef;

// One identity entry: the number, serial, CSN and type id of a device or module, three permanent
// markers, and the Used, Active and New states.
struct ZEBCOM_IdentityRecord {
  int32_t Number;
  uint32_t Serial;
  int16_t Csn;
  // Same width as the type id that ZEBCOM_Motor_ListDevDefSearch searches for through its uint16_t
  // pointer.
  uint16_t TypeId;
  int16_t PermanentSerial, PermanentCsn, PermanentType;
  int32_t Used, Active, New;
};

// Defined in full here so the internal steps below can take it by type; every other function in
// this header takes the motor as void*.
struct ZEBCOM_Motor {
  // The first member, so it sits at offset zero whatever the rest of the struct holds.
  uint32_t StructID;
  Environment* Env;
  LocalEnvironment* Local;
  LIST* DefList;
  LIST* NewDevList;
  LIST* UsedDevList;
  LIST* IdentityList;
  int32_t Sub;
  int32_t RunState;
  int32_t MasterOnOff;
  int32_t LeagalyDisabled;
  // Bus counters kept as plain int32_t fields; nothing here guards them between threads.
  int32_t Transmitted, Received, NotReceived, Timestamp, UndefinedErrors, BadCRC, BadFormat, BadSegment,
      BadSegmentTime, Errors;
  int32_t UsedTelegrams, NewTelegrams, FreeTelegrams, FreeBuffers;
  int32_t UnknownIdentityCount;
  // Thread and Priority belong with ZEBCOM_Motor_SetPriority and ZEBCOM_Motor_GetPriority below.
  pthread_t Thread;
  int32_t Priority;
  ZEBCOM_Master* Master;
};

// Run control and the cycle, as the application motor and the communication motors drive them.
void* ZEBCOM_Motor_CreateMain();
void* ZEBCOM_Motor_CreateSub(void* mainMotor);
// Takes the address of the caller's handle, not the handle itself.
int ZEBCOM_Motor_Destroy(void** holder);
int ZEBCOM_Motor_SetComUnit(void* motor, UART* port);
int ZEBCOM_Motor_SetComEvent(void* motor, int* readyEvent, int* errorEvent);
int ZEBCOM_Motor_SetPriority(void* motor, int priority);
int ZEBCOM_Motor_GetPriority(void* motor);
int ZEBCOM_Motor_SetMasterOnOff(void* motor, int value);
// Unlike its setter, this getter answers a pointer to an int, and the caller reads the setting
// through it; the line getters below work the same way.
int* ZEBCOM_Motor_GetMasterOnOff(void* motor);
int ZEBCOM_Motor_Run(void* motor);
int ZEBCOM_Motor_Stop(void* motor, int disabled);
int ZEBCOM_Motor_Is_Active(void* motor);
void ZEBCOM_Motor_SetLeagalyDisabled(void* motor, int flag);
int ZEBCOM_Motor_IsLeagalyDisabled(void* motor);
int ZEBCOM_Motor_StartCycle(void* motor, int readWrite);
int ZEBCOM_Motor_GetStartCycleStep();
int ZEBCOM_Motor_Update(void* motor);

// Line, segment and trace settings.
int ZEBCOM_Motor_SetDefBaudrate(void* motor, int baud);
int* ZEBCOM_Motor_GetBaudrate(void* motor);
int ZEBCOM_Motor_SetBits(void* motor, int bits);
int* ZEBCOM_Motor_GetBits(void* motor);
int ZEBCOM_Motor_SetStopbits(void* motor, int stopBits);
int* ZEBCOM_Motor_GetStopBits(void* motor);
int ZEBCOM_Motor_SetParity(void* motor, int parity);
int* ZEBCOM_Motor_GetParity(void* motor);
// Takes the same four values that the four separate line setters above take one at a time.
int ZEBCOM_Motor_SetUartSettings(void* motor, int baud, int bits, int stopBits, int parity);
int ZEBCOM_Motor_SetNumberOfSegments(void* motor, int count);
int* ZEBCOM_Motor_GetNumberOfSegments(void* motor);
int ZEBCOM_Motor_SetSegmentLength(void* motor, int length);
int* ZEBCOM_Motor_GetSegmentLength(void* motor);
int ZEBCOM_Motor_CreateVerboseObject(void* motor, int size);
int ZEBCOM_Motor_DestroyVerboseObject(void* motor);
int ZEBCOM_Motor_VerbosePrintTo(void* motor, char* buffer, int size);
int ZEBCOM_Motor_GetDevVerboseMode(void* motor);
int ZEBCOM_Motor_SetDevVerboseMode(void* motor, int mode);
// The caller supplies the buffer and its capacity in bytes; ZEBCOM_Motor_GetSync has the same
// form.
int ZEBCOM_Motor_GetDefaultAck(void* motor, uint8_t* buffer, int capacity);
int ZEBCOM_Motor_GetSync(void* motor, uint8_t* buffer, int capacity);

// Definitions.
void* ZEBCOM_Motor_AddDef(void* motor, const char* path);
int ZEBCOM_Motor_RemoveDef(void* motor, void* definition);
const char* ZEBCOM_Motor_GetDefTypeID(void* motor, void* definition);
uint32_t ZEBCOM_Motor_GetDefTypeIDnr(void* motor, void* definition);
// Takes only the definition, with no motor, as ZEBCOM_Motor_GetDevTypeName does too.
int* ZEBCOM_Motor_GetDefDeviceInstCount(void* definition);
StringRes* ZEBCOM_Motor_GetDevTypeName(void* definition);
// Searches a list the caller passes in, not one taken from a motor; the type id comes by pointer.
ZEBCOM_DevDef* ZEBCOM_Motor_ListDevDefSearch(LIST* definitionList, const uint16_t* typeId);

// Devices.
void* ZEBCOM_Motor_AddDev(void* motor);
// AddDev takes only the motor, so this is the call here that gives a device its definition and
// name.
int ZEBCOM_Motor_InitDev(void* motor, void* device, void* definition, const char* name);
int ZEBCOM_Motor_UnInitDev(void* motor, void* device);
int ZEBCOM_Motor_RemoveDev(void* motor, void* device);
int ZEBCOM_Motor_SetDevOnOff(void* motor, void* device, int on);
int ZEBCOM_Motor_DevCheckInLists(void* motor, void* device);
StringRes* ZEBCOM_Motor_GetDevName(void* motor, void* device);
uint32_t ZEBCOM_Motor_GetDevTypeIdNr(void* motor, void* device);

// Identity of devices and modules that no device claims.
int ZEBCOM_Motor_SetDevSerialNo(void* motor, void* device, uint32_t serial);
// int64_t holds every uint32_t serial that ZEBCOM_Motor_SetDevSerialNo takes, and it also has room
// for negative values.
int64_t ZEBCOM_Motor_GetDevSerialNo(void* motor, void* device);
int ZEBCOM_Motor_SetDevCSN(void* motor, void* device, int csn);
int ZEBCOM_Motor_GetDevCSN(void* motor, void* device);
int ZEBCOM_Motor_SetDevPermanentSerial(void* motor, void* device, int flag);
int ZEBCOM_Motor_GetDevPermanentSerial(void* motor, void* device);
int ZEBCOM_Motor_SetDevPermanentCSN(void* motor, void* device, int flag);
int ZEBCOM_Motor_GetDevPermanentCSN(void* motor, void* device);
int ZEBCOM_Motor_SetDevPermanentType(void* motor, void* device, int flag);
int ZEBCOM_Motor_GetDevPermanentType(void* motor, void* device);
LIST* ZEBCOM_Motor_GetUnknownIdentityList(void* motor);
int ZEBCOM_Motor_GetUnknownIdentityListSize(void* motor);
// Takes no list, only the motor whose unknown-identity list it sets.
int ZEBCOM_Motor_SetUnknownIdentityList(void* motor);

// Values and status.
int ZEBCOM_Motor_GetDevParamCount(void* motor, void* device);
int ZEBCOM_Motor_GetDevPublicCount(void* motor, void* device);
int ZEBCOM_Motor_GetDevPrivateCount(void* motor, void* device);
StringRes* ZEBCOM_Motor_GetDevParamValName(void* motor, void* device, int i);
StringRes* ZEBCOM_Motor_GetDevPublicValName(void* motor, void* device, int i);
ShowResDefFormat* ZEBCOM_Motor_GetDevParamShowRes(void* motor, void* device, int i);
ShowResDefFormat* ZEBCOM_Motor_GetDevPublicShowRes(void* motor, void* device, int i);
int ZEBCOM_Motor_GetDevParamValString(void* motor, void* device, int i, char* buffer, int size);
int ZEBCOM_Motor_GetDevPublicValString(void* motor, void* device, int i, char* buffer, int size);
int ZEBCOM_Motor_SetDevParamVal(void* motor, void* device, int i, double value);
int ZEBCOM_Motor_GetDevParamVal(void* motor, void* device, int i, double* value);
int ZEBCOM_Motor_GetDevPublicVal(void* motor, void* device, int i, double* value);
int ZEBCOM_Motor_GetDevReceiveOk(void* motor, void* device);
int ZEBCOM_Motor_GetDevStatus(void* motor, void* device, int code);
// The third parameter is named unused and stands as it is.
int ZEBCOM_Motor_GetMasterStatus(void* motor, int code, int unused);

// The formatter of display formats lives with the resource types, which install it at start;
// without it the value strings answer 0.
void ZEBCOM_SetFormatValue(int (*format)(const ShowResDefFormat* format, char* buffer, int size, double value));

// Internal steps of the update, offered for tests.
int ZEBCOM_Motor_CheckDeviceIdentity(ZEBCOM_Motor* motor);
int ZEBCOM_Motor_IterateTelegramList(ZEBCOM_Motor* motor, LIST* list);
int ZEBCOM_Motor_CleanupDevices(ZEBCOM_Motor* motor);
