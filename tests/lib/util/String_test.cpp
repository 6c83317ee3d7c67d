#include "String.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {
struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

std::string unescaped(const char* s) {
  Owned o(String_Unescape(s));
  return o ? std::string(o.get()) : "<null>";
}

// Runs a token loop the way callers write it.
std::vector<std::string> tokens(const char* text, int size) {
  std::vector<std::string> out;
  char buf[16];
  for (const char* p = String_GetToken(text, buf, size, ','); p; p = String_GetToken(p, buf, size, ','))
    out.emplace_back(buf);
  return out;
}
}  // namespace

TEST(StringTest, GetTokenLoop) {
  EXPECT_EQ(tokens("a,b,,c", 16), (std::vector<std::string>{"a", "b", "", "c"}));
  // A long token is cut, but the next one still starts after its delimiter.
  EXPECT_EQ(tokens("abcdef,gh", 4), (std::vector<std::string>{"abc", "gh"}));
  EXPECT_TRUE(tokens("", 16).empty());
  char buf[4] = "xyz";
  EXPECT_EQ(String_GetToken("a,b", buf, 0, ','), nullptr);
  EXPECT_STREQ(buf, "xyz");  // size 0 leaves the buffer alone
  EXPECT_EQ(String_GetToken(nullptr, buf, 4, ','), nullptr);
  EXPECT_STREQ(buf, "");
  const char* t = "ab,c";
  EXPECT_EQ(String_GetToken(t, nullptr, 1, ','), t + 3);  // no buffer: position only
}

TEST(StringTest, ReplaceAllAndChar) {
  char text[64] = "a\nb\n\nc";
  EXPECT_EQ(String_ReplaceAll(text, "", "\n"), 3);
  EXPECT_STREQ(text, "abc");
  // A replacement that holds the pattern is not replaced again.
  char grow[64] = "x.y.";
  EXPECT_EQ(String_ReplaceAll(grow, "..", "."), 2);
  EXPECT_STREQ(grow, "x..y..");
  EXPECT_EQ(String_ReplaceAll(grow, "a", ""), 0);
  EXPECT_EQ(String_ReplaceAll(nullptr, "a", "b"), 0);

  // Replacing by 0 cuts the text, yet the bytes up to n are still examined.
  char chars[] = "a-b-c-d";
  String_ReplaceChar(chars, '-', '\0', 4);
  EXPECT_EQ(std::string(chars, 7), std::string("a\0b\0c-d", 7));
}

TEST(StringTest, IsDigitsSkipSpaceFindLastDup) {
  EXPECT_EQ(String_IsDigits(""), 1);
  EXPECT_EQ(String_IsDigits("0123456789"), 1);
  EXPECT_EQ(String_IsDigits("12a"), 0);
  EXPECT_EQ(String_IsDigits("-1"), 0);
  EXPECT_EQ(String_IsDigits(nullptr), 0);

  EXPECT_STREQ(String_SkipSpace(" \t\n\v\f\rx "), "x ");
  EXPECT_STREQ(String_SkipSpace("\xA0x"), "\xA0x");  // no locale-dependent white space
  EXPECT_EQ(String_SkipSpace(static_cast<const char*>(nullptr)), nullptr);

  const char* aaa = "aaa";
  EXPECT_EQ(String_FindLast(aaa, "aa"), aaa + 1);  // overlapping matches count
  EXPECT_EQ(String_FindLast(aaa, "b"), nullptr);
  EXPECT_EQ(String_FindLast(aaa, ""), nullptr);

  Owned d(String_DupNoTrailingSlash("/a/b//"));
  EXPECT_STREQ(d.get(), "/a/b/");
  d.reset(String_DupNoTrailingSlash("c:\\x\\"));
  EXPECT_STREQ(d.get(), "c:\\x");
  d.reset(String_DupNoTrailingSlash(""));
  EXPECT_STREQ(d.get(), "");
}

TEST(StringTest, EscapeJson) {
  char out[64];
  EXPECT_EQ(String_EscapeJson(out, "a\"b/c\\\b\f\n\r\t\x01\xC3\xA9", 64, 100), 22);
  EXPECT_STREQ(out, "a\\\"b\\/c\\\\\\b\\f\\n\\r\\t\x01\xC3\xA9");
  // Room for the quote's escape but not for the terminator after it: the escape is left out.
  EXPECT_EQ(String_EscapeJson(out, "ab\"", 4, 100), 2);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(String_EscapeJson(out, "ab\"", 5, 100), 4);
  EXPECT_EQ(String_EscapeJson(out, "abcdef", 64, 3), 3);  // count limits source characters
  EXPECT_EQ(String_EscapeJson(out, nullptr, 64, 3), 0);
  EXPECT_STREQ(out, "");
}

TEST(StringTest, RemoveSpaces) {
  char line[] = " \"my key\" :\t\"a b\" , ";
  EXPECT_EQ(String_RemoveSpaces(line, nullptr, 1), 5);
  EXPECT_STREQ(line, "\"my key\":\"a b\",");

  char dst[32];
  EXPECT_EQ(String_RemoveSpaces(dst, " a \"b c\" ", 0), 4);
  EXPECT_STREQ(dst, "a\"bc\"");
  // An escaped quote does not close the quoted part; after a doubled backslash neither.
  EXPECT_EQ(String_RemoveSpaces(dst, "\"a\\\" b\" c", 1), 1);
  EXPECT_STREQ(dst, "\"a\\\" b\"c");
  EXPECT_EQ(String_RemoveSpaces(dst, "\"\\\\\" b\" c", 1), 1);
  EXPECT_STREQ(dst, "\"\\\\\" b\"c");
  EXPECT_EQ(String_RemoveSpaces(nullptr, "x", 1), 0);
}

TEST(StringTest, TruncateUtf8) {
  struct Case {
    std::string text;
    int size, force, result;
    std::string expect;
  };
  const std::string a60(60, 'a'), a50(50, 'a'), a48(48, 'a');
  const Case cases[] = {
      {a60, 51, 0, 50, std::string(47, 'a') + "..."},
      {a50, 51, 0, 50, a50},                        // fits: unchanged
      {a50, 51, 1, 50, std::string(47, 'a') + "..."},
      {a48 + "\xC3\xA9", 51, 1, 49, std::string(46, 'a') + "..."},
      // The cut lands inside a character: the whole character goes.
      {a48 + "\xC3\xA9" + "bb", 51, 0, 49, std::string(46, 'a') + "..."},
      // The two bytes before the cut end inside a three-byte character: it goes too.
      {"abc\xE2\x82\xAC" "d" "\xE2\x82\xAC" "xyz", 9, 0, 6, "abc..."},
      {"ab", 10, 1, 3, "..."},
      {a60, 3, 0, -1, a60},  // no room for the marker: unchanged
      {a60, 4, 0, 3, "..."},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.text.begin(), c.text.end());
    buf.resize(std::max<size_t>(buf.size() + 1, c.size), '\0');
    EXPECT_EQ(String_TruncateUtf8(buf.data(), c.size, c.force), c.result) << c.text << " " << c.size;
    EXPECT_EQ(std::string(buf.data()), c.expect) << c.text << " " << c.size;
  }
  EXPECT_EQ(String_TruncateUtf8(nullptr, 10, 0), -1);
}

TEST(StringTest, Latin1AndUtf8) {
  char out[16];
  EXPECT_EQ(String_Latin1ToUtf8(out, "\xE9\xA0x", 16), 5);
  EXPECT_STREQ(out, "\xC3\xA9\xC2\xA0x");
  EXPECT_EQ(String_Utf8ToLatin1(out, "\xC3\xA9\xC2\xA0x", 16), 3);
  EXPECT_STREQ(out, "\xE9\xA0x");
  // Everything above 255, and multi-byte forms of ASCII, become "?".
  EXPECT_EQ(String_Utf8ToLatin1(out, "\xE2\x82\xAC" "a\xF0\x9F\x98\x80" "\xC0\xAF" "\xC0\x80", 16), 5);
  EXPECT_STREQ(out, "?a???");
  // A stray continuation byte goes on with the previous character's value.
  EXPECT_EQ(String_Utf8ToLatin1(out, "\xC3\xA9" "a\x80", 16), 3);
  EXPECT_STREQ(out, "\xE9" "a?");

  // Three bytes of room per character: four ASCII characters do not fit five bytes.
  EXPECT_EQ(String_Latin1ToUtf8(out, "abcd", 5), -1);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(String_Latin1ToUtf8(out, "ab\xE9", 5), 4);
  EXPECT_EQ(String_Utf8ToLatin1(out, "abcd", 4), -1);
  EXPECT_STREQ(out, "abc");

  char same[8] = "abc";
  EXPECT_EQ(String_Latin1ToUtf8(same, same, 8), -1);
  EXPECT_EQ(String_Latin1ToUtf8(out, "a", 2), -1);
  EXPECT_EQ(String_Utf8ToLatin1(out, nullptr, 8), -1);
  EXPECT_STREQ(out, "");
}

TEST(StringTest, UnescapeAndRemoveBackslashes) {
  EXPECT_EQ(unescaped("a\\\"b\\b\\f\\n\\r\\t\\v"), "a\"b\b\f\n\r\t\v");
  EXPECT_EQ(unescaped("\\\\x\\q\\/"), "\\xq/");
  EXPECT_EQ(unescaped("end\\"), "end\\");
  EXPECT_EQ(unescaped("\\\\"), "\\");
  EXPECT_EQ(unescaped(nullptr), "<null>");

  char t1[] = "a\\\"b\\\\\"c\\n";
  String_RemoveBackslashes(t1, '"');
  EXPECT_STREQ(t1, "a\"b\\\"c\\n");
  char t2[] = "\\a\\\\b\\";
  String_RemoveBackslashes(t2, 0);
  EXPECT_STREQ(t2, "ab");
}

TEST(StringTest, RandomLetters) {
  for (int i = 0; i < 200; i++) {
    char l = String_RandomLower(), u = String_RandomUpper();
    EXPECT_TRUE(l >= 'a' && l <= 'z') << l;
    EXPECT_TRUE(u >= 'A' && u <= 'Z') << u;
  }
}
