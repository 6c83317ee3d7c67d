/*
 * Tests the Accept_ helpers, which each read one typed item from a Tokenizer: integers, hex
 * numbers, floats, quoted strings, keywords, names and identifiers. It also tests the
 * reserved-word table. Each case gets a fresh tokenizer over its own text from the fixture's
 * over(), which also resets the ParserPrint message buffer, so msg holds only that case's
 * messages. A failed accept returns 0, or -1 for Accept_IdentifierOfType, and leaves an error line
 * in msg. message() strips the position and the line end so cases compare only the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "ParserPrint.h"
#include "Scope.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// A tokenizer over one text with a message buffer selected for the test's thread.
class AcceptTest : public ::testing::Test {
 protected:
  // Points ParserPrint at this fixture's msg array and its size.
  void SetUp() override { ParserPrint_SetBufferSize(msg, sizeof msg); }
  // The buffer is detached because msg belongs to this fixture object.
  void TearDown() override {
    Tokenizer_Destroy(tok);
    ParserPrint_SetBuffer(nullptr);
  }
  // The text is kept in a member because the tokenizer is built on text.data(). Resetting the
  // buffer here clears earlier messages, which the empty-msg check in NamesAndIdentifiers relies
  // on.
  Tokenizer* over(const std::string& t) {
    Tokenizer_Destroy(tok);
    ParserPrint_SetBufferSize(msg, sizeof msg);
    text = t;
    tok = Tokenizer_CreateFromBuff("s", text.data(), static_cast<int>(text.size()));
    return tok;
  }
  // The message part of the last error line, without the position and the line end.
  std::string message() const {
    std::string m = msg;
    // The search for the last ": " starts three characters before the end, so the final characters
    // are not taken as the separator. The substring then drops those two characters and the two
    // final line-end characters.
    size_t colon = m.rfind(": ", m.size() - 3);
    return colon == std::string::npos ? m : m.substr(colon + 2, m.size() - colon - 4);
  }
  std::string text;
  Tokenizer* tok = nullptr;
  char msg[4096];
};

TEST_F(AcceptTest, Integers) {
  const struct {
    const char* text;
    int ok, value;
  } cases[] = {{"12", 1, 12}, {"- 12", 1, -12}, {"-7", 1, -7}, {"1.5", 0, 0}, {"abc", 0, 0}, {"12AB", 0, 0},
               {"99999999999", 0, 0}, {" ", 0, 0}};
  for (const auto& c : cases) {
    int v = 0;
    EXPECT_EQ(Accept_Integer(over(c.text), &v), c.ok) << c.text;
    // A failed accept also sets the tokenizer's error flag, and a successful one leaves it clear.
    EXPECT_EQ(Tokenizer_GetError(tok), !c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(v, c.value) << c.text;
    else
      EXPECT_EQ(message(), "Expected a number") << c.text;
  }
}

TEST_F(AcceptTest, HexNumbers) {
  const struct {
    const char* text;
    int ok, value;
    const char* error;
  } cases[] = {{"FFFF", 1, 65535, nullptr}, {"A", 1, 10, nullptr}, {"12AB", 1, 0x12AB, nullptr},
               {"0", 1, 0, nullptr}, {"12345", 0, 0, "Expected a max four digit hex number!"},
               {"G1", 0, 0, "Expected a hex number! 0..F."}, {"ff", 0, 0, "Expected a hex number! 0..F."}};
  for (const auto& c : cases) {
    int v = -1;
    EXPECT_EQ(Accept_Hex(over(c.text), &v), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(v, c.value) << c.text;
    else
      EXPECT_EQ(message(), c.error) << c.text;
  }
}

TEST_F(AcceptTest, Floats) {
  const struct {
    const char* text;
    int ok;
    double value;
    const char* next;  // the token after the number
  } cases[] = {{"1.5e-3;", 1, 0.0015, ";"}, {" -.5", 1, -0.5, ""}, {"+2E2)", 1, 200.0, ")"}, {"3 x", 1, 3.0, "x"},
               {"7e", 0, 0, nullptr}, {"1.5e x", 0, 0, nullptr}, {"abc", 0, 0, nullptr}, {"-", 0, 0, nullptr},
               {".", 0, 0, nullptr}, {"1.2.3", 0, 0, nullptr}, {"   ", 0, 0, nullptr}};
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(Accept_Float(over(c.text), &v), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    int kind;
    EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), c.next) << c.text;
  }
  // Sixty-four digits are one more than the 63 characters the float reader allows.
  std::string digits(64, '1');
  double v;
  EXPECT_EQ(Accept_Float(over(digits), &v), 0);
  EXPECT_EQ(message(), "Internal error, Accept_Float() Number to long, more than 63 characters");
  // With nothing after the E, the failure is reported with the internal null-token message.
  EXPECT_EQ(Accept_Float(over("1.5e"), &v), 0);
  EXPECT_EQ(message(), "Internal error, Accept_Float() Token is NULL");
}

TEST_F(AcceptTest, StringsAndKeywords) {
  char buf[16];
  EXPECT_EQ(Accept_String(over("\"abc\" x"), buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "abc");
  // Raw characters: comment characters and backslashes are text.
  EXPECT_EQ(Accept_String(over(" \"a%b{c}\\\""), buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "a%b{c}\\");
  // The size includes the terminator: "ab" fits in 3 bytes and "abc" does not.
  EXPECT_EQ(Accept_String(over("\"ab\""), buf, 3), 1);
  EXPECT_EQ(Accept_String(over("\"abc\""), buf, 3), 0);
  EXPECT_EQ(message(), "String too long");
  EXPECT_EQ(Accept_String(over("\"abc"), buf, sizeof buf), 0);
  EXPECT_EQ(message(), "Unexpected end of string");
  EXPECT_EQ(Accept_String(over("abc"), buf, sizeof buf), 0);
  EXPECT_EQ(message(), "Expected a string, enclosed in \" \"");

  // A two-character symbol such as ":=" is matched as one keyword.
  EXPECT_EQ(Accept_Keyword(over(":="), ":="), 1);
  EXPECT_EQ(Accept_Keyword(over(")"), "}"), 0);
  // The mismatch line names the found token and the expected keyword, so the whole msg is searched
  // instead of the text after the last ": ".
  EXPECT_NE(std::string(msg).find("Found ')': Expected \"}\""), std::string::npos) << msg;
  EXPECT_EQ(Accept_Keyword(over("x"), std::string(64, 'k').c_str()), 0);
  EXPECT_EQ(message(), "Internal error, Accept_Keyword() Expected keyword too long");
  // A null tokenizer is refused with 0.
  EXPECT_EQ(Accept_Keyword(nullptr, "x"), 0);
}

TEST_F(AcceptTest, NamesAndIdentifiers) {
  Script_AddReservedWord("End", 0);  // reserved words ignore case
  Script_AddReservedWord("PI", 1);   // keywords do not
  // Adding END again is refused because reserved words compare without case; the kind 2 and the
  // empty word are refused too.
  EXPECT_EQ(Script_AddReservedWord("END", 0), 0);
  EXPECT_EQ(Script_AddReservedWord("x", 2), 0);
  EXPECT_EQ(Script_AddReservedWord("", 0), 0);
  EXPECT_EQ(Script_IsReservedWord("end"), 1);
  // PI is a case-sensitive keyword, so "pi" is not reserved, and "Pi" below is accepted as a name.
  EXPECT_EQ(Script_IsReservedWord("pi"), 0);

  Scope* scope = Scope_Create();
  // Registers Taken as type 4 with index 17.
  Scope_AddIdentifier(scope, "Taken", 4, 17, 0, 0);
  const struct {
    const char* text;
    const char* error;  // null: accepted
  } cases[] = {{"Pi", nullptr},
               {"fresh_1", nullptr},
               {"End", "Expected a identifier name, found a reserved word."},
               {"PI", "Expected a identifier name, found a reserved word."},
               {"Taken", "Name already in use."},
               {"12", "Expected a identifier name."},
               {" ", "Expected a identifier name."}};
  for (const auto& c : cases) {
    const char* name = nullptr;
    EXPECT_EQ(Accept_Name(over(c.text), scope, &name), c.error ? 0 : 1) << c.text;
    if (c.error)
      EXPECT_EQ(message(), c.error) << c.text;
    else
      EXPECT_STREQ(name, c.text);
  }
  const char* name;
  // Sixty-four characters are too long for a name.
  EXPECT_EQ(Accept_Name(over(std::string(64, 'n')), scope, &name), 0);
  EXPECT_EQ(message(), "Name too long.");
  EXPECT_EQ(Accept_Name(over("ok"), nullptr, &name), 0);  // no scope: no message
  EXPECT_STREQ(msg, "");

  // Both lookups return the identifier's index 17 for the matching type. A wrong type or a
  // non-name returns -1, while an unknown name given to Accept_IdentifierIndex returns 0.
  EXPECT_EQ(Accept_IdentifierOfType(over("Taken"), scope, 4), 17);
  EXPECT_EQ(Accept_IdentifierIndex(over("Taken"), scope, 4), 17);
  EXPECT_EQ(Accept_IdentifierOfType(over("Taken"), scope, 5), -1);
  EXPECT_EQ(message(), "Identifier is of wrong type.");
  EXPECT_EQ(Accept_IdentifierIndex(over("Other"), scope, 4), 0);
  EXPECT_EQ(message(), "Identifier unknown.");
  EXPECT_EQ(Accept_IdentifierOfType(over("1"), scope, 4), -1);
  EXPECT_EQ(message(), "Expected a identifier name.");
  Scope_Destroy(scope);

  char list[4096];
  // END was added as "End" and is listed upper-cased, inside a JSON object with the key Word.
  Script_ListReservedWords(0, list, sizeof list, 0);
  EXPECT_NE(std::string(list).find("{\"Word\":\"END\"}"), std::string::npos) << list;
  Script_ListReservedWords(1, list, sizeof list, 1);
  EXPECT_NE(std::string(list).find("PI"), std::string::npos) << list;

  char up[4];
  // At most three characters are copied and the copy is terminated, so up needs four bytes; the
  // return value is the count copied.
  EXPECT_EQ(Script_UpperCopy("abcdef", up, 3), 3);
  EXPECT_STREQ(up, "ABC");
}

}  // namespace
