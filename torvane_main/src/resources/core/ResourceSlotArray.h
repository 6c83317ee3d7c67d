// The slot array of a type whose records are plain zero-filled blocks that begin with their
// struct id: slots 1..Capacity, each a record or null. Alloc writes a fresh record over whatever
// the slot held; Free answers 1 for a free or out-of-range slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

template <typename T, int Capacity, uint32_t StructId>
struct ResourceSlotArray {
  static inline T* Slots[Capacity + 1];

  static void* Get(int index) { return Slots[index]; }

  static T* Alloc(int index) {
    if (index < 1 || index > Capacity) return nullptr;
    free(Slots[index]);
    auto* r = static_cast<T*>(calloc(1, sizeof(T)));
    if (r) r->StructID = StructId;
    Slots[index] = r;
    return r;
  }

  static int Free(int index) {
    if (index < 1 || index > Capacity || !Slots[index]) return 1;
    free(Slots[index]);
    Slots[index] = nullptr;
    return 0;
  }

  static void FreeAll() {
    for (int i = 1; i <= Capacity; i++) Free(i);
  }
};

// The state of slot index of a type's own slot array (slots 1..N-1): -2 outside, 1 free, -1 a
// record of another struct id (damaged), 0 a valid record.
template <typename T, size_t N>
int ResourceSlot_Status(T* (&slots)[N], int index, uint32_t structId) {
  if (index < 1 || index >= static_cast<int>(N)) return -2;
  if (!slots[index]) return 1;
  return slots[index]->StructID == structId ? 0 : -1;
}

// A zero-filled record with its struct id in a free slot of a type's own slot array (slots
// 1..N-1), given what it holds beyond zeros by init before the slot shows it; init may refuse
// (false), and the record goes again. Null for a slot out of range or taken, or no memory.
template <typename T, size_t N>
T* ResourceSlot_New(T* (&slots)[N], int index, uint32_t structId, std::type_identity_t<bool (*)(T*)> init = nullptr) {
  if (index < 1 || index >= static_cast<int>(N) || slots[index]) return nullptr;
  auto* r = static_cast<T*>(calloc(1, sizeof(T)));
  if (!r) return nullptr;
  r->StructID = structId;
  if (init && !init(r)) {
    free(r);
    return nullptr;
  }
  slots[index] = r;
  return r;
}

// Empties a slot whose record other threads may reach under the type's own lock (Lock: the type's
// scoped guard, made from lockArgs): the record leaves the slot under the lock, then loses its
// struct id and is freed outside it.
template <typename Lock, typename T, typename... LockArgs>
void ResourceSlot_Release(T*& slot, LockArgs... lockArgs) {
  T* r;
  {
    Lock lock(lockArgs...);
    r = slot;
    slot = nullptr;
  }
  if (r) r->StructID = 0;
  free(r);
}

// The lock of a type whose slots only one thread reaches.
struct ResourceSlot_NoLock {};

// A record's own release: what it owns, its struct id cleared, the record freed. Null is ignored.
template <typename T>
using ResourceSlot_Dispose = void (*)(T* record);

// A zero-filled record with its struct id in slot index (1..N-1) of a type's own slot array, put
// there under the type's lock (Lock) in place of whatever the slot held, which goes to dispose
// after, outside the lock (null: freed as it is). Null for an index out of range or no memory.
template <typename Lock, typename T, size_t N>
T* ResourceSlot_Replace(T* (&slots)[N], int index, uint32_t structId,
                        std::type_identity_t<ResourceSlot_Dispose<T>> dispose = nullptr) {
  if (index < 1 || index >= static_cast<int>(N)) return nullptr;
  auto* r = static_cast<T*>(calloc(1, sizeof(T)));
  if (!r) return nullptr;
  r->StructID = structId;
  T* old;
  {
    [[maybe_unused]] Lock lock;
    old = slots[index];
    slots[index] = r;
  }
  if (dispose)
    dispose(old);
  else
    free(old);
  return r;
}

// Empties a slot under the type's lock (Lock); the record goes to dispose after, outside it.
template <typename Lock, typename T>
void ResourceSlot_Empty(T*& slot, std::type_identity_t<ResourceSlot_Dispose<T>> dispose) {
  T* r;
  {
    [[maybe_unused]] Lock lock;
    r = slot;
    slot = nullptr;
  }
  dispose(r);
}
