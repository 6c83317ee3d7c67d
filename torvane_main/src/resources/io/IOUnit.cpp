// The IOUNIT resource type: the records and their table, the load and the attachment to the bus
// engines at start, value access by unit type, the status pass and write-back, the write
// requests, and the base-board unit that every controller has.
//
// A unit whose bus engine has nothing for it (no motor object, no device definition) stays in the
// table with ErrorState 1; the status pass then shows it as failed.
#include "IOUnit.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Application.h"
#include "BackupText.h"
#include "BackupRestoreState.h"
#include "ComMotor.h"
#include "DBInterf.h"
#include "DevTypeDef.h"
#include "ExpModUpgrade.h"
#include "GfbiDevDef.h"
#include "GfbiMotor.h"
#include "ResourceSlotArray.h"
#include "Zebcom.h"
#include "ShowResDefFormat.h"
#include "IOChannel.h"
#include "IOUnitCreate.h"
#include "LangRes.h"
#include "Log.h"
#include "ChannelDeps.h"
#include "PBDBHandler.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesPending.h"
#include "String.h"
#include "StringRes.h"
#include "Tokenizer.h"
#include "VandoBaseMeasure.h"
#include "ZebcomMotor.h"
#include "Measure_VB20.h"
#include "ModbusPending.h"
#include "ModbusRegDef.h"
#include "ScriptObject.h"

// What the neighbours offer, in their own modules.
int SMHIForecast_GetIOValue(int connection, double* value);
// Value access of the forecast unit type. IOUnit_ReadValue and IOUnit_WriteValue pass the
// channel's connection number to these and treat 1 as success.
int SMHIForecast_SetIOValue(int connection, double value);
struct ShowResDefFormat;

namespace {

// Table name used in the SQL, the row writes and error messages of this file, and returned as the
// resource keyword by ioUnit_Info.
constexpr const char* IOUNIT_TABLE = "IOUNIT";
// Identifier and name text of the base-board unit that IOUnit_StartUpInit creates when the table
// has no row of Type 0.
constexpr const char* IOUNIT_BASE_IDENTIFIER = "VandoBase30";
// The write-back statement. Parameters 1 to 3 take the MsgTimeouts blob, ChrGapTimeout and
// PreMsgDelay; parameter 4 takes the slot, which is also the row's i.
constexpr const char* IOUNIT_UPDATE_SQL =
    "UPDATE IOUNIT SET MsgTimeouts = ?1, ChrGapTimeout = ?2, PreMsgDelay = ?3 WHERE i = ?4";

// Slot table indexed 1..IOUNIT_MAX. ioUnit_GetOrCreate never fills entry 0 and the loops of this
// file start at 1, so entry 0 stays null.
IOUnitRecord* ioUnit_Table[IOUNIT_MAX + 1];
// Handle returned by ParBank_RegisterResourceType in IOUnit_Init; -1 until then.
int ioUnit_ResType = -1;

// Write-back state.
sqlite3_stmt* ioUnit_UpdateStmt = nullptr;
// Slot at which IOUnit_UpdateValuesToDb resumes. It is kept across calls, so a pass cut short by
// its time budget continues from there next time.
int ioUnit_ResumeSlot = 0;

// ---- table --------------------------------------------------------------------------------------

int ioUnit_FillMsgTimeouts(sqlite3* db) {
  // Step 5 adds MsgTimeouts as NULL. This fills it, for rows of Type 1, 2 or 3, with a zero blob
  // as long as the row's TelegramTimeouts, so both lists load as a pair of one length. Example: a
  // 12-byte TelegramTimeouts gets 12 zero bytes, which ioUnit_LoadField reads as three zero
  // entries; because the first entry is zero, ioUnit_AttachFieldBus then takes the device's
  // time-outs.
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* upd = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT i, TelegramTimeouts FROM IOUNIT WHERE Type IN (1, 2, 3) AND MsgTimeouts IS NULL",
                              -1, &sel, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "UPDATE IOUNIT SET MsgTimeouts = ?1 WHERE i = ?2", -1, &upd, nullptr);
  // Runs only while every prepare and step has succeeded. The first error code ends the loop and
  // is returned; SQLITE_OK is returned once all rows are done.
  while (rc == SQLITE_OK) {
    int step = sqlite3_step(sel);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      rc = step;
      break;
    }
    int length = sqlite3_column_bytes(sel, 1);
    // sqlite3_column_bytes is 0 for a NULL TelegramTimeouts, so such a row is given an empty blob.
    std::string zeros(static_cast<size_t>(length), '\0');
    // Reset before rebinding so the one prepared update can run once per selected row.
    sqlite3_reset(upd);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because zeros goes away at the end of the
    // iteration.
    sqlite3_bind_blob(upd, 1, zeros.data(), length, SQLITE_TRANSIENT);
    sqlite3_bind_int(upd, 2, sqlite3_column_int(sel, 0));
    step = sqlite3_step(upd);
    if (step != SQLITE_DONE) rc = step;
  }
  // sqlite3_finalize accepts null, so both statements are released even when a prepare failed.
  sqlite3_finalize(sel);
  sqlite3_finalize(upd);
  return rc;
}

// Schema steps of IOUNIT, by number. Each rebuild renames the table, creates the new layout and
// copies the rows. A new column is filled with a constant: RowNr 0, ProtocolAddress 0,
// ProtocolTimeout 300, MsgTimeouts NULL, ChrGapTimeout 0, PreMsgDelay 0. Step 5 also names
// ioUnit_FillMsgTimeouts for its NULL lists. The zero entry ends the list.
const TableUpdateStep ioUnit_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS IOUNIT ('i' INTEGER, 'Identifier' TEXT, 'Motor' INTEGER, 'Active' INTEGER, "
     "'Type' INTEGER, 'DefIndex' INTEGER, 'Baudrate' INTEGER, 'Bits' INTEGER, 'Stopbits' INTEGER, 'Parity' INTEGER, "
     "'DecSN' INTEGER, 'CSN' INTEGER, 'DevType' INTEGER, 'PermanentSN' INTEGER, 'PermanentCSN' INTEGER, "
     "'PermanentType' INTEGER, 'TelegramTimeouts' BLOB, 'AccessLevel' INTEGER, 'Flags' INTEGER, UNIQUE(i));",
     nullptr},
    {2,
     "ALTER TABLE IOUNIT RENAME TO IOUNIT2; CREATE TABLE IOUNIT ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'RowNr' INTEGER, 'Motor' INTEGER, 'Active' INTEGER, 'Type' INTEGER, 'DefIndex' INTEGER, 'Baudrate' INTEGER, "
     "'Bits' INTEGER, 'Stopbits' INTEGER, 'Parity' INTEGER, 'DecSN' INTEGER, 'CSN' INTEGER, 'DevType' INTEGER, "
     "'PermanentSN' INTEGER, 'PermanentCSN' INTEGER, 'PermanentType' INTEGER, 'TelegramTimeouts' BLOB, "
     "'AccessLevel' INTEGER, 'Flags' INTEGER); INSERT INTO IOUNIT SELECT i, Identifier, 0, Motor, Active, Type, "
     "DefIndex, Baudrate, Bits, Stopbits, Parity, DecSN, CSN, DevType, PermanentSN, PermanentCSN, PermanentType, "
     "TelegramTimeouts, AccessLevel, Flags FROM IOUNIT2; DROP TABLE IOUNIT2;",
     nullptr},
    {3,
     "ALTER TABLE IOUNIT RENAME TO IOUNIT2; CREATE TABLE IOUNIT ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'RowNr' INTEGER, 'Motor' INTEGER, 'Active' INTEGER, 'Type' INTEGER, 'DefIndex' INTEGER, 'Baudrate' INTEGER, "
     "'Bits' INTEGER, 'Stopbits' INTEGER, 'Parity' INTEGER, 'DecSN' INTEGER, 'CSN' INTEGER, 'DevType' INTEGER, "
     "'PermanentSN' INTEGER, 'PermanentCSN' INTEGER, 'PermanentType' INTEGER, 'ProtocolAddress' INTEGER, "
     "'TelegramTimeouts' BLOB, 'AccessLevel' INTEGER, 'Flags' INTEGER); INSERT INTO IOUNIT SELECT i, Identifier, "
     "RowNr, Motor, Active, Type, DefIndex, Baudrate, Bits, Stopbits, Parity, DecSN, CSN, DevType, PermanentSN, "
     "PermanentCSN, PermanentType, 0, TelegramTimeouts, AccessLevel, Flags FROM IOUNIT2; DROP TABLE IOUNIT2;",
     nullptr},
    {4,
     "ALTER TABLE IOUNIT RENAME TO IOUNIT2; CREATE TABLE IOUNIT ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'RowNr' INTEGER, 'Motor' INTEGER, 'Active' INTEGER, 'Type' INTEGER, 'DefIndex' INTEGER, 'Baudrate' INTEGER, "
     "'Bits' INTEGER, 'Stopbits' INTEGER, 'Parity' INTEGER, 'DecSN' INTEGER, 'CSN' INTEGER, 'DevType' INTEGER, "
     "'PermanentSN' INTEGER, 'PermanentCSN' INTEGER, 'PermanentType' INTEGER, 'ProtocolAddress' INTEGER, "
     "'ProtocolTimeout' INTEGER, 'TelegramTimeouts' BLOB, 'AccessLevel' INTEGER, 'Flags' INTEGER); INSERT INTO "
     "IOUNIT SELECT i, Identifier, RowNr, Motor, Active, Type, DefIndex, Baudrate, Bits, Stopbits, Parity, DecSN, "
     "CSN, DevType, PermanentSN, PermanentCSN, PermanentType, ProtocolAddress, 300, TelegramTimeouts, AccessLevel, "
     "Flags FROM IOUNIT2; DROP TABLE IOUNIT2;",
     nullptr},
    {5,
     "ALTER TABLE IOUNIT RENAME TO IOUNIT2; CREATE TABLE IOUNIT ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'RowNr' INTEGER, 'Motor' INTEGER, 'Active' INTEGER, 'Type' INTEGER, 'DefIndex' INTEGER, 'Baudrate' INTEGER, "
     "'Bits' INTEGER, 'Stopbits' INTEGER, 'Parity' INTEGER, 'DecSN' INTEGER, 'CSN' INTEGER, 'DevType' INTEGER, "
     "'PermanentSN' INTEGER, 'PermanentCSN' INTEGER, 'PermanentType' INTEGER, 'ProtocolAddress' INTEGER, "
     "'ProtocolTimeout' INTEGER, 'TelegramTimeouts' BLOB, 'MsgTimeouts' BLOB, 'ChrGapTimeout' INTEGER, "
     "'PreMsgDelay' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER); INSERT INTO IOUNIT SELECT i, Identifier, "
     "RowNr, Motor, Active, Type, DefIndex, Baudrate, Bits, Stopbits, Parity, DecSN, CSN, DevType, PermanentSN, "
     "PermanentCSN, PermanentType, ProtocolAddress, ProtocolTimeout, TelegramTimeouts, NULL, 0, 0, AccessLevel, "
     "Flags FROM IOUNIT2; DROP TABLE IOUNIT2;",
     ioUnit_FillMsgTimeouts},
    {0, nullptr, nullptr},
};

// ---- records ------------------------------------------------------------------------------------

IOUnitRecord* ioUnit_GetOrCreate(int slot) {
  // Slots outside 1..IOUNIT_MAX give null. An occupied slot is returned as it is, whatever its
  // state. A new record is zeroed by calloc except for StructID, AlarmStatus 3 and Parity -1. With
  // no telegram lists, ioUnit_AttachFieldBus treats it as fresh.
  if (slot < 1 || slot > IOUNIT_MAX) return nullptr;
  if (ioUnit_Table[slot]) return ioUnit_Table[slot];
  auto* u = static_cast<IOUnitRecord*>(calloc(1, sizeof(IOUnitRecord)));
  if (!u) return nullptr;
  u->StructID = IOUNIT_STRUCT_ID;
  u->AlarmStatus = 3;
  u->Parity = -1;
  ioUnit_Table[slot] = u;
  return u;
}

// Frees the three per-telegram lists and nulls them, so a second call or a later attach finds them
// empty. NoOfTelegrams is left for the caller to set.
void ioUnit_FreeArrays(IOUnitRecord* u) {
  free(u->TelegramStats);
  free(u->TelegramTimeouts);
  free(u->MsgTimeouts);
  u->TelegramStats = nullptr;
  u->TelegramTimeouts = nullptr;
  u->MsgTimeouts = nullptr;
}

// The types that ioUnit_AttachFieldBus attaches to a GFBI motor device. Used here for detaching,
// for verbose settings and for upgrade candidates.
bool ioUnit_IsFieldBus(int type) {
  return type == IOUNIT_TYPE_GFBI1 || type == IOUNIT_TYPE_GFBI2 || type == IOUNIT_TYPE_MODBUSTCP ||
         type == IOUNIT_TYPE_MODBUS || type == IOUNIT_TYPE_GFBI10;
}

// The upgrade candidate of a unit on a bus whose module type can take new firmware.
void ioUnit_CreateUpgradeCandidate(int slot, const IOUnitRecord* u) {
  // A type id of zero or less is passed on as 0. A failed creation is only logged, so the attach
  // or creation that called this goes on.
  int typeId = DevTypeDef_GetTypeId(u->DefIndex);
  if (ExpModUpgrade_CreateForIOUnit(slot, u->Type, static_cast<uint32_t>(typeId > 0 ? typeId : 0)) < 0)
    TVLOG_ERROR("Could not create ExpModUpgrade resource for IOUnit[%u]", static_cast<unsigned>(slot));
}

// Detaches the unit from its bus and frees it.
int ioUnit_Delete(int i) {
  // An empty or invalid slot returns IOUnit_IndexStatus's nonzero code and nothing is touched.
  int status = IOUnit_IndexStatus(i);
  if (status != 0) return status;
  IOUnitRecord* u = ioUnit_Table[i];
  if (ioUnit_IsFieldBus(u->Type)) {
    u->Active = 0;
    // Only an attached device is removed. A unit whose attach failed has a null GFBIDev and is
    // just freed.
    if (u->GFBIMotor && u->GFBIDev) GFBI_Motor_RemoveDev(u->GFBIMotor, u->GFBIDev);
  } else if (u->Type == IOUNIT_TYPE_ZEBCOM) {
    u->Active = 0;
    if (u->ZEBCOMMotor && u->ZEBCOMDev) {
      // Off its module and switched off first: the motor removes only an idle device.
      ZEBCOM_Motor_UnInitDev(u->ZEBCOMMotor, u->ZEBCOMDev);
      ZEBCOM_Motor_SetDevOnOff(u->ZEBCOMMotor, u->ZEBCOMDev, 0);
      ZEBCOM_Motor_RemoveDev(u->ZEBCOMMotor, u->ZEBCOMDev);
    }
  }
  // StructID is zeroed before the memory is released, so the record stops matching
  // IOUNIT_STRUCT_ID.
  ioUnit_FreeArrays(u);
  u->StructID = 0;
  free(u);
  ioUnit_Table[i] = nullptr;
  // Every upgrade candidate of the unit is removed: the lookup repeats until
  // ExpModUpgrade_FindByIOUnit finds none.
  for (int c; (c = ExpModUpgrade_FindByIOUnit(i, 0)) > 0;) ExpModUpgrade_Delete(c);
  return 0;
}

// Callbacks of the bank's slot array. Alloc reuses an existing record, Free detaches and frees,
// and Apply routes one value through IOUnit_Write.
void* ioUnit_SlotGet(int index) { return ioUnit_Table[index]; }
void* ioUnit_SlotAlloc(int index) { return ioUnit_GetOrCreate(index); }
int ioUnit_SlotFree(int index) { return ioUnit_Delete(index); }
void ioUnit_SlotApply(int index, const PutValue* v) { IOUnit_Write(index, v); }

// HexSN is the 8-digit lower-case hex of DecSN. DecSN 305419896 gives "12345678"; DecSN 255 gives
// "000000ff".
void ioUnit_SetHex(IOUnitRecord* u) { snprintf(u->HexSN, sizeof u->HexSN, "%08x", static_cast<unsigned>(u->DecSN)); }

// ---- reads --------------------------------------------------------------------------------------

const void* ioUnit_GetValue(int index, int column, int* status) {
  // Computed values are returned through these statics, so each returned pointer holds its value
  // only until the next call.
  static int32_t scratch;
  static char verbose[64];
  // Ends the read with null when the helper finds no valid unit at index; status carries its
  // answer.
  IOUnitRecord* u = ResourceType_ValueTarget<IOUnit_Get>(index, IOUNIT_MAX, status);
  if (!u) return nullptr;
  switch (column) {
    // i is not stored in the record; the slot index is the row's i.
    case IOUNIT_COL_I: scratch = index; return &scratch;
    case IOUNIT_COL_IDENTIFIER: return u->Identifier;
    case IOUNIT_COL_ROWNR: return &u->RowNr;
    // The three background columns come from globals of the create thread, not from the record, so
    // every unit reports the same values.
    case IOUNIT_COL_BACKGROUNDCREATE: scratch = ioUnit_CreateRunning.load(); return &scratch;
    case IOUNIT_COL_BACKGROUNDSTATUS: scratch = ioUnit_BackgroundStatus; return &scratch;
    case IOUNIT_COL_BACKGROUNDRESULT: scratch = ioUnit_BackgroundResult; return &scratch;
    case IOUNIT_COL_MOTOR: return &u->Motor;
    case IOUNIT_COL_ACTIVE: return &u->Active;
    case IOUNIT_COL_ERRORSTATE: return &u->ErrorState;
    case IOUNIT_COL_TYPE: return &u->Type;
    case IOUNIT_COL_DEFINDEX: return &u->DefIndex;
    case IOUNIT_COL_BAUDRATE: return &u->Baudrate;
    case IOUNIT_COL_BITS: return &u->Bits;
    case IOUNIT_COL_STOPBITS: return &u->Stopbits;
    case IOUNIT_COL_PARITY: return &u->Parity;
    case IOUNIT_COL_TRANSMITTED: return &u->Transmitted;
    case IOUNIT_COL_RECEIVED: return &u->Received;
    case IOUNIT_COL_TIMESTAMP: return &u->Timestamp;
    case IOUNIT_COL_NOTSENT: return &u->NotSent;
    case IOUNIT_COL_NOTRECEIVED: return &u->NotReceived;
    case IOUNIT_COL_BADSEGMENT: return &u->BadSegment;
    case IOUNIT_COL_BADSEGMENTTIME: return &u->BadSegmentTime;
    case IOUNIT_COL_ALARMSTATUS: return &u->AlarmStatus;
    case IOUNIT_COL_TIMEOUT: return &u->Timeout;
    case IOUNIT_COL_BADCRC: return &u->BadCRC;
    case IOUNIT_COL_BADFORMAT: return &u->BadFormat;
    case IOUNIT_COL_UNDEFINEDERRORS: return &u->UndefinedErrors;
    case IOUNIT_COL_ERRORS: return &u->Errors;
    case IOUNIT_COL_RECEIVEOK: return &u->ReceiveOk;
    case IOUNIT_COL_DECSN: return &u->DecSN;
    case IOUNIT_COL_HEXSN: return u->HexSN;
    case IOUNIT_COL_CSN: return &u->CSN;
    case IOUNIT_COL_DEVTYPE: return &u->DevType;
    case IOUNIT_COL_PERMANENTSN: return &u->PermanentSN;
    case IOUNIT_COL_PERMANENTCSN: return &u->PermanentCSN;
    case IOUNIT_COL_PERMANENTTYPE: return &u->PermanentType;
    case IOUNIT_COL_PROTOCOLADDRESS: return &u->ProtocolAddress;
    case IOUNIT_COL_PROTOCOLTIMEOUT: return &u->ProtocolTimeout;
    case IOUNIT_COL_NOOFTELEGRAMS: return &u->NoOfTelegrams;
    // The list columns return the record itself. ioUnit_PrintOwn formats them with the unit's
    // NoOfTelegrams as length, which a bare list pointer would not carry.
    case IOUNIT_COL_TELEGRAMTIMEOUTS: return u;  // printed by the type
    case IOUNIT_COL_TELEGRAMSTATS: return u;
    case IOUNIT_COL_MSGTIMEOUTS: return u;
    case IOUNIT_COL_CHRGAPTIMEOUT: return &u->ChrGapTimeout;
    case IOUNIT_COL_PREMSGDELAY: return &u->PreMsgDelay;
    case IOUNIT_COL_VERBOSEBUFFER:
      // The device's frame trace exists only on an attached field-bus device.
      snprintf(verbose, sizeof verbose, "%s",
               u->VerboseBufferSettings < 1         ? "Verbose is off."
               : !ioUnit_IsFieldBus(u->Type)        ? "No support for verbose."
                                                    : "No circbuffer found.");
      return verbose;
    case IOUNIT_COL_VERBOSEBUFFERSETTINGS: return &u->VerboseBufferSettings;
    case IOUNIT_COL_ACCESSLEVEL: return &u->AccessLevel;
    // WAccess is not stored. It is whatever PBAccess_HasLevel answers for the unit's AccessLevel,
    // computed on each read.
    case IOUNIT_COL_WACCESS: scratch = PBAccess_HasLevel(static_cast<unsigned>(u->AccessLevel)); return &scratch;
    case IOUNIT_COL_FLAGS: return &u->Flags;
    // Unknown columns give null, as do the name columns, which ioUnit_PrintOwn prints.
    default: return nullptr;
  }
}

// Prints "[", the values separated by commas, then "]". Example: {5,10,15} prints "[5,10,15]"; a
// null list or count 0 prints "[]". Each piece is appended at offset n, the running sum of the
// formatter's returns.
int ioUnit_PrintArray(const int32_t* values, int count, char* out, size_t room) {
  int n = PBReqReply_Format(out, room, 0, "[");
  for (int t = 0; values && t < count; t++) n += PBReqReply_Format(out, room, n, t ? ",%d" : "%d", values[t]);
  return n + PBReqReply_Format(out, room, n, "]");
}

// Longest part of a telegram's name that the statistics print (names come from device definitions).
constexpr int IOUNIT_TELEGRAM_NAME_MAX = 64;

// Telegram statistics exist only on an attached field-bus device; every other unit prints "[]".
int ioUnit_PrintTelegramStats(const IOUnitRecord* u, char* out, size_t room) {
  // Unlike ioUnit_IsFieldBus, this list leaves out the user Modbus type, so such a unit prints
  // "[]".
  bool stats = u->TelegramStats && u->NoOfTelegrams > 0 &&
               (u->Type == IOUNIT_TYPE_GFBI1 || u->Type == IOUNIT_TYPE_GFBI2 || u->Type == IOUNIT_TYPE_MODBUSTCP ||
                u->Type == IOUNIT_TYPE_GFBI10);
  if (!stats) return PBReqReply_Format(out, room, 0, "[]");
  int n = PBReqReply_Format(out, room, 0, "[");
  for (int t = 0; t < u->NoOfTelegrams; t++) {
    const TelegramStatsRecord& s = u->TelegramStats[t];
    // The name is asked of the device itself: the pointer the status pass kept belongs to the
    // device's definition, which an edit of the unit may have replaced since.
    char name[IOUNIT_TELEGRAM_NAME_MAX * 2 + 1] = "NoName";
    const char* text = nullptr;
    if (const StringRes* res = u->GFBIDev ? GFBI_Motor_GetDevTelegramName(u->GFBIMotor, u->GFBIDev, t) : nullptr)
      StringRes_GetEntry(res, 0, nullptr, &text);
    // At most IOUNIT_TELEGRAM_NAME_MAX characters are escaped, into a buffer with room for twice
    // that length plus the terminator. An empty or missing name keeps "NoName".
    if (text && *text) String_EscapeJson(name, text, static_cast<int>(sizeof name), IOUNIT_TELEGRAM_NAME_MAX);
    // Telegrams are numbered from 1 in the output while t counts from 0. A comma precedes every
    // object after the first.
    n += PBReqReply_Format(out, room, n,
                 "%s{\"i\" : %d,\"Name\" : \"%s\",\"Transmitted\" : %lu,\"Received\" : %lu,\"Timestamp\":%lu,"
                 "\"NotSent\" : %lu,\"Timeout\" : %lu,\"BadCRC\":%lu,\"BadFormat\" : %lu,\"Errors\" : %lu,"
                 "\"UndefinedError\" : %lu,\"Status\" : %lu,\"State\" : %lu}",
                 t ? "," : "", t + 1, name, static_cast<unsigned long>(s.Transmitted), static_cast<unsigned long>(s.Received),
                 static_cast<unsigned long>(s.Timestamp), static_cast<unsigned long>(s.NotSent),
                 static_cast<unsigned long>(s.Timeout), static_cast<unsigned long>(s.BadCRC),
                 static_cast<unsigned long>(s.BadFormat), static_cast<unsigned long>(s.Errors),
                 static_cast<unsigned long>(s.UndefinedError), static_cast<unsigned long>(s.Status),
                 static_cast<unsigned long>(s.State));
  }
  return n + PBReqReply_Format(out, room, n, "]");
}

// The columns this type prints itself: both names through LangRes, the two time-out lists with
// NoOfTelegrams as length, and the statistics. Any other column gives -1.
int ioUnit_PrintOwn(int index, int column, char* out, size_t room) {
  const IOUnitRecord* u = IOUnit_Get(index);
  switch (column) {
    case IOUNIT_COL_NAME: return IOUnit_PrintName(index, out, room);
    case IOUNIT_COL_NAME_ALL: return LangRes_PrintJsonString(LANGRES_IOUNIT, 0, index, nullptr, "", out, room, nullptr);
    case IOUNIT_COL_TELEGRAMTIMEOUTS: return ioUnit_PrintArray(u->TelegramTimeouts, u->NoOfTelegrams, out, room);
    case IOUNIT_COL_MSGTIMEOUTS: return ioUnit_PrintArray(u->MsgTimeouts, u->NoOfTelegrams, out, room);
    case IOUNIT_COL_TELEGRAMSTATS: return ioUnit_PrintTelegramStats(u, out, room);
    default: return -1;
  }
}
int ioUnit_Print(int index, int column, int kind, const void* value, char* out, size_t room, bool json) {
  return ResourceType_PrintWithOwn(&IOUnit_Type, index, column, kind, value, out, room, json, ioUnit_PrintOwn);
}

// Backup text for the all-languages name and the two time-out lists; the low 16 bits of column
// select the column. A list is written as "=[...];", for example "=[100,200];" for two entries.
// Any other column, or a missing unit for a list, gives -1 with out emptied.
int ioUnit_BackupData(int row, int, uint32_t column, const void* const*, int, char* out, size_t room) {
  if (!out) return -1;
  *out = '\0';
  IOUnitRecord* u = IOUnit_Get(row);
  switch (column & 0xffff) {
    case IOUNIT_COL_NAME_ALL: return LangRes_PrintBackupStrings(LANGRES_IOUNIT, 0, row, nullptr, "", out, room, nullptr);
    case IOUNIT_COL_TELEGRAMTIMEOUTS:
    case IOUNIT_COL_MSGTIMEOUTS: {
      if (!u) return -1;
      int n = Backup_Append(out, room, 0, "=");
      if (n >= 0)
        n = Backup_Whole(n + ioUnit_PrintArray((column & 0xffff) == IOUNIT_COL_MSGTIMEOUTS ? u->MsgTimeouts : u->TelegramTimeouts,
                                               u->NoOfTelegrams, out + n, room - static_cast<size_t>(n)), room);
      return Backup_Append(out, room, n, ";");
    }
    default: return -1;
  }
}

// ---- special value parsers ---------------------------------------------------------------------

bool ioUnit_Expect(Tokenizer* tok, const char* symbol) {
  // Reads one token and reports whether it equals symbol. The token is consumed either way.
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, symbol) == 0;
}

int ioUnit_ParseName(Tokenizer* tok, PutValue* value) {
  // A name value is '=' followed by the language value; both must parse.
  return LangRes_ParseEquals(tok) && LangRes_ParseValue(tok, value, LANGRES_IOUNIT, 0);
}

// Parses "= <integer list> ;" into value. On success, value takes the elements and their count. On
// any failure, 0 is returned and value is left unset.
int ioUnit_ParseArray(Tokenizer* tok, PutValue* value) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) {
    printf("IOUnit: Invalid syntax for array, expected '=' found '%s'. \n", t ? t : "");
    return 0;
  }
  int32_t* elements = nullptr;
  int count = 0;
  // PBREQPUT_MAX_ARRAY bounds the number of entries the parser accepts. The closing ';' must
  // follow directly.
  if (!PBReqCommon_ParseIntegerArray(tok, &elements, &count, PBREQPUT_MAX_ARRAY) || !ioUnit_Expect(tok, ";")) {
    printf("IOUnit: Failed to parse integer array.");
    return 0;
  }
  value->Value.Elements = elements;
  value->Count = count;
  return 1;
}

// ---- bus attachment ----------------------------------------------------------------------------

// The device of a field-bus unit on its motor, with its serial settings and telegram time-outs.
// A unit without stored telegram time-outs (a new one, or a row that lost them) takes the
// definition's; the write-back then stores them. A stored unit gives the device its settings.
// A user Modbus unit (Type 8) brings the register device type compiled for it alone: the
// definition leaves the motor with the unit's device, or here when no device could be made.
int ioUnit_AttachFieldBus(int slot, IOUnitRecord* u, void* motor, void* definition, const char* name = "IOUnit") {
  // A null unit, motor or definition is refused before anything is added to the motor.
  if (!u || !motor || !definition) return -1;
  // For the user Modbus type the definition was made for this unit alone. A failed device creation
  // removes it again, and a created device is told it owns the definition.
  const bool ownDef = u->Type == IOUNIT_TYPE_MODBUS;
  void* device = GFBI_Motor_AddDev(motor, definition, name);
  if (!device) {
    if (ownDef) GFBI_Motor_RemoveDef(motor, definition);
    return -1;
  }
  if (ownDef) GFBI_Motor_SetDevOwnsDef(motor, device);
  const int32_t* defGap = GFBI_Motor_GetDefChrGapTimeout(definition);
  const int32_t* defCount = GFBI_Motor_GetDefTelegramCount(definition);
  // The definition's character gap is divided by 10 in integer arithmetic: 35 gives 3, 9 gives 0.
  const int gap = defGap ? *defGap / 10 : 0;
  const int count = defCount ? *defCount : 0;
  // fresh means the unit has no telegram data at all, as in a record just made by
  // ioUnit_GetOrCreate. Its serial settings then come from the device.
  const bool fresh = u->NoOfTelegrams == 0 && !u->TelegramTimeouts && !u->MsgTimeouts;
  if (fresh) {
    auto take = [](const int32_t* p) { return p ? *p : 0; };
    u->Baudrate = take(GFBI_Motor_GetDevBaudrate(device));
    u->Bits = take(GFBI_Motor_GetDevBits(device));
    u->Stopbits = take(GFBI_Motor_GetDevStopbits(device));
    u->Parity = take(GFBI_Motor_GetDevParity(device));
  }
  // A zero or negative baud rate would divide the PreMsgDelay computation below by zero, so the
  // device is removed and the unit stays unattached.
  if (u->Baudrate <= 0) {
    TVLOG_ERROR("Baudrate = 0 -> Division by zero\n");
    GFBI_Motor_RemoveDev(motor, device);
    return -1;
  }
  u->GFBIMotor = motor;
  u->GFBIDev = device;
  // A zero value means unset. The definition's value is taken, pushed to the device in the next
  // status pass and marked for the write-back.
  if (u->ChrGapTimeout == 0) {
    u->ChrGapTimeout = gap;
    u->PushChrGapTimeout = 1;
    u->WriteBackFlags |= IOUNIT_WB_CHRGAP;
  }
  if (u->PreMsgDelay == 0) {
    // PreMsgDelay = gap * 10,000,000 / Baudrate, rounded. Example: gap 3 at 9600 baud gives
    // 30,000,000 / 9600 = 3125.
    u->PreMsgDelay = static_cast<int32_t>(std::lround(gap * 1000000.0 * 10 / u->Baudrate));
    u->PushPreMsgDelay = 1;
    u->WriteBackFlags |= IOUNIT_WB_PREMSGDELAY;
  }
  // The device's values under telegram code 11 become TelegramTimeouts. A failed allocation undoes
  // the attachment and leaves the lists null.
  if (fresh && count > 0) {
    u->TelegramTimeouts = static_cast<int32_t*>(calloc(static_cast<size_t>(count), sizeof(int32_t)));
    u->MsgTimeouts = static_cast<int32_t*>(calloc(static_cast<size_t>(count), sizeof(int32_t)));
    if (!u->TelegramTimeouts || !u->MsgTimeouts) {
      ioUnit_FreeArrays(u);
      u->GFBIDev = nullptr;
      GFBI_Motor_RemoveDev(motor, device);
      return -1;
    }
    u->NoOfTelegrams = count;
    for (int t = 0; t < count; t++) {
      const int32_t* setting = GFBI_Motor_GetDevTelegramStatus(motor, device, t, 11);
      u->TelegramTimeouts[t] = setting ? *setting : 0;
    }
    u->PushTelegramTimeouts = 1;
    u->WriteBackFlags |= IOUNIT_WB_MSGTIMEOUTS;
  }
  // The statistics array is made anew at each attach, sized to the telegram count. MsgTimeouts is
  // taken from the device only while its first entry is 0, so stored non-zero time-outs are kept.
  if (count > 0 && u->NoOfTelegrams == count) {
    free(u->TelegramStats);
    u->TelegramStats = static_cast<TelegramStatsRecord*>(calloc(static_cast<size_t>(count), sizeof(TelegramStatsRecord)));
    if (u->MsgTimeouts && u->MsgTimeouts[0] == 0) {
      for (int t = 0; t < count; t++) {
        const int32_t* timeout = GFBI_Motor_GetDevTelegramTimeout(motor, device, t);
        u->MsgTimeouts[t] = timeout ? *timeout : 0;
      }
      u->PushMsgTimeouts = 1;
      u->WriteBackFlags |= IOUNIT_WB_MSGTIMEOUTS;
    }
  } else if (count > 0 || u->NoOfTelegrams > 0) {
    TVLOG_ERROR("Type GFBI(%d), index = %d, different size of TelegramTimeouts and TelegramStats", u->Type, slot);
    ioUnit_FreeArrays(u);
    u->ErrorState = 1;
    u->NoOfTelegrams = 0;
  }
  // Overwrites the push flags set above. With any telegrams, both lists go to the device in the
  // next status pass; with none, neither does.
  u->PushMsgTimeouts = u->PushTelegramTimeouts = u->NoOfTelegrams > 0 ? 1 : 0;
  // A fresh unit starts switched off, in the record and on the device. A stored active unit is
  // switched on; if that fails it is marked failed, but 1 is still returned.
  if (fresh) {
    u->Active = 0;
    GFBI_Motor_SetDevOnOff(motor, device, 0);
  } else if (u->Active && GFBI_Motor_SetDevOnOff(motor, device, u->Active) != 1) {
    TVLOG_ERROR("Type  GFBI(%d), index = %d, GFBI_Motor_SetDevOnOff failed!", u->Type, slot);
    u->ErrorState = 1;
  }
  return 1;
}

// What the attachment of a new unit settled goes into its row, in place of the column defaults.
void ioUnit_AddAttachedValues(PutRequestItem* item, const IOUnitRecord* u, int heap) {
  // Adds only the columns the request leaves out, so a value the caller sent wins over what the
  // attachment settled. The two lists are added only as a pair.
  if (!item) return;
  const struct {
    int Column;
    int32_t Value;
  } plain[] = {{IOUNIT_COL_BAUDRATE, u->Baudrate},           {IOUNIT_COL_BITS, u->Bits},
               {IOUNIT_COL_STOPBITS, u->Stopbits},           {IOUNIT_COL_PARITY, u->Parity},
               {IOUNIT_COL_CHRGAPTIMEOUT, u->ChrGapTimeout}, {IOUNIT_COL_PREMSGDELAY, u->PreMsgDelay}};
  for (const auto& p : plain)
    if (!ResourceType_HasValue(item, p.Column)) PBReqPutParser_AddIntValue(item, p.Column, heap, p.Value);
  if (u->NoOfTelegrams > 0 && u->TelegramTimeouts && u->MsgTimeouts) {
    PutArrayArg timeouts{u->TelegramTimeouts, u->NoOfTelegrams}, messages{u->MsgTimeouts, u->NoOfTelegrams};
    if (!ResourceType_HasValue(item, IOUNIT_COL_TELEGRAMTIMEOUTS))
      PBReqPutParser_AddValueToRequest(item, IOUNIT_COL_TELEGRAMTIMEOUTS, heap, &timeouts);
    if (!ResourceType_HasValue(item, IOUNIT_COL_MSGTIMEOUTS))
      PBReqPutParser_AddValueToRequest(item, IOUNIT_COL_MSGTIMEOUTS, heap, &messages);
  }
}

// Attaches the unit to a device on its expansion-bus motor: initialised from its module
// definition under the given name, then the identity items that are permanent, then on/off. An
// identity item that is not permanent is learned from the bus, so the unit's copy starts empty.
int ioUnit_ZebInitIoUnit(IOUnitRecord* u, const char* name) {
  // Returns -1, leaving nothing on the motor, when the motor, the module, the definition or its
  // init is missing.
  void* motor = ComMotor_GetMotor(u->Motor);
  if (!motor) return -1;
  void* module = ZEBCOM_Motor_AddDev(motor);
  if (!module) return -1;
  void* definition = DevTypeDef_GetDefHandle(u->DefIndex);
  if (!definition || ZEBCOM_Motor_InitDev(motor, module, definition, name) <= 0) {
    ZEBCOM_Motor_RemoveDev(motor, module);
    return -1;
  }
  bool ok = true;
  // A serial number is sent only when it is non-zero and permanent. Otherwise the unit's copy is
  // zeroed (HexSN becomes "00000000") so the bus reports it.
  if (u->DecSN == 0 || u->PermanentSN != 1) {
    u->DecSN = 0;
    ioUnit_SetHex(u);
  } else {
    ok = ZEBCOM_Motor_SetDevSerialNo(motor, module, static_cast<uint32_t>(u->DecSN)) >= 1;
  }
  // The short address follows the same rule: a CSN below 1, or one that is not permanent, is
  // zeroed and not sent.
  if (u->CSN < 1 || u->PermanentCSN != 1) u->CSN = 0;
  else if (ok) ok = ZEBCOM_Motor_SetDevCSN(motor, module, u->CSN) >= 1;
  // The permanent marks go to the device only after every identity write succeeded. Any failure
  // undoes the init and removes the module.
  if (ok && u->PermanentSN == 1) ok = ZEBCOM_Motor_SetDevPermanentSerial(motor, module, 1) > 0;
  if (ok && u->PermanentCSN == 1) ok = ZEBCOM_Motor_SetDevPermanentCSN(motor, module, 1) > 0;
  if (ok && u->PermanentType == 1) ok = ZEBCOM_Motor_SetDevPermanentType(motor, module, 1) > 0;
  if (!ok) {
    ZEBCOM_Motor_UnInitDev(motor, module);
    ZEBCOM_Motor_RemoveDev(motor, module);
    return -1;
  }
  // The device's on/off state follows the unit's Active, passed as 1 or 0.
  ZEBCOM_Motor_SetDevOnOff(motor, module, u->Active ? 1 : 0);
  // The handles are kept only after success. A failed attach leaves ZEBCOMDev null, and
  // ioUnit_PostInit tries again on its next run.
  u->ZEBCOMMotor = motor;
  u->ZEBCOMDev = module;
  return 1;
}

// The identity a new expansion-module unit is created with, taken from its request in order: the
// first of DefIndex/DevType fixes the module type (the other is derived and the type made
// permanent), the first of DecSN/HexSN the serial number, and CSN the short address; whatever
// the request names is permanent, the rest is learned from the bus.
int ioUnit_ZebPrepareNew(IOUnitRecord* u, PutRequestItem* item, int heap) {
  // Starts from an empty identity, so only what the request names is set and made permanent.
  u->HexSN[0] = '\0';
  u->DecSN = u->CSN = u->DevType = 0;
  u->PermanentSN = u->PermanentCSN = u->PermanentType = 0;
  bool typed = false, serial = false;
  // add puts a derived value into the request only when the column is absent, so the row stores it
  // too.
  auto add = [&](int column, int value) {
    if (!ResourceType_HasValue(item, column)) PBReqPutParser_AddIntValue(item, column, heap, value);
  };
  // Values are taken in list order. The first of each pair wins; later duplicates are skipped
  // through typed and serial.
  for (const PutValue* v = item ? item->Values : nullptr; v; v = v->Next) {
    switch (v->ColumnId) {
      case IOUNIT_COL_DEFINDEX:
      case IOUNIT_COL_DEVTYPE:
        if (typed) break;
        typed = true;
        if (v->ColumnId == IOUNIT_COL_DEFINDEX) {
          u->DefIndex = v->Value.Int;
          u->DevType = DevTypeDef_GetTypeId(u->DefIndex);
          add(IOUNIT_COL_DEVTYPE, u->DevType);
        } else {
          u->DevType = v->Value.Int;
          u->DefIndex = DevTypeDef_FindByTypeId(u->DevType);
          add(IOUNIT_COL_DEFINDEX, u->DefIndex);
        }
        u->PermanentType = 1;
        add(IOUNIT_COL_PERMANENTTYPE, 1);
        break;
      case IOUNIT_COL_DECSN:
      case IOUNIT_COL_HEXSN:
        if (serial) break;
        serial = true;
        if (v->ColumnId == IOUNIT_COL_DECSN) {
          u->DecSN = v->Value.Int;
          ioUnit_SetHex(u);
        } else {
          // Hex text is cut at 15 characters and parsed for up to 8 hex digits; text that does not
          // parse leaves DecSN 0. Example: "0000ABCD" gives DecSN 43981.
          snprintf(u->HexSN, sizeof u->HexSN, "%.15s", v->Value.Text ? v->Value.Text : "");
          unsigned parsed = 0;
          if (sscanf(u->HexSN, "%08x", &parsed) == 1) u->DecSN = static_cast<int32_t>(parsed);
          add(IOUNIT_COL_DECSN, u->DecSN);
        }
        u->PermanentSN = 1;
        add(IOUNIT_COL_PERMANENTSN, 1);
        break;
      case IOUNIT_COL_CSN:
        // CSN has no partner column, so a later CSN value overwrites an earlier one.
        u->CSN = v->Value.Int;
        u->PermanentCSN = 1;
        add(IOUNIT_COL_PERMANENTCSN, 1);
        break;
      default: break;
    }
  }
  // Without a DefIndex or DevType value the unit has no module type, and its creation fails.
  return typed ? 1 : -1;
}

// ---- load and post-initialisation --------------------------------------------------------------

void ioUnit_LoadArray(int32_t** target, int* count, const void* blob, int length) {
  // Replaces *target: the old list is freed first, so a bad blob leaves the target null. The blob
  // is read as little-endian 32-bit values. The length must be a positive multiple of 4; otherwise
  // *count is left untouched. Example: bytes 10 27 00 00 E8 03 00 00 give {10000, 1000} and count
  // 2.
  free(*target);
  *target = nullptr;
  if (length <= 0 || length % 4 != 0) return;
  *target = static_cast<int32_t*>(malloc(static_cast<size_t>(length)));
  if (!*target) return;
  const auto* b = static_cast<const unsigned char*>(blob);
  for (int k = 0; k < length / 4; k++)
    (*target)[k] = static_cast<int32_t>(b[4 * k] | b[4 * k + 1] << 8 | b[4 * k + 2] << 16 |
                                        static_cast<uint32_t>(b[4 * k + 3]) << 24);
  *count = length / 4;
}

int ioUnit_PostInit();

// A stored value read at start goes into the record as the row holds it, and every setting read
// is pushed to the device when it attaches; what loads as it is written goes through the writer.
// The two timeout lists arrive one after the other (the column table's order) and stay only as a
// pair of one length.
int ioUnit_LoadedTelegrams = 0;

void ioUnit_LoadField(int index, const PutValue* v) {
  IOUnitRecord* u = IOUnit_Get(index);
  if (!u || !v) return;
  const int32_t x = v->Value.Int;
  // bytes is the list's length in bytes, 4 per element, or 0 when the value holds no list.
  const int bytes = v->Value.Elements ? v->Count * 4 : 0;
  switch (v->ColumnId) {
    // Active is taken as stored and not pushed. ioUnit_AttachFieldBus and ioUnit_ZebInitIoUnit
    // read it when they switch the device on or off.
    case IOUNIT_COL_ACTIVE: u->Active = x; break;
    // The push flags make the status pass send each loaded setting to the device once, after
    // attachment.
    case IOUNIT_COL_BAUDRATE: u->Baudrate = x, u->PushBaudrate = 1; break;
    case IOUNIT_COL_BITS: u->Bits = x, u->PushBits = 1; break;
    case IOUNIT_COL_STOPBITS: u->Stopbits = x, u->PushStopbits = 1; break;
    case IOUNIT_COL_PARITY: u->Parity = x, u->PushParity = 1; break;
    case IOUNIT_COL_CHRGAPTIMEOUT: u->ChrGapTimeout = x, u->PushChrGapTimeout = 1; break;
    case IOUNIT_COL_PREMSGDELAY: u->PreMsgDelay = x, u->PushPreMsgDelay = 1; break;
    case IOUNIT_COL_TELEGRAMTIMEOUTS:
      // Reset first, because ioUnit_LoadArray leaves the count untouched on a bad blob. The count
      // is kept here until MsgTimeouts arrives.
      ioUnit_LoadedTelegrams = 0;
      ioUnit_LoadArray(&u->TelegramTimeouts, &ioUnit_LoadedTelegrams, v->Value.Elements, bytes);
      break;
    case IOUNIT_COL_MSGTIMEOUTS: {
      int messages = 0;
      ioUnit_LoadArray(&u->MsgTimeouts, &messages, v->Value.Elements, bytes);
      // Both lists must exist and have the same count. Example: 3 and 3 entries give NoOfTelegrams
      // 3; 3 and 2 are logged and both dropped. If one list is missing, the other is dropped
      // without a log.
      if (!u->TelegramTimeouts || !u->MsgTimeouts || ioUnit_LoadedTelegrams != messages) {
        if (u->TelegramTimeouts && u->MsgTimeouts) TVLOG_ERROR("Different size of TelegramTimeouts and MsgTimeouts");
        ioUnit_FreeArrays(u);
        u->NoOfTelegrams = 0;
      } else {
        u->NoOfTelegrams = messages;
        u->PushTelegramTimeouts = 1;
        // A zero first entry marks stored MsgTimeouts as unset, as ioUnit_FillMsgTimeouts writes
        // them. Such lists are not pushed, and ioUnit_AttachFieldBus takes the device's values
        // instead.
        u->PushMsgTimeouts = u->MsgTimeouts[0] != 0;
      }
      break;
    }
    // All other columns go through IOUnit_Write, the same path an edit takes.
    default: IOUnit_Write(index, v); break;
  }
}

// Prepares the write-back statement anew on the parameter database, finalizing any earlier one
// first. If the prepare fails, the statement stays null and IOUnit_UpdateValuesToDb writes
// nothing.
void iounit_InitPrepStatement() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return;
  if (ioUnit_UpdateStmt) {
    int rc = sqlite3_finalize(ioUnit_UpdateStmt);
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
    ioUnit_UpdateStmt = nullptr;
  }
  int rc = sqlite3_prepare_v2(db, IOUNIT_UPDATE_SQL, -1, &ioUnit_UpdateStmt, nullptr);
  if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
}

// Once the units' rows are in (start, or the end of a restore): bus units are attached to their
// motors. The bank runs this once per load; a unit attached already is left as it is, since the
// controller's own processes may ask for POST_INIT_REQ again on a running system.
int ioUnit_PostInit() {
  // Nothing is attached while a template restore runs.
  if (System_IsTemplateRestoreRunning()) return 0;
  // After a full restore, the base-board unit's override lists are repaired; the first slot
  // holding a base unit is used.
  if (System_IsRestoringAll()) {
    int base = 0;
    for (int i = 1; i <= IOUNIT_MAX && !base; i++)
      if (IOUnit_IsBaseUnit(i)) base = i;
    if (base)
      IOChannel_FixBaseOverrideLists(base);
    else
      TVLOG_ERROR("Could not find the iounit with type COM_TYPE_VANDOBASE20\n");
  }
  for (int i = 1; i <= IOUNIT_MAX; i++) {
    IOUnitRecord* u = ioUnit_Table[i];
    if (!u) continue;
    switch (u->Type) {
      // These units have no bus, so each load marks them running and healthy.
      case IOUNIT_TYPE_BASE:
      case IOUNIT_TYPE_FORECAST:
        u->Active = 1;
        u->ErrorState = 0;
        break;
      case IOUNIT_TYPE_SHARE: u->ErrorState = 0; break;
      case IOUNIT_TYPE_GFBI1:
      case IOUNIT_TYPE_GFBI2:
      case IOUNIT_TYPE_MODBUSTCP:
      case IOUNIT_TYPE_MODBUS:
      case IOUNIT_TYPE_GFBI10: {
        // An attached device is kept, so a repeated run does not add a second device to the motor.
        if (u->GFBIDev) break;
        void* motor = ComMotor_GetMotor(u->Motor);
        // A user Modbus device compiles the built-in register device type into its motor.
        void* definition = u->Type == IOUNIT_TYPE_MODBUS ? (motor ? ModbusRegDef_AddDevTypeDef(motor) : nullptr)
                                                         : DevTypeDef_GetDefHandle(u->DefIndex);
        if (!motor) {
          TVLOG_ERROR("Type GFBI(%d), index = %d, G_Motor == NULL. Destroying resource!", u->Type, i);
          u->ErrorState = 1;
        } else if (!definition) {
          TVLOG_ERROR("Type GFBI(%d), index = %d, G_Handle == NULL. Destroying resource!", u->Type, i);
          u->ErrorState = 1;
        } else if (ioUnit_AttachFieldBus(i, u, motor, definition) != 1) {
          u->ErrorState = 1;
        } else if (u->Type == IOUNIT_TYPE_MODBUS && ModbusRegDef_ResetTelegramBuffers(u->GFBIDev) != 1) {
          u->ErrorState = 1;
        }
        break;
      }
      case IOUNIT_TYPE_ZEBCOM:
        if (u->ZEBCOMDev) break;
        if (ioUnit_ZebInitIoUnit(u, "IOUnit") != 1) {
          TVLOG_ERROR("Type ZEBCOM, index = %d, ioUnit_ZebInitIoUnit failed. Destroying resource!", i);
          u->ErrorState = 1;
        }
        break;
      default: break;  // units without bus have nothing to attach
    }
    // Bus units get an upgrade candidate whether or not the attach succeeded.
    if (ioUnit_IsFieldBus(u->Type) || u->Type == IOUNIT_TYPE_ZEBCOM) ioUnit_CreateUpgradeCandidate(i, u);
  }
  // The write-back statement is prepared last, once per load.
  iounit_InitPrepStatement();
  return 0;
}

int ioUnit_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Error, could get handle to the parameter database!");
    return -1;
  }
  int result = 0;
  for (int i = 1; i <= IOUNIT_MAX; i++) {
    // The base-board unit and empty slots are skipped. The base unit's row also survives, since
    // the DELETE below spares Type 0.
    if (IOUnit_IndexStatus(i) != 0 || ioUnit_Table[i]->Type == IOUNIT_TYPE_BASE) continue;
    if (ioUnit_Delete(i) != 0) {
      TVLOG_ERROR("Error, could not erase IOUnit with index %d!", i);
      result = -1;
    }
  }
  // If any unit failed to go, the rows are left as they are and -1 is returned.
  if (result != 0) return result;
  int rc = DBInterf_Exec(db, "DELETE FROM IOUNIT WHERE Type IS NOT 0;");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to delete from the table %s in the database pbank, error: %d.", IOUNIT_TABLE, rc);
    return -1;
  }
  return 0;
}

// Keyword and capacity only. The units belong to the controller: with no membership test here, an
// application's template backup takes none of them along, not even the root application's.
void* ioUnit_Info(int what) {
  // Static, so the returned pointer outlives the call.
  static const int capacity = IOUNIT_MAX;
  switch (what) {
    case PB_INFO_KEYWORD: return const_cast<char*>(IOUNIT_TABLE);
    case PB_INFO_CAPACITY: return const_cast<int*>(&capacity);
    default: return nullptr;
  }
}

// ---- write requests ----------------------------------------------------------------------------

// RESTORE may name the base-board unit's slot: that unit survives an erase and takes the restored
// values. Every other verb but NEW names a valid unit.
int ioUnit_AcceptIndex(uint32_t verb, int index) {
  // Example: RESTORE into an empty slot (status 1) or into the base unit's slot passes. RESTORE
  // into another occupied slot, or EDIT of an empty one, gives PB_RESULT_INDEX.
  int s = IOUnit_IndexStatus(index);
  bool ok = verb == PB_VERB_RESTORE ? s == 1 || IOUnit_IsBaseUnit(index) : s == 0;
  return ok ? PB_RESULT_OK : PB_RESULT_INDEX;
}

// Beyond the policy: DELETE and CMD need system level as well as the unit's own.
int ioUnit_ExtraAccess(const PutRequestItem* item, int* code) {
  // 0 lets the request through. Verbs other than DELETE and CMD are left to the descriptor's
  // access table.
  if (item->Verb != PB_VERB_DELETE && item->Verb != PB_VERB_CMD) return 0;
  if (PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return 0;
  *code = PB_RESULT_ACCESS;
  return -1;
}

int ioUnit_PutVerify(PutRequestItem* item, int* code) {
  // refuse sets *code and returns -1; every refusal below takes this form.
  auto refuse = [&](int c) {
    *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  const int slot = item->Index;
  IOUnitRecord* u = IOUnit_Get(slot);
  const bool restore = item->Verb == PB_VERB_RESTORE;
  const bool isNew = item->Verb == PB_VERB_NEW;
  int type = -1, motor = -1, baud = -1, delay = -1, noTelegrams = 0;
  bool hasTelegramArrays = false;
  // Handled per verb. DELETE is decided here and returns. EDIT takes a snapshot of the stored
  // Type, Motor, Baudrate, PreMsgDelay and list state, so the checks below weigh the request
  // against the stored unit. Verbs other than NEW, CMD and RESTORE are refused.
  switch (item->Verb) {
    case PB_VERB_NEW:
    case PB_VERB_CMD: break;
    case PB_VERB_DELETE:
      if (!u) return refuse(PB_RESULT_ACCESS);
      // A DELETE needs the unit stopped (a forecast unit may be deleted while running) and none of
      // its channels connected; either failure gives 25. The base unit can never be deleted.
      if (u->Active && u->Type != IOUNIT_TYPE_FORECAST) return refuse(25);
      if (!IOChannel_UnitChannelsUnconnected(slot)) return refuse(25);
      if (u->Type == IOUNIT_TYPE_BASE) return refuse(PB_RESULT_ACCESS);
      *code = PB_RESULT_OK;
      return 0;
    case PB_VERB_RESTORE: break;
    case PB_VERB_EDIT:
      if (!u) return refuse(PB_RESULT_ACCESS);
      type = u->Type;
      motor = u->Motor;
      baud = u->Baudrate;
      delay = u->PreMsgDelay;
      noTelegrams = u->NoOfTelegrams;
      hasTelegramArrays = u->TelegramTimeouts && u->MsgTimeouts;
      break;
    default: return refuse(PB_RESULT_ACCESS);
  }
  bool hasI = false, hasName = false, hasNameAll = false, hasMotor = false, hasType = false, hasDefIndex = false;
  bool hasDecSN = false, hasHexSN = false, hasCSN = false, hasDevType = false, hasPermSN = false,
       hasPermCSN = false, hasPermType = false, hasCmd = false, gotDelay = false, gotChrGap = false;
  // Identity values start from the stored unit except on NEW, so a Permanent flag sent alone is
  // checked against the stored value.
  int decSN = u && !isNew ? u->DecSN : 0, csn = u && !isNew ? u->CSN : 0, devType = u && !isNew ? u->DevType : 0;
  int chrGap = 0, count = 0;
  // Type, Motor and the serial identity may not change on an existing unit: it would have to be
  // attached again, which only DELETE and NEW do.
  for (const PutValue* v = item->Values; v; v = v->Next, count++) {
    const int x = v->Value.Int;
    switch (v->ColumnId) {
      case IOUNIT_COL_I: hasI = true; break;
      case IOUNIT_COL_BACKGROUNDCREATE:
        // BackgroundCreate takes only 0 or 1.
        if (x != 0 && x != 1) return refuse(PB_RESULT_VALUES);
        break;
      case IOUNIT_COL_BACKGROUNDSTATUS:
      case IOUNIT_COL_BACKGROUNDRESULT:
      case IOUNIT_COL_ACTIVE:
      case IOUNIT_COL_ERRORSTATE:
      case IOUNIT_COL_NOOFTELEGRAMS:
      case IOUNIT_COL_FLAGS:
        // These columns are set by the system. Outside RESTORE, a request naming any of them gets
        // 21.
        if (!restore) return refuse(21);
        break;
      case IOUNIT_COL_NAME: hasName = true; break;
      case IOUNIT_COL_NAME_ALL: hasNameAll = true; break;
      case IOUNIT_COL_MOTOR:
        hasMotor = true;
        motor = x;
        // Outside RESTORE, a motor of type 2 cannot be taken while ModbusSlave_GetRtuActive
        // reports the RTU slave active.
        if (!restore && ComMotor_GetType(x) == 2 && ModbusSlave_GetRtuActive()) return refuse(PB_RESULT_ACCESS);
        break;
      case IOUNIT_COL_TYPE:
        // Types 11 and above are refused, and an EDIT must repeat the stored Type.
        if (x >= 11) return refuse(PB_RESULT_VALUES);
        if (item->Verb == PB_VERB_EDIT && x != u->Type) return refuse(PB_RESULT_VALUES);
        if (!restore && x == 2 && ModbusSlave_GetActive() && ModbusSlave_GetRtuActive())
          return refuse(PB_RESULT_ACCESS);
        hasType = true;
        type = x;
        break;
      case IOUNIT_COL_DEFINDEX:
        if (item->Verb == PB_VERB_EDIT && x != u->DefIndex) return refuse(PB_RESULT_VALUES);
        hasDefIndex = true;
        break;
      case IOUNIT_COL_BAUDRATE:
        // On RESTORE, baud keeps -1, so the delay check below is skipped.
        if (!restore) baud = x;
        gotDelay = true;
        break;
      case IOUNIT_COL_PREMSGDELAY:
        delay = x;
        gotDelay = true;
        break;
      case IOUNIT_COL_DECSN:
        hasDecSN = true;
        decSN = x;
        break;
      case IOUNIT_COL_HEXSN: {
        unsigned parsed = 0;
        char extra = 0;
        const char* t = v->Value.Text ? v->Value.Text : "";
        // HexSN must be 1 to 8 hex digits with nothing after them. "1A2B" gives 6699; "1A2BX", ""
        // and "123456789" are refused.
        if (!*t || strlen(t) > 8 || sscanf(t, "%x%c", &parsed, &extra) != 1) return refuse(PB_RESULT_VALUES);
        hasHexSN = true;
        decSN = static_cast<int>(parsed);
        break;
      }
      case IOUNIT_COL_CSN:
        hasCSN = true;
        csn = x;
        break;
      case IOUNIT_COL_DEVTYPE:
        if (!isNew && !restore) return refuse(PB_RESULT_VALUES);
        hasDevType = true;
        devType = x;
        break;
      case IOUNIT_COL_PERMANENTSN:
        // PermanentSN counts only on NEW and RESTORE. On EDIT it is accepted without the non-zero
        // check below.
        if (isNew || restore) hasPermSN = true;
        break;
      case IOUNIT_COL_PERMANENTCSN: hasPermCSN = true; break;
      case IOUNIT_COL_PERMANENTTYPE:
        // PermanentType may be set only on NEW or RESTORE.
        if (!isNew && !restore) return refuse(21);
        hasPermType = true;
        break;
      case IOUNIT_COL_PROTOCOLADDRESS:
        // ProtocolAddress must lie in 0..255 and ProtocolTimeout in 0..60000.
        if (x < 0 || x > 255) return refuse(PB_RESULT_VALUES);
        break;
      case IOUNIT_COL_PROTOCOLTIMEOUT:
        if (x < 0 || x > 60000) return refuse(PB_RESULT_VALUES);
        break;
      case IOUNIT_COL_TELEGRAMTIMEOUTS:
      case IOUNIT_COL_MSGTIMEOUTS:
        // A RESTORE may bring its lists freely. A NEW may not name them, since attachment fills
        // them. An EDIT must match the stored count, and the unit must have both lists.
        if (restore) break;
        if (isNew) return refuse(PB_RESULT_VALUES);
        if (v->Count != noTelegrams || !hasTelegramArrays) return refuse(PB_RESULT_VALUES);
        break;
      case IOUNIT_COL_CHRGAPTIMEOUT:
        gotChrGap = true;
        chrGap = x;
        break;
      case IOUNIT_COL_CMD: hasCmd = true; break;
      default: break;
    }
  }
  // The single-language name and the all-languages name may not come together.
  if (hasName && hasNameAll) return refuse(PB_RESULT_VALUES);
  // The timing checks hold only for types GFBI1, GFBI2 and GFBI10.
  const bool serial = type == IOUNIT_TYPE_GFBI1 || type == IOUNIT_TYPE_GFBI2 || type == IOUNIT_TYPE_GFBI10;
  if (serial) {
    // Every value divided by the baud rate is checked against a rate of 0, also a stored one.
    if (gotDelay && baud >= 0 && delay >= 0) {
      if (baud == 0) {
        TVLOG_ERROR("Division by zero!\n");
        return refuse(PB_RESULT_VALUES);
      }
      // The delay must be at least 40,000,000 / baud, rounded. At 19200 baud the floor is 2083, so
      // 2000 is refused; at 9600 baud it is 4167.
      if (delay < std::lround(40000000.0 / baud)) return refuse(PB_RESULT_VALUES);
    }
    // ChrGapTimeout must lie in 4..32.
    if (gotChrGap && (chrGap < 4 || chrGap > 32)) return refuse(PB_RESULT_VALUES);
  }
  if (hasMotor) {
    bool ok;
    // The Motor must suit the Type. Types 1, 2, 6 and 10, or no type known, need a valid motor.
    // Types 3 and 8 need one too, except that a RESTORE may name motors 51..100. Any other type
    // must name motor 0.
    if (type == 1 || type == 2 || type == 6 || type == 10 || type < 0)
      ok = ComMotor_IndexStatus(motor) == 0;
    else if (type == 3 || type == 8)
      ok = ComMotor_IndexStatus(motor) == 0 || (restore && motor >= 51 && motor <= 100);
    else
      ok = motor == 0;
    if (!ok) return refuse(PB_RESULT_VALUES);
  }
  // Outside RESTORE, a Permanent flag needs a non-zero value to make permanent; for example,
  // PermanentSN with DecSN 0 is refused.
  if (!restore && ((hasPermSN && decSN == 0) || (hasPermCSN && csn == 0) || (hasPermType && devType == 0)))
    return refuse(PB_RESULT_VALUES);
  // Type BASE is only ever restored, and only into the slot of the existing base unit.
  if (hasType && type == IOUNIT_TYPE_BASE) {
    if (!restore) return refuse(PB_RESULT_ACCESS);
    if (!IOUnit_IsBaseUnit(slot)) return refuse(PB_RESULT_INDEX);
  }
  // i can never be written, and Cmd must be the only value of a CMD request.
  if (hasI || (hasCmd && (item->Verb != PB_VERB_CMD || count != 1))) return refuse(PB_RESULT_VALUES);
  if (isNew) {
    bool complete = true;
    // What a NEW needs, by type. Types 1, 2, 3 and 10 need a name, Type and DefIndex, and no
    // identity columns. Type 8 needs a Motor. Type 6 needs a name, Type, DefIndex or DevType and
    // at least one identity value; it may not have both DecSN and HexSN, nor PermanentType next to
    // DefIndex. A NEW without Type is incomplete; other types pass.
    switch (type) {
      case 1: case 2: case 3: case 10:
        complete = hasName && hasType && hasDefIndex && !hasMotor && !hasDecSN && !hasCSN && !hasDevType &&
                   !hasPermSN && !hasPermCSN && !hasPermType;
        break;
      case 8: complete = hasMotor; break;
      case 6:
        complete = hasName && hasType && (hasDefIndex || hasDevType) && !(hasDefIndex && hasPermType) &&
                   !(hasDecSN && hasHexSN) && (hasHexSN || hasDecSN || hasCSN);
        break;
      case -1: complete = false; break;
      default: break;
    }
    if (!complete) return refuse(PB_RESULT_MISSING);
  }
  *code = PB_RESULT_OK;
  return 0;
}

void ioUnit_CreateChannels(int slot, IOUnitRecord* u, int heap);

int ioUnit_PutNew(PutRequestItem* item, int* code) {
  if (!item || !item->Values) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  char identifier[IOUNIT_IDENTIFIER_SIZE] = "";
  // type starts at 1, the Type column's default.
  int type = 1, motor = 0, defIndex = 0, background = 0;
  bool settled = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case IOUNIT_COL_IDENTIFIER: snprintf(identifier, sizeof identifier, "%s", v->Value.Text ? v->Value.Text : ""); break;
      case IOUNIT_COL_BACKGROUNDCREATE: background = v->Value.Int; break;
      case IOUNIT_COL_DEFINDEX: defIndex = v->Value.Int; break;
      case IOUNIT_COL_TYPE: {
        int t = v->Value.Int;
        // Once a motor is settled, only the Modbus type value may still change the type; the motor
        // stays.
        if (settled && t != IOUNIT_TYPE_MODBUS) break;
        type = t;
        if (t != IOUNIT_TYPE_MODBUS) {
          // For other types, the first motor of that type is chosen. If none exists, a Motor
          // column may still settle it.
          int m = ComMotor_FindByType(t);
          if (m > 0) {
            motor = m;
            settled = true;
          }
        }
        break;
      }
      case IOUNIT_COL_MOTOR:
        if (settled) break;
        motor = v->Value.Int;
        settled = true;
        break;
      default: break;
    }
  }
  // A motor settled here is written to the row unless the request already names one.
  if (settled && !ResourceType_HasValue(item, IOUNIT_COL_MOTOR)) PBReqPutParser_AddIntValue(item, IOUNIT_COL_MOTOR, PB_ALLOC_POOL, motor);
  const bool busType = type == 1 || type == 2 || type == 3 || type == 6 || type == 10;
  // Only one background creation runs at a time; a second request gets code 30.
  if (background && ioUnit_CreateRunning.load()) {
    TVLOG_ERROR("Trying to create IOChannels in background but create thread is already running");
    *code = 30;
    item->Index = 0;
    return -1;
  }
  // Background creation applies only to types 1, 2, 3, 6 and 10. Any other type is created at
  // once, and the background columns read as finished (result 1, status 0).
  if (background && busType) {
    ioUnit_BackgroundResult = 0;
  } else {
    background = 0;
    ioUnit_BackgroundResult = 1;
    ioUnit_BackgroundStatus = 0;
  }
  int slot = IOUnit_New(type, defIndex, motor, PB_ALLOC_POOL, item, identifier, background);
  if (slot <= 0) {
    *code = PB_RESULT_CREATE;
    item->Index = 0;
    return -1;
  }
  item->Index = slot;
  // item->Identifier points into the record, so it holds only while the unit exists.
  item->Identifier = ioUnit_Table[slot]->Identifier;
  OpMenu_IOChannelListSetDirty(2);
  *code = PB_RESULT_OK;
  return 0;
}

int ioUnit_PutEdit(PutRequestItem* item, int* code) {
  if (!item || !item->Values) {
    *code = -1;
    return -1;
  }
  IOUnitRecord* u = IOUnit_Get(item->Index);
  if (!u) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  bool names = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId == IOUNIT_COL_NAME || v->ColumnId == IOUNIT_COL_NAME_ALL) names = true;
  }
  // HexSN sent alone is turned into DecSN so the row gets the number; text that does not parse
  // gives 0.
  if (const PutValue* hex = ResourceType_FindValue(item, IOUNIT_COL_HEXSN);
      hex && !ResourceType_FindValue(item, IOUNIT_COL_DECSN)) {
    unsigned parsed = 0;
    sscanf(hex->Value.Text ? hex->Value.Text : "", "%08x", &parsed);
    PBReqPutParser_AddIntValue(item, IOUNIT_COL_DECSN, PB_ALLOC_POOL, static_cast<int>(parsed));
  }
  // A Permanent flag brings the current value along, so the row and the device get both.
  if (ResourceType_FindValue(item, IOUNIT_COL_PERMANENTSN) && !ResourceType_FindValue(item, IOUNIT_COL_DECSN))
    PBReqPutParser_AddIntValue(item, IOUNIT_COL_DECSN, PB_ALLOC_POOL, u->DecSN);
  if (ResourceType_FindValue(item, IOUNIT_COL_PERMANENTCSN) && !ResourceType_FindValue(item, IOUNIT_COL_CSN))
    PBReqPutParser_AddIntValue(item, IOUNIT_COL_CSN, PB_ALLOC_POOL, u->CSN);
  // A changed motor moves the field-bus device; the engine does that once it exists.
  if (const PutValue* m = ResourceType_FindValue(item, IOUNIT_COL_MOTOR); m && m->Value.Int != u->Motor)
    TVLOG_ERROR("Could not move device.");
  // The row is written before the record. A failed write leaves the record as it was.
  int rc = PBResourceUtil_WriteItem(IOUNIT_TABLE, item, PBResourceUtil_LangStringsHook);
  if (rc != PB_RESULT_OK) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) IOUnit_Write(item->Index, v);
  // A name change marks the override and channel menus for rebuilding.
  if (names) {
    OpMenu_ManualOverride_SetDirty();
    OpMenu_IOChannelListSetDirty(1);
  }
  *code = PB_RESULT_OK;
  return 0;
}

int ioUnit_PutDelete(PutRequestItem* item, int* code) {
  // A unit whose channels the background thread is still creating cannot be deleted.
  if (ioUnit_CreateRunning.load() && ioUnit_CreateUnit.load() == item->Index) {
    *code = PB_RESULT_ACCESS;
    return -1;
  }
  ResourceType_ExecDelete(&IOUnit_Type, item, code, PBResourceUtil_LangStringsHook);
  if (*code == PB_RESULT_OK) {
    OpMenu_ManualOverride_SetDirty();
    OpMenu_IOChannelListSetDirty(2);
  }
  return *code;
}

int ioUnit_PutCmd(PutRequestItem* item, int* code) {
  const PutValue* v = item ? item->Values : nullptr;
  if (!v || v->ColumnId != IOUNIT_COL_CMD) {
    *code = 10;
    return -1;
  }
  IOUnitRecord* u = IOUnit_Get(item->Index);
  if (!u) {
    *code = PB_RESULT_INDEX;
    return -1;
  }
  const char* text = v->Value.Text ? v->Value.Text : "";
  // Commands compare as whole words: strncmp stops at the terminator, so "RUNX" matches nothing.
  // RUN and STOP switch the unit (code 0 or 1). CLEARSTATS resets the device counters of types 1,
  // 2, 3 and 10. ISDELETABLE gives 0 or 25, and anything else gives 10.
  if (strncmp(text, "RUN", 20) == 0 || strncmp(text, "STOP", 20) == 0) {
    *code = IOUnit_SetActive(item->Index, strncmp(text, "RUN", 20) == 0) == 1 ? 0 : 1;
  } else if (strncmp(text, "CLEARSTATS", 20) == 0) {
    bool gfbi = u->Type == 1 || u->Type == 2 || u->Type == 3 || u->Type == 10;
    *code = gfbi && u->GFBIDev && GFBI_Motor_DevResetStatus(u->GFBIMotor, u->GFBIDev) > 0 ? 0 : 1;
  } else if (strncmp(text, "ISDELETABLE", 20) == 0) {
    *code = IOChannel_UnitChannelsUnconnected(item->Index) ? 0 : 25;
  } else {
    *code = 10;
  }
  return *code == 0 ? 0 : -1;
}

int ioUnit_PutRestore(PutRequestItem* item, int* code) {
  if (!item || !item->Values) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  const int slot = item->Index;
  // fresh means the slot was empty, so a failure deletes what was made here. An existing unit,
  // such as the base unit, is kept.
  const bool fresh = IOUnit_IndexStatus(slot) == 1;
  IOUnitRecord* u = ioUnit_GetOrCreate(slot);
  if (!u) {
    *code = PB_RESULT_CREATE;
    item->Index = 0;
    return -1;
  }
  // The list count comes from the restored TelegramTimeouts; without that value the unit keeps its
  // count.
  if (const PutValue* t = ResourceType_FindValue(item, IOUNIT_COL_TELEGRAMTIMEOUTS)) u->NoOfTelegrams = t->Count;
  if (u->NoOfTelegrams > 0) {
    // Both lists are made anew as zeros of that count, so IOUnit_Write's length check accepts the
    // restored values.
    ioUnit_FreeArrays(u);
    u->TelegramTimeouts = static_cast<int32_t*>(calloc(static_cast<size_t>(u->NoOfTelegrams), sizeof(int32_t)));
    u->MsgTimeouts = static_cast<int32_t*>(calloc(static_cast<size_t>(u->NoOfTelegrams), sizeof(int32_t)));
    if (!u->TelegramTimeouts || !u->MsgTimeouts) {
      if (fresh) ioUnit_Delete(slot);
      *code = 12;
      return -1;
    }
    // Without restored MsgTimeouts a zero list is added, so the row holds the pair at one length.
    // Its zero first entry later makes ioUnit_AttachFieldBus take the device's values.
    if (!ResourceType_FindValue(item, IOUNIT_COL_MSGTIMEOUTS)) {
      PutArrayArg zeros{u->MsgTimeouts, u->NoOfTelegrams};
      PBReqPutParser_AddValueToRequest(item, IOUNIT_COL_MSGTIMEOUTS, PB_ALLOC_POOL, &zeros);
    }
  }
  // Columns the backup lacks take their defaults before the row is written.
  PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL);
  if (PBResourceUtil_WriteItem(IOUNIT_TABLE, item, PBResourceUtil_LangStringsHook) != PB_RESULT_OK) {
    if (fresh) ioUnit_Delete(slot);
    *code = PB_RESULT_FAILED;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) IOUnit_Write(slot, v);
  OpMenu_IOChannelListSetDirty(2);
  *code = PB_RESULT_OK;
  return 0;
}

// ---- IO channels of a new unit -----------------------------------------------------------------

void ioUnit_CreateStatusChannel(int slot, int heap) {
  // The labels name the channel's values 0 to 3. Without a format the channel gets no labels.
  ShowResDefFormat* format = ShowResDef_CreateFormat();
  if (format) {
    ShowResDef_StartFormatList(format);
    static const char* const texts[] = {"_OK", "_TRYING", "_FAILED", "_DISABLED"};
    for (int k = 0; k < 4; k++) ShowResDef_AddFormatListItem(format, texts[k], k);
  }
  // Direction 1 is IOCHANNEL_INPUT. On any unit but a forecast unit, the connection
  // IOUNIT_STATUS_CONNECTION makes IOUnit_ReadValue answer with AlarmStatus.
  int channel = IOChannel_New("IOUNIT_STATUS", slot, IOUNIT_STATUS_CONNECTION, 1, nullptr, nullptr, heap, nullptr,
                              format);
  if (format) ShowResDef_FreeFormat(format);
  if (channel < 0) {
    TVLOG_ERROR("Could not create IOChannel!\n");
    return;
  }
  // The channel's name comes from translation data; without it, no name is set.
  StringRes* name = StringRes_ReadTranslationData("IOUNIT_STATUS_IOCHANNEL_NAME");
  if (name) {
    IOChannel_SetName(channel, name);
    StringRes_Free(name);
  }
}

// The board's outputs first, then its inputs, named from the board's IO definition; every unit
// then gets its status channel.
void ioUnit_CreateChannels(int slot, IOUnitRecord* u, int heap) {
  if (u->Type == IOUNIT_TYPE_BASE) {
    for (int dir = 0; dir <= 1; dir++) {
      // dir 0 is IOCHANNEL_OUTPUT and dir 1 is IOCHANNEL_INPUT. Each channel's connection is its
      // index on the board, which IOUnit_ReadValue and IOUnit_WriteValue pass to Measure.
      const int count = dir == 0 ? VandoBaseMeasure_GetOutputCount() : VandoBaseMeasure_GetInputCount();
      for (int c = 0; c < count; c++) {
        const StringRes* name = dir == 0 ? VandoBaseMeasure_GetOutputName(c) : VandoBaseMeasure_GetInputName(c);
        const ShowResDefFormat* format =
            dir == 0 ? VandoBaseMeasure_GetOutputShowRes(c) : VandoBaseMeasure_GetInputShowRes(c);
        const char* identifier = name ? StringRes_GetString(name, nullptr) : nullptr;
        int channel = IOChannel_New(identifier, slot, c, dir, nullptr, nullptr, heap, nullptr, format);
        if (channel < 0) {
          TVLOG_ERROR("Could not create IOChannel!\n");
          // A channel that fails is skipped, and the rest are still made.
          continue;
        }
        if (name) IOChannel_SetName(channel, name);
      }
    }
    // The counts kept are the board's, not the number of channels made.
    u->OutputCount = VandoBaseMeasure_GetOutputCount();
    u->InputCount = VandoBaseMeasure_GetInputCount();
  }
  // Field-bus devices and expansion modules bring their channels from their attached device,
  // which cannot be attached before their engines exist.
  ioUnit_CreateStatusChannel(slot, heap);
}

}  // namespace

// ---- descriptor --------------------------------------------------------------------------------

namespace {
// Column table of the IOUNIT resource. PBReqPutParser_AddDefaultValues fills absent values from
// the defaults: Type 1 (the type ioUnit_PutNew starts from), Baudrate 3800, AccessLevel 50; most
// other columns default to 0 or empty.
const ColumnDef ioUnit_Columns[] = {
    PB_Column(IOUNIT_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("IOUnit"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_ROWNR, "RowNr", PB_VK_INT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_BACKGROUNDCREATE, "BackgroundCreate", PB_VK_INT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_BACKGROUNDSTATUS, "BackgroundStatus", PB_VK_INT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_BACKGROUNDRESULT, "BackgroundResult", PB_VK_INT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("IOUnit"), 0, nullptr,
              ioUnit_ParseName),
    PB_Column(IOUNIT_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT,
              nullptr, ioUnit_ParseName),
    PB_Column(IOUNIT_COL_MOTOR, "Motor", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_ERRORSTATE, "ErrorState", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(IOUNIT_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_DEFINDEX, "DefIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_BAUDRATE, "Baudrate", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(3800),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_BITS, "Bits", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(8), PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_STOPBITS, "Stopbits", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_PARITY, "Parity", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_TRANSMITTED, "Transmitted", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_RECEIVED, "Received", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_TIMESTAMP, "Timestamp", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_NOTSENT, "NotSent", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_NOTRECEIVED, "NotReceived", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_BADSEGMENT, "BadSegment", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_BADSEGMENTTIME, "BadSegmentTime", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_ALARMSTATUS, "AlarmStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_TIMEOUT, "Timeout", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_BADCRC, "BadCRC", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_BADFORMAT, "BadFormat", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_UNDEFINEDERRORS, "UndefinedErrors", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_ERRORS, "Errors", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_RECEIVEOK, "ReceiveOk", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_DECSN, "DecSN", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_HEXSN, "HexSN", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_CSN, "CSN", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_DEVTYPE, "DevType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_PERMANENTSN, "PermanentSN", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_PERMANENTCSN, "PermanentCSN", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_PERMANENTTYPE, "PermanentType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_PROTOCOLADDRESS, "ProtocolAddress", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_PROTOCOLTIMEOUT, "ProtocolTimeout", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_NOOFTELEGRAMS, "NoOfTelegrams", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_TELEGRAMTIMEOUTS, "TelegramTimeouts", PB_VK_INTARRAY, PB_FK_EQUAL, PB_STORE_BOTH,
              PB_DefaultPtr(nullptr),
              PB_COLFLAG_BACKUP_B, nullptr, ioUnit_ParseArray),
    PB_Column(IOUNIT_COL_TELEGRAMSTATS, "TelegramStats", PB_VK_INTARRAY, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultPtr(nullptr),
              PB_COLFLAG_BACKUP_B),
    PB_Column(IOUNIT_COL_MSGTIMEOUTS, "MsgTimeouts", PB_VK_INTARRAY, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(nullptr),
              PB_COLFLAG_BACKUP_B, nullptr, ioUnit_ParseArray),
    PB_Column(IOUNIT_COL_CHRGAPTIMEOUT, "ChrGapTimeout", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_PREMSGDELAY, "PreMsgDelay", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_VERBOSEBUFFER, "VerboseBuffer", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_VERBOSEBUFFERSETTINGS, "VerboseBufferSettings", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(IOUNIT_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(IOUNIT_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// Deleting a share resource deletes, through IOUnit_DeleteForShare, the share-type units that name
// it.
const ResourceDependant ioUnit_Dependants[] = {
    {RES_REF_SHARE, IOUnit_DeleteForShare, nullptr},
    {0, nullptr, nullptr},
};
}  // namespace

// The descriptor IOUnit_Init registers with ParBank_RegisterResourceType. The slot callbacks,
// value and print hooks, schema steps, access rules, references, request handlers and the periodic
// write-back reach the code above through it.
const ResourceTypeDesc IOUnit_Type = {
    .Keyword = "IOUNIT",
    .Columns = ioUnit_Columns,
    .Capacity = IOUNIT_MAX,
    .StructId = IOUNIT_STRUCT_ID,
    .Slots = {.Get = ioUnit_SlotGet, .Alloc = ioUnit_SlotAlloc, .Free = ioUnit_SlotFree, .Apply = ioUnit_SlotApply,
              .Load = ioUnit_LoadField},
    .GetValue = ioUnit_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<ioUnit_Print>,
    .PrintFlat = ResourceType_PrintFlatBy<ioUnit_Print>,
    .Updates = ioUnit_Updates,
    .BackupData = ioUnit_BackupData,
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::Row, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = IOUNIT_COL_ACCESSLEVEL,
    .ExtraAccess = ioUnit_ExtraAccess,
    .Ref = {.RefType = RES_REF_IOUNIT, .TypeName = "IOUnit", .GetParent = IOUnit_GetParent,
            .BelongsTo = IOUnit_BelongsToApplication, .Dependants = ioUnit_Dependants,
            .CascadeOrder = RES_CASCADE_IOUNIT},
    .LangOwner = LANGRES_IOUNIT,
    .MarkDelete = ResourceType_MarkDeleteBy<IOUnit_Get>,
    .AfterLoad = ioUnit_PostInit,
    .AcceptIndex = ioUnit_AcceptIndex,
    .PutEdit = ioUnit_PutEdit,
    .PutVerify = ioUnit_PutVerify,
    .PutNew = ioUnit_PutNew,
    .PutDelete = ioUnit_PutDelete,
    .PutCmd = ioUnit_PutCmd,
    .PutRestore = ioUnit_PutRestore,
    .Own = {.IndexStatus = IOUnit_IndexStatus, .GetInfo = ioUnit_Info, .EraseAll = ioUnit_EraseAll},
    .ChangeLog = {.TypeName = "IOUnit"},
    .WriteBack = {.Run = IOUnit_UpdateValuesToDb, .Offset = 17, .Period = 30, .Share = 10, .Order = 8},
};
RESOURCE_TYPE_TIMED(IOUnit_Type);

int IOUnit_Init() {
  // Units left from an earlier start are detached and freed before the table is cleared and the
  // type is registered again.
  for (int i = 1; i <= IOUNIT_MAX; i++) ioUnit_Delete(i);
  for (int i = 0; i <= IOUNIT_MAX; i++) ioUnit_Table[i] = nullptr;
  ioUnit_ResType = ParBank_RegisterResourceType(&IOUnit_Type);
  return ioUnit_ResType;
}

// ---- accessors ---------------------------------------------------------------------------------

void IOUnit_Shutdown() {
  // Finalized before the database closes. A later IOUnit_UpdateValuesToDb then finds no statement
  // and writes nothing.
  if (ioUnit_UpdateStmt) sqlite3_finalize(ioUnit_UpdateStmt);
  ioUnit_UpdateStmt = nullptr;
}

IOUnitRecord** IOUnit_GetTable() { return ioUnit_Table; }

int IOUnit_IndexStatus(int i) { return ResourceSlot_Status(ioUnit_Table, i, IOUNIT_STRUCT_ID); }

IOUnitRecord* IOUnit_Get(int i) { return IOUnit_IndexStatus(i) == 0 ? ioUnit_Table[i] : nullptr; }

int IOUnit_GetType(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u ? u->Type : -1;
}
int IOUnit_GetDefIndex(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u ? u->DefIndex : 0;
}
void* IOUnit_GetGFBIMotor(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u ? u->GFBIMotor : nullptr;
}
void* IOUnit_GetGFBIDevHandle(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u ? u->GFBIDev : nullptr;
}
void* IOUnit_GetZEBCOMMotor(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u ? u->ZEBCOMMotor : nullptr;
}
void* IOUnit_GetZEBCOMDevHandle(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u ? u->ZEBCOMDev : nullptr;
}
int IOUnit_GetAlarmStatus(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u ? u->AlarmStatus : -1;
}
// A missing unit reads as 2, the alarm the status pass gives a failed unit; IOUnit_GetAlarmStatus
// gives -1 instead.
int IOUnit_GetCommStatus(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u ? u->AlarmStatus : 2;
}
const char* IOUnit_GetIdentifier(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u ? u->Identifier : nullptr;
}
// The base-board unit never counts as external.
int IOUnit_IsActiveExternal(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u && u->Type != IOUNIT_TYPE_BASE && u->Active != 0 ? 1 : 0;
}
int IOUnit_IsBaseUnit(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  return u && u->Type == IOUNIT_TYPE_BASE ? 1 : 0;
}
// Only units with Active exactly 1 can communicate. Base, NOBUS5 and share units count as
// communicating while active. A field-bus unit counts while its device's status code 9 (which the
// status pass copies to ReceiveOk) is positive, and an expansion unit while status 22 (its
// AlarmStatus) is 0. Any other type, the user Modbus type included, never counts.
int IOUnit_IsCommunicating(int i) {
  IOUnitRecord* u = IOUnit_Get(i);
  if (!u || u->Active != 1) return 0;
  switch (u->Type) {
    case IOUNIT_TYPE_BASE:
    case IOUNIT_TYPE_NOBUS5:
    case IOUNIT_TYPE_SHARE: return 1;
    case IOUNIT_TYPE_GFBI1:
    case IOUNIT_TYPE_GFBI2:
    case IOUNIT_TYPE_MODBUSTCP:
    case IOUNIT_TYPE_GFBI10: return u->GFBIDev && GFBI_Motor_GetDevStatus(u->GFBIMotor, u->GFBIDev, 9) > 0 ? 1 : 0;
    case IOUNIT_TYPE_ZEBCOM: return u->ZEBCOMDev && ZEBCOM_Motor_GetDevStatus(u->ZEBCOMMotor, u->ZEBCOMDev, 22) == 0;
    default: return 0;
  }
}
int IOUnit_FindByIdentifier(const char* text) {
  if (!text) return -1;
  for (int i = 1; i <= IOUNIT_MAX; i++)
    if (IOUnitRecord* u = IOUnit_Get(i); u && strcmp(u->Identifier, text) == 0) return i;
  return -1;
}
int IOUnit_FindByMotor(int motor) {
  // Motor numbers outside 1..100 find nothing. Otherwise the first unit on the motor is returned.
  if (motor < 1 || motor > 100) return -1;
  for (int i = 1; i <= IOUNIT_MAX; i++)
    if (IOUnitRecord* u = IOUnit_Get(i); u && u->Motor == motor) return i;
  return -1;
}
// list must have room for every match, up to IOUNIT_MAX. Only active units with this DefIndex and
// a Type in lowType..highType count; onlyCommunicating also requires IOUnit_IsCommunicating. A
// null list yields 0.
int IOUnit_FindByDevType(int defIndex, int onlyCommunicating, int* list, int lowType, int highType) {
  int n = 0;
  for (int i = 1; i <= IOUNIT_MAX && list; i++) {
    IOUnitRecord* u = IOUnit_Get(i);
    if (!u || u->Active != 1 || u->DefIndex != defIndex || u->Type < lowType || u->Type > highType) continue;
    if (onlyCommunicating && IOUnit_IsCommunicating(i) != 1) continue;
    list[n++] = i;
  }
  return n;
}
// Every valid unit has application 1 as its parent.
int IOUnit_GetParent(const ResourceRef* ref, ResourceRef* parent) {
  if (!ref || !parent || IOUnit_IndexStatus(ref->Index) != 0) return -1;
  parent->Type = RES_REF_APPLICATION;
  parent->Index = 1;
  parent->Identifier = Application_GetIdentifier(1);
  return 0;
}
// Matches IOUnit_GetParent: a valid unit belongs to application 1 only.
int IOUnit_BelongsToApplication(int index, int appIndex) { return IOUnit_IndexStatus(index) == 0 && appIndex == 1; }
int IOUnit_PrintName(int i, char* out, size_t room) {
  IOUnitRecord* u = IOUnit_Get(i);
  if (!u || !out) return 0;
  return LangRes_PrintJsonString(LANGRES_IOUNIT, 0, i, PBAccess_GetLanguage(), u->Identifier, out, room, nullptr);
}
// Returns the length of the text printed, or 0 for a missing unit or buffer.
int IOUnit_GetNameText(int i, const char* language, const char* fallback, char* out, size_t room) {
  IOUnitRecord* u = IOUnit_Get(i);
  if (!u || !out || room == 0) return 0;
  *out = '\0';
  LangRes_PrintPlainString(LANGRES_IOUNIT, 0, i, language, fallback ? fallback : "", out, room, nullptr);
  return static_cast<int>(strlen(out));
}

// ---- values by unit type -----------------------------------------------------------------------

int IOUnit_ReadValue(int unit, int c, double* out) {
  // Returns 1 with *out set on success, 0 otherwise. The status connection answers with
  // AlarmStatus even for an inactive unit, except on forecast units, whose connections all go to
  // the forecast.
  IOUnitRecord* u = IOUnit_Get(unit);
  if (!u || !out) return 0;
  if (c == IOUNIT_STATUS_CONNECTION && u->Type != IOUNIT_TYPE_FORECAST) {
    *out = u->AlarmStatus;
    return 1;
  }
  // An inactive unit gives 0 without touching *out.
  if (u->Active == 0) return 0;
  switch (u->Type) {
    case IOUNIT_TYPE_BASE: return Measure_GetInputValue(c, out) == 1 ? 1 : 0;
    case IOUNIT_TYPE_GFBI1:
    case IOUNIT_TYPE_GFBI2:
    case IOUNIT_TYPE_MODBUSTCP:
    case IOUNIT_TYPE_GFBI10: return GFBI_Motor_GetDevPublicVal(u->GFBIMotor, u->GFBIDev, c, out) == 1 ? 1 : 0;
    case IOUNIT_TYPE_ZEBCOM: return ZEBCOM_Motor_GetDevPublicVal(u->ZEBCOMMotor, u->ZEBCOMDev, c, out) == 1 ? 1 : 0;
    // Share units deliver no values here.
    case IOUNIT_TYPE_SHARE: return 0;
    case IOUNIT_TYPE_MODBUS: return ModbusRegDef_GetValue(c, out) == 1 ? 1 : 0;
    case IOUNIT_TYPE_FORECAST: return SMHIForecast_GetIOValue(c, out) == 1 ? 1 : 0;
    // Any other type reads as 0 and succeeds.
    default: *out = 0.0; return 1;
  }
}

int IOUnit_WriteValue(int unit, int c, double x) {
  IOUnitRecord* u = IOUnit_Get(unit);
  // A missing or inactive unit gives 0. Any type not listed below returns 1 without writing
  // anything.
  if (!u || u->Active == 0) return 0;
  switch (u->Type) {
    case IOUNIT_TYPE_BASE: return Measure_SetOutputValue(c, x) == 1 ? 1 : 0;
    case IOUNIT_TYPE_GFBI1:
    case IOUNIT_TYPE_GFBI2:
    case IOUNIT_TYPE_MODBUSTCP: return GFBI_Motor_SetDevParamVal(u->GFBIMotor, u->GFBIDev, c, x) == 1 ? 1 : 0;
    case IOUNIT_TYPE_ZEBCOM: return ZEBCOM_Motor_SetDevParamVal(u->ZEBCOMMotor, u->ZEBCOMDev, c, x) == 1 ? 1 : 0;
    case IOUNIT_TYPE_MODBUS: return ModbusRegDef_SetValue(c, x) == 1 ? 1 : 0;
    case IOUNIT_TYPE_FORECAST: return SMHIForecast_SetIOValue(c, x) == 1 ? 1 : 0;
    default: return 1;
  }
}

int IOUnit_GetDevValue(int unit, int c, int kind, double* out) {
  IOUnitRecord* u = IOUnit_Get(unit);
  // Reads the device value of the parameter, public or private kind, and zeroes *out on any
  // failure. The status connection gives AlarmStatus even when the unit is inactive.
  if (!out) return 0;
  if (!u) {
    *out = 0.0;
    return 0;
  }
  if (c == IOUNIT_STATUS_CONNECTION) {
    *out = u->AlarmStatus;
    return 1;
  }
  if (u->Active == 0) {
    *out = 0.0;
    return 0;
  }
  auto result = [&](int r) {
    if (r == 1) return 1;
    *out = 0.0;
    return 0;
  };
  switch (u->Type) {
    case IOUNIT_TYPE_BASE: *out = 0.0; return 1;
    case IOUNIT_TYPE_GFBI1:
    case IOUNIT_TYPE_GFBI2:
    case IOUNIT_TYPE_MODBUSTCP:
    case IOUNIT_TYPE_GFBI10:
      if (kind == Object_GetParameterKind()) return result(GFBI_Motor_GetDevParamVal(u->GFBIMotor, u->GFBIDev, c, out));
      if (kind == Object_GetPublicKind()) return result(GFBI_Motor_GetDevPublicVal(u->GFBIMotor, u->GFBIDev, c, out));
      if (kind == Object_GetPrivateKind()) return result(GFBI_Motor_GetDevPrivateVal(u->GFBIMotor, u->GFBIDev, c, out));
      // A kind matching none of the three gives 1 with *out left as it was.
      return 1;
    case IOUNIT_TYPE_ZEBCOM:
      if (kind == Object_GetParameterKind())
        return result(ZEBCOM_Motor_GetDevParamVal(u->ZEBCOMMotor, u->ZEBCOMDev, c, out));
      if (kind == Object_GetPublicKind())
        return result(ZEBCOM_Motor_GetDevPublicVal(u->ZEBCOMMotor, u->ZEBCOMDev, c, out));
      // Expansion devices have no private values here, so that kind fails.
      if (kind == Object_GetPrivateKind()) return result(0);
      return 1;
    default: *out = 0.0; return 1;
  }
}

int IOUnit_SetDevValue(int unit, int c, int kind, double x) {
  IOUnitRecord* u = IOUnit_Get(unit);
  // The status connection cannot be written. Only parameter values are written; other kinds return
  // 1 unwritten, as do types without a bus device.
  if (!u || c == IOUNIT_STATUS_CONNECTION || u->Active == 0) return 0;
  if (kind != Object_GetParameterKind()) return 1;
  switch (u->Type) {
    case IOUNIT_TYPE_GFBI1:
    case IOUNIT_TYPE_GFBI2:
    case IOUNIT_TYPE_MODBUSTCP:
    case IOUNIT_TYPE_GFBI10: return GFBI_Motor_SetDevParamVal(u->GFBIMotor, u->GFBIDev, c, x) == 1 ? 1 : 0;
    case IOUNIT_TYPE_ZEBCOM: return ZEBCOM_Motor_SetDevParamVal(u->ZEBCOMMotor, u->ZEBCOMDev, c, x) == 1 ? 1 : 0;
    default: return 1;
  }
}

// The PRIVATE values of a unit's bus device, which scripts read and write for the member of a
// group; none for a unit without such a device.
double* IOUnit_GetDevPrivateValues(int unit) {
  IOUnitRecord* u = IOUnit_Get(unit);
  if (!u) return nullptr;
  switch (u->Type) {
    case IOUNIT_TYPE_GFBI1:
    case IOUNIT_TYPE_GFBI2:
    case IOUNIT_TYPE_MODBUSTCP: return u->GFBIDev ? static_cast<GFBI_Device*>(u->GFBIDev)->Privates : nullptr;
    case IOUNIT_TYPE_ZEBCOM: return u->ZEBCOMDev ? static_cast<ZEBCOM_Device*>(u->ZEBCOMDev)->Privates : nullptr;
    default: return nullptr;
  }
}

// ---- status pass and write-back ----------------------------------------------------------------

namespace {
// Settings changed since the last pass go down to the field-bus device, each once.
void ioUnit_PushToDevice(IOUnitRecord* u) {
  void* m = u->GFBIMotor;
  void* d = u->GFBIDev;
  // once reads and clears a flag, so each setting is sent in one pass only, even when the send
  // fails.
  auto once = [](int32_t& flag) {
    bool set = flag != 0;
    flag = 0;
    return set;
  };
  if (once(u->PushBaudrate)) GFBI_Motor_SetDevBaudrate(d, u->Baudrate);
  if (once(u->PushBits)) GFBI_Motor_SetDevBits(d, u->Bits);
  if (once(u->PushStopbits)) GFBI_Motor_SetDevStopbits(d, u->Stopbits);
  if (once(u->PushParity)) GFBI_Motor_SetDevParity(d, u->Parity);
  // TelegramTimeouts go under telegram value code 11, the code ioUnit_AttachFieldBus reads them
  // from. MsgTimeouts go under 13, and the gap and delay under 14 and 15 for telegram 0.
  if (once(u->PushTelegramTimeouts) && u->TelegramTimeouts)
    for (int t = 0; t < u->NoOfTelegrams; t++) GFBI_Motor_SetDevTelegramValue(m, d, t, 11, u->TelegramTimeouts[t]);
  if (once(u->PushMsgTimeouts) && u->MsgTimeouts)
    for (int t = 0; t < u->NoOfTelegrams; t++) GFBI_Motor_SetDevTelegramValue(m, d, t, 13, u->MsgTimeouts[t]);
  if (once(u->PushChrGapTimeout)) GFBI_Motor_SetDevTelegramValue(m, d, 0, 14, u->ChrGapTimeout);
  if (once(u->PushPreMsgDelay)) GFBI_Motor_SetDevTelegramValue(m, d, 0, 15, u->PreMsgDelay);
}

// The engine's counters and states of telegram t, each only when the engine has a value for it.
void ioUnit_CopyTelegramStats(IOUnitRecord* u, int t) {
  TelegramStatsRecord& s = u->TelegramStats[t];
  // Name keeps the engine's pointer. ioUnit_PrintTelegramStats asks the device again instead of
  // using it.
  s.Name = GFBI_Motor_GetDevTelegramName(u->GFBIMotor, u->GFBIDev, t);
  // In the order of the engine's telegram codes 0 to 10.
  uint32_t* fields[] = {&s.Transmitted, &s.Received, &s.NotSent, &s.Timestamp, &s.Errors, &s.Timeout,
                        &s.BadCRC,      &s.BadFormat, &s.UndefinedError, &s.Status, &s.State};
  for (int code = 0; code < 11; code++)
    if (const int32_t* v = GFBI_Motor_GetDevTelegramStatus(u->GFBIMotor, u->GFBIDev, t, code))
      *fields[code] = static_cast<uint32_t>(*v);
}
}  // namespace

int IOUnit_UpdateStatusAll() {
  // Returns 0 when no active expansion unit sits on an active motor, 2 when one of those failed,
  // and 1 otherwise. Only expansion units count toward this result.
  bool present = false, failed = false;
  for (int i = 1; i <= IOUNIT_MAX; i++) {
    IOUnitRecord* u = IOUnit_Get(i);
    if (!u) continue;
    // reset clears the counters and the telegram count and sets the given alarm and ReceiveOk.
    auto reset = [&](int alarm, int receiveOk) {
      u->Transmitted = u->Received = u->Timestamp = u->NotSent = u->NotReceived = 0;
      u->AlarmStatus = alarm;
      u->Timeout = u->BadCRC = u->BadFormat = u->UndefinedErrors = 0;
      u->ReceiveOk = receiveOk;
      u->NoOfTelegrams = 0;
    };
    // A unit marked failed at attach reads as alarm 2 with nothing received, whatever its type.
    if (u->ErrorState == 1) {
      reset(2, 0);
      continue;
    }
    switch (u->Type) {
      case IOUNIT_TYPE_BASE:
      // The board and NOBUS5 units always read as healthy: alarm 0, ReceiveOk 1.
      case IOUNIT_TYPE_NOBUS5: reset(0, 1); break;
      case IOUNIT_TYPE_GFBI1:
      case IOUNIT_TYPE_GFBI2:
      case IOUNIT_TYPE_MODBUSTCP:
      case IOUNIT_TYPE_MODBUS:
      case IOUNIT_TYPE_GFBI10: {
        // Settings go down before the counters are read, and only to an attached device.
        if (!u->GFBIDev) break;
        ioUnit_PushToDevice(u);
        int32_t* fields[] = {&u->Transmitted, &u->Received, &u->Timestamp, &u->NotSent, &u->AlarmStatus,
                             &u->Timeout, &u->BadCRC, &u->BadFormat, &u->UndefinedErrors, &u->ReceiveOk};
        // Status codes 0 to 9 fill the fields in this order: code 4 is AlarmStatus and code 9 is
        // ReceiveOk.
        for (int code = 0; code < 10; code++) *fields[code] = GFBI_Motor_GetDevStatus(u->GFBIMotor, u->GFBIDev, code);
        for (int t = 0; u->TelegramStats && t < u->NoOfTelegrams; t++) ioUnit_CopyTelegramStats(u, t);
        break;
      }
      case IOUNIT_TYPE_ZEBCOM: {
        if (!u->ZEBCOMDev) break;
        auto st = [&](int code) { return ZEBCOM_Motor_GetDevStatus(u->ZEBCOMMotor, u->ZEBCOMDev, code); };
        // The serial number and short address follow what the bus reports; a changed serial also
        // rewrites HexSN.
        int serial = st(1);
        u->CSN = st(2);
        u->Transmitted = st(13);
        u->Received = st(15);
        u->Timestamp = st(17);
        // NotSent is a flag here: 1 while nothing has been transmitted.
        u->NotSent = u->Transmitted == 0 ? 1 : 0;
        u->NotReceived = st(16);
        u->BadSegment = st(20);
        u->BadSegmentTime = st(21);
        u->AlarmStatus = st(22);
        u->Timeout = 0;
        u->BadCRC = st(18);
        u->BadFormat = st(19);
        u->UndefinedErrors = st(24);
        u->Errors = st(23);
        u->ReceiveOk = st(25);
        u->NoOfTelegrams = st(26);
        if (serial != u->DecSN) {
          u->DecSN = serial;
          ioUnit_SetHex(u);
        }
        if (u->Active) {
          // An active unit counts as failed with alarm 2 or more, or with alarm 0 or 1 and no
          // timestamp; alarm 3 never fails. Example: alarm 1 with timestamp 0 fails; alarm 1 with
          // timestamp 500 does not.
          if (u->AlarmStatus != 3 && (u->AlarmStatus > 1 || u->Timestamp == 0)) failed = true;
          if (ComMotor_IsActive(u->Motor)) present = true;
        }
        break;
      }
      default: break;
    }
  }
  if (!present) return 0;
  return failed ? 2 : 1;
}

int IOUnit_UpdateValuesToDb(int budgetMs) {
  // A negative budget writes nothing. A budget of 0 visits one slot, since the time is checked
  // after each slot.
  if (budgetMs < 0) {
    TVLOG_WARN("time to run is to small, MillisToRun=%lld ms.", static_cast<long long>(budgetMs));
    return 0;
  }
  // Counting first skips the transaction when nothing is flagged, and lets the loop stop once
  // every flagged unit has been handled.
  int pending = 0;
  for (int i = 1; i <= IOUNIT_MAX; i++)
    if (IOUnitRecord* u = IOUnit_Get(i); u && u->WriteBackFlags) pending++;
  if (!pending) return 0;
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  // Without the database, the statement or the transaction, nothing is written and the flags stay
  // for the next run.
  if (!db || !ioUnit_UpdateStmt || DBInterf_Exec(db, "BEGIN TRANSACTION") != SQLITE_OK) return 0;
  const auto start = std::chrono::steady_clock::now();
  int written = 0, errors = 0;
  for (int visited = 0; visited < IOUNIT_MAX; visited++) {
    IOUnitRecord* u = IOUnit_Get(ioUnit_ResumeSlot);
    if (u && u->WriteBackFlags) {
      sqlite3_reset(ioUnit_UpdateStmt);
      // The MsgTimeouts list is packed little-endian, 4 bytes per entry, the layout
      // ioUnit_LoadArray reads back: 1000 becomes E8 03 00 00.
      std::string blob(static_cast<size_t>(4 * u->NoOfTelegrams), '\0');
      for (int t = 0; t < u->NoOfTelegrams && u->MsgTimeouts; t++)
        for (int b = 0; b < 4; b++) blob[4 * t + b] = static_cast<char>(static_cast<uint32_t>(u->MsgTimeouts[t]) >> (8 * b));
      sqlite3_bind_blob(ioUnit_UpdateStmt, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(ioUnit_UpdateStmt, 2, u->ChrGapTimeout);
      sqlite3_bind_int(ioUnit_UpdateStmt, 3, u->PreMsgDelay);
      sqlite3_bind_int(ioUnit_UpdateStmt, 4, ioUnit_ResumeSlot);
      // A failed update keeps the flags and adds IOUNIT_WB_RETRY. A second failure drops them and
      // counts an error, so a row is tried twice before its changes are given up.
      if (sqlite3_step(ioUnit_UpdateStmt) == SQLITE_DONE) {
        u->WriteBackFlags = 0;
      } else if (u->WriteBackFlags & IOUNIT_WB_RETRY) {
        u->WriteBackFlags = 0;
        errors++;
      } else {
        u->WriteBackFlags |= IOUNIT_WB_RETRY;
      }
      // written counts attempts, failed ones included, and is returned.
      written++;
    }
    if (written >= pending) break;
    // The slot moves on after each visit and wraps to 0, so the next call starts after the last
    // slot handled.
    if (++ioUnit_ResumeSlot > IOUNIT_MAX - 1) ioUnit_ResumeSlot = 0;
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(budgetMs)) {
      TVLOG_DEBUG("BREAK ON TIME");
      break;
    }
  }
  // All updates of a run commit together; a failed commit is rolled back.
  if (DBInterf_Exec(db, "COMMIT") != SQLITE_OK) {
    DBInterf_Exec(db, "ROLLBACK");
    TVLOG_INFO("Made a ROLLBACK!");
  }
  if (errors) TVLOG_ERROR("Update errors %i!", errors);
  return written;
}

// ---- creation ----------------------------------------------------------------------------------

int IOUnit_New(int type, int defIndex, int motor, int heap, PutRequestItem* item, const char* identifier,
               int background) {
  // The first empty slot (status 1) is taken; a full table gives -1.
  int slot = 0;
  for (int i = 1; i <= IOUNIT_MAX && !slot; i++)
    if (IOUnit_IndexStatus(i) == 1) slot = i;
  if (!slot) return -1;
  IOUnitRecord* u = ioUnit_GetOrCreate(slot);
  if (!u) return -1;
  PutRequestItem* own = nullptr;
  // fail undoes everything: it detaches and frees the unit and frees a request made here. For a
  // background creation it also resets the globals, with result -1.
  auto fail = [&]() {
    ioUnit_Delete(slot);
    if (own) PBReqPutParser_FreeRequest(own, heap);
    if (background) {
      ioUnit_CreateUnit = 0;
      ioUnit_BackgroundResult = -1;
      ioUnit_BackgroundStatus = 0;
      ioUnit_Handover = 0;
    }
    return -1;
  };
  if (identifier && *identifier) {
    snprintf(u->Identifier, sizeof u->Identifier, "%s", identifier);
  } else {
    // Without an identifier, a unique one is made. Slot 4 gives "IOUnit4", then "IOUnit4_0",
    // "IOUnit4_1" and so on; after 1000 taken names, creation fails.
    char candidate[64];
    snprintf(candidate, sizeof candidate, "%s%i", "IOUnit", slot);
    for (int j = 0; IOUnit_FindByIdentifier(candidate) > 0; j++) {
      if (j >= 1000) return fail();
      snprintf(candidate, sizeof candidate, "%s%i_%i", "IOUnit", slot, j);
    }
    snprintf(u->Identifier, sizeof u->Identifier, "%.32s", candidate);
  }
  u->Motor = motor;
  // A caller without a request gets one made here, so the row is written the same way.
  if (!item) {
    own = PBReqPutParser_NewRequest(IOUnit_Type.Columns, slot, PB_VERB_NEW, heap);
    if (!own) return fail();
    ResourceType_SetItemCallbacks(&IOUnit_Type, own);
    item = own;
  }
  item->Index = slot;
  item->LangOwnerType = LANGRES_IOUNIT;
  // The record's identifier is written to the row unless the request names one.
  if (!ResourceType_HasValue(item, IOUNIT_COL_IDENTIFIER))
    PBReqPutParser_AddValueToRequest(item, IOUNIT_COL_IDENTIFIER, heap, u->Identifier);
  u->Type = type;
  u->DefIndex = defIndex;
  // Attaches per type; a failed attach fails the whole creation. Base and forecast units start
  // active. An expansion unit is active only if its module switches on. Field-bus units start off,
  // as ioUnit_AttachFieldBus leaves a fresh unit.
  switch (type) {
    case IOUNIT_TYPE_BASE:
    case IOUNIT_TYPE_FORECAST: u->Active = 1; break;
    case IOUNIT_TYPE_GFBI1:
    case IOUNIT_TYPE_GFBI2:
    case IOUNIT_TYPE_MODBUSTCP:
    case IOUNIT_TYPE_GFBI10: {
      void* motorObject = ComMotor_GetMotor(motor);
      void* definition = DevTypeDef_GetDefHandle(defIndex);
      if (!motorObject || !definition || ioUnit_AttachFieldBus(slot, u, motorObject, definition) != 1) return fail();
      ioUnit_AddAttachedValues(item, u, heap);
      break;
    }
    case IOUNIT_TYPE_ZEBCOM:
      if (ioUnit_ZebPrepareNew(u, item, heap) != 1 || ioUnit_ZebInitIoUnit(u, "IOUnit") != 1) return fail();
      if (ZEBCOM_Motor_SetDevOnOff(u->ZEBCOMMotor, u->ZEBCOMDev, 1) == 1) u->Active = 1;
      break;
    case IOUNIT_TYPE_MODBUS: {
      void* motorObject = ComMotor_GetMotor(motor);
      void* definition = motorObject ? ModbusRegDef_AddDevTypeDef(motorObject) : nullptr;
      if (!definition || ioUnit_AttachFieldBus(slot, u, motorObject, definition, "IOUnit_Modbus") != 1 ||
          ModbusRegDef_ResetTelegramBuffers(u->GFBIDev) != 1)
        return fail();
      ioUnit_AddAttachedValues(item, u, heap);
      break;
    }
    // Types without a device have no telegrams.
    default: u->NoOfTelegrams = 0; break;
  }
  // Defaults fill the remaining columns. Every value, defaults included, is then applied to the
  // record.
  if (PBReqPutParser_AddDefaultValues(item, heap) != 0) return fail();
  for (const PutValue* v = item->Values; v; v = v->Next) IOUnit_Write(slot, v);
  u->Type = type;  // the Type the unit was attached as, whatever the request listed first
  // For a background creation the thread is started before the row is written. ioUnit_Handover
  // covers the time until this call ends.
  if (background) {
    ioUnit_BackgroundStatus = 1;
    ioUnit_CreateUnit = slot;
    ioUnit_Handover = 1;
    if (ioUnit_StartCreateThread(slot) != 0) {
      TVLOG_ERROR("Could not start the create iochannels thread!");
      return fail();
    }
  }
  if (item->Verb == PB_VERB_NEW) {
    // Active comes from the attachment, never from the request.
    const int32_t active = u->Active;
    PBReqPutParser_SetValue(item, IOUNIT_COL_ACTIVE, heap, &active);
  }
  // The row is written only after the attach and any thread start have succeeded; if the write
  // fails, everything is undone.
  if (PBResourceUtil_WriteItem(IOUNIT_TABLE, item, PBResourceUtil_LangStringsHook) != PB_RESULT_OK) return fail();
  // Channels are made only once the row is written.
  ioUnit_CreateChannels(slot, u, heap);
  if (ioUnit_IsFieldBus(type) || type == IOUNIT_TYPE_ZEBCOM) ioUnit_CreateUpgradeCandidate(slot, u);
  if (own) PBReqPutParser_FreeRequest(own, heap);
  // Handover ends here on success; fail ends it on failure.
  ioUnit_Handover = 0;
  return slot;
}

int IOUnit_Write(int slot, const PutValue* v) {
  // Applies one column value to the record. Returns the slot's status code for a bad slot, 1
  // during a system restore, the device's answer for an expansion unit's identity columns, and 0
  // otherwise.
  int status = IOUnit_IndexStatus(slot);
  if (status != 0) return status;
  if (!v) return 0;
  IOUnitRecord* u = ioUnit_Table[slot];
  const int x = v->Value.Int;
  // During a system restore in system mode, only the record changes. Active is taken from the
  // backup, HexSN is ignored because DecSN arrives on its own, and nothing goes to the device.
  const bool restoring = PBAccess_IsSystemMode() && System_IsSystemRestoreRunning();
  // push flags a setting for the next status pass only when its value changes; writing Baudrate
  // 9600 over 9600 leaves it unflagged.
  auto push = [&](int32_t& field, int32_t& flag) {
    if (field != x) flag = 1;
    field = x;
  };
  // copyArray copies a list only when its length equals NoOfTelegrams and the target exists. An
  // empty value is ignored, and equal contents set no flag.
  auto copyArray = [&](int32_t* target, int32_t& flag) {
    if (v->Count == 0) return;
    if (v->Count != u->NoOfTelegrams || !target) {
      TVLOG_ERROR("IOu->NoOfTelegrams != Value->ListLength");
      return;
    }
    const auto* source = static_cast<const int32_t*>(v->Value.Elements);
    if (memcmp(target, source, sizeof(int32_t) * static_cast<size_t>(v->Count)) != 0) {
      memcpy(target, source, sizeof(int32_t) * static_cast<size_t>(v->Count));
      flag = 1;
    }
  };
  switch (v->ColumnId) {
    case IOUNIT_COL_IDENTIFIER: snprintf(u->Identifier, sizeof u->Identifier, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case IOUNIT_COL_ROWNR: u->RowNr = x; break;
    case IOUNIT_COL_MOTOR: u->Motor = x; break;
    case IOUNIT_COL_TYPE: u->Type = x; break;
    case IOUNIT_COL_DEFINDEX: u->DefIndex = x; break;
    case IOUNIT_COL_DECSN:
      u->DecSN = x;
      ioUnit_SetHex(u);
      break;
    case IOUNIT_COL_CSN: u->CSN = x; break;
    case IOUNIT_COL_DEVTYPE: u->DevType = x; break;
    case IOUNIT_COL_PERMANENTSN: u->PermanentSN = x; break;
    case IOUNIT_COL_PERMANENTCSN: u->PermanentCSN = x; break;
    case IOUNIT_COL_PERMANENTTYPE: u->PermanentType = x; break;
    case IOUNIT_COL_PROTOCOLADDRESS: u->ProtocolAddress = x; break;
    case IOUNIT_COL_PROTOCOLTIMEOUT: u->ProtocolTimeout = x; break;
    case IOUNIT_COL_ACCESSLEVEL: u->AccessLevel = x; break;
    case IOUNIT_COL_ACTIVE:
      if (restoring) u->Active = x;
      break;
    case IOUNIT_COL_HEXSN:
      // Outside a restore, HexSN also sets DecSN when it parses.
      if (!restoring) {
        snprintf(u->HexSN, sizeof u->HexSN, "%s", v->Value.Text ? v->Value.Text : "");
        unsigned parsed = 0;
        if (sscanf(u->HexSN, "%08x", &parsed) == 1) u->DecSN = static_cast<int>(parsed);
      }
      break;
    case IOUNIT_COL_BAUDRATE: push(u->Baudrate, u->PushBaudrate); break;
    case IOUNIT_COL_BITS: push(u->Bits, u->PushBits); break;
    case IOUNIT_COL_STOPBITS: push(u->Stopbits, u->PushStopbits); break;
    case IOUNIT_COL_PARITY: push(u->Parity, u->PushParity); break;
    case IOUNIT_COL_CHRGAPTIMEOUT: push(u->ChrGapTimeout, u->PushChrGapTimeout); break;
    case IOUNIT_COL_PREMSGDELAY: push(u->PreMsgDelay, u->PushPreMsgDelay); break;
    case IOUNIT_COL_TELEGRAMTIMEOUTS: copyArray(u->TelegramTimeouts, u->PushTelegramTimeouts); break;
    case IOUNIT_COL_MSGTIMEOUTS: copyArray(u->MsgTimeouts, u->PushMsgTimeouts); break;
    case IOUNIT_COL_VERBOSEBUFFERSETTINGS:
      // Verbose settings are kept only for field-bus units.
      if (ioUnit_IsFieldBus(u->Type)) u->VerboseBufferSettings = x;
      break;
    default: break;
  }
  // Share units receive their counters as increments: Received 10 plus a value of 5 gives 15.
  // Timestamp and AlarmStatus are set directly; Errors is added to, and a value of -1 clears it.
  if (u->Type == IOUNIT_TYPE_SHARE) {
    switch (v->ColumnId) {
      case IOUNIT_COL_TIMESTAMP: u->Timestamp = x; break;
      case IOUNIT_COL_ALARMSTATUS: u->AlarmStatus = x; break;
      case IOUNIT_COL_TRANSMITTED: u->Transmitted += x; break;
      case IOUNIT_COL_RECEIVED: u->Received += x; break;
      case IOUNIT_COL_NOTSENT: u->NotSent += x; break;
      case IOUNIT_COL_NOTRECEIVED: u->NotReceived += x; break;
      case IOUNIT_COL_BADSEGMENT: u->BadSegment += x; break;
      case IOUNIT_COL_BADSEGMENTTIME: u->BadSegmentTime += x; break;
      case IOUNIT_COL_TIMEOUT: u->Timeout += x; break;
      case IOUNIT_COL_BADCRC: u->BadCRC += x; break;
      case IOUNIT_COL_BADFORMAT: u->BadFormat += x; break;
      case IOUNIT_COL_UNDEFINEDERRORS: u->UndefinedErrors += x; break;
      case IOUNIT_COL_RECEIVEOK: u->ReceiveOk += x; break;
      case IOUNIT_COL_ERRORS: u->Errors = x == -1 ? 0 : u->Errors + x; break;
      default: break;
    }
  }
  if (restoring) return 1;
  // An expansion-module unit hands its identity to the module's device: a changed serial number
  // or short address of a bound device makes the bus identify it again.
  if (u->Type == IOUNIT_TYPE_ZEBCOM && u->ZEBCOMMotor && u->ZEBCOMDev) {
    void* motor = u->ZEBCOMMotor;
    void* dev = u->ZEBCOMDev;
    switch (v->ColumnId) {
      case IOUNIT_COL_DECSN:
      case IOUNIT_COL_HEXSN: return ZEBCOM_Motor_SetDevSerialNo(motor, dev, static_cast<uint32_t>(u->DecSN));
      case IOUNIT_COL_CSN: return ZEBCOM_Motor_SetDevCSN(motor, dev, u->CSN);
      case IOUNIT_COL_PERMANENTSN: return ZEBCOM_Motor_SetDevPermanentSerial(motor, dev, u->PermanentSN);
      case IOUNIT_COL_PERMANENTCSN: return ZEBCOM_Motor_SetDevPermanentCSN(motor, dev, u->PermanentCSN);
      default: break;
    }
  }
  return 0;
}

int IOUnit_SetActive(int slot, int on) {
  // Bus units switch their device first. A failed switch marks a healthy unit failed and returns
  // 0; a unit already failed goes on to store the state. Share and forecast units only store it,
  // and other types refuse.
  IOUnitRecord* u = IOUnit_Get(slot);
  if (!u) return 0;
  switch (u->Type) {
    case IOUNIT_TYPE_GFBI1:
    case IOUNIT_TYPE_GFBI2:
    case IOUNIT_TYPE_MODBUSTCP:
    case IOUNIT_TYPE_MODBUS:
    case IOUNIT_TYPE_GFBI10:
    case IOUNIT_TYPE_ZEBCOM: {
      int rc = u->Type == IOUNIT_TYPE_ZEBCOM ? ZEBCOM_Motor_SetDevOnOff(u->ZEBCOMMotor, u->ZEBCOMDev, on)
                                             : GFBI_Motor_SetDevOnOff(u->GFBIMotor, u->GFBIDev, on);
      if (rc <= 0) {
        if (u->ErrorState == 0) {
          u->ErrorState = 1;
          return 0;
        }
      }
      break;
    }
    case IOUNIT_TYPE_SHARE:
    case IOUNIT_TYPE_FORECAST: break;
    default: return 0;
  }
  // An unchanged state needs no write.
  if (u->Active == on) return 1;
  // During a full restore in system mode, nothing is stored and 1 is returned.
  if (PBAccess_IsSystemMode() && System_IsRestoringAll()) return 1;
  PutRequestItem* item = PBReqPutParser_NewRequest(IOUnit_Type.Columns, slot, PB_VERB_EDIT, PB_ALLOC_HEAP);
  if (!item) return 0;
  PBReqPutParser_AddIntValue(item, IOUNIT_COL_ACTIVE, PB_ALLOC_HEAP, on);
  // The row is written first, and the record follows only on success, so record and row agree.
  int rc = PBDBHandler_WriteReq(DBINTERF_PARBANK, IOUNIT_TABLE, item);
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  if (rc != 0) return 0;
  u->Active = on;
  return 1;
}

// Also true while IOUnit_New is still finishing after starting the thread, through
// ioUnit_Handover.
int IOUnit_CreateThreadIsRunning() { return ioUnit_CreateRunning.load() || ioUnit_Handover ? 1 : 0; }

int IOUnit_IsBeingCreated(int unit) {
  return ioUnit_CreateRunning.load() && ioUnit_CreateUnit.load() == unit ? 1 : 0;
}

int IOUnit_StartUpInit() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return 0;
  sqlite3_stmt* st = nullptr;
  int rows = 0;
  // Rows of Type 0, the type the base unit is created with below, are counted; one or more means
  // nothing is made.
  if (sqlite3_prepare_v2(db, "SELECT * FROM IOUNIT WHERE Type = 0", -1, &st, nullptr) != SQLITE_OK) return 0;
  while (sqlite3_step(st) == SQLITE_ROW) rows++;
  sqlite3_finalize(st);
  if (rows > 0) return 1;
  TVLOG_INFO("Creating a %s IOUnit. This may take a while.", IOUNIT_BASE_IDENTIFIER);
  PutRequestItem* item = PBReqPutParser_NewRequest(IOUnit_Type.Columns, 0, PB_VERB_NEW, PB_ALLOC_HEAP);
  // The request carries Type 0 so the row gets the base type; IOUnit_New adds the rest.
  if (!item || PBReqPutParser_AddIntValue(item, IOUNIT_COL_TYPE, PB_ALLOC_HEAP, 0) != 1) {
    if (item) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
    TVLOG_ERROR("Failed to create a PutReq");
    return 0;
  }
  ResourceType_SetItemCallbacks(&IOUnit_Type, item);
  int slot = IOUnit_New(IOUNIT_TYPE_BASE, 0, 0, PB_ALLOC_HEAP, item, IOUNIT_BASE_IDENTIFIER, 0);
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  if (slot <= 0) {
    TVLOG_ERROR("Failed to create a IOUnit");
    return 0;
  }
  // The fixed name is stored first, then the translation data for the base type.
  StringRes* name = StringRes_Create(-1, IOUNIT_BASE_IDENTIFIER);
  if (!name || LangRes_StoreStringRes(LANGRES_IOUNIT, 0, slot, name) != 1) {
    if (name) StringRes_Free(name);
    TVLOG_ERROR("Failed to write LRItem to db");
    return 0;
  }
  StringRes_Free(name);
  LangRes_ReadTranslationData("IOCUNIT_TYPE_VANDOBASE30", LANGRES_IOUNIT, 0, slot);
  TVLOG_INFO("New IOUnit index = %i", slot);
  return 1;
}

// Reloads the translations of the first base unit; returns -1 when none exists.
int IOUnit_ResetBaseUnitName() {
  for (int i = 1; i <= IOUNIT_MAX; i++)
    if (IOUnit_IsBaseUnit(i)) return LangRes_ReadTranslationData("IOCUNIT_TYPE_VANDOBASE30", LANGRES_IOUNIT, 0, i);
  return -1;
}

int IOUnit_DeleteForShare(int share, PutRequestItem** chain) {
  // The selector picks share-type units whose DefIndex equals the share and returns their
  // DeleteMark field; every other slot in 1..IOUNIT_MAX gives null.
  return ResourceType_ChainDeleteEach(&IOUnit_Type, 1, IOUNIT_MAX, chain, [&](int i) -> int32_t* {
    IOUnitRecord* u = IOUnit_Get(i);
    return u && u->Type == IOUNIT_TYPE_SHARE && u->DefIndex == share ? &u->DeleteMark : nullptr;
  });
}
