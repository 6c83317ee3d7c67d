/*
 * Tests buffer variables declared in a routine's BUFFER section. The tests cover ring statistics
 * accumulated over several runs of the buffers fixture, size bounds and reference errors at
 * compile time, and list assignment into a buffer smaller than the list.
 */
#include <gtest/gtest.h>

#include <string>

#include "ScriptTest.h"

namespace {

TEST(BufferScript, WindowStatisticsAcrossRuns) {
  TestApp app;
  ASSERT_EQ(app.compileFixture("buffers.ups"), 1) << app.messages();
  for (int i = 0; i < 6; i++) ASSERT_EQ(app.run(), 1);
  // Runs 3..6 inserted 2, 5, 1, 4: the ring has wrapped and the values are unordered.
  EXPECT_EQ(TestChannel_Get("Median"), 3);
  EXPECT_EQ(TestChannel_Get("Quart1"), 1.5);
  EXPECT_EQ(TestChannel_Get("Quart3"), 4.5);
  EXPECT_EQ(TestChannel_Get("IQMean"), 3);
  // FIRST and LAST follow insertion order, not sorted order: 2 went in first and 4 last.
  EXPECT_EQ(TestChannel_Get("First"), 2);
  EXPECT_EQ(TestChannel_Get("Last"), 4);
  EXPECT_EQ(TestChannel_Get("Size"), 4);
  EXPECT_EQ(TestChannel_Get("Full"), 1);
  EXPECT_EQ(TestChannel_Get("PairSum"), 2 + 4);  // LAST, FIRST, SIZE into two places keeps FIRST, SIZE

  // Run 7 inserts 0 (5 1 4 0), reverses (0 4 1 5) and drops the first: 4 1 5.
  ASSERT_EQ(app.run(), 1);
  EXPECT_EQ(TestChannel_Get("First"), 4);
  EXPECT_EQ(TestChannel_Get("Last"), 5);
  EXPECT_EQ(TestChannel_Get("Size"), 3);
  EXPECT_EQ(TestChannel_Get("Full"), 0);
  // Sorted, 4 1 5 becomes 1 4 5, so the median is 4 and the first quartile (1 + 4) / 2 = 2.5.
  EXPECT_EQ(TestChannel_Get("Median"), 4);
  EXPECT_EQ(TestChannel_Get("Quart1"), 2.5);
}

TEST(BufferScript, DeclarationAndReferenceErrors) {
  const std::string head = "APPLICATION T\nOUTPUTS o;\nROUTINE R\nVAR\n  n;\nBUFFER\n";
  const struct {
    std::string text;
    int result;
    const char* error;
  } cases[] = {
      {head + "  b OF MAX 1;\nBEGIN END;\nEND APPLICATION;", 0, "Found 'b': Buffer size too small!"},
      {head + "  b OF MAX 4001;\nBEGIN END;\nEND APPLICATION;", 0, "Found 'b': Buffer size too large!"},
      {head + "  b OF MAX 2;\n  c OF MAX 4000;\nBEGIN o <- b.MAXSIZE + c.MAXSIZE; END;\nEND APPLICATION;", 1, ""},
      {head + "  n OF MAX 5;\nBEGIN END;\nEND APPLICATION;", 0, "Found 'n': Name already in use."},
      {head + "  b OF 5;\nBEGIN END;\nEND APPLICATION;", 0, "Found '5': Expected \"MAX\""},
      {head + "  b OF MAX 5;\nBEGIN b.PUSH(1); END;\nEND APPLICATION;", 0, "Found 'PUSH': Expected a buffer method!"},
      {head + "  b OF MAX 5;\nBEGIN o <- b.AVERAGE; END;\nEND APPLICATION;", 0, "Found 'AVERAGE'"},
      {head + "  b OF MAX 5;\nBEGIN b.INSERT(); END;\nEND APPLICATION;", 0, "Found 'INSERT': Expected an expression!"},
      {head + "  b OF MAX 5;\nBEGIN b := [1, ]; END;\nEND APPLICATION;", 0, "Found ',': Expected an expression!"},
      // Buffers are known only in their own routine.
      {head + "  b OF MAX 5;\nBEGIN END;\nROUTINE S VAR m; BEGIN b.CLEAR; END;\nEND APPLICATION;", 0, "Found 'b'"},
  };
  for (const auto& c : cases) {
    TestApp app;
    EXPECT_EQ(app.compileText(c.text), c.result) << c.text << "\n" << app.messages();
    EXPECT_NE(app.messages().find(c.error), std::string::npos) << c.text << "\n" << app.messages();
  }
}

// The buffer w holds at most two values.
TEST(BufferScript, ListAssignmentAndEmptyBuffer) {
  TestApp app;
  ASSERT_EQ(app.compileText("APPLICATION T\nOUTPUTS a, b, c, d;\nROUTINE R\nVAR\nBUFFER\n  w OF MAX 2;\n"
                            "BEGIN\n  a <- w.MEDIAN + w.FIRST + w.SIZE + w.FULL;  b <- w.MAXSIZE;\n"
                            "  w := [1, 2, 3];  c <- w.FIRST * 10 + w.LAST;  w := [];  d <- w.SIZE;\nEND;\n"
                            "END APPLICATION;"),
            1)
      << app.messages();
  ASSERT_EQ(app.run(), 1);
  EXPECT_EQ(TestChannel_Get("a"), 0);  // every statistic of an empty buffer is 0 ...
  EXPECT_EQ(TestChannel_Get("b"), 2);  // ... but its capacity
  // Assigning [1, 2, 3] to a capacity of 2 keeps the last two, so FIRST is 2 and LAST is 3: 2 × 10
  // + 3 = 23.
  EXPECT_EQ(TestChannel_Get("c"), 23);
  EXPECT_EQ(TestChannel_Get("d"), 0);
}

}  // namespace
