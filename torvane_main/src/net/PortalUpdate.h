// The portal update thread: up to ten portal servers learn this unit's current address from an
// HTTP GET of "/update_ip.php?id=<unit number>" sent at each portal's interval.
//
// Threads and locks: the thread works on its own table of slots and never touches the PORTAL
// records. The application motor copies settings into the slots and results back into the records
// once per cycle (PortaUpdateThread_SyncRegs) with a try-lock of the portal mutex, so the cycle
// never waits for the thread; the thread takes the same mutex with a blocking lock and never holds
// it during an HTTP request. Only the application-motor thread touches the PORTAL records.
#pragma once

#include <cstdint>
#include <ctime>

struct WatchDogEntry;

constexpr uint32_t PORTAL_STRUCT_ID = 0x5052544C;
constexpr int PORTAL_CAPACITY = 10;
constexpr int PORTAL_NAME_SIZE = 33;     // at most 31 characters are kept
constexpr int PORTAL_SERVER_SIZE = 128;  // at most 127 characters

// Outcome of a portal's update attempts (its Status).
enum : int32_t {
  PORTAL_STATUS_NOT_TRIED = 0,
  PORTAL_STATUS_OFF = 1,        // Interval below 1
  PORTAL_STATUS_UPDATED = 2,    // 200 with an empty body
  PORTAL_STATUS_FAILED = 3,     // no answer, another status, or a body
  PORTAL_STATUS_REFUSED = 4,    // 403 with an empty body
  PORTAL_STATUS_NO_HANDLE = 5,  // no HTTP handle could be made
};

// A PORTAL row in memory. The resource type owns the records; the thread module reads them on the
// application-motor thread only.
struct PortalRecord {
  uint32_t StructID;
  int32_t Status;
  int32_t LastUpdateEpoch;
  int32_t LastTryEpoch;
  int32_t ErrorCounter;
  char Name[PORTAL_NAME_SIZE];
  char Server[PORTAL_SERVER_SIZE];
  int32_t Port;
  int32_t Interval;
  int32_t Type;
  int32_t Debug;
  int32_t AccessLevel;
  int32_t DeleteMark;
  // Set when the row is made: its slot starts afresh at the next synchronisation, whatever a row
  // deleted from the same slot in the same cycle left there.
  int32_t NewRow;
};

// The thread's copy of one portal, under the portal mutex.
struct PortalSlot {
  int32_t InUse;
  int32_t Status;
  int32_t LastUpdateEpoch;
  int32_t LastTryEpoch;
  int32_t ErrorCounter;
  char Server[PORTAL_SERVER_SIZE];
  int32_t Port;
  int32_t Interval;
  int32_t Debug;
  // Raised whenever the slot starts afresh: the result of a request made for an earlier row is
  // not written back into a later one.
  uint32_t Generation;
};

// The PORTAL records (index 1..PORTAL_CAPACITY) that the synchronisation reads; the resource type
// hands its slot table over as it registers.
void PortalUpdateThread_SetTable(PortalRecord* const* table);

int PortalUpdateThread_Init(int priority);  // 0, or 1 (no unit number, no memory)
int PortalUpdateThread_Run();               // 0 started; -1 running already or not initialised
int PortalUpdateThread_Stop(void* arg);     // also the thread's watchdog stop callback
int PortalUpdateThread_IsRunning();
void PortaUpdateThread_SyncRegs();          // application-motor thread, once per cycle

// One request: fills the HTTP status and the announced body length (-1 unknown). 0 when a
// response came, 1 on a transfer error, 2 when no HTTP handle could be made.
typedef int (*PortalFetch)(const char* url, long* httpStatus, long long* contentLength);

// Test seams: the clock, the pause between passes (whole seconds) and the request; a null member
// or record restores the real ones. TORVANE_PORTAL_PERIOD (1..30, read at Init) shortens the pause
// between passes for tests that cannot wait half a minute.
struct PortalUpdateDeps {
  time_t (*now)() = nullptr;
  void (*sleep)(unsigned seconds) = nullptr;
  PortalFetch fetch = nullptr;
};
void PortalUpdateThread_SetDeps(const PortalUpdateDeps* deps);
// One pass over the slots as the thread makes it; the entry (may be null) is kicked per slot.
void PortalUpdateThread_Pass(WatchDogEntry* entry);
// A copy of slot 1..PORTAL_CAPACITY; 0, or -1 for a bad index or before initialisation.
int PortalUpdateThread_GetSlot(int index, PortalSlot* out);
int PortalUpdateThread_GetUnitNumber();
