// The MODBUSREGDEF resource type: user-defined registers of IO units of Type 8, each with the IO
// channel it owns. The bus traffic of the rows is in ModbusRegDefDevice.cpp.
//
// A row and its IO channel come and go together: a NEW makes both (and takes back what it made
// when a later step fails), deleting the IO channel deletes the row in the same request, and a
// row alone cannot be deleted while its IO channel exists.
#include "ModbusRegDef.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BackupRestoreState.h"
#include "Connection.h"
#include "DBInterf.h"
#include "GfbiTelegram.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "Log.h"
#include "PBResourceUtil.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ScriptNode.h"
#include "Tokenizer.h"

namespace {

constexpr const char* MODBUSREGDEF_TABLE = "MODBUSREGDEF";
constexpr const char* MODBUSREGDEF_PREFIX = "RegDef";

// Indexed by row index from 1 to MODBUSREGDEF_MAX. Entry 0 is never filled: every loop starts at
// 1, and ModbusRegDef_New takes a free slot of 0 to mean that none is left.
ModbusRegDef* modbusRegDef_Table[MODBUSREGDEF_MAX + 1];
// The number ParBank_RegisterResourceType gave this type in ModbusRegDef_Init, and -1 until then.
int modbusRegDef_ResType = -1;

void* modbusRegDef_SlotGet(int index) { return modbusRegDef_Table[index]; }

// Null when no record could be made at the index; modbusRegDef_PutRestore and ModbusRegDef_New
// both treat that as a failed creation.
void* modbusRegDef_SlotAlloc(int index) {
  return ResourceSlot_New(modbusRegDef_Table, index, MODBUSREGDEF_STRUCT_ID);
}

// When the slot holds no valid row, the index status comes back unchanged and nothing is touched,
// so freeing an empty slot reports nonzero. The record owns LastRequest and frees it along with
// itself.
int modbusRegDef_SlotFree(int index) {
  int status = ModbusRegDef_IndexStatus(index);
  if (status != 0) return status;
  ModbusRegDef* r = modbusRegDef_Table[index];
  r->StructID = 0;
  free(r->LastRequest);
  free(r);
  modbusRegDef_Table[index] = nullptr;
  return 0;
}

// One value into the record: columns 2 to 20, 22 and 25; the rest are not kept.
void modbusRegDef_Apply(int index, const PutValue* v) {
  // A value for an index without a valid row, or a null value, is ignored.
  ModbusRegDef* r = ModbusRegDef_Get(index);
  if (!r || !v) return;
  // Read for every column but used only by the integer ones; Identifier, Scale and RawValue take
  // their own members of the value.
  const int32_t x = v->Value.Int;
  switch (v->ColumnId) {
    case MODBUSREGDEF_COL_PARENTIOUNIT: r->ParentIOUnit = x; break;
    case MODBUSREGDEF_COL_SIBLINGIOCHN: r->SiblingIOChn = x; break;
    case MODBUSREGDEF_COL_IDENTIFIER:
      snprintf(r->Identifier, sizeof r->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      break;
    case MODBUSREGDEF_COL_REGADDRESS: r->RegAddress = x; break;
    case MODBUSREGDEF_COL_FUNCTIONCODE: r->FunctionCode = static_cast<uint32_t>(x); break;
    case MODBUSREGDEF_COL_REGTYPE: r->RegType = x; break;
    case MODBUSREGDEF_COL_DIRECTION: r->Direction = static_cast<uint32_t>(x); break;
    case MODBUSREGDEF_COL_UPDATESETTING: r->UpdateSetting = x; break;
    case MODBUSREGDEF_COL_SCALE: r->Scale = v->Value.Double; break;
    case MODBUSREGDEF_COL_RAWVALUE: r->RawValue = v->Value.Double; break;
    case MODBUSREGDEF_COL_STATUS: r->Status = x; break;
    case MODBUSREGDEF_COL_ALARMSTATUS: r->AlarmStatus = x; break;
    case MODBUSREGDEF_COL_TIMESTAMP: r->Timestamp = x; break;
    case MODBUSREGDEF_COL_TRANSMITTED: r->Transmitted = x; break;
    case MODBUSREGDEF_COL_RECEIVED: r->Received = x; break;
    case MODBUSREGDEF_COL_TIMEOUT: r->Timeout = x; break;
    case MODBUSREGDEF_COL_BADCRC: r->BadCRC = x; break;
    case MODBUSREGDEF_COL_BADFORMAT: r->BadFormat = x; break;
    case MODBUSREGDEF_COL_RECEIVEOK: r->ReceiveOk = x; break;
    case MODBUSREGDEF_COL_ACCESSLEVEL: r->AccessLevel = x; break;
    case MODBUSREGDEF_COL_FLAGS: r->Flags = x; break;
    default: break;
  }
}

// Verify uses this to refuse, with PB_RESULT_INDEX, a parent that is not a valid IO unit or is a
// unit of any other type.
bool modbusRegDef_IsModbusUnit(int unit) {
  return IOUnit_IndexStatus(unit) == 0 && IOUnit_GetType(unit) == IOUNIT_TYPE_MODBUS;
}

bool modbusRegDef_KnownFunctionCode(int code) {
  // The eight standard Modbus function codes: reads 1 to 4, single writes 5 and 6, and multiple
  // writes 15 and 16.
  switch (code) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 15: case 16: return true;
    default: return false;
  }
}

// A row whose function code, direction and data type cannot make a sensible request is refused
// here rather than printing internal errors at every due time: register reads and multiple writes
// need at least one whole register, a single-register write exactly one.
bool modbusRegDef_Consistent(int code, int direction, int regType, int update) {
  // Direction must lie between 0 and MODBUSREGDEF_DIRECTION_WRITEONCHANGE, whatever the function
  // code.
  if (direction < 0 || direction > static_cast<int>(MODBUSREGDEF_DIRECTION_WRITEONCHANGE)) return false;
  // A NEW that gives neither FunctionCode nor UpdateSetting passes. One that gives UpdateSetting
  // 10 without a FunctionCode is refused.
  if (code == 0) return update == 0;  // not set up yet: never transferred
  if (!modbusRegDef_KnownFunctionCode(code)) return false;
  // The size is in bytes, and one register is 2 of them. A type of size 4 passes with code 3 or 16
  // but is refused with code 6. The coil codes 1, 2, 5 and 15 accept any type.
  const int size = GFBI_Data_GetTypeSize(regType);
  switch (code) {
    case 3: case 4: case 16: return size >= 2;
    case 6: return size == 2;
    default: return true;
  }
}

// Linear, case-sensitive search among the rows of one parent unit, so the same identifier may
// appear under two units. except skips one row, the one being edited. Returns the first matching
// index, or -1.
int modbusRegDef_FindIdentifier(int parent, const char* text, int except) {
  for (int i = 1; i <= MODBUSREGDEF_MAX; i++) {
    const ModbusRegDef* r = ModbusRegDef_Get(i);
    if (r && i != except && r->ParentIOUnit == parent && strcmp(r->Identifier, text) == 0) return i;
  }
  return -1;
}

// A row may go while its IO channel exists only as part of that IO channel's DELETE: it carries the
// current delete mark and the IO channel's DELETE follows in the same request. A mark alone is not
// enough, since a cascade that was refused leaves its marks behind.
bool modbusRegDef_GoesWithChannel(const PutRequestItem* item, const ModbusRegDef* r) {
  if (r->DeleteMark != ParBank_GetDeleteMark()) return false;
  // Only the items after this one are searched, so the IO channel's DELETE must come later in the
  // chain. The IOCHANNEL items are recognised by their column table.
  for (const PutRequestItem* next = item->Next; next; next = next->Next)
    if (next->Columns == IOChannel_Type.Columns && next->Verb == PB_VERB_DELETE && next->Index == r->SiblingIOChn)
      return true;
  return false;
}

// Returns 0 with PB_RESULT_OK to let an item through, or -1 with the result in *code. The verb
// checks and DELETE are handled first. For the writing verbs, the row's resulting values are then
// gathered from the item and the record and checked together.
int modbusRegDef_Verify(PutRequestItem* item, int* code) {
  // Sets the code and yields -1, so each refusal is a single return.
  auto refuse = [&](int c) {
    *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  // Null for a NEW, and for any index without a valid row.
  ModbusRegDef* r = ModbusRegDef_Get(item->Index);
  switch (verb) {
    case PB_VERB_NEW:
    case PB_VERB_TEMPLATE_NEW: break;
    case PB_VERB_EDIT:
    case PB_VERB_CMD:
      if (!r) return refuse(PB_RESULT_ACCESS);
      break;
    case PB_VERB_DELETE: {
      if (!r) return refuse(PB_RESULT_VALUES);
      // An IO channel that still exists blocks a lone DELETE of its row. Once the channel is gone
      // or invalid, the row may be deleted by itself.
      if (IOChannel_IndexStatus(r->SiblingIOChn) == 0 && !modbusRegDef_GoesWithChannel(item, r)) return refuse(25);
      *code = PB_RESULT_OK;
      return 0;
    }
    case PB_VERB_RESTORE: break;
    default: return refuse(PB_RESULT_ACCESS);
  }
  // Every writing verb must carry at least one value, so an EDIT with an empty value list fails.
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  const bool restore = verb == PB_VERB_RESTORE;
  const bool creates = verb == PB_VERB_NEW || restore || verb == PB_VERB_TEMPLATE_NEW;
  // The row as it would be after the item: the item's values over the record (or the defaults).
  int parent = r ? r->ParentIOUnit : 0, fc = r ? static_cast<int>(r->FunctionCode) : 0;
  // Without a record, these starting values match the column defaults: RegType 5, and 0 for
  // everything else.
  int direction = r ? static_cast<int>(r->Direction) : 0, regType = r ? r->RegType : 5;
  int update = r ? r->UpdateSetting : 0;
  // hasParent lets a creating verb be refused when no ParentIOUnit came with it. hasDirection
  // limits the connection check to EDITs that write Direction.
  bool hasParent = false, hasDirection = false;
  const char* identifier = nullptr;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    const int32_t x = v->Value.Int;
    switch (v->ColumnId) {
      // The index column can never be written through a value.
      case MODBUSREGDEF_COL_I: return refuse(PB_RESULT_VALUES);
      case MODBUSREGDEF_COL_PARENTIOUNIT:
        // Checked at once, so a NEW that names a unit of another type gets PB_RESULT_INDEX before
        // any later check runs.
        if (!modbusRegDef_IsModbusUnit(x)) return refuse(PB_RESULT_INDEX);
        parent = x;
        hasParent = true;
        break;
      case MODBUSREGDEF_COL_FLAGS:
        // Flags can only be written through RESTORE and TEMPLATE_NEW.
        if (verb != PB_VERB_RESTORE && verb != PB_VERB_TEMPLATE_NEW) return refuse(PB_RESULT_NOT_WRITABLE);
        break;
      case MODBUSREGDEF_COL_IDENTIFIER: identifier = v->Value.Text ? v->Value.Text : ""; break;
      case MODBUSREGDEF_COL_FUNCTIONCODE: fc = x; break;
      case MODBUSREGDEF_COL_DIRECTION:
        direction = x;
        hasDirection = true;
        break;
      case MODBUSREGDEF_COL_REGTYPE: regType = x; break;
      case MODBUSREGDEF_COL_UPDATESETTING:
        // The loop runs before the early return for restores, so a negative UpdateSetting is
        // refused even on RESTORE.
        if (x < 0) return refuse(PB_RESULT_VALUES);
        update = x;
        break;
      // A RESTORE keeps any scale, 0 included. Every other verb is refused for 0, infinity or NaN.
      case MODBUSREGDEF_COL_SCALE:
        // The channel's value is RawValue / Scale.
        if (!restore && (v->Value.Double == 0.0 || !std::isfinite(v->Value.Double))) return refuse(PB_RESULT_VALUES);
        break;
      case MODBUSREGDEF_COL_ACCESSLEVEL:
        // The access-level check fills in *code itself, so only -1 is returned here.
        if (PBResourceUtil_VerifyAccessLevel(item, MODBUSREGDEF_COL_ACCESSLEVEL, code) != 0) return -1;
        break;
      default: break;
    }
  }
  // NEW, RESTORE and TEMPLATE_NEW must name the parent unit. An EDIT may leave it out and keep the
  // record's unit.
  if (creates && !hasParent) return refuse(PB_RESULT_MISSING);
  // A restore brings back what a backup holds, also rows that are refused today: dropping them
  // would lose configuration, and the value functions and the request builder refuse them anyway.
  if (restore) {
    *code = PB_RESULT_OK;
    return 0;
  }
  // Checks the combined row, not only the written values. For example, an EDIT that sets only
  // FunctionCode 6 on a row whose RegType has size 4 is refused.
  if (!modbusRegDef_Consistent(fc, direction, regType, update)) return refuse(PB_RESULT_VALUES);
  if (identifier) {
    // An empty identifier, or one of MODBUSREGDEF_IDENTIFIER_SIZE characters or more, is refused
    // rather than cut short.
    if (!*identifier || strlen(identifier) >= MODBUSREGDEF_IDENTIFIER_SIZE) return refuse(PB_RESULT_VALUES);
    // For a creating verb except is 0, which no row has, so every row of the parent counts. An
    // EDIT skips its own row, so writing back its current identifier passes.
    if (modbusRegDef_FindIdentifier(parent, identifier, creates ? 0 : item->Index) > 0) return refuse(PB_RESULT_VALUES);
  }
  if (verb == PB_VERB_EDIT && hasDirection && r && IOChannel_IndexStatus(r->SiblingIOChn) == 0) {
    int present = -1;
    IOChannel_GetDirection(r->SiblingIOChn, &present);
    // Refused only when the IO channel's direction would actually change and a connection uses the
    // channel as its source or its target. A channel without connections may change freely, and
    // modbusRegDef_ChainChannelDirection then carries the change over.
    if (present != ModbusRegDef_ChannelDirection(direction) &&
        (Connection_FindBySource(RES_REF_IOCHANNEL, r->SiblingIOChn) > 0 ||
         Connection_FindByTarget(RES_REF_IOCHANNEL, r->SiblingIOChn) > 0))
      return refuse(33);
  }
  *code = PB_RESULT_OK;
  return 0;
}

// The IO channel's direction follows a written Direction in the same request: an IOCHANNEL EDIT
// chained right behind the item.
void modbusRegDef_ChainChannelDirection(PutRequestItem* item, const ModbusRegDef* r) {
  // Does nothing unless the item wrote Direction and the IO channel still exists.
  if (!ResourceType_HasValue(item, MODBUSREGDEF_COL_DIRECTION) || IOChannel_IndexStatus(r->SiblingIOChn) != 0) return;
  char text[96];
  // For example, SiblingIOChn 12 and Direction 5 give "EDIT IOCHANNEL(12){Direction=n;}", where n
  // is the value of IOCHANNEL_SCALED.
  int n = snprintf(text, sizeof text, "EDIT IOCHANNEL(%i){Direction=%i;}", r->SiblingIOChn,
                   ModbusRegDef_ChannelDirection(static_cast<int>(r->Direction)));
  Tokenizer* tok = Tokenizer_CreateFromBuff(nullptr, text, n);
  if (!tok) return;
  Tokenizer_SetBracesAsSymbols(tok);
  int status = 0;
  // Parsed with IOChannel_Type's own parser, so the edit enters the request as an ordinary
  // IOCHANNEL item.
  PutRequestItem* edit = ResourceType_PutParser(&IOChannel_Type, tok, &status);
  Tokenizer_Destroy(tok);
  // When parsing fails, the row keeps its new direction and the channel keeps its old one, and no
  // error is reported.
  if (!edit || status != 0) return;
  // Linked right behind the item, so it runs next, ahead of the rest of the chain.
  edit->Next = item->Next;
  item->Next = edit;
}

// The table is written first, and the record takes the values only after that succeeds, so a
// failed write leaves memory as it was. On failure *code is -1 rather than a PB_RESULT value.
int modbusRegDef_PutEdit(PutRequestItem* item, int* code) {
  if (PBResourceUtil_WriteItem(MODBUSREGDEF_TABLE, item, nullptr) != PB_RESULT_OK) {
    *code = -1;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) modbusRegDef_Apply(item->Index, v);
  // Reads the record after the values are applied, so the new Direction is what reaches the
  // channel.
  modbusRegDef_ChainChannelDirection(item, ModbusRegDef_Get(item->Index));
  *code = PB_RESULT_OK;
  return 0;
}

// Serves both NEW and TEMPLATE_NEW, so a template creation also makes the row's IO channel.
int modbusRegDef_PutNew(PutRequestItem* item, int* code) {
  const PutValue* parent = ResourceType_FindValue(item, MODBUSREGDEF_COL_PARENTIOUNIT);
  if (!parent) {
    *code = PB_RESULT_MISSING;
    return -1;
  }
  const PutValue* id = ResourceType_FindValue(item, MODBUSREGDEF_COL_IDENTIFIER);
  const PutValue* dir = ResourceType_FindValue(item, MODBUSREGDEF_COL_DIRECTION);
  // A missing identifier is replaced by a generated one. A missing direction becomes 0, which maps
  // to an input channel.
  int slot = ModbusRegDef_New(id ? id->Value.Text : nullptr, parent->Value.Int, dir ? dir->Value.Int : 0,
                              static_cast<int>(PBAccess_GetLevel()), item);
  if (slot < 0) {
    // An Index of 0 tells the rest of the request that no row was made.
    item->Index = 0;
    *code = PB_RESULT_CREATE;
    return -1;
  }
  // Points into the record, so it stays valid as long as the row lives.
  item->Identifier = modbusRegDef_Table[slot]->Identifier;
  *code = PB_RESULT_OK;
  return 0;
}

int modbusRegDef_PutDelete(PutRequestItem* item, int* code) {
  // A failed delete that left *code at OK is turned into PB_RESULT_FAILED. The return value is
  // then 0 exactly when the code is OK.
  if (ResourceType_ExecDelete(&ModbusRegDef_Type, item, code, nullptr) != 0 && *code == PB_RESULT_OK)
    *code = PB_RESULT_FAILED;
  return *code == PB_RESULT_OK ? 0 : -1;
}

// Puts the row back at the index the item carries instead of taking a free slot. No IO channel is
// made here.
int modbusRegDef_PutRestore(PutRequestItem* item, int* code) {
  if (!item->Values) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  const int index = item->Index;
  if (!modbusRegDef_SlotAlloc(index)) {
    item->Index = 0;
    *code = PB_RESULT_CREATE;
    return -1;
  }
  // Defaults fill in the columns the item lacks before the write, so the table row is complete. If
  // either step fails, the slot is freed again and nothing of the row stays in memory.
  if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0 ||
      PBResourceUtil_WriteItem(MODBUSREGDEF_TABLE, item, nullptr) != PB_RESULT_OK) {
    modbusRegDef_SlotFree(index);
    *code = PB_RESULT_FAILED;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) modbusRegDef_Apply(index, v);
  modbusRegDef_ChainChannelDirection(item, ModbusRegDef_Get(index));
  *code = PB_RESULT_OK;
  return 0;
}

// Created when missing, in one statement and without a version entry.
int modbusRegDef_CheckTable() {
  // Fails when the parameter database is not available.
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  // An existing table is kept exactly as it is and is not altered.
  if (DBInterf_TableExists(db, MODBUSREGDEF_TABLE) == 1) return 0;
  std::string sql = std::string("CREATE TABLE ") + MODBUSREGDEF_TABLE + " ('i' INTEGER key, ";
  // Walks the columns up to the entry with Id 0 and takes only those stored in both places. That
  // gives "CREATE TABLE MODBUSREGDEF ('i' INTEGER key, 'ParentIOUnit' INTEGER, ..., 'Identifier'
  // TEXT, ..., 'Scale' DOUBLE, ..., 'AccessLevel' INTEGER, UNIQUE(i))", with eleven columns
  // besides i.
  for (const ColumnDef* c = ModbusRegDef_Type.Columns; c->Id; c++) {
    if (c->Id == MODBUSREGDEF_COL_I || c->Storage != PB_STORE_BOTH) continue;
    const char* type = c->ValueKind == PB_VK_DOUBLE ? "DOUBLE" : c->ValueKind == PB_VK_TEXT ? "TEXT" : "INTEGER";
    sql += std::string("'") + c->Name + "' " + type + ", ";
  }
  sql += "UNIQUE(i))";
  if (DBInterf_Exec(db, sql.c_str()) != SQLITE_OK) {
    TVLOG_ERROR("Failed to create MODBUSREGDEF table!\n");
    return -1;
  }
  return 0;
}

// Frees every row in memory first. The table is dropped only when every free succeeded; otherwise
// it stays and -1 is returned.
int modbusRegDef_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("ModbusRegDef: Could get handle to the parameter database!\n");
    return -1;
  }
  int result = 0;
  for (int i = 1; i <= MODBUSREGDEF_MAX; i++) {
    if (ModbusRegDef_IndexStatus(i) != 0) continue;
    if (modbusRegDef_SlotFree(i) != 0) {
      TVLOG_ERROR("Could not erase ModbusRegDef with index %d!\n", i);
      result = -1;
    }
  }
  if (result != 0) return result;
  std::string sql = std::string("DROP TABLE ") + MODBUSREGDEF_TABLE + ";";
  int rc = DBInterf_Exec(db, sql.c_str());
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to drop the table %s from the database pbank, error: %d.\n", MODBUSREGDEF_TABLE, rc);
    return -1;
  }
  return 0;
}

// Returns a pointer into the record for stored fields. For the derived columns (i, FunctionCode,
// Direction, WAccess) it points to a static copy that the next call for the same column
// overwrites, so read it before asking again. Columns without a field, such as Cmd and Cnt, give
// null.
const void* modbusRegDef_GetValue(int index, int columnId, int* status) {
  static int32_t indexCopy, writeAccess, direction, functionCode;
  const ModbusRegDef* r = ResourceType_ValueTarget<ModbusRegDef_Get>(index, MODBUSREGDEF_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case MODBUSREGDEF_COL_I: indexCopy = index; return &indexCopy;
    case MODBUSREGDEF_COL_PARENTIOUNIT: return &r->ParentIOUnit;
    case MODBUSREGDEF_COL_SIBLINGIOCHN: return &r->SiblingIOChn;
    case MODBUSREGDEF_COL_IDENTIFIER: return r->Identifier;
    case MODBUSREGDEF_COL_REGADDRESS: return &r->RegAddress;
    case MODBUSREGDEF_COL_FUNCTIONCODE:
      functionCode = static_cast<int32_t>(r->FunctionCode);
      return &functionCode;
    case MODBUSREGDEF_COL_REGTYPE: return &r->RegType;
    case MODBUSREGDEF_COL_DIRECTION:
      direction = static_cast<int32_t>(r->Direction);
      return &direction;
    case MODBUSREGDEF_COL_UPDATESETTING: return &r->UpdateSetting;
    case MODBUSREGDEF_COL_SCALE: return &r->Scale;
    case MODBUSREGDEF_COL_RAWVALUE: return &r->RawValue;
    case MODBUSREGDEF_COL_STATUS: return &r->Status;
    case MODBUSREGDEF_COL_ALARMSTATUS: return &r->AlarmStatus;
    case MODBUSREGDEF_COL_TIMESTAMP: return &r->Timestamp;
    case MODBUSREGDEF_COL_TRANSMITTED: return &r->Transmitted;
    case MODBUSREGDEF_COL_RECEIVED: return &r->Received;
    case MODBUSREGDEF_COL_TIMEOUT: return &r->Timeout;
    case MODBUSREGDEF_COL_BADCRC: return &r->BadCRC;
    case MODBUSREGDEF_COL_BADFORMAT: return &r->BadFormat;
    case MODBUSREGDEF_COL_RECEIVEOK: return &r->ReceiveOk;
    case MODBUSREGDEF_COL_ACCESSLEVEL: return &r->AccessLevel;
    case MODBUSREGDEF_COL_WACCESS:
      // The result of PBAccess_HasLevel for the row's AccessLevel, worked out anew on each read.
      writeAccess = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel));
      return &writeAccess;
    case MODBUSREGDEF_COL_FLAGS: return &r->Flags;
    default: return nullptr;
  }
}

// The parent is always the row's IO unit. Returns -1 when there is no row or no output.
int modbusRegDef_GetParent(const ResourceRef* ref, ResourceRef* parent) {
  const ModbusRegDef* r = ref ? ModbusRegDef_Get(ref->Index) : nullptr;
  if (!r || !parent) return -1;
  parent->Type = RES_REF_IOUNIT;
  parent->Index = r->ParentIOUnit;
  parent->Identifier = IOUnit_GetIdentifier(r->ParentIOUnit);
  return 0;
}

// IO units belong to the root application; so do their registers.
int modbusRegDef_BelongsTo(int index, int appIndex) {
  return ModbusRegDef_IndexStatus(index) == 0 && appIndex == 1 ? 1 : 0;
}

// When an IO channel goes, the rows whose SiblingIOChn is that channel are chained for deletion.
// When an IO unit goes, the rows whose ParentIOUnit is that unit follow. The list ends with a zero
// entry.
const ResourceDependant modbusRegDef_Dependants[] = {
    {RES_REF_IOCHANNEL, ModbusRegDef_DeleteByIOChannel, nullptr},
    {RES_REF_IOUNIT, ModbusRegDef_DeleteByIOUnit, nullptr},
    {0, nullptr, nullptr},
};

}  // namespace

// Columns stored in both places live in the table and in the record. The PB_STORE_MEM columns (the
// counters, Status, Timestamp, WAccess and Flags) are left out of the table by
// modbusRegDef_CheckTable. Cmd and Cnt have neither storage nor a field.
const ColumnDef ModbusRegDef_Columns[] = {
    PB_Column(MODBUSREGDEF_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_PARENTIOUNIT, "ParentIOUnit", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH,
              PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_SIBLINGIOCHN, "SiblingIOChn", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH,
              PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH,
              PB_DefaultPtr(MODBUSREGDEF_PREFIX), PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_REGADDRESS, "RegAddress", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_FUNCTIONCODE, "FunctionCode", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_REGTYPE, "RegType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(5),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_DIRECTION, "Direction", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_UPDATESETTING, "UpdateSetting", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    // A scale of 0 would divide by zero: the default is 1, and 0 is refused.
    PB_Column(MODBUSREGDEF_COL_SCALE, "Scale", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(1),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_RAWVALUE, "RawValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_ALARMSTATUS, "AlarmStatus", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_TIMESTAMP, "Timestamp", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_TRANSMITTED, "Transmitted", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_RECEIVED, "Received", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_TIMEOUT, "Timeout", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_BADCRC, "BadCRC", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_BADFORMAT, "BadFormat", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_RECEIVEOK, "ReceiveOk", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0),
    PB_Column(MODBUSREGDEF_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(100), PB_COLFLAG_BACKUP_A),
    PB_Column(MODBUSREGDEF_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_Column(MODBUSREGDEF_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

// PutTemplateNew reuses modbusRegDef_PutNew, while PutRestore only brings back the row. The type
// keeps no separate backup data.
const ResourceTypeDesc ModbusRegDef_Type = {
    .Keyword = MODBUSREGDEF_TABLE,
    .Columns = ModbusRegDef_Columns,
    .Capacity = MODBUSREGDEF_MAX,
    .StructId = MODBUSREGDEF_STRUCT_ID,
    .Slots = {.Get = modbusRegDef_SlotGet, .Alloc = modbusRegDef_SlotAlloc, .Free = modbusRegDef_SlotFree,
              .Apply = modbusRegDef_Apply},
    .GetValue = modbusRegDef_GetValue,
    .PrintJson = ResourceType_PrintJson<ModbusRegDef_Type>,
    .PrintFlat = ResourceType_PrintFlat<ModbusRegDef_Type>,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = MODBUSREGDEF_COL_ACCESSLEVEL,
    .Ref = {.TypeName = "ModbusRegDef", .GetParent = modbusRegDef_GetParent, .BelongsTo = modbusRegDef_BelongsTo,
            .Dependants = modbusRegDef_Dependants, .CascadeOrder = RES_CASCADE_MODBUSREGDEF},
    .PutEdit = modbusRegDef_PutEdit,
    .PutVerify = modbusRegDef_Verify,
    .PutNew = modbusRegDef_PutNew,
    .PutDelete = modbusRegDef_PutDelete,
    .PutRestore = modbusRegDef_PutRestore,
    .PutTemplateNew = modbusRegDef_PutNew,
    .Own = {.CheckTableHandler = modbusRegDef_CheckTable, .EraseAll = modbusRegDef_EraseAll},
    .ChangeLog = {.TypeName = "ModbusRegDef"},
};

// Frees any record still in the table, so a repeated init starts empty. A slot whose free fails is
// simply dropped from the table. Returns the number the registration gave the type.
int ModbusRegDef_Init() {
  for (int i = 1; i <= MODBUSREGDEF_MAX; i++) {
    if (modbusRegDef_Table[i] && modbusRegDef_SlotFree(i) != 0) modbusRegDef_Table[i] = nullptr;
  }
  ModbusRegDef_ForgetPreviousPass();
  Statement_SetKindRegistration(17, ModbusRegDef_RegisterStatement);
  modbusRegDef_ResType = ParBank_RegisterResourceType(&ModbusRegDef_Type);
  return modbusRegDef_ResType;
}

// The raw table, indexed like the rows. Entries may be null, and entry 0 is always unused.
ModbusRegDef** ModbusRegDef_GetTable() { return modbusRegDef_Table; }

int ModbusRegDef_IndexStatus(int index) { return ResourceType_IndexStatus(&ModbusRegDef_Type, index); }

ModbusRegDef* ModbusRegDef_Get(int index) {
  return static_cast<ModbusRegDef*>(ResourceType_Object(&ModbusRegDef_Type, index));
}

int ModbusRegDef_GetResourceType() { return modbusRegDef_ResType; }

// Directions 2, 3 and 4 give an output channel and 5 a scaled one. 0, 1 and any other value give
// an input.
int ModbusRegDef_ChannelDirection(int direction) {
  switch (direction) {
    case 2: case 3: case 4: return IOCHANNEL_OUTPUT;
    case 5: return IOCHANNEL_SCALED;
    default: return IOCHANNEL_INPUT;
  }
}

int ModbusRegDef_GetValue(int index, double* value) {
  const ModbusRegDef* r = ModbusRegDef_Get(index);
  // Returns 0 without writing when there is no row, no output or a scale of 0; a restore can bring
  // a scale of 0 back. Otherwise RawValue 250 with Scale 10 gives 25.
  if (!r || !value || r->Scale == 0.0) return 0;
  *value = r->RawValue / r->Scale;
  return 1;
}

int ModbusRegDef_SetValue(int index, double value) {
  ModbusRegDef* r = ModbusRegDef_Get(index);
  // Writes only for directions other than 0 and 1, the ones ChannelDirection maps to input. A
  // value of 25 with Scale 10 stores RawValue 250. A refusal returns 0 and leaves RawValue
  // unchanged.
  if (!r || r->Direction == 0 || r->Direction == 1 || r->Scale == 0.0) return 0;
  r->RawValue = value * r->Scale;
  return 1;
}

int ModbusRegDef_New(const char* identifier, int parentIOUnit, int direction, [[maybe_unused]] int userAccess,
                     PutRequestItem* item) {
  // FreeSlot gives 0 when no slot is free.
  const int slot = ResourceType_FreeSlot(&ModbusRegDef_Type);
  auto* r = slot ? static_cast<ModbusRegDef*>(modbusRegDef_SlotAlloc(slot)) : nullptr;
  if (!r) return -1;
  r->ParentIOUnit = static_cast<uint16_t>(parentIOUnit);
  // A given identifier is used as it stands, cut to the field, and is not checked for uniqueness
  // here. Verify does that check for requests.
  if (identifier && *identifier) {
    snprintf(r->Identifier, sizeof r->Identifier, "%s", identifier);
  } else {
    char candidate[MODBUSREGDEF_IDENTIFIER_SIZE];
    snprintf(candidate, sizeof candidate, "%s%i", MODBUSREGDEF_PREFIX, slot);
    // For slot 7, "RegDef7" is tried first, then "RegDef7_0" up to "RegDef7_999", each only if the
    // last was taken under the same unit. When all of these are taken, the slot is freed and -1 is
    // returned.
    for (int j = 0; modbusRegDef_FindIdentifier(r->ParentIOUnit, candidate, slot) > 0; j++) {
      if (j > 999) {
        modbusRegDef_SlotFree(slot);
        return -1;
      }
      snprintf(candidate, sizeof candidate, "%s%i_%i", MODBUSREGDEF_PREFIX, slot, j);
    }
    snprintf(r->Identifier, sizeof r->Identifier, "%s", candidate);
  }
  // Inside a request the IO channel's item comes from the request pool, outside from the heap.
  const int heap = item ? PB_ALLOC_POOL : PB_ALLOC_HEAP;
  // The IO channel takes the row's identifier, its unit and the mapped direction.
  const int channel = IOChannel_New(r->Identifier, r->ParentIOUnit, slot, ModbusRegDef_ChannelDirection(direction),
                                    nullptr, nullptr, heap, nullptr, nullptr);
  if (channel < 0) {
    modbusRegDef_SlotFree(slot);
    return -1;
  }
  r->SiblingIOChn = channel;
  const int32_t parent = r->ParentIOUnit;
  // These three values are written in place of whatever the item carries for the same columns, so
  // the stored row matches the record and its channel.
  const ResourceGivenValue given[] = {{MODBUSREGDEF_COL_PARENTIOUNIT, &parent, true},
                                      {MODBUSREGDEF_COL_IDENTIFIER, r->Identifier, true},
                                      {MODBUSREGDEF_COL_SIBLINGIOCHN, &channel, true},
                                      {}};
  if (ResourceType_WriteNew(&ModbusRegDef_Type, slot, item, heap, given, nullptr, nullptr, 0) != 0) {
    // Nothing of a failed creation stays: neither the row nor its IO channel.
    IOChannel_Delete(channel, PB_ALLOC_HEAP, nullptr);
    modbusRegDef_SlotFree(slot);
    return -1;
  }
  return slot;
}

int ModbusRegDef_DeleteByIOChannel(int ioChannel, PutRequestItem** chain) {
  // Chains a DELETE for each row whose SiblingIOChn is ioChannel, as the IOCHANNEL entry of
  // modbusRegDef_Dependants.
  return ResourceType_ChainReferrers(&ModbusRegDef_Type, ModbusRegDef_Get, &ModbusRegDef::SiblingIOChn, ioChannel, chain);
}

// The rows of a unit go with its IO channels (which come first in the cascade); this takes along
// any row whose IO channel went some other way, so that no row outlives its unit.
int ModbusRegDef_DeleteByIOUnit(int ioUnit, PutRequestItem** chain) {
  return ResourceType_ChainReferrers(&ModbusRegDef_Type, ModbusRegDef_Get, &ModbusRegDef::ParentIOUnit, ioUnit, chain);
}
