// The operator panel's poll answer: the status record the panel polls, from request frame to
// reply frame through the frame layer on a pseudo-terminal, and the register dispatch alone for
// the status record and a menu node. The panel waits up to 3 s for a reply; the controller's
// cycle is one second.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Crc.h"
#include "OpComm.h"
#include "OpMenuDispatch.h"
#include "OpMenuRecords.h"
#include "OpMenuTree.h"

namespace {

// Mutexes first, then the status record the poll reads; the record is made only on the first call,
// so every benchmark in this file shares the one instance.
void benchPanel_Setup() {
  opMenu_InitMutexes();
  if (!opMenu_StatusRecord) opMenu_StatusRecord = OpMenu_CreateStaticMenu(216, 0);
}

// Builds a read request for register reg: six header bytes with the register's high byte first,
// then the CRC of those six bytes appended low byte first, eight bytes in all.
std::vector<uint8_t> benchPanel_Read(int reg) {
  std::vector<uint8_t> f = {0xAA, 1, (uint8_t)(reg >> 8), (uint8_t)reg, 0x03, 0xF8};
  uint16_t crc = Crc_Modbus16(f.data(), (int)f.size());
  f.push_back((uint8_t)crc);
  f.push_back((uint8_t)(crc >> 8));
  return f;
}

void BM_PanelPollOnTheLine(benchmark::State& state) {
  benchPanel_Setup();
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  struct termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  // Raw mode on the slave end, so the request's bytes reach the frame layer unchanged, with no
  // echo or line editing.
  tcsetattr(slave, TCSANOW, &t);
  op_comm_ctx* ctx = op_comm_new("/dev/null", 115200, 'N', 8, 1);
  // The context works on the slave end of the pseudo-terminal while the loop plays the panel on
  // the master end; fd is set back to -1 before op_comm_free below, and both ends are closed here.
  ctx->fd = slave;
  op_comm_set_response_timeout(ctx, 1, 0);
  auto req = benchPanel_Read(0xFF00);
  uint8_t in[OP_COMM_MAX_FRAME], out[OP_COMM_MAX_FRAME];
  for (auto _ : state) {
    if (write(master, req.data(), req.size()) != (ssize_t)req.size()) state.SkipWithError("write");
    int n = op_comm_receive(ctx, in);
    if (n < 0 || op_comm_reply(ctx, in, n, opMenu_OpCommCallback, nullptr, 3) <= 0) {
      state.SkipWithError("no reply");
      break;
    }
    // The whole reply frame back at the panel's end.
    ssize_t got = 0;
    // The first six bytes must arrive before bytes 4 and 5 are looked at; after that, reading goes
    // on until one more byte than the big-endian length they carry has arrived, or until a read
    // returns nothing.
    while (got < 6 || got < 1 + ((out[4] << 8) | out[5])) {
      ssize_t r = read(master, out + got, sizeof out - (size_t)got);
      if (r <= 0) break;
      got += r;
    }
    benchmark::DoNotOptimize(got);
  }
  ctx->fd = -1;
  op_comm_free(ctx);
  close(master);
  close(slave);
}
BENCHMARK(BM_PanelPollOnTheLine)->Unit(benchmark::kMicrosecond);

void BM_PanelDispatchStatusRecord(benchmark::State& state) {
  benchPanel_Setup();
  uint8_t reply[OP_COMM_MAX_FRAME];
  uint16_t length = 0;
  for (auto _ : state) {
    if (opMenu_OpCommCallback(1, nullptr, 0xFF00, 1016, 0, reply, &length, 3) != 1) state.SkipWithError("refused");
    benchmark::DoNotOptimize(length);
  }
}
BENCHMARK(BM_PanelDispatchStatusRecord)->Unit(benchmark::kMicrosecond);

void BM_PanelDispatchMenuNode(benchmark::State& state) {
  benchPanel_Setup();
  OpMenu* root = opMenu_CreateRootMenu();
  OpMenu* heading = OpMenu_CreateMenu(9, 1, 22, 1, 100, 0, 0, OPMENU_FLAG_SHOW);
  heading->NAME = strdup("Heating circuit 1");
  // Register 1 indexes the heading node at position 1; positions 0 and 2 hold the root, and the
  // highest register is set to 2 to match.
  std::vector<void*> table = {root, heading, root};
  OpMenuToUse = root;
  opMenu_RegTableToUse = table.data();
  opMenu_HighestRegister = 2;
  uint8_t reply[OP_COMM_MAX_FRAME];
  uint16_t length = 0;
  for (auto _ : state) {
    if (opMenu_OpCommCallback(1, nullptr, 1, 1016, 0, reply, &length, 3) != 1) state.SkipWithError("refused");
    benchmark::DoNotOptimize(length);
  }
  // The globals are cleared before the vector behind the table goes out of scope, so no later
  // dispatch reads through them.
  opMenu_RegTableToUse = nullptr;
  opMenu_HighestRegister = 0;
  OpMenuToUse = nullptr;
  // The heading is never added to the root's tree here, so each one is destroyed on its own.
  OpMenu_DestroyMenuTree(&heading);
  OpMenu_DestroyMenuTree(&root);
}
BENCHMARK(BM_PanelDispatchMenuNode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
