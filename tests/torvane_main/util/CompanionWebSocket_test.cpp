// The hub's tunnel sockets, driven as the local web front end drives them: raw requests written
// into the Unix socket from the byte layout, and a parameter bank stand-in that answers the
// session-information requests (type 14) the socket sends for each request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CompanionWebSocket.h"
#include "PBInterfClient.h"
#include "SockUtil.h"
#include "TestRoot.h"

namespace {

// Answers type 14 for the one live session "live" (level 75, language "sv") and 401 otherwise.
class SessionBank {
 public:
  explicit SessionBank(const TestRoot& root) {
    listen_ = SockUtil_ListenUnix(root.path(PBINTERF_SOCKET_PATH).c_str(), 8, 0660);
    thread_ = std::thread([this] { loop(); });
  }
  ~SessionBank() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::vector<std::pair<uint32_t, std::string>> seen() {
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
      uint8_t h[PBINTERF_HEADER_SIZE];
      if (recv(c, h, sizeof h, MSG_WAITALL) == static_cast<ssize_t>(sizeof h)) {
        PBInterfHeader hdr;
        PBInterf_GetHeader(h, sizeof h, &hdr);
        {
          std::lock_guard<std::mutex> l(lock_);
          seen_.emplace_back(hdr.type, std::string(hdr.credential) + "@" + hdr.clientAddress);
        }
        bool live = hdr.type == 14 && strcmp(hdr.credential, "live") == 0;
        uint8_t body[16] = {};
        SockUtil_PutLE32(body, 75);
        memcpy(body + 4, "sv", 2);
        uint8_t rh[PBINTERF_HEADER_SIZE];
        PBInterf_PutReplyHeader(live ? PBINTERF_HEADER_SIZE + sizeof body : PBINTERF_HEADER_SIZE, live ? 200 : 401, rh);
        SockUtil_SendAll(c, rh, sizeof rh);
        if (live) SockUtil_SendAll(c, body, sizeof body);
      }
      close(c);
    }
  }
  int listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::pair<uint32_t, std::string>> seen_;
};

std::string request(const std::string& session, const std::string& text, int total = -1) {
  std::string r(41, '\0');
  SockUtil_PutLE32(reinterpret_cast<uint8_t*>(r.data()), COMPANIONTUNNEL_MAGIC);
  SockUtil_PutLE32(reinterpret_cast<uint8_t*>(r.data()) + 4,
                   static_cast<uint32_t>(total >= 0 ? total : 41 + static_cast<int>(text.size())));
  memcpy(r.data() + 8, session.data(), session.size());
  return r + text;
}

class CompanionWebSocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CompanionWebSocket_ServerClose(&sock);
    CompanionWebSocket_SetPeerCheck(nullptr);
  }
  // A front-end connection that has written bytes; the test keeps it to read the replies.
  int send(const std::string& bytes) {
    int fd = SockUtil_ConnectUnix(sock.address);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(SockUtil_SendAll(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
  }
  // Whether the server closed the front end's connection (nothing more comes).
  static bool closedByServer(int fd) {
    timeval tv{5, 0};
    if (SockUtil_WaitReadable(fd, &tv) != 1) return false;
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
    // With bytes it never read the server's close resets the connection.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  TestRoot root;
  SessionBank bank{root};
  CompanionTunnelSocket sock{};
};

TEST_F(CompanionWebSocketTest, SocketNamesModeAndStaleFiles) {
  root.write("/tmp/comptunnel07", "stale");
  ASSERT_GE(CompanionWebSocket_ServerCreateSock(7, "/tmp", &sock), 0);
  EXPECT_EQ(std::string(sock.address), root.path("/tmp/comptunnel07"));
  struct stat st{};
  ASSERT_EQ(stat(sock.address, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  CompanionWebSocket_ServerClose(&sock);
  ASSERT_GE(CompanionWebSocket_ServerCreateSock(10, "/tmp", &sock), 0);
  EXPECT_EQ(std::string(sock.address), root.path("/tmp/comptunnel10"));
  CompanionTunnelSocket other{};
  EXPECT_EQ(CompanionWebSocket_ServerCreateSock(100, "/tmp", &other), -1);
  EXPECT_EQ(CompanionWebSocket_ServerCreateSock(1, nullptr, &other), -1);
}

// Each prefix gives its kind; what is left unread is exactly the text behind the prefix, and the
// session's level and language come from the bank.
TEST_F(CompanionWebSocketTest, PrefixesGiveTheirKindsAndLeaveTheTextUnread) {
  ASSERT_GE(CompanionWebSocket_ServerCreateSock(1, "/tmp", &sock), 0);
  const struct {
    const char* prefix;
    int kind;
  } cases[] = {{"/streamer.fcgi?query=", 1}, {"/streamer.fcgi?putpar=", 2}, {"/datalog.fcgi?datalog=", 3},
               {"/alarmlog.fcgi?alarmlog=", 4}, {"/file/", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string text = "SYSTEM%7Bi%3E0%3B%7D";
    std::string bytes = request("live", c.prefix + text);
    int fd = send(bytes);
    EXPECT_EQ(CompanionWebSocket_ServerReceiveRequest(&sock, 5), c.kind);
    EXPECT_EQ(sock.remaining, static_cast<int>(text.size()));
    EXPECT_EQ(sock.totalLength, static_cast<int>(bytes.size()));
    EXPECT_EQ(sock.accessLevel, 75);
    EXPECT_STREQ(sock.language, "sv");
    std::string rest(static_cast<size_t>(sock.remaining), '\0');
    EXPECT_EQ(recv(sock.connection, rest.data(), rest.size(), MSG_WAITALL), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(rest, text);
    close(fd);
  }
  // The session id and the loopback address went to the bank as a type-14 request.
  auto seen = bank.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], std::make_pair(14u, std::string("live@127.0.0.1")));
}

// Refused requests close their connection unanswered and leave the tunnel going (0), except the
// session check's refusal, which has a result of its own (6).
TEST_F(CompanionWebSocketTest, RefusedRequestsCloseTheirConnection) {
  ASSERT_GE(CompanionWebSocket_ServerCreateSock(2, "/tmp", &sock), 0);
  std::string badMagic = request("live", "/file/a.txt");
  badMagic[0] = 'X';
  const struct {
    const char* what;
    std::string bytes;
    int result;
  } cases[] = {
      {"total 43", request("live", "/f", 43), 0},
      {"bad magic", badMagic, 0},
      {"unknown session", request("gone", "/streamer.fcgi?query=X"), 6},
      {"unknown prefix", request("live", "/cgi-bin/x?y=1"), 0},
      {"prefix cut short", request("live", "/streamer.fcgi?query"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = send(c.bytes);
    EXPECT_EQ(CompanionWebSocket_ServerReceiveRequest(&sock, 5), c.result);
    if (c.result == 6) {
      // The hub answers a refused session itself, on the connection that stays open for it.
      EXPECT_EQ(sock.accessLevel, 0);
      EXPECT_EQ(CompanionWebSocket_ServerSendReplyHeaderOnly(&sock, 0, 401, nullptr, 0), 0);
      uint8_t h[COMPANIONTUNNEL_REPLY_HEADER];
      ASSERT_EQ(recv(fd, h, sizeof h, MSG_WAITALL), static_cast<ssize_t>(sizeof h));
      EXPECT_EQ(SockUtil_GetLE32(h + 8), 401u);
    }
    // An unknown prefix and a refused session keep their connection until the next request is taken.
    if (c.result == 6 || std::string(c.what).find("prefix") != std::string::npos) {
      int next = send(request("live", "/file/x"));
      EXPECT_EQ(CompanionWebSocket_ServerReceiveRequest(&sock, 5), 5);
      close(next);
    }
    EXPECT_TRUE(closedByServer(fd));
    close(fd);
  }
  // No one waiting: a time-out is no request.
  EXPECT_EQ(CompanionWebSocket_ServerReceiveRequest(&sock, 0), 0);
}

// The text behind a prefix is bounded by what the unit takes for that kind; a longer one is
// answered 400 here and never becomes a request for the link.
TEST_F(CompanionWebSocketTest, TextsOverTheirKindsLimitAreAnsweredHere) {
  ASSERT_GE(CompanionWebSocket_ServerCreateSock(5, "/tmp", &sock), 0);
  const struct {
    const char* prefix;
    int length;
    int result;
  } cases[] = {
      {"/streamer.fcgi?query=", 10240, 1}, {"/streamer.fcgi?putpar=", 10241, 0},
      {"/alarmlog.fcgi?alarmlog=", 10241, 0}, {"/datalog.fcgi?datalog=", 10240, 3},
      {"/file/", 254, 5}, {"/file/", 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + std::to_string(c.length));
    int fd = send(request("live", c.prefix + std::string(static_cast<size_t>(c.length), 'x')));
    EXPECT_EQ(CompanionWebSocket_ServerReceiveRequest(&sock, 5), c.result);
    if (c.result) {
      EXPECT_EQ(sock.remaining, c.length);
    } else {
      // The answer was written before the call returned.
      uint8_t h[COMPANIONTUNNEL_REPLY_HEADER];
      ASSERT_EQ(recv(fd, h, sizeof h, MSG_DONTWAIT), static_cast<ssize_t>(sizeof h));
      EXPECT_EQ(SockUtil_GetLE32(h + 4), 0u);
      EXPECT_EQ(SockUtil_GetLE32(h + 8), 400u);
      EXPECT_EQ(SockUtil_GetLE32(h + 12), 0u);
      EXPECT_TRUE(closedByServer(fd));
    }
    close(fd);
  }
}

TEST_F(CompanionWebSocketTest, ProcessesOfOtherUsersAreSentAway) {
  ASSERT_GE(CompanionWebSocket_ServerCreateSock(3, "/tmp", &sock), 0);
  CompanionWebSocket_SetPeerCheck([](uid_t, gid_t) { return false; });
  int fd = send(request("live", "/streamer.fcgi?query=X"));
  EXPECT_EQ(CompanionWebSocket_ServerReceiveRequest(&sock, 5), 0);
  EXPECT_TRUE(closedByServer(fd));
  close(fd);
  EXPECT_TRUE(bank.seen().empty());  // not even the session was asked about
}

TEST_F(CompanionWebSocketTest, ReplyHeadersAndFiles) {
  ASSERT_GE(CompanionWebSocket_ServerCreateSock(4, "/tmp", &sock), 0);
  int fd = send(request("live", "/file/x"));
  ASSERT_EQ(CompanionWebSocket_ServerReceiveRequest(&sock, 5), 5);
  ASSERT_EQ(CompanionWebSocket_ServerSendReplyHeaderOnly(&sock, 12, 200, nullptr, 1), 0);
  root.write("/files/logo.PNG", "0123456789");
  ASSERT_EQ(CompanionWebSocket_ServerSendFile(&sock, root.path("/files/logo.PNG").c_str()), 0);
  uint8_t h[COMPANIONTUNNEL_REPLY_HEADER];
  ASSERT_EQ(recv(fd, h, sizeof h, MSG_WAITALL), static_cast<ssize_t>(sizeof h));
  EXPECT_EQ(SockUtil_GetLE32(h), COMPANIONTUNNEL_MAGIC);
  EXPECT_EQ(SockUtil_GetLE32(h + 4), 12u);
  EXPECT_EQ(SockUtil_GetLE32(h + 8), 200u);
  EXPECT_EQ(SockUtil_GetLE32(h + 12), 1u);
  EXPECT_STREQ(reinterpret_cast<char*>(h + 16), "application/json");
  ASSERT_EQ(recv(fd, h, sizeof h, MSG_WAITALL), static_cast<ssize_t>(sizeof h));
  EXPECT_EQ(SockUtil_GetLE32(h + 4), 10u);
  EXPECT_EQ(SockUtil_GetLE32(h + 12), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(h + 16), "image/png");
  char body[11] = {};
  EXPECT_EQ(recv(fd, body, 10, MSG_WAITALL), 10);
  EXPECT_STREQ(body, "0123456789");
  close(fd);
}

TEST(CompanionWebSocketMime, LastExtensionWithoutRegardToCase) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {{"img/PHOTO.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"backup.tar.gz", "application/x-gzip"},
               {"noext", ""}, {"a.unknown", ""}, {"app.ups", "text/plain"}, {"x.HTM", "text/html"},
               {"dir.d/file", ""}};
  for (const auto& c : cases) EXPECT_STREQ(CompanionWebSocket_GetMimeType(c.path), c.type) << c.path;
}

}  // namespace
