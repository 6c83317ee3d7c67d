/*
 * Tests table interpolation over arrays of (x, y) points: an in-place sort by x that keeps each y
 * with its x, and a linear look-up over the sorted table. The look-up clamps outside the table to
 * the end values, and on a null table or zero count returns -1 and leaves the output untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Interpolation.h"

namespace {
// Collects just the x values, so a whole order is compared with one vector equality.
std::vector<double> xs(const std::vector<InterpPoint>& p) {
  std::vector<double> v;
  for (const auto& q : p) v.push_back(q.x);
  return v;
}
}  // namespace

TEST(Interpolation, SortOrdersByXAndKeepsPairs) {
  std::vector<InterpPoint> p = {{0.5, 5}, {0.7, 7}, {0.2, 2}};
  EXPECT_EQ(Interpolation_SortPoints(p.data(), 3), p.data());
  EXPECT_EQ(xs(p), (std::vector<double>{0.2, 0.5, 0.7}));
  // Each y was made as ten times its x, so a pair split by the sort shows up here.
  for (const auto& q : p) EXPECT_EQ(q.y, q.x * 10);

  // Already sorted, reversed, duplicates and negative values.
  std::vector<std::vector<double>> inputs = {
      {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, {3, 1, 3, 1, 2, 2}, {-1.5, 7, 0, -1.5, 100, 2.25, -3}, {9}};
  for (const auto& in : inputs) {
    std::vector<InterpPoint> t;
    for (double x : in) t.push_back({x, x});
    Interpolation_SortPoints(t.data(), static_cast<int>(t.size()));
    std::vector<double> want = in;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(xs(t), want);
  }
  EXPECT_EQ(Interpolation_SortPoints(nullptr, 3), nullptr);
  EXPECT_EQ(Interpolation_SortPoints(p.data(), 0), p.data());
}

TEST(Interpolation, LinearLookUp) {
  const InterpPoint t[] = {{0, 10}, {10, 20}, {20, 0}, {30, 5}};
  struct Case {
    double x, want;
  } cases[] = {{-5, 10}, {0, 10}, {5, 15}, {10, 20}, {15, 10}, {20, 0}, {29, 4.5}, {30, 5}, {1e9, 5}};
  for (const auto& c : cases) {
    double y = -1;
    ASSERT_EQ(Interpolation_Linear(t, 4, c.x, &y), 0);
    EXPECT_DOUBLE_EQ(y, c.want) << c.x;
  }
  const InterpPoint one[] = {{3, 7}};
  // A one-point table gives its only y before, at and after its x.
  for (double x : {0.0, 3.0, 9.0}) {
    double y = 0;
    ASSERT_EQ(Interpolation_Linear(one, 1, x, &y), 0);
    EXPECT_EQ(y, 7);
  }
  double y = 42;
  EXPECT_EQ(Interpolation_Linear(nullptr, 4, 1, &y), -1);
  EXPECT_EQ(Interpolation_Linear(t, 0, 1, &y), -1);
  EXPECT_EQ(y, 42);
}

// A step in the table (two points with one x): the search may stop on either point.
TEST(Interpolation, StepAtEqualXGivesSecondPointOrNaN) {
  // At x = 5 the exact look-up gives the second y, 2; at 7.5 the span from (5, 2) to (10, 3) gives
  // 2.5.
  const InterpPoint stopsOnSecond[] = {{0, 0}, {5, 1}, {5, 2}, {10, 3}};
  double y = 0;
  ASSERT_EQ(Interpolation_Linear(stopsOnSecond, 4, 5, &y), 0);
  EXPECT_EQ(y, 2);
  ASSERT_EQ(Interpolation_Linear(stopsOnSecond, 4, 7.5, &y), 0);
  EXPECT_DOUBLE_EQ(y, 2.5);
  const InterpPoint stopsOnFirst[] = {{0, 0}, {10, 1}, {10, 2}};
  ASSERT_EQ(Interpolation_Linear(stopsOnFirst, 3, 10, &y), 0);
  // Here the search stops on the first of the two points at x = 10, and the result is NaN.
  EXPECT_TRUE(std::isnan(y));
}
