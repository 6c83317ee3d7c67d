// Communication motors (COMMOTOR): one record per bus channel with its kind, whether it runs, its
// family and the statistics copied from its motor each second. Rows 1..5 are static and stored;
// rows 51..100 are made at run time for Modbus TCP connections and are not stored. Records
// change only on the application-motor thread.
#pragma once

#include <cstdint>

struct ResourceTypeDesc;

constexpr uint32_t COMMOTOR_STRUCT_ID = 0x44544535;
constexpr int COMMOTOR_MAX = 100;
constexpr int COMMOTOR_STATIC_LAST = 5;

// Motor types.
enum : int32_t {
  COMMOTOR_TYPE_GFBI1 = 1, COMMOTOR_TYPE_GFBI2 = 2, COMMOTOR_TYPE_MODBUSTCP = 3, COMMOTOR_TYPE_ZEBCOM = 6,
  COMMOTOR_TYPE_GFBI10 = 10,
};

// Column ids of COMMOTOR.
enum : int {
  COMMOTOR_COL_I = 1, COMMOTOR_COL_TYPE, COMMOTOR_COL_PARENT, COMMOTOR_COL_NAME, COMMOTOR_COL_ACTIVE,
  COMMOTOR_COL_ACTIVATED, COMMOTOR_COL_INITIALIZED, COMMOTOR_COL_TYPEID, COMMOTOR_COL_SCRIPTSTATUS, COMMOTOR_COL_MSG,
  COMMOTOR_COL_FILENAME, COMMOTOR_COL_USAGECNT, COMMOTOR_COL_BAUDRATE, COMMOTOR_COL_BITS, COMMOTOR_COL_PARITY,
  COMMOTOR_COL_STOPBITS, COMMOTOR_COL_TELEGRAMCNT, COMMOTOR_COL_SEGMENTS, COMMOTOR_COL_SEGMENTSIZE,
  COMMOTOR_COL_TRANSMITTED, COMMOTOR_COL_RECEIVED, COMMOTOR_COL_TIMESTAMP, COMMOTOR_COL_NOTSENT,
  COMMOTOR_COL_NOTRECEIVED, COMMOTOR_COL_ALARMSTATUS, COMMOTOR_COL_TIMEOUT, COMMOTOR_COL_BADCRC,
  COMMOTOR_COL_BADFORMAT, COMMOTOR_COL_BADSEGMENT, COMMOTOR_COL_BADSEGMENTTIME, COMMOTOR_COL_UNDEFINEDERRORS,
  COMMOTOR_COL_ERRORS, COMMOTOR_COL_RECEIVEOK, COMMOTOR_COL_USEDDEVS, COMMOTOR_COL_NEWDEVS,
  COMMOTOR_COL_USEDTELEGRAMS, COMMOTOR_COL_NEWTELEGRAMS, COMMOTOR_COL_FREETELEGRAMS, COMMOTOR_COL_DEVDEFS,
  COMMOTOR_COL_FREEBUFFERS, COMMOTOR_COL_NOTCONNECTEDTELEGRAMS, COMMOTOR_COL_VERBOSEBUFFER,
  COMMOTOR_COL_VERBOSEBUFFERSIZE, COMMOTOR_COL_VERBOSEBUFFERSETTINGS, COMMOTOR_COL_CMD, COMMOTOR_COL_ACCESSLEVEL,
  COMMOTOR_COL_WACCESS, COMMOTOR_COL_CNT, COMMOTOR_COL_FLAGS,
};

struct ComMotorRecord {
  uint32_t StructID;
  char Msg[4096];
  int32_t Active;
  int32_t Type;
  int32_t Parent;
  int32_t Index;
  int32_t Initialized;
  void* Motor;
  // Statistics, columns 20..40 in column order.
  int32_t Stats[21];
  int32_t Baudrate, Bits, StopBits, Parity, SegmentSize, Segments;
  int32_t TelegramCnt;
  int32_t VerboseBufferSize;
  int32_t VerboseBufferSettings;
  int32_t AccessLevel;
  int32_t Flags;
};

extern const ResourceTypeDesc ComMotor_Type;

int ComMotor_Register();
int ComMotor_GetResourceTypeNumber();
int ComMotor_IndexStatus(int i);
ComMotorRecord* ComMotor_Get(int i);  // the valid record, or null
ComMotorRecord* ComMotor_Alloc(int i);
void* ComMotor_GetMotor(int i);
void* ComMotor_GetZEBCOMMotor(int i);
int ComMotor_GetType(int i);
int ComMotor_GetRecordType(const ComMotorRecord* record);
int ComMotor_FindByType(int type);
int ComMotor_IsActive(int i);
int ComMotor_SetInitialized(int i);
int ComMotor_GetTelegramCnt(int i);
int ComMotor_Run(int i);
int ComMotor_Stop(int i);
int ComMotor_Pause(int i);
int commotor_Active(int i, int value, int store, int* code);
int ComMotor_SetDefaultSettingsFromDb();
int ComMotor_SetDefaultZeBComSettingsFromDb(ComMotorRecord* record);
void ComMotor_UpdateStatistics();
// The motors of a loaded record: a field-bus main or sub motor, or the expansion-bus motor.
int ComMotor_CreateMotor(int i);
