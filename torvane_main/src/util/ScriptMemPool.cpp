// Pools: one allocation, a 16-byte header, then space handed out by moving a cursor.
#include "ScriptMemPool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Layout of a save point inside the pool: a mark, then the pool's cursor, size and used count at
// saving time.
struct scriptMemPool_SaveRecord {
  uint32_t StructID, Cursor, Size, Used;
};
static_assert(sizeof(scriptMemPool_SaveRecord) == SCRIPTMEMPOOL_SAVE_SIZE);

// A pool is recognised by the mark in its header; each public pool function below checks it and
// refuses null or an unmarked block.
bool scriptMemPool_Valid(const ScriptMemPool* pool) {
  return pool && pool->StructID == SCRIPTMEMPOOL_STRUCT_ID;
}

// Cursor and Used are offsets from this address, header included.
char* scriptMemPool_Base(ScriptMemPool* pool) { return reinterpret_cast<char*>(pool); }

}  // namespace

ScriptMemPool* ScriptMemPool_Create(size_t size) {
  // The header must fit and Size is a 32-bit field, so smaller or larger sizes return null.
  if (size < SCRIPTMEMPOOL_HEADER || size > UINT32_MAX) return nullptr;
  auto* pool = static_cast<ScriptMemPool*>(calloc(1, size));
  if (!pool) return nullptr;
  pool->StructID = SCRIPTMEMPOOL_STRUCT_ID;
  // The first byte handed out lies right after the header.
  pool->Cursor = pool->Used = SCRIPTMEMPOOL_HEADER;
  pool->Size = static_cast<uint32_t>(size);
  return pool;
}

ScriptMemPool* ScriptMemPool_CreateRounded(size_t size, size_t unit) {
  // Example: size 1000 with unit 16 becomes 1008; unit 0 leaves size unchanged; a size that would
  // overflow returns null.
  if (unit && size % unit) {
    if (size > SIZE_MAX - unit) return nullptr;
    size += unit - size % unit;
  }
  return ScriptMemPool_Create(size);
}

void* ScriptMemPool_Alloc(ScriptMemPool* pool, size_t n) {
  // Comparing n with the free space instead of adding it to Used cannot overflow; n 0 returns the
  // cursor without moving it.
  if (!scriptMemPool_Valid(pool) || n > pool->Size - pool->Used) return nullptr;
  void* p = scriptMemPool_Base(pool) + pool->Cursor;
  pool->Cursor += static_cast<uint32_t>(n);
  pool->Used += static_cast<uint32_t>(n);
  return p;
}

void* ScriptMemPool_AllocAligned(ScriptMemPool* pool, size_t n, size_t unit) {
  if (!scriptMemPool_Valid(pool) || unit == 0) return nullptr;
  auto addr = reinterpret_cast<uintptr_t>(scriptMemPool_Base(pool) + pool->Cursor);
  // Pads from the actual address: one ending in 8 with unit 16 pads 8, an aligned one pads 0.
  size_t pad = (unit - addr % unit) % unit;
  size_t room = pool->Size - pool->Used;
  // Both padding and n must fit, otherwise nothing moves.
  if (pad > room || n > room - pad) return nullptr;
  pool->Cursor += static_cast<uint32_t>(pad);
  pool->Used += static_cast<uint32_t>(pad);
  return ScriptMemPool_Alloc(pool, n);
}

void* ScriptMemPool_LazyAlloc(ScriptMemPool** pool, size_t size, size_t n) {
  if (!pool) return nullptr;
  // Made on first use; if that fails *pool stays null, this call returns null and the next one
  // tries again.
  if (!*pool) *pool = ScriptMemPool_Create(size);
  return ScriptMemPool_Alloc(*pool, n);
}

void* ScriptMemPool_LazyAllocAligned(ScriptMemPool** pool, size_t size, size_t n, size_t unit) {
  if (!pool) return nullptr;
  if (!*pool) *pool = ScriptMemPool_Create(size);
  return ScriptMemPool_AllocAligned(*pool, n, unit);
}

void ScriptMemPool_Destroy(ScriptMemPool* pool) {
  if (!scriptMemPool_Valid(pool)) return;
  // The mark is cleared before the block is freed.
  pool->StructID = 0;
  free(pool);
}

uint32_t ScriptMemPool_Shrink(ScriptMemPool** pool, void** data) {
  if (!pool || !scriptMemPool_Valid(*pool)) {
    if (data) *data = nullptr;
    return 0;
  }
  ScriptMemPool* p = *pool;
  // Cuts the block to the used bytes; if realloc fails the pool is kept, 0 is returned and *data
  // is still set.
  auto* moved = static_cast<ScriptMemPool*>(realloc(p, p->Used));
  if (moved) {
    *pool = p = moved;
    p->Size = p->Used;
  }
  if (data) *data = scriptMemPool_Base(p) + SCRIPTMEMPOOL_HEADER;
  return moved ? p->Used : 0;
}

uint32_t ScriptMemPool_Used(const ScriptMemPool* pool) { return scriptMemPool_Valid(pool) ? pool->Used : 0; }

uint32_t ScriptMemPool_FreeSpace(const ScriptMemPool* pool) {
  return scriptMemPool_Valid(pool) ? pool->Size - pool->Used : 0;
}

uint32_t ScriptMemPool_Size(const ScriptMemPool* pool) { return scriptMemPool_Valid(pool) ? pool->Size : 0; }

void* ScriptMemPool_Cursor(ScriptMemPool* pool) {
  return scriptMemPool_Valid(pool) ? scriptMemPool_Base(pool) + pool->Cursor : nullptr;
}

void ScriptMemPool_Reset(ScriptMemPool* pool) {
  if (!scriptMemPool_Valid(pool)) return;
  // Zeroes every byte handed out, so later allocations start from zeros as in a fresh pool.
  memset(scriptMemPool_Base(pool) + SCRIPTMEMPOOL_HEADER, 0, pool->Used - SCRIPTMEMPOOL_HEADER);
  pool->Cursor = pool->Used = SCRIPTMEMPOOL_HEADER;
}

ScriptMemPoolSave* ScriptMemPool_SavePoint(ScriptMemPool* pool) {
  if (!scriptMemPool_Valid(pool)) return nullptr;
  // The record is itself allocated at the cursor, so its Cursor field equals its own offset, which
  // Restore checks.
  scriptMemPool_SaveRecord rec{SCRIPTMEMPOOL_SAVE_ID, pool->Cursor, pool->Size, pool->Used};
  void* p = ScriptMemPool_Alloc(pool, sizeof rec);
  if (!p) return nullptr;
  memcpy(p, &rec, sizeof rec);
  return static_cast<ScriptMemPoolSave*>(p);
}

int ScriptMemPool_Restore(ScriptMemPool* pool, ScriptMemPoolSave* save) {
  if (!scriptMemPool_Valid(pool)) return -1;
  if (!save) return -2;
  // The record must lie inside this pool's used space before it can be read at all.
  char* base = scriptMemPool_Base(pool);
  auto* at = reinterpret_cast<char*>(save);
  if (at < base + SCRIPTMEMPOOL_HEADER || at > base + pool->Used - sizeof(scriptMemPool_SaveRecord)) return -2;
  scriptMemPool_SaveRecord rec;
  memcpy(&rec, at, sizeof rec);
  // The record must carry the save mark, this pool's size and its own offset, and must not claim
  // more use than now.
  if (rec.StructID != SCRIPTMEMPOOL_SAVE_ID || rec.Size != pool->Size ||
      rec.Cursor != static_cast<uint32_t>(at - base) || rec.Used > pool->Used)
    return -2;
  // Example: saved at Used 100, the record takes 100..115; by Used 200 restore zeroes 100 bytes
  // from offset 100 and sets Used to 100, releasing the record too.
  memset(base + rec.Cursor, 0, pool->Used - rec.Used);
  pool->Cursor = rec.Cursor;
  pool->Used = rec.Used;
  return 0;
}

// Each pool of a chain starts with a link to the pool made before it; the chain record itself
// sits in the first pool, so a chain that never grows is exactly one allocation.
namespace {

// Every piece a chain hands out is aligned for any type.
constexpr size_t SCRIPTMEMCHAIN_ALIGN = alignof(std::max_align_t);
constexpr size_t SCRIPTMEMCHAIN_MIN_POOL = 1024;
// The first pool is clamped to 1024 bytes..16 MiB, and pool sizes stop doubling once they reach 16
// MiB.
constexpr size_t SCRIPTMEMCHAIN_MAX_POOL = size_t{1} << 24;

struct scriptMemChain_Link {
  ScriptMemPool* Previous;
};
// malloc aligns a pool for any type, so the link is always the first thing behind the header.
static_assert(SCRIPTMEMPOOL_HEADER % SCRIPTMEMCHAIN_ALIGN == 0);

// Reads the link stored right after the header; null marks the oldest pool.
ScriptMemPool* scriptMemChain_Previous(ScriptMemPool* pool) {
  return reinterpret_cast<scriptMemChain_Link*>(scriptMemPool_Base(pool) + SCRIPTMEMPOOL_HEADER)->Previous;
}

ScriptMemPool* scriptMemChain_NewPool(size_t size, ScriptMemPool* previous) {
  ScriptMemPool* pool = ScriptMemPool_CreateRounded(size, SCRIPTMEMCHAIN_ALIGN);
  if (!pool) return nullptr;
  auto* link = static_cast<scriptMemChain_Link*>(
      ScriptMemPool_AllocAligned(pool, sizeof(scriptMemChain_Link), SCRIPTMEMCHAIN_ALIGN));
  if (!link) {
    ScriptMemPool_Destroy(pool);
    return nullptr;
  }
  link->Previous = previous;
  return pool;
}

}  // namespace

// Newest heads the list of pools linked backwards; NextSize is the size for the next pool made.
struct ScriptMemChain {
  ScriptMemPool* Newest;
  size_t NextSize;
};

ScriptMemChain* ScriptMemChain_Create(size_t firstSize) {
  if (firstSize < SCRIPTMEMCHAIN_MIN_POOL) firstSize = SCRIPTMEMCHAIN_MIN_POOL;
  if (firstSize > SCRIPTMEMCHAIN_MAX_POOL) firstSize = SCRIPTMEMCHAIN_MAX_POOL;
  ScriptMemPool* pool = scriptMemChain_NewPool(firstSize, nullptr);
  if (!pool) return nullptr;
  auto* chain =
      static_cast<ScriptMemChain*>(ScriptMemPool_AllocAligned(pool, sizeof(ScriptMemChain), SCRIPTMEMCHAIN_ALIGN));
  if (!chain) {
    ScriptMemPool_Destroy(pool);
    return nullptr;
  }
  chain->Newest = pool;
  // Example: firstSize 100 is raised to 1024 and NextSize becomes 2048.
  chain->NextSize = firstSize * 2 > SCRIPTMEMCHAIN_MAX_POOL ? SCRIPTMEMCHAIN_MAX_POOL : firstSize * 2;
  return chain;
}

void* ScriptMemChain_Alloc(ScriptMemChain* chain, size_t n) {
  // The cap keeps n plus header and padding within a pool's 32-bit size.
  if (!chain || n > UINT32_MAX / 2) return nullptr;
  // A zero request still takes space, so each call gets its own address.
  if (n == 0) n = 1;
  // Only the newest pool is tried; space left in older pools stays unused.
  if (void* p = ScriptMemPool_AllocAligned(chain->Newest, n, SCRIPTMEMCHAIN_ALIGN)) return p;
  // A piece larger than the next pool gets a pool of its own size.
  size_t overhead = SCRIPTMEMPOOL_HEADER + 2 * SCRIPTMEMCHAIN_ALIGN;
  // Example with a 16-byte header and alignment 16: overhead is 48, so with NextSize 2048 a
  // request of 5000 gets a pool of 5048 bytes.
  size_t size = chain->NextSize < n + overhead ? n + overhead : chain->NextSize;
  ScriptMemPool* pool = scriptMemChain_NewPool(size, chain->Newest);
  if (!pool) return nullptr;
  chain->Newest = pool;
  // Doubles only while below 16 MiB, whatever size this pool got.
  if (chain->NextSize < SCRIPTMEMCHAIN_MAX_POOL) chain->NextSize *= 2;
  return ScriptMemPool_AllocAligned(pool, n, SCRIPTMEMCHAIN_ALIGN);
}

bool ScriptMemChain_Contains(const ScriptMemChain* chain, const void* p) {
  if (!chain) return false;
  auto at = reinterpret_cast<uintptr_t>(p);
  for (ScriptMemPool* pool = chain->Newest; pool;) {
    auto base = reinterpret_cast<uintptr_t>(pool);
    // An address anywhere in a pool's block, header and link included, counts.
    if (at >= base && at < base + pool->Size) return true;
    pool = scriptMemChain_Previous(pool);
  }
  return false;
}

int ScriptMemChain_PoolCount(const ScriptMemChain* chain) {
  int count = 0;
  for (ScriptMemPool* pool = chain ? chain->Newest : nullptr; pool; count++) pool = scriptMemChain_Previous(pool);
  return count;
}

void ScriptMemChain_Destroy(ScriptMemChain* chain) {
  if (!chain) return;
  // The chain record lives in the oldest pool, which goes last.
  ScriptMemPool* pool = chain->Newest;
  while (pool) {
    // The link sits in the pool about to be freed, so it is read first.
    ScriptMemPool* previous = scriptMemChain_Previous(pool);
    ScriptMemPool_Destroy(pool);
    pool = previous;
  }
}
