#include "EventGroup.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "CountingSemaphore.h"
#include "Mutex.h"

namespace {
struct EventGroupRec {
  CountingSemaphore sem;  // one unit per posted occurrence not yet taken
  pthread_mutex_t lock;
  int events[EVENTGROUP_EVENTS_PER_GROUP];  // ids by priority, highest first; -1 free, at the end
};

struct Event {
  int32_t used;
  int32_t pending;
  int32_t group;
  int32_t priority;
};

std::atomic<EventGroupRec*> groups[EVENTGROUP_MAX_GROUPS];
Event events[EVENTGROUP_MAX_EVENTS];
// Serialises the claim and release of table slots (start and stop of owners).
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;

EventGroupRec* groupAt(int group) {
  if (group < 0 || group >= EVENTGROUP_MAX_GROUPS) return nullptr;
  return groups[group].load(std::memory_order_acquire);
}

// The group of a registered event; null for a bad id, a free slot or a destroyed group.
EventGroupRec* groupOfEvent(int event) {
  if (event < 0 || event >= EVENTGROUP_MAX_EVENTS || !__atomic_load_n(&events[event].used, __ATOMIC_ACQUIRE))
    return nullptr;
  return groupAt(events[event].group);
}

int takeEvent(EventGroupRec* g) {
  int taken = -1;
  pthread_mutex_lock(&g->lock);
  for (int id : g->events) {
    if (id < 0) break;
    if (events[id].pending >= 1) {
      events[id].pending--;
      taken = id;
      break;
    }
  }
  pthread_mutex_unlock(&g->lock);
  return taken;
}

struct TableLock : MutexGuard {
  TableLock() : MutexGuard(&tableLock) {}
};
}  // namespace

int EventGroup_Create() {
  TableLock table;
  int n = 0;
  while (n < EVENTGROUP_MAX_GROUPS && groups[n].load()) n++;
  if (n == EVENTGROUP_MAX_GROUPS) return -1;
  auto* g = static_cast<EventGroupRec*>(calloc(1, sizeof(EventGroupRec)));
  if (!g) return -1;
  if (CountingSemaphore_Init(&g->sem) != 0) {
    free(g);
    return -1;
  }
  if (Mutex_InitQuiet(&g->lock, PTHREAD_PRIO_INHERIT) != 0) {
    CountingSemaphore_Destroy(&g->sem);
    free(g);
    return -1;
  }
  for (int& id : g->events) id = -1;
  groups[n].store(g, std::memory_order_release);
  return n;
}

int EventGroup_Destroy(int group) {
  TableLock table;
  EventGroupRec* g = groupAt(group);
  if (!g) return -1;
  groups[group].store(nullptr, std::memory_order_release);
  CountingSemaphore_Destroy(&g->sem);
  pthread_mutex_destroy(&g->lock);
  free(g);
  return 0;
}

int EventGroup_AddEvent(int group, int priority) {
  TableLock table;
  EventGroupRec* g = groupAt(group);
  if (!g) return -1;
  int id = 0;
  while (id < EVENTGROUP_MAX_EVENTS && events[id].used) id++;
  if (id == EVENTGROUP_MAX_EVENTS) return -1;
  events[id] = Event{0, 0, group, priority};

  bool placed = false;
  pthread_mutex_lock(&g->lock);
  int* list = g->events;
  if (list[EVENTGROUP_EVENTS_PER_GROUP - 1] < 0) {
    int at = 0;
    while (list[at] >= 0 && events[list[at]].priority >= priority) at++;
    for (int i = EVENTGROUP_EVENTS_PER_GROUP - 1; i > at; i--) list[i] = list[i - 1];
    list[at] = id;
    placed = true;
  }
  pthread_mutex_unlock(&g->lock);
  if (!placed) return -1;  // the slot was never marked used
  __atomic_store_n(&events[id].used, 1, __ATOMIC_RELEASE);
  return id;
}

int EventGroup_RemoveEvent(int event) {
  if (event < 0 || event >= EVENTGROUP_MAX_EVENTS) return -1;
  TableLock table;
  EventGroupRec* g = groupAt(events[event].group);
  if (g) pthread_mutex_lock(&g->lock);
  events[event].pending = 0;
  __atomic_store_n(&events[event].used, 0, __ATOMIC_RELEASE);
  if (g) {
    int* list = g->events;
    for (int i = 0; i < EVENTGROUP_EVENTS_PER_GROUP; i++) {
      if (list[i] != event) continue;
      for (int j = i; j < EVENTGROUP_EVENTS_PER_GROUP - 1; j++) list[j] = list[j + 1];
      list[EVENTGROUP_EVENTS_PER_GROUP - 1] = -1;
      break;
    }
    pthread_mutex_unlock(&g->lock);
  }
  return 0;
}

int EventGroup_PostEvent(int event) {
  EventGroupRec* g = groupOfEvent(event);
  if (!g) return -1;
  pthread_mutex_lock(&g->lock);
  events[event].pending++;
  pthread_mutex_unlock(&g->lock);
  return CountingSemaphore_Post(&g->sem);
}

int EventGroup_ClearEvent(int event) {
  EventGroupRec* g = groupOfEvent(event);
  if (!g) return -1;
  pthread_mutex_lock(&g->lock);
  CountingSemaphore_Take(&g->sem, events[event].pending);
  events[event].pending = 0;
  pthread_mutex_unlock(&g->lock);
  return 0;
}

int EventGroup_Wait(int group) {
  EventGroupRec* g = groupAt(group);
  if (!g) return -1;
  CountingSemaphore_TimedWait(&g->sem, 100000000, 0);  // in effect no limit
  return takeEvent(g);
}

int EventGroup_TimedWait(int group, time_t seconds, long nanoseconds) {
  EventGroupRec* g = groupAt(group);
  if (!g) return -1;
  if (CountingSemaphore_TimedWait(&g->sem, seconds, nanoseconds) != 0) return -1;
  return takeEvent(g);
}

int EventGroup_PendingTotal(int group) {
  EventGroupRec* g = groupAt(group);
  if (!g) return -1;
  return CountingSemaphore_Count(&g->sem);
}
