// User-defined Modbus registers: the registers of an IO unit of Type 8, one row each, described
// by the integrator (function code, address, data type, direction, period, scale). Every row owns
// one IO channel of its unit, its sibling: the channel shows RawValue / Scale, and a value written
// to an output channel becomes the raw value that is sent.
//
// The registers travel over the field-bus engine: each Type-8 unit compiles a built-in device
// type of ten empty telegrams into its bus motor; once a second the due registers are lent to idle
// telegrams, whose question code writes the Modbus RTU request and whose answer code reads the
// answer back into the row.
//
// Everything here runs on the application-motor thread; there is no lock.
#pragma once

#include <cstdint>

struct PutRequestItem;
struct PutValue;
struct ResourceTypeDesc;
struct GFBI_TelegramInst;

constexpr uint32_t MODBUSREGDEF_STRUCT_ID = 0x52435054;
constexpr int MODBUSREGDEF_MAX = 1000;
constexpr int MODBUSREGDEF_IDENTIFIER_SIZE = 64;
constexpr uint32_t MODBUSREGDEF_DIRECTION_WRITEONCHANGE = 3;
constexpr int MODBUSREGDEF_TELEGRAM_BUFFER = 256;

struct ModbusRegDef {
  uint32_t StructID;
  int32_t ParentIOUnit;
  int32_t SiblingIOChn;
  char Identifier[MODBUSREGDEF_IDENTIFIER_SIZE];
  int32_t RegAddress;
  uint32_t FunctionCode;
  int32_t RegType;
  uint32_t Direction;
  int32_t UpdateSetting;
  double Scale;
  double RawValue;
  int32_t Status;
  int32_t AlarmStatus;
  int32_t Timestamp;
  int32_t Transmitted;
  int32_t Received;
  int32_t Timeout;
  int32_t BadCRC;
  int32_t BadFormat;
  int32_t ReceiveOk;
  int32_t AccessLevel;
  int32_t Flags;
  int32_t DeleteMark;
  uint32_t Unanswered;
  int32_t WriteSeq;
  uint32_t AckWriteSeq;
  uint8_t* LastRequest;      // the last write request of a write-on-change row, without its checksum
  int32_t LastRequestLength;  // the full request length, checksum included
};

enum : int {
  MODBUSREGDEF_COL_I = 1, MODBUSREGDEF_COL_PARENTIOUNIT, MODBUSREGDEF_COL_SIBLINGIOCHN, MODBUSREGDEF_COL_IDENTIFIER,
  MODBUSREGDEF_COL_REGADDRESS, MODBUSREGDEF_COL_FUNCTIONCODE, MODBUSREGDEF_COL_REGTYPE, MODBUSREGDEF_COL_DIRECTION,
  MODBUSREGDEF_COL_UPDATESETTING, MODBUSREGDEF_COL_SCALE, MODBUSREGDEF_COL_RAWVALUE, MODBUSREGDEF_COL_STATUS,
  MODBUSREGDEF_COL_ALARMSTATUS, MODBUSREGDEF_COL_TIMESTAMP, MODBUSREGDEF_COL_TRANSMITTED,
  MODBUSREGDEF_COL_RECEIVED, MODBUSREGDEF_COL_TIMEOUT, MODBUSREGDEF_COL_BADCRC, MODBUSREGDEF_COL_BADFORMAT,
  MODBUSREGDEF_COL_RECEIVEOK, MODBUSREGDEF_COL_CMD, MODBUSREGDEF_COL_ACCESSLEVEL, MODBUSREGDEF_COL_WACCESS,
  MODBUSREGDEF_COL_CNT, MODBUSREGDEF_COL_FLAGS,
};

extern const ResourceTypeDesc ModbusRegDef_Type;

ModbusRegDef** ModbusRegDef_GetTable();
ModbusRegDef* ModbusRegDef_Get(int index);  // the valid row, or null
int ModbusRegDef_IndexStatus(int index);    // 0 valid, 1 free, -1 bad struct id, -2 outside 1..1000
int ModbusRegDef_GetResourceType();

// The IO channel direction a register direction maps to: 2, 3 and 4 output, 5 scaled only,
// anything else input.
int ModbusRegDef_ChannelDirection(int direction);

// Values for IOUnit_ReadValue / IOUnit_WriteValue of a Type-8 unit (slot = the IO channel's
// connection index). 1 done, 0 refused (nothing changes).
int ModbusRegDef_GetValue(int index, double* value);
int ModbusRegDef_SetValue(int index, double value);

// Creates a row with its sibling IO channel and its table row: the slot, or -1 (nothing is left
// behind). item: the NEW item to complete, or null for one made here.
int ModbusRegDef_New(const char* identifier, int parentIOUnit, int direction, int userAccess, PutRequestItem* item);

// Dependants: the rows of an IO channel, and rows of an IO unit that lost their IO channel.
int ModbusRegDef_DeleteByIOChannel(int ioChannel, PutRequestItem** chain);
int ModbusRegDef_DeleteByIOUnit(int ioUnit, PutRequestItem** chain);

// ---- the register device type ----------------------------------------------------------------------

// Compiles the built-in device type into the motor's definitions: the definition, or null.
void* ModbusRegDef_AddDevTypeDef(void* motor);
// Gives each telegram of the device fresh 256-byte buffers and no default period; 1, or 0.
int ModbusRegDef_ResetTelegramBuffers(void* device);
// The per-second hand-over of due registers to idle telegrams: 0, or -1 when the pass stopped at a
// row whose IO unit is missing (that row only; see the source).
int ModbusRegDef_Update();
// Registers the MODBUSREGDEF / MODBUSREGDEFSCHEDULER statement kind; gives the kind number.
int ModbusRegDef_RegisterStatement();
int ModbusRegDef_MakeModbusReq(ModbusRegDef* reg, GFBI_TelegramInst* inst);
int ModbusRegDef_InterpretModbusReply(ModbusRegDef* reg, GFBI_TelegramInst* inst);
int ModbusRegDef_CheckWriteChange(ModbusRegDef* reg, const uint8_t* question, int length);
// The hand-over reads the wall clock and moves the rows' stamps when it went back since the
// previous pass; a fresh table has no previous pass.
void ModbusRegDef_ForgetPreviousPass();
