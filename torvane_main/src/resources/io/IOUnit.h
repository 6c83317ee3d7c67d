// IO units: the board, field-bus devices, expansion modules, user Modbus devices, share units and
// the forecast unit. Each owns IO channels that find it through their ParentIOUnit. IOUNIT is a
// resource type of the parameter bank: 1024 slots, the stored columns in the table IOUNIT.
// Records change only on the application-motor thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct PutRequestItem;
struct PutValue;
struct ResourceRef;
struct ResourceTypeDesc;

constexpr uint32_t IOUNIT_STRUCT_ID = 0x494f5574;
constexpr int IOUNIT_MAX = 1024;
constexpr int IOUNIT_IDENTIFIER_SIZE = 33;
constexpr int32_t IOUNIT_STATUS_CONNECTION = 0x7fffffff;  // the unit's own communication state

// Unit types.
enum : int32_t {
  IOUNIT_TYPE_BASE = 0, IOUNIT_TYPE_GFBI1 = 1, IOUNIT_TYPE_GFBI2 = 2, IOUNIT_TYPE_MODBUSTCP = 3,
  IOUNIT_TYPE_NOBUS4 = 4, IOUNIT_TYPE_NOBUS5 = 5, IOUNIT_TYPE_ZEBCOM = 6, IOUNIT_TYPE_SHARE = 7,
  IOUNIT_TYPE_MODBUS = 8, IOUNIT_TYPE_FORECAST = 9, IOUNIT_TYPE_GFBI10 = 10,
};

// Write-back bits: what the post-initialisation filled in and the database still lacks.
constexpr uint32_t IOUNIT_WB_MSGTIMEOUTS = 0x1;
constexpr uint32_t IOUNIT_WB_CHRGAP = 0x2;
constexpr uint32_t IOUNIT_WB_PREMSGDELAY = 0x4;
constexpr uint32_t IOUNIT_WB_RETRY = 0x40000000;

struct TelegramStatsRecord {
  const void* Name;
  uint32_t Transmitted, Received, Timestamp, NotSent, Timeout, BadCRC, BadFormat, UndefinedError, Errors, State,
      Status;
};

struct IOUnitRecord {
  uint32_t StructID;
  char Identifier[IOUNIT_IDENTIFIER_SIZE];
  int32_t RowNr;
  int32_t Active;
  int32_t ErrorState;
  int32_t Motor;
  int32_t Type;
  int32_t DefIndex;
  int32_t OutputCount;
  int32_t InputCount;
  void* GFBIMotor;
  void* GFBIDev;
  void* ZEBCOMMotor;
  void* ZEBCOMDev;
  int32_t Baudrate, Bits, Stopbits, Parity;
  int32_t PushBaudrate, PushBits, PushStopbits, PushParity;
  int32_t ChrGapTimeout;
  int32_t PushChrGapTimeout;
  int32_t PreMsgDelay;
  int32_t PushPreMsgDelay;
  int32_t Transmitted, Received, Timestamp, NotSent, NotReceived, BadSegment, BadSegmentTime, AlarmStatus, Timeout,
      BadCRC, BadFormat, UndefinedErrors, Errors, ReceiveOk;
  TelegramStatsRecord* TelegramStats;
  int32_t NoOfTelegrams;
  int32_t* TelegramTimeouts;
  int32_t PushTelegramTimeouts;
  int32_t* MsgTimeouts;
  int32_t PushMsgTimeouts;
  uint32_t WriteBackFlags;
  int32_t VerboseBufferSettings;
  char HexSN[16];
  int32_t DecSN;
  int32_t CSN;
  int32_t DevType;
  int32_t PermanentSN, PermanentCSN, PermanentType;
  int32_t ProtocolAddress, ProtocolTimeout;
  void* ModbusDef;
  int32_t AccessLevel;
  int32_t Flags;
  int32_t DeleteMark;
};

// Column ids of IOUNIT.
enum : int {
  IOUNIT_COL_I = 1, IOUNIT_COL_IDENTIFIER, IOUNIT_COL_ROWNR, IOUNIT_COL_BACKGROUNDCREATE, IOUNIT_COL_BACKGROUNDSTATUS,
  IOUNIT_COL_BACKGROUNDRESULT, IOUNIT_COL_NAME, IOUNIT_COL_NAME_ALL, IOUNIT_COL_MOTOR, IOUNIT_COL_ACTIVE,
  IOUNIT_COL_ERRORSTATE, IOUNIT_COL_TYPE, IOUNIT_COL_DEFINDEX, IOUNIT_COL_BAUDRATE, IOUNIT_COL_BITS,
  IOUNIT_COL_STOPBITS, IOUNIT_COL_PARITY, IOUNIT_COL_TRANSMITTED, IOUNIT_COL_RECEIVED, IOUNIT_COL_TIMESTAMP,
  IOUNIT_COL_NOTSENT, IOUNIT_COL_NOTRECEIVED, IOUNIT_COL_BADSEGMENT, IOUNIT_COL_BADSEGMENTTIME,
  IOUNIT_COL_ALARMSTATUS, IOUNIT_COL_TIMEOUT, IOUNIT_COL_BADCRC, IOUNIT_COL_BADFORMAT, IOUNIT_COL_UNDEFINEDERRORS,
  IOUNIT_COL_ERRORS, IOUNIT_COL_RECEIVEOK, IOUNIT_COL_DECSN, IOUNIT_COL_HEXSN, IOUNIT_COL_CSN, IOUNIT_COL_DEVTYPE,
  IOUNIT_COL_PERMANENTSN, IOUNIT_COL_PERMANENTCSN, IOUNIT_COL_PERMANENTTYPE, IOUNIT_COL_PROTOCOLADDRESS,
  IOUNIT_COL_PROTOCOLTIMEOUT, IOUNIT_COL_NOOFTELEGRAMS, IOUNIT_COL_TELEGRAMTIMEOUTS, IOUNIT_COL_TELEGRAMSTATS,
  IOUNIT_COL_MSGTIMEOUTS, IOUNIT_COL_CHRGAPTIMEOUT, IOUNIT_COL_PREMSGDELAY, IOUNIT_COL_VERBOSEBUFFER,
  IOUNIT_COL_VERBOSEBUFFERSETTINGS, IOUNIT_COL_CMD, IOUNIT_COL_ACCESSLEVEL, IOUNIT_COL_WACCESS, IOUNIT_COL_CNT,
  IOUNIT_COL_FLAGS,
};

extern const ResourceTypeDesc IOUnit_Type;
int IOUnit_Init();  // frees what an earlier start loaded

// Releases the prepared write-back statement before the database closes.
void IOUnit_Shutdown();
IOUnitRecord** IOUnit_GetTable();
IOUnitRecord* IOUnit_Get(int i);  // the valid unit, or null
int IOUnit_IndexStatus(int i);    // -2 outside 1..1024, 1 empty, -1 wrong struct id, 0 valid
int IOUnit_GetType(int i);
int IOUnit_GetDefIndex(int i);
void* IOUnit_GetGFBIMotor(int i);
void* IOUnit_GetGFBIDevHandle(int i);
void* IOUnit_GetZEBCOMMotor(int i);
void* IOUnit_GetZEBCOMDevHandle(int i);
int IOUnit_GetAlarmStatus(int i);
int IOUnit_GetCommStatus(int i);
const char* IOUnit_GetIdentifier(int i);
int IOUnit_IsActiveExternal(int i);
int IOUnit_IsBaseUnit(int i);
int IOUnit_IsCommunicating(int i);
int IOUnit_FindByIdentifier(const char* text);
int IOUnit_FindByMotor(int motor);
int IOUnit_PrintName(int i, char* out, size_t room);
int IOUnit_GetNameText(int i, const char* language, const char* fallback, char* out, size_t room);

// What the parameter bank asks of a unit: the DELETEs when a share goes, application membership,
// and the parent in the identifier path.
int IOUnit_DeleteForShare(int index, PutRequestItem** chain);
int IOUnit_BelongsToApplication(int index, int appIndex);
int IOUnit_GetParent(const ResourceRef* ref, ResourceRef* parent);

// Values by unit type: 1, or 0 on failure.
int IOUnit_ReadValue(int unit, int connection, double* out);
int IOUnit_WriteValue(int unit, int connection, double x);

// Creation, values, commands.
int IOUnit_New(int type, int defIndex, int motor, int heap, PutRequestItem* item, const char* identifier,
               int background);
int IOUnit_Write(int slot, const PutValue* value);
int IOUnit_SetActive(int slot, int on);
int IOUnit_CreateThreadIsRunning();
int IOUnit_IsBeingCreated(int unit);
int IOUnit_ResetBaseUnitName();
