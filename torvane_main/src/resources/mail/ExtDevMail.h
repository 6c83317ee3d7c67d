// EXTDEVMAIL: mails that report, on a schedule, the state and the PUBLIC values of every device
// of one device type (field-bus devices and expansion modules) to a list of recipients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "PBReqPutParser.h"

struct StringRes;

constexpr uint32_t EXTDEVMAIL_STRUCT_ID = 0x4558444d;
constexpr int EXTDEVMAIL_MAX = 256;
constexpr int EXTDEVMAIL_MONTH_WINDOW = 2629800;

enum : int {
  EXTDEVMAIL_COL_I = 1, EXTDEVMAIL_COL_IDENTIFIER, EXTDEVMAIL_COL_ACTIVE, EXTDEVMAIL_COL_DEVTYPEID,
  EXTDEVMAIL_COL_DEVICECOUNT, EXTDEVMAIL_COL_STATUS, EXTDEVMAIL_COL_LANGUAGE, EXTDEVMAIL_COL_RCPTCOUNT,
  EXTDEVMAIL_COL_RCPTLIST, EXTDEVMAIL_COL_SCHEDULETYPE, EXTDEVMAIL_COL_PERIODORDAY, EXTDEVMAIL_COL_DELAYORHOUR,
  EXTDEVMAIL_COL_LASTMAIL, EXTDEVMAIL_COL_NEXTMAIL, EXTDEVMAIL_COL_CMD, EXTDEVMAIL_COL_ACCESSLEVEL,
  EXTDEVMAIL_COL_WACCESS, EXTDEVMAIL_COL_CNT,
};

// Status of the last check of a mail.
enum : int32_t {
  EXTDEVMAIL_WAITING = 0, EXTDEVMAIL_INACTIVE = 1, EXTDEVMAIL_NOTHING = 2, EXTDEVMAIL_NO_RECIPIENT = 3,
  EXTDEVMAIL_ERROR = 4,
};

struct ExtDevMail {
  uint32_t StructID;
  char Identifier[32];
  int32_t Active;
  char DevTypeID[32];
  int32_t DeviceCount;
  int32_t Status;
  char Language[8];
  int32_t* RcptList;
  int32_t RcptCount;
  int32_t ScheduleType;  // 0 periodic, 1 monthly
  int32_t PeriodOrDay;
  int32_t DelayOrHour;
  int32_t LastMail;
  int32_t NextMail;
  uint32_t AccessLevel;
  int32_t* DeviceList;  // IO units covered, rebuilt at every check
  int32_t DeviceCountListed;
  int32_t ValueCount;
  int32_t LineSize;
  char* DeviceName;  // owned copy, or null for "Unknown device name"
};

// Test seams: how the mails reach the devices (the device-type definitions, the IO units that
// use them and the bus engines behind the units). A null member or record restores the engines'.
struct ExtDevMailDeps {
  int (*FindDefinition)(const char* typeIdText) = nullptr;  // -1 when none
  int (*UsageCount)(int definition) = nullptr;
  const char* (*DefinitionName)(int definition) = nullptr;  // in the current language
  // The unit's Type when it uses the definition, is active and is not the board; else -1.
  int (*CoveredUnitType)(int unit, int definition) = nullptr;
  int (*PublicCount)(int unit) = nullptr;  // -1 when unknown
  const StringRes* (*PublicName)(int unit, int i) = nullptr;
  // The display format's unit text of PUBLIC value i; null when the value has no format.
  const char* (*PublicUnit)(int unit, int i) = nullptr;
  int (*PublicValue)(int unit, int i, double* out) = nullptr;  // 1 when read
  int (*Status)(int unit) = nullptr;                           // 0 OK, 1 trying, 2 failed, 3 disabled
  int32_t (*LastSeen)(int unit) = nullptr;                     // the unit's Timestamp
  int (*UnitName)(int unit, const char* language, char* out, size_t room) = nullptr;
};
void ExtDevMail_SetDeps(const ExtDevMailDeps* deps);
// The functions in use, every member set.
const ExtDevMailDeps& ExtDevMail_Devices();

extern const ColumnDef ExtDevMail_Columns[];
struct ResourceTypeDesc;
extern const ResourceTypeDesc ExtDevMail_Type;

ExtDevMail* ExtDevMail_Get(int index);
int ExtDevMail_IndexStatus(int index);
int ExtDevMail_FindByIdentifier(const char* identifier);
int ExtDevMail_UnlinkRecipient(int recipient, PutRequestItem** chain);
void ExtDevMail_Update();
int ExtDevMail_PriodIsDirty(int index);
int ExtDevMail_StoreLastMailTimeStamp(int index);
// One mail's processing; test mails skip the schedule and the devices' readiness.
void extDevMail_ProcessMail(int index, bool test);
