// The hub's side of a pairing over a real TLS connection, with the peer's frames written by hand
// and the pairing window on a clock the test moves: each 2-s wait of the hub advances it.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "CompanionCrypto.h"
#include "CompanionInternal.h"
#include "CompanionRecords.h"
#include "SSL_Util.h"

namespace {

std::atomic<int64_t> fakeNow{1000};
int64_t fakeClock() { return fakeNow.load(); }
void (*onSleep)() = nullptr;  // what a user does while the hub waits
void fakeSleep(int ms) {
  fakeNow += ms / 1000;
  if (onSleep) onSleep();
}
int fixedIdentity(char out[256]) {
  strcpy(out, "{'SerialNumber':'1','ModuleName':'Hub','ModuleAddress':''}");
  return 200;
}

struct Peer {
  SSL* ssl;
  void send(int cmd, const std::string& payload) {
    std::string w = "LSSC";
    for (uint32_t v : {uint32_t(cmd), uint32_t(payload.size())})
      for (int i = 0; i < 4; i++) w += char(v >> (8 * i));
    w += payload;
    ASSERT_EQ(SSL_write(ssl, w.data(), int(w.size())), int(w.size()));
  }
  // The next frame's command and payload; command 0 when the hub closed.
  std::pair<int, std::string> receive() {
    uint8_t head[12];
    int got = 0;
    while (got < 12) {
      int r = SSL_read(ssl, head + got, 12 - got);
      if (r <= 0) return {0, ""};
      got += r;
    }
    EXPECT_EQ(memcmp(head, "LSSC", 4), 0);
    int cmd = head[4] | head[5] << 8;
    int len = head[8] | head[9] << 8 | head[10] << 16;
    std::string p(size_t(len), '\0');
    for (got = 0; got < len;) {
      int r = SSL_read(ssl, p.data() + got, len - got);
      if (r <= 0) return {0, ""};
      got += r;
    }
    return {cmd, p};
  }
};

class HubPairing : public testing::Test {
 protected:
  void SetUp() override {
    fakeNow = 1000;
    SSL_Util_Init();
    CompanionRecords_SetClock(fakeClock);
    companionLink_SetSleep(fakeSleep);
    companionLink_SetIdentitySource(fixedIdentity);
    CompanionServerCom_Init();
    Companion_ResetRecord();
    Companion_GetRecord()->Active = 2;  // inviting
    // A listener that runs: the hub's connections end with their listener.
    CompanionCom_Init();
    listener.running = 1;
    Companion_GetRecord()->ListenerThread = &listener;
    CompanionServer_InitSlots();
    row = CompanionServer_Alloc(1);
    ASSERT_NE(row, nullptr);
    row->Active = 1;
    // Keys in place, so that the hub does not store a new pair through its bank.
    char pub[1024] = {}, priv[1024] = {};
    ASSERT_EQ(companionCrypto_CreateKeyPair(pub, priv, 1023), 1);
    companionCrypto_ToStoredForm(pub);
    companionCrypto_ToStoredForm(priv);
    strcpy(row->MyPublicKey, pub);
    strcpy(row->MyPrivateKey, priv);

    char dir[] = "/tmp/tvhs.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    certDir = dir;
    std::string cert = certDir + "/c.pem";
    ASSERT_EQ(companionCrypto_EnsureCertificate(cert.c_str()), 0);
    ASSERT_EQ(SSL_Util_CreateServerContext(&serverCtx, cert.c_str(), cert.c_str()), 0);
    clientCtx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  }
  void TearDown() override {
    if (hub.joinable()) hub.join();
    if (peer.ssl) SSL_free(peer.ssl);
    if (serverSsl) SSL_free(serverSsl);
    close(fds[0]);
    close(fds[1]);
    SSL_CTX_free(clientCtx);
    SSL_Util_FreeContext(&serverCtx);
    CompanionServer_Free(1);
    Companion_GetRecord()->ListenerThread = nullptr;
    CompanionRecords_SetClock(nullptr);
    companionLink_SetSleep(nullptr);
    onSleep = nullptr;
    companionLink_SetIdentitySource(nullptr);
    unlink((certDir + "/c.pem").c_str());
    rmdir(certDir.c_str());
  }

  // Starts the hub's handshake on one end and connects the hand-written peer on the other.
  void start() {
    serverSsl = SSL_new(serverCtx);
    SSL_set_fd(serverSsl, fds[0]);
    hub = std::thread([this] {
      thread.thread = pthread_self();
      thread.ssl = serverSsl;
      thread.timerSlot = -1;
      thread.running = 1;
      thread.peer = 0x7F000001;
      if (SSL_accept(serverSsl) != 1) return;
      result = CompanionServerCom_Starting(&index, serverSsl, &thread);
      status = row->Status;
      SSL_shutdown(serverSsl);
      shutdown(fds[0], SHUT_RDWR);
    });
    peer.ssl = SSL_new(clientCtx);
    SSL_set_fd(peer.ssl, fds[1]);
    ASSERT_EQ(SSL_connect(peer.ssl), 1);
  }

  // Sends the hello of an unknown unit and reads keep-alives until something else comes.
  std::pair<int, std::string> helloThenWait(int* keepAlives) {
    peer.send(2, std::string("0\t\t{'ModuleName':'B'}\t1.82") + '\0');
    *keepAlives = 0;
    for (;;) {
      auto f = peer.receive();
      if (f.first != 3) return f;
      ++*keepAlives;
    }
  }

  CompanionServerRecord* row = nullptr;
  CompanionListenerThread listener{};
  std::string certDir;
  SSL_CTX* serverCtx = nullptr;
  SSL_CTX* clientCtx = nullptr;
  SSL* serverSsl = nullptr;
  int fds[2] = {-1, -1};
  Peer peer{nullptr};
  std::thread hub;
  CompanionServerThread thread{};
  int result = -1, index = 0, status = 0;
};

TEST_F(HubPairing, WindowClosesAfter300SecondsWithoutADecision) {
  start();
  int64_t opened = fakeNow;
  int keepAlives = 0;
  auto f = helloThenWait(&keepAlives);
  EXPECT_EQ(f.first, 1);
  EXPECT_STREQ(f.second.c_str(), "10");
  hub.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(status, 4);
  // One keep-alive starts the pairing, then one after every 2-s wait while the window is open;
  // the window has passed only once the clock is beyond its 300 s.
  int64_t waited = fakeNow - opened - 1;  // the 1-s pause after the status code
  EXPECT_EQ(waited, 302);
  EXPECT_EQ(keepAlives, 1 + 151);
  EXPECT_EQ(row->ConnectionThread, &thread);
  EXPECT_EQ(row->PendingClientId[0], '$');
  EXPECT_NE(strstr(row->ClientInfo, "'ClientIp':'127.0.0.1'"), nullptr);
  row->ConnectionThread = nullptr;
}

TEST_F(HubPairing, LocalDenialIsSentAsStatusNine) {
  // The user denies 100 s into the window.
  onSleep = [] {
    CompanionServerRecord* r = CompanionServer_Get(1);
    CompanionServer_AcquireResourceMutex(1);
    if (fakeNow >= 1100 && r->Status == 3) r->Status = 5;
    CompanionServer_ReleaseResourceMutex(1);
  };
  start();
  int keepAlives = 0;
  auto f = helloThenWait(&keepAlives);
  EXPECT_EQ(f.first, 1);
  EXPECT_STREQ(f.second.c_str(), "9");
  hub.join();
  EXPECT_EQ(status, 5);
  EXPECT_EQ(keepAlives, 1 + 50);
  EXPECT_EQ(fakeNow.load(), 1100 + 1);
  row->ConnectionThread = nullptr;
}

TEST_F(HubPairing, UnknownUnitWithoutInvitationGetsStatusEight) {
  Companion_GetRecord()->Active = 1;
  start();
  int keepAlives = 0;
  auto f = helloThenWait(&keepAlives);
  EXPECT_EQ(keepAlives, 0);
  EXPECT_EQ(f.first, 1);
  EXPECT_STREQ(f.second.c_str(), "8");
  hub.join();
  EXPECT_EQ(index, 0);
  EXPECT_EQ(row->ConnectionThread, nullptr);
}

TEST_F(HubPairing, MalformedHelloGetsStatusTwo) {
  start();
  peer.send(2, std::string("0\t\t") + std::string(256, 'i') + "\t1.82" + '\0');
  auto f = peer.receive();
  EXPECT_EQ(f.first, 1);
  EXPECT_STREQ(f.second.c_str(), "2");
  hub.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
