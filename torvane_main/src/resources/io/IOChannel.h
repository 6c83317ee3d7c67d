// IO channels: one value of an IO unit (an input it delivers, an output it receives, or a value
// that is only scaled), with scaling, an optional sensor table and formula, a default value for
// a failed unit and a manual override. IOCHANNEL is a resource type of the parameter bank: 6144
// slots, the stored columns in the table IOCHANNEL, the names in LANGRES (owner 12).
// Everything runs on the application-motor thread; the IO-channel mutex guards the values and
// override fields that other threads read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ManualOverride.h"

struct PutRequestItem;
struct PutValue;
struct ResourceRef;
struct ResourceTypeDesc;
struct ScriptFormula;
struct StringRes;
struct ShowResDefFormat;

constexpr uint32_t IOCHANNEL_STRUCT_ID = 0x494f4348;
constexpr int IOCHANNEL_MAX = 6144;
constexpr int32_t IOCHANNEL_USE_CONNECTION = 2;  // UseFlags bit while a connection uses the channel
constexpr uint32_t IOCHANNEL_WB_MOVALUE = 0x1;
constexpr uint32_t IOCHANNEL_WB_RETRY = 0x80;

enum : int32_t { IOCHANNEL_OUTPUT = 0, IOCHANNEL_INPUT = 1, IOCHANNEL_SCALED = 2 };

struct IOChannelRecord {
  uint32_t StructID;
  char Identifier[32];
  double Value;
  char ShowResValue[32];
  char DefShowResValue[32];
  char Unit[32];
  int32_t ParentIOUnit;
  int32_t ConnectionIO;
  int32_t UseFlags;
  int32_t Direction;
  double Scale;
  double Offset;
  double DefaultValue;
  int32_t DefaultOnError;
  double RawValue;
  int32_t State;
  ManualOverrideRecord MO;
  char SensorTypeDefId[32];
  int32_t SensorIndex;
  ScriptFormula* Formula;
  int32_t AccessLevel;
  int32_t Handled;
  uint32_t WriteBackFlags;
  int32_t DeleteMark;
};

enum : int {
  IOCHANNEL_COL_I = 1, IOCHANNEL_COL_IDENTIFIER, IOCHANNEL_COL_NAME, IOCHANNEL_COL_NAME_ALL,
  IOCHANNEL_COL_IOUNITCHANNELNAME, IOCHANNEL_COL_VALUE, IOCHANNEL_COL_SHOWRESVALUE, IOCHANNEL_COL_UNIT,
  IOCHANNEL_COL_PARENTIOUNIT, IOCHANNEL_COL_USEFLAGS, IOCHANNEL_COL_DIRECTION, IOCHANNEL_COL_CONNECTIONIO,
  IOCHANNEL_COL_SCALE, IOCHANNEL_COL_OFFSET, IOCHANNEL_COL_DEFAULTVALUE, IOCHANNEL_COL_DEFAULTONERROR,
  IOCHANNEL_COL_RAWVALUE, IOCHANNEL_COL_STATE, IOCHANNEL_COL_MOALLOWED, IOCHANNEL_COL_MOACTIVE,
  IOCHANNEL_COL_MODURATION, IOCHANNEL_COL_MOVALUE, IOCHANNEL_COL_MOTIMER, IOCHANNEL_COL_SENSORTYPEDEFID,
  IOCHANNEL_COL_SCRIPTFORMULA, IOCHANNEL_COL_SCRIPTFORMULASTATUS, IOCHANNEL_COL_ACCESSLEVEL, IOCHANNEL_COL_WACCESS,
  IOCHANNEL_COL_CNT, IOCHANNEL_COL_MOSHOWRESVALUE, IOCHANNEL_COL_DEFSHOWRESVALUE,
};

extern const ResourceTypeDesc IOChannel_Type;
int IOChannel_Init();  // frees what an earlier start loaded

// Releases the prepared write-back statement before the database closes.
void IOChannel_Shutdown();

// Records and look-ups.
IOChannelRecord** IOChannel_GetTable();
int IOChannel_GetMaxIndex();
int IOChannel_IndexStatus(int i);  // -2 outside 1..6144, 1 empty, -1 wrong struct id, 0 valid
int IOChannel_IsFree(int i);
IOChannelRecord* IOChannel_Get(int i);  // the valid channel, or null
const char* IOChannel_GetIdentifier(int i);
int IOChannel_GetParentIOUnit(int i);
int IOChannel_GetDirection(int i, int* out);
int IOChannel_FindByIdentifier(const char* text);
int IOChannel_IndexOfRecord(const IOChannelRecord* record);
int IOChannel_SetUseFlags(int i, int bits);
int IOChannel_ClearUseFlags(int i, int bits);
int IOChannel_SetValue(int i, double x);
int IOChannel_SetMOValue(int i, double x);
int IOChannel_SetMOActive(int i, int flag);
void IOChannel_SetValueByUnitConnection(int unit, int connection, double x);
int IOChannel_IsSensorTypeDefUnused(int definition);
int IOChannel_CountSensorUsers(int definition);
int IOChannel_SetName(int i, const StringRes* strings);
int IOChannel_PrintName(int i, char* out, size_t room);
int IOChannel_UnitChannelsUnconnected(int unit);
int IOChannel_GetParent(const ResourceRef* ref, ResourceRef* parent);
int IOChannel_BelongsToApplication(int index, int appIndex);
int IOChannel_DeleteForIOUnit(int unit, PutRequestItem** chain);
int IOChannel_DeleteForShareRef(int ref, PutRequestItem** chain);

// Creation and removal. heap: 1 outside a request, 0 inside one.
int IOChannel_New(const char* identifier, int unit, int connection, int direction, const char* sensorId,
                  const char* formula, int heap, PutRequestItem* item, const ShowResDefFormat* format);
int IOChannel_Delete(int index, int heap, PutRequestItem* item);
void IOChannel_FixBaseOverrideLists(int unit);

// The per-second value transfer.
void IOChannel_ReadInput(int i);
int IOChannel_WriteOutput(int i, double x);
void IOChannel_ClearCycleFlags();
void IOChannel_UpdateRemaining();
int IOChannel_GetValue(int i, double* out);
void IOChannel_UpdateMOTimers();
int IOChannel_GetActiveMOCount();
int IOChannel_UpdateValuesToDb(int budgetMs);
