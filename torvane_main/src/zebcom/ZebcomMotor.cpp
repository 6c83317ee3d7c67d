// The bus motor: definitions, configured devices in two lists (new: not bound, used: bound to a
// module heard on the bus), the start of each cycle and, after it, the binding of modules to
// devices and the interpretation of their frames. Everything here runs on the application-motor
// thread; the master's own thread runs only between a cycle start and its ready or error event.
#include "ZebcomMotor.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

#include "GfbiDevDef.h"
#include "LIST.h"
#include "Log.h"
#include "Scope.h"
#include "ThreadAttr.h"
#include "Tokenizer.h"
#include "UART.h"
#include "Zebcom.h"

namespace {

// Progress marker for the most recent StartCycle of any motor, since it is one value for the whole
// file: 1 on entry, then 2 to 8 as each step begins, and 9 once reception has started. A call that
// fails on its arguments leaves it at 1; a cycle that stops at SendSync leaves it at 7. It is read
// through ZEBCOM_Motor_GetStartCycleStep.
int zmoCycleStep = 0;
// Numbers the identity records that IterateTelegramList appends. It is shared by all motors and
// only ever incremented here, so numbers keep growing across updates and across motors.
int zmoIdentityNumber = 0;
// Formatting callback installed by ZEBCOM_SetFormatValue and shared by all motors. While it is
// null, the value-string getters return 0 without writing the buffer.
int (*zmoFormat)(const ShowResDefFormat*, char*, int, double) = nullptr;

// Accepts a handle only when its StructID tag is the motor tag, so a null pointer or an object of
// another kind gives null. Every public entry point starts from this check or from zmo_WithMaster.
ZEBCOM_Motor* zmo_Motor(void* p) {
  auto* m = static_cast<ZEBCOM_Motor*>(p);
  return m && m->StructID == ZEBCOM_MOTOR_STRUCTID ? m : nullptr;
}

// Used by calls that reach into the master, which must exist and be valid. Getters that only read
// motor fields use zmo_Motor, so they still answer on a motor whose master failed.
ZEBCOM_Motor* zmo_WithMaster(void* p) {
  ZEBCOM_Motor* m = zmo_Motor(p);
  return m && ZEBCOM_Master_IsValid(m->Master) ? m : nullptr;
}

ZEBCOM_Device* zmo_Device(void* p) { return ZEBCOM_Device_IsDevice(p) ? static_cast<ZEBCOM_Device*>(p) : nullptr; }

// Same tag check for device definitions. RemoveDef and the definition getters use it before
// searching DefList.
ZEBCOM_DevDef* zmo_Def(void* p) {
  auto* d = static_cast<ZEBCOM_DevDef*>(p);
  return d && d->StructID == ZEBCOM_DEVDEF_STRUCTID ? d : nullptr;
}

// Returns 1 on the first entry that is the same pointer as item, and 0 otherwise. It steps
// LIST_Length times with LIST_Next from the list's current position without calling LIST_First,
// and it leaves the list's cursor moved.
int zmo_ListCheck(LIST* list, void* item) {
  if (!list || !item) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_ListCheck");
    return 0;
  }
  int n = LIST_Length(list);
  for (int i = 0; i < n; i++, LIST_Next(list))
    if (LIST_CItem(list) == item) return 1;
  return 0;
}

// Appends and returns LIST_Append's result. The item is not checked against duplicates, so callers
// that move a device between lists remove it from the other list first.
int zmo_ListAdd(LIST* list, void* item) {
  if (!list || !item) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_ListAdd");
    return 0;
  }
  return LIST_Append(list, item);
}

// Removes only the first entry that is the same pointer, with the same cursor-based walk as
// zmo_ListCheck. Callers chain the add on a result of 1, so a device that was not found is never
// added twice.
int zmo_ListRemove(LIST* list, void* item) {
  if (!list || !item) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_ListRemove");
    return 0;
  }
  int n = LIST_Length(list);
  for (int i = 0; i < n; i++, LIST_Next(list)) {
    if (LIST_CItem(list) == item) {
      LIST_Remove(list);
      return 1;
    }
  }
  return 0;
}

// A device belongs to this motor only while it is in one of its two lists. Checking the used list
// first means the new list is scanned only for unbound devices.
bool zmo_InLists(ZEBCOM_Motor* m, ZEBCOM_Device* d) {
  return d && (zmo_ListCheck(m->UsedDevList, d) || zmo_ListCheck(m->NewDevList, d));
}

// Motor and device of this motor; logs in the caller's name. found: 0 when the device belongs to
// another motor (or none), -1 for bad arguments.
int zmo_Args(void* motor, void* device, const char* op, ZEBCOM_Motor** m, ZEBCOM_Device** d) {
  *m = zmo_Motor(motor);
  *d = zmo_Device(device);
  if (!*m || !*d) {
    TVLOG_ERROR("Bad parameter error in %s", op);
    return -1;
  }
  // Returning 0 here rather than -1 lets getters tell a foreign device from a bad argument. For
  // example, GetDevSerialNo answers -1 for a null motor but 0 for a device of another motor.
  if (!zmo_InLists(*m, *d)) {
    TVLOG_ERROR("Device not found in lists error in %s", op);
    return 0;
  }
  return 1;
}

// Records are calloc'd in this file, so each one taken off the list is freed with free. The list
// itself stays, empty, for the next pass.
void zmo_ClearIdentityList(ZEBCOM_Motor* m) {
  while (LIST_Length(m->IdentityList) > 0) free(LIST_RemoveFirst(m->IdentityList));
}

// Builds what main and sub motors have in common: a zeroed motor, its tag, an environment with a
// local environment pushed into it, and the used, new and identity lists. DefList and Master are
// left null for the callers to fill. Because calloc zeroes every member, Destroy can take a motor
// that failed halfway and skip whatever was never created.
ZEBCOM_Motor* zmo_Build() {
  auto* m = static_cast<ZEBCOM_Motor*>(calloc(1, sizeof(ZEBCOM_Motor)));
  if (!m) {
    TVLOG_ERROR("Failed to allocate motor error in ZEBCOM_Motor_Create");
    return nullptr;
  }
  // The tag is set before anything can fail, because Destroy refuses an untagged motor. Without
  // it, a partly built motor would leak.
  m->StructID = ZEBCOM_MOTOR_STRUCTID;
  const char* failure = nullptr;
  // The else-if chain stops at the first failure, so every later member stays null and Destroy
  // skips it.
  if (!(m->Env = Environment_Create(0))) failure = "Bad motor->Env error in ZEBCOM_Motor_Create";
  else if (!(m->Local = LocalEnvironment_Create(0))) failure = "Can't create LocalEnv error in ZEBCOM_Motor_Create";
  else if (Environment_PushLocal(m->Env, m->Local) != 0) failure = "Can't push LocalEnv into motor->Env error in ZEBCOM_Motor_Create";
  else if (!(m->UsedDevList = LIST_Create())) failure = "Failed to create Used-Device-list error in ZEBCOM_Motor_Create";
  else if (!(m->NewDevList = LIST_Create())) failure = "Failed to create New-Device-list error in ZEBCOM_Motor_Create";
  else if (!(m->IdentityList = LIST_Create())) failure = "Failed to create ActiveAutoIdentityList-list error in ZEBCOM_Motor_Create";
  if (failure) {
    TVLOG_ERROR("%s", failure);
    void* p = m;
    ZEBCOM_Motor_Destroy(&p);
    return nullptr;
  }
  // RunState 0 is idle. Run sets it to 1, Stop sets it to 2, and Update sets it back to 0 after
  // cleaning up.
  m->RunState = 0;
  return m;
}

}  // namespace

// The callback is global and not per motor: the last call wins for every motor's value strings.
void ZEBCOM_SetFormatValue(int (*format)(const ShowResDefFormat*, char*, int, double)) { zmoFormat = format; }

// ---- creation -----------------------------------------------------------------------------------

void* ZEBCOM_Motor_CreateMain() {
  // The main motor owns its definition list and frees it in Destroy, because Sub stays 0.
  ZEBCOM_Motor* m = zmo_Build();
  if (!m) {
    TVLOG_ERROR("Bad motor error in ZEBCOM_Motor_CreateMain");
    return nullptr;
  }
  // A negative priority makes Run refuse silently. SetPriority must give a value of 0 or more
  // before the thread can start.
  m->Priority = -1;
  void* p = m;
  // At this point Sub is 0 from calloc and DefList is null, so a Destroy on failure frees nothing
  // shared.
  if (!(m->DefList = LIST_Create())) {
    TVLOG_ERROR("Failed to create device-list error in ZEBCOM_Motor_CreateMain");
    ZEBCOM_Motor_Destroy(&p);
    return nullptr;
  }
  if (!(m->Master = ZEBCOM_Master_Create(0))) {
    TVLOG_ERROR("Failed to create master-object error in ZEBCOM_Motor_Create");
    ZEBCOM_Motor_Destroy(&p);
    return nullptr;
  }
  m->Sub = 0;
  return m;
}

// A sub motor has its own master, lists and environment but shares the main motor's definitions,
// so AddDef on either motor lands in the same list. Destroying the main motor frees that list
// while sub motors still point to it.
void* ZEBCOM_Motor_CreateSub(void* mainMotor) {
  ZEBCOM_Motor* main = zmo_Motor(mainMotor);
  if (!main) {
    TVLOG_ERROR("Bad main-motor error in ZEBCOM_Motor_CreateSub");
    return nullptr;
  }
  ZEBCOM_Motor* m = zmo_Build();
  if (!m) {
    TVLOG_ERROR("Bad motor error in ZEBCOM_Motor_CreateSub");
    return nullptr;
  }
  m->Priority = -1;
  m->Sub = 1;  // set first, so that a failed creation never frees the main motor's definitions
  void* p = m;
  if (!main->DefList) {
    TVLOG_ERROR("Bad device-list from main-motor error in GFBI_Motor_CreateSub");
    ZEBCOM_Motor_Destroy(&p);
    return nullptr;
  }
  // Only the pointer is shared. Definitions added or removed through either motor are seen by
  // both.
  m->DefList = main->DefList;
  if (!(m->Master = ZEBCOM_Master_Create(0))) {
    TVLOG_ERROR("Failed to create master-object error in ZEBCOM_Motor_Create");
    ZEBCOM_Motor_Destroy(&p);
    return nullptr;
  }
  return m;
}

// Takes the caller's handle by address so that it can set it to null. It refuses with 0, and
// changes nothing, while the master is inside a cycle (work status 1) or its thread status is not
// 0. A running motor must therefore be stopped, and its thread must have ended, first. After that
// it frees devices, identity records, the master and the environments, and then the definitions
// for a main motor only.
int ZEBCOM_Motor_Destroy(void** holder) {
  ZEBCOM_Motor* m = holder ? zmo_Motor(*holder) : nullptr;
  if (!m) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_Destroy");
    return 0;
  }
  // The master is checked only when one exists, so a motor that failed before its master was
  // created can still be destroyed.
  if (m->Master && (ZEBCOM_Master_GetWorkStatus(m->Master) == 1 || ZEBCOM_Master_GetThreadStatus(m->Master) != 0)) {
    TVLOG_ERROR("MMotor not turned of error in ZEBCOM_Motor_Destroy");
    return 0;
  }
  // Each device is destroyed, bound or not. A list that fails to be destroyed is logged and
  // teardown goes on.
  for (LIST* l : {m->UsedDevList, m->NewDevList}) {
    if (!l) continue;
    while (LIST_Length(l) > 0) {
      auto* d = static_cast<ZEBCOM_Device*>(LIST_RemoveFirst(l));
      ZEBCOM_Device_Destroy(&d);
    }
    if (!LIST_Destroy(l)) TVLOG_ERROR("Failed to destroy motor-Device-list error in ZEBCOM_Motor_Destroy, continue");
  }
  if (m->IdentityList) {
    zmo_ClearIdentityList(m);
    LIST_Destroy(m->IdentityList);
  }
  if (m->Master && !ZEBCOM_Master_Destroy(&m->Master))
    TVLOG_ERROR("Failed to destroy masterthread-data error in ZEBCOM_Motor_Destroy, continue");
  if (m->Env) {
    // The local environment is popped from Env before Env is destroyed, and is destroyed on its
    // own afterwards.
    if (m->Local) Environment_PopLocal(m->Env);
    if (!Environment_Destroy(m->Env)) TVLOG_ERROR("Can't destroy motor->Env error in ZEBCOM_Motor_Destroy, continue");
  }
  if (m->Local) LocalEnvironment_Destroy(m->Local);
  // Sub motors skip this step, so the shared definitions are freed once, by the main motor.
  if (!m->Sub && m->DefList) {
    while (LIST_Length(m->DefList) > 0) {
      auto* def = static_cast<ZEBCOM_DevDef*>(LIST_RemoveFirst(m->DefList));
      ZEBCOM_DevDef_Destroy(&def);
    }
    LIST_Destroy(m->DefList);
  }
  m->StructID = 0;
  free(m);
  *holder = nullptr;
  return 1;
}

// ---- configuration ------------------------------------------------------------------------------

int ZEBCOM_Motor_SetComUnit(void* motor, UART* port) {
  // Both the motor, with its master, and the UART must be valid. The master's answer is returned
  // unchanged.
  ZEBCOM_Motor* m = zmo_WithMaster(motor);
  if (!m || !UART_IsValid(port)) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_SetComUnit");
    return 0;
  }
  return ZEBCOM_Master_SetComUnit(m->Master, port);
}

// The master keeps the two event pointers. StartCycle triggers the ready event on a disabled motor
// and the error event when a start fails.
int ZEBCOM_Motor_SetComEvent(void* motor, int* readyEvent, int* errorEvent) {
  ZEBCOM_Motor* m = zmo_WithMaster(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_SetComEvent");
    return 0;
  }
  return ZEBCOM_Master_SetComEvent(m->Master, readyEvent, errorEvent);
}

// Priority can change only while the thread status is 0. Otherwise it returns 0 without logging,
// and the new value takes effect at the next Run.
int ZEBCOM_Motor_SetPriority(void* motor, int priority) {
  ZEBCOM_Motor* m = zmo_WithMaster(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_SetPriority");
    return 0;
  }
  if (ZEBCOM_Master_GetThreadStatus(m->Master) != 0) return 0;
  m->Priority = priority;
  return 1;
}

// A bad handle returns 0, which is also a valid priority.
int ZEBCOM_Motor_GetPriority(void* motor) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_GetPriority");
    return 0;
  }
  return m->Priority;
}

// The cached MasterOnOff follows the master only when the master returns 1. Any other result
// leaves the old cached value.
int ZEBCOM_Motor_SetMasterOnOff(void* motor, int value) {
  ZEBCOM_Motor* m = zmo_WithMaster(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_SetMasterOnOff");
    return 0;
  }
  int r = ZEBCOM_Master_SetOnOff(m->Master, value);
  if (r == 1) m->MasterOnOff = value;
  return r;
}

// Returns the address of the cached field, which stays usable only as long as the motor exists.
int* ZEBCOM_Motor_GetMasterOnOff(void* motor) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  return m ? &m->MasterOnOff : nullptr;
}

// ---- run control --------------------------------------------------------------------------------

int ZEBCOM_Motor_Run(void* motor) {
  // Starts the master's own thread at the configured priority, with ZEBCOM_MasterRun as its body
  // and the master as its argument. RunState becomes 1 only when Thread_Create returns 0.
  ZEBCOM_Motor* m = zmo_WithMaster(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameters error in ZEBCOM_Motor_Run");
    return 0;
  }
  // Cleared before the checks, so even a refused Run lifts the disable flag that Stop may have
  // set.
  m->LeagalyDisabled = 0;
  if (ZEBCOM_Master_GetThreadStatus(m->Master) != 0) {
    TVLOG_INFO("ZEBCOM is already running!");
    return 0;
  }
  // No log here: a motor whose priority was never set simply does not start.
  if (m->Priority < 0) return 0;
  if (Thread_Create(&m->Thread, m->Priority, true, ZEBCOM_MasterRun, m->Master) != 0) {
    TVLOG_ERROR("Failed to start thread error in ZEBCOM_Motor_Run");
    m->RunState = 0;
    return 0;
  }
  m->RunState = 1;
  return 1;
}

// Stopping is accepted only at thread status 2, which the first StartCycle after Run sets. A motor
// that was run but never cycled, with status 1, is refused. The identity records are dropped, the
// kill is requested, and the caller is blocked for one second before the disable flag is stored.
int ZEBCOM_Motor_Stop(void* motor, int disabled) {
  ZEBCOM_Motor* m = zmo_WithMaster(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameters");
    return 0;
  }
  int status = ZEBCOM_Master_GetThreadStatus(m->Master);
  if (status != 2) {
    TVLOG_ERROR("Master-status error(%d)", status);
    return 0;
  }
  zmo_ClearIdentityList(m);
  // RunState 2 is what makes a later Update, once the thread status reads 0, move every device
  // back to the new list and clean the master's telegram lists.
  m->RunState = 2;
  ZEBCOM_Master_KillThread(m->Master);
  // The call returns 1 after the pause whether or not the thread has ended by then. Update waits
  // for status 0 before it cleans up.
  sleep(1);
  // A nonzero flag makes StartCycle, while the thread is down, answer with the ready event and no
  // bus traffic instead of failing.
  m->LeagalyDisabled = disabled;
  return 1;
}

// Any nonzero thread status counts as active, including 3 and 4.
int ZEBCOM_Motor_Is_Active(void* motor) {
  ZEBCOM_Motor* m = zmo_WithMaster(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameters");
    return 0;
  }
  return ZEBCOM_Master_GetThreadStatus(m->Master) != 0 ? 1 : 0;
}

void ZEBCOM_Motor_SetLeagalyDisabled(void* motor, int flag) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  if (m) m->LeagalyDisabled = flag;
}

// Returns -1 for a bad handle, so that it cannot be mistaken for a flag value of 0.
int ZEBCOM_Motor_IsLeagalyDisabled(void* motor) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  return m ? m->LeagalyDisabled : -1;
}

int ZEBCOM_Motor_GetStartCycleStep() { return zmoCycleStep; }

// Starts one bus cycle for the master's thread and returns at once. readWrite must be 0 or 1. It
// marks the master working, adjusts the thread status, compiles all messages in the motor's
// environment, prepares and sends the sync frame, and starts reception. If any of these fails
// after the work status was set, the work status goes back to 0 and the error event fires. A
// return of 1 means the master thread now owns the cycle until its ready or error event.
int ZEBCOM_Motor_StartCycle(void* motor, int readWrite) {
  zmoCycleStep = 1;
  ZEBCOM_Motor* m = zmo_WithMaster(motor);
  if (!m || (readWrite != 0 && readWrite != 1)) {
    TVLOG_ERROR("Bad parameters");
    return 0;
  }
  ZEBCOM_Master* ms = m->Master;
  zmoCycleStep = 2;
  // A legally disabled motor is not refused for a cycle that is still marked working. Every other
  // motor gets one cycle at a time.
  if (!m->LeagalyDisabled && ZEBCOM_Master_GetWorkStatus(ms) == 1) {
    TVLOG_ERROR("Motor is already working [readWrite=%d workStatus=%d]", readWrite, 1);
    return 0;
  }
  zmoCycleStep = 3;
  // Work status 1 makes Update return 0 until the master clears it, and makes Destroy refuse.
  int r = ZEBCOM_Master_SetWorkStatus(ms, 1);
  if (r != 1) {
    TVLOG_ERROR("Failed to set motor-workstatus [readWrite=%d workStatus=%d]", readWrite, r);
    return 0;
  }
  zmoCycleStep = 4;
  int status = ZEBCOM_Master_GetThreadStatus(ms);
  // Thread status 1, just started, becomes 2 on the first cycle. Status 2 goes on unchanged.
  // Status 3 is logged and goes on, and with readWrite 1 it also moves to 4. Any other value, 4
  // included, ends in the error event.
  switch (status) {
    case 0:
      // Disabled through Stop: the work status is released and the ready event fires, so the
      // caller sees a normal cycle end.
      if (m->LeagalyDisabled) {
        // Nothing goes on the bus, but the application motor's second goes on.
        ZEBCOM_Master_SetWorkStatus(ms, 0);
        ZEBCOM_Master_TriggerReadyEvent(ms);
        return 1;
      }
      TVLOG_INFO("Unable to start new cycle, thread is not running.");
      return 0;
    // Stop and Update both require status 2, so neither acts on a motor that has never had a
    // cycle.
    case 1: ZEBCOM_Master_SetThreadStatus(ms, 2); break;
    case 2: break;
    case 3:
      if (readWrite == 0) {
        TVLOG_ERROR("Master not active, readWrite=1");
      } else {
        TVLOG_ERROR("Master not active, readWrite=2");
        ZEBCOM_Master_SetThreadStatus(ms, 4);
      }
      break;
    // The work status is released before the error event, so the next StartCycle is not refused as
    // busy.
    default:
      TVLOG_INFO("Unable to start a new cycle. Thread status: %d, readwrite : %d", status, readWrite);
      ZEBCOM_Master_SetWorkStatus(ms, 0);
      ZEBCOM_Master_TriggerErrorEvent(ms);
      return 0;
  }
  // Each step runs only when the previous one succeeded. zmoCycleStep shows which step was the
  // last one reached.
  const char* failure = nullptr;
  zmoCycleStep = 5;
  if (!ZEBCOM_Master_CompileAll(ms, m->Env)) failure = "Failed to handle msg error";
  if (!failure) {
    zmoCycleStep = 6;
    // The master state is set to 4 only after a successful prepare, and to 5 only after a
    // successful send.
    if (!ZEBCOM_Master_PrepareSync(ms)) failure = "Failed to PrepareSync error";
    else ZEBCOM_Master_SetState(ms, 4);
  }
  if (!failure) {
    zmoCycleStep = 7;
    if (!ZEBCOM_Master_SendSync(ms)) failure = "Failed to SendSync error";
    else ZEBCOM_Master_SetState(ms, 5);
  }
  if (!failure) {
    zmoCycleStep = 8;
    if (!ZEBCOM_Master_StartReceive(ms)) failure = "Failed to start receive error";
  }
  // All three failures end the same way: work status 0 and the error event, with the failing
  // step's message logged.
  if (failure) {
    TVLOG_ERROR("%s", failure);
    ZEBCOM_Master_SetWorkStatus(ms, 0);
    ZEBCOM_Master_TriggerErrorEvent(ms);
    return 0;
  }
  zmoCycleStep = 9;
  return 1;
}

// ---- update: the cycle's outcome and the identities ---------------------------------------------

namespace {

// Refreshes the motor's snapshot of master counters, which GetMasterStatus reports. The four list
// sizes are copied on every call. The bus statistics are fetched only when the master has at least
// one segment; otherwise the previous values stay.
void zmo_SetStatusFromMaster(ZEBCOM_Motor* m) {
  ZEBCOM_Master* ms = m->Master;
  m->UsedTelegrams = ZEBCOM_Master_GetUsedTelegramListSize(ms);
  m->NewTelegrams = ZEBCOM_Master_GetNewTelegramListSize(ms);
  m->FreeTelegrams = ZEBCOM_Master_GetIdleTelegramListSize(ms);
  m->FreeBuffers = ZEBCOM_Master_GetABuffListSize(ms);
  if (ZEBCOM_Master_GetNoOfSegments(ms) < 1) return;  // no statistics to ask for yet
  // These master status codes are the same numbers under which GetMasterStatus reports the fields.
  // Code 19 is not fetched, and GetMasterStatus answers -1 for it.
  m->Transmitted = ZEBCOM_Master_GetStatus(ms, 15, 0);
  m->Received = ZEBCOM_Master_GetStatus(ms, 16, 0);
  m->NotReceived = ZEBCOM_Master_GetStatus(ms, 17, 0);
  m->Timestamp = ZEBCOM_Master_GetStatus(ms, 18, 0);
  m->BadSegment = ZEBCOM_Master_GetStatus(ms, 20, 0);
  m->BadSegmentTime = ZEBCOM_Master_GetStatus(ms, 21, 0);
  m->BadCRC = ZEBCOM_Master_GetStatus(ms, 22, 0);
  m->BadFormat = ZEBCOM_Master_GetStatus(ms, 23, 0);
  m->Errors = ZEBCOM_Master_GetStatus(ms, 24, 0);
  m->UndefinedErrors = ZEBCOM_Master_GetStatus(ms, 25, 0);
}

// Returns the first device in list order that passes every criterion given. A null pointer means
// the criterion is not tested. Each tested criterion sets a pass bit (0x1, 0x4, 0x100, 0x400,
// 0x10000, 0x40000) or the fail bit just above it. ps, pc and pt hold the permanence flag the
// device must have, 0 or 1, and not a value.
ZEBCOM_Device* zmo_DeviceSearch(LIST* list, const uint32_t* serial, const int* csn, const uint16_t* typeId,
                                const int* ps, const int* pc, const int* pt) {
  if (!list) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Master_ListSearch");
    return nullptr;
  }
  int n = LIST_Length(list);
  LIST_First(list);
  for (int i = 0; i < n; i++, LIST_Next(list)) {
    auto* d = static_cast<ZEBCOM_Device*>(LIST_CItem(list));
    if (!d) continue;
    uint32_t v = 0;
    // The serial passes on a frame serial of 0, on equality, or when the device has no serial and
    // it is not permanent. Example: frame 1234 against a device with Serial 0 and PermanentSerial
    // 1 sets 0x2, and the device is rejected.
    if (serial) v |= (*serial == 0 || d->Serial == *serial || (d->Serial == 0 && d->PermanentSerial == 0)) ? 0x1 : 0x2;
    if (ps) v |= d->PermanentSerial == *ps ? 0x4 : 0x8;
    if (csn)
      v |= (*csn == 0 || d->Csn == static_cast<int16_t>(*csn) || (d->Csn == 0 && d->PermanentCsn == 0)) ? 0x100 : 0x200;
    if (pc) v |= d->PermanentCsn == *pc ? 0x400 : 0x800;
    if (typeId) v |= d->TypeId == *typeId ? 0x10000 : 0x20000;
    if (pt) v |= d->PermanentType == *pt ? 0x40000 : 0x80000;
    // 0xA0A0A collects every fail bit and 0x50505 every pass bit. A device matches with no
    // failures, at least one pass, and OnOff exactly 1. A device switched on with another value
    // never matches.
    if ((v & 0xA0A0A) == 0 && (v & 0x50505) != 0 && d->OnOff == 1) return d;
  }
  return nullptr;
}

// Binds a module heard on the bus to a configured unbound device by trying five searches, tightest
// first, and learning the identity fields that the looser searches ignore. Every search requires a
// permanent type and the frame's type, so a device whose type is not permanent is never bound
// here. It returns 1 once a device is chosen, even when attaching the telegram fails.
int zmo_FindMatchingDevice(ZEBCOM_Motor* m, ZEBCOM_TelegramInst* t) {
  // With no unbound device there is nothing to bind.
  if (LIST_Length(m->NewDevList) < 1) return 0;
  // Local copies are needed because DeviceSearch takes pointers. one and zero are the permanence
  // flags a device must carry.
  const uint32_t serial = t->Serial, zeroSerial = 0;
  const int csn = t->Csn, zeroCsn = 0, one = 1, zero = 0;
  const uint16_t type = t->TypeId;
  ZEBCOM_Device* d = nullptr;
  bool learnSerial = false, learnCsn = false;
  int attempt = 0;
  // Attempt 1 needs serial, CSN and type all permanent and all equal to the frame.
  if ((d = zmo_DeviceSearch(m->NewDevList, &serial, &csn, &type, &one, &one, &one))) {
    attempt = 1;
  } else if (t->CsnInFrame && (d = zmo_DeviceSearch(m->NewDevList, nullptr, &csn, &type, &zero, &one, &one))) {
    attempt = 2;
    learnSerial = true;
  } else if ((d = zmo_DeviceSearch(m->NewDevList, &serial, nullptr, &type, &one, &zero, &one))) {
    attempt = 3;
    learnCsn = true;
  } else if ((d = zmo_DeviceSearch(m->NewDevList, &serial, &csn, &type, &zero, &zero, &one))) {
    attempt = 4;
    learnSerial = learnCsn = true;
  } else if ((d = zmo_DeviceSearch(m->NewDevList, &zeroSerial, &zeroCsn, &type, &zero, &zero, &one))) {
    attempt = 5;
    learnSerial = learnCsn = true;
  }
  if (!d) return 0;
  // The two loosest attempts bind whatever module of the type is heard first: say so when the
  // device stood for another module before (a module replaced, or two swapped).
  if (attempt >= 4 && d->LastSerial != 0 && d->LastSerial != t->Serial)
    TVLOG_WARN("Expansion module %u bound to the device that stood for module %u (same type %u)", t->Serial,
               d->LastSerial, t->TypeId);
  // The learned fields are written before AddTelegram, so they stay on the device even when
  // attaching fails.
  if (learnSerial) d->Serial = t->Serial;
  if (learnCsn) d->Csn = t->Csn;
  // Only a successful attach records LastSerial and moves the device to the used list. The list
  // move is skipped if the device was not in the new list.
  if (ZEBCOM_Device_AddTelegram(d, t) == 1) {
    d->LastSerial = t->Serial;
    if (zmo_ListRemove(m->NewDevList, d)) zmo_ListAdd(m->UsedDevList, d);
  }
  // ToUsed makes IterateTelegramList move the instance into the master's used list at the end of
  // its turn.
  t->ToUsed = 1;
  return 1;
}

// Called when a bound device's module has gone silent. Each identity field that is not permanent
// is cleared. If either one was cleared, the device is unbound: it returns to the new list, and
// the instance moves from the master's used list to its new list with its permanence copies and
// idle count reset, its buffer returned, and one pass skipped. It returns 1 when nothing needed
// clearing or every step worked, and 0 when a step failed.
int zmo_CheckDevicePermanent(ZEBCOM_Motor* m, ZEBCOM_TelegramInst* t) {
  ZEBCOM_Device* d = t->Device;
  if (!d) return 0;
  bool changed = false;
  // Example: a device with PermanentSerial 1 and PermanentCsn 1 changes nothing, stays bound, and
  // the function returns 1.
  if (!d->PermanentSerial) {
    d->Serial = 0;
    changed = true;
  }
  if (!d->PermanentCsn) {
    d->Csn = 0;
    changed = true;
  }
  int result = 1;
  if (changed) {
    result = 0;
    // The instance is moved only if the device really was in the used list, so a device bound
    // elsewhere is left alone.
    if (zmo_ListRemove(m->UsedDevList, d)) {
      d->Telegram = nullptr;
      zmo_ListAdd(m->NewDevList, d);
      if (ZEBCOM_Master_RemoveUsedTelegram(m->Master, t)) {
        t->Device = nullptr;
        t->PermanentSerial = t->PermanentCsn = 0;
        t->IdleCount = 0;
        if (ZEBCOM_Master_AddNewTelegram(m->Master, t)) {
          ZEBCOM_Master_ReturnABuffer(m->Master, t);
          t->SkipOnce = 1;
          result = 1;
        }
      }
    }
  }
  // Set whether or not unbinding succeeded: a device with only its type permanent counts as
  // settled.
  if (!d->PermanentSerial && !d->PermanentCsn && d->PermanentType) d->IdentitySettled = 1;
  return result;
}

}  // namespace

// Runs at the start of each Update, for devices bound to a module. A device whose serial or CSN
// was set through the motor while bound has its Changed flags set. Such a device is unbound, gets
// status 2 and its non-permanent identity cleared, and its instance goes back to the master's new
// list so that matching can start again. A permanent serial set to 200 stays 200, and the device
// can then rebind only to module 200. Other bound devices copy nonzero serials and CSNs from their
// module into the fields that are not permanent. It stops with 0 at the first unbinding that
// fails.
int ZEBCOM_Motor_CheckDeviceIdentity(ZEBCOM_Motor* m) {
  int n = LIST_Length(m->UsedDevList);
  // Walk a copy: separated devices leave the list during the walk.
  ZEBCOM_Device* devs[256];
  // Bound devices beyond the first 256 are not looked at in this pass.
  if (n > 256) n = 256;
  LIST_First(m->UsedDevList);
  for (int i = 0; i < n; i++, LIST_Next(m->UsedDevList)) devs[i] = static_cast<ZEBCOM_Device*>(LIST_CItem(m->UsedDevList));
  for (int i = 0; i < n; i++) {
    ZEBCOM_Device* d = devs[i];
    ZEBCOM_TelegramInst* t = d->Telegram;
    if (!t) continue;
    if (d->SerialChanged || d->CsnChanged) {
      bool ok = false;
      d->Telegram = nullptr;
      t->Device = nullptr;
      // Status 2 is cleared to 0 by IterateTelegramList once the device is bound again and its
      // module is heard.
      d->Status = 2;
      if (zmo_ListRemove(m->UsedDevList, d)) {
        if (!d->PermanentSerial) d->Serial = 0;
        if (!d->PermanentCsn) d->Csn = 0;
        zmo_ListAdd(m->NewDevList, d);
        if (ZEBCOM_Master_RemoveUsedTelegram(m->Master, t)) {
          t->PermanentSerial = t->PermanentCsn = 0;
          t->SkipOnce = 1;
          ok = ZEBCOM_Master_AddNewTelegram(m->Master, t) == 1;
        }
      }
      if (!ok) {
        TVLOG_ERROR("Failed to remove old telegram after changing SN or CSN error in ZEBCOM_Motor_IterateTelegramList");
        return 0;
      }
      d->SerialChanged = d->CsnChanged = 0;
    } else {
      // A reported value of 0 is never learned, so a frame without identity does not wipe a
      // learned value.
      if (!d->PermanentSerial && t->Serial != 0 && t->Serial != d->Serial) d->Serial = t->Serial;
      if (!d->PermanentCsn && t->Csn != 0 && t->Csn != d->Csn) d->Csn = t->Csn;
    }
  }
  return 1;
}

// Handles one of the master's instance lists after a cycle. Each instance gets its idle count
// checked, a status set on its device, its telegram initialised from the definition of its type,
// release or matching, interpretation of its frame when bound, and its buffer returned. Instances
// that changed side are then moved between the master's used, new and idle lists. Unbound
// instances still active add an identity record. It returns 1 in every case.
int ZEBCOM_Motor_IterateTelegramList(ZEBCOM_Motor* m, LIST* list) {
  ZEBCOM_Master* ms = m->Master;
  int n = LIST_Length(list);
  if (n < 1) return 1;
  // Every instance is handled once, also when it moves to another list in this pass.
  ZEBCOM_TelegramInst* items[ZEBCOM_MAX_SEGMENTS * 2];
  // Instances beyond ZEBCOM_MAX_SEGMENTS * 2 are not handled in this pass.
  if (n > ZEBCOM_MAX_SEGMENTS * 2) n = ZEBCOM_MAX_SEGMENTS * 2;
  LIST_First(list);
  for (int i = 0; i < n; i++, LIST_Next(list)) items[i] = static_cast<ZEBCOM_TelegramInst*>(LIST_CItem(list));
  for (int i = 0; i < n; i++) {
    ZEBCOM_TelegramInst* t = items[i];
    // The StructID check skips anything in the list that is not an instance.
    if (!t || t->StructID != ZEBCOM_TELEGRAMINST_STRUCTID) continue;
    // SkipOnce is set whenever an instance is moved to the master's new list in this file. Here it
    // sits out exactly one pass, so an instance moved earlier in the same Update is not handled
    // again.
    if (t->SkipOnce) {
      t->SkipOnce = 0;
      continue;
    }
    ZEBCOM_Device* d = t->Device;
    // A bound instance takes the device's CSN, so a CSN configured or learned on the device
    // reaches the instance before the idle check.
    if (d) t->Csn = d->Csn;
    ZEBCOM_TelegramInst_CheckIdle(t);
    // Idle count at or above the limit means the module has been silent too long.
    if (t->IdleCount >= t->IdleLimit) {
      // An unbound silent instance gives up its buffer and goes to the master's idle pool, and the
      // rest of its turn is skipped.
      if (!d) {
        ZEBCOM_Master_ReturnABuffer(ms, t);
        if (ZEBCOM_Master_ListRemove(list, t)) ZEBCOM_Master_AddIdleTelegram(ms, t);
        continue;
      }
      // A device switched off only gets status 3 and stays bound. A device already in status 3 is
      // left as it is.
      if (!d->OnOff && d->Status != 3) {
        d->Status = 3;
      } else if (d->Status != 3) {
        // Also a device still in status 2: bound in the update before its module fell silent,
        // it would otherwise stay bound to a module that is gone.
        d->Status = 2;
        d->CsnChanged = d->SerialChanged = 1;
        // Its result is not used. When unbinding worked, t->Device is now null and SkipOnce is
        // set, which the later steps read.
        zmo_CheckDevicePermanent(m, t);
        // After a successful segment clean the instance holds no segment, as -1 in both indices
        // shows.
        if (ZEBCOM_Master_CleanSegment(ms, t) == 1) t->SegmentIndex = t->PrevSegmentIndex = -1;
      }
      d = t->Device;
    } else if (d) {
      // Idle count 0 means the module answered in this cycle: the device is live, learns a
      // non-permanent serial, and its permanence flags are copied into the instance.
      if (t->IdleCount == 0) {
        d->Status = 0;
        if (!d->PermanentSerial && d->Serial != t->Serial) d->Serial = t->Serial;
        t->PermanentSerial = d->PermanentSerial;
        t->PermanentCsn = d->PermanentCsn;
      } else if (d->Status != 2) {
        // Example: with idle count 1 or 2 the status stays 0, and from 3 it becomes 1. A device in
        // status 2 keeps it until it is heard again.
        d->Status = t->IdleCount >= 3 ? 1 : 0;
      }
    }
    // A failed init leaves Telegram null, and the init is tried again on the next pass. The
    // acknowledge allowance is computed only after a successful init.
    if (!t->Telegram) {
      uint16_t type = t->TypeId;
      ZEBCOM_DevDef* def = ZEBCOM_Motor_ListDevDefSearch(m->DefList, &type);
      if (def && ZEBCOM_TelegramInst_Init(t, def->Telegram) == 1) {
        t->UnInitMark = 0;
        t->AckAllowance = ZEBCOM_Master_CalcSendAckTime(ms, t);
      }
    }
    d = t->Device;
    // RemoveMark belongs to switching off a bound device, which SetDevOnOff passes to
    // ZEBCOM_Device_SetRemoveDev. Once the telegram is detached the device is off in status 3,
    // back in the new list, and the instance is marked Released.
    if (d && d->RemoveMark == 1 && d->Telegram) {
      if (ZEBCOM_Device_RemoveTelegram(d) == 1) {
        t->Released = 1;
        d->OnOff = 0;
        d->RemoveMark = 0;
        d->Status = 3;
        if (zmo_ListRemove(m->UsedDevList, d)) zmo_ListAdd(m->NewDevList, d);
      }
    } else if (!d && !t->SkipOnce && t->IdleCount == 0) {
      // Only a module heard in this cycle is matched: a lost one waiting in the new list for
      // the idle pool would otherwise take its device back from the module that replaced it.
      zmo_FindMatchingDevice(m, t);
    }
    d = t->Device;
    if (d) {
      // Statistics and interpretation are applied only to an instance that ends this turn bound,
      // with interpretation running in the motor's environment.
      d->Stats.Timestamp = t->Timestamp;
      ZEBCOM_Master_SetStats(ms, &d->Stats, t->State, t->Error);
      ZEBCOM_TelegramInst_Interpret(t, m->Env);
    }
    // State is 2 both before ReturnABuffer and after it, whatever that call does to it.
    t->State = 2;
    ZEBCOM_Master_ReturnABuffer(ms, t);
    t->State = 2;
    // A newly bound instance leaves this list for the master's used list. ToUsed is cleared only
    // when both moves succeed, so a failed move is tried again on the next pass.
    if (t->ToUsed && t->Device) {
      if (ZEBCOM_Master_ListRemove(list, t) && ZEBCOM_Master_AddUsedTelegram(ms, t)) t->ToUsed = 0;
      continue;
    }
    // A released instance goes back to the master's new list and sits out one pass, so that
    // matching does not bind it again in the same Update.
    if (t->Released && !t->Device) {
      if (ZEBCOM_Master_ListRemove(list, t) && ZEBCOM_Master_AddNewTelegram(ms, t)) {
        t->Released = 0;
        t->SkipOnce = 1;
      }
    }
    // Only instances still unbound and not waiting out a pass produce a record, so modules that no
    // device claims show up in the unknown-identity list.
    if (!t->Device && !t->SkipOnce) {
      auto* r = static_cast<ZEBCOM_IdentityRecord*>(calloc(1, sizeof(ZEBCOM_IdentityRecord)));
      if (!r) continue;
      r->Number = ++zmoIdentityNumber;
      r->Serial = t->Serial;
      r->Csn = t->Csn;
      r->TypeId = t->TypeId;
      r->PermanentSerial = t->PermanentSerial;
      r->PermanentCsn = t->PermanentCsn;
      r->PermanentType = t->PermanentType;
      r->Used = t->Used;
      r->Active = t->Active;
      r->New = t->New;
      // A record the list refuses is freed at once, so nothing leaks.
      if (!LIST_Append(m->IdentityList, r)) free(r);
    }
  }
  return 1;
}

// Run by Update after Stop. Every bound device loses its telegram and moves to the new list, so
// that a later Run starts with all devices unbound. It always returns 1.
int ZEBCOM_Motor_CleanupDevices(ZEBCOM_Motor* m) {
  while (LIST_Length(m->UsedDevList) > 0) {
    auto* d = static_cast<ZEBCOM_Device*>(LIST_RemoveFirst(m->UsedDevList));
    if (d->Telegram) ZEBCOM_Device_RemoveTelegram(d);
    zmo_ListAdd(m->NewDevList, d);
  }
  return 1;
}

// Call after each cycle's ready or error event. While the thread status is not 2 it returns 0, and
// it does the post-Stop cleanup once the thread status is 0. While the cycle still runs it returns
// 0. Otherwise it checks identities, walks the used list and then the new list, and refreshes the
// counters. Walking the used list first means instances it unbinds land in the new list with
// SkipOnce set and are skipped by the second walk.
int ZEBCOM_Motor_Update(void* motor) {
  ZEBCOM_Motor* m = zmo_WithMaster(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameters error in ZEBCOM_Motor_Update");
    return 0;
  }
  int status = ZEBCOM_Master_GetThreadStatus(m->Master);
  if (status != 2) {
    // The cleanup runs once: RunState returns to 0 only when both steps succeed, so a failure is
    // tried again on the next Update.
    if (m->RunState == 2 && status == 0) {
      if (!ZEBCOM_Motor_CleanupDevices(m)) return 0;
      if (!ZEBCOM_Master_CleanUpTelegramLists(m->Master)) return 0;
      m->RunState = 0;
      zmo_SetStatusFromMaster(m);
    }
    return 0;
  }
  // Work status 1 means the master is still inside the cycle, so there are no results to read yet.
  if (ZEBCOM_Master_GetWorkStatus(m->Master) == 1) return 0;
  ZEBCOM_Motor_CheckDeviceIdentity(m);
  ZEBCOM_Motor_IterateTelegramList(m, m->Master->UsedList);
  // Records made while walking the used list are dropped here, so only the new list's unbound
  // modules stay reported.
  zmo_ClearIdentityList(m);
  ZEBCOM_Motor_IterateTelegramList(m, m->Master->NewList);
  zmo_SetStatusFromMaster(m);
  // The count is a snapshot of this Update. SetUnknownIdentityList does not change it.
  m->UnknownIdentityCount = LIST_Length(m->IdentityList);
  return 1;
}

// ---- line, segment and trace settings -----------------------------------------------------------

#define ZMO_MASTER_OR(ret, name)                      \
  ZEBCOM_Motor* m = zmo_WithMaster(motor);            \
  if (!m) {                                           \
    TVLOG_ERROR("Bad parameter error in %s", name);   \
    return ret;                                       \
  }

// A baud rate of 0 is refused with 0 and no log. Any other value goes to the master.
int ZEBCOM_Motor_SetDefBaudrate(void* motor, int baud) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_SetDefBaudrate");
  return baud != 0 ? ZEBCOM_Master_SetBaudrate(m->Master, baud) : 0;
}
// The getters return the master's pointer as is, or null for a bad motor.
int* ZEBCOM_Motor_GetBaudrate(void* motor) {
  ZMO_MASTER_OR(nullptr, "ZEBCOM_Motor_GetBaudrate");
  return ZEBCOM_Master_GetBaudrate(m->Master);
}
// Only positive bit counts are passed on. Zero or negative values return 0 and store nothing.
int ZEBCOM_Motor_SetBits(void* motor, int bits) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_SetBits");
  return bits > 0 ? ZEBCOM_Master_SetBits(m->Master, bits) : 0;
}
int* ZEBCOM_Motor_GetBits(void* motor) {
  ZMO_MASTER_OR(nullptr, "ZEBCOM_Motor_GetBits");
  return ZEBCOM_Master_GetBits(m->Master);
}
int ZEBCOM_Motor_SetStopbits(void* motor, int stopBits) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_SetStopbits");
  return stopBits > 0 ? ZEBCOM_Master_SetStopbits(m->Master, stopBits) : 0;
}
int* ZEBCOM_Motor_GetStopBits(void* motor) {
  ZMO_MASTER_OR(nullptr, "ZEBCOM_Motor_GetStopBits");
  return ZEBCOM_Master_GetStopbits(m->Master);
}
// Only parity values 0 to 2 are passed on.
int ZEBCOM_Motor_SetParity(void* motor, int parity) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_SetParity");
  return parity >= 0 && parity <= 2 ? ZEBCOM_Master_SetParity(m->Master, parity) : 0;
}
int* ZEBCOM_Motor_GetParity(void* motor) {
  ZMO_MASTER_OR(nullptr, "ZEBCOM_Motor_GetParity");
  return ZEBCOM_Master_GetParity(m->Master);
}

// Sets all four line values with one call. The arguments are checked before anything is stored, so
// a refused argument leaves the line unchanged. Only a parity below 0 is refused here, while
// SetParity also refuses values above 2.
int ZEBCOM_Motor_SetUartSettings(void* motor, int baud, int bits, int stopBits, int parity) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_SetUartSettings");
  // Checked before anything is stored, so that a refusal leaves the line as it was.
  if (baud == 0) {
    TVLOG_ERROR("Failed to set baudrate in ZEBCOM_Motor_SetUartSettings");
    return 0;
  }
  if (bits <= 0) {
    TVLOG_ERROR("Failed to set bits in ZEBCOM_Motor_SetUartSettings");
    return 0;
  }
  if (stopBits <= 0) {
    TVLOG_ERROR("Failed to set stopbits in ZEBCOM_Motor_SetUartSettings");
    return 0;
  }
  if (parity < 0) {
    TVLOG_ERROR("Failed to set parity in ZEBCOM_Motor_SetUartSettings");
    return 0;
  }
  // && stops at the first setter that fails. Example: if the bits setter fails, the baud rate is
  // already stored but the stop bits and parity are not.
  return ZEBCOM_Master_SetBaudrate(m->Master, baud) && ZEBCOM_Master_SetBits(m->Master, bits) &&
                 ZEBCOM_Master_SetStopbits(m->Master, stopBits) && ZEBCOM_Master_SetParity(m->Master, parity)
             ? 1
             : 0;
}

// A count of 0 is refused. Every other value, negative ones included, goes to the master. The
// segment length below follows the same rule.
int ZEBCOM_Motor_SetNumberOfSegments(void* motor, int count) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_SetNumberOfSegments");
  return count != 0 ? ZEBCOM_Master_SetSyncNoOfSegments(m->Master, count) : 0;
}
int* ZEBCOM_Motor_GetNumberOfSegments(void* motor) {
  ZMO_MASTER_OR(nullptr, "ZEBCOM_Motor_GetNumberOfSegments");
  return ZEBCOM_Master_GetSyncNoOfSegments(m->Master);
}
int ZEBCOM_Motor_SetSegmentLength(void* motor, int length) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_SetSegmentLength");
  return length != 0 ? ZEBCOM_Master_SetSyncSegLength(m->Master, length) : 0;
}
int* ZEBCOM_Motor_GetSegmentLength(void* motor) {
  ZMO_MASTER_OR(nullptr, "ZEBCOM_Motor_GetSegmentLength");
  return ZEBCOM_Master_GetSyncSegLength(m->Master);
}
int ZEBCOM_Motor_CreateVerboseObject(void* motor, int size) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_CreateVerboseObject");
  return ZEBCOM_Master_CreateVerboseObject(m->Master, size);
}
int ZEBCOM_Motor_DestroyVerboseObject(void* motor) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_DestroyVerboseObject");
  return ZEBCOM_Master_DestroyVerboseObject(m->Master);
}
int ZEBCOM_Motor_VerbosePrintTo(void* motor, char* buffer, int size) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_VerbosePrintTo");
  return ZEBCOM_Master_VerbosePrintTo(m->Master, buffer, size);
}
// Returns -1 for a bad motor, so it cannot be mistaken for a mode of 0.
int ZEBCOM_Motor_GetDevVerboseMode(void* motor) {
  ZMO_MASTER_OR(-1, "ZEBCOM_Motor_GetDevVerboseMode");
  return ZEBCOM_Master_GetDevVerboseMode(m->Master);
}
int ZEBCOM_Motor_SetDevVerboseMode(void* motor, int mode) {
  ZMO_MASTER_OR(0, "ZEBCOM_Motor_SetDevVerboseMode");
  return ZEBCOM_Master_SetDevVerboseMode(m->Master, mode);
}
// Copies the master's acknowledge frame into the caller's buffer and returns its size in bytes. It
// returns -1 and copies nothing when there is no frame or no buffer, or when the capacity is below
// the frame size. Example: a 10-byte frame with capacity 8 gives -1.
int ZEBCOM_Motor_GetDefaultAck(void* motor, uint8_t* buffer, int capacity) {
  ZMO_MASTER_OR(-1, "ZEBCOM_Motor_GetDefaultAck");
  int n = ZEBCOM_Master_GetAckFrameSize(m->Master);
  const uint8_t* f = ZEBCOM_Master_GetAckFrame(m->Master);
  if (!f || !buffer || capacity < n) return -1;
  memcpy(buffer, f, static_cast<size_t>(n));
  return n;
}
// Same contract as GetDefaultAck, for the sync frame.
int ZEBCOM_Motor_GetSync(void* motor, uint8_t* buffer, int capacity) {
  ZMO_MASTER_OR(-1, "ZEBCOM_Motor_GetSync");
  int n = ZEBCOM_Master_GetSyncFrameSize(m->Master);
  const uint8_t* f = ZEBCOM_Master_GetSyncFrame(m->Master);
  if (!f || !buffer || capacity < n) return -1;
  memcpy(buffer, f, static_cast<size_t>(n));
  return n;
}

// ---- definitions --------------------------------------------------------------------------------

void* ZEBCOM_Motor_AddDef(void* motor, const char* path) {
  // Parses one definition file in the motor's environment and appends the result to DefList. The
  // tokenizer is destroyed whether or not parsing worked. On a sub motor the definition lands in
  // the main motor's shared list. A definition that fails the tag check or the append is destroyed
  // here, and null is returned.
  ZEBCOM_Motor* m = zmo_Motor(motor);
  if (!m || !path) {
    TVLOG_ERROR("Bad parameters error in ZEBCOM_Motor_AddDef");
    return nullptr;
  }
  Tokenizer* tok = Tokenizer_CreateFromFile(path);
  if (!tok) {
    TVLOG_ERROR("Failed to create Tokenizer, error in ZEBCOM_Motor_AddDef");
    return nullptr;
  }
  ZEBCOM_DevDef* def = ZEBCOM_DevDef_Parse(tok, m->Env);
  if (!Tokenizer_Destroy(tok)) TVLOG_ERROR("Failed to destroy Tokenizer using Tokenizer_Destroy, error in ZEBCOM_Motor_AddDef");
  if (!def) {
    TVLOG_ERROR("Can't parse script using ZEBCOM_DevDef_Parse, error in ZEBCOM_Motor_AddDef");
    return nullptr;
  }
  if (def->StructID != ZEBCOM_DEVDEF_STRUCTID) {
    TVLOG_ERROR("Bad Device-definition error in ZEBCOM_Motor_AddDef");
    ZEBCOM_DevDef_Destroy(&def);
    return nullptr;
  }
  if (!zmo_ListAdd(m->DefList, def)) {
    ZEBCOM_DevDef_Destroy(&def);
    return nullptr;
  }
  return def;
}

// A definition is removed only while no device counts it in DeviceInstCount. It returns 0 without
// logging for a bad handle.
int ZEBCOM_Motor_RemoveDef(void* motor, void* definition) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  ZEBCOM_DevDef* def = zmo_Def(definition);
  if (!m || !def) return 0;
  if (!zmo_ListCheck(m->DefList, def)) {
    TVLOG_ERROR("DevDef not in list error in ZEBCOM_Motor_RemoveDef");
    return 0;
  }
  if (def->DeviceInstCount != 0) {
    TVLOG_ERROR("DevDef in use(%d) error in ZEBCOM_Motor_RemoveDef", def->DeviceInstCount);
    return 0;
  }
  if (!zmo_ListRemove(m->DefList, def)) return 0;
  // By now the definition is already off the list, so a failed destroy returns 0 with the
  // definition no longer reachable from the motor.
  if (!ZEBCOM_DevDef_Destroy(&def)) {
    TVLOG_ERROR("ZEBCOM_Motor_RemoveDef 8");
    return 0;
  }
  return 1;
}

// Returns the definition's TypeId text. The numeric form follows, and it answers 0 on error.
const char* ZEBCOM_Motor_GetDefTypeID(void* motor, void* definition) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  ZEBCOM_DevDef* def = zmo_Def(definition);
  if (!m || !def) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_GetDefTypeID");
    return nullptr;
  }
  if (!zmo_ListCheck(m->DefList, def)) {
    TVLOG_ERROR("Device not found in lists error in ZEBCOM_Motor_GetDefTypeID");
    return nullptr;
  }
  return def->TypeId;
}

uint32_t ZEBCOM_Motor_GetDefTypeIDnr(void* motor, void* definition) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  ZEBCOM_DevDef* def = zmo_Def(definition);
  if (!m || !def) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_GetDefTypeIDnr");
    return 0;
  }
  if (!zmo_ListCheck(m->DefList, def)) {
    TVLOG_ERROR("Device not found in lists error in ZEBCOM_Motor_GetDefTypeID");
    return 0;
  }
  return def->TypeIdNr;
}

int* ZEBCOM_Motor_GetDefDeviceInstCount(void* definition) {
  ZEBCOM_DevDef* def = zmo_Def(definition);
  return def ? &def->DeviceInstCount : nullptr;
}

// The type name comes from the definition's value table, so it is null when the definition has
// none.
StringRes* ZEBCOM_Motor_GetDevTypeName(void* definition) {
  ZEBCOM_DevDef* def = zmo_Def(definition);
  return def && def->ValueTable ? def->ValueTable->Name : nullptr;
}

// Returns the first definition whose TypeIdNr equals the given type, or null. IterateTelegramList
// uses it to initialise an instance for the type its module reports.
ZEBCOM_DevDef* ZEBCOM_Motor_ListDevDefSearch(LIST* list, const uint16_t* typeId) {
  if (!list || !typeId) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_ListDevDefSearch");
    return nullptr;
  }
  int n = LIST_Length(list);
  LIST_First(list);
  for (int i = 0; i < n; i++, LIST_Next(list)) {
    auto* def = static_cast<ZEBCOM_DevDef*>(LIST_CItem(list));
    if (def && def->TypeIdNr == *typeId) return def;
  }
  return nullptr;
}

// ---- devices ------------------------------------------------------------------------------------

void* ZEBCOM_Motor_AddDev(void* motor) {
  // A new device is unbound and switched off until SetDevOnOff. A bad motor gives null without a
  // log.
  ZEBCOM_Motor* m = zmo_Motor(motor);
  if (!m) return nullptr;
  ZEBCOM_Device* d = ZEBCOM_Device_Create();
  if (!d) {
    TVLOG_ERROR("Failed to create device error in ZEBCOM_Motor_AddDev");
    return nullptr;
  }
  if (!zmo_ListAdd(m->NewDevList, d)) {
    ZEBCOM_Device_Destroy(&d);
    return nullptr;
  }
  return d;
}

// The device must be in this motor's lists, so a device cannot be initialised against another
// motor.
int ZEBCOM_Motor_InitDev(void* motor, void* device, void* definition, const char* name) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  ZEBCOM_Device* d = zmo_Device(device);
  ZEBCOM_DevDef* def = zmo_Def(definition);
  if (!m || !d || !def) return 0;
  if (!zmo_InLists(m, d)) {
    TVLOG_ERROR("Device not found in lists error in ZEBCOM_Motor_InitDev");
    return 0;
  }
  return ZEBCOM_Device_Init(d, def, name);
}

namespace {

// Takes a bound device off its module before its definition goes: the instance returns to the
// master's new list, where the walk gives it back to the pool once its module is silent.
void zmo_Release(ZEBCOM_Motor* m, ZEBCOM_Device* d) {
  // An unbound device needs nothing, and ZEBCOM_Motor_UnInitDev goes straight on to the uninit.
  ZEBCOM_TelegramInst* t = d->Telegram;
  if (!t) return;
  ZEBCOM_Device_RemoveTelegram(d);
  if (zmo_ListRemove(m->UsedDevList, d)) zmo_ListAdd(m->NewDevList, d);
  if (ZEBCOM_Master_RemoveUsedTelegram(m->Master, t)) {
    // The instance sits out one pass before the walk finds it silent and sends it to the pool.
    ZEBCOM_Master_AddNewTelegram(m->Master, t);
    t->SkipOnce = 1;
  }
}

}  // namespace

// Unbinds the device, then uninitialises it and returns 1. If the uninit fails, the device is
// taken off its list and destroyed, so the caller's handle must not be used again. The call then
// returns 0.
int ZEBCOM_Motor_UnInitDev(void* motor, void* device) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  ZEBCOM_Device* d = zmo_Device(device);
  if (!m || !d) return 0;
  if (!zmo_InLists(m, d)) {
    TVLOG_ERROR("Device not found in lists error in ZEBCOM_Motor_UnInitDev");
    return 0;
  }
  zmo_Release(m, d);
  if (ZEBCOM_Device_UnInit(d)) return 1;
  // || stops at the first list that held the device.
  zmo_ListRemove(m->UsedDevList, d) || zmo_ListRemove(m->NewDevList, d);
  ZEBCOM_Device_Destroy(&d);
  TVLOG_ERROR("Failed to uninit device error in ZEBCOM_Motor_UnInitDev");
  return 0;
}

// Only a device that is switched off and unbound can go, and such a device lives in the new list.
// The uninit result is not checked, and the device is destroyed only after it leaves the new list.
int ZEBCOM_Motor_RemoveDev(void* motor, void* device) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  ZEBCOM_Device* d = zmo_Device(device);
  if (!m || !d) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_RemoveDev");
    return 0;
  }
  if (!zmo_InLists(m, d)) {
    TVLOG_ERROR("Device not found in lists error in ZEBCOM_Motor_RemoveDev");
    return 0;
  }
  if (d->OnOff || d->Telegram) {
    TVLOG_ERROR("Device active error in ZEBCOM_Motor_RemoveDev");
    return 0;
  }
  ZEBCOM_Device_UnInit(d);
  if (!zmo_ListRemove(m->NewDevList, d)) return 0;
  ZEBCOM_Device_Destroy(&d);
  return 1;
}

// Returns 1 when the value is already set. Switching off a bound device is only marked here, and
// IterateTelegramList detaches it on its next pass. An unbound device goes straight to status 3.
// Switching on sets status 2, but matching binds only devices with OnOff exactly 1.
int ZEBCOM_Motor_SetDevOnOff(void* motor, void* device, int on) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  ZEBCOM_Device* d = zmo_Device(device);
  if (!m || !d) {
    TVLOG_ERROR("Bad parameters error in ZEBCOM_Motor_SetDevOnOff");
    return 0;
  }
  if (!zmo_InLists(m, d)) return 0;
  if (on == d->OnOff) return 1;
  if (on == 0 && d->OnOff == 1) {
    if (d->Telegram) return ZEBCOM_Device_SetRemoveDev(d, 1);
    d->OnOff = 0;
    d->Status = 3;
    return 1;
  }
  d->OnOff = on;
  d->Status = 2;
  return 1;
}

int ZEBCOM_Motor_DevCheckInLists(void* motor, void* device) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  ZEBCOM_Device* d = zmo_Device(device);
  return m && d && zmo_InLists(m, d) ? 1 : 0;
}

// Returns null for a bad argument and for a device of another motor alike.
StringRes* ZEBCOM_Motor_GetDevName(void* motor, void* device) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  if (zmo_Args(motor, device, "ZEBCOM_Motor_GetDevName", &m, &d) != 1) return nullptr;
  return d->Name;
}

uint32_t ZEBCOM_Motor_GetDevTypeIdNr(void* motor, void* device) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  if (zmo_Args(motor, device, "ZEBCOM_Motor_GetDevTypeIdNr", &m, &d) != 1 || !d->Def) return 0;
  return d->Def->TypeIdNr;
}

// ---- identity -----------------------------------------------------------------------------------

int ZEBCOM_Motor_SetDevSerialNo(void* motor, void* device, uint32_t serial) {
  // Returns 2 when the serial is unchanged. A bound device gets SerialChanged so that the next
  // Update unbinds it and matching starts again. An unbound device just keeps the new serial for
  // the next search.
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  if (zmo_Args(motor, device, "ZEBCOM_Motor_SetDevSerialNo", &m, &d) != 1) return 0;
  if (d->Serial == serial) return 2;
  if (zmo_ListCheck(m->UsedDevList, d)) d->SerialChanged = 1;
  d->Serial = serial;
  return 1;
}

// Returns -1 for bad arguments and 0 for a foreign device. It widens to int64_t so that every
// uint32_t serial stays positive.
int64_t ZEBCOM_Motor_GetDevSerialNo(void* motor, void* device) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  int r = zmo_Args(motor, device, "ZEBCOM_Motor_GetDevSerialNo", &m, &d);
  if (r < 0) return -1;
  return r == 1 ? int64_t{d->Serial} : 0;
}

// Returns -1 or 0 from the argument check as they come, 2 when the value is unchanged, and 1 after
// a change. Bound devices are marked for rebinding, as in SetDevSerialNo.
int ZEBCOM_Motor_SetDevCSN(void* motor, void* device, int csn) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  int r = zmo_Args(motor, device, "ZEBCOM_Motor_SetDevCSN", &m, &d);
  if (r != 1) return r;
  // The CSN is kept as int16_t. Example: 70000 is stored as 4464.
  auto v = static_cast<int16_t>(csn);
  if (d->Csn == v) return 2;
  if (zmo_ListCheck(m->UsedDevList, d)) d->CsnChanged = 1;
  d->Csn = v;
  return 1;
}

// Returns 0 for both kinds of argument error, which is also a valid CSN.
int ZEBCOM_Motor_GetDevCSN(void* motor, void* device) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  return zmo_Args(motor, device, "ZEBCOM_Motor_GetDevCSN", &m, &d) == 1 ? d->Csn : 0;
}

int ZEBCOM_Motor_SetDevPermanentSerial(void* motor, void* device, int flag) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  // Only flags 0 and 1 are accepted. Anything else returns 0 and leaves the flag as it was.
  if (zmo_Args(motor, device, "ZEBCOM_Motor_GetDevPermanentType", &m, &d) != 1 || (flag != 0 && flag != 1)) return 0;
  d->PermanentSerial = static_cast<int16_t>(flag);
  return 1;
}

// Returns -1 for bad arguments, 0 for a foreign device, and otherwise the flag. The other
// permanence getters use the same convention.
int ZEBCOM_Motor_GetDevPermanentSerial(void* motor, void* device) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  int r = zmo_Args(motor, device, "ZEBCOM_Motor_GetDevPermanentSerial", &m, &d);
  return r == 1 ? d->PermanentSerial : r < 0 ? -1 : 0;
}

// Unlike the serial and type setters, this one stores any flag, truncated to int16_t. Matching
// compares it with 0 and 1 only, so another value fails both.
int ZEBCOM_Motor_SetDevPermanentCSN(void* motor, void* device, int flag) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  int r = zmo_Args(motor, device, "ZEBCOM_Motor_SetDevPermanentCSN", &m, &d);
  if (r != 1) return r;
  d->PermanentCsn = static_cast<int16_t>(flag);
  return 1;
}

int ZEBCOM_Motor_GetDevPermanentCSN(void* motor, void* device) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  int r = zmo_Args(motor, device, "ZEBCOM_Motor_GetDevPermanentCSN", &m, &d);
  return r == 1 ? d->PermanentCsn : r < 0 ? -1 : 0;
}

int ZEBCOM_Motor_SetDevPermanentType(void* motor, void* device, int flag) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  if (zmo_Args(motor, device, "ZEBCOM_Motor_SetDevPermanentType", &m, &d) != 1 || (flag != 0 && flag != 1)) return 0;
  d->PermanentType = static_cast<int16_t>(flag);
  return 1;
}

int ZEBCOM_Motor_GetDevPermanentType(void* motor, void* device) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  int r = zmo_Args(motor, device, "ZEBCOM_Motor_GetDevPermanentType", &m, &d);
  return r == 1 ? d->PermanentType : r < 0 ? -1 : 0;
}

// Returns the motor's own list. Its records are freed by the next Update, Stop or
// SetUnknownIdentityList, so callers must not keep them past those calls.
LIST* ZEBCOM_Motor_GetUnknownIdentityList(void* motor) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_GetUnknownIdentityList");
    return nullptr;
  }
  return m->IdentityList;
}

// Returns -2 for a bad motor. The count is the one stored by the last Update, so it does not
// follow SetUnknownIdentityList.
int ZEBCOM_Motor_GetUnknownIdentityListSize(void* motor) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_GetUnknownIdentityListSize");
    return -2;
  }
  return m->UnknownIdentityCount;
}

// Replaces the records with one for each bound device that has no permanence flag set. Numbering
// restarts at 1 here, while the walk uses the global counter. It returns the new list length, or
// -1 for a bad motor.
int ZEBCOM_Motor_SetUnknownIdentityList(void* motor) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_GetMasterIdentityList");
    return -1;
  }
  zmo_ClearIdentityList(m);
  int n = LIST_Length(m->UsedDevList), number = 0;
  LIST_First(m->UsedDevList);
  for (int i = 0; i < n; i++, LIST_Next(m->UsedDevList)) {
    auto* d = static_cast<ZEBCOM_Device*>(LIST_CItem(m->UsedDevList));
    if (d->PermanentSerial || d->PermanentCsn || d->PermanentType) continue;
    auto* r = static_cast<ZEBCOM_IdentityRecord*>(calloc(1, sizeof(ZEBCOM_IdentityRecord)));
    if (!r) continue;
    r->Number = ++number;
    r->Serial = d->Serial;
    r->Csn = d->Csn;
    r->TypeId = d->TypeId;
    r->Used = d->OnOff;
    if (!LIST_Append(m->IdentityList, r)) free(r);
  }
  return LIST_Length(m->IdentityList);
}

// ---- values and status --------------------------------------------------------------------------

namespace {

// The device's value table, or null (without a message) when it has no definition or values.
DevDefValueTable* zmo_Table(ZEBCOM_Device* d) {
  if (!d->Def || !d->Values || !d->Def->ValueTable) return nullptr;
  return d->Def->ValueTable;
}

// kind 0 counts parameters, 1 counts public values, and any other value counts private ones. It
// returns -1 for bad arguments or for a device without a definition or value table, and 0 for a
// foreign device.
int zmo_Count(void* motor, void* device, const char* op, int kind) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  int r = zmo_Args(motor, device, op, &m, &d);
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (!d->Def || !d->Def->ValueTable) return -1;
  DevDefValueTable* t = d->Def->ValueTable;
  return kind == 0 ? t->ParameterCount : kind == 1 ? t->PublicCount : t->PrivateCount;
}

// The definition's Values array holds the parameters first and the public values after them.
// Example: with ParameterCount 3, public value 1 is Values[4]. A negative or out-of-range index
// gives null.
PublicValuesDef* zmo_ValueDef(void* motor, void* device, int i, bool param, const char* op) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  if (zmo_Args(motor, device, op, &m, &d) != 1) return nullptr;
  DevDefValueTable* t = zmo_Table(d);
  if (!t || !t->Values || i < 0) return nullptr;
  if (param) return i < t->ParameterCount ? t->Values[i] : nullptr;
  return i < t->PublicCount ? t->Values[t->ParameterCount + i] : nullptr;
}

// The device keeps parameters and public values in two separate arrays, each indexed from 0,
// unlike the shared Values array of the definition. The table check also needs the device's Values
// pointer to be set.
double* zmo_Slot(void* motor, void* device, int i, bool param, const char* op) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  if (zmo_Args(motor, device, op, &m, &d) != 1) return nullptr;
  DevDefValueTable* t = zmo_Table(d);
  if (!t || i < 0) return nullptr;
  if (param) return i < t->ParameterCount ? &d->Parameters[i] : nullptr;
  return i < t->PublicCount ? &d->Publics[i] : nullptr;
}

// The definition and the value slot are resolved separately, so bad arguments are logged twice.
// The result is whatever the installed callback returns for the slot's current value.
int zmo_ValString(void* motor, void* device, int i, char* buffer, int size, bool param, const char* op) {
  PublicValuesDef* v = zmo_ValueDef(motor, device, i, param, op);
  double* slot = zmo_Slot(motor, device, i, param, op);
  if (!v || !v->Format || !slot || !zmoFormat || !buffer) return 0;
  return zmoFormat(v->Format, buffer, size, *slot);
}

}  // namespace

// The three count getters differ only in the kind passed to zmo_Count.
int ZEBCOM_Motor_GetDevParamCount(void* motor, void* device) {
  return zmo_Count(motor, device, "ZEBCOM_Motor_GetDevParamCount", 0);
}
int ZEBCOM_Motor_GetDevPublicCount(void* motor, void* device) {
  return zmo_Count(motor, device, "ZEBCOM_Motor_GetDevPublicCount", 1);
}
int ZEBCOM_Motor_GetDevPrivateCount(void* motor, void* device) {
  return zmo_Count(motor, device, "ZEBCOM_Motor_GetDevPrivateCount", 2);
}

// The name and format getters give null for a bad index, for a missing table, or for a device of
// another motor.
StringRes* ZEBCOM_Motor_GetDevParamValName(void* motor, void* device, int i) {
  PublicValuesDef* v = zmo_ValueDef(motor, device, i, true, "ZEBCOM_Motor_GetDevParamValName");
  return v ? v->Name : nullptr;
}
StringRes* ZEBCOM_Motor_GetDevPublicValName(void* motor, void* device, int i) {
  PublicValuesDef* v = zmo_ValueDef(motor, device, i, false, "ZEBCOM_Motor_GetDevPublicValName");
  return v ? v->Name : nullptr;
}
ShowResDefFormat* ZEBCOM_Motor_GetDevParamShowRes(void* motor, void* device, int i) {
  PublicValuesDef* v = zmo_ValueDef(motor, device, i, true, "ZEBCOM_Motor_GetDevParamShowRes");
  return v ? v->Format : nullptr;
}
ShowResDefFormat* ZEBCOM_Motor_GetDevPublicShowRes(void* motor, void* device, int i) {
  PublicValuesDef* v = zmo_ValueDef(motor, device, i, false, "ZEBCOM_Motor_GetDevPublicShowRes");
  return v ? v->Format : nullptr;
}
int ZEBCOM_Motor_GetDevParamValString(void* motor, void* device, int i, char* buffer, int size) {
  return zmo_ValString(motor, device, i, buffer, size, true, "ZEBCOM_Motor_GetDevParamValString");
}
int ZEBCOM_Motor_GetDevPublicValString(void* motor, void* device, int i, char* buffer, int size) {
  return zmo_ValString(motor, device, i, buffer, size, false, "ZEBCOM_Motor_GetDevPublicValString");
}

// Writes the device's parameter slot directly. Frames are interpreted in IterateTelegramList,
// which is where any use of the value happens.
int ZEBCOM_Motor_SetDevParamVal(void* motor, void* device, int i, double value) {
  double* slot = zmo_Slot(motor, device, i, true, "ZEBCOM_Motor_SetDevParamVal");
  if (!slot) return 0;
  *slot = value;
  return 1;
}

int ZEBCOM_Motor_GetDevParamVal(void* motor, void* device, int i, double* value) {
  // A null output pointer is refused before the motor and device are checked.
  if (!value) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_GetDevParamVal");
    return 0;
  }
  double* slot = zmo_Slot(motor, device, i, true, "ZEBCOM_Motor_GetDevParamVal");
  if (!slot) return 0;
  *value = *slot;
  return 1;
}

int ZEBCOM_Motor_GetDevPublicVal(void* motor, void* device, int i, double* value) {
  if (!value) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_GetDevPublicVal");
    return 0;
  }
  double* slot = zmo_Slot(motor, device, i, false, "ZEBCOM_Motor_GetDevPublicVal");
  if (!slot) return 0;
  *value = *slot;
  return 1;
}

// Returns -1 for bad arguments, 0 for a foreign device, and otherwise the device's ReceiveOk
// value.
int ZEBCOM_Motor_GetDevReceiveOk(void* motor, void* device) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  int r = zmo_Args(motor, device, "ZEBCOM_Motor_GetDevReceiveOk", &m, &d);
  return r == 1 ? d->ReceiveOk : r < 0 ? -1 : 0;
}

// Maps one code to one device field or statistic, returning -1 for an unknown code as well as for
// bad arguments. The codes are not those of GetMasterStatus: for example, transmitted frames are
// code 13 here but 15 for the master. Code 26 tells whether the device is bound to a module.
int ZEBCOM_Motor_GetDevStatus(void* motor, void* device, int code) {
  ZEBCOM_Motor* m;
  ZEBCOM_Device* d;
  int r = zmo_Args(motor, device, "ZEBCOM_Motor_GetDevStatus", &m, &d);
  if (r < 0) return -1;
  if (r == 0) return 0;
  const ZEBCOM_Statistics& s = d->Stats;
  switch (code) {
    case 0: return d->TypeId;
    case 1: return static_cast<int>(d->Serial);
    case 2: return d->Csn;
    case 3: return d->Reserved1;
    case 4: return d->Reserved2;
    case 5: return d->Defined;
    case 6: return d->OnOff;
    case 7: return d->Uncounted7;
    case 8: return d->Status2;
    case 9: return d->PermanentType;
    case 10: return d->PermanentSerial;
    case 11: return d->PermanentCsn;
    case 12: return d->Reserved3;
    case 13: return static_cast<int>(s.Transmitted);
    case 14: return d->Uncounted14;
    case 15: return static_cast<int>(s.Received);
    case 16: return static_cast<int>(s.NotReceived);
    case 17: return s.Timestamp;
    case 18: return static_cast<int>(s.BadCRC);
    case 19: return static_cast<int>(s.BadFormat);
    case 20: return static_cast<int>(s.BadSegment);
    case 21: return static_cast<int>(s.BadSegmentTime);
    case 22: return d->Status;
    case 23: return static_cast<int>(s.Errors);
    case 24: return static_cast<int>(s.UndefinedErrors);
    case 25: return d->ReceiveOk;
    case 26: return d->Telegram ? 1 : 0;
    case 27: return s.Error;
    case 28: return s.Step;
    default: return -1;
  }
}

// The third argument is not used. Codes 1, 2 and 6 give live list lengths, and the other codes
// give the snapshot taken by the last Update or post-Stop cleanup. It returns -1 for a bad motor
// and for code 19, and -2 for any code not listed, 8 to 14 included.
int ZEBCOM_Motor_GetMasterStatus(void* motor, int code, int) {
  ZEBCOM_Motor* m = zmo_Motor(motor);
  if (!m) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Motor_GetMasterStatus");
    return -1;
  }
  switch (code) {
    case 1: return LIST_Length(m->UsedDevList);
    case 2: return LIST_Length(m->NewDevList);
    case 3: return m->UsedTelegrams;
    case 4: return m->NewTelegrams;
    case 5: return m->FreeTelegrams;
    case 6: return LIST_Length(m->DefList);
    case 7: return m->FreeBuffers;
    case 15: return m->Transmitted;
    case 16: return m->Received;
    case 17: return m->NotReceived;
    case 18: return m->Timestamp;
    case 19: return -1;
    case 20: return m->BadSegment;
    case 21: return m->BadSegmentTime;
    case 22: return m->BadCRC;
    case 23: return m->BadFormat;
    case 24: return m->Errors;
    case 25: return m->UndefinedErrors;
    default: return -2;
  }
}
