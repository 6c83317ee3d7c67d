// Bump allocator with save points: compiled executable arrays and everything of a parameter-bank
// request come from pools that are emptied whole. The header and each save point take 16 bytes
// of the pool on every platform (positions are kept as offsets), so a pool of a given size holds
// the same on the board and on a 64-bit host. Pools are not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SCRIPTMEMPOOL_STRUCT_ID = 0x534D656D;  // "SMem"
constexpr uint32_t SCRIPTMEMPOOL_SAVE_ID = 0x534D5250;    // "SMRP"
constexpr uint32_t SCRIPTMEMPOOL_HEADER = 16;

struct ScriptMemPool {
  uint32_t StructID;
  uint32_t Cursor;  // offset of the next free byte from the start of the pool
  uint32_t Size;    // whole allocation, header included
  uint32_t Used;    // header included: 16 when empty
};
static_assert(sizeof(ScriptMemPool) == SCRIPTMEMPOOL_HEADER);

// A save point: a 16-byte record inside the pool (struct id, its own offset, the pool's size and
// the pool's used count before it). It is a handle only: the record sits wherever the cursor
// stood, so it is read and written byte-wise.
struct ScriptMemPoolSave;
constexpr uint32_t SCRIPTMEMPOOL_SAVE_SIZE = 16;

ScriptMemPool* ScriptMemPool_Create(size_t size);
ScriptMemPool* ScriptMemPool_CreateRounded(size_t size, size_t unit);
void* ScriptMemPool_Alloc(ScriptMemPool* pool, size_t n);
void* ScriptMemPool_AllocAligned(ScriptMemPool* pool, size_t n, size_t unit);
void* ScriptMemPool_LazyAlloc(ScriptMemPool** pool, size_t size, size_t n);
void* ScriptMemPool_LazyAllocAligned(ScriptMemPool** pool, size_t size, size_t n, size_t unit);
void ScriptMemPool_Destroy(ScriptMemPool* pool);
uint32_t ScriptMemPool_Shrink(ScriptMemPool** pool, void** data);
uint32_t ScriptMemPool_Used(const ScriptMemPool* pool);
uint32_t ScriptMemPool_FreeSpace(const ScriptMemPool* pool);
uint32_t ScriptMemPool_Size(const ScriptMemPool* pool);
void* ScriptMemPool_Cursor(ScriptMemPool* pool);
void ScriptMemPool_Reset(ScriptMemPool* pool);
ScriptMemPoolSave* ScriptMemPool_SavePoint(ScriptMemPool* pool);
int ScriptMemPool_Restore(ScriptMemPool* pool, ScriptMemPoolSave* save);

// A chain of pools for memory that is handed out piece by piece and given back only as a whole,
// as the nodes of one compiled script are: one allocation for the lot while the first pool holds
// it, each further pool twice as large as the one before. Memory comes zero-filled and aligned
// for any type. Not thread-safe.
struct ScriptMemChain;

ScriptMemChain* ScriptMemChain_Create(size_t firstSize);
void* ScriptMemChain_Alloc(ScriptMemChain* chain, size_t n);
// True when p lies in memory the chain handed out (or could hand out).
bool ScriptMemChain_Contains(const ScriptMemChain* chain, const void* p);
// The pools the chain holds now.
int ScriptMemChain_PoolCount(const ScriptMemChain* chain);
void ScriptMemChain_Destroy(ScriptMemChain* chain);
