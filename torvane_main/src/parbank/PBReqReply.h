// Replies to read requests: JSON objects (mode 1) or flat value lists (mode 2), written into the
// reply output pool. Columns held in memory are printed on the application-motor thread in
// slices of about 10 ms; columns held only in the database are first selected by the reply
// thread "pb_reply", which wakes the application motor when the rows are there. One read request
// is answered at a time, so the reply state is one set of module variables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ParBank.h"

struct ParsedGetRequest;
struct DBRowSet;
struct ScriptMemPool;

constexpr size_t PBREQREPLY_POOL_SIZE = 2 * 1024 * 1024;
constexpr size_t PBREQREPLY_MARGIN = 2048;  // a reply stops when less room than this is left
constexpr int PBREQREPLY_KEYWORD_SIZE = 33;

// Creates both pools and the reply thread's event group and starts the thread; -1 when a pool or
// the group cannot be made, else the thread creation's result.
int PBReqReply_Init(int dbDoneEvent, int priority, int connection, int continueOutputEvent, int continueRamEvent);
// Stops and joins the thread, destroys its group and the pools.
int PBReqReply_Shutdown();
void PBReqReply_ResetOutputPool();

// Answers a read request: 0 sent or to be sent by a continuation, -1 no reply built, -2 a nested
// list took too long (the shared error text says so).
int PBReqReply_MakeReply(ParsedGetRequest* request, int mode, const char* keyword, const ColumnDef* columns,
                         PBValueGetter getter, PBValuePrinter printer);
// Handlers of the application motor's three reply events.
int PBReqReply_Continue();           // the reply thread's rows are ready
int PBReqReply_ContinueDbReply();    // next slice of a reply from the database
int PBReqReply_ContinueRamReply();   // next slice of a reply from memory

// One JSON value: "%d", "%f" (non-finite doubles as quoted words), quoted texts, "\"\"" for kinds
// from 5 on, within room bytes (NUL included). 0 and nothing written when the value or the output
// is missing.
int PBReqReply_PrintValue(int kind, const void* value, char* out, size_t room);
// The writing helpers of value printers. out is where the printer's text starts, room the bytes
// it was given there (NUL included), n what it wrote so far; each appends at out + n and gives the
// characters it added. A piece that does not fit is cut to fill the room (a text never inside an
// escape), so that the reply stops behind it; nothing is written outside the room.
__attribute__((format(printf, 4, 5))) int PBReqReply_Format(char* out, size_t room, int n, const char* fmt, ...);
// A text as a JSON string, its quotes included, through the JSON escaper below.
int PBReqReply_Quoted(char* out, size_t room, int n, const char* text);
// A text between JSON quotes without the quotes, through the JSON escaper below.
int PBReqReply_Escaped(char* out, size_t room, int n, const char* text);
// A text between JSON quotes, without the quotes: escapes already in request form are kept, and
// anything else JSON cannot hold raw (quotes, lone backslashes, control characters, broken UTF-8)
// is escaped, so the result is always valid. Never writes more than room bytes (NUL included) and
// never splits an escape; gives the length written.
int PBReqReply_PrintJsonText(const char* text, char* out, size_t room);
// Bytes a printer may write at out: up to the end of the output pool when out lies inside it,
// else SIZE_MAX (the caller's own buffer).
size_t PBReqReply_Room(const char* out);

// The SELECT of a read request on the reply connection, run on the calling thread with its pool.
DBRowSet* PBReqReply_ReadDb(const char* table, const ParsedGetRequest* request, const int* indexes, int count,
                            int* status, ScriptMemPool* pool);

// Seams for tests and benchmarks; a null member or record restores the real one. The post hook
// receives the application-motor events (real: the event groups); the reply hook receives every
// reply (real: the parameter-bank socket); the pause replaces the 1 ms sleep. The slices are
// timed with the time utilities' monotonic clock.
struct PBReqReplyDeps {
  int (*post)(int eventId) = nullptr;
  void (*reply)(const char* body, uint32_t length, uint32_t status) = nullptr;
  void (*pause)() = nullptr;
};
void PBReqReply_SetDeps(const PBReqReplyDeps* deps);
