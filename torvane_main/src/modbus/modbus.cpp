// The protocol engine: framing of received frames by their function code, the answer to one
// request through the caller's register-access callback, and the traffic dump into a text ring.
// Everything a master sends is taken as untrusted: lengths come from the frame only as far as
// the frame really holds them, and no response is built past the maximum ADU.
#include "modbus.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "TextRing.h"

namespace {

// Stages of modbus_receive_frame. RTU starts at Address to hunt for its unit id; TCP starts at
// Function, with the MBAP header and function code read as one piece.
enum class modbusStep { Address, Function, Meta, Data };

// Identification text sent by function 17 without its terminating NUL.
constexpr char modbusReportId[] = "Mirelt 0.0.2";
// The byte placed first in the function 17 data, ahead of the 0xFF byte and the text.
constexpr uint8_t modbusReportSlaveId = 0xB4;

// Null-safe check of the MODBUS_VERBOSE_LOG bit.
bool modbusLogs(const modbus_context* ctx) { return ctx && (ctx->VerboseFlags & MODBUS_VERBOSE_LOG); }

int modbusBe16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Bytes that follow the function code before the data length is known.
int modbusMetaAfterFunction(int function, int kind) {
  // For requests, functions up to 6 have an address and a quantity or value (4 bytes). Functions
  // 15 and 16 add the byte count (5), and 23 has the read and write addresses and quantities plus
  // a byte count (9). Any other function gets 0, so its frame ends after the checksum. For
  // responses, 5, 6, 15 and 16 echo 4 bytes; every other function, exceptions included, has one
  // byte, the byte count or the exception code.
  if (kind == MODBUS_INDICATION) {
    if (function <= 6) return 4;
    if (function == 15 || function == 16) return 5;
    if (function == 23) return 9;
    return 0;
  }
  if (function == 5 || function == 6 || function == 15 || function == 16) return 4;
  return 1;
}

// Data bytes after the meta bytes, checksum included.
int modbusDataAfterMeta(const modbus_context* ctx, const uint8_t* msg, int kind) {
  // Reads the byte count found in the meta bytes. It sits 5 bytes after the function for 15 and 16
  // requests, 9 bytes after it for 23, and right after it for read, report and read/write
  // responses; all other frames carry no counted data. An RTU function 16 request writing 2
  // registers has count 4 at msg[6], giving 4 + 2 = 6 more bytes.
  int h = ctx->Backend->header_length;
  int function = msg[h];
  int length = 0;
  if (kind == MODBUS_INDICATION) {
    if (function == 15 || function == 16)
      length = msg[h + 5];
    else if (function == 23)
      length = msg[h + 9];
  } else if (function <= 4 || function == 17 || function == 23) {
    length = msg[h + 1];
  }
  return length + ctx->Backend->checksum_length;
}

// Each byte becomes two hex digits and a space; hex holds those three characters plus the NUL that
// snprintf writes.
void modbusTraceBytes(modbus_context* ctx, const uint8_t* bytes, int n) {
  if (!ctx->VerboseFlags || !ctx->VerboseRing) return;
  char hex[4];
  for (int i = 0; i < n; i++) {
    snprintf(hex, sizeof hex, "%.2X ", bytes[i]);
    TextRing_Append(ctx->VerboseRing, hex, 3);
  }
}

void modbusSleepWait(const modbus_context* ctx) {
  // Sleeps for the reply wait, resuming with the remaining time when a signal cuts the sleep
  // short.
  timespec ts{ctx->ReplyWaitSec, static_cast<long>(ctx->ReplyWaitUsec) * 1000};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

// Link recovery after a failed exchange: reconnect on a broken link, else wait and flush.
void modbusRecoverLink(modbus_context* ctx, int err) {
  // These errors mean the link itself is gone, so it is closed and reopened. Any other error waits
  // out the reply wait and flushes stale input. errno is put back afterwards, so the caller still
  // sees the original error.
  if (err == EBADF || err == ECONNRESET || err == EPIPE || err == ECONNREFUSED) {
    modbus_link_close(ctx);
    modbus_link_open(ctx);
  } else {
    modbusSleepWait(ctx);
    modbus_flush(ctx);
  }
  errno = err;
}

int modbusSendMsg(modbus_context* ctx, uint8_t* msg, int length) {
  // The backend seals the frame first (CRC for RTU, MBAP length for TCP), so the bytes traced and
  // sent are the final ones. The length grows by the checksum length.
  length = ctx->Backend->finish_frame(msg, length);
  if (ctx->VerboseFlags && ctx->VerboseRing) {
    _modbus_trace(ctx, "Tx: ");
    modbusTraceBytes(ctx, msg, length);
    _modbus_trace(ctx, "\n\n");
  }
  ssize_t rc;
  // Link recovery repeats the send until it goes through; a server that must not hang keeps it off.
  for (int tries = 0;; tries++) {
    // Only a -1 from the backend counts as a failed send. With MODBUS_RECOVERY_LINK set, the link
    // is recovered and the send repeated up to 10 more times; otherwise the error comes back at
    // once with its errno.
    rc = ctx->Backend->send_bytes(ctx, msg, length);
    if (rc != -1) break;
    int err = errno;
    _error_print(ctx, nullptr);
    if (!(ctx->RecoveryFlags & MODBUS_RECOVERY_LINK) || tries >= 10) {
      errno = err;
      return -1;
    }
    modbusRecoverLink(ctx, err);
  }
  // A partial send fails with EMBBADDATA, and the rest is not sent. A result of 0 is passed
  // through as it is.
  if (rc > 0 && rc != length) {
    errno = EMBBADDATA;
    return -1;
  }
  return static_cast<int>(rc);
}

// An exception reply is the request's function with 0x80 added, followed by the one-byte code;
// function 3 with code 2 goes out as 0x83 0x02 after the head.
int modbusException(modbus_context* ctx, const modbus_sft* sft, int code, uint8_t* rsp) {
  modbus_sft e = *sft;
  e.function += 0x80;
  int n = ctx->Backend->build_response_basis(&e, rsp);
  rsp[n++] = static_cast<uint8_t>(code);
  return modbusSendMsg(ctx, rsp, n);
}

// A null deadline is never late. The comparison uses the coarse realtime clock, so the deadline
// must be a CLOCK_REALTIME time.
bool modbusLate(const timespec* deadline) {
  if (!deadline) return false;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec > deadline->tv_nsec);
}

}  // namespace

// Defaults: no unit id (-1, which the RTU request builder refuses), no descriptor, no logging or
// recovery, and 0.5 s for both the reply wait and the char wait.
void _modbus_init_common(modbus_context* ctx) {
  ctx->SlaveId = -1;
  ctx->Descriptor = -1;
  ctx->VerboseFlags = 0;
  ctx->RecoveryFlags = 0;
  ctx->ReplyWaitSec = 0;
  ctx->ReplyWaitUsec = 500000;
  ctx->CharWaitSec = 0;
  ctx->CharWaitUsec = 500000;
  ctx->Backend = nullptr;
  ctx->BackendData = nullptr;
  ctx->VerboseRing = nullptr;
}

// Adds text to the ring only when some verbose flag is set and a ring exists.
void _modbus_trace(modbus_context* ctx, const char* text) {
  if (ctx && ctx->VerboseFlags && ctx->VerboseRing) TextRing_Append(ctx->VerboseRing, text, static_cast<int>(strlen(text)));
}

// Waits with poll(): the descriptor may lie above what a select() set can hold.
int _modbus_select(modbus_context* ctx, timeval* tv, int) {
  for (;;) {
    pollfd p{ctx->Descriptor, POLLIN, 0};
    // The timeout is converted to milliseconds and rounded up, so 0 s 1500 µs gives 2 ms and a
    // short nonzero wait never becomes a zero-time poll. tv itself is not changed, so each call,
    // and each retry after EINTR, waits the full time.
    int ms = static_cast<int>(tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000);
    int rc = poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) {
      if (ctx->VerboseFlags & MODBUS_VERBOSE_LOG) TVLOG_INFO("A non blocked signal was caught");
      continue;
    }
    if (rc < 0) return -1;
    // No data in time is reported as -1 with ETIMEDOUT, and a closed descriptor as EBADF.
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    return rc;
  }
}

// Text for the Modbus-specific error numbers; any other errno value gets strerror's text.
const char* modbus_error_text(int errnum) {
  switch (errnum) {
    case EMBXILFUN: return "Illegal function";
    case EMBXILADD: return "Illegal data address";
    case EMBXILVAL: return "Illegal data value";
    case EMBXSFAIL: return "Slave device or server failure";
    case EMBXACK: return "Acknowledge";
    case EMBXSBUSY: return "Slave device or server is busy";
    case EMBXNACK: return "Negative acknowledge";
    case EMBXMEMPAR: return "Memory parity error";
    case EMBXGPATH: return "Gateway path unavailable";
    case EMBXGTAR: return "Target device failed to respond";
    case EMBBADCRC: return "Invalid CRC";
    case EMBBADDATA: return "Invalid data";
    case EMBBADEXC: return "Invalid exception code";
    case EMBMDATA: return "Too many data";
    default: return strerror(errnum);
  }
}

void _error_print(modbus_context* ctx, const char* context) {
  // Prints only with logging on, and leaves errno as it found it, so callers can log first and
  // then return the error.
  if (!modbusLogs(ctx)) return;
  int err = errno;
  if (context)
    TVLOG_INFO("ERROR %s: %s", modbus_error_text(err), context);
  else
    TVLOG_INFO("ERROR %s", modbus_error_text(err));
  errno = err;
}

int modbus_set_slave_id(modbus_context* ctx, int slave) {
  if (!ctx || !ctx->Backend) {
    errno = EINVAL;
    return -1;
  }
  // The backend decides the valid range: 0 to 247 on RTU, plus 255 on TCP.
  return ctx->Backend->set_slave_id(ctx, slave);
}

void modbus_set_verbose(modbus_context* ctx, int flags) {
  if (ctx) ctx->VerboseFlags = flags;
}

int modbus_set_recovery(modbus_context* ctx, int flags) {
  if (!ctx) {
    errno = EINVAL;
    return -1;
  }
  // Only the low eight bits of the flags are kept.
  ctx->RecoveryFlags = flags & 0xff;
  return 0;
}

int modbus_set_reply_wait(modbus_context* ctx, int sec, int usec) {
  // Rejects negative seconds, negative microseconds, and microseconds above 999999.
  if (!ctx || sec < 0 || usec < 0 || usec > 999999) {
    errno = EINVAL;
    return -1;
  }
  ctx->ReplyWaitSec = sec;
  ctx->ReplyWaitUsec = usec;
  return 0;
}

int modbus_get_reply_wait(const modbus_context* ctx, int* sec, int* usec) {
  if (!ctx) return -1;
  if (sec) *sec = ctx->ReplyWaitSec;
  if (usec) *usec = ctx->ReplyWaitUsec;
  return 0;
}

int modbus_set_char_wait(modbus_context* ctx, int sec, int usec) {
  // Negative seconds are allowed here. A value of -1 makes modbus_receive_frame keep the reply
  // wait between characters instead of switching to the char wait.
  if (!ctx || usec < 0 || usec > 999999) {
    errno = EINVAL;
    return -1;
  }
  ctx->CharWaitSec = sec;
  ctx->CharWaitUsec = usec;
  return 0;
}

int modbus_get_char_wait(const modbus_context* ctx, int* sec, int* usec) {
  if (!ctx) return -1;
  if (sec) *sec = ctx->CharWaitSec;
  if (usec) *usec = ctx->CharWaitUsec;
  return 0;
}

int modbus_use_socket(modbus_context* ctx, int s) {
  if (!ctx) return -1;
  // The descriptor is replaced without closing the old one; the caller owns both.
  ctx->Descriptor = s;
  return 0;
}

int modbus_current_socket(const modbus_context* ctx) { return ctx ? ctx->Descriptor : -1; }

// Gives -1 for a null context or one without a backend.
int modbus_header_size(const modbus_context* ctx) { return ctx && ctx->Backend ? ctx->Backend->header_length : -1; }

int modbus_link_open(modbus_context* ctx) {
  if (!ctx || !ctx->Backend) {
    errno = EINVAL;
    return -1;
  }
  return ctx->Backend->connect(ctx);
}

void modbus_link_close(modbus_context* ctx) {
  if (ctx && ctx->Backend) ctx->Backend->close(ctx);
}

int modbus_flush(modbus_context* ctx) {
  if (!ctx || !ctx->Backend) {
    errno = EINVAL;
    return -1;
  }
  // A successful flush returns the count of dropped bytes, and logs it when logging is on.
  int rc = ctx->Backend->flush(ctx);
  if (rc != -1 && modbusLogs(ctx)) TVLOG_INFO("%d bytes flushed", rc);
  return rc;
}

void modbus_free_context(modbus_context* ctx) {
  if (!ctx) return;
  // The descriptor is not closed here, so an open link needs modbus_link_close first.
  free(ctx->BackendData);
  if (ctx->VerboseRing) TextRing_Destroy(&ctx->VerboseRing);
  free(ctx);
}

// Returns the total byte count the frame in msg needs, given that have bytes are already read; a
// caller reads until have reaches the result. For an RTU read-holding-registers request it gives
// first 2 (unit id, function), then 6 (with the meta bytes), then 8 (with the CRC). It gives -1
// with EMBBADDATA when the counted length would exceed the backend's maximum ADU.
int modbus_frame_need(const modbus_context* ctx, const uint8_t* msg, int have, int kind) {
  const modbus_backend* b = ctx->Backend;
  int h = b->header_length;
  int need = h + 1;
  if (have < need) return need;
  need += modbusMetaAfterFunction(msg[h], kind);
  if (have < need) return need;
  need += modbusDataAfterMeta(ctx, msg, kind);
  if (need > b->max_adu_length) {
    errno = EMBBADDATA;
    return -1;
  }
  return need;
}

// Reads one frame into msg, which must hold the backend's maximum ADU. The stages are the unit id
// (RTU only), the function, the meta bytes, then the counted data with the checksum. The result is
// the frame length passed back by the backend's integrity check, or -1.
int modbus_receive_frame(modbus_context* ctx, uint8_t* msg, int kind) {
  if (!ctx || !ctx->Backend || !msg) {
    errno = EINVAL;
    return -1;
  }
  const modbus_backend* b = ctx->Backend;
  if (kind != MODBUS_INDICATION && modbusLogs(ctx)) TVLOG_INFO("Waiting for a confirmation...");
  bool rtu = b->backend_type == MODBUS_BACKEND_TYPE_RTU;
  modbusStep step = rtu ? modbusStep::Address : modbusStep::Function;
  // TCP reads the seven header bytes and the function code together, so the Function step then
  // looks at msg[header_length].
  int length_to_read = rtu ? 1 : b->header_length + 1;
  int msg_length = 0;
  bool traced = false;
  // The first wait is the reply wait; after each partial read it switches to the char wait.
  timeval tv{ctx->ReplyWaitSec, ctx->ReplyWaitUsec};
  auto fail = [&](const char* what) {
    int err = errno;
    if (what) _error_print(ctx, what);
    if (traced) _modbus_trace(ctx, "\n");
    errno = err;
    return -1;
  };
  while (length_to_read != 0) {
    // Waits only for readability; recv below may return fewer bytes than asked, and the loop then
    // asks for the rest.
    int rc = b->select(ctx, &tv, length_to_read);
    if (rc == -1) {
      int err = errno;
      if (err == ETIMEDOUT) {
        if ((ctx->RecoveryFlags & MODBUS_RECOVERY_LINK) && traced) modbusRecoverLink(ctx, err);
        return fail(nullptr);
      }
      if ((ctx->RecoveryFlags & MODBUS_RECOVERY_LINK) && err == EBADF) modbusRecoverLink(ctx, err);
      errno = err;
      return fail("select");
    }
    ssize_t got = b->recv_bytes(ctx, msg + msg_length, length_to_read);
    // A read of 0 means the peer has closed, and is handled as ECONNRESET.
    if (got == 0) {
      errno = ECONNRESET;
      got = -1;
    }
    if (got < 0) {
      int err = errno;
      if ((ctx->RecoveryFlags & MODBUS_RECOVERY_LINK) && (err == ECONNRESET || err == ECONNREFUSED || err == EBADF))
        modbusRecoverLink(ctx, err);
      errno = err;
      return fail("read");
    }
    if (ctx->VerboseFlags && ctx->VerboseRing) {
      if (!traced) _modbus_trace(ctx, "Rx: ");
      traced = true;
      modbusTraceBytes(ctx, msg + msg_length, static_cast<int>(got));
    }
    msg_length += static_cast<int>(got);
    length_to_read -= static_cast<int>(got);
    if (length_to_read == 0) {
      switch (step) {
        case modbusStep::Address:
          // Hunting for the own unit id: everything before it is dropped byte by byte.
          if (msg[0] == ctx->SlaveId) {
            step = modbusStep::Function;
            length_to_read = 1;
          } else {
            msg_length = 0;
            length_to_read = 1;
          }
          break;
        case modbusStep::Function:
          // A function with no meta bytes falls through, so its data length is computed right
          // away.
          length_to_read = modbusMetaAfterFunction(msg[b->header_length], kind);
          if (length_to_read != 0) {
            step = modbusStep::Meta;
            break;
          }
          [[fallthrough]];
        case modbusStep::Meta:
          length_to_read = modbusDataAfterMeta(ctx, msg, kind);
          // Checked before the data are read, so a byte count from the master cannot make msg
          // overflow.
          if (msg_length + length_to_read > b->max_adu_length) {
            errno = EMBBADDATA;
            return fail("too many data");
          }
          step = modbusStep::Data;
          break;
        case modbusStep::Data: break;
      }
    }
    // A CharWaitSec of -1 keeps the current timeout.
    if (length_to_read > 0 && ctx->CharWaitSec != -1) tv = timeval{ctx->CharWaitSec, ctx->CharWaitUsec};
  }
  if (traced) _modbus_trace(ctx, "\n");
  // RTU checks the CRC here; TCP accepts the length as it stands.
  return b->check_integrity(ctx, msg, msg_length);
}

// Answers one request already read by modbus_receive_frame. It checks the quantities against the
// frame, hands the access to callback with user passed through, and sends the response or an
// exception. It returns the bytes sent, 0 for a request the backend filters out, or -1 with errno
// when nothing was sent.
int modbus_reply(modbus_context* ctx, const uint8_t* req, int req_length, modbus_access_callback callback,
                 const timespec* deadline, int user) {
  if (!ctx || !ctx->Backend || !req || !callback) {
    errno = EINVAL;
    return -1;
  }
  const modbus_backend* b = ctx->Backend;
  const int offset = b->header_length;
  // A frame too short to hold a function code is not a request.
  if (req_length < offset + 1 || req_length > b->max_adu_length) {
    errno = EMBBADDATA;
    return -1;
  }
  // The unit id is the byte just before the function code: req[0] on RTU, req[6] on TCP.
  const int slave = req[offset - 1];
  const int function = req[offset];
  // A frame too short for an address uses 0; every case that uses the address checks the length
  // again before acting.
  const bool hasAddress = req_length >= offset + 3;
  const uint16_t address = hasAddress ? static_cast<uint16_t>(modbusBe16(req + offset + 1)) : 0;
  if (b->filter_request(ctx, slave)) return 0;
  int copyLength = req_length;
  // On RTU, copyLength ends up as the request without its checksum (two bytes less); on TCP it is
  // unchanged. Only the echo of functions 5 and 6 uses it.
  modbus_sft sft{slave, function, b->take_transaction_id(req, &copyLength)};
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH + 4];
  int n = 0;
  // Quantity fields of the reads and writes need the four bytes after the function code.
  auto quantity = [&]() { return req_length >= offset + 5 ? modbusBe16(req + offset + 3) : -1; };
  // Every exception goes out through modbusSendMsg, so its result is the sent length, not an
  // error.
  auto exception = [&](int code) { return modbusException(ctx, &sft, code, rsp); };
  auto illegal = [&](int nb, const char* what, int max) {
    if (modbusLogs(ctx)) TVLOG_INFO("Illegal number of values %d in %s (max %d)", nb, what, max);
    return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  };
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4: {
      bool bits = function <= 2;
      int max = bits ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
      int nb = quantity();
      // A missing quantity (-1), a quantity of 0 and one above the read maximum all get an illegal
      // data value exception.
      if (nb < 1 || nb > max) return illegal(nb, bits ? "read bits" : "read registers", max);
      n = b->build_response_basis(&sft, rsp);
      // Bits are packed eight per byte and rounded up, so 10 coils give 2 bytes; registers take 2
      // bytes each.
      int bytes = bits ? nb / 8 + (nb % 8 ? 1 : 0) : nb * 2;
      rsp[n++] = static_cast<uint8_t>(bytes);
      // The callback writes the values straight after the byte count in rsp. A return of 0 means
      // the access was not served in time (busy); a negative value means a refused access (illegal
      // value).
      int rc = callback(function, nullptr, address, nb, rsp + n, user);
      if (rc == 0) return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
      if (rc < 0) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      n += bytes;
      break;
    }
    case 5:
    case 6: {
      bool bit = function == 5;
      // A write-single request without its two value bytes is dropped without any response.
      if (req_length < offset + 5) {
        errno = EMBBADDATA;
        return -1;
      }
      const uint8_t* value = req + offset + 3;
      // A coil is switched by 0xFF00 or 0x0000 only; anything else is not a coil value.
      if (bit && !((value[0] == 0xFF || value[0] == 0x00) && value[1] == 0x00))
        return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      // value points at the two value bytes inside the request.
      int rc = callback(function, value, address, 1, nullptr, user);
      if (rc == 0) {
        fprintf(stderr, "Parbank request timeout for data address %0X in write_%s\n", address, bit ? "bit" : "register");
        return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
      }
      if (rc < 0) {
        fprintf(stderr, "Illegal data address %0X in write_%s\n", address, bit ? "bit" : "register");
        return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      }
      // The response echoes the request. On RTU, copyLength left out the old CRC, and
      // modbusSendMsg adds a new one.
      memcpy(rsp, req, static_cast<size_t>(copyLength));
      n = copyLength;
      break;
    }
    case 7:
      if (modbusLogs(ctx)) TVLOG_INFO("FIXME Not implemented");
      errno = ENOPROTOOPT;
      return -1;
    case 15:
    case 16: {
      bool bits = function == 15;
      int max = bits ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS;
      int nb = quantity();
      if (nb < 1 || nb > max) return illegal(nb, bits ? "write_bits" : "write_registers", max);
      // The data are taken only as far as the byte count says and the frame holds, and the byte
      // count must fit the quantity.
      int want = bits ? nb / 8 + (nb % 8 ? 1 : 0) : nb * 2;
      // Writing 3 registers needs a byte count of 6 at req[offset+5] and at least offset + 12
      // bytes before the checksum. A count of 5, or a frame cut short, gets an illegal data value
      // exception, and the callback is not called.
      if (req_length < offset + 6 || req[offset + 5] != want ||
          req_length - b->checksum_length < offset + 6 + want)
        return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
      // The callback gets the data bytes that start after the byte count.
      int rc = callback(function, req + offset + 6, address, nb, nullptr, user);
      if (rc == 0) {
        fprintf(stderr, "Parbank request timeout for data address %0X in write_%s\n", address,
                bits ? "bits" : "registers");
        return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
      }
      if (rc < 0) {
        fprintf(stderr, "Illegal data address %0X in write_%s\n", address, bits ? "bits" : "registers");
        return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
      }
      n = b->build_response_basis(&sft, rsp);
      // The response repeats the starting address and the quantity from the request.
      memcpy(rsp + n, req + offset + 1, 4);
      n += 4;
      break;
    }
    case 17: {
      n = b->build_response_basis(&sft, rsp);
      // The byte count position is reserved now and filled in once the rest is known: 2 plus the
      // text length, covering the id byte, the 0xFF byte and the text.
      int countAt = n++;
      rsp[n++] = modbusReportSlaveId;
      rsp[n++] = 0xFF;
      memcpy(rsp + n, modbusReportId, sizeof modbusReportId - 1);
      n += static_cast<int>(sizeof modbusReportId - 1);
      rsp[countAt] = static_cast<uint8_t>(n - countAt - 1);
      // Sent at once, without the deadline check the other answers get.
      return modbusSendMsg(ctx, rsp, n);
    }
    // Every function not handled above gets an illegal function exception.
    default: return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  }
  // The access was done, but the master has stopped waiting for it: say nothing.
  if (modbusLate(deadline)) {
    // The caller sees -1 with ETIMEDOUT instead of a length.
    errno = ETIMEDOUT;
    return -1;
  }
  return modbusSendMsg(ctx, rsp, n);
}
