// The ALARM resource type: the column table, the table versions, the load at start, the read
// and write handlers with their rules, restores, backups, the delete cascades, reference paths
// and the once-a-second write-back of the run-time fields.
//
// A database row and the record change together: the row first, the record after the commit.
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Alarm.h"
#include "Application.h"
#include "BackupText.h"
#include "BackupRestoreState.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "Log.h"
#include "PBDBWriteBack.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "ResourcePath.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Tokenizer.h"
#include "User.h"

void alarm_ReleaseEventSlot(int index);

namespace {

// Stays -1 until Alarm_Init registers the type; alarm_Print passes it to ParBank_GetType for every
// non-language column, so printing those columns relies on Alarm_Init having run first.
int alarm_ResourceType = -1;

// Parser for the AppIndex column: the application resource turns the token into an application
// index value.
int alarm_ParseApp(Tokenizer* tok, PutValue* v) { return ResourceApp().ParseAppIndexValue(tok, v); }

// A marks a column for backups; R adds PB_COLFLAG_REFERENCE to that. alarm_GetBackupData tests the
// same bit on the column it is asked for, to choose the template branch.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
constexpr uint32_t R = PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A;

}  // namespace

// Column table of the ALARM type. Columns stored as PB_STORE_NONE (the language texts, Cmd, Sign
// and Cnt) and WAccess have no column in the CREATE TABLE text below. The third argument of
// LangRes_ParseColumn picks the text kind: 0 is the name, 1 the message, 2 the hint. alarm_Print
// and alarm_GetBackupData use the same numbers. Each lower-case text column addresses one
// language, and its upper-case twin prints every language. AccessLevel defaults to 50.
const ColumnDef Alarm_Columns[] = {
    PB_Column(ALARM_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(ALARM_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0), R, nullptr,
              alarm_ParseApp),
    PB_Column(ALARM_COL_PARENTCHN, "ParentChn", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0), R,
              nullptr, Channel_ParseParentChn),
    PB_Column(ALARM_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("Alr"), A),
    PB_Column(ALARM_COL_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("Alarm"), 0, nullptr,
              LangRes_ParseColumn<LANGRES_ALARM, 0>),
    PB_Column(ALARM_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_ALARM, 0>),
    // The composed names are read only; they parse so that a write of them is answered as such.
    PB_Column(ALARM_COL_APPCHNALRMNAME, "AppChnAlrmName", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""),
              0, nullptr, LangRes_ParseColumn<LANGRES_ALARM, 0>),
    PB_Column(ALARM_COL_CHNALRMNAME, "ChnAlrmName", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0,
              nullptr, LangRes_ParseColumn<LANGRES_ALARM, 0>),
    PB_Column(ALARM_COL_MESSAGE, "Message", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0, nullptr,
              LangRes_ParseColumn<LANGRES_ALARM, 1>),
    PB_Column(ALARM_COL_MESSAGE_ALL, "MESSAGE", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_ALARM, 1>),
    PB_Column(ALARM_COL_HINT, "Hint", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0, nullptr,
              LangRes_ParseColumn<LANGRES_ALARM, 2>),
    PB_Column(ALARM_COL_HINT_ALL, "HINT", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_ALARM, 2>),
    PB_Column(ALARM_COL_VALUE, "Value", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), R),
    PB_Column(ALARM_COL_PREVVALUE, "PrevValue", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R),
    PB_Column(ALARM_COL_BLOCKED, "Blocked", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(ALARM_COL_ALARMTYPE, "AlarmType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(ALARM_COL_CONDTYPE, "CondType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(ALARM_COL_LIMIT1, "Limit1", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), A),
    PB_Column(ALARM_COL_LIMIT2, "Limit2", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), A),
    PB_Column(ALARM_COL_HYSTERESIS, "Hysteresis", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), A),
    PB_Column(ALARM_COL_FILTERON, "FilterOn", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(ALARM_COL_FILTEROFF, "FilterOff", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(ALARM_COL_ALARMTIME, "AlarmTime", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R),
    PB_Column(ALARM_COL_EXPECTACK, "ExpectAck", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R),
    PB_Column(ALARM_COL_ISACK, "IsAck", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R),
    PB_Column(ALARM_COL_ACKSIGN, "AckSign", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), R),
    PB_Column(ALARM_COL_ACKTIME, "AckTime", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(ALARM_COL_LOGMSGFLAG, "LogMsgFlag", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R),
    PB_Column(ALARM_COL_PREVLOGMSGFLAG, "PrevLogMsgFlag", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R),
    PB_Column(ALARM_COL_ALARMPRIO, "AlarmPrio", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_B),
    PB_Column(ALARM_COL_STATE, "State", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R),
    PB_Column(ALARM_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), A),
    PB_Column(ALARM_COL_SIGN, "Sign", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), A),
    PB_Column(ALARM_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), A),
    PB_Column(ALARM_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(ALARM_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_Column(ALARM_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

// Declared ahead so the handlers above its definition (Alarm_Create, Alarm_CreateForEvent, the
// cascades) can pass &Alarm_Type.
extern const ResourceTypeDesc Alarm_Type;

namespace {

// The current schema, and the only one step 5 creates. Step 5 fills it with a positional INSERT
// ... SELECT, so its column order must match the select list in alarm_Step5.
constexpr const char* alarm_Final =
    "CREATE TABLE ALARM ('i' INTEGER PRIMARY KEY, 'AppIndex' INTEGER, 'ParentChn' INTEGER, 'Identifier' TEXT, "
    "'Value' DOUBLE, 'PrevValue' INTEGER, 'Blocked' INTEGER, 'AlarmType' INTEGER, 'CondType' INTEGER, 'Limit1' DOUBLE, "
    "'Limit2' DOUBLE, 'Hysteresis' DOUBLE, 'FilterOn' INTEGER, 'FilterOff' INTEGER, 'AlarmTime' INTEGER, "
    "'ExpectAck' INTEGER, 'IsAck' INTEGER, 'AckSign' TEXT, 'AckTime' INTEGER, 'LogMsgFlag' INTEGER, "
    "'PrevLogMsgFlag' INTEGER, 'State' INTEGER, 'AlarmPrio' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER);";

// Step 5 renames the table, creates alarm_Final and copies every row with a literal 0 in the
// Blocked position. That position is needed because the step 2 and step 4 layouts have no Blocked
// column. It then drops the old table. The SQL is built at run time only because alarm_Final is
// spliced into it.
int alarm_Step5(sqlite3* db) {
  std::string sql = std::string("ALTER TABLE ALARM RENAME TO ALARM2; ") + alarm_Final +
         " INSERT INTO ALARM SELECT i, AppIndex, ParentChn, Identifier, Value, PrevValue, 0, AlarmType, CondType, "
         "Limit1, Limit2, Hysteresis, FilterOn, FilterOff, AlarmTime, ExpectAck, IsAck, AckSign, AckTime, LogMsgFlag, "
         "PrevLogMsgFlag, State, AlarmPrio, AccessLevel, Flags FROM ALARM2; DROP TABLE ALARM2;";
  // The result of DBInterf_Exec is handed back unchanged to whatever runs the update steps.
  return DBInterf_Exec(db, sql.c_str());
}

// Table versions listed in ascending order and ended by the all-zero entry. Each step has either
// SQL text or a function. Step 2 makes i the primary key, adds PrevValue, LogMsgFlag and
// PrevLogMsgFlag as 0, and leaves Blocked out. Step 4 adds AckSign as '', AckTime and State as 0,
// and zeroes PrevValue. Steps 3 and 6 delete rows by identifier within low index ranges.
const TableUpdateStep alarm_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS ALARM ('i' INTEGER key, 'AppIndex' INTEGER, 'ParentChn' INTEGER, 'Identifier' TEXT, "
     "'Value' DOUBLE, 'Blocked' INTEGER, 'AlarmType' INTEGER, 'CondType' INTEGER, 'Limit1' DOUBLE, 'Limit2' DOUBLE, "
     "'Hysteresis' DOUBLE, 'FilterOn' INTEGER, 'FilterOff' INTEGER, 'AlarmTime' INTEGER, 'ExpectAck' INTEGER, "
     "'IsAck' INTEGER, 'AlarmPrio' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER, UNIQUE(i));",
     nullptr},
    {2,
     "ALTER TABLE ALARM RENAME TO ALARM2; CREATE TABLE ALARM ('i' INTEGER PRIMARY KEY, 'AppIndex' INTEGER, "
     "'ParentChn' INTEGER, 'Identifier' TEXT, 'Value' DOUBLE, 'PrevValue' INTEGER, 'AlarmType' INTEGER, "
     "'CondType' INTEGER, 'Limit1' DOUBLE, 'Limit2' DOUBLE, 'Hysteresis' DOUBLE, 'FilterOn' INTEGER, "
     "'FilterOff' INTEGER, 'AlarmTime' INTEGER, 'ExpectAck' INTEGER, 'IsAck' INTEGER, 'LogMsgFlag' INTEGER, "
     "'PrevLogMsgFlag' INTEGER, 'AlarmPrio' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER); INSERT INTO ALARM "
     "SELECT i, AppIndex, ParentChn, Identifier, Value, 0, AlarmType, CondType, Limit1, Limit2, Hysteresis, FilterOn, "
     "FilterOff, AlarmTime, ExpectAck, IsAck, 0, 0, AlarmPrio, AccessLevel, Flags FROM ALARM2; DROP TABLE ALARM2;",
     nullptr},
    {3, "DELETE FROM ALARM WHERE i < 4 AND Identifier = 'SYSTEM_DOWN_EVENT';", nullptr},
    {4,
     "ALTER TABLE ALARM RENAME TO ALARM2; CREATE TABLE ALARM ('i' INTEGER PRIMARY KEY, 'AppIndex' INTEGER, "
     "'ParentChn' INTEGER, 'Identifier' TEXT, 'Value' DOUBLE, 'PrevValue' INTEGER, 'AlarmType' INTEGER, "
     "'CondType' INTEGER, 'Limit1' DOUBLE, 'Limit2' DOUBLE, 'Hysteresis' DOUBLE, 'FilterOn' INTEGER, "
     "'FilterOff' INTEGER, 'AlarmTime' INTEGER, 'ExpectAck' INTEGER, 'IsAck' INTEGER, 'AckSign' TEXT, "
     "'AckTime' INTEGER, 'LogMsgFlag' INTEGER, 'PrevLogMsgFlag' INTEGER, 'State' INTEGER, 'AlarmPrio' INTEGER, "
     "'AccessLevel' INTEGER, 'Flags' INTEGER); INSERT INTO ALARM SELECT i, AppIndex, ParentChn, Identifier, Value, 0, "
     "AlarmType, CondType, Limit1, Limit2, Hysteresis, FilterOn, FilterOff, AlarmTime, ExpectAck, IsAck, '', 0, "
     "LogMsgFlag, PrevLogMsgFlag, 0, AlarmPrio, AccessLevel, Flags FROM ALARM2; DROP TABLE ALARM2;",
     nullptr},
    {5, nullptr, alarm_Step5},  // rebuild with Blocked again, in the final column order
    {6, "DELETE FROM ALARM WHERE i <= 64 AND Identifier = 'PWD_RESET';", nullptr},
    {0, nullptr, nullptr},
};


// The columns the alarm evaluation keeps up to date while running. alarm_Verify refuses a write to
// any of them except under RESTORE and TEMPLATE_NEW.
bool alarm_IsRuntimeColumn(int column) {
  switch (column) {
    case ALARM_COL_VALUE: case ALARM_COL_PREVVALUE: case ALARM_COL_ALARMTIME: case ALARM_COL_EXPECTACK:
    case ALARM_COL_ISACK: case ALARM_COL_ACKSIGN: case ALARM_COL_ACKTIME: case ALARM_COL_LOGMSGFLAG:
    case ALARM_COL_PREVLOGMSGFLAG: case ALARM_COL_STATE: case ALARM_COL_FLAGS: return true;
    default: return false;
  }
}

// Get and Alloc slots of Alarm_Type; alarm_PutRestore also uses alarm_Alloc for application rows.
// alarm_Slot does no range check, so the index must already lie within the table. It gives nullptr
// for a slot with no record.
void* alarm_Slot(int index) { return Alarm_GetTable()[index]; }
void* alarm_Alloc(int index) { return alarm_GetOrAllocSlot(index); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Applying values

void alarm_ApplyValue(int index, const PutValue* v) {
  // Apply slot: copies one parsed value into the record. It has two modes. During a system restore
  // run by a system-mode caller, the run-time fields are taken as given. Otherwise they are left
  // alone, and a Name or Message text marks the operator menu for rebuilding. It does nothing when
  // the slot has no record or the value is null.
  Alarm* a = Alarm_Get(index);
  if (!a || !v) return;
  // Set before the column switch, so even a value the switch ignores makes the next write-back
  // pass look at the records.
  Alarm_SetChangedFlag();
  bool systemRestore = System_IsSystemRestoreRunning() && PBAccess_IsSystemMode();
  // Alarm_Get has already vouched for the index, so only the upper bound decides whether this is
  // an event row.
  bool event = index <= ALARM_EVENTS;
  switch (v->ColumnId) {
    case ALARM_COL_APPINDEX: a->AppIndex = v->Value.Int; break;
    case ALARM_COL_PARENTCHN: a->ParentChn = v->Value.Int; break;
    case ALARM_COL_IDENTIFIER:
      snprintf(a->Identifier, sizeof a->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      break;
    case ALARM_COL_CONDTYPE: a->CondType = v->Value.Int; break;
    case ALARM_COL_LIMIT1: a->Limit1 = v->Value.Double; break;
    case ALARM_COL_LIMIT2: a->Limit2 = v->Value.Double; break;
    case ALARM_COL_HYSTERESIS: a->Hysteresis = v->Value.Double; break;
    case ALARM_COL_FILTERON:
      a->FilterOn = v->Value.Int;
      // On event rows FilterOn also sets EventRequest. Writing FilterOn = 1 to event 2 leaves
      // FilterOn = EventRequest = 1.
      if (event) a->EventRequest = v->Value.Int;
      break;
    case ALARM_COL_FILTEROFF: a->FilterOff = v->Value.Int; break;
    // By now this is the mask alarm_Verify made from the class number, not the class itself.
    case ALARM_COL_ALARMPRIO: a->AlarmPrio = static_cast<uint32_t>(v->Value.Int); break;
    case ALARM_COL_ACCESSLEVEL: a->AccessLevel = v->Value.Int; break;
    case ALARM_COL_BLOCKED:
      // Under a system restore an event takes Blocked as 0 or 1 (7 becomes 1), and an application
      // alarm always gets 0. Any other write goes through Alarm_SetUserBlocked.
      if (systemRestore) a->Blocked = event ? (v->Value.Int ? 1 : 0) : 0;
      else Alarm_SetUserBlocked(index, v->Value.Int);
      break;
    // Types outside 0..5, and a write of the current type, change nothing. The branches test the
    // old type, so the assignment must come last. Moving to 0 or 3 drops any pending
    // acknowledgement and sets ALARM_LOG_ACK in both log flags. Moving from 0 or 3 to another type
    // clears that bit and, if Value is non-zero, asks for an acknowledgement. Moving from 3 to 4
    // with Value 1 gives ExpectAck 1 and AckTime 0. Moving from 1 to 2 only stores the type.
    case ALARM_COL_ALARMTYPE: {
      int t = v->Value.Int;
      if (t < 0 || t > 5 || t == a->AlarmType) break;
      // An application alarm under system restore takes the type as it is, because the restore
      // also carries its own run-time columns.
      if (systemRestore && !event) {
        a->AlarmType = t;
        break;
      }
      if (t == 0 || t == 3) {
        a->ExpectAck = 0;
        a->IsAck = 0;
        a->AckTime = 0;
        a->LogMsgFlag |= ALARM_LOG_ACK;
        a->PrevLogMsgFlag |= ALARM_LOG_ACK;
      } else if (a->AlarmType == 0 || a->AlarmType == 3) {
        a->LogMsgFlag &= ~ALARM_LOG_ACK;
        a->PrevLogMsgFlag &= ~ALARM_LOG_ACK;
        if (a->Value != 0) a->ExpectAck = 1;
        a->AckTime = 0;
      }
      a->AlarmType = t;
      break;
    }
    default:
      // Outside a system restore, every remaining column is not copied into the record, the
      // run-time ones included. Only the Name and Message texts, single or all languages, make the
      // operator menu dirty; Hint does not.
      if (!systemRestore) {
        if (v->ColumnId == ALARM_COL_NAME || v->ColumnId == ALARM_COL_NAME_ALL || v->ColumnId == ALARM_COL_MESSAGE ||
            v->ColumnId == ALARM_COL_MESSAGE_ALL)
          OpMenu_UpdateIsDirty();
        break;
      }
      // Only under a system restore do the run-time fields reach the record, verbatim.
      switch (v->ColumnId) {
        case ALARM_COL_VALUE: a->Value = v->Value.Double; break;
        case ALARM_COL_PREVVALUE: a->PrevValue = v->Value.Int; break;
        case ALARM_COL_EXPECTACK: a->ExpectAck = v->Value.Int; break;
        case ALARM_COL_ISACK: a->IsAck = v->Value.Int; break;
        case ALARM_COL_ACKSIGN:
          snprintf(a->AckSign, sizeof a->AckSign, "%s", v->Value.Text ? v->Value.Text : "");
          break;
        case ALARM_COL_ACKTIME: a->AckTime = v->Value.Int; break;
        case ALARM_COL_LOGMSGFLAG: a->LogMsgFlag = v->Value.Int; break;
        case ALARM_COL_PREVLOGMSGFLAG: a->PrevLogMsgFlag = v->Value.Int; break;
        case ALARM_COL_STATE: a->State = v->Value.Int; break;
        default: break;
      }
  }
}

// ---------------------------------------------------------------------------------------------
// Creation

namespace {
}  // namespace

// Takes the lowest free slot above the event range, where Alarm_IsFree gives 1 for free. It gives
// that index back, or -1 when no slot is free, the slot cannot be allocated, the identifier is
// taken or the row write fails. heap == 1 selects heap allocation, any other value the pool.
int Alarm_Create(const char* identifier, int app, int channel, int heap, PutRequestItem* item) {
  int index = 0;
  for (int i = ALARM_EVENTS + 1; i <= ALARM_MAX && !index; i++)
    if (Alarm_IsFree(i) == 1) index = i;
  // No free slot means nothing was allocated, so there is nothing to free.
  if (!index) return -1;
  Alarm* a = alarm_GetOrAllocSlot(index);
  if (!a) return -1;
  if (identifier && *identifier) {
    // Identifiers are unique within one application and channel; a duplicate frees the slot it
    // just took.
    if (Alarm_Find(identifier, app, channel) >= 0) {
      alarm_Free(index);
      return -1;
    }
    snprintf(a->Identifier, sizeof a->Identifier, "%s", identifier);
  } else {
    // With no identifier given, names of the form "Alr<index>_" plus four random capitals are
    // tried up to 1000 times until one is unused in this application and channel. For slot 70 that
    // is "Alr70_" and four letters. text is ALARM_IDENTIFIER_SIZE long, so a longer name is cut
    // there.
    srand(static_cast<unsigned>(time(nullptr)));
    bool found = false;
    for (int tries = 0; tries < 1000 && !found; tries++) {
      char letters[5];
      for (int k = 0; k < 4; k++) letters[k] = static_cast<char>('A' + rand() % 26);
      letters[4] = '\0';
      char text[ALARM_IDENTIFIER_SIZE];
      snprintf(text, sizeof text, "Alr%d_%s", index, letters);
      if (Alarm_Find(text, app, channel) < 0) {
        snprintf(a->Identifier, sizeof a->Identifier, "%s", text);
        found = true;
      }
    }
    if (!found) {
      alarm_Free(index);
      return -1;
    }
  }
  // The record gets its owners before the row write; given[] supplies the same three values for
  // the row.
  a->AppIndex = app;
  a->ParentChn = channel;
  int32_t appValue = app, channelValue = channel;
  // A missing or empty identifier is stored as the name made here, as the record has it.
  const ResourceGivenValue given[] = {{ALARM_COL_APPINDEX, &appValue},
                                      {ALARM_COL_PARENTCHN, &channelValue},
                                      {ALARM_COL_IDENTIFIER, a->Identifier, !(identifier && *identifier)},
                                      {}};
  int kind = heap == 1 ? PB_ALLOC_HEAP : PB_ALLOC_POOL;
  // Any failure of the row write frees the slot, so a half-made alarm is never left behind.
  if (ResourceType_WriteNew(&Alarm_Type, index, item, kind, given, PBResourceUtil_LangStringsHook, nullptr,
                            ALARM_COL_IDENTIFIER) != 0) {
    alarm_Free(index);
    return -1;
  }
  return index;
}

// Registers an event alarm in slots 1..ALARM_EVENTS under application 1 with no channel. Only
// types 3..5 and a prioMask of 0, events, errors or both are accepted; anything else, an empty
// key, a full range or a duplicate gives -1.
int Alarm_CreateForEvent(const char* key, int alarmType, uint32_t prioMask) {
  if (alarmType < 3 || alarmType > 5 || !key || !*key) return -1;
  if (prioMask != 0 && prioMask != ALARM_PRIO_EVENTS && prioMask != ALARM_PRIO_ERRORS &&
      prioMask != (ALARM_PRIO_EVENTS | ALARM_PRIO_ERRORS))
    return -1;
  int index = 0;
  for (int i = 1; i <= ALARM_EVENTS && !index; i++)
    if (Alarm_IsFree(i) == 1) index = i;
  if (!index) return -1;
  char identifier[ALARM_IDENTIFIER_SIZE];
  // The key is cut to the identifier size before the duplicate check, so two keys that differ only
  // past that length count as the same.
  snprintf(identifier, sizeof identifier, "%s", key);
  // Checked before allocating, so this failure has nothing to release.
  if (Alarm_Find(identifier, 1, 0) >= 0) return -1;
  Alarm* a = alarm_GetOrAllocSlot(index);
  if (!a) return -1;
  a->AppIndex = 1;
  const int32_t app = 1, type = alarmType, prio = static_cast<int32_t>(prioMask);
  const ResourceGivenValue given[] = {{ALARM_COL_APPINDEX, &app},
                                      {ALARM_COL_IDENTIFIER, identifier},
                                      {ALARM_COL_ALARMTYPE, &type},
                                      {ALARM_COL_ALARMPRIO, &prio},
                                      {}};
  // There is no request item and no language hook: events get no texts at creation. A failed write
  // gives the slot back through alarm_ReleaseEventSlot.
  if (ResourceType_WriteNew(&Alarm_Type, index, nullptr, PB_ALLOC_HEAP, given, nullptr, nullptr, 0) != 0) {
    alarm_ReleaseEventSlot(index);
    return -1;
  }
  a->AlarmType = alarmType;  // an event's type is set, not adjusted as an edit would
  return index;
}

// ---------------------------------------------------------------------------------------------
// Reads

namespace {

// Gives a pointer to the record's field for the column. The row number, priority class, masked
// State and WAccess are derived, so they come back in the one static copy, and the next call
// overwrites it. A caller must use the value before asking again. An index with no alarm gives
// nullptr, with status left as ResourceType_ValueTarget sets it.
const void* alarm_GetValueOf(int index, int column, int* status) {
  static int32_t copy;
  const Alarm* a = ResourceType_ValueTarget<Alarm_Get>(index, ALARM_MAX, status);
  if (!a) return nullptr;
  switch (column) {
    case ALARM_COL_I: copy = index; return &copy;
    case ALARM_COL_APPINDEX: return &a->AppIndex;
    case ALARM_COL_PARENTCHN: return &a->ParentChn;
    case ALARM_COL_IDENTIFIER: return a->Identifier;
    case ALARM_COL_VALUE: return &a->Value;
    case ALARM_COL_PREVVALUE: return &a->PrevValue;
    case ALARM_COL_BLOCKED: return &a->Blocked;
    case ALARM_COL_ALARMTYPE: return &a->AlarmType;
    case ALARM_COL_CONDTYPE: return &a->CondType;
    case ALARM_COL_LIMIT1: return &a->Limit1;
    case ALARM_COL_LIMIT2: return &a->Limit2;
    case ALARM_COL_HYSTERESIS: return &a->Hysteresis;
    case ALARM_COL_FILTERON: return &a->FilterOn;
    case ALARM_COL_FILTEROFF: return &a->FilterOff;
    case ALARM_COL_ALARMTIME: return &a->AlarmTime;
    case ALARM_COL_EXPECTACK: return &a->ExpectAck;
    case ALARM_COL_ISACK: return &a->IsAck;
    case ALARM_COL_ACKSIGN: return a->AckSign;
    case ALARM_COL_ACKTIME: return &a->AckTime;
    case ALARM_COL_LOGMSGFLAG: return &a->LogMsgFlag;
    case ALARM_COL_PREVLOGMSGFLAG: return &a->PrevLogMsgFlag;
    // Stored as a mask and reported as a class, undoing alarm_Verify: a class 3 write is stored as
    // 1 << 2 = 4, and this gives back the class Alarm_PrioMaskToClass finds for 4.
    case ALARM_COL_ALARMPRIO: copy = Alarm_PrioMaskToClass(a->AlarmPrio); return &copy;
    // Only the bits in ALARM_STEP_MASK are shown; the rest of State stays internal.
    case ALARM_COL_STATE: copy = a->State & ALARM_STEP_MASK; return &copy;
    case ALARM_COL_ACCESSLEVEL: return &a->AccessLevel;
    // WAccess tells the current user whether they hold the alarm's own access level.
    case ALARM_COL_WACCESS: copy = PBAccess_HasLevel(static_cast<unsigned>(a->AccessLevel)); return &copy;
    case ALARM_COL_FLAGS: return &a->Flags;
    default: return nullptr;
  }
}

// Prints the text of the given kind for one language, or the fallback, into a shared static
// buffer. It then returns a copy, so the result outlives the next call.
std::string alarm_LangText(int index, int kind, const char* language, const char* fallback) {
  static char buffer[4 * LANGRES_TEXT_SIZE];
  buffer[0] = '\0';
  LangRes_PrintPlainString(LANGRES_ALARM, kind, index, language, fallback, buffer, sizeof buffer, nullptr);
  return buffer;
}

// Printer for both JSON and flat output. Non-language columns need a value and go to the type's
// generic printer. Language columns print only in JSON, as "Name" : value, and give 0 in flat
// form. The result is the count of characters written, 0 when nothing is printed.
int alarm_Print(int index, int column, int kind, const void* value, char* out, size_t room, bool json) {
  const Alarm* a = Alarm_Get(index);
  const ColumnDef* col = ParBank_FindColumnById(Alarm_Columns, column);
  if (!a || !col || !out) return 0;
  if (kind != PB_VK_LANGSTR) {
    if (!value) return 0;
    return ResourceType_PrintColumn(ParBank_GetType(alarm_ResourceType), index, column, kind, value, out, room, json);
  }
  if (!json) return 0;
  // n counts the key prefix; the value printer gets what remains of room after it.
  int n = PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name);
  size_t left = room - n;
  const char* language = PBAccess_GetLanguage();
  char fallback[ALARM_IDENTIFIER_SIZE + 8];
  switch (column) {
    // When a language has no text, the name falls back to the identifier. The message falls back
    // to "Message_" plus the identifier and the hint to "Hint_" plus it, so an alarm "Alr70_ABCD"
    // shows "Message_Alr70_ABCD". fallback has 8 extra bytes, which is the length of "Message_".
    case ALARM_COL_NAME:
      return n + LangRes_PrintJsonString(LANGRES_ALARM, 0, index, language, a->Identifier, out + n, left, nullptr);
    case ALARM_COL_MESSAGE:
      snprintf(fallback, sizeof fallback, "Message_%s", a->Identifier);
      return n + LangRes_PrintJsonString(LANGRES_ALARM, 1, index, language, fallback, out + n, left, nullptr);
    case ALARM_COL_HINT:
      snprintf(fallback, sizeof fallback, "Hint_%s", a->Identifier);
      return n + LangRes_PrintJsonString(LANGRES_ALARM, 2, index, language, fallback, out + n, left, nullptr);
    // The all-language forms pass no language and an empty fallback, so every stored translation
    // is printed.
    case ALARM_COL_NAME_ALL:
    case ALARM_COL_MESSAGE_ALL:
    case ALARM_COL_HINT_ALL:
      return n + LangRes_PrintJsonString(LANGRES_ALARM,
                                         column == ALARM_COL_NAME_ALL ? 0 : column == ALARM_COL_MESSAGE_ALL ? 1 : 2,
                                         index, nullptr, "", out + n, left, nullptr);
    case ALARM_COL_APPCHNALRMNAME:
    case ALARM_COL_CHNALRMNAME: {
      std::string name = alarm_LangText(index, 0, language, a->Identifier);
      std::string text;
      char chn[2 * LANGRES_TEXT_SIZE] = "";
      bool hasChn = a->ParentChn > 0 && Channel_GetChannelName(a->ParentChn, chn, sizeof chn, language) >= 0 && chn[0];
      if (column == ALARM_COL_APPCHNALRMNAME) {
        char app[2 * LANGRES_TEXT_SIZE] = "";
        if (a->AppIndex <= 1 || ResourceApp().GetAppNamePath(a->AppIndex, app, sizeof app, language) <= 0)
          alarm_GetNoneText(language, app, sizeof app);
        text = std::string(app) + " - " + (hasChn ? std::string(chn) + " - " : "") + name;
      } else {
        text = hasChn ? std::string(chn) + " - " + name : name;
      }
      return n + PBReqReply_PrintValue(PB_VK_TEXT, text.c_str(), out + n, left);
    }
    default: return 0;
  }
}


// ---------------------------------------------------------------------------------------------
// Writes

// Beyond the policy: the event alarms (the first ALARM_EVENTS) take edits of their blocking and
// level only and are never deleted; an ACK needs the user's right to acknowledge (at any level),
// any other CMD the alarm's own level.
int alarm_ExtraAccess(const PutRequestItem* item, int* result) {
  // Returns 0 to let the item through, or -1 with PB_RESULT_ACCESS. Only the first value of a CMD
  // is looked at; alarm_Verify then demands exactly Cmd and Sign. An event edit is refused unless
  // its values are only Blocked and AccessLevel, with the trailing 0 ending that list.
  const int index = item->Index;
  const bool event = index >= 1 && index <= ALARM_EVENTS;
  bool refused = false;
  switch (item->Verb) {
    case PB_VERB_EDIT:
      refused = event && !PBReqPutParser_HasOnlyValues(const_cast<PutRequestItem*>(item), ALARM_COL_BLOCKED,
                                                       ALARM_COL_ACCESSLEVEL, 0);
      break;
    case PB_VERB_DELETE: refused = event; break;
    case PB_VERB_CMD: {
      const Alarm* a = Alarm_Get(index);
      const PutValue* first = item->Values;
      if (!a)
        refused = true;
      else if (first && first->ColumnId == ALARM_COL_CMD && first->Value.Text && strcmp(first->Value.Text, "ACK") == 0)
        refused = User_CanAckAlarmByName(PBAccess_GetUserName()) != 1 || !PBAccess_HasLevel(PB_ACCESS_VIEW);
      else
        refused = !PBAccess_HasLevel(static_cast<unsigned>(a->AccessLevel));
      break;
    }
    default: break;
  }
  if (!refused) return 0;
  *result = PB_RESULT_ACCESS;
  return -1;
}

// Check made before any handler runs; ResourceType_Answer records the code in result and gives the
// return value. A DELETE is answered at once: refused when the alarm carries ALARM_FLAG_DECLARED,
// accepted otherwise. Every other verb checked here must bring values, which are scanned one by
// one, some rewritten in place for the handler.
int alarm_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return ResourceType_Answer(item, result, code); };
  if (!item) return -1;
  int index = item->Index;
  const Alarm* a = Alarm_Get(index);
  bool event = index >= 1 && index <= ALARM_EVENTS;
  switch (item->Verb) {
    case PB_VERB_DELETE:
      if (a && (a->Flags & ALARM_FLAG_DECLARED)) return fail(PB_RESULT_DECLARED);
      return fail(PB_RESULT_OK);
    case PB_VERB_EDIT:
    case PB_VERB_NEW:
    case PB_VERB_CMD:
    case PB_VERB_RESTORE:
    case PB_VERB_TEMPLATE_NEW: break;
    default: return fail(PB_RESULT_FAILED);
  }
  if (!item->Values) return fail(PB_RESULT_FAILED);
  // The access-level rule runs before any value is looked at, and its own answer stands.
  if (PBResourceUtil_VerifyAccessLevel(item, ALARM_COL_ACCESSLEVEL, result) != 0) return -1;
  bool runtimeOk = item->Verb == PB_VERB_RESTORE || item->Verb == PB_VERB_TEMPLATE_NEW;
  bool hasApp = false, hasChn = false, hasCmd = false, hasSign = false;
  // app and chn start from the existing record, so an edit that leaves out AppIndex or ParentChn
  // is still checked against the current owners.
  int app = a ? a->AppIndex : 0, chn = a ? a->ParentChn : 0;
  bool names[3] = {}, alls[3] = {};
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case ALARM_COL_I: return fail(PB_RESULT_VALUES);
      case ALARM_COL_IDENTIFIER:
        // Same limit as alarm_PutNew, so a bad identifier is also refused on edits and restores.
        if (v->Value.Text && strlen(v->Value.Text) > ALARM_IDENTIFIER_MAX) return fail(PB_RESULT_TOO_LONG);
        break;
      case ALARM_COL_APPINDEX: hasApp = true; app = v->Value.Int; break;
      case ALARM_COL_PARENTCHN: hasChn = true; chn = v->Value.Int; break;
      case ALARM_COL_NAME: names[0] = true; break;
      case ALARM_COL_MESSAGE: names[1] = true; break;
      case ALARM_COL_HINT: names[2] = true; break;
      case ALARM_COL_NAME_ALL: alls[0] = true; break;
      case ALARM_COL_MESSAGE_ALL: alls[1] = true; break;
      case ALARM_COL_HINT_ALL: alls[2] = true; break;
      case ALARM_COL_CHNALRMNAME:
      case ALARM_COL_APPCHNALRMNAME:
      case ALARM_COL_WACCESS:
      case ALARM_COL_CNT: return fail(PB_RESULT_NOT_WRITABLE);
      // Turned into 0 or 1 in the item itself, so a Blocked of 7 reaches the handler as 1.
      case ALARM_COL_BLOCKED: v->Value.Int = v->Value.Int ? 1 : 0; break;
      case ALARM_COL_ALARMTYPE: {
        int t = v->Value.Int;
        bool rowEvent = event;
        // Event rows take types 3..5 and application rows 0..2. Writing type 4 to alarm 70 fails
        // with PB_RESULT_VALUES.
        if (rowEvent ? (t < 3 || t > 5) : (t < 0 || t > 2)) return fail(PB_RESULT_VALUES);
        break;
      }
      case ALARM_COL_FILTERON:
      case ALARM_COL_FILTEROFF:
        if (v->Value.Int < 0) return fail(PB_RESULT_VALUES);
        break;
      case ALARM_COL_ALARMPRIO: {
        int cls = v->Value.Int;
        if (cls < 0 || cls > 26) return fail(PB_RESULT_VALUES);
        // Turns a class number into the stored mask: 0 stays 0, and class c becomes 1 << (c - 1).
        // Class 1 gives 1 and class 26 gives 1 << 25. The limit of 26 keeps the shift inside 32
        // bits.
        v->Value.Int = cls == 0 ? 0 : static_cast<int32_t>(1u << (cls - 1));
        break;
      }
      case ALARM_COL_CMD:
        // A second Cmd in one item is answered as an access error, not a value error.
        if (hasCmd) return fail(PB_RESULT_ACCESS);
        hasCmd = true;
        break;
      case ALARM_COL_SIGN: hasSign = true; break;
      default:
        // Any column not handled above, if it is a run-time one, is writable only under RESTORE or
        // TEMPLATE_NEW.
        if (alarm_IsRuntimeColumn(v->ColumnId) && !runtimeOk) return fail(PB_RESULT_NOT_WRITABLE);
        break;
    }
  }
  // A text's one-language form and its all-language form cannot come in the same item.
  for (int k = 0; k < 3; k++)
    if (names[k] && alls[k]) return fail(PB_RESULT_VALUES);
  // Cmd and Sign belong to CMD alone, and a CMD carries exactly those two values. alarm_PutCmd
  // checks their order.
  if ((hasCmd || hasSign) && item->Verb != PB_VERB_CMD) return fail(PB_RESULT_VALUES);
  if (item->Verb == PB_VERB_CMD) {
    int count = 0;
    for (const PutValue* v = item->Values; v; v = v->Next) count++;
    if (count != 2 || !hasCmd || !hasSign) return fail(PB_RESULT_VALUES);
  }
  // NEW always creates a row, while RESTORE and TEMPLATE_NEW create one only above the event
  // range. Each of these needs both owners given.
  bool creates = item->Verb == PB_VERB_NEW ||
                 ((item->Verb == PB_VERB_RESTORE || item->Verb == PB_VERB_TEMPLATE_NEW) && index > ALARM_EVENTS);
  if (creates && (!hasApp || !hasChn)) return fail(PB_RESULT_MISSING);
  // An application alarm on EDIT, CMD or RESTORE must have its channel inside its application's
  // subtree. The check uses the values from the item, or else the record's. NEW and TEMPLATE_NEW
  // skip this check.
  if (index > ALARM_EVENTS &&
      (item->Verb == PB_VERB_EDIT || item->Verb == PB_VERB_CMD || item->Verb == PB_VERB_RESTORE) &&
      Channel_IsInAppSubtree(chn, app) != 1)
    return fail(PB_RESULT_NOT_IN_APP);
  return fail(PB_RESULT_OK);
}

// Handler for both NEW and TEMPLATE_NEW. With no identifier, Alarm_Create makes one. A new alarm
// starts blocked by its application when it comes from a template or its application is not
// running. The index and identifier are written back into the item for the reply.
int alarm_PutNew(PutRequestItem* item, int* result) {
  const PutValue* app = ResourceType_FindValue(item, ALARM_COL_APPINDEX);
  const PutValue* chn = ResourceType_FindValue(item, ALARM_COL_PARENTCHN);
  const PutValue* id = ResourceType_FindValue(item, ALARM_COL_IDENTIFIER);
  auto done = [&](int code) { return ResourceType_Answer(item, result, code); };
  // The alarm log takes identifiers of at most 63 characters; a longer one could never be logged.
  if (id && id->Value.Text && strlen(id->Value.Text) > ALARM_IDENTIFIER_MAX) return done(PB_RESULT_TOO_LONG);
  if (!app || !chn) return done(PB_RESULT_MISSING);
  int index = Alarm_Create(id ? id->Value.Text : nullptr, app->Value.Int, chn->Value.Int, 0, item);
  if (index < 0) {
    item->Index = 0;
    return done(PB_RESULT_CREATE);
  }
  if (item->Verb == PB_VERB_TEMPLATE_NEW || ResourceApp().IsRunning(app->Value.Int) != 1)
    Alarm_SetAppBlocked(index, 1);
  item->Index = index;
  item->Identifier = Alarm_GetIdentifier(index);
  return done(PB_RESULT_OK);
}

// Whatever keeps the row from being written reads as a failed edit.
int alarm_PutEdit(PutRequestItem* item, int* result) {
  // An item with no values fails without reaching ResourceType_ExecEdit.
  if (!item->Values || ResourceType_ExecEdit(&Alarm_Type, item, result, PBResourceUtil_LangStringsHook) != 0)
    return ResourceType_Answer(item, result, PB_RESULT_FAILED);
  return ResourceType_Answer(item, result, PB_RESULT_OK);
}

// ACK is the only command. Cmd must come first and a non-empty Sign right after it. A missing
// alarm is reported before an unknown command text. The sign text is passed on to
// Alarm_Acknowledge.
int alarm_PutCmd(PutRequestItem* item, int* result) {
  auto done = [&](int code) { return ResourceType_Answer(item, result, code); };
  const PutValue* cmd = item->Values;
  if (!cmd || cmd->ColumnId != ALARM_COL_CMD) return done(PB_RESULT_UNKNOWN_CMD);
  if (!Alarm_Get(item->Index)) return done(PB_RESULT_INDEX);
  if (!cmd->Value.Text || strcmp(cmd->Value.Text, "ACK") != 0) return done(PB_RESULT_UNKNOWN_CMD);
  const PutValue* sign = cmd->Next;
  if (!sign || sign->ColumnId != ALARM_COL_SIGN) return done(PB_RESULT_NO_VALUES);
  if (!sign->Value.Text || !*sign->Value.Text) return done(PB_RESULT_BAD_NAME);
  Alarm_Acknowledge(item->Index, sign->Value.Text, 1);
  return done(PB_RESULT_OK);
}

// Pre-delete step for ResourceType's delete path: it only raises the changed flag and always
// succeeds. The language strings go through alarm_DeleteLang, and alarm_Free gives back the slot.
int alarm_PreDelete(PutRequestItem*, int* result) {
  Alarm_SetChangedFlag();
  *result = PB_RESULT_OK;
  return 0;
}
int alarm_DeleteLang(PutRequestItem* item, int* result) { return PBResourceUtil_LangStringsHook(item, result); }

int alarm_PutDelete(PutRequestItem* item, int* result) {
  PBResourceUtil_ExecDelete(item, result, "ALARM", Alarm_AppAlarmIndexStatus, alarm_PreDelete, alarm_DeleteLang,
                            alarm_Free);
  // The operator menu is marked dirty only when the delete succeeded.
  if (*result == PB_RESULT_OK) OpMenu_UpdateIsDirty();
  return ResourceType_Answer(item, result, *result);
}

// Apply step of a restore. It works on a copy, because alarm_ResetRestoredItem rewrites the item
// itself. alarm_ApplyValue copies run-time fields during a system restore and ignores them
// otherwise. The second switch therefore sets them to 0 afterwards, so either way the record ends
// inactive and unacknowledged.
void alarm_ApplyRestoredValue(int index, const PutValue* value) {
  PutValue v = *value;
  bool event = index <= ALARM_EVENTS;
  switch (v.ColumnId) {
    case ALARM_COL_VALUE: v.Value.Double = 0; break;
    case ALARM_COL_BLOCKED: v.Value.Int = event ? (v.Value.Int ? 1 : 0) : 0; break;
    case ALARM_COL_ACKSIGN: v.Value.Text = const_cast<char*>(""); break;
    case ALARM_COL_PREVVALUE: case ALARM_COL_ALARMTIME: case ALARM_COL_EXPECTACK: case ALARM_COL_ISACK:
    case ALARM_COL_ACKTIME: case ALARM_COL_LOGMSGFLAG: case ALARM_COL_PREVLOGMSGFLAG: case ALARM_COL_STATE:
      v.Value.Int = 0;
      break;
    default: break;
  }
  Alarm* a = Alarm_Get(index);
  // An application alarm's Blocked is set to 0 here and skips alarm_ApplyValue. Outside a system
  // restore that function would pass the restored value to Alarm_SetUserBlocked instead.
  if (a && !event && v.ColumnId == ALARM_COL_BLOCKED) {
    a->Blocked = 0;
    return;
  }
  alarm_ApplyValue(index, &v);
  if (!a) return;
  // The run-time fields start over: a restored alarm is inactive and unacknowledged.
  switch (v.ColumnId) {
    case ALARM_COL_VALUE: a->Value = 0; break;
    case ALARM_COL_PREVVALUE: a->PrevValue = 0; break;
    case ALARM_COL_ALARMTIME: a->AlarmTime = 0; break;
    case ALARM_COL_EXPECTACK: a->ExpectAck = 0; break;
    case ALARM_COL_ISACK: a->IsAck = 0; break;
    case ALARM_COL_ACKTIME: a->AckTime = 0; break;
    case ALARM_COL_ACKSIGN: a->AckSign[0] = '\0'; break;
    case ALARM_COL_LOGMSGFLAG: a->LogMsgFlag = 0; break;
    case ALARM_COL_PREVLOGMSGFLAG: a->PrevLogMsgFlag = 0; break;
    case ALARM_COL_STATE: a->State = 0; break;
    default: break;
  }
}

// The restored values in the item itself, so that the row holds what memory holds.
void alarm_ResetRestoredItem(PutRequestItem* item) {
  // Must run before ResourceType's restore path writes the row, using the same rules as
  // alarm_ApplyRestoredValue. AckSign is emptied inside the item's own buffer.
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case ALARM_COL_VALUE: v->Value.Double = 0; break;
      case ALARM_COL_BLOCKED: v->Value.Int = item->Index <= ALARM_EVENTS ? (v->Value.Int ? 1 : 0) : 0; break;
      case ALARM_COL_ACKSIGN:
        if (v->Value.Text) v->Value.Text[0] = '\0';
        break;
      case ALARM_COL_PREVVALUE: case ALARM_COL_ALARMTIME: case ALARM_COL_EXPECTACK: case ALARM_COL_ISACK:
      case ALARM_COL_ACKTIME: case ALARM_COL_LOGMSGFLAG: case ALARM_COL_PREVLOGMSGFLAG: case ALARM_COL_STATE:
        v->Value.Int = 0;
        break;
      default: break;
    }
  }
}

// Adapter: the restore path wants a free callback with no result.
void alarm_FreeVoid(int index) { alarm_Free(index); }

// Application rows are restored at their own index, with slot allocation and freeing. Event rows
// are found by identifier under application 1 with no channel, because their slots come from
// registration. An unknown event is skipped with PB_RESULT_OK. An event found at another slot is
// moved there, and it is restored into the existing record with no allocation.
int alarm_PutRestore(PutRequestItem* item, int* result) {
  alarm_ResetRestoredItem(item);
  if (item->Index > ALARM_EVENTS) {
    PBResourceUtil_ExecRestore(item, result, "ALARM", alarm_Alloc, alarm_ApplyRestoredValue, alarm_FreeVoid,
                               PBResourceUtil_LangStringsHook);
    return ResourceType_Answer(item, result, *result);
  }
  const PutValue* id = ResourceType_FindValue(item, ALARM_COL_IDENTIFIER);
  if (!id || !id->Value.Text) {
    TVLOG_ERROR("Missing identifier in restored ALARM(%d) event", item->Index);
    return ResourceType_Answer(item, result, PB_RESULT_FAILED);
  }
  int found = Alarm_Find(id->Value.Text, 1, 0);
  if (found < 0) {
    TVLOG_WARN("Restored ALARM(%d) event is unknown (skip to next)", item->Index);
    return ResourceType_Answer(item, result, PB_RESULT_OK);
  }
  if (found != item->Index) {
    TVLOG_INFO("Restored ALARM(%d) event is remapped to ALARM(%d) event", item->Index, found);
    item->Index = found;
  }
  PBResourceUtil_ExecRestore(item, result, "ALARM", nullptr, alarm_ApplyRestoredValue, nullptr,
                             PBResourceUtil_LangStringsHook);
  return ResourceType_Answer(item, result, *result);
}

// RESTORE of an event row may land on its own row or on a free one (it is looked up by its
// identifier when it runs); application rows must be free. Every other verb needs a valid alarm.
int alarm_AcceptIndex(uint32_t verb, int index) {
  // Traced cases. EDIT on a valid alarm, status 0, is OK. RESTORE to index 0 gives
  // PB_RESULT_INDEX. RESTORE to event 3 is OK unless the status is -1. RESTORE to an occupied
  // alarm 70 gives PB_RESULT_INDEX, because application rows must have status 1.
  int s = Alarm_IndexStatus(index);
  if (verb != PB_VERB_RESTORE) return s == 0 ? PB_RESULT_OK : PB_RESULT_INDEX;
  if (index < 1) return PB_RESULT_INDEX;
  if (index <= ALARM_EVENTS) return s == -1 ? PB_RESULT_FAILED : PB_RESULT_OK;
  return s == 1 ? PB_RESULT_OK : PB_RESULT_INDEX;
}

// ---------------------------------------------------------------------------------------------
// Load, post-initialisation, erase

sqlite3_stmt* alarm_WriteStmt = nullptr;

// Prepares the UPDATE the write-back runs, with the 17 parameters alarm_Bind fills in the same
// order. Any earlier statement is finalized first, so calling this again does not leak one. With
// no database, or when preparation fails, the pointer stays nullptr.
void alarm_InitPrepStatement() {
  if (alarm_WriteStmt) {
    int rc = sqlite3_finalize(alarm_WriteStmt);
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
    alarm_WriteStmt = nullptr;
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return;
  int rc = sqlite3_prepare_v2(db,
                              "UPDATE ALARM SET Value = ?1, ExpectAck = ?2, IsAck = ?3, AlarmTime = ?4, PrevValue = ?5, "
                              "LogMsgFlag = ?6, PrevLogMsgFlag = ?7, Limit1 = ?8, Limit2 = ?9, Hysteresis = ?10, "
                              "FilterOn = ?11, FilterOff = ?12, AckSign = ?13, AckTime = ?14, State = ?15, "
                              "AlarmPrio = ?16 WHERE i = ?17",
                              -1, &alarm_WriteStmt, nullptr);
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
    alarm_WriteStmt = nullptr;
  }
}

// After-load step. Raising the changed flag makes the first write-back pass visit the records.
// During a template restore the statement is not prepared. It always reports success.
int alarm_PostInit() {
  Alarm_SetChangedFlag();
  if (!System_IsTemplateRestoreRunning()) alarm_InitPrepStatement();
  return 0;
}

// A value read from the table at start. Events come back as they were left (an event that was
// active at shutdown is asked to go on again); application alarms start unblocked with their
// condition where the value left it. Value is read before FilterOn (the column order).
void alarm_LoadValue(int index, const PutValue* v) {
  Alarm* a = Alarm_Get(index);
  if (!a) return;
  bool event = index <= ALARM_EVENTS;
  int32_t n = v->Value.Int;
  switch (v->ColumnId) {
    case ALARM_COL_APPINDEX: a->AppIndex = n; break;
    case ALARM_COL_PARENTCHN: a->ParentChn = n; break;
    case ALARM_COL_IDENTIFIER: snprintf(a->Identifier, sizeof a->Identifier, "%s", v->Value.Text); break;
    case ALARM_COL_VALUE:
      a->Value = v->Value.Double;
      // Application alarms take their condition result from the stored value rounded, so 1.0 gives
      // 1.
      if (!event) a->CondResult = static_cast<int32_t>(std::lround(a->Value));
      break;
    // Events start with PrevValue 0 and keep their stored Blocked; application alarms always start
    // unblocked.
    case ALARM_COL_PREVVALUE: a->PrevValue = event ? 0 : n; break;
    case ALARM_COL_BLOCKED: a->Blocked = event ? n : 0; break;
    case ALARM_COL_ALARMTYPE: a->AlarmType = n; break;
    case ALARM_COL_CONDTYPE: a->CondType = n; break;
    case ALARM_COL_LIMIT1: a->Limit1 = v->Value.Double; break;
    case ALARM_COL_LIMIT2: a->Limit2 = v->Value.Double; break;
    case ALARM_COL_HYSTERESIS: a->Hysteresis = v->Value.Double; break;
    case ALARM_COL_FILTERON:
      a->FilterOn = n;
      // Needs Value already loaded. An event stored with Value 1 and FilterOn 0 comes back with
      // FilterOn and EventRequest both 1. With Value 0 both take the stored FilterOn.
      if (event) a->FilterOn = a->EventRequest = a->Value > 0.5 ? 1 : n;
      break;
    case ALARM_COL_FILTEROFF: a->FilterOff = n; break;
    case ALARM_COL_ALARMTIME: a->AlarmTime = n; break;
    case ALARM_COL_EXPECTACK: a->ExpectAck = n; break;
    case ALARM_COL_ISACK: a->IsAck = n; break;
    case ALARM_COL_ACKSIGN: snprintf(a->AckSign, sizeof a->AckSign, "%s", v->Value.Text); break;
    case ALARM_COL_ACKTIME: a->AckTime = n; break;
    case ALARM_COL_LOGMSGFLAG: a->LogMsgFlag = n; break;
    case ALARM_COL_PREVLOGMSGFLAG: a->PrevLogMsgFlag = n; break;
    case ALARM_COL_STATE: a->State = n; break;
    case ALARM_COL_ALARMPRIO: a->AlarmPrio = static_cast<uint32_t>(n); break;
    case ALARM_COL_ACCESSLEVEL: a->AccessLevel = n; break;
    default: break;
  }
}

// The standard loader; start-up counts a read table as success, not its rows.
int alarm_InitData() { return ResourceType_LoadRows(&Alarm_Type) < 0 ? -1 : 0; }

// ---------------------------------------------------------------------------------------------
// Backup

const uint32_t alarm_EventBackupColumns[] = {ALARM_COL_I, ALARM_COL_IDENTIFIER, ALARM_COL_BLOCKED, ALARM_COL_ALARMTYPE,
                                             ALARM_COL_ACCESSLEVEL};

// The low 16 bits of column are the column id, and PB_COLFLAG_REFERENCE in it selects a template
// backup. Language texts and the priority are written in every backup, the priority as
// "=<class>;". In a template backup, owners are written as paths relative to templateApp, run-time
// numbers as 0 and AckSign as empty. Every other column gives -1 here.
int alarm_GetBackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  int id = static_cast<int>(column & 0xffff);
  bool templ = (column & PB_COLFLAG_REFERENCE) != 0;
  const Alarm* a = Alarm_Get(rowIndex);
  if (!a) return -1;
  switch (id) {
    case ALARM_COL_NAME_ALL:
      return LangRes_PrintBackupStrings(LANGRES_ALARM, 0, rowIndex, nullptr, "", out, room, nullptr);
    case ALARM_COL_MESSAGE_ALL:
      return LangRes_PrintBackupStrings(LANGRES_ALARM, 1, rowIndex, nullptr, "", out, room, nullptr);
    case ALARM_COL_HINT_ALL:
      return LangRes_PrintBackupStrings(LANGRES_ALARM, 2, rowIndex, nullptr, "", out, room, nullptr);
    case ALARM_COL_ALARMPRIO: return Backup_Append(out, room, 0, "=%d;", Alarm_PrioMaskToClass(a->AlarmPrio));
    default: break;
  }
  if (!templ) return -1;
  switch (id) {
    case ALARM_COL_APPINDEX:
      return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return ResourceApp().PrintTemplatePath(a->AppIndex, templateApp, b, left); });
    case ALARM_COL_PARENTCHN:
      return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return Channel_PrintTemplatePath(a->ParentChn, templateApp, b, left); });
    case ALARM_COL_VALUE: case ALARM_COL_PREVVALUE: case ALARM_COL_ALARMTIME: case ALARM_COL_EXPECTACK:
    case ALARM_COL_ISACK: case ALARM_COL_LOGMSGFLAG: case ALARM_COL_PREVLOGMSGFLAG: case ALARM_COL_STATE:
      return Backup_Append(out, room, 0, "=0;");
    case ALARM_COL_ACKSIGN: return Backup_Append(out, room, 0, "=\"\";");
    default: return -1;
  }
}

// Events are backed up by a short column list: their settings come from their registration.
ColumnDef alarm_EventColumns[sizeof alarm_EventBackupColumns / sizeof alarm_EventBackupColumns[0] + 1];

// Application rows back up the full table. Events use the five columns in
// alarm_EventBackupColumns, copied from Alarm_Columns the first time they are needed. The one
// extra zeroed entry of alarm_EventColumns ends the list.
const ColumnDef* alarm_BackupColumns(int index) {
  if (index > ALARM_EVENTS) return Alarm_Columns;
  if (!alarm_EventColumns[0].Id) {
    size_t k = 0;
    for (uint32_t id : alarm_EventBackupColumns)
      alarm_EventColumns[k++] = *ParBank_FindColumnById(Alarm_Columns, static_cast<int>(id));
  }
  return alarm_EventColumns;
}

// ---------------------------------------------------------------------------------------------
// Write-back

int alarm_HighestIndex() { return ALARM_MAX; }
// Gives the write-back each record's ChangeBits, or nullptr for a slot with no record.
int32_t* alarm_Flags(int index) {
  Alarm* a = Alarm_Get(index);
  return a ? reinterpret_cast<int32_t*>(&a->ChangeBits) : nullptr;
}
// Binds in the order of ?1..?17 in the statement from alarm_InitPrepStatement and stops at the
// first error. AckSign is bound SQLITE_TRANSIENT, so SQLite keeps its own copy. AlarmPrio goes in
// as a 64-bit integer, so a mask with bit 31 set is not stored as negative.
int alarm_Bind(sqlite3_stmt* st, int index) {
  const Alarm* a = Alarm_Get(index);
  if (!a) return SQLITE_MISUSE;
  int rc = sqlite3_bind_double(st, 1, a->Value);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 2, a->ExpectAck);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 3, a->IsAck);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 4, a->AlarmTime);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 5, a->PrevValue);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 6, a->LogMsgFlag);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 7, a->PrevLogMsgFlag);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(st, 8, a->Limit1);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(st, 9, a->Limit2);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(st, 10, a->Hysteresis);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 11, a->FilterOn);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 12, a->FilterOff);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 13, a->AckSign, -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 14, a->AckTime);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 15, a->State);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 16, a->AlarmPrio);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 17, index);
  return rc;
}

// Descriptor for the generic write-back. It holds the statement by address, so whatever
// alarm_InitPrepStatement or Alarm_Shutdown last left there is what the next pass uses. Alarm_Init
// resets its Cursor to 1.
PBWriteBack alarm_WriteBack = {
    &alarm_WriteStmt, nullptr, static_cast<int32_t>(ALARM_CHANGE_RETRY), Alarm_GetChangedRecordCount,
    alarm_HighestIndex, alarm_Flags, alarm_Bind,
    {"time to run is to small, MillisToRun=%lld ms.", nullptr, nullptr, nullptr}, 1, {}, {}};

// An alarm's parent is its channel when ParentChn is positive, otherwise its application. The
// application's identifier is filled in only when its IndexStatus is 0, and left nullptr
// otherwise.
int alarm_ParentRef(const ResourceRef* ref, ResourceRef* parent) {
  const Alarm* a = ref && parent ? Alarm_Get(ref->Index) : nullptr;
  if (!a) return -1;
  if (a->ParentChn > 0) {
    parent->Type = RES_REF_CHANNEL;
    parent->Index = a->ParentChn;
    parent->Identifier = Channel_GetIdentifier(a->ParentChn);
  } else {
    parent->Type = RES_REF_APPLICATION;
    parent->Index = a->AppIndex;
    parent->Identifier = ResourceApp().IndexStatus(a->AppIndex) == 0 ? Application_GetIdentifier(a->AppIndex) : nullptr;
  }
  return 0;
}

// Deleting an application or a channel chains deletes of its alarms through these functions; the
// all-zero entry ends the list.
const ResourceDependant alarm_Dependants[] = {
    {RES_REF_APPLICATION, Alarm_DeleteForApplication, nullptr},
    {RES_REF_CHANNEL, Alarm_DeleteForChannel, nullptr},
    {0, nullptr, nullptr},
};

}  // namespace

extern const ResourceTypeDesc Alarm_Type;
// Descriptor that binds the column table, slots, printers, update steps, handlers and write-back
// timing of ALARM. TEMPLATE_NEW and template edits reuse PutNew and PutEdit.
const ResourceTypeDesc Alarm_Type = {
    .Keyword = "ALARM",
    .Columns = Alarm_Columns,
    .Capacity = ALARM_MAX,
    .StructId = ALARM_STRUCT_ID,
    .Slots = {.Get = alarm_Slot, .Alloc = alarm_Alloc, .Free = alarm_Free, .Apply = alarm_ApplyValue,
              .Load = alarm_LoadValue},
    .GetValue = alarm_GetValueOf,
    .PrintJson = ResourceType_PrintJsonBy<alarm_Print>,
    .PrintFlat = ResourceType_PrintFlatBy<alarm_Print>,
    .Updates = alarm_Updates,
    .BackupData = alarm_GetBackupData,
    // CMD is the extra check's: an ACK does not need the alarm's level.
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Open,
                ResourceAccess::Open, ResourceAccess::TemplateRestore, ResourceAccess::Refused}},
    .AccessLevelColumn = ALARM_COL_ACCESSLEVEL,
    .ExtraAccess = alarm_ExtraAccess,
    .Ref = {.RefType = RES_REF_ALARM, .TypeName = "Alarm", .GetParent = alarm_ParentRef,
            .ParsePath = Alarm_FindByPath, .BelongsTo = Alarm_BelongsToApplication, .Dependants = alarm_Dependants,
            .CascadeOrder = RES_CASCADE_ALARM},
    .LangOwner = LANGRES_ALARM,
    .MarkDelete = ResourceType_MarkDeleteBy<Alarm_Get>,
    .AfterLoad = alarm_PostInit,
    .AcceptIndex = alarm_AcceptIndex,
    .BackupColumns = alarm_BackupColumns,
    .EraseFrom = ALARM_EVENTS + 1,  // the events belong to the controller
    .PutEdit = alarm_PutEdit,
    .PutVerify = alarm_Verify,
    .PutNew = alarm_PutNew,
    .PutDelete = alarm_PutDelete,
    .PutCmd = alarm_PutCmd,
    .PutRestore = alarm_PutRestore,
    .PutTemplateNew = alarm_PutNew,
    .PutTemplateEdit = alarm_PutEdit,
    .Own = {.InitDataHandler = alarm_InitData},
    .ChangeLog = {.TypeName = "Alarm", .ParentAppColumn = ALARM_COL_APPINDEX, .ParentTypeName = "Channel",
                  .ParentIndexColumn = ALARM_COL_PARENTCHN},
    .WriteBack = {.Run = Alarm_UpdateValuesToDb, .Offset = 0, .Period = 1, .Share = 2, .Order = 0},
};
RESOURCE_TYPE_TIMED(Alarm_Type);

// Subquery of ALARM rows nested under a channel, matched on ParentChn.
SubQuery* Alarm_ParseChannelSubQuery(Tokenizer* tok, int, SelectedField*) {
  return PBReqCommon_ParseSubQuery(tok, "ALARM", Alarm_Columns, alarm_GetValueOf,
                                   ResourceType_PrintJsonBy<alarm_Print>, ALARM_COL_I, ALARM_COL_PARENTCHN);
}

// The same subquery nested under an application, matched on AppIndex.
SubQuery* Alarm_ParseAppSubQuery(Tokenizer* tok, int, SelectedField*) {
  return PBReqCommon_ParseSubQuery(tok, "ALARM", Alarm_Columns, alarm_GetValueOf,
                                   ResourceType_PrintJsonBy<alarm_Print>, ALARM_COL_I, ALARM_COL_APPINDEX);
}

// Starts from an empty table, loads the alarm translations and resets the write-back cursor to the
// first index. It then registers the type and returns the registration result, which
// alarm_ResourceType keeps for printing.
int Alarm_Init() {
  Alarm_FreeAll();
  Alarm_LockTable();
  Alarm_UnlockTable();
  alarm_ReadTranslations();
  alarm_WriteBack.Cursor = 1;
  alarm_ResourceType = ParBank_RegisterResourceType(&Alarm_Type);
  Alarm_RegisterScriptKinds();
  return alarm_ResourceType;
}

int Alarm_GetResourceType() { return alarm_ResourceType; }

// Afterwards the write-back finds no statement.
void Alarm_Shutdown() {
  if (alarm_WriteStmt) sqlite3_finalize(alarm_WriteStmt);
  alarm_WriteStmt = nullptr;
}

// Write-back run of the timed descriptor. A negative budget is logged and does nothing. No changed
// records or no database gives 0 without touching SQLite. Otherwise the generic write-back gets
// the whole budget.
int Alarm_UpdateValuesToDb(int budgetMs) {
  if (budgetMs < 0) {
    TVLOG_WARN("time to run is to small, MillisToRun=%lld ms.", static_cast<long long>(budgetMs));
    return 0;
  }
  if (Alarm_GetChangedRecordCount() == 0 || !DBInterf_GetDb(DBINTERF_PARBANK)) return 0;
  return PBDBHandler_WriteBack(&alarm_WriteBack, budgetMs);
}

// ---------------------------------------------------------------------------------------------
// Cascades and paths

namespace {
// Only application rows are searched, so event alarms are never cascaded. Each alarm whose
// AppIndex, or ParentChn when byApp is false, equals owner gives its DeleteMark to the chain.
// Deleting channel 12 chains every application alarm with ParentChn 12.
int alarm_AppendDeletes(PutRequestItem** chain, bool byApp, int owner) {
  return ResourceType_ChainDeleteEach(&Alarm_Type, ALARM_EVENTS + 1, ALARM_MAX, chain, [&](int i) -> int32_t* {
    Alarm* a = Alarm_Get(i);
    return a && (byApp ? a->AppIndex : a->ParentChn) == owner ? &a->DeleteMark : nullptr;
  });
}
}  // namespace

int Alarm_DeleteForApplication(int app, PutRequestItem** chain) { return alarm_AppendDeletes(chain, true, app); }
int Alarm_DeleteForChannel(int channel, PutRequestItem** chain) { return alarm_AppendDeletes(chain, false, channel); }

// Prints the channel's template path into buffer, then appends the ALARM step with the alarm's
// identifier. Gives -1 when the alarm or the buffer is missing.
int Alarm_GetPathString(int index, int templateRoot, char* buffer, size_t room) {
  const Alarm* a = Alarm_Get(index);
  if (!a || !buffer) return -1;
  return ResourcePath_AppendStep(buffer, room, Channel_PrintTemplatePath(a->ParentChn, templateRoot, buffer, room), "ALARM",
                                 a->Identifier);
}

namespace {
// Reads KEYWORD(identifier) with an optional dot behind it; false when malformed or too long.
bool alarm_ReadPathPart(const char** p, const char* keyword, std::string* out) {
  // Also refuses an identifier that would not fit an alarm's Identifier field.
  return ResourcePath_ReadStep(p, keyword, out) && out->size() < ALARM_IDENTIFIER_SIZE;
}
}  // namespace

// Reads an application template path, then CHANNEL(...) and ALARM(...). The text must end there,
// or at a quote. Application 1 and lower are refused, so event alarms cannot be reached by path.
// The cursor moves past the path only when an alarm is found.
int Alarm_FindByPath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  const char* p = *cursor;
  int app = ResourceApp().ResolveTemplatePath(&p);
  if (app <= 1) return -1;
  std::string chn, alarm;
  if (!alarm_ReadPathPart(&p, "CHANNEL", &chn) || !alarm_ReadPathPart(&p, "ALARM", &alarm)) return -1;
  if (*p && *p != '"') return -1;
  int channel = Channel_FindByIdentifier(chn.c_str(), app);
  if (channel < 0) return -1;
  int index = Alarm_Find(alarm.c_str(), app, channel);
  if (index >= 0) *cursor = p;
  return index;
}
