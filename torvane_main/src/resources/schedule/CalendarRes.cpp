// The CALENDARRES resource type: the one row of calendar settings, a word of options (stored and
// shown only) and the display names of the day types 8 and 9 in every language. The row always
// exists; requests can neither create nor delete it.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BackupText.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "Log.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceType.h"
#include "Resources.h"

extern const ResourceTypeDesc CalendarRes_Type;

namespace {

// Written to StructID on allocation and cleared before the record is freed.
constexpr uint32_t CALENDARRES_STRUCT_ID = 0x43524553;

// The part of the single row that lives in memory; the day names are kept by the language
// resources, not here.
struct CalendarRes {
  uint32_t StructID;
  int32_t Options;
  // The level a user needs for anything but RESTORE, checked in settings_Verify; it is 50 unless
  // the row sets another.
  int32_t AccessLevel;
};

enum : int {
  CALENDARRES_COL_I = 1, CALENDARRES_COL_OPTIONS, CALENDARRES_COL_DAY8, CALENDARRES_COL_DAY8_ALL,
  CALENDARRES_COL_DAY9, CALENDARRES_COL_DAY9_ALL, CALENDARRES_COL_ACCESSLEVEL,
};

// The only instance, at index 1; null until an allocation or a restore makes it.
CalendarRes* settings;
int settingsResourceType = -1;


// The two name columns of each day parse into string 0 or 1 of the same language owner. The plain
// one takes a single language and the upper-case one takes every language, so settings_Verify
// refuses a request that carries both for one day.
const ColumnDef settingsColumns[] = {
    PB_Column(CALENDARRES_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(CALENDARRES_COL_OPTIONS, "Options", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(CALENDARRES_COL_DAY8, "Day8Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE,
              PB_DefaultPtr("CalendarRes"), 0, nullptr, LangRes_ParseColumn<LANGRES_CALENDARRES, 0>),
    PB_Column(CALENDARRES_COL_DAY8_ALL, "DAY8NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              4, nullptr, LangRes_ParseColumn<LANGRES_CALENDARRES, 0>),
    PB_Column(CALENDARRES_COL_DAY9, "Day9Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE,
              PB_DefaultPtr("CalendarRes"), 0, nullptr, LangRes_ParseColumn<LANGRES_CALENDARRES, 1>),
    PB_Column(CALENDARRES_COL_DAY9_ALL, "DAY9NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              4, nullptr, LangRes_ParseColumn<LANGRES_CALENDARRES, 1>),
    PB_Column(CALENDARRES_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              1),
    PB_ColumnEnd(),
};

// Version 2 inserts the row; version 3 repairs rows stored without a level.
const TableUpdateStep settingsUpdates[] = {
    {1, "CREATE TABLE IF NOT EXISTS CALENDARRES ('i' INTEGER key, 'Options' INTEGER, 'AccessLevel' INTEGER, UNIQUE(i));",
     nullptr},
    {2,
     "INSERT INTO CALENDARRES ('i', 'Options', 'AccessLevel')  SELECT 1, '0', '50'  WHERE NOT EXISTS (SELECT * FROM "
     "CALENDARRES WHERE i = 1);",
     nullptr},
    {3, "UPDATE CALENDARRES SET AccessLevel = 50 WHERE AccessLevel = 0;", nullptr},
    {0, nullptr, nullptr},
};

// Every index maps to the single record, so callers must check the index themselves.
void* settings_Slot(int) { return settings; }

void* settings_Alloc(int index) {
  // Any index but 1 is refused, and so is a second allocation while the row exists.
  if (index != 1 || settings) return nullptr;
  settings = static_cast<CalendarRes*>(calloc(1, sizeof(CalendarRes)));
  if (!settings) {
    printf("CalendarRes: Failed to create new instance!\n");
    return nullptr;
  }
  settings->StructID = CALENDARRES_STRUCT_ID;
  // Matches the column default and the table update steps, so a new row needs level 50 until
  // changed.
  settings->AccessLevel = 50;
  return settings;
}

int settings_Free(int index) {
  // Returns -1 when nothing is held, which lets CalendarRes_Init and settings_Restore call it
  // unconditionally.
  if (index != 1 || !settings) return -1;
  settings->StructID = 0;
  free(settings);
  settings = nullptr;
  return 0;
}

// Only Options and AccessLevel reach the record; the name columns are handled by the language hook
// in the executors.
void CalendarRes_SetValue(int index, const PutValue* v) {
  if (index != 1 || !settings || !v) return;
  if (v->ColumnId == CALENDARRES_COL_OPTIONS) settings->Options = v->Value.Int;
  if (v->ColumnId == CALENDARRES_COL_ACCESSLEVEL) settings->AccessLevel = v->Value.Int;
}

const void* settings_GetValue(int index, int columnId, int* status) {
  static int32_t number;
  if (!status) return nullptr;
  *status = index > 1 ? 1 : 0;
  // Status says whether the index is out of range; null then means either a wrong index or no row.
  if (index != 1 || !settings) return nullptr;
  switch (columnId) {
    // The index goes through a static buffer that the next call overwrites.
    case CALENDARRES_COL_I: number = 1; return &number;
    case CALENDARRES_COL_OPTIONS: return &settings->Options;
    case CALENDARRES_COL_ACCESSLEVEL: return &settings->AccessLevel;
    default: return nullptr;
  }
}

// The names print in the reader's language with "Day8"/"Day9" when no text exists; the
// all-language columns are write-only.
int settings_Print(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  if (index != 1 || !settings) return 0;
  // Returning 0 prints nothing for the write-only all-language columns.
  if (columnId == CALENDARRES_COL_DAY8_ALL || columnId == CALENDARRES_COL_DAY9_ALL) return 0;
  if (columnId == CALENDARRES_COL_DAY8 || columnId == CALENDARRES_COL_DAY9) {
    bool eight = columnId == CALENDARRES_COL_DAY8;
    // The key is written only in JSON, and the name text follows directly after it at offset n
    // with the room left.
    int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", eight ? "Day8Name" : "Day9Name") : 0;
    return n + LangRes_PrintJsonString(LANGRES_CALENDARRES, eight ? 0 : 1, 1, PBAccess_GetLanguage(),
                                       eight ? "Day8" : "Day9", out + n, room - n, nullptr);
  }
  return ResourceType_PrintColumn(&CalendarRes_Type, index, columnId, valueKind, value, out, room, json);
}
int settings_PrintJson(int i, int c, int k, const void* v, char* out, size_t room) { return settings_Print(i, c, k, v, out, room, true); }
int settings_PrintFlat(int i, int c, int k, const void* v, char* out, size_t room) { return settings_Print(i, c, k, v, out, room, false); }

// Checks run in order: verbs that are always refused, then the index or the row's level, then the
// presence of values, the new access level, and clashing name columns.
int settings_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return ResourceType_Answer(item, result, code); };
  // Creating or deleting the row is answered as an access failure, whatever the user's level.
  if (item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_DELETE) return fail(PB_RESULT_ACCESS);
  if (item->Verb == PB_VERB_RESTORE) {
    // A restore is checked only on its index, since the row may be missing or about to be
    // replaced.
    if (item->Index > 1) return fail(PB_RESULT_INDEX);
  } else if (!settings || !PBAccess_HasLevel(static_cast<unsigned>(settings->AccessLevel))) {
    return fail(PB_RESULT_ACCESS);
  }
  // An edit or restore with no values is refused.
  if (!item->Values) return fail(PB_RESULT_FAILED);
  // A change of AccessLevel is checked separately from the row's own level.
  if (PBResourceUtil_VerifyAccessLevel(item, CALENDARRES_COL_ACCESSLEVEL, nullptr) != 0) return fail(PB_RESULT_ACCESS);
  // Column ids run from 1 to 7, so eight flags cover them; the range check guards the array
  // against other ids.
  bool seen[8] = {};
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId > 0 && v->ColumnId < 8) seen[v->ColumnId] = true;
  // Example: Day8Name and DAY8NAME in one request give the values error, while Day8Name with
  // DAY9NAME is accepted.
  if ((seen[CALENDARRES_COL_DAY8] && seen[CALENDARRES_COL_DAY8_ALL]) ||
      (seen[CALENDARRES_COL_DAY9] && seen[CALENDARRES_COL_DAY9_ALL]))
    return fail(PB_RESULT_VALUES);
  return fail(PB_RESULT_OK);
}

int settings_Edit(PutRequestItem* item, int* result) {
  // The language strings hook stores the name columns; a nonzero executor return turns the result
  // into -1.
  if (ResourceType_ExecEdit(&CalendarRes_Type, item, result, PBResourceUtil_LangStringsHook) != 0) *result = -1;
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

int settings_Restore(PutRequestItem* item, int* result) {
  if (!item->Values) {
    return ResourceType_Answer(item, result, PB_RESULT_FAILED);
  }
  // Any index but 1 gets the create failure with the index cleared.
  if (item->Index != 1) {
    item->Index = 0;
    return ResourceType_Answer(item, result, PB_RESULT_CREATE);
  }
  // The row is always there: a restore replaces it in the same slot.
  settings_Free(1);
  // The return value is ignored, and the answer rests on the code written to result.
  ResourceType_ExecRestore(&CalendarRes_Type, item, result, PBResourceUtil_LangStringsHook);
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

// Refused by the verification; kept so that an item that reaches them does the sound thing.
int settings_New(PutRequestItem* item, int* result) {
  // Succeeds only when no row exists yet, since settings_Alloc refuses a second one.
  if (!settings_Alloc(1)) {
    printf("CalendarRes: Failed to create schedule.\n");
    return ResourceType_Answer(item, result, PB_RESULT_CREATE);
  }
  return ResourceType_Answer(item, result, PB_RESULT_OK);
}
// Reaches ResourceType_ExecDelete only when settings_Verify has been bypassed.
int settings_Delete(PutRequestItem* item, int* result) {
  if (ResourceType_ExecDelete(&CalendarRes_Type, item, result, nullptr) != 0) *result = -1;
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

int settings_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  // Read before the update so that the steps just applied can be seen: 0 for a new table, 3 once
  // every step has run.
  int before = 0;
  if (DBInterf_GetTableVersion(db, "CALENDARRES", &before) != SQLITE_OK) {
    printf("Failed to get version on  %s table!\n", "CALENDARRES");
    return -1;
  }
  // The steps above the stored version run in order; with version 0, steps 1 to 3 create the
  // table, insert the row and set its level.
  int rc = DBInterf_UpdateTable(db, "CALENDARRES", settingsUpdates);
  if (rc != 0) {
    TVLOG_ERROR("sqlite error: %d.", rc);
    return rc;
  }
  // Names users wrote later are not overwritten at the next start.
  if (before < 2) {
    // Both day names are seeded together, only while the version was below 2, so only when the
    // table or the row was new.
    LangRes_ReadTranslationData("CALENDARRES_DAY8NAME", LANGRES_CALENDARRES, 0, 1);
    LangRes_ReadTranslationData("CALENDARRES_DAY9NAME", LANGRES_CALENDARRES, 1, 1);
  }
  return 0;
}


// NEW and RESTORE take any index here (the verification and the executors decide); every other
// verb needs the row.
PutRequestItem* settings_PutParser(Tokenizer* tok, int* status) {
  // Null means the request line could not be started, reported as status -1.
  PutRequestItem* item = PBReqPutParser_StartRequest("CALENDARRES", tok);
  if (!item) {
    if (status) *status = -1;
    return nullptr;
  }
  if (status) *status = 0;
  item->Columns = settingsColumns;
  item->PutEdit = settings_Edit;
  item->PutVerify = settings_Verify;
  item->PutNew = settings_New;
  item->PutDelete = settings_Delete;
  item->PutRestore = settings_Restore;
  item->LangOwnerType = LANGRES_CALENDARRES;
  // A parse failure still returns the item with its result code and no successor, so the caller
  // can answer it; status becomes -2.
  auto fail = [&](int code) {
    item->ResultCode = code;
    item->Next = nullptr;
    if (status) *status = -2;
    return item;
  };
  bool anyIndex = item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_RESTORE;
  // Other verbs fail with the index code when the index is not 1 or when no row exists.
  if (PBReqPutParser_ParseIndex(tok, item, nullptr) != 0 || (!anyIndex && (item->Index != 1 || !settings)))
    return fail(PB_RESULT_INDEX);
  // A DELETE carries no values, so none are parsed for it.
  if (item->Verb != PB_VERB_DELETE && PBReqPutParser_ParseValues(tok, item) != 0) return fail(PB_RESULT_VALUES);
  return item;
}

int settings_BackupData(int rowIndex, int, uint32_t column, const void* const*, int, char* out, size_t room) {
  // The low 16 bits carry the column id; the higher bits are not looked at.
  int col = static_cast<int>(column & 0xffff);
  // Only the all-language name columns have backup text, and every other column gets -1.
  if (col != CALENDARRES_COL_DAY8_ALL && col != CALENDARRES_COL_DAY9_ALL) return -1;
  return LangRes_PrintBackupStrings(LANGRES_CALENDARRES, col == CALENDARRES_COL_DAY8_ALL ? 0 : 1, rowIndex, nullptr,
                                    "", out, room, nullptr);
}

}  // namespace

// Every access entry is open: the row's level is enforced in settings_Verify instead.
const ResourceTypeDesc CalendarRes_Type = {
    .Keyword = "CALENDARRES",
    .Columns = settingsColumns,
    .Capacity = 1,
    .StructId = CALENDARRES_STRUCT_ID,
    .Slots = {.Get = settings_Slot, .Alloc = settings_Alloc, .Free = settings_Free, .Apply = CalendarRes_SetValue},
    .GetValue = settings_GetValue,
    .PrintJson = settings_PrintJson,
    .PrintFlat = settings_PrintFlat,
    .BackupData = settings_BackupData,
    .Access = {{ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Open,
                ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Open}},
    .LangOwner = LANGRES_CALENDARRES,
    .PutEdit = settings_Edit,
    .PutVerify = settings_Verify,
    .PutNew = settings_New,
    .PutDelete = settings_Delete,
    .PutRestore = settings_Restore,
    .Own = {.CheckTableHandler = settings_CheckTable, .PutParser = settings_PutParser,
            .EraseAll = PB_HANDLER_NONE},
};

int CalendarRes_Init() {
  // Drops a row left from an earlier start; the row returns through a later restore or allocation.
  settings_Free(1);
  settingsResourceType = ParBank_RegisterResourceType(&CalendarRes_Type);
  return settingsResourceType;
}

int CalendarRes_GetResourceType() { return settingsResourceType; }
