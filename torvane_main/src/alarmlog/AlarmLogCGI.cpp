// The alarm log's socket side: the small request language of the web gateway and the companion
// link (three queries; NEW, EDIT and DELETE of entries and notes), answered in JSON pages of at
// most 50000 bytes. Every statement runs on connection 7 under the database mutex; writes go
// straight to the database.
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "AlarmLog.h"
#include "AlarmLogInternal.h"
#include "CgiInterf.h"
#include "CgiInterfServer.h"
#include "DBInterf.h"
#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"

namespace {

constexpr int alarmlogCGI_RequestSize = 512;
constexpr int alarmlogCGI_DefaultPage = 50000;

enum alarmlogCGI_Parse : int32_t {
  SyntaxError = 0,
  EditLookupFailed = 1,
  EditNotFound = 2,
  Query = 3,
  EditParsed = 4,
  NewParsed = 5,
  DeleteParsed = 6,
  Refused = 7,  // a client that is not the controller's own user
};

struct alarmlogCGI_QueryState {
  int32_t alarmIndex;
  int32_t mask;
  int32_t limit;
  uint64_t editSeqno;
  int32_t startTime;
  int32_t stopTime;
  int64_t bound;  // 0 until the first page
  int32_t boundPin;  // notes go by pin first: the next page starts at this pin and bound
  int32_t rowsLeft;
};

CgiInterf alarmlogCGI_Server;
char alarmlogCGI_Path[108];
std::atomic<int> alarmlogCGI_Run{0};
AlarmLogEntry alarmlogCGI_Entry;
alarmlogCGI_QueryState alarmlogCGI_Query;
int32_t alarmlogCGI_Result = SyntaxError;
int alarmlogCGI_MaxPage = alarmlogCGI_DefaultPage;
char* alarmlogCGI_Reply = nullptr;
bool alarmlogCGI_Started = false;  // the first page of a query has been written

sqlite3* alarmlogCGI_Db() { return DBInterf_GetDb(DBINTERF_ALARMLOG_2); }

// Lexical helpers over [p, end): white space is skipped before every token; keywords match as
// prefixes of what remains.
struct alarmlogCGI_Cursor {
  const char* p;
  const char* end;

  void skip() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) p++;
  }
  bool match(const char* word) {
    skip();
    size_t n = strlen(word);
    if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
  }
  bool peek(char c) {
    skip();
    return p < end && *p == c;
  }
  bool number(uint64_t* v, uint64_t max) {
    skip();
    if (p >= end || *p < '0' || *p > '9') return false;
    uint64_t acc = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      acc = acc * 10 + static_cast<uint64_t>(*p - '0');
      if (acc > max) return false;
      p++;
    }
    *v = acc;
    return true;
  }
  bool int32(int32_t* v) {
    uint64_t x;
    if (!number(&x, INT32_MAX)) return false;
    *v = static_cast<int32_t>(x);
    return true;
  }
  // A text between double quotes, without escapes, that fits the buffer with room to spare: at
  // most size - 2 characters.
  bool text(char* out, int size) {
    skip();
    if (p >= end || *p != '"') return false;
    const char* q = p + 1;
    const char* close = static_cast<const char*>(memchr(q, '"', static_cast<size_t>(end - q)));
    if (!close) return false;
    size_t len = static_cast<size_t>(close - q);
    if (len > static_cast<size_t>(size - 2)) return false;
    memcpy(out, q, len);
    out[len] = '\0';
    p = close + 1;
    return true;
  }
};

// "key = value ;" items until the next "}"; any key of the entry's kind, in any order.
bool alarmlogCGI_FieldList(alarmlogCGI_Cursor& c, AlarmLogEntry* e) {
  const AlarmLogKeyTable* t = alarmlogDB_GetKeyTable(static_cast<unsigned>(e->queuetype));
  if (!t) return false;
  while (!c.peek('}')) {
    const AlarmLogKey* key = nullptr;
    for (int i = 0; i < t->count && !key; i++)
      if (t->keys[i].name && t->keys[i].size >= 0 && c.match(t->keys[i].name)) key = &t->keys[i];
    if (!key || !c.match("=")) return false;
    char* field = reinterpret_cast<char*>(e) + key->offset;
    if (key->kind == ALARMLOG_VK_INT) {
      if (!c.int32(reinterpret_cast<int32_t*>(field))) return false;
    } else if (key->kind == ALARMLOG_VK_TEXT && key->size > 0) {
      if (!c.text(field, key->size)) return false;
    } else {
      return false;  // owned texts belong to the legacy table, which is never written here
    }
    if (!c.match(";")) return false;
  }
  return true;
}

int32_t alarmlogCGI_ParseQuery(alarmlogCGI_Cursor c) {
  alarmlogCGI_QueryState& q = alarmlogCGI_Query;
  if (c.match("ALARMLOG")) {
    if (!c.match("{") || !c.match("Type") || !c.match("=") || !c.int32(&q.mask) || !c.match(";") || q.mask > 7)
      return SyntaxError;
    if (c.match("AlarmIndex")) {
      if (!c.match("=") || !c.int32(&q.alarmIndex) || !c.match(";") || q.alarmIndex == 0) return SyntaxError;
    }
  } else if (c.match("NOTELOG")) {
    if (!c.match("{")) return SyntaxError;
    q.mask = ALARMLOG_KIND_NOTE;
  } else if (c.match("CHANGELOG")) {
    if (!c.match("{")) return SyntaxError;
    q.mask = ALARMLOG_KIND_CHANGE;
  } else {
    return SyntaxError;
  }
  if (!c.match("StartTime") || !c.match("=") || !c.int32(&q.startTime) || !c.match(";") || !c.match("StopTime") ||
      !c.match("=") || !c.int32(&q.stopTime) || !c.match(";") || !c.match("Limit") || !c.match("=") ||
      !c.int32(&q.limit) || !c.match(";") || !c.match("}"))
    return SyntaxError;
  return alarmlogDB_IsValidTypeMask(static_cast<unsigned>(q.mask)) ? Query : SyntaxError;
}

int32_t alarmlogCGI_ParseNew(alarmlogCGI_Cursor c) {
  AlarmLogEntry* e = &alarmlogCGI_Entry;
  if (!c.match("{") || !c.match("NEW")) return SyntaxError;
  alarmlogDB_ClearEntry(e);
  if (c.match("ALARMLOG")) {
    int32_t kind;
    if (!c.match("{") || !c.match("Type") || !c.match("=") || !c.int32(&kind) || !c.match(";") || kind > 7)
      return SyntaxError;
    e->queuetype = kind;
  } else if (c.match("NOTELOG")) {
    if (!c.match("{")) return SyntaxError;
    e->queuetype = ALARMLOG_KIND_NOTE;
    alarmlog_NotifyNoteChanged();
  } else {
    return SyntaxError;
  }
  unsigned kind = static_cast<unsigned>(e->queuetype);
  if (kind != 1 && kind != 2 && kind != 4 && kind != 8) return SyntaxError;
  if (!alarmlogCGI_FieldList(c, e) || !c.match("}") || !c.match("}")) return SyntaxError;
  return NewParsed;
}

// Reads one row by sequence number into the request entry: 1 one row, 2 none, 0 failure.
int alarmlogCGI_LookUp(unsigned kind, uint64_t seqno) {
  const char* sql = kind == ALARMLOG_KIND_NOTE
                        ? "SELECT seqno,queuetype,epochtime,note,user,pin FROM notelog WHERE seqno=?1;"
                        : "SELECT seqno,queuetype,epochtime,c1,c2,c3,c4,c5 FROM alarmlog WHERE seqno=?1;";
  sqlite3* db = alarmlogCGI_Db();
  if (!db) return 0;
  alarmlogDB_Lock();
  sqlite3_stmt* st = nullptr;
  AlarmLogReadResult r{};
  int ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
           sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(seqno)) == SQLITE_OK &&
           alarmlogDB_ReadRows(st, 1, &r, &alarmlogCGI_Entry, nullptr, 0);
  sqlite3_finalize(st);
  alarmlogDB_Unlock();
  if (!ok) return 0;
  return r.rows == 1 ? 1 : 2;
}

int32_t alarmlogCGI_ParseEdit(alarmlogCGI_Cursor c) {
  if (!c.match("{") || !c.match("EDIT")) return SyntaxError;
  alarmlogDB_ClearEntry(&alarmlogCGI_Entry);
  unsigned kind;
  if (c.match("ALARMLOG")) {
    kind = 7;
  } else if (c.match("NOTELOG")) {
    kind = ALARMLOG_KIND_NOTE;
    alarmlog_NotifyNoteChanged();
  } else {
    return SyntaxError;
  }
  uint64_t seqno;
  if (!c.match("(") || !c.number(&seqno, INT64_MAX) || !c.match(")")) return SyntaxError;
  alarmlogCGI_Query.editSeqno = seqno;
  int found = alarmlogCGI_LookUp(kind, seqno);
  if (found == 0) return EditLookupFailed;
  if (found == 2) return EditNotFound;
  if (!c.match("{") || !alarmlogCGI_FieldList(c, &alarmlogCGI_Entry) || !c.match("}") || !c.match("}"))
    return SyntaxError;
  return EditParsed;
}

int32_t alarmlogCGI_ParseDelete(alarmlogCGI_Cursor c) {
  AlarmLogEntry* e = &alarmlogCGI_Entry;
  if (!c.match("{") || !c.match("DELETE")) return SyntaxError;
  alarmlogDB_ClearEntry(e);
  // An ALARMLOG row goes whatever its kind: every kind of that table is deleted alike.
  if (c.match("ALARMLOG")) {
    e->queuetype = ALARMLOG_KIND_ALARM;
  } else if (c.match("NOTELOG")) {
    e->queuetype = ALARMLOG_KIND_NOTE;
    alarmlog_NotifyNoteChanged();
  } else {
    return SyntaxError;
  }
  uint64_t seqno;
  if (!c.match("(") || !c.number(&seqno, INT64_MAX) || !c.match(")") || !c.match(";") || !c.match("}"))
    return SyntaxError;
  e->seqno = seqno;
  return DeleteParsed;
}

// Requests run without a session: only the controller's own processes (the gateway on the
// board) may send them.
bool alarmlogCGI_PeerAllowed() {
  uid_t uid = alarmlogCGI_Server.peerUid;
  return uid == geteuid() || uid == 0;
}

void alarmlogCGI_RequestHandler(uint8_t* text, uint32_t length) { alarmlogCGI_HandleRequest(text, length); }

void alarmlogCGI_ReplyProducer(uint32_t budget, uint8_t* more) {
  const uint8_t* data = nullptr;
  int length = 0;
  alarmlogCGI_ProduceReply(budget, more, &data, &length);
  alarmlogCGI_Server.chunkData = const_cast<uint8_t*>(data);
  alarmlogCGI_Server.chunkLength = length;
}

// The chunk data points into the reply buffer, which is freed here; the server must not free it
// a second time.
void alarmlogCGI_Done(CgiInterf* server) {
  server->chunkData = nullptr;
  server->chunkLength = 0;
  alarmlogCGI_FreeReply();
}

// Binds and runs the page's statement, rows written into page; 1 success, 0 failure.
int alarmlogCGI_ReadPage(char* page, int room, AlarmLogReadResult* r) {
  const alarmlogCGI_QueryState& q = alarmlogCGI_Query;
  sqlite3* db = alarmlogCGI_Db();
  if (!db) return 0;
  const char* sql;
  unsigned mask = static_cast<unsigned>(q.mask);
  if (mask == ALARMLOG_KIND_NOTE)
    // The page bound follows the order (pin, then sequence number): a bound on the number alone
    // would skip the unpinned notes newer than the last pinned one of a page.
    sql = "SELECT seqno,queuetype,epochtime,note,user,pin FROM notelog WHERE epochtime>=?1 AND epochtime<=?2 AND "
          "(pin<?5 OR (pin=?5 AND seqno<=?3)) ORDER BY pin DESC, seqno DESC LIMIT ?4;";
  else if (mask == ALARMLOG_KIND_CHANGE)
    sql = "SELECT seqno,queuetype,epochtime,user,cmd,undo,status,restype,resindex,appindex FROM changelog WHERE "
          "epochtime>=?1 AND epochtime<=?2 AND seqno<=?3 ORDER BY seqno DESC LIMIT ?4;";
  else if (q.alarmIndex != 0)
    sql = "SELECT seqno,queuetype,epochtime,c1,c2,c3,c4,c5 FROM alarmlog WHERE (queuetype & ?1 > 0) AND "
          "epochtime>=?2 AND epochtime<=?3 AND seqno<=?4 AND C1=?5 ORDER BY seqno DESC LIMIT ?6;";
  else
    sql = "SELECT seqno,queuetype,epochtime,c1,c2,c3,c4,c5 FROM alarmlog WHERE (queuetype & ?1 > 0) AND "
          "epochtime>=?2 AND epochtime<=?3 AND seqno<=?4 ORDER BY seqno DESC LIMIT ?5;";
  // By alarm index only alarm rows: application entries keep their own index in the same column.
  if (q.alarmIndex != 0 && !(mask & ALARMLOG_KIND_ALARM)) return 0;
  alarmlogDB_Lock();
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
  int pos = 1;
  if (ok && mask != ALARMLOG_KIND_NOTE && mask != ALARMLOG_KIND_CHANGE)
    ok = sqlite3_bind_int(st, pos++, q.alarmIndex != 0 ? static_cast<int>(ALARMLOG_KIND_ALARM) : q.mask) == SQLITE_OK;
  if (ok)
    ok = sqlite3_bind_int(st, pos++, q.startTime) == SQLITE_OK && sqlite3_bind_int(st, pos++, q.stopTime) == SQLITE_OK &&
         sqlite3_bind_int64(st, pos++, q.bound) == SQLITE_OK;
  if (ok && q.alarmIndex != 0 && mask != ALARMLOG_KIND_NOTE && mask != ALARMLOG_KIND_CHANGE)
    ok = sqlite3_bind_int(st, pos++, q.alarmIndex) == SQLITE_OK;
  if (ok) ok = sqlite3_bind_int(st, pos++, q.rowsLeft) == SQLITE_OK;
  if (ok && mask == ALARMLOG_KIND_NOTE) ok = sqlite3_bind_int(st, pos++, q.boundPin) == SQLITE_OK;
  int rc = ok ? alarmlogDB_ReadRows(st, q.rowsLeft, r, nullptr, page, room) : 0;
  sqlite3_finalize(st);
  alarmlogDB_Unlock();
  return rc;
}

// One text answer; its length counts the terminating NUL.
void alarmlogCGI_Text(int* length, const char* fmt, int code, unsigned long long seqno, bool withSeqno) {
  int n = withSeqno ? snprintf(alarmlogCGI_Reply, 64, fmt, seqno) : snprintf(alarmlogCGI_Reply, 64, fmt, code);
  *length = n + 1;
}

}  // namespace

void alarmlogCGI_SetMaxPageSize(int size) { alarmlogCGI_MaxPage = size; }

void alarmlogCGI_HandleRequest(uint8_t* text, uint32_t length) {
  memset(&alarmlogCGI_Query, 0, sizeof alarmlogCGI_Query);
  alarmlogCGI_Started = false;
  alarmlogCGI_Result = SyntaxError;
  if (length == 0 || !text) return;
  if (!alarmlogCGI_PeerAllowed()) {
    alarmlogCGI_Result = Refused;
    return;
  }
  const char* start = reinterpret_cast<const char*>(text);
  const char* nul = static_cast<const char*>(memchr(start, '\0', length));
  alarmlogCGI_Cursor c{start, nul ? nul : start + length};
  int32_t r = alarmlogCGI_ParseQuery(c);
  if (r == SyntaxError) r = alarmlogCGI_ParseNew(c);
  if (r == SyntaxError) r = alarmlogCGI_ParseEdit(c);
  if (r == SyntaxError) r = alarmlogCGI_ParseDelete(c);
  alarmlogCGI_Result = r;
}

void alarmlogCGI_FreeReply() {
  free(alarmlogCGI_Reply);
  alarmlogCGI_Reply = nullptr;
}

void alarmlogCGI_ProduceReply(uint32_t budget, uint8_t* more, const uint8_t** reply, int* length) {
  *length = 0;
  *reply = nullptr;
  int pageSize = budget < static_cast<uint32_t>(alarmlogCGI_MaxPage) ? static_cast<int>(budget) : alarmlogCGI_MaxPage;
  // Every answer of this side needs room for at least a result text or an empty list.
  if (pageSize < 64) {
    *more = 0;
    return;
  }
  if (!alarmlogCGI_Reply) alarmlogCGI_Reply = static_cast<char*>(malloc(static_cast<size_t>(pageSize)));
  if (!alarmlogCGI_Reply) {
    *more = 0;
    return;
  }
  *reply = reinterpret_cast<const uint8_t*>(alarmlogCGI_Reply);
  AlarmLogEntry* e = &alarmlogCGI_Entry;
  constexpr const char* codeText = "{\"RESULT\":[{\"Code\":%d}]}";
  constexpr const char* seqText = "{\"RESULT\":[{\"Code\":0,\"i\":%llu}]}";
  switch (alarmlogCGI_Result) {
    case Query: break;
    case SyntaxError: alarmlogCGI_Text(length, codeText, 6, 0, false); *more = 0; return;
    case Refused: alarmlogCGI_Text(length, codeText, 1, 0, false); *more = 0; return;
    case EditLookupFailed: alarmlogCGI_Text(length, codeText, 3, 0, false); *more = 0; return;
    case EditNotFound: alarmlogCGI_Text(length, codeText, 5, 0, false); *more = 0; return;
    case EditParsed:
      if (alarmlogDB_Update(alarmlogCGI_Db(), e))
        alarmlogCGI_Text(length, seqText, 0, e->seqno, true);
      else
        alarmlogCGI_Text(length, codeText, 3, 0, false);
      *more = 0;
      return;
    case NewParsed: {
      timespec ts{};
      if (TimeUtil_ReadClock(CLOCK_REALTIME, &ts) == 0) {
        e->Time = static_cast<int32_t>(ts.tv_sec);
        if (alarmlogDB_Insert(alarmlogCGI_Db(), e, 1)) {
          alarmlogCGI_Text(length, seqText, 0, e->seqno, true);
          *more = 0;
          return;
        }
      }
      alarmlogCGI_Text(length, codeText, 3, 0, false);
      *more = 0;
      return;
    }
    case DeleteParsed:
      alarmlogCGI_Text(length, codeText, alarmlogDB_Delete(alarmlogCGI_Db(), e) ? 0 : 3, 0, false);
      *more = 0;
      return;
    default: alarmlogCGI_Text(length, codeText, 6, 0, false); *more = 0; return;
  }

  alarmlogCGI_QueryState& q = alarmlogCGI_Query;
  char* out = alarmlogCGI_Reply;
  bool last = budget < static_cast<uint32_t>(alarmlogCGI_MaxPage) + 6;
  int n = 0;
  if (!alarmlogCGI_Started) {
    alarmlogCGI_Started = true;
    q.bound = INT64_MAX;
    q.boundPin = INT32_MAX;
    q.rowsLeft = q.limit;
    const char* prefix = q.mask == static_cast<int32_t>(ALARMLOG_KIND_NOTE)     ? "{ \"NOTELOGVALUES\": ["
                         : q.mask == static_cast<int32_t>(ALARMLOG_KIND_CHANGE) ? "{ \"CHANGELOGVALUES\": ["
                                                                                : "{ \"ALARMLOGVALUES\": [";
    n = snprintf(out, static_cast<size_t>(pageSize), "%s", prefix);
  } else {
    n = snprintf(out, static_cast<size_t>(pageSize), ",\n");
  }
  int room = pageSize - n - 4;
  bool failed = false;
  if (room < 50 || q.rowsLeft <= 0) {
    last = true;
  } else {
    AlarmLogReadResult r{};
    if (!alarmlogCGI_ReadPage(out + n, room, &r)) {
      // The answer stays a closed JSON text, with the failure named in it.
      failed = true;
      last = true;
    } else if (r.rows > 0) {
      n += static_cast<int>(strlen(out + n));
      if (r.complete) last = true;
      q.bound = static_cast<int64_t>(r.firstNotWritten);
      q.boundPin = r.firstNotWrittenPin;
      q.rowsLeft -= r.rows;
    } else {
      last = true;
    }
  }
  if (n >= 2 && out[n - 2] == ',' && out[n - 1] == '\n') n -= 2;
  if (!last) {
    *more = 1;
    *length = n;
    return;
  }
  *more = 0;
  // Four bytes are always kept for the closing; a failure needs a few more, taken from the rows.
  const char* close = failed ? "], \"Code\":3 }" : "] }";
  int closeLen = static_cast<int>(strlen(close));
  if (n + closeLen + 1 > pageSize) n = pageSize - closeLen - 1;
  memcpy(out + n, close, static_cast<size_t>(closeLen) + 1);
  *length = n + closeLen + 1;
}

int alarmlogCGI_OpenForTest() { return DBInterf_Open(DBINTERF_ALARMLOG_2); }

int alarmlogCGI_Init() {
  if (DBInterf_Open(DBINTERF_ALARMLOG_2) != 0) return -1;
  alarmlogCGI_Run = 1;
  alarmlogDB_ClearEntry(&alarmlogCGI_Entry);
  memset(&alarmlogCGI_Server, 0, sizeof alarmlogCGI_Server);
  alarmlogCGI_Server.listenSocket = -1;
  alarmlogCGI_Server.requestHandler = alarmlogCGI_RequestHandler;
  alarmlogCGI_Server.replyProducer = alarmlogCGI_ReplyProducer;
  alarmlogCGI_Server.doneHandler = alarmlogCGI_Done;
  alarmlogCGI_Server.requestBuffer = static_cast<uint8_t*>(malloc(alarmlogCGI_RequestSize));
  if (!alarmlogCGI_Server.requestBuffer) return -1;
  alarmlogCGI_Server.requestCapacity = alarmlogCGI_RequestSize;
  if (RootPath_Map("/tmp/AlarmLog_socket", alarmlogCGI_Path, sizeof alarmlogCGI_Path) != 0) return -1;
  alarmlogCGI_Server.socketPath = alarmlogCGI_Path;
  alarmlogCGI_Server.acceptWait = {10, 0};
  if (CgiInterf_Init(&alarmlogCGI_Server) != 0) return -1;
  alarmlogCGI_MaxPage = alarmlogCGI_DefaultPage;
  return 0;
}

int alarmlogCGI_Stop(void*) {
  alarmlogCGI_Run = 0;
  if (alarmlogCGI_Path[0]) CgiInterf_Wake(alarmlogCGI_Path);
  return 0;
}

int alarmlogCGI_Close() {
  int rc = 0;
  if (alarmlogCGI_Path[0]) unlink(alarmlogCGI_Path);
  if (DBInterf_Close(DBINTERF_ALARMLOG_2) != 0) rc = -1;
  // The thread destroys the server when it ends; a server that never got a thread is freed here.
  CgiInterf_Destroy(&alarmlogCGI_Server);
  return rc;
}

void* alarmlogCGI_ThreadEntry(void* arg) {
  TVLOG_INFO("Alarm log cgi handler thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Alarm log cgi handler will not be started...");
    Thread_ReportStarted(arg, 0);
    return nullptr;
  }
  WatchDogEntry* wd = WatchDog_Register("alarm_log_cgi", 240, WATCHDOG_ACTION_EXIT, alarmlogCGI_Stop, nullptr, &stopped);
  if (!wd) {
    TVLOG_ERROR("Unable to register watchdog. Alarm log cgi handler will not be started...");
    sem_destroy(&stopped);
    Thread_ReportStarted(arg, 0);
    return nullptr;
  }
  Thread_ReportStarted(arg, 1);
  while (alarmlogCGI_Run) {
    int rc = CgiInterf_HandleRequestOrReturn(&alarmlogCGI_Server);
    if (rc != 0 && alarmlogCGI_Run) TVLOG_ERROR("Error when handling request from client. Retval = %d", rc);
    WatchDog_Update(wd);
  }
  CgiInterf_Destroy(&alarmlogCGI_Server);
  sem_post(&stopped);
  WatchDog_UnRegister(&wd);
  return nullptr;
}
