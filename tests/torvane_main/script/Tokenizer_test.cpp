/*
 * Checks how the Tokenizer splits text into tokens and kinds, its look-ahead through peek, accept,
 * reject and unpeek, raw character and escape reads, and creation from files and buffers with
 * positions and rewind. scanAll reads up to the end token and returns (text, kind) pairs for the
 * ScansTokens table. In the table, kind 0 is a symbol, 2 a number, 3 a name, 1 a malformed token,
 * and 5 is the kind expected for "12AB" and "1E5".
 */
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "TestRoot.h"
#include "Tokenizer.h"

namespace {

using namespace std::string_literals;
using Tokens = std::vector<std::pair<std::string, int>>;

// Every token up to the end of the text (the end token itself is left out).
Tokens scanAll(const std::string& text, bool braces = false) {
  // The tokenizer is built on text.data(), so the string must stay alive until Tokenizer_Destroy.
  Tokenizer* tok = Tokenizer_CreateFromBuff("t", text.data(), static_cast<int>(text.size()));
  EXPECT_NE(tok, nullptr);
  // Without this switch, braces enclose comments that yield no tokens.
  if (braces) Tokenizer_SetBracesAsSymbols(tok);
  Tokens out;
  // The guard caps a scan at 100 tokens, so a tokenizer that never reports the end cannot hang the
  // test.
  for (int kind, guard = 0; guard < 100; guard++) {
    std::string t = Tokenizer_GetToken(tok, &kind);
    // The end shows as an empty text with kind TOKEN_END.
    if (t.empty() && kind == TOKEN_END) break;
    out.emplace_back(t, kind);
  }
  Tokenizer_Destroy(tok);
  return out;
}

struct ScanCase {
  std::string text;
  bool braces;
  Tokens expected;
};

TEST(Tokenizer, ScansTokens) {
  const std::string s130(130, 'n');
  const ScanCase cases[] = {
      {"a:=b", false, {{"a", 3}, {":=", 0}, {"b", 3}}},
      {"a: =b", false, {{"a", 3}, {":", 0}, {"=", 0}, {"b", 3}}},
      {"<-<=<>>=->", false, {{"<-", 0}, {"<=", 0}, {"<>", 0}, {">=", 0}, {"->", 0}}},
      {"== != ** >>", false, {{"=", 0}, {"=", 0}, {"!", 0}, {"=", 0}, {"*", 0}, {"*", 0}, {">", 0}, {">", 0}}},
      // numbers that must and must not parse as decimal
      {"12 1.5 1. 12AB 1E5 1.5E", false, {{"12", 2}, {"1.5", 2}, {"1.", 1}, {"12AB", 5}, {"1E5", 5}, {"1.5E", 1}}},
      {"0x1F 1e5 1.2.3", false,
       {{"0", 2}, {"x1F", 3}, {"1", 2}, {"e5", 3}, {"1.2", 2}, {".", 0}, {"3", 2}}},
      // comments: % after a space runs to the line end, directly after a name it is part of it
      {"x%y z % note\nw", false, {{"x%y", 3}, {"z", 3}, {"w", 3}}},
      {"{ a { b } c } d", false, {{"c", 3}, {"d", 3}}},
      {"{a}", true, {{"{", 0}, {"a", 3}, {"}", 0}}},
      {"\xEF\xBB\xBF  ", false, {}},
      {"\xEF\xBB\xBF" "\xC3\xA5r=1", false, {{"\xC3\xA5r", 3}, {"=", 0}, {"1", 2}}},
      {"a\tb\rc\0d"s, false, {{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}}},  // NUL separates too
  };
  for (const auto& c : cases) EXPECT_EQ(scanAll(c.text, c.braces), c.expected) << c.text;
  // Length limit: 127 characters make a name, a longer token is cut and malformed.
  EXPECT_EQ(scanAll(std::string(127, 'n')), (Tokens{{std::string(127, 'n'), 3}}));
  // A 130-character run comes out as a 127-character token of kind 1, followed by a short name.
  EXPECT_EQ(scanAll(s130), (Tokens{{std::string(127, 'n'), 1}, {"nn", 3}}));
}

TEST(Tokenizer, PeekAcceptRejectUnpeek) {
  const char text[] = "a + b c";
  Tokenizer* tok = Tokenizer_CreateFromBuff(nullptr, text, sizeof text - 1);
  int kind;
  // Each peek moves Peek further past the committed Pos.
  EXPECT_STREQ(Tokenizer_PeekToken(tok, &kind), "a");
  EXPECT_STREQ(Tokenizer_PeekToken(tok, &kind), "+");
  EXPECT_STREQ(Tokenizer_PeekToken(tok, &kind), "b");
  // Unpeek steps back one peeked token, so Token is "+" again and Peek sits just after it.
  Tokenizer_UnpeekToken(tok);
  EXPECT_STREQ(tok->Token, "+");
  EXPECT_EQ(tok->Peek, text + 3);  // just behind the +
  // Accept commits the look-ahead up to Peek, that is "a" and "+".
  Tokenizer_Accept(tok);
  EXPECT_STREQ(Tokenizer_PeekToken(tok, &kind), "b");
  // Reject drops the peeked "b", so GetToken reads it again.
  Tokenizer_Reject(tok);
  EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), "b");
  // With a single peeked token the look-ahead returns to the committed position.
  EXPECT_STREQ(Tokenizer_PeekToken(tok, &kind), "c");
  Tokenizer_UnpeekToken(tok);
  EXPECT_STREQ(tok->Token, "c");
  EXPECT_EQ(tok->Peek, tok->Pos);
  EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), "c");
  EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), "");
  EXPECT_EQ(kind, TOKEN_END);
  // At the end of the text GetChar returns null.
  EXPECT_EQ(Tokenizer_GetChar(tok), nullptr);
  Tokenizer_Destroy(tok);
}

TEST(Tokenizer, RawCharactersAndEscapes) {
  const char text[] = "xy";
  Tokenizer* tok = Tokenizer_CreateFromBuff(nullptr, text, 2);
  EXPECT_STREQ(Tokenizer_PeekChar(tok), "x");
  Tokenizer_UnpeekChar(tok);
  // A second unpeek has no peeked character left and stays at Pos.
  Tokenizer_UnpeekChar(tok);  // never behind the committed position
  EXPECT_EQ(tok->Peek, tok->Pos);
  EXPECT_STREQ(Tokenizer_GetChar(tok), "x");
  EXPECT_STREQ(Tokenizer_PeekChar(tok), "y");
  // There is nothing after y, so the peek returns null.
  EXPECT_EQ(Tokenizer_PeekChar(tok), nullptr);
  Tokenizer_Destroy(tok);

  const struct {
    const char* text;
    const char* escape;  // null: refused
    int consumed;
  } cases[] = {{"n", "n", 1}, {"\"x", "\"", 1}, {"/", "/", 1}, {"\\", "\\", 1}, {"u00e9x", "u00e9", 5},
               {"uABCD", "uABCD", 5}, {"u00g1", nullptr, 0}, {"u12", nullptr, 0}, {"q", nullptr, 0}};
  for (const auto& c : cases) {
    std::string s(c.text);
    Tokenizer* t = Tokenizer_CreateFromBuff(nullptr, s.data(), static_cast<int>(s.size()));
    const char* e = Tokenizer_GetEscape(t);
    if (c.escape)
      EXPECT_STREQ(e, c.escape) << c.text;
    else
      EXPECT_EQ(e, nullptr) << c.text;
    EXPECT_EQ(t->Pos - t->Text, c.consumed) << c.text;
    Tokenizer_Destroy(t);
  }
}

TEST(Tokenizer, FilesPositionsAndRewind) {
  TestRoot root;
  // A missing file and an empty file both give no tokenizer.
  EXPECT_EQ(Tokenizer_CreateFromFile(root.path("/missing.ups").c_str()), nullptr);
  root.write("/empty.ups", "");
  EXPECT_EQ(Tokenizer_CreateFromFile(root.path("/empty.ups").c_str()), nullptr);

  std::string path = root.path("/a.ups");
  root.write("/a.ups", "\xEF\xBB\xBF" "ab\ncd");
  Tokenizer* tok = Tokenizer_CreateFromFile(path.c_str());
  ASSERT_NE(tok, nullptr);
  int kind;
  EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), "ab");
  EXPECT_STREQ(Tokenizer_GetChar(tok), "\n");
  EXPECT_STREQ(Tokenizer_GetChar(tok), "c");
  // Lines and columns count from the first byte, the byte-order mark included.
  EXPECT_EQ(std::string(Tokenizer_GetPosition(tok)), path + " line 2 col 2 ");
  Tokenizer_SetError(tok, 1);
  // Rewind goes back to the start of the text and clears the error flag set just before.
  Tokenizer_Rewind(tok);
  EXPECT_EQ(Tokenizer_GetError(tok), 0);
  EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), "ab");
  // Destroy returns 1 for a tokenizer and 0 for null.
  EXPECT_EQ(Tokenizer_Destroy(tok), 1);

  // Without a name a position is still reported.
  Tokenizer* anon = Tokenizer_CreateFromBuff(nullptr, "x", 1);
  EXPECT_NE(Tokenizer_GetPosition(anon), nullptr);
  Tokenizer_Destroy(anon);
  // A zero-length buffer gives no tokenizer.
  EXPECT_EQ(Tokenizer_CreateFromBuff("n", "x", 0), nullptr);
  EXPECT_EQ(Tokenizer_Destroy(nullptr), 0);
}

}  // namespace
