/*
 * Serves the operator panel as slave on a termios serial device. op_comm_new allocates the context
 * and port and stores checked line settings. op_comm_connect opens the device in raw mode and
 * probes whether the board's RS-485 driver requests work. The caller then alternates
 * op_comm_receive, which reads one request whose length follows from its function code and checks
 * its CRC, with op_comm_reply, which asks a callback for the data and sends a reply or an
 * exception frame. op_comm_close restores the saved terminal settings and has to come before
 * op_comm_free, which only releases memory.
 */
#include "OpComm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Crc.h"
#include "Log.h"
#include "RootPath.h"

namespace {

// Written only through OpComm_SetLastHeard. Relaxed ordering is used because each value is read
// alone, and no other data is published through it.
std::atomic<time_t> opComm_LastHeard{0};
// Counts the CRC mismatches seen by op_comm_receive and is never reset here.
std::atomic<uint32_t> opComm_CrcErrors{0};

// Eight 32-bit words, 32 bytes in all. It is zero-initialised before each use, so the padding
// reaches the driver as zeros.
struct opCommRs485 {  // the kernel's struct serial_rs485, as the board driver takes it
  uint32_t flags;
  uint32_t delay_rts_before_send;
  uint32_t delay_rts_after_send;
  uint32_t padding[5];
};

// Defaults for a fresh context: 500 ms both for the first byte and between bytes, until
// op_comm_set_attribs derives the byte time-out from the line settings. fd -1 marks the device as
// not open for receive, flush and close.
void opCommInitCommon(op_comm_ctx* ctx) {
  ctx->slave = OP_COMM_SLAVE;
  ctx->fd = -1;
  ctx->response_timeout.tv_sec = 0;
  ctx->response_timeout.tv_usec = 500000;
  ctx->byte_timeout.tv_sec = 0;
  ctx->byte_timeout.tv_usec = 500000;
}

// A rate not in this list, such as 14400, opens the line at 9600 without any error.
speed_t opCommSpeed(int baud) {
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
    case 230400: return B230400;
    case 460800: return B460800;
    default: return B9600;
  }
}

// Works in microseconds so that a tv_usec above one second still adds up: 1 s plus 1500000 µs
// gives 2500 ms.
int opCommTimeoutMs(const struct timeval& tv) {
  // Round up so that a 435 µs byte time-out does not become a busy poll of 0 ms.
  long long us = (long long)tv.tv_sec * 1000000 + tv.tv_usec;
  return (int)((us + 999) / 1000);
}

// Reads exactly n bytes, each wait bounded by the given time-out.
int opCommReadExact(op_comm_ctx* ctx, uint8_t* out, int n, const struct timeval& timeout) {
  // The time-out bounds each wait for data, not the whole read, so n bytes may take up to n
  // time-outs. An EINTR restarts poll with the full time-out.
  int got = 0;
  while (got < n) {
    struct pollfd p = {ctx->fd, POLLIN, 0};
    int rc = poll(&p, 1, opCommTimeoutMs(timeout));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A whole time-out of silence ends the read with ETIMEDOUT; the bytes already read have been
    // taken from the device.
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    ssize_t r = read(ctx->fd, out + got, (size_t)(n - got));
    if (r < 0) {
      // EAGAIN can come from the non-blocking descriptor even after poll reported data; both cases
      // poll again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    // End of file on the device is reported as ECONNRESET.
    if (r == 0) {
      errno = ECONNRESET;
      return -1;
    }
    got += (int)r;
  }
  return 0;
}

// The caller's buffer needs two spare bytes after length for the CRC, which is stored low byte
// first. The return value counts the CRC, so a 6-byte write reply returns 8. A short write on the
// non-blocking descriptor is not retried and fails with OP_COMM_EMBBADDATA.
int opCommSend(op_comm_ctx* ctx, uint8_t* frame, int length) {
  uint16_t crc = Crc_Modbus16(frame, length);
  frame[length] = (uint8_t)(crc & 0xFF);
  frame[length + 1] = (uint8_t)(crc >> 8);
  length += 2;
  ssize_t w = write(ctx->fd, frame, (size_t)length);
  if (w < 0) return -1;
  if (w != length) {
    errno = OP_COMM_EMBBADDATA;
    return -1;
  }
  return (int)w;
}

// Function 4 with code 4 gives AA 84 00 06 04 plus its CRC, which is 7 bytes of the 8-byte buffer.
// Only the low byte of code is sent.
int opCommException(op_comm_ctx* ctx, int function, int code) {
  uint8_t frame[8];
  frame[0] = (uint8_t)ctx->slave;
  frame[1] = (uint8_t)(function | 0x80);
  frame[2] = 0x00;
  frame[3] = 0x06;
  frame[4] = (uint8_t)code;
  return opCommSend(ctx, frame, 5);
}

// The deadline has to be on CLOCK_MONOTONIC. A null deadline never passes, and a time equal to the
// deadline still counts as in time.
bool opCommDeadlinePassed(const struct timespec* deadline) {
  if (!deadline) return false;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec > deadline->tv_nsec);
}

}  // namespace

time_t OpComm_GetLastHeard() { return opComm_LastHeard.load(std::memory_order_relaxed); }
void OpComm_SetLastHeard(time_t t) { opComm_LastHeard.store(t, std::memory_order_relaxed); }
uint32_t OpComm_GetCrcErrorCount() { return opComm_CrcErrors.load(std::memory_order_relaxed); }

// Does not open the device; op_comm_connect does that. calloc leaves every port field zero, so
// emulated, connected and serial_mode start at 0, and the device name stays empty when device is
// null. On invalid settings both blocks are freed and null is returned.
op_comm_ctx* op_comm_new(const char* device, int baud, char parity, int data_bit, int stop_bit) {
  auto* ctx = static_cast<op_comm_ctx*>(calloc(1, sizeof(op_comm_ctx)));
  if (!ctx) {
    TVLOG_ERROR("op_comm_new_rtu(1): out of memory!");
    return nullptr;
  }
  ctx->port = static_cast<op_comm_rtu*>(calloc(1, sizeof(op_comm_rtu)));
  if (!ctx->port) {
    TVLOG_ERROR("op_comm_new_rtu(2): out of memory!");
    free(ctx);
    return nullptr;
  }
  opCommInitCommon(ctx);
  if (op_comm_set_attribs(ctx, device, baud, parity, data_bit, stop_bit) != 0) {
    op_comm_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Every check runs before any field is written, so a rejected call leaves the port as it was. A
// null device keeps the stored name, and a name may have at most 31 characters so that the 32-byte
// buffer keeps its NUL. Data and stop bits are stored unchecked.
int op_comm_set_attribs(op_comm_ctx* ctx, const char* device, int baud, char parity, int data_bit, int stop_bit) {
  if (!ctx || !ctx->port || baud <= 0) {
    errno = EINVAL;
    return -1;
  }
  op_comm_rtu* port = ctx->port;
  if (device) {
    size_t len = strlen(device);
    if (len == 0) {
      TVLOG_ERROR("The device string is empty");
      errno = EINVAL;
      return -1;
    }
    if (len >= sizeof(port->device)) {
      TVLOG_ERROR("The device string has been truncated");
      errno = EINVAL;
      return -1;
    }
  }
  if (parity != 'N' && parity != 'E' && parity != 'O') {
    errno = EINVAL;
    return -1;
  }
  if (device) snprintf(port->device, sizeof(port->device), "%s", device);
  port->baud = baud;
  port->parity = parity;
  port->data_bits = (uint8_t)data_bit;
  port->stop_bits = (uint8_t)stop_bit;
  // Five character times of silence end a frame.
  ctx->byte_timeout.tv_sec = 0;
  // Each character is counted as start, data and stop bits. For 8 data bits and 1 stop bit at
  // 115200 baud this gives 10 * 5000000 / 115200 = 434, plus 1, so 435 µs; at 9600 baud it gives
  // 5209 µs.
  ctx->byte_timeout.tv_usec = (data_bit + stop_bit + 1) * 5000000 / baud + 1;
  return 0;
}

// The path is passed through RootPath_Str before opening. O_NONBLOCK together with VMIN and VTIME
// of 0 makes read return at once, so all waiting is done by poll in opCommReadExact.
int op_comm_connect(op_comm_ctx* ctx) {
  if (!ctx || !ctx->port) {
    errno = EINVAL;
    return -1;
  }
  op_comm_rtu* port = ctx->port;
  std::string path = RootPath_Str(port->device);
  ctx->fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL);
  if (ctx->fd < 0) {
    // errno is kept across the log call, which may change it.
    int e = errno;
    TVLOG_ERROR("ERROR Can't open the device %s (%s)", port->device, strerror(e));
    ctx->fd = -1;
    errno = e;
    return -1;
  }
  // A device without the board driver (pseudo-terminal, other adapters) keeps the RS-485 mode in
  // user space; the board driver's own requests are then not sent at all.
  opCommRs485 probe{};
  // A failed RS-485 read request marks the port as emulated for as long as this descriptor stays
  // open.
  port->emulated = ioctl(ctx->fd, OP_COMM_TIOCGRS485, &probe) < 0 ? 1 : 0;
  if (!port->emulated) {
    (void)ioctl(ctx->fd, OP_COMM_IOCTL_APPLY, 0);
    if (ioctl(ctx->fd, TIOIDLECOND, 1) < 0) TVLOG_INFO("Failed to set TIOIDLECOND.");
  }

  // Saved so that op_comm_close can hand the device back with its earlier settings.
  tcgetattr(ctx->fd, &port->saved_termios);
  struct termios tios;
  memset(&tios, 0, sizeof(tios));
  speed_t speed = opCommSpeed(port->baud);
  // The descriptor is closed without restoring anything, since the device's settings have not been
  // changed yet.
  if (cfsetispeed(&tios, speed) < 0 || cfsetospeed(&tios, speed) < 0) {
    close(ctx->fd);
    ctx->fd = -1;
    return -1;
  }
  tios.c_cflag |= (CREAD | CLOCAL);
  tios.c_cflag &= ~CSIZE;
  // Any data-bit count other than 5, 6 or 7 gives 8 bits, and on the lines below any stop-bit
  // count other than 1 gives two.
  switch (port->data_bits) {
    case 5: tios.c_cflag |= CS5; break;
    case 6: tios.c_cflag |= CS6; break;
    case 7: tios.c_cflag |= CS7; break;
    default: tios.c_cflag |= CS8; break;
  }
  if (port->stop_bits == 1)
    tios.c_cflag &= ~CSTOPB;
  else
    tios.c_cflag |= CSTOPB;
  if (port->parity == 'N') {
    tios.c_cflag &= ~PARENB;
  } else if (port->parity == 'E') {
    tios.c_cflag |= PARENB;
    tios.c_cflag &= ~PARODD;
  } else {
    tios.c_cflag |= PARENB | PARODD;
  }
  tios.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  // Input parity checking is turned on only when the line uses parity.
  if (port->parity == 'N')
    tios.c_iflag &= ~INPCK;
  else
    tios.c_iflag |= INPCK;
  tios.c_iflag &= ~(IXON | IXOFF | IXANY);
  tios.c_oflag &= ~OPOST;
  tios.c_cc[VMIN] = 0;
  tios.c_cc[VTIME] = 0;
  if (tcsetattr(ctx->fd, TCSANOW, &tios) < 0) {
    int e = errno;
    close(ctx->fd);
    ctx->fd = -1;
    errno = e;
    return -1;
  }
  // The mode goes back to RS-232 on every connect, so op_comm_set_serial_mode has to be called
  // again afterwards.
  port->serial_mode = 0;
  port->connected = 1;
  // Drops bytes that arrived before the new settings, so they are not read as part of the first
  // request.
  tcflush(ctx->fd, TCIOFLUSH);
  return 0;
}

// Needs an open device for the driver request. Modes other than 0 and 1 are ignored and still
// return 0. On an emulated port only the stored mode changes, and if the driver request fails the
// stored mode is kept.
int op_comm_set_serial_mode(op_comm_ctx* ctx, int mode) {
  if (!ctx || !ctx->port) {
    errno = EINVAL;
    return -1;
  }
  if (mode != 0 && mode != 1) return 0;
  if (!ctx->port->emulated) {
    opCommRs485 rs{};
    rs.flags = mode == 1 ? 3u : 0u;  // enabled, RTS on send
    if (ioctl(ctx->fd, OP_COMM_TIOCSRS485, &rs) < 0) return -1;
  }
  ctx->port->serial_mode = mode;
  return 0;
}

// Gives -1 without a context or port; otherwise the last mode accepted, which is 0 right after
// connect.
int op_comm_get_serial_mode(const op_comm_ctx* ctx) { return ctx && ctx->port ? ctx->port->serial_mode : -1; }

// Applies to the wait for the first byte of each later op_comm_receive. The values are not
// normalised, because opCommTimeoutMs sums them in microseconds.
void op_comm_set_response_timeout(op_comm_ctx* ctx, int seconds, int microseconds) {
  if (!ctx) return;
  ctx->response_timeout.tv_sec = seconds;
  ctx->response_timeout.tv_usec = microseconds;
}

// Frame sizes are fixed by function: 8 bytes for functions 1, 4 and 17, 69 for 2 and 16, 10 for
// function 5, and 4 for any other. On a time-out in mid-frame, the bytes already read are gone
// from the device.
int op_comm_receive(op_comm_ctx* ctx, uint8_t* buf) {
  if (!ctx || !buf || ctx->fd < 0) {
    errno = EINVAL;
    return -1;
  }
  // State address: bytes that are not our address are skipped; the first wait is the response
  // time-out, every later one the byte time-out.
  const struct timeval* wait = &ctx->response_timeout;
  for (;;) {
    if (opCommReadExact(ctx, buf, 1, *wait) < 0) return -1;
    wait = &ctx->byte_timeout;
    if (buf[0] == (uint8_t)ctx->slave) break;
  }
  int length = 1;
  if (opCommReadExact(ctx, buf + length, 1, *wait) < 0) return -1;
  length++;
  // Only the function byte decides how many bytes follow; after a corrupted function byte, the CRC
  // check or a time-out ends the read.
  int function = buf[1];
  int head = 0;
  int rest = 2;
  switch (function) {
    case 1: case 4: case 17: head = 4; break;
    case 2: case 16: head = 4; rest = OP_COMM_WRITE_DATA + 2; break;
    case 5: head = 6; break;
    default: break;
  }
  if (head > 0) {
    if (opCommReadExact(ctx, buf + length, head, *wait) < 0) return -1;
    length += head;
  }
  // Guards the documented room of OP_COMM_MAX_FRAME bytes in buf.
  if (length + rest > OP_COMM_MAX_FRAME) {
    errno = OP_COMM_EMBBADDATA;
    return -1;
  }
  if (opCommReadExact(ctx, buf + length, rest, *wait) < 0) return -1;
  length += rest;
  // The CRC covers every byte but the last two, which hold it low byte first.
  uint16_t crc = Crc_Modbus16(buf, length - 2);
  uint16_t got = (uint16_t)(buf[length - 2] | (buf[length - 1] << 8));
  if (crc != got) {
    opComm_CrcErrors.fetch_add(1, std::memory_order_relaxed);
    errno = OP_COMM_EMBBADCRC;
    return -1;
  }
  return length;
}

// req is a frame from op_comm_receive with its CRC still attached, hence the subtraction below. A
// result of 0 means nothing was sent.
int op_comm_reply(op_comm_ctx* ctx, const uint8_t* req, int reqLength, op_comm_reply_fn callback,
                  const struct timespec* deadline, int user) {
  if (!ctx || !req || reqLength < 4 || !callback) {
    errno = EINVAL;
    return -1;
  }
  if (req[0] != (uint8_t)ctx->slave) return 0;
  int function = req[1];
  reqLength -= 2;  // without the CRC
  int reg = (req[2] << 8) | req[3];
  uint8_t rsp[OP_COMM_MAX_FRAME + 8];
  uint16_t dataLength = 0;
  int rc;
  int length = 0;
  switch (function) {
    case 1:
    case 4:
    case 17: {
      int size = (req[4] << 8) | req[5];
      // Sizes outside 6..1023 are refused with exception 4 before the callback runs.
      if (size < OP_COMM_MIN_READ_SIZE || size > OP_COMM_MAX_SIZE) return opCommException(ctx, function, 4);
      rc = callback(function, nullptr, reg, size, 0, rsp + 6, &dataLength, user);
      if (rc != 1) break;
      // 6 header bytes, at most 1008 data bytes and 2 CRC bytes make 1016, and rsp has 8 spare
      // bytes beyond that.
      if (dataLength > OP_COMM_MAX_FRAME - 8) {
        errno = OP_COMM_EMBMDATA;
        return -1;
      }
      memcpy(rsp, req, 4);
      // For example, 100 data bytes give L = 107, in a frame of 106 bytes before the CRC.
      int l = dataLength + 7;
      rsp[4] = (uint8_t)(l >> 8);
      rsp[5] = (uint8_t)l;
      length = 6 + dataLength;
      break;
    }
    case 2:
    case 16:
      // reqLength no longer counts the CRC, so a write needs 67 bytes: six header bytes and the 61
      // data bytes passed to the callback. The size field is not read, and the callback gets size
      // 1.
      if (reqLength < 6 + OP_COMM_WRITE_DATA) {
        errno = OP_COMM_EMBBADDATA;
        return -1;
      }
      rc = callback(function, req + 6, reg, 1, 0, nullptr, nullptr, user);
      if (rc != 1) break;
      memcpy(rsp, req, 4);
      rsp[4] = 0x00;
      rsp[5] = 0x07;
      length = 6;
      break;
    case 5: {
      int size = (req[4] << 8) | req[5];
      // Blocks need a size of 8..1023. The block number is echoed in rsp[6..7], and the data
      // follows at rsp+8, capped at 1006 bytes so that the frame again stays within 1016.
      if (size < OP_COMM_MIN_BLOCK_SIZE || size > OP_COMM_MAX_SIZE) return opCommException(ctx, function, 4);
      int block = (req[6] << 8) | req[7];
      rc = callback(function, nullptr, reg, size, block, rsp + 8, &dataLength, user);
      if (rc != 1) break;
      if (dataLength > OP_COMM_MAX_FRAME - 10) {
        errno = OP_COMM_EMBMDATA;
        return -1;
      }
      memcpy(rsp, req, 4);
      int l = dataLength + 9;
      rsp[4] = (uint8_t)(l >> 8);
      rsp[5] = (uint8_t)l;
      rsp[6] = req[6];
      rsp[7] = req[7];
      length = 8 + dataLength;
      break;
    }
    default: return opCommException(ctx, function, 3);
  }
  // A negative callback result -c is sent as exception code c, low byte only; any result other
  // than 1 is sent as code 0.
  if (rc < 0) return opCommException(ctx, function, (-rc) & 0xFF);
  if (rc != 1) return opCommException(ctx, function, 0);
  // A late answer is worth nothing: the panel has given up and asks again.
  if (opCommDeadlinePassed(deadline)) {
    errno = ETIMEDOUT;
    return -1;
  }
  return opCommSend(ctx, rsp, length);
}

// Discards unread input and unsent output; gives -1 when the device is not open.
int op_comm_flush(op_comm_ctx* ctx) {
  if (!ctx || ctx->fd < 0) return -1;
  return tcflush(ctx->fd, TCIOFLUSH);
}

// A second call finds fd at -1 and only clears connected. The context stays allocated for a later
// connect.
void op_comm_close(op_comm_ctx* ctx) {
  if (!ctx) return;
  if (ctx->fd >= 0) {
    if (ctx->port) tcsetattr(ctx->fd, TCSANOW, &ctx->port->saved_termios);
    close(ctx->fd);
    ctx->fd = -1;
  }
  if (ctx->port) ctx->port->connected = 0;
}

// Releases memory only; the descriptor is not closed here, so op_comm_close has to run first.
void op_comm_free(op_comm_ctx* ctx) {
  if (!ctx) return;
  free(ctx->port);
  free(ctx);
}

// Codes of this layer get fixed texts. Any other value, such as a plain errno from poll or open,
// goes to strerror.
const char* op_comm_strerror(int errnum) {
  switch (errnum) {
    case OP_COMM_EMBXILFUN: return "Illegal function";
    case OP_COMM_EMBXILADD: return "Illegal data address";
    case OP_COMM_EMBXILVAL: return "Illegal data value";
    case OP_COMM_EMBXSFAIL: return "Slave device or server failure";
    case OP_COMM_EMBXACK: return "Acknowledge";
    case OP_COMM_EMBXSBUSY: return "Slave device or server is busy";
    case OP_COMM_EMBXNACK: return "Negative acknowledge";
    case OP_COMM_EMBXMEMPAR: return "Memory parity error";
    case OP_COMM_EMBXGPATH: return "Gateway path unavailable";
    case OP_COMM_EMBXGTAR: return "Target device failed to respond";
    case OP_COMM_EMBBADCRC: return "Invalid CRC";
    case OP_COMM_EMBBADDATA: return "Invalid data";
    case OP_COMM_EMBBADEXC: return "Invalid exception code";
    case OP_COMM_EMBMDATA: return "Too many data";
    default: return strerror(errnum);
  }
}
