#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "Password.h"
#include "Secrets.h"
#include "TestRoot.h"

namespace {
std::string encode(const std::string& pw, int max, int textMode = 1) {
  char out[Password_EncodedLength(PASSWORD_MAX_LENGTH) + 1];
  EXPECT_EQ(Password_EncryptPassword(out, pw.c_str(), max, textMode), 1);
  return out;
}

// Decodes into a zero-filled buffer; "<fail>" when refused.
std::string decode(const std::string& text, int max, int textMode = 1) {
  char out[PASSWORD_MAX_LENGTH + 1] = {};
  if (!Password_DecryptPassword(out, text.c_str(), max, textMode)) return "<fail>";
  return textMode ? std::string(out) : std::string(out, static_cast<size_t>(max));
}

class PasswordTest : public ::testing::Test {
 protected:
  TestRoot root;  // no settings file: the built-in scramble constants
  void SetUp() override { Secrets_Reload(); }
  void TearDown() override { Secrets_Reload(); }
};
}  // namespace

TEST_F(PasswordTest, RoundTripInTextAndRawMode) {
  struct Case {
    std::string pw;
    int max;
  } cases[] = {{"", 60}, {"secret", 60}, {std::string(59, 'x'), 60}, {"1234", 5}, {"\xff\x80 ;$", 8}, {"ab", 4}};
  for (const auto& c : cases) {
    std::string a = encode(c.pw, c.max), b = encode(c.pw, c.max);
    EXPECT_NE(a, b) << "salted: " << c.pw;
    EXPECT_EQ(a.size(), static_cast<size_t>(13 + 2 * c.max));
    EXPECT_EQ(a.substr(0, 3), "$02");
    for (char ch : a.substr(1)) EXPECT_TRUE(isdigit(ch) || (ch >= 'A' && ch <= 'F')) << a;
    EXPECT_EQ(decode(a, c.max), c.pw);
    EXPECT_EQ(decode(b, c.max), c.pw);
  }
  // Raw mode: exactly max bytes, zeros included.
  std::string raw("\0a\0b\xfe\0", 6);
  EXPECT_EQ(decode(encode(raw, 6, 0), 6, 0), raw);
}

// Pins the key and byte formulas (computed independently) under the built-in constants.
TEST_F(PasswordTest, KnownEncodingDecodes) {
  EXPECT_EQ(decode("$021234ABCD0210D8C0C8C3", 5), "1234");
  // Another installation's constants do not decode it.
  root.write("/usr/local/etc/torvane/secrets.conf", "stored_password_a = 0x1111\n");
  Secrets_Reload();
  EXPECT_EQ(decode("$021234ABCD0210D8C0C8C3", 5), "<fail>");
}

TEST_F(PasswordTest, InvalidTextsAreRefused) {
  std::string good = encode("secret", 60);
  std::string tampered = good;
  tampered[20] = tampered[20] == '0' ? '1' : '0';
  std::string wrongVersion = good;
  wrongVersion[2] = '3';
  const std::string refused[] = {
      tampered,                                   // check byte no longer matches
      good + " ", good + "\n", good + "0",        // anything after the hex part
      good.substr(0, good.size() - 2),            // one pair short
      good.substr(1),                             // no "$"
      wrongVersion, "$02", "", "$0212341234AB",   // too short to hold a password
  };
  for (const auto& t : refused) EXPECT_EQ(decode(t, 60), "<fail>") << t;
  EXPECT_EQ(decode(good, 59), "<fail>");  // encoded for another maximum length
  EXPECT_EQ(decode(good, 61), "<fail>");
}

TEST_F(PasswordTest, EdgesOfTheMaximumLength) {
  // A text of the maximum length or more holds no NUL among its positions: it never decodes.
  EXPECT_EQ(decode(encode("12345", 5), 5), "<fail>");
  EXPECT_EQ(decode(encode("123456789", 5), 5), "<fail>");
  // Maximum lengths 1 to 3 give hex parts too short to be accepted.
  for (int max = 1; max <= 3; max++) EXPECT_EQ(decode(encode("", max), max), "<fail>") << max;

  char out[200] = "untouched";
  EXPECT_EQ(Password_EncryptPassword(out, "x", 0, 1), 0);
  EXPECT_EQ(Password_EncryptPassword(out, "x", 61, 1), 0);
  EXPECT_EQ(Password_EncryptPassword(out, nullptr, 5, 1), 0);
  EXPECT_EQ(Password_DecryptPassword(out, nullptr, 5, 1), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(Password_EncryptPassword(nullptr, "x", 5, 1), 0);
}

TEST(PasswordSecretEquals, EqualOnlyForTheWholeTextOfTheSameLength) {
  const std::string id = "Ab" + std::string(30, 'x');
  const std::pair<std::string, int> cases[] = {
      {id, 1},
      {"", 0},
      {"Ab", 0},                          // a prefix
      {id + "y", 0},                      // one character more
      {id.substr(0, 31) + "y", 0},        // the last character differs
      {"B" + id.substr(1), 0},            // the first one differs
  };
  for (const auto& [given, equal] : cases) EXPECT_EQ(Password_SecretEquals(id.c_str(), given.c_str()), equal) << given;
  EXPECT_EQ(Password_SecretEquals("", ""), 1);
  EXPECT_EQ(Password_SecretEquals(id.c_str(), nullptr), 0);
  EXPECT_EQ(Password_SecretEquals(nullptr, ""), 0);
}
