// The hub's listener: its start and stop refusals, a certificate file whose key does not belong to
// its certificate, and a unit certificate made on the first start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "CompanionCrypto.h"
#include "CompanionInternal.h"
#include "CompanionRecords.h"
#include "SSL_Util.h"
#include "TestRoot.h"
#include "WatchDogStandIn.h"

namespace {

std::atomic<int> mainLoopRuns{0};
int mainLoop() { return mainLoopRuns.load(); }

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

int status() {
  Companion_AcquireResourceMutex();
  int s = Companion_GetRecord()->Status;
  Companion_ReleaseResourceMutex();
  return s;
}

bool linked() {
  Companion_AcquireResourceMutex();
  bool l = Companion_GetRecord()->ListenerThread != nullptr;
  Companion_ReleaseResourceMutex();
  return l;
}

template <typename F>
bool waitFor(F f) {
  for (int i = 0; i < 600; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string block(const std::string& pem, const std::string& kind) {
  size_t a = pem.find("-----BEGIN " + kind);
  size_t b = pem.find("-----END " + kind, a);
  b = pem.find('\n', b);
  return pem.substr(a, b - a + 1);
}

TEST(CompanionListener, RefusalsAndACertificateWhoseKeyDoesNotMatch) {
  WatchDogStandIn wd;
  ASSERT_TRUE(wd.Running());
  TestRoot root;
  SSL_Util_Init();
  CompanionComHooks hooks{mainLoop, [] { return 0; }};
  CompanionCom_SetHooks(&hooks);
  mainLoopRuns = 0;
  Companion_ResetRecord();
  CompanionCom_Init();
  CompanionServerCom_Init();
  Companion_GetRecord()->Port = freePort();

  int err = -1;
  EXPECT_EQ(CompanionCom_Stop(&err), 0);
  EXPECT_EQ(err, 31);

  // Certificate of one pair, key of another.
  std::string a = root.path("/tmp/a.pem"), b = root.path("/tmp/b.pem");
  ASSERT_EQ(companionCrypto_EnsureCertificate(a.c_str()), 0);
  ASSERT_EQ(companionCrypto_EnsureCertificate(b.c_str()), 0);
  auto text = [](const std::string& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  root.write("/usr/local/etc/cert/companion.pem", block(text(a), "CERTIFICATE") + block(text(b), "PRIVATE KEY"));

  ASSERT_EQ(CompanionCom_Run(&err), 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(status(), 1);  // asked to start, waiting for the main loop
  EXPECT_EQ(CompanionCom_Run(&err), 0);
  EXPECT_EQ(err, 30);
  EXPECT_EQ(status(), 1);
  mainLoopRuns = 1;
  ASSERT_TRUE(waitFor([] { return !linked(); }));
  EXPECT_EQ(status(), -2);

  // Without a file the unit makes its own certificate and listens.
  unlink(root.path("/usr/local/etc/cert/companion.pem").c_str());
  ASSERT_EQ(CompanionCom_Run(&err), 1);
  ASSERT_TRUE(waitFor([] { return status() == 2 && CompanionCom_IsRunning(); }));
  ASSERT_TRUE(waitFor([] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(Companion_GetRecord()->Port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
  }));
  EXPECT_TRUE(root.exists("/usr/local/etc/cert/companion.pem"));
  EXPECT_EQ(CompanionCom_Stop(&err), 1);
  EXPECT_EQ(CompanionCom_Stop(&err), 0);  // already asked
  EXPECT_EQ(err, 31);
  CompanionCom_WaitForStop();
  EXPECT_EQ(status(), 0);
  EXPECT_FALSE(linked());
  CompanionCom_SetHooks(nullptr);
}

}  // namespace
