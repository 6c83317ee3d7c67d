// One second of a field-bus motor without the wire: 32 devices of 8 telegrams each are scheduled
// (every question built and queued) and their answers interpreted, with the benchmark standing in
// for the worker thread by handing every question back as a good answer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "GfbiMotor.h"
#include "GfbiMotorThread.h"
#include "GfbiTelegram.h"
#include "LIST.h"
#include "ResourcesConnect.h"

namespace {

// Each telegram T<t> puts its number t and Setpoint into the question. It expects a 7-byte answer
// starting with 05 and reads word 3 into the public value V<t>.
std::string benchDefinition() {
  std::string text =
      "DEVICETYPE Meter NAMED \"Meter\" TYPEID 7 IS PARAMETER Setpoint : \"Setpoint\" ; PUBLIC ";
  for (int t = 0; t < 8; t++) text += "V" + std::to_string(t) + " : \"V\" ; ";
  text += "PRIVATE BAUDRATE 9600 ; CHECKSUM MODBUS SWAPPED ; ";
  for (int t = 0; t < 8; t++)
    text += "TELEGRAM T" + std::to_string(t) +
            " NAMED \"t\" IS QUESTION BYTE[0] := 5 ; DATA[1] := HEX(03) ; RWORD[2] := " + std::to_string(t) +
            " ; RWORD[4] := Setpoint ; ANSWER SIZE 7 DATA[0] = HEX(05) ; V" + std::to_string(t) +
            " := RWORD[3] ; TIMEOUT 300 END ; ";
  return text + "END ;";
}

void BM_FieldBusCycle32x8(benchmark::State& state) {
  // A static initialiser connects the resources once per process, however often the benchmark is
  // run.
  static bool connected = (Resources_Connect(), true);
  (void)connected;
  void* motor = GFBI_Motor_CreateMain();
  std::string text = benchDefinition();
  void* def = GFBI_Motor_AddDefBuf(motor, text.c_str());
  if (!def) {
    state.SkipWithError("definition does not compile");
    GFBI_Motor_Destroy(&motor);
    return;
  }
  // Thirty-two devices of one definition are switched on, and each of their 8 telegrams is given a
  // value.
  for (int d = 0; d < 32; d++) {
    void* dev = GFBI_Motor_AddDev(motor, def, "IOUnit");
    GFBI_Motor_SetDevOnOff(motor, dev, 1);
    for (int t = 0; t < 8; t++) GFBI_Motor_SetDevTelegramValue(motor, dev, t, 11, 1);
  }
  // The benchmark takes the worker's question and answer queues directly and plays the worker
  // itself.
  GFBI_MotorThread* worker = static_cast<GFBI_Motor*>(motor)->Thread;
  // The answer matches the definition's check: 7 bytes long, with first byte 5 as DATA[0] =
  // HEX(05) requires.
  const uint8_t answer[7] = {5, 3, 2, 0x01, 0x02, 0, 0};
  int64_t telegrams = 0;
  for (auto _ : state) {
    // The first update queues the questions. The loop then drains them into the answer queue, and
    // the second update interprets the answers.
    GFBI_Motor_Update(motor, 1, 2);
    while (auto* inst = static_cast<GFBI_TelegramInst*>(LIST_RemoveFirst(worker->QQueue))) {
      memcpy(inst->ABuffer, answer, sizeof answer);
      inst->ReceivedAnswerSize = sizeof answer;
      inst->Status = 1;
      inst->State = 4;
      LIST_Append(worker->AQueue, inst);
      telegrams++;
    }
    GFBI_Motor_Update(motor, 1, 1);
  }
  // The total drained divided by iterations gives the telegrams per cycle, 256 when every device's
  // 8 telegrams are queued each time.
  state.counters["telegrams/cycle"] = static_cast<double>(telegrams) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(telegrams);
  // The motor is destroyed only after the queues have been drained, including on the last
  // iteration.
  GFBI_Motor_Destroy(&motor);
}
BENCHMARK(BM_FieldBusCycle32x8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
