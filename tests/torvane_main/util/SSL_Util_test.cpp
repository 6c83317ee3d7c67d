/*
 * Exercises the TLS helpers end to end: server and client contexts built from certificates the
 * openssl command line makes once per suite, listeners and connects that must give back their
 * socket and timer slot when they fail, data piped through a TLS session between our own server
 * thread and client, and exchanges with openssl s_server and s_client run as child processes
 * through Proc. During each fixture test a background thread runs the socket timer check, so a
 * stalled handshake or read is ended by its timer instead of hanging the test. The suite setup
 * fills certDir and sets the listen address to loopback, and every certificate path depends on it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CmdRunner.h"
#include "FakeClock.h"
#include "SSL_Util.h"
#include "SocketUtil.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
// A child process with its standard input and output on pipes; killed when the test ends.
class Proc {
 public:
  // Two pipes: in carries what send writes to the child's standard input, out carries the child's
  // standard output back to readUntil.
  explicit Proc(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    // In the child, standard input and output move onto the pipe ends and standard error goes to
    // /dev/null so openssl's messages stay out of the test output; closing descriptors 3 to 1023
    // keeps the child from holding the parent's pipe ends and sockets open.
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      for (int fd = 3; fd < 1024; fd++) close(fd);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // execvp searches PATH for argv[0]; it only returns when the program could not be started,
      // and then _exit leaves with 127 without running the forked copy's exit handlers.
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // The parent drops the child's ends; if out[1] stayed open here, read in readUntil could never
    // return 0 after the child ends.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Kills and reaps the child whether or not it has already ended, so no test case leaves a
  // process behind.
  ~Proc() {
    close(in_);
    close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& s) { EXPECT_EQ(write(in_, s.data(), s.size()), ssize_t(s.size())); }
  // Reads standard output until it holds want or the child ends, at most 10 s.
  std::string readUntil(const std::string& want) {
    // got_ keeps everything read so far across calls, so the result always starts at the child's
    // first output; the 100 ms poll lets the loop recheck the 10 s deadline, and a read of 0 or an
    // error means the child closed its output and ends the wait early.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got_.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, size_t(n));
    }
    return got_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string got_;
};

// Binding port 0 makes the kernel pick an unused loopback port, which getsockname reports; the
// socket is closed at once, so the port is only likely to be free when a test binds it.
int freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Letters stepping by 7 modulo 26: positions 0, 1, 2 give a, h, o, so a dropped or reordered
  // byte changes the comparison.
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7) % 26);
  return s;
}

// Counts slots whose socket is positive; tests compare this before and after a failed call to show
// the call gave back any slot it took.
int takenTimers() {
  int n = 0;
  for (int i = 0; i < SOCKETUTIL_TIMERS; i++) n += SocketUtil_GetTimer(i).socket > 0;
  return n;
}


// Test certificates, made once per run: a key pair for "localhost" and 127.0.0.1, and a second,
// unrelated pair.
std::string certDir;
// Gives the path without extension; callers append .crt or .key.
std::string cert(const char* name) { return certDir + "/" + name; }

class SslUtilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the real directory name.
    char tmpl[] = "/tmp/tv.tlsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    certDir = tmpl;
    for (const char* n : {"a", "b"}) {
      std::string key = cert(n) + ".key", crt = cert(n) + ".crt";
      const char* argv[] = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key.c_str(), "-out", crt.c_str(), "-days", "2", "-subj",
                            "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", nullptr};
      std::string out;
      CmdRunOpts o;
      o.output = &out;
      // Standard error is merged into out so a failing openssl run prints its message with the
      // assertion.
      o.mergeStderr = true;
      o.timeoutMs = 20000;
      ASSERT_EQ(CmdRunner_Run(argv, &o), 0) << out;
    }
    SSL_Util_Init();
    SSL_Util_SetListenAddress(htonl(INADDR_LOOPBACK));
  }
  static void TearDownTestSuite() { fs::remove_all(certDir); }

  // The background loop's part: run the timer check, so that nothing here blocks for ever.
  void SetUp() override {
    // Polls every 50 ms until TearDown sets stop_, which is atomic because this thread reads it
    // while the test thread writes it; TearDown joins before the next test, so two checkers never
    // run together.
    checker_ = std::thread([this] {
      while (!stop_) {
        SocketUtil_CheckSocketTimers();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    checker_.join();
  }

  SSL_CTX* serverContext(const char* pair = "a") {
    SSL_CTX* ctx = nullptr;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // on failure the null context goes back to the caller.
    EXPECT_EQ(SSL_Util_CreateServerContext(&ctx, (cert(pair) + ".crt").c_str(), (cert(pair) + ".key").c_str()), 0);
    return ctx;
  }

  std::atomic<bool> stop_ = false;
  std::thread checker_;
};
}  // namespace

TEST_F(SslUtilTest, ContextsAndCertificates) {
  SSL_CTX* ctx = nullptr;
  // Missing arguments give -1; a key that does not belong to the certificate gives -3 with a
  // message, yet the context is still created and must be freed by the caller.
  EXPECT_EQ(SSL_Util_CreateServerContext(nullptr, "x", "y"), -1);
  EXPECT_EQ(SSL_Util_CreateServerContext(&ctx, nullptr, "y"), -1);
  CaptureStderr();
  EXPECT_EQ(SSL_Util_CreateServerContext(&ctx, (cert("a") + ".crt").c_str(), (cert("b") + ".key").c_str()), -3);
  EXPECT_NE(GetCapturedStderr().find("Private key does not match the public certificate"), std::string::npos);
  ASSERT_NE(ctx, nullptr);  // left for the caller to free
  // Freeing sets the pointer to null, so a second free finds nothing and returns -1.
  EXPECT_EQ(SSL_Util_FreeContext(&ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(SSL_Util_FreeContext(&ctx), -1);
  CaptureStderr();
  // A certificate file that does not exist also gives -3; stderr is captured only to keep the
  // output quiet.
  EXPECT_EQ(SSL_Util_CreateServerContext(&ctx, (certDir + "/missing.crt").c_str(), (cert("a") + ".key").c_str()), -3);
  GetCapturedStderr();
  SSL_Util_FreeContext(&ctx);
  // Both sides offer and accept TLS 1.2 only.
  ctx = serverContext();
  SSL_CTX* client = SSL_Util_CreateClientContext();
  ASSERT_NE(client, nullptr);
  for (SSL_CTX* c : {ctx, client}) {
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_2_VERSION);
  }
  SSL_Util_FreeContext(&ctx);
  SSL_Util_FreeContext(&client);
  // The same file may hold both certificate and key.
  std::ofstream(certDir + "/both.pem") << std::ifstream(cert("a") + ".crt").rdbuf() << std::ifstream(cert("a") + ".key").rdbuf();
  EXPECT_EQ(SSL_Util_CreateServerContext(&ctx, (certDir + "/both.pem").c_str(), (certDir + "/both.pem").c_str()), 0);
  SSL_Util_FreeContext(&ctx);
}

TEST_F(SslUtilTest, ListenerOnABusyPortLeavesNothingBehind) {
  int sock = 7, slot = 7;
  // With port 0 and no slot pointer the call fails with -1, and sock is still set to -1.
  EXPECT_EQ(SSL_Util_OpenListener(&sock, 0, nullptr, 10), -1);
  EXPECT_EQ(sock, -1);
  int port = freeLoopbackPort();
  // A listening socket already on the chosen port makes the helper's bind fail with -4; both out
  // values end at -1 and no timer slot stays taken.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  int before = takenTimers();
  CaptureStderr();
  EXPECT_EQ(SSL_Util_OpenListener(&sock, port, &slot, 10), -4);
  EXPECT_NE(GetCapturedStderr().find("SSL_Util_OpenListener can't bind port: "), std::string::npos);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(takenTimers(), before);
  close(busy);
}

TEST_F(SslUtilTest, ConnectFailuresLeaveNothingOpen) {
  SSL_CTX* client = SSL_Util_CreateClientContext();
  int refusedPort = freeLoopbackPort();
  // A peer that takes the connection and hangs up without a word.
  int mute = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);
  listen(mute, 1);
  std::thread hangUp([&] { close(accept(mute, nullptr, nullptr)); });
  struct addrinfo* probe = nullptr;
  // EAI_AGAIN means no resolver is reachable; then the third case turns into another refused
  // connect instead of expecting a name lookup failure.
  bool resolverUp = getaddrinfo("no-such-host.invalid", "1", nullptr, &probe) != EAI_AGAIN;
  if (probe) freeaddrinfo(probe);

  struct { const char* host; int port; int want; } cases[] = {
      {"127.0.0.1", refusedPort, ECONNREFUSED},
      {"127.0.0.1", ntohs(a.sin_port), SSL_UTIL_CONNECT_HANDSHAKE},
      {resolverUp ? "no-such-host.invalid" : "127.0.0.1", resolverUp ? 1 : refusedPort,
       resolverUp ? SSL_UTIL_CONNECT_NO_HOST : ECONNREFUSED},
  };
  int before = takenTimers();
  for (auto& c : cases) {
    // sock and slot start at 5 so the checks show each failure path overwrote them with -1.
    int sock = 5, slot = 5;
    SSL* ssl = nullptr;
    CaptureStderr();
    EXPECT_EQ(SSL_Util_Connect(&sock, &ssl, c.host, c.port, client, &slot, 10), c.want) << c.host << ":" << c.port;
    GetCapturedStderr();
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(ssl, nullptr);
    EXPECT_EQ(takenTimers(), before);
  }
  int slot;
  // A null ssl pointer is refused with SSL_UTIL_CONNECT_ARGS; a null sock pointer by itself is
  // accepted, as the openssl server test shows.
  EXPECT_EQ(SSL_Util_Connect(nullptr, nullptr, "127.0.0.1", 1, client, &slot, 10), SSL_UTIL_CONNECT_ARGS);
  // The hang-up thread is joined before mute is closed, since accept on it must finish first.
  hangUp.join();
  close(mute);
  SSL_Util_FreeContext(&client);
}

// Our server and our client: 10000 bytes each way in steps of at most 4096, the socket timers
// restarted by every step, a source that ends early, and a clean shutdown on both sides.
TEST_F(SslUtilTest, OwnServerAndClientPipeBothWays) {
  SSL_CTX* sctx = serverContext();
  SSL_CTX* cctx = SSL_Util_CreateClientContext();
  int port = freeLoopbackPort();
  int lsock, lslot;
  ASSERT_EQ(SSL_Util_OpenListener(&lsock, port, &lslot, 30), 0);
  const std::string up = pattern(10000), down = pattern(5000);
  std::string received;
  std::vector<size_t> steps;
  int serverSlot = -1, serverPiped = -1, serverShutdown = -1;
  std::thread server([&] {
    // Server side: accept, wrap the socket with its own 30 s timer slot, then handshake; any
    // failure ends the thread, and the client's checks then fail.
    int s = accept(lsock, nullptr, nullptr);
    SSL* ssl;
    if (SSL_Util_CreateServerConnection(&ssl, s, sctx, &serverSlot, 30) != 0 || SSL_accept(ssl) != 1) return;
    int out[2];  // message boundaries show each step
    // SOCK_SEQPACKET keeps each write as its own message, so each recv below returns exactly one
    // write from PipeToSock: 10000 bytes arrive as 4096, 4096 and 1808.
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out);
    serverPiped = SSL_Util_PipeToSock(ssl, out[0], 10000, serverSlot);
    char buf[8192];
    ssize_t n;
    // MSG_DONTWAIT drains what PipeToSock already wrote and stops at the first empty read instead
    // of blocking.
    while ((n = recv(out[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      steps.push_back(size_t(n));
      received.append(buf, size_t(n));
    }
    std::string file = certDir + "/down.bin";
    std::ofstream(file, std::ios::binary) << down;
    int fd = open(file.c_str(), O_RDONLY);
    // Sends the 5000 down bytes from a file, which the client reads back with PipeToSock.
    SSL_Util_PipeFromFile(ssl, fd, int(down.size()), serverSlot);
    close(fd);
    close(out[0]);
    close(out[1]);
    serverShutdown = SSL_Util_ShutdownAndDestroy(&ssl, &serverSlot);
  });

  FakeClock clock;
  // Connect with 30 s at clock 1000 sets the deadline to 1030; after the pipe runs at 1020 it is
  // 1050, showing every step restarts the timer from now.
  FakeClock::SetMono(1000);
  int sock, slot;
  SSL* ssl;
  ASSERT_EQ(SSL_Util_Connect(&sock, &ssl, "127.0.0.1", port, cctx, &slot, 30), 0);
  EXPECT_GT(sock, 0);
  int src[2], dst[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, src), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, dst), 0);
  ASSERT_EQ(write(src[1], up.data(), up.size()), ssize_t(up.size()));
  EXPECT_EQ(SocketUtil_GetTimer(slot).deadline, 1030);
  FakeClock::SetMono(1020);
  // Reads 10000 bytes from src[0] and writes them into the TLS session, returning the count sent.
  EXPECT_EQ(SSL_Util_PipeFromSock(ssl, src[0], 10000, slot), 10000);
  EXPECT_EQ(SocketUtil_GetTimer(slot).deadline, 1050);
  EXPECT_EQ(SSL_Util_PipeToSock(ssl, dst[0], int(down.size()), slot), int(down.size()));
  std::string back(down.size(), '\0');
  EXPECT_EQ(recv(dst[1], back.data(), back.size(), MSG_WAITALL), ssize_t(back.size()));
  EXPECT_EQ(back, down);
  // The source ends before the count is reached.
  close(src[1]);
  CaptureStderr();
  EXPECT_EQ(SSL_Util_PipeFromSock(ssl, src[0], 100, slot), 0);
  EXPECT_NE(GetCapturedStderr().find("SSL_Util_PipeFromSock recv failed"), std::string::npos);
  // Shutdown frees the session and the timer slot and sets both variables to null and -1; a second
  // call on them returns -1.
  EXPECT_EQ(SSL_Util_ShutdownAndDestroy(&ssl, &slot), 0);
  EXPECT_EQ(ssl, nullptr);
  EXPECT_EQ(slot, -1);
  server.join();
  EXPECT_EQ(serverPiped, 10000);
  EXPECT_EQ(received, up);
  EXPECT_EQ(steps, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(serverShutdown, 0);
  EXPECT_EQ(serverSlot, -1);
  EXPECT_EQ(SSL_Util_ShutdownAndDestroy(&ssl, &slot), -1);
  close(src[0]);
  close(dst[0]);
  close(dst[1]);
  // The listener's slot and socket are not covered by ShutdownAndDestroy and are freed here.
  SocketUtil_DeleteSocketTimer(&lslot);
  close(lsock);
  SSL_Util_FreeContext(&sctx);
  SSL_Util_FreeContext(&cctx);
}

TEST_F(SslUtilTest, OurClientAgainstOpensslServer) {
  // Each case runs a fresh s_server on a new port; a server limited to 1.3 or a trusted
  // certificate that did not sign the server's one ends in a handshake failure.
  struct { const char* version; const char* trust; const char* host; int want; } cases[] = {
      {"-tls1_2", nullptr, "127.0.0.1", 0},
      {"-tls1_3", nullptr, "127.0.0.1", SSL_UTIL_CONNECT_HANDSHAKE},  // we offer 1.2 only
      {"-tls1_2", "a", "localhost", 0},                               // checked peer, trusted
      {"-tls1_2", "b", "localhost", SSL_UTIL_CONNECT_HANDSHAKE},      // checked peer, unknown issuer
  };
  for (auto& c : cases) {
    int port = freeLoopbackPort();
    Proc server({"openssl", "s_server", c.version, "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                 cert("a") + ".crt", "-key", cert("a") + ".key", "-naccept", "1", "-rev"});
    // s_server prints ACCEPT once it listens; connecting before that would be refused.
    ASSERT_NE(server.readUntil("ACCEPT").find("ACCEPT"), std::string::npos);
    SSL_CTX* ctx = SSL_Util_CreateClientContext();
    if (c.trust) {
      // With a trusted certificate the server's certificate is checked against it and the host
      // name given to Connect.
      ASSERT_EQ(SSL_Util_VerifyPeer(ctx, (cert(c.trust) + ".crt").c_str()), 0);
    }
    SSL* ssl;
    int slot;
    CaptureStderr();
    // No socket variable is asked for here; the timer slot still comes back in slot.
    int rc = SSL_Util_Connect(nullptr, &ssl, c.host, port, ctx, &slot, 10);
    GetCapturedStderr();
    EXPECT_EQ(rc, c.want) << c.version << " " << (c.trust ? c.trust : "-");
    if (rc == 0) {
      // The reversing server answers each line backwards.
      std::string file = certDir + "/line.txt";
      // 14 bytes including the newline; -rev sends the line back reversed, so "hello torvane\n"
      // returns as "enavrot olleh\n".
      std::ofstream(file) << "hello torvane\n";
      int fd = open(file.c_str(), O_RDONLY);
      EXPECT_EQ(SSL_Util_PipeFromFile(ssl, fd, 14, slot), 14);
      close(fd);
      int pair[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
      EXPECT_EQ(SSL_Util_PipeToSock(ssl, pair[0], 14, slot), 14);
      std::string got(14, '\0');
      recv(pair[1], got.data(), got.size(), MSG_WAITALL);
      EXPECT_EQ(got, "enavrot olleh\n");
      close(pair[0]);
      close(pair[1]);
      CaptureStderr();
      EXPECT_EQ(SSL_Util_ShutdownAndDestroy(&ssl, &slot), 0);
      GetCapturedStderr();
    }
    SSL_Util_FreeContext(&ctx);
  }
}

TEST_F(SslUtilTest, OpensslClientAgainstOurServer) {
  // accepted tells whether SSL_accept must succeed; with checkClient the server demands a client
  // certificate trusted through pair a, so a client without one fails.
  struct { const char* version; const char* clientCert; bool checkClient; bool accepted; } cases[] = {
      {"-tls1_2", nullptr, false, true},
      {"-tls1_3", nullptr, false, false},  // we accept 1.2 only
      {"-tls1_2", "a", true, true},        // checked client with a trusted certificate
      {"-tls1_2", nullptr, true, false},   // checked client without one
  };
  for (auto& c : cases) {
    SSL_CTX* sctx = serverContext();
    if (c.checkClient) {
      ASSERT_EQ(SSL_Util_VerifyPeer(sctx, (cert("a") + ".crt").c_str()), 0);
    }
    int port = freeLoopbackPort();
    int lsock, lslot;
    ASSERT_EQ(SSL_Util_OpenListener(&lsock, port, &lslot, 10), 0);
    std::vector<std::string> args = {"openssl", "s_client", c.version, "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"};
    if (c.clientCert) args.insert(args.end(), {"-cert", cert(c.clientCert) + ".crt", "-key", cert(c.clientCert) + ".key"});
    Proc client(args);
    // s_client connects as soon as it starts, so accept here waits for it.
    int s = accept(lsock, nullptr, nullptr);
    ASSERT_GT(s, 0);
    SSL* ssl;
    int slot;
    ASSERT_EQ(SSL_Util_CreateServerConnection(&ssl, s, sctx, &slot, 10), 0);
    CaptureStderr();
    int ok = SSL_accept(ssl);
    GetCapturedStderr();
    EXPECT_EQ(ok == 1, c.accepted) << c.version << " " << c.checkClient;
    if (ok == 1) {
      // Text written to s_client's standard input crosses TLS; PipeToSock delivers it into
      // pair[0], and the pong written into pair[1] goes back with PipeFromSock to s_client's
      // output.
      client.send("ping\n");
      int pair[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
      EXPECT_EQ(SSL_Util_PipeToSock(ssl, pair[0], 5, slot), 5);
      std::string got(5, '\0');
      recv(pair[1], got.data(), got.size(), MSG_WAITALL);
      EXPECT_EQ(got, "ping\n");
      send(pair[1], "pong\n", 5, 0);
      EXPECT_EQ(SSL_Util_PipeFromSock(ssl, pair[0], 5, slot), 5);
      EXPECT_NE(client.readUntil("pong\n").find("pong\n"), std::string::npos);
      close(pair[0]);
      close(pair[1]);
    }
    CaptureStderr();
    // Shutdown is expected to return 0 even after a failed handshake.
    EXPECT_EQ(SSL_Util_ShutdownAndDestroy(&ssl, &slot), 0);
    GetCapturedStderr();
    SocketUtil_DeleteSocketTimer(&lslot);
    close(lsock);
    SSL_Util_FreeContext(&sctx);
  }
}

TEST(SslUtilMd5, Digests) {
  // Known MD5 digests of the empty text and "abc".
  struct { const char* text; const char* hex; } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                                                           {"abc", "900150983cd24fb0d6963f7d28e17f72"}};
  for (auto& c : cases) {
    unsigned char d[16];
    ASSERT_EQ(SSL_Util_MD5(c.text, d), 1);
    char hex[33];
    // Each snprintf writes two hex digits and a NUL, and the next one overwrites that NUL, leaving
    // one 32-digit string.
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, c.hex) << c.text;
  }
}
