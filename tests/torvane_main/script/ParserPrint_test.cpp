/*
 * Exercises the parser message buffer. It checks how a line is built from a tokenizer position,
 * the token found and the text, and how the buffer starts over when little room is left. It also
 * checks how a line is cut to the buffer size and that each thread selects its own buffer. The
 * expected lines end in a literal backslash and n, not a newline.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ParserPrint.h"
#include "Tokenizer.h"

namespace {

class ParserPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tok = Tokenizer_CreateFromBuff("a.ups", text, sizeof text - 1);
    int kind;
    Tokenizer_GetToken(tok, &kind);
    Tokenizer_GetToken(tok, &kind);
    for (int i = 0; i < 5; i++) Tokenizer_GetChar(tok);  // committed before the x: line 3, column 5
  }
  void TearDown() override {
    ParserPrint_SetBuffer(nullptr);
    Tokenizer_Destroy(tok);
  }
  // 13 characters plus the terminator; the tokenizer is given sizeof text - 1, so the terminator
  // is not read.
  const char text[14] = "a\nb\n    x y\n";
  Tokenizer* tok = nullptr;
  char buf[4096];
};

TEST_F(ParserPrintTest, LineForms) {
  ParserPrint_SetBufferSize(buf, sizeof buf);
  ParserPrint_Error(tok, "x", "Expected a number");
  EXPECT_EQ(Tokenizer_GetError(tok), 1);
  // With no token the "Found" part becomes a bare colon; with no tokenizer the position prefix is
  // dropped.
  ParserPrint_Error(tok, nullptr, "no token");
  ParserPrint_Error(nullptr, "x", "no position");
  ParserPrint_Print("plain");
  EXPECT_STREQ(buf,
               "a.ups line 3 col 5  Found 'x': Expected a number\\n"
               "a.ups line 3 col 5 : no token\\n"
               "no position\\n"
               "plain\\n");
}

TEST_F(ParserPrintTest, BufferStartsOverWhenNearlyFull) {
  char small[256];
  EXPECT_EQ(ParserPrint_SetBuffer(small), small);
  ParserPrint_Error(tok, "x", "first");
  ParserPrint_Error(tok, "x", "second");
  // With no size given, the room left after the first line is below the threshold, so the second
  // message replaces it.
  EXPECT_STREQ(small, "a.ups line 3 col 5  Found 'x': second\\n");

  // A larger buffer collects until fewer than 256 bytes are left; a long line is cut at the end.
  ParserPrint_SetBufferSize(buf, 600);
  std::string line(340, 'm');
  ParserPrint_Print(line.c_str());
  ParserPrint_Print("b");
  // 340 characters plus the two-character ending, then "b" and its ending: 345 bytes used.
  EXPECT_EQ(std::string(buf), line + "\\n" + "b\\n");
  ParserPrint_Print(line.c_str());  // 600 - 345 < 256: starts over
  EXPECT_EQ(std::string(buf), line + "\\n");
  ParserPrint_SetBufferSize(buf, 300);
  ParserPrint_Print(line.c_str());
  // 300 bytes hold 299 characters and the terminator, so the tail and the ending are lost.
  EXPECT_EQ(std::string(buf), line.substr(0, 299));

  // Switched off: nothing is written, but the error flag is still set.
  ParserPrint_SetBuffer(nullptr);
  Tokenizer_Rewind(tok);
  ParserPrint_Error(tok, "x", "silent");
  EXPECT_EQ(Tokenizer_GetError(tok), 1);
  EXPECT_EQ(ParserPrint_GetBuffer(), nullptr);
}

TEST_F(ParserPrintTest, EachThreadHasItsOwnBuffer) {
  ParserPrint_SetBufferSize(buf, sizeof buf);
  char other[256] = "";
  std::thread t([&] {
    // A new thread starts with no buffer, although the main thread has one.
    EXPECT_EQ(ParserPrint_GetBuffer(), nullptr);
    ParserPrint_Print("ignored");  // nothing selected in this thread
    ParserPrint_SetBuffer(other);
    ParserPrint_Print("theirs");
  });
  t.join();
  ParserPrint_Print("mine");
  // Only the main thread's own message lands in buf; the other thread's writes went to other.
  EXPECT_STREQ(buf, "mine\\n");
  EXPECT_STREQ(other, "theirs\\n");
}

}  // namespace
