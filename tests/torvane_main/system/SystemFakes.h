// Stand-in event owner for the system module's tests: events are registered by name, their
// state is kept here and every change is counted.
#pragma once

#include <map>
#include <string>

#include "SystemModules.h"

// Keeps each event's name, whether it is active now and how often it was switched on and off, so
// tests can check both the current state and the number of transitions.
struct FakeEvents {
  struct Event {
    std::string name;
    bool active = false;
    int activations = 0, deactivations = 0;
  };
  // The table's lambdas capture nothing, so they reach the shared state only through this one
  // function-local instance.
  static FakeEvents& Get() {
    static FakeEvents f;
    return f;
  }
  // Keyed by handle; registration gives size plus one, so the first event gets 1 and the third
  // gets 3.
  std::map<int, Event> events;
  int sdChanges = 0;  // card changes reported so far
  bool cardPresent = false;

  // Scans in handle order and returns null when no event has that name; callers in the tests
  // dereference the result directly.
  Event* Find(const std::string& name) {
    for (auto& [h, e] : events)
      if (e.name == name) return &e;
    return nullptr;
  }
  static void Install() {
    // Clears events and counters before each test; the table below is built once and keeps
    // reaching the same instance through Get.
    Get() = FakeEvents{};
    static const SystemModules m = {
        [](const char* id, int, int, const char*) {
          int h = static_cast<int>(Get().events.size()) + 1;
          Get().events[h].name = id;
          return h;
        },
        [](int h) {
          auto& e = Get().events[h];
          e.active = true;
          e.activations++;
          return 1;
        },
        [](int h) {
          auto& e = Get().events[h];
          e.active = false;
          e.deactivations++;
          return 1;
        },
        [](int h) { return Get().events[h].active ? 1 : 0; },
        [](int* seen) {
          // Reports each card change once: with seen at 0 and sdChanges at 1, the first call
          // returns 1 and sets seen to 1, and the next returns 0.
          if (*seen == Get().sdChanges) return 0;
          *seen = Get().sdChanges;
          return 1;
        },
        []() { return Get().cardPresent ? 1 : 0; },
        nullptr,
        nullptr,
    };
    // The table is static, so the pointer handed over stays valid after Install returns.
    System_SetModules(&m);
  }
  static void Remove() { System_SetModules(nullptr); }
};
