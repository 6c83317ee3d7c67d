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

struct CookieCase {
  const char* header;
  const char* id;  // empty: none
};

class FcgiCookieTest : public ::testing::TestWithParam<CookieCase> {};

TEST_P(FcgiCookieTest, TakesTheCookieNamedExactlySessionid) {
  char id[FCGI_SESSIONID_MAX + 1];
  const CookieCase& c = GetParam();
  EXPECT_EQ(FcgiParams_SessionId(c.header, id), c.id[0] ? 1 : 0);
  EXPECT_STREQ(id, c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcgiCookieTest,
    ::testing::Values(CookieCase{"sessionid=abc", "abc"}, CookieCase{"lang=sv; sessionid=abc; username=x", "abc"},
                      CookieCase{"lang=sv;sessionid=abc;username=x", "abc"},
                      CookieCase{"  sessionid = abc  ; lang=sv", "abc"},
                      // Cut after 32 characters.
                      CookieCase{"sessionid=kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk",
                                 "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},
                      // Other cookies whose names hold "sessionid" are not it.
                      CookieCase{"xsessionid=evil", ""}, CookieCase{"xsessionid=evil; sessionid=good", "good"},
                      CookieCase{"sessionidx=evil", ""}, CookieCase{"a=sessionid=evil", ""},
                      // The first one counts, even when it is empty.
                      CookieCase{"sessionid=one; sessionid=two", "one"}, CookieCase{"sessionid=; sessionid=two", ""},
                      CookieCase{"lang=sv", ""}, CookieCase{"sessionid", ""}, CookieCase{"", ""},
                      CookieCase{nullptr, ""}));

TEST(FcgiParams, BankTakesTextsUpToItsMessageSizeLessTheHeader) {
  EXPECT_TRUE(FcgiParams_FitsBank(10240 - 64, 1));
  EXPECT_FALSE(FcgiParams_FitsBank(10240 - 64 + 1, 6));
  EXPECT_FALSE(FcgiParams_FitsBank(FCGI_TEXT_MAX, 1));
}

struct OriginCase {
  const char* origin;
  const char* referer;
  const char* host;
  bool allowed;
};

class FcgiOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(FcgiOriginTest, WritesComeFromPagesOfThisHost) {
  const OriginCase& c = GetParam();
  EXPECT_EQ(FcgiParams_SameOrigin(c.origin, c.referer, c.host), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcgiOriginTest,
    ::testing::Values(
        // Neither header: nothing shows where the request comes from.
        OriginCase{nullptr, nullptr, "ctl:8080", false}, OriginCase{"", "", "ctl:8080", false},
        OriginCase{"", "http://ctl:8080/", "ctl:8080", true},
        OriginCase{"http://ctl:8080", nullptr, "ctl:8080", true},
        OriginCase{nullptr, "http://ctl:8080/protected/index.html?x=1", "ctl:8080", true},
        OriginCase{"https://CTL", "https://ctl/a", "ctl", true},
        // The default port of the scheme is the same host.
        OriginCase{"http://ctl", nullptr, "ctl:80", true}, OriginCase{"https://ctl:443", nullptr, "ctl", true},
        OriginCase{"http://[::1]:8080", nullptr, "[::1]:8080", true},
        OriginCase{"http://evil.example", nullptr, "ctl:8080", false},
        OriginCase{"http://ctl:8081", nullptr, "ctl:8080", false},
        OriginCase{"http://ctl", nullptr, "ctl:8080", false},
        OriginCase{"http://ctl.evil.example", nullptr, "ctl", false},
        OriginCase{"http://ctl:8080", "http://evil.example/page", "ctl:8080", false},
        OriginCase{nullptr, "http://evil.example/?h=ctl:8080", "ctl:8080", false},
        OriginCase{nullptr, "http://ctl:8080@evil.example/", "ctl:8080", false},
        OriginCase{"null", nullptr, "ctl:8080", false}, OriginCase{nullptr, "/protected/", "ctl:8080", false},
        // Nothing to compare with.
        OriginCase{"http://ctl", nullptr, nullptr, false}, OriginCase{"http://ctl", nullptr, "", false}));

// Which alarm-log texts are writes, of which kind, whether the log would take them whole, and
// whose user they name: the log reads keys as prefixes and quoted texts up to the next quote, so a
// "User=" inside a note is no key, and it stops after the closing brace, so nothing may follow.
TEST(FcgiAlarmLog, WritesTheirKindAndUser) {
  struct Case {
    const char* text;
    int verb, kind;
    bool wellFormed, byAnna;
  } cases[] = {
      {"NOTELOG{StartTime=0;StopTime=1;Limit=1;}", 0, 0, false, false},
      {"{ALARMLOG{Type=4;}}", 0, 0, false, false},
      {" { NEW NOTELOG{Note=\"hi\";User=\"anna\";Pin=0;}}", 1, 8, true, true},
      {"{NEW NOTELOG{Note=\"hi\";User = \"bo\";}}", 1, 8, true, false},
      {"{NEW NOTELOG{Note=\"hi\";}}", 1, 8, true, false},
      {"{NEW NOTELOG{User=\"anna\";Note=\"x\";User=\"bo\";}}", 1, 8, true, false},
      {"{NEW NOTELOG{Note=\"User=bo\";User=\"anna\";}}", 1, 8, true, true},
      {"{NEW NOTELOG{User=\"annabel\";}}", 1, 8, true, false},
      {"{NEW NOTELOG{User=\"anna}}", 1, 0, false, false},
      {"{NEW NOTELOG{Note=\"x\";}} User=\"anna\"", 1, 0, false, false},
      {"{NEW NOTELOG{Note=\"x\";User=\"anna\";}}  \n", 1, 8, true, true},
      {"{NEW ALARMLOG{Type=1;AppIndex=2;AppId=\"a\";Message=\"m\";}}", 1, 1, true, false},
      {"{NEW ALARMLOG{Type=1;Message=\"m\";}} User=\"anna\"", 1, 0, false, false},
      {"{NEW ALARMLOG{Type=2;User=\"anna\";}}", 1, 0, false, false},  // no such key in that kind
      {"{NEW ALARMLOG{Type=3;}}", 1, 0, false, false},
      {"{NEW ALARMLOG{Type=4;AlarmIndex=3;AlarmId=\"A\";User=\"anna\";Sign=\"\";Status=1;}}", 1, 4, true, true},
      {"{NEW ALARMLOG{ Type = 4 ; Status=1;}}", 1, 4, true, false},
      {"{NEW ALARMLOG{Type=4;Usera=\"anna\";}}", 1, 0, false, false},
      {"{EDIT NOTELOG(3){Pin=1;}}", 2, 8, true, false},
      {"{EDIT ALARMLOG(3){Message=\"m\";User=\"anna\";}}", 2, 7, true, true},
      {"{EDIT ALARMLOG(3){Status=1;}}}", 2, 0, false, false},
      {"{DELETE ALARMLOG(3);}", 3, 7, true, false},
      {"{DELETE NOTELOG(3);}{NEW NOTELOG{}}", 3, 0, false, false},
  };
  for (const Case& c : cases) {
    FcgiAlarmLogWrite w;
    FcgiParams_AlarmLogWrite(c.text, &w);
    EXPECT_EQ(w.verb, c.verb) << c.text;
    EXPECT_EQ(w.kind, c.kind) << c.text;
    EXPECT_EQ(w.wellFormed, c.wellFormed) << c.text;
    EXPECT_EQ(FcgiParams_AlarmLogUserIs(w, "anna"), c.byAnna) << c.text;
  }
}

TEST(FcgiAlarmLog, UserOfTheBanksReply) {
  char name[16];
  int permission = -1;
  ASSERT_TRUE(FcgiParams_ReplyUser("{\"USER\": [{\"Name\" : \"config\", \"Permission\": 100}]}", name, sizeof name,
                                   &permission));
  EXPECT_STREQ(name, "config");
  EXPECT_EQ(permission, 100);
  EXPECT_FALSE(FcgiParams_ReplyUser("{\"USER\": []}", name, sizeof name, &permission));
  EXPECT_FALSE(FcgiParams_ReplyUser("{\"USER\": [{\"Name\":\"a-name-longer-than-the-buffer\",\"Permission\":1}]}", name,
                                    sizeof name, &permission));
}
}  // namespace
