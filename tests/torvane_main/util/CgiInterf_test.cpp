#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "CgiInterfServer.h"
#include "SockUtil.h"
#include "TestRoot.h"

namespace {
// What the producer hands out, chunk by chunk; a chunk's more flag is given with it.
struct Chunk {
  std::string data;
  uint8_t more;
};
std::vector<Chunk> chunks;
size_t nextChunk;
std::string lastRequest;
std::vector<uint32_t> capacitiesSeen;
int doneCalls;

void onRequest(uint8_t* req, uint32_t len) { lastRequest.assign(reinterpret_cast<char*>(req), len); }
void produce(uint32_t capacity, uint8_t* more);
void onDone(CgiInterf*) { doneCalls++; }

class CgiFraming : public ::testing::Test {
 protected:
  TestRoot root;
  std::string path = root.path("/tmp/DataLog_socket");
  CgiInterf server{};
  timeval readLimit{0, 300000};

  void SetUp() override {
    chunks.clear();
    nextChunk = 0;
    lastRequest.clear();
    capacitiesSeen.clear();
    doneCalls = 0;
    server.socketPath = path.c_str();
    server.requestCapacity = 16;
    server.requestBuffer = static_cast<uint8_t*>(malloc(server.requestCapacity));
    server.readTimeLimit = &readLimit;
    server.acceptWait = {2, 0};
    server.requestHandler = onRequest;
    server.replyProducer = produce;
    server.doneHandler = onDone;
    ASSERT_EQ(CgiInterf_Init(&server), 0);
  }
  void TearDown() override {
    server.chunkData = nullptr;  // points into the test's strings, not the heap
    CgiInterf_Destroy(&server);
  }
  std::future<int> serveOnce() {
    return std::async(std::launch::async, [this] { return CgiInterf_HandleRequestOrReturn(&server); });
  }
  CgiInterfRequest request(const std::string& text, uint8_t* answer, uint32_t capacity) {
    return CgiInterfRequest{path.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                            static_cast<int>(text.size()), answer, capacity, &clientLimit};
  }
  timeval clientLimit{2, 0};
};

CgiInterf* current;
void produce(uint32_t capacity, uint8_t* more) {
  capacitiesSeen.push_back(capacity);
  const Chunk& c = chunks.at(nextChunk++);
  current->chunkData = reinterpret_cast<uint8_t*>(const_cast<char*>(c.data.data()));
  current->chunkLength = static_cast<int>(c.data.size());
  *more = c.more;
}

TEST_F(CgiFraming, ChunksArriveBackToBackWithShrinkingCapacity) {
  current = &server;
  chunks = {{"[{\"a\":1}", 1}, {",{\"b\":2}", 1}, {"]", 1}, {"", 0}};
  auto served = serveOnce();
  uint8_t answer[64];
  memset(answer, 'x', sizeof answer);
  std::string text("ALARMLOG(5)", 12);  // the bridge sends the text's NUL too
  CgiInterfRequest r = request(text, answer, sizeof answer);
  EXPECT_EQ(CgiInterf_AskAndWait(&r), 0);
  EXPECT_EQ(served.get(), 0);
  EXPECT_EQ(lastRequest, text);
  // The empty last chunk makes the client terminate the text itself.
  EXPECT_STREQ(reinterpret_cast<char*>(answer), "[{\"a\":1},{\"b\":2}]");
  EXPECT_EQ(capacitiesSeen, (std::vector<uint32_t>{64, 56, 48, 47}));
  EXPECT_EQ(doneCalls, 1);
}

TEST_F(CgiFraming, ChunkHeadersOnTheWireAreLittleEndianAndEchoPadding) {
  current = &server;
  chunks = {{"hello", 0}};
  auto served = serveOnce();
  int s = -1;
  std::string text = "Q";
  uint8_t unused[1];
  CgiInterfRequest r = request(text, unused, 0x01020304);
  ASSERT_EQ(CgiInterf_AskAndWaitNoClose(&r, &s), 0);
  uint8_t got[CGIINTERF_HEADER_SIZE + 5];
  timeval tv{2, 0};
  ASSERT_EQ(CgiInterf_ReadBytes(s, got, sizeof got, &tv), static_cast<int>(sizeof got));
  close(s);
  EXPECT_EQ(served.get(), 0);
  const uint8_t want[] = {5, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(0, memcmp(got, want, sizeof want));
}

// Request sizes at and around the buffer, and a header announcing nothing (how the owner wakes its
// thread): refused requests are not read and produce no answer.
TEST_F(CgiFraming, RequestLengthLimits) {
  current = &server;
  struct Case {
    uint32_t len;
    int want;
  } cases[] = {{16, 0}, {17, -3}, {0, -4}};
  for (const Case& c : cases) {
    chunks = {{"ok", 0}};
    nextChunk = 0;
    capacitiesSeen.clear();
    auto served = serveOnce();
    std::string text(c.len, 'r');
    uint8_t answer[8] = {};
    CgiInterfRequest r = request(text, answer, sizeof answer);
    int client = CgiInterf_AskAndWait(&r);
    EXPECT_EQ(served.get(), c.want) << c.len;
    EXPECT_EQ(client, c.want == 0 ? 0 : -5) << c.len;
    EXPECT_EQ(capacitiesSeen.size(), c.want == 0 ? 1u : 0u) << c.len;
  }
  EXPECT_EQ(doneCalls, 3);
}

TEST_F(CgiFraming, NoClientReturnsWithoutCallingTheDoneHandler) {
  server.acceptWait = {0, 50000};
  EXPECT_EQ(CgiInterf_HandleRequestOrReturn(&server), 0);
  EXPECT_EQ(doneCalls, 0);
  EXPECT_EQ(server.acceptWait.tv_usec, 50000);  // copied, not consumed
}

TEST_F(CgiFraming, WakeEndsTheWaitAtOnce) {
  server.acceptWait = {30, 0};
  auto served = serveOnce();
  EXPECT_EQ(CgiInterf_Wake(path.c_str()), 0);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(served.get(), -4);
}

// An empty chunk that still says "more" ends the answer on the server; the client waits for a
// further header, sees the connection closed and fails.
TEST_F(CgiFraming, EmptyChunkWithMoreFlagEndsTheAnswer) {
  current = &server;
  chunks = {{"part", 1}, {"", 1}};
  auto served = serveOnce();
  uint8_t answer[16];
  std::string text = "DATALOG";
  CgiInterfRequest r = request(text, answer, sizeof answer);
  EXPECT_EQ(CgiInterf_AskAndWait(&r), -5);
  EXPECT_EQ(served.get(), 0);
}

// A client that connects and stays silent, or stops inside its text, is dropped after the read
// limit, the owner's or, when the owner sets none, the default; the next client is served.
TEST_F(CgiFraming, StalledClientsDoNotHoldTheServer) {
  current = &server;
  CgiInterf_SetDefaultReadLimit(300);
  const std::string partial[] = {"", std::string("\x0a\0\0\0\x10\0\0\0\0\0\0\0abc", 15)};
  for (timeval* ownerLimit : {&readLimit, static_cast<timeval*>(nullptr)}) {
    server.readTimeLimit = ownerLimit;
    for (const std::string& bytes : partial) {
      auto served = serveOnce();
      int s = SockUtil_ConnectUnix(path.c_str());
      ASSERT_GE(s, 0);
      if (!bytes.empty()) send(s, bytes.data(), bytes.size(), 0);
      bool dropped = served.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      close(s);  // lets a server that still waits return, so that a failure does not hang the test
      EXPECT_TRUE(dropped) << (ownerLimit ? "owner's limit" : "default limit") << ", " << bytes.size() << " bytes";
      EXPECT_EQ(served.get(), bytes.empty() ? -2 : -4);
    }
  }
  CgiInterf_SetDefaultReadLimit(CGIINTERF_DEFAULT_READ_LIMIT_MS);
  chunks = {{"fine", 0}};
  nextChunk = 0;
  auto served = serveOnce();
  uint8_t answer[8] = {};
  std::string text = "NOTELOG";
  CgiInterfRequest r = request(text, answer, sizeof answer);
  EXPECT_EQ(CgiInterf_AskAndWait(&r), 0);
  EXPECT_EQ(served.get(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 4), "fine");
}

TEST_F(CgiFraming, ClientRefusesAChunkLargerThanItsBuffer) {
  current = &server;
  chunks = {{"0123456789", 0}};  // a producer that ignores the capacity it was given
  auto served = serveOnce();
  uint8_t answer[9] = {};
  answer[8] = 0x5a;
  std::string text = "X";
  CgiInterfRequest r = request(text, answer, 8);
  EXPECT_EQ(CgiInterf_AskAndWait(&r), -6);
  served.get();
  EXPECT_EQ(answer[8], 0x5a);
}

TEST(CgiFramingClient, ArgumentAndReachabilityFailures) {
  TestRoot root;
  std::string path = root.path("/tmp/AlarmLog_socket");
  uint8_t answer[4];
  const uint8_t text[] = "x";
  CgiInterfRequest r{path.c_str(), text, 1, answer, sizeof answer, nullptr};
  EXPECT_EQ(CgiInterf_AskAndWait(&r), 408);
  r.requestText = nullptr;
  EXPECT_EQ(CgiInterf_AskAndWait(&r), -1);
  r.requestText = text;
  r.answerBuffer = nullptr;
  int s = 7;
  EXPECT_EQ(CgiInterf_AskAndWaitNoClose(&r, &s), -1);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(CgiInterf_Wake(path.c_str()), 0);  // silent when nobody listens
}
}  // namespace
