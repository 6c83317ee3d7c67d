// Making mutexes. First-use initialisers for statically allocated mutexes (normal or
// recursive, always with priority inheritance): any thread may get there first, the mutex is
// made exactly once. Quiet initialisers for everything else: the common way to make a mutex,
// which is then locked with the plain system calls.
#pragma once

#include <pthread.h>

// Serialises the first-use initialisation of static mutexes.
extern pthread_mutex_t Mutex;

void Mutex_InitNormalPrioInheritMutex(pthread_mutex_t* mutex);
void Mutex_InitRecursivePrioInheritMutex(pthread_mutex_t* mutex);

// protocol: 0 none, 1 priority inheritance (the system's mutexes all pass 1); type: 0 normal,
// 1 recursive, 2 error-checking. Result 0, or the error number of the first step that failed.
int Mutex_InitQuiet(pthread_mutex_t* mutex, int protocol);
int Mutex_InitQuietTyped(pthread_mutex_t* mutex, int protocol, int type);

// Holds a mutex for one scope (a null mutex holds nothing).
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t* mutex) : mutex_(mutex) {
    if (mutex_) pthread_mutex_lock(mutex_);
  }
  ~MutexGuard() {
    if (mutex_) pthread_mutex_unlock(mutex_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t* mutex_;
};
