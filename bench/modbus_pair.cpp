// Read-holding-registers requests per second through the whole Modbus slave of the running main
// program (engine, hand-over over the parameter-bank socket, application motor, register map),
// against a libmodbus TCP server answering from a register array, with the same libmodbus client,
// as interleaved pairs: each round runs the same number of requests against both servers, the
// order alternating, and keeps rate(ours) / rate(array server); printed as min/median/max.
//
// The array server is a process of its own, as the slave is: one process of this program started
// as "modbus_pair serve", which prints its port and serves until it is ended. bench/modbus_slave.py
// starts the main program and the array server, then runs the client with:
//   modbus_pair PORT-OF-OUR-SLAVE PORT-OF-THE-ARRAY-SERVER ADDRESS COUNT [ROUNDS [REQUESTS-PER-ROUND]]
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PairedRatio.h"

namespace {

// The reference: libmodbus's own server loop over a register array, one client at a time.
[[noreturn]] void arrayServe() {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  int listener = modbus_tcp_listen(ctx, 1);
  if (listener < 0) {
    std::fprintf(stderr, "listen failed\n");
    std::exit(1);
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 65535, 0);
  uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    if (modbus_tcp_accept(ctx, &listener) < 0) continue;
    for (;;) {
      int n = modbus_receive(ctx, req);
      if (n == -1) break;
      if (n > 0) modbus_reply(ctx, req, n, map);
    }
    modbus_close(ctx);
  }
}

double rate(int port, int address, int count, int requests) {
  modbus_t* c = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(c, 1);
  modbus_set_response_timeout(c, 10, 0);
  if (modbus_connect(c) != 0) {
    std::fprintf(stderr, "connect to %d failed\n", port);
    std::exit(1);
  }
  std::vector<uint16_t> regs(static_cast<size_t>(count));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; i++) {
    if (modbus_read_registers(c, address, count, regs.data()) != count) {
      std::fprintf(stderr, "read from %d failed: %s\n", port, modbus_strerror(errno));
      std::exit(1);
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  modbus_close(c);
  modbus_free(c);
  return requests / s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "serve") arrayServe();
  if (argc < 5) {
    std::fprintf(stderr, "usage: modbus_pair serve | modbus_pair PORT ARRAY-PORT ADDRESS COUNT [ROUNDS [REQUESTS]]\n");
    return 2;
  }
  int ours = std::atoi(argv[1]), arrayPort = std::atoi(argv[2]), address = std::atoi(argv[3]),
      count = std::atoi(argv[4]);
  int rounds = argc > 5 ? std::atoi(argv[5]) : 30, requests = argc > 6 ? std::atoi(argv[6]) : 2000;
  std::vector<double> ratios, oursRates, arrayRates;
  for (int r = -2; r < rounds; r++) {
    double mine, theirs;
    if (r % 2) {
      mine = rate(ours, address, count, requests);
      theirs = rate(arrayPort, address, count, requests);
    } else {
      theirs = rate(arrayPort, address, count, requests);
      mine = rate(ours, address, count, requests);
    }
    if (r < 0) continue;
    ratios.push_back(mine / theirs);
    oursRates.push_back(mine);
    arrayRates.push_back(theirs);
  }
  auto o = PairedRatio::Summarize(oursRates), b = PairedRatio::Summarize(arrayRates);
  std::printf("slave requests/s: min %.0f / median %.0f / max %.0f\n", o.Min, o.Median, o.Max);
  std::printf("array server requests/s: min %.0f / median %.0f / max %.0f\n", b.Min, b.Median, b.Max);
  PairedRatio::Print("modbus_read_holding_registers", "rate(slave)/rate(libmodbus array server)",
                     PairedRatio::Summarize(ratios));
  return 0;
}
