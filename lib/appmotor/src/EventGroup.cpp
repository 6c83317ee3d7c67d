#include "EventGroup.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "CountingSemaphore.h"
#include "Mutex.h"

namespace {
// A post that joins the group when its time has come.
struct EventGroupDeferred {
  int event;
  timespec due;  // CLOCK_MONOTONIC
};

struct EventGroupRec {
  CountingSemaphore sem;  // one unit per posted occurrence not yet taken
  pthread_mutex_t lock;
  int events[EVENTGROUP_EVENTS_PER_GROUP];  // ids by priority, highest first; -1 free, at the end
  EventGroupDeferred deferred[EVENTGROUP_MAX_DEFERRED];  // under lock, in the order posted
  int deferredCount;
  int kicks;  // under lock: units posted only to make a waiter look at its deadline again
  int quietPosts;  // occurrences of quiet events counted in pending but not yet given a unit
};

struct Event {
  int32_t used;
  int32_t pending;
  int32_t group;
  int32_t priority;
  int32_t quiet;  // under the group's lock: posts do not wake the waiter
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

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec monoNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Lets the deferred posts that have fallen due join the group. Gives the nearest due time of those
// still held, if any.
bool promoteDue(EventGroupRec* g, timespec* nextDue) {
  // Nothing held: no clock and no lock. A post deferred just now comes with a kick that makes the
  // waiter look again.
  if (__atomic_load_n(&g->deferredCount, __ATOMIC_ACQUIRE) == 0) return false;
  timespec now = monoNow();
  int ready = 0;
  bool held = false;
  pthread_mutex_lock(&g->lock);
  int kept = 0;
  for (int i = 0; i < g->deferredCount; i++) {
    const EventGroupDeferred& d = g->deferred[i];
    if (before(now, d.due)) {
      if (!held || before(d.due, *nextDue)) *nextDue = d.due;
      held = true;
      g->deferred[kept++] = d;
    } else if (__atomic_load_n(&events[d.event].used, __ATOMIC_ACQUIRE)) {
      events[d.event].pending++;
      ready++;
    }
  }
  __atomic_store_n(&g->deferredCount, kept, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&g->lock);
  while (ready-- > 0) CountingSemaphore_Post(&g->sem);
  return held;
}

// Gives the quiet posts made since the last look their units, before the waiter takes one or
// goes to sleep: they are then taken in their turn, and every pending occurrence has a unit.
void promoteQuiet(EventGroupRec* g) {
  if (__atomic_load_n(&g->quietPosts, __ATOMIC_ACQUIRE) == 0) return;
  pthread_mutex_lock(&g->lock);
  int n = g->quietPosts;
  __atomic_store_n(&g->quietPosts, 0, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&g->lock);
  while (n-- > 0) CountingSemaphore_Post(&g->sem);
}

constexpr int kickTaken = -2;

// After a unit was taken: the highest-priority pending event, kickTaken for a unit that only asked
// the waiter to look again, or -1.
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
  if (taken < 0 && g->kicks > 0) {
    g->kicks--;
    taken = kickTaken;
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
  events[id] = Event{0, 0, group, priority, 0};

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
  bool quiet = events[event].quiet != 0;
  if (quiet) __atomic_store_n(&g->quietPosts, g->quietPosts + 1, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&g->lock);
  return quiet ? 0 : CountingSemaphore_Post(&g->sem);
}

int EventGroup_SetQuiet(int event, bool quiet) {
  EventGroupRec* g = groupOfEvent(event);
  if (!g) return -1;
  pthread_mutex_lock(&g->lock);
  events[event].quiet = quiet ? 1 : 0;
  pthread_mutex_unlock(&g->lock);
  return 0;
}

int EventGroup_ClearEvent(int event) {
  EventGroupRec* g = groupOfEvent(event);
  if (!g) return -1;
  pthread_mutex_lock(&g->lock);
  // Quiet posts without a unit get theirs first, so that exactly the dropped ones are taken.
  for (int n = g->quietPosts; n > 0; n--) CountingSemaphore_Post(&g->sem);
  __atomic_store_n(&g->quietPosts, 0, __ATOMIC_RELEASE);
  CountingSemaphore_Take(&g->sem, events[event].pending);
  events[event].pending = 0;
  int kept = 0;
  for (int i = 0; i < g->deferredCount; i++)
    if (g->deferred[i].event != event) g->deferred[kept++] = g->deferred[i];
  __atomic_store_n(&g->deferredCount, kept, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&g->lock);
  return 0;
}

namespace {
// Waits for an occurrence until the absolute monotonic limit, waking for deferred posts as they
// fall due; the event taken, or -1.
int waitUntil(EventGroupRec* g, const timespec& limit) {
  for (;;) {
    promoteQuiet(g);
    timespec due{};
    bool held = promoteDue(g, &due);
    timespec until = held && before(due, limit) ? due : limit;
    if (CountingSemaphore_WaitUntil(&g->sem, &until) == 0) {
      int taken = takeEvent(g);
      if (taken != kickTaken) return taken;
    } else if (errno != ETIMEDOUT || !before(monoNow(), limit)) {
      return -1;
    }
  }
}

// An occurrence that is there already, taken without the clock (a thread that serves a stream of
// requests finds the next one waiting): true with the event taken (or -1), false when there was
// none.
bool takeReady(EventGroupRec* g, int* taken) {
  promoteQuiet(g);
  timespec due{};
  promoteDue(g, &due);
  while (CountingSemaphore_TryTake(&g->sem) == 0) {
    *taken = takeEvent(g);
    if (*taken != kickTaken) return true;
  }
  return false;
}

timespec limitAfter(time_t seconds, long nanoseconds) {
  timespec t = monoNow();
  t.tv_sec += seconds;
  t.tv_nsec += nanoseconds;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}
}  // namespace

int EventGroup_Wait(int group) {
  EventGroupRec* g = groupAt(group);
  if (!g) return -1;
  int taken;
  if (takeReady(g, &taken)) return taken;
  return waitUntil(g, limitAfter(100000000, 0));  // in effect no limit
}

int EventGroup_TimedWait(int group, time_t seconds, long nanoseconds) {
  EventGroupRec* g = groupAt(group);
  if (!g) return -1;
  int taken;
  if (takeReady(g, &taken)) return taken;
  return waitUntil(g, limitAfter(seconds, nanoseconds));
}

int EventGroup_PostEventAfter(int event, long milliseconds) {
  EventGroupRec* g = groupOfEvent(event);
  if (!g || milliseconds < 0) return -1;
  timespec due = limitAfter(milliseconds / 1000, (milliseconds % 1000) * 1000000L);
  bool held = false;
  pthread_mutex_lock(&g->lock);
  if (g->deferredCount < EVENTGROUP_MAX_DEFERRED) {
    g->deferred[g->deferredCount] = EventGroupDeferred{event, due};
    __atomic_store_n(&g->deferredCount, g->deferredCount + 1, __ATOMIC_RELEASE);
    g->kicks++;
    held = true;
  }
  pthread_mutex_unlock(&g->lock);
  // A waiter asleep without a deadline for this post must look again: the kick's unit wakes it,
  // it finds no event for it and waits on with the new deadline.
  if (held) return CountingSemaphore_Post(&g->sem);
  return EventGroup_PostEvent(event);
}

int EventGroup_PendingCount(int event) {
  EventGroupRec* g = groupOfEvent(event);
  if (!g) return -1;
  pthread_mutex_lock(&g->lock);
  int n = events[event].pending;
  pthread_mutex_unlock(&g->lock);
  return n;
}

int EventGroup_PendingTotal(int group) {
  EventGroupRec* g = groupAt(group);
  if (!g) return -1;
  return CountingSemaphore_Count(&g->sem);
}
