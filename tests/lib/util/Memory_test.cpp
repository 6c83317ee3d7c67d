/*
 * Tests the allocation helpers: a failed allocation is logged under the wrapper's name together
 * with the caller name and number passed in, calloc returns zeroed memory, Dup copies an exact
 * byte count, and FillRandom writes a stream that keeps moving on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "LogCapture.h"
#include "Memory.h"
#include "TestRoot.h"

// Let impossible requests come back as null instead of stopping the sanitised build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

TEST(Memory, OutOfMemoryIsLoggedWithCaller) {
  TestRoot root;
  LogCapture log;
  // A request this large cannot be met, and with the option above the sanitiser returns null here
  // instead of aborting.
  EXPECT_EQ(Memory_Malloc(SIZE_MAX - 4096, "Grower", 17), nullptr);
  EXPECT_EQ(Memory_Calloc(SIZE_MAX - 4096, "Filler", 23), nullptr);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Memory_Malloc():"), std::string::npos) << lines[0];
  EXPECT_TRUE(endsWith(lines[0], ": Grower:17 malloc: Out of memory.\n")) << lines[0];
  EXPECT_NE(lines[1].find("Memory_Calloc():"), std::string::npos) << lines[1];
  EXPECT_TRUE(endsWith(lines[1], ": Filler:23 calloc: Out of memory.\n")) << lines[1];
}

TEST(Memory, CallocZeroesAndDupCopies) {
  auto* z = static_cast<unsigned char*>(Memory_Calloc(64, "t", 1));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0);
  const char text[] = "abc\0def";
  // sizeof text is 8 and counts the embedded NUL, so the copy must go by length and not stop at
  // the first NUL after "abc".
  auto* d = static_cast<char*>(Memory_Dup(text, sizeof text));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(memcmp(d, text, sizeof text), 0);
  free(z);
  free(d);
}

TEST(Memory, FillRandom) {
  unsigned char buf[64];
  memset(buf, 0xA5, sizeof buf);
  EXPECT_EQ(Memory_FillRandom(buf, 0), buf);  // seeds, touches nothing
  for (unsigned char c : buf) ASSERT_EQ(c, 0xA5);
  unsigned char a[64], b[64];
  Memory_FillRandom(a, sizeof a);
  Memory_FillRandom(b, sizeof b);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);  // the stream moves on
  int distinct = 0;
  bool seen[256] = {};
  for (unsigned char c : a) distinct += !seen[c], seen[c] = true;
  // 64 random bytes should show well over 20 of the 256 possible values; a constant or short-cycle
  // fill would not.
  EXPECT_GT(distinct, 20);
}
