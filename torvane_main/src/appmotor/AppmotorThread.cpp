// The application motor's thread: its start-up, the pre-measure loop, error mode and the
// one-second cycle.
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "Application.h"
#include "Appmotor.h"
#include "AppmotorState.h"
#include "AppmotorSubsystems.h"
#include "Channel.h"
#include "Connection.h"
#include "Contract.h"
#include "Curve.h"
#include "Event.h"
#include "EventGroup.h"
#include "ExtDevMail.h"
#include "FileRes.h"
#include "FileUtils.h"
#include "IOChannel.h"
#include "Log.h"
#include "LogView.h"
#include "OpMenuPace.h"
#include "OpMenuRes.h"
#include "ResourceType.h"
#include "ResourcesPending.h"
#include "SpinWait.h"
#include "VandoBaseMeasure.h"
#include "TimeUtil.h"
#include "WatchDog.h"

namespace {
// One start stamp for all probes: each probe's start overwrites it, so a probe measures from the
// most recent start.
timespec appmotorProbeStamp{};

// Seconds to poll for the board measurement to start, one sleep(1) per poll.
constexpr int appmotorMeasureWaitSeconds = 20;
// Seconds to poll for the expansion bus motor to become active before the first cycle is started
// anyway.
constexpr int appmotorZebcomStartSeconds = 10;
// The pre-measure loop keeps running while cycles is at most this, so it needs 11 cycle events
// (unless 21 ticks pass first).
constexpr int appmotorPreMeasureMinCycles = 10;

// Times the block it lives in; a block of more than a second is logged with its line.
struct AppmotorProbe {
  // The line passed to ExecutionTime on both start and end, so a slow block is reported by where
  // it began.
  int line;
  // Start of the timing; the matching end runs in the destructor at scope exit, including early
  // exits from the block.
  explicit AppmotorProbe(int l) : line(l) { ExecutionTime(1, l); }
  ~AppmotorProbe() { ExecutionTime(0, line); }
  // Not copyable, so each start is paired with exactly one end.
  AppmotorProbe(const AppmotorProbe&) = delete;
  AppmotorProbe& operator=(const AppmotorProbe&) = delete;
};

// After a request, how long the motor looks for the next event before it goes to sleep.
constexpr int64_t appmotorSpinNs = 200000;

// The next event of the group; a failing wait must not make the thread spin. Right after a
// request the motor looks for the next event a little while before sleeping (SpinWait.h): a
// client's next request or the slave's next access then finds it awake.
int appmotorWait() {
  // Only the next wait after a request spins: the flag is cleared first so later waits block at
  // once.
  if (Appmotor_State.requestServed) {
    Appmotor_State.requestServed = false;
    // Spins for up to 200 µs (200000 ns) until the group has a pending event; the blocking wait
    // below then returns that event at once instead of putting the thread to sleep.
    SpinWait_Until([] { return EventGroup_PendingTotal(AppmotorEventGroup) > 0; }, appmotorSpinNs);
  }
  // A negative result is a failed wait: sleeping 100 ms keeps a persistently failing wait to about
  // ten tries a second, and callers ignore negative values through their `e >= 0` checks.
  int e = EventGroup_Wait(AppmotorEventGroup);
  if (e < 0) usleep(100000);
  return e;
}

// Set only by StopMotor; every loop in this file checks it so a stop request ends the thread at
// its next event.
bool appmotorStopping() { return Appmotor_State.stopFlag != 0; }

// The expansion-bus and watchdog trace values that the bus diagnostics print.
struct AppmotorBusTrace {
  // Master trace values are named m1–m5 but are filled from the trace array in the order t[0],
  // t[4], t[1], t[2], t[3]; sinceBusMs is time since the last successful bus cycle start.
  int motorStep, m1, m5, m2, m3, m4, uart, wd;
  long long sinceBusMs;
};
AppmotorBusTrace appmotorBusTrace(const AppmotorLoop* loop) {
  AppmotorSubsystems& sub = Appmotor_Sub;
  // The trace may be null; a local array of five zeros then stands in, covering the indices 0–4
  // read below.
  const int* t = sub.ZEBCOM_Master_GetTrace();
  static const int none[5] = {};
  if (!t) t = none;
  // lastBusStart is updated only when a cycle start succeeds, so after repeated failed starts
  // sinceBusMs keeps growing.
  return {sub.ZEBCOM_Motor_GetStartCycleStep(), t[0], t[4], t[1], t[2], t[3], sub.UART_GetTraceStep(),
          WatchDog_TraceStep.load(), static_cast<long long>(Appmotor_MsSince(loop->lastBusStart))};
}

// Used when a tick arrives while the pass is still waiting on something else in the same second:
// the tick is not taken, only logged with the bus state.
void appmotorLogMissedTick(const AppmotorLoop* loop) {
  AppmotorBusTrace b = appmotorBusTrace(loop);
  TVLOG_INFO("Missed a TickEvent. Motor: %d. Master: %d, %d, %d, %d, %d. Uart: %d. WD: %d. LZeB: %lld ms", b.motorStep,
             b.m1, b.m5, b.m2, b.m3, b.m4, b.uart, b.wd, b.sinceBusMs);
}

// Only calls into the event module when the state actually changes, so repeated reports of the
// same condition make no set or clear calls.
void appmotorSetEventActive(int handle, bool active) {
  AppmotorSubsystems& sub = Appmotor_Sub;
  bool isActive = sub.Event_IsActive(handle) != 0;
  if (active && !isActive) sub.Event_SetActive(handle);
  if (!active && isActive) sub.Event_SetInactive(handle);
}

// The four field-bus motors in their fixed order.
void appmotorUpdateFieldBuses(int force, int phase) {
  AppmotorState& s = Appmotor_State;
  AppmotorSubsystems& sub = Appmotor_Sub;
  sub.GFBI_Motor_Update(s.gfbiMainMotor, force, phase);
  sub.GFBI_Motor_Update(s.gfbiSubMotor, force, phase);
  sub.GFBI_Motor_Update(s.gfbiZebMotor, force, phase);
  sub.GFBI_Motor_Update(s.gfbiTcpMotor, force, phase);
}

// Takes one tick: stamps the tick time, measures the interval since the previous tick, updates the
// running statistics and starts the second's measurement.
void appmotorTakeTick(AppmotorLoop* loop) {
  AppmotorSubsystems& sub = Appmotor_Sub;
  Appmotor_UpdateTickTime();
  timespec now;
  Appmotor_MonoClock(&now);
  // Nanoseconds since the previous tick; for the first tick this is since Appmotor_StartLoop.
  int64_t interval = TimeUtil_TimespecDiffNs(&now, &loop->tickPrev);
  loop->tickPrev = now;
  loop->tickNow = now;
  loop->lastIntervalNs = interval;
  // The first interval, measured from loop start rather than a tick, is left out of max, min and
  // sum; it is still reported as the last interval.
  if (loop->ticks != 0) {
    if (interval > loop->maxIntervalNs) loop->maxIntervalNs = interval;
    if (interval < loop->minIntervalNs) loop->minIntervalNs = interval;
    loop->sumIntervalNs += interval;
  }
  loop->ticks++;
  // Over 2e9 ns, i.e. two seconds, is warned about; the value is printed in ms, e.g. 2500000000 ns
  // as 2500 ms.
  if (interval > 2000000000LL) TVLOG_WARN("Last tick time larger than 2 seconds: %lfms", interval / 1e6);
  // leftMs is the remainder the previous pass left of its second.
  sub.SystemStat_Update(interval, loop->ticks, loop->sumIntervalNs, loop->minIntervalNs, loop->maxIntervalNs,
                        loop->leftMs);
  sub.User_SetSessionClock(loop->ticks);
  // Starts this second's measurement; clearing inputsArrived makes the per-second work wait for
  // this second's inputs event, though the bus-idle wait later in the same pass may already set it
  // again.
  sub.Measure_RequestMeasure(0);
  loop->inputsArrived = 0;
  TVLOG_DEBUG("Tick %llu", static_cast<unsigned long long>(loop->ticks));
}

// Budget of a write-back: a share of what is left of the second (zero or less after an overrun).
int appmotorBudget(const AppmotorLoop* loop, int divisor) {
  // Example: 350 ms after the tick with divisor 4 gives (1000 − 350) / 4 = 162 ms; at 1200 ms
  // after an overrun it gives −200 / 4 = −50.
  return static_cast<int>((1000 - Appmotor_MsSince(loop->tickNow)) / divisor);
}

// The write-backs the types name in their descriptors, in their order, each with the row of the
// call table it goes through. Fast-changing values go back to the database each in a second of
// its own, within a share of what is left of the second.
struct AppmotorWriteBack {
  // Points into the type descriptor, which must outlive the static list below.
  const ResourceWriteBack* hook;
  // The call-table row the hook runs through, or null when its function has no row.
  int (*AppmotorSubsystems::*seam)(int);
};
const std::vector<AppmotorWriteBack>& appmotorWriteBacks() {
  // Built once on first use; later calls return the same list, so descriptors are read only then.
  static const std::vector<AppmotorWriteBack> list = [] {
    std::vector<AppmotorWriteBack> l;
    for (int i = 0; i < ResourceType_TimedCount(); i++) {
      const ResourceWriteBack& w = ResourceType_Timed(i)->WriteBack;
      // Hooks with no Run, or a Period or Share of zero or less, are skipped; Period is later a
      // modulus and Share a divisor, so neither may be zero.
      if (w.Run && w.Period > 0 && w.Share > 0) l.push_back({&w, Appmotor_SeamOf(w.Run)});
    }
    // Stable sort by Order: hooks with equal Order keep descriptor order, i.e. the order of
    // ResourceType_Timed indices.
    std::stable_sort(l.begin(), l.end(), [](const AppmotorWriteBack& a, const AppmotorWriteBack& b) {
      return a.hook->Order < b.hook->Order;
    });
    return l;
  }();
  return list;
}

// The per-second work the types name in their descriptors, step by step in its order, each
// piece with the row of the call table it goes through.
struct AppmotorSecondWork {
  const ResourceSecondWork* hook;
  void (*AppmotorSubsystems::*seam)();
};
// Number of steps from 0 through Upkeep; the plan has one list per step value.
constexpr int appmotorSecondSteps = static_cast<int>(ResourceSecondStep::Upkeep) + 1;
const std::vector<AppmotorSecondWork>& appmotorSecondWork(ResourceSecondStep step) {
  static const auto plan = [] {
    std::array<std::vector<AppmotorSecondWork>, appmotorSecondSteps> p;
    for (int i = 0; i < ResourceType_TimedCount(); i++)
      for (const ResourceSecondWork* w = ResourceType_Timed(i)->PerSecond; w && w->Run; w++) {
        int k = static_cast<int>(w->Step);
        // Step value 0 and values past Upkeep are dropped, so a hook marked with step 0 never
        // runs.
        if (k > 0 && k < appmotorSecondSteps) p[k].push_back({w, Appmotor_SeamOf(w->Run)});
      }
    // Each step's list is sorted by Order independently, keeping descriptor order among equal
    // Orders.
    for (auto& v : p)
      std::stable_sort(v.begin(), v.end(), [](const AppmotorSecondWork& a, const AppmotorSecondWork& b) {
        return a.hook->Order < b.hook->Order;
      });
    return p;
  }();
  // Built once on first use; the step's list, in run order.
  return plan[static_cast<int>(step)];
}

void appmotorRunStep(ResourceSecondStep step) {
  // Each hook is called through its row when it has one, so a replaced row also replaces the
  // descriptor's own function.
  for (const AppmotorSecondWork& w : appmotorSecondWork(step)) Appmotor_Through(w.seam, w.hook->Run)();
}

// One second's work, in a fixed order: overrides and sources, wait for inputs, inputs, compute and
// alarms, outputs, register update, IO status, bus status and next bus cycle, snapshot, log views,
// due write-backs, mails, then sessions and upkeep. Each block is timed by a probe.
void appmotorPerSecondWork(AppmotorLoop* loop) {
  AppmotorState& s = Appmotor_State;
  AppmotorSubsystems& sub = Appmotor_Sub;
  const AppmotorEventIds& ev = AppmotorEvents;
  // The atomic is read once so the whole second works on the same motor pointer.
  void* zebcom = s.zebcomMainMotor;
  {
    AppmotorProbe probe(__LINE__);
    appmotorRunStep(ResourceSecondStep::Overrides);
    // The system's manual-override count is the sum of both kinds, read after the Overrides step
    // has updated them.
    sub.System_SetActiveMO(sub.IOChannel_GetActiveMOCount() + sub.Channel_GetActiveManualOverrideCount());
    // Cleared here; the next pass sets it again when a bus ready or error event arrives, which
    // tells that pass a cycle has ended.
    loop->busDone = 0;
    sub.ZEBCOM_Motor_Update(zebcom);
    appmotorRunStep(ResourceSecondStep::Sources);
  }
  {
    AppmotorProbe probe(__LINE__);
    // Waits for this second's inputs event; a tick arriving meanwhile is logged as missed, other
    // events are handled. If the bus-idle wait already saw the inputs event, this loop does not
    // wait.
    while (!loop->inputsArrived && !appmotorStopping()) {
      int e = appmotorWait();
      if (e == ev.TickEvent)
        appmotorLogMissedTick(loop);
      else if (e == ev.MeasureInputsEvent)
        loop->inputsArrived = 1;
      else if (e >= 0)
        Appmotor_HandleEvent(e);
    }
    // A stop request can also end the wait; then the error is logged as well.
    if (loop->inputsArrived)
      sub.VandoBaseMeasure_OnInputsDone();
    else
      TVLOG_ERROR("VandoBaseMeasure_StartInputs did not signal this second.");
    // Field buses and the TCP motors get phase 1 now that inputs are in, before the types' Inputs
    // step.
    appmotorUpdateFieldBuses(1, 1);
    Appmotor_UpdateGfbiMotors(1);
    appmotorRunStep(ResourceSecondStep::Inputs);
  }
  {
    AppmotorProbe probe(__LINE__);
    appmotorRunStep(ResourceSecondStep::Compute);
    // Alarms are scanned on channel values with the second argument 0; error mode passes 1.
    sub.Alarm_Scan(Channel_GetValue, 0);
    Appmotor_UpdateLeds();
    appmotorRunStep(ResourceSecondStep::Outputs);
  }
  {
    AppmotorProbe probe(__LINE__);
    // Requested after the types' Outputs step has run.
    sub.Measure_RequestOutputs();
  }
  {
    AppmotorProbe probe(__LINE__);
    sub.ModbusRegDef_Update();
    // Phase 2 follows the register update.
    appmotorUpdateFieldBuses(1, 2);
    Appmotor_UpdateGfbiMotors(2);
  }
  {
    AppmotorProbe probe(__LINE__);
    // LED 3 shows the IO units' status, the same LED and value the pre-measure loop sets.
    sub.Measure_SetLed(3, sub.IOUnit_UpdateStatusAll());
  }
  {
    AppmotorProbe probe(__LINE__);
    appmotorRunStep(ResourceSecondStep::BusStatus);
    // A result of 1 means the cycle started; only then is lastBusStart stamped, otherwise the bus
    // trace is logged.
    if (sub.ZEBCOM_Motor_StartCycle(zebcom, 1) == 1) {
      Appmotor_MonoClock(&loop->lastBusStart);
    } else {
      AppmotorBusTrace b = appmotorBusTrace(loop);
      TVLOG_INFO("ZeBcom-error. Motor: %d. Master: %d, %d, %d, %d, %d. Uart: %d. WD: %d. LZeB: %lld ms", b.motorStep,
                 b.m1, b.m5, b.m2, b.m3, b.m4, b.uart, b.wd, b.sinceBusMs);
    }
  }
  {
    AppmotorProbe probe(__LINE__);
    appmotorRunStep(ResourceSecondStep::Snapshot);
  }
  {
    AppmotorProbe probe(__LINE__);
    appmotorRunStep(ResourceSecondStep::LogViews);
  }
  for (const AppmotorWriteBack& w : appmotorWriteBacks()) {
    // Runs when (ticks + Offset) is a multiple of Period. Example: Period 60, Offset 15 runs at
    // ticks 45, 105, 165, so hooks with different offsets fall in different seconds.
    if ((loop->ticks + static_cast<uint64_t>(w.hook->Offset)) % static_cast<uint64_t>(w.hook->Period) != 0) continue;
    // The probe times only write-backs that actually run this second.
    AppmotorProbe probe(__LINE__);
    // The budget is the share of the second still left, which is zero or negative after an
    // overrun.
    Appmotor_Through(w.seam, w.hook->Run)(appmotorBudget(loop, w.hook->Share));
  }
  // The Mails step is not inside a probe, so its time is not checked against the one-second limit.
  appmotorRunStep(ResourceSecondStep::Mails);
  {
    AppmotorProbe probe(__LINE__);
    sub.PortaUpdateThread_SyncRegs();
    sub.BkgLoop_SyncFromSystem();
    // The event follows the sensor-directory check every second, set while it reports missing and
    // cleared when it no longer does.
    appmotorSetEventActive(s.sensorDirMissingEvent, sub.SensorTypeDef_IsDirMissing() != 0);
    appmotorRunStep(ResourceSecondStep::Sessions);
    // Unread notes are recomputed only in seconds where the changed flag is reported.
    if (sub.System_TakeNotesChangedFlag()) sub.User_UpdateUnreadNotes();
    appmotorRunStep(ResourceSecondStep::Upkeep);
  }
}

// Board or I2C errors mark the hardware error event and ask the watchdog for a reboot; link
// trouble alone only marks the event. Nothing here clears the event; the thread's start clears it.
void appmotorHardwareCheck() {
  AppmotorState& s = Appmotor_State;
  AppmotorSubsystems& sub = Appmotor_Sub;
  if (sub.I2C_GetErrorConditions() > 0 || sub.VandoBaseMeasure_GetHwErrors() > 0) {
    TVLOG_ERROR("I2C, SPI or UART error, using watchdog to restart.");
    appmotorSetEventActive(s.hwErrorEvent, true);
    sub.WatchDog_RequestReboot();
  } else if (sub.Measure_TakeLinkTrouble()) {
    TVLOG_ERROR("UART error, but not enough to restart.");
    appmotorSetEventActive(s.hwErrorEvent, true);
  }
}

// One field-bus motor from the COMMOTOR record of its type: its port (when it has one) and priority.
void* appmotorSetUpFieldBus(int type, UART* port, int priority, bool& portOk, bool& prioOk) {
  AppmotorSubsystems& sub = Appmotor_Sub;
  int index = sub.ComMotor_FindByType(type);
  void* motor = sub.ComMotor_GetMotor(index);
  portOk = !port || sub.GFBI_Motor_SetComUnit(motor, port) != 0;
  prioOk = sub.GFBI_Motor_SetPriority(motor, priority) != 0;
  if (port && portOk && prioOk && index >= 0) sub.ComMotor_SetInitialized(index);
  return motor;
}

void appmotorSetUpBusMotors() {
  AppmotorState& s = Appmotor_State;
  AppmotorSubsystems& sub = Appmotor_Sub;
  bool portOk, prioOk;
  // Each field-bus motor reports port and priority failures separately through the two flags.
  s.gfbiMainMotor = appmotorSetUpFieldBus(1, s.uartFieldBus1, 28, portOk, prioOk);
  if (!portOk) TVLOG_ERROR("Failed to set com-object1 error in Appmotor(void*)");
  if (!prioOk) TVLOG_ERROR("Failed to set priority for GFBI_MainMotor error in Appmotor(void*)");
  s.gfbiSubMotor = appmotorSetUpFieldBus(2, s.uartFieldBus2, 27, portOk, prioOk);
  if (!portOk) TVLOG_ERROR("Failed to set com-object2 error in Appmotor(void*)");
  if (!prioOk) TVLOG_ERROR("Failed to set priority for GFBI_SubMotor error in Appmotor(void*)");
  s.gfbiZebMotor = appmotorSetUpFieldBus(10, s.uartZebFieldBus, 27, portOk, prioOk);
  if (!portOk) TVLOG_ERROR("Failed to set com-object3 error in Appmotor(void*)");
  if (!prioOk) TVLOG_ERROR("Failed to set priority for GFBI_ZeB_Motor error in Appmotor(void*)");
  // No port for this motor, so only the priority result is checked, and it is never marked
  // initialized by appmotorSetUpFieldBus.
  s.gfbiTcpMotor = appmotorSetUpFieldBus(3, nullptr, 26, portOk, prioOk);
  if (!prioOk) TVLOG_ERROR("Failed to set priority for GFBI_TcpMotor error in Appmotor(void*)");

  int index = sub.ComMotor_FindByType(6);
  void* zebcom = sub.ComMotor_GetMotor(index);
  s.zebcomMainMotor = zebcom;
  // Every failure below is logged and the remaining steps still run; the expansion bus motor is
  // marked initialized only if all of them succeeded.
  bool ok = true;
  if (!zebcom) {
    TVLOG_ERROR("Bad ZEBCOM_MainMotor error in Appmotor(void*)");
    ok = false;
  }
  if (sub.ZEBCOM_Motor_SetComUnit(zebcom, s.uartZebcom) == 0) {
    TVLOG_ERROR("Failed to set com-object error in Appmotor(void*)");
    ok = false;
  }
  // The motor is given the addresses of the thread's ready and error event ids; those are the
  // events the main loop treats as the end of a bus cycle.
  if (sub.ZEBCOM_Motor_SetComEvent(zebcom, &AppmotorEvents.ZebcomReadyEvent, &AppmotorEvents.ZebcomErrorEvent) == 0) {
    TVLOG_ERROR("Failed to set event-object error in Appmotor(void*)");
    ok = false;
  }
  if (sub.ZEBCOM_Motor_SetPriority(zebcom, 30) == 0) {
    TVLOG_ERROR("Failed to set priority error in Appmotor(void*)");
    ok = false;
  }
  if (ok) sub.ComMotor_SetInitialized(index);
}

// Runs the bus motors, the board measurement and the expansion bus for up to 21 ticks so that
// every input has real values before the applications see them.
void appmotorPreMeasureLoop() {
  AppmotorState& s = Appmotor_State;
  AppmotorSubsystems& sub = Appmotor_Sub;
  const AppmotorEventIds& ev = AppmotorEvents;
  int ticks = 0, cycles = 0, inputs = 0, ioStatus = 2;
  TVLOG_INFO("Starting Pre measure loop");
  // Ends after 21 ticks (ticks > 20), or once more than 10 cycle events arrived and the IO status
  // is 1 or less, or on stop. ioStatus starts at 2, so at least one tick must report a status
  // before an early exit. Example: 11 cycles by tick 6 with status 1 ends the loop after tick 6.
  while (ticks <= 20 && (cycles <= appmotorPreMeasureMinCycles || ioStatus > 1) && !appmotorStopping()) {
    int e = appmotorWait();
    // Runs for every event, including failed waits.
    sub.Connection_TransferToIOChannels();
    if (e == ev.TickEvent) {
      Appmotor_UpdateTickTime();
      sub.ModbusRegDef_Update();
      appmotorUpdateFieldBuses(1, 0);
      Appmotor_UpdateGfbiMotors(0);
      ioStatus = sub.IOUnit_UpdateStatusAll();
      sub.Measure_SetLed(3, ioStatus);
      // The pre-measure loop requests with 1, the main loop's tick with 0.
      sub.Measure_RequestMeasure(1);
      ticks++;
    } else if (e == ev.MeasureCycleEvent) {
      cycles++;
    } else if (e == ev.MeasureInputsEvent) {
      sub.VandoBaseMeasure_OnInputsDone();
      inputs++;
    } else if (e == ev.ZebcomReadyEvent || e == ev.ZebcomErrorEvent) {
      if (e == ev.ZebcomErrorEvent) TVLOG_ERROR("ZeB-com error event caught in pre measure loop");
      sub.ZEBCOM_Motor_Update(s.zebcomMainMotor);
      sub.ZEBCOM_Motor_StartCycle(s.zebcomMainMotor, 0);
    } else if (e >= 0) {
      Appmotor_HandleEvent(e);
    }
    sub.Connection_UpdateIOChannelSources();
    sub.Connection_TransferToChannels();
    // The second inputs event moves start-up to state 1; the assignment repeats only while exactly
    // two have arrived.
    if (inputs == 2) s.startupState = 1;
  }
  // Warns when fewer than 10 cycle events arrived, even if the loop ended on its tick limit.
  if (cycles < appmotorPreMeasureMinCycles)
    TVLOG_ERROR("Expected to measure at least %i points, only got %i point(s) after %i ticks.",
                appmotorPreMeasureMinCycles, cycles, ticks);
  else
    TVLOG_INFO("Pre measure loop done after %i ticks. Got %d measures", ticks, cycles);
}

// Posted on every path out of the thread after the watchdog registration succeeded; the same
// semaphore was handed to the watchdog at registration.
void appmotorPostStopped() {
  if (sem_post(&Appmotor_State.stoppedSemaphore) != 0)
    TVLOG_ERROR("Failed to post semaphore! Error: %s.", strerror(errno));
}
}  // namespace

// The cycle measures intervals and budgets on the monotonic clock and stamps its ticks with the
// wall clock, both read through the time utilities.
void Appmotor_MonoClock(timespec* now) { TimeUtil_ReadClock(CLOCK_MONOTONIC, now); }
time_t Appmotor_WallClock() { return TimeUtil_WallSeconds(); }
// Integer division truncates: 1999999 ns gives 1 ms, and a stamp in the future gives a negative
// value.
int64_t Appmotor_MsSince(const timespec& from) {
  timespec now;
  Appmotor_MonoClock(&now);
  return TimeUtil_TimespecDiffNs(&now, &from) / 1000000;
}

// start nonzero stamps the start; otherwise the time since the latest start is checked, and over
// one second (1e9 ns) is warned about unless a restore is set.
void ExecutionTime(int start, int id) {
  if (start) {
    Appmotor_MonoClock(&appmotorProbeStamp);
    return;
  }
  timespec now;
  Appmotor_MonoClock(&now);
  int64_t ns = TimeUtil_TimespecDiffNs(&now, &appmotorProbeStamp);
  if (ns > 1000000000LL && !Appmotor_State.restore)
    TVLOG_WARN("Execution time of call on line number %d was %lfms (%lfms)", id, ns / 1e6, 1000.0);
}

// The watchdog's stop callback: it only sets the flag, and each wait loop leaves at its next
// check, after which the thread posts the stopped semaphore.
int StopMotor(void*) {
  Appmotor_State.stopFlag = 1;
  TVLOG_INFO("Stopping the Appmotor thread!");
  return 0;
}

// LED levels: 2 when the first status count is nonzero, else 1 when the second is, else 0. LED 0
// is 2 on an active bus error event or a count for statuses 6 or 3, and 1 otherwise.
void Appmotor_UpdateLeds() {
  AppmotorSubsystems& sub = Appmotor_Sub;
  auto level = [&](int unacked, int active) {
    return sub.Alarm_GetStatusCount(unacked) > 0 ? 2 : sub.Alarm_GetStatusCount(active) > 0 ? 1 : 0;
  };
  sub.Measure_SetLed(1, level(4, 0));
  sub.Measure_SetLed(2, level(5, 1));
  bool system = sub.ZEBCOM_Master_IsErrorEventActive() || sub.Alarm_GetStatusCount(6) > 0 ||
                sub.Alarm_GetStatusCount(3) > 0;
  sub.Measure_SetLed(0, system ? 2 : 1);
}

void Appmotor_UpdateGfbiMotors(int phase) {
  AppmotorSubsystems& sub = Appmotor_Sub;
  // Motors 51 through 100 inclusive, 50 in all, each updated with its TCP connection state as the
  // force argument.
  for (int i = 51; i <= 100; i++)
    sub.GFBI_Motor_Update(sub.ComMotor_GetMotor(i), sub.GFBI_ModbusTcp_GetConnState(i), phase);
}

// All three stamps start at the same moment, so the first tick interval and the first bus
// diagnostic both measure from loop start.
void Appmotor_StartLoop(AppmotorLoop* loop) {
  Appmotor_MonoClock(&loop->tickNow);
  loop->tickPrev = loop->tickNow;
  loop->lastBusStart = loop->tickNow;
}

// One pass: wait for the tick, restart the bus if a cycle ended, wait until the bus is idle, then
// do the second's work (or switch outputs off in restore mode), check the hardware and record what
// is left of the second.
void Appmotor_MainLoopPass(AppmotorLoop* loop) {
  AppmotorState& s = Appmotor_State;
  AppmotorSubsystems& sub = Appmotor_Sub;
  const AppmotorEventIds& ev = AppmotorEvents;
  // The restore countdown runs once at the top of every pass, before the tick wait.
  Appmotor_CountDownRestore();
  {
    AppmotorProbe probe(__LINE__);
    // The watchdog is fed once per pass, before the pass blocks for its tick.
    WatchDog_Update(loop->entry);
    bool ticked = false;
    while (!ticked && !appmotorStopping()) {
      int e = appmotorWait();
      if (e == ev.TickEvent) {
        appmotorTakeTick(loop);
        ticked = true;
      } else if (e == ev.ZebcomReadyEvent || e == ev.ZebcomErrorEvent) {
        // A bus cycle that ends while waiting for the tick is only remembered; it is acted on
        // after the tick.
        loop->busDone = 1;
      } else if (e >= 0) {
        Appmotor_HandleEvent(e);
      }
    }
  }
  // Only when a cycle ended is a new one started, and not in restore mode; busIdle is cleared even
  // if the start fails, so the pass then waits for the bus's next ready or error event.
  if (loop->busDone == 1) {
    if (!Appmotor_IsRestoreModeSet()) {
      AppmotorProbe probe(__LINE__);
      sub.ZEBCOM_Motor_Update(s.zebcomMainMotor);
      if (sub.ZEBCOM_Motor_StartCycle(s.zebcomMainMotor, 0) == 1) Appmotor_MonoClock(&loop->lastBusStart);
      s.busIdle = 0;
    }
  } else {
    // No bus cycle ended since the last pass: the bus gets no new cycle this second.
    s.busIdle = 1;
    // With the bus idle, a pending restore may take effect now.
    Appmotor_RestoreOnBusIdle();
  }
  {
    AppmotorProbe probe(__LINE__);
    // Waits until the bus cycle ends; a tick here is logged as missed, and an inputs event is
    // recorded for the per-second work so it need not wait again.
    while (s.busIdle == 0 && !appmotorStopping()) {
      int e = appmotorWait();
      if (e == ev.TickEvent) {
        appmotorLogMissedTick(loop);
      } else if (e == ev.ZebcomReadyEvent || e == ev.ZebcomErrorEvent) {
        s.busIdle = 1;
        Appmotor_RestoreOnBusIdle();
      } else if (e == ev.MeasureInputsEvent) {
        loop->inputsArrived = 1;
      } else if (e >= 0) {
        Appmotor_HandleEvent(e);
      }
    }
  }
  // In restore mode the outputs are switched off and none of the per-second work runs.
  if (Appmotor_IsRestoreModeSet())
    sub.VandoBaseMeasure_SwitchOffOutputs();
  else
    appmotorPerSecondWork(loop);
  appmotorHardwareCheck();
  // Milliseconds left of this second, reported with the next tick; negative after an overrun, e.g.
  // 1200 ms of work gives −200.
  loop->leftMs = static_cast<int>(1000 - Appmotor_MsSince(loop->tickNow));
}

// Entered when the board measurement never started: it raises the hardware error, stops the Modbus
// slaves, sets the LEDs and then only keeps sessions, statistics and the watchdog going, switching
// outputs off each tick, until stopped.
void RunInErrorMode(WatchDogEntry* entry) {
  AppmotorState& s = Appmotor_State;
  AppmotorSubsystems& sub = Appmotor_Sub;
  Appmotor_UpdateTickTime();
  appmotorSetEventActive(s.hwErrorEvent, true);
  // Alarms are scanned once with the second argument 1 and written back before the loop starts.
  sub.Alarm_Scan(Channel_GetValue, 1);
  sub.Alarm_UpdateValuesToDb(10000);
  sub.AlarmGroup_UpdateAll();
  TVLOG_INFO("Running in error mode");
  printf("Running in error mode\n");
  sub.ModbusSlave_StopRtuSlaveThread(0);
  sub.ModbusSlave_StopTcpSlaveThread(0);
  // LEDs 0–2 set to level 3 and LED 3 to 0 for the whole of error mode; all four go to 0 on
  // leaving.
  for (int led = 0; led < 3; led++) sub.Measure_SetLed(led, 3);
  sub.Measure_SetLed(3, 0);
  sub.User_EnableLogin();
  sub.PBInterf_PrintStat();
  uint64_t ticks = 0;
  while (!appmotorStopping()) {
    int e = appmotorWait();
    if (e == AppmotorEvents.TickEvent) {
      ticks++;
      Appmotor_UpdateTickTime();
      WatchDog_Update(entry);
      // No interval statistics in error mode: the tick count is passed with all other values zero.
      sub.SystemStat_Update(0, ticks, 0, 0, 0, 0);
      sub.User_SetSessionClock(ticks);
      sub.User_ExpireSessions();
      sub.VandoBaseMeasure_SwitchOffOutputs();
      TVLOG_DEBUG("Tick %llu in error mode", static_cast<unsigned long long>(ticks));
    } else if (e >= 0) {
      Appmotor_HandleEvent(e);
    }
  }
  for (int led = 0; led < 4; led++) sub.Measure_SetLed(led, 0);
  TVLOG_INFO("Leaving error mode loop.");
  printf("Leaving error mode loop.\n");
}

// Thread entry: registers with the watchdog, waits for the board measurement and then either runs
// error mode or sets up the buses, runs the pre-measure loop, starts the other threads and runs
// main-loop passes until stopped.
void* Appmotor(void*) {
  AppmotorState& s = Appmotor_State;
  AppmotorSubsystems& sub = Appmotor_Sub;
  Contract_SetMotorThread(true);
  TVLOG_INFO("Appmotor thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  // Initial count 0 and not shared between processes; it is posted only when the thread stops.
  int rc = sem_init(&s.stoppedSemaphore, 0, 0);
  assert(rc == 0 && "sem_init(&StoppedSemaphore, 0, 0) == 0");
  (void)rc;
  AppmotorLoop loop;
  loop.entry = WatchDog_Register("appmotor", 240, WATCHDOG_ACTION_EXIT, StopMotor, nullptr, &s.stoppedSemaphore);
  // Without a watchdog entry the thread gives up before starting anything else and leaves runFlag
  // as it was.
  if (!loop.entry) {
    TVLOG_ERROR("Failed to register watchdog");
    rc = sem_destroy(&s.stoppedSemaphore);
    assert(rc == 0 && "sem_destroy(&StoppedSemaphore) == 0");
    Contract_SetMotorThread(false);
    return nullptr;
  }
  sub.Connection_TransferToIOChannels();
  if (sub.VandoBaseMeasure_Start() != 0) TVLOG_ERROR("Failed to start VandoBaseMeasure");
  bool started = false;
  // Checks up to 20 times with a one-second sleep after each failed check; started holds the
  // result of the last check made.
  for (int i = 0; i < appmotorMeasureWaitSeconds && !(started = sub.VandoBaseMeasure_IsStarted() != 0); i++) sleep(1);
  sub.System_SetErrorModeStatus(sub.HAL_GetStatus());
  // runFlag −1 marks error mode while it runs; it is set to 0 when the thread ends.
  if (!started) {
    TVLOG_ERROR("Measure was not initialized within %d seconds", appmotorMeasureWaitSeconds);
    s.runFlag = -1;
    RunInErrorMode(loop.entry);
    appmotorPostStopped();
  } else {
    // A hardware error event left from before is cleared once the measurement has started.
    if (sub.Event_IsActive(s.hwErrorEvent)) sub.Event_SetInactive(s.hwErrorEvent);
    sub.Measure_RequestMeasure(1);
    appmotorSetUpBusMotors();
    if (sub.ComMotor_SetDefaultSettingsFromDb() == 0)
      TVLOG_ERROR("Failed to set default-values from db error in Appmotor(void*)");
    // Mail processing is resumed while the queue control is locked.
    sub.mqueue_api_lock_queue_control();
    sub.mqueue_api_resume_mailproc();
    sub.mqueue_api_unlock_queue_control();

    void* zebcom = s.zebcomMainMotor;
    if (sub.ZEBCOM_Motor_IsLeagalyDisabled(zebcom)) {
      TVLOG_INFO("ZEBCOM_Motor is disabled");
    } else {
      int tests = 0;
      bool active = false;
      // Up to 11 one-second polls. The message is logged when the motor never became active or
      // only became active on the 10th or 11th poll.
      while (tests < appmotorZebcomStartSeconds + 1 && !active) {
        sleep(1);
        tests++;
        active = sub.ZEBCOM_Motor_Is_Active(zebcom) != 0;
      }
      if (!active || tests >= appmotorZebcomStartSeconds)
        TVLOG_INFO("ZEBCOM_Motor did not start within %d s", appmotorZebcomStartSeconds);
    }
    // The first bus cycle is started even when the motor is disabled or did not become active.
    sub.ZEBCOM_Motor_StartCycle(zebcom, 0);
    sub.IOUnit_UpdateStatusAll();
    // Stale ticks are cleared so the pre-measure loop counts only ticks from here on.
    if (EventGroup_ClearEvent(AppmotorEvents.TickEvent) != 0)
      TVLOG_ERROR("Failed to clear tick events before pre measure.");
    appmotorPreMeasureLoop();
    // From here on the cycle event only has to be taken, not acted on: the one after each output
    // write need not wake the thread that has just gone to sleep until the next tick.
    EventGroup_SetQuiet(AppmotorEvents.MeasureCycleEvent, true);
    // Started only after the pre-measure loop, so these threads see measured inputs.
    if (sub.PortalUpdateThread_Run() != 0) TVLOG_ERROR("Failed to start portal update thread.");
    if (sub.BkgLoop_Run() != 0) TVLOG_ERROR("Failed to start background loop.");
    // This thread answers the panel's bank requests: the build thread paces them by its CPU clock.
    opMenu_SetBankThread();
    OpMenuRes_Install();
    int opMenuRc = sub.OpMenu_Init();
    if (opMenuRc != 0) TVLOG_INFO("OpMenu_Init() returned %d", opMenuRc);
    sub.User_UpdateUnreadNotes();
    TVLOG_INFO("Starting main loop.");
    Appmotor_StartLoop(&loop);
    // Retried up to five times, one second apart, while the restart log update reports failure.
    for (int i = 0; i < 5 && sub.RestartLog_Update() != 0; i++) sleep(1);
    // Start-up above may have taken seconds; clearing the ticks keeps the first pass from taking a
    // backlog.
    if (EventGroup_ClearEvent(AppmotorEvents.TickEvent) != 0)
      TVLOG_ERROR("Failed to clear tick events before main loop.");
    if (sub.LogMail_StartQueueThread() != 0)
      TVLOG_ERROR("LogMail_StartQueueThread() returned error: %s", strerror(errno));
    sub.User_EnableLogin();
    sub.PBInterf_PrintStat();
    // State 2 tells the rest of the system the main loop is running.
    s.startupState = 2;
    while (!appmotorStopping()) Appmotor_MainLoopPass(&loop);
    TVLOG_INFO("Leaving the Appmotor thread.");
    appmotorPostStopped();
  }
  // Unregistered on both the error-mode and main-loop paths, after the stopped semaphore was
  // posted.
  WatchDog_UnRegister(&loop.entry);
  s.runFlag = 0;
  Contract_SetMotorThread(false);
  return nullptr;
}
