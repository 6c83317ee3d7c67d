// The RTU transport: one RS-485 serial port, frames of unit address, PDU and CRC-16/MODBUS.
// On the board the port's own driver takes the RS-485 and idle-condition requests; on a
// pseudo-terminal (no such driver, decided once at open) RS-485 mode is a no-op of ours.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "RootPath.h"
#include "TextRing.h"
#include "modbus.h"

namespace {

// Request codes passed to ioctl() only in _modbus_rtu_connect. The idle-count request serves as
// the probe that decides emulation. The result of the apply request is not checked, and a failing
// idle-level request is only logged, so none of them can keep the port from opening.
constexpr unsigned long modbusRtuIoctlIdleLevel = 0x54A1;
constexpr unsigned long modbusRtuIoctlIdleCount = 0x54A2;
constexpr unsigned long modbusRtuIoctlApply = 0x54A4;

// The two lookup tables of the serial-line CRC (polynomial 0xA001, high and low byte).
constexpr uint8_t modbusRtuCrcHi[256] = {
    0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80,
    0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1,
    0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01,
    0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81,
    0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0,
    0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00,
    0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41,
    0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80,
    0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0,
    0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01,
    0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x01, 0xC0, 0x80, 0x41,
    0x00, 0xC1, 0x81, 0x40, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80,
    0x41, 0x01, 0xC0, 0x80, 0x41, 0x00, 0xC1, 0x81, 0x40};
constexpr uint8_t modbusRtuCrcLo[256] = {
    0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2, 0xC6, 0x06, 0x07, 0xC7, 0x05, 0xC5, 0xC4, 0x04, 0xCC, 0x0C, 0x0D,
    0xCD, 0x0F, 0xCF, 0xCE, 0x0E, 0x0A, 0xCA, 0xCB, 0x0B, 0xC9, 0x09, 0x08, 0xC8, 0xD8, 0x18, 0x19, 0xD9, 0x1B, 0xDB,
    0xDA, 0x1A, 0x1E, 0xDE, 0xDF, 0x1F, 0xDD, 0x1D, 0x1C, 0xDC, 0x14, 0xD4, 0xD5, 0x15, 0xD7, 0x17, 0x16, 0xD6, 0xD2,
    0x12, 0x13, 0xD3, 0x11, 0xD1, 0xD0, 0x10, 0xF0, 0x30, 0x31, 0xF1, 0x33, 0xF3, 0xF2, 0x32, 0x36, 0xF6, 0xF7, 0x37,
    0xF5, 0x35, 0x34, 0xF4, 0x3C, 0xFC, 0xFD, 0x3D, 0xFF, 0x3F, 0x3E, 0xFE, 0xFA, 0x3A, 0x3B, 0xFB, 0x39, 0xF9, 0xF8,
    0x38, 0x28, 0xE8, 0xE9, 0x29, 0xEB, 0x2B, 0x2A, 0xEA, 0xEE, 0x2E, 0x2F, 0xEF, 0x2D, 0xED, 0xEC, 0x2C, 0xE4, 0x24,
    0x25, 0xE5, 0x27, 0xE7, 0xE6, 0x26, 0x22, 0xE2, 0xE3, 0x23, 0xE1, 0x21, 0x20, 0xE0, 0xA0, 0x60, 0x61, 0xA1, 0x63,
    0xA3, 0xA2, 0x62, 0x66, 0xA6, 0xA7, 0x67, 0xA5, 0x65, 0x64, 0xA4, 0x6C, 0xAC, 0xAD, 0x6D, 0xAF, 0x6F, 0x6E, 0xAE,
    0xAA, 0x6A, 0x6B, 0xAB, 0x69, 0xA9, 0xA8, 0x68, 0x78, 0xB8, 0xB9, 0x79, 0xBB, 0x7B, 0x7A, 0xBA, 0xBE, 0x7E, 0x7F,
    0xBF, 0x7D, 0xBD, 0xBC, 0x7C, 0xB4, 0x74, 0x75, 0xB5, 0x77, 0xB7, 0xB6, 0x76, 0x72, 0xB2, 0xB3, 0x73, 0xB1, 0x71,
    0x70, 0xB0, 0x50, 0x90, 0x91, 0x51, 0x93, 0x53, 0x52, 0x92, 0x96, 0x56, 0x57, 0x97, 0x55, 0x95, 0x94, 0x54, 0x9C,
    0x5C, 0x5D, 0x9D, 0x5F, 0x9F, 0x9E, 0x5E, 0x5A, 0x9A, 0x9B, 0x5B, 0x99, 0x59, 0x58, 0x98, 0x88, 0x48, 0x49, 0x89,
    0x4B, 0x8B, 0x8A, 0x4A, 0x4E, 0x8E, 0x8F, 0x4F, 0x8D, 0x4D, 0x4C, 0x8C, 0x44, 0x84, 0x85, 0x45, 0x87, 0x47, 0x46,
    0x86, 0x82, 0x42, 0x43, 0x83, 0x41, 0x81, 0x80, 0x40};

// Valid only for contexts made by modbus_new_rtu, which allocates a modbus_rtu_data as
// BackendData. The public line-mode calls check this through rtuIsRtu before using it.
modbus_rtu_data* rtuData(modbus_context* ctx) { return static_cast<modbus_rtu_data*>(ctx->BackendData); }
// Gates this file's informational log lines on the MODBUS_VERBOSE_LOG bit; the other verbose bits
// only feed the traffic ring.
bool rtuLogs(const modbus_context* ctx) { return ctx->VerboseFlags & MODBUS_VERBOSE_LOG; }

// Unit ids 0 to 247 are accepted. Unlike the TCP backend, 255 is refused with EINVAL and the old
// id stays.
int rtu_set_slave_id(modbus_context* ctx, int slave) {
  if (slave < 0 || slave > 247) {
    errno = EINVAL;
    return -1;
  }
  ctx->SlaveId = slave;
  return 0;
}

// Builds the six-byte RTU request head: unit id and function, then address and quantity, each
// big-endian; address 0x0102 with 3 registers gives 01 02 00 03 after the two leading bytes. It is
// refused while SlaveId is still the -1 set by _modbus_init_common, and the CRC is added later by
// rtu_finish_frame.
int _modbus_rtu_build_request_basis(modbus_context* ctx, int function, int addr, int nb, uint8_t* req) {
  if (ctx->SlaveId < 0) {
    errno = EINVAL;
    return -1;
  }
  req[0] = static_cast<uint8_t>(ctx->SlaveId);
  req[1] = static_cast<uint8_t>(function);
  req[2] = static_cast<uint8_t>(addr >> 8);
  req[3] = static_cast<uint8_t>(addr);
  req[4] = static_cast<uint8_t>(nb >> 8);
  req[5] = static_cast<uint8_t>(nb);
  return 6;
}

// The response head is only unit id and function, so the caller's data start at offset 2.
int rtu_build_response_basis(const modbus_sft* sft, uint8_t* rsp) {
  rsp[0] = static_cast<uint8_t>(sft->slave);
  rsp[1] = static_cast<uint8_t>(sft->function);
  return 2;
}

// RTU frames carry no transaction id, so 0 is returned. The length is cut by the two CRC bytes so
// that modbus_reply echoes a write request without its old CRC and a fresh one is appended: an
// 8-byte function 6 request is copied as 6 bytes and sent back as 8.
int rtu_take_transaction_id(const uint8_t*, int* req_length) {
  *req_length -= 2;
  return 0;
}

// The low byte of the value from modbus_rtu_crc16 goes out first; _modbus_rtu_check_integrity
// reads the two bytes back in the same order. The frame buffer needs two spare bytes, since the
// returned length is two more than given.
int rtu_finish_frame(uint8_t* frame, int length) {
  uint16_t crc = modbus_rtu_crc16(frame, length);
  frame[length++] = static_cast<uint8_t>(crc & 0xff);
  frame[length++] = static_cast<uint8_t>(crc >> 8);
  return length;
}

// Plain write() and read() on the descriptor. The port is non-blocking with VMIN and VTIME 0, so a
// read returns only what is already buffered, and the engine waits through the backend's select
// first.
ssize_t rtu_send(modbus_context* ctx, const uint8_t* bytes, int length) { return write(ctx->Descriptor, bytes, length); }
ssize_t rtu_recv(modbus_context* ctx, uint8_t* buffer, int length) { return read(ctx->Descriptor, buffer, length); }

// Drops unread input and unsent output; gives EBADF when the port is not open.
int rtu_flush(modbus_context* ctx) {
  if (ctx->Descriptor < 0) {
    errno = EBADF;
    return -1;
  }
  return tcflush(ctx->Descriptor, TCIOFLUSH);
}

// Under 4 bytes there is no room for unit id, function and CRC. The CRC is computed over all but
// the last two bytes. calculatedWire swaps its bytes to match the way received is assembled from
// the wire. On a mismatch with protocol recovery on, pending input is flushed before the EMBBADCRC
// error.
int _modbus_rtu_check_integrity(modbus_context* ctx, uint8_t* frame, int length) {
  if (length < 4) {
    errno = EMBBADDATA;
    return -1;
  }
  uint16_t calculated = modbus_rtu_crc16(frame, length - 2);
  uint16_t received = static_cast<uint16_t>((frame[length - 2] << 8) | frame[length - 1]);
  uint16_t calculatedWire = static_cast<uint16_t>(((calculated & 0xff) << 8) | (calculated >> 8));
  if (calculatedWire == received) return length;
  if (rtuLogs(ctx)) TVLOG_INFO("ERROR CRC received %0X != CRC calculated %0X", received, calculatedWire);
  if (ctx->RecoveryFlags & MODBUS_RECOVERY_PROTOCOL) modbus_flush(ctx);
  errno = EMBBADCRC;
  return -1;
}

// Maps a baud number to a termios speed. Any rate not listed, such as 14400, falls back to B9600,
// with a warning when logging is on.
speed_t rtuSpeed(modbus_context* ctx, int baud) {
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default:
      if (rtuLogs(ctx)) TVLOG_INFO("WARNING Unknown baud rate %d for %s (B9600 used)", baud, rtuData(ctx)->device);
      return B9600;
  }
}

// Opens the path RootPath_Str gives for the device name, exclusively and non-blocking, then builds
// a raw line from scratch. Every failure after the open closes the descriptor and leaves it at -1.
// On success is_open is 1 and serial_mode is 0, so RS-485 has to be switched on again with
// modbus_rtu_set_line_mode after each connect.
int _modbus_rtu_connect(modbus_context* ctx) {
  modbus_rtu_data* d = rtuData(ctx);
  if (rtuLogs(ctx))
    TVLOG_INFO("Opening %s at %d bauds (%c, %d, %d)\n", d->device, d->baud, d->parity, d->data_bit, d->stop_bit);
  std::string path = RootPath_Str(d->device);
  ctx->Descriptor = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL | O_CLOEXEC);
  if (ctx->Descriptor < 0) {
    printf("ERROR Can't open the device %s (%s)\n", d->device, strerror(errno));
    ctx->Descriptor = -1;
    return -1;
  }
  // The board driver answers its own requests; a port without it gets the emulation for good.
  d->emulated = ioctl(ctx->Descriptor, modbusRtuIoctlIdleCount, 0) < 0 && (errno == ENOTTY || errno == EINVAL);
  ioctl(ctx->Descriptor, modbusRtuIoctlApply, 0);
  if (ioctl(ctx->Descriptor, modbusRtuIoctlIdleLevel, 1) < 0) TVLOG_INFO("Failed to set TIOIDLECOND.");
  // Kept so that rtu_close can give the line back the settings it had before the open.
  tcgetattr(ctx->Descriptor, &d->old_tios);
  // Starting from a zeroed termios means every flag not set below is off.
  termios tios{};
  speed_t speed = rtuSpeed(ctx, d->baud);
  auto failed = [&]() {
    close(ctx->Descriptor);
    ctx->Descriptor = -1;
    return -1;
  };
  if (cfsetispeed(&tios, speed) < 0 || cfsetospeed(&tios, speed) < 0) return failed();
  tios.c_cflag |= CREAD | CLOCAL;
  tios.c_cflag &= ~CSIZE;
  // Any other data-bit count gives CS8.
  switch (d->data_bit) {
    case 5: tios.c_cflag |= CS5; break;
    case 6: tios.c_cflag |= CS6; break;
    case 7: tios.c_cflag |= CS7; break;
    default: tios.c_cflag |= CS8; break;
  }
  // Only a value of 1 gives one stop bit; every other value gives two.
  if (d->stop_bit == 1)
    tios.c_cflag &= ~CSTOPB;
  else
    tios.c_cflag |= CSTOPB;
  // 'E' gives even parity and any other letter except 'N' gives odd; modbus_rtu_set_line lets only
  // 'N', 'E' and 'O' through. INPCK turns on input parity checking along with parity.
  if (d->parity == 'N') {
    tios.c_cflag &= ~PARENB;
    tios.c_iflag &= ~INPCK;
  } else {
    tios.c_cflag |= PARENB;
    if (d->parity == 'E')
      tios.c_cflag &= ~PARODD;
    else
      tios.c_cflag |= PARODD;
    tios.c_iflag |= INPCK;
  }
  // Raw mode: no line editing, echo, signal characters, software flow control or output
  // processing, so every byte of a binary frame passes unchanged.
  tios.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  tios.c_iflag &= ~(IXON | IXOFF | IXANY);
  tios.c_oflag &= ~OPOST;
  // With both zero a read never waits; frame timing is left to the engine's select timeouts.
  tios.c_cc[VMIN] = 0;
  tios.c_cc[VTIME] = 0;
  if (tcsetattr(ctx->Descriptor, TCSANOW, &tios) < 0) return failed();
  d->serial_mode = 0;
  d->is_open = 1;
  // Drops anything that arrived or was queued before the new settings took effect.
  tcflush(ctx->Descriptor, TCIOFLUSH);
  return 0;
}

// The saved settings are written back only after a full open set is_open; the descriptor is closed
// in any case.
void rtu_close(modbus_context* ctx) {
  modbus_rtu_data* d = rtuData(ctx);
  if (ctx->Descriptor >= 0) {
    if (d->is_open) tcsetattr(ctx->Descriptor, TCSANOW, &d->old_tios);
    close(ctx->Descriptor);
    ctx->Descriptor = -1;
  }
  d->is_open = 0;
}

// Answers only its own unit id and the broadcast id 0. A nonzero return makes modbus_reply return
// 0 without sending anything.
int _modbus_rtu_filter_request(modbus_context* ctx, int slave) {
  if (slave == ctx->SlaveId || slave == 0) return 0;
  if (rtuLogs(ctx)) TVLOG_INFO("Request for slave %d ignored (not %d)", slave, ctx->SlaveId);
  return 1;
}

// Header length 1 (the unit id) and checksum length 2 (the CRC). The confirmation pre-check always
// passes, because RTU frames have no transaction id to match.
const modbus_backend modbusRtuBackend = {
    MODBUS_BACKEND_TYPE_RTU,
    1,
    2,
    MODBUS_RTU_MAX_ADU_LENGTH,
    rtu_set_slave_id,
    _modbus_rtu_build_request_basis,
    rtu_build_response_basis,
    rtu_take_transaction_id,
    rtu_finish_frame,
    rtu_send,
    rtu_recv,
    _modbus_rtu_check_integrity,
    [](modbus_context*, const uint8_t*, const uint8_t*, int) { return 0; },
    _modbus_rtu_connect,
    rtu_close,
    rtu_flush,
    _modbus_select,
    _modbus_rtu_filter_request,
};

// True only for a context whose backend is this RTU table and whose BackendData exists.
bool rtuIsRtu(const modbus_context* ctx) { return ctx && ctx->Backend == &modbusRtuBackend && ctx->BackendData; }

}  // namespace

// Table-driven CRC with both register bytes starting at 0xFF, so an empty buffer gives 0xFFFF. The
// hi register ends up in the low byte of the result, which rtu_finish_frame therefore sends first.
uint16_t modbus_rtu_crc16(const uint8_t* buffer, int length) {
  uint8_t hi = 0xFF, lo = 0xFF;
  while (length-- > 0) {
    unsigned i = hi ^ *buffer++;
    hi = static_cast<uint8_t>(lo ^ modbusRtuCrcHi[i]);
    lo = modbusRtuCrcLo[i];
  }
  return static_cast<uint16_t>(hi | (lo << 8));
}

// Stores the line settings without touching an open port; they take effect at the next connect. A
// null device keeps the stored name. An empty name, or one that does not fit together with its
// NUL, is refused.
int modbus_rtu_set_line(modbus_context* ctx, const char* device, int baud, char parity, int data_bit, int stop_bit) {
  if (!ctx || !ctx->BackendData) {
    errno = EINVAL;
    return -1;
  }
  modbus_rtu_data* d = rtuData(ctx);
  if (device) {
    size_t n = strlen(device);
    if (n == 0) {
      fprintf(stderr, "The device string is empty\n");
      errno = EINVAL;
      return -1;
    }
    if (n >= sizeof d->device) {
      fprintf(stderr, "The device string has been truncated\n");
      errno = EINVAL;
      return -1;
    }
    memcpy(d->device, device, n + 1);
  }
  d->baud = baud;
  if (parity != 'N' && parity != 'E' && parity != 'O') {
    errno = EINVAL;
    return -1;
  }
  if (baud <= 0) {
    errno = EINVAL;
    return -1;
  }
  d->parity = parity;
  d->data_bit = static_cast<uint8_t>(data_bit);
  d->stop_bit = static_cast<uint8_t>(stop_bit);
  ctx->CharWaitSec = 0;
  // The inter-character wait is four character times plus 1 µs, a character being the data bits,
  // the stop bits and a start bit. At 9600 baud with 8 data bits and 1 stop bit this is 10 *
  // 4000000 / 9600 = 4166, so 4167 µs. The 64-bit product cannot overflow before the division.
  ctx->CharWaitUsec = static_cast<int32_t>(static_cast<int64_t>(data_bit + stop_bit + 1) * 4000000 / baud + 1);
  return 0;
}

// Allocates a zeroed context and zeroed RTU data. On a bad line setting everything is freed, and
// the null result comes back with the errno of modbus_rtu_set_line.
modbus_context* modbus_new_rtu(const char* device, int baud, char parity, int data_bit, int stop_bit) {
  auto* ctx = static_cast<modbus_context*>(calloc(1, sizeof(modbus_context)));
  if (!ctx) {
    fprintf(stderr, "modbus_new_rtu(1): out of heap!\n");
    return nullptr;
  }
  _modbus_init_common(ctx);
  ctx->Backend = &modbusRtuBackend;
  ctx->BackendData = calloc(1, sizeof(modbus_rtu_data));
  if (!ctx->BackendData) {
    fprintf(stderr, "modbus_new_rtu(2): out of heap!\n");
    free(ctx);
    return nullptr;
  }
  if (modbus_rtu_set_line(ctx, device, baud, parity, data_bit, stop_bit) != 0) {
    int err = errno;
    modbus_free_context(ctx);
    errno = err;
    return nullptr;
  }
  rtuData(ctx)->is_open = 0;
  // A missing verbose ring is only logged: the tracing functions skip a null ring, so the context
  // still works.
  ctx->VerboseRing = TextRing_Create(MODBUS_VERBOSE_RING_SIZE);
  if (!ctx->VerboseRing) TVLOG_INFO("Failed to create verbose buffer.");
  return ctx;
}

// Mode 1 asks the driver for RS-485 with RTS raised while sending; mode 0 passes a structure with
// no flags set. On an emulated port an ENOTTY from the driver is ignored and the mode is still
// recorded. Any other mode is EINVAL.
int modbus_rtu_set_line_mode(modbus_context* ctx, int mode) {
  if (!rtuIsRtu(ctx) || (mode != 0 && mode != 1)) {
    errno = EINVAL;
    return -1;
  }
  modbus_rtu_data* d = rtuData(ctx);
  serial_rs485 rs{};
  if (mode == 1) rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  // Without the board driver the line is already what a pseudo-terminal is: nothing to switch.
  if (ioctl(ctx->Descriptor, TIOCSRS485, &rs) < 0 && !(d->emulated && errno == ENOTTY)) return -1;
  d->serial_mode = mode;
  return 0;
}

// Reports the mode last recorded, which is 0 after each connect.
int modbus_rtu_get_line_mode(modbus_context* ctx) {
  if (!rtuIsRtu(ctx)) {
    errno = EINVAL;
    return -1;
  }
  return rtuData(ctx)->serial_mode;
}

// Gives 0 for a null or non-RTU context as well as for a closed port.
int modbus_rtu_is_open(const modbus_context* ctx) {
  return ctx && ctx->BackendData && ctx->Backend == &modbusRtuBackend
             ? static_cast<const modbus_rtu_data*>(ctx->BackendData)->is_open
             : 0;
}
