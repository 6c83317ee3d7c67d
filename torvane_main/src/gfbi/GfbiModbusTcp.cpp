// Lock order: the table lock, then a definition's lock. The table lock is held only while a
// definition is looked up and its lock taken (or, on removal, while its slot is emptied), so a
// definition is never read after a removal could have freed it. The worker takes a definition's
// lock with a try-lock: a definition that is being connected or changed is skipped.
#include "GfbiModbusTcp.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "GfbiSocket.h"
#include "Log.h"
#include "Mutex.h"

namespace {

// One slot per definition index; slot 0 is never used because indices run from 1 to
// GFBI_MODBUSTCP_SOCKETS. Slots are written only under tableLock, and the atomic lets the few
// unlocked readers see a whole pointer.
std::atomic<SocketDef*> socketDefTable[GFBI_MODBUSTCP_SOCKETS + 1];
// Set by InitSocketArray; until then most table operations return failure without touching the
// table.
std::atomic<bool> socketTableSetUp{false};
// The last Connected value per motor number 1..GFBI_MODBUSTCP_COMMOTORS, written by SetConnState
// whenever a definition's Connected changes and read without locks by GetConnState. Entry 0 is
// unused, and when several definitions share one motor number the latest change wins.
std::atomic<int> connStateTable[GFBI_MODBUSTCP_COMMOTORS + 1];
// Shared by every transport object; fetch_add in SetBufferData gives each request its own id until
// the 16-bit count wraps.
std::atomic<uint16_t> transactionCounter{1};
std::mutex tableLock;
// Installed through SetReconnectHook; while it is null a lost connection is only marked as
// disconnected, and no reconnect is requested.
std::atomic<void (*)(int)> reconnectHook{nullptr};

// Holds a platform mutex for a scope.
class MbtcpGuard {
 public:
  // Locks in the constructor and unlocks in the destructor, so every return path of Send and
  // Receive releases the request or answer lock.
  explicit MbtcpGuard(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
  ~MbtcpGuard() { pthread_mutex_unlock(&mutex); }
  MbtcpGuard(const MbtcpGuard&) = delete;
  MbtcpGuard& operator=(const MbtcpGuard&) = delete;

 private:
  pthread_mutex_t& mutex;
};

// A transport is recognised only by its StructID, which Create sets last and Destroy clears.
bool mbtcp_Valid(const GFBI_ModbusTcp* t) { return t && t->StructID == GFBI_MODBUSTCP_STRUCTID; }

// Motor numbers outside 1..GFBI_MODBUSTCP_COMMOTORS, including the 0 of a zeroed definition, are
// not recorded.
void GFBI_ModbusTcp_SetConnState(SocketDef* d) {
  if (d->Motor >= 1 && d->Motor <= GFBI_MODBUSTCP_COMMOTORS) connStateTable[d->Motor] = d->Connected;
}

void mbtcp_AskReconnect(int index) {
  // The hook is loaded once, so a concurrent SetReconnectHook cannot swap it between the test and
  // the call; it runs on the caller's thread, from mbtcp_Drop with the definition's lock still
  // held.
  void (*hook)(int) = reconnectHook.load();
  if (hook) hook(index);
}

// The definition in slot i with its lock held; null for an empty slot.
SocketDef* mbtcp_LockSlot(int i) {
  // Holding tableLock while the definition's lock is taken keeps RemoveSocketDef from emptying and
  // freeing the slot in between; the caller must unlock d->Lock.
  std::lock_guard<std::mutex> g(tableLock);
  SocketDef* d = socketDefTable[i];
  if (d) pthread_mutex_lock(&d->Lock);
  return d;
}

// Drops a connection after a failed send or a closed connection, under the definition's lock.
void mbtcp_Drop(SocketDef* d) {
  GFBI_SocketT_Disconnect(d->Socket);
  d->Connected = 0;
  GFBI_ModbusTcp_SetConnState(d);
  mbtcp_AskReconnect(d->Index);
}

// Renders bytes in decimal for the debug log, stopping before the text would pass 1999 characters;
// for example {1, 3, 255} gives " 1 3 255". The 8-byte buffer holds " 255" and its terminator.
std::string mbtcp_Decimal(const uint8_t* p, int n) {
  std::string s;
  char b[8];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, " %d", p[i]);
    if (s.size() + strlen(b) > 1999) {
      TVLOG_ERROR("String data is truncated (>%d)", 1999);
      break;
    }
    s += b;
  }
  return s;
}

}  // namespace

void GFBI_ModbusTcp_SetReconnectHook(void (*hook)(int)) { reconnectHook = hook; }
void GFBI_ModbusTcp_SetTransactionCounter(uint16_t next) { transactionCounter = next; }

// Every slot, including the unused slot 0, is set to null without freeing anything; only then are
// the other table operations let in.
void GFBI_ModbusTcp_InitSocketArray() {
  std::lock_guard<std::mutex> g(tableLock);
  for (auto& slot : socketDefTable) slot = nullptr;
  socketTableSetUp = true;
}

// Returns i on success and -1 on any failure; an occupied slot is refused, never replaced.
// Connecting is a separate step through Connect_ID.
int GFBI_ModbusTcp_AddSocketDef(GFBI_ModbusTcp* t, int i, const char* host, int port, int startAdr, int stopAdr,
                                int adrOffset, int motor) {
  if (!socketTableSetUp) return -1;
  if (!t) {
    TVLOG_ERROR("Bad modbusTcp-object mbTcp = NULL.");
    return -1;
  }
  if (!mbtcp_Valid(t)) {
    TVLOG_ERROR("Bad modbusTcp-object mbTcp->StructID = 0x%08X (!= GFBI_MODBUSTCP_STRUCTID).", t->StructID);
    return -1;
  }
  if (i < 1 || i > GFBI_MODBUSTCP_SOCKETS) {
    TVLOG_ERROR("Bad socket index %d.", i);
    return -1;
  }
  // This early check avoids building a socket for a slot that is plainly taken; the check that
  // decides is repeated under tableLock below.
  if (socketDefTable[i]) return -1;
  if (!host) {
    TVLOG_ERROR("Bad parameter error ip_str == NULL.");
    return -1;
  }
  if (port <= 0) {
    TVLOG_ERROR("Bad parameter port <= 0.");
    return -1;
  }
  // calloc leaves Connected at 0, so a new definition starts disconnected.
  auto* d = static_cast<SocketDef*>(calloc(1, sizeof(SocketDef)));
  if (!d) {
    TVLOG_ERROR("Failed to allocate socket-def.");
    return -1;
  }
  // Each failure from here on undoes exactly what was built before it: the socket first, then the
  // record.
  d->Socket = GFBI_Socket_Create();
  if (!d->Socket) {
    TVLOG_ERROR("Failed to allocate socket.");
    free(d);
    return -1;
  }
  if (!GFBI_Socket_Set(d->Socket, host, port)) {
    TVLOG_ERROR("Failed to set ip and port on socket.");
    GFBI_Socket_Destroy(&d->Socket);
    free(d);
    return -1;
  }
  int rc = Mutex_InitQuiet(&d->Lock, 1);
  if (rc != 0) {
    TVLOG_ERROR("Unable to initialize the socket mutex. Error %s.", strerror(rc));
    GFBI_Socket_Destroy(&d->Socket);
    free(d);
    return -1;
  }
  d->Index = i;
  d->StartAdr = startAdr;
  d->StopAdr = stopAdr;
  d->AdrOffset = adrOffset;
  d->Motor = motor;
  // The slot is claimed under tableLock. Two adders racing for the same index both pass the early
  // check, but only one wins here; the other tears down its own record, so a slot never holds more
  // than one definition.
  std::lock_guard<std::mutex> g(tableLock);
  if (socketDefTable[i]) {
    pthread_mutex_destroy(&d->Lock);
    GFBI_Socket_Destroy(&d->Socket);
    free(d);
    return -1;
  }
  socketDefTable[i] = d;
  return i;
}

// Returns 1 when a definition was removed, 0 for an empty slot and -1 on bad input. Unlike Add, a
// null t is caught by mbtcp_Valid itself.
int GFBI_ModbusTcp_RemoveSocketDef(GFBI_ModbusTcp* t, int i) {
  if (!mbtcp_Valid(t)) {
    TVLOG_ERROR("Bad modbusTcp-object mbTcp = NULL.");
    return -1;
  }
  if (!socketTableSetUp) return -1;
  if (i < 1 || i > GFBI_MODBUSTCP_SOCKETS) {
    TVLOG_ERROR("Bad socket index %d.", i);
    return -1;
  }
  SocketDef* d;
  {
    std::lock_guard<std::mutex> g(tableLock);
    d = socketDefTable[i];
    if (!d) return 0;
    // The definition's lock is taken while tableLock is still held, so a worker that holds it from
    // GetSocketData finishes its exchange first. Once the slot is null, no lookup through the
    // table can reach d again.
    pthread_mutex_lock(&d->Lock);  // waits for an exchange in progress
    socketDefTable[i] = nullptr;
  }
  if (d->Connected) {
    if (GFBI_SocketT_Disconnect(d->Socket) != 1) TVLOG_ERROR("Could not disconnect socket index %d.", i);
    d->Connected = 0;
    GFBI_ModbusTcp_SetConnState(d);
  }
  // The lock is released before it is destroyed.
  pthread_mutex_unlock(&d->Lock);
  pthread_mutex_destroy(&d->Lock);
  GFBI_SocketT_Disconnect(d->Socket);
  GFBI_Socket_Destroy(&d->Socket);
  free(d);
  return 1;
}

// The address range, offset and motor are updated in place, and the connection is touched only
// when host or port differ. Returns 0 when nothing else changed or the new endpoint could not be
// set, 1 when it was set (and reconnected if it had been connected), and
// GFBI_MODBUSTCP_SEND_FAILED for an empty slot or a failed reconnect.
int GFBI_ModbusTcp_ModifySocketDef(GFBI_ModbusTcp* t, int i, const char* host, int port, int startAdr, int stopAdr,
                                   int adrOffset, int motor) {
  if (!socketTableSetUp) return -1;
  if (!mbtcp_Valid(t) || !host) {
    TVLOG_ERROR("Bad modbusTcp-object something is NULL.");
    return -1;
  }
  if (i < 1 || i > GFBI_MODBUSTCP_SOCKETS) {
    TVLOG_ERROR("Socket index %d out of range.", i);
    return -1;
  }
  SocketDef* d = mbtcp_LockSlot(i);
  if (!d || !d->Socket) {
    if (d) pthread_mutex_unlock(&d->Lock);
    TVLOG_ERROR("No socket or socketData at index %d ", i);
    return GFBI_MODBUSTCP_SEND_FAILED;
  }
  // The whole host text decides whether the host changed.
  bool same = strncmp(GFBI_Socket_GetIpStr(d->Socket), host, GFBI_SOCKET_HOST_SIZE - 1) == 0 &&
              GFBI_Socket_GetPort(d->Socket) == port;
  d->StartAdr = startAdr;
  d->StopAdr = stopAdr;
  d->AdrOffset = adrOffset;
  d->Motor = motor;
  int result;
  if (same) {
    result = 0;
  } else if (d->Connected) {
    // A connected definition is closed before the socket is re-aimed and reconnected at once; if
    // that fails it stays disconnected, and the connection-state table shows it.
    GFBI_SocketT_Disconnect(d->Socket);
    d->Connected = 0;
    GFBI_ModbusTcp_SetConnState(d);
    if (!GFBI_Socket_Set(d->Socket, host, port)) {
      TVLOG_ERROR("Failed to set ip or port in socket index %d.", i);
      result = 0;
    } else if (GFBI_SocketT_Connect(d->Socket)) {
      d->Connected = 1;
      GFBI_ModbusTcp_SetConnState(d);
      result = 1;
    } else {
      TVLOG_ERROR("Failed to connect to socket on modbus-address[%d-%d].", d->StartAdr, d->StopAdr);
      result = GFBI_MODBUSTCP_SEND_FAILED;
    }
  } else if (!GFBI_Socket_Set(d->Socket, host, port)) {
    TVLOG_ERROR("Failed to set ip or port in socket index %d.", i);
    result = 0;
  } else {
    result = 1;
  }
  pthread_mutex_unlock(&d->Lock);
  return result;
}

// Returns 1 when the definition is connected now or already was, and also for an empty slot;
// returns 0 only when the table is not set up, the index is bad or the connect fails.
int GFBI_ModbusTcp_Connect_ID(int i) {
  if (!socketTableSetUp) {
    TVLOG_DEBUG("The socket array is not setup yet.");
    return 0;
  }
  if (i < 1 || i > GFBI_MODBUSTCP_SOCKETS) {
    TVLOG_ERROR("Bad socket at index %d.", i);
    return 0;
  }
  SocketDef* d = mbtcp_LockSlot(i);
  // An empty slot also reports success here, with the same "already connected" message.
  if (!d || d->Connected) {
    if (d) pthread_mutex_unlock(&d->Lock);
    TVLOG_DEBUG("Socket at index %d already connected.", i);
    return 1;
  }
  int result = 0;
  if (GFBI_SocketT_Connect(d->Socket)) {
    d->Connected = 1;
    GFBI_ModbusTcp_SetConnState(d);
    TVLOG_DEBUG("Socket at index %d connected.", i);
    result = 1;
  }
  pthread_mutex_unlock(&d->Lock);
  return result;
}

// Mirrors Connect_ID: 1 for an empty or already disconnected slot, 0 when the disconnect fails, in
// which case Connected stays 1.
int GFBI_ModbusTcp_Disconnect_ID(int i) {
  if (!socketTableSetUp) {
    TVLOG_DEBUG("The socket array is not setup yet.");
    return 0;
  }
  if (i < 1 || i > GFBI_MODBUSTCP_SOCKETS) {
    TVLOG_ERROR("Bad socket at index %d.", i);
    return 0;
  }
  SocketDef* d = mbtcp_LockSlot(i);
  if (!d || !d->Connected) {
    if (d) pthread_mutex_unlock(&d->Lock);
    TVLOG_DEBUG("Socket at index %d already disconnected.", i);
    return 1;
  }
  int result = 1;
  if (GFBI_SocketT_Disconnect(d->Socket) != 1) {
    TVLOG_ERROR("Failed to disconnect socket on modbus-address[%d-%d].", d->StartAdr, d->StopAdr);
    result = 0;
  } else {
    d->Connected = 0;
    GFBI_ModbusTcp_SetConnState(d);
    TVLOG_DEBUG("Socket at index %d disconnected.", i);
  }
  pthread_mutex_unlock(&d->Lock);
  return result;
}

int GFBI_ModbusTcp_DisconnectAll() {
  int result = 1;
  // Only slots that look connected are passed on, and Disconnect_ID checks again under the lock;
  // one failure makes the result 0, but every remaining slot is still tried.
  for (int i = 1; i <= GFBI_MODBUSTCP_SOCKETS; i++) {
    SocketDef* d = socketDefTable[i];
    if (d && d->Connected && GFBI_ModbusTcp_Disconnect_ID(i) != 1) result = 0;
  }
  return result;
}

int GFBI_ModbusTcp_DefMotor(int i) {
  if (i < 1 || i > GFBI_MODBUSTCP_SOCKETS) return 0;
  // Read under tableLock so the definition cannot be freed while its Motor is read.
  std::lock_guard<std::mutex> g(tableLock);
  SocketDef* d = socketDefTable[i];
  return d ? d->Motor : 0;
}

int GFBI_ModbusTcp_GetConnState(int commotor) {
  // -1 for an out-of-range motor number; otherwise the last Connected value stored for it, which
  // is 0 if nothing was ever stored.
  if (commotor < 1 || commotor > GFBI_MODBUSTCP_COMMOTORS) return -1;
  return connStateTable[commotor];
}

int GFBI_ModbusTcp_DebugSocket(int level) {
  if (!socketTableSetUp) return -1;
  if (level > 0)
    TVLOG_INFO("Debug-mode[%d] for socket in GFBI_ModbusTcp_DebugSocket.", level);
  else
    TVLOG_INFO("Debug-mode off for socket in GFBI_ModbusTcp_DebugSocket.");
  for (int i = 1; i <= GFBI_MODBUSTCP_SOCKETS; i++) {
    // A blocking lock, unlike the worker's try-lock: this call waits for a definition that is in
    // use, so the debug level is set for every definition in the table.
    SocketDef* d = mbtcp_LockSlot(i);
    if (!d) continue;
    if (!GFBI_Socket_SetDebug(d->Socket, level))
      TVLOG_ERROR("Failed to set debug-mode for socket in GFBI_ModbusTcp_DebugSocket.");
    pthread_mutex_unlock(&d->Lock);
  }
  return 1;
}

GFBI_ModbusTcp* GFBI_ModbusTcp_Create() {
  // calloc zeroes socketDef, both lengths, Debug and TransactionId, and StructID is set only after
  // both mutexes exist.
  auto* t = static_cast<GFBI_ModbusTcp*>(calloc(1, sizeof(GFBI_ModbusTcp)));
  if (!t) return nullptr;
  if (Mutex_InitQuiet(&t->AnswerLock, 1) != 0) {
    TVLOG_ERROR("Failed to create inbuffer-mutex in GFBI_ModbusTcp_Create.");
    free(t);
    return nullptr;
  }
  if (Mutex_InitQuiet(&t->RequestLock, 1) != 0) {
    TVLOG_ERROR("Failed to create outbuffer-mutex in GFBI_ModbusTcp_Create.");
    pthread_mutex_destroy(&t->AnswerLock);
    free(t);
    return nullptr;
  }
  t->StructID = GFBI_MODBUSTCP_STRUCTID;
  return t;
}

// Clears StructID and nulls the caller's pointer; a definition lock still held through socketDef
// is not released here.
int GFBI_ModbusTcp_Destroy(GFBI_ModbusTcp** holder) {
  if (!holder || !mbtcp_Valid(*holder)) return 0;
  GFBI_ModbusTcp* t = *holder;
  if (t->Debug > 0) TVLOG_DEBUG("TCP_IP_Destroy 0.");
  pthread_mutex_destroy(&t->AnswerLock);
  pthread_mutex_destroy(&t->RequestLock);
  t->StructID = 0;
  free(t);
  *holder = nullptr;
  return 1;
}

int GFBI_ModbusTcp_IsValid(const void* object) {
  // Reads the first 32 bits of any object; the motor uses it to tell a Modbus TCP transport from a
  // UART in the same com slot.
  return object && *static_cast<const uint32_t*>(object) == GFBI_MODBUSTCP_STRUCTID ? 1 : 0;
}

int GFBI_ModbusTcp_SetDebug(GFBI_ModbusTcp* t, int level) {
  if (!t) return 0;
  t->Debug = level;
  return 1;
}

int GFBI_ModbusTcp_GetSocketData(GFBI_ModbusTcp* t, int address, int commotor) {
  if (!mbtcp_Valid(t) || address < 0) {
    TVLOG_ERROR("Bad parameter.");
    return 0;
  }
  if (!socketTableSetUp) {
    TVLOG_DEBUG("The socket array is not setup yet.");
    return 0;
  }
  t->socketDef = nullptr;
  int seen = 0;
  {
    std::lock_guard<std::mutex> g(tableLock);
    for (int i = 1; i <= GFBI_MODBUSTCP_SOCKETS; i++) {
      SocketDef* d = socketDefTable[i];
      if (!d || !d->Connected) continue;
      seen++;
      bool fits = commotor == GFBI_MODBUSTCP_STATIC_MOTOR
                      ? d->Motor == GFBI_MODBUSTCP_STATIC_MOTOR && d->StartAdr <= address && address <= d->StopAdr
                      : d->Motor == commotor;
      if (!fits) continue;
      // With a try-lock, a match that is busy in Connect or Modify is skipped for this exchange;
      // the search still stops at the first match, so a busy match returns 0 and another
      // definition is not tried.
      if (pthread_mutex_trylock(&d->Lock) == 0) t->socketDef = d;
      break;
    }
  }
  if (t->socketDef) return 1;
  // Returns 0 quietly when no definition is connected; a message is logged only when some were
  // connected but none fitted.
  if (seen == 0) return 0;
  if (commotor == GFBI_MODBUSTCP_STATIC_MOTOR)
    TVLOG_DEBUG("noOfSockets = %d. Could not find socket for motor = 4 and modbus-address = %d.", seen, address);
  else
    TVLOG_DEBUG("noOfSockets = %d. Could not find socket for motor = %d", seen, commotor);
  return 0;
}

// Releases the lock that GetSocketData took; the index and slot checks refuse to unlock a
// definition that is no longer in its slot. t->socketDef itself is left as it is.
void GFBI_ModbusTcp_Unlock_SocketDef(GFBI_ModbusTcp* t) {
  if (!socketTableSetUp) {
    TVLOG_DEBUG("The socket array is not setup yet.");
    return;
  }
  if (!t) {
    TVLOG_ERROR("Bad parameter. mbTcp == NULL.");
    return;
  }
  SocketDef* d = t->socketDef;
  if (!d) return;
  if (d->Index < 1 || d->Index > GFBI_MODBUSTCP_SOCKETS) {
    TVLOG_ERROR("Socket index %d out of range.", d->Index);
    return;
  }
  if (socketDefTable[d->Index] != d) {
    TVLOG_ERROR("Socket def index %d mismatch.", d->Index);
    return;
  }
  pthread_mutex_unlock(&d->Lock);
}

int GFBI_ModbusTcp_Connect(GFBI_ModbusTcp* t) {
  if (!mbtcp_Valid(t) || !t->socketDef) return 0;
  // Connects the definition that GetSocketData chose, by its index.
  return GFBI_ModbusTcp_Connect_ID(t->socketDef->Index);
}

int GFBI_ModbusTcp_FlushReceiveBuffer(GFBI_ModbusTcp* t) {
  if (!mbtcp_Valid(t) || !t->socketDef) {
    TVLOG_ERROR("Bad parameter, mbTcp = NULL or mbTcp_Data->socketDef = NULL.");
    return -1;
  }
  if (!t->socketDef->Socket) {
    TVLOG_ERROR("Bad socket, socketData = NULL.");
    return -1;
  }
  // Single bytes are read and dropped until a read with the 5 ms budget returns anything other
  // than one byte, so leftover bytes are not taken as part of the next answer.
  timespec budget{0, 5000000};
  uint8_t byte;
  while (GFBI_Socket_Receive(t->socketDef->Socket, &byte, 1, &budget, 0) == 1) {
  }
  return 0;
}

// Turns a serial question of n bytes (unit address, PDU, two checksum bytes) into a Modbus TCP
// request in t->Request: a 7-byte header of transaction id, protocol id 0, length and unit, then
// the PDU without the checksum. For n = 8 (address, function, four data bytes, two CRC) the length
// byte is 6, five PDU bytes are copied and RequestLength is 12.
int GFBI_ModbusTcp_SetBufferData(GFBI_ModbusTcp* t, const uint8_t* q, int n, const char* name, int commotor) {
  // n of at most 255 keeps the length in the low byte r[5], so r[4] is always 0.
  if (!mbtcp_Valid(t) || !q || n < 3 || n > 255) {
    TVLOG_ERROR("Bad parameter.");
    return 0;
  }
  int unit = q[0];
  // For the static motor, the serial address is shifted by the definition's AdrOffset into the
  // unit id, modulo 256: address 12 with offset -10 gives unit 2. GetBufferData undoes the shift,
  // and addresses below StartAdr are refused.
  if (commotor == GFBI_MODBUSTCP_STATIC_MOTOR && t->socketDef) {
    if (q[0] < t->socketDef->StartAdr) {
      TVLOG_ERROR("Bad modbus-address.");
      return 0;
    }
    unit = (q[0] + t->socketDef->AdrOffset) & 0xFF;
  }
  // fetch_add returns the value before the increment, so two transports sending at once never get
  // the same id between wraps.
  uint16_t id = transactionCounter.fetch_add(1);  // wraps from 65535 to 0
  t->TransactionId = id;
  uint8_t* r = t->Request;
  r[0] = static_cast<uint8_t>(id >> 8);
  r[1] = static_cast<uint8_t>(id);
  r[2] = r[3] = 0;
  r[4] = 0;
  r[5] = static_cast<uint8_t>(n - 2);
  r[6] = static_cast<uint8_t>(unit);
  memcpy(r + 7, q + 1, static_cast<size_t>(n - 3));
  t->RequestLength = n + 4;
  if (t->Debug > 0) TVLOG_DEBUG("Mobus-tcp Send [%s][%s.", name ? name : "", mbtcp_Decimal(r, t->RequestLength).c_str());
  return 1;
}

// Returns the number of bytes sent; -3 on bad input or a disconnected definition;
// GFBI_MODBUSTCP_SEND_FAILED after a short send, which also drops the connection and asks for a
// reconnect. A definition must first be chosen by GetSocketData. n up to 1024 passes here, but
// SetBufferData refuses anything above 255.
int GFBI_ModbusTcp_Send(GFBI_ModbusTcp* t, const uint8_t* q, int n, const char* name, const timespec* timeout,
                        int commotor) {
  if (!mbtcp_Valid(t) || !q || !timeout || n < 3 || n > 1024 || !t->socketDef) {
    TVLOG_ERROR("Bad parameter.");
    return -3;
  }
  SocketDef* d = t->socketDef;
  if (!d->Connected) {
    TVLOG_DEBUG("Socket not connected.");
    return -3;
  }
  if (commotor == GFBI_MODBUSTCP_STATIC_MOTOR && q[0] < d->StartAdr) {
    TVLOG_ERROR("Bad modbus-address.");
    return -3;
  }
  // RequestLock guards t->Request and t->TransactionId for the whole build and send.
  MbtcpGuard g(t->RequestLock);
  if (!GFBI_ModbusTcp_SetBufferData(t, q, n, name, commotor)) {
    TVLOG_ERROR("Failed to set buffer.");
    return -3;
  }
  int sent = GFBI_Socket_Send(d->Socket, t->Request, t->RequestLength, timeout);
  if (sent != t->RequestLength) {
    TVLOG_ERROR("Failed to send buffer(sent %d/%d bytes).", t->RequestLength, sent);
    mbtcp_Drop(d);
    return GFBI_MODBUSTCP_SEND_FAILED;
  }
  return sent;
}

// Drops the 6 bytes before the unit (id, protocol, length) and returns the serial form: the unit,
// the PDU and two zero bytes where a serial checksum would be. An 11-byte response (header, unit,
// function 3, count, two data bytes) copies 5 bytes and adds 2 zeros, 7 in all.
int GFBI_ModbusTcp_GetBufferData(GFBI_ModbusTcp* t, uint8_t* answer, int length, const char* name, int commotor) {
  // length: response bytes; the answer gets length - 4 bytes
  if (!mbtcp_Valid(t) || !answer || length < 7 || length > 260) return 0;
  memcpy(answer, t->Answer + 6, static_cast<size_t>(length - 6));
  answer[length - 6] = 0;
  answer[length - 5] = 0;
  // Undoes the AdrOffset shift from SetBufferData, so the caller sees its own serial address
  // again.
  if (commotor == GFBI_MODBUSTCP_STATIC_MOTOR && t->socketDef)
    answer[0] = static_cast<uint8_t>((answer[0] - t->socketDef->AdrOffset) & 0xFF);
  if (t->Debug > 0) TVLOG_DEBUG("Modbus-tcp Receive [%s][%s].", name ? name : "", mbtcp_Decimal(t->Answer, length).c_str());
  return 1;
}

// Reads the response to t->TransactionId. Returns the serial-form length (response bytes minus 4)
// with *identity set to 1 when the id matched. Returns 0 on a timeout, a closed connection, bad
// input or an answer larger than size. A complete frame with another id is thrown away, and
// reading goes on within the same timeout.
int GFBI_ModbusTcp_Receive(int* identity, GFBI_ModbusTcp* t, uint8_t* answer, int size, const char* name,
                           timespec* timeout, int commotor) {
  if (identity) *identity = 0;
  if (!mbtcp_Valid(t) || !answer || size < 3 || !identity || !timeout || !t->socketDef) {
    TVLOG_ERROR("Bad parameter.");
    return 0;
  }
  SocketDef* d = t->socketDef;
  MbtcpGuard g(t->AnswerLock);
  // The answer buffer holds the serial form: unit, PDU and two checksum bytes.
  int expected = (size < 257 ? size : 257) + 4;
  int have = 0;
  while (have < expected) {
    int n = GFBI_Socket_Receive(d->Socket, t->Answer + have, expected - have, timeout, 0);
    if (n == GFBI_SOCKET_CLOSED) {
      mbtcp_Drop(d);
      TVLOG_ERROR("Connection reset by peer.");
      have = 0;
      break;
    }
    if (n <= 0) {
      TVLOG_ERROR("Receive timed out.");
      break;
    }
    have += n;
    // A frame is complete when the bytes read equal the header's length field plus the 6 bytes
    // before it: a length field of 5 means 11 bytes. Resetting have to 0 after a wrong id makes
    // the next frame land at the buffer's start.
    if (have > 6 && have == (t->Answer[4] << 8 | t->Answer[5]) + 6) {
      uint16_t id = static_cast<uint16_t>(t->Answer[0] << 8 | t->Answer[1]);
      if (id == t->TransactionId) {
        *identity = 1;
        break;
      }
      TVLOG_DEBUG("ID mismatch: (%04x != %04x)!", id, t->TransactionId);
      have = 0;
    }
  }
  t->AnswerLength = have;
  // Fewer than 7 bytes cannot hold the header and a unit, so nothing is handed back.
  if (have < 7) return 0;
  // Only a read of exactly 261 bytes gets here; it is cut to 260 and not accepted.
  if (have > 260) {
    TVLOG_ERROR("Too much data (truncated)");
    have = 260;
    *identity = 0;
  }
  // The caller's buffer takes size bytes; a longer answer is cut and not accepted.
  if (have - 4 > size || !GFBI_ModbusTcp_GetBufferData(t, answer, have, name, commotor)) {
    TVLOG_ERROR("Failed to get buffer.");
    *identity = 0;
    return 0;
  }
  return have - 4;
}

void GFBI_ModbusTcp_SocketPrint(GFBI_ModbusTcp* t) {
  if (!t) {
    TVLOG_ERROR("Bad parameter error in GFBI_ModbusTcp_SocketPrint.");
    return;
  }
  if (!t->socketDef) return;
  // The chosen definition's index and range are printed only above debug level 1, and the socket's
  // own print runs every time.
  if (t->Debug > 1)
    printf("GFBI_ModbusTcp_SocketPrint [%d %d-%d]\n", t->socketDef->Index, t->socketDef->StartAdr, t->socketDef->StopAdr);
  GFBI_Socket_Print(t->socketDef->Socket);
}
