#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ScriptMemPool.h"

namespace {

bool allZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

TEST(ScriptMemPool, SizeLimitsCountTheHeader) {
  EXPECT_EQ(ScriptMemPool_Create(15), nullptr);
  ScriptMemPool* pool = ScriptMemPool_Create(32);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(ScriptMemPool_Used(pool), 16u);
  void* p = ScriptMemPool_Alloc(pool, 16);
  EXPECT_EQ(p, reinterpret_cast<char*>(pool) + 16);
  EXPECT_EQ(ScriptMemPool_Alloc(pool, 1), nullptr);
  EXPECT_EQ(ScriptMemPool_FreeSpace(pool), 0u);
  EXPECT_EQ(ScriptMemPool_SavePoint(pool), nullptr);  // a full pool has no room for one
  ScriptMemPool_Destroy(pool);

  // A save point costs exactly 16 bytes; alignment padding counts as used.
  pool = ScriptMemPool_CreateRounded(50, 16);
  EXPECT_EQ(ScriptMemPool_Size(pool), 64u);
  ASSERT_NE(ScriptMemPool_SavePoint(pool), nullptr);
  EXPECT_EQ(ScriptMemPool_Used(pool), 32u);
  ScriptMemPool_Alloc(pool, 3);
  void* aligned = ScriptMemPool_AllocAligned(pool, 8, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 8, 0u);
  EXPECT_EQ(ScriptMemPool_Used(pool), 48u);
  ScriptMemPool_Alloc(pool, 1);
  EXPECT_EQ(ScriptMemPool_AllocAligned(pool, 9, 8), nullptr);  // 7 padding + 9 > 15 left
  EXPECT_EQ(ScriptMemPool_Used(pool), 49u);                   // nothing changed
  EXPECT_NE(ScriptMemPool_AllocAligned(pool, 8, 8), nullptr);
  EXPECT_EQ(ScriptMemPool_FreeSpace(pool), 0u);
  ScriptMemPool_Destroy(pool);
}

TEST(ScriptMemPool, SavePointRestoreZeroesAndRefusesStrangers) {
  ScriptMemPool* pool = ScriptMemPool_Create(256);
  ScriptMemPool* other = ScriptMemPool_Create(128);
  ScriptMemPool_Alloc(pool, 5);  // the save point lands unaligned
  void* before = ScriptMemPool_Cursor(pool);
  uint32_t usedBefore = ScriptMemPool_Used(pool);
  ScriptMemPoolSave* save = ScriptMemPool_SavePoint(pool);
  memset(ScriptMemPool_Alloc(pool, 10), 0xAA, 10);
  memset(ScriptMemPool_AllocAligned(pool, 24, 8), 0xBB, 24);
  ScriptMemPoolSave* foreign = ScriptMemPool_SavePoint(other);

  EXPECT_EQ(ScriptMemPool_Restore(pool, foreign), -2);
  EXPECT_EQ(ScriptMemPool_Restore(nullptr, save), -1);
  ASSERT_EQ(ScriptMemPool_Restore(pool, save), 0);
  EXPECT_EQ(ScriptMemPool_Cursor(pool), before);
  EXPECT_EQ(ScriptMemPool_Used(pool), usedBefore);
  EXPECT_TRUE(allZero(before, 256 - usedBefore));
  EXPECT_EQ(ScriptMemPool_Restore(pool, save), -2);  // the record itself was given back

  ScriptMemPool_Reset(pool);
  EXPECT_EQ(ScriptMemPool_Used(pool), 16u);
  EXPECT_TRUE(allZero(reinterpret_cast<char*>(pool) + 16, 240));
  ScriptMemPool_Destroy(pool);
  ScriptMemPool_Destroy(other);
}

TEST(ScriptMemPool, ShrinkKeepsDataAndFillsThePool) {
  ScriptMemPool* pool = nullptr;
  auto* a = static_cast<int*>(ScriptMemPool_LazyAllocAligned(&pool, 2048, sizeof(int) * 4, alignof(int)));
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 4; i++) a[i] = i + 1;
  void* data = nullptr;
  EXPECT_EQ(ScriptMemPool_Shrink(&pool, &data), 32u);
  EXPECT_EQ(ScriptMemPool_Size(pool), 32u);
  EXPECT_EQ(ScriptMemPool_FreeSpace(pool), 0u);
  EXPECT_EQ(static_cast<int*>(data)[3], 4);
  EXPECT_EQ(ScriptMemPool_LazyAlloc(&pool, 2048, 1), nullptr);  // full, and not made anew
  ScriptMemPool_Destroy(pool);

  data = &pool;
  ScriptMemPool* bad = nullptr;
  EXPECT_EQ(ScriptMemPool_Shrink(&bad, &data), 0u);
  EXPECT_EQ(data, nullptr);
}

// Pieces of every size come zero-filled, aligned and apart from each other; the chain grows by a
// pool when one is full, a piece above the next pool's size gets one of its own, and only memory
// of the chain's pools is its own.
TEST(ScriptMemChain, PiecesFillOnePoolThenTheNext) {
  ScriptMemChain* chain = ScriptMemChain_Create(1024);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(ScriptMemChain_PoolCount(chain), 1);
  struct Piece {
    char* At;
    size_t Size;
  };
  std::vector<Piece> pieces;
  const size_t sizes[] = {0, 1, 7, 16, 40, 100, 333};
  for (int round = 0; round < 8; round++)
    for (size_t n : sizes) {
      auto* p = static_cast<char*>(ScriptMemChain_Alloc(chain, n));
      ASSERT_NE(p, nullptr) << n;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
      EXPECT_TRUE(allZero(p, n)) << n;
      EXPECT_TRUE(ScriptMemChain_Contains(chain, p));
      memset(p, 0xA5, n);  // would show in a later piece that overlapped this one
      pieces.push_back({p, n});
    }
  // 8 rounds of 497 bytes and their padding do not fit 1024 + 2048 bytes.
  const int grown = ScriptMemChain_PoolCount(chain);
  EXPECT_GE(grown, 3);
  auto* big = static_cast<char*>(ScriptMemChain_Alloc(chain, 100000));
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(allZero(big, 100000));
  EXPECT_TRUE(ScriptMemChain_Contains(chain, big + 99999));
  EXPECT_EQ(ScriptMemChain_PoolCount(chain), grown + 1);
  for (const Piece& piece : pieces)
    for (size_t i = 0; i < piece.Size; i++) ASSERT_EQ(static_cast<unsigned char>(piece.At[i]), 0xA5);
  std::vector<char> outside(64);
  EXPECT_FALSE(ScriptMemChain_Contains(chain, outside.data()));
  EXPECT_FALSE(ScriptMemChain_Contains(nullptr, outside.data()));
  EXPECT_EQ(ScriptMemChain_Alloc(nullptr, 8), nullptr);
  ScriptMemChain_Destroy(chain);
  ScriptMemChain_Destroy(nullptr);
}

}  // namespace
