// Compiling a field-bus device definition against the number of its telegrams: the definition
// names one public value per telegram and every telegram reads its value from the answer, so
// each telegram adds two identifiers to the scope and looks up both while it is compiled. The
// time per telegram stays flat as the count grows (the complexity fit reports it as O(N)).
#include <benchmark/benchmark.h>

#include <string>

#include "GfbiMotor.h"
#include "ParserPrint.h"
#include "ResourcesConnect.h"

namespace {

std::string benchDevDef(int telegrams) {
  std::string text = "DEVICETYPE Big NAMED \"Big\" TYPEID 9 IS PARAMETER Setpoint : \"Setpoint\" ; PUBLIC ";
  for (int t = 0; t < telegrams; t++) text += "Value" + std::to_string(t) + " : \"Value\" ; ";
  text += "PRIVATE BAUDRATE 9600 ; CHECKSUM MODBUS SWAPPED ; ";
  for (int t = 0; t < telegrams; t++) {
    const std::string n = std::to_string(t);
    text += "TELEGRAM Read" + n + " NAMED \"read " + n + "\" IS QUESTION BYTE[0] := 5 ; DATA[1] := HEX(03) ; RWORD[2] := " +
            n + " ; ANSWER SIZE 7 DATA[0] = HEX(05) ; Value" + n + " := RWORD[3] ; TIMEOUT 300 END ;\n";
  }
  return text + "END ;";
}

void BM_DevDefParse(benchmark::State& state) {
  static bool connected = (Resources_Connect(), true);
  (void)connected;
  const int telegrams = static_cast<int>(state.range(0));
  const std::string text = benchDevDef(telegrams);
  char messages[4096];
  ParserPrint_SetBufferSize(messages, sizeof messages);
  void* motor = GFBI_Motor_CreateMain();
  for (auto _ : state) {
    messages[0] = '\0';
    void* def = GFBI_Motor_AddDefBuf(motor, text.c_str());
    if (!def) {
      state.SkipWithError(messages[0] ? messages : "definition does not compile");
      break;
    }
    state.PauseTiming();
    GFBI_Motor_RemoveDef(motor, def);
    state.ResumeTiming();
  }
  GFBI_Motor_Destroy(&motor);
  ParserPrint_SetBuffer(nullptr);
  state.SetComplexityN(telegrams);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["telegrams/s"] =
      benchmark::Counter(static_cast<double>(telegrams) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DevDefParse)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
