// The hub's listener: its start and stop refusals, a certificate file whose key does not belong to
// its certificate, a unit certificate made on the first start, and peers that stall their
// handshake or hold many at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CompanionCrypto.h"
#include "CompanionInternal.h"
#include "CompanionRecords.h"
#include "SSL_Util.h"
#include "TestRoot.h"
#include "FreePort.h"
#include "WatchDogStandIn.h"

namespace {

std::atomic<int> mainLoopRuns{0};
int mainLoop() { return mainLoopRuns.load(); }

int freePort() { return testsupport::FreePort(); }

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

// A listener that runs on a free port with its own certificate.
class RunningListener : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wd.Running());
    SSL_Util_Init();
    CompanionCom_SetHooks(&hooks);
    mainLoopRuns = 1;
    Companion_ResetRecord();
    CompanionCom_Init();
    CompanionServerCom_Init();
    port = freePort();
    Companion_GetRecord()->Port = port;
    root.write("/usr/local/etc/cert/.keep", "");  // the folder the unit's certificate is made in
    int err = -1;
    ASSERT_EQ(CompanionCom_Run(&err), 1);
    ASSERT_TRUE(waitFor([] { return status() == 2 && CompanionCom_IsRunning(); }));
    // Listening once a connection goes through; the handshake it started ends with it.
    ASSERT_TRUE(waitFor([this] {
      int s = connectFrom("127.0.0.9");
      if (s < 0) return false;
      close(s);
      open.pop_back();
      return true;
    }));
    ASSERT_TRUE(waitFor([] { return companionServerCom_Handshakes(0) == 0; }));
    clientCtx = SSL_CTX_new(TLS_client_method());
  }
  void TearDown() override {
    for (int s : open) close(s);
    CompanionCom_Stop();
    CompanionCom_WaitForStop();
    EXPECT_TRUE(waitFor([] { return companionServerCom_Handshakes(0) == 0; }));
    SSL_CTX_free(clientCtx);
    companionServerCom_SetHandshakeTime(0);
    CompanionCom_SetHooks(nullptr);
  }

  // A TCP connection to the listener from a loopback address; -1 when it could not be made.
  int connectFrom(const char* source) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{30, 0};  // a hub that never answers fails the test instead of hanging it
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(uint16_t(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    open.push_back(s);
    return s;
  }

  // Whether the hub has closed the connection (looks without waiting).
  static bool closedByHub(int s) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
  }

  CompanionComHooks hooks{mainLoop, [] { return 0; }};
  WatchDogStandIn wd;
  TestRoot root;
  int port = 0;
  SSL_CTX* clientCtx = nullptr;
  std::vector<int> open;
};

// However a peer stalls, the hub drops it at its deadline; a peer that trickles bytes gets no
// more time than one that sends nothing. The listener keeps its socket throughout.
TEST_F(RunningListener, APeerThatStallsItsHandshakeIsDroppedAtItsDeadline) {
  companionServerCom_SetHandshakeTime(300);
  enum Stall { kNoTls, kNoHello, kTrickledHello };
  for (Stall stall : {kNoTls, kNoHello, kTrickledHello}) {
    SCOPED_TRACE(int(stall));
    int s = connectFrom("127.0.0.1");
    ASSERT_GE(s, 0);
    if (stall == kNoTls) {
      EXPECT_TRUE(waitFor([s] { return closedByHub(s); }));
      continue;
    }
    SSL* ssl = SSL_new(clientCtx);
    SSL_set_fd(ssl, s);
    ASSERT_EQ(SSL_connect(ssl), 1);
    if (stall == kNoHello) {
      char c;
      EXPECT_LE(SSL_read(ssl, &c, 1), 0);  // returns when the hub closes
    } else {
      // A hello frame announced at full length, one byte at a time: the hub closes long before
      // its last byte.
      std::string hello = "LSSC";
      for (uint32_t v : {2u, 2048u})
        for (int i = 0; i < 4; i++) hello += char(v >> (8 * i));
      hello.resize(12 + 2048, 'x');
      size_t sent = 0;
      while (sent < hello.size() && !closedByHub(s) && SSL_write(ssl, hello.data() + sent, 1) == 1) {
        sent++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_LT(sent, hello.size());
    }
    SSL_free(ssl);
  }
  EXPECT_TRUE(waitFor([] { return companionServerCom_Handshakes(0) == 0; }));
  EXPECT_EQ(status(), 2);
  // The listener still takes peers through their TLS handshake.
  int s = connectFrom("127.0.0.2");
  ASSERT_GE(s, 0);
  SSL* ssl = SSL_new(clientCtx);
  SSL_set_fd(ssl, s);
  EXPECT_EQ(SSL_connect(ssl), 1);
  SSL_free(ssl);
}

// One address holds at most its share of handshakes, all addresses together at most the table;
// the connections beyond are closed as accepted, and every handshake that ends frees its place.
TEST_F(RunningListener, HandshakesAreBoundedPerAddressAndInAll) {
  companionServerCom_SetHandshakeTime(600000);
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  std::vector<int> idle;
  for (const char* source : sources)
    for (int i = 0; i < kCompanionHandshakesPerAddress + 1; i++) {
      // The listener's backlog is short: let it take each connection before the next comes.
      int s = connectFrom(source);
      ASSERT_GE(s, 0);
      idle.push_back(s);
      int before = int(idle.size());
      ASSERT_TRUE(waitFor([&] {
        int closed = 0;
        for (int c : idle) closed += closedByHub(c);
        return closed + companionServerCom_Handshakes(0) == before;
      }));
    }
  EXPECT_EQ(companionServerCom_Handshakes(0), kCompanionHandshakesAll);
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
    EXPECT_EQ(companionServerCom_Handshakes(ntohl(inet_addr(source))), kCompanionHandshakesPerAddress) << source;
  EXPECT_EQ(companionServerCom_Handshakes(ntohl(inet_addr("127.0.0.6"))), 0);
  // The peers leave; their places are free again.
  for (int s : idle) shutdown(s, SHUT_RDWR);
  EXPECT_TRUE(waitFor([] { return companionServerCom_Handshakes(0) == 0; }));
  int s = connectFrom("127.0.0.6");
  ASSERT_GE(s, 0);
  SSL* ssl = SSL_new(clientCtx);
  SSL_set_fd(ssl, s);
  EXPECT_EQ(SSL_connect(ssl), 1);
  SSL_free(ssl);
  EXPECT_EQ(status(), 2);
}

}  // namespace
