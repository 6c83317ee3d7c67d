// The REST API's request handling driven without a server: a stand-in bank records the request
// texts and answers with prepared replies.
#include "RestApi.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

// The key is exactly 32 characters: the refusal cases show that 31 or 33 characters count as an
// invalid header. bankAsk checks that every request reaching the bank carries this key.
const std::string KEY(32, 'k');
// This is the field list a channel read carries after its id filter. Parameters are read from the
// same CHANNEL keyword with PARAM_FIELDS, so "Type<>2" and "*Type=2" split one table into the two
// resources.
const char* CHANNEL_FIELDS = "AppIndex;Identifier;Type<>2;Name;Unit;Value;MOAllowed;MOActive;MOValue;MODuration;MOTimer;";
const char* PARAM_FIELDS = "AppIndex;Identifier;*Type=2;Name;Unit;Value;";
// This is a bank reply holding one row. A GET answers only its bracketed array (see
// GetAnswersOnlyTheArrayOfTheReply). NO_ROW's empty array makes a single-id GET or a PATCH check
// answer 404.
const char* ONE_ROW = "{\n\"CHANNEL\":\n[\n{\n\"i\" : 5\n}\n]\n}\n";
const char* NO_ROW = "{\n\"CHANNEL\":\n[\n\n]\n}\n";

// Builds a write reply with the given VerifyErrors and one RESULT Code. For example, writeReply(0,
// 0) yields 204, and writeReply(1, 2) yields 400 "Illegal value".
std::string writeReply(int verify, int code) {
  return "{\n\"ParseErrors\" : 0,\n\"VerifyErrors\" : " + std::to_string(verify) +
         ",\n\"ExecErrors\" : 0,\n\"RESULT\":\n[\n{\n\"Code\" :  " + std::to_string(code) + "\n}\n]\n}\n";
}

// The bank side of every exchange. asked records each (type, text) in call order, and replies is
// consumed front first, one per exchange.
struct Bank {
  std::vector<std::pair<uint32_t, std::string>> asked;
  std::deque<std::pair<int, std::string>> replies;
  std::string body;  // what the client sends after the headers
  // This is the offset of the next byte bankRead hands out, reset by run before each request.
  size_t readAt = 0;
  // Holds the reply text so the pointer stored in *body stays valid after the queue entry is
  // popped, until the next exchange.
  std::string current;
};

// This is the exchange function of RestIo. It checks the key, records the request, then pops the
// next prepared reply and points *body at it.
int bankAsk(void* ctx, uint32_t type, const char* text, const RestRequest* req, const char** body) {
  auto* b = static_cast<Bank*>(ctx);
  EXPECT_EQ(req->apiKey, KEY);
  b->asked.emplace_back(type, text);
  // With no prepared reply left, the exchange fails with 500 and *body is not set. A test that
  // queues too few replies therefore sees "Vando error 500".
  if (b->replies.empty()) return 500;
  auto [status, reply] = b->replies.front();
  b->replies.pop_front();
  // reply is a local that dies at return, so it is copied into the Bank first.
  b->current = reply;
  *body = b->current.c_str();
  return status;
}

// Hands out the body in chunks of at most n bytes and returns 0 once all is read. For example,
// body "{}" sent with Content-Length 3 gives 2 bytes, then 0, which the shortBody case expects as
// "Unable to read payload".
size_t bankRead(void* ctx, char* buf, size_t n) {
  auto* b = static_cast<Bank*>(ctx);
  size_t k = std::min(n, b->body.size() - b->readAt);
  b->body.copy(buf, k, b->readAt);
  b->readAt += k;
  return k;
}

// Describes one request. The defaults (GET over HTTPS "on", the valid key, JSON content type) pass
// every check, so each refusal case changes just one thing.
struct Call {
  std::string method = "GET";
  std::string uri;
  std::string body;  // PATCH body, sent as application/json with its length
  // Only "on" passes: null and "off" are both refused with 403.
  const char* https = "on";
  std::string key = KEY;
  const char* contentLength = nullptr;  // overrides the body's length
  const char* contentType = "application/json";

  // The with* setters return *this, so a case can chain changes onto get(...).
  Call& withHttps(const char* v) { https = v; return *this; }
  Call& withKey(std::string v) { key = std::move(v); return *this; }
  Call& withMethod(std::string v) { method = std::move(v); return *this; }
};

// Builds a GET of the URI with all other defaults.
Call get(std::string uri) {
  Call c;
  c.uri = std::move(uri);
  return c;
}

struct Result {
  RestResponse resp;
  std::string text;  // head and body as the client gets them
};

// Each test gets a fresh Bank and a payload buffer of REST_PAYLOAD_SIZE bytes. A body one byte
// longer is refused as a length overflow.
class RestApiTest : public ::testing::Test {
 protected:
  Bank bank;
  std::vector<char> payload = std::vector<char>(REST_PAYLOAD_SIZE);

  // Only the read position is reset here; asked and replies carry over between runs in one test,
  // which is how GetAnswersOnlyTheArrayOfTheReply checks three exchanges.
  Result run(const Call& c) {
    bank.body = c.body;
    bank.readAt = 0;
    // length must outlive req, which keeps its c_str pointer, so it is declared in the same scope
    // before req.
    std::string length = std::to_string(c.body.size());
    // An empty key is passed as a null pointer, so withKey("") tests a missing header rather than
    // an empty one.
    RestRequest req{c.https,
                    c.method.c_str(),
                    c.uri.c_str(),
                    "127.0.0.1",
                    c.key.empty() ? nullptr : c.key.c_str(),
                    c.contentLength ? c.contentLength : length.c_str(),
                    c.contentType};
    RestIo io{&bank, bankAsk, bankRead};
    Result r;
    RestApi_Handle(&req, &io, payload.data(), &r.resp);
    // A 204 reply has no body, so a null body is read as empty. The body is taken by bodyLength,
    // not up to a NUL.
    r.text = r.resp.head + std::string(r.resp.body ? r.resp.body : "", r.resp.bodyLength);
    return r;
  }
};

// The full text of every refusal: a Status line, a JSON content type and the message as a JSON
// string. A successful GET has no Status line.
std::string error(int status, const std::string& message) {
  return "Status: " + std::to_string(status) + "\r\nContent-Type: application/json\r\n\r\n\"" + message + "\"";
}

// Builds the text "1,2,...,n". For example, ids(3) is "1,2,3", and ids(101) is one id past the
// accepted 100.
std::string ids(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
  return s;
}

// Returns the number of ids, or -1. Items must be plain decimal digits, with no sign, space or
// empty item, and no leading zero except "0" alone. "4294967296" shows the value itself is not
// range-checked here.
TEST(RestApiParse, IdLists) {
  const std::pair<std::string, int> cases[] = {
      {"1", 1},    {"0", 1},     {"1,2,3", 3}, {"10,200", 2}, {"4294967296", 1}, {"01", -1},   {"07", -1},
      {"1,01", -1}, {"00", -1},  {"1,", -1},   {",1", -1},    {"1,,2", -1},       {"", -1},     {"+1", -1},
      {"-1", -1},  {" 1", -1},   {"1 ", -1},   {"1;2", -1},   {"1/", -1},         {"a", -1},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(RestApi_ParseIdList(text.c_str()), count) << text;
  EXPECT_EQ(RestApi_ParseIdList(ids(100).c_str()), 100);
  EXPECT_EQ(RestApi_ParseIdList(ids(101).c_str()), 101);
  // Counting stops at 101, so even 5000 ids give 101 and the caller only compares against 100.
  EXPECT_EQ(RestApi_ParseIdList(ids(5000).c_str()), 101);  // counted only past the limit
}

// Resources match by case-sensitive prefix and the rest is returned in tail. "iochannelx" still
// matches, with tail "x", so the URI tail is judged later by the handler, as "/api/v1/alarms"
// shows.
TEST(RestApiParse, CollectionsByPrefixInOrder) {
  const char* tail = nullptr;
  const RestResource* r = RestApi_FindResource("/api/v1/parameter/4", &tail);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->keyword, "CHANNEL");
  EXPECT_STREQ(tail, "/4");
  EXPECT_STREQ(RestApi_FindResource("/api/v1/alarm", &tail)->collectionRequest,
               "ALARM{i>0;AppIndex;ParentChn;Identifier;Name;Message;Value;AlarmType;AlarmTime;AlarmPrio;}");
  EXPECT_STREQ(RestApi_FindResource("/api/v1/iochannelx", &tail)->keyword, "IOCHANNEL");
  EXPECT_STREQ(tail, "x");
  EXPECT_EQ(RestApi_FindResource("/api/v1/channe", &tail), nullptr);
  EXPECT_EQ(RestApi_FindResource("/API/v1/channel", &tail), nullptr);
}

// Every refusal that is decided before the main program is asked.
TEST_F(RestApiTest, RefusalsNeverReachTheBank) {
  // This is a single 10200-digit id, so the count passes but the request text does not fit. A GET
  // is refused with 400, while a PATCH gets 500 "Request buffer overflow" only after its body has
  // been checked.
  std::string longIds(10200, '7');
  struct Case {
    Call call;
    int status;
    std::string message;
  };
  auto patch = [](std::string uri, std::string body) {
    Call c;
    c.method = "PATCH";
    c.uri = std::move(uri);
    c.body = std::move(body);
    return c;
  };
  // A trailing slash gives an empty id list. PATCH needs exactly one numeric id on a mutable
  // resource. Parameters accept only a numeric Value, channels an integer MOActive and a numeric
  // MOValue. Field names with a hyphen or 101 characters are refused without being named.
  std::vector<Case> cases = {
      {get("/api/v1/channel").withHttps(nullptr), 403, "HTTPS is required"},
      {get("/api/v1/channel").withHttps("off"), 403, "HTTPS is required"},
      {get("/api/v1/channel").withKey(""), 400, "Missing or invalid Vando-Api-Key header"},
      {get("/api/v1/channel").withKey(KEY.substr(1)), 400, "Missing or invalid Vando-Api-Key header"},
      {get("/api/v1/channel").withKey(KEY + "k"), 400, "Missing or invalid Vando-Api-Key header"},
      {get("/api/v2/channel"), 404, "Not Found"},
      {get("/api/v1/alarms"), 400, "Unexpected GET URI"},
      {get("/api/v1/channel/"), 400, "Number of requested IDs is out of rage"},
      {get("/api/v1/channel/01"), 400, "Number of requested IDs is out of rage"},
      {get("/api/v1/channel/1,"), 400, "Number of requested IDs is out of rage"},
      {get("/api/v1/channel/1,,2"), 400, "Number of requested IDs is out of rage"},
      {get("/api/v1/channel/" + ids(101)), 400, "Number of requested IDs is out of rage"},
      {get("/api/v1/channel/" + longIds), 400, "Requested IDs too large for buffer"},
      {get("/api/v1/channel/1").withMethod("DELETE"), 400, "Unexpected request method"},
      {patch("/api/v1/channel", "{}"), 400, "Unexpected PATCH URI"},
      {patch("/api/v1/channel/x", "{}"), 400, "Unexpected PATCH URI"},
      {patch("/api/v1/channel/1,2", "{}"), 400, "Unexpected IDs for PATCH"},
      {patch("/api/v1/alarm/1", "{}"), 400, "Not mutable"},
      {patch("/api/v1/iounit/1", "{}"), 400, "Not mutable"},
      {patch("/api/v1/channel/1", ""), 400, "Content length overflow"},
      {patch("/api/v1/channel/1", std::string(REST_PAYLOAD_SIZE + 1, ' ')), 400, "Content length overflow"},
      {patch("/api/v1/channel/1", "{\"MOActive\":1.0}"), 400, "MOActive needs to be an integer"},
      {patch("/api/v1/channel/1", "{\"MOActive\":true}"), 400, "MOActive needs to be an integer"},
      {patch("/api/v1/channel/1", "{\"MOValue\":\"2\"}"), 400, "MOValue needs to be a number"},
      {patch("/api/v1/parameter/5", "{\"Value\":\"21\"}"), 400, "Value needs to be a number"},
      {patch("/api/v1/parameter/5", "{\"Value\":null}"), 400, "Value needs to be a number"},
      {patch("/api/v1/parameter/5", "{\"MOValue\":1}"), 400, "Unexpected or read-only field MOValue in request"},
      // A body that changes nothing is refused before the bank is asked.
      {patch("/api/v1/parameter/5", "{}"), 400, "No field to change in request"},
      {patch("/api/v1/parameter/5", "[1,2]"), 400, "Payload must be a JSON object"},
      {patch("/api/v1/parameter/5", "3"), 400, "Payload must be a JSON object"},
      {patch("/api/v1/parameter/5", "\"Value\""), 400, "Payload must be a JSON object"},
      {patch("/api/v1/channel/5", "{\"Value\":1}"), 400, "Unexpected or read-only field Value in request"},
      {patch("/api/v1/channel/5", "{\"Na-me\":1}"), 400, "Unexpected or read-only field in request"},
      {patch("/api/v1/channel/5", "{\"" + std::string(101, 'a') + "\":1}"), 400,
       "Unexpected or read-only field in request"},
      {patch("/api/v1/channel/5", "{\"MOValue\":1,"), 400, "Unable to parse JSON payload"},
      {patch("/api/v1/channel/" + longIds, "{\"MOActive\":1}"), 500, "Request buffer overflow"},
  };
  // The content type must be exactly "application/json"; a charset suffix counts as missing.
  Call wrongType = patch("/api/v1/channel/1", "{}");
  wrongType.contentType = "application/json; charset=utf-8";
  cases.push_back({wrongType, 400, "Missing content type"});
  Call noType = wrongType;
  noType.contentType = nullptr;
  cases.push_back({noType, 400, "Missing content type"});
  // Content-Length must be a positive decimal number and nothing else. Letters, a sign, zero, a
  // trailing "x" and the too-large 11266 are all refused.
  for (const char* length : {"abc", "-1", "0", "11266", "1x"}) {
    Call c = patch("/api/v1/channel/1", "{}");
    c.contentLength = length;
    cases.push_back({c, 400, "Content length overflow"});
  }
  Call shortBody = patch("/api/v1/channel/1", "{}");
  shortBody.contentLength = "3";
  cases.push_back({shortBody, 400, "Unable to read payload"});

  // The whole text is compared, so status, headers and message must all match.
  for (const auto& c : cases) {
    Result r = run(c.call);
    EXPECT_EQ(r.text, error(c.status, c.message)) << c.call.method << " " << c.call.uri.substr(0, 60);
  }
  // Checked once after all cases: no refusal reached the bank, not even a PATCH, whose existence
  // read would come first.
  EXPECT_TRUE(bank.asked.empty());
}

// The three replies are consumed by the three GETs in order. Each response copies only the reply's
// array, without the enclosing object or its final newline.
TEST_F(RestApiTest, GetAnswersOnlyTheArrayOfTheReply) {
  bank.replies = {{200, std::string(ONE_ROW)}, {200, "{\n\"CHANNEL\":\n[\n{\"i\" : 1},\n{\"i\" : 3}\n]\n}\n"},
                  {200, std::string(NO_ROW)}};
  Result r = run(get("/api/v1/channel"));
  EXPECT_EQ(r.text, "Content-Type: application/json\r\n\r\n[\n{\n\"i\" : 5\n}\n]");
  r = run(get("/api/v1/channel/1,2,3"));
  EXPECT_EQ(r.text, "Content-Type: application/json\r\n\r\n[\n{\"i\" : 1},\n{\"i\" : 3}\n]");
  // Exactly 100 ids are accepted. An id list with no matching rows still answers 200 with an empty
  // array; only a single id turns that into 404.
  r = run(get("/api/v1/parameter/" + ids(100)));
  EXPECT_EQ(r.text, "Content-Type: application/json\r\n\r\n[\n\n]");
  ASSERT_EQ(bank.asked.size(), 3u);
  EXPECT_EQ(bank.asked[0], std::make_pair(REST_TYPE_READ, std::string("CHANNEL{i>0;") + CHANNEL_FIELDS + "}"));
  EXPECT_EQ(bank.asked[1].second, std::string("CHANNEL{i=[1,2,3];") + CHANNEL_FIELDS + "}");
  EXPECT_EQ(bank.asked[2].second, "CHANNEL{i=[" + ids(100) + "];" + PARAM_FIELDS + "}");
}

TEST_F(RestApiTest, GetOfOneInstanceOutsideTheCollectionIsNotFound) {
  bank.replies = {{200, std::string(NO_ROW)}};
  EXPECT_EQ(run(get("/api/v1/parameter/7")).text, error(404, "Not Found"));
}

// Each tuple is bank status, bank body, HTTP status, message. Failed exchanges other than 401, 408
// and 400 become 500 with the bank status. A 200 reply without a readable array, such as "{}" or
// "] [", also becomes 500.
TEST_F(RestApiTest, FailedExchangesMapToStatuses) {
  const std::tuple<int, std::string, int, std::string> cases[] = {
      {401, "{\"ERRORMSG\" : \"Error\"}", 401, "Unauthorized"},
      {408, "", 408, "Vando timeout"},
      {400, "{\"ERRORMSG\" : \"Error\"}", 400, "Vando error"},
      {500, "", 500, "Vando error 500"},
      {200, "{}", 500, "Vando error 200"},
      {200, "] [", 500, "Vando error 200"},
  };
  for (const auto& [status, body, httpStatus, message] : cases) {
    bank.replies = {{status, body}};
    EXPECT_EQ(run(get("/api/v1/iounit")).text, error(httpStatus, message)) << status << body;
  }
}

// A PATCH makes two exchanges: a read of the instance, answered here with ONE_ROW, then the write
// with the given reply. asked is cleared so indices 0 and 1 belong to this call.
class RestApiPatch : public RestApiTest {
 protected:
  Result patch(const std::string& uri, const std::string& body, int status, const std::string& reply) {
    bank.asked.clear();
    bank.replies = {{200, ONE_ROW}, {status, reply}};
    Call c;
    c.method = "PATCH";
    c.uri = uri;
    c.body = body;
    return run(c);
  }
};

TEST_F(RestApiPatch, BodyBecomesOneEditOfTheInstance) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"Value\":21}", "Value=21;"},
      {"{\"Value\":21.5}", "Value=21.5;"},
      {"{\"Value\":0.1}", "Value=0.10000000000000001;"},
      {"{\"Value\":-1.5e-300}", "Value=-1.5000000000000001e-300;"},
      {"{\"Value\":9007199254740993}", "Value=9007199254740993;"},
  };
  for (const auto& [body, values] : cases) {
    Result r = patch("/api/v1/parameter/5", body, 200, writeReply(0, 0));
    // A successful write answers 204 with no body.
    EXPECT_EQ(r.text, "Status: 204\r\n\r\n") << body;
    ASSERT_EQ(bank.asked.size(), 2u);
    EXPECT_EQ(bank.asked[0], std::make_pair(REST_TYPE_READ, std::string("CHANNEL{i=[5];") + PARAM_FIELDS + "}"));
    // The write is "{EDIT keyword(id){field=value;...}}", built from the same keyword the read
    // used.
    EXPECT_EQ(bank.asked[1], std::make_pair(REST_TYPE_WRITE, "{EDIT CHANNEL(5){" + values + "}}")) << body;
  }
  // Fields are written in the body's order: MOValue before MOActive.
  patch("/api/v1/channel/12", "{\"MOValue\":2.25,\"MOActive\":1}", 200, writeReply(0, 0));
  EXPECT_EQ(bank.asked[1].second, "{EDIT CHANNEL(12){MOValue=2.25;MOActive=1;}}");
  patch("/api/v1/iochannel/3", "{\"MOActive\":0}", 200, writeReply(0, 0));
  // rfind with position 0 tests that the read starts with this prefix.
  EXPECT_EQ(bank.asked[0].second.rfind("IOCHANNEL{i=[3];", 0), 0u);
  EXPECT_EQ(bank.asked[1].second, "{EDIT IOCHANNEL(3){MOActive=0;}}");
}

// (VerifyErrors, Code) pairs map to statuses: (1,1) is 403, (1,2) is 400 and (0,5) is 404. Any
// other result, including a RESULT array not of length one, a non-integer error count or
// unreadable text, gives 500 with the code read (0 if none).
TEST_F(RestApiPatch, WriteResultsMapToStatuses) {
  const std::tuple<int, std::string, std::string> cases[] = {
      {200, writeReply(1, 1), error(403, "Permission denied")},
      {200, writeReply(1, 2), error(400, "Illegal value")},
      {200, writeReply(0, 5), error(404, "Illegal index")},
      {200, writeReply(1, 3), error(500, "Vando error 200:3")},
      {200, writeReply(1, 0), error(500, "Vando error 200:0")},
      {200, "{\"ParseErrors\":0,\"VerifyErrors\":0,\"ExecErrors\":0,\"RESULT\":[]}", error(500, "Vando error 200:0")},
      {200, "{\"ParseErrors\":0,\"VerifyErrors\":0,\"ExecErrors\":0,\"RESULT\":[{\"Code\":0},{\"Code\":0}]}",
       error(500, "Vando error 200:0")},
      {200, "{\"ParseErrors\":0.0,\"VerifyErrors\":0,\"ExecErrors\":0,\"RESULT\":[{\"Code\":0}]}",
       error(500, "Vando error 200:0")},
      {200, "not json", error(500, "Vando error 200:0")},
      {401, "{\"ERRORMSG\" : \"Unknown put error!\"}", error(401, "Unauthorized")},
      {400, "{\"ERRORMSG\" : \"Unknown put error!\"}", error(400, "Vando error")},
      {408, "", error(408, "Vando timeout")},
      {500, "", error(500, "Vando error 500:0")},
  };
  for (const auto& [status, reply, expected] : cases)
    EXPECT_EQ(patch("/api/v1/channel/5", "{\"MOValue\":1}", status, reply).text, expected) << reply;
}

// An empty read means the instance is not in the collection, so 404 follows and no write is sent.
TEST_F(RestApiPatch, InstanceOutsideTheCollectionIsNotWritten) {
  bank.replies = {{200, NO_ROW}};
  Call c;
  c.method = "PATCH";
  c.uri = "/api/v1/channel/5";
  c.body = "{\"MOValue\":1}";
  EXPECT_EQ(run(c).text, error(404, "Not Found"));
  ASSERT_EQ(bank.asked.size(), 1u);
  EXPECT_EQ(bank.asked[0].first, REST_TYPE_READ);
  // A refused key on the check is told as such.
  bank.asked.clear();
  // A 401 on the existence read ends the request there, again with one exchange.
  bank.replies = {{401, "{\"ERRORMSG\" : \"Error\"}"}};
  EXPECT_EQ(run(c).text, error(401, "Unauthorized"));
  EXPECT_EQ(bank.asked.size(), 1u);
}

}  // namespace
