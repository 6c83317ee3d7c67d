#include "AuthSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "PBInterfClient.h"
#include "SockUtil.h"
#include "TestRoot.h"

namespace {
// One parameter-bank connection served on the root's socket: the request is kept, the reply
// carries the given status.
struct OneShotBank {
  TestRoot root;
  int listener = -1;
  PBInterfHeader header{};
  std::string body;
  std::thread thread;

  explicit OneShotBank(uint32_t status, std::string replyBody = "{}") {
    listener = SockUtil_ListenUnix(root.path(PBINTERF_SOCKET_PATH).c_str(), 1, 0660);
    EXPECT_GE(listener, 0);
    thread = std::thread([this, status, replyBody] {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      uint8_t raw[PBINTERF_HEADER_SIZE];
      size_t have = 0;
      while (have < sizeof raw) {
        ssize_t n = recv(c, raw + have, sizeof raw - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      PBInterf_GetHeader(raw, have, &header);
      body.resize(header.length);
      for (size_t got = 0; got < body.size();) {
        ssize_t n = recv(c, body.data() + got, body.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      std::string reply(PBINTERF_HEADER_SIZE, '\0');
      PBInterf_PutReplyHeader(static_cast<uint32_t>(PBINTERF_HEADER_SIZE + replyBody.size()), status,
                              reinterpret_cast<uint8_t*>(reply.data()));
      reply += replyBody;
      SockUtil_SendAll(c, reply.data(), reply.size());
      close(c);
    });
  }
  ~OneShotBank() {
    if (thread.joinable()) thread.join();
    close(listener);
  }
};

TEST(AuthSession, CheckSendsTypeFiveWithSessionAndAddressOnly) {
  OneShotBank bank(200);
  uint32_t status = 0;
  EXPECT_EQ(AuthSession_Check("0123456789abcdef0123456789abcdef", "192.168.100.200", &status), 0);
  bank.thread.join();
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(bank.header.type, 5u);
  EXPECT_EQ(bank.header.length, 0u);
  EXPECT_STREQ(bank.header.credential, "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(bank.header.clientAddress, "192.168.100.200");
}

// The level word follows the header of a live session's answer; an answer without it gives 0,
// the lowest level, so that nothing guarded by a level opens on a short answer.
TEST(AuthSession, CheckTakesTheSessionLevelFromTheAnswer) {
  struct Case {
    std::string body;
    uint32_t level;
  } cases[] = {{std::string("\x64\0\0\0", 4), 100}, {std::string("\x32\0\0\0", 4), 50}, {"", 0}, {"\x64", 0}};
  for (const Case& c : cases) {
    OneShotBank bank(200, c.body);
    uint32_t status = 0, level = 12345;
    EXPECT_EQ(AuthSession_Check("sid", "127.0.0.1", &status, &level), 0);
    bank.thread.join();
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(level, c.level) << c.body.size();
  }
}

TEST(AuthSession, BackupAndCardFoldersNeedTheBackupLevel) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"/files/backup/backup_1.tar.gz", 100}, {"/files/backup/", 100}, {"/files/backup", 100},
      {"/files/sdcard/x/y.tar.gz", 100},      {"/files/sdcard", 100},  {"/files/backups/x", 0},
      {"/files/backup.html", 0},              {"/files/templates/t.tar.gz", 0}, {"/protected/index.html", 0},
      {"/", 0},                               {"", 0},                 {"/Files/backup/x", 0}};
  for (const auto& [path, level] : cases) EXPECT_EQ(AuthSession_PathLevel(path), level) << path;
}

// The command runs under the session, which the bank honours only from the login's address.
TEST(AuthSession, ActivitySendsTheUploadCounterCommandFromTheClientAddress) {
  OneShotBank bank(401);
  uint32_t status = 0;
  EXPECT_EQ(AuthSession_Activity("sid", "10.1.2.3", &status), 0);
  bank.thread.join();
  EXPECT_EQ(status, 401u);
  EXPECT_EQ(bank.header.type, 6u);
  EXPECT_EQ(bank.header.length, 38u);
  EXPECT_STREQ(bank.header.credential, "sid");
  EXPECT_STREQ(bank.header.clientAddress, "10.1.2.3");
  EXPECT_EQ(bank.body, std::string("{CMD SYSTEM(1){Cmd=\"UploadCounter\";}}", 38));
}

TEST(AuthSession, NoMainProgramIsAFailureNotASession) {
  TestRoot root;
  uint32_t status = 200;
  int rc = AuthSession_Check("sid", "127.0.0.1", &status);
  EXPECT_NE(rc, 0);
}
}  // namespace
