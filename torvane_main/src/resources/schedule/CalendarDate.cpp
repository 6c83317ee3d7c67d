// The CALENDARDATE resource type: up to 128 named special dates, each with a day-type number.
// Stored, shown and backed up; nothing in the running system evaluates them. Name and the date
// text live in the row only.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DBInterf.h"
#include "Log.h"
#include "PBReqPutParser.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"

extern const ResourceTypeDesc CalendarDate_Type;

namespace {

constexpr uint32_t CALENDARDATE_STRUCT_ID = 0x43444154;
constexpr int CALENDARDATE_MAX = 128;

struct CalendarDate {
  uint32_t StructID;
  uint16_t year;
  uint8_t month;
  uint8_t day;
  int32_t Type;
};

enum : int { CALENDARDATE_COL_I = 1, CALENDARDATE_COL_NAME, CALENDARDATE_COL_DATE, CALENDARDATE_COL_TYPE };

CalendarDate* dateTable[CALENDARDATE_MAX + 1];
int dateResourceType = -1;

const ColumnDef dateColumns[] = {
    PB_Column(CALENDARDATE_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(CALENDARDATE_COL_NAME, "Name", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_DB, PB_DefaultPtr(""), 1),
    PB_Column(CALENDARDATE_COL_DATE, "Date", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_DB, PB_DefaultPtr(""), 1),
    PB_Column(CALENDARDATE_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_ColumnEnd(),
};

void* date_Slot(int index) { return dateTable[index]; }

void* date_Alloc(int index) { return ResourceSlot_New(dateTable, index, CALENDARDATE_STRUCT_ID); }

int date_Free(int index) {
  if (ResourceType_IndexStatus(&CalendarDate_Type, index) != 0) return -1;
  dateTable[index]->StructID = 0;
  free(dateTable[index]);
  dateTable[index] = nullptr;
  return 0;
}

// Only the leading parts of the text that parse reach the record; the text is stored as written.
void CalendarDate_SetValue(int index, const PutValue* v) {
  // Null when no record exists at the index, and the value is then dropped.
  auto* d = static_cast<CalendarDate*>(ResourceType_Object(&CalendarDate_Type, index));
  if (!d || !v) return;
  if (v->ColumnId == CALENDARDATE_COL_TYPE) d->Type = v->Value.Int;
  if (v->ColumnId == CALENDARDATE_COL_DATE && v->Value.Text) {
    // Parts the text does not supply stay 0: "2025-12" gives year 2025, month 12 and day 0.
    short y = 0;
    signed char m = 0, day = 0;
    sscanf(v->Value.Text, "%hd-%hhd-%hhd", &y, &m, &day);
    d->year = static_cast<uint16_t>(y);
    d->month = static_cast<uint8_t>(m);
    d->day = static_cast<uint8_t>(day);
  }
}

// Name and Date are stored in the database only, so they and any other column give null here; the
// row supplies them.
const void* date_GetValue(int index, int columnId, int* status) {
  // One shared buffer holds the index, so the pointer returned for column i is good only until the
  // next call.
  static int32_t number;
  if (!status) return nullptr;
  *status = index > CALENDARDATE_MAX ? 1 : 0;
  // An empty slot inside the range gives null with status 0; only an index above 128 sets status
  // 1.
  auto* d = static_cast<CalendarDate*>(ResourceType_Object(&CalendarDate_Type, index));
  if (!d) return nullptr;
  if (columnId == CALENDARDATE_COL_I) {
    number = index;
    return &number;
  }
  return columnId == CALENDARDATE_COL_TYPE ? &d->Type : nullptr;
}

int date_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return ResourceType_Answer(item, result, code); };
  // A DELETE passes without values; every other verb needs at least one value.
  if (item->Verb == PB_VERB_DELETE) return fail(PB_RESULT_OK);
  return fail(item->Values ? PB_RESULT_OK : PB_RESULT_FAILED);
}

int date_New(PutRequestItem* item, int* result) {
  // A free slot is looked for only when values came. A result of 0 means no slot is free, and the
  // allocation below is then skipped.
  int index = item->Values ? ResourceType_FreeSlot(&CalendarDate_Type) : 0;
  if (!item->Values) {
    return ResourceType_Answer(item, result, PB_RESULT_FAILED);
  }
  bool ok = index && date_Alloc(index);
  if (ok) {
    ok = ResourceType_WriteNew(&CalendarDate_Type, index, item, PB_ALLOC_POOL, nullptr, nullptr, nullptr, 0) == 0;
    // If the write fails after the allocation, the slot is released again, so no half-made record
    // stays behind.
    if (!ok) date_Free(index);
  } else {
    TVLOG_ERROR("failed to create new instance!");
  }
  if (!ok) {
    TVLOG_ERROR("failed to create schedule");
    // The index is cleared so that the failure answer names no instance.
    item->Index = 0;
    return ResourceType_Answer(item, result, PB_RESULT_CREATE);
  }
  return ResourceType_Answer(item, result, PB_RESULT_OK);
}

int date_Edit(PutRequestItem* item, int* result) {
  // A nonzero return from the executor replaces whatever code it left in result with -1;
  // date_Delete does the same.
  if (ResourceType_ExecEdit(&CalendarDate_Type, item, result, nullptr) != 0) *result = -1;
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

int date_Delete(PutRequestItem* item, int* result) {
  if (ResourceType_ExecDelete(&CalendarDate_Type, item, result, nullptr) != 0) *result = -1;
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

// Unlike edit and delete, the executor's return value is ignored; only the code it writes to
// result decides the outcome.
int date_Restore(PutRequestItem* item, int* result) {
  if (!item->Values) {
    return ResourceType_Answer(item, result, PB_RESULT_FAILED);
  }
  ResourceType_ExecRestore(&CalendarDate_Type, item, result, nullptr);
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

int date_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  // A failed CREATE is only logged, and the check still returns 0.
  if (DBInterf_Exec(db, "CREATE TABLE IF NOT EXISTS CALENDARDATE ('i' INTEGER key, 'Name' TEXT, 'Date' TEXT, 'Type' "
                        "INTEGER, UNIQUE(i))") != SQLITE_OK)
    TVLOG_ERROR("failed to create table!");
  return 0;
}

// The table is dropped; the restore's table check makes it again.
int date_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("could not get handle to the parameter database!");
    return -1;
  }
  int result = 0;
  // Every index is visited even after an error, so as many records as possible are freed.
  for (int i = 1; i <= CALENDARDATE_MAX; i++) {
    // Empty slots are skipped. A slot counts as an error only when it holds a record that
    // date_Free refuses.
    if (ResourceType_IndexStatus(&CalendarDate_Type, i) != 0 || date_Free(i) == 0) continue;
    TVLOG_ERROR("could not erase CalendarDate with index %d!", i);
    result = -1;
  }
  // The table is kept when any record could not be freed, so the database never loses rows whose
  // records are still in memory.
  if (result != 0) return result;
  int rc = DBInterf_Exec(db, "DROP TABLE CALENDARDATE;");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("failed to drop the table %s from the database pbank, error: %d", "CALENDARDATE", rc);
    return -1;
  }
  return 0;
}


// The record keeps the parts of the date text; the text itself stays in the row.
const int dateLoadedFromRow[] = {CALENDARDATE_COL_DATE, 0};

}  // namespace

const ResourceTypeDesc CalendarDate_Type = {
    .Keyword = "CALENDARDATE",
    .Columns = dateColumns,
    .Capacity = CALENDARDATE_MAX,
    .StructId = CALENDARDATE_STRUCT_ID,
    .Slots = {.Get = date_Slot, .Alloc = date_Alloc, .Free = date_Free, .Apply = CalendarDate_SetValue},
    .GetValue = date_GetValue,
    .PrintJson = ResourceType_PrintJson<CalendarDate_Type>,
    .PrintFlat = ResourceType_PrintFlat<CalendarDate_Type>,
    .BackupData = PBResourceUtil_NoBackupData,
    // EDIT checks the row's level like every type does; the dates have no level of their own, so
    // that is the operator level.
    .Access = {{ResourceAccess::Operator, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Open,
                ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Open}},
    .PutEdit = date_Edit,
    .PutVerify = date_Verify,
    .PutNew = date_New,
    .PutDelete = date_Delete,
    .PutRestore = date_Restore,
    .Own = {.CheckTableHandler = date_CheckTable, .EraseAll = date_EraseAll},
    .LoadAlso = dateLoadedFromRow,
};

// Records left from an earlier run are freed before the type is registered; free on a null slot
// does nothing.
int CalendarDate_Init() {
  for (int i = 1; i <= CALENDARDATE_MAX; i++) {
    free(dateTable[i]);
    dateTable[i] = nullptr;
  }
  // The registration result is kept for CalendarDate_GetResourceType and also returned to the
  // caller.
  dateResourceType = ParBank_RegisterResourceType(&CalendarDate_Type);
  return dateResourceType;
}

int CalendarDate_GetResourceType() { return dateResourceType; }
