#include "AuthCookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct FindCase {
  const char* header;
  int found;
  const char* value;
};

class AuthCookieFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(AuthCookieFind, TakesTheFirstCookieOfExactlyThatName) {
  const FindCase& c = GetParam();
  std::string value = "untouched";
  EXPECT_EQ(AuthCookie_Find(c.header, "sessionid", &value), c.found) << c.header;
  if (c.found) {
    EXPECT_EQ(value, c.value) << c.header;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuthCookieFind,
    ::testing::Values(
        FindCase{"sessionid=abc", 1, "abc"},
        FindCase{"lang=en; sessionid=abc; username=x", 1, "abc"},
        // Blanks between the name and '=' are skipped; the value runs to the next ';'.
        FindCase{"lang=en; sessionid \t=abc;x=1", 1, "abc"},
        // A longer name ending in the configured one is another cookie.
        FindCase{"xsessionid=evil; sessionid=good", 1, "good"},
        FindCase{"xsessionid=evil", 0, ""},
        // The name inside a value, or a name that only starts with it, does not count.
        FindCase{"a=sessionid=evil; sessionid=good", 1, "good"},
        FindCase{"sessionidx=evil", 0, ""},
        // The name without '=' behind it: the search goes on.
        FindCase{"sessionid; sessionid=late", 1, "late"},
        FindCase{"sessionid", 0, ""},
        FindCase{"", 0, ""},
        // The first of two counts; an empty value is a cookie with an empty value.
        FindCase{"sessionid=one; sessionid=two", 1, "one"},
        FindCase{"sessionid=; x=1", 1, ""},
        // URL-decoded: %41 is 'A'; '+' and broken or NUL escapes stay as written.
        FindCase{"sessionid=%41b+c%4", 1, "Ab+c%4"},
        FindCase{"sessionid=a%zzb%00", 1, "a%zzb%00"}));

TEST(AuthCookie, ThirtyThreeCharactersSurviveForTheLengthCheck) {
  // The module refuses values above 32 characters: the finder must not cut them to fit.
  std::string value;
  ASSERT_EQ(AuthCookie_Find("sessionid=" + std::string(33, 'a'), "sessionid", &value), 1);
  EXPECT_EQ(value.size(), 33u);
  ASSERT_EQ(AuthCookie_Find("sessionid=" + std::string(30, 'a') + "%41%41%41", "sessionid", &value), 1);
  EXPECT_EQ(value.size(), 33u);
}

TEST(AuthCookie, HugeHeaderIsReadOnlyUpToItsLimit) {
  std::string header(AUTHCOOKIE_TEXT_MAX - 3, 'x');
  header += "; sessionid=abc";
  std::string value;
  EXPECT_EQ(AuthCookie_Find(header, "sessionid", &value), 0);
}

TEST(AuthCookie, ReportsEveryPlaceTheNameWasFound) {
  std::vector<std::string> seen;
  std::string value;
  AuthCookie_Find(
      "xsessionid=1; sessionid=2", "sessionid", &value,
      [](void* ctx, std::string_view at) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(at); }, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"sessionid=1; sessionid=2", "sessionid=2"}));
  EXPECT_EQ(value, "2");
}
}  // namespace
