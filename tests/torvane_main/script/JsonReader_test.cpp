#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JsonReader.h"
#include "ParserPrint.h"
#include "Tokenizer.h"

namespace {

// What the callbacks saw, one line per member or element: "name=kind:value".
thread_local std::vector<std::string> seen;

std::string describe(const char* name, const JsonReaderValue* v) {
  std::string s = std::string(name ? name : "-") + "=" + std::to_string(v->Kind) + ":";
  if (v->Kind == JSON_STRING) return s + v->Value.Text;
  if (v->Kind <= JSON_NUMBER) return s + std::to_string(v->Value.Number);
  return s;
}

// Records everything and reads nested values with itself.
JsonReaderNext recordAll(const char* name, JsonReaderValue* v) {
  seen.push_back(describe(name, v));
  if (v->Kind == JSON_ARRAY && !JsonReader_ParseArray(v->Value.Tok, recordAll)) return {nullptr};
  if (v->Kind == JSON_OBJECT && !JsonReader_ParseObject(v->Value.Tok, recordAll)) return {nullptr};
  return {recordAll};
}

// Records without reading nested values.
JsonReaderNext recordFlat(const char* name, JsonReaderValue* v) {
  seen.push_back(describe(name, v));
  return {recordFlat};
}

// Stops the reading at the member "stop".
JsonReaderNext stopper(const char* name, JsonReaderValue* v) {
  seen.push_back(describe(name, v));
  return {std::string(name) == "stop" ? nullptr : stopper};
}

class JsonReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    ParserPrint_SetBufferSize(msg, sizeof msg);
  }
  void TearDown() override {
    Tokenizer_Destroy(tok);
    ParserPrint_SetBuffer(nullptr);
  }
  int object(const std::string& t, JsonReaderCallback cb = recordAll) {
    Tokenizer_Destroy(tok);
    text = t;
    tok = Tokenizer_CreateFromBuff("j", text.data(), static_cast<int>(text.size()));
    return JsonReader_ParseObject(tok, cb);
  }
  std::string text;
  Tokenizer* tok = nullptr;
  char msg[4096];
};

TEST_F(JsonReaderTest, WalksMembersAndNestedValues) {
  ASSERT_EQ(object("{\"a\": 1, \"b\": [true, null], \"c\": {\"d\": \"x{y}%z\", \"e\": -2.5e1}, \"f\": false}"), 1)
      << msg;
  EXPECT_EQ(seen, (std::vector<std::string>{"a=3:1.000000", "b=5:", "-=1:1.000000", "-=2:0.000000", "c=6:",
                                            "d=4:x{y}%z", "e=3:-25.000000", "f=0:0.000000"}));
  EXPECT_EQ(Tokenizer_GetError(tok), 0);

  // A string is taken literally: a backslash does not escape the quote that follows it.
  seen.clear();
  EXPECT_EQ(object("{\"p\": \"a\\\"}"), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"p=4:a\\"}));
}

TEST_F(JsonReaderTest, BrokenInputFails) {
  const char* broken[] = {
      "{}",                       // the first member is always read
      "{\"a\": []}",              // nor can an array be empty
      "{\"a\" 1}",                // no colon
      "{\"a\": 1,}",              // trailing comma
      "{\"a\": 1",                // no closing brace
      "{\"a\": 1 \"b\": 2}",      // no comma
      "{\"a\": tru}",             // not a value
      "{\"a\": \"open}",          // unterminated string
      "[1, 2]",                   // not an object
      "{a: 1}",                   // unquoted name
      "{\"a\": [1, 2}",           // wrong closing bracket
      "",
  };
  for (const char* b : broken) {
    seen.clear();
    std::string t = *b ? b : " ";
    EXPECT_EQ(object(t), 0) << b;
    EXPECT_EQ(Tokenizer_GetError(tok), 1) << b;
    EXPECT_NE(std::string(msg), "") << b;
  }
  // A nested value left unread meets its own opening bracket where the closing brace belongs.
  EXPECT_EQ(object("{\"a\": [1], \"b\": 2}", recordFlat), 0);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_NE(std::string(msg).find("Found '[': Expected \"}\""), std::string::npos) << msg;
  // A callback can stop the reading; a missing callback reads nothing.
  EXPECT_EQ(object("{\"go\": 1, \"stop\": 2, \"never\": 3}", stopper), 0);
  EXPECT_EQ(seen.back(), "stop=3:2.000000");
  EXPECT_EQ(object("{\"go\": 1}", nullptr), 0);
  EXPECT_EQ(JsonReader_ParseArray(nullptr, recordAll), 0);
}

TEST_F(JsonReaderTest, StringLimits) {
  std::string longest(4095, 's');
  ASSERT_EQ(object("{\"k\": \"" + longest + "\"}"), 1);
  EXPECT_EQ(seen.back(), "k=4:" + longest);
  EXPECT_EQ(object("{\"k\": \"" + longest + "s\"}"), 0);
  EXPECT_NE(std::string(msg).find("String too long"), std::string::npos);
  EXPECT_EQ(object("{\"" + std::string(126, 'n') + "\": 1}"), 1);
  EXPECT_EQ(object("{\"" + std::string(127, 'n') + "\": 1}"), 0);
  {
    // A reader that keeps only the start of long strings: the members after one are still read.
    JsonReaderLongStrings cut;
    ASSERT_EQ(object("{\"k\": \"" + longest + "xyz\", \"n\": 2}"), 1) << msg;
    EXPECT_EQ(seen[seen.size() - 2], "k=4:" + longest);
    EXPECT_EQ(seen.back(), "n=3:2.000000");
    EXPECT_EQ(object("{\"k\": \"" + longest + "xyz}"), 0);
  }
  EXPECT_EQ(object("{\"k\": \"" + longest + "s\"}"), 0);
}

// Arrays inside one member, n deep, around one number: the object makes n + 1 levels.
std::string nested(int n) { return "{\"a\": " + std::string(n, '[') + "1" + std::string(n, ']') + "}"; }

TEST_F(JsonReaderTest, NestingIsBounded) {
  ASSERT_EQ(object(nested(JSONREADER_MAX_DEPTH - 1)), 1) << msg;
  EXPECT_EQ(seen.size(), static_cast<size_t>(JSONREADER_MAX_DEPTH));
  // One level more, and a depth far beyond any stack, are parse errors with their message.
  for (int n : {JSONREADER_MAX_DEPTH, 200000}) {
    ParserPrint_SetBufferSize(msg, sizeof msg);
    EXPECT_EQ(object(nested(n)), 0) << n;
    EXPECT_EQ(Tokenizer_GetError(tok), 1) << n;
    EXPECT_NE(std::string(msg).find("JSON nested too deeply."), std::string::npos) << msg;
  }
  // The refused text leaves no levels behind: the deepest allowed text still reads.
  EXPECT_EQ(object(nested(JSONREADER_MAX_DEPTH - 1)), 1) << msg;
}

}  // namespace
