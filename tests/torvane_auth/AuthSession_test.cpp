#include "AuthSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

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

  explicit OneShotBank(uint32_t status) {
    listener = SockUtil_ListenUnix(root.path(PBINTERF_SOCKET_PATH).c_str(), 1, 0660);
    EXPECT_GE(listener, 0);
    thread = std::thread([this, status] {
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
      uint8_t reply[PBINTERF_HEADER_SIZE + 2];
      PBInterf_PutReplyHeader(sizeof reply, status, reply);
      reply[PBINTERF_HEADER_SIZE] = '{';
      reply[PBINTERF_HEADER_SIZE + 1] = '}';
      SockUtil_SendAll(c, reply, sizeof reply);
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

TEST(AuthSession, ActivitySendsTheUploadCounterCommandWithoutAddress) {
  OneShotBank bank(401);
  uint32_t status = 0;
  EXPECT_EQ(AuthSession_Activity("sid", &status), 0);
  bank.thread.join();
  EXPECT_EQ(status, 401u);
  EXPECT_EQ(bank.header.type, 6u);
  EXPECT_EQ(bank.header.length, 38u);
  EXPECT_STREQ(bank.header.credential, "sid");
  EXPECT_STREQ(bank.header.clientAddress, "");
  EXPECT_EQ(bank.body, std::string("{CMD SYSTEM(1){Cmd=\"UploadCounter\";}}", 38));
}

TEST(AuthSession, NoMainProgramIsAFailureNotASession) {
  TestRoot root;
  uint32_t status = 200;
  int rc = AuthSession_Check("sid", "127.0.0.1", &status);
  EXPECT_NE(rc, 0);
}
}  // namespace
