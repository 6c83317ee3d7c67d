/*
 * Drives a fixed-capacity character ring: appends that fill it and then wrap it, prints of the
 * newest text oldest first, refused appends that must leave the ring as it was, and an escaped
 * copy that is cut only between escapes.
 */
#include <gtest/gtest.h>

#include <string>

#include "TextRing.h"

namespace {

// Prefills the buffer so that a print which wrote nothing would show, and requires the print to
// report 1.
std::string printed(TextRing* r) {
  char buf[64] = "untouched";
  EXPECT_EQ(TextRing_PrintTo(r, buf, sizeof buf), 1);
  return buf;
}

TEST(TextRing, KeepsTheNewestCharacters) {
  TextRing* r = TextRing_Create(10);
  char buf[16] = "untouched";
  EXPECT_EQ(TextRing_PrintTo(r, buf, sizeof buf), 0);  // nothing appended yet
  EXPECT_STREQ(buf, "untouched");

  ASSERT_EQ(TextRing_Append(r, "0123456789", 10), 1);
  EXPECT_EQ(TextRing_GetLength(r), 10);
  EXPECT_EQ(r->Wrapped, 0);
  EXPECT_EQ(printed(r), "0123456789");
  ASSERT_EQ(TextRing_Append(r, "abc", 3), 1);
  EXPECT_EQ(r->Wrapped, 1);
  EXPECT_EQ(TextRing_GetLength(r), 10);
  // Capacity 10 after 13 appended characters keeps only the last 9.
  EXPECT_EQ(printed(r), "456789abc");  // the separator costs one character
  ASSERT_EQ(TextRing_Append(r, "defghij", 7), 1);
  EXPECT_EQ(printed(r), "abcdefghij");  // write position at the end: the whole buffer
  ASSERT_EQ(TextRing_Append(r, "XYZ", 3), 1);
  EXPECT_EQ(printed(r), "efghijXYZ");

  // Once wrapped, the length reads 10, so 11 bytes are needed and a 10-byte buffer gets -2.
  EXPECT_EQ(TextRing_PrintTo(r, buf, 10), -2);  // held + 1 is needed
  EXPECT_EQ(TextRing_PrintTo(nullptr, buf, 16), -1);
  EXPECT_EQ(TextRing_Destroy(&r), 1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(TextRing_Destroy(&r), 0);
  EXPECT_EQ(TextRing_Create(0), nullptr);
}

TEST(TextRing, RefusedAppendsChangeNothing) {
  TextRing* r = TextRing_Create(5);
  TextRing_Append(r, "ab", 2);
  const struct {
    const char* text;
    int count;
  } refused[] = {{"abc", 2}, {"ab", 3}, {"", 0}, {"abcdef", 6}, {nullptr, 1}, {"a", -1}};
  // Every case is refused: a count shorter or longer than its text, empty text, more than the
  // capacity of 5, a null text and a negative count.
  for (const auto& c : refused) EXPECT_EQ(TextRing_Append(r, c.text, c.count), 0) << c.count;
  EXPECT_EQ(printed(r), "ab");
  EXPECT_EQ(TextRing_GetLength(r), 2);
  TextRing_Destroy(&r);
}

TEST(TextRing, CopyEscapedJoinsBothParts) {
  TextRing* r = TextRing_Create(8);
  TextRing_Append(r, "Tx: \"a\"", 7);
  TextRing_Append(r, "\n/", 2);
  char buf[64];
  ASSERT_EQ(TextRing_CopyEscaped(r, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, ": \\\"a\\\"\\n\\/");  // oldest first; "Tx" was overwritten
  // Cut where the caller's buffer ends, never inside an escape.
  ASSERT_EQ(TextRing_CopyEscaped(r, buf, 9), 1);
  // Nine bytes hold the seven characters up to the second escaped quote, plus the terminator; the
  // next escape needs two more bytes and does not fit.
  EXPECT_STREQ(buf, ": \\\"a\\\"");
  TextRing_Destroy(&r);
}

}  // namespace
