/*
 * Tests the client side of the service process socket, where connect, one request and disconnect
 * form a sequence held under a lock. FakeServiceProcess listens on the socket path under the test
 * root, reads the 8-byte request and replies with scripted pieces, so a test controls how and when
 * the 24-byte answer arrives. Log lines are collected in logLines through the log dependency hook,
 * and the answer timeout is cut to 300 ms during each test and set back to 5000 ms afterwards.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "ServProcClient.h"
#include "TestRoot.h"

namespace {
std::vector<std::string> logLines;
void logSink(unsigned, const char* line) { logLines.emplace_back(line); }

// Answer layout: text length and status as 4-byte little-endian values, then a 16-byte text field;
// answer(5, 0, "1.29") is 05 00 00 00, four zeros, "1.29" and twelve zeros. strnlen caps the copy
// at 16, so a 16-letter text leaves the field without a NUL.
std::string answer(uint32_t textLen, int32_t status, const char* text) {
  std::string a(24, '\0');
  for (int i = 0; i < 4; i++) {
    a[i] = char(textLen >> (8 * i));
    a[4 + i] = char(uint32_t(status) >> (8 * i));
  }
  memcpy(&a[8], text, strnlen(text, 16));
  return a;
}

// A stand-in for the service process: one connection, one request, a scripted answer sent in
// pieces, then it waits for the client to go.
class FakeServiceProcess {
 public:
  explicit FakeServiceProcess(const TestRoot& root) : path_(root.path("/tmp/serviceProcessSocket")) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path_.c_str());
    // Bound and listening before the test connects, so ConnectClientSocket finds the socket there.
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
  }
  ~FakeServiceProcess() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }
  void serve(std::vector<std::string> pieces, int pauseMs = 0) {
    // The pieces are copied into the thread; the pause after each piece makes a split answer
    // arrive as separate writes.
    thread_ = std::thread([this, pieces, pauseMs] {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char req[8];
      size_t got = 0;
      // Collects up to the 8 request bytes, stopping early if the client closes.
      while (got < 8) {
        ssize_t n = recv(c, req + got, 8 - got, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
      request_.assign(req, got);
      for (auto& p : pieces) {
        send(c, p.data(), p.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      }
      struct pollfd pf = {c, POLLIN, 0};
      // Keeps the connection open so a missing or short answer ends with the client's timeout
      // rather than with end of file.
      poll(&pf, 1, 3000);  // until the client closes
      close(c);
    });
  }
  std::string request() {
    // Joining first makes sure the thread has finished writing request_.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string path_;
  int listener_;
  std::thread thread_;
  std::string request_;
};

class ServProcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log_Init("test");
    const LogDeps logDeps{logSink};
    Log_SetDeps(&logDeps);
    logLines.clear();
    ASSERT_EQ(ServProcInterf_Init(), 1);
    ServProcInterf_SetAnswerTimeout(300);
  }
  void TearDown() override {
    ServProcInterf_SetAnswerTimeout(5000);
    Log_SetDeps(nullptr);
  }
  // One whole sequence as a caller runs it; the status and the text the caller sees.
  std::pair<int, std::string> ask(int command, int textSize = 32) {
    // text starts as "stale" so the checks show the call rewrote it; -100 marks a failed connect.
    char text[32] = "stale";
    if (ServProcInterf_ConnectClientSocket() != 1) return {-100, ""};
    int st = ServProcInterf_Request(command, text, textSize);
    ServProcInterf_Disconnect();
    return {st, text};
  }
  TestRoot root;
};
}  // namespace

TEST_F(ServProcClientTest, AnswersAndTheirTexts) {
  struct Case {
    int command;
    std::vector<std::string> pieces;
    int textSize;
    int status;
    std::string text;
  } cases[] = {
      {1, {answer(0, 0, "")}, 32, 0, ""},
      {2, {answer(5, 0, "1.29")}, 32, 0, "1.29"},
      {3, {answer(0, 1, "")}, 32, 1, ""},                                  // busy
      {9, {answer(0, -4, "")}, 32, -4, ""},                                 // still running
      {77, {answer(0, 2, "")}, 32, 2, ""},                                  // unknown command
      {2, {answer(17, 0, "ABCDEFGHIJKLMNOP")}, 32, 0, "ABCDEFGHIJKLMNO"},  // no NUL in the field
      {2, {answer(5, 0, "1.29")}, 3, 0, "1."},                              // caller's buffer
      {2, {answer(3, 0, "1.29")}, 32, 0, "1."},                             // stated length
      // The whole answer counts even when it arrives in pieces.
      {2, {answer(5, 0, "1.29").substr(0, 6), answer(5, 0, "1.29").substr(6)}, 32, 0, "1.29"},
  };
  for (auto& c : cases) {
    FakeServiceProcess sp(root);
    sp.serve(c.pieces, 20);
    auto [st, text] = ask(c.command, c.textSize);
    EXPECT_EQ(st, c.status) << c.command;
    EXPECT_EQ(text, c.text) << c.command;
    std::string req = sp.request();
    // The request is four zero bytes, then the command as a little-endian 4-byte value.
    EXPECT_EQ(req, std::string("\0\0\0\0", 4) + char(c.command) + std::string(3, '\0'));
  }
}

// Silence, a header alone or an answer one byte short all time out as SERVPROC_NO_ANSWER, and the
// caller's text is emptied.
TEST_F(ServProcClientTest, MissingOrShortAnswersAreNoAnswer) {
  std::vector<std::vector<std::string>> scripts = {
      {},                                      // says nothing
      {answer(5, 0, "1.29").substr(0, 8)},     // header only
      {answer(5, 0, "1.29").substr(0, 23)},    // one byte short
  };
  for (auto& s : scripts) {
    FakeServiceProcess sp(root);
    sp.serve(s);
    auto [st, text] = ask(2);
    EXPECT_EQ(st, SERVPROC_NO_ANSWER) << s.size();
    EXPECT_EQ(text, "");
  }
}

TEST_F(ServProcClientTest, NoServerReleasesTheLock) {
  // With no listener the connect returns 0 and logs; the lock must still be released, or the
  // second connect on another thread would not finish within 2 s.
  EXPECT_EQ(ServProcInterf_ConnectClientSocket(), 0);
  bool logged = false;
  for (auto& l : logLines) logged |= l.find("Could not Connect socket") != std::string::npos;
  EXPECT_TRUE(logged);
  ServProcInterf_Disconnect();  // not connected: nothing to release
  // A second caller, on another thread, is not held up by a lock left behind.
  auto second = std::async(std::launch::async, [] { return ServProcInterf_ConnectClientSocket(); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(second.get(), 0);
  char text[8] = "x";
  // A request without a connection gives SERVPROC_NO_ANSWER and empties the text.
  EXPECT_EQ(ServProcInterf_Request(1, text, sizeof text), SERVPROC_NO_ANSWER);
  EXPECT_STREQ(text, "");
}

TEST_F(ServProcClientTest, OneSequenceAtATime) {
  FakeServiceProcess sp(root);
  sp.serve({answer(0, 0, "")});
  ASSERT_EQ(ServProcInterf_ConnectClientSocket(), 1);
  std::atomic<bool> secondConnected = false;
  // The second connect blocks until the first sequence disconnects, so secondConnected stays false
  // during the 100 ms sleep.
  std::thread other([&] {
    if (ServProcInterf_ConnectClientSocket()) ServProcInterf_Disconnect();
    secondConnected = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(secondConnected);  // waits for our disconnect
  // A null text with size 0 is accepted; only the status comes back.
  EXPECT_EQ(ServProcInterf_Request(1, nullptr, 0), 0);
  ServProcInterf_Disconnect();
  other.join();
  EXPECT_TRUE(secondConnected);
}
