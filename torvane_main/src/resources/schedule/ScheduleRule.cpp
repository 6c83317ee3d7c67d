// The SCHEDULERULE resource type: up to 1024 rules, each belonging to one time schedule. Rows and
// memory change together (the row first); the settings that Modbus may change are written back
// each 30 seconds from their change bits.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "Log.h"
#include "Mutex.h"
#include "PBDBHandler.h"
#include "PBDBWriteBack.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourcePath.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Schedule.h"
#include "Tokenizer.h"

// Declared ahead so that rule_PutEdit, rule_PutRestore and rule_InitData can hand the descriptor,
// defined further down with these callbacks in it, to the generic resource code.
extern const ResourceTypeDesc ScheduleRule_Type;

namespace {

// Slots 1 .. 1024 hold the rules and slot 0 is never used: every loop starts at 1 and
// ScheduleRule_IsFree rejects indexes below 1. A null slot is free.
ScheduleRule* ruleTable[SCHEDULERULE_MAX + 1];
// Held while a slot is released, while a Modbus count and its flag change, and across the whole
// scan of ScheduleRule_IsScheduleModbusMapped.
pthread_mutex_t ruleTableMutex;
pthread_mutex_t ruleValuesMutex;  // ValuesUpdateMutex: the Modbus settings and ChangeBits
int ruleResourceType = -1;
// The prepared write-back UPDATE. It stays null during a template restore or when preparing it
// fails.
sqlite3_stmt* ruleWriteStmt;

struct rule_Values : MutexGuard {
  rule_Values() : MutexGuard(&ruleValuesMutex) {}
};

// Step 2 marks existing wrapping windows as rule_Verify does for new ones. It puts year 0000 and
// month 01 in a monthly rule's end date and year 0001 in a yearly rule's end date, keeping the
// rest. It also deletes rules whose schedule row is gone. Step 3 rebuilds the table with i as the
// primary key and gives each old rule the identifier "SRule" followed by its index.
const TableUpdateStep ruleUpdates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS SCHEDULERULE ('i' INTEGER, 'ParentSchedule' INTEGER, 'Type' INTEGER, 'Activate' "
     "INTEGER, 'ActiveState' INTEGER, 'StartDate' TEXT, 'StartTime' TEXT, 'EndDate' TEXT, 'EndTime' TEXT, 'WeekDays' "
     "INTEGER, 'PeriodTime' INTEGER, 'Duration' INTEGER, 'Delay' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER, "
     "UNIQUE(i));",
     nullptr},
    // Windows that wrap over the month's or the year's end carry the mark in their end date.
    {2,
     "UPDATE SCHEDULERULE SET EndDate = '0000-01' || substr(EndDate, 8) WHERE Type = 2 AND (StartDate > EndDate OR "
     "(StartDate = EndDate AND StartTime > EndTime));"
     "UPDATE SCHEDULERULE SET EndDate = '0001' || substr(EndDate, 5) WHERE Type = 3 AND (StartDate > EndDate OR "
     "(StartDate = EndDate AND StartTime > EndTime));"
     "DELETE FROM SCHEDULERULE WHERE ParentSchedule NOT IN (SELECT i FROM TIMESCHEDULE);",
     nullptr},
    {3,
     "ALTER TABLE SCHEDULERULE RENAME TO SCHEDULERULE2;"
     "CREATE TABLE SCHEDULERULE ('i' INTEGER PRIMARY KEY, 'ParentSchedule' INTEGER, 'Identifier' TEXT, 'Type' "
     "INTEGER, 'Activate' INTEGER, 'ActiveState' INTEGER, 'StartDate' TEXT, 'StartTime' TEXT, 'EndDate' TEXT, "
     "'EndTime' TEXT, 'WeekDays' INTEGER, 'PeriodTime' INTEGER, 'Duration' INTEGER, 'Delay' INTEGER, 'AccessLevel' "
     "INTEGER, 'Flags' INTEGER);"
     "INSERT INTO SCHEDULERULE (i, ParentSchedule, Identifier, Type, Activate, ActiveState, StartDate, StartTime, "
     "EndDate, EndTime, WeekDays, PeriodTime, Duration, Delay, AccessLevel, Flags) SELECT i, ParentSchedule, 'SRule' "
     "|| i, Type, Activate, ActiveState, StartDate, StartTime, EndDate, EndTime, WeekDays, PeriodTime, Duration, "
     "Delay, AccessLevel, Flags FROM SCHEDULERULE2;"
     "DROP TABLE SCHEDULERULE2;",
     nullptr},
    {0, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Date and time texts

bool rule_ParseDate(const char* text, uint16_t* y, uint8_t* m, uint8_t* d) {
  // The scan does not check ranges or trailing text, and fields may have one digit ("2024-5-3").
  // ScheduleRule_IsValidDate adds the range checks.
  return sscanf(text, "%hu-%hhu-%hhu", y, m, d) == 3;
}
bool rule_ParseTime(const char* text, uint8_t* h, uint8_t* m, uint8_t* s) {
  return sscanf(text, "%hhu:%hhu:%hhu", h, m, s) == 3;
}

void rule_FormatDate(const Calendar_DateTime& c, char* out, size_t size) {
  // Zero-padded and fixed in width, so texts of the same kind compare in time order with strcmp. A
  // record with no date prints as "0000-00-00", which the parsers accept for that reason.
  snprintf(out, size, "%04hu-%02hhu-%02hhu", c.year, c.month, c.day);
}
void rule_FormatTime(const Calendar_DateTime& c, char* out, size_t size) {
  snprintf(out, size, "%02hhu:%02hhu:%02hhu", c.hour, c.minute, c.second);
}

// "=" and a quoted text that is empty, "0000-00-00" or passes the check, then ";".
int rule_ParseDateOrTime(Tokenizer* tok, PutValue* value, bool date) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) {
    TVLOG_ERROR("Invalid syntax, expected '=' found '%s'.", t ? t : "");
    return 0;
  }
  value->Value.Text = static_cast<char*>(PBReqCommon_Alloc(PBREQPUT_TEXT_SIZE));
  if (!value->Value.Text || !PBReqCommon_ParseString(tok, value->Value.Text, PBREQPUT_TEXT_SIZE)) return 0;
  const char* text = value->Value.Text;
  // An empty text is accepted and leaves the date or time unset. The closing ";" is still read
  // after a failed check, but the result is 0.
  bool ok = !*text || (date ? strcmp(text, "0000-00-00") == 0 || ScheduleRule_IsValidDate(text)
                            : ScheduleRule_IsValidTime(text));
  t = Tokenizer_GetToken(tok, &kind);
  return ok && t && strcmp(t, ";") == 0;
}
int rule_ParseDateValue(Tokenizer* tok, PutValue* value) { return rule_ParseDateOrTime(tok, value, true); }
int rule_ParseTimeValue(Tokenizer* tok, PutValue* value) { return rule_ParseDateOrTime(tok, value, false); }

// An integer, or while a template restore runs the schedule's quoted path.
int rule_ParseParent(Tokenizer* tok, PutValue* value) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) {
    TVLOG_ERROR("Invalid syntax, expected '=' found '%s'.", t ? t : "");
    return 0;
  }
  // A template restore writes the parent as the schedule's path (see rule_BackupData). Here it is
  // resolved to the schedule's index on this device, and no match fails the parse.
  if (System_IsTemplateRestoreRunning()) {
    int index = TimeSchedule_ParseQuotedPath(tok);
    if (index <= 0) return 0;
    value->Value.Int = index;
  } else if (!PBReqCommon_ParseInteger(tok, &value->Value.Int)) {
    return 0;
  }
  t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, ";") == 0;
}

// Columns stored in memory only (Status, TimeLeft, WAccess, Flags, FromOpMenu) have no column in
// the table. Cmd is stored nowhere and only carries the operator panel's command. The AccessLevel
// default 50 and the ActiveState default 1 match the defaults that rule_Alloc gives a fresh
// record.
const ColumnDef ruleColumns[] = {
    PB_Column(SCHEDULERULE_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_PARENTSCHEDULE, "ParentSchedule", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(0), 0x40000001, nullptr, rule_ParseParent),
    PB_Column(SCHEDULERULE_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("SRule"),
              1),
    PB_Column(SCHEDULERULE_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_ACTIVATE, "Activate", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_ACTIVESTATE, "ActiveState", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1),
              1),
    PB_Column(SCHEDULERULE_COL_STARTDATE, "StartDate", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""), 1,
              nullptr, rule_ParseDateValue),
    PB_Column(SCHEDULERULE_COL_STARTTIME, "StartTime", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""), 1,
              nullptr, rule_ParseTimeValue),
    PB_Column(SCHEDULERULE_COL_ENDDATE, "EndDate", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""), 1,
              nullptr, rule_ParseDateValue),
    PB_Column(SCHEDULERULE_COL_ENDTIME, "EndTime", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""), 1,
              nullptr, rule_ParseTimeValue),
    PB_Column(SCHEDULERULE_COL_WEEKDAYS, "WeekDays", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_PERIODTIME, "PeriodTime", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_DURATION, "Duration", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_DELAY, "Delay", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_TIMELEFT, "TimeLeft", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 1),
    PB_Column(SCHEDULERULE_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              1),
    PB_Column(SCHEDULERULE_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_Column(SCHEDULERULE_COL_FROMOPMENU, "FromOpMenu", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 1),
    PB_ColumnEnd(),
};

void rule_RemoveValue(PutRequestItem* item, int columnId) {
  // Walks by the address of each link, so a match at the head is unlinked as well. Every value of
  // that column is unlinked, not just the first.
  for (PutValue** at = &item->Values; *at;) {
    if ((*at)->ColumnId == columnId)
      *at = (*at)->Next;
    else
      at = &(*at)->Next;
  }
}

// Returns the raw slot with no StructID check, so it may be null.
void* rule_Slot(int index) { return ruleTable[index]; }

void* rule_Alloc(int index) {
  // Only a free slot in 1 .. 1024 is taken; an occupied slot gives null and the old record stays.
  if (ScheduleRule_IsFree(index) != 1) return nullptr;
  auto* r = static_cast<ScheduleRule*>(calloc(1, sizeof(ScheduleRule)));
  if (!r) return nullptr;
  r->StructID = SCHEDULERULE_STRUCT_ID;
  r->ActiveState = 1;
  r->AccessLevel = 50;
  ruleTable[index] = r;
  return r;
}

// Parses a date or time text into the record and finds its daylight-saving state.
void rule_SetDateOrTime(Calendar_DateTime* c, const char* text, bool date) {
  if (!text) return;
  if (date) {
    uint16_t y = 0;
    uint8_t m = 0, d = 0;
    // A text that does not scan becomes all zeros ("0000-00-00" or "00:00:00") rather than keeping
    // the old fields. The daylight-saving state is then worked out again for the whole date and
    // time.
    if (!rule_ParseDate(text, &y, &m, &d)) y = 0, m = 0, d = 0;
    c->year = y, c->month = m, c->day = d;
  } else {
    uint8_t h = 0, mi = 0, s = 0;
    if (!rule_ParseTime(text, &h, &mi, &s)) h = 0, mi = 0, s = 0;
    c->hour = h, c->minute = mi, c->second = s;
  }
  Calendar_RecomputeDst(c);
}

// The value setter of requests and the load: every change makes the rule evaluated at the next pass.
void rule_Apply(int index, const PutValue* v) {
  ScheduleRule* r = ScheduleRule_Get(index);
  if (!r || !v) return;
  // Cleared before the switch, so any value, even one of a column the switch ignores, makes the
  // rule evaluated at the next pass.
  r->NextEvalTime = 0;
  switch (v->ColumnId) {
    case SCHEDULERULE_COL_PARENTSCHEDULE: r->ParentSchedule = v->Value.Int; break;
    case SCHEDULERULE_COL_TYPE: r->Type = v->Value.Int; break;
    case SCHEDULERULE_COL_ACTIVATE: r->Activate = v->Value.Int; break;
    case SCHEDULERULE_COL_ACTIVESTATE: r->ActiveState = v->Value.Int; break;
    case SCHEDULERULE_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    case SCHEDULERULE_COL_IDENTIFIER:
      snprintf(r->Identifier, sizeof r->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      break;
    case SCHEDULERULE_COL_STARTDATE:
    case SCHEDULERULE_COL_STARTTIME:
    case SCHEDULERULE_COL_ENDDATE:
    case SCHEDULERULE_COL_ENDTIME: {
      // Only the settings that Modbus may also write are changed under the values lock; the other
      // fields are set without it.
      rule_Values lock;
      bool start = v->ColumnId == SCHEDULERULE_COL_STARTDATE || v->ColumnId == SCHEDULERULE_COL_STARTTIME;
      bool date = v->ColumnId == SCHEDULERULE_COL_STARTDATE || v->ColumnId == SCHEDULERULE_COL_ENDDATE;
      rule_SetDateOrTime(start ? &r->Start : &r->End, v->Value.Text, date);
      break;
    }
    case SCHEDULERULE_COL_WEEKDAYS: {
      rule_Values lock;
      r->WeekDays = v->Value.Int;
      break;
    }
    case SCHEDULERULE_COL_PERIODTIME: {
      rule_Values lock;
      r->PeriodTime = v->Value.Int;
      break;
    }
    case SCHEDULERULE_COL_DURATION: {
      rule_Values lock;
      r->Duration = v->Value.Int;
      break;
    }
    case SCHEDULERULE_COL_DELAY: {
      rule_Values lock;
      r->Delay = v->Value.Int;
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Replies

const void* rule_GetValue(int index, int columnId, int* status) {
  // The number and the formatted text live in these shared buffers. A returned pointer into them
  // is only good until the next call overwrites them.
  static int32_t number;
  static char text[16];
  ScheduleRule* r = ResourceType_ValueTarget<ScheduleRule_Get>(index, SCHEDULERULE_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case SCHEDULERULE_COL_I: number = index; return &number;
    case SCHEDULERULE_COL_PARENTSCHEDULE: return &r->ParentSchedule;
    case SCHEDULERULE_COL_IDENTIFIER: return r->Identifier;
    case SCHEDULERULE_COL_TYPE: return &r->Type;
    case SCHEDULERULE_COL_ACTIVATE: return &r->Activate;
    case SCHEDULERULE_COL_ACTIVESTATE: return &r->ActiveState;
    case SCHEDULERULE_COL_STARTDATE: rule_FormatDate(r->Start, text, sizeof text); return text;
    case SCHEDULERULE_COL_STARTTIME: rule_FormatTime(r->Start, text, sizeof text); return text;
    case SCHEDULERULE_COL_ENDDATE: rule_FormatDate(r->End, text, sizeof text); return text;
    case SCHEDULERULE_COL_ENDTIME: rule_FormatTime(r->End, text, sizeof text); return text;
    case SCHEDULERULE_COL_WEEKDAYS:
    case SCHEDULERULE_COL_PERIODTIME:
    case SCHEDULERULE_COL_DURATION:
    case SCHEDULERULE_COL_DELAY: {
      // The value is copied under the values lock, so a reply never sees a Modbus write half done.
      rule_Values lock;
      number = columnId == SCHEDULERULE_COL_WEEKDAYS     ? r->WeekDays
               : columnId == SCHEDULERULE_COL_PERIODTIME ? r->PeriodTime
               : columnId == SCHEDULERULE_COL_DURATION   ? r->Duration
                                                         : r->Delay;
      return &number;
    }
    case SCHEDULERULE_COL_STATUS: return &r->Status;
    case SCHEDULERULE_COL_TIMELEFT: return &r->TimeLeft;
    case SCHEDULERULE_COL_ACCESSLEVEL: return &r->AccessLevel;
    // 1 when the caller's level reaches the rule's AccessLevel, otherwise 0.
    case SCHEDULERULE_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)) ? 1 : 0; return &number;
    case SCHEDULERULE_COL_FLAGS: return &r->Flags;
    case SCHEDULERULE_COL_FROMOPMENU: number = 0; return &number;
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Write items

// Beyond the policy: the one command deletes the rule, so it asks for what a DELETE asks as well,
// the schedule's level.
int rule_ExtraAccess(const PutRequestItem* item, int* result) {
  // Only the command verb needs more than the policy. A rule or schedule that cannot be found also
  // answers PB_RESULT_ACCESS.
  if (item->Verb != PB_VERB_CMD) return 0;
  const ScheduleRule* r = ScheduleRule_Get(item->Index);
  const TimeSchedule* s = r ? TimeSchedule_Get(r->ParentSchedule) : nullptr;
  if (s && PBAccess_HasLevel(static_cast<unsigned>(s->AccessLevel))) return 0;
  *result = PB_RESULT_ACCESS;
  return -1;
}

int rule_Verify(PutRequestItem* item, int* result) {
  // Each check answers through ResourceType_Answer, which takes the item, the result and the code.
  auto fail = [&](int code) { return ResourceType_Answer(item, result, code); };
  uint32_t verb = item->Verb;
  ScheduleRule* r = ScheduleRule_Get(item->Index);
  switch (verb) {
    case PB_VERB_NEW: {
      const PutValue* p = ResourceType_FindValue(item, SCHEDULERULE_COL_PARENTSCHEDULE);
      const TimeSchedule* s = p ? TimeSchedule_Get(p->Value.Int) : nullptr;
      if (!s) return fail(PB_RESULT_MISSING);
      if (!PBAccess_HasLevel(static_cast<unsigned>(s->AccessLevel))) return fail(PB_RESULT_ACCESS);
      break;
    }
    case PB_VERB_DELETE: {
      if (!r) return fail(PB_RESULT_INDEX);
      const TimeSchedule* s = TimeSchedule_Get(r->ParentSchedule);
      if (!s) return fail(PB_RESULT_FAILED);
      if (!PBAccess_HasLevel(static_cast<unsigned>(s->AccessLevel))) return fail(PB_RESULT_ACCESS);
      // A rule that goes with its schedule goes whatever Modbus maps.
      bool withSchedule = s->DeleteMark != 0 && r->DeleteMark == s->DeleteMark;
      // ... unless the schedule itself stays (declared by a running script): then so do its rules.
      if (withSchedule && (s->Flags & TIMESCHEDULE_FLAG_DECLARED)) return fail(PB_RESULT_DECLARED);
      // Code 0 lets the delete through. Code 29 is the answer when the rule is deleted on its own
      // and any rule of its schedule is Modbus mapped.
      return fail(withSchedule || !ScheduleRule_IsScheduleModbusMapped(r->ParentSchedule) ? 0 : 29);
    }
    case PB_VERB_TEMPLATE_NEW:
    // Flags holds runtime state, such as the Modbus mark, so a template or backup must not set it.
    case PB_VERB_RESTORE: rule_RemoveValue(item, SCHEDULERULE_COL_FLAGS); break;
    default: break;
  }
  // NEW, template and restore items end up here; an item with no values left, for example after
  // Flags was removed, fails.
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, SCHEDULERULE_COL_ACCESSLEVEL, nullptr) != 0) return fail(PB_RESULT_ACCESS);

  // The rule as it would be after the request: the stored values first, which the loop below
  // replaces with the request's values. For a new rule, only the request's values exist.
  int activate = r ? r->Activate : 0, type = r ? r->Type : 0;
  int32_t period = r ? r->PeriodTime : 0, duration = r ? r->Duration : 0, delay = r ? r->Delay : 0;
  char stored[4][16] = {};
  if (r) {
    rule_Values lock;
    rule_FormatDate(r->Start, stored[0], sizeof stored[0]);
    rule_FormatTime(r->Start, stored[1], sizeof stored[1]);
    rule_FormatDate(r->End, stored[2], sizeof stored[2]);
    rule_FormatTime(r->End, stored[3], sizeof stored[3]);
    // Read again under the values lock, because Modbus may have changed them since the unlocked
    // reads above.
    period = r->PeriodTime, duration = r->Duration, delay = r->Delay;
  }
  char* texts[4] = {r ? stored[0] : nullptr, r ? stored[1] : nullptr, r ? stored[2] : nullptr,
                    r ? stored[3] : nullptr};
  int cmdCount = 0, valueCount = 0;
  for (PutValue* v = item->Values; v; v = v->Next) {
    valueCount++;
    // Read for every value but used only by the integer columns; text columns use Value.Text.
    int n = v->Value.Int;
    switch (v->ColumnId) {
      case SCHEDULERULE_COL_PARENTSCHEDULE:
        if (!TimeSchedule_Get(n)) return fail(PB_RESULT_VALUES);
        // A new rule may not join a schedule while any of that schedule's rules is Modbus mapped.
        if (verb == PB_VERB_NEW && ScheduleRule_IsScheduleModbusMapped(n)) return fail(PB_RESULT_MODBUS_MAPPED);
        break;
      case SCHEDULERULE_COL_TYPE:
        if (n < SCHEDULERULE_WEEKLY || n > SCHEDULERULE_PERIODICALLY) return fail(PB_RESULT_VALUES);
        type = n;
        break;
      case SCHEDULERULE_COL_ACTIVATE:
        if (n != 0 && n != 1) return fail(PB_RESULT_VALUES);
        activate = n;
        break;
      case SCHEDULERULE_COL_ACTIVESTATE:
        if (n != 0 && n != 1) return fail(PB_RESULT_VALUES);
        break;
      case SCHEDULERULE_COL_STARTDATE:
      case SCHEDULERULE_COL_ENDDATE:
        if (*v->Value.Text && strcmp(v->Value.Text, "0000-00-00") != 0 && !ScheduleRule_IsValidDate(v->Value.Text))
          return fail(PB_RESULT_VALUES);
        texts[v->ColumnId == SCHEDULERULE_COL_STARTDATE ? 0 : 2] = v->Value.Text;
        break;
      case SCHEDULERULE_COL_STARTTIME:
      case SCHEDULERULE_COL_ENDTIME:
        if (*v->Value.Text && !ScheduleRule_IsValidTime(v->Value.Text)) return fail(PB_RESULT_VALUES);
        texts[v->ColumnId == SCHEDULERULE_COL_STARTTIME ? 1 : 3] = v->Value.Text;
        break;
      case SCHEDULERULE_COL_WEEKDAYS:
        // Seven bits, bit k - 1 for day type k (see ScheduleParser_IsDayTypeSelected). For
        // example, 31 selects day types 1 to 5.
        if (n < 0 || n > 127) return fail(PB_RESULT_VALUES);
        break;
      case SCHEDULERULE_COL_PERIODTIME:
      case SCHEDULERULE_COL_DURATION:
      case SCHEDULERULE_COL_DELAY:
        if (n < 0) return fail(PB_RESULT_VALUES);
        (v->ColumnId == SCHEDULERULE_COL_PERIODTIME ? period : v->ColumnId == SCHEDULERULE_COL_DURATION ? duration
                                                                                                    : delay) = n;
        break;
      case SCHEDULERULE_COL_STATUS:
      case SCHEDULERULE_COL_TIMELEFT:
      case SCHEDULERULE_COL_FLAGS: return fail(PB_RESULT_NOT_WRITABLE);
      case SCHEDULERULE_COL_CMD:
        // A second Cmd in one item is refused.
        if (++cmdCount > 1) return fail(PB_RESULT_ACCESS);
        break;
      default: break;
    }
  }
  // A command must be the item's only value and must come with the command verb. rule_PutCmd then
  // carries it out.
  if (cmdCount && (valueCount != 1 || verb != PB_VERB_CMD)) return fail(PB_RESULT_VALUES);
  if (cmdCount) return fail(PB_RESULT_OK);
  // A window that wraps over the month's (year's) end is marked in the stored end date.
  if (texts[0] && texts[2] && strcmp(texts[0], texts[2]) > 0) {
    size_t len = strlen(texts[2]);
    if (type == SCHEDULERULE_MONTHLY && len > 6) texts[2][6] = '1';
    if (type == SCHEDULERULE_YEARLY && len > 3) texts[2][3] = '1';
  }
  // Consistency is demanded only of active rules; inactive rules may be saved half set up.
  if (activate != 1) return fail(PB_RESULT_OK);
  auto present = [&](int k) { return texts[k] && *texts[k]; };
  switch (type) {
    case SCHEDULERULE_WEEKLY:
      // Weekly rules need both times and a window inside one day, for example "07:30:00" to
      // "18:00:00". Fixed-width texts make strcmp a time comparison.
      if (!present(1) || !present(3) || strcmp(texts[1], texts[3]) > 0) return fail(PB_RESULT_BAD_DATES);
      break;
    case SCHEDULERULE_PERIODICALLY:
      // The sum is computed in 64 bits, so two large values cannot overflow. For example, period
      // 3600, duration 600 and delay 300 pass because 900 fits into 3600; this is the layout
      // ScheduleParser_EvaluatePeriodic walks.
      if (period < 1 || duration < 1 || delay < 0 || static_cast<int64_t>(period) < int64_t{duration} + delay)
        return fail(PB_RESULT_BAD_DATES);
      break;
    case SCHEDULERULE_MONTHLY:
    case SCHEDULERULE_YEARLY:
    case SCHEDULERULE_DATE: {
      for (int k = 0; k < 4; k++)
        if (!present(k)) return fail(PB_RESULT_BAD_DATES);
      if (!ScheduleRule_IsValidDate(texts[0]) || !ScheduleRule_IsValidDate(texts[2])) return fail(PB_RESULT_BAD_DATES);
      int order = strcmp(texts[0], texts[2]);
      // This runs after the wrap mark, so a marked end such as "0000-01-05" sorts after a start
      // such as "0000-00-20" and passes.
      if (order > 0 || (order == 0 && strcmp(texts[1], texts[3]) > 0)) return fail(PB_RESULT_BAD_DATES);
      break;
    }
    default: break;
  }
  return fail(PB_RESULT_OK);
}

int rule_PutNew(PutRequestItem* item, int* result) {
  const PutValue* parent = ResourceType_FindValue(item, SCHEDULERULE_COL_PARENTSCHEDULE);
  const PutValue* id = ResourceType_FindValue(item, SCHEDULERULE_COL_IDENTIFIER);
  const PutValue* panel = ResourceType_FindValue(item, SCHEDULERULE_COL_FROMOPMENU);
  // FromOpMenu is removed before the row is written. It only tells ScheduleRule_New not to set the
  // operator panel's dirty flag.
  int fromPanel = panel && panel->Value.Int == 1;
  rule_RemoveValue(item, SCHEDULERULE_COL_FROMOPMENU);
  if (!parent) {
    TVLOG_ERROR("request failed, missing required parameter");
    return ResourceType_Answer(item, result, PB_RESULT_MISSING);
  }
  int index = ScheduleRule_New(id ? id->Value.Text : nullptr, parent->Value.Int, PB_ALLOC_POOL, item, fromPanel);
  if (index < 0) {
    TVLOG_ERROR("failed to create schedule");
    item->Index = 0;
    return ResourceType_Answer(item, result, PB_RESULT_CREATE);
  }
  item->Index = index;
  // Points into the record, so it stays good only while the rule exists.
  item->Identifier = ruleTable[index]->Identifier;
  return ResourceType_Answer(item, result, PB_RESULT_OK);
}

int rule_PutEdit(PutRequestItem* item, int* result) {
  // Any failure of the generic edit is answered as PB_RESULT_FAILED, replacing a more detailed
  // code.
  if (ResourceType_ExecEdit(&ScheduleRule_Type, item, result, nullptr) != 0) *result = PB_RESULT_FAILED;
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

int rule_PutDelete(PutRequestItem* item, int* result) {
  PBResourceUtil_ExecDelete(item, result, "SCHEDULERULE", ScheduleRule_CheckIndex, nullptr, nullptr,
                            ScheduleRule_Free);
  // Any other result of the generic delete becomes PB_RESULT_FAILED; only a successful delete sets
  // the operator panel's dirty flag.
  if (*result != PB_RESULT_OK) *result = PB_RESULT_FAILED;
  item->ResultCode = *result;
  if (*result != PB_RESULT_OK) return -1;
  OpMenu_UpdateIsDirty();
  return 0;
}

// "OpMenuDeleteRule": the operator panel deletes a rule through a command of its own.
int rule_PutCmd(PutRequestItem* item, int* result) {
  auto done = [&](int code) { return ResourceType_Answer(item, result, code); };
  const PutValue* v = item->Values;
  if (!v || v->ColumnId != SCHEDULERULE_COL_CMD) return done(PB_RESULT_UNKNOWN_CMD);
  ScheduleRule* r = ScheduleRule_Get(item->Index);
  if (!r) return done(PB_RESULT_INDEX);
  if (!v->Value.Text || strcmp(v->Value.Text, "OpMenuDeleteRule") != 0) return done(PB_RESULT_UNKNOWN_CMD);
  // Refused while any rule of the schedule is Modbus mapped, as a DELETE would be.
  if (ScheduleRule_IsScheduleModbusMapped(r->ParentSchedule)) return done(PB_RESULT_MODBUS_MAPPED);
  PutRequestItem* del = PBReqPutParser_NewRequest(ruleColumns, item->Index, PB_VERB_DELETE, PB_ALLOC_POOL);
  if (!del) return done(PB_RESULT_NO_MEMORY);
  // The row is deleted before the record is freed, following the rows-first order. If the row
  // write fails, the rule stays in memory.
  if (PBResourceUtil_WriteItem("SCHEDULERULE", del, nullptr) != PB_RESULT_OK) return done(PB_RESULT_FAILED);
  if (ScheduleRule_Free(item->Index) != 0) return done(PB_RESULT_FAILED);
  return done(PB_RESULT_OK);
}

int rule_PutRestore(PutRequestItem* item, int* result) {
  // A restored rule without an identifier gets "SRule" and its index, the same name that
  // ScheduleRule_New and migration step 3 give.
  if (!ResourceType_FindValue(item, SCHEDULERULE_COL_IDENTIFIER)) {
    char name[SCHEDULERULE_IDENTIFIER_SIZE];
    snprintf(name, sizeof name, "SRule%i", item->Index);
    PBReqPutParser_AddValueToRequest(item, SCHEDULERULE_COL_IDENTIFIER, PB_ALLOC_POOL, name);
  }
  ResourceType_ExecRestore(&ScheduleRule_Type, item, result, nullptr);
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Table, write-back and backups

int rule_PrepareWriteBack() {
  // Finalizing an earlier statement first lets this run again without keeping two statements.
  if (ruleWriteStmt) {
    int rc = sqlite3_finalize(ruleWriteStmt);
    ruleWriteStmt = nullptr;
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  int rc = db ? sqlite3_prepare_v2(db,
                                   "UPDATE SCHEDULERULE SET StartDate = ?1, StartTime = ?2, EndDate = ?3, EndTime = "
                                   "?4, WeekDays = ?5, PeriodTime = ?6, Duration = ?7, Delay = ?8 WHERE i = ?9",
                                   -1, &ruleWriteStmt, nullptr)
              : SQLITE_ERROR;
  if (rc != SQLITE_OK) {
    ruleWriteStmt = nullptr;
    TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
  }
  // Returns 0 even when preparing fails; ruleWriteStmt is then null.
  return 0;
}

// During a template restore the write-back statement is not prepared.
int rule_PostInit() { return System_IsTemplateRestoreRunning() ? 0 : rule_PrepareWriteBack(); }

int rule_InitData() {
  // The rows go through the standard loader, which must not come back here.
  ResourceTypeDesc plain = ScheduleRule_Type;
  // With Own cleared the loader does not call rule_InitData again, which would recurse.
  plain.Own = {};
  int rows = ResourceType_LoadRows(&plain);
  if (rows < 0) {
    TVLOG_ERROR("failed to create database query");
    return -1;
  }
  return 0;
}

int32_t* rule_ChangeBits(int index) {
  ScheduleRule* r = ScheduleRule_Get(index);
  return r ? reinterpret_cast<int32_t*>(&r->ChangeBits) : nullptr;
}

// Reads ruleTable[index] without a check, so index must name an allocated rule. Texts are bound as
// transient because they live on this stack; the ints fill ?5 .. ?9, the last being the row's i.
int rule_Bind(sqlite3_stmt* st, int index) {
  const ScheduleRule* r = ruleTable[index];
  char texts[4][16];
  rule_Values lock;
  rule_FormatDate(r->Start, texts[0], sizeof texts[0]);
  rule_FormatTime(r->Start, texts[1], sizeof texts[1]);
  rule_FormatDate(r->End, texts[2], sizeof texts[2]);
  rule_FormatTime(r->End, texts[3], sizeof texts[3]);
  int rc = SQLITE_OK;
  for (int k = 0; k < 4 && rc == SQLITE_OK; k++) rc = sqlite3_bind_text(st, k + 1, texts[k], -1, SQLITE_TRANSIENT);
  const int32_t ints[5] = {r->WeekDays, r->PeriodTime, r->Duration, r->Delay, index};
  for (int k = 0; k < 5 && rc == SQLITE_OK; k++) rc = sqlite3_bind_int(st, k + 5, ints[k]);
  return rc;
}

int rule_Highest() { return SCHEDULERULE_MAX; }

// Gives the generic write-back the statement, the slot range, each rule's ChangeBits, the binder
// and the retry bit.
PBWriteBack ruleWriteBack = {
    &ruleWriteStmt,
    nullptr,
    static_cast<int32_t>(SCHEDULERULE_CHANGE_RETRY),
    nullptr,
    rule_Highest,
    rule_ChangeBits,
    rule_Bind,
    {"time to run is to small, MillisToRun=%lld ms.", "BREAK ON TIME", "Made a ROLLBACK!", "Update errors %i!"},
    0,
    {},
    {},
};

int rule_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  const ScheduleRule* r = ScheduleRule_Get(rowIndex);
  // Only the ParentSchedule column is supplied here; the low 16 bits of column carry the column
  // id.
  if (!r || (column & 0xffff) != SCHEDULERULE_COL_PARENTSCHEDULE) return -1;
  // A rule with no parent writes nothing and returns 0. Otherwise the schedule's path is written
  // for rule_ParseParent to resolve.
  if (r->ParentSchedule == 0) return 0;
  return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return TimeSchedule_GetPath(r->ParentSchedule, templateApp, b, left); });
}

int rule_GetParent(const ResourceRef* ref, ResourceRef* parent) {
  const ScheduleRule* r = ref && parent ? ScheduleRule_Get(ref->Index) : nullptr;
  const TimeSchedule* s = r ? TimeSchedule_Get(r->ParentSchedule) : nullptr;
  if (!s) return -1;
  parent->Type = RES_REF_TIMESCHEDULE;
  parent->Index = r->ParentSchedule;
  parent->Identifier = s->Identifier;
  return 0;
}

int rule_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("could get handle to the parameter database!");
    return -1;
  }
  for (int i = 1; i <= SCHEDULERULE_MAX; i++) {
    // Empty slots are skipped. The first rule that cannot be freed stops the erase before the
    // table is emptied.
    if (ScheduleRule_CheckIndex(i) != 0 || ScheduleRule_Free(i) == 0) continue;
    TVLOG_ERROR("could not erase ScheduleRule with index %d!", i);
    return -1;
  }
  int rc = DBInterf_Exec(db, "DELETE FROM SCHEDULERULE;");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("failed to drop the table %s from the database pbank, error: %d", "SCHEDULERULE", rc);
    return -1;
  }
  return 0;
}

// The rule's own dependants (whatever refers to a rule) go before it.
constexpr ResourceDependant ruleDependants[] = {
    {RES_REF_TIMESCHEDULE, ScheduleRule_CollectForSchedule, nullptr},
    {0, nullptr, nullptr},
};

}  // namespace

// NEW and DELETE answer by the parent schedule's level, so the rule's own level gates the other
// verbs.
const ResourceTypeDesc ScheduleRule_Type = {
    .Keyword = "SCHEDULERULE",
    .Columns = ruleColumns,
    .Capacity = SCHEDULERULE_MAX,
    .StructId = SCHEDULERULE_STRUCT_ID,
    .Slots = {.Get = rule_Slot, .Alloc = rule_Alloc, .Free = ScheduleRule_Free, .Apply = rule_Apply},
    .GetValue = rule_GetValue,
    .PrintJson = ResourceType_PrintJson<ScheduleRule_Type>,
    .PrintFlat = ResourceType_PrintFlat<ScheduleRule_Type>,
    .Updates = ruleUpdates,
    .BackupData = rule_BackupData,
    // NEW and DELETE need the parent schedule's level, checked in verify after the schedule (and
    // for DELETE the rule) is found: a missing one answers its own code first.
    .Access = {{ResourceAccess::Row, ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::TemplateRestore, ResourceAccess::Refused}},
    .AccessLevelColumn = SCHEDULERULE_COL_ACCESSLEVEL,
    .ExtraAccess = rule_ExtraAccess,
    .Ref = {.RefType = RES_REF_SCHEDULERULE, .TypeName = "ScheduleRule", .GetParent = rule_GetParent,
            .ParsePath = ScheduleRule_FindByPath, .BelongsTo = ScheduleRule_BelongsToApp,
            .Dependants = ruleDependants, .CascadeOrder = RES_CASCADE_SCHEDULERULE},
    .MarkDelete = ResourceType_MarkDeleteBy<ScheduleRule_Get>,
    .AfterLoad = rule_PostInit,
    .PutEdit = rule_PutEdit,
    .PutVerify = rule_Verify,
    .PutNew = rule_PutNew,
    .PutDelete = rule_PutDelete,
    .PutCmd = rule_PutCmd,
    .PutRestore = rule_PutRestore,
    .PutTemplateNew = rule_PutNew,
    .PutTemplateEdit = rule_PutEdit,
    .Own = {.InitDataHandler = rule_InitData, .IndexStatus = ScheduleRule_CheckIndex, .EraseAll = rule_EraseAll},
    .ChangeLog = {.TypeName = "ScheduleRule", .ParentAppColumn = -1, .ParentTypeName = "TimeSchedule",
                  .ParentIndexColumn = SCHEDULERULE_COL_PARENTSCHEDULE},
    .WriteBack = {.Run = ScheduleRule_UpdateValuesToDb, .Offset = 13, .Period = 30, .Share = 10, .Order = 7},
};
RESOURCE_TYPE_TIMED(ScheduleRule_Type);

// ---------------------------------------------------------------------------------------------
// Lookups

int ScheduleRule_Init() {
  // Any records left from an earlier run are freed, so Init can run again on a table in use.
  if (Mutex_InitQuiet(&ruleValuesMutex, 1) != 0) TVLOG_ERROR("Failed to init ValuesUpdateMutex.");
  for (int i = 1; i <= SCHEDULERULE_MAX; i++) {
    free(ruleTable[i]);
    ruleTable[i] = nullptr;
  }
  Mutex_InitQuiet(&ruleTableMutex, 1);
  ruleWriteBack.Cursor = 0;
  ruleResourceType = ParBank_RegisterResourceType(&ScheduleRule_Type);
  return ruleResourceType;
}

int ScheduleRule_GetResourceType() { return ruleResourceType; }
ScheduleRule** ScheduleRule_GetArray() { return ruleTable; }

int ScheduleRule_CheckIndex(int index) { return ResourceSlot_Status(ruleTable, index, SCHEDULERULE_STRUCT_ID); }

// -2 for an index outside 1 .. 1024, 1 for a free slot, 0 for a taken slot, whatever its StructID.
int ScheduleRule_IsFree(int index) {
  if (index < 1 || index > SCHEDULERULE_MAX) return -2;
  return ruleTable[index] ? 0 : 1;
}

ScheduleRule* ScheduleRule_Get(int index) { return ScheduleRule_CheckIndex(index) == 0 ? ruleTable[index] : nullptr; }

int ScheduleRule_GetType(int index) {
  const ScheduleRule* r = ScheduleRule_Get(index);
  return r ? r->Type : 0;
}

int ScheduleRule_GetParentSchedule(int index) {
  const ScheduleRule* r = ScheduleRule_Get(index);
  // 0 also when the parent index no longer names a valid schedule.
  return r && TimeSchedule_Get(r->ParentSchedule) ? r->ParentSchedule : 0;
}

// Identifiers are looked up within one schedule; the first match by index wins.
int ScheduleRule_FindByIdentifier(const char* identifier, int schedule) {
  if (!identifier) return -1;
  for (int i = 1; i <= SCHEDULERULE_MAX; i++) {
    const ScheduleRule* r = ScheduleRule_Get(i);
    if (r && r->ParentSchedule == schedule && strcmp(r->Identifier, identifier) == 0) return i;
  }
  return -1;
}

int ScheduleRule_BelongsToApp(int index, int application) {
  const ScheduleRule* r = ScheduleRule_Get(index);
  return r ? TimeSchedule_BelongsToApp(r->ParentSchedule, application) : 0;
}

int ScheduleRule_Free(int index) {
  int status = ScheduleRule_CheckIndex(index);
  if (status != 0) return status;
  ResourceSlot_Release<MutexGuard>(ruleTable[index], &ruleTableMutex);
  return 0;
}

int ScheduleRule_New(const char* identifier, int schedule, int kind, PutRequestItem* item, int fromPanel) {
  // The record is made before its row. If the row write fails, the record is freed again, so
  // memory and table stay in step.
  int index = ResourceType_FreeSlot(&ScheduleRule_Type);
  if (!index || !rule_Alloc(index)) {
    TVLOG_ERROR("failed to create new instance!");
    return -1;
  }
  ruleTable[index]->ParentSchedule = schedule;
  char name[SCHEDULERULE_IDENTIFIER_SIZE];
  // The identifier is cut to 31 characters. An empty or missing one becomes "SRule" and the index,
  // for example "SRule12".
  if (identifier && *identifier)
    snprintf(name, sizeof name, "%s", identifier);
  else
    snprintf(name, sizeof name, "SRule%i", index);
  const ResourceGivenValue given[] = {{SCHEDULERULE_COL_IDENTIFIER, name, true}, {}};
  if (ResourceType_WriteNew(&ScheduleRule_Type, index, item, kind, given, nullptr, nullptr, 0) != 0) {
    ScheduleRule_Free(index);
    return -1;
  }
  if (!fromPanel) OpMenu_UpdateIsDirty();
  return index;
}

int ScheduleRule_IsValidDate(const char* text) {
  uint16_t y;
  uint8_t m, d;
  if (!text || !rule_ParseDate(text, &y, &m, &d)) {
    TVLOG_ERROR("Failed to parse date.\n");
    return 0;
  }
  // Gregorian leap years: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int last = m == 2 ? (leap ? 29 : 28) : (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
  if (m > 12 || d < 1 || d > last) {
    TVLOG_ERROR("Invalid date.\n");
    return 0;
  }
  return 1;
}

int ScheduleRule_IsValidTime(const char* text) {
  uint8_t h, m, s;
  if (!text || !rule_ParseTime(text, &h, &m, &s)) {
    TVLOG_ERROR("Failed to parse time.\n");
    return 0;
  }
  // The range is 00:00:00 to 23:59:59; leap seconds are not accepted.
  if (h > 23 || m > 59 || s > 59) {
    TVLOG_ERROR("Invalid time.\n");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Modbus accessors

namespace {

int rule_SetDate(int index, Calendar_DateTime* date, bool start) {
  ScheduleRule* r = ScheduleRule_Get(index);
  if (!r || !date) return -1;
  rule_Values lock;
  Calendar_DateTime& at = start ? r->Start : r->End;
  // A write of equal fields changes nothing and marks nothing. Only a real change asks for
  // evaluation and for write-back.
  bool same = at.year == date->year && at.month == date->month && at.day == date->day && at.hour == date->hour &&
              at.minute == date->minute && at.second == date->second;
  if (!same) {
    r->NextEvalTime = 0;
    // The caller's date is changed too: isDst = -1 leaves its daylight-saving state to be worked
    // out from the date.
    date->isDst = -1;
    at = *date;
    r->ChangeBits |= start ? SCHEDULERULE_CHANGE_START : SCHEDULERULE_CHANGE_END;
  }
  return 0;
}

int rule_GetDate(int index, Calendar_DateTime* out, bool start) {
  ScheduleRule* r = ScheduleRule_Get(index);
  if (!r || !out) return -1;
  rule_Values lock;
  *out = start ? r->Start : r->End;
  return 0;
}

// Shared by the four Modbus setters through a member pointer. Each setter names its field and the
// change bit that the 30-second write-back reads.
int rule_SetSetting(int index, int32_t ScheduleRule::*field, uint32_t bit, int value) {
  ScheduleRule* r = ScheduleRule_Get(index);
  if (!r) return -1;
  rule_Values lock;
  if (r->*field != value) {
    r->NextEvalTime = 0;
    r->*field = value;
    r->ChangeBits |= bit;
  }
  return 0;
}

}  // namespace

int ScheduleRule_SetStart(int index, Calendar_DateTime* date) { return rule_SetDate(index, date, true); }
int ScheduleRule_SetEnd(int index, Calendar_DateTime* date) { return rule_SetDate(index, date, false); }
int ScheduleRule_GetStart(int index, Calendar_DateTime* out) { return rule_GetDate(index, out, true); }
int ScheduleRule_GetEnd(int index, Calendar_DateTime* out) { return rule_GetDate(index, out, false); }
int ScheduleRule_SetWeekDays(int index, int value) {
  return rule_SetSetting(index, &ScheduleRule::WeekDays, SCHEDULERULE_CHANGE_WEEKDAYS, value);
}
int ScheduleRule_SetPeriodTime(int index, int value) {
  return rule_SetSetting(index, &ScheduleRule::PeriodTime, SCHEDULERULE_CHANGE_PERIOD, value);
}
int ScheduleRule_SetDuration(int index, int value) {
  return rule_SetSetting(index, &ScheduleRule::Duration, SCHEDULERULE_CHANGE_DURATION, value);
}
int ScheduleRule_SetDelay(int index, int value) {
  return rule_SetSetting(index, &ScheduleRule::Delay, SCHEDULERULE_CHANGE_DELAY, value);
}

void ScheduleRule_AddModbusRef(int index) {
  Schedule_CountModbusRef(ScheduleRule_Get(index), &ruleTableMutex, SCHEDULERULE_FLAG_MODBUS, true);
}

void ScheduleRule_ReleaseModbusRef(int index) {
  Schedule_CountModbusRef(ScheduleRule_Get(index), &ruleTableMutex, SCHEDULERULE_FLAG_MODBUS, false);
}

int ScheduleRule_IsModbusMapped(int index) {
  const ScheduleRule* r = ScheduleRule_Get(index);
  if (!r) return 0;
  MutexGuard lock(&ruleTableMutex);
  return (r->Flags & SCHEDULERULE_FLAG_MODBUS) ? 1 : 0;
}

int ScheduleRule_IsScheduleModbusMapped(int schedule) {
  // The table mutex is held over the whole scan, so no rule is released or changes its Modbus flag
  // halfway.
  MutexGuard lock(&ruleTableMutex);
  for (int i = 1; i <= SCHEDULERULE_MAX; i++) {
    const ScheduleRule* r = ScheduleRule_Get(i);
    if (r && r->ParentSchedule == schedule && (r->Flags & SCHEDULERULE_FLAG_MODBUS)) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Paths and cascades

int ScheduleRule_GetPath(int index, int templateRoot, char* buffer, size_t room) {
  const ScheduleRule* r = ScheduleRule_Get(index);
  if (!r || !buffer) return -1;
  // The schedule's path is written into buffer first, and the rule's step is appended after it.
  return ResourcePath_AppendStep(buffer, room, TimeSchedule_GetPath(r->ParentSchedule, templateRoot, buffer, room),
                                 "SCHEDULERULE", r->Identifier);
}

int ScheduleRule_FindByPath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  // The cursor moves past the schedule's steps and then past the rule's own step.
  int schedule = TimeSchedule_FindByPath(cursor);
  if (schedule <= 0) return -1;
  std::string identifier;
  if (!ResourcePath_ReadStep(cursor, "SCHEDULERULE", &identifier)) return -1;
  return ScheduleRule_FindByIdentifier(identifier.c_str(), schedule);
}

int ScheduleRule_CollectForSchedule(int schedule, PutRequestItem** chain) {
  // Marks the DeleteMark of each rule of the schedule and chains a delete for it. rule_Verify uses
  // the mark to let these rules go with their schedule.
  return ResourceType_ChainDeleteEach(&ScheduleRule_Type, 1, SCHEDULERULE_MAX, chain, [&](int i) -> int32_t* {
    ScheduleRule* r = ScheduleRule_Get(i);
    return r && r->ParentSchedule == schedule ? &r->DeleteMark : nullptr;
  });
}

int ScheduleRule_UpdateValuesToDb(int budgetMs) { return PBDBHandler_WriteBack(&ruleWriteBack, budgetMs); }

void ScheduleRule_Shutdown() {
  sqlite3_finalize(ruleWriteStmt);
  ruleWriteStmt = nullptr;
}

int ScheduleRule_UpdateByIndex(int index) {
  int status = ScheduleRule_CheckIndex(index);
  if (status != 0) return status;
  ScheduleRule* r = ruleTable[index];
  // Any failure of the parser is stored as -1. Status and TimeLeft are whatever the parser last
  // wrote.
  r->EvalResult = ScheduleParser_EvaluateRule(r) == 0 ? 0 : -1;
  if (r->EvalResult != 0) TVLOG_ERROR("failed to evaluate rule %d in schedule %d", index, r->ParentSchedule);
  return r->EvalResult;
}
