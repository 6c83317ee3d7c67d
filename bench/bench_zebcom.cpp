// CPU time of one expansion-bus cycle of the master with 16 modules bound to 16 devices: the
// acknowledgement code and the sync frame, then for every module frame the CRC check, the search
// for its telegram instance, the acknowledgement and the counting, and the motor's update after
// the cycle (identities, MESSAGE code, statistics). The wire is left out: frames are placed in
// the receive buffers as the port would leave them, and acknowledgements go to /dev/null.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "GfbiDevDef.h"
#include "GfbiServices.h"
#include "LIST.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"
#include "TimeUtil.h"
#include "Tokenizer.h"
#include "UART.h"
#include "Zebcom.h"
#include "ZebcomMotor.h"

namespace {

// Value services handed to GFBI_SetValueServices before any definition is loaded, so that the
// string and format calls made while the definition is compiled are served.
const GfbiValueServices benchValues = {StringRes_Create,        StringRes_SetString,   StringRes_Free,
                                       ShowResDef_CreateFormat, ShowResDef_FreeFormat, ShowResDef_SetFormatDecimals,
                                       ShowResDef_SetFormatScientific, ShowResDef_SetFormatDigits,
                                       ShowResDef_StartFormatList, ShowResDef_AddFormatListItem, StringRes_GetString, ShowResDef_FormatValue};
// Written to a temporary file and loaded by ZEBCOM_Motor_AddDef; its TYPEID 4450 is the type
// benchFrame puts into every frame header, and its MESSAGE takes eight words from the odd word
// offsets 1 to 15 of each frame.
const char* benchDef = R"(
ZEBDEVICE IoModule NAMED "IO module" TYPEID 4450 IS
PARAMETER O1 : "O1" ; O2 : "O2" ; O3 : "O3" ; O4 : "O4" ;
PUBLIC I1 : "I1" ; I2 : "I2" ; I3 : "I3" ; I4 : "I4" ; I5 : "I5" ; I6 : "I6" ; I7 : "I7" ; I8 : "I8" ;
PRIVATE
MESSAGE MAXSIZE 20
  I1 := RWORD[1] ; I2 := RWORD[3] ; I3 := RWORD[5] ; I4 := RWORD[7] ;
  I5 := RWORD[9] ; I6 := RWORD[11] ; I7 := RWORD[13] ; I8 := RWORD[15] ;
ACKNOWLEDGE
  RWORD[0] := O1 ; RWORD[2] := O2 ; RWORD[4] := O3 ; RWORD[6] := O4 ;
END ;
END ;
)";
constexpr int benchModules = 16;
// Each module answers in the middle of its own 20 ms segment after the sync: for a frame whose
// byte 6 holds 3, the clock is set to 3 * 20 + 10 = 70 ms after the sync.
constexpr int benchSegmentMs = 20;
// The monotonic time seen by the code under test, in nanoseconds; it starts at 1000 s, and each
// cycle moves it one second on.
int64_t benchNowNs = 1000000000000;

// Real time comes from the system; every other clock is answered from benchNowNs, so 1000000000000
// ns reads as 1000 s and 0 ns.
int benchClock(clockid_t clock, timespec* t) {
  if (clock == CLOCK_REALTIME) return clock_gettime(clock, t);
  t->tv_sec = benchNowNs / 1000000000;
  t->tv_nsec = benchNowNs % 1000000000;
  return 0;
}

// A 27-byte frame: byte 8 holds the segment and bytes 9 to 24 hold index times segment cut to a
// byte (segment 16 at index 24 gives 384, stored as 128). The CRC is put last because it covers
// the 25 bytes written before it.
std::vector<uint8_t> benchFrame(uint32_t serial, int segment) {
  std::vector<uint8_t> f(10 + 17);
  f[8] = static_cast<uint8_t>(segment);  // the short address
  for (int i = 9; i < 25; i++) f[i] = static_cast<uint8_t>(i * segment);
  ZEBCOM_Frame_PutHeader(f.data(), serial, 4450, segment, 17);
  ZEBCOM_Frame_PutCrc(f.data(), 25);
  return f;
}

void BM_ZebcomCycle16(benchmark::State& state) {
  GFBI_SetValueServices(&benchValues);
  GFBI_InstallScriptKinds();
  TimeUtil_SetClock(benchClock);
  char path[] = "/tmp/tvzebbench.XXXXXX";
  int fd = mkstemp(path);
  write(fd, benchDef, strlen(benchDef));
  close(fd);
  UART* uart = UART_Create("/dev/null");
  void* motor = ZEBCOM_Motor_CreateMain();
  auto* master = static_cast<ZEBCOM_Motor*>(motor)->Master;
  void* def = ZEBCOM_Motor_AddDef(motor, path);
  // The file is removed right after AddDef, so the definition is read during that call.
  unlink(path);
  ZEBCOM_Motor_SetComUnit(motor, uart);
  ZEBCOM_Motor_SetUartSettings(motor, 460800, 8, 1, 0);
  ZEBCOM_Motor_SetNumberOfSegments(motor, benchModules);
  ZEBCOM_Motor_SetSegmentLength(motor, benchSegmentMs);
  UART_Open(uart, 1);
  ZEBCOM_Master_PrepareReceieive(master);
  ZEBCOM_Master_SetThreadStatus(master, 2);
  for (int i = 0; i < benchModules; i++) {
    void* d = ZEBCOM_Motor_AddDev(motor);
    ZEBCOM_Motor_InitDev(motor, d, def, nullptr);
    ZEBCOM_Motor_SetDevPermanentType(motor, d, 1);
    ZEBCOM_Motor_SetDevOnOff(motor, d, 1);
  }
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < benchModules; i++) frames.push_back(benchFrame(5000 + i, i + 1));
  // One bus cycle: the clock moves one second, the sync is built and stamped, then each frame goes
  // through the receive path at its segment time, with Step and Error reset before every frame.
  auto cycle = [&] {
    benchNowNs += 1000000000;
    int64_t sync = benchNowNs;
    ZEBCOM_Master_CompileAll(master, static_cast<ZEBCOM_Motor*>(motor)->Env);
    ZEBCOM_Master_MakeSync(master);
    master->SyncSent = {static_cast<time_t>(sync / 1000000000), static_cast<long>(sync % 1000000000)};
    for (const auto& f : frames) {
      benchNowNs = sync + (int64_t{f[6]} * benchSegmentMs + benchSegmentMs / 2) * 1000000;
      master->CurrentBuffer = static_cast<uint8_t*>(LIST_RemoveFirst(master->ABufferList));
      memcpy(master->CurrentBuffer, f.data(), f.size());
      master->ReceivedCount = static_cast<int>(f.size());
      master->BufferGiven = 0;
      master->FrameReceived = {static_cast<time_t>(benchNowNs / 1000000000), static_cast<long>(benchNowNs % 1000000000)};
      master->Stats.Step = 9;
      master->Stats.Error = 0;
      if (ZEBCOM_Master_CheckCRC(master)) ZEBCOM_Master_CheckReceived(master);
      ZEBCOM_Master_SetStats(master, &master->Stats, master->Stats.Step, master->Stats.Error);
      // A buffer the receive code did not keep goes back to ABufferList, so the next frame can
      // take one again.
      if (!master->BufferGiven) LIST_Append(master->ABufferList, master->CurrentBuffer);
      master->CurrentBuffer = nullptr;
    }
    ZEBCOM_Motor_Update(motor);
  };
  // The four cycles before timing are not measured, so finding and binding the modules stays out
  // of the figures.
  for (int i = 0; i < 4; i++) cycle();  // every module found and bound
  for (auto _ : state) cycle();
  state.counters["bound"] = ZEBCOM_Motor_GetMasterStatus(motor, 1, 0);
  state.counters["acked"] = static_cast<double>(master->Stats.Transmitted);
  ZEBCOM_Master_CleanUpMaster(master);
  ZEBCOM_Master_SetThreadStatus(master, 0);
  ZEBCOM_Motor_Destroy(&motor);
  UART_Destroy(&uart);
  // A null clock is passed back to TimeUtil once the motor and UART are gone.
  TimeUtil_SetClock(nullptr);
}
BENCHMARK(BM_ZebcomCycle16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
