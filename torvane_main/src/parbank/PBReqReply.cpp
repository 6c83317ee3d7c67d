// Replies to read requests and the reply thread.
//
// Hand-over with the reply thread: the application motor stores the pending request and posts the
// thread's start event; from then until it handles the done event it leaves the request, the
// thread's pool and the row set alone, and the thread touches nothing else. The event group's
// lock orders the memory in both directions, so no lock of our own is needed.
#include "PBReqReply.h"

#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "DBInterf.h"
#include "Deps.h"
#include "EventGroup.h"
#include "Log.h"
#include "PBDBHandler.h"
#include "PBInterf.h"
#include "PBReqCommon.h"
#include "ScriptMemPool.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"

namespace {

// Longest build time in milliseconds before a reply yields to the motor and resumes on a continue
// event.
constexpr int pbReqReply_SliceMs = 11;
constexpr int pbReqReply_StartPriority = 10;
constexpr int pbReqReply_StopPriority = 20;
// Watchdog limit in seconds; the reply thread's timed wait of pbReqReply_WaitSeconds makes it
// report at least every 10 seconds.
constexpr int pbReqReply_WatchdogSeconds = 240;
constexpr time_t pbReqReply_WaitSeconds = 10;

// Fixed error replies: the text, then NUL bytes up to the body length.
constexpr uint32_t pbReqReply_ErrorLength = 30;
constexpr uint32_t pbReqReply_TooLongLength = 70;
constexpr char pbReqReply_ErrorBody[pbReqReply_ErrorLength] = "{\"ERRORMSG\" : \"Error\"}";
constexpr char pbReqReply_TooLongBody[pbReqReply_TooLongLength] =
    "{\"ERRORMSG\" : \"It took to long time to build the answer.\"}";
// The bare too-long text, used as the parbank error text by PBReqReply_MakeReply.
constexpr const char* pbReqReply_TooLongText = "It took to long time to build the answer.";

// Where a reply from memory stands between slices (a nested list has one of its own).
struct pbReqReply_RamProgress {
  char* Output;  // start of the text; none before the first slice
  int Position;  // next entry of the index array
  int Length;    // characters written so far
};

// Progress of a reply built from the reply thread's rows; Position counts rows written, and Row
// walks the row list.
struct pbReqReply_DbProgress {
  char* Output;
  int Position;  // rows written
  DBRow* Row;    // next row
  int Length;
};

// Says which continuation, if any, the stored request waits for; the PBReqReply_Continue functions
// refuse with -1 when it does not match.
enum class pbReqReply_Pending { None, Ram, Db };

// Everything a reply needs between slices and across the hand-over to the reply thread; there is
// one state, so one request is pending at a time.
struct pbReqReply_State {
  ScriptMemPool* OutputPool = nullptr;
  // Holds the rows the reply thread reads; the thread resets it before each read.
  ScriptMemPool* ThreadPool = nullptr;
  // The pending request.
  char Keyword[PBREQREPLY_KEYWORD_SIZE] = {};
  const ColumnDef* Columns = nullptr;
  ParsedGetRequest* Request = nullptr;
  int* Indexes = nullptr;
  int Count = 0;
  PBValueGetter Getter = nullptr;
  PBValuePrinter Printer = nullptr;
  int Mode = 0;
  pbReqReply_Pending Pending = pbReqReply_Pending::None;
  // The reply thread's result.
  DBRowSet* Rows = nullptr;
  int RowStatus = 0;
  pbReqReply_RamProgress Ram = {};
  pbReqReply_DbProgress Db = {};
  int OutputLength = 0;
  // Events of the application motor and the connection the SELECTs use.
  int DBDoneEvent = -1;
  int ContinueRamEvent = -1;
  int ContinueOutputEvent = -1;
  int Connection = DBINTERF_PARBANK;
  // The reply thread.
  pthread_t Thread = {};
  bool ThreadStarted = false;
  int Group = -1;
  int StartEvent = -1;
  int StopEvent = -1;
};

pbReqReply_State pbReqReply;

// A database reply restricted to an empty index array has no rows; no SELECT is run for it.
DBRowSet pbReqReply_NoRows = {};

// The pause dependency, called after a slice that ran out of time and before yielding.
void pbReqReply_Sleep1ms() {
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

// The real post, reply and pause functions; PBReqReply_SetDeps can replace them.
constexpr PBReqReplyDeps pbReqReply_RealDeps{EventGroup_PostEvent, PBInterf_SetReply, pbReqReply_Sleep1ms};
PBReqReplyDeps pbReqReply_Deps = pbReqReply_RealDeps;

// Created on first use, so replies can be built before PBReqReply_Init.
ScriptMemPool* pbReqReply_OutPool() {
  if (!pbReqReply.OutputPool) pbReqReply.OutputPool = ScriptMemPool_Create(PBREQREPLY_POOL_SIZE);
  return pbReqReply.OutputPool;
}

void pbReqReply_Send(const char* body, uint32_t length, uint32_t status) {
  // Pending is cleared before the reply goes out, so a continue event that comes later finds
  // nothing pending and gets -1.
  pbReqReply.Pending = pbReqReply_Pending::None;
  pbReqReply_Deps.reply(body, length, status);
}

bool pbReqReply_SliceOver(int64_t start) { return (TimeUtil_MonotonicNs() - start) / 1000000 >= pbReqReply_SliceMs; }

// With fewer than PBREQREPLY_MARGIN bytes left, the builders stop with a failure.
bool pbReqReply_LowOnRoom(const char* w) { return PBReqReply_Room(w) < PBREQREPLY_MARGIN; }

// Appends formatted text at w, cut to the room left; gives the characters written.
__attribute__((format(printf, 2, 3))) int pbReqReply_Put(char* w, const char* fmt, ...) {
  size_t room = PBReqReply_Room(w);
  if (room == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(w, room, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  // When the text was cut, room minus one is returned, so w stops on the NUL: room 5 with
  // "abcdefg" writes "abcd" and gives 4.
  return static_cast<size_t>(n) < room ? n : static_cast<int>(room - 1);
}

// A negative printer result counts as nothing written.
int pbReqReply_Printed(int n) { return n > 0 ? n : 0; }

// The StructID tag tells a parsed request apart from other memory.
bool pbReqReply_Valid(const ParsedGetRequest* r) { return r && r->StructID == PARSEDGETREQUEST_STRUCT_ID; }

// A count field turns the reply into one count object, and no instances are printed.
const SelectedField* pbReqReply_CountField(const ParsedGetRequest* r) {
  for (const SelectedField* f = r->Fields; f; f = f->Next)
    if (f->ValueKind == PB_VK_COUNT) return f;
  return nullptr;
}

const char* pbReqReply_ColumnName(const ParsedGetRequest* r, int id) {
  const ColumnDef* c = ParBank_FindColumnById(r->Columns, id);
  return c ? c->Name : "";
}

// Memory is the reference for columns kept in both places; the row serves the others, and any
// instance the type does not hold in memory.
const void* pbReqReply_Value(const ParsedGetRequest* r, PBValueGetter getter, int index, int id, const DBRowSet* set,
                             const DBRow* row) {
  const ColumnDef* col = ParBank_FindColumnById(r->Columns, id);
  const void* v = nullptr;
  int status = 0;
  // When the getter gives null, the value comes from the row if there is one.
  if (!row || (col && (col->Storage == PB_STORE_MEM || col->Storage == PB_STORE_BOTH))) v = getter(index, id, &status);
  if (!v && row) v = PBDBHandler_GetValue(set, row, id);
  return v;
}

char* PBReqReply_MakeRamOnlyReply(const ParsedGetRequest* request, const char* keyword, const int* indexes, int count,
                                  pbReqReply_RamProgress& p, PBValuePrinter printer, PBValueGetter getter, bool top,
                                  int* status);

// The selected fields of one instance, separated by ",\n" and ended by "\n"; false with the
// status set when the room runs out (2) or a nested list took too long (3). A field that prints
// nothing (a write-only column, a value the type does not show) takes no separator either, so
// the object stays valid JSON.
bool pbReqReply_Fields(const ParsedGetRequest* r, PBValuePrinter printer, PBValueGetter getter, int index,
                       const DBRowSet* set, const DBRow* row, char*& w, int* status) {
  bool printed = false;
  for (const SelectedField* f = r->Fields; f; f = f->Next) {
    char* before = w;
    // The separator goes before a field once something was printed; if the field then prints
    // nothing, w returns to before and the separator is undone.
    if (printed) w += pbReqReply_Put(w, ",\n");
    char* field = w;
    int id = f->ColumnId;
    int kind = f->ValueKind;
    const SubQuery* sub = f->Sub;
    // For a sub-request with conditions over points, integer arrays, or a composed value outside
    // the rows, the value is printed under the condition's column id instead of the field's.
    bool recordedPart = sub && pbReqReply_Valid(sub->Request) && sub->Request->Conditions &&
                        (kind == PB_VK_POINTS || kind == PB_VK_INTARRAY || (kind == PB_VK_COMPOSED && !row));
    if (kind == PB_VK_LANGSTR) {
      w += pbReqReply_Printed(printer(index, id, kind, nullptr, w, PBReqReply_Room(w)));
    } else if (recordedPart) {
      const void* v = pbReqReply_Value(r, getter, index, id, set, row);
      w += pbReqReply_Printed(printer(index, sub->Request->Conditions->ColumnId, kind, v, w, PBReqReply_Room(w)));
    } else if (sub && sub->Getter && sub->Printer && pbReqReply_Valid(sub->Request)) {
      // A list of child instances: filter them per parent in memory, in a save point of the
      // request pool, and write the list inside this object.
      if (GetCondition* parent = sub->Request->Conditions) parent->Value.Int = index;
      ScriptMemPool* pool = PBReqCommon_GetPool();
      ScriptMemPoolSave* save = ScriptMemPool_SavePoint(pool);
      int n = 0;
      int* found = save ? PBReqCommon_FilterInMemory(sub->Request, sub->Getter, &n) : nullptr;
      // The nested list writes straight at w with its own progress; only a top-level reply
      // allocates its text.
      pbReqReply_RamProgress nested{w, 0, 0};
      // Stays 2 when the save point or the filter failed and no nested list was built.
      int nestedStatus = 2;
      char* done = found ? PBReqReply_MakeRamOnlyReply(sub->Request, sub->Name, found, n, nested, sub->Printer,
                                                       sub->Getter, false, &nestedStatus)
                         : nullptr;
      // Restoring releases the filter result; the text already written at w lies in the output
      // pool and is not affected.
      if (save) ScriptMemPool_Restore(pool, save);
      if (!done) {
        *status = nestedStatus == 3 ? 3 : 2;
        return false;
      }
      w += nested.Length;
    } else {
      const void* v = pbReqReply_Value(r, getter, index, id, set, row);
      w += pbReqReply_Printed(printer(index, id, kind, v, w, PBReqReply_Room(w)));
    }
    if (w == field) {
      w = before;
      *w = '\0';
    } else {
      printed = true;
    }
    // Checked after every field, so the next field starts with at least PBREQREPLY_MARGIN bytes;
    // printers are also given the exact room.
    if (pbReqReply_LowOnRoom(w)) {
      *status = 2;
      return false;
    }
  }
  w += pbReqReply_Put(w, "\n");
  return true;
}

// One instance as a JSON object ("{\n" for the first, ",\n{\n" after it).
bool pbReqReply_Object(const ParsedGetRequest* r, PBValuePrinter printer, PBValueGetter getter, int index, bool first,
                       const DBRowSet* set, const DBRow* row, char*& w, int* status) {
  // With no fields, nothing is written for the instance and the call still succeeds.
  if (!r->Fields) return true;
  w += pbReqReply_Put(w, first ? "{\n" : ",\n{\n");
  if (!pbReqReply_Fields(r, printer, getter, index, set, row, w, status)) return false;
  w += pbReqReply_Put(w, "}");
  return true;
}

// Status: 0 pending (top level out of time), 1 done, 2 failed, 3 a nested list took too long.
char* PBReqReply_MakeRamOnlyReply(const ParsedGetRequest* request, const char* keyword, const int* indexes, int count,
                                  pbReqReply_RamProgress& p, PBValuePrinter printer, PBValueGetter getter, bool top,
                                  int* status) {
  *status = 2;
  // A count of 0 is allowed: the reply is then only the header and the closing brackets.
  if (!pbReqReply_Valid(request) || !keyword || !printer || !getter || count < 0 || (count > 0 && !indexes))
    return nullptr;
  int64_t start = TimeUtil_MonotonicNs();
  if (!p.Output) {
    // The text is written at the pool's cursor without allocating; it is allocated only once
    // complete, so nothing else may take pool memory between slices.
    p.Output = static_cast<char*>(ScriptMemPool_Cursor(pbReqReply_OutPool()));
    p.Length = 0;
    if (!p.Output) return nullptr;
  }
  char* w = p.Output + p.Length;
  if (pbReqReply_LowOnRoom(w)) return nullptr;
  *status = 0;
  bool counted = false;
  // Position 0 means nothing has been written yet; a resumed call skips the header.
  if (p.Position == 0) {
    w += pbReqReply_Put(w, top ? "{\n\"%s\":\n[\n" : "\"%s\":\n[\n", keyword);
    if (const SelectedField* cnt = pbReqReply_CountField(request)) {
      w += pbReqReply_Put(w, "{\"%s\" : \"%i\"}", pbReqReply_ColumnName(request, cnt->ColumnId), count);
      counted = true;
    }
  }
  while (!counted && p.Position < count) {
    bool ok = pbReqReply_Object(request, printer, getter, indexes[p.Position], p.Position == 0, nullptr, nullptr, w,
                                status);
    p.Length = static_cast<int>(w - p.Output);
    if (!ok) return nullptr;
    p.Position++;
    // Checked after each whole instance, so no instance is split across slices. With three
    // instances and time up after the first, Position is 1, and the next ContinueRamReply starts
    // with ",\n{\n" for indexes[1].
    if (pbReqReply_SliceOver(start)) {
      pbReqReply_Deps.pause();
      // A nested list cannot pause because its text sits inside the parent's object, so it fails
      // with 3 instead.
      if (!top) {
        TVLOG_ERROR("A subquery took to long!");
        *status = 3;
        return nullptr;
      }
      // Status stays 0; the motor resumes through PBReqReply_ContinueRamReply on this event.
      pbReqReply_Deps.post(pbReqReply.ContinueRamEvent);
      return nullptr;
    }
  }
  w += pbReqReply_Put(w, top ? "\n]\n}\n" : "\n]\n");
  p.Length = static_cast<int>(w - p.Output);
  if (top) {
    p.Length++;  // the NUL is part of a reply
    // Allocating exactly the written length must give back the address where the text starts; if
    // anything took pool memory in the meantime, the reply fails with 2.
    if (ScriptMemPool_Alloc(pbReqReply.OutputPool, static_cast<size_t>(p.Length)) != p.Output) {
      *status = 2;
      return nullptr;
    }
  }
  *status = 1;
  return p.Output;
}

// Works like PBReqReply_MakeRamOnlyReply over the rows of one SELECT, always at top level; status
// 0 means it resumes through PBReqReply_ContinueDbReply on ContinueOutputEvent.
char* PBReqReply_MakeDbReply(const ParsedGetRequest* request, const char* keyword, const DBRowSet* set,
                             pbReqReply_DbProgress& p, PBValuePrinter printer, PBValueGetter getter, int* status) {
  *status = 2;
  if (!pbReqReply_Valid(request) || !keyword || !keyword[0] || !set || !printer || !getter) return nullptr;
  if (!p.Output) {
    p.Output = static_cast<char*>(ScriptMemPool_Cursor(pbReqReply_OutPool()));
    p.Length = 0;
    if (!p.Output) return nullptr;
  }
  char* w = p.Output + p.Length;
  if (pbReqReply_LowOnRoom(w)) return nullptr;
  *status = 0;
  int64_t start = TimeUtil_MonotonicNs();
  bool counted = false;
  if (p.Position == 0) {
    w += pbReqReply_Put(w, "{\n\"%s\":\n[\n", keyword);
    // The row pointer is set only on the first slice; later slices resume from the saved p.Row.
    p.Row = set->FirstRow;
    if (const SelectedField* cnt = pbReqReply_CountField(request)) {
      w += pbReqReply_Put(w, "{\"%s\" : \"%i\"}", pbReqReply_ColumnName(request, cnt->ColumnId), set->RowCount);
      counted = true;
    }
  }
  // Stops after RowCount rows or at the end of the row list, whichever comes first.
  while (!counted && p.Position < set->RowCount && p.Row) {
    bool ok = pbReqReply_Object(request, printer, getter, p.Row->Index, p.Position == 0, set, p.Row, w, status);
    p.Length = static_cast<int>(w - p.Output);
    if (!ok) return nullptr;
    p.Row = p.Row->Next;
    p.Position++;
    if (pbReqReply_SliceOver(start)) {
      pbReqReply_Deps.pause();
      pbReqReply_Deps.post(pbReqReply.ContinueOutputEvent);
      return nullptr;
    }
  }
  w += pbReqReply_Put(w, "\n]\n}\n");
  // The +1 counts the NUL as part of the reply.
  p.Length = static_cast<int>(w - p.Output) + 1;
  if (ScriptMemPool_Alloc(pbReqReply.OutputPool, static_cast<size_t>(p.Length)) != p.Output) {
    *status = 2;
    return nullptr;
  }
  *status = 1;
  return p.Output;
}

// Mode 2: "a, b;\n" per instance, in one go. From the index array, or from the rows when a row
// set is given.
char* pbReqReply_MakeList(const ParsedGetRequest* request, const int* indexes, int count, const DBRowSet* set,
                          PBValuePrinter printer, PBValueGetter getter, int* length) {
  if (!pbReqReply_Valid(request) || !printer || !getter || (!set && count > 0 && !indexes)) return nullptr;
  auto* out = static_cast<char*>(ScriptMemPool_Cursor(pbReqReply_OutPool()));
  if (!out || pbReqReply_LowOnRoom(out)) return nullptr;
  char* w = out;
  const DBRow* row = set ? set->FirstRow : nullptr;
  int n = set ? set->RowCount : count;
  // There is no slicing here: the whole list is built in one call. With fields a and b and two
  // instances the text is "a1, b1;\na2, b2;\n" as the printer writes them.
  for (int i = 0; i < n && (!set || row); i++) {
    int index = set ? row->Index : indexes[i];
    for (const SelectedField* f = request->Fields; f; f = f->Next) {
      const void* v = pbReqReply_Value(request, getter, index, f->ColumnId, set, row);
      w += pbReqReply_Printed(printer(index, f->ColumnId, f->ValueKind, v, w, PBReqReply_Room(w)));
      w += pbReqReply_Put(w, f->Next ? ", " : ";\n");
      // When room runs short, null is returned before anything is allocated, so the cursor stays
      // where it was.
      if (pbReqReply_LowOnRoom(w)) return nullptr;
    }
    if (row) row = row->Next;
  }
  *w = '\0';
  *length = static_cast<int>(w - out) + 1;
  return ScriptMemPool_Alloc(pbReqReply.OutputPool, static_cast<size_t>(*length)) == out ? out : nullptr;
}

char* PBReqReply_MakeRamListReply(const ParsedGetRequest* request, const int* indexes, int count,
                                  PBValuePrinter printer, PBValueGetter getter, int* length) {
  return pbReqReply_MakeList(request, indexes, count, nullptr, printer, getter, length);
}

char* PBReqReply_MakeDbListReply(const ParsedGetRequest* request, const DBRowSet* set, PBValuePrinter printer,
                                 PBValueGetter getter, int* length) {
  return set ? pbReqReply_MakeList(request, nullptr, 0, set, printer, getter, length) : nullptr;
}

// False when the reply thread cannot be told (it was never started).
bool PBReqReply_StartDbReply(int mode, const char* keyword, const ColumnDef* columns, ParsedGetRequest* request,
                             int* indexes, int count, PBValuePrinter printer, PBValueGetter getter) {
  pbReqReply_State& s = pbReqReply;
  s.Mode = mode;
  snprintf(s.Keyword, sizeof s.Keyword, "%s", keyword);
  s.Columns = columns;
  s.Request = request;
  s.Indexes = indexes;
  s.Count = count;
  s.Printer = printer;
  s.Getter = getter;
  s.Pending = pbReqReply_Pending::Db;
  if (indexes && count == 0) {
    // The in-memory conditions matched nothing: without indexes the SELECT would take every row.
    s.Rows = &pbReqReply_NoRows;
    s.RowStatus = DBINTERF_OK;
    // Done is posted directly, so the motor goes on as if the thread had read no rows.
    pbReqReply_Deps.post(s.DBDoneEvent);
    return true;
  }
  s.Rows = nullptr;
  if (EventGroup_PostEvent(s.StartEvent) == 0) return true;
  // If the start cannot be posted, Pending is reset so no continuation waits for a result.
  s.Pending = pbReqReply_Pending::None;
  return false;
}

// The watchdog's stop action; the thread leaves its loop on the stop event.
int PBReqReply_StopCallback(void*) { return EventGroup_PostEvent(pbReqReply.StopEvent); }

void* PBReqReply_DBThreadFunc(void*) {
  pbReqReply_State& s = pbReqReply;
  TVLOG_INFO("Parameter bank reply thread ID: %d", static_cast<int>(syscall(SYS_gettid)));
  // Handed to the watchdog registration together with the stop callback, and posted when the
  // thread ends.
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Parameter bank reply will not be started...");
    return nullptr;
  }
  WatchDogEntry* wd = WatchDog_Register("pb_reply", pbReqReply_WatchdogSeconds, WATCHDOG_ACTION_EXIT,
                                        PBReqReply_StopCallback, nullptr, &stopped);
  if (!wd) {
    sem_destroy(&stopped);
    TVLOG_ERROR("Unable to register watchdog. Parameter bank reply will not be started...");
    return nullptr;
  }
  for (;;) {
    // The timed wait updates the watchdog at least every 10 seconds even with no request; a
    // negative result just loops.
    int ev = EventGroup_TimedWait(s.Group, pbReqReply_WaitSeconds, 0);
    WatchDog_Update(wd);
    if (ev < 0) continue;
    if (ev == s.StopEvent) break;
    if (ev != s.StartEvent) continue;
    // The previous request's rows go here, so the motor must be done with them before it posts the
    // next start.
    ScriptMemPool_Reset(s.ThreadPool);
    int status = 0;
    s.Rows = PBDBHandler_ReadReq(s.Connection, s.Keyword, s.Request, s.Indexes, s.Count, &status, s.ThreadPool);
    s.RowStatus = status;
    pbReqReply_Deps.post(s.DBDoneEvent);
  }
  sem_post(&stopped);
  WatchDog_UnRegister(&wd);
  return nullptr;
}

// Sends a finished database reply or the error that ended it; the result of the continuation.
int pbReqReply_AnswerDb(char* text, int length, int status) {
  if (text) {
    pbReqReply_Send(text, static_cast<uint32_t>(length), 200);
    return 0;
  }
  // Status 0 means a slice ran out of time and the continue event is posted; nothing is sent yet.
  if (status == 0) return 0;
  if (status == 3) {
    pbReqReply_Send(pbReqReply_TooLongBody, pbReqReply_TooLongLength, 400);
    return -2;
  }
  pbReqReply_Send(pbReqReply_ErrorBody, pbReqReply_ErrorLength, 400);
  return -1;
}

}  // namespace

// Pools come first, then the event group with start and stop events, then the thread; the motor's
// three events are stored for posting. Gives -1 on pool or event failure, otherwise
// Thread_Create's result.
int PBReqReply_Init(int dbDoneEvent, int priority, int connection, int continueOutputEvent, int continueRamEvent) {
  pbReqReply_State& s = pbReqReply;
  if (!pbReqReply_OutPool() || (!s.ThreadPool && !(s.ThreadPool = ScriptMemPool_Create(PBREQREPLY_POOL_SIZE))))
    return -1;
  s.Group = EventGroup_Create();
  if (s.Group < 0) return -1;
  s.StartEvent = EventGroup_AddEvent(s.Group, pbReqReply_StartPriority);
  s.StopEvent = EventGroup_AddEvent(s.Group, pbReqReply_StopPriority);
  if (s.StartEvent < 0 || s.StopEvent < 0) return -1;
  s.DBDoneEvent = dbDoneEvent;
  s.ContinueOutputEvent = continueOutputEvent;
  s.ContinueRamEvent = continueRamEvent;
  s.Connection = connection;
  int rc = Thread_Create(&s.Thread, priority, false, PBReqReply_DBThreadFunc, nullptr);
  s.ThreadStarted = rc == 0;
  return rc;
}

// The thread is stopped and joined before its events and pools go. Gives EventGroup_Destroy's
// result, one less when the join failed: destroy 0 with a failed join gives -1.
int PBReqReply_Shutdown() {
  pbReqReply_State& s = pbReqReply;
  int joined = 0;
  if (s.StopEvent >= 0) EventGroup_PostEvent(s.StopEvent);
  if (s.ThreadStarted) joined = pthread_join(s.Thread, nullptr);
  s.ThreadStarted = false;
  if (s.StartEvent >= 0) EventGroup_RemoveEvent(s.StartEvent);
  if (s.StopEvent >= 0) EventGroup_RemoveEvent(s.StopEvent);
  int rc = EventGroup_Destroy(s.Group);
  s.Group = s.StartEvent = s.StopEvent = -1;
  ScriptMemPool_Destroy(s.OutputPool);
  ScriptMemPool_Destroy(s.ThreadPool);
  s.OutputPool = s.ThreadPool = nullptr;
  s.Pending = pbReqReply_Pending::None;
  return joined ? rc - 1 : rc;
}

// Drops every reply text in the output pool, so the next reply writes from the pool's start.
void PBReqReply_ResetOutputPool() { ScriptMemPool_Reset(pbReqReply.OutputPool); }

// Mode 1 builds a JSON object and mode 2 a list. Gives 0 when the reply was sent or is still being
// built (sliced or waiting for the reply thread), -1 on failure, and -2 with the parbank error
// text set when a nested list took too long.
int PBReqReply_MakeReply(ParsedGetRequest* request, int mode, const char* keyword, const ColumnDef* columns,
                         PBValueGetter getter, PBValuePrinter printer) {
  pbReqReply_State& s = pbReqReply;
  s.OutputLength = 0;
  if (!request || (mode != 1 && mode != 2)) return -1;
  int* indexes = nullptr;
  int count = 0;
  int conditions = PBReqCommon_GetConditionStorage(request);
  // Condition storage 1 or 3 filters in memory into indexes; otherwise indexes stays null and
  // count 0.
  if (conditions == 1 || conditions == 3) indexes = PBReqCommon_FilterInMemory(request, getter, &count);
  int fields = PBReqCommon_GetFieldStorage(request);
  // With field storage 2 or 3 the reply needs rows and goes through the reply thread; 0 here only
  // means the read was started.
  if (fields == 2 || fields == 3) {
    return PBReqReply_StartDbReply(mode, keyword ? keyword : "", columns, request, indexes, count, printer, getter) ? 0
                                                                                                                    : -1;
  }
  // Without an in-memory index array there is nothing to print from.
  if (!indexes) return -1;
  char* text = nullptr;
  int status = 2;
  if (mode == 1) {
    // The whole request is stored so PBReqReply_ContinueRamReply can resume from s.Ram.
    s.Ram = {};
    snprintf(s.Keyword, sizeof s.Keyword, "%s", keyword ? keyword : "");
    s.Columns = columns;
    s.Request = request;
    s.Indexes = indexes;
    s.Count = count;
    s.Printer = printer;
    s.Getter = getter;
    s.Mode = mode;
    s.Pending = pbReqReply_Pending::Ram;
    text = keyword ? PBReqReply_MakeRamOnlyReply(request, keyword, indexes, count, s.Ram, printer, getter, true, &status)
                   : nullptr;
    s.OutputLength = s.Ram.Length;
  } else {
    text = PBReqReply_MakeRamListReply(request, indexes, count, printer, getter, &s.OutputLength);
  }
  if (text) {
    pbReqReply_Send(text, static_cast<uint32_t>(s.OutputLength), 200);
    return 0;
  }
  // Status 0 leaves Pending at Ram: the continue event is posted and the reply goes on later.
  if (mode == 1 && status == 0) return 0;
  s.Pending = pbReqReply_Pending::None;
  if (status == 3) {
    snprintf(ParBank_GetErrorText(), PARBANK_ERROR_TEXT_SIZE, "%s", pbReqReply_TooLongText);
    return -2;
  }
  return -1;
}

// Called on the DB done event; it starts a fresh reply from the thread's rows, and in mode 1 later
// slices go through PBReqReply_ContinueDbReply.
int PBReqReply_Continue() {
  pbReqReply_State& s = pbReqReply;
  if (s.Pending != pbReqReply_Pending::Db) return -1;
  char* text = nullptr;
  int status = 2;
  if (s.Mode == 1) {
    // The progress is reset because this is the first slice for a new row set.
    s.Db = {};
    text = PBReqReply_MakeDbReply(s.Request, s.Keyword, s.Rows, s.Db, s.Printer, s.Getter, &status);
    s.OutputLength = s.Db.Length;
  } else {
    text = PBReqReply_MakeDbListReply(s.Request, s.Rows, s.Printer, s.Getter, &s.OutputLength);
  }
  return pbReqReply_AnswerDb(text, s.OutputLength, status);
}

int PBReqReply_ContinueDbReply() {
  pbReqReply_State& s = pbReqReply;
  if (s.Pending != pbReqReply_Pending::Db || s.Mode != 1) return -1;
  int status = 2;
  char* text = PBReqReply_MakeDbReply(s.Request, s.Keyword, s.Rows, s.Db, s.Printer, s.Getter, &status);
  s.OutputLength = s.Db.Length;
  return pbReqReply_AnswerDb(text, s.OutputLength, status);
}

int PBReqReply_ContinueRamReply() {
  pbReqReply_State& s = pbReqReply;
  // Resumes a sliced memory reply; any failure sends the fixed error body with status 400.
  if (s.Pending != pbReqReply_Pending::Ram) return -1;
  int status = 2;
  char* text =
      PBReqReply_MakeRamOnlyReply(s.Request, s.Keyword, s.Indexes, s.Count, s.Ram, s.Printer, s.Getter, true, &status);
  s.OutputLength = s.Ram.Length;
  if (text) {
    pbReqReply_Send(text, static_cast<uint32_t>(s.OutputLength), 200);
    return 0;
  }
  if (status == 0) return 0;
  pbReqReply_Send(pbReqReply_ErrorBody, pbReqReply_ErrorLength, 400);
  return -1;
}

int PBReqReply_PrintValue(int kind, const void* value, char* out, size_t room) {
  if (!value || !out) return 0;
  switch (kind) {
    case PB_VK_DOUBLE: {
      double d = *static_cast<const double*>(value);
      // JSON has no NaN or infinities, so they are written as quoted strings.
      if (std::isnan(d)) return PBReqReply_Format(out, room, 0, "\"NaN\"");
      if (d > std::numeric_limits<double>::max()) return PBReqReply_Format(out, room, 0, "\"Infinity\"");
      if (d < -std::numeric_limits<double>::max()) return PBReqReply_Format(out, room, 0, "\"-Infinity\"");
      // %f prints six decimals: 1.5 becomes 1.500000.
      return PBReqReply_Format(out, room, 0, "%f", d);
    }
    case PB_VK_TEXT:
    case PB_VK_LANGSTR: {
      // Two quotes and the NUL must fit. The text gets room minus 2, so the closing quote and NUL
      // always fit: room 3 with empty text gives "" and returns 2.
      if (room < 3) return 0;
      out[0] = '"';
      int n = 1 + PBReqReply_PrintJsonText(static_cast<const char*>(value), out + 1, room - 2);
      out[n++] = '"';
      out[n] = '\0';
      return n;
    }
    case PB_VK_INT:
    case PB_VK_BOOL:
      return PBReqReply_Format(out, room, 0, "%d", *static_cast<const int32_t*>(value));
    default:
      // Kinds above LANGSTR print an empty quoted string, so the field stays valid JSON; other
      // kinds print nothing.
      return kind > PB_VK_LANGSTR ? PBReqReply_Format(out, room, 0, "\"\"") : 0;
  }
}

// Appends at offset n and returns the characters added, cut to the room; an n at or past room
// writes nothing and gives 0.
int PBReqReply_Format(char* out, size_t room, int n, const char* fmt, ...) {
  if (!out || n < 0 || static_cast<size_t>(n) >= room) return 0;
  size_t left = room - static_cast<size_t>(n);
  va_list ap;
  va_start(ap, fmt);
  int k = vsnprintf(out + n, left, fmt, ap);
  va_end(ap);
  if (k < 0) {
    out[n] = '\0';
    return 0;
  }
  return static_cast<size_t>(k) < left ? k : static_cast<int>(left - 1);
}

int PBReqReply_Escaped(char* out, size_t room, int n, const char* text) {
  if (!out || n < 0 || static_cast<size_t>(n) >= room) return 0;
  return PBReqReply_PrintJsonText(text, out + n, room - static_cast<size_t>(n));
}

int PBReqReply_Quoted(char* out, size_t room, int n, const char* text) {
  // Each step appends after the last, so a cut at any step still leaves a terminated string.
  int k = PBReqReply_Format(out, room, n, "\"");
  k += PBReqReply_Escaped(out, room, n + k, text);
  return k + PBReqReply_Format(out, room, n + k, "\"");
}

namespace {

// Or-ing 0x20 folds A-F onto a-f.
bool pbReqReply_IsHex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Length of the well-formed UTF-8 sequence at p (no overlong forms, no surrogates, at most
// U+10FFFF), or 0.
int pbReqReply_Utf8Length(const unsigned char* p) {
  unsigned c = p[0];
  // Lead bytes below 0xC2 give 0: continuation bytes and the overlong 0xC0 and 0xC1, since ASCII
  // is handled by the caller first.
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (!n || c > 0xF4) return 0;
  // A NUL is not a continuation byte, so a sequence cut short by the string's end fails without
  // reading past it.
  for (int i = 1; i < n; i++)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // E0 followed by a byte below A0 would be overlong; ED followed by one above 9F would encode a
  // surrogate.
  if (n == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F))) return 0;
  // F0 followed by a byte below 90 would be overlong; F4 followed by one above 8F would go past
  // U+10FFFF.
  if (n == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))) return 0;
  return n;
}

}  // namespace

int PBReqReply_PrintJsonText(const char* text, char* out, size_t room) {
  if (!out || room == 0) return 0;
  size_t n = 0;
  // Strictly less, so a byte is always left for the NUL.
  auto fits = [&](size_t k) { return n + k < room; };
  for (auto* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p;) {
    char piece[8];
    size_t k = 0;
    const unsigned char* from = p;
    unsigned c = *p;
    if (c == '\\') {
      unsigned e = p[1];
      if (e && strchr("\"\\/bfnrt", static_cast<int>(e))) {
        k = 2;  // an escape as a request wrote it
      } else if (e == 'u' && pbReqReply_IsHex(p[2]) && pbReqReply_IsHex(p[3]) && pbReqReply_IsHex(p[4]) &&
                 pbReqReply_IsHex(p[5])) {
        k = 6;
      } else {
        memcpy(piece, "\\\\", 2);
        k = 2;
        from = nullptr;
      }
      // A kept escape is skipped whole; a doubled lone backslash moves on one byte, so the next
      // character is read on its own.
      p += from ? k : 1;
    } else if (c == '"') {
      memcpy(piece, "\\\"", 2);
      k = 2;
      from = nullptr;
      p++;
    } else if (c < 0x20) {
      const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
      if (named) {
        memcpy(piece, named, 2);
        k = 2;
      } else {
        k = static_cast<size_t>(snprintf(piece, sizeof piece, "\\u%04x", c));
      }
      from = nullptr;
      p++;
    } else if (c < 0x80) {
      k = 1;
      p++;
    } else if (int u = pbReqReply_Utf8Length(p)) {
      k = static_cast<size_t>(u);
      p += u;
    } else {
      memcpy(piece, "\\ufffd", 6);  // a byte that is no UTF-8 becomes the replacement character
      k = 6;
      from = nullptr;
      p++;
    }
    if (!fits(k)) break;
    memcpy(out + n, from ? reinterpret_cast<const char*>(from) : piece, k);
    n += k;
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

// Bytes from out to the end of the output pool, measured from the pool's own address; exactly at
// the end gives 0, and no pool or a pointer outside the pool gives SIZE_MAX.
size_t PBReqReply_Room(const char* out) {
  const ScriptMemPool* pool = pbReqReply.OutputPool;
  const char* base = reinterpret_cast<const char*>(pool);
  if (!pool || !out || out < base) return SIZE_MAX;
  const char* end = base + ScriptMemPool_Size(pool);
  return out < end ? static_cast<size_t>(end - out) : (out == end ? 0 : SIZE_MAX);
}

// The same read the reply thread does, but on the caller's thread, into the caller's pool, over
// the connection set by PBReqReply_Init.
DBRowSet* PBReqReply_ReadDb(const char* table, const ParsedGetRequest* request, const int* indexes, int count,
                            int* status, ScriptMemPool* pool) {
  return PBDBHandler_ReadReq(pbReqReply.Connection, table, request, indexes, count, status, pool);
}

// The given deps are combined with the real ones through Deps_Merge.
void PBReqReply_SetDeps(const PBReqReplyDeps* deps) { pbReqReply_Deps = Deps_Merge(deps, pbReqReply_RealDeps); }
