/*
 * Checks that Deps_Merge fills a record of function pointers from a caller's record. It keeps each
 * member that is set, nested records included, and takes the matching real member where the
 * caller's is null or no record is given. The compile-time checks show that OnlyFunctionPointers
 * accepts such records and rejects one holding a number or a data pointer.
 */
#include "Deps.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

int realA() { return 1; }
int realB(int x) { return x + 1; }
void realC() {}
int fakeA() { return 10; }
void fakeC() {}

struct Inner {
  void (*C)();
};
struct Seam {
  int (*A)();
  int (*B)(int);
  Inner In;
};
// The implementations every null member falls back to.
constexpr Seam real = {realA, realB, {realC}};

TEST(Deps, MergeTakesSetMembersAndTheRealFunctionsElsewhere) {
  Seam none = Deps_Merge<Seam>(nullptr, real);
  EXPECT_EQ(none.A, realA);
  EXPECT_EQ(none.B, realB);
  EXPECT_EQ(none.In.C, realC);

  // Value-initialised, so B stays null and must come from real.
  Seam given{};
  given.A = fakeA;
  given.In.C = fakeC;
  Seam merged = Deps_Merge(&given, real);
  EXPECT_EQ(merged.A, fakeA);
  EXPECT_EQ(merged.B, realB);  // left null: the real one
  EXPECT_EQ(merged.In.C, fakeC);
}

// Records that hold anything but function pointers are refused when they compile.
struct WithNumber {
  int (*A)();
  long N;
};
struct WithDataPointer {
  int (*A)();
  const char* Text;
};
// Seam has three direct members, the nested Inner counting as one, and still passes.
static_assert(deps_detail::OnlyFunctionPointers<Seam>(std::make_index_sequence<3>{}));
static_assert(!deps_detail::OnlyFunctionPointers<WithNumber>(std::make_index_sequence<2>{}));
static_assert(!deps_detail::OnlyFunctionPointers<WithDataPointer>(std::make_index_sequence<2>{}));

}  // namespace
