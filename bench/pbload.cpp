// Load program for the parameter-bank socket: sends one request text over and over for a given
// time, one connection per request as every client of the bank does, from several client threads
// at once, and prints the requests per second. It uses the bank's own client code, the same the
// web bridge sends with, so that the comparison with the web path differs only by the web server
// and the bridge. The root comes from TORVANE_ROOT; the session id from a login made beforehand.
//
//   tv_pbload SECONDS CLIENTS SESSIONID TEXT [TYPE]   (requests of TYPE, 1 - reads - when not
//                                                      given; every reply must be a 200)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <time.h>

#include "PBInterfClient.h"

namespace {

std::atomic<long> pbload_Done{0};
std::atomic<long> pbload_Failed{0};

double pbload_Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint32_t pbload_Word(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void pbload_Client(double until, const char* sessionId, const char* text, uint32_t type) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.type = type;
  h.length = static_cast<uint32_t>(std::strlen(text));
  std::snprintf(h.credential, sizeof h.credential, "%s", sessionId);
  // The sessions it is given were logged in from 127.0.0.1, the only address that may use them.
  std::snprintf(h.clientAddress, sizeof h.clientAddress, "127.0.0.1");
  std::vector<uint8_t> reply(1 << 20);
  long done = 0, failed = 0;
  while (pbload_Now() < until) {
    timeval limit{10, 0};
    int rc = PBInterf_AskAndWait(text, &h, reply.data(), static_cast<uint32_t>(reply.size()), &limit);
    if (rc == 0 && pbload_Word(reply.data() + 8) == 200)
      done++;
    else
      failed++;
  }
  pbload_Done += done;
  pbload_Failed += failed;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 5 && argc != 6) || std::atof(argv[1]) <= 0 || std::atoi(argv[2]) < 1 ||
      (argc == 6 && std::atoi(argv[5]) < 1)) {
    std::fprintf(stderr, "usage: %s SECONDS CLIENTS SESSIONID TEXT [TYPE]\n", argv[0]);
    return 2;
  }
  double seconds = std::atof(argv[1]);
  int clients = std::atoi(argv[2]);
  uint32_t type = argc == 6 ? static_cast<uint32_t>(std::atoi(argv[5])) : 1;
  double t0 = pbload_Now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++) threads.emplace_back(pbload_Client, t0 + seconds, argv[3], argv[4], type);
  for (auto& t : threads) t.join();
  double elapsed = pbload_Now() - t0;
  std::printf("requests/s %.1f requests %ld failed %ld seconds %.3f\n", pbload_Done / elapsed, pbload_Done.load(),
              pbload_Failed.load(), elapsed);
  return pbload_Failed > 0 ? 1 : 0;
}
