// The operator panel's frame layer. The panel is the master on an RS-485 line and polls us; we
// answer as slave 0xAA. Frames look like Modbus RTU (address, function, big-endian fields,
// CRC-16/MODBUS low byte first) but the function set and the layout after the function code are
// the panel's own, so a general Modbus library will not do:
//
//   request 1, 4, 17   AA fn reg(2) size(2) crc              size 6..1023
//   request 5          AA 05 reg(2) size(2) block(2) crc     size 8..1023
//   request 2, 16      AA fn reg(2) size(2) data(61) crc     size ignored
//   any other          AA fn crc
//
//   reply read         AA fn reg(2) L(2) data crc            L = data + 7
//   reply block        AA 05 reg(2) L(2) block(2) data crc   L = data + 9
//   reply write        AA fn reg(2) 00 07 crc
//   exception          AA fn|80 00 06 code crc
//
// A frame's length follows from its function code; there is no gap framing. One context is used
// by one thread (the panel serial thread); the status words below are written by that thread and
// read without a lock by the panel settings resource.
#pragma once

#include <termios.h>

#include <cstdint>
#include <ctime>

constexpr int OP_COMM_ENOBASE = 0x6B2424E;
constexpr int OP_COMM_EMBXILFUN = OP_COMM_ENOBASE + 3;
constexpr int OP_COMM_EMBXILADD = OP_COMM_ENOBASE + 128;
constexpr int OP_COMM_EMBXILVAL = OP_COMM_ENOBASE + 129;
constexpr int OP_COMM_EMBXSFAIL = OP_COMM_ENOBASE + 130;
constexpr int OP_COMM_EMBXACK = OP_COMM_ENOBASE + 131;
constexpr int OP_COMM_EMBXSBUSY = OP_COMM_ENOBASE + 132;
constexpr int OP_COMM_EMBXNACK = OP_COMM_ENOBASE + 133;
constexpr int OP_COMM_EMBXMEMPAR = OP_COMM_ENOBASE + 134;
constexpr int OP_COMM_EMBXGPATH = OP_COMM_ENOBASE + 136;
constexpr int OP_COMM_EMBXGTAR = OP_COMM_ENOBASE + 137;
constexpr int OP_COMM_EMBBADCRC = OP_COMM_ENOBASE + 138;
constexpr int OP_COMM_EMBBADDATA = OP_COMM_ENOBASE + 139;
constexpr int OP_COMM_EMBBADEXC = OP_COMM_ENOBASE + 140;
constexpr int OP_COMM_EMBMDATA = OP_COMM_ENOBASE + 142;

constexpr int OP_COMM_SLAVE = 0xAA;
constexpr int OP_COMM_MAX_FRAME = 1016;
constexpr int OP_COMM_WRITE_DATA = 61;  // payload of every write frame
constexpr int OP_COMM_MIN_READ_SIZE = 6;
constexpr int OP_COMM_MIN_BLOCK_SIZE = 8;
constexpr int OP_COMM_MAX_SIZE = 1023;

// The board serial driver's requests.
constexpr unsigned long OP_COMM_IOCTL_APPLY = 0x54A4;
constexpr unsigned long TIOIDLECOND = 0x54A1;
constexpr unsigned long OP_COMM_TIOCSRS485 = 0x542F;
constexpr unsigned long OP_COMM_TIOCGRS485 = 0x542E;

struct op_comm_rtu {
  char device[32];
  int baud;
  uint8_t data_bits;
  uint8_t stop_bits;
  char parity;
  struct termios saved_termios;
  int serial_mode;  // 0 RS-232, 1 RS-485
  int connected;
  // A device that does not know the RS-485 requests (a pseudo-terminal, a plain adapter): the
  // mode is kept here only. Decided once at open.
  int emulated;
};

struct op_comm_ctx {
  int slave;
  int fd;
  struct timeval response_timeout;
  struct timeval byte_timeout;
  op_comm_rtu* port;
};

// Register access: (function, 61 written bytes or null, register, size, block index, reply data
// area or null, reply length or null, user value). 1 when handled, else minus an exception code.
typedef int (*op_comm_reply_fn)(int function, const uint8_t* data, int reg, int size, int block, uint8_t* reply,
                                uint16_t* replyLength, int user);

op_comm_ctx* op_comm_new(const char* device, int baud, char parity, int data_bit, int stop_bit);
int op_comm_set_attribs(op_comm_ctx* ctx, const char* device, int baud, char parity, int data_bit, int stop_bit);
int op_comm_connect(op_comm_ctx* ctx);
int op_comm_set_serial_mode(op_comm_ctx* ctx, int mode);
int op_comm_get_serial_mode(const op_comm_ctx* ctx);
void op_comm_set_response_timeout(op_comm_ctx* ctx, int seconds, int microseconds);
// One request frame into buf (room for OP_COMM_MAX_FRAME bytes); its length with the CRC, or -1.
int op_comm_receive(op_comm_ctx* ctx, uint8_t* buf);
// Answers one received frame. deadline (monotonic, may be null) bounds normal replies only.
// Bytes written, 0 for a frame to another address, or -1 with errno.
int op_comm_reply(op_comm_ctx* ctx, const uint8_t* req, int reqLength, op_comm_reply_fn callback,
                  const struct timespec* deadline, int user);
int op_comm_flush(op_comm_ctx* ctx);
void op_comm_close(op_comm_ctx* ctx);
void op_comm_free(op_comm_ctx* ctx);
const char* op_comm_strerror(int errnum);

// Panel status shared with the serial thread and the panel settings.
time_t OpComm_GetLastHeard();
void OpComm_SetLastHeard(time_t t);
uint32_t OpComm_GetCrcErrorCount();
