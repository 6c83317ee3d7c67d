// The HOLIDAY resource type: up to ten holiday lists, each parsed from a JSON file of the file
// resources and kept in memory only. A list gives listed dates the day type they count as for
// the weekly rules of the schedules that choose it.
//
// File: {"Items": [{"Name": "New Year", "Date": "2025-01-01", "Weekday": 7}, ...]} with 1 to 1024
// items, each with exactly those three members. Everything runs on the application-motor thread.
#include "Holiday.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "FileRes.h"
#include "HolidayFile.h"
#include "Log.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "RootPath.h"
#include "Schedule.h"
#include "Tokenizer.h"

extern const ResourceTypeDesc Holiday_Type;

namespace {

// Where the check-only parse reads from: Holiday_ParseFile with apply 0 reads this file instead of
// the path it is given.
constexpr const char* holiday_UploadPath = "/usr/local/www/default/upload/upload.bin";
// The file the TEST_PARSEFILE command parses, taken relative to the root path.
constexpr const char* holiday_TestPath = "/usr/local/www/default/files/holidays/holiday.json";

Holiday* holidayTable[HOLIDAY_MAX + 1];  // 0: the list being parsed

enum : int {
  HOLIDAY_COL_I = 1, HOLIDAY_COL_NAME, HOLIDAY_COL_ACTIVE, HOLIDAY_COL_FILERESINDEX, HOLIDAY_COL_ITEMCOUNT,
  HOLIDAY_COL_ITEMS, HOLIDAY_COL_CMD, HOLIDAY_COL_FLAGS, HOLIDAY_COL_ACCESSLEVEL, HOLIDAY_COL_WACCESS,
};

const ColumnDef holidayColumns[] = {
    PB_Column(HOLIDAY_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(HOLIDAY_COL_NAME, "Name", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""), 1),
    PB_Column(HOLIDAY_COL_ACTIVE, "Active", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(HOLIDAY_COL_FILERESINDEX, "FileResIndex", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(HOLIDAY_COL_ITEMCOUNT, "ItemCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(HOLIDAY_COL_ITEMS, "Items", PB_VK_INTARRAY, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 2),
    PB_Column(HOLIDAY_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 1),
    PB_Column(HOLIDAY_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(HOLIDAY_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(50), 1),
    PB_Column(HOLIDAY_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_ColumnEnd(),
};

// Frees the items and then the list, and clears StructID first so that a stale pointer no longer
// passes the slot check. A null list does nothing.
void holiday_FreeList(Holiday* h) {
  if (!h) return;
  HolidayFile_FreeItems(h->Items, h->ItemCount);
  h->StructID = 0;
  free(h);
}

// The base name without ".json"; false for a name that cannot be one. With needJson the suffix
// must be there (a file), else it may be left out (a list name).
bool holiday_BaseName(const char* path, bool needSlash, bool needJson, char* out) {
  // Example: "/x/holidays/se.json" gives "se". "se" alone fails when a slash or the suffix is
  // required and gives "se" otherwise.
  if (!path) return false;
  const char* slash = strrchr(path, '/');
  if (!slash && needSlash) return false;
  std::string name = slash ? slash + 1 : path;
  constexpr size_t suffix = 5;
  if (name.size() >= suffix && name.compare(name.size() - suffix, suffix, ".json") == 0)
    name.resize(name.size() - suffix);
  else if (needJson)
    return false;
  // Names that are empty or too long for the buffer with its terminator are refused, so out must
  // hold HOLIDAY_NAME_SIZE bytes.
  if (name.empty() || name.size() >= HOLIDAY_NAME_SIZE) return false;
  snprintf(out, HOLIDAY_NAME_SIZE, "%s", name.c_str());
  return true;
}

// Slot 0 is not searched; a result of 0 means no list has the name.
int holiday_FindByName(const char* name) {
  for (int i = 1; i <= HOLIDAY_MAX; i++)
    if (holidayTable[i] && strcmp(holidayTable[i]->Name, name) == 0) return i;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Requests

const void* holiday_GetValue(int index, int columnId, int* status) {
  static int32_t number;
  // Sets status and gives null when no list exists at the index.
  const Holiday* h = ResourceType_ValueTarget<Holiday_Get>(index, HOLIDAY_MAX, status);
  if (!h) return nullptr;
  switch (columnId) {
    case HOLIDAY_COL_I: number = index; return &number;
    case HOLIDAY_COL_NAME: return h->Name;
    // Whether a schedule uses the list is worked out on each read, not stored.
    case HOLIDAY_COL_ACTIVE: number = Holiday_IsUsedBySchedule(index); return &number;
    case HOLIDAY_COL_FILERESINDEX: return &h->FileResIndex;
    case HOLIDAY_COL_ITEMCOUNT: return &h->ItemCount;
    // The list itself is returned, and holiday_Print walks its items.
    case HOLIDAY_COL_ITEMS: return h;
    case HOLIDAY_COL_FLAGS: return &h->Flags;
    case HOLIDAY_COL_ACCESSLEVEL: return &h->AccessLevel;
    // Reports whether the current user reaches the list's own level; like the index, it goes
    // through the shared static buffer.
    case HOLIDAY_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(h->AccessLevel)) ? 1 : 0; return &number;
    default: return nullptr;
  }
}

int holiday_PrintItems(const Holiday* h, char* out, size_t room) {
  int n = PBReqReply_Format(out, room, 0, "[");
  // Every call passes the running offset n, so each piece is appended after the last one; a null
  // list prints "[]".
  for (int k = 0; h && k < h->ItemCount; k++) {
    const HolidayItem& it = h->Items[k];
    // Items are numbered from 1 in the output: the third item prints "i" : 3.
    n += PBReqReply_Format(out, room, n, "%s{\"i\" : %d,\"Name\" : ", k ? "," : "", k + 1);
    n += PBReqReply_Quoted(out, room, n, it.Name);
    // Dates are padded, as in 2025-01-01, and the weekday is printed as a quoted string.
    n += PBReqReply_Format(out, room, n, ",\"Date\" : \"%04u-%02u-%02u\",\"Weekday\" : \"%u\"}", it.year, it.month,
                           it.day, it.Weekday);
  }
  return n + PBReqReply_Format(out, room, n, "]");
}

int holiday_Print(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  // Only the Items column has its own printer; every other column uses the generic one.
  if (columnId != HOLIDAY_COL_ITEMS)
    return ResourceType_PrintColumn(&Holiday_Type, index, columnId, valueKind, value, out, room, json);
  const Holiday* h = Holiday_Get(index);
  if (!h) return 0;
  int n = json ? PBReqReply_Format(out, room, 0, "\"Items\" : ") : 0;
  return n + holiday_PrintItems(h, out + n, room - n);
}

int holiday_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return ResourceType_Answer(item, result, code); };
  switch (item->Verb) {
    // An edit needs an existing list.
    case PB_VERB_EDIT:
      if (!Holiday_Get(item->Index)) return fail(PB_RESULT_INDEX);
      break;
    case PB_VERB_DELETE:
      if (!Holiday_Get(item->Index)) return fail(PB_RESULT_INDEX);
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return fail(PB_RESULT_ACCESS);
      // A delete needs the list, system level and no schedule that uses it, checked in that order;
      // no values are needed.
      return fail(Holiday_IsUsedBySchedule(item->Index) ? PB_RESULT_IN_USE : PB_RESULT_OK);
    case PB_VERB_CMD:
      // A command may name index 0 for the test commands; any other index needs an existing list.
      if (item->Index != 0 && !Holiday_Get(item->Index)) return fail(PB_RESULT_INDEX);
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return fail(PB_RESULT_ACCESS);
      break;
    // A restore is answered from the index status alone, before any value checks.
    case PB_VERB_RESTORE: return fail(ResourceType_IndexStatus(&Holiday_Type, item->Index) >= 0 ? 0 : 5);
    default: return fail(PB_RESULT_BADVERB);
  }
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, HOLIDAY_COL_ACCESSLEVEL, nullptr) != 0) return fail(PB_RESULT_ACCESS);
  // Only Cmd and AccessLevel may be written, and a value for i is answered with the values code.
  for (const PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId == HOLIDAY_COL_I) return fail(PB_RESULT_VALUES);
    if (v->ColumnId != HOLIDAY_COL_CMD && v->ColumnId != HOLIDAY_COL_ACCESSLEVEL) return fail(PB_RESULT_NOT_WRITABLE);
  }
  return fail(PB_RESULT_OK);
}

int holiday_PutEdit(PutRequestItem* item, int* result) {
  // Out-of-range indexes read slot 0 instead, so the table is never indexed outside its bounds.
  // The pointer is used only after the check below has found a list.
  Holiday* h = holidayTable[item->Index > 0 && item->Index <= HOLIDAY_MAX ? item->Index : 0];
  if (!Holiday_Get(item->Index)) {
    return ResourceType_Answer(item, result, PB_RESULT_CREATE);
  }
  // Of the values, only AccessLevel is applied.
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId == HOLIDAY_COL_ACCESSLEVEL) h->AccessLevel = v->Value.Int;
  return ResourceType_Answer(item, result, PB_RESULT_OK);
}

// Holiday_Delete frees the list at once and returns -1 when it is missing.
int holiday_PutDelete(PutRequestItem* item, int* result) {
  return ResourceType_Answer(item, result, Holiday_Delete(item->Index) == 0 ? PB_RESULT_OK : PB_RESULT_FAILED);
}

// No list is changed; the answer is always OK.
int holiday_PutRestore(PutRequestItem* item, int* result) {
  return ResourceType_Answer(item, result, PB_RESULT_OK);
}

// Commands for testing the file handling on the controller; each reports what the call gave.
int holiday_PutCmd(PutRequestItem* item, int* result) {
  auto done = [&](int code) { return ResourceType_Answer(item, result, code); };
  const PutValue* v = item->Values;
  // Only the first value is read, and it must be a Cmd with text.
  if (!v || v->ColumnId != HOLIDAY_COL_CMD || !v->Value.Text) return done(PB_RESULT_UNKNOWN_CMD);
  if (item->Index != 0 && !Holiday_Get(item->Index)) return done(PB_RESULT_INDEX);
  std::string path = RootPath_Str(holiday_TestPath);
  int rc;
  // With index 0 the test file is parsed into a new list. That fails with -2 when a list of that
  // name exists and with -4 when all ten slots are in use.
  if (strcmp(v->Value.Text, "TEST_PARSEFILE") == 0 && item->Index == 0) {
    rc = Holiday_ParseFile(path.c_str(), 0, 1, 1);
    TVLOG_INFO("CMD_TEST_PARSEFILE: Holiday_ParseFile(\"%s\", 0, true, true) returned %d", holiday_TestPath, rc);
  } else if (strcmp(v->Value.Text, "TEST_PARSEFILE") == 0) {
    int fileRes = holidayTable[item->Index]->FileResIndex;
    // With an index, the file replaces that list only when its name matches and the list's
    // FileResIndex is kept; otherwise -3 or -5 comes back.
    rc = Holiday_ParseFile(path.c_str(), fileRes, 1, 0);
    TVLOG_INFO("CMD_TEST_PARSEFILE: Holiday_ParseFile(\"%s\", %d, true, false) returned %d", holiday_TestPath,
               fileRes, rc);
  } else if (strcmp(v->Value.Text, "TEST_DELETE") == 0) {
    rc = Holiday_Delete(item->Index);
    TVLOG_INFO("CMD_TEST_DELETE: Holiday_Delete(%d) returned %d", item->Index, rc);
  } else {
    return done(PB_RESULT_UNKNOWN_CMD);
  }
  // ParseFile gives the list index and Holiday_Delete gives 0 on success, and each counts as OK.
  return done(rc >= 0 ? PB_RESULT_OK : PB_RESULT_FAILED);
}

// Every holiday file of the file resources, in index order; files beyond the tenth list get -4.
int holiday_InitData() {
  // File indexes 1 to 1024 are scanned.
  for (int i = 1; i <= 1024; i++) {
    if (FileRes_GetType(i) != FILERES_TYPE_HOLIDAYS) continue;
    char path[1024];
    // A file whose path cannot be found gets an empty path, which Holiday_ParseFile refuses with
    // -5 and which is then logged.
    if (FileRes_GetFullPath(i, path, sizeof path) != 0) path[0] = '\0';
    int list = Holiday_ParseFile(path, i, 1, 1);
    // The file flags are set only when some schedule already uses the new list, and cleared
    // otherwise.
    if (list > 0)
      Holiday_UpdateFileFlags(list);
    else
      TVLOG_ERROR("Failed to parse and create Holiday for FileRes[%d] at startup (error %d)", i, list);
  }
  return 0;
}

void* holiday_Slot(int index) { return holidayTable[index]; }
// Freeing a slot deletes the list, with -1 when none is there.
int holiday_Free(int index) { return Holiday_Delete(index); }


// CMD may name list 0 (the test commands) and RESTORE any index that is not out of range.
int holiday_AcceptIndex(uint32_t verb, int index) {
  int st = ResourceType_IndexStatus(&Holiday_Type, index);
  // RESTORE accepts any status from 0 up, and every other verb needs status 0, meaning an existing
  // list.
  bool ok = verb == PB_VERB_CMD ? index == 0 || st == 0 : verb == PB_VERB_RESTORE ? st >= 0 : st == 0;
  return ok ? PB_RESULT_OK : PB_RESULT_INDEX;
}

}  // namespace

const ResourceTypeDesc Holiday_Type = {
    .Keyword = "HOLIDAY",
    .Columns = holidayColumns,
    .Capacity = HOLIDAY_MAX,
    .StructId = HOLIDAY_STRUCT_ID,
    .Slots = {.Get = holiday_Slot, .Free = holiday_Free},
    .GetValue = holiday_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<holiday_Print>,
    .PrintFlat = ResourceType_PrintFlatBy<holiday_Print>,
    .BackupData = PBResourceUtil_NoBackupData,
    // DELETE and CMD need system level, checked in verify after the instance is found: a missing
    // one answers its index code first.
    // EDIT (only the list's AccessLevel) needs the list's own level: a lower user must not lower it.
    .Access = {{ResourceAccess::Row, ResourceAccess::Refused, ResourceAccess::Open, ResourceAccess::Open,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = HOLIDAY_COL_ACCESSLEVEL,
    .AcceptIndex = holiday_AcceptIndex,
    .PutEdit = holiday_PutEdit,
    .PutVerify = holiday_Verify,
    .PutDelete = holiday_PutDelete,
    .PutCmd = holiday_PutCmd,
    .PutRestore = holiday_PutRestore,
    .Own = {.CheckTableHandler = PB_HANDLER_NONE, .InitDataHandler = holiday_InitData,
            .EraseAll = PB_HANDLER_NONE},
};

int Holiday_Init() {
  // Slot 0 is freed too, along with slots 1 to HOLIDAY_MAX.
  for (int i = 0; i <= HOLIDAY_MAX; i++) {
    holiday_FreeList(holidayTable[i]);
    holidayTable[i] = nullptr;
  }
  return ParBank_RegisterResourceType(&Holiday_Type);
}

// Null unless the slot check gives status 0 for the list's StructID.
const Holiday* Holiday_Get(int list) {
  return ResourceSlot_Status(holidayTable, list, HOLIDAY_STRUCT_ID) == 0 ? holidayTable[list] : nullptr;
}

// The first item with the same year, month and day wins, and a later duplicate is never seen.
// Example: an item 2025-01-01 with Weekday 7 turns that date into day type 7; any other date keeps
// the dayType it came with.
int Holiday_GetDayType(int list, const Calendar_DateTime* date, int dayType) {
  const Holiday* h = Holiday_Get(list);
  if (!h || !date) return dayType;
  for (int k = 0; k < h->ItemCount; k++) {
    const HolidayItem& it = h->Items[k];
    if (it.year == date->year && it.month == date->month && it.day == date->day) return static_cast<int>(it.Weekday);
  }
  return dayType;
}

// Scans schedules 1 to TIMESCHEDULE_MAX and returns 1 at the first one whose HolidayIndex is the
// list; a missing list gives 0.
int Holiday_IsUsedBySchedule(int list) {
  if (!Holiday_Get(list)) return 0;
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    const TimeSchedule* s = TimeSchedule_Get(i);
    if (s && s->HolidayIndex == list) return 1;
  }
  return 0;
}

// Both flags of the list's file are set together or cleared together. The return is 1 when a
// schedule uses the list and 0 when none does or the list is missing.
int Holiday_UpdateFileFlags(int list) {
  const Holiday* h = Holiday_Get(list);
  if (!h) return 0;
  if (Holiday_IsUsedBySchedule(list)) {
    FileRes_SetFlagParsed(h->FileResIndex);
    FileRes_SetFlagInUse(h->FileResIndex);
    return 1;
  }
  FileRes_ClearFlagParsed(h->FileResIndex);
  FileRes_ClearFlagInUse(h->FileResIndex);
  return 0;
}

// Marks the weekly rules of every schedule that uses the list; a missing list marks nothing.
void Holiday_RefreshSchedules(int list) {
  if (!Holiday_Get(list)) return;
  for (int i = 1; i <= TIMESCHEDULE_MAX; i++) {
    const TimeSchedule* s = TimeSchedule_Get(i);
    if (s && s->HolidayIndex == list) TimeSchedule_MarkRulesForUpdate(i, SCHEDULERULE_WEEKLY);
  }
}

int Holiday_FindByFileName(const char* path) {
  char name[HOLIDAY_NAME_SIZE];
  // The suffix and the slash are optional here: -1 means the name cannot be a list name, and 0
  // means no list has it.
  if (!holiday_BaseName(path, false, false, name)) return -1;
  return holiday_FindByName(name);
}

int Holiday_Delete(int list) {
  if (!Holiday_Get(list)) return -1;
  holiday_FreeList(holidayTable[list]);
  holidayTable[list] = nullptr;
  return 0;
}

// Results: the list index on success, -5 for a bad name or a file index that does not match, -3
// for a missing list without create, -2 for an existing name with create, -4 for a full table and
// -1 when reading fails.
int Holiday_ParseFile(const char* path, int fileRes, int apply, int create) {
  char name[HOLIDAY_NAME_SIZE];
  // Applying needs a path with a slash; a check may give a bare name.
  if (!holiday_BaseName(path, apply != 0, true, name)) return -5;
  int list = holiday_FindByName(name);
  if (!list) {
    if (!create) return -3;
    // Takes the first empty slot: with lists in slots 1 and 2, the new one goes to 3.
    for (list = 1; list <= HOLIDAY_MAX && holidayTable[list]; list++) {
    }
    if (list > HOLIDAY_MAX) return -4;
  } else if (create) {
    return -2;
  } else if (holidayTable[list]->FileResIndex != fileRes) {
    return -5;
  }
  // A check reads the upload file in place of the path; only applying reads the named file.
  std::string source = apply ? std::string(path) : RootPath_Str(holiday_UploadPath);
  Tokenizer* tok = Tokenizer_CreateFromFile(source.c_str());
  if (!tok) return -1;
  Tokenizer_SetBracesAsSymbols(tok);
  int count = 0;
  HolidayItem* items = HolidayFile_Read(tok, &count);
  Tokenizer_Destroy(tok);
  if (!items) return -1;
  // A check discards what it read and returns the slot the list would take.
  if (!apply) {
    HolidayFile_FreeItems(items, count);
    return list;
  }
  auto* h = static_cast<Holiday*>(calloc(1, sizeof(Holiday)));
  if (!h) {
    HolidayFile_FreeItems(items, count);
    return -1;
  }
  h->StructID = HOLIDAY_STRUCT_ID;
  h->i = list;
  snprintf(h->Name, sizeof h->Name, "%s", name);
  h->FileResIndex = fileRes;
  h->ItemCount = count;
  h->Items = items;
  // A replaced list starts again at level 50, and its former level is not carried over.
  h->AccessLevel = 50;
  // The old list is freed only after the new one is complete, so a failed parse leaves it in
  // place.
  if (!create) holiday_FreeList(holidayTable[list]);
  holidayTable[list] = h;
  return list;
}
