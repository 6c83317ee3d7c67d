/*
 * Exercises the Statbuff ring buffer of doubles through its C API. Values go in at either end, and
 * once the capacity is reached the value at the other end is dropped; quantiles and aggregates are
 * then checked over the live contents. Buffers come from Statbuff_Create and are released with
 * free through the Buff unique_ptr, so each test frees its buffers on scope exit. The helpers read
 * a buffer back in logical order and wrap the out-parameter statistics calls. Later tests also
 * read Head and overwrite StructID directly, to check wrap-around and the refusal of an altered
 * record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "Statbuff.h"

namespace {

// The test releases Statbuff_Create's records with free, not delete, so the unique_ptr needs this
// deleter.
struct BuffDeleter {
  void operator()(Statbuff* b) const { free(b); }
};
using Buff = std::unique_ptr<Statbuff, BuffDeleter>;

// Each value is inserted at the end (second argument 1), so only the last ones remain when there
// are more values than capacity: make(3, {1, 2, 3, 4}) holds 2, 3, 4.
Buff make(int capacity, std::initializer_list<double> last = {}) {
  Buff b(Statbuff_Create(capacity));
  for (double v : last) Statbuff_Insert(b.get(), 1, v);
  return b;
}

// Reads by logical index 0..count-1 through Statbuff_GetAt, so the vector is in first-to-last
// order whatever ring slot the first value sits in.
std::vector<double> contents(Statbuff* b) {
  std::vector<double> v;
  for (int i = 0; i < Statbuff_GetInfo(b, STATBUFF_INFO_COUNT); i++) {
    double x;
    EXPECT_EQ(Statbuff_GetAt(b, i, &x), 0);
    v.push_back(x);
  }
  return v;
}

double quantile(Statbuff* b, int what) {
  // The -99 preset makes an output that was never written show up as a mismatch.
  double v = -99;
  EXPECT_EQ(Statbuff_Quantile(b, what, &v), 0);
  return v;
}
double aggregate(Statbuff* b, int what) {
  double v = -99;
  EXPECT_EQ(Statbuff_Aggregate(b, what, &v), 0);
  return v;
}

TEST(Statbuff, InsertAtEitherEndDropsAtTheOther) {
  Buff b = make(3, {1, 2, 3, 4});
  EXPECT_EQ(contents(b.get()), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(Statbuff_GetInfo(b.get(), STATBUFF_INFO_FULL), 1);
  // Inserting at the front (0) of a full buffer drops the last value: {2, 3, 4} becomes {0, 2, 3}.
  Statbuff_Insert(b.get(), 0, 0);
  EXPECT_EQ(contents(b.get()), (std::vector<double>{0, 2, 3}));
  double first, last;
  Statbuff_GetFirst(b.get(), &first);
  Statbuff_GetLast(b.get(), &last);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 3);
  // A buffer of one value replaces it from either end.
  Buff one = make(1, {5, 6});
  EXPECT_EQ(contents(one.get()), (std::vector<double>{6}));
  EXPECT_EQ(Statbuff_GetInfo(one.get(), STATBUFF_INFO_FULL), 1);
}

// The rows expect each quartile to be the median of the lower or upper half, with the middle value
// counted in both halves when the count is odd: for {1, 2, 3, 4, 5}, Q1 is the median of 1, 2, 3,
// which is 2. In the eight-value row, the halves {1, 2, 3, 5} and {6, 7, 8, 100} give 2.5 and 7.5,
// and the interquartile mean is (3 + 5 + 6 + 7) / 4 = 5.25. An empty buffer still returns 0 from
// every call, with all results 0.
TEST(Statbuff, Statistics) {
  const struct {
    int capacity;
    std::vector<double> inserted;  // at the end, in order
    double median, q1, q3, iqmean, mean, sum, max, min;
  } cases[] = {
      {10, {1, 2, 3, 4}, 2.5, 1.5, 3.5, 2.5, 2.5, 10, 4, 1},
      {10, {1, 2, 3, 4, 5}, 3, 2, 4, 3, 3, 15, 5, 1},
      {10, {1, 2, 3}, 2, 1.5, 2.5, 2, 2, 6, 3, 1},
      {10, {4, 2}, 3, 2, 4, 3, 3, 6, 4, 2},
      {10, {7}, 7, 7, 7, 7, 7, 7, 7, 7},
      {10, {}, 0, 0, 0, 0, 0, 0, 0, 0},
      // Wrapped ring, unordered: holds 4, 1, 3, 2 after the 9 was dropped.
      {4, {9, 4, 1, 3, 2}, 2.5, 1.5, 3.5, 2.5, 2.5, 10, 4, 1},
      // Eight values: the interquartile mean drops the two lowest and the two highest.
      {8, {8, 1, 7, 2, 6, 3, 5, 100}, 5.5, 2.5, 7.5, 5.25, 16.5, 132, 100, 1},
  };
  for (const auto& c : cases) {
    Buff b(Statbuff_Create(c.capacity));
    for (double v : c.inserted) Statbuff_Insert(b.get(), 1, v);
    SCOPED_TRACE(testing::PrintToString(c.inserted));
    EXPECT_DOUBLE_EQ(quantile(b.get(), STATBUFF_MEDIAN), c.median);
    EXPECT_DOUBLE_EQ(quantile(b.get(), STATBUFF_Q1), c.q1);
    EXPECT_DOUBLE_EQ(quantile(b.get(), STATBUFF_Q3), c.q3);
    EXPECT_DOUBLE_EQ(quantile(b.get(), STATBUFF_IQMEAN), c.iqmean);
    EXPECT_DOUBLE_EQ(aggregate(b.get(), STATBUFF_MEAN), c.mean);
    EXPECT_DOUBLE_EQ(aggregate(b.get(), STATBUFF_SUM), c.sum);
    EXPECT_DOUBLE_EQ(aggregate(b.get(), STATBUFF_MAX), c.max);
    EXPECT_DOUBLE_EQ(aggregate(b.get(), STATBUFF_MIN), c.min);
    // Inserts past the capacity leave the reported capacity unchanged.
    EXPECT_EQ(Statbuff_GetInfo(b.get(), STATBUFF_INFO_CAPACITY), c.capacity);
  }
  // Unknown statistics are refused only when they would be computed.
  Buff b = make(4, {1, 2});
  double v;
  // Statistic id 4 is not one of the known constants; the buffer is not empty, so the calculation
  // is reached and refused with -1.
  EXPECT_EQ(Statbuff_Quantile(b.get(), 4, &v), -1);
  EXPECT_EQ(Statbuff_Aggregate(b.get(), 4, &v), -1);
}

TEST(Statbuff, MethodsAfterWrapAround) {
  // Capacity 10 filled with 11 values, then shortened from the front: the first value sits at a
  // high ring slot and the values wrap past the end of the ring.
  Buff b = make(10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // Eleven inserts put the eleventh value in slot 0 and the first value, 2, in slot 1. Four front
  // removals then leave 6 as the first value, in slot 5.
  for (int i = 0; i < 4; i++) Statbuff_Remove(b.get(), 0);
  EXPECT_EQ(b->Head, 5);
  EXPECT_EQ(contents(b.get()), (std::vector<double>{6, 7, 8, 9, 10, 11}));
  EXPECT_DOUBLE_EQ(quantile(b.get(), STATBUFF_MEDIAN), 8.5);  // sorted copy rebuilt after removals

  // Reverse flips the logical order in place.
  Statbuff_Reverse(b.get());
  EXPECT_EQ(contents(b.get()), (std::vector<double>{11, 10, 9, 8, 7, 6}));
  // Removing from the end drops 6, and the front insert of 3 brings the count back to six without
  // filling the buffer.
  Statbuff_Remove(b.get(), 1);
  Statbuff_Insert(b.get(), 0, 3);
  EXPECT_EQ(contents(b.get()), (std::vector<double>{3, 11, 10, 9, 8, 7}));
  // Sorted, the values are {3, 7, 8, 9, 10, 11}: the lower half 3, 7, 8 gives 7 and the upper half
  // 9, 10, 11 gives 10.
  EXPECT_DOUBLE_EQ(quantile(b.get(), STATBUFF_Q1), 7);
  EXPECT_DOUBLE_EQ(quantile(b.get(), STATBUFF_Q3), 10);

  // Sort rewrites the contents in ascending logical order, so the first value equals the minimum
  // and the last the maximum. A second sort leaves the order as it is.
  Statbuff_Sort(b.get());
  EXPECT_EQ(contents(b.get()), (std::vector<double>{3, 7, 8, 9, 10, 11}));
  double first, last;
  Statbuff_GetFirst(b.get(), &first);
  Statbuff_GetLast(b.get(), &last);
  EXPECT_EQ(first, aggregate(b.get(), STATBUFF_MIN));
  EXPECT_EQ(last, aggregate(b.get(), STATBUFF_MAX));
  Statbuff_Sort(b.get());
  EXPECT_EQ(contents(b.get()), (std::vector<double>{3, 7, 8, 9, 10, 11}));
  // Filling past the capacity after the sort wraps again from slot 0.
  for (double v : {1, 2, 4, 5, 6}) Statbuff_Insert(b.get(), 1, v);
  // Six values plus five inserts exceed capacity 10 by one, so 3 is dropped from the front.
  EXPECT_EQ(contents(b.get()), (std::vector<double>{7, 8, 9, 10, 11, 1, 2, 4, 5, 6}));
  Statbuff_Insert(b.get(), 1, 12);
  Statbuff_Insert(b.get(), 1, 13);
  // The two further inserts drop 7 and 8. Sorted, the values are 1, 2, 4, 5, 6, 9, 10, 11, 12, 13,
  // and the median is (6 + 9) / 2 = 7.5.
  EXPECT_EQ(contents(b.get()), (std::vector<double>{9, 10, 11, 1, 2, 4, 5, 6, 12, 13}));
  EXPECT_DOUBLE_EQ(quantile(b.get(), STATBUFF_MEDIAN), 7.5);
}

TEST(Statbuff, RemoveAndClearEdges) {
  Buff b = make(3);
  // Removing from either end of an empty buffer changes nothing.
  Statbuff_Remove(b.get(), 0);
  Statbuff_Remove(b.get(), 1);
  EXPECT_EQ(Statbuff_GetInfo(b.get(), STATBUFF_INFO_COUNT), 0);
  double v = -1;
  // GetFirst on an empty buffer still returns 0 and writes 0.
  EXPECT_EQ(Statbuff_GetFirst(b.get(), &v), 0);
  EXPECT_EQ(v, 0);
  Statbuff_Insert(b.get(), 1, 4);
  Statbuff_Remove(b.get(), 1);
  Statbuff_Insert(b.get(), 0, 5);
  EXPECT_EQ(contents(b.get()), (std::vector<double>{5}));
  // Index 1 is past the single stored value and is refused with -1.
  EXPECT_EQ(Statbuff_GetAt(b.get(), 1, &v), -1);
  Statbuff_Insert(b.get(), 1, 1);
  // After Clear the buffer reads as empty, and the median of no values is 0.
  Statbuff_Clear(b.get());
  EXPECT_EQ(contents(b.get()), std::vector<double>{});
  EXPECT_EQ(quantile(b.get(), STATBUFF_MEDIAN), 0);
}

TEST(Statbuff, CreationAndForeignRecords) {
  // Capacities are accepted only from 1 to 4000.
  EXPECT_EQ(Statbuff_Create(0), nullptr);
  EXPECT_EQ(Statbuff_Create(4001), nullptr);
  EXPECT_NE(make(1), nullptr);
  Buff big = make(4000);
  ASSERT_NE(big, nullptr);
  // Front inserts of 0..4000 leave 0 at the end, where the 4001st insert drops it.
  for (int i = 0; i < 4001; i++) Statbuff_Insert(big.get(), 0, i);
  EXPECT_DOUBLE_EQ(quantile(big.get(), STATBUFF_MEDIAN), 2000.5);  // values 1..4000
  // With StructID changed, every call shown refuses the record with -1; GetInfo then returns -1
  // instead of a count.
  big->StructID = 0;
  double v;
  EXPECT_EQ(Statbuff_Insert(big.get(), 1, 1), -1);
  EXPECT_EQ(Statbuff_GetInfo(big.get(), STATBUFF_INFO_COUNT), -1);
  EXPECT_EQ(Statbuff_Quantile(big.get(), STATBUFF_MEDIAN, &v), -1);
  EXPECT_EQ(Statbuff_GetAt(nullptr, 0, &v), -1);
}

TEST(Statbuff, CombSortSortsEverySize) {
  // The fixed seed makes the random arrays the same on every run; n = 0 checks that an empty array
  // is accepted.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(-50, 50);
  for (int n = 0; n <= 40; n++) {
    std::vector<double> v(n);
    for (auto& x : v) x = static_cast<int>(d(rng));  // repeated values too
    std::vector<double> expected = v;
    std::sort(expected.begin(), expected.end());
    Statbuff_CombSort(v.data(), n);
    EXPECT_EQ(v, expected) << n;
  }
}

}  // namespace
