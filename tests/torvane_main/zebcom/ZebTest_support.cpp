/*
 * Builds a bus harness. The constructor opens a raw pseudo-terminal and links its slave under the
 * test root as the UART device. It installs the injected clock and a UART sleep that does nothing,
 * sets up a main motor, and then does the master thread's start-up steps itself. Tests call
 * startCycle, then deliver for each frame, then endCycleAndUpdate, in that order; cycle chains
 * them. The shared clock zebTestNowNs moves one second per cycle and is set before each receive,
 * which gives the master exact segment times.
 */
#include "ZebTest.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "Crc.h"
#include "EventGroup.h"
#include "GfbiDevDef.h"
#include "GfbiServices.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"
#include "TimeUtil.h"
#include "UART.h"
#include "Zebcom.h"
#include "ZebcomMotor.h"

namespace {

const GfbiValueServices zebTestValueServices = {
    StringRes_Create,        StringRes_SetString,   StringRes_Free,
    ShowResDef_CreateFormat, ShowResDef_FreeFormat, ShowResDef_SetFormatDecimals,
    ShowResDef_SetFormatScientific, ShowResDef_SetFormatDigits, ShowResDef_StartFormatList,
    ShowResDef_AddFormatListItem, StringRes_GetString, ShowResDef_FormatValue};

std::atomic<int64_t> zebTestNowNs{1000000000000};

// Only CLOCK_REALTIME reaches the system; any other clock reads the injected time, e.g.
// 1000500000000 ns gives tv_sec 1000 and tv_nsec 500000000.
int zebTestClock(clockid_t clock, timespec* t) {
  if (clock == CLOCK_REALTIME) return clock_gettime(clock, t);
  int64_t ns = zebTestNowNs.load();
  t->tv_sec = ns / 1000000000;
  t->tv_nsec = ns % 1000000000;
  return 0;
}

// UART waits return at once, so a receive never stalls the test thread.
void zebTestNoSleep(int64_t) {}

}  // namespace

namespace {
// Read once at static initialisation; the exported pointer stays valid for as long as this string
// lives.
const std::string zebTestIoModule = TestFixture("devices/iomodule.zeb");
}
const char* ZebTest_IoModuleDef = zebTestIoModule.c_str();

// call_once keeps the global installation to a single run, however many buses are made.
void ZebTest_Setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    GFBI_SetValueServices(&zebTestValueServices);
    GFBI_InstallScriptKinds();
    ZEBCOM_SetFormatValue(ShowResDef_FormatValue);
  });
}

// Layout: an 8-byte header, the data, then a 2-byte CRC over header and data; e.g. 3 data bytes
// give 13 bytes, with the CRC over the first 11.
std::vector<uint8_t> ZebTest_Frame(uint32_t serial, uint16_t type, int segment, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f(10 + data.size());
  ZEBCOM_Frame_PutHeader(f.data(), serial, type, segment, static_cast<int>(data.size()));
  std::copy(data.begin(), data.end(), f.begin() + 8);
  ZEBCOM_Frame_PutCrc(f.data(), 8 + static_cast<int>(data.size()));
  return f;
}

ZebBus::ZebBus(int segments, int ms) : segmentMs(ms) {
  ZebTest_Setup();
  openpty(&ptyMaster, &ptySlave, nullptr, nullptr, nullptr);
  termios tio;
  tcgetattr(ptyMaster, &tio);
  // Raw mode passes frame bytes through unchanged by any line discipline.
  cfmakeraw(&tio);
  tcsetattr(ptyMaster, TCSANOW, &tio);
  mkdir(root.path("/dev").c_str(), 0755);
  // The link under the test root gives the pty slave the fixed device name the UART is created
  // with.
  symlink(ttyname(ptySlave), root.path("/dev/ttymxc4").c_str());
  uart = UART_Create("/dev/ttymxc4");
  group = EventGroup_Create();
  readyEvent = EventGroup_AddEvent(group, 80);
  errorEvent = EventGroup_AddEvent(group, 81);
  TimeUtil_SetClock(zebTestClock);
  const UARTDeps uartDeps{.sleepUs = zebTestNoSleep};
  UART_SetDeps(&uartDeps);
  motor = ZEBCOM_Motor_CreateMain();
  mo = static_cast<ZEBCOM_Motor*>(motor);
  master = mo->Master;
  ZEBCOM_Motor_SetComUnit(motor, uart);
  ZEBCOM_Motor_SetComEvent(motor, &readyEvent, &errorEvent);
  ZEBCOM_Motor_SetUartSettings(motor, 460800, 8, 1, 0);
  ZEBCOM_Motor_SetNumberOfSegments(motor, segments);
  ZEBCOM_Motor_SetSegmentLength(motor, ms);
  UART_Open(uart, 1);
  // What the master thread does at its start, without the thread.
  ZEBCOM_Master_PrepareReceieive(master);
  ZEBCOM_Master_SetThreadStatus(master, 2);
}

ZebBus::~ZebBus() {
  // The master's cleanup comes before the motor is destroyed, and the motor goes before the UART
  // it was given.
  ZEBCOM_Master_CleanUpMaster(master);
  ZEBCOM_Master_SetThreadStatus(master, 0);
  ZEBCOM_Motor_Destroy(&motor);
  UART_CloseChannel(uart);
  UART_Destroy(&uart);
  EventGroup_RemoveEvent(readyEvent);
  EventGroup_RemoveEvent(errorEvent);
  EventGroup_Destroy(group);
  // Clears the injected clock and UART hooks.
  TimeUtil_SetClock(nullptr);
  UART_SetDeps(nullptr);
  close(ptyMaster);
  close(ptySlave);
}

ZEBCOM_DevDef* ZebBus::addDef(const std::string& text) {
  // Every definition is written to the same file, which each call overwrites before the motor
  // compiles it.
  std::string path = root.dir() + "/def.zeb";
  FILE* f = fopen(path.c_str(), "w");
  fputs(text.c_str(), f);
  fclose(f);
  return static_cast<ZEBCOM_DevDef*>(ZEBCOM_Motor_AddDef(motor, path.c_str()));
}

void* ZebBus::addDevice(ZEBCOM_DevDef* def, uint32_t serial, int csn) {
  void* d = ZEBCOM_Motor_AddDev(motor);
  ZEBCOM_Motor_InitDev(motor, d, def, nullptr);
  // A zero serial or CSN leaves the value set by InitDev unchanged.
  if (serial) {
    ZEBCOM_Motor_SetDevSerialNo(motor, d, serial);
    ZEBCOM_Motor_SetDevPermanentSerial(motor, d, 1);
  }
  if (csn) {
    ZEBCOM_Motor_SetDevCSN(motor, d, csn);
    ZEBCOM_Motor_SetDevPermanentCSN(motor, d, 1);
  }
  ZEBCOM_Motor_SetDevPermanentType(motor, d, 1);
  ZEBCOM_Motor_SetDevOnOff(motor, d, 1);
  return d;
}

void ZebBus::startCycle() {
  // Each cycle starts a full second after the last, and syncNs records the sync that deliver
  // offsets from.
  zebTestNowNs += 1000000000;
  syncNs = zebTestNowNs;
  ZEBCOM_Motor_StartCycle(motor, 0);
  EventGroup_ClearEvent(master->StartReceiveEvent);
  master->SyncTracePending = 1;
}

int ZebBus::deliver(const std::vector<uint8_t>& frame, int atMs) {
  // E.g. atMs 50 puts the clock 50000000 ns after the sync.
  zebTestNowNs = syncNs + int64_t{atMs} * 1000000;
  // -99 reports a short write to the pty.
  if (write(ptyMaster, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return -99;
  // Reset for each frame, so every Receive starts at step 1 with no error.
  master->Stats.Step = 1;
  master->Stats.Error = 0;
  return ZEBCOM_Master_Receive(master);
}

int ZebBus::endCycleAndUpdate() {
  ZEBCOM_Master_SetWorkStatus(master, 0);
  EventGroup_ClearEvent(readyEvent);
  return ZEBCOM_Motor_Update(motor);
}

int ZebBus::cycle(const std::vector<std::vector<uint8_t>>& frames) {
  startCycle();
  // f[6] is taken as the segment number; with 20 ms segments, segment 3 arrives at 70 ms.
  for (const auto& f : frames) deliver(f, f[6] * segmentMs + segmentMs / 2);
  // Drains the sync and any answers, so the next written call returns only bytes written after
  // this.
  written();
  return endCycleAndUpdate();
}

std::vector<uint8_t> ZebBus::written() {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  pollfd p{ptyMaster, POLLIN, 0};
  // A zero timeout reads only bytes already buffered and never blocks.
  while (poll(&p, 1, 0) > 0) {
    ssize_t n = read(ptyMaster, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}
