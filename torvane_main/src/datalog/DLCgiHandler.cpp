/*
 * Serves data-log reads over a local socket. DLCgiHandler_Init opens the read connection and fills
 * a CgiInterf with callbacks, and DLCgiHandler_MotorThread then loops on
 * CgiInterf_HandleRequestOrReturn until DLCgiHandler_Stop or the watchdog clears dlCgi_Run. For
 * each request, the request callback parses the text into the single kept GetLogsRequest. The
 * reply producer CGI_GetResponseData is then called once per chunk and writes header, JSON framing
 * and rows into one buffer. The done callback frees that buffer and resets the per-answer flags,
 * so only one answer can be in flight at a time.
 */
#include "DLCgiHandler.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CgiInterfServer.h"
#include "DLCgiRequest.h"
#include "DBInterf.h"
#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"
#include "WatchDog.h"

namespace {

constexpr const char* dlCgi_SocketPath = "/tmp/DataLog_socket";
// The least space, in bytes, left for rows after the opening text and the closing reserve; with
// less, a chunk carries no rows and closes the answer.
constexpr unsigned dlCgi_MinRoom = 50;

// For each request kind, the text sent before anything else and the top-level JSON key; kind
// matches GetLogsRequest::kind as set by the parser.
struct dlCgi_Keyword {
  const char* word;
  int kind;
  const char* header;
  const char* jsonName;
};
// The file keyword is tried before its prefix.
const dlCgi_Keyword dlCgi_Keywords[] = {
    {"DATALOGFILE", 1,
     "Content-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; filename=\"datalog.log\"\r\n\r\n",
     "DATALOGFILE"},
    {"DATALOG", 0, "Content-Type: text/plain; charset=utf-8\r\n\r\n", "DATALOG"},
    {"datalog", 2, "", "DATALOG"},
};

std::atomic<bool> dlCgi_Run{false};
// Points at the update side's busy flag given to DLCgiHandler_Init; it is read here with acquire
// loads and never written.
char* dlCgi_Busy = nullptr;
int dlCgi_Connection = DBINTERF_DATALOG_READ;
unsigned dlCgi_Limit = DLCGI_RESPONSE_LIMIT;
int dlCgi_BusyWaitMs = 5000;
CgiInterf dlCgi_Server{};
std::string dlCgi_Path;
bool dlCgi_Valid = false;
// The one request kept across requests; every parse reuses it, and errors, done and destroy
// finalise it.
std::unique_ptr<GetLogsRequest> dlCgi_Req;
WatchDogEntry* dlCgi_WatchDog = nullptr;

// Per answer.
char* dlCgi_Buffer = nullptr;
// True until the first chunk of an answer has been produced; that chunk allocates the buffer and
// writes the header and opening brace.
bool dlCgi_First = true;
// A JSON array "id": [ has been written and not yet closed with ].
bool dlCgi_ArrayOpen = false;
// The open array has at least one row, so the next chunk must start with a comma.
bool dlCgi_ArrayHasRows = false;

void dlCgi_RequestHandler(uint8_t* text, uint32_t length) { DLCgiHandler_Request(text, length); }

void dlCgi_Reply(uint32_t capacity, uint8_t* more) { CGI_GetResponseData(capacity, more); }

void dlCgi_DoneCallback(CgiInterf*) { DLCgiHandler_Done(); }

int dlCgi_StopCallback(void*) { return DLCgiHandler_Stop(); }

void dlCgi_WaitForUpdates() {
  // Waits in 10 ms steps while the busy flag is set, for at most dlCgi_BusyWaitMs, which is 500
  // sleeps with the default 5000; the watchdog is fed after the first sleep and after each further
  // second.
  for (int waited = 0; dlCgi_Busy && __atomic_load_n(dlCgi_Busy, __ATOMIC_ACQUIRE) && waited < dlCgi_BusyWaitMs;
       waited += 10) {
    usleep(10000);
    if (dlCgi_WatchDog && waited % 1000 == 0) WatchDog_Update(dlCgi_WatchDog);
  }
}

}  // namespace

void DLCgiHandler_SetBusyWaitLimit(int ms) { dlCgi_BusyWaitMs = ms < 0 ? 0 : ms; }

// The limit stays as set across a start (50000 unless a caller chose less before it).
int DLCgiHandler_SetResponseLimit(unsigned limit) {
  if (dlCgi_Run.load() || limit < 100 || limit > DLCGI_RESPONSE_LIMIT) return -1;
  dlCgi_Limit = limit;
  return 0;
}

int DLCgiHandler_SetConnection(int connection) {
  if (dlCgi_Run.load()) return -1;
  dlCgi_Connection = connection;
  return 0;
}

const GetLogsRequest* DLCgiHandler_GetRequest() { return dlCgi_Req.get(); }

void DLCgiHandler_Request(const uint8_t* text, uint32_t length) {
  // DLCgiHandler_Done sets the flag back to false after each answer.
  dlCgi_Valid = length > 19 && DLCgiHandler_ParseRequest(reinterpret_cast<const char*>(text), length) == 1;
}

int DLCgiHandler_ParseRequest(const char* text, unsigned length) {
  if (!dlCgi_Req) dlCgi_Req = std::make_unique<GetLogsRequest>();
  // The kept request is finalised before DLCgiRequest_Parse initialises it again.
  DLDBHandler_FinalizeGetLogs(dlCgi_Req.get());
  return DLCgiRequest_Parse(text, length, dlCgi_Req.get());
}

void CGI_GetResponseData(uint32_t capacity, uint8_t* more) {
  // The chunk is reset to empty first, so every early return below sends nothing.
  dlCgi_Server.chunkLength = 0;
  dlCgi_Server.chunkData = reinterpret_cast<uint8_t*>(dlCgi_Buffer);
  uint8_t moreFlag = 0;
  GetLogsRequest* r = dlCgi_Req.get();
  if (!dlCgi_Valid || !dlCgi_Run.load() || !r) {
    *more = 0;
    return;
  }
  // A chunk uses at most dlCgi_Limit bytes and is last when the capacity cannot hold a full chunk
  // plus the reserve: with limit 50000 and reserve 10, capacity 50005 gives size 50000 and a last
  // chunk, while 60000 gives size 50000 and more may follow.
  unsigned size = capacity < dlCgi_Limit ? capacity : dlCgi_Limit;
  bool lastChunk = capacity < dlCgi_Limit + DLCGI_CLOSING_RESERVE;
  const dlCgi_Keyword* kw = &dlCgi_Keywords[0];
  // Takes the entry whose kind matches the request, falling back to the first entry.
  for (const auto& k : dlCgi_Keywords)
    if (k.kind == r->kind) kw = &k;
  if (dlCgi_First) {
    // Allocated once per answer, in the first chunk, and freed by DLCgiHandler_Done; at least one
    // byte is requested, so a zero capacity still gets a pointer.
    dlCgi_Buffer = static_cast<char*>(malloc(size ? size : 1));
    if (!dlCgi_Buffer) {
      TVLOG_ERROR("failed to allocate memory (%zu bytes) for the response buffer", static_cast<size_t>(size));
      *more = 0;
      return;
    }
    dlCgi_Server.chunkData = reinterpret_cast<uint8_t*>(dlCgi_Buffer);
  }
  size_t len = 0;
  bool fits = true;
  // Appends text only while everything so far has fit; text that would leave less than
  // DLCGI_CLOSING_RESERVE bytes is not counted and stops all later appends, keeping room for the
  // closing ], " } }" and the final NUL.
  auto put = [&](const char* fmt, auto... args) {
    if (!fits) return;
    int n = snprintf(dlCgi_Buffer + len, size > len ? size - len : 0, fmt, args...);
    if (n < 0 || len + static_cast<size_t>(n) + DLCGI_CLOSING_RESERVE > size) fits = false;
    else len += static_cast<size_t>(n);
  };
  if (dlCgi_First) {
    put("%s", kw->header);
    if (r->json) put("{ \"%s\": { ", kw->jsonName);
  } else if (r->json && (!dlCgi_ArrayOpen || dlCgi_ArrayHasRows)) {
    put("%s", ",");
  }
  dlCgi_First = false;
  if (r->json && !dlCgi_ArrayOpen && r->current_id >= 0 && r->current_id < r->id_count) {
    put("\"%u\": [", r->ids[r->current_id]);
    // The array counts as open only when its opening text fit.
    dlCgi_ArrayOpen = fits;
    dlCgi_ArrayHasRows = false;
  }
  if (!fits) {
    // Not even the opening text fits what the client can take: an empty answer.
    *more = 0;
    DLDBHandler_FinalizeGetLogs(r);
    return;
  }
  // For size 100 with 45 bytes written, room is 100 - 45 - 10 = 45, which is under dlCgi_MinRoom,
  // so the chunk takes no rows and closes the answer.
  long room = static_cast<long>(size) - static_cast<long>(len) - static_cast<long>(DLCGI_CLOSING_RESERVE);
  // Waits for the update side to finish before the database is read.
  dlCgi_WaitForUpdates();
  bool noRoom = room < static_cast<long>(dlCgi_MinRoom);
  if (noRoom) {
    lastChunk = true;
  } else {
    uint32_t rowsBefore = r->rows_emitted;
    int countBefore = r->id_count;
    int rc = DLDBHandler_GetLogs(DBInterf_GetDb(dlCgi_Connection), dlCgi_Buffer + len, static_cast<unsigned>(room), r);
    if (rc != 0) {
      DLDBHandler_FinalizeGetLogs(r);
      dlCgi_Server.chunkLength = 0;
      *more = 0;
      return;
    }
    // The reader's text ends at its NUL; a trailing comma after the last row is removed because
    // the array or object is closed next.
    size_t added = strlen(dlCgi_Buffer + len);
    if (added > 0 && dlCgi_Buffer[len + added - 1] == ',') dlCgi_Buffer[len + --added] = '\0';
    len += added;
    // An id count that shrank during the read, while a single position is answered, means the
    // current id left the list.
    bool dropped = r->id_count < countBefore && r->current_id >= 0;
    bool rendered = r->rows_emitted > rowsBefore;
    if (rendered) dlCgi_ArrayHasRows = true;
    // The same id goes on in the next chunk when this chunk rendered rows, the last row time has
    // not reached the range's end in the read's direction, and the row limit is not reached.
    bool idHasMore = rendered && (r->ascending ? r->last < r->to : r->from < r->last) &&
                     (r->max_num_rows < 0 || r->rows_emitted < static_cast<uint32_t>(r->max_num_rows));
    if (idHasMore) {
      moreFlag = 1;
      DLDBHandler_ContinueGetLogs(r);
    } else {
      if (r->json && dlCgi_ArrayOpen) {
        dlCgi_Buffer[len++] = ']';
        dlCgi_Buffer[len] = '\0';
        dlCgi_ArrayOpen = false;
      }
      // Per-id answers move to the next position and reset the row count, with more chunks while
      // positions remain; a table answer (current_id -1) ends once no rows remain.
      if (r->current_id >= 0) {
        // A dropped id's place is taken by the next one, which is answered from the same position.
        if (!dropped) r->current_id++;
        r->rows_emitted = 0;
        moreFlag = r->current_id < r->id_count ? 1 : 0;
      }
    }
  }
  // Closes any open array and the JSON object inside the reserve, finalises the read and forces
  // moreFlag to 0.
  if (lastChunk || moreFlag == 0) {
    if (r->json) {
      if (dlCgi_ArrayOpen) dlCgi_Buffer[len++] = ']';
      dlCgi_ArrayOpen = false;
      memcpy(dlCgi_Buffer + len, " } }", 5);
      len += 4;
    }
    moreFlag = 0;
    int rc = DLDBHandler_FinalizeGetLogs(r);
    if (rc != 0) TVLOG_ERROR("Got '%i' when calling DLDBHandler_FinalizeGetLogs()", rc);
    dlCgi_Buffer[len] = '\0';
    len += 1;  // the last chunk carries the terminating NUL
  }
  *more = moreFlag;
  dlCgi_Server.chunkLength = static_cast<int>(len);
}

// The length includes the final NUL on the last chunk; after DLCgiHandler_Done the returned buffer
// is null.
const char* DLCgiHandler_ChunkData(int* length) {
  if (length) *length = dlCgi_Server.chunkLength;
  return dlCgi_Buffer;
}

void DLCgiHandler_Done() {
  free(dlCgi_Buffer);
  dlCgi_Buffer = nullptr;
  dlCgi_Server.chunkData = nullptr;
  dlCgi_First = true;
  dlCgi_ArrayOpen = dlCgi_ArrayHasRows = false;
  dlCgi_Valid = false;
  if (dlCgi_Req) DLDBHandler_FinalizeGetLogs(dlCgi_Req.get());
}

// The read connection is opened only when DBInterf_GetDb has no handle for it; dlCgi_Run is set
// before the server is configured and cleared again on each later failure.
int DLCgiHandler_Init(char* busy) {
  if (!busy) {
    TVLOG_ERROR("argument is null");
    return -1;
  }
  dlCgi_Busy = busy;
  if (!DBInterf_GetDb(dlCgi_Connection) && DBInterf_Open(dlCgi_Connection) != 0) {
    TVLOG_ERROR("failed to open database");
    return -1;
  }
  if (!dlCgi_Req) dlCgi_Req = std::make_unique<GetLogsRequest>();
  DLDBHandler_InitGetLogs(dlCgi_Req.get(), 0, 0, 0);
  dlCgi_Run.store(true);
  dlCgi_Path = RootPath_Str(dlCgi_SocketPath);
  dlCgi_Server = {};
  // socketPath points into dlCgi_Path, which must stay unchanged while the server uses it.
  dlCgi_Server.socketPath = dlCgi_Path.c_str();
  // One zeroed byte beyond the capacity given to the server, so a full request still ends with a
  // NUL.
  dlCgi_Server.requestBuffer = static_cast<uint8_t*>(calloc(DLCGI_REQUEST_SIZE + 1, 1));
  if (!dlCgi_Server.requestBuffer) {
    TVLOG_ERROR("failed allocate request-buffer");
    dlCgi_Run.store(false);
    return -1;
  }
  dlCgi_Server.requestCapacity = DLCGI_REQUEST_SIZE;
  dlCgi_Server.acceptWait = {10, 0};
  dlCgi_Server.requestHandler = dlCgi_RequestHandler;
  dlCgi_Server.replyProducer = dlCgi_Reply;
  dlCgi_Server.doneHandler = dlCgi_DoneCallback;
  if (CgiInterf_Init(&dlCgi_Server) != 0) {
    TVLOG_ERROR("failed init server config");
    free(dlCgi_Server.requestBuffer);
    dlCgi_Server.requestBuffer = nullptr;
    dlCgi_Run.store(false);
    return -1;
  }
  return 0;
}

// Also the watchdog's stop callback; CgiInterf_Wake on the socket path lets the thread's loop see
// the cleared flag.
int DLCgiHandler_Stop() {
  dlCgi_Run.store(false);
  if (!dlCgi_Path.empty()) CgiInterf_Wake(dlCgi_Path.c_str());
  return 0;
}

// Only the database close decides the result.
int DLCgiHandler_Destroy() {
  dlCgi_Run.store(false);
  if (!dlCgi_Path.empty()) unlink(dlCgi_Path.c_str());
  if (dlCgi_Req) DLDBHandler_FinalizeGetLogs(dlCgi_Req.get());
  CgiInterf_Destroy(&dlCgi_Server);
  return DBInterf_Close(dlCgi_Connection) == 0 ? 0 : -1;
}

void* DLCgiHandler_MotorThread(void*) {
  TVLOG_INFO("DLCgiHandler thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Data log cgi handler will not be started...");
    return nullptr;
  }
  // The semaphore is handed to the watchdog with the stop callback and is posted only after the
  // server is destroyed when the loop ends.
  dlCgi_WatchDog = WatchDog_Register("data_log_cgi", 240, WATCHDOG_ACTION_EXIT, dlCgi_StopCallback, nullptr, &stopped);
  if (!dlCgi_WatchDog) {
    TVLOG_ERROR("Unable to register watchdog. Data log cgi handler will not be started...");
    sem_destroy(&stopped);
    return nullptr;
  }
  // Each call handles at most one request; a failing request finalises the kept read, and the
  // watchdog is fed on every pass.
  while (dlCgi_Run.load()) {
    int rc = CgiInterf_HandleRequestOrReturn(&dlCgi_Server);
    if (rc != 0) {
      TVLOG_ERROR("Got return value %d when handling request from client", rc);
      if (dlCgi_Req) DLDBHandler_FinalizeGetLogs(dlCgi_Req.get());
    }
    WatchDog_Update(dlCgi_WatchDog);
  }
  CgiInterf_Destroy(&dlCgi_Server);
  sem_post(&stopped);
  WatchDog_UnRegister(&dlCgi_WatchDog);
  return nullptr;
}
