// One-connection-per-request reads against the running main program, measured against a bare
// ping-pong server with the same framing, as interleaved pairs.
//
// The client is plain C on sockets: connect, send the header and body in one send, read the reply
// header and body, close - what every client of the parameter-bank socket does. The bare server is
// a forked process that does nothing but the framing: accept, read the 64-byte header, read the body
// it announces, answer with one sendmsg of a 64-byte header and a body as long as the real reply
// (the real reply's bytes, taken from a first request), close.
//
// Each round runs the same number of requests against both servers, the order alternating from
// round to round so that both sides see the same load; the figure is rate(real) / rate(bare) per
// round, printed as min/median/max over the rounds.
//
// bench/socket_pingpong.py starts the main program in a throw-away root and runs this with:
//   socket_pingpong SOCKET SESSION-ID REQUEST-TEXT [ROUNDS [REQUESTS-PER-ROUND]]

#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PairedRatio.h"

namespace {
constexpr uint32_t pingMagic = 0x50424946;
constexpr size_t pingHeaderSize = 64;
constexpr uint32_t pingReadType = 1;

void pingPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t pingGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

double pingNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void pingDie(const char* what) {
  fprintf(stderr, "socket_pingpong: %s: %s\n", what, strerror(errno));
  exit(1);
}

sockaddr_un pingAddress(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof a.sun_path) {
    fprintf(stderr, "socket_pingpong: path too long: %s\n", path);
    exit(1);
  }
  strcpy(a.sun_path, path);
  return a;
}

bool pingRecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One request on a fresh connection. The status, with the reply body in *body; -1 on failure.
long pingAsk(const sockaddr_un& addr, const std::vector<uint8_t>& request, std::vector<uint8_t>* body) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  long status = -1;
  uint8_t header[pingHeaderSize];
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
      pingRecvAll(fd, header, sizeof header) && pingGet32(header) == pingMagic) {
    uint32_t length = pingGet32(header + 4);
    size_t n = length > pingHeaderSize ? length - pingHeaderSize : 0;
    body->resize(n);
    if (pingRecvAll(fd, body->data(), n)) status = pingGet32(header + 8);
  }
  close(fd);
  return status;
}

// The bare server: the framing and nothing else, one connection at a time.
[[noreturn]] void pingServe(int listener, const std::vector<uint8_t>& replyBody) {
  uint8_t header[pingHeaderSize] = {};
  pingPut32(header, pingMagic);
  pingPut32(header + 4, static_cast<uint32_t>(replyBody.size() + pingHeaderSize));
  pingPut32(header + 8, 200);
  std::vector<uint8_t> in(16384);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (pingRecvAll(fd, in.data(), pingHeaderSize)) {
      size_t n = std::min<size_t>(pingGet32(in.data() + 4), in.size());
      if (pingRecvAll(fd, in.data(), n)) {
        iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(replyBody.data()), replyBody.size()}};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        (void)sendmsg(fd, &m, MSG_NOSIGNAL);
      }
    }
    close(fd);
  }
}

// Seconds taken by count requests; every reply must be a 200 of the expected size.
double pingRun(const sockaddr_un& addr, const std::vector<uint8_t>& request, size_t replySize, int count) {
  std::vector<uint8_t> body;
  double t0 = pingNow();
  for (int i = 0; i < count; i++) {
    long status = pingAsk(addr, request, &body);
    if (status != 200 || body.size() != replySize) {
      fprintf(stderr, "socket_pingpong: request to %s answered %ld with %zu bytes\n", addr.sun_path, status,
              body.size());
      exit(1);
    }
  }
  return pingNow() - t0;
}

double pingMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s SOCKET SESSION-ID REQUEST-TEXT [ROUNDS [REQUESTS-PER-ROUND]]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 4 ? atoi(argv[4]) : 30;
  int perRound = argc > 5 ? atoi(argv[5]) : 2000;
  if (rounds < 1 || perRound < 1) return 2;

  // The request: header (magic, body length, type, session id, client address, reserved) and a
  // NUL-terminated text body.
  std::string text = argv[3];
  std::vector<uint8_t> request(pingHeaderSize + text.size() + 1, 0);
  pingPut32(request.data(), pingMagic);
  pingPut32(request.data() + 4, static_cast<uint32_t>(text.size() + 1));
  pingPut32(request.data() + 8, pingReadType);
  strncpy(reinterpret_cast<char*>(request.data() + 12), argv[2], 32);
  memcpy(request.data() + 45, "127.0.0.1", 9);
  memcpy(request.data() + pingHeaderSize, text.data(), text.size());

  sockaddr_un real = pingAddress(argv[1]);
  std::vector<uint8_t> replyBody;
  long status = pingAsk(real, request, &replyBody);
  if (status != 200) {
    fprintf(stderr, "socket_pingpong: the main program answered %ld to %s\n", status, text.c_str());
    return 1;
  }

  std::string barePath = std::string(argv[1]) + ".bare";
  sockaddr_un bare = pingAddress(barePath.c_str());
  unlink(barePath.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) pingDie("socket");
  if (bind(listener, reinterpret_cast<const sockaddr*>(&bare), sizeof bare) != 0) pingDie("bind");
  if (listen(listener, 64) != 0) pingDie("listen");
  pid_t server = fork();
  if (server < 0) pingDie("fork");
  if (server == 0) pingServe(listener, replyBody);
  close(listener);

  printf("one-row read \"%s\": %zu-byte request, %zu-byte reply body\n", text.c_str(), request.size(),
         replyBody.size());
  printf("method: %d interleaved pairs of %d one-connection requests each, real and bare in alternating order;\n"
         "        ratio = rate(real) / rate(bare) per pair\n",
         rounds, perRound);
  fflush(stdout);

  // Warm both sides up before measuring.
  pingRun(real, request, replyBody.size(), perRound / 10 + 1);
  pingRun(bare, request, replyBody.size(), perRound / 10 + 1);

  std::vector<double> ratios, realRates, bareRates;
  for (int r = 0; r < rounds; r++) {
    double tReal, tBare;
    if (r % 2 == 0) {
      tReal = pingRun(real, request, replyBody.size(), perRound);
      tBare = pingRun(bare, request, replyBody.size(), perRound);
    } else {
      tBare = pingRun(bare, request, replyBody.size(), perRound);
      tReal = pingRun(real, request, replyBody.size(), perRound);
    }
    realRates.push_back(perRound / tReal);
    bareRates.push_back(perRound / tBare);
    ratios.push_back(tBare / tReal);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  unlink(barePath.c_str());

  printf("real  requests/s  min %8.0f  median %8.0f  max %8.0f\n", *std::min_element(realRates.begin(), realRates.end()),
         pingMedian(realRates), *std::max_element(realRates.begin(), realRates.end()));
  printf("bare  requests/s  min %8.0f  median %8.0f  max %8.0f\n", *std::min_element(bareRates.begin(), bareRates.end()),
         pingMedian(bareRates), *std::max_element(bareRates.begin(), bareRates.end()));
  printf("ratio real/bare   min %8.3f  median %8.3f  max %8.3f  (%d pairs)\n",
         *std::min_element(ratios.begin(), ratios.end()), pingMedian(ratios),
         *std::max_element(ratios.begin(), ratios.end()), rounds);
  PairedRatio::Print("socket_one_row_read",
                     "rate(main program)/rate(bare ping-pong), one connection per request, same framing",
                     PairedRatio::Summarize(ratios));
  return 0;
}
