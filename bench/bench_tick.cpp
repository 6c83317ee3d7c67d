// One second of the application motor with nothing configured: the tick, the waits and every
// per-second step, served by the subsystems as they stand. Only the board measurement is
// answered here, the way its thread would answer an order to measure.
#include <benchmark/benchmark.h>

#include "Appmotor.h"
#include "AppmotorSubsystems.h"
#include "EventGroup.h"

namespace {
void BM_AppmotorTick(benchmark::State& state) {
  static bool created = Appmotor_CreateEvents() == 0;
  if (!created) {
    state.SkipWithError("event group");
    return;
  }
  Appmotor_Sub.Measure_RequestMeasure = [](int) { EventGroup_PostEvent(AppmotorEvents.MeasureInputsEvent); };
  Appmotor_Sub.Measure_RequestOutputs = [] {};
  Appmotor_Sub.Measure_SetLed = [](int, int) { return 1; };
  AppmotorLoop loop;
  Appmotor_StartLoop(&loop);
  for (auto _ : state) {
    EventGroup_PostEvent(AppmotorEvents.TickEvent);
    Appmotor_MainLoopPass(&loop);
  }
  Appmotor_RestoreSubsystems();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppmotorTick);
}  // namespace

BENCHMARK_MAIN();
