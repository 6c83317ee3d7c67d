// Lock order: the exchange lock (worker only) before any queue lock; the status lock and the queue
// locks are each held around one list operation and never together.
#include "GfbiMotorThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "EventGroup.h"
#include "GfbiChecksum.h"
#include "GfbiDevDef.h"
#include "GfbiManuel.h"
#include "GfbiModbusTcp.h"
#include "GfbiTelegram.h"
#include "LIST.h"
#include "Log.h"
#include "Mutex.h"
#include "GfbiServices.h"
#include "TimeUtil.h"
#include "UART.h"
#include "WatchDog.h"

namespace {

// A thread object passes only while its StructID holds the motor-thread id. Create writes the id
// last and Destroy clears it first, so these checks reject an object that is not fully built or is
// being torn down.
bool mt_Valid(const GFBI_MotorThread* t) { return t && t->StructID == GFBI_MOTORTHREAD_STRUCTID; }

// Scoped lock: it locks in the constructor and unlocks when the scope ends, so an early return
// inside a locked block (as in EmptyQueue) still releases the mutex. Copying is deleted so one
// lock is never released twice.
class MtLock {
 public:
  explicit MtLock(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
  ~MtLock() { pthread_mutex_unlock(&mutex); }
  MtLock(const MtLock&) = delete;
  MtLock& operator=(const MtLock&) = delete;

 private:
  pthread_mutex_t& mutex;
};

bool mt_IsInstance(const void* p) {
  // Instances are told apart from devices only by the first 32-bit word they point at, so any
  // non-null pointer passed here must point at memory at least that large.
  return p && *static_cast<const uint32_t*>(p) == GFBI_TELEGRAMINST_STRUCTID;
}

// The trace name of a telegram: its name in the default language.
const char* mt_TelegramName(const GFBI_TelegramInst* inst) {
  const GfbiValueServices* vs = GFBI_GetValueServices();
  // Falls back to an empty string when the value services, their GetString or the lookup give
  // nothing, so callers can pass the result straight to trace calls.
  const char* name = vs && vs->GetString ? vs->GetString(inst->TelegramDef->Name, "def") : nullptr;
  return name ? name : "";
}

// Status is written only under StatusLock, so the worker and a caller of KillThread never race on
// it.
void mt_SetStatus(GFBI_MotorThread* t, int status) {
  MtLock g(t->StatusLock);
  t->Status = status;
}

int mt_AppendLocked(pthread_mutex_t& lock, LIST* list, void* item) {
  MtLock g(lock);
  return LIST_Append(list, item);
}

// Pops the oldest item under the queue lock. The length check makes an empty queue return null
// instead of removing from it, and LIST_Head is called first so removal takes the front of a list
// filled by LIST_Append.
void* mt_TakeHead(pthread_mutex_t& lock, LIST* list) {
  MtLock g(lock);
  if (LIST_Length(list) <= 0) return nullptr;
  LIST_Head(list);
  return LIST_Remove(list);
}

int mt_LengthLocked(pthread_mutex_t& lock, LIST* list) {
  MtLock g(lock);
  return LIST_Length(list);
}

// Hands a finished item back. Instances owned by a manual device go to the manual answer queue;
// everything else, devices included, goes to the ordinary one. Returns 1 on success and 0 on a bad
// item or a failed append.
int GFBI_MotorThread_AddTelegramToAQueue(GFBI_MotorThread* t, void* item) {
  if (!mt_IsInstance(item) && !GFBI_Device_IsDevice(item)) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  // mt_IsInstance must pass before Owner is read, because a device pointer does not have the
  // instance layout.
  bool manual = mt_IsInstance(item) && GFBI_Device_Manuel_IsManuel(static_cast<GFBI_TelegramInst*>(item)->Owner);
  if (manual) {
    if (mt_AppendLocked(t->AManuelLock, t->AQueueManuel, item)) return 1;
    TVLOG_ERROR("Could not insert a telegram to the AQueueManuel");
    return 0;
  }
  if (mt_AppendLocked(t->ALock, t->AQueue, item)) return 1;
  TVLOG_ERROR("Could not insert a telegram to the AQueue");
  return 0;
}

void* GFBI_MotorThread_GetTelegramFromQQueue(GFBI_MotorThread* t) {
  // Manual questions go first: the ordinary question queue is read only when the manual one is
  // empty, and one call takes at most one item.
  void* item = mt_TakeHead(t->QManuelLock, t->QQueueManuel);
  return item ? item : mt_TakeHead(t->QLock, t->QQueue);
}

// Empties one queue: instances stay with their owners, reset; devices handed over for removal are
// destroyed. 1, -1 when a device cannot be destroyed, 0 for a missing queue.
int GFBI_MotorThread_EmptyQueue(pthread_mutex_t& lock, LIST* list) {
  if (!list) {
    TVLOG_ERROR("Bad input parameter");
    return 0;
  }
  // The whole drain runs under the queue lock, so no producer can append while the queue is being
  // emptied.
  MtLock g(lock);
  for (int n = LIST_Length(list); n > 0;) {
    LIST_Head(list);
    void* item = LIST_Remove(list);
    int left = LIST_Length(list);
    // If a removal does not shrink the list by exactly one, the loop stops rather than spin.
    // Example: with 3 items, the lengths after each removal must be 2, 1 and 0.
    if (left != n - 1) break;
    n = left;
    if (mt_IsInstance(item)) {
      // Instances are reset to state and status 0 but not freed; their owners keep them.
      static_cast<GFBI_TelegramInst*>(item)->State = 0;
      static_cast<GFBI_TelegramInst*>(item)->Status = 0;
    } else if (GFBI_Device_IsDevice(item)) {
      auto* d = static_cast<GFBI_Device*>(item);
      // Destroy takes the address of the local pointer. On failure the drain stops with items
      // still queued, and the guard releases the lock on return.
      if (!GFBI_Device_Destroy(&d)) {
        TVLOG_ERROR("Failed to destroy device");
        return -1;
      }
    }
  }
  return 1;
}

int GFBI_MotorThread_WatchdogStop(void* arg) {
  // Watchdog stop callback: sets the StopFlag passed as arg to 1, so the worker loop ends at its
  // next check. A null argument is ignored.
  if (arg) *static_cast<std::atomic<int>*>(arg) = 1;
  return 0;
}

// Line settings come from the owner. A device gives its gap, its pre-message delay and the
// question built in the instance. A manual device gives its own buffer and length, and its delay
// stays 0. Returns -1 for an unknown owner or an empty question, 0 when the port cannot be set up,
// and otherwise UART_Send's result.
int GFBI_MotorThread_UART_Send(GFBI_MotorThread* t, GFBI_TelegramInst* inst, timespec* msgTout) {
  auto* uart = static_cast<UART*>(t->Transport);
  int baud, dataBits, parity, stopBits, gap, delay = 0, length;
  const uint8_t* q;
  if (GFBI_Device_IsDevice(inst->Owner)) {
    auto* d = static_cast<GFBI_Device*>(inst->Owner);
    baud = d->BaudRate;
    dataBits = d->DataBits;
    parity = d->Parity;
    stopBits = d->StopBits;
    gap = d->Chr10bitsGapTimeout;
    delay = d->PreMsgDelay;
    length = GFBI_Telegram_GetQuestionLength(inst);
    q = inst->QBuffer;
  } else if (GFBI_Device_Manuel_IsManuel(inst->Owner)) {
    auto* m = static_cast<GFBI_Device_Manuel*>(inst->Owner);
    baud = m->BaudRate;
    dataBits = m->DataBits;
    parity = m->Parity;
    stopBits = m->StopBits;
    gap = m->ChrGap;
    length = m->QuestionLength;
    q = m->QBuffer;
  } else {
    return -1;
  }
  // The port is set up again before every send, because devices sharing the line may each use
  // their own baud rate, framing and gap.
  if (UART_SetTransferMode(uart, baud, dataBits, parity, stopBits, gap, delay) == 0) {
    TVLOG_ERROR("Can't set transfer mode");
    return 0;
  }
  if (!q || length < 1) return -1;
  return UART_Send(uart, q, length, msgTout);
}

// Returns -3 for bad arguments or a missing question buffer. Otherwise it returns the send result,
// or GFBI_MODBUSTCP_SEND_FAILED when no socket definition could be taken.
int GFBI_MotorThread_TCP_IP_Send(GFBI_MotorThread* t, GFBI_TelegramInst* inst, timespec* msgTout) {
  auto* tcp = static_cast<GFBI_ModbusTcp*>(t ? t->Transport : nullptr);
  if (!t || !inst || !msgTout || !tcp) {
    TVLOG_ERROR("Bad parameter");
    return -3;
  }
  bool manual = GFBI_Device_Manuel_IsManuel(inst->Owner);
  const uint8_t* q = manual ? static_cast<GFBI_Device_Manuel*>(inst->Owner)->QBuffer : inst->QBuffer;
  int length = manual ? static_cast<GFBI_Device_Manuel*>(inst->Owner)->QuestionLength : GFBI_Telegram_GetQuestionLength(inst);
  if (!q) {
    TVLOG_ERROR("Bad parameter");
    return -3;
  }
  // The socket definition is chosen by the id in the question's first byte and this motor's index.
  // A failure returns GFBI_MODBUSTCP_SEND_FAILED so SendTelegram can count repeated failures.
  if (!GFBI_ModbusTcp_GetSocketData(tcp, q[0], t->ComMotorIndex)) return GFBI_MODBUSTCP_SEND_FAILED;
  // Bytes left over from earlier exchanges are dropped, so the answer read later belongs to this
  // question.
  GFBI_ModbusTcp_FlushReceiveBuffer(tcp);
  const char* name = manual ? "Manually sent telegram" : mt_TelegramName(inst);
  int sent = GFBI_ModbusTcp_Send(tcp, q, length, name, msgTout, t->ComMotorIndex);
  // After a failed send the socket definition is released here. After a good send it stays held
  // until SendTelegram has read the answer.
  if (sent < 1) GFBI_ModbusTcp_Unlock_SocketDef(tcp);
  return sent;
}

void mt_NotSent(GFBI_TelegramInst* inst) {
  // A telegram that never reached the line is counted in three counters at once.
  inst->NotSent++;
  inst->Failed++;
  inst->UnknownError++;
}

// One exchange for the worker, run under ExchangeLock. It takes one item from the question queues,
// sends it, receives and checks the answer, updates the instance's counters, Status and State, and
// puts the instance on an answer queue. Returns 1 for a good answer and 0 otherwise.
int GFBI_MotorThread_SendTelegram(const char* label, GFBI_MotorThread* t) {
  if (!mt_Valid(t)) {
    TVLOG_ERROR("%s: Bad motorData", label);
    return 0;
  }
  void* item = GFBI_MotorThread_GetTelegramFromQQueue(t);
  // A device found on the question queue is passed straight to the answer queue without any line
  // traffic.
  if (GFBI_Device_IsDevice(item)) {
    if (!GFBI_MotorThread_AddTelegramToAQueue(t, item)) {
      TVLOG_ERROR("%s: Failed to add Device to AQueue", label);
      return 0;
    }
    return 1;
  }
  if (!mt_IsInstance(item)) {
    TVLOG_ERROR("%s: Bad telegram received from QQueue", label);
    return 0;
  }
  auto* inst = static_cast<GFBI_TelegramInst*>(item);
  // Cleared first, so a telegram that fails early reports no answer bytes.
  inst->ReceivedAnswerSize = 0;
  bool device = GFBI_Device_IsDevice(inst->Owner), manual = GFBI_Device_Manuel_IsManuel(inst->Owner);
  int toutMs;
  if (device && inst->AssignedRegister != 0) {
    // A lent register's request carries its own time-out in the telegram definition.
    toutMs = inst->TelegramDef->Timeout;
  } else if (device && inst->Index >= 0 && inst->Index < static_cast<GFBI_Device*>(inst->Owner)->TelegramCount) {
    // Otherwise a device's per-telegram time-out is read at the instance's Index, after that index
    // is checked against TelegramCount.
    toutMs = static_cast<GFBI_Device*>(inst->Owner)->MsgTimeouts[inst->Index];
  } else if (manual) {
    toutMs = static_cast<GFBI_Device_Manuel*>(inst->Owner)->Timeout;
  } else {
    // With no usable time-out the telegram is counted as not sent and still put on the answer
    // queue, so the motor gets it back.
    TVLOG_ERROR("%s: Failed to get MsgTimeout", label);
    mt_NotSent(inst);
    if (!GFBI_MotorThread_AddTelegramToAQueue(t, inst)) TVLOG_ERROR("%s: Failed to add Device to AQueue", label);
    return 0;
  }
  // Milliseconds split into seconds and nanoseconds: 2500 ms gives {2, 500000000}.
  timespec msgTout{toutMs / 1000, static_cast<long>(toutMs % 1000) * 1000000};
  bool uart = UART_IsValid(t->Transport), tcp = GFBI_ModbusTcp_IsValid(t->Transport);
  int result = 1;
  int sent;
  if (uart) {
    sent = GFBI_MotorThread_UART_Send(t, inst, &msgTout);
  } else if (tcp) {
    sent = GFBI_MotorThread_TCP_IP_Send(t, inst, &msgTout);
    if (sent == GFBI_MODBUSTCP_SEND_FAILED) {
      // The == test logs once, when a run of failures reaches GFBI_MOTORTHREAD_TCP_FAIL_REPORT,
      // not on each failure after it. Any successful send resets the run.
      if (++inst->TcpSendFailures == GFBI_MOTORTHREAD_TCP_FAIL_REPORT) {
        const uint8_t* q = manual ? static_cast<GFBI_Device_Manuel*>(inst->Owner)->QBuffer : inst->QBuffer;
        TVLOG_ERROR("%s: Failed repeatedly to send to Modbus TCP id: %d", label, q ? q[0] : 0);
      }
    } else if (sent > 0) {
      inst->TcpSendFailures = 0;
    }
  } else {
    TVLOG_ERROR("%s: Bad COM-object, bad struct-id", label);
    return 0;
  }
  // The send time is taken after the attempt, whether it worked or not.
  inst->SendTimeMs = TimeUtil_MonotonicMs();
  if (sent < 1) {
    if (t->Verbose > 2) TVLOG_DEBUG("%s: Fail in sending", label);
    mt_NotSent(inst);
    // Status 2 marks a failed send or a time-out. The instance still goes to the answer queue
    // below.
    inst->Status = 2;
    result = 0;
  } else {
    inst->Sent++;
    // State 3 marks a question that was sent; State 4 below marks a good answer.
    inst->State = 3;
    int size = manual ? static_cast<GFBI_Device_Manuel*>(inst->Owner)->ABufSize : inst->TelegramDef->ABufSize;
    uint8_t* answer = manual ? static_cast<GFBI_Device_Manuel*>(inst->Owner)->ABuffer : inst->ABuffer;
    int count = 0, identity = 0;
    if (!answer || size < 1) {
      // A count of -1 is never accepted, and it is classed as bad format below.
      count = -1;
    } else if (uart) {
      int gap = device ? static_cast<GFBI_Device*>(inst->Owner)->Chr10bitsGapTimeout
                       : static_cast<GFBI_Device_Manuel*>(inst->Owner)->ChrGap;
      count = UART_ReceiveMultiple(static_cast<UART*>(t->Transport), answer, size, msgTout, gap);
      // A serial answer is taken as coming from the right peer; Modbus TCP sets identity itself.
      identity = 1;
      // A manual device's answer length is set to what actually arrived.
      if (manual && !GFBI_Device_Manuel_SetAnswerLength(static_cast<GFBI_Device_Manuel*>(inst->Owner), count))
        TVLOG_ERROR("%s: Failed to set ABuffSize", label);
    } else {
      const char* name = manual ? "Manually sent telegram" : mt_TelegramName(inst);
      count = GFBI_ModbusTcp_Receive(&identity, static_cast<GFBI_ModbusTcp*>(t->Transport), answer, size, name,
                                     &msgTout, t->ComMotorIndex);
      // Releases the socket definition held since TCP_IP_Send.
      GFBI_ModbusTcp_Unlock_SocketDef(static_cast<GFBI_ModbusTcp*>(t->Transport));
    }
    inst->ReceiveTimeMs = TimeUtil_MonotonicMs();
    inst->ReceivedAnswerSize = count < 0 ? 0 : count;
    // Manual answers must exactly fill their buffer. Definitions with AMinSize equal to AMaxSize
    // need that exact length; the others accept a range.
    bool fixed = manual || inst->TelegramDef->AMinSize == inst->TelegramDef->AMaxSize;
    int minSize = manual ? size : inst->TelegramDef->AMinSize;
    int maxSize = manual ? size : inst->TelegramDef->AMaxSize;
    // Example with min 5 and max 9: 7 bytes with identity are accepted, 3 bytes are a time-out,
    // and 12 bytes or 7 bytes without identity are bad format. With a fixed size of 8, 5 bytes are
    // a time-out and 10 are bad format.
    bool accepted = identity && (fixed ? count == maxSize : (count >= minSize && count <= maxSize));
    if (!accepted) {
      bool badFormat = fixed ? (count < 0 || count >= maxSize) : (count < 0 || count >= minSize);
      if (fixed && badFormat)
        TVLOG_DEBUG("%s: Bad format in receive, received %d bytes, wanted %d bytes", label, count, maxSize);
      else if (fixed)
        TVLOG_DEBUG("%s: Timeout in receive, received %d bytes, wanted %d bytes", label, count, maxSize);
      else if (badFormat)
        TVLOG_DEBUG("%s: Bad format in receive, received %d bytes, wanted %u..%u bytes", label, count,
                    static_cast<unsigned>(minSize), static_cast<unsigned>(maxSize));
      else
        TVLOG_DEBUG("%s: Timeout in receive, received %d bytes, wanted %u..%u bytes", label, count,
                    static_cast<unsigned>(minSize), static_cast<unsigned>(maxSize));
      // Status codes set in this method: 1 good, 2 failed send or time-out, 3 bad CRC, 4 bad
      // format.
      if (badFormat) {
        inst->BadFormat++;
        inst->Status = 4;
      } else {
        inst->Timeouts++;
        inst->Status = 2;
      }
      inst->Failed++;
      result = 0;
    }
    // Every serial answer of a device is checked, however short.
    if (result == 1 && device && uart) {
      // The check covers the full fixed length, or the received count for variable answers. Bytes
      // are only fed while i is below count.
      int length = fixed ? maxSize : count;
      // The definition's checksum is copied so its shared running state is never touched. If no
      // copy can be made, diff stays 1 and the answer is rejected.
      GFBI_Checksum* cs = Checksum_Copy(inst->TelegramDef->Checksum);
      int diff = 1;
      if (cs) {
        Checksum_Reset(cs);
        for (int i = 0; i < length && i < count; i++) Checksum_AddByte(cs, answer[i], i, length);
        diff = Checksum_Verify(cs, answer, length);
        Checksum_Destroy(cs);
      }
      if (diff != 0) {
        TVLOG_ERROR("%s: Bad CRC [%d]", label, diff);
        inst->BadCRC++;
        inst->Failed++;
        inst->Status = 3;
        result = 0;
      }
    }
    if (result == 1) {
      // A variable answer shorter than the maximum is zero-padded up to maxSize, so no bytes from
      // an earlier longer answer remain. Example: max 9 and count 6 zero offsets 6 to 8.
      if (!fixed && count < maxSize) memset(answer + count, 0, static_cast<size_t>(maxSize - count));
      inst->Received++;
      inst->Status = 1;
      inst->State = 4;
    }
  }
  // Every instance taken from the question queue is offered to an answer queue, whatever the
  // outcome; a failed append turns the result into 0. On serial lines that error is traced only
  // when Verbose is above 0.
  if (!GFBI_MotorThread_AddTelegramToAQueue(t, inst)) {
    if (!uart || t->Verbose > 0) TVLOG_ERROR("%s: Can't add telegram to AQueue", label);
    result = 0;
  }
  return result;
}

}  // namespace

GFBI_MotorThread* GFBI_MotorThread_Create(int status) {
  if (status < 0) return nullptr;
  // calloc zeroes the object, so StructID stays invalid and every pointer null until set. On any
  // failure, everything made so far is released and null is returned.
  auto* t = static_cast<GFBI_MotorThread*>(calloc(1, sizeof(GFBI_MotorThread)));
  if (!t) return nullptr;
  t->QQueue = LIST_Create();
  t->AQueue = LIST_Create();
  t->QQueueManuel = LIST_Create();
  t->AQueueManuel = LIST_Create();
  t->EventGroup = EventGroup_Create();
  if (!t->QQueue || !t->AQueue || !t->QQueueManuel || !t->AQueueManuel || t->EventGroup < 0) {
    LIST_Destroy(t->QQueue);
    LIST_Destroy(t->AQueue);
    LIST_Destroy(t->QQueueManuel);
    LIST_Destroy(t->AQueueManuel);
    if (t->EventGroup >= 0) EventGroup_Destroy(t->EventGroup);
    free(t);
    return nullptr;
  }
  // Registers the two events the worker waits on: new data and kill.
  t->NewDataEvent = EventGroup_AddEvent(t->EventGroup, 100);
  t->KillEvent = EventGroup_AddEvent(t->EventGroup, 80);
  for (pthread_mutex_t* m : {&t->StatusLock, &t->QLock, &t->ALock, &t->QManuelLock, &t->AManuelLock, &t->ExchangeLock})
    Mutex_InitQuiet(m, 1);
  t->Status = status;
  // The id is written last, so mt_Valid fails until every list, event and mutex exists.
  t->StructID = GFBI_MOTORTHREAD_STRUCTID;
  return t;
}

// Clears the id before releasing anything, destroys a Modbus TCP transport but not a UART, frees
// the object and nulls the caller's pointer. Returns 0 for a null holder or an invalid object.
int GFBI_MotorThread_Destroy(GFBI_MotorThread** holder) {
  if (!holder || !mt_Valid(*holder)) return 0;
  GFBI_MotorThread* t = *holder;
  t->StructID = 0;
  for (pthread_mutex_t* m : {&t->StatusLock, &t->QLock, &t->ALock, &t->QManuelLock, &t->AManuelLock, &t->ExchangeLock})
    pthread_mutex_destroy(m);
  if (GFBI_ModbusTcp_IsValid(t->Transport)) {
    auto* tcp = static_cast<GFBI_ModbusTcp*>(t->Transport);
    GFBI_ModbusTcp_Destroy(&tcp);
  }
  EventGroup_RemoveEvent(t->NewDataEvent);
  EventGroup_RemoveEvent(t->KillEvent);
  EventGroup_Destroy(t->EventGroup);
  LIST_Destroy(t->QQueue);
  LIST_Destroy(t->AQueue);
  LIST_Destroy(t->QQueueManuel);
  LIST_Destroy(t->AQueueManuel);
  free(t);
  *holder = nullptr;
  return 1;
}

void* GFBI_MotorThread_GetCOM(GFBI_MotorThread* t) { return mt_Valid(t) ? t->Transport : nullptr; }

int GFBI_MotorThread_SetComUnit(GFBI_MotorThread* t, void* transport) {
  // The transport can only be changed while the status is 0, because the worker reads it without a
  // lock.
  if (!mt_Valid(t) || GFBI_MotorThread_GetStatus(t) != 0) return 0;
  t->Transport = transport;
  return 1;
}

int GFBI_MotorThread_SetModbusTcpObject(GFBI_MotorThread* t, GFBI_ModbusTcp* transport, int commotor) {
  if (!mt_Valid(t) || GFBI_MotorThread_GetStatus(t) != 0) return 0;
  t->Transport = transport;
  t->ComMotorIndex = commotor;
  return 1;
}

int GFBI_MotorThread_GetComMotorIndex(GFBI_MotorThread* t) { return mt_Valid(t) ? t->ComMotorIndex : 0; }

int GFBI_MotorThread_ModbusTcpAddDefObject(GFBI_MotorThread* t, int index, const char* host, int port, int startAdr,
                                           int stopAdr, int adrOffset, int motor) {
  if (!mt_Valid(t) || !GFBI_ModbusTcp_IsValid(t->Transport)) return 0;
  // An AddSocketDef result above 0 becomes 1; anything else becomes 0.
  return GFBI_ModbusTcp_AddSocketDef(static_cast<GFBI_ModbusTcp*>(t->Transport), index, host, port, startAdr, stopAdr,
                                     adrOffset, motor) > 0
             ? 1
             : 0;
}

int GFBI_MotorThread_ModbusTcpRemoveDefObject(GFBI_MotorThread* t, int index) {
  if (!mt_Valid(t) || !GFBI_ModbusTcp_IsValid(t->Transport)) return 0;
  return GFBI_ModbusTcp_RemoveSocketDef(static_cast<GFBI_ModbusTcp*>(t->Transport), index) == 1 ? 1 : 0;
}

int GFBI_MotorThread_ModbusTcpModifyDefObject(GFBI_MotorThread* t, int index, const char* host, int port,
                                              int startAdr, int stopAdr, int adrOffset, int motor) {
  if (!mt_Valid(t) || !GFBI_ModbusTcp_IsValid(t->Transport)) return 0;
  int r = GFBI_ModbusTcp_ModifySocketDef(static_cast<GFBI_ModbusTcp*>(t->Transport), index, host, port, startAdr,
                                         stopAdr, adrOffset, motor);
  // GFBI_MODBUSTCP_SEND_FAILED is kept distinct; every other negative result becomes 0.
  return r >= 0 ? 1 : r == GFBI_MODBUSTCP_SEND_FAILED ? GFBI_MODBUSTCP_SEND_FAILED : 0;
}

int GFBI_MotorThread_ModbusTcpConnect(GFBI_MotorThread* t) {
  if (mt_Valid(t) && GFBI_ModbusTcp_IsValid(t->Transport) &&
      GFBI_ModbusTcp_Connect(static_cast<GFBI_ModbusTcp*>(t->Transport)))
    return 1;
  TVLOG_ERROR("Failed to connect ModbusTcp");
  return 0;
}

int GFBI_MotorThread_SetDebug(GFBI_MotorThread* t, int level) {
  if (!t) return 0;
  t->Verbose = level;
  return 1;
}

// Returns 2 for the manual question queue, 1 for the ordinary one (devices included) and 0 on
// error. Instance times are cleared so an earlier exchange's timestamps do not show.
int GFBI_MotorThread_AddTelegramToQQueue(GFBI_MotorThread* t, void* item) {
  if (!mt_Valid(t) || (!mt_IsInstance(item) && !GFBI_Device_IsDevice(item))) {
    TVLOG_ERROR("Bad parameter");
    return 0;
  }
  if (mt_IsInstance(item)) {
    auto* inst = static_cast<GFBI_TelegramInst*>(item);
    inst->SendTimeMs = inst->ReceiveTimeMs = 0;
    if (GFBI_Device_Manuel_IsManuel(inst->Owner)) {
      if (!mt_AppendLocked(t->QManuelLock, t->QQueueManuel, item)) {
        TVLOG_ERROR("Could not insert a telegram to the QQueueManuel");
        return 0;
      }
      return 2;
    }
  }
  if (!mt_AppendLocked(t->QLock, t->QQueue, item)) {
    TVLOG_ERROR("Could not insert a telegram to the QQueue");
    return 0;
  }
  return 1;
}

int GFBI_MotorThread_NewDataInQQueue(GFBI_MotorThread* t) {
  if (!mt_Valid(t)) return 0;
  if (t->Verbose > 1) TVLOG_DEBUG("New data in QQueue");
  // Each NewDataEvent the worker receives leads to one SendTelegram call, which takes at most one
  // item. Returns 1 when the post returns 0.
  return EventGroup_PostEvent(t->NewDataEvent) == 0 ? 1 : 0;
}

// kinds is a bit mask: 1 reads the manual answer queue and 2 the ordinary one. With 3, manual
// answers come first; values outside 1 to 3 are refused.
void* GFBI_MotorThread_GetTelegramFromAQueue(GFBI_MotorThread* t, int kinds) {
  if (!mt_Valid(t)) return nullptr;
  if (kinds < 1 || kinds > 3) {
    TVLOG_ERROR("Bad parameter, telegramtype = %d", kinds);
    return nullptr;
  }
  void* item = nullptr;
  if (kinds & 1) item = mt_TakeHead(t->AManuelLock, t->AQueueManuel);
  if (!item && (kinds & 2)) item = mt_TakeHead(t->ALock, t->AQueue);
  return item;
}

int GFBI_MotorThread_GetQQueueSize(GFBI_MotorThread* t) {
  if (!mt_Valid(t)) return -1;
  // The two lengths are read under separate locks, so the sum is not one snapshot.
  return mt_LengthLocked(t->QManuelLock, t->QQueueManuel) + mt_LengthLocked(t->QLock, t->QQueue);
}

int GFBI_MotorThread_GetAQueueSize(GFBI_MotorThread* t) {
  if (!mt_Valid(t)) return -1;
  return mt_LengthLocked(t->AManuelLock, t->AQueueManuel) + mt_LengthLocked(t->ALock, t->AQueue);
}

int GFBI_MotorThread_KillThread(GFBI_MotorThread* t) {
  if (!mt_Valid(t)) return 0;
  if (t->Verbose > 1) TVLOG_DEBUG("Kill request");
  // Status 2 stops further sends, since the worker only sends at status 1. The kill event then
  // ends the worker's wait.
  mt_SetStatus(t, 2);
  EventGroup_PostEvent(t->KillEvent);
  return 1;
}

int GFBI_MotorThread_EmptyAllQueues(GFBI_MotorThread* t) {
  if (!mt_Valid(t)) return 0;
  const struct {
    pthread_mutex_t* Lock;
    LIST* List;
    const char* Name;
  } queues[] = {{&t->QLock, t->QQueue, "QQueue"},
                {&t->ALock, t->AQueue, "AQueue"},
                {&t->QManuelLock, t->QQueueManuel, "QQueueManuel"},
                {&t->AManuelLock, t->AQueueManuel, "AQueueManuel"}};
  // Queues are emptied in fixed order. The first failure stops the loop and leaves the remaining
  // queues as they are.
  for (const auto& q : queues) {
    int rc = GFBI_MotorThread_EmptyQueue(*q.Lock, q.List);
    if (rc != 1) {
      if (t->Verbose > 0) TVLOG_ERROR("Failed to empty %s. Error Code:%d", q.Name, rc);
      return 0;
    }
  }
  return 1;
}

int GFBI_MotorThread_GetStatus(GFBI_MotorThread* t) {
  if (!mt_Valid(t)) return 0;
  MtLock g(t->StatusLock);
  return t->Status;
}

// Status 2 (stop requested) still counts as running until the worker sets 0.
int GFBI_MotorThread_IsRunning(GFBI_MotorThread* t) { return GFBI_MotorThread_GetStatus(t) != 0 ? 1 : 0; }

// Worker entry point. It sets status 1 on start and 0 on every exit path. It names itself from the
// UART path or the motor index, then waits for events until killed or stopped by the watchdog, and
// finally closes or disconnects its transport.
void* GFBI_MotorThreadRun(void* arg) {
  auto* t = static_cast<GFBI_MotorThread*>(arg);
  long tid = syscall(SYS_gettid);
  if (!t) return nullptr;
  if (t->StructID != GFBI_MOTORTHREAD_STRUCTID) {
    TVLOG_ERROR("data->StructID != GFBI_MOTORTHREAD_STRUCTID Exit thread!");
    return nullptr;
  }
  mt_SetStatus(t, 1);
  char name[32];
  const char* label;
  // TCP is considered only when the transport is not a UART.
  bool uart = UART_IsValid(t->Transport), tcp = !uart && GFBI_ModbusTcp_IsValid(t->Transport);
  if (uart) {
    auto* u = static_cast<UART*>(t->Transport);
    const char* path = UART_GetPath(u);
    if (!path) {
      TVLOG_ERROR("UART_GetDeviceName() returned NULL! Exit thread!");
      mt_SetStatus(t, 0);
      return nullptr;
    }
    static const struct {
      const char *Path, *Name, *Label;
    } ports[] = {{"/dev/ttymxc1", "gfbi_1", "GFBI_1"}, {"/dev/ttymxc2", "gfbi_2", "GFBI_2"}, {"/dev/ttymxc4", "gfbi_3", "GFBI_3"}};
    label = nullptr;
    // The loop has no break; the port paths differ, so at most one entry matches.
    for (const auto& p : ports)
      if (strcmp(p.Path, path) == 0) {
        snprintf(name, sizeof name, "%s", p.Name);
        label = p.Label;
      }
    if (!label) {
      TVLOG_ERROR("UART_GetDeviceName() returned unknown device name '%s'! Exit thread!", path);
      mt_SetStatus(t, 0);
      return nullptr;
    }
    UART_Open(u, 1);
  } else if (tcp) {
    snprintf(name, sizeof name, "gfbi_tcp_%d", t->ComMotorIndex);
    label = "GFBI_TCP";
  } else {
    TVLOG_ERROR("Bad COM-object in GFBI_MotorThreadRun, bad struct-id!");
    mt_SetStatus(t, 0);
    return nullptr;
  }
  TVLOG_INFO("Starting %s thread ID: %d", name, static_cast<int>(tid));
  // StopFlag is cleared before registering, so a stop left from an earlier run does not end the
  // loop at once.
  t->StopFlag = 0;
  WatchDogEntry* wd = WatchDog_Register(name, GFBI_MOTORTHREAD_WATCHDOG_S, 0, GFBI_MotorThread_WatchdogStop,
                                        &t->StopFlag, nullptr);
  if (!wd) TVLOG_ERROR("Failed to register watchdog.");
  // Without a watchdog entry the loop never runs and the thread goes straight to shutdown.
  while (wd && t->StopFlag == 0) {
    WatchDog_Update(wd);
    timespec now;
    // The clock value is only checked for failure. On failure the loop waits 2 s and retries.
    if (TimeUtil_ReadClock(CLOCK_REALTIME, &now) != 0) {
      TVLOG_ERROR("clock_gettime() failed!");
      sleep(2);
      continue;
    }
    int ev = EventGroup_TimedWait(t->EventGroup, 10, 0);
    // A negative wait result just loops again, so the watchdog is updated on each pass.
    if (ev < 0) continue;
    if (ev == t->KillEvent) {
      if (t->Verbose > 0) TVLOG_DEBUG("In GFBI_MotorThreadRun, Empty queue");
      break;
    }
    // New data is ignored once stop has been requested. ExchangeLock is taken before the queue
    // locks, which keeps the file's lock order.
    if (ev == t->NewDataEvent && GFBI_MotorThread_GetStatus(t) == 1) {
      int ok;
      {
        MtLock g(t->ExchangeLock);
        ok = GFBI_MotorThread_SendTelegram(label, t);
      }
      if (!ok && t->Verbose > 0) TVLOG_DEBUG("Bad telegrams");
    }
  }
  TVLOG_WARN("Stopping %s thread ID: %d", name, static_cast<int>(tid));
  if (t->Verbose > 0) TVLOG_DEBUG("Kill Thread");
  if (uart) {
    if (t->Verbose > 0) TVLOG_DEBUG("Kill Thread 0");
    UART_CloseChannel(static_cast<UART*>(t->Transport));
  } else {
    if (t->Verbose > 0) TVLOG_DEBUG("Kill Thread 1");
    // Only this motor's own connections: another motor's worker may be using its own.
    bool ok = true;
    // Socket definitions are numbered from 1 to GFBI_MODBUSTCP_SOCKETS.
    for (int i = 1; i <= GFBI_MODBUSTCP_SOCKETS; i++)
      if (GFBI_ModbusTcp_DefMotor(i) == t->ComMotorIndex && GFBI_ModbusTcp_Disconnect_ID(i) != 1) ok = false;
    if (!ok) TVLOG_ERROR("Failed to disconnect all sockets, error in %s.", name);
    if (t->Verbose > 0) TVLOG_DEBUG("Kill Thread 2");
  }
  if (t->Verbose > 0) TVLOG_DEBUG("Kill Thread end");
  WatchDog_UnRegister(&wd);
  // Status 0 is set last, so IsRunning turns false only after cleanup.
  mt_SetStatus(t, 0);
  return nullptr;
}
