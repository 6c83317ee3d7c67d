// The change log's update side: building the pending entry of a write item in the application
// motor, the queue to the update thread, and the thread that writes one entry per transaction.
// Entry building, the pending entry and the previous verb belong to the application motor alone;
// the queue (a LIST, locked by itself) is the only hand-over to the thread.
#include <semaphore.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ChangeLog.h"
#include "ChangeLogInternal.h"
#include "DBInterf.h"
#include "FileUtils.h"
#include "LIST.h"
#include "Log.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"
#include "WakeSignal.h"

namespace {

// Filled by CLUpdateHandler_SetServices; empty members mean no request address is stamped and
// language texts get no new value.
ChangeLogServices clUpdate_Services{};
// The entry opened by the hook of the current write item and not yet closed; only one exists at a
// time, and opening another frees it as an orphan.
ChangeEntry* clUpdate_Pending = nullptr;
// The verb of the last item seen by CLUpdateHandler_InsertChangeEntry, used to collapse a run of
// restore items into one entry; 7 is also what a null item and CLUpdateHandler_Close put back.
uint32_t clUpdate_PreviousVerb = 7;
LIST* clUpdate_Queue = nullptr;
// Nonzero from a successful CLUpdateHandler_Init until a stop or close; the thread loops on it,
// and entries are queued only while it is set.
std::atomic<int> clUpdate_Run{0};
// Ends the idle wait when an entry is queued or the handler stops; idle, the thread still wakes
// this often to kick its watchdog entry.
WakeSignal clUpdate_Wake;
constexpr int clUpdate_IdleSeconds = 30;
// Counts only ever increase; they are atomic because the motor and the update thread each bump or
// read them.
std::atomic<uint64_t> clUpdate_Dropped{0};
std::atomic<uint64_t> clUpdate_Failed{0};
// The sides changelog_Start brought up, so changelog_Stop closes exactly those.
int clUpdate_Mask = 0;
pthread_t clUpdate_Thread;
bool clUpdate_ThreadMade = false;
pthread_t clCgi_Thread;
bool clCgi_ThreadMade = false;

// Table steps for DBInterf_UpdateTable, ended by the all-zero row; step 20 drops both tables
// before creating them, so any entries already stored are lost when it is applied.
const TableUpdateStep clUpdate_Steps[] = {
    {20,
     "DROP TABLE IF EXISTS entry_values;DROP TABLE IF EXISTS entries;CREATE TABLE entries (i INTEGER PRIMARY "
     "KEY,timestamp INTEGER,username TEXT,iaddr TEXT,lang TEXT,req_type INTEGER,parent_app INTEGER,parent_res_type "
     "TEXT,parent_res_i INTEGER,res_type TEXT,res_i INTEGER,deleted INTEGER);CREATE TABLE entry_values (parent_i "
     "INTEGER,name TEXT,type INTEGER,old BLOB,new BLOB);",
     nullptr},
    {0, nullptr, nullptr},
};

// Only values of these kinds are read, kept and written; others keep their name and kind but no
// bytes, and the writer skips them.
bool clUpdate_Recorded(int type) { return (type >= 0 && type <= 4) || type == 8; }

// Passwords, their digests and keys are never written into the log, not even as old values.
bool clUpdate_IsSecret(const ColumnDef* col) {
  // Besides the declared filter kind, the name is matched case-blind, so "AdminPassword" becomes
  // "adminpassword" and hits "pass"; the copy stops one short of the buffer to stay terminated.
  if (col->FilterKind == PB_FK_SECRET) return true;
  char lower[sizeof col->Name];
  size_t i = 0;
  for (; col->Name[i] && i < sizeof lower - 1; i++) lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(col->Name[i])));
  lower[i] = '\0';
  return strstr(lower, "pass") || strstr(lower, "apikey") || strstr(lower, "secret");
}

// Looks a column up by id in a list ended by Id 0; a null list or an id below 1 finds nothing.
const ColumnDef* clUpdate_Column(const ColumnDef* columns, int id) {
  if (!columns || id < 1) return nullptr;
  for (const ColumnDef* c = columns; c->Id != 0; c++)
    if (static_cast<int>(c->Id) == id) return c;
  return nullptr;
}

uint8_t* clUpdate_Copy(const void* data, size_t length) {
  // A zero length still allocates one byte, so a null result means only out of memory and an empty
  // text stays distinct from no value.
  uint8_t* p = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (p && length) memcpy(p, data, length);
  return p;
}

// The integer of a column: from the request for a NEW, else from the instance.
int clUpdate_ColumnInt(const PutRequestItem* item, PBValueGetter getter, int objectIndex, int column) {
  // Gives -1 for no column, a value absent from the request, no getter, no instance or a null from
  // the getter; the ParentApp and ParentIndex binds turn -1 into NULL.
  if (column < 0) return -1;
  if (item->Verb == PB_VERB_NEW) {
    for (const PutValue* v = item->Values; v; v = v->Next)
      if (v->ColumnId == column) return v->Value.Int;
    return -1;
  }
  if (!getter || objectIndex < 1) return -1;
  int status = 0;
  const void* p = getter(objectIndex, column, &status);
  return p ? *static_cast<const int32_t*>(p) : -1;
}

// The old value of a column from the type's getter; texts without their NUL. Language texts and
// point lists are not held in a form the log can read back, so they get no old value.
bool clUpdate_Old(ChangeValue* cv, PBValueGetter getter, int objectIndex, int column) {
  // Having nothing to read is not an error and leaves Old null; false comes only from a failed
  // copy. The getter's status is not looked at.
  if (!getter || objectIndex < 1) return true;
  int status = 0;
  const void* p;
  switch (cv->Type) {
    case PB_VK_INT:
    case PB_VK_BOOL:
      p = getter(objectIndex, column, &status);
      if (!p) return true;
      cv->Old = clUpdate_Copy(p, 4);
      cv->OldLength = 4;
      break;
    case PB_VK_DOUBLE:
      p = getter(objectIndex, column, &status);
      if (!p) return true;
      cv->Old = clUpdate_Copy(p, 8);
      cv->OldLength = 8;
      break;
    case PB_VK_TEXT: {
      p = getter(objectIndex, column, &status);
      if (!p) return true;
      size_t n = strlen(static_cast<const char*>(p));
      cv->Old = clUpdate_Copy(p, n);
      cv->OldLength = static_cast<int32_t>(n);
      break;
    }
    default: return true;
  }
  return cv->Old != nullptr;
}

bool clUpdate_New(ChangeValue* cv, const PutValue* v, const char* lang) {
  switch (cv->Type) {
    case PB_VK_INT:
    case PB_VK_BOOL:
      cv->New = clUpdate_Copy(&v->Value.Int, 4);
      cv->NewLength = 4;
      break;
    case PB_VK_DOUBLE:
      cv->New = clUpdate_Copy(&v->Value.Double, 8);
      cv->NewLength = 8;
      break;
    case PB_VK_TEXT: {
      // A null request text is recorded as an empty one, so it differs from an old text only by
      // length.
      const char* t = v->Value.Text ? v->Value.Text : "";
      cv->New = clUpdate_Copy(t, strlen(t));
      cv->NewLength = static_cast<int32_t>(strlen(t));
      break;
    }
    case PB_VK_LANGSTR: {
      // Without the service, or with no text for the request's language, the value simply gets no
      // new side and the item still succeeds.
      const char* t = clUpdate_Services.LangText ? clUpdate_Services.LangText(v->Value.LangList, lang) : nullptr;
      if (!t) return true;
      cv->New = clUpdate_Copy(t, strlen(t));
      cv->NewLength = static_cast<int32_t>(strlen(t));
      break;
    }
    case PB_VK_POINTS: {
      // The formatted text is malloc'd and handed straight to New, so CLUpdateHandler_FreeEntry
      // frees it like the copies; a negative count formats as no points, and a null result fails
      // the whole entry.
      char* t = CLUpdateHandler_FormatCurvePoints(static_cast<const double*>(v->Value.Elements),
                                                  static_cast<unsigned>(v->Count > 0 ? v->Count : 0));
      if (!t) return false;
      cv->New = reinterpret_cast<uint8_t*>(t);
      cv->NewLength = static_cast<int32_t>(strlen(t));
      break;
    }
    default: return true;
  }
  return cv->New != nullptr;
}

// A secret is kept as "*****" on both sides, and only when it really changed: its own values never
// reach the entry.
void clUpdate_MaskSecret(ChangeValue* cv) {
  // Compare before masking, while the real bytes are still there; afterwards both sides would read
  // "*****".
  bool same = cv->Old && cv->New && cv->OldLength == cv->NewLength &&
              (cv->OldLength == 0 || memcmp(cv->Old, cv->New, static_cast<size_t>(cv->OldLength)) == 0);
  // Frees one side and puts the mask text there; if that copy fails, the side is left null with
  // length 0.
  auto masked = [](uint8_t** p, int32_t* len) {
    free(*p);
    *p = nullptr;
    *len = 0;
    *p = clUpdate_Copy(CHANGELOG_SECRET_TEXT, strlen(CHANGELOG_SECRET_TEXT));
    if (*p) *len = static_cast<int32_t>(strlen(CHANGELOG_SECRET_TEXT));
  };
  if (cv->Old) masked(&cv->Old, &cv->OldLength);
  if (cv->New) masked(&cv->New, &cv->NewLength);
  // An unchanged secret keeps "*****" on both sides, which the writer's equality check then skips,
  // so it leaves no row.
  if (same && cv->New) {
    free(cv->New);
    cv->New = clUpdate_Copy(CHANGELOG_SECRET_TEXT, strlen(CHANGELOG_SECRET_TEXT));
  } else if (!same && cv->Old && cv->New) {
    // Different secrets must not look equal to the writer, which skips unchanged values.
    free(cv->Old);
    cv->Old = nullptr;
    cv->OldLength = 0;
  }
  cv->Type = PB_VK_TEXT;
  cv->Secret = 1;
}

// Watchdog stop callback: clears the run flag and posts the wake so an idle wait ends at once
// instead of after up to 30 seconds.
int clUpdate_StopCallback(void*) {
  clUpdate_Run = 0;
  clUpdate_Wake.Post();
  return 0;
}

void* CLUpdateHandler_MotorThread(void* arg) {
  TVLOG_INFO("CLUpdateHandler thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  sem_t stopped;
  // The semaphore is handed to the watchdog registration and posted once the loop has ended; on
  // any setup failure the start is reported as failed and the thread returns.
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Change log update handler will not be started...");
    Thread_ReportStarted(arg, 0);
    return nullptr;
  }
  WatchDogEntry* wd = WatchDog_Register("change_log_upd", 1800, WATCHDOG_ACTION_EXIT, clUpdate_StopCallback, nullptr,
                                        &stopped);
  if (!wd) {
    TVLOG_ERROR("Unable to register watchdog. Change log update handler will not be started...");
    sem_destroy(&stopped);
    Thread_ReportStarted(arg, 0);
    return nullptr;
  }
  Thread_ReportStarted(arg, 1);
  // Each pass kicks the watchdog, then writes one queued entry; only when the queue was empty does
  // it wait, until stopped, an entry arrives or the idle time runs out.
  while (clUpdate_Run) {
    WatchDog_Update(wd);
    if (!CLUpdateHandler_ProcessOne())
      clUpdate_Wake.Wait([] { return !clUpdate_Run || CLUpdateHandler_QueueLength() > 0; }, clUpdate_IdleSeconds);
  }
  sem_post(&stopped);
  WatchDog_UnRegister(&wd);
  return nullptr;
}

// Binds one stored value by its type; absent values are NULL.
int clUpdate_BindValue(sqlite3_stmt* st, int pos, int type, const uint8_t* data, int length) {
  // A null pointer is bound as NULL even for a zero length, so an absent old value of a secret or
  // language text reads back as NULL.
  if (!data) return sqlite3_bind_null(st, pos);
  switch (type) {
    case PB_VK_INT:
    case PB_VK_BOOL: {
      // Copied out with memcpy because the bytes come from a plain byte buffer; SQLITE_TRANSIENT
      // makes SQLite copy texts and blobs before the entry is freed.
      int32_t v;
      memcpy(&v, data, 4);
      return sqlite3_bind_int(st, pos, v);
    }
    case PB_VK_DOUBLE: {
      double v;
      memcpy(&v, data, 8);
      return sqlite3_bind_double(st, pos, v);
    }
    case PB_VK_TEXT:
    case PB_VK_LANGSTR:
    case PB_VK_POINTS:
      return sqlite3_bind_text(st, pos, reinterpret_cast<const char*>(data), length, SQLITE_TRANSIENT);
    default: return sqlite3_bind_blob(st, pos, data, length, SQLITE_TRANSIENT);
  }
}

// Runs one statement with ?1 the type name and ?2 the index; true only if prepare, both binds and
// the step all succeed. Finalizing a null statement does nothing.
bool clUpdate_Step(sqlite3* db, const char* sql, const char* typeName, int index) {
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(st, 1, typeName, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_bind_int(st, 2, index) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}

// Names that are empty or made only of capitals 'A' to 'Z' are never written as values; unmatched
// request values, left with an empty name, fall here too.
bool clUpdate_KeyOnly(const char* name) {
  if (!name[0]) return true;
  for (const char* p = name; *p; p++)
    if (*p < 'A' || *p > 'Z') return false;
  return true;
}

// Writes one entry in one transaction; 1 stored (or a restore applied), 0 nothing stored.
int clUpdate_Store(sqlite3* db, const ChangeEntry* e) {
  if (!db) return 0;
  if (DBInterf_BeginTransaction(db) != SQLITE_OK) return 0;
  // A restore stores no entry of its own: it empties both tables and counts as stored, or rolls
  // back on any failure.
  if (e->RequestType == PB_VERB_RESTORE) {
    // A restore leaves an empty change log.
    if (DBInterf_Exec(db, "DELETE FROM entry_values; DELETE FROM entries;") == SQLITE_OK &&
        DBInterf_Commit(db) == SQLITE_OK)
      return 1;
    DBInterf_Rollback(db);
    return 0;
  }
  bool ok = true;
  // Before recording a delete, entries of this instance already marked deleted, and their values,
  // are removed; all remaining entries for it are then marked deleted. This all rolls back if no
  // value ends up stored.
  if (e->RequestType == PB_VERB_DELETE) {
    ok = clUpdate_Step(db,
                       "DELETE FROM entry_values WHERE parent_i IN (SELECT i FROM entries WHERE res_type = ?1 AND "
                       "res_i = ?2 AND deleted = 1);",
                       e->TypeName, e->Index) &&
         clUpdate_Step(db, "DELETE FROM entries WHERE res_type = ?1 AND res_i = ?2 AND deleted = 1;", e->TypeName,
                       e->Index) &&
         clUpdate_Step(db, "UPDATE entries SET deleted = 1 WHERE res_type = ?1 AND res_i = ?2;", e->TypeName, e->Index);
  }
  sqlite3_stmt* st = nullptr;
  if (ok) {
    ok = sqlite3_prepare_v2(db,
                            "INSERT INTO entries (timestamp, username, iaddr, lang, req_type, parent_app, "
                            "parent_res_type, parent_res_i, res_type, res_i, deleted) VALUES (?1, ?2, ?3, ?4, ?5, "
                            "?6, ?7, ?8, ?9, ?10, 0)",
                            -1, &st, nullptr) == SQLITE_OK;
    if (ok) {
      // Texts are bound SQLITE_STATIC: they live in the entry, which stays alive until
      // CLUpdateHandler_ProcessOne frees it after this call.
      sqlite3_bind_int(st, 1, e->Timestamp);
      sqlite3_bind_text(st, 2, e->UserName, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, e->Ip, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, e->Lang, -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 5, e->RequestType);
      if (e->ParentApp >= 0) sqlite3_bind_int(st, 6, e->ParentApp); else sqlite3_bind_null(st, 6);
      if (e->ParentTypeName[0]) sqlite3_bind_text(st, 7, e->ParentTypeName, -1, SQLITE_STATIC); else sqlite3_bind_null(st, 7);
      if (e->ParentIndex >= 0) sqlite3_bind_int(st, 8, e->ParentIndex); else sqlite3_bind_null(st, 8);
      sqlite3_bind_text(st, 9, e->TypeName, -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 10, e->Index);
      ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    st = nullptr;
  }
  int stored = 0;
  if (ok) {
    // The rowid of the entry just inserted is the parent_i of each of its values.
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    ok = sqlite3_prepare_v2(db, "INSERT INTO entry_values (parent_i, name, type, old, new) VALUES (?1, ?2, ?3, ?4, ?5)",
                            -1, &st, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < e->ValueCount; i++) {
      const ChangeValue& v = e->Values[i];
      if (clUpdate_KeyOnly(v.Name) || !clUpdate_Recorded(v.Type)) continue;
      // Equal when of the same length and bytes: an absent value equals an empty one.
      bool same = v.OldLength == v.NewLength &&
                  (v.OldLength == 0 || memcmp(v.Old, v.New, static_cast<size_t>(v.OldLength)) == 0);
      if (same) continue;
      // Reset before rebinding so the one prepared insert is reused for every value.
      sqlite3_reset(st);
      ok = sqlite3_bind_int64(st, 1, id) == SQLITE_OK && sqlite3_bind_text(st, 2, v.Name, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_int(st, 3, v.Type) == SQLITE_OK &&
           clUpdate_BindValue(st, 4, v.Type, v.Old, v.OldLength) == SQLITE_OK &&
           clUpdate_BindValue(st, 5, v.Type, v.New, v.NewLength) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
      if (ok) stored++;
    }
    sqlite3_finalize(st);
  }
  // Trims to the newest CHANGELOG_KEEP_ENTRIES by id: with a largest id of 12000, ids up to 2000
  // go and 2001 to 12000 stay; values go first, by their parent id.
  if (ok && stored > 0) {
    sqlite3_stmt* del = nullptr;
    for (const char* sql : {"DELETE FROM entry_values WHERE parent_i <= (SELECT MAX(i) FROM entries) - ?1",
                            "DELETE FROM entries WHERE i <= (SELECT MAX(i) FROM entries) - ?1"}) {
      ok = ok && sqlite3_prepare_v2(db, sql, -1, &del, nullptr) == SQLITE_OK &&
           sqlite3_bind_int(del, 1, CHANGELOG_KEEP_ENTRIES) == SQLITE_OK && sqlite3_step(del) == SQLITE_DONE;
      sqlite3_finalize(del);
      del = nullptr;
    }
    if (ok && DBInterf_Commit(db) == SQLITE_OK) return 1;
  }
  // An entry without a changed value leaves no trace, not even the deleted marks.
  DBInterf_Rollback(db);
  // Only real failures count and log; an entry with nothing changed is rolled back silently.
  if (!ok) {
    uint64_t n = ++clUpdate_Failed;
    TVLOG_ERROR("Change log entry for %s(%i) could not be stored (%llu failed so far)", e->TypeName, e->Index,
                static_cast<unsigned long long>(n));
  }
  return 0;
}

}  // namespace

void CLUpdateHandler_SetServices(const ChangeLogServices* services) {
  // A null record clears every service.
  clUpdate_Services = services ? *services : ChangeLogServices{};
}

void CLUpdateHandler_FreeEntry(ChangeEntry* e) {
  if (!e) return;
  // Each value's buffers are freed with free, which is null-safe, then the array and the entry; a
  // null entry is ignored.
  for (int i = 0; e->Values && i < e->ValueCount; i++) {
    free(e->Values[i].Old);
    free(e->Values[i].New);
  }
  free(e->Values);
  free(e);
}

char* CLUpdateHandler_FormatCurvePoints(const double* values, unsigned count) {
  // Values are read as x,y pairs, so an odd last double is dropped; a null array gives "{}".
  unsigned points = values ? count / 2 : 0;
  // Room for '{', '}' and the NUL plus 96 bytes a point: 2 points take 195 bytes. A point whose
  // text does not fit fails the whole format.
  size_t size = 3 + static_cast<size_t>(points) * 96;
  char* out = static_cast<char*>(malloc(size));
  if (!out) return nullptr;
  size_t n = 0;
  out[n++] = '{';
  for (unsigned i = 0; i < points; i++) {
    int w = snprintf(out + n, size - n, "%s[x=%lf;y=%lf;]", i ? "," : "", values[2 * i], values[2 * i + 1]);
    if (w < 0 || static_cast<size_t>(w) >= size - n) {
      free(out);
      return nullptr;
    }
    n += static_cast<size_t>(w);
  }
  out[n++] = '}';
  out[n] = '\0';
  return out;
}

void CLUpdateHandler_InsertChangeEntry(PutRequestItem* item, int* code, const char* typeName, PBValueGetter getter,
                                       int objectIndex, int parentAppColumn, const char* parentTypeName,
                                       int parentIndexColumn) {
  // Remembered before the check, so with three restore items in a row only the first gets an entry
  // and the next two return code 0 without one.
  uint32_t previous = clUpdate_PreviousVerb;
  clUpdate_PreviousVerb = item ? item->Verb : 7;
  // A restore leaves one entry, for its first item.
  if (item && item->Verb == PB_VERB_RESTORE && previous == PB_VERB_RESTORE) {
    if (code) *code = 0;
    return;
  }
  timespec ts{};
  // Wall-clock seconds, truncated to int, are the entry's timestamp.
  TimeUtil_ReadClock(CLOCK_REALTIME, &ts);
  CLUpdateHandler_InsertChangeEntryOnTimestamp(item, code, typeName, getter, objectIndex, parentAppColumn,
                                               parentTypeName, parentIndexColumn, static_cast<int>(ts.tv_sec));
}

namespace {
// Who made the change and about what: the request's user, address and language, and the type.
void clUpdate_Stamp(ChangeEntry* e, const char* typeName) {
  const char* user = PBAccess_GetUserName();
  snprintf(e->UserName, sizeof e->UserName, "%s", user ? user : "");
  if (clUpdate_Services.GetRequestIP) {
    // The service writes into 16 bytes; the last is forced to NUL in case it fills them.
    char ip[16] = "";
    clUpdate_Services.GetRequestIP(ip);
    ip[15] = '\0';
    snprintf(e->Ip, sizeof e->Ip, "%s", ip);
  }
  const char* lang = PBAccess_GetLanguage();
  snprintf(e->Lang, sizeof e->Lang, "%s", lang ? lang : "");
  snprintf(e->TypeName, sizeof e->TypeName, "%s", typeName);
}
}  // namespace

void CLUpdateHandler_InsertChangeEntryOnTimestamp(PutRequestItem* item, int* code, const char* typeName,
                                                  PBValueGetter getter, int objectIndex, int parentAppColumn,
                                                  const char* parentTypeName, int parentIndexColumn, int timestamp) {
  int scratch;
  // A null code is redirected to a local so the code can be written unconditionally.
  if (!code) code = &scratch;
  *code = 0;
  // A pending entry still here was never closed or discarded; it is freed, not queued.
  if (clUpdate_Pending) {
    TVLOG_INFO("Remove orphan entry for %s(%i)", clUpdate_Pending->TypeName, clUpdate_Pending->Index);
    CLUpdateHandler_FreeEntry(clUpdate_Pending);
    clUpdate_Pending = nullptr;
  }
  if (!item || !typeName) {
    *code = 3;
    return;
  }
  auto* e = static_cast<ChangeEntry*>(calloc(1, sizeof(ChangeEntry)));
  if (!e) {
    *code = 12;
    return;
  }
  e->RequestType = static_cast<int32_t>(item->Verb);
  int count = 0;
  // A delete records the old value of every column of the type; other verbs only the columns the
  // request sets.
  if (item->Verb == PB_VERB_DELETE) {
    for (const ColumnDef* c = item->Columns; c && c->Id != 0; c++) count++;
  } else {
    for (const PutValue* v = item->Values; v; v = v->Next) count++;
  }
  // At least one slot is allocated, so Values is non-null even with no values.
  e->Values = static_cast<ChangeValue*>(calloc(static_cast<size_t>(count ? count : 1), sizeof(ChangeValue)));
  if (!e->Values) {
    free(e);
    *code = 12;
    return;
  }
  e->ValueCount = count;
  e->Timestamp = timestamp;
  clUpdate_Stamp(e, typeName);
  e->Index = item->Index;
  // A NEW item has no instance yet, so nothing is read through the getter; parent columns come
  // from the request.
  int object = item->Verb == PB_VERB_NEW ? 0 : objectIndex;
  e->ParentApp = clUpdate_ColumnInt(item, getter, object, parentAppColumn);
  snprintf(e->ParentTypeName, sizeof e->ParentTypeName, "%s", parentTypeName ? parentTypeName : "");
  e->ParentIndex = clUpdate_ColumnInt(item, getter, object, parentIndexColumn);

  bool ok = true;
  if (item->Verb == PB_VERB_DELETE) {
    int i = 0;
    for (const ColumnDef* c = item->Columns; c && c->Id != 0; c++, i++) {
      ChangeValue& cv = e->Values[i];
      snprintf(cv.Name, sizeof cv.Name, "%s", c->Name);
      cv.Type = c->ValueKind;
      if (!clUpdate_Recorded(cv.Type)) continue;
      // Once a read or copy fails, ok stays false and later columns are not read; the loop still
      // runs to mask secrets, then the whole entry is freed with code 12.
      ok = ok && clUpdate_Old(&cv, getter, object, static_cast<int>(c->Id));
      if (clUpdate_IsSecret(c)) clUpdate_MaskSecret(&cv);
    }
  } else {
    int i = 0;
    for (const PutValue* v = item->Values; v; v = v->Next, i++) {
      ChangeValue& cv = e->Values[i];
      const ColumnDef* c = clUpdate_Column(item->Columns, v->ColumnId);
      // A request value with no column definition keeps its zeroed slot: empty name, no bytes,
      // skipped by the writer.
      if (!c) continue;
      snprintf(cv.Name, sizeof cv.Name, "%s", c->Name);
      cv.Type = c->ValueKind;
      if (!clUpdate_Recorded(cv.Type)) continue;
      ok = ok && clUpdate_Old(&cv, getter, object, v->ColumnId) && clUpdate_New(&cv, v, e->Lang);
      if (clUpdate_IsSecret(c)) clUpdate_MaskSecret(&cv);
    }
  }
  if (!ok) {
    CLUpdateHandler_FreeEntry(e);
    *code = 12;
    return;
  }
  // Left pending until CLUpdateHandler_UpdateChangeEntry queues it or
  // CLUpdateHandler_DiscardChangeEntry drops it.
  clUpdate_Pending = e;
}

int CLUpdateHandler_InsertCmdChangeEntry(const char* typeName, int index, const char* commandName,
                                         const char* commandText) {
  // Nothing is checked against the pending entry before validation: invalid input returns 3 and
  // leaves any pending entry in place.
  if (!typeName || !commandName || !commandText || index < 1) return 3;
  if (clUpdate_Pending) {
    TVLOG_INFO("Remove orphan entry for %s(%i)", clUpdate_Pending->TypeName, clUpdate_Pending->Index);
    CLUpdateHandler_FreeEntry(clUpdate_Pending);
    clUpdate_Pending = nullptr;
  }
  auto* e = static_cast<ChangeEntry*>(calloc(1, sizeof(ChangeEntry)));
  auto* v = static_cast<ChangeValue*>(calloc(1, sizeof(ChangeValue)));
  size_t len = strlen(commandText);
  // Copied without its NUL; the single value has only a new side, so the writer always sees it as
  // changed unless the name is key-only.
  uint8_t* text = clUpdate_Copy(commandText, len);
  if (!e || !v || !text) {
    free(e);
    free(v);
    free(text);
    return 12;
  }
  timespec ts{};
  TimeUtil_ReadClock(CLOCK_REALTIME, &ts);
  e->Timestamp = static_cast<int32_t>(ts.tv_sec);
  e->RequestType = PB_VERB_CMD;
  clUpdate_Stamp(e, typeName);
  e->Index = index;
  // A command entry has parent application 1 and no parent index, which the writer binds as NULL.
  e->ParentApp = 1;
  e->ParentIndex = -1;
  snprintf(v->Name, sizeof v->Name, "%s", commandName);
  v->Type = PB_VK_TEXT;
  v->New = text;
  v->NewLength = static_cast<int32_t>(len);
  e->Values = v;
  e->ValueCount = 1;
  clUpdate_Pending = e;
  return 0;
}

void CLUpdateHandler_UpdateChangeEntry(int index, int* code) {
  int scratch;
  if (!code) code = &scratch;
  *code = 0;
  // The pending entry is taken first, so whatever happens below it is no longer pending; with
  // none, the call does nothing and leaves code 0.
  ChangeEntry* e = clUpdate_Pending;
  clUpdate_Pending = nullptr;
  if (!e) return;
  // The index given here replaces the item's index, so a NEW is recorded under the instance it
  // created.
  e->Index = index;
  bool queued = false;
  if (clUpdate_Run && clUpdate_Queue) {
    // The queue is bounded: when the thread falls far behind, the oldest waiting entry goes.
    if (LIST_Length(clUpdate_Queue) >= CHANGELOG_QUEUE_MAX) {
      LIST_First(clUpdate_Queue);
      auto* old = static_cast<ChangeEntry*>(LIST_RemoveFirst(clUpdate_Queue));
      if (old) {
        uint64_t n = ++clUpdate_Dropped;
        TVLOG_ERROR("Change log queue full: dropped the entry for %s(%i) (%llu so far)", old->TypeName, old->Index,
                    static_cast<unsigned long long>(n));
        CLUpdateHandler_FreeEntry(old);
      }
    }
    // The thread is woken only for an entry that really went on the queue.
    queued = LIST_Append(clUpdate_Queue, e) == 1;
    if (queued) clUpdate_Wake.Post();
  }
  // Not queued because the update side is not running or the append failed: the entry is logged,
  // freed and code 3 returned.
  if (!queued) {
    TVLOG_ERROR("Error (%s@%s) %i(%s[%i])", e->UserName, e->Ip, e->RequestType, e->TypeName, e->Index);
    *code = 3;
    CLUpdateHandler_FreeEntry(e);
  }
}

void CLUpdateHandler_DiscardChangeEntry() {
  CLUpdateHandler_FreeEntry(clUpdate_Pending);
  clUpdate_Pending = nullptr;
}

int CLUpdateHandler_ProcessOne() {
  // Returns 0 for no queue or an empty one; 1 whenever an entry was taken, even if storing it
  // failed.
  if (!clUpdate_Queue || LIST_Length(clUpdate_Queue) <= 0) return 0;
  auto* e = static_cast<ChangeEntry*>(LIST_RemoveFirst(clUpdate_Queue));
  if (!e) {
    TVLOG_ERROR("data packet is NULL");
    return 0;
  }
  // A null database makes clUpdate_Store store nothing; the entry is freed either way.
  clUpdate_Store(DBInterf_GetDb(DBINTERF_CHANGELOG), e);
  CLUpdateHandler_FreeEntry(e);
  return 1;
}

int CLUpdateHandler_QueueLength() { return clUpdate_Queue ? LIST_Length(clUpdate_Queue) : 0; }
uint64_t CLUpdateHandler_GetDroppedCount() { return clUpdate_Dropped; }

int CLUpdateHandler_Init() {
  if (DBInterf_Open(DBINTERF_CHANGELOG) != 0) {
    TVLOG_ERROR("failed to open database");
    return -1;
  }
  if (DBInterf_UpdateTable(DBInterf_GetDb(DBINTERF_CHANGELOG), "changelog_tables", clUpdate_Steps) != 0) {
    TVLOG_ERROR("failed to setup database tables");
    DBInterf_Close(DBINTERF_CHANGELOG);
    return -1;
  }
  // An existing queue is kept, so calling Init again neither loses queued entries nor leaks a
  // list.
  if (!clUpdate_Queue) clUpdate_Queue = LIST_Create();
  if (!clUpdate_Queue) {
    TVLOG_ERROR("failed to init queue-list");
    DBInterf_Close(DBINTERF_CHANGELOG);
    return -1;
  }
  // Set last, so the run flag is up only when the database, tables and queue are all ready.
  clUpdate_Run = 1;
  return 0;
}

void CLUpdateHandler_Close() {
  // Clear and wake before joining so an idle thread leaves its wait at once; the join ends any
  // store in progress before the database is closed.
  clUpdate_Run = 0;
  clUpdate_Wake.Post();
  if (clUpdate_ThreadMade) {
    pthread_join(clUpdate_Thread, nullptr);
    clUpdate_ThreadMade = false;
  }
  DBInterf_Close(DBINTERF_CHANGELOG);
  if (clUpdate_Queue) {
    while (LIST_Length(clUpdate_Queue) > 0) CLUpdateHandler_FreeEntry(static_cast<ChangeEntry*>(LIST_RemoveFirst(clUpdate_Queue)));
    LIST_Destroy(clUpdate_Queue);
    clUpdate_Queue = nullptr;
  }
  CLUpdateHandler_FreeEntry(clUpdate_Pending);
  clUpdate_Pending = nullptr;
  clUpdate_PreviousVerb = 7;
}

int changelog_Start(int mask, int updatePriority, int socketPriority) {
  clUpdate_Mask = mask;
  // A failed update-side init ends the start before anything else is set up.
  if ((mask & 1) && CLUpdateHandler_Init() != 0) {
    clUpdate_Mask = 0;
    return -1;
  }
  bool ok = true, socketSetUp = false;
  if (mask & 2) {
    ok = CLCgiHandler_Init() == 0;
    socketSetUp = true;
  }
  // Threads are made only if all inits worked; a flag is set only for a thread made.
  if (ok && (mask & 1))
    ok = clUpdate_ThreadMade = Thread_CreateConfirmed(&clUpdate_Thread, updatePriority, CLUpdateHandler_MotorThread);
  if (ok && (mask & 2))
    ok = clCgi_ThreadMade = Thread_CreateConfirmed(&clCgi_Thread, socketPriority, CLCgiHandler_MotorThread);
  if (ok) return 0;
  // Undo in reverse: stop and join the socket thread, close the socket side if its init was tried,
  // then close the update side, which also joins its thread if made.
  if (clCgi_ThreadMade) {
    CLCgiHandler_Stop(nullptr);
    pthread_join(clCgi_Thread, nullptr);
    clCgi_ThreadMade = false;
  }
  if (socketSetUp) CLCgiHandler_Close();
  if (mask & 1) CLUpdateHandler_Close();
  clUpdate_Mask = 0;
  return -1;
}

void changelog_Stop() {
  // The socket thread is stopped and joined before either side is closed.
  if (clCgi_ThreadMade) {
    CLCgiHandler_Stop(nullptr);
    pthread_join(clCgi_Thread, nullptr);
    clCgi_ThreadMade = false;
  }
  if (clUpdate_Mask & 2) CLCgiHandler_Close();
  if (clUpdate_Mask & 1) CLUpdateHandler_Close();
  clUpdate_Mask = 0;
}
