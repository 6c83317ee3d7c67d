// The alarm log's database layer: schema, key tables, the statements on one row and the reading
// and formatting of rows into a page of JSON.
#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AlarmLog.h"
#include "DBInterf.h"
#include "Log.h"
#include "Mutex.h"

namespace {

// Guards every statement of this layer through alarmlogDB_Lock and alarmlogDB_Unlock; it is
// created on first use, not at load time.
pthread_mutex_t alarmlogDB_Mutex;
// Set only by alarmlogDB_MakeMutex. alarmlogDB_Unlock reads it without going through pthread_once,
// so an unlock before any lock, or after a failed creation, does nothing.
bool alarmlogDB_MutexReady = false;
pthread_once_t alarmlogDB_MutexOnce = PTHREAD_ONCE_INIT;
int alarmlogDB_MutexError = 0;

// Runs at most once through pthread_once, so a failed creation is never retried and the flag stays
// false for the life of the process.
void alarmlogDB_MakeMutex() {
  alarmlogDB_MutexError = Mutex_InitQuiet(&alarmlogDB_Mutex, 1);
  alarmlogDB_MutexReady = alarmlogDB_MutexError == 0;
}

// After a failed creation, each call logs the kept error again and returns false.
bool alarmlogDB_EnsureMutex() {
  pthread_once(&alarmlogDB_MutexOnce, alarmlogDB_MakeMutex);
  if (!alarmlogDB_MutexReady) TVLOG_ERROR("Unable to initialize databaseMutex. Error %s.", strerror(alarmlogDB_MutexError));
  return alarmlogDB_MutexReady;
}

// Scope guard: the unlock runs on every return path after it, including the early failure returns
// of insert, update and delete.
struct alarmlogDB_Hold {
  alarmlogDB_Hold() { alarmlogDB_Lock(); }
  ~alarmlogDB_Hold() { alarmlogDB_Unlock(); }
};

// Every table is dropped and made again: a database of an older layout starts empty.
const TableUpdateStep alarmlogDB_Steps[] = {
    {3,
     "DROP TRIGGER IF EXISTS altrigger;DROP TABLE IF EXISTS alarmlog;CREATE TABLE alarmlog(seqno INTEGER PRIMARY KEY "
     "AUTOINCREMENT,queuetype integer NOT NULL,epochtime integer NOT NULL,c1,c2,c3,c4,c5);CREATE TRIGGER altrigger "
     "AFTER INSERT ON alarmlog BEGIN DELETE FROM alarmlog WHERE seqno <= ((SELECT MAX(seqno) FROM alarmlog) - 1000);"
     "END;"
     "DROP TRIGGER IF EXISTS notetrigger;DROP TABLE IF EXISTS notelog;CREATE TABLE notelog(seqno INTEGER PRIMARY KEY "
     "AUTOINCREMENT,queuetype integer NOT NULL,epochtime integer NOT NULL,user,note,pin integer NOT NULL);CREATE "
     "TRIGGER notetrigger AFTER INSERT ON notelog BEGIN DELETE FROM notelog WHERE seqno <= ((SELECT MAX(seqno) FROM "
     "notelog) - 1000);END;"
     "DROP TRIGGER IF EXISTS chtrigger;DROP TABLE IF EXISTS changelog;CREATE TABLE changelog(seqno INTEGER PRIMARY KEY "
     "AUTOINCREMENT,queuetype integer NOT NULL,epochtime integer NOT NULL,user,cmd,undo,status INTEGER NOT "
     "NULL,restype INTEGER NOT NULL,resindex INTEGER NOT NULL,appindex INTEGER NOT NULL);CREATE TRIGGER chtrigger "
     "AFTER INSERT ON changelog BEGIN DELETE FROM changelog WHERE seqno <= ((SELECT MAX(seqno) FROM changelog) - "
     "100);END;",
     nullptr},
    {0, nullptr, nullptr},
};

// The byte offset lets one table drive binding, reading and formatting. A size above 0 marks a
// text buffer held in the entry; a size of 0 marks an owned char pointer.
#define AL_KEY(name, kind, field, size) \
  AlarmLogKey { name, kind, offsetof(AlarmLogEntry, field), size }
// Two nameless padding keys bring the count to six, the same as the alarm table. An application
// row therefore still binds and reads all of c1..c5, with the last two as NULL.
const AlarmLogKey alarmlogDB_AppKeys[] = {
    AL_KEY("Time", ALARMLOG_VK_INT, Time, 0),
    AL_KEY("AppIndex", ALARMLOG_VK_INT, u.app.AppIndex, 0),
    AL_KEY("AppId", ALARMLOG_VK_TEXT, u.app.AppId, ALARMLOG_TEXT_SIZE),
    AL_KEY("Message", ALARMLOG_VK_TEXT, u.app.Message, ALARMLOG_TEXT_SIZE),
    AlarmLogKey{nullptr, ALARMLOG_VK_NULL, 0, 0},
    AlarmLogKey{nullptr, ALARMLOG_VK_NULL, 0, 0},
};
// Key order is column order: Time goes to epochtime and the next five keys go to c1..c5, so
// AlarmIndex lands in c1.
const AlarmLogKey alarmlogDB_AlarmKeys[] = {
    AL_KEY("Time", ALARMLOG_VK_INT, Time, 0),
    AL_KEY("AlarmIndex", ALARMLOG_VK_INT, u.alarm.AlarmIndex, 0),
    AL_KEY("AlarmId", ALARMLOG_VK_TEXT, u.alarm.AlarmId, ALARMLOG_TEXT_SIZE),
    AL_KEY("User", ALARMLOG_VK_TEXT, u.alarm.User, ALARMLOG_TEXT_SIZE),
    AL_KEY("Sign", ALARMLOG_VK_TEXT, u.alarm.Sign, ALARMLOG_TEXT_SIZE),
    AL_KEY("Status", ALARMLOG_VK_INT, u.alarm.Status, 0),
};
// The order follows the statements' column lists (epochtime, note, user, pin), not the table's
// declared order, which puts user before note.
const AlarmLogKey alarmlogDB_NoteKeys[] = {
    AL_KEY("Time", ALARMLOG_VK_INT, Time, 0),
    AL_KEY("Note", ALARMLOG_VK_TEXT, u.note.Note, ALARMLOG_NOTE_SIZE),
    AL_KEY("User", ALARMLOG_VK_TEXT, u.note.User, ALARMLOG_TEXT_SIZE),
    AL_KEY("Pin", ALARMLOG_VK_INT, u.note.Pin, 0),
};
// These texts have size 0, so they are owned pointers that alarmlogDB_ClearEntry frees. A null one
// makes binding fail.
const AlarmLogKey alarmlogDB_ChangeKeys[] = {
    AL_KEY("Time", ALARMLOG_VK_INT, Time, 0),
    AL_KEY("User", ALARMLOG_VK_TEXT, User, 0),
    AL_KEY("Cmd", ALARMLOG_VK_TEXT, Cmd, 0),
    AL_KEY("Undo", ALARMLOG_VK_TEXT, Undo, 0),
    AL_KEY("Status", ALARMLOG_VK_INT, Status, 0),
    AL_KEY("ResourceType", ALARMLOG_VK_INT, ResourceType, 0),
    AL_KEY("ResourceIndex", ALARMLOG_VK_INT, ResourceIndex, 0),
    AL_KEY("AppIndex", ALARMLOG_VK_INT, AppIndex, 0),
};
#undef AL_KEY

// Each count must equal its array's length, because it sets how many parameters are bound and how
// many columns a read expects.
const AlarmLogKeyTable alarmlogDB_Tables[] = {
    {alarmlogDB_AppKeys, 6}, {alarmlogDB_AlarmKeys, 6}, {alarmlogDB_NoteKeys, 4}, {alarmlogDB_ChangeKeys, 8}};

int32_t* alarmlogDB_IntField(AlarmLogEntry* e, const AlarmLogKey& k) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(e) + k.offset);
}
const int32_t* alarmlogDB_IntField(const AlarmLogEntry* e, const AlarmLogKey& k) {
  return reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(e) + k.offset);
}
// The text of a key: the fixed buffer, or the owned pointer's text (null when none).
const char* alarmlogDB_Text(const AlarmLogEntry* e, const AlarmLogKey& k) {
  const char* p = reinterpret_cast<const char*>(e) + k.offset;
  // For an owned text, the offset holds a char pointer, which is returned as is and may be null.
  if (k.size > 0) return p;
  return *reinterpret_cast<char* const*>(p);
}

// Any kind other than note or change, valid or not, maps to alarmlog, so callers check the kind
// first.
const char* alarmlogDB_TableOf(unsigned kind) {
  if (kind == ALARMLOG_KIND_NOTE) return "notelog";
  if (kind == ALARMLOG_KIND_CHANGE) return "changelog";
  return "alarmlog";
}

// Runs a statement to its end: success when the step is done and the finalize clean.
bool alarmlogDB_Finish(sqlite3_stmt* st) {
  // One step is enough for the INSERT, UPDATE and DELETE statements used here. The statement is
  // always finalized, so callers must not finalize it again. An UPDATE or DELETE that matches no
  // row still ends in SQLITE_DONE and counts as success.
  int rc = sqlite3_step(st);
  int fin = sqlite3_finalize(st);
  return rc == SQLITE_DONE && fin == SQLITE_OK;
}

// Binds the key table from parameter `first` on; false for a missing owned text.
bool alarmlogDB_BindKeys(sqlite3_stmt* st, const AlarmLogEntry* e, const AlarmLogKeyTable* t, int first) {
  // Key i goes to parameter first + i, so a table's order must match the statement's placeholders.
  // For example, a note insert with first 2 binds Time to ?2, Note to ?3, User to ?4 and Pin to
  // ?5.
  for (int i = 0; i < t->count; i++) {
    const AlarmLogKey& k = t->keys[i];
    int pos = first + i;
    int rc;
    if (k.kind == ALARMLOG_VK_INT) {
      rc = sqlite3_bind_int(st, pos, *alarmlogDB_IntField(e, k));
    } else if (k.kind == ALARMLOG_VK_TEXT) {
      const char* text = alarmlogDB_Text(e, k);
      if (!text) return false;
      // SQLITE_TRANSIENT makes SQLite copy the text before the call returns.
      rc = sqlite3_bind_text(st, pos, text, -1, SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(st, pos);
    }
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

// JSON escape of a text into out (size bytes, at least 6 per input byte and one): quotes,
// backslashes and control characters.
void alarmlogDB_Escape(const char* text, char* out, size_t size) {
  size_t n = 0;
  for (const char* p = text; *p && n + 7 < size; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out[n++] = '\\';
      out[n++] = static_cast<char>(c);
    } else if (c < 0x20) {
      n += static_cast<size_t>(snprintf(out + n, size - n, "\\u%04x", c));
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  out[n] = '\0';
}

// Appends to a row; false (nothing more written) once the text reaches the buffer's size.
__attribute__((format(printf, 4, 5))) bool alarmlogDB_Put(char* buffer, int size, int* n, const char* fmt, ...) {
  // vsnprintf may leave a cut-off piece after the old end, but *n does not move. Equality with the
  // remaining room also fails, because the NUL needs its own byte.
  va_list ap;
  va_start(ap, fmt);
  int w = vsnprintf(buffer + *n, static_cast<size_t>(size - *n), fmt, ap);
  va_end(ap);
  if (w < 0 || w >= size - *n) return false;
  *n += w;
  return true;
}

}  // namespace

void alarmlogDB_Lock() {
  // If the mutex cannot be created, the caller goes on without holding it.
  if (alarmlogDB_EnsureMutex()) pthread_mutex_lock(&alarmlogDB_Mutex);
}
void alarmlogDB_Unlock() {
  if (alarmlogDB_MutexReady) pthread_mutex_unlock(&alarmlogDB_Mutex);
}

// Clearing the lowest set bit leaves zero only when exactly one bit is set. So 1, 2, 4, 8 and 16
// pass, while 12 gives 12 & 11 = 8 and fails.
int alarmlogDB_IsSingleType(unsigned kind) { return kind >= 1 && kind <= 31 && (kind & (kind - 1)) == 0; }

// 8 (notes) and 16 (legacy changes) live in tables of their own and cannot be combined.
int alarmlogDB_IsValidTypeMask(unsigned mask) {
  // Combinations of the alarmlog kinds pass, such as 7. A mask containing 8 or 16 passes only when
  // that bit stands alone, so 9 (8 | 1) fails while 8 passes.
  if (mask < 1 || mask > 31) return 0;
  if ((mask & (ALARMLOG_KIND_NOTE | ALARMLOG_KIND_CHANGE)) && !alarmlogDB_IsSingleType(mask)) return 0;
  return 1;
}

const AlarmLogKeyTable* alarmlogDB_GetKeyTable(unsigned kind) {
  // Both application kinds share one key table. A combined mask or any other value yields null,
  // which insert, format and read all treat as failure.
  switch (kind) {
    case ALARMLOG_KIND_APP:
    case ALARMLOG_KIND_APP2: return &alarmlogDB_Tables[0];
    case ALARMLOG_KIND_ALARM: return &alarmlogDB_Tables[1];
    case ALARMLOG_KIND_NOTE: return &alarmlogDB_Tables[2];
    case ALARMLOG_KIND_CHANGE: return &alarmlogDB_Tables[3];
    default: return nullptr;
  }
}

void alarmlogDB_ClearEntry(AlarmLogEntry* e) {
  // The owned pointers are freed before zeroing. An entry must therefore start zeroed, as the
  // read's temporary does, and can then be cleared any number of times.
  if (!e) return;
  free(e->User);
  free(e->Cmd);
  free(e->Undo);
  memset(e, 0, sizeof *e);
}

int alarmlogDB_InitTables(sqlite3* handle) {
  // Runs the table steps under the mutex and returns 1 on success, the reverse of
  // DBInterf_UpdateTable's 0 for success.
  if (!alarmlogDB_EnsureMutex()) return 0;
  alarmlogDB_Hold hold;
  return DBInterf_UpdateTable(handle, "alarmlog_tables", alarmlogDB_Steps) == 0 ? 1 : 0;
}

int alarmlogDB_Insert(sqlite3* handle, AlarmLogEntry* e, int readBack) {
  // The kind must be a single bit, because it picks both the statement and the key table.
  if (!handle || !e || !alarmlogDB_IsSingleType(static_cast<unsigned>(e->queuetype))) return 0;
  unsigned kind = static_cast<unsigned>(e->queuetype);
  const AlarmLogKeyTable* t = alarmlogDB_GetKeyTable(kind);
  if (!t) return 0;
  const char* sql;
  if (kind == ALARMLOG_KIND_NOTE)
    sql = "INSERT INTO notelog (queuetype,epochtime,note,user,pin) VALUES(?1,?2,?3,?4,?5);";
  else if (kind == ALARMLOG_KIND_CHANGE)
    sql = "INSERT INTO changelog (queuetype,epochtime,user,cmd,undo,status,restype,resindex,appindex) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9);";
  else
    sql = "INSERT INTO alarmlog (queuetype,epochtime,c1,c2,c3,c4,c5) VALUES(?1,?2,?3,?4,?5,?6,?7);";
  alarmlogDB_Hold hold;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) != SQLITE_OK) {
    // sqlite3_finalize accepts the null statement that a failed prepare may leave.
    sqlite3_finalize(st);
    return 0;
  }
  // Parameter 1 is the queuetype; the keys follow from parameter 2 on.
  if (sqlite3_bind_int(st, 1, e->queuetype) != SQLITE_OK || !alarmlogDB_BindKeys(st, e, t, 2)) {
    sqlite3_finalize(st);
    return 0;
  }
  // alarmlogDB_Finish has already finalized the statement, so st can be reused for the read-back.
  if (!alarmlogDB_Finish(st)) return 0;
  if (!readBack) return 1;
  // Read back under the same hold, so that the number is this insert's own row.
  char maxSql[64];
  // With AUTOINCREMENT, the new row holds the highest sequence number. The trigger only deletes
  // rows 1000 (or 100 for changes) below that number, so the new row is never removed.
  snprintf(maxSql, sizeof maxSql, "SELECT MAX(seqno) from %s;", alarmlogDB_TableOf(kind));
  if (sqlite3_prepare_v2(handle, maxSql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return 0;
  }
  int ok = 0;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER) {
    e->seqno = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    ok = 1;
  }
  sqlite3_finalize(st);
  return ok;
}

int alarmlogDB_Update(sqlite3* handle, AlarmLogEntry* e) {
  if (!handle || !e) return 0;
  unsigned kind = static_cast<unsigned>(e->queuetype);
  const char* sql;
  // Only alarmlog kinds and notes are accepted. The entry's queuetype chooses the table, so it
  // must come from the row being edited.
  if (kind == ALARMLOG_KIND_APP || kind == ALARMLOG_KIND_APP2 || kind == ALARMLOG_KIND_ALARM)
    sql = "UPDATE alarmlog SET epochtime=?2, c1=?3, c2=?4, c3=?5, c4=?6, c5=?7 WHERE seqno=?1;";
  else if (kind == ALARMLOG_KIND_NOTE)
    sql = "UPDATE notelog SET epochtime=?2, note=?3, user=?4, pin=?5 WHERE seqno=?1;";
  else
    return 0;
  alarmlogDB_Hold hold;
  sqlite3_stmt* st = nullptr;
  // The sequence number is bound to ?1 and the keys to ?2 onward, matching the SET list. For
  // application rows, the padding keys write NULL into c4 and c5.
  if (sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(e->seqno)) != SQLITE_OK ||
      !alarmlogDB_BindKeys(st, e, alarmlogDB_GetKeyTable(kind), 2)) {
    sqlite3_finalize(st);
    return 0;
  }
  return alarmlogDB_Finish(st) ? 1 : 0;
}

int alarmlogDB_Delete(sqlite3* handle, AlarmLogEntry* e) {
  if (!handle || !e) return 0;
  unsigned kind = static_cast<unsigned>(e->queuetype);
  const char* sql;
  // All three alarmlog kinds share one statement, because deletion goes by sequence number alone.
  if (kind == ALARMLOG_KIND_APP || kind == ALARMLOG_KIND_APP2 || kind == ALARMLOG_KIND_ALARM)
    sql = "DELETE FROM alarmlog WHERE seqno=?1;";
  else if (kind == ALARMLOG_KIND_NOTE)
    sql = "DELETE FROM notelog WHERE seqno=?1;";
  else
    return 0;
  alarmlogDB_Hold hold;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(e->seqno)) != SQLITE_OK) {
    sqlite3_finalize(st);
    return 0;
  }
  return alarmlogDB_Finish(st) ? 1 : 0;
}

// Texts are JSON-escaped: notes and names come from users and scripts, and the web side parses
// the reply as JSON.
int alarmlogDB_FormatRow(const AlarmLogEntry* e, char* buffer, int size) {
  // Returns -1 for bad input, an unknown kind or a failed allocation, and 0 with an emptied buffer
  // when the row does not fit. Otherwise it returns the bytes written, not counting the NUL. The
  // row ends in "\n}," so rows can be laid side by side.
  if (!e || !buffer || size < 1) return -1;
  const AlarmLogKeyTable* t = alarmlogDB_GetKeyTable(static_cast<unsigned>(e->queuetype));
  if (!t) return -1;
  int n = 0;
  bool fits = true;
// Once one append fails, fits stays false and every later append is skipped.
#define put(...) fits = fits && alarmlogDB_Put(buffer, size, &n, __VA_ARGS__)
  put("{\"i\":%llu,\n", static_cast<unsigned long long>(e->seqno));
  unsigned kind = static_cast<unsigned>(e->queuetype);
  // Only alarmlog rows carry a Type field; notes and changes are identified by their table.
  if (kind == ALARMLOG_KIND_APP || kind == ALARMLOG_KIND_APP2 || kind == ALARMLOG_KIND_ALARM)
    put("\"Type\":%u,\n", kind);
  // Static keeps the large buffer off the stack, and thread_local stops threads from sharing it.
  // Its size follows alarmlogDB_Escape's rule of six bytes per input byte plus room for the NUL.
  static thread_local char escaped[ALARMLOG_NOTE_SIZE * 6 + 8];
  for (int i = 0; i < t->count; i++) {
    const AlarmLogKey& k = t->keys[i];
    if (!k.name) continue;
    if (k.kind == ALARMLOG_VK_INT) {
      // Values are printed as unsigned, so a stored -1 appears as 4294967295.
      put("\"%s\":%u,\n", k.name, static_cast<unsigned>(*alarmlogDB_IntField(e, k)));
    } else {
      const char* text = alarmlogDB_Text(e, k);
      const char* out = text ? text : "";
      if (k.size > 0) {
        alarmlogDB_Escape(out, escaped, sizeof escaped);
        out = escaped;
        put("\"%s\":\"%s\",\n", k.name, out);
      } else {
        // An owned text of any length: escaped into a buffer of its own size.
        size_t len = strlen(out);
        // This size lets alarmlogDB_Escape copy the whole text, however long it is.
        char* own = static_cast<char*>(malloc(len * 6 + 8));
        if (!own) return -1;
        alarmlogDB_Escape(out, own, len * 6 + 8);
        put("\"%s\":\"%s\",\n", k.name, own);
        free(own);
      }
    }
  }
  if (fits && n >= 2) {
    // For example, a row ending in "Pin":0 followed by ",\n" becomes one ending in "Pin":0\n},.
    // The three new bytes need one more byte than the two removed, so this append can still fail.
    n -= 2;  // the last ",\n"
    put("\n},");
  }
#undef put
  if (!fits) {
    // A partly written row is wiped, and ReadRows takes the 0 as the end of the page.
    buffer[0] = '\0';
    return 0;
  }
  return n;
}

// Steps a prepared, bound statement for at most maxRows rows. Each row is parsed by its
// queuetype's key table into entry (only the last row stays) or into a temporary, and, when a page
// is given, appended as formatted JSON. r counts the rows taken; complete drops to 0 only when a
// row does not fit.
int alarmlogDB_ReadRows(sqlite3_stmt* st, int maxRows, AlarmLogReadResult* r, AlarmLogEntry* entry, char* page,
                        int pageSize) {
  if (!st || !r || maxRows <= 0) return 0;
  r->rows = 0;
  r->complete = 1;
  r->firstNotWritten = 0;
  int used = 0;
  // Value-initialized, so that the clears below free no stray pointers.
  AlarmLogEntry temp{};
  bool ok = true;
  while (r->rows < maxRows) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      ok = false;
      break;
    }
    AlarmLogEntry* e = entry ? entry : &temp;
    // The queuetype picks the key table, so one alarmlog read can mix application and alarm rows,
    // each parsed with its own table.
    if (sqlite3_column_type(st, 0) != SQLITE_INTEGER || sqlite3_column_type(st, 1) != SQLITE_INTEGER) {
      ok = false;
      break;
    }
    alarmlogDB_ClearEntry(e);
    e->seqno = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    e->queuetype = sqlite3_column_int(st, 1);
    const AlarmLogKeyTable* t = alarmlogDB_GetKeyTable(static_cast<unsigned>(e->queuetype));
    // For example, the notelog statements return six columns (2 + 4) and changelog returns ten (2
    // + 8).
    if (!t || sqlite3_column_count(st) != 2 + t->count) {
      ok = false;
      break;
    }
    for (int i = 0; ok && i < t->count; i++) {
      const AlarmLogKey& k = t->keys[i];
      int col = 2 + i;
      // A column passes only when its SQLite type code equals the key's kind value, so a NULL
      // where a text is expected fails the whole read.
      if (sqlite3_column_type(st, col) != k.kind) {
        ok = false;
      } else if (k.kind == ALARMLOG_VK_INT) {
        *alarmlogDB_IntField(e, k) = sqlite3_column_int(st, col);
      } else if (k.kind == ALARMLOG_VK_TEXT) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        int len = sqlite3_column_bytes(st, col);
        char* field = reinterpret_cast<char*>(e) + k.offset;
        if (k.size > 0) {
          // A fixed text too long for its field, NUL included, fails the read instead of being
          // cut.
          if (len + 1 > k.size) {
            ok = false;
          } else {
            memcpy(field, text, static_cast<size_t>(len));
            field[len] = '\0';
          }
        } else {
          char* own = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
          if (!own) {
            ok = false;
          } else {
            memcpy(own, text, static_cast<size_t>(len));
            own[len] = '\0';
            *reinterpret_cast<char**>(field) = own;
          }
        }
      }
    }
    if (!ok) break;
    if (page) {
      int w = alarmlogDB_FormatRow(e, page + used, pageSize - used);
      if (w < 0) {
        ok = false;
        break;
      }
      // The row that did not fit is not counted. Its sequence number, and its pin for a note, are
      // kept so that the next page can start with it.
      if (w == 0) {
        r->complete = 0;
        r->firstNotWritten = e->seqno;
        r->firstNotWrittenPin = e->queuetype == static_cast<int32_t>(ALARMLOG_KIND_NOTE) ? e->u.note.Pin : 0;
        break;
      }
      used += w;
    }
    r->rows++;
    // Frees a change row's owned texts before the next row reuses the temporary.
    if (!entry) alarmlogDB_ClearEntry(&temp);
  }
  alarmlogDB_ClearEntry(&temp);
  if (!page) return ok ? 1 : 0;
  if (!ok) {
    // On failure the page is emptied, so no partial rows are returned.
    if (pageSize > 0) page[0] = '\0';
    return 0;
  }
  // For example, "{...},{...}," becomes "{...},{...}", with the NUL below taking the comma's
  // place.
  if (r->rows > 0 && used > 0) used--;  // the comma after the last row
  if (pageSize > 0) page[used < pageSize ? used : pageSize - 1] = '\0';
  return 1;
}
