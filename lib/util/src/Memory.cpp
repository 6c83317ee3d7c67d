/*
 * Wraps malloc and calloc with out-of-memory logging that names the caller and line, and copies a
 * block into fresh memory. It also fills buffers with bytes from a reentrant random generator,
 * seeded on first use under its own lock.
 */
#include "Memory.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "Mutex.h"

void* Memory_Malloc(size_t size, const char* caller, int line) {
  void* p = malloc(size);
  if (!p) TVLOG_ERROR("%s:%d malloc: Out of memory.\n", caller, line);
  return p;
}

void* Memory_Calloc(size_t size, const char* caller, int line) {
  void* p = calloc(1, size);
  if (!p) TVLOG_ERROR("%s:%d calloc: Out of memory.\n", caller, line);
  return p;
}

void* Memory_Dup(const void* source, size_t size) {
  void* p = malloc(size);
  // No bytes are read from source when size is zero.
  if (p && size) memcpy(p, source, size);
  return p;
}

namespace {
// Not a source of secrets: see Memory.h.
char randomState[256];
random_data randomCtl;
uint8_t randomNeedsSeed = 1;
pthread_mutex_t randomLock;  // zero-filled: made on first use
}  // namespace

void* Memory_FillRandom(void* buffer, unsigned count) {
  // The flag is checked without the lock and again under it, so only one thread seeds; the release
  // store pairs with this acquire load.
  if (__atomic_load_n(&randomNeedsSeed, __ATOMIC_ACQUIRE)) {
    Mutex_InitNormalPrioInheritMutex(&randomLock);
    pthread_mutex_lock(&randomLock);
    if (randomNeedsSeed) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      // The seed is the monotonic time in nanoseconds, cut down to unsigned by the cast.
      uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
      initstate_r(static_cast<unsigned>(ns), randomState, sizeof randomState, &randomCtl);
      __atomic_store_n(&randomNeedsSeed, 0, __ATOMIC_RELEASE);
    }
  } else {
    // random_r updates randomCtl, so every draw on both paths happens under the lock.
    pthread_mutex_lock(&randomLock);
  }
  auto* out = static_cast<unsigned char*>(buffer);
  for (unsigned i = 0; i < count; i++) {
    int32_t r = 0;
    random_r(&randomCtl, &r);
    // Each byte keeps only the low 8 bits of one draw.
    out[i] = static_cast<unsigned char>(r & 0xff);
  }
  pthread_mutex_unlock(&randomLock);
  return buffer;
}
