// The panel line's frame layer on its own on ROOT/dev/ttymxc3, for the system test of the
// framing against the panel simulator. It answers these registers and prints one line per
// received frame ("frame LEN", or "error TEXT") and the CRC error count ("crc N"):
//   1  read: the ten bytes "0123456789"          2  read: the callback refuses with code 2
//   3  read: the callback reports 0 (not done)   4  read: handled, but the deadline has passed
//   5  block read: the block index as two bytes  6  write: kept; read 6: the 61 bytes kept
// It ends when standard input closes.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "OpComm.h"

namespace {
uint8_t kept[61];
struct timespec deadline;

int driverCallback(int function, const uint8_t* data, int reg, int size, int block, uint8_t* reply,
                   uint16_t* replyLength, int) {
  (void)size;
  if ((function == 2 || function == 16) && reg == 6) {
    memcpy(kept, data, sizeof kept);
    return 1;
  }
  if (function == 5 && reg == 5) {
    reply[0] = (uint8_t)(block >> 8);
    reply[1] = (uint8_t)block;
    *replyLength = 2;
    return 1;
  }
  if (function != 1) return -1;
  switch (reg) {
    case 1: memcpy(reply, "0123456789", 10); *replyLength = 10; return 1;
    case 2: return -2;
    case 3: return 0;
    case 4:
      memcpy(reply, "late", 4);
      *replyLength = 4;
      deadline = {1, 0};  // long past on the monotonic clock
      return 1;
    case 6: memcpy(reply, kept, sizeof kept); *replyLength = sizeof kept; return 1;
    default: return -1;
  }
}
}  // namespace

int main() {
  op_comm_ctx* ctx = op_comm_new("/dev/ttymxc3", 115200, 'N', 8, 1);
  if (!ctx || op_comm_connect(ctx) != 0 || op_comm_set_serial_mode(ctx, 1) != 0) {
    printf("error open %s\n", strerror(errno));
    return 1;
  }
  op_comm_set_response_timeout(ctx, 0, 200000);
  printf("ready mode %d byte_timeout %ld\n", op_comm_get_serial_mode(ctx), (long)ctx->byte_timeout.tv_usec);
  fflush(stdout);
  uint8_t buf[OP_COMM_MAX_FRAME];
  for (;;) {
    struct pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
    int n = op_comm_receive(ctx, buf);
    if (n < 0) {
      if (errno != ETIMEDOUT) printf("error %s crc %u\n", op_comm_strerror(errno), OpComm_GetCrcErrorCount());
      fflush(stdout);
      continue;
    }
    printf("frame %d\n", n);
    fflush(stdout);
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 3;
    if (op_comm_reply(ctx, buf, n, driverCallback, &deadline, 3) < 0)
      printf("error reply %s\n", op_comm_strerror(errno));
    fflush(stdout);
  }
  op_comm_close(ctx);
  op_comm_free(ctx);
  return 0;
}
