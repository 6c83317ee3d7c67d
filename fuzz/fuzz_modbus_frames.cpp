// What a Modbus master sends arrives from a serial line or a TCP connection: any bytes at all.
// The first byte picks the transport; the rest is the stream. Both ways of framing run over it:
// the engine's own receive (RTU slave) and the stream framer with per-client buffers (TCP slave),
// and every complete frame is answered through a callback that fills, refuses or delays.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Log.h"
#include "modbus.h"

namespace {

int fuzzCallback(int, const uint8_t* write, uint16_t address, int count, uint8_t* read, int) {
  if (read) memset(read, address & 0xff, static_cast<size_t>(count) * 2 > 250 ? 250 : static_cast<size_t>(count) * 2);
  if (write) (void)write[0];
  return (address % 3) - 1;  // -1 refused, 0 too late, 1 done
}

void drain(int fd) {
  uint8_t sink[1024];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Log_SetEnabled(0), true);
  (void)quiet;
  if (size < 1 || size > 4096) return 0;
  bool rtu = data[0] & 1;
  modbus_context* ctx = rtu ? modbus_new_rtu("/dev/ttymxc2", 9600, 'N', 8, 1) : modbus_new_tcp("127.0.0.1", 502);
  if (!ctx) return 0;
  if (rtu) modbus_set_slave_id(ctx, data[0] >> 1 & 7);
  modbus_set_verbose(ctx, 1);  // the traffic dump runs too
  modbus_set_reply_wait(ctx, 0, 0);
  modbus_set_char_wait(ctx, 0, 0);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    modbus_free_context(ctx);
    return 0;
  }
  int big = 1 << 16;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  modbus_use_socket(ctx, sv[0]);
  if (write(sv[1], data + 1, size - 1) < 0) {
  }
  uint8_t buf[MODBUS_MAX_ADU_LENGTH];
  for (int frames = 0; frames < 64; frames++) {
    int n = modbus_receive_frame(ctx, buf, MODBUS_INDICATION);
    if (n < 0 && (errno == ETIMEDOUT || errno == ECONNRESET)) break;
    if (n > 0) modbus_reply(ctx, buf, n, fuzzCallback, nullptr, 0);
    drain(sv[1]);
  }
  if (!rtu) {
    // The stream framer over the same bytes, as the TCP slave gathers them.
    uint8_t held[MODBUS_MAX_ADU_LENGTH];
    int have = 0;
    for (size_t at = 1; at < size;) {
      int need = modbus_frame_need(ctx, held, have, MODBUS_INDICATION);
      if (need < 0 || need > static_cast<int>(sizeof held)) break;
      if (have < need) {
        held[have++] = data[at++];
        continue;
      }
      modbus_reply(ctx, held, need, fuzzCallback, nullptr, 0);
      drain(sv[1]);
      have = 0;
    }
  }
  close(sv[0]);
  close(sv[1]);
  modbus_free_context(ctx);
  return 0;
}
