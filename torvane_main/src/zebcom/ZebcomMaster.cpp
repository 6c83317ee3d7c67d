// The bus master: its thread runs the receive phase of every cycle (module frames in their
// segments, each acknowledged at once), the motor starts cycles on the application-motor thread.
//
// Locks: the thread-status and work-status locks each guard one integer and are never held
// across another call; the event lock guards every reading and setting of ZEB_ERROR. None of
// them is taken while another is held.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>

#include <semaphore.h>

#include "EventGroup.h"
#include "LIST.h"
#include "Log.h"
#include "Mutex.h"
#include "TextRing.h"
#include "TimeUtil.h"
#include "UART.h"
#include "WatchDog.h"
#include "Zebcom.h"

namespace {

// Event services for the ZEB_ERROR event, set through ZEBCOM_SetEventServices. While this is null,
// every event call in this file is skipped.
const ZebcomEventServices* zmEvents = nullptr;
pthread_mutex_t zmEventLock;  // made at first use
// Handle of the registered ZEB_ERROR event. Create stores it even when registration failed, and
// every user treats a value below 1 as not registered.
int zmErrorEventHandle = -1;
// The master whose thread is inside its loop. It is set only after the watchdog entry exists and
// cleared before cleanup starts, so ZEBCOM_Master_StopRunningThread never reaches a master that is
// being torn down.
ZEBCOM_Master* zmRunning = nullptr;
pthread_mutex_t zmRunningLock = PTHREAD_MUTEX_INITIALIZER;
// cycle-start step, thread loop step, receive count, receive step, frame-check step
int zmTrace[5] = {};
// Count used to log only every 30th error event after the first one.
int zmErrorCount = 0;
int zmFirstErrorLogged = 0;

// Every public entry checks this tag. Destroy clears StructID before freeing, so a master that has
// been torn down no longer carries the tag.
bool zm_Valid(const ZEBCOM_Master* m) { return m && m->StructID == ZEBCOM_MASTER_STRUCTID; }

// Monotonic stamps for the sync, the received frame and the sent ack. Only their differences are
// used, for segment windows and receive timeouts, so clock steps cannot move them.
timespec zm_Mono() {
  timespec t{};
  TimeUtil_ReadClock(CLOCK_MONOTONIC, &t);
  return t;
}

// Wall-clock seconds, used only for the Timestamp fields that GetStatus reports.
int32_t zm_WallSeconds() {
  timespec t{};
  TimeUtil_ReadClock(CLOCK_REALTIME, &t);
  return static_cast<int32_t>(t.tv_sec);
}

// Frees every pooled receive buffer. Only ZEBCOM_Master_SetSyncNoOfSegments asks for a log line
// per buffer. Buffers held by telegram instances are not in the list and are not touched.
void zm_FreeBufferList(ZEBCOM_Master* m, bool log) {
  while (LIST_Length(m->ABufferList) > 0) {
    void* b = LIST_RemoveFirst(m->ABufferList);
    if (log) TVLOG_ERROR("Delete buffer ABuff in setNoSeg\n");
    free(b);
  }
}

// A device's back link is cleared only when it still points at this instance, so a device that has
// moved on to another instance keeps that one.
void zm_DestroyInstances(LIST* list) {
  while (LIST_Length(list) > 0) {
    auto* inst = static_cast<ZEBCOM_TelegramInst*>(LIST_RemoveFirst(list));
    if (inst && inst->Device && inst->Device->Telegram == inst) {
      inst->Device->Telegram = nullptr;
      inst->Device = nullptr;
    }
    ZEBCOM_TelegramInst_Destroy(&inst);
  }
}

// The hex text needs 3 bytes per input byte, so BufferDecToHex refuses unless capacity + 1 >= 3 *
// n. For the sync frame (n = 29 + 2) with capacity 1020 that is 93 chars. Nothing is written when
// the refusal happens.
void zm_Trace(ZEBCOM_Master* m, const char* fmt, const uint8_t* bytes, int n, int capacity) {
  if (!m->Trace || !bytes || n < 1) return;
  char hex[1024];
  if (ZEBCOM_Master_BufferDecToHex(bytes, n, hex, capacity) < 1) return;
  char line[1100];
  int len = snprintf(line, sizeof line, fmt, hex);
  // A line that snprintf would cut (len of 1100 or more) is dropped whole, not stored cut.
  if (len > 0 && len < static_cast<int>(sizeof line)) TextRing_Append(m->Trace, line, len);
}

void zm_TraceTime(ZEBCOM_Master* m, const timespec& t) {
  if (!m->Trace) return;
  char line[64];
  // Seconds and microseconds: tv_nsec / 1000 drops the last three digits.
  int len = snprintf(line, sizeof line, "Timestamp [%ld:%ld]\n", static_cast<long>(t.tv_sec), t.tv_nsec / 1000);
  if (len > 0) TextRing_Append(m->Trace, line, len);
}

// The frame trace, for every frame read.
void SetTransmissionMessage(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst, const uint8_t* buffer, int counted) {
  if (!zm_Valid(m) || !buffer) {
    if (zm_Valid(m) && m->DebugLevel > 0)
      TVLOG_DEBUG("Bad parameter error in SetTransmissionMessage(static in ZEBCOM_Master)[%d %d]\n", m != nullptr,
                  buffer != nullptr);
    return;
  }
  // TraceBits selects the sections. 0x10: the sync. 0x200: timestamps after each section. 0x08 or
  // 0x02: the received buffer, depending on counted. 0x01 or 0x04: the ack section, where 0x100 is
  // the ack actually chosen, 0x80 is the default ack and 0x40 is the telegram ack buffer.
  int bits = m->TraceBits;
  // The thread sets SyncTracePending at the start of each receive phase, so the sync is traced
  // once per cycle, together with the first frame read.
  if (m->SyncTracePending) {
    if (bits & 0x10) {
      zm_Trace(m, "Sync [%s]\n", m->Sync, ZEBCOM_SYNC_SIZE, 1020);
      if (bits & 0x200) zm_TraceTime(m, m->SyncSent);
    }
    m->SyncTracePending = 0;
  }
  // counted is what ZEBCOM_Master_SetStats returned: 1 when it recorded the frame, 0 when it
  // refused its arguments.
  if ((counted == 1 && (bits & 0x08)) || (counted != 1 && (bits & 0x02))) {
    // The cap keeps the hex within capacity: 340 bytes give 3 * 340 = 1020 chars, and 1020 + 1 >=
    // 1020.
    int n = m->ReceivedCount > 340 ? 340 : m->ReceivedCount;
    zm_Trace(m, "Buffer [%s]\n", buffer, n, 1020);
    if (bits & 0x200) zm_TraceTime(m, m->FrameReceived);
  }
  if ((counted == 1 && (bits & 0x01)) || (counted != 1 && (bits & 0x04))) {
    if (bits & 0x100) {
      // AckFlags bit 2 is set by SendAck when it chose the telegram's own ack. The 85-byte cap
      // matches capacity 255, since 3 * 85 = 255 <= 256.
      if (inst && inst->AckBuffer && inst->Telegram && (inst->AckFlags & 2)) {
        int n = static_cast<int>(inst->Telegram->AckFrameLength);
        if (n <= 85) zm_Trace(m, "Sent Telegram ack [%s]\n", inst->AckBuffer, n, 255);
      } else if (inst && (inst->AckFlags & 1)) {
        zm_Trace(m, "Sent default TI ack [%s]\n", inst->DefaultAck, ZEBCOM_ACK_SIZE, 1020);
      } else {
        // No instance, or no ack chosen for it: the master's ack template is shown instead.
        zm_Trace(m, "Sent default ack [%s]\n", m->AckTemplate, ZEBCOM_ACK_SIZE, 1020);
      }
    }
    if (bits & 0x80) {
      if (inst) zm_Trace(m, "Default TI ack [%s]\n", inst->DefaultAck, ZEBCOM_ACK_SIZE, 1020);
      else zm_Trace(m, "Default ack [%s]\n", m->AckTemplate, ZEBCOM_ACK_SIZE, 1020);
    }
    if ((bits & 0x40) && inst && inst->AckBuffer && inst->Telegram) {
      int n = static_cast<int>(inst->Telegram->AckFrameLength);
      if (n <= 340) zm_Trace(m, "QBuff-Ack [%s]\n", inst->AckBuffer, n, 1020);
    }
    if (bits & 0x200) zm_TraceTime(m, m->AckSent);
  }
}

}  // namespace

// Only the pointer is kept, so the services table must stay alive for as long as any master uses
// events.
void ZEBCOM_SetEventServices(const ZebcomEventServices* services) { zmEvents = services; }

int ZEBCOM_Master_IsValid(const void* master) { return zm_Valid(static_cast<const ZEBCOM_Master*>(master)); }

// Gives the live trace array, not a copy. Readers see the steps that the threads are writing.
const int* ZEBCOM_Master_GetTrace() { return zmTrace; }

// ---- creation -----------------------------------------------------------------------------------

int ZEBCOM_Master_SetDefaultSycnc(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  // The seed comes from wall time, so cycle ids differ between starts. rand() % 512 + 1 gives
  // 1..512, never 0.
  srand(static_cast<unsigned>(time(nullptr)));
  m->CycleId = static_cast<uint16_t>(rand() % 512 + 1);
  // Broadcast serial, sync type, segment 0 and 21 data bytes. Those bytes are the cycle id (8-9),
  // the segment length (10-11), the segment count (12) and a 16-byte segment map (13-28). The CRC
  // follows in bytes 29-30.
  ZEBCOM_Frame_PutHeader(m->Sync, 0xFFFFFFFFu, ZEBCOM_SYNC_TYPEID, 0, 21);
  m->Sync[8] = static_cast<uint8_t>(m->CycleId);
  m->Sync[9] = static_cast<uint8_t>(m->CycleId >> 8);
  // Segment length and count start at 0. SetSyncSegLength, SetSyncNoOfSegments or
  // SetSyncSegSettings fill them; MakeSync does not.
  m->Sync[10] = m->Sync[11] = m->Sync[12] = 0;
  // All-ones means no segment is held, because MakeSync builds the map inverted.
  memset(m->Sync + 13, 0xFF, 16);
  ZEBCOM_Frame_PutCrc(m->Sync, 29);
  return 1;
}

int ZEBCOM_Master_SetDefaultAck(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  // The ack template is a bare header with data length 0. No CRC is placed here.
  memset(m->AckTemplate, 0, sizeof m->AckTemplate);
  ZEBCOM_Frame_PutHeader(m->AckTemplate, 0, ZEBCOM_ACK_TYPEID, 0, 0);
  return 1;
}

// status must be 0 or more and becomes the initial ThreadStatus.
ZEBCOM_Master* ZEBCOM_Master_Create(int status) {
  if (status < 0) {
    TVLOG_ERROR("Bad parameters");
    return nullptr;
  }
  // calloc leaves every pointer null and every count zero. Destroy relies on this when it cleans
  // up a half-built master.
  auto* m = static_cast<ZEBCOM_Master*>(calloc(1, sizeof(ZEBCOM_Master)));
  if (!m) return nullptr;
  m->StructID = ZEBCOM_MASTER_STRUCTID;
  m->SyncLength = ZEBCOM_SYNC_SIZE;
  m->AckTemplateLength = ZEBCOM_ACK_SIZE;
  m->OnOff = 1;
  m->LineChanged = 1;
  // -1 marks an event or group not made. Destroy removes only ids that are 0 or more.
  m->EventGroup = m->KillEvent = m->StartReceiveEvent = -1;
  ZEBCOM_Master_SetDefaultSycnc(m);
  ZEBCOM_Master_SetDefaultAck(m);
  const char* failure = nullptr;
  // The chain stops at the first list that fails, so the later lists stay null.
  if (!(m->ABufferList = LIST_Create())) failure = "Failed to allocate BufferList";
  else if (!(m->UsedList = LIST_Create())) failure = "Failed to allocate UsedTelegramList";
  else if (!(m->IdleList = LIST_Create())) failure = "Failed to allocate IdleTelegramList";
  else if (!(m->NewList = LIST_Create())) failure = "Failed to allocate NewTelegramList";
  if (failure) {
    TVLOG_ERROR("%s", failure);
    ZEBCOM_Master_Destroy(&m);
    return nullptr;
  }
  Mutex_InitQuiet(&m->ThreadStatusLock, 1);
  Mutex_InitQuiet(&m->WorkStatusLock, 1);
  m->ThreadStatus = status;
  m->EventGroup = EventGroup_Create();
  // Each event is added only when the step before it succeeded. A failure anywhere leaves
  // StartReceiveEvent at -1, so one check below catches all of them.
  if (m->EventGroup >= 0) m->KillEvent = EventGroup_AddEvent(m->EventGroup, 101);
  if (m->KillEvent >= 0) m->StartReceiveEvent = EventGroup_AddEvent(m->EventGroup, 102);
  if (m->StartReceiveEvent < 0) {
    ZEBCOM_Master_Destroy(&m);
    return nullptr;
  }
  ZEBCOM_Master_ResetMasterStatistics(m);
  m->State = 0;
  Mutex_InitNormalPrioInheritMutex(&zmEventLock);
  // Registration returning less than 1 is only logged. The handle is still stored, and the event
  // functions skip any handle below 1.
  int handle = zmEvents && zmEvents->Event_Register ? zmEvents->Event_Register("ZEB_ERROR", 0, 0x8000000, "ZEB_ERROR")
                                                    : -1;
  if (handle < 1) TVLOG_ERROR("failed to register event '%s'", "ZEB_ERROR");
  {
    MutexGuard g(&zmEventLock);
    zmErrorEventHandle = handle;
  }
  return m;
}

// Tears down the telegram lists, the current and pooled receive buffers, the trace ring, the locks
// and the events, then frees the master. The caller's pointer is set to null.
int ZEBCOM_Master_Destroy(ZEBCOM_Master** holder) {
  if (!holder || !zm_Valid(*holder)) return 0;
  ZEBCOM_Master* m = *holder;
  // The port is only forgotten here. The channel is closed by the thread when it leaves its loop.
  m->Port = nullptr;
  free(m->Segments);
  m->Segments = nullptr;
  // A list that was never made (null) is skipped. Instances are destroyed before the list that
  // held them.
  for (LIST* l : {m->UsedList, m->NewList, m->IdleList}) {
    if (!l) continue;
    zm_DestroyInstances(l);
    LIST_Destroy(l);
  }
  free(m->CurrentBuffer);
  if (m->ABufferList) {
    zm_FreeBufferList(m, false);
    LIST_Destroy(m->ABufferList);
  }
  if (!ZEBCOM_Master_DestroyVerboseObject(m)) TVLOG_ERROR("Failed to destroy verboseObject error in ZEBCOM_Master_Destroy\n");
  if (m->UsedList) {  // the locks exist once the lists did
    pthread_mutex_destroy(&m->ThreadStatusLock);
    pthread_mutex_destroy(&m->WorkStatusLock);
  }
  // Events are removed from the group before the group itself is destroyed.
  if (m->KillEvent >= 0) EventGroup_RemoveEvent(m->KillEvent);
  if (m->StartReceiveEvent >= 0) EventGroup_RemoveEvent(m->StartReceiveEvent);
  if (m->EventGroup >= 0) EventGroup_Destroy(m->EventGroup);
  m->StructID = 0;
  free(m);
  *holder = nullptr;
  return 1;
}

// ---- small setters ------------------------------------------------------------------------------

int ZEBCOM_Master_SetComUnit(ZEBCOM_Master* m, UART* port) {
  if (!zm_Valid(m) || !UART_IsValid(port)) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_SetComUnit");
    return 0;
  }
  m->Port = port;
  return 1;
}

// Pointers to event ids owned by the caller. They are read each time an event is posted, so the
// current id is used.
int ZEBCOM_Master_SetComEvent(ZEBCOM_Master* m, int* ready, int* error) {
  if (!zm_Valid(m) || !ready || !error) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_SetComEvent");
    return 0;
  }
  m->ReadyEvent = ready;
  m->ErrorEvent = error;
  return 1;
}

int ZEBCOM_Master_SetOnOff(ZEBCOM_Master* m, int value) {
  // Only 0 and 1 are accepted.
  if (!zm_Valid(m) || (value != 0 && value != 1)) return 0;
  m->OnOff = value;
  return 1;
}

// Status values used here: 0 inactive (set when the thread ends), 1 running, 2 or 3 the thread
// runs receive phases, 4 asks the thread to stop after a phase (it moves to 5). Negative values
// are refused.
int ZEBCOM_Master_SetThreadStatus(ZEBCOM_Master* m, int status) {
  if (!zm_Valid(m) || status < 0) return 0;
  MutexGuard g(&m->ThreadStatusLock);
  m->ThreadStatus = status;
  return 1;
}

int ZEBCOM_Master_GetThreadStatus(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  MutexGuard g(&m->ThreadStatusLock);
  return m->ThreadStatus;
}

// Only 0 or 1 are accepted. Failure gives -1 here, unlike the other setters, which give 0.
int ZEBCOM_Master_SetWorkStatus(ZEBCOM_Master* m, int status) {
  if (!zm_Valid(m) || (status != 0 && status != 1)) return -1;
  MutexGuard g(&m->WorkStatusLock);
  m->WorkStatus = status;
  return 1;
}

int ZEBCOM_Master_GetWorkStatus(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return -1;
  MutexGuard g(&m->WorkStatusLock);
  return m->WorkStatus;
}

// The thread itself writes 1 while waiting in its loop, 6 during a receive phase and 10 after it
// has left. Values 2 and 8 are overwritten at once.
int ZEBCOM_Master_SetState(ZEBCOM_Master* m, int state) {
  if (!zm_Valid(m)) return 0;
  m->State = state;
  return 1;
}

// ---- events -------------------------------------------------------------------------------------

int ZEBCOM_Master_TriggerReadyEvent(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  {
    Mutex_InitNormalPrioInheritMutex(&zmEventLock);
    MutexGuard g(&zmEventLock);
    // ZEB_ERROR is switched off only while it is active. A ready event therefore ends an error
    // state raised earlier.
    if (zmEvents && zmErrorEventHandle > 0 && zmEvents->Event_IsActive(zmErrorEventHandle) == 1)
      zmEvents->Event_SetInactive(zmErrorEventHandle);
  }
  if (m->ReadyEvent) EventGroup_PostEvent(*m->ReadyEvent);
  return 1;
}

int ZEBCOM_Master_TriggerErrorEvent(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  // Logging: the first call logs. After that a log is written when the count has passed 29, then
  // the count restarts. Trace: call 1 sets the count to 1; calls 2-30 bring it to 30; call 31 logs
  // and resets it, and so on. So calls 31, 61 and so forth log.
  if (!zmFirstErrorLogged) {
    zmFirstErrorLogged = 1;
    TVLOG_ERROR("First ZeB-Com error event triggered. This event will be qued in %d ms", 300);
  } else if (zmErrorCount > 29) {
    TVLOG_ERROR("ZeB-Com error event triggered. Every %d:th event is logged. This event will be qued in %d ms.", 30,
                300);
    zmErrorCount = 0;
  }
  zmErrorCount++;
  {
    Mutex_InitNormalPrioInheritMutex(&zmEventLock);
    MutexGuard g(&zmEventLock);
    // Raised only when it is not already active, so repeated errors do not re-set it.
    if (zmEvents && zmErrorEventHandle > 0 && zmEvents->Event_IsActive(zmErrorEventHandle) != 1)
      zmEvents->Event_SetActive(zmErrorEventHandle);
  }
  // The error reaches the application motor 300 ms later. The motor is the caller: it must not
  // sleep those 300 ms, so that it serves requests meanwhile; the group holds the post until then.
  if (m->ErrorEvent) EventGroup_PostEventAfter(*m->ErrorEvent, 300);
  return 1;
}

int ZEBCOM_Master_IsErrorEventActive() {
  Mutex_InitNormalPrioInheritMutex(&zmEventLock);
  MutexGuard g(&zmEventLock);
  // Gives 0 when no services were set or the event never registered.
  if (!zmEvents || zmErrorEventHandle < 1) return 0;
  return zmEvents->Event_IsActive(zmErrorEventHandle) == 1 ? 1 : 0;
}

// Takes a void pointer so the watchdog can call it. It only posts KillEvent; the thread's loop
// breaks on it and cleans up itself.
int ZEBCOM_MasterStop(void* master) {
  auto* m = static_cast<ZEBCOM_Master*>(master);
  if (!zm_Valid(m)) {
    TVLOG_ERROR("Argument not an ZeB-com master struct, unable to stop ZeB-com thread");
    return -1;
  }
  EventGroup_PostEvent(m->KillEvent);
  return 0;
}

int ZEBCOM_Master_StopRunningThread() {
  ZEBCOM_Master* m;
  {
    // The running master is read under its lock, but stopped after the lock is released, so no
    // lock is held while calling into the event group.
    MutexGuard g(&zmRunningLock);
    m = zmRunning;
  }
  return m ? ZEBCOM_MasterStop(m) : 0;
}

int ZEBCOM_Master_KillThread(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  int s = ZEBCOM_Master_GetThreadStatus(m);
  // Only a running (1) or receiving (2) thread is moved to 3. Any other status is logged and gives
  // 0. No kill event is posted here.
  if (s == 1 || s == 2) {
    if (!ZEBCOM_Master_SetThreadStatus(m, 3)) TVLOG_ERROR("Failed to set stopflag to master");
    return 1;
  }
  TVLOG_ERROR("Motor already stopped or not started");
  return 0;
}

// ---- cycle start (application-motor thread) -----------------------------------------------------

int ZEBCOM_Master_CompileAllStatic(ZEBCOM_Master* m, LIST* list, Environment* env, int debugLevel) {
  // Prepares each instance of one list for the next cycle. Timing flags are reset and every
  // instance gives its receive buffer back to the pool. Instances with a device then interpret
  // their acknowledge and are set to state 1 with no error.
  if (!zm_Valid(m) || !list) return 0;
  int n = LIST_Length(list);
  // An empty list counts as failure. CompileAll logs it only when DebugLevel is above 0.
  if (n < 1) {
    if (debugLevel >= 1) TVLOG_ERROR("Empty list in ZEBCOM_Master_CompileAllStatic\n");
    return 0;
  }
  // The count is taken before walking with the list cursor, so the list must not change during the
  // loop.
  LIST_First(list);
  for (int i = 0; i < n; i++, LIST_Next(list)) {
    auto* inst = static_cast<ZEBCOM_TelegramInst*>(LIST_CItem(list));
    if (!inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID) continue;
    inst->InTime = 0;
    inst->SkipOnce = 0;
    inst->AckSent = 0;
    ZEBCOM_Master_ReturnABuffer(m, inst);
    if (inst->Device) {
      int r = ZEBCOM_Telegram_InterpretAcknowledge(inst, env);
      // Per-instance results are logged only when debugLevel is exactly 1. A failed interpretation
      // still gives state 1 and error 0.
      if (debugLevel == 1) {
        if (r != 1) TVLOG_ERROR("Failed to interpret a telegram in ZEBCOM_Master_CompileAll\n");
        else TVLOG_DEBUG("Interpret SUCCESS\n");
      }
      inst->State = 1;
      inst->Error = 0;
    }
  }
  return 1;
}

// Returns 1 for any valid master. Failures for either list are only logged.
int ZEBCOM_Master_CompileAll(ZEBCOM_Master* m, Environment* env) {
  if (!zm_Valid(m)) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_CompileAll");
    return 0;
  }
  if (ZEBCOM_Master_CompileAllStatic(m, m->UsedList, env, m->DebugLevel) < 1 && m->DebugLevel > 0)
    TVLOG_ERROR("Failed to compile telegrams in used-list error in ZEBCOM_Master_CompileAll\n");
  if (ZEBCOM_Master_CompileAllStatic(m, m->NewList, env, m->DebugLevel) < 1 && m->DebugLevel > 0)
    TVLOG_ERROR("Failed to compile telegrams in new-list error in ZEBCOM_Master_CompileAll\n");
  return 1;
}

int ZEBCOM_Master_MakeSync(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  // Uses the same clamp as PrepareReceieive, so the loop never passes the end of the Segments
  // array allocated there.
  if (m->NoOfSegments > ZEBCOM_MAX_SEGMENTS) m->NoOfSegments = ZEBCOM_MAX_SEGMENTS;
  m->Sync[8] = static_cast<uint8_t>(m->CycleId);
  m->Sync[9] = static_cast<uint8_t>(m->CycleId >> 8);
  uint8_t* map = m->Sync + 13;
  memset(map, 0, 16);
  // Bit k % 8 of map byte k / 8 marks segment k as held. The map is then inverted, so a held
  // segment is sent as 0. Example: segments 0 and 9 held give map bytes 0x01 and 0x02, sent as
  // 0xFE and 0xFD; every other byte stays 0xFF.
  for (int k = 0; k < m->NoOfSegments && m->Segments; k++)
    if (m->Segments[k].Held) map[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  for (int i = 0; i < 16; i++) map[i] = static_cast<uint8_t>(~map[i]);
  // The CRC is recomputed because the cycle id and the map may have changed.
  ZEBCOM_Frame_PutCrc(m->Sync, 29);
  return 1;
}

int ZEBCOM_Master_PrepareSync(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_PrepareSync");
    return 0;
  }
  // zmTrace[0] is set to 2 while the sync is prepared and to 3 when it is sent.
  zmTrace[0] = 2;
  // LineChanged is 1 from Create and is set again by each line setter. Only a failed
  // UART_SetTransferMode clears it.
  if (m->LineChanged) {
    // An IdleBits of 0 falls back to ZEBCOM_IDLE_BITS. PrepareReceieive sets that value before the
    // first cycle anyway.
    int r = UART_SetTransferMode(m->Port, m->Baudrate, m->Bits, m->Parity, m->Stopbits, m->IdleBits ? m->IdleBits : ZEBCOM_IDLE_BITS, 0);
    if (r == 0) {
      m->LineChanged = 0;
      if (m->DebugLevel > 0) TVLOG_ERROR("Failed to change UART-settings error in ZEBCOM_Master_PrepareSync [%d]", r);
      return 0;
    }
  }
  if (!ZEBCOM_Master_MakeSync(m)) {
    TVLOG_ERROR("Failed to make sync error in ZEBCOM_Master_PrepareSync");
    return 0;
  }
  return 1;
}

int ZEBCOM_Master_SendSync(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_SendSync");
    return 0;
  }
  zmTrace[0] = 3;
  // A 5-second send timeout. SendAck reuses this stored value for every ack of the cycle.
  m->SendTimeout = {5, 0};
  int r = UART_Send(m->Port, m->Sync, ZEBCOM_SYNC_SIZE, &m->SendTimeout);
  if (r > 0) {
    // The cycle's zero point is taken after UART_Send returns. Segment windows (CheckSegmentTime)
    // and the receive timeout (SetMsgTimeout) are measured from it.
    m->SyncSent = zm_Mono();
    return 1;
  }
  TVLOG_ERROR("Failed to send syncframe error(%d) in ZEBCOM_Master_SendSync", r);
  return 0;
}

int ZEBCOM_Master_StartReceive(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  // The thread runs a receive phase on this event only when ThreadStatus is 2 or 3.
  EventGroup_PostEvent(m->StartReceiveEvent);
  return 1;
}

// ---- receive phase (master thread) --------------------------------------------------------------

uint32_t ZEBCOM_Master_CalcSendAckTime(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst) {
  // Gives 0 when the baud rate is 0, to avoid dividing by zero. The result is subtracted in
  // nanoseconds from the end of a segment window.
  if (!zm_Valid(m) || !inst || m->Baudrate == 0) return 0;
  // 64-bit: the product passes 32 bits above 85-byte frames.
  uint64_t baud = static_cast<uint64_t>(static_cast<uint32_t>(m->Baudrate));
  if (inst->Initialized && inst->Assigned && inst->Telegram)
    return static_cast<uint32_t>(uint64_t{inst->Telegram->AckFrameLength} * 50000000ull / baud);
  return static_cast<uint32_t>(500000000ull / baud);
}

int ZEBCOM_Master_CheckSegmentTime(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst) {
  if (!zm_Valid(m) || !inst) return 0;
  // e is the time from the sync to this frame, from the stamps that SendAck copied into the
  // instance.
  int64_t e = TimeUtil_TimespecDiffNs(&inst->FrameReceived, &inst->SyncSent);
  // s is the segment number from frame byte 6. The sync takes the first slot of a cycle, so
  // segment s lies between s and s + 1 segment lengths. Example: L = 10 ms and segment 3 give a
  // window that opens after 30,000,000 ns and closes before 40,000,000 ns minus the allowance.
  int64_t s = inst->SegmentIndex + 1;
  int64_t L = m->SegmentLength;
  int64_t lo = s * L * 1000000;
  int64_t hi = (s + 1) * L * 1000000 - static_cast<int64_t>(inst->AckAllowance);
  if (m->DebugLevel > 0) TVLOG_DEBUG("************ZEBCOM_Master_CheckSegmentInime [%ld %ld %ld]\n", static_cast<long>(lo), static_cast<long>(e), static_cast<long>(hi));
  // Both bounds are strict, so a frame that lands exactly on a boundary is late.
  return lo < e && e < hi ? 1 : 0;
}

int ZEBCOM_Master_SetMsgTimeout(ZEBCOM_Master* m) {
  timespec now = zm_Mono();
  int64_t elapsed = TimeUtil_TimespecDiffNs(&now, &m->SyncSent);
  // The receive timeout is the part of the cycle still left. Example: 10 segments of 10 ms give
  // (10 + 1) * 10 = 110 ms; 35 ms after the sync the read may wait 75,000,000 ns. Each read of a
  // phase thus ends at the cycle's end.
  int64_t cycle = int64_t{m->CycleLength.tv_sec} * 1000000000 + m->CycleLength.tv_nsec;
  if (cycle >= elapsed) {
    m->ReceiveTimeout.tv_sec = 0;
    m->ReceiveTimeout.tv_nsec = static_cast<long>(cycle - elapsed);
    // Cycles longer than a second (for example 20 segments of 100 ms = 2.1 s) need carrying into
    // tv_sec.
    if (m->ReceiveTimeout.tv_nsec >= 1000000000) {
      m->ReceiveTimeout.tv_sec = m->ReceiveTimeout.tv_nsec / 1000000000;
      m->ReceiveTimeout.tv_nsec %= 1000000000;
    }
    return 1;
  }
  // A cycle already over gives a zero timeout and 0. Receive turns this into error 3 and -1, which
  // ends the phase.
  TVLOG_INFO("Current ZeBCom cycle has already finished. Setting Message timeout to 0. Time from cycle start: %4.2fms",
             static_cast<double>(elapsed) / 1000000.0);
  m->ReceiveTimeout = {0, 0};
  return 0;
}

int ZEBCOM_Master_CheckCRC(ZEBCOM_Master* m) {
  if (!zm_Valid(m) || !m->CurrentBuffer) return 0;
  // The buffer must hold exactly one frame with a matching CRC.
  return ZEBCOM_Frame_IsWhole(m->CurrentBuffer, m->ReceivedCount);
}

int ZEBCOM_Master_GetCsnFromFrame(ZEBCOM_Master* m, const uint8_t* frame, int* found) {
  if (!zm_Valid(m) || !frame || !found) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_GetCsnFromFrame\n");
    // -1 signals bad arguments; otherwise the CSN, or 0 with *found cleared.
    return -1;
  }
  return ZEBCOM_Frame_GetCsn(frame, found);
}

// Claims the frame's segment for the instance, builds the ack, then sends it only if the frame
// came in its segment's window. Returns the UART count when sent, -1 when the send fails and -2
// when the frame is late.
int ZEBCOM_Master_SendAck(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst) {
  if (!zm_Valid(m) || !inst || !m->CurrentBuffer) return 0;
  const uint8_t* frame = m->CurrentBuffer;
  int segment = frame[6];
  int N = m->NoOfSegments;
  inst->PrevSegmentIndex = inst->SegmentIndex;
  // Frame byte 6 counts segments from 1; SegmentIndex counts from 0. The old index is kept so a
  // module that changes segment frees the one it held.
  inst->SegmentIndex = segment - 1;
  int si = inst->SegmentIndex, pi = inst->PrevSegmentIndex;
  // The segment is taken over from whichever instance held it before. That instance's own indices
  // are left as they are.
  if (m->Segments && si >= 0 && si < N && m->Segments[si].Holder != inst) {
    m->Segments[si].Holder = inst;
    m->Segments[si].Held = 1;
  }
  // Example: last cycle the module sent in segment 3 (index 2), now in segment 5 (index 4). Index
  // 2 is freed, and the instance gets Error 7 and Moved.
  if (m->Segments && si >= 0 && si < N && pi >= 0 && pi < N && si != pi && m->Segments[pi].Holder == inst) {
    m->Segments[pi].Holder = nullptr;
    m->Segments[pi].Held = 0;
    inst->Error = 7;
    inst->Moved = 1;
  }
  uint8_t* ack;
  int length;
  // The telegram's own ack is used only for an initialised, unmarked instance with a device, a
  // telegram and an ack buffer. All other cases get the header-only default ack.
  if (inst->Device && inst->Telegram && inst->AckBuffer && inst->Initialized && !inst->UnInitMark) {
    ack = inst->AckBuffer;
    length = static_cast<int>(inst->Telegram->AckFrameLength);
    ack[6] = static_cast<uint8_t>(segment);
    // The type id and data length are read back from the ack itself and kept; only the serial and
    // the segment change. AckFrameLength includes the 2 CRC bytes, hence the CRC over length - 2.
    ZEBCOM_Frame_PutHeader(ack, inst->Serial, ZEBCOM_Frame_GetTypeId(ack), segment, ack[7]);
    ZEBCOM_Frame_PutCrc(ack, length - 2);
    inst->State = 14;
    inst->AckFlags |= 2;
  } else {
    ack = inst->DefaultAck;
    length = ZEBCOM_ACK_SIZE;
    // The default ack keeps the type id written by SetTelegramValues. The CRC over the 8 header
    // bytes lands in bytes 8 and 9.
    ZEBCOM_Frame_PutHeader(ack, inst->Serial, ZEBCOM_Frame_GetTypeId(ack), segment, 0);
    ZEBCOM_Frame_PutCrc(ack, 8);
    inst->State = 15;
    inst->AckFlags |= 1;
  }
  // CheckSegmentTime reads the stamps from the instance, so they are copied from the master first.
  inst->SyncSent = m->SyncSent;
  inst->FrameReceived = m->FrameReceived;
  inst->InTime = ZEBCOM_Master_CheckSegmentTime(m, inst);
  // An instance whose Error is 7, as set above on a segment move, is acknowledged even outside its
  // window.
  if (inst->InTime || inst->Error == 7) {
    // AckFlags bits: 1 default ack chosen, 2 telegram ack chosen, 4 send tried, 8 sent. The list
    // lookup clears them for each new frame.
    inst->AckFlags |= 4;
    inst->State = 12;
    int r = UART_Send(m->Port, ack, length, &m->SendTimeout);
    if (r < 1) {
      inst->Error = 9;
      if (m->DebugLevel > 0) TVLOG_DEBUG("Failed to send syncframe error(%d) in ZEBCOM_Master_PrepareAndSendAck\n", r);
      return -1;
    }
    inst->AckFlags |= 8;
    m->AckSent = zm_Mono();
    inst->Timestamp = m->Stats.Timestamp = zm_WallSeconds();
    inst->State = 16;
    inst->AckSent = 1;
    return r;
  }
  // Late frame: Error 8, which SetStats counts as BadSegmentTime. Nothing is sent.
  inst->Error = 8;
  return -2;
}

ZEBCOM_TelegramInst* ZEBCOM_Master_CheckReceived(ZEBCOM_Master* m) {
  // zmTrace[4] follows the check: 8 means given up, 9 means acknowledged.
  zmTrace[4] = 0;
  if (!zm_Valid(m) || !m->CurrentBuffer) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_CheckReceived\n");
    return nullptr;
  }
  const uint8_t* frame = m->CurrentBuffer;
  zmTrace[4] = 1;
  // Segment bytes outside 1..NoOfSegments are refused. With 10 segments, bytes 0 and 11 both give
  // Error 7.
  if (frame[6] == 0 || frame[6] > m->NoOfSegments) {
    m->Stats.Error = 7;
    zmTrace[4] = 8;
    return nullptr;
  }
  zmTrace[4] = 2;
  ZEBCOM_TelegramInst* inst = ZEBCOM_Master_GetTelegramFromTelegramLists(m, frame);
  if (!inst) {
    m->Stats.Error = 1;
    zmTrace[4] = 8;
    return nullptr;
  }
  zmTrace[4] = 3;
  bool ok = false;
  // SetABuffer gives -1 when the instance still holds a buffer. The buffer is returned only in
  // CompileAll, so a second frame from one module in a cycle is refused with Error 2. A result of
  // 0 gives Error 10.
  int r = ZEBCOM_Master_SetABuffer(m, inst);
  if (r == 1) {
    m->Stats.Step = 11;
    inst->State = 11;
    zmTrace[4] = 4;
    ok = ZEBCOM_Master_SendAck(m, inst) >= 1;
    zmTrace[4] = 5;
  } else if (r == -1) {
    inst->Error = 2;
  } else {
    inst->Error = 10;
  }
  // A refused frame keeps its own step: the instance's state may still tell of an earlier frame
  // of this cycle that was acknowledged, and this one was not.
  if (r == 1 && inst->State > m->Stats.Step) m->Stats.Step = inst->State;
  // Stats.Error keeps the larger of the receive error and the instance's error.
  if (inst->Error > m->Stats.Error) m->Stats.Error = inst->Error;
  zmTrace[4] = ok ? 9 : 8;
  return ok ? inst : nullptr;
}

// Reads one frame into a pooled buffer and checks it. Returns -1 when no buffer is left, the cycle
// is over or nothing arrived; 2 for a bad frame; 1 when acknowledged; 0 otherwise. The thread
// repeats this until it gets a negative result.
int ZEBCOM_Master_Receive(ZEBCOM_Master* m) {
  zmTrace[3] = 0;
  m->Stats.Error = 0;
  if (!m->ABufferList) {
    m->Stats.Error = 2;
    if (m->DebugLevel > 0) TVLOG_DEBUG("Bad bufferList error in ZEBCOM_Master_Receive\n");
    return -1;
  }
  zmTrace[3] = 1;
  // The pool holds NoOfSegments buffers, and instances keep theirs until CompileAll. At most that
  // many frames can thus be kept in a cycle; an empty pool ends the phase.
  if (!m->CurrentBuffer) m->CurrentBuffer = static_cast<uint8_t*>(LIST_RemoveFirst(m->ABufferList));
  m->BufferGiven = 0;
  if (!m->CurrentBuffer) {
    m->Stats.Error = 2;
    if (m->DebugLevel > 0) TVLOG_DEBUG("Bad Buffer received from bufferList error in ZEBCOM_Master_Receive\n");
    return -1;
  }
  zmTrace[3] = 2;
  m->Stats.Step = 5;
  int result = -1;
  ZEBCOM_TelegramInst* inst = nullptr;
  m->ReceivedCount = 0;
  if (!ZEBCOM_Master_SetMsgTimeout(m)) {
    m->Stats.Error = 3;
    if (m->DebugLevel > 0) TVLOG_DEBUG("Failed to set msg-timeout error in ZEBCOM_Master_Receive\n");
  } else {
    zmTrace[3] = 3;
    m->Stats.Step = 6;
    if (m->DebugLevel > 0)
      TVLOG_DEBUG("*********TIMEOUT ZEBCOM_Master_Receive [%d:%ld]**************\n",
                  static_cast<int>(m->ReceiveTimeout.tv_sec), m->ReceiveTimeout.tv_nsec);
    // Reads up to ZEBCOM_ABUFFER_SIZE bytes. The call waits no longer than the remaining cycle
    // time and uses IdleBits as the gap between frames.
    m->ReceivedCount = UART_ReceiveMultiple(m->Port, m->CurrentBuffer, ZEBCOM_ABUFFER_SIZE, m->ReceiveTimeout,
                                            m->IdleBits);
    zmTrace[3] = 4;
    if (m->ReceivedCount < 1) {
      m->Stats.Error = 4;
      m->Stats.Step = 8;
      if (m->DebugLevel > 0)
        TVLOG_DEBUG("Failed to receive syncframe error in ZEBCOM_Master_Receive [%d]\n", m->ReceivedCount);
    } else {
      m->FrameReceived = zm_Mono();
      m->Stats.Step = 7;
      zmTrace[3] = 5;
      if (!ZEBCOM_Master_CheckCRC(m)) {
        m->Stats.Error = 5;
        if (m->DebugLevel > 0) TVLOG_DEBUG("Bad CRC for received frame error in ZEBCOM_Master_Receive\n");
        result = 2;
      } else {
        m->Stats.Step = 9;
        zmTrace[3] = 6;
        inst = ZEBCOM_Master_CheckReceived(m);
        result = inst ? 1 : 0;
        if (!inst && m->DebugLevel > 0) TVLOG_DEBUG("Failed to check receive buffer error in ZEBCOM_Master_Receive\n");
      }
    }
  }
  zmTrace[3] = 10;
  // Only reads that brought bytes are counted and traced. The read that times out at the cycle's
  // end leaves no NotReceived entry.
  if (m->ReceivedCount > 0) {
    int counted = ZEBCOM_Master_SetStats(m, &m->Stats, m->Stats.Step, m->Stats.Error);
    SetTransmissionMessage(m, inst, m->CurrentBuffer, counted);
  }
  zmTrace[3] = 12;
  // The buffer goes back to the pool unless an instance took it. Either way the master stops
  // pointing at it.
  if (!m->BufferGiven) LIST_Append(m->ABufferList, m->CurrentBuffer);
  m->CurrentBuffer = nullptr;
  zmTrace[3] = 14;
  return result;
}

// ---- the thread ---------------------------------------------------------------------------------

void* ZEBCOM_MasterRun(void* arg) {
  // Thread body: checks the master and port, opens the channel, sizes segments and pools,
  // registers the watchdog, then serves receive phases until KillEvent. It then cleans up and
  // closes the channel.
  auto* m = static_cast<ZEBCOM_Master*>(arg);
  TVLOG_INFO("ZeBComMaster thread ID: %d", static_cast<int>(syscall(SYS_gettid)));
  if (!m) {
    TVLOG_ERROR("Bad parameters");
    return nullptr;
  }
  if (!zm_Valid(m)) {
    TVLOG_ERROR("Bad master-data");
    return nullptr;
  }
  if (!UART_IsValid(m->Port)) {
    TVLOG_ERROR("Bad COM-device-data");
    return nullptr;
  }
  int opened = UART_Open(m->Port, 1);
  if (opened == 0) {
    TVLOG_ERROR("Failed to open channel retVal=%d", opened);
    return nullptr;
  }
  if (!ZEBCOM_Master_PrepareReceieive(m)) {
    TVLOG_ERROR("Failed to prepare for receiving data");
    return nullptr;
  }
  m->State = 1;
  if (!ZEBCOM_Master_SetThreadStatus(m, 1)) TVLOG_ERROR("Failed to set master-status");
  if (ZEBCOM_Master_SetWorkStatus(m, 0) != 1) TVLOG_ERROR("Failed to set work-status");
  // The semaphore lives on this thread's stack: the entry is unregistered before the thread ends.
  sem_t stoppedSem;
  sem_t* stopped = &stoppedSem;
  if (sem_init(stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. ZeBComMaster will not be started...");
    return nullptr;
  }
  // On a watchdog timeout the entry calls ZEBCOM_MasterStop with this master. The semaphore is
  // posted when the thread has finished its cleanup.
  WatchDogEntry* wd = WatchDog_Register("zebcom_master", 30, WATCHDOG_ACTION_EXIT, ZEBCOM_MasterStop, m, stopped);
  if (!wd) {
    sem_destroy(stopped);
    TVLOG_ERROR("Unable to register watchdog. ZeBComMaster will not be started...");
    return nullptr;
  }
  WatchDog_EnableTrace(wd);
  {
    MutexGuard g(&zmRunningLock);
    zmRunning = m;
  }
  for (;;) {
    zmTrace[1] = 0;
    zmTrace[1] = 1;
    // A negative result means nothing was posted. The watchdog is fed anyway, so an idle bus does
    // not trip it.
    int e = EventGroup_TimedWait(m->EventGroup, 1, 0);
    // A kill leaves the loop at once, without running or finishing a phase.
    if (e == m->KillEvent) break;
    if (e < 0) {
      zmTrace[1] = 2;
      WatchDog_Update(wd);
      continue;
    }
    if (e == m->StartReceiveEvent) {
      zmTrace[1] = 3;
      int ts = ZEBCOM_Master_GetThreadStatus(m);
      // Receiving happens only with status 2 or 3. Otherwise the start event is used up and ready
      // is still posted below.
      if (ts == 2 || ts == 3) {
        zmTrace[1] = 4;
        m->State = 2;
        m->State = 6;
        m->SyncTracePending = 1;
        zmTrace[2] = 0;
        for (;;) {
          // Step and error start fresh for every frame, so each SetStats call sees only that
          // frame's outcome.
          m->Stats.Step = 1;
          m->Stats.Error = 0;
          zmTrace[2]++;
          if (ZEBCOM_Master_Receive(m) < 0) break;
        }
        zmTrace[2] = 99;
        m->State = 8;
        m->State = 1;
      }
      zmTrace[1] = 5;
      // Status 4 becomes 5, and the thread posts its own kill. It thus leaves on its next wait,
      // after posting ready for this phase.
      if (ZEBCOM_Master_GetThreadStatus(m) == 4) {
        ZEBCOM_Master_SetThreadStatus(m, 5);
        EventGroup_PostEvent(m->KillEvent);
      }
      zmTrace[1] = 6;
      // Clearing the work status and posting the ready event tell the motor that the phase is
      // over, whether or not a phase ran.
      if (ZEBCOM_Master_SetWorkStatus(m, 0) != 1) TVLOG_ERROR("Failed to set motor-workingstatus");
      zmTrace[1] = 7;
      ZEBCOM_Master_TriggerReadyEvent(m);
    }
    zmTrace[1] = 8;
    WatchDog_Update(wd);
    zmTrace[1] = 9;
  }
  {
    MutexGuard g(&zmRunningLock);
    zmRunning = nullptr;
  }
  if (!ZEBCOM_Master_CleanUpMaster(m)) {
    TVLOG_ERROR("Failed to cleanup master");
    return nullptr;
  }
  UART_CloseChannel(m->Port);
  m->State = 10;
  if (!ZEBCOM_Master_SetThreadStatus(m, 0)) TVLOG_ERROR("Failed to set master-status[Inactive]");
  // The semaphore is posted before the watchdog entry that refers to it is unregistered.
  sem_post(stopped);
  WatchDog_UnRegister(&wd);
  return nullptr;
}

// ---- lists, buffers and segments ----------------------------------------------------------------

int ZEBCOM_Master_PrepareReceieive(ZEBCOM_Master* m) {
  // Sizes everything for the configured segment count: cycle length, zeroed segment array, buffer
  // pool and idle pool. Returns 1 only when both pools reached their size.
  if (!zm_Valid(m)) return 0;
  int N = m->NoOfSegments;
  if (N < 1) {
    TVLOG_ERROR("NoOfSegments error in ZEBCOM_master_PrepareReceieive\n");
    return 0;
  }
  if (N > ZEBCOM_MAX_SEGMENTS) N = m->NoOfSegments = ZEBCOM_MAX_SEGMENTS;
  // The cycle is the sync slot plus N segments. Example: N = 8 and L = 5 ms give 45,000,000 ns, so
  // tv_sec 0 and tv_nsec 45,000,000.
  int64_t ns = int64_t{N + 1} * m->SegmentLength * 1000000;
  m->CycleLength.tv_sec = ns / 1000000000;
  m->CycleLength.tv_nsec = static_cast<long>(ns % 1000000000);
  m->IdleBits = ZEBCOM_IDLE_BITS;
  free(m->Segments);
  // Zeroed segments start free, with no holder. Any earlier array is freed first, so this also
  // resets holdings left from an earlier run.
  m->Segments = static_cast<ZEBCOM_Segment*>(calloc(static_cast<size_t>(N), sizeof(ZEBCOM_Segment)));
  if (!m->Segments) {
    TVLOG_ERROR("Failed to allocate segmentArray error in ZEBCOM_master_PrepareReceieive\n");
    return 0;
  }
  for (int i = 0; i < N; i++) m->Segments[i].StructID = ZEBCOM_SEGMENT_STRUCTID;
  int a = ZEBCOM_Master_CorrectABufferList(m);
  int b = ZEBCOM_Master_CorrectIdleTelegramList(m, 0);
  return a == 1 && b == 1 ? 1 : 0;
}

int ZEBCOM_Master_CleanUpMaster(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  ZEBCOM_Master_SetWorkStatus(m, 0);
  // The buffer in use goes back to the list first, so the free below releases it with the rest.
  if (m->CurrentBuffer) LIST_Append(m->ABufferList, m->CurrentBuffer);
  m->CurrentBuffer = nullptr;
  free(m->Segments);
  m->Segments = nullptr;
  zm_FreeBufferList(m, false);
  return 1;
}

int ZEBCOM_Master_CleanUpTelegramLists(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  zm_DestroyInstances(m->UsedList);
  zm_DestroyInstances(m->NewList);
  zm_DestroyInstances(m->IdleList);
  return 1;
}

// Grows or shrinks the pool to exactly NoOfSegments buffers. A buffer that could not be added is
// freed at once.
int ZEBCOM_Master_CorrectABufferList(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  while (LIST_Length(m->ABufferList) < m->NoOfSegments) {
    void* b = calloc(1, ZEBCOM_ABUFFER_SIZE);
    if (!b || !LIST_Append(m->ABufferList, b)) {
      free(b);
      TVLOG_ERROR("Failed to allocate ABuffer error in ZEBCOM_Master_CorrectABufferList");
      return 0;
    }
  }
  while (LIST_Length(m->ABufferList) > m->NoOfSegments) {
    void* b = LIST_Remove(m->ABufferList);
    if (!b) {
      TVLOG_ERROR("Failed to get ABuffer from list error in ZEBCOM_Master_CorrectABufferList");
      return 0;
    }
    free(b);
  }
  return 1;
}

int ZEBCOM_Master_CorrectIdleTelegramList(ZEBCOM_Master* m, int reserved) {
  if (!zm_Valid(m)) return 0;
  // The idle pool is kept at what the segments can still take. Example: 10 segments, 3 new
  // instances and 2 reserved give 5. With a negative target, the first loop empties the pool.
  int target = m->NoOfSegments - (LIST_Length(m->NewList) + reserved);
  while (LIST_Length(m->IdleList) > 0 && LIST_Length(m->IdleList) > target) {
    auto* inst = static_cast<ZEBCOM_TelegramInst*>(LIST_Remove(m->IdleList));
    ZEBCOM_TelegramInst_Destroy(&inst);
  }
  while (LIST_Length(m->IdleList) < target) {
    ZEBCOM_TelegramInst* inst = ZEBCOM_TelegramInst_Create();
    // A pool short by one instance is no fault of the bus: the module is heard again once a
    // silent one has gone back to the pool.
    if (!inst) break;
    // The allowance is fixed when the instance is made and uses its state at that moment.
    inst->AckAllowance = ZEBCOM_Master_CalcSendAckTime(m, inst);
    if (!LIST_Add(m->IdleList, inst)) {
      ZEBCOM_TelegramInst_Destroy(&inst);
      break;
    }
  }
  return 1;
}

// Returns the first item that matches every criterion given, where a null pointer means not
// compared. With no criteria, nothing matches. The list cursor is left on the item returned.
ZEBCOM_TelegramInst* ZEBCOM_Master_ListSearch(LIST* list, const uint32_t* serial, const int* csn,
                                              const uint16_t* typeId, const int* permSerial, const int* permCsn,
                                              const int* permType) {
  if (!list) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_ListSearch\n");
    return nullptr;
  }
  int n = LIST_Length(list);
  if (n < 1) return nullptr;
  LIST_First(list);
  for (int i = 0; i < n; i++, LIST_Next(list)) {
    auto* t = static_cast<ZEBCOM_TelegramInst*>(LIST_CItem(list));
    if (!t) continue;
    int match = 0, miss = 0;
    auto note = [&](bool ok) { ok ? match++ : miss++; };
    if (serial) note(t->Serial == *serial);
    // The frame's CSN is compared after narrowing to int16_t, the type of the stored field.
    if (csn) note(t->Csn == static_cast<int16_t>(*csn));
    if (typeId) note(t->TypeId == *typeId);
    if (permSerial) note(t->PermanentSerial == *permSerial);
    if (permCsn) note(t->PermanentCsn == *permCsn);
    if (permType) note(t->PermanentType == *permType);
    if (miss == 0 && match > 0) return t;
  }
  return nullptr;
}

ZEBCOM_TelegramInst* ZEBCOM_Master_GetTelegramFromTelegramLists(ZEBCOM_Master* m, const uint8_t* frame) {
  if (!zm_Valid(m) || !frame) return nullptr;
  int found = 0;
  // Frames whose type carries no CSN are looked up with CSN 0.
  int csn = ZEBCOM_Frame_GetCsn(frame, &found);
  if (!found) csn = 0;
  uint32_t serial = ZEBCOM_Frame_GetSerial(frame);
  uint16_t type = ZEBCOM_Frame_GetTypeId(frame);
  const uint32_t zeroSerial = 0;
  const int zeroCsn = 0, one = 1, zero = 0;
  struct Search {
    LIST* list;
    const uint32_t* serial;
    const int* csn;
    const int *ps, *pc, *pt;
    bool learnSerial, learnCsn;
  };
  // Tried in order, strictest first; the type id is always compared. ps, pc and pt are the
  // required PermanentSerial, PermanentCsn and PermanentType values. Rows with zeroSerial or
  // zeroCsn find instances whose serial or CSN is still 0. The learn flags copy the frame's serial
  // or CSN into the instance found.
  const Search table[] = {
      {m->UsedList, &serial, &csn, &one, &one, &one, false, false},
      {m->UsedList, &serial, &csn, &zero, &one, &one, true, false},
      {m->UsedList, nullptr, &csn, &zero, &one, &one, true, false},
      {m->UsedList, &serial, &csn, &one, &zero, &one, false, true},
      {m->UsedList, &serial, nullptr, &one, &zero, &one, false, true},
      {m->UsedList, &serial, &csn, &zero, &zero, &one, false, false},
      {m->UsedList, &zeroSerial, &csn, &zero, &zero, &one, true, false},
      {m->UsedList, &serial, &zeroCsn, &zero, &zero, &one, false, true},
      {m->UsedList, &zeroSerial, &zeroCsn, &zero, &zero, &one, true, true},
      {m->NewList, &serial, &csn, nullptr, nullptr, nullptr, false, false},
      {m->NewList, &zeroSerial, &csn, nullptr, nullptr, nullptr, true, false},
      {m->NewList, &serial, &zeroCsn, nullptr, nullptr, nullptr, false, true},
  };
  for (const Search& s : table) {
    if (LIST_Length(s.list) < 1) continue;
    ZEBCOM_TelegramInst* t = ZEBCOM_Master_ListSearch(s.list, s.serial, s.csn, &type, s.ps, s.pc, s.pt);
    if (!t) continue;
    if (s.learnSerial) t->Serial = serial;
    if (s.learnCsn) t->Csn = static_cast<int16_t>(csn);
    t->AckFlags = 0;
    return t;
  }
  // No known instance matched, so one from the idle pool is set up from the frame and moved to the
  // new list. An empty pool gives null, which CheckReceived counts as Error 1.
  if (LIST_Length(m->IdleList) > 0) {
    auto* t = static_cast<ZEBCOM_TelegramInst*>(LIST_Remove(m->IdleList));
    if (!t) return nullptr;
    ZEBCOM_Master_SetTelegramValues(m, t, frame, csn);
    LIST_Add(m->NewList, t);
    // Records whether the frame's type carried a CSN at all, since 0 is also used when it did not.
    t->CsnInFrame = found;
    return t;
  }
  return nullptr;
}

int ZEBCOM_Master_ListRemove(LIST* list, void* item) {
  if (!list || !item) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_ListRemove\n");
    return 0;
  }
  int n = LIST_Length(list);
  for (int i = 0; i < n; i++, LIST_Next(list)) {
    if (LIST_CItem(list) == item) {
      LIST_Remove(list);
      // The removal counts only when the list length dropped by exactly one.
      return LIST_Length(list) == n - 1 ? 1 : 0;
    }
  }
  return 0;
}

int ZEBCOM_Master_SetTelegramValues(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t, const uint8_t* frame, int csn) {
  if (!zm_Valid(m) || !t || !frame) return 0;
  uint32_t serial = ZEBCOM_Frame_GetSerial(frame);
  uint16_t type = ZEBCOM_Frame_GetTypeId(frame);
  // Builds the default ack header from the frame's serial, type and segment, with length 0, and a
  // CRC in bytes 8-9. SendAck rewrites the header for every later frame.
  ZEBCOM_Frame_PutHeader(t->DefaultAck, serial, type, frame[6], 0);
  ZEBCOM_Frame_PutCrc(t->DefaultAck, 8);
  t->Serial = serial;
  t->Csn = static_cast<int16_t>(csn);
  t->TypeId = type;
  t->New = t->Used = 1;
  t->Assigned = 1;
  t->AckSent = 0;
  return 1;
}

int ZEBCOM_Master_SetABuffer(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t) {
  if (!zm_Valid(m) || !t || !m->CurrentBuffer) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_SetABuffer");
    return 0;
  }
  // -1 tells CheckReceived that the instance already holds a frame this cycle.
  if (t->ABuffer) return -1;
  t->ABuffer = m->CurrentBuffer;
  // Inst.ABuffer points past the 8-byte header, at the frame data. It is set only when empty, and
  // ReturnABuffer clears it.
  if (!t->Inst.ABuffer) t->Inst.ABuffer = t->ABuffer + ZEBCOM_HEADER_SIZE;
  // The buffer now belongs to the instance; Receive must not put it back in the pool.
  m->BufferGiven = 1;
  // The length includes the header and the CRC, as read.
  t->ReceivedLength = m->ReceivedCount;
  return 1;
}

int ZEBCOM_Master_ReturnABuffer(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t) {
  if (!zm_Valid(m) || !t || !t->ABuffer) return 0;
  LIST_Append(m->ABufferList, t->ABuffer);
  t->ABuffer = nullptr;
  t->Inst.ABuffer = nullptr;
  // State 3 marks an instance whose buffer has gone back to the pool.
  t->State = 3;
  if (m->DebugLevel > 0) TVLOG_DEBUG("XXXXXXXXXXXXXXXXXXXXX ZEBCOM_Master_ReturnABuffers 0\n");
  return 1;
}

int ZEBCOM_Master_AddUsedTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t) {
  if (!zm_Valid(m) || !t) return 0;
  return LIST_Add(m->UsedList, t);
}

int ZEBCOM_Master_AddNewTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t) {
  if (!zm_Valid(m) || !t) return 0;
  return LIST_Add(m->NewList, t);
}

int ZEBCOM_Master_RemoveUsedTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t) {
  if (!zm_Valid(m)) return 0;
  return ZEBCOM_Master_ListRemove(m->UsedList, t);
}

int ZEBCOM_Master_RemoveNewTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t) {
  if (!zm_Valid(m)) return 0;
  return ZEBCOM_Master_ListRemove(m->NewList, t);
}

int ZEBCOM_Master_CleanSegment(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t) {
  if (!zm_Valid(m) || !t) return 0;
  int N = m->NoOfSegments;
  // With no segment array there is nothing to free; this still counts as success.
  if (!m->Segments) return 1;
  int si = t->SegmentIndex, pi = t->PrevSegmentIndex;
  // Each segment is freed only while this instance is still its holder, so a segment another
  // instance took over stays claimed.
  if (si >= 0 && si < N && m->Segments[si].Holder == t) {
    m->Segments[si].Holder = nullptr;
    m->Segments[si].Held = 0;
  }
  if (pi != si && pi >= 0 && pi < N && m->Segments[pi].Holder == t) {
    m->Segments[pi].Holder = nullptr;
    m->Segments[pi].Held = 0;
  }
  return 1;
}

int ZEBCOM_Master_AddIdleTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t) {
  if (!zm_Valid(m) || !t) return 0;
  // Segments are freed before SegmentIndex and PrevSegmentIndex are reset below, because
  // CleanSegment needs them.
  ZEBCOM_Master_CleanSegment(m, t);
  t->Assigned = t->AckSent = t->UnInitMark = 0;
  t->IdleCount = t->InTime = t->ReceivedLength = t->Moved = 0;
  t->Used = t->Active = t->New = 0;
  t->Serial = 0;
  t->Csn = 0;
  t->TypeId = 0;
  t->PermanentSerial = t->PermanentCsn = t->PermanentType = 0;
  t->ToUsed = t->Released = t->SkipOnce = 0;
  t->CsnInFrame = 0;
  t->SegmentIndex = t->PrevSegmentIndex = -1;
  t->State = 1;
  t->Error = 0;
  // UnInitMark is cleared after UnInit, so the instance leaves with the mark off.
  ZEBCOM_TelegramInst_UnInit(t);
  t->UnInitMark = 0;
  if (t->Device) ZEBCOM_Device_RemoveTelegram(t->Device);
  return LIST_Add(m->IdleList, t);
}

int ZEBCOM_Master_RemoveIdleTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* t) {
  if (!zm_Valid(m)) return 0;
  // -1 tells the caller that t was not in the idle list.
  if (!LIST_Find(m->IdleList, t)) return -1;
  LIST_Remove(m->IdleList);
  return 1;
}

int ZEBCOM_Master_AddABufferToABufferList(ZEBCOM_Master* m, uint8_t* buffer) {
  if (!zm_Valid(m) || !buffer) return 0;
  return LIST_Append(m->ABufferList, buffer);
}

// Sums the instances that ZEBCOM_TelegramInst_CheckIdle reports across the used and new lists.
// Cleanup reserves that many places when resizing the idle pool.
int ZEBCOM_Master_CheckSegments(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  int sum = 0;
  for (LIST* l : {m->UsedList, m->NewList}) {
    int n = LIST_Length(l);
    LIST_First(l);
    for (int i = 0; i < n; i++, LIST_Next(l))
      sum += ZEBCOM_TelegramInst_CheckIdle(static_cast<ZEBCOM_TelegramInst*>(LIST_CItem(l)));
  }
  return sum;
}

int ZEBCOM_Master_Cleanup(ZEBCOM_Master* m) {
  int sum = ZEBCOM_Master_CheckSegments(m);
  // Gives 0 when no instance was reported. The idle pool is left unchanged then.
  if (sum < 1) return 0;
  return ZEBCOM_Master_CorrectIdleTelegramList(m, sum);
}

int ZEBCOM_Master_InterpretAll(ZEBCOM_Master* m, Environment* env) {
  if (!zm_Valid(m)) return 0;
  int n = LIST_Length(m->UsedList);
  LIST_First(m->UsedList);
  for (int i = 0; i < n; i++, LIST_Next(m->UsedList))
    ZEBCOM_TelegramInst_Interpret(static_cast<ZEBCOM_TelegramInst*>(LIST_CItem(m->UsedList)), env);
  return 1;
}

// ---- statistics and status ----------------------------------------------------------------------

int ZEBCOM_Master_SetStats(ZEBCOM_Master* m, ZEBCOM_Statistics* s, int state, int error) {
  if (!zm_Valid(m) || !s) return 0;
  // Steps 0-7 count as not received, 9-15 as received, and 16-17 as received and transmitted; step
  // 8 counts in none.
  if (state >= 0 && state <= 7) s->NotReceived++;
  else if (state >= 9 && state <= 15) s->Received++;
  else if (state == 16 || state == 17) {
    s->Received++;
    s->Transmitted++;
  }
  // Steps above 15 (ack sent) skip error counting. Example: an acknowledged frame has step 16, so
  // Received and Transmitted go up and nothing else.
  if (state > 15) return 1;
  switch (error) {
    case 0:
      // With no error code, a step of 10 or below still counts as an error, since the frame never
      // got as far as an ack. Example: a late frame has step 12 and Error 8, so Received,
      // BadSegmentTime and Errors each go up by one.
      if (state <= 10) s->Errors++;
      break;
    case 1: case 2: case 3: case 9: s->Errors++; break;
    case 5: s->BadCRC++; s->Errors++; break;
    case 6: s->BadFormat++; s->Errors++; break;
    case 7: s->BadSegment++; s->Errors++; break;
    case 8: s->BadSegmentTime++; s->Errors++; break;
    // Error 4 (nothing read) is not counted in any bucket.
    case 10: s->UndefinedErrors++; s->Errors++; break;
    default: break;
  }
  return 1;
}

int ZEBCOM_Master_ResetMasterStatistics(ZEBCOM_Master* m) {
  if (!zm_Valid(m)) return 0;
  ZEBCOM_Statistics& s = m->Stats;
  s.Transmitted = s.Received = s.NotReceived = 0;
  s.Timestamp = 0;
  s.UndefinedErrors = s.BadCRC = s.BadFormat = s.BadSegment = s.BadSegmentTime = s.Errors = 0;
  // Step and Error are not reset; they belong to the frame in progress.
  m->SyncTracePending = 0;
  return 1;
}

int ZEBCOM_Master_GetStatus(ZEBCOM_Master* m, int code, int segmentIndex) {
  if (!zm_Valid(m)) return 0;
  // The segment index is checked for every code, even codes that do not use it.
  if (segmentIndex < 0 || segmentIndex >= m->NoOfSegments) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_GetStatus [%d %d]\n", segmentIndex, m->NoOfSegments);
    return 0;
  }
  bool busy = ZEBCOM_Master_GetWorkStatus(m) != 0;
  const ZEBCOM_Segment* seg = m->Segments ? &m->Segments[segmentIndex] : nullptr;
  const ZEBCOM_Statistics& s = m->Stats;
  switch (code) {
    case 0: return 0;
    // List lengths give -1 while WorkStatus is not 0, because the lists can change during that
    // time.
    case 3: return busy ? -1 : LIST_Length(m->UsedList);
    case 4: return busy ? -1 : LIST_Length(m->NewList);
    case 5: return busy ? -1 : LIST_Length(m->IdleList);
    case 7: return busy ? -1 : LIST_Length(m->ABufferList);
    case 8: return seg && seg->Holder ? 1 : 0;
    case 9: return seg ? seg->Held : 0;
    case 10: return seg ? seg->Counters[3] : 0;
    case 11: return seg ? seg->Counters[0] : 0;
    case 13: return seg ? seg->Counters[1] : 0;
    case 14: return seg ? seg->Counters[2] : 0;
    case 15: return static_cast<int>(s.Transmitted);
    case 16: return static_cast<int>(s.Received);
    case 17: return static_cast<int>(s.NotReceived);
    case 18: return s.Timestamp;
    case 20: return static_cast<int>(s.BadSegment);
    case 21: return static_cast<int>(s.BadSegmentTime);
    case 22: return static_cast<int>(s.BadCRC);
    case 23: return static_cast<int>(s.BadFormat);
    case 24: return static_cast<int>(s.Errors);
    case 25: return static_cast<int>(s.UndefinedErrors);
    case 26: return m->State;
    case 27: return s.Step;
    case 28: return s.Error;
    default: return -1;
  }
}

// ---- settings -----------------------------------------------------------------------------------

int ZEBCOM_Master_SetBaudrate(ZEBCOM_Master* m, int v) {
  if (!zm_Valid(m) || v == 0) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_SetBaudrate");
    return 0;
  }
  m->Baudrate = v;
  // The new line setting is applied by the next ZEBCOM_Master_PrepareSync.
  m->LineChanged = 1;
  return 1;
}

int ZEBCOM_Master_SetBits(ZEBCOM_Master* m, int v) {
  if (!zm_Valid(m) || v <= 0) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_SetBits");
    return 0;
  }
  m->Bits = v;
  m->LineChanged = 1;
  return 1;
}

int ZEBCOM_Master_SetStopbits(ZEBCOM_Master* m, int v) {
  if (!zm_Valid(m) || v <= 0) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_SetStopbits");
    return 0;
  }
  m->Stopbits = v;
  m->LineChanged = 1;
  return 1;
}

int ZEBCOM_Master_SetParity(ZEBCOM_Master* m, int v) {
  if (!zm_Valid(m) || v < 0) return 0;
  m->Parity = v;
  m->LineChanged = 1;
  return 1;
}

// These pointers give direct access to the fields. Writing through them does not set LineChanged.
int* ZEBCOM_Master_GetBaudrate(ZEBCOM_Master* m) { return zm_Valid(m) ? &m->Baudrate : nullptr; }
int* ZEBCOM_Master_GetBits(ZEBCOM_Master* m) { return zm_Valid(m) ? &m->Bits : nullptr; }
int* ZEBCOM_Master_GetStopbits(ZEBCOM_Master* m) { return zm_Valid(m) ? &m->Stopbits : nullptr; }
int* ZEBCOM_Master_GetParity(ZEBCOM_Master* m) { return zm_Valid(m) ? &m->Parity : nullptr; }

int ZEBCOM_Master_SetSyncSegLength(ZEBCOM_Master* m, int ms) {
  if (!zm_Valid(m)) return 0;
  // Refused while ThreadStatus is not 0, since the cycle length and segment windows are computed
  // at thread start.
  if (ZEBCOM_Master_GetThreadStatus(m) != 0) {
    TVLOG_ERROR("Motor is active");
    return 0;
  }
  m->SegmentLength = ms;
  // Low byte first, into sync bytes 10-11. CycleLength follows only in the next PrepareReceieive.
  m->Sync[10] = static_cast<uint8_t>(ms);
  m->Sync[11] = static_cast<uint8_t>(ms >> 8);
  return 1;
}

int ZEBCOM_Master_SetSyncNoOfSegments(ZEBCOM_Master* m, int n) {
  if (!zm_Valid(m) || n == 0) return 0;
  if (ZEBCOM_Master_GetThreadStatus(m) != 0) {
    TVLOG_ERROR("Motor is active");
    return 0;
  }
  // The whole buffer pool is dropped. PrepareReceieive refills it to the new count at the next
  // thread start.
  zm_FreeBufferList(m, true);
  // Sync byte 12 holds only the low 8 bits of n.
  m->Sync[12] = static_cast<uint8_t>(n);
  m->NoOfSegments = n;
  return 1;
}

int ZEBCOM_Master_SetSyncSegSettings(ZEBCOM_Master* m, int ms, int n) {
  if (!zm_Valid(m) || ms == 0 || n <= 0) return 0;
  // Refused when an array already exists. PrepareReceieive frees and reallocates it from
  // NoOfSegments anyway; ms and n reach only the sync bytes here.
  if (m->Segments) {
    TVLOG_ERROR("Failed to allocate segment-array, already allocated error in ZEBCOM_Master_SetSyncSegSettings\n");
    return 0;
  }
  m->Segments = static_cast<ZEBCOM_Segment*>(calloc(static_cast<size_t>(n), sizeof(ZEBCOM_Segment)));
  if (!m->Segments) {
    TVLOG_ERROR("Failed to allocate segment-array,  out of memory error in ZEBCOM_Master_SetSyncSegSettings\n");
    return 0;
  }
  m->Sync[10] = static_cast<uint8_t>(ms);
  m->Sync[11] = static_cast<uint8_t>(ms >> 8);
  m->Sync[12] = static_cast<uint8_t>(n);
  return 1;
}

int ZEBCOM_Master_GetSyncSegSettings(ZEBCOM_Master* m, int* out) {
  if (!zm_Valid(m) || !out) return 0;
  *out = m->Sync[10] | m->Sync[11] << 8;
  return 1;
}

int* ZEBCOM_Master_GetSyncSegLength(ZEBCOM_Master* m) { return zm_Valid(m) ? &m->SegmentLength : nullptr; }
int* ZEBCOM_Master_GetSyncNoOfSegments(ZEBCOM_Master* m) { return zm_Valid(m) ? &m->NoOfSegments : nullptr; }
int ZEBCOM_Master_GetNoOfSegments(ZEBCOM_Master* m) { return zm_Valid(m) ? m->NoOfSegments : -1; }
uint8_t* ZEBCOM_Master_GetSyncFrame(ZEBCOM_Master* m) { return zm_Valid(m) ? m->Sync : nullptr; }
uint8_t* ZEBCOM_Master_GetAckFrame(ZEBCOM_Master* m) { return zm_Valid(m) ? m->AckTemplate : nullptr; }
int ZEBCOM_Master_GetSyncFrameSize(ZEBCOM_Master* m) { return zm_Valid(m) ? m->SyncLength : -1; }
int ZEBCOM_Master_GetAckFrameSize(ZEBCOM_Master* m) { return zm_Valid(m) ? m->AckTemplateLength : -1; }
LIST* ZEBCOM_Master_GetUsedTelegramList(ZEBCOM_Master* m) { return zm_Valid(m) ? m->UsedList : nullptr; }
LIST* ZEBCOM_Master_GetNewTelegramList(ZEBCOM_Master* m) { return zm_Valid(m) ? m->NewList : nullptr; }
int ZEBCOM_Master_GetUsedTelegramListSize(ZEBCOM_Master* m) { return zm_Valid(m) ? LIST_Length(m->UsedList) : 0; }
int ZEBCOM_Master_GetNewTelegramListSize(ZEBCOM_Master* m) { return zm_Valid(m) ? LIST_Length(m->NewList) : 0; }
int ZEBCOM_Master_GetIdleTelegramListSize(ZEBCOM_Master* m) { return zm_Valid(m) ? LIST_Length(m->IdleList) : 0; }
int ZEBCOM_Master_GetABuffListSize(ZEBCOM_Master* m) { return zm_Valid(m) ? LIST_Length(m->ABufferList) : 0; }

int ZEBCOM_Master_Dubug(ZEBCOM_Master* m, int level) {
  if (!zm_Valid(m)) return 0;
  m->DebugLevel = level;
  return 1;
}

int ZEBCOM_Master_CreateVerboseObject(ZEBCOM_Master* m, int capacity) {
  if (!zm_Valid(m) || capacity <= 0) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_InitVerboseObject\n");
    return 0;
  }
  // A new ring replaces the old one, and the lines stored in it are lost.
  if (m->Trace) TextRing_Destroy(&m->Trace);
  m->Trace = TextRing_Create(capacity);
  return m->Trace ? 1 : 0;
}

int ZEBCOM_Master_DestroyVerboseObject(ZEBCOM_Master* m) {
  if (!zm_Valid(m) || !m->Trace) return 0;
  return TextRing_Destroy(&m->Trace) ? 1 : 0;
}

int ZEBCOM_Master_VerbosePrintTo(ZEBCOM_Master* m, char* buffer, int size) {
  if (!zm_Valid(m)) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_VerbosePrintTo\n");
    return -1;
  }
  return TextRing_PrintTo(m->Trace, buffer, size);
}

int ZEBCOM_Master_GetDevVerboseMode(ZEBCOM_Master* m) { return zm_Valid(m) ? m->TraceBits : -1; }

// The bits select the trace sections listed in SetTransmissionMessage; they take effect from the
// next frame read.
int ZEBCOM_Master_SetDevVerboseMode(ZEBCOM_Master* m, int bits) {
  if (!zm_Valid(m)) return 0;
  m->TraceBits = bits;
  return 1;
}
