// One second of the application motor: the tick, the waits and every per-second step, served by
// the subsystems as they stand. Only the board measurement is answered here, the way its thread
// would answer an order to measure. Once with nothing configured, once with the registry full.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Appmotor.h"
#include "AppmotorSubsystems.h"
#include "EventGroup.h"
#include "Registry.h"

namespace {
void benchTick(benchmark::State& state) {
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

void BM_AppmotorTick(benchmark::State& state) { benchTick(state); }
BENCHMARK(BM_AppmotorTick);

void BM_AppmotorTickRegistryFull(benchmark::State& state) {
  for (int i = 1; i <= REGISTRY_CAPACITY; i++) {
    RegistryEntry* e = Registry_Alloc(i);
    if (!e) {
      state.SkipWithError("registry slot");
      return;
    }
    std::snprintf(e->Name, sizeof e->Name, "Setting%d", i);
    e->FloatValue = i;
  }
  benchTick(state);
  for (int i = 1; i <= REGISTRY_CAPACITY; i++) Registry_Free(i);
}
BENCHMARK(BM_AppmotorTickRegistryFull);
}  // namespace

BENCHMARK_MAIN();
