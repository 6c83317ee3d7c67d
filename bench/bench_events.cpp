// Event-group hand-over between two threads and the list's basic operations.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "EventGroup.h"
#include "LIST.h"

namespace {
// One iteration: post to the partner's group, wait for its answer in ours.
void BM_EventGroupPingPong(benchmark::State& state) {
  // Our thread waits on mine, which only ever receives pong. The partner waits on theirs, which
  // carries ping and stop.
  int mine = EventGroup_Create(), theirs = EventGroup_Create();
  int ping = EventGroup_AddEvent(theirs, 10), pong = EventGroup_AddEvent(mine, 10);
  int stop = EventGroup_AddEvent(theirs, 100);
  std::thread partner([&] {
    while (EventGroup_Wait(theirs) == ping) EventGroup_PostEvent(pong);
  });
  for (auto _ : state) {
    EventGroup_PostEvent(ping);
    benchmark::DoNotOptimize(EventGroup_Wait(mine));
  }
  // Stop has to be posted and the thread joined before its group is destroyed. Otherwise the
  // partner would still be waiting on it.
  EventGroup_PostEvent(stop);
  partner.join();
  for (int e : {ping, pong, stop}) EventGroup_RemoveEvent(e);
  EventGroup_Destroy(mine);
  EventGroup_Destroy(theirs);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventGroupPingPong)->UseRealTime();

// Post and take in one thread: the cost without a thread switch.
void BM_EventGroupPostWaitSameThread(benchmark::State& state) {
  int g = EventGroup_Create();
  int e = EventGroup_AddEvent(g, 10);
  for (auto _ : state) {
    EventGroup_PostEvent(e);
    benchmark::DoNotOptimize(EventGroup_Wait(g));
  }
  EventGroup_RemoveEvent(e);
  EventGroup_Destroy(g);
}
BENCHMARK(BM_EventGroupPostWaitSameThread);

// The items are addresses into this vector, so n must not exceed 4096.
std::vector<int> payload(4096);

void BM_ListInsertRemove(benchmark::State& state) {
  LIST* list = LIST_Create();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // n inserts followed by n removals leave the list empty again for the next iteration.
    for (int i = 0; i < n; i++) LIST_InsertAfter(list, &payload[i]);
    for (int i = 0; i < n; i++) benchmark::DoNotOptimize(LIST_Remove(list));
  }
  LIST_Destroy(list);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListInsertRemove)->Arg(16)->Arg(1024);

void BM_ListIterate(benchmark::State& state) {
  LIST* list = LIST_Create();
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; i++) LIST_Append(list, &payload[i]);
  for (auto _ : state) {
    LIST_First(list);
    // The length is taken once, and LIST_Next moves the list's current item forward each step.
    for (int i = 0, len = LIST_Length(list); i < len; i++, LIST_Next(list)) benchmark::DoNotOptimize(LIST_CItem(list));
  }
  // The list is emptied before LIST_Destroy.
  while (LIST_RemoveFirst(list)) {
  }
  LIST_Destroy(list);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListIterate)->Arg(16)->Arg(1024);

void BM_ListFind(benchmark::State& state) {
  LIST* list = LIST_Create();
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; i++) LIST_Append(list, &payload[i]);
  int k = 0;  // jump about so that each search walks part of the circle
  // Stepping by 577 modulo n jumps the target around. With n = 1024 it gives 577, 130, 707 and so
  // on, and an odd step over a power of two reaches every item.
  for (auto _ : state) benchmark::DoNotOptimize(LIST_Find(list, &payload[(k += 577) % n]));
  while (LIST_RemoveFirst(list)) {
  }
  LIST_Destroy(list);
}
BENCHMARK(BM_ListFind)->Arg(1024);
}  // namespace

BENCHMARK_MAIN();
