// The data-log socket's requests and chunked answers, produced by the reply callbacks directly.
#include "DLCgiHandler.h"

#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "DataLogFixture.h"

namespace {

class DataLogSocketTest : public DataLogTest {
 protected:
  void SetUp() override {
    DataLogTest::SetUp();
    DLCgiHandler_SetBusyWaitLimit(0);
  }
  void TearDown() override {
    if (socketUp) {
      EXPECT_EQ(DLCgiHandler_Destroy(), 0);
    }
    DLCgiHandler_SetResponseLimit(DLCGI_RESPONSE_LIMIT);
    DataLogTest::TearDown();
  }
  void StartSocket(unsigned limit = DLCGI_RESPONSE_LIMIT) {
    ASSERT_EQ(DLCgiHandler_SetResponseLimit(limit), 0);
    ASSERT_EQ(DLCgiHandler_Init(&busy), 0);
    socketUp = true;
  }
  // The whole answer as the client receives it: chunks back to back, the capacity shrinking.
  std::string Ask(const std::string& text, uint32_t capacity = 0x800000, int* chunks = nullptr) {
    DBInterf_Commit(db);
    DLCgiHandler_Request(reinterpret_cast<const uint8_t*>(text.c_str()), static_cast<uint32_t>(text.size() + 1));
    std::string out;
    uint8_t more = 0;
    int n = 0;
    do {
      CGI_GetResponseData(capacity, &more);
      int len = 0;
      const char* data = DLCgiHandler_ChunkData(&len);
      if (len <= 0) break;
      n++;
      out.append(data, static_cast<size_t>(len));
      capacity -= static_cast<uint32_t>(len);
    } while (more && n < 100000);
    DLCgiHandler_Done();
    if (chunks) *chunks = n;
    if (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }
  static std::string Body(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? answer : answer.substr(at + 4);
  }
  bool socketUp = false;
};

TEST_F(DataLogSocketTest, RequestTextsThatAreRefused) {
  StartSocket();
  Bind(1, 0, 1);
  Values({{1, 1.0}});
  const char* refused[] = {
      "DATALOG{lv=1;}",                                               // 19 bytes or fewer
      "DATALOG{lv=1;StartEpoch=MIN;}",                                 // no EndEpoch
      "DATALOG{lv=1;StartEpoch=MIN;EndEpoch=MAX;",                     // no closing brace
      "DATALOG{lv=1;StartEpoch=MIN;EndEpoch=MAX;lv=2;}",               // a key twice
      "DATALOG{lv=1;StartEpoch=MIN;EndEpoch=MAX;Colour=1;}",           // an unknown key
      "DATALOG{lv=1;StartEpoch=MIN;EndEpoch=MAX;NumDecimals=11;}",     // too many decimals
      "DATALOG{lv=4294967296;StartEpoch=MIN;EndEpoch=MAX;}",           // beyond 32 bits
      "DATALOG{lv=1;StartEpoch=MIN;EndEpoch=MAX;Order=UP;}",           // a bad value
      "TRENDLOG{lv=1;StartEpoch=MIN;EndEpoch=MAX;}",                   // no known keyword
  };
  for (const char* text : refused) EXPECT_EQ(Ask(text), "") << text;
  std::string many = "DATALOG{lv=[1";
  for (int i = 2; i <= 101; i++) many += "," + std::to_string(i);
  // 101 ids do not fit the request buffer's reader either way: refused, not cut.
  EXPECT_EQ(Ask(many + "];StartEpoch=MIN;EndEpoch=MAX;}"), "");

  std::string ok = Ask(" datalog { EndEpoch = MAX ; lv = 1 ; StartEpoch = -5 ; }");
  EXPECT_EQ(ok, "{ \"DATALOG\": { \"1\": [{\"" + std::to_string(DataLogClock::now - 1) + "\":1}] } }");
  EXPECT_EQ(Ask("DATALOGFILE{lv=1;StartEpoch=MIN;EndEpoch=MAX;OutputFormat=TABLE;}"),
            "Content-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; "
            "filename=\"datalog.log\"\r\n\r\n" + std::to_string(DataLogClock::now - 1) + ";1\n");
}

TEST_F(DataLogSocketTest, ChunkedAnswersStayWholeJsonAndTable) {
  StartSocket(400);
  Bind(1, 0, 1);
  Bind(2, 0, 60);
  int64_t t0 = DataLogClock::now;
  for (int i = 0; i < 120; i++) {
    if (i % 2) Values({{1, i + 0.5}, {2, -i * 1.0}});
    else Values({{1, i + 0.5}});
  }
  // JSON: two ids and an unbound one between them, each array once, over many chunks.
  int chunks = 0;
  std::string answer = Ask("DATALOG{lv=[1,9,2];StartEpoch=MIN;EndEpoch=MAX;}", 0x800000, &chunks);
  EXPECT_GT(chunks, 5);
  ASSERT_EQ(answer.substr(0, 43), "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  json_error_t err;
  json_t* root = json_loads(Body(answer).c_str(), 0, &err);
  ASSERT_TRUE(root) << err.text << "\n" << Body(answer);
  json_t* log = json_object_get(root, "DATALOG");
  EXPECT_EQ(json_array_size(json_object_get(log, "1")), 120u);
  EXPECT_EQ(json_array_size(json_object_get(log, "9")), 0u);
  EXPECT_TRUE(json_is_array(json_object_get(log, "9")));
  EXPECT_EQ(json_array_size(json_object_get(log, "2")), 60u);
  json_t* first = json_array_get(json_object_get(log, "2"), 0);
  EXPECT_EQ(json_number_value(json_object_get(first, std::to_string(t0 + 1).c_str())), -1.0);
  json_decref(root);

  // Table text in many chunks equals the table in one.
  std::string whole = Ask("DATALOG{lv=[1,2];StartEpoch=MIN;EndEpoch=MAX;OutputFormat=TABLE;}", 0x800000, &chunks);
  EXPECT_GT(chunks, 5);
  DLCgiHandler_Destroy();
  socketUp = false;
  StartSocket(DLCGI_RESPONSE_LIMIT);
  std::string single = Ask("DATALOG{lv=[1,2];StartEpoch=MIN;EndEpoch=MAX;OutputFormat=TABLE;}", 0x800000, &chunks);
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(whole, single);
  EXPECT_EQ(std::count(single.begin(), single.end(), '\n'), 2 + 120);
  EXPECT_NE(single.find(std::to_string(t0) + ";0.5;\n"), std::string::npos);
  EXPECT_NE(single.find(std::to_string(t0 + 1) + ";1.5;-1\n"), std::string::npos);

  // Row limits, descending order, decimals and local time.
  std::string three = Body(Ask("DATALOG{lv=[1,2];StartEpoch=MIN;EndEpoch=MAX;MaxNumRows=3;Order=DESC;NumDecimals=2;}"));
  root = json_loads(three.c_str(), 0, &err);
  ASSERT_TRUE(root) << three;
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(root, "DATALOG"), "1")), 3u);
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(root, "DATALOG"), "2")), 3u);
  json_decref(root);
  EXPECT_NE(three.find("{\"" + std::to_string(t0 + 119) + "\":119.50}"), std::string::npos) << three;
  std::string table = Ask("DATALOG{lv=1;StartEpoch=MIN;EndEpoch=MAX;MaxNumRows=3;OutputFormat=TABLE;TimeFormat=TIMESTAMP;}");
  char stamp[32];
  time_t t = static_cast<time_t>(t0);
  struct tm tmv;
  strftime(stamp, sizeof stamp, "%Y-%m-%d %T", localtime_r(&t, &tmv));
  EXPECT_EQ(Body(table).substr(0, strlen(stamp) + 5), std::string(stamp) + ";0.5\n");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2 + 3);
}

TEST_F(DataLogSocketTest, AClientThatTakesLessGetsOneClosedChunk) {
  StartSocket();
  Bind(1, 0, 1);
  for (int i = 0; i < 3000; i++) Values({{1, 1000000.0 + i}});
  int chunks = 0;
  std::string answer = Ask("datalog{lv=1;StartEpoch=MIN;EndEpoch=MAX;}", 50000, &chunks);
  EXPECT_EQ(chunks, 1);
  EXPECT_LE(answer.size() + 1, 50000u);
  json_error_t err;
  json_t* root = json_loads(answer.c_str(), 0, &err);
  ASSERT_TRUE(root) << err.text;
  size_t rows = json_array_size(json_object_get(json_object_get(root, "DATALOG"), "1"));
  EXPECT_GT(rows, 100u);
  EXPECT_LT(rows, 3000u);
  json_decref(root);
}

}  // namespace
