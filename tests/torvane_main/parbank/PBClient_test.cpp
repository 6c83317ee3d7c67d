// The internal service sessions against a parameter bank stand-in that speaks the socket's message
// as written down (64-byte headers, the access-level word from type 128 on) and records what came.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CgiInterf.h"
#include "PBClient.h"
#include "PBInterfClient.h"
#include "SockUtil.h"
#include "TestRoot.h"

namespace {

// The request as the stub read it: the type word at offset 8, NUL-ended strings at offsets 12 and
// 45, the level word that types from 128 on carry after the header (0 otherwise), and the body.
struct Seen {
  uint32_t type;
  std::string credential;
  std::string address;
  uint32_t level;
  std::string body;
};

// Handles one connection at a time on its own thread. Requests are recorded and answered while
// lock_ is held, so once a client call has read its reply, seen() already holds that call's
// requests.
class StubBank {
 public:
  // status and body for a request other than a login or logout; logins get "S<n>" + 31 'x'.
  std::function<std::pair<uint32_t, std::string>(const Seen&)> answer;
  // When set, each login (type 12) gets 401 and 48 zero bytes instead of a session id.
  std::atomic<bool> refuseLogins{false};

  explicit StubBank(const TestRoot& root) {
    listen_ = SockUtil_ListenUnix(root.path(PBINTERF_SOCKET_PATH).c_str(), 8, 0660);
    thread_ = std::thread([this] { loop(); });
  }
  ~StubBank() {
    // The loop checks stop_ at least every 20 ms, so join returns soon; the socket closes only
    // after the thread is gone.
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(lock_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      timeval tv{0, 20000};
      if (SockUtil_WaitReadable(listen_, &tv) != 1) continue;
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }
  void serve(int c) {
    uint8_t h[PBINTERF_HEADER_SIZE_AL];
    if (recv(c, h, PBINTERF_HEADER_SIZE, MSG_WAITALL) != PBINTERF_HEADER_SIZE) return;
    Seen s{SockUtil_GetLE32(h + 8), std::string(reinterpret_cast<char*>(h + 12)),
           std::string(reinterpret_cast<char*>(h + 45)), 0, {}};
    if (s.type >= 128) {
      uint8_t level[4];
      if (recv(c, level, 4, MSG_WAITALL) != 4) return;
      s.level = SockUtil_GetLE32(level);
    }
    // The word at offset 4 is taken as the body's byte count; a short read drops the request
    // unrecorded.
    s.body.resize(SockUtil_GetLE32(h + 4));
    if (!s.body.empty() && recv(c, s.body.data(), s.body.size(), MSG_WAITALL) != static_cast<ssize_t>(s.body.size()))
      return;
    std::lock_guard<std::mutex> l(lock_);
    seen_.push_back(s);
    respond(c, seen_.back());
  }
  void respond(int c, Seen& s) {
    std::pair<uint32_t, std::string> a{200, ""};
    // Each login gets "S", the running login count and 31 'x'. Types 12 and 4 never reach answer,
    // and without answer the reply is 200 with no body.
    if (s.type == 12) {
      a = refuseLogins ? std::make_pair(401u, std::string(48, '\0'))
                       : std::make_pair(200u, "S" + std::to_string(++logins_) + std::string(31, 'x') + '\0');
    } else if (s.type != 4 && answer) {
      a = answer(s);
    }
    uint8_t rh[PBINTERF_HEADER_SIZE];
    // The length word counts the header too: a 7-byte body gives PBINTERF_HEADER_SIZE + 7.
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

class PBClientTest : public ::testing::Test {
 protected:
  void SetUp() override { PBClient_ClearSession(&session); }
  TestRoot root;
  StubBank bank{root};
  PBUtils_Session session{};
  const std::string first = "S1" + std::string(31, 'x');
};

TEST_F(PBClientTest, ForwardLogsInAndLeavesTheReplyOnTheSocket) {
  bank.answer = [](const Seen&) { return std::make_pair(200u, std::string("{\"a\":1}")); };
  uint8_t header[PBINTERF_HEADER_SIZE];
  int sock = -1;
  // The third argument shows in the type word plus 128: 1 gives 129 here, and 6 gives 134 below.
  EXPECT_EQ(PBClient_Forward("sv", "SYSTEM{i>0;}", 1, 5, header, sizeof header, 60, &session, &sock), 200);
  ASSERT_GE(sock, 0);
  EXPECT_EQ(SockUtil_GetLE32(header + 4), PBINTERF_HEADER_SIZE + 7u);
  char body[8] = {};
  EXPECT_EQ(recv(sock, body, 7, MSG_WAITALL), 7);
  EXPECT_STREQ(body, "{\"a\":1}");
  close(sock);
  auto s = bank.seen();
  // A login, then the request; the session stays open, so no logout follows.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].type, 12u);
  EXPECT_EQ(s[0].address, "127.0.0.1");
  EXPECT_EQ(s[1].type, 129u);
  // Of the 33-character id "S1" plus 31 'x', the request carries the first 32.
  EXPECT_EQ(s[1].credential, first.substr(0, 32));
  EXPECT_EQ(s[1].address, "127.0.0.1");
  EXPECT_EQ(s[1].level, 60u);
  EXPECT_STREQ(session.language, "sv");
}

// Tunnel requests that switch between languages log the session out and in at each change; a
// session the bank forgot (401) is logged in again and the request sent once more.
TEST_F(PBClientTest, LanguageChangesAndForgottenSessions) {
  int forget = 0;
  // forget drops by one per answered request; while it was above 0, the answer is 401.
  bank.answer = [&](const Seen&) {
    return forget-- > 0 ? std::make_pair(401u, std::string()) : std::make_pair(200u, std::string("ok"));
  };
  char buffer[16];
  for (const char* language : {"sv", "sv", "en", "sv"})
    EXPECT_EQ(PBClient_Ask(language, "X", 6, 5, buffer, sizeof buffer, 100, &session), 200) << language;
  std::vector<uint32_t> types;
  for (const Seen& s : bank.seen()) types.push_back(s.type);
  // The first "sv" logs in and asks; the second reuses the session; "en" logs out (4), logs in and
  // asks; the return to "sv" does the same.
  EXPECT_EQ(types, (std::vector<uint32_t>{12, 134, 134, 4, 12, 134, 4, 12, 134}));
  forget = 1;
  EXPECT_EQ(PBClient_Ask("sv", "X", 6, 5, buffer, sizeof buffer, 100, &session), 200);
  auto s = bank.seen();
  // The refused try is entry 9, the login is 10 and the repeat is 11, which carries the fourth
  // login's id cut to 32 characters.
  ASSERT_EQ(s.size(), 12u);
  EXPECT_EQ(s[10].type, 12u);  // the new login between the refused try and the repeat
  EXPECT_EQ(s[11].credential, "S4" + std::string(30, 'x'));
  // Twice forgotten: the second 401 is the answer.
  forget = 2;
  EXPECT_EQ(PBClient_Ask("sv", "X", 6, 5, buffer, sizeof buffer, 100, &session), 401);
}

TEST_F(PBClientTest, AskCutsALongBodyAtTheBuffer) {
  bank.answer = [](const Seen&) { return std::make_pair(200u, std::string(100, 'b')); };
  char buffer[10];
  // 100 bytes are answered and 10 copied: the buffer is filled to its end and read here without a
  // terminator.
  EXPECT_EQ(PBClient_Ask("en", "X", 1, 5, buffer, sizeof buffer, 100, &session), 200);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(10, 'b'));
}

TEST_F(PBClientTest, RefusalsAndMissingArguments) {
  uint8_t header[PBINTERF_HEADER_SIZE];
  int sock = 7;
  // A missing request text is 400 before any exchange, and sock is set to -1 though it came in as
  // 7.
  EXPECT_EQ(PBClient_Forward("en", nullptr, 1, 5, header, sizeof header, 100, &session, &sock), 400);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(PBClient_Forward("en", "X", 1, 5, header, 63, 100, &session, &sock), 400);
  bank.refuseLogins = true;
  EXPECT_EQ(PBClient_Forward("en", "X", 1, 5, header, sizeof header, 100, &session, &sock), 401);
  // The refused login leaves the session cleared.
  EXPECT_EQ(session.loggedIn, 0);
  EXPECT_EQ(session.sessionId[0], '\0');
  // Logging out a session that is not logged in is no exchange at all.
  size_t before = bank.seen().size();
  EXPECT_EQ(PBClient_Logout(&session), 1);
  EXPECT_EQ(bank.seen().size(), before);
}

TEST_F(PBClientTest, LogSockets) {
  uint8_t answer[CGIINTERF_HEADER_SIZE];
  const char text[] = "datalog{x}";
  PBClient_LogRequest missing{"/tmp/DataLog_socket", text, sizeof text, answer, 50000, 5};
  int sock = 7;
  // Nothing listens yet at the log socket's path: 408 and sock -1.
  EXPECT_EQ(PBClient_OpenLogSocket(&missing, &sock, "en", &session), 408);
  EXPECT_EQ(sock, -1);
  // A log socket that takes one request: the 12-byte header (text length, capacity, 0) and the text.
  int listen = SockUtil_ListenUnix(root.path("/tmp/DataLog_socket").c_str(), 2, 0660);
  ASSERT_GE(listen, 0);
  ASSERT_EQ(PBClient_OpenLogSocket(&missing, &sock, "en", &session), 0);
  int peer = accept(listen, nullptr, nullptr);
  uint8_t got[CGIINTERF_HEADER_SIZE + sizeof text];
  ASSERT_EQ(recv(peer, got, sizeof got, MSG_WAITALL), static_cast<ssize_t>(sizeof got));
  // sizeof text counts the terminator: 11 bytes for "datalog{x}".
  EXPECT_EQ(SockUtil_GetLE32(got), sizeof text);
  EXPECT_EQ(SockUtil_GetLE32(got + 4), 50000u);
  EXPECT_STREQ(reinterpret_cast<char*>(got + CGIINTERF_HEADER_SIZE), text);
  // Reading what the log socket answers: exactly count bytes within the time.
  SockUtil_SendAll(peer, "abcd", 4);
  uint8_t four[4];
  timeval tv{5, 0};
  EXPECT_EQ(PBClient_ReadLogSocket(sock, four, 4, &tv), 4);
  EXPECT_EQ(memcmp(four, "abcd", 4), 0);
  timeval none{0, 50000};
  // Nothing more was sent, so the 50 ms run out and the read gives -1.
  EXPECT_EQ(PBClient_ReadLogSocket(sock, four, 4, &none), -1);
  EXPECT_EQ(PBClient_ReadLogSocket(-1, four, 4, &tv), -1);
  close(peer);
  close(sock);
  close(listen);
}

}  // namespace
