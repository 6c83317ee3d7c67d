#include "FcgiParams.h"

#include <gtest/gtest.h>

#include <string>

namespace {
struct ParseCase {
  const char* input;
  int rc;
  const char* username;
  const char* query;
  const char* location;
};

class FcgiParamsTest : public ::testing::TestWithParam<ParseCase> {
 protected:
  FcgiParams p{};
};

TEST_P(FcgiParamsTest, ParsesKnownNamesOnly) {
  const ParseCase& c = GetParam();
  FcgiParams_Clear(&p);
  EXPECT_EQ(ParseParameters(c.input, &p), c.rc);
  EXPECT_STREQ(p.username, c.username);
  EXPECT_STREQ(p.query, c.query);
  EXPECT_STREQ(p.location, c.location);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcgiParamsTest,
    ::testing::Values(
        ParseCase{"username=a+b%41&query=Q", 0, "a bA", "Q", ""},
        // Not hexadecimal: a zero byte, which ends the value.
        ParseCase{"username=ab%zzcd", 0, "ab", "", ""},
        // A '%' without two characters behind it stays, and nothing past the value is read.
        ParseCase{"username=ab%4&query=%", 0, "ab%4", "%", ""},
        // A piece without '=' becomes the front of the next name, which is then unknown.
        ParseCase{"junk&username=x&query=y", 0, "", "y", ""},
        // Names are compared undecoded and exactly; the last of two wins.
        ParseCase{"user%6Eame=x&Username=y&username=1&username=2", 0, "2", "", ""},
        ParseCase{"username=a=b&query=", 0, "a=b", "", ""},
        // Parsing stops at a too long text; what came before stays.
        ParseCase{"username=u&datalog=" "0123456789", 0, "u", "", ""},
        ParseCase{"location=%2Fa%2Fb.html%3Fx%3D1", 0, "", "", "/a/b.html?x=1"},
        ParseCase{"location=https%3A%2F%2Fevil", 0, "", "", ""},
        ParseCase{"location=%2F%2Fevil", 0, "", "", ""},
        ParseCase{"location=%2F%5C%5Cevil", 0, "", "", ""},
        ParseCase{"location=%2Fa%0D%0AX:1", 0, "", "", ""}));

// Where a login may lead: only a path of this server. Anything else is dropped, and the login
// then goes to its default page.
struct LocationCase {
  const char* sent;
  const char* kept;
};

class FcgiLocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(FcgiLocationTest, KeepsOnlyPathsOfThisServer) {
  static FcgiParams p;
  FcgiParams_Clear(&p);
  ASSERT_EQ(ParseParameters((std::string("location=") + GetParam().sent).c_str(), &p), 0);
  EXPECT_STREQ(p.location, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcgiLocationTest,
    ::testing::Values(LocationCase{"%2F", "/"}, LocationCase{"%2Fpages%2Fa.html", "/pages/a.html"},
                      LocationCase{"%2Fa%3Anb", "/a:nb"},
                      // A leading blank: the browser drops it and sees "//host".
                      LocationCase{"+%2F%2Fevil.example%2Fx", ""}, LocationCase{"%20%2Fa", ""},
                      LocationCase{"%2F%2Fevil.example", ""}, LocationCase{"%2F%5Cevil.example", ""},
                      LocationCase{"%5C%5Cevil.example", ""},
                      // A scheme without slashes still names a host.
                      LocationCase{"http:evil.example", ""}, LocationCase{"javascript:alert(1)", ""},
                      LocationCase{"pages%2Fa.html", ""},
                      // The browser drops a tab inside a URL: "/\t/host" is "//host".
                      LocationCase{"%2F%09%2Fevil.example", ""}));

TEST(FcgiParams, RequestTextLimitIsOnTheValueAsReceived) {
  static FcgiParams p;
  for (const char* name : {"query", "putpar", "datalog", "changelog", "alarmlog"}) {
    SCOPED_TRACE(name);
    std::string exact = std::string("username=u&") + name + "=" + std::string(FCGI_TEXT_MAX, 'x');
    FcgiParams_Clear(&p);
    EXPECT_EQ(ParseParameters(exact.c_str(), &p), 0);
    // Encoded it is three times as long, decoded it would fit: still refused.
    std::string encoded = std::string(name) + "=" + std::string(FCGI_TEXT_MAX / 3 + 1, 'x') + "%41%41%41";
    EXPECT_EQ(ParseParameters((encoded + std::string(FCGI_TEXT_MAX, 'y')).c_str(), &p), -1);
  }
  FcgiParams_Clear(&p);
  std::string q = "query=" + std::string(FCGI_TEXT_MAX - 3, 'x') + "%41";
  ASSERT_EQ(ParseParameters(q.c_str(), &p), 0);
  EXPECT_EQ(std::string(p.query).size(), static_cast<size_t>(FCGI_TEXT_MAX - 2));
}

TEST(FcgiParams, ShortFieldsKeepTheirFrontBeforeDecoding) {
  static FcgiParams p;
  FcgiParams_Clear(&p);
  std::string user = "username=" + std::string(97, 'u') + "%41%41&lang=english&logout=yesplease";
  ASSERT_EQ(ParseParameters(user.c_str(), &p), 0);
  EXPECT_EQ(std::string(p.username), std::string(97, 'u') + "%");
  EXPECT_STREQ(p.lang, "engl");
  EXPECT_STREQ(p.logout, "yesp");
}

TEST(FcgiParams, BankTakesTextsUpToItsMessageSizeLessTheHeader) {
  EXPECT_TRUE(FcgiParams_FitsBank(10240 - 64, 1));
  EXPECT_FALSE(FcgiParams_FitsBank(10240 - 64 + 1, 6));
  EXPECT_FALSE(FcgiParams_FitsBank(FCGI_TEXT_MAX, 1));
}

TEST(FcgiParams, SessionIdFromCookie) {
  char id[FCGI_SESSIONID_MAX + 1];
  const std::string id40(40, 'k');
  EXPECT_EQ(FcgiParams_SessionId(("lang=sv; sessionid=" + id40).c_str(), id), 1);
  EXPECT_EQ(std::string(id), std::string(32, 'k'));
  // Not cut at ';': a short id takes the following cookies with it.
  EXPECT_EQ(FcgiParams_SessionId("sessionid=abc; lang=sv", id), 1);
  EXPECT_STREQ(id, "abc; lang=sv");
  EXPECT_EQ(FcgiParams_SessionId("lang=sv", id), 0);
  EXPECT_STREQ(id, "");
  EXPECT_EQ(FcgiParams_SessionId("sessionid=", id), 0);
  EXPECT_EQ(FcgiParams_SessionId(nullptr, id), 0);
}
}  // namespace
