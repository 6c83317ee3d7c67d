// The panel's alarm lists: the active alarms (newest first) and the last 50 alarm entries of the
// alarm log. Built on the serial thread when the panel reads their windows.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Alarm.h"
#include "AlarmLog.h"
#include "DBInterf.h"
#include "LangUtils.h"
#include "OpMenuGetters.h"
#include "OpMenuLists.h"
#include "OpMenuLog.h"
#include "OpMenuRes.h"

namespace opmenures {

namespace {
// Index handed to DBInterf_GetDb to get the alarm log's database handle.
constexpr int ALARMLOG_DB = 6;
constexpr int ALARMLOG_ROWS = 50;
// Type mask for the log query. The query turns away any mask with bit 8 or bit 16 set, so this
// value has to keep clear of both.
constexpr unsigned ALARM_ENTRIES = 4;

OpStaticMenu* makeEntry(int itemType, uint32_t flags) { return OpMenu_CreateStaticMenu(itemType, flags); }

// Turns an allocated alarm entry into the end entry in place when no separate end entry can be
// made. It frees the texts and resets the type and values, so the list keeps its terminator
// without another allocation.
void turnIntoEnd(OpStaticMenu* e) {
  free(e->NAME);
  e->NAME = nullptr;
  free(e->Info);
  e->Info = nullptr;
  free(e->Confirm);
  e->Confirm = nullptr;
  e->ItemType = OPMENU_ITEM_SUBMENU_ENTRY;
  e->Flags = 0;
  e->ObjectIndex = 0;
  e->MinValue = 0;
  e->MaxValue = 0;
}

// Numbers the list from first and gives the count of entries before the end entry.
int numberList(OpStaticMenu* root, int first) {
  // Every static entry gets a register, the end entry included, but only entries that are not end
  // entries are counted. With first = 10 and three alarms plus the end, the registers are 10, 11,
  // 12 and 13 and the result is 3.
  int n = 0;
  int alarms = 0;
  for (OpMenuHead* h = root->SubMenu; h != nullptr; h = h->NextMenu) {
    OpStaticMenu* e = opMenu_AsStatic(h);
    if (e == nullptr) continue;
    e->Register = static_cast<int16_t>(first + n++);
    if (e->ItemType != OPMENU_ITEM_SUBMENU_ENTRY) alarms++;
  }
  return alarms;
}

// Removes the last entry of the list and returns it (the list keeps at least one entry).
OpStaticMenu* lastEntry(OpStaticMenu* root) {
  // Walks to the tail and returns it without unlinking it. The entry stays in the list, so the
  // caller can turn it into the end entry where it stands.
  OpMenuHead* h = root->SubMenu;
  if (h == nullptr) return nullptr;
  while (h->NextMenu != nullptr) h = h->NextMenu;
  return opMenu_AsStatic(h);
}
}  // namespace

// Keeps the list in descending MinValue (alarm time) order. The walk stops at the first entry that
// is older than the new one and links the new entry in front of it. Inserting 250 into 300, 200,
// 100 stops at 200 and gives 300, 250, 200, 100. An entry with an equal time is passed over, so
// the newcomer goes after existing alarms of the same time.
int OpMenu_Alarm_InsertAlarmInList_Sort(OpStaticMenu* entry, OpStaticMenu* root) {
  if (entry == nullptr) {
    OPLOG_ERR("Can't add NULL to menu tree!");
    return -1;
  }
  if (root == nullptr) {
    OPLOG_ERR("Can't add menu to NULL!");
    return -1;
  }
  OpMenuHead** at = &root->SubMenu;
  while (*at != nullptr) {
    OpStaticMenu* e = opMenu_AsStatic(*at);
    // The times are compared as unsigned values. Heads that are not static entries never stop the
    // walk.
    if (e != nullptr && static_cast<uint32_t>(e->MinValue) < static_cast<uint32_t>(entry->MinValue)) break;
    at = &(*at)->NextMenu;
  }
  auto* n = reinterpret_cast<OpMenuHead*>(entry);
  n->NextMenu = *at;
  *at = n;
  return 0;
}

// Builds the active list into root by scanning every alarm slot. It adds one entry per alarm that
// is either active or still waiting for an acknowledgement, then appends the end entry, numbers
// the list from first and stores the alarm count in root->Register.
int OpMenu_Alarm_GetActiveAlarms(OpStaticMenu* root, int first) {
  if (root == nullptr) return -1;
  for (int i = 1; i <= ALARM_MAX; i++) {
    // If the list is marked dirty during the scan, the build stops at once with -1. Entries
    // already inserted stay in root, and no end entry is added.
    if (OpMenu_ActiveAlarmListIsDirty()) return -1;
    const Alarm* a = Alarm_Get(i);
    if (a == nullptr) continue;
    const bool active = a->Value > 0.5;
    // An inactive alarm is still listed while ExpectAck is 1 and IsAck is 0. ValueFormat then
    // tells the two cases apart (1 means active).
    if (!active && !(a->ExpectAck == 1 && a->IsAck == 0)) continue;
    OpStaticMenu* e = makeEntry(212, OPMENU_FLAG_SHOW);
    if (e == nullptr) {
      OPLOG_ERR("Out of memory!");
      break;
    }
    e->ObjectIndex = static_cast<int16_t>(i);
    e->MinValue = a->AlarmTime;
    e->ValueFormat = active ? 1 : 0;
    e->MaxValue = Alarm_PrioMaskToClass(a->AlarmPrio);
    OpMenu_Alarm_InsertAlarmInList_Sort(e, root);
  }
  // A change that arrives after the scan also discards the result before the end entry is made.
  if (OpMenu_ActiveAlarmListIsDirty()) return -1;
  OpStaticMenu* end = makeEntry(OPMENU_ITEM_SUBMENU_ENTRY, 0);
  if (end == nullptr) {
    // If no end entry can be allocated, the oldest listed alarm is sacrificed and becomes the end.
    // If the list is empty, the root reports zero entries and the call fails.
    OpStaticMenu* last = lastEntry(root);
    if (last == nullptr) {
      OPLOG_ERR("There is no memory for Active alarms!");
      root->Register = 0;
      return -1;
    }
    OPLOG_ERR("Could not add all Active alarms. Out of memory!");
    turnIntoEnd(last);
  } else if (root->SubMenu == nullptr) {
    root->SubMenu = reinterpret_cast<OpMenuHead*>(end);
  } else {
    opMenuRes_Append(root->SubMenu, reinterpret_cast<OpMenuHead*>(end));
  }
  // Numbering happens only after the end entry is in place, so it gets the register right after
  // the last alarm.
  root->Register = static_cast<int16_t>(numberList(root, first));
  return 0;
}

// Returns 1 with a prepared statement that the caller must finalize. It returns 0 with nothing to
// finalize when the mask is rejected, db is null, preparing fails, or any bind fails; after a
// failed bind the statement is finalized and set to null.
int OpMenu_Alarm_PrepareLogQuery(sqlite3* db, unsigned typeMask, sqlite3_stmt** statement, int from, int to,
                                 int limit) {
  if (!alarmlogDB_IsValidTypeMask(typeMask) || (typeMask & (8u | 16u)) != 0) return 0;
  // In SQLite, & binds tighter than >, so the filter reads (queuetype & mask) > 0. The result is
  // the newest rows by sequence number within the epoch-time range, capped at the limit.
  static const char* const sql =
      "SELECT queuetype,epochtime,c1,c2,c3,c4,c5 FROM alarmlog WHERE (queuetype & ?1 > 0) AND epochtime>=?2 AND "
      "epochtime<=?3 ORDER BY seqno DESC LIMIT ?4;";
  if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, statement, nullptr) != SQLITE_OK) return 0;
  if (sqlite3_bind_int(*statement, 1, static_cast<int>(typeMask)) != SQLITE_OK ||
      sqlite3_bind_int(*statement, 2, from) != SQLITE_OK || sqlite3_bind_int(*statement, 3, to) != SQLITE_OK ||
      sqlite3_bind_int(*statement, 4, limit) != SQLITE_OK) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
    return 0;
  }
  return 1;
}

// Builds the log list from the newest rows of the alarm log. The entries are numbered from first,
// and the count goes into root->Register. The database lock is held only while the statement is
// prepared, stepped and finalized; every early exit that holds it releases it.
int OpMenu_Alarm_GetAlarmLog(OpStaticMenu* root, int first) {
  if (root == nullptr) return -1;
  alarmlogDB_Lock();
  sqlite3_stmt* st = nullptr;
  if (!OpMenu_Alarm_PrepareLogQuery(DBInterf_GetDb(ALARMLOG_DB), ALARM_ENTRIES, &st, 0, 0x7FFFFFF8, ALARMLOG_ROWS)) {
    OPLOG_ERR("alarmlogDB_ReadSortByDate() returned error %d!", -1);
    alarmlogDB_Unlock();
    return -1;
  }
  OpMenuHead* last = nullptr;
  int reg = first;
  for (int row = 0; row < ALARMLOG_ROWS; row++) {
    if (OpMenu_AlarmLogListIsDirty()) break;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      OPLOG_ERR("Error reading table row (%d). Error code %d!", row, rc);
      break;
    }
    int columns = sqlite3_column_count(st);
    if (columns < 7) {
      OPLOG_ERR("Table row %d have to few columns (%d)!", row, columns);
      // A row with too few columns adds no entry but still uses up one of the 50 loop passes.
      continue;
    }
    OpStaticMenu* e = makeEntry(213, OPMENU_FLAG_SHOW);
    if (e == nullptr) {
      OPLOG_ERR("Could not add all alarms in the log. Out of memory!");
      break;
    }
    // Column map: 1 is the epoch time, 2 is the alarm index, 3 is the alarm's identifier when the
    // row was logged, 5 is the acknowledge sign, and 6 is the status bits.
    const int alarm = sqlite3_column_int(st, 2);
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    const auto* sign = reinterpret_cast<const char*>(sqlite3_column_text(st, 5));
    const int status = sqlite3_column_int(st, 6);
    e->Register = static_cast<int16_t>(reg++);
    e->ObjectIndex = static_cast<int16_t>(alarm);
    e->MinValue = sqlite3_column_int(st, 1);
    // Bit 0 of the status becomes ValueFormat and bits 5 to 12 become MaxValue. For example,
    // status 97 (0x61) gives 1 and 3.
    e->ValueFormat = static_cast<uint8_t>(status & 1);
    e->MaxValue = (status >> 5) & 0xFF;
    if (sign != nullptr && sign[0] != '\0') e->Info = strdup(sign);
    const char* now = Alarm_GetIdentifier(alarm);
    // If the alarm slot is gone, or its current identifier differs from the logged one, the row no
    // longer describes the same alarm. It is then named as the translated "UNKNOWN" word followed
    // by the index, for example "UNKNOWN(12)".
    if (Alarm_Get(alarm) == nullptr || now == nullptr || id == nullptr || strcmp(now, id) != 0) {
      char name[96];
      snprintf(name, sizeof name, "%s(%d)",
               LangUtils_TranslateName(opMenu_GetPanelLanguage(), "UNKNOWN"), alarm);
      e->NAME = strdup(name);
    }
    // The first entry is stored directly into root->SubMenu, so anything the root held there is no
    // longer reachable through the list.
    if (last == nullptr)
      root->SubMenu = reinterpret_cast<OpMenuHead*>(e);
    else
      last->NextMenu = reinterpret_cast<OpMenuHead*>(e);
    last = reinterpret_cast<OpMenuHead*>(e);
  }
  int frc = sqlite3_finalize(st);
  if (frc != SQLITE_OK) OPLOG_ERR("sqlite3_finalize returned error code %d!", frc);
  alarmlogDB_Unlock();
  // A change seen after unlocking discards the result with -1, and no end entry is added.
  if (OpMenu_AlarmLogListIsDirty()) return -1;
  int entries = reg - first;
  OpStaticMenu* end = makeEntry(OPMENU_ITEM_SUBMENU_ENTRY, 0);
  if (end == nullptr) {
    if (last == nullptr) {
      root->Register = 0;
      return -1;
    }
    // Without an end entry, the last log entry takes that role, so the reported count drops by
    // one.
    turnIntoEnd(opMenu_AsStatic(last));
    entries--;
  } else {
    end->Register = static_cast<int16_t>(reg);
    if (last == nullptr)
      root->SubMenu = reinterpret_cast<OpMenuHead*>(end);
    else
      last->NextMenu = reinterpret_cast<OpMenuHead*>(end);
  }
  root->Register = static_cast<int16_t>(entries);
  return 0;
}

// Reads the alarm under the table lock so that ExpectAck and IsAck come from one consistent state.
// The result is 1 only when an acknowledgement is expected and not yet given.
int OpMenu_Alarm_IsAckable(const OpStaticMenu* entry) {
  if (entry == nullptr) return 0;
  Alarm_LockTable();
  const Alarm* a = Alarm_Get(entry->ObjectIndex);
  int ackable = a != nullptr && a->ExpectAck == 1 && a->IsAck == 0 ? 1 : 0;
  Alarm_UnlockTable();
  return ackable;
}

// Fetches the alarm's name and acknowledge sign through the serial-thread DB read and takes
// ownership of both strings. The name is replaced unconditionally.
int OpMenu_Alarm_GetActiveDbStrings(OpStaticMenu* entry) {
  if (entry == nullptr) return -1;
  static const char* const fields[] = {"AppChnAlrmName", "AckSign"};
  char* texts[2] = {};
  if (opMenu_GetDbStringsSerial("ALARM", entry->ObjectIndex, fields, texts, 2) != 0) {
    OPLOG_ERR("Could not get the name or sign of Alarm(%d) from DB", entry->ObjectIndex);
    return -1;
  }
  free(entry->NAME);
  entry->NAME = texts[0];
  // Only a non-empty sign replaces Info. An empty one is freed, and the existing Info (for
  // example, a sign copied from the log) stays.
  if (texts[1] != nullptr && texts[1][0] != '\0') {
    free(entry->Info);
    entry->Info = texts[1];
  } else {
    free(texts[1]);
  }
  return 0;
}

int Opmenu_Alarm_GetOpMenuDbStrings(OpStaticMenu* entry) {
  if (entry == nullptr) return -1;
  static const char* const fields[] = {"AppChnAlrmName"};
  char* texts[1] = {};
  if (opMenu_GetDbStringsSerial("ALARM", entry->ObjectIndex, fields, texts, 1) != 0) {
    OPLOG_ERR("Could not get the name of Alarm(%d) from DB", entry->ObjectIndex);
    return -1;
  }
  free(entry->NAME);
  entry->NAME = texts[0];
  return 0;
}

}  // namespace opmenures
