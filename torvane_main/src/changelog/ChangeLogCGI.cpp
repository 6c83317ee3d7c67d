// The change log's socket side: one CHANGELOG request per client, answered in one chunk with the
// header lines the gateway passes on and a JSON list of entries, newest first, each with its
// changed values and the write-language text that would undo each change.
#include <semaphore.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CgiInterf.h"
#include "CgiInterfServer.h"
#include "ChangeLog.h"
#include "ChangeLogInternal.h"
#include "DBInterf.h"
#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"
#include "ThreadAttr.h"
#include "WatchDog.h"

namespace {

// Each connection's request goes through clCgi_RequestHandler to CLCgiHandler_HandleRequest, which
// checks the peer's uid, parses the text into the shared clCgi_Query and records the outcome in
// clCgi_Parsed. The server then calls clCgi_ReplyProducer, whose CGI_GetResponseData runs the SQL
// query for that parsed request and fills clCgi_Reply, and clCgi_Done frees that buffer once the
// chunk is handed over. Query, flag and buffer are file-level globals, so requests are served one
// at a time by the single loop in CLCgiHandler_MotorThread. CLCgiHandler_Init must run first to
// open the database and set up the socket; CLCgiHandler_Stop and CLCgiHandler_Close end it.
constexpr int clCgi_RequestSize = 512;
// The blank line ends the header lines; its length is taken off the reply budget before the list
// is built.
constexpr const char* clCgi_Header = "Content-Type: text/plain; charset=utf-8\r\n\r\n";

// Filled with defaults by clCgi_Parse before any key is read, so keys left out mean: all
// resources, timestamps from 0 to INT32_MAX, ten entries and no deleted ones.
struct ChangeLogQuery {
  char ResName[32];
  int32_t TimestampFrom;
  int32_t TimestampTo;
  int32_t MaxNumEntries;
  bool ShowDeleted;
};

CgiInterf clCgi_Server;
char clCgi_Path[108];
// Cleared by CLCgiHandler_Stop or Close; the motor loop checks it after each return of
// CgiInterf_HandleRequestOrReturn.
std::atomic<int> clCgi_Run{0};
ChangeLogQuery clCgi_Query;
// 1 only when the last request came from an allowed peer and parsed; when it is 0,
// CGI_GetResponseData produces no reply.
int clCgi_Parsed = 0;
// Allocated at budget size for a request's reply and freed by clCgi_Done after the chunk is handed
// over.
char* clCgi_Reply = nullptr;

// Reads forward from p and never past end; a failed match ends the whole parse, so a partial
// advance before the failure does not matter.
struct clCgi_Cursor {
  const char* p;
  const char* end;
  void skip() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  }
  // Exact, case-sensitive prefix match: lit("ResName") also matches the start of "ResNameX", which
  // then fails at the expected "=".
  bool lit(const char* word) {
    size_t n = strlen(word);
    if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
  }
  // Unsigned decimal only: a sign or no digits fail, and 2147483648 fails once the running value
  // passes INT32_MAX, kept in 64 bits so the check itself cannot overflow.
  bool number(int32_t* v) {
    if (p >= end || *p < '0' || *p > '9') return false;
    int64_t acc = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      acc = acc * 10 + (*p - '0');
      if (acc > INT32_MAX) return false;
      p++;
    }
    *v = static_cast<int32_t>(acc);
    return true;
  }
  // "=" value ";" with white space around "=" and before ";".
  template <typename Value>
  bool item(Value value) {
    skip();
    if (!lit("=")) return false;
    skip();
    if (!value()) return false;
    skip();
    return lit(";");
  }
};

// Accepts for example CHANGELOG {ResName="X"; MaxNumEntries = 5;}: the keyword must start the
// text, keys may come in any order, a repeated key keeps its last value, an unknown key or bad
// value fails, and anything after the closing brace is ignored.
bool clCgi_Parse(const char* text, size_t length) {
  ChangeLogQuery& q = clCgi_Query;
  memset(&q, 0, sizeof q);
  q.TimestampTo = INT32_MAX;
  q.MaxNumEntries = 10;
  if (length < 2) return false;
  // The text ends at the first NUL byte inside length, so a terminating zero sent by the client is
  // not parsed.
  const char* nul = static_cast<const char*>(memchr(text, '\0', length));
  clCgi_Cursor c{text, nul ? nul : text + length};
  if (!c.lit("CHANGELOG")) return false;
  c.skip();
  if (!c.lit("{")) return false;
  for (;;) {
    c.skip();
    if (c.lit("}")) return true;
    bool ok;
    if (c.lit("ResName")) {
      ok = c.item([&] {
        if (!c.lit("\"")) return false;
        // The quoted name has no escapes and runs to the next quote; at most 30 bytes leave room
        // for the terminator in the 32-byte field.
        const char* close = static_cast<const char*>(memchr(c.p, '"', static_cast<size_t>(c.end - c.p)));
        if (!close || close - c.p > 30) return false;
        memcpy(q.ResName, c.p, static_cast<size_t>(close - c.p));
        q.ResName[close - c.p] = '\0';
        c.p = close + 1;
        return true;
      });
    } else if (c.lit("MaxNumEntries")) {
      ok = c.item([&] { return c.number(&q.MaxNumEntries); });
    } else if (c.lit("TimestampFrom")) {
      ok = c.item([&] { return c.number(&q.TimestampFrom); });
    } else if (c.lit("TimestampTo")) {
      ok = c.item([&] { return c.number(&q.TimestampTo); });
    } else if (c.lit("ShowDeleted")) {
      ok = c.item([&] {
        // Both branches store the flag and return true; the negation makes the false case succeed
        // as well.
        if (c.lit("true")) return q.ShowDeleted = true;
        if (c.lit("false")) return !(q.ShowDeleted = false);
        return false;
      });
    } else {
      return false;
    }
    if (!ok) return false;
  }
}

// A text JSON-escaped (without the quotes): every quote and backslash, so that escaping twice
// gives a text that decodes to the once-escaped one, and every control character.
std::string clCgi_Escape(const char* text) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Any stored req_type outside 0 to 6 gives "undefined".
const char* clCgi_ReqTypeName(int type) {
  static const char* const names[] = {"edit", "new", "delete", "cmd", "restore", "template_new", "template_edit"};
  return type >= 0 && type <= 6 ? names[type] : "undefined";
}

// NULL columns become an empty text, so callers can always escape or copy the result.
const char* clCgi_Col(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// Old or New of a value: numbers bare, texts and point lists escaped in quotes, NULL as null.
std::string clCgi_Value(sqlite3_stmt* st, int col, int type) {
  // Types 0 to 2 are numeric: a stored integer or real is printed through SQLite's own text
  // conversion, while a numeric value stored as text yields null instead of unquoted text.
  int storage = sqlite3_column_type(st, col);
  if (storage == SQLITE_NULL) return "null";
  bool number = type == 0 || type == 1 || type == 2;
  if (number && (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT)) return clCgi_Col(st, col);
  if (number) return "null";
  return "\"" + clCgi_Escape(clCgi_Col(st, col)) + "\"";
}

// Builds one element of Values from columns 11 to 14 of the current row; reqType comes from
// clCgi_EntryHeader for the same entry.
std::string clCgi_ValueText(sqlite3_stmt* st, const std::string& reqType) {
  int type = sqlite3_column_int(st, 12);
  std::string name = clCgi_Escape(clCgi_Col(st, 11));
  std::string v = "{\"Name\":\"" + name + "\",\"Old\":" + clCgi_Value(st, 13, type) + ",\"New\":" +
                  clCgi_Value(st, 14, type);
  bool oldPresent = sqlite3_column_type(st, 13) != SQLITE_NULL;
  // A masked secret has nothing to undo with.
  bool secret = type == 3 && strcmp(clCgi_Col(st, 13), CHANGELOG_SECRET_TEXT) == 0;
  // No Undo when there was no old value or when the entry is a delete.
  if (oldPresent && reqType != "delete" && !secret) {
    const char* old = clCgi_Col(st, 13);
    if (type == 3 || type == 4) {
      // Texts of types 3 and 4 are quoted inside the write text, so the old value is escaped once
      // for that quoting and once more for the JSON string, and the quotes around it are written
      // already escaped.
      v += ",\"Undo\":\"" + name + "=\\\"" + clCgi_Escape(clCgi_Escape(old).c_str()) + "\\\";\"";
    } else if (type == 8) {
      // Type 8 undoes as name and value separated by a space instead of "=".
      v += ",\"Undo\":\"" + name + " " + clCgi_Escape(old) + ";\"";
    } else {
      // Other values go bare: name P with old value 5 gives Undo "P=5;".
      v += ",\"Undo\":\"" + name + "=" + clCgi_Escape(old) + ";\"";
    }
  }
  return v + "}";
}

// Opens one entry's object from the row's entry columns and leaves its Values array open; flush in
// clCgi_List appends the closing "]}".
std::string clCgi_EntryHeader(sqlite3_stmt* st, bool showDeleted, std::string* reqType) {
  auto numberOrNull = [&](int col) {
    return sqlite3_column_type(st, col) == SQLITE_NULL ? std::string("null") : std::string(clCgi_Col(st, col));
  };
  *reqType = clCgi_ReqTypeName(sqlite3_column_int(st, 10));
  std::string h = "{\"Timestamp\":" + std::to_string(sqlite3_column_int(st, 1)) + ",\"IP\":\"" +
                  clCgi_Escape(clCgi_Col(st, 2)) + "\",\"User\":\"" + clCgi_Escape(clCgi_Col(st, 3)) +
                  "\",\"Lang\":\"" + clCgi_Escape(clCgi_Col(st, 4)) + "\",\"AppIndex\":" + numberOrNull(5) +
                  ",\"ParentResName\":" +
                  (sqlite3_column_type(st, 6) == SQLITE_NULL ? std::string("null")
                                                             : "\"" + clCgi_Escape(clCgi_Col(st, 6)) + "\"") +
                  ",\"ParentResIndex\":" + numberOrNull(7) + ",\"ResName\":\"" + clCgi_Escape(clCgi_Col(st, 8)) +
                  "\",\"i\":" + std::to_string(sqlite3_column_int(st, 9)) + ",\"ReqType\":\"" + *reqType + "\",";
  // Deleted is written only when the request asked for deleted entries; column 15 equal to 1 means
  // deleted.
  if (showDeleted) h += std::string("\"Deleted\":") + (sqlite3_column_int(st, 15) == 1 ? "true" : "false") + ",";
  return h + "\"Values\":[";
}

// The JSON list of the query; entries that would not fit in room are left out whole.
std::string clCgi_List(size_t room) {
  const ChangeLogQuery& q = clCgi_Query;
  sqlite3* db = DBInterf_GetDb(DBINTERF_CHANGELOG_2);
  sqlite3_stmt* st = nullptr;
  // q.ResName is bound without copying, which holds because clCgi_Query outlives the statement;
  // the language text is copied by SQLite.
  const char* lang = PBAccess_GetLanguage();
  // ?1 empty matches every resource; ?2 and ?3 bound the timestamp inclusively; values of type ?5
  // (4) are kept only when their entry's lang equals the current language, while entries without
  // values (type NULL from the LEFT JOIN) always stay; ?6 admits deleted entries. Ordering by
  // entry id then name keeps each entry's rows together.
  bool ok = db &&
            sqlite3_prepare_v2(db,
                               " SELECT i, timestamp, iaddr, username, lang, parent_app, parent_res_type, "
                               "parent_res_i, res_type, res_i, req_type, name, type, old, new, deleted FROM entries "
                               "LEFT JOIN entry_values ON entry_values.parent_i = entries.i WHERE ('' = ?1 OR res_type "
                               "= ?1) AND timestamp >= ?2 AND timestamp <= ?3   AND (type IS NULL OR type != ?5 OR "
                               "(lang = ?4 AND type = ?5))   AND deleted IN (0, ?6) ORDER BY entries.i DESC, "
                               "entry_values.name;",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(st, 1, q.ResName, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_bind_int(st, 2, q.TimestampFrom) == SQLITE_OK && sqlite3_bind_int(st, 3, q.TimestampTo) == SQLITE_OK &&
            sqlite3_bind_text(st, 4, lang ? lang : "", -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_int(st, 5, 4) == SQLITE_OK && sqlite3_bind_int(st, 6, q.ShowDeleted ? 1 : 0) == SQLITE_OK;
  std::string list = "[";
  // Any prepare or bind failure gives an empty list; finalizing a null statement does nothing.
  if (!ok) {
    sqlite3_finalize(st);
    return "[]";
  }
  // Counts entries started: with MaxNumEntries 2 the first two ids take left from 2 to 0 and the
  // third id breaks the loop; 0 gives an empty list.
  int left = q.MaxNumEntries;
  std::string entry, reqType;
  sqlite3_int64 current = -1;
  int values = 0;
  bool full = false;
  // Once one entry does not fit, full stays set, so no later, smaller entry fills the gap and the
  // list remains the newest entries without holes.
  auto flush = [&] {
    if (entry.empty()) return;
    entry += "]}";
    // Two more bytes for a comma and the closing bracket.
    if (!full && list.size() + entry.size() + 2 <= room) {
      if (list.size() > 1) list += ",";
      list += entry;
    } else {
      full = true;
    }
    entry.clear();
  };
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
      if (rc != SQLITE_DONE) TVLOG_ERROR("Change log read failed: %d", rc);
      break;
    }
    sqlite3_int64 id = sqlite3_column_int64(st, 0);
    // A new id means the previous entry's rows are complete.
    if (id != current) {
      flush();
      if (left-- <= 0 || full) break;
      current = id;
      values = 0;
      entry = clCgi_EntryHeader(st, q.ShowDeleted, &reqType);
    }
    // An entry without values yields one row with a NULL name and so an empty Values array.
    if (sqlite3_column_type(st, 11) != SQLITE_NULL) {
      if (values++) entry += ",";
      entry += clCgi_ValueText(st, reqType);
    }
  }
  // The last entry has no following id to flush it.
  flush();
  sqlite3_finalize(st);
  // Room was checked including this closing bracket, so the result never exceeds room.
  return list + "]";
}

void clCgi_RequestHandler(uint8_t* text, uint32_t length) { CLCgiHandler_HandleRequest(text, length); }

// Publishes whatever CGI_GetResponseData produced, nothing for a refused request, as the one chunk
// of the reply.
void clCgi_ReplyProducer(uint32_t budget, uint8_t* more) {
  const uint8_t* data = nullptr;
  int length = 0;
  CGI_GetResponseData(budget, more, &data, &length);
  clCgi_Server.chunkData = const_cast<uint8_t*>(data);
  clCgi_Server.chunkLength = length;
}

// After the chunk is sent, forgets it and frees the buffer, so the next reply allocates afresh.
void clCgi_Done(CgiInterf* server) {
  server->chunkData = nullptr;
  server->chunkLength = 0;
  CLCgiHandler_FreeReply();
}

}  // namespace

void CLCgiHandler_HandleRequest(uint8_t* text, uint32_t length) {
  // Requests run without a session: only the controller's own processes may send them.
  uid_t uid = clCgi_Server.peerUid;
  // The peer is accepted when its uid equals this process's effective uid or is root; a refused or
  // unparsable request leaves clCgi_Parsed at 0 and gets no reply data.
  bool allowed = uid == geteuid() || uid == 0;
  clCgi_Parsed = allowed && text && clCgi_Parse(reinterpret_cast<const char*>(text), length) ? 1 : 0;
}

void CLCgiHandler_FreeReply() {
  free(clCgi_Reply);
  clCgi_Reply = nullptr;
}

// Single chunk, so more is always 0. The budget must hold the header, at least "[]" and a NUL,
// hence header + 3; the list gets budget - header - 1 so the NUL always fits, and the reported
// length counts it.
void CGI_GetResponseData(uint32_t budget, uint8_t* more, const uint8_t** reply, int* length) {
  *more = 0;
  *reply = nullptr;
  *length = 0;
  if (!clCgi_Parsed) return;
  size_t header = strlen(clCgi_Header);
  if (budget < header + 3) return;
  if (!clCgi_Reply) clCgi_Reply = static_cast<char*>(malloc(budget));
  if (!clCgi_Reply) {
    TVLOG_ERROR("failed to allocate memory (%zu bytes) for the response buffer", static_cast<size_t>(budget));
    return;
  }
  std::string list = clCgi_List(budget - header - 1);
  memcpy(clCgi_Reply, clCgi_Header, header);
  memcpy(clCgi_Reply + header, list.data(), list.size());
  clCgi_Reply[header + list.size()] = '\0';
  *reply = reinterpret_cast<const uint8_t*>(clCgi_Reply);
  *length = static_cast<int>(header + list.size() + 1);
}

int CLCgiHandler_OpenForTest() { return DBInterf_Open(DBINTERF_CHANGELOG_2); }

// Opens the database, then sets up clCgi_Server with the three callbacks, a 512-byte request
// buffer, the mapped socket path and a 10-second accept wait; 0 on success, -1 at the first
// failure.
int CLCgiHandler_Init() {
  if (DBInterf_Open(DBINTERF_CHANGELOG_2) != 0) {
    TVLOG_ERROR("failed to open database");
    return -1;
  }
  clCgi_Run = 1;
  memset(&clCgi_Server, 0, sizeof clCgi_Server);
  clCgi_Server.listenSocket = -1;
  clCgi_Server.requestHandler = clCgi_RequestHandler;
  clCgi_Server.replyProducer = clCgi_ReplyProducer;
  clCgi_Server.doneHandler = clCgi_Done;
  clCgi_Server.requestBuffer = static_cast<uint8_t*>(malloc(clCgi_RequestSize));
  if (!clCgi_Server.requestBuffer) {
    TVLOG_ERROR("failed allocate request-buffer");
    return -1;
  }
  clCgi_Server.requestCapacity = clCgi_RequestSize;
  if (RootPath_Map("/tmp/ChangeLog_socket", clCgi_Path, sizeof clCgi_Path) != 0) return -1;
  clCgi_Server.socketPath = clCgi_Path;
  clCgi_Server.acceptWait = {10, 0};
  if (CgiInterf_Init(&clCgi_Server) != 0) {
    TVLOG_ERROR("failed init server config");
    return -1;
  }
  return 0;
}

// Watchdog stop callback: clears the run flag and wakes the socket, so the motor loop returns from
// its wait and sees the flag.
int CLCgiHandler_Stop(void*) {
  clCgi_Run = 0;
  if (clCgi_Path[0]) CgiInterf_Wake(clCgi_Path);
  return 0;
}

// Removes the socket file, closes the database and tears down the server; -1 only when closing the
// database fails.
int CLCgiHandler_Close() {
  int rc = 0;
  if (clCgi_Path[0]) unlink(clCgi_Path);
  if (DBInterf_Close(DBINTERF_CHANGELOG_2) != 0) rc = -1;
  CgiInterf_Destroy(&clCgi_Server);
  clCgi_Run = 0;
  return rc;
}

// Reports startup through Thread_ReportStarted, with 0 when the semaphore or watchdog cannot be
// set up, then serves requests until the run flag drops, updating the watchdog after every return
// so accept timeouts on an idle socket keep it fed; the semaphore is posted once the server is
// destroyed.
void* CLCgiHandler_MotorThread(void* arg) {
  TVLOG_INFO("CLCgiHandler thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Change log cgi handler will not be started...");
    Thread_ReportStarted(arg, 0);
    return nullptr;
  }
  WatchDogEntry* wd =
      WatchDog_Register("change_log_cgi", 240, WATCHDOG_ACTION_EXIT, CLCgiHandler_Stop, nullptr, &stopped);
  if (!wd) {
    TVLOG_ERROR("Unable to register watchdog. Change log cgi handler will not be started...");
    sem_destroy(&stopped);
    Thread_ReportStarted(arg, 0);
    return nullptr;
  }
  Thread_ReportStarted(arg, 1);
  while (clCgi_Run) {
    int rc = CgiInterf_HandleRequestOrReturn(&clCgi_Server);
    if (rc != 0 && clCgi_Run) TVLOG_ERROR("Got return value %d when handling request from client", rc);
    WatchDog_Update(wd);
  }
  CgiInterf_Destroy(&clCgi_Server);
  sem_post(&stopped);
  WatchDog_UnRegister(&wd);
  return nullptr;
}
