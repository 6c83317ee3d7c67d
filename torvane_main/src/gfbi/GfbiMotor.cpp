// The field-bus motor: families of motors, definitions, devices and the two phases of the cycle.
// Everything here runs on the application-motor thread; the worker thread is reached only
// through its queues, and a telegram instance (or a device handed over for removal) belongs to
// the worker from the moment it is queued until it is taken from the answer queue.
#include "GfbiMotor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "GfbiMotorThread.h"
#include "GfbiScheduler.h"
#include "GfbiServices.h"
#include "GfbiTelegram.h"
#include "LIST.h"
#include "Log.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "TextRing.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "Tokenizer.h"
#include "UART.h"

namespace {

// Each helper returns the object only when its StructID matches, and null otherwise, so a wrong
// handle from the application side is refused instead of used.
GFBI_Motor* gm_Motor(void* p) {
  auto* m = static_cast<GFBI_Motor*>(p);
  return m && m->StructID == GFBI_MOTOR_STRUCTID ? m : nullptr;
}
GFBI_Device* gm_Device(void* p) { return GFBI_Device_IsDevice(p) ? static_cast<GFBI_Device*>(p) : nullptr; }
GFBI_DevDef* gm_Def(void* p) {
  auto* d = static_cast<GFBI_DevDef*>(p);
  return d && d->StructID == GFBI_DEVDEF_STRUCTID ? d : nullptr;
}

// The "def" text of a string resource through the value services; null when the resource, the
// services or their GetString is missing.
const char* gm_DefaultText(const StringRes* s) {
  const GfbiValueServices* vs = GFBI_GetValueServices();
  const char* t = s && vs && vs->GetString ? vs->GetString(s, "def") : nullptr;
  return t;
}

// The lookup rule: from the list's current position, at most one circuit, pointers compared; the
// position is left on the item found.
bool gm_FindInList(LIST* list, void* item) {
  // RemoveDef, MoveDev and RemoveDev rely on the position being left on the found item, because
  // the LIST_Remove that follows removes the current item.
  int n = LIST_Length(list);
  for (int k = 0; k < n; k++) {
    if (LIST_CItem(list) == item) return true;
    LIST_Next(list);
  }
  return false;
}

// The device when it is on the motor, else null (no message).
GFBI_Device* gm_OnMotor(void* motor, void* device) {
  GFBI_Motor* m = gm_Motor(motor);
  GFBI_Device* d = gm_Device(device);
  if (!m || !d || !m->DeviceList) return nullptr;
  return gm_FindInList(m->DeviceList, d) ? d : nullptr;
}

// Clears the device's counters and each telegram instance's counters and fail count;
// CheckResetRequest uses it for the Reset parameter.
void gm_ClearCounters(GFBI_Device* d) {
  d->Transmitted = d->Received = 0;
  d->LastGoodAnswer = 0;
  d->NotSent = d->Timeouts = d->BadCRC = d->BadFormat = d->UndefinedErrors = 0;
  for (int i = 0; d->Telegrams && i < d->TelegramCount; i++) {
    GFBI_TelegramInst* t = d->Telegrams[i];
    if (!t) continue;
    t->Sent = t->Received = t->NotSent = t->Failed = t->Timeouts = t->BadCRC = t->BadFormat = t->UnknownError = 0;
    t->FailCount = 0;
    t->LastGoodAnswer = 0;
  }
}

// 0 when there is no worker object, so a motor without one counts as stopped.
int gm_ThreadStatus(GFBI_Motor* m) { return m->Thread ? GFBI_MotorThread_GetStatus(m->Thread) : 0; }

void* gm_AddDefFrom(GFBI_Motor* m, Tokenizer* tok, bool append) {
  // The parsed definition is destroyed on every failure, so the caller gets either a definition
  // that is in the list or null; append puts it at the end, otherwise it goes after the current
  // position.
  auto* def = GFBI_DevDef_Parse(tok, m->Env);
  if (!def) {
    TVLOG_ERROR("Can't parse script using GFBI_DevDef_Parse");
    return nullptr;
  }
  if (def->StructID != GFBI_DEVDEF_STRUCTID) {
    TVLOG_ERROR("Bad Device-definition-structid");
    GFBI_DevDef_Destroy(def);
    return nullptr;
  }
  int ok = append ? LIST_Append(m->DeviceDefList, def) : LIST_InsertAfter(m->DeviceDefList, def);
  if (!ok) {
    TVLOG_ERROR("Could not insert a devDef to DeviceDefList");
    GFBI_DevDef_Destroy(def);
    return nullptr;
  }
  return def;
}

}  // namespace

// ---- creation and life ----------------------------------------------------------------------------

int GFBI_Motor_IsMotor(const void* motor) {
  // The same StructID test as gm_Motor, for callers holding a plain pointer; returns 1 or 0.
  return motor && *static_cast<const uint32_t*>(motor) == GFBI_MOTOR_STRUCTID ? 1 : 0;
}

void* GFBI_Motor_Create(int subFlag) {
  // subFlag 0 makes a main motor and 1 a sub motor; other values are refused. Priority starts at
  // -1, which Run refuses until SetPriority gives a real one.
  if (subFlag != 0 && subFlag != 1) return nullptr;
  auto* m = static_cast<GFBI_Motor*>(calloc(1, sizeof(GFBI_Motor)));
  if (!m) {
    TVLOG_ERROR("Failed to allocate motor");
    return nullptr;
  }
  m->StructID = GFBI_MOTOR_STRUCTID;
  m->SubFlag = subFlag;
  m->Priority = -1;
  m->DeviceList = LIST_Create();
  if (!m->DeviceList) {
    TVLOG_ERROR("Can't create Device-list");
    free(m);
    return nullptr;
  }
  m->Thread = GFBI_MotorThread_Create(0);
  if (!m->Thread) {
    TVLOG_ERROR("Can't create motorthread-object");
    LIST_Destroy(m->DeviceList);
    free(m);
    return nullptr;
  }
  return m;
}

void* GFBI_Motor_CreateMain() {
  // A main motor also owns the definition list, the environment and a local environment pushed
  // onto it; on any failure Destroy frees what was built, which works because calloc left the rest
  // null.
  auto* m = static_cast<GFBI_Motor*>(GFBI_Motor_Create(0));
  if (!m) return nullptr;
  void* holder = m;
  m->DeviceDefList = LIST_Create();
  if (!m->DeviceDefList) {
    TVLOG_ERROR("Can't create device-list");
    GFBI_Motor_Destroy(&holder);
    return nullptr;
  }
  m->Env = Environment_Create(0);
  if (!m->Env) {
    TVLOG_ERROR("Failed to create motor->Env");
    GFBI_Motor_Destroy(&holder);
    return nullptr;
  }
  m->Local = LocalEnvironment_Create(0);
  if (!m->Local) {
    TVLOG_ERROR("Can't create LocalEnv");
    GFBI_Motor_Destroy(&holder);
    return nullptr;
  }
  if (Environment_PushLocal(m->Env, m->Local) != 0) {
    TVLOG_ERROR("Can't push LocalEnv into motor->Env");
    // Local is destroyed and nulled here, so Destroy does not pop a local that was never pushed.
    LocalEnvironment_Destroy(m->Local);
    m->Local = nullptr;
    GFBI_Motor_Destroy(&holder);
    return nullptr;
  }
  return m;
}

void* GFBI_Motor_CreateSub(void* main) {
  // A sub motor shares the main motor's definition list and environment without owning them;
  // Destroy frees them only when SubFlag is 0, so the subs must be destroyed before the main
  // motor.
  GFBI_Motor* parent = gm_Motor(main);
  if (!parent) {
    TVLOG_ERROR("Bad input parameters");
    return nullptr;
  }
  auto* m = static_cast<GFBI_Motor*>(GFBI_Motor_Create(1));
  if (!m) {
    TVLOG_ERROR("Bad motor");
    return nullptr;
  }
  if (!parent->DeviceDefList) {
    TVLOG_ERROR("Bad device-list from main-motor");
    void* holder = m;
    GFBI_Motor_Destroy(&holder);
    return nullptr;
  }
  m->DeviceDefList = parent->DeviceDefList;
  m->Env = parent->Env;
  return m;
}

int GFBI_Motor_Destroy(void** holder) {
  // Order: queues, devices, worker, then for a main motor only the environment and the
  // definitions, since devices point at definitions and queued instances point into devices.
  // Returns 0 for a null or invalid holder and nulls the caller's pointer on success.
  GFBI_Motor* m = holder ? gm_Motor(*holder) : nullptr;
  if (!m) return 0;
  // Instances still queued point into the devices: the queues go first.
  if (m->Thread) GFBI_MotorThread_EmptyAllQueues(m->Thread);
  if (m->DeviceList) {
    while (LIST_Length(m->DeviceList) > 0) {
      auto* d = static_cast<GFBI_Device*>(LIST_RemoveFirst(m->DeviceList));
      GFBI_Device_Destroy(&d);
    }
    if (!LIST_Destroy(m->DeviceList)) TVLOG_ERROR("Can't destroy motor-Device-list");
  }
  if (m->Thread && !GFBI_MotorThread_Destroy(&m->Thread)) TVLOG_ERROR("Can't destroy motorthread-data");
  if (m->SubFlag == 0) {
    if (m->Env) {
      if (m->Local) {
        Environment_PopLocal(m->Env);
        LocalEnvironment_Destroy(m->Local);
      }
      if (Environment_Destroy(m->Env) != 0) TVLOG_ERROR("Can't destroy motor->Env");
    }
    // Definitions are destroyed here whatever their DeviceCount, after every device of this motor
    // is gone.
    if (m->DeviceDefList) {
      while (LIST_Length(m->DeviceDefList) > 0) GFBI_DevDef_Destroy(static_cast<GFBI_DevDef*>(LIST_RemoveFirst(m->DeviceDefList)));
      LIST_Destroy(m->DeviceDefList);
    }
  }
  m->StructID = 0;
  free(m);
  *holder = nullptr;
  return 1;
}

// ---- transport, priority, thread ------------------------------------------------------------------

int GFBI_Motor_SetComUnit(void* motor, UART* port) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m || !port || !m->Thread) return 0;
  // The port may be a UART or a Modbus TCP transport, told apart by StructID, and it can be
  // changed only while the worker's status is 0.
  if (!UART_IsValid(port) && !GFBI_ModbusTcp_IsValid(port)) {
    TVLOG_ERROR("Bad com-structid");
    return 0;
  }
  if (gm_ThreadStatus(m) != 0) return 0;
  return GFBI_MotorThread_SetComUnit(m->Thread, port) ? 1 : 0;
}

void* GFBI_Motor_GetCOM(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m || !m->Thread) {
    TVLOG_ERROR("Bad input parametersn");
    return nullptr;
  }
  return GFBI_MotorThread_GetCOM(m->Thread);
}

int GFBI_Motor_SetPriority(void* motor, int priority) {
  GFBI_Motor* m = gm_Motor(motor);
  // Refused while the worker runs; the value is used when Run creates the thread.
  if (!m || gm_ThreadStatus(m) != 0) return 0;
  m->Priority = priority;
  return 1;
}

int GFBI_Motor_GetPriority(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  return m->Priority;
}

int GFBI_Motor_Run(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m || !m->Thread) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  // Returns 0 when no priority was set. Otherwise returns 1 when a worker was started, and 0 when
  // one is already marked or the thread cannot be created, in which case the status goes back to
  // 0.
  if (m->Priority < 0) return 0;
  GFBI_MotorThread* t = m->Thread;
  {
    // The worker marks itself running when it starts; marking it here closes the window in which
    // a second start would create a second worker.
    pthread_mutex_lock(&t->StatusLock);
    if (t->Status != 0) {
      pthread_mutex_unlock(&t->StatusLock);
      TVLOG_INFO("Motor thread is already running!");
      return 0;
    }
    t->Status = 1;
    pthread_mutex_unlock(&t->StatusLock);
  }
  if (Thread_Create(&m->ThreadId, m->Priority, true, GFBI_MotorThreadRun, t) != 0) {
    pthread_mutex_lock(&t->StatusLock);
    t->Status = 0;
    pthread_mutex_unlock(&t->StatusLock);
    TVLOG_ERROR("Failed to start thread");
    m->RunState = 0;
    return 0;
  }
  m->RunState = 1;
  return 1;
}

int GFBI_Motor_Stop(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m || !m->Thread) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  if (gm_ThreadStatus(m) != 1) {
    TVLOG_INFO("Motor thread is NOT running!");
    return 0;
  }
  // RunState 2 stops the question pass of Update while the worker winds down.
  m->RunState = 2;
  GFBI_MotorThread_KillThread(m->Thread);
  // The worker ends itself after its current exchange; a worker stuck beyond every telegram
  // time-out is not waited for without end.
  int polls = 0;
  // The status is polled every GFBI_MOTOR_STOP_POLL_MS ms, at most GFBI_MOTOR_STOP_POLLS times.
  for (int status = gm_ThreadStatus(m); status != 0; status = gm_ThreadStatus(m)) {
    if (m->Verbose > 0) TVLOG_INFO("Stop motor 1 [%d]\n", status);
    if (++polls > GFBI_MOTOR_STOP_POLLS) {
      TVLOG_ERROR("Motor thread did not stop within %d ms", GFBI_MOTOR_STOP_POLLS * GFBI_MOTOR_STOP_POLL_MS);
      return 0;
    }
    usleep(GFBI_MOTOR_STOP_POLL_MS * 1000);
  }
  // The queues are emptied only after the worker has stopped, because until then it may still take
  // from them.
  if (GFBI_MotorThread_EmptyAllQueues(m->Thread) == 1) {
    if (m->Verbose > 1) TVLOG_DEBUG("Motor stopped");
    return 1;
  }
  if (m->Verbose >= 1) TVLOG_ERROR("Failed to empty Queues");
  return 0;
}

int GFBI_Motor_Is_Running(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  // Any nonzero status counts, including the status 1 that Run sets before the thread has started.
  return gm_ThreadStatus(m) != 0 ? 1 : 0;
}

int GFBI_Motor_GetMotorStatus(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  // -1 for an invalid motor, otherwise the worker's status.
  return m ? gm_ThreadStatus(m) : -1;
}

int GFBI_Motor_Debug(void* motor, int level) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m) return 0;
  m->Verbose = level;
  return 1;
}

int GFBI_Motor_DebugThread(void* motor, int level) {
  GFBI_Motor* m = gm_Motor(motor);
  return m && m->Thread ? GFBI_MotorThread_SetDebug(m->Thread, level) : 0;
}

// ---- Modbus TCP --------------------------------------------------------------------------------------

int GFBI_Motor_CreateModbusTcpObject(void* motor, int commotorIndex) {
  GFBI_Motor* m = gm_Motor(motor);
  // Only while stopped. The new transport is handed to the worker for the given Modbus TCP motor
  // number; if the worker refuses it, it is destroyed here.
  if (!m || !m->Thread || gm_ThreadStatus(m) != 0) return 0;
  GFBI_ModbusTcp* tcp = GFBI_ModbusTcp_Create();
  if (!tcp) return 0;
  if (!GFBI_MotorThread_SetModbusTcpObject(m->Thread, tcp, commotorIndex)) {
    GFBI_ModbusTcp_Destroy(&tcp);
    return 0;
  }
  return 1;
}

int GFBI_Motor_AddModbusTcpDefObject(void* motor, int index, const char* address, int port, int a, int b, int c,
                                     int d) {
  GFBI_Motor* m = gm_Motor(motor);
  // Forwards to the worker with the four integers in their order; returns 0 for an invalid motor.
  return m ? GFBI_MotorThread_ModbusTcpAddDefObject(m->Thread, index, address, port, a, b, c, d) : 0;
}

int GFBI_Motor_ModifyModbusTcpDefObject(void* motor, int index, const char* address, int port, int a, int b, int c,
                                        int d) {
  GFBI_Motor* m = gm_Motor(motor);
  return m ? GFBI_MotorThread_ModbusTcpModifyDefObject(m->Thread, index, address, port, a, b, c, d) : 0;
}

int GFBI_Motor_RemoveModbusTcpDefObject(void* motor, int index) {
  GFBI_Motor* m = gm_Motor(motor);
  return m ? GFBI_MotorThread_ModbusTcpRemoveDefObject(m->Thread, index) : 0;
}

int GFBI_Motor_ConnectModbusTcpObject(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  return m ? GFBI_MotorThread_ModbusTcpConnect(m->Thread) : 0;
}

int GFBI_Motor_DetroyModbusTcpObject(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  // Only while stopped, and only when the current COM is a Modbus TCP transport rather than a
  // UART. The worker's pointer is cleared before the transport is freed, so the worker keeps no
  // pointer to freed memory.
  if (!m || !m->Thread || gm_ThreadStatus(m) != 0) return 0;
  auto* tcp = static_cast<GFBI_ModbusTcp*>(GFBI_MotorThread_GetCOM(m->Thread));
  if (!GFBI_ModbusTcp_IsValid(tcp)) return 0;
  m->Thread->Transport = nullptr;
  return GFBI_ModbusTcp_Destroy(&tcp) ? 1 : 0;
}

// ---- definitions ------------------------------------------------------------------------------------

void* GFBI_Motor_AddDef(void* motor, const char* path) {
  GFBI_Motor* m = gm_Motor(motor);
  // The definition is inserted after the current list position. Returns null when parsing fails,
  // and also when the tokenizer cannot be destroyed, in which case the definition stays listed.
  if (!m || !path || !m->DeviceDefList || !m->Env) return nullptr;
  Tokenizer* tok = Tokenizer_CreateFromFile(path);
  if (!tok) {
    TVLOG_ERROR("Can't create Tokenizer");
    return nullptr;
  }
  void* def = gm_AddDefFrom(m, tok, false);
  if (!Tokenizer_Destroy(tok)) {
    TVLOG_ERROR("Can't destroy Tokenizer using Tokenizer_Destroy");
    return nullptr;
  }
  return def;
}

void* GFBI_Motor_AddDefBuf(void* motor, const char* text) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m || !text || !m->DeviceDefList || !m->Env) return nullptr;
  // The whole text is tokenized, so it must be NUL-terminated; this definition is appended.
  Tokenizer* tok = Tokenizer_CreateFromBuff("Buffer-data", text, static_cast<int>(strlen(text)));
  if (!tok) {
    TVLOG_ERROR("Can't create Tokenizer");
    return nullptr;
  }
  // The messages of a built-in text are of no use to anyone: they go to a buffer of this call.
  char messages[256] = "";
  ParserPrint_SetBufferSize(messages, sizeof messages);
  void* def = gm_AddDefFrom(m, tok, true);
  // The parser's print buffer is reset before the local messages buffer goes out of scope.
  ParserPrint_SetBuffer(nullptr);
  if (!Tokenizer_Destroy(tok)) {
    TVLOG_ERROR("Can't destroy Tokenizer using Tokenizer_Destroy");
    return nullptr;
  }
  return def;
}

int GFBI_Motor_RemoveDef(void* motor, void* definition) {
  // Refused while any device still uses the definition (DeviceCount above 0) or when it is not in
  // this motor's list; the search leaves the position on it, so LIST_Remove takes exactly this
  // definition.
  GFBI_Motor* m = gm_Motor(motor);
  if (!m || !definition) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  GFBI_DevDef* def = gm_Def(definition);
  if (!def) {
    TVLOG_ERROR("GFBI_Motor_RemoveDef");
    return 0;
  }
  if (def->DeviceCount > 0) {
    TVLOG_ERROR("GFBI_Motor_RemoveDef [%d]", def->DeviceCount);
    return 0;
  }
  if (!m->DeviceDefList) {
    TVLOG_ERROR("GFBI_Motor_RemoveDef");
    return 0;
  }
  if (LIST_Length(m->DeviceDefList) <= 0) {
    if (m->Verbose > 3) TVLOG_DEBUG("GFBI_Motor_RemoveDef 5 [%d]\n", LIST_Length(m->DeviceDefList));
    return 0;
  }
  if (!gm_FindInList(m->DeviceDefList, def)) return 0;
  LIST_Remove(m->DeviceDefList);
  if (!GFBI_DevDef_Destroy(def)) {
    TVLOG_ERROR("GFBI_Motor_RemoveDef");
    return 0;
  }
  return 1;
}

// Destroys a removed device; a definition it owned leaves the motor's list once no device uses it.
static int gm_DestroyDevice(GFBI_Motor* m, GFBI_Device* d) {
  // The owned definition is taken before the device is destroyed, because after that d, and with
  // it d->Def, cannot be read; it leaves the list only when its DeviceCount then reads 0.
  GFBI_DevDef* owned = d->OwnsDef ? d->Def : nullptr;
  if (!GFBI_Device_Destroy(&d)) return 0;
  if (owned && owned->DeviceCount == 0 && GFBI_Motor_RemoveDef(m, owned) != 1)
    TVLOG_ERROR("Could not remove the definition of a removed device");
  return 1;
}

int GFBI_Motor_GetDefCount(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  // -1 when the motor or its definition list is missing.
  return m && m->DeviceDefList ? LIST_Length(m->DeviceDefList) : -1;
}

// ---- devices ----------------------------------------------------------------------------------------

void* GFBI_Motor_AddDev(void* motor, void* definition, const char* name) {
  GFBI_Motor* m = gm_Motor(motor);
  GFBI_DevDef* def = gm_Def(definition);
  // The definition must be in this motor's list, which a sub motor shares with its main motor.
  // Without the value services' CreateString the device gets no name.
  if (!m || !def || !m->DeviceDefList || !m->DeviceList) return nullptr;
  if (!gm_FindInList(m->DeviceDefList, def)) return nullptr;
  GFBI_Device* d = GFBI_Device_Create(def);
  if (!d) return nullptr;
  const GfbiValueServices* vs = GFBI_GetValueServices();
  if (vs && vs->CreateString) d->Name = vs->CreateString(255, name ? name : "");
  if (!LIST_Append(m->DeviceList, d)) {
    TVLOG_ERROR("Could not insert a device to the device list");
    GFBI_Device_Destroy(&d);
    return nullptr;
  }
  return d;
}

int GFBI_Motor_MoveDev(void* source, void* destination, void* device) {
  // If the device is already in the destination, it goes back to the end of the source list rather
  // than its old place, and 0 is returned; otherwise the result of LIST_InsertAfter is returned.
  GFBI_Motor* s = gm_Motor(source);
  GFBI_Motor* t = gm_Motor(destination);
  GFBI_Device* d = gm_Device(device);
  if (!s || !t || !d || !s->DeviceList || !t->DeviceList) {
    TVLOG_ERROR("Source: %p, Destination: %p, DevHandle: %p", source, destination, device);
    return 0;
  }
  if (!gm_FindInList(s->DeviceList, d)) {
    TVLOG_ERROR("DevHandle not found in Source list.");
    return 0;
  }
  LIST_Remove(s->DeviceList);
  if (gm_FindInList(t->DeviceList, d)) {
    LIST_Append(s->DeviceList, d);
    TVLOG_ERROR("DevHandle found in Destination list.");
    return 0;
  }
  return LIST_InsertAfter(t->DeviceList, d);
}

int GFBI_Motor_RemoveDev(void* motor, void* device) {
  GFBI_Motor* m = gm_Motor(motor);
  GFBI_Device* d = gm_Device(device);
  if (!m || !d || !m->DeviceList) return 0;
  if (!gm_FindInList(m->DeviceList, d)) return 0;
  LIST_Remove(m->DeviceList);
  // With the worker stopped, the device is destroyed at once, together with an owned definition
  // that no other device uses.
  if (gm_ThreadStatus(m) != 0) {
    // The worker may still hold the device's telegrams: the device goes behind them and comes back
    // through the answer queue, where the answer pass destroys it.
    if (GFBI_MotorThread_AddTelegramToQQueue(m->Thread, d) > 0) {
      GFBI_MotorThread_NewDataInQQueue(m->Thread);
      return 1;
    }
    // When queuing fails, the device returns to the end of the list and the call returns 0.
    if (!LIST_Append(m->DeviceList, d)) TVLOG_ERROR("Could not put back the removed device in the device list");
    return 0;
  }
  return gm_DestroyDevice(m, d);
}

int GFBI_Motor_SetDevOwnsDef(void* motor, void* device) {
  GFBI_Device* d = gm_OnMotor(motor, device);
  if (!d) return 0;
  // Removing this device will then also remove its definition once no device uses it.
  d->OwnsDef = 1;
  return 1;
}

void* GFBI_Motor_GetDevice(void* motor, void* device) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m || !device || !m->DeviceList) {
    TVLOG_ERROR("Bad input parameters");
    return nullptr;
  }
  int n = LIST_Length(m->DeviceList);
  if (n <= 0) {
    TVLOG_ERROR("Empty device list(size = %d)", n);
    return nullptr;
  }
  // An empty list is logged as an error, while a device that is not found is logged only at
  // Verbose 4 or higher.
  if (!gm_FindInList(m->DeviceList, device)) {
    if (m->Verbose >= 4) TVLOG_DEBUG("Device not in list");
    return nullptr;
  }
  if (!GFBI_Device_IsDevice(device)) {
    TVLOG_ERROR("Bad struct-id");
    return nullptr;
  }
  return device;
}

int GFBI_Motor_SetDevOnOff(void* motor, void* device, int on) {
  GFBI_Motor* m = gm_Motor(motor);
  if ((on != 0 && on != 1) || !m || !gm_Device(device)) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  GFBI_Device* d = gm_OnMotor(motor, device);
  if (!d) {
    TVLOG_ERROR("Failed to get device");
    return 0;
  }
  // Status 1 for on and 3 for off; Update keeps inactive devices at 3 and rests a status 3
  // device's scheduler until a forced pass.
  d->Active = on;
  d->Status = on ? 1 : 3;
  return 1;
}

int GFBI_Motor_GetDevCount(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  // -1 when the motor or its device list is missing.
  return m && m->DeviceList ? LIST_Length(m->DeviceList) : -1;
}

// ---- the cycle --------------------------------------------------------------------------------------

uint32_t GFBI_Motor_GetMilliseconds() { return static_cast<uint32_t>(static_cast<uint64_t>(TimeUtil_MonotonicMs())); }

int GFBI_Motor_CountTelegramResult(GFBI_TelegramInst* inst) {
  // Books the instance's Status into its device's counters and returns a code that indexes
  // statusText in SetTransmissionMessage: status 0 (not sent) gives 5, statuses 1 to 4 give
  // themselves, and any other status gives 0. For a valid instance with a device owner, State
  // always returns to 0, which is idle.
  if (!inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID) return -1;
  GFBI_Device* d = gm_Device(inst->Owner);
  if (!d) return -1;
  int r;
  switch (inst->Status) {
    case 0:
      d->UndefinedErrors++;
      d->NotSent++;
      d->LastExchangeGood = 0;
      r = 5;
      break;
    case 1: {
      d->Received++;
      d->Transmitted++;
      // Wall-clock seconds for the last good answer, and monotonic nanoseconds divided by 1e9 for
      // the timestamp: 2 500 000 000 ns gives 2.5.
      inst->LastGoodAnswer = static_cast<int64_t>(TimeUtil_WallSeconds());
      inst->Timestamp = static_cast<double>(TimeUtil_MonotonicNs()) / 1e9;
      d->LastGoodAnswer = inst->LastGoodAnswer;
      d->LastExchangeGood = 1;
      r = 1;
      break;
    }
    case 2:
      d->Timeouts++;
      d->Transmitted++;
      d->LastExchangeGood = 0;
      r = 2;
      break;
    case 3:
      d->BadCRC++;
      d->Transmitted++;
      d->LastExchangeGood = 0;
      r = 3;
      break;
    case 4:
      d->BadFormat++;
      d->Transmitted++;
      d->LastExchangeGood = 0;
      r = 4;
      break;
    default: r = 0; break;
  }
  inst->State = 0;
  return r;
}

namespace {

// The bytes of a frame as "<label>(<n>) [xx xx ...]\n" when the whole text fits, else empty.
void gm_FrameText(char* out, int capacity, const char* label, const uint8_t* bytes, int count) {
  out[0] = '\0';
  if (!bytes || count < 0) return;
  // The prefix, then three characters per byte less one because the first byte has no space, then
  // "]\n" and the terminator. Label "Sent" with 3 bytes needs 9 + 8 + 3 = 20. A text that would
  // not fit leaves the output empty rather than cut.
  int need = snprintf(nullptr, 0, "%s(%d) [", label, count) + (count > 0 ? count * 3 - 1 : 0) + 3;
  if (need > capacity) return;
  int pos = snprintf(out, static_cast<size_t>(capacity), "%s(%d) [", label, count);
  for (int k = 0; k < count; k++) pos += snprintf(out + pos, static_cast<size_t>(capacity - pos), k ? " %02x" : "%02x", bytes[k]);
  snprintf(out + pos, static_cast<size_t>(capacity - pos), "]\n");
}

}  // namespace

// Books the result, then, by the device's VerboseMode bits and the motor's Verbose level, formats
// name, question, answer and status for the debug log and for the device's text ring. Bit 1 adds
// the question on failure, 2 the answer on failure, 4 the question on success, 8 the answer on
// success, and 0x200 the send and receive times. Returns the result code, or -1 for a bad
// instance.
int SetTransmissionMessage(void* motor, GFBI_TelegramInst* inst) {
  GFBI_Motor* m = gm_Motor(motor);
  if (!m || !inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID || !inst->TelegramDef ||
      inst->TelegramDef->StructID != GFBI_TELEGRAM_STRUCTID)
    return -1;
  int r = GFBI_Motor_CountTelegramResult(inst);
  // After a good count r lies in 0..5, which keeps statusText[r] in range.
  if (r < 0 || r > 5) {
    TVLOG_ERROR("Bad telegram-status");
    return -1;
  }
  GFBI_Device* d = gm_Device(inst->Owner);
  const int bits = d ? d->VerboseMode : 0;
  const bool T = bits & 0x200, QF = (bits & 4) && r == 1, QE = (bits & 1) && r != 1, AF = (bits & 8) && r == 1,
             AE = (bits & 2) && r != 1;
  // Nothing is formatted when no bit applies to this result and the motor's Verbose is 0.
  if (!QF && !QE && !AF && !AE && m->Verbose == 0) return r;
  // The buffers are static, so the function is not reentrant; each use below clears or rewrites
  // them.
  static char question[255], answer[2048], name[300], text[2900];
  question[0] = answer[0] = '\0';
  if (QF || QE || m->Verbose > 0) {
    int qlen = GFBI_Telegram_GetQuestionLength(inst);
    // A question length of 0 falls back to the definition's QSize.
    if (qlen == 0) qlen = inst->TelegramDef->QSize;
    gm_FrameText(question, sizeof question, "Sent", inst->QBuffer, qlen);
  }
  if (AF || AE || m->Verbose > 0) gm_FrameText(answer, sizeof answer, "Received", inst->ABuffer, inst->ReceivedAnswerSize);
  const char* tn = gm_DefaultText(inst->TelegramDef->Name);
  snprintf(name, sizeof name, "Name[%s]\n", tn ? tn : "NULL");
  static const char* const statusText[] = {"Bad TI", "Ok", "timeout", "bad CRC", "bad format", "Not sent"};
  const char* st = statusText[r];
  // Times are cut to 32 bits and printed as 10 zero-padded digits.
  const auto sendMs = static_cast<unsigned long>(static_cast<uint32_t>(inst->SendTimeMs));
  const auto recvMs = static_cast<unsigned long>(static_cast<uint32_t>(inst->ReceiveTimeMs));
  if (m->Verbose > 0) {
    if (r == 0)
      TVLOG_DEBUG("Main [%s] [%s]", st, name);
    else if (T)
      TVLOG_DEBUG("Main %s%010lu: %s%010lu: %sStatus[%s]", name, sendMs, question, recvMs, answer, st);
    else
      TVLOG_DEBUG("Main %s%s%sStatus[%s]", name, question, answer, st);
  }
  text[0] = '\0';
  const bool q = QF || QE, a = AF || AE;
  if (q && a) {
    if (T)
      snprintf(text, sizeof text, "%s%010lu: %s%010lu: %sStatus[%s]\n\n", name, sendMs, question, recvMs, answer, st);
    else
      snprintf(text, sizeof text, "%s%s%sStatus[%s]\n\n", name, question, answer, st);
  } else if (q) {
    if (T)
      snprintf(text, sizeof text, "%s%010lu: %sStatus[%s]\n\n", name, sendMs, question, st);
    else
      snprintf(text, sizeof text, "%s%sStatus[%s]\n\n", name, question, st);
  } else if (a) {
    if (T)
      snprintf(text, sizeof text, "%s%010lu: %sStatus[%s]\n\n", name, recvMs, answer, st);
    else
      snprintf(text, sizeof text, "%s%sStatus[%s]\n\n", name, answer, st);
  }
  // The text ring gets the text only when a bit applied and the device has a ring; the motor's
  // Verbose alone feeds only the log.
  if (text[0] && d && d->Verbose) TextRing_Append(d->Verbose, text, static_cast<int>(strlen(text)));
  return r;
}

int GFBI_Motor_CheckResetRequest(void* motor) {
  // A device whose first parameter has the "def" name "Reset" and is exactly 1.0 has its counters
  // cleared, and the parameter goes back to 0, so one request clears once. Each device is visited
  // once from the list's current position; the result is 1 for any valid motor.
  GFBI_Motor* m = gm_Motor(motor);
  if (!m || !m->DeviceList) return 0;
  int n = LIST_Length(m->DeviceList);
  for (int k = 0; k < n; k++, LIST_Next(m->DeviceList)) {
    GFBI_Device* d = gm_Device(LIST_CItem(m->DeviceList));
    if (!d || !d->Def || !d->Def->ValueTable || d->Def->ValueTable->ParameterCount < 1) continue;
    const PublicValuesDef* first = d->Def->ValueTable->Values ? d->Def->ValueTable->Values[0] : nullptr;
    const char* name = first ? gm_DefaultText(first->Name) : nullptr;
    if (!name || strcmp(name, "Reset") != 0 || d->Parameters[0] != 1.0) continue;
    gm_ClearCounters(d);
    d->Parameters[0] = 0.0;
  }
  return 1;
}

int GFBI_Motor_Update(void* motor, int force, int phase) {
  // Phase 0 takes the answers and then sends questions, phase 1 only takes answers, and any other
  // phase skips the answers. Returns 0 for a bad motor or when some device's scheduler failed,
  // else 1.
  GFBI_Motor* m = gm_Motor(motor);
  if (!m) return 0;
  if (phase == 0 || phase == 1) {
    // Only what waits now: a busy worker cannot keep the application motor in this pass.
    const int waiting = LIST_Length(m->Thread->AQueue);
    for (int taken = 0; taken < waiting; taken++) {
      void* item = GFBI_MotorThread_GetTelegramFromAQueue(m->Thread, 2);
      if (!item) {
        if (m->Verbose >= 4) TVLOG_DEBUG("No telegrams to handle in GFBI_Motor_Update[QueueSize=%d]\n", waiting);
        break;
      }
      // A device queued by RemoveDev arrives here only after the worker has passed every telegram
      // queued before it, so it can now be destroyed.
      if (GFBI_Device_IsDevice(item)) {
        gm_DestroyDevice(m, static_cast<GFBI_Device*>(item));
        continue;
      }
      // Anything that is neither a device nor a telegram instance is skipped.
      if (*static_cast<const uint32_t*>(item) != GFBI_TELEGRAMINST_STRUCTID) continue;
      auto* inst = static_cast<GFBI_TelegramInst*>(item);
      GFBI_Device* d = gm_Device(inst->Owner);
      // Only an instance in State 4 is interpreted; an instance returned in any other state adds
      // to the device's FailCount. A good interpretation clears that count, and a bad one is
      // booked as bad format.
      if (inst->State == 4) {
        if (GFBI_Telegram_Interpret(inst, m->Env) == 1) {
          if (d) d->FailCount = 0;
        } else {
          if (m->Verbose > 0) TVLOG_INFO("Bad GFBI_Telegram_Interpret BAD FORMAT\n");
          inst->BadFormat++;
          inst->Failed++;
          inst->Status = 4;
          inst->State = 0;
          if (d) d->FailCount++;
        }
      } else if (d) {
        d->FailCount++;
      }
      int r = SetTransmissionMessage(m, inst);
      // A good result ends the instance's run of failures, so the FailCount copied below starts
      // again from 0.
      if (r == 1) inst->Failed = 0;
      if (r < 0 && m->Verbose > 0) TVLOG_INFO("Bad Telegram received");
      inst->FailCount = static_cast<int32_t>(inst->Failed);  // FAILCOUNT of the scheduler language
    }
    // Phase 1 returns here, before the reset check.
    if (phase == 1) return 1;
  }
  GFBI_Motor_CheckResetRequest(m);
  // While Stop is under way, no new questions are queued.
  if (m->RunState == 2) return 1;
  int result = 1;
  // The list position advances with k, so each device is visited once per pass.
  for (int k = 0; k < LIST_Length(m->DeviceList); k++, LIST_Next(m->DeviceList)) {
    GFBI_Device* d = gm_Device(LIST_CItem(m->DeviceList));
    if (!d) {
      TVLOG_ERROR("Bad device");
      continue;
    }
    if (d->Active != 1) {
      d->Status = 3;
      if (m->Verbose > 0) TVLOG_ERROR("Device not active");
      continue;
    }
    // A failed device's scheduler rests until a forced pass. Telegrams marked to send from outside
    // the scheduler (the user Modbus registers lend theirs) still go to the worker: on a lost
    // connection it hands them back at once as not sent, so they become idle again and their
    // registers keep counting the requests that went unanswered.
    const bool resting = force != 1 && (d->Status == 2 || d->Status == 3);
    if (!resting && GFBI_Scheduler_Run(d, m->Env) != 1) {
      const char* n = gm_DefaultText(d->Name);
      TVLOG_ERROR("Error in GFBI_Scheduler_Run <%s>\n", n ? n : "");
      // One device's failing scheduler does not keep the others off the bus.
      result = 0;
      continue;
    }
    for (int i = 0; i < d->TelegramCount; i++) {
      GFBI_TelegramInst* inst = d->Telegrams[i];
      // State 1 marks a telegram due to be sent, whether the scheduler or an outside user set it;
      // telegrams in any other state are left alone.
      if (!inst || inst->State != 1) continue;
      if (GFBI_Telegram_MakeQuestion(inst, m->Env) != 1) {
        // A question that cannot be built is not sent; it counts as returned unsent.
        inst->Skip = 0;
        inst->NotSent++;
        inst->Status = 0;
        GFBI_Motor_CountTelegramResult(inst);
        continue;
      }
      if (inst->Skip) {
        // The question code found nothing to send (a write that changed nothing).
        inst->Skip = 0;
        inst->State = 0;
        continue;
      }
      // State 2 while queued; if queuing fails the telegram goes straight back to idle without
      // being counted.
      inst->State = 2;
      if (GFBI_MotorThread_AddTelegramToQQueue(m->Thread, inst) > 0) {
        GFBI_MotorThread_NewDataInQQueue(m->Thread);
      } else {
        inst->State = 0;
      }
    }
    if (resting) continue;
    // Status follows the run of failures: 0 with none, 1 while below FailLimit, and 2 at or above
    // it, which rests the scheduler in the next unforced pass. With FailLimit 3, a FailCount of 2
    // gives status 1 and 3 gives status 2.
    if (d->FailCount == 0)
      d->Status = 0;
    else if (d->FailCount < d->FailLimit)
      d->Status = 1;
    else
      d->Status = 2;
  }
  return result;
}

// ---- manual telegrams ------------------------------------------------------------------------------

int GFBI_Motor_AddManuelTelegramToQQueue(void* motor, GFBI_TelegramInst* inst) {
  GFBI_Motor* m = gm_Motor(motor);
  // A manual telegram goes straight into the question queue, outside every device's scheduler; the
  // worker is woken only when the queue accepted it, and the queue's result is returned.
  if (!m || !inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID) return 0;
  if (m->Verbose > 2) TVLOG_DEBUG("ADD TI");
  int r = GFBI_MotorThread_AddTelegramToQQueue(m->Thread, inst);
  if (r > 0) GFBI_MotorThread_NewDataInQQueue(m->Thread);
  return r;
}

GFBI_TelegramInst* GFBI_Motor_GetManuelTelegramFromAQueue(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  // Takes the next item from the answer queue; null for an invalid motor.
  return m ? static_cast<GFBI_TelegramInst*>(GFBI_MotorThread_GetTelegramFromAQueue(m->Thread, 1)) : nullptr;
}

int GFBI_Motor_GetAnswerQueueSize(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  // -1 for an invalid motor.
  return m ? GFBI_MotorThread_GetAQueueSize(m->Thread) : -1;
}

int GFBI_Motor_GetQuestionQueueSize(void* motor) {
  GFBI_Motor* m = gm_Motor(motor);
  // -1 for an invalid motor.
  return m ? GFBI_MotorThread_GetQQueueSize(m->Thread) : -1;
}
