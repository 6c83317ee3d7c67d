/*
 * Checks the integer-array helpers on fixed arrays whose count the caller keeps, and the text
 * scanners, which advance a char cursor past what they read. Several failed scans are checked to
 * leave the cursor where it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IntArray.h"
#include "TextScan.h"

namespace {

TEST(IntArray, SortedAndUniqueSets) {
  const struct {
    int32_t value;
    int result;
    std::vector<int32_t> after;
  } cases[] = {{7, 0, {1, 5, 7, 9}}, {5, 1, {1, 5, 9}}, {12, 0, {1, 5, 9, 12}}, {-3, 0, {-3, 1, 5, 9}}};
  for (const auto& c : cases) {
    int32_t a[4] = {1, 5, 9, 0};
    int count = 3;
    EXPECT_EQ(IntArray_InsertSorted(a, count, c.value), c.result) << c.value;
    // InsertSorted leaves the count to the caller, who grows it only on success.
    if (c.result == 0) count++;
    EXPECT_EQ(std::vector<int32_t>(a, a + count), c.after) << c.value;
  }
  int32_t u[3] = {4, 2, 0};
  EXPECT_EQ(IntArray_AddUnique(u, 2, 2), 1);
  EXPECT_EQ(IntArray_AddUnique(u, 2, 3), 0);
  EXPECT_EQ(u[2], 3);
  EXPECT_EQ(IntArray_IndexOf(u, 3, 3), 2);
  EXPECT_EQ(IntArray_IndexOf(u, 3, 2), -1);
  EXPECT_EQ(IntArray_MakeRoom(u, 3, 3), -1);
  EXPECT_EQ(IntArray_MakeRoom(u, 0, 0), -1);
  EXPECT_EQ(IntArray_InsertSorted(nullptr, 0, 1), -1);
}

TEST(TextScan, NumbersLiteralsAndDelimitedTexts) {
  const char* p = " \t\n42x";
  TextScan_SkipSpace(&p);
  int v = -1;
  EXPECT_EQ(TextScan_Int(&p, &v), 1);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(TextScan_Int(&p, &v), 0);  // at the x: nothing read, out reset
  EXPECT_EQ(v, 0);
  p = "-5";
  // A leading minus is not read: the result is 0 and the cursor stays on the '-'.
  EXPECT_EQ(TextScan_Int(&p, &v), 0);
  EXPECT_STREQ(p, "-5");
  uint64_t big;
  p = "18446744073709551615 ";
  EXPECT_EQ(TextScan_UInt64(&p, &big), 1);
  EXPECT_EQ(big, UINT64_MAX);
  p = "DATALOG 1";
  // The whole literal must match: "DATALOGFILE" fails without moving, then "DATALOG" matches and
  // the cursor stops on the space.
  EXPECT_EQ(TextScan_Match(&p, "DATALOGFILE"), 0);
  EXPECT_EQ(TextScan_Match(&p, "DATALOG"), 1);
  EXPECT_STREQ(p, " 1");

  const struct {
    const char* text;
    int size, result;
    const char* out;
    const char* rest;
  } cases[] = {{"\"abc\"z", 5, 1, "abc", "z"}, {"\"abc\"z", 4, 0, "abc", "\"z"}, {"\"\"", 2, 1, "", ""},
               {"\"ab", 10, 0, "ab", ""},          {"abc", 10, 0, "", "abc"},      {"\"a\"", 0, 0, "", "\"a\""}};
  // With size 4 the text is copied but the call returns 0 and leaves the closing quote; size 5
  // consumes it. An unclosed text copies what it has, and a missing opening quote or size 0 reads
  // nothing.
  for (const auto& c : cases) {
    char buf[16] = "";
    p = c.text;
    EXPECT_EQ(TextScan_Delimited(&p, '"', buf, c.size), c.result) << c.text << " " << c.size;
    EXPECT_STREQ(buf, c.out) << c.text << " " << c.size;
    EXPECT_STREQ(p, c.rest) << c.text << " " << c.size;
  }
}

}  // namespace
