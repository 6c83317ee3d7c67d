// The motor's run control and cycle start, with and without the master thread.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "EventGroup.h"
#include "LogCapture.h"
#include "TestRoot.h"
#include "TimeUtil.h"
#include "UART.h"
#include "WatchDog.h"
#include "ZebTest.h"
#include "Zebcom.h"
#include "ZebcomMotor.h"

namespace {

// Owns an event group holding a ready event and an error event for the motor to post to; the
// events are removed before the group is destroyed.
struct Events {
  Events() {
    group = EventGroup_Create();
    ready = EventGroup_AddEvent(group, 80);
    error = EventGroup_AddEvent(group, 81);
  }
  ~Events() {
    EventGroup_RemoveEvent(ready);
    EventGroup_RemoveEvent(error);
    EventGroup_Destroy(group);
  }
  int group, ready, error;
};

// Polls every 5 ms for up to 2000 tries, about 10 s, and reports whether the thread reached the
// status.
bool waitThreadStatus(ZEBCOM_Master* m, int status) {
  for (int i = 0; i < 2000 && ZEBCOM_Master_GetThreadStatus(m) != status; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ZEBCOM_Master_GetThreadStatus(m) == status;
}

TEST(ZebMotor, CycleStartRefusalsAndTheDisabledBus) {
  LogCapture log;
  Events ev;
  void* motor = ZEBCOM_Motor_CreateMain();
  ASSERT_NE(motor, nullptr);
  ZEBCOM_Motor_SetComEvent(motor, &ev.ready, &ev.error);
  EXPECT_EQ(ZEBCOM_Motor_IsLeagalyDisabled(motor), 0);
  EXPECT_EQ(ZEBCOM_Motor_Is_Active(motor), 0);
  EXPECT_EQ(ZEBCOM_Motor_IsLeagalyDisabled(nullptr), -1);

  // A readWrite of 2 is refused at the first step the motor records.
  EXPECT_EQ(ZEBCOM_Motor_StartCycle(motor, 2), 0);
  EXPECT_EQ(ZEBCOM_Motor_GetStartCycleStep(), 1);

  // Not disabled and no thread: refused, and the work status stays set.
  EXPECT_EQ(ZEBCOM_Motor_StartCycle(motor, 0), 0);
  EXPECT_EQ(log.Count("Unable to start new cycle, thread is not running."), 1);
  // The refused call left the work status set, so this one stops at step 2 as already working.
  EXPECT_EQ(ZEBCOM_Motor_StartCycle(motor, 0), 0);
  EXPECT_EQ(ZEBCOM_Motor_GetStartCycleStep(), 2);
  EXPECT_EQ(log.Count("Motor is already working [readWrite=0 workStatus=1]"), 1);
  // No refusal posts an event.
  EXPECT_EQ(EventGroup_PendingTotal(ev.group), 0);

  // Disabled: the second goes on without the bus.
  ZEBCOM_Motor_SetLeagalyDisabled(motor, 1);
  EXPECT_EQ(ZEBCOM_Motor_StartCycle(motor, 1), 1);
  // Step 4 is reached and ready is already pending, so a zero wait finds it.
  EXPECT_EQ(ZEBCOM_Motor_GetStartCycleStep(), 4);
  EXPECT_EQ(EventGroup_TimedWait(ev.group, 0, 0), ev.ready);

  // Priority -1: Run starts nothing but clears the disabled flag.
  EXPECT_EQ(ZEBCOM_Motor_Run(motor), 0);
  EXPECT_EQ(ZEBCOM_Motor_IsLeagalyDisabled(motor), 0);
  // The UART settings are refused here, and the baud rate reads 0.
  EXPECT_EQ(ZEBCOM_Motor_SetUartSettings(motor, 460800, 0, 1, 0), 0);
  EXPECT_EQ(*ZEBCOM_Motor_GetBaudrate(motor), 0);
  EXPECT_EQ(ZEBCOM_Motor_Update(motor), 0);
  EXPECT_EQ(ZEBCOM_Motor_Destroy(&motor), 1);
  EXPECT_EQ(motor, nullptr);
}

// A fresh motor and a device added without a definition: the tables fix the result of each code,
// including the -1 and -2 refusals.
TEST(ZebMotor, StatusCodeTables) {
  LogCapture log;
  void* motor = ZEBCOM_Motor_CreateMain();
  void* other = ZEBCOM_Motor_CreateMain();
  void* dev = ZEBCOM_Motor_AddDev(motor);
  struct Case {
    int code, value;
  } master[] = {{0, -2}, {1, 0}, {2, 1}, {6, 0}, {8, -2}, {14, -2}, {19, -1}, {24, 0}, {26, -2}};
  for (const Case& c : master) EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(motor, c.code, 0), c.value) << c.code;
  EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(nullptr, 1, 0), -1);
  Case device[] = {{0, 0}, {3, -1}, {4, -1}, {5, 0}, {6, 0}, {8, 3}, {22, 3}, {25, 0}, {26, 0}, {29, -1}};
  for (const Case& c : device) EXPECT_EQ(ZEBCOM_Motor_GetDevStatus(motor, dev, c.code), c.value) << c.code;
  // A device looked up through a motor that does not hold it gives 0 and a log line.
  EXPECT_EQ(ZEBCOM_Motor_GetDevStatus(other, dev, 22), 0);
  EXPECT_EQ(log.Count("Device not found in lists error in ZEBCOM_Motor_GetDevStatus"), 1);
  // Not initialised: no counts, no values.
  EXPECT_EQ(ZEBCOM_Motor_GetDevParamCount(motor, dev), -1);
  double v = 5;
  EXPECT_EQ(ZEBCOM_Motor_GetDevParamVal(motor, dev, 0, &v), 0);
  // A failed read leaves the output untouched.
  EXPECT_EQ(v, 5);
  EXPECT_EQ(ZEBCOM_Motor_GetDevPublicVal(motor, dev, 0, nullptr), 0);
  EXPECT_EQ(log.Count("Bad parameter error in ZEBCOM_Motor_GetDevPublicVal"), 1);
  EXPECT_EQ(ZEBCOM_Motor_SetDevCSN(motor, dev, 1), 1);
  // 65537 in 16 bits is 1, the address just set, so the call answers 2, as SetDevSerialNo does for
  // an unchanged serial.
  EXPECT_EQ(ZEBCOM_Motor_SetDevCSN(motor, dev, 65537), 2);  // compared in 16 bits
  EXPECT_EQ(ZEBCOM_Motor_RemoveDev(motor, dev), 1);
  ZEBCOM_Motor_Destroy(&motor);
  ZEBCOM_Motor_Destroy(&other);
}

TEST(ZebMotor, ValuesByIndexAndDefinitionsInUse) {
  LogCapture log;
  ZebBus bus;
  ZEBCOM_DevDef* def = bus.addDef(ZebTest_IoModuleDef);
  ASSERT_NE(def, nullptr);
  void* a = bus.addDevice(def);
  void* b = bus.addDevice(def);
  EXPECT_EQ(ZEBCOM_Motor_GetDevParamCount(bus.motor, a), 1);
  EXPECT_EQ(ZEBCOM_Motor_GetDevPublicCount(bus.motor, a), 2);
  EXPECT_EQ(ZEBCOM_Motor_GetDevPrivateCount(bus.motor, a), 1);
  double v = -1;
  EXPECT_EQ(ZEBCOM_Motor_GetDevParamVal(bus.motor, a, 1, &v), 0);  // index = count
  EXPECT_EQ(v, -1);
  EXPECT_EQ(ZEBCOM_Motor_GetDevParamVal(bus.motor, a, 0, &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_NE(ZEBCOM_Motor_GetDevPublicValName(bus.motor, a, 1), nullptr);
  EXPECT_EQ(ZEBCOM_Motor_GetDevPublicValName(bus.motor, a, 2), nullptr);
  char text[3];
  ZEBCOM_Motor_SetDevParamVal(bus.motor, a, 0, 21.456);
  // A 3-byte buffer takes two characters and the terminator, and the call returns 2.
  EXPECT_EQ(ZEBCOM_Motor_GetDevParamValString(bus.motor, a, 0, text, sizeof text), 2);  // truncated
  // Both devices use the definition, so removing it is refused; a device that is still switched on
  // cannot be removed either.
  EXPECT_EQ(ZEBCOM_Motor_RemoveDef(bus.motor, def), 0);
  EXPECT_EQ(log.Count("DevDef in use(2) error in ZEBCOM_Motor_RemoveDef"), 1);
  EXPECT_EQ(ZEBCOM_Motor_RemoveDev(bus.motor, a), 0);
  EXPECT_EQ(log.Count("Device active error in ZEBCOM_Motor_RemoveDev"), 1);
  for (void* d : {a, b}) {
    ZEBCOM_Motor_SetDevOnOff(bus.motor, d, 0);
    EXPECT_EQ(ZEBCOM_Motor_RemoveDev(bus.motor, d), 1);
  }
  // With both devices gone the definition can be removed, and master status 6 reads 0 again.
  EXPECT_EQ(ZEBCOM_Motor_RemoveDef(bus.motor, def), 1);
  EXPECT_EQ(ZEBCOM_Motor_GetMasterStatus(bus.motor, 6, 0), 0);
}

// The cycle's own clock stands still at the moment it is frozen (the real monotonic time, so that
// waits on the real clock keep their meaning): however late the thread gets to listen, it finds
// the cycle not yet over.
std::atomic<int64_t> frozenMonoNs{0};
// Real time passes through so that timed waits keep working; every other clock returns the frozen
// instant.
int frozenMonoClock(clockid_t clock, timespec* t) {
  if (clock == CLOCK_REALTIME) return clock_gettime(clock, t);
  int64_t ns = frozenMonoNs.load();
  t->tv_sec = ns / 1000000000;
  t->tv_nsec = ns % 1000000000;
  return 0;
}

// The master thread on a pseudo-terminal with nothing on the line; the line waits in real time.
TEST(ZebMotor, ThreadRunsCyclesAndStopsAfterTheWriteCycle) {
  LogCapture log;
  timespec realNow{};
  clock_gettime(CLOCK_MONOTONIC, &realNow);
  // Frozen at the real monotonic time and installed before any master exists.
  frozenMonoNs = TimeUtil_TimespecToNs(&realNow);
  TimeUtil_SetClock(frozenMonoClock);
  // Static, so the watchdog is started once per process even when the test is repeated.
  static bool watchdog = WatchDog_Run(getpid()) == 0;
  ASSERT_TRUE(watchdog);
  TestRoot root;
  ZebTest_Setup();
  int pm, ps;
  // The pseudo-terminal is put in raw mode so bytes pass unchanged, and its slave end is linked
  // under the test root at the path the UART opens.
  openpty(&pm, &ps, nullptr, nullptr, nullptr);
  termios tio;
  tcgetattr(pm, &tio);
  cfmakeraw(&tio);
  tcsetattr(pm, TCSANOW, &tio);
  mkdir(root.path("/dev").c_str(), 0755);
  symlink(ttyname(ps), root.path("/dev/ttymxc4").c_str());
  UART* uart = UART_Create("/dev/ttymxc4");
  Events ev;
  void* motor = ZEBCOM_Motor_CreateMain();
  auto* m = static_cast<ZEBCOM_Motor*>(motor)->Master;
  ZEBCOM_Motor_SetComUnit(motor, uart);
  ZEBCOM_Motor_SetComEvent(motor, &ev.ready, &ev.error);
  ZEBCOM_Motor_SetUartSettings(motor, 460800, 8, 1, 0);
  ZEBCOM_Motor_SetNumberOfSegments(motor, 3);
  ZEBCOM_Motor_SetSegmentLength(motor, 5);
  // Priority 0 lets Run start the thread; at the default of -1, Run starts nothing, as the first
  // test shows.
  ASSERT_EQ(ZEBCOM_Motor_SetPriority(motor, 0), 1);
  ASSERT_EQ(ZEBCOM_Motor_Run(motor), 1);
  ASSERT_TRUE(waitThreadStatus(m, 1));
  EXPECT_EQ(ZEBCOM_Motor_Is_Active(motor), 1);
  // Once the thread runs, a priority change and a second Run are refused. Stop is refused too,
  // with master status 1 logged, though it succeeds after the read cycle and update below.
  EXPECT_EQ(ZEBCOM_Motor_SetPriority(motor, 5), 0);
  EXPECT_EQ(ZEBCOM_Motor_Run(motor), 0);
  EXPECT_EQ(log.Count("ZEBCOM is already running!"), 1);
  EXPECT_EQ(ZEBCOM_Motor_Stop(motor, 1), 0);
  EXPECT_EQ(log.Count("Master-status error(1)"), 1);

  // A read cycle with no module: the whole cycle is listened to, nothing read, ready posted.
  ASSERT_EQ(ZEBCOM_Motor_StartCycle(motor, 0), 1);
  EXPECT_EQ(EventGroup_TimedWait(ev.group, 5, 0), ev.ready);
  // Step 8 with error 4 is the pair that the master's counting table treats as nothing read,
  // touching no counter.
  EXPECT_EQ(ZEBCOM_Master_GetStatus(m, 28, 0), 4);
  EXPECT_EQ(ZEBCOM_Master_GetStatus(m, 27, 0), 8);
  // The thread has cleared the work status, so the next cycle may start.
  EXPECT_EQ(ZEBCOM_Master_GetWorkStatus(m), 0);
  EXPECT_EQ(ZEBCOM_Master_IsErrorEventActive(), 0);
  EXPECT_EQ(ZEBCOM_Motor_Update(motor), 1);

  // Stop: the next read cycle still runs, the write cycle after it ends the thread.
  ASSERT_EQ(ZEBCOM_Motor_Stop(motor, 1), 1);
  ASSERT_EQ(ZEBCOM_Motor_StartCycle(motor, 0), 1);
  EXPECT_EQ(log.Count("Master not active, readWrite=1"), 1);
  EXPECT_EQ(EventGroup_TimedWait(ev.group, 5, 0), ev.ready);
  // After the stop, Update answers 0.
  EXPECT_EQ(ZEBCOM_Motor_Update(motor), 0);
  ASSERT_EQ(ZEBCOM_Motor_StartCycle(motor, 1), 1);
  EXPECT_EQ(log.Count("Master not active, readWrite=2"), 1);
  EXPECT_EQ(EventGroup_TimedWait(ev.group, 5, 0), ev.ready);
  ASSERT_TRUE(waitThreadStatus(m, 0));
  EXPECT_EQ(ZEBCOM_Motor_Update(motor), 0);
  EXPECT_EQ(static_cast<ZEBCOM_Motor*>(motor)->RunState, 0);
  // The thread gave back every receive buffer on its way out.
  EXPECT_EQ(ZEBCOM_Master_GetABuffListSize(m), 0);
  // Disabled now: a cycle only posts the ready event.
  EXPECT_EQ(ZEBCOM_Motor_StartCycle(motor, 0), 1);
  EXPECT_EQ(EventGroup_TimedWait(ev.group, 0, 0), ev.ready);
  EXPECT_EQ(ZEBCOM_Motor_Destroy(&motor), 1);
  UART_Destroy(&uart);
  close(pm);
  TimeUtil_SetClock(nullptr);
  close(ps);
}

}  // namespace
