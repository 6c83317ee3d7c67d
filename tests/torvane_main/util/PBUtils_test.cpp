/*
 * Drives the client side of the parameter bank link against a stub bank listening on a Unix socket
 * under the test root. The tests cover sessions that log in on first use and log in again after a
 * language change or a refusal, the long header that carries an access level, and resource
 * operations that read JSON write replies. Further tests cover the text helpers that find, count,
 * set and build key-value lists. The stub accepts on its own thread, records each request under a
 * mutex and answers with a reply header and body. Tests read its record only after their calls
 * have returned.
 */
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PBInterf.h"
#include "PBReqCommon.h"
#include "PBUtils.h"
#include "SockUtil.h"
#include "TestRoot.h"
#include "Tokenizer.h"

namespace {
// One recorded request: the header's type, credential and access level, and the body bytes as
// sent.
struct Seen {
  uint32_t type;
  std::string credential;
  uint32_t accessLevel;
  std::string body;
};

// A parameter bank stand-in: records every request and answers with what the test's function
// gives (status, body). Logins are answered with a fresh 32-character session id.
class StubBank {
 public:
  // Called on the stub's thread for each request except login (12) and logout (4); left empty,
  // every such reply is 200 with no body.
  std::function<std::pair<uint32_t, std::string>(const Seen&)> answer;

  explicit StubBank(const TestRoot& root) {
    listen_ = SockUtil_ListenUnix(root.path(PBINTERF_SOCKET_PATH).c_str(), 8, 0660);
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is set first; the loop sees it within one 20 ms wait, so join returns, and the socket is
  // closed only once the thread is done with it.
  ~StubBank() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  // Returns a copy taken under the lock, so the caller reads it while the thread may still append.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(lock_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      timeval tv{0, 20000};
      // Waiting 20 ms at a time instead of blocking in accept lets the loop notice stop_.
      if (SockUtil_WaitReadable(listen_, &tv) != 1) continue;
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }
  // recv may return fewer bytes than asked; this loops until n bytes have come, and gives false on
  // close (0) or error.
  bool readAll(int c, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = recv(c, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void serve(int c) {
    // Sized for the long header, though only the short part is read first.
    uint8_t h[PBINTERF_HEADER_SIZE_AL];
    if (!readAll(c, h, PBINTERF_HEADER_SIZE)) return;
    PBInterfHeader hdr;
    PBInterf_GetHeader(h, PBINTERF_HEADER_SIZE, &hdr);
    // From PBINTERF_TYPE_AL on, 4 more header bytes follow; the header is parsed again over the
    // full length so accessLevel is filled in.
    if (hdr.type >= PBINTERF_TYPE_AL) {
      if (!readAll(c, h + PBINTERF_HEADER_SIZE, 4)) return;
      PBInterf_GetHeader(h, PBINTERF_HEADER_SIZE_AL, &hdr);
    }
    // The body length comes from the parsed header; a client that closes early leaves no record.
    std::string body(hdr.length, '\0');
    if (!readAll(c, reinterpret_cast<uint8_t*>(body.data()), body.size())) return;
    Seen s{hdr.type, hdr.credential, hdr.accessLevel, body};
    {
      std::lock_guard<std::mutex> l(lock_);
      seen_.push_back(s);
    }
    // A login is answered with "S", the login count, 30 'x' and a NUL: the first is "S1" plus 30
    // x, 32 characters.
    std::pair<uint32_t, std::string> a{200, ""};
    if (s.type == 12)
      a.second = std::string("S") + std::to_string(++logins_) + std::string(30, 'x') + std::string(1, '\0');
    else if (s.type == 4)
      a.second.clear();
    else if (answer)
      a = answer(s);
    uint8_t rh[PBINTERF_HEADER_SIZE];
    // The reply length counts the header plus the body: "[1,2,3]" with its NUL gives
    // PBINTERF_HEADER_SIZE + 8.
    PBInterf_PutReplyHeader(static_cast<uint32_t>(a.second.size()) + PBINTERF_HEADER_SIZE, a.first, rh);
    SockUtil_SendAll(c, rh, sizeof rh);
    SockUtil_SendAll(c, a.second.data(), a.second.size());
  }
  int listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<Seen> seen_;
  int logins_ = 0;
};

// Bodies that the client hands back as C strings carry their NUL.
std::string withNul(const std::string& s) { return s + std::string(1, '\0'); }

class PBUtilsTest : public ::testing::Test {
 protected:
  TestRoot root;
  StubBank bank{root};
  // A zeroed session is not logged in; reply holds up to 255 characters and a NUL.
  PBUtils_Session session{};
  char reply[256];
};

TEST_F(PBUtilsTest, LogsInOnceAndAgainOnlyWhenTheLanguageChanges) {
  bank.answer = [](const Seen& s) { return std::make_pair(200u, withNul("{\"echo\":\"" + s.body + "\"}")); };
  EXPECT_EQ(PBUtils_Send(&session, "sv", "SYSTEM{i>0;}", 1, 5, reply, sizeof reply), 200);
  EXPECT_STREQ(reply, "{\"echo\":\"SYSTEM{i>0;}\"}");
  EXPECT_EQ(PBUtils_Send(&session, "sv", "A", 1, 5, reply, sizeof reply), 200);
  EXPECT_EQ(PBUtils_Send(&session, "en", "B", 1, 5, reply, sizeof reply), 200);
  std::vector<Seen> s = bank.seen();
  // Login, the first text, "A" in the same session, then logout, login in "en" and "B": six
  // requests.
  ASSERT_EQ(s.size(), 6u);
  // The service login: 92 bytes, loopback address at 66, language at 82, no credential.
  EXPECT_EQ(s[0].type, 12u);
  ASSERT_EQ(s[0].body.size(), 92u);
  EXPECT_STREQ(s[0].body.c_str() + 66, "127.0.0.1");
  EXPECT_STREQ(s[0].body.c_str() + 82, "sv");
  EXPECT_EQ(s[0].credential, "");
  // The first login's id as the stub makes it.
  std::string first = "S1" + std::string(30, 'x');
  EXPECT_EQ(s[1].type, 1u);
  EXPECT_EQ(s[1].credential, first);
  EXPECT_EQ(s[2].body, "A");
  // A new language: logout of the old session, login, then the request under the new id.
  EXPECT_EQ(s[3].type, 4u);
  EXPECT_EQ(s[3].credential, first);
  EXPECT_EQ(s[4].type, 12u);
  EXPECT_STREQ(s[4].body.c_str() + 82, "en");
  EXPECT_EQ(s[5].credential, "S2" + std::string(30, 'x'));
  EXPECT_STREQ(session.language, "en");
}

TEST_F(PBUtilsTest, RefusedRequestIsRepeatedOnceAfterAFreshLogin) {
  bank.answer = [](const Seen&) { return std::make_pair(401u, std::string()); };
  // Each refusal leads to one fresh login and one repeat, then 401: four requests, the last under
  // the second id, with the session left logged out and the reply empty.
  EXPECT_EQ(PBUtils_Send(&session, "def", "X", 1, 5, reply, sizeof reply), 401);
  std::vector<Seen> s = bank.seen();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].type, 12u);
  EXPECT_EQ(s[2].type, 12u);
  EXPECT_EQ(s[3].credential, "S2" + std::string(30, 'x'));
  EXPECT_EQ(session.loggedIn, 0);
  EXPECT_STREQ(reply, "");
}

TEST_F(PBUtilsTest, AccessLevelTravelsInTheLongHeader) {
  bank.answer = [](const Seen&) { return std::make_pair(200u, withNul("[1,2,3]")); };
  // With an access level the long header is used; the stub sees 128 plus the kind, 130 here and
  // 129 below, each with its level.
  EXPECT_EQ(PBUtils_SendWithAccessLevel(&session, "def", "CHANNEL{i>0;}", 2, 5, reply, sizeof reply, 100), 200);
  EXPECT_STREQ(reply, "[1,2,3]");
  uint8_t header[PBINTERF_HEADER_SIZE];
  int sock = -1;
  // This variant stops after the reply header and hands the open socket back; the caller reads the
  // body and closes it.
  EXPECT_EQ(PBUtils_SendWithAccessLevel_ReceiveHeader(&session, "def", "Y", 1, 5, header, 50, &sock), 200);
  ASSERT_GE(sock, 0);
  PBInterfHeader h;
  PBInterf_GetHeader(header, sizeof header, &h);
  // 8 bytes: "[1,2,3]" and its NUL.
  EXPECT_EQ(h.length, PBINTERF_HEADER_SIZE + 8u);
  char rest[16] = {};
  EXPECT_EQ(recv(sock, rest, sizeof rest, MSG_WAITALL), 8);  // the text is still there to read
  EXPECT_STREQ(rest, "[1,2,3]");
  close(sock);
  std::vector<Seen> s = bank.seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].type, 130u);
  EXPECT_EQ(s[1].accessLevel, 100u);
  EXPECT_EQ(s[1].body, "CHANNEL{i>0;}");
  EXPECT_EQ(s[2].type, 129u);
  EXPECT_EQ(s[2].accessLevel, 50u);
}

// Nothing listens under this root, so connecting fails: Send gives 400, the resource call -1, and
// Logout 1 both for this session and for null.
TEST(PBUtilsNoBank, NoServerGives400AndLeavesTheSessionLoggedOut) {
  TestRoot root;
  PBUtils_Session session{};
  char reply[128];
  EXPECT_EQ(PBUtils_Send(&session, "def", "X", 1, 1, reply, sizeof reply), 400);
  EXPECT_EQ(session.loggedIn, 0);
  EXPECT_EQ(PBUtils_CreateResource(&session, "def", "CHANNEL", "Name=\"a\";"), -1);
  EXPECT_EQ(PBUtils_Logout(&session), 1);
  EXPECT_EQ(PBUtils_Logout(nullptr), 1);
}

// Write requests and their JSON replies: what each resource operation makes of them.
TEST_F(PBUtilsTest, ResourceOperationsReadTheWriteReplies) {
  // The three error counters a write reply carries; the case without ExecErrors shows all three
  // must be there.
  const std::string counts = "\"ParseErrors\":0,\"VerifyErrors\":0,\"ExecErrors\":0";
  struct Case {
    const char* op;  // "new", "del" or "edit"
    std::string replyJson;
    // For "new" the created index i, for "del" the element's Code, for "edit" an outcome such as 4
    // for a failing element or 5 for a RESULT that is no array; -1 is a reply that could not be
    // used.
    int want;
  } cases[] = {
      {"new", "{" + counts + ",\"RESULT\":[{\"Code\":0,\"i\":7}]}", 7},
      {"new", "{" + counts + ",\"RESULT\":[{\"Code\":0}]}", -1},
      {"new", "{" + counts + ",\"RESULT\":[{\"Code\":3,\"i\":7}]}", -1},
      {"new", "{" + counts + ",\"RESULT\":[]}", -1},
      {"new", "not json", -1},
      {"del", "{" + counts + ",\"RESULT\":[{\"Code\":0}]}", 0},
      {"del", "{" + counts + ",\"RESULT\":[{\"Code\":9}]}", 9},
      {"del", "{\"ParseErrors\":0,\"VerifyErrors\":0,\"RESULT\":[{\"Code\":0}]}", -1},
      {"del", "{" + counts + ",\"RESULT\":[{\"Code\":0},{\"Code\":\"0\"}]}", -1},
      {"edit", "{" + counts + ",\"RESULT\":[{\"Code\":0},{\"Code\":7},{\"Code\":0}]}", 4},
      {"edit", "{" + counts + ",\"RESULT\":{}}", 5},
      {"edit", "{" + counts + ",\"RESULT\":[{\"Code\":0},{\"Code\":0}]}", 0},
  };
  for (const Case& c : cases) {
    // Each pass sets the answer for its own case before the call that uses it.
    bank.answer = [&](const Seen&) { return std::make_pair(200u, withNul(c.replyJson)); };
    int got;
    std::string op = c.op;
    if (op == "new")
      got = PBUtils_CreateResource(&session, "def", "CHANNEL", "Name=\"a\";");
    else if (op == "del")
      got = PBUtils_DeleteResource(&session, "def", "CHANNEL", 12);
    else
      got = PBUtils_EditMultiResources(&session, "def", "{EDIT CHANNEL(1){Value=2;}}");
    EXPECT_EQ(got, c.want) << op << " " << c.replyJson;
  }
  std::vector<Seen> s = bank.seen();
  // Index 1 is the first case's request, after the login at 0.
  ASSERT_GE(s.size(), 7u);
  EXPECT_EQ(s[1].type, 6u);
  EXPECT_EQ(s[1].body, "{NEW CHANNEL{Name=\"a\";}}");
  bool sawDelete = false;
  for (const Seen& x : s) sawDelete |= x.body == "{DELETE CHANNEL(12);}";
  EXPECT_TRUE(sawDelete);
  // Refused before anything is sent.
  EXPECT_EQ(PBUtils_CreateResource(&session, "def", "", "a=1;"), -1);
  EXPECT_EQ(PBUtils_CreateResource(&session, "def", "CHANNEL{}}{DELETE USER", "a=1;"), -1);
  EXPECT_EQ(PBUtils_DeleteResource(&session, "def", "USER(1);}{DELETE CHANNEL", 2), -1);
  EXPECT_EQ(PBUtils_CreateResource(&session, "def", "CHANNEL", std::string(4090, 'a').c_str()), -1);
  EXPECT_EQ(PBUtils_EditMultiResources(&session, "def", ""), -1);
  EXPECT_EQ(bank.seen().size(), s.size());
}

// The second of three elements has Code 7: the result is 4, and the check keeps that element's
// code with the counters.
TEST(PBUtilsReplyCheck, CodeOfTheFailingElementIsKept) {
  json_t* r = json_loads(
      "{\"ParseErrors\":1,\"VerifyErrors\":2,\"ExecErrors\":3,\"RESULT\":[{\"Code\":0},{\"Code\":7},{\"Code\":0}]}", 0,
      nullptr);
  PBUtils_ReplyCheck c;
  EXPECT_EQ(PBUtils_CheckReplyCodes(r, &c), 4);
  EXPECT_EQ(c.code, 7);
  EXPECT_EQ(c.parseErrors, 1);
  EXPECT_EQ(c.execErrors, 3);
  json_decref(r);
  EXPECT_STREQ(PBUtils_OutcomeName(4), "result");
  EXPECT_STREQ(PBUtils_OutcomeName(5), "json");
  // 0, the result when no element fails, has no name.
  EXPECT_EQ(PBUtils_OutcomeName(0), nullptr);
}

TEST(PBUtilsText, StripQuotes) {
  // One enclosing pair is removed in place; a lone or unclosed quote gives null and leaves the
  // text as it was, and "''" gives "".
  char a[] = "'abc'", b[] = "'", c[] = "'ab", d[] = "''";
  EXPECT_STREQ(PBUtils_StripQuotes(a), "abc");
  EXPECT_EQ(PBUtils_StripQuotes(b), nullptr);
  EXPECT_EQ(PBUtils_StripQuotes(c), nullptr);
  EXPECT_STREQ(c, "'ab");
  EXPECT_STREQ(PBUtils_StripQuotes(d), "");
  EXPECT_EQ(PBUtils_StripQuotes(nullptr), nullptr);
}

TEST(PBUtilsText, GetAndCountKeyValues) {
  const char* t = "{Id: 12, ClientId: 3}";
  struct Case {
    const char* key;
    unsigned size;
    const char* want;
  } cases[] = {
      {"ClientId", 0, "3"}, {"Id", 0, "12"}, {"Nope", 0, nullptr}, {"Id", 300, "12"}, {"Id", 2, "12"}, {"", 0, nullptr},
  };
  // Sizes 0, 2 and 300 all give the whole "12"; a missing or empty key gives null.
  for (const Case& c : cases) {
    char* v = PBUtils_GetKeyValue(t, c.key, c.size);
    if (!c.want) {
      EXPECT_EQ(v, nullptr) << c.key;
    } else {
      ASSERT_NE(v, nullptr) << c.key;
      EXPECT_STREQ(v, c.want);
    }
    // The value is in allocated memory that the caller frees; free on null does nothing.
    free(v);
  }
  // Whole keys only: a key that ends a longer name, or stands without ':' behind it, is skipped.
  const char* swapped = "{ClientId: 3, my_Id: 4, 'Id': 5, Id: 12}";
  char* id = PBUtils_GetKeyValue(swapped, "Id", 0);
  EXPECT_STREQ(id, "12");
  free(id);
  char* quoted = PBUtils_GetKeyValue(swapped, "'Id'", 0);
  EXPECT_STREQ(quoted, "5");
  free(quoted);
  // Only the bare "Id: 12" counts: "ClientId" and "my_Id" are longer names, and 'Id' is quoted.
  EXPECT_EQ(PBUtils_CountKeyValue(swapped, "Id", nullptr), 1);
  EXPECT_EQ(PBUtils_CountKeyValue("{Id:1,xId:2,Id:3}", "Id", nullptr), 2);
  // A key inside a word or a value without ':' behind it is skipped; a value with spaces keeps them.
  char* spaced = PBUtils_GetKeyValue("{x: key, key : a b }", "key", 0);
  EXPECT_STREQ(spaced, "a b ");
  free(spaced);
  // Sizes above 255 are the total wanted: the value and its NUL must fit.
  std::string longText = "{a: " + std::string(300, 'v') + "}";
  // 300 'v' need 301 bytes with the NUL, so size 300 fails and 301 succeeds.
  EXPECT_EQ(PBUtils_GetKeyValue(longText.c_str(), "a", 300), nullptr);
  char* fits = PBUtils_GetKeyValue(longText.c_str(), "a", 301);
  EXPECT_EQ(fits ? strlen(fits) : 0u, 300u);
  free(fits);
  EXPECT_EQ(PBUtils_CountKeyValue("{a:1,b:2,a:1,a:3}", "a", nullptr), 3);
  // The third argument filters by value: two of the three "a" entries hold "1". An empty value, a
  // missing closing brace or an empty filter give -1.
  EXPECT_EQ(PBUtils_CountKeyValue("{a:1,b:2,a:1,a:3}", "a", "1"), 2);
  EXPECT_EQ(PBUtils_CountKeyValue("{a:1,a:}", "a", nullptr), -1);
  EXPECT_EQ(PBUtils_CountKeyValue("{a:1,a:2", "a", nullptr), -1);
  EXPECT_EQ(PBUtils_CountKeyValue("{a:1}", "a", ""), -1);
}

TEST(PBUtilsText, SetKeyValue) {
  char buf[32] = "{a: 1, b: 2}";
  // The new value goes right after the colon and the space is dropped: "b: 2" becomes "b:300". A
  // missing key gives 0.
  EXPECT_EQ(PBUtils_SetKeyValue(buf, "b", "300", sizeof buf), 1);
  EXPECT_STREQ(buf, "{a: 1, b:300}");
  EXPECT_EQ(PBUtils_SetKeyValue(buf, "c", "1", sizeof buf), 0);
  char ids[32] = "{ClientId: 3, Id: 12}";
  EXPECT_EQ(PBUtils_SetKeyValue(ids, "Id", "7", sizeof ids), 1);
  EXPECT_STREQ(ids, "{ClientId: 3, Id:7}");
  // Without room to grow the result is cut at the old length.
  char tight[] = "{a:1,b:2}";
  // Size 0 allows no growth: "1000" is written in place and the text is cut at its old nine
  // characters, giving -1.
  EXPECT_EQ(PBUtils_SetKeyValue(tight, "a", "1000", 0), -1);
  EXPECT_STREQ(tight, "{a:1000,b");
  char bad[] = "{a:,b:2}";
  // An empty old value, an empty new value or a size below the text's length give -1; the first
  // leaves the text unchanged.
  EXPECT_EQ(PBUtils_SetKeyValue(bad, "a", "5", sizeof bad), -1);
  EXPECT_STREQ(bad, "{a:,b:2}");
  EXPECT_EQ(PBUtils_SetKeyValue(buf, "a", "", sizeof buf), -1);
  EXPECT_EQ(PBUtils_SetKeyValue(buf, "a", "1", 5), -1);  // text already longer than its buffer
}

// Whatever a value holds, the request reader takes back exactly that value as one string.
TEST(PBUtilsBuilder, TextValuesComeBackWhole) {
  // Quotes, backslashes, text that would end the value and start a new field or request, control
  // characters, UTF-8 and the empty string.
  const char* values[] = {
      "plain", "say \"hi\"", "C:\\dir\\", "a\";Flags=1;x=\"", "a\\\";}}{DELETE USER(1);", "line\nfeed\ttab\x01\x1f",
      "V\xc3\xa4rme", "",
  };
  for (const char* v : values) {
    SCOPED_TRACE(v);
    char list[256] = "";
    ASSERT_EQ(PBUtils_AddTextValue(list, sizeof list, "Name", v), 0);
    ASSERT_EQ(PBUtils_AddIntValue(list, sizeof list, "Count", -3), 0);
    Tokenizer* tok = Tokenizer_CreateFromBuff("Request", list, static_cast<int>(strlen(list)));
    // Braces read as their own symbols, so a brace escaping the quotes would show up as a stray
    // token.
    Tokenizer_SetBracesAsSymbols(tok);
    int kind;
    EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), "Name");
    EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), "=");
    char stored[2048];
    ASSERT_EQ(PBReqCommon_ParseString(tok, stored, sizeof stored), 1) << list;
    // The tokens after the value must be exactly "; Count = - 3 ;", so the text neither swallowed
    // nor spilled into the next field.
    for (const char* next : {";", "Count", "=", "-", "3", ";"}) EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), next) << list;
    Tokenizer_Destroy(tok);
    // The reader keeps the escaped form, which is what replies print inside JSON quotes.
    json_t* j = json_loads(("[\"" + std::string(stored) + "\"]").c_str(), 0, nullptr);
    EXPECT_STREQ(json_string_value(json_array_get(j, 0)), v) << stored;
    json_decref(j);
  }
  // Nothing is appended for a key that is no name or a list without room.
  char list[16] = "a=1;";
  // Empty, digit-first, spaced, with '=' ';' or a quote, or null: no name.
  for (const char* key : {"", "2x", "Na me", "x=1;y", "N\"", static_cast<const char*>(nullptr)})
    EXPECT_EQ(PBUtils_AddTextValue(list, sizeof list, key, "v"), -1) << (key ? key : "null");
  // With 16 bytes, "a=1;" leaves no room for these, so the list is untouched; "_b2=7;" fits, ten
  // characters and a NUL.
  EXPECT_EQ(PBUtils_AddTextValue(list, sizeof list, "Name", "long value"), -1);
  EXPECT_EQ(PBUtils_AddIntValue(list, sizeof list, "Number", 123456), -1);
  EXPECT_STREQ(list, "a=1;");
  EXPECT_EQ(PBUtils_AddIntValue(list, sizeof list, "_b2", 7), 0);
  EXPECT_STREQ(list, "a=1;_b2=7;");
  char out[7];
  // The result is the quoted length: a"b becomes "a\"b", 6 characters that with the NUL fill
  // out[7]; one character more fails and leaves "".
  EXPECT_EQ(PBUtils_QuoteText("a\"b", out, sizeof out), 6);
  EXPECT_STREQ(out, "\"a\\\"b\"");
  EXPECT_EQ(PBUtils_QuoteText("a\"bc", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
}

TEST(PBUtilsBuilder, TypeNamesAreKeywords) {
  // Upper-case words with digits and underscores pass; mixed case, spaces, braces, parentheses,
  // non-ASCII, empty and null give 0.
  for (const char* name : {"CHANNEL", "IO_UNIT2", "A"}) EXPECT_EQ(PBUtils_IsTypeName(name), 1) << name;
  for (const char* name : {"", "Channel", "CH ANNEL", "X{Y", "X(1);", "\xc3\x84", static_cast<const char*>(nullptr)})
    EXPECT_EQ(PBUtils_IsTypeName(name), 0) << (name ? name : "null");
}
}  // namespace
