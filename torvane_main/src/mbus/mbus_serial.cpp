// The M-Bus handle on a serial line and the traffic of the commissioning tools: SND_NKE,
// REQ_UD2 (with multi-telegram readout), secondary selection through the network layer
// address, baud-rate switch and primary-address set; then the secondary-address scan.
// The line runs 8E1; a read waits for the reply with the terminal's VTIME (tenths of a second),
// whose value per baud rate covers a meter's answer time (330 bit times plus 50 ms) at that
// rate.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "RootPath.h"
#include "TimeUtil.h"
#include "UART.h"
#include "mbus.h"

namespace {

// Holds the last error text per thread, read through mbus_error_str; each failure overwrites it.
thread_local char mbusSerial_Error[256];

void mbusSerial_SetError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void mbusSerial_SetError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(mbusSerial_Error, sizeof mbusSerial_Error, fmt, ap);
  va_end(ap);
}

// Pairs a baud rate with its termios speed and the VTIME for reads, in tenths of a second.
struct mbusSerial_Rate {
  long baudrate;
  speed_t speed;
  cc_t vtime;
};
constexpr mbusSerial_Rate mbusSerial_Rates[] = {
    {300, B300, 12},   {600, B600, 7},     {1200, B1200, 4},   {2400, B2400, 2},
    {4800, B4800, 2},  {9600, B9600, 1},   {19200, B19200, 1}, {38400, B38400, 1},
};

// Null for any rate not in the table.
const mbusSerial_Rate* mbusSerial_FindRate(long baudrate) {
  for (const auto& r : mbusSerial_Rates)
    if (r.baudrate == baudrate) return &r;
  return nullptr;
}

// The checksum is left unset because mbus_frame_pack computes it; the address is cut to a byte.
int mbusSerial_SendShort(mbus_handle* handle, uint8_t control, int address) {
  mbus_frame f{};
  f.type = MBUS_FRAME_TYPE_SHORT;
  f.start1 = MBUS_FRAME_SHORT_START;
  f.stop = MBUS_FRAME_STOP;
  f.control = control;
  f.address = static_cast<uint8_t>(address);
  return mbus_send_frame(handle, &f);
}

// Hex digit value; the wildcard 'F' is simply the digit F.
int mbusSerial_Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex characters become one byte: "4A" gives 0x4A. Callers check the text with
// mbus_is_secondary_address first, so no nibble is -1.
uint8_t mbusSerial_Byte(const char* two) {
  return static_cast<uint8_t>((mbusSerial_Nibble(two[0]) << 4) | mbusSerial_Nibble(two[1]));
}

// A line without parity (a pseudo-terminal) takes every setting but PARENB, and the C library
// reports that as a refusal. Such a line is fine for M-Bus frames: the checksum guards them.
bool mbusSerial_TookAllButParity(int fd, const struct termios& wanted) {
  // errno from the failed tcsetattr is saved and restored, so the caller's error message still
  // shows it after tcgetattr.
  int err = errno;
  struct termios got {};
  // The line is accepted only if the refusal was EINVAL and the speed, every cflag bit except
  // PARENB, VTIME, VMIN and lflag all took effect.
  bool ok = err == EINVAL && tcgetattr(fd, &got) == 0 && cfgetospeed(&got) == cfgetospeed(&wanted) &&
            (got.c_cflag & ~PARENB) == (wanted.c_cflag & ~PARENB) && got.c_cc[VTIME] == wanted.c_cc[VTIME] &&
            got.c_cc[VMIN] == wanted.c_cc[VMIN] && got.c_lflag == wanted.c_lflag;
  errno = err;
  return ok;
}

}  // namespace

const char* mbus_error_str() { return mbusSerial_Error; }

// The handle starts unconnected (fd -1) with 2400 baud, 3 data retries, 1 search retry and
// first-frame purging on. It owns its copy of the device string, and mbus_context_free releases
// both.
mbus_handle* mbus_context_serial(const char* device) {
  if (!device) {
    mbusSerial_SetError("no device given");
    return nullptr;
  }
  auto* h = static_cast<mbus_handle*>(calloc(1, sizeof(mbus_handle)));
  if (!h) {
    mbusSerial_SetError("out of memory");
    return nullptr;
  }
  h->device = strdup(device);
  if (!h->device) {
    free(h);
    mbusSerial_SetError("out of memory");
    return nullptr;
  }
  h->fd = -1;
  h->baudrate = 2400;
  h->max_data_retry = 3;
  h->max_search_retry = 1;
  h->purge_first_frame = 1;
  return h;
}

int mbus_connect(mbus_handle* handle) {
  if (!handle || !handle->device) {
    mbusSerial_SetError("invalid handle");
    return -1;
  }
  char mapped[PATH_MAX];
  // The device path goes through RootPath_Map first; a result longer than PATH_MAX fails the
  // connect.
  if (RootPath_Map(handle->device, mapped, sizeof mapped) != 0) {
    mbusSerial_SetError("device path too long: %s", handle->device);
    return -1;
  }
  // O_NONBLOCK keeps open from waiting on the modem lines; it is cleared right after.
  int fd = open(mapped, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    mbusSerial_SetError("failed to open %s: %s", handle->device, strerror(errno));
    return -1;
  }
  // Blocking reads from here on; the reply wait is VTIME's.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Decided once: a device that does not know the board driver's requests (a pseudo-terminal)
  // needs no idle condition, since replies are timed by VTIME alone.
  errno = 0;
  // Only ENOTTY or EINVAL from the ioctl marks the device as not the board driver; success or any
  // other error counts as the board driver.
  handle->board_driver = !(ioctl(fd, UART_IOCTL_GET_IDLE_COUNT, 0) < 0 && (errno == ENOTTY || errno == EINVAL));
  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) {
    mbusSerial_SetError("failed to read the settings of %s: %s", handle->device, strerror(errno));
    close(fd);
    return -1;
  }
  // Raw 8E1, no flow control, reads timed by VTIME alone.
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL | PARENB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  // With VMIN 0, a read returns as soon as any byte is there, or 0 after VTIME tenths of silence,
  // which mbus_recv_frame treats as the end of a reply. The 2 matches the table's value for 2400.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 2;
  cfsetispeed(&tio, B2400);
  cfsetospeed(&tio, B2400);
  // A pseudo-terminal reaches mbusSerial_TookAllButParity here; any other failure closes the
  // descriptor.
  if (tcsetattr(fd, TCSANOW, &tio) != 0 && !mbusSerial_TookAllButParity(fd, tio)) {
    mbusSerial_SetError("failed to set up %s: %s", handle->device, strerror(errno));
    close(fd);
    return -1;
  }
  handle->fd = fd;
  handle->baudrate = 2400;
  return 0;
}

// Only the descriptor is closed; the handle can be connected again or freed.
int mbus_disconnect(mbus_handle* handle) {
  if (!handle || handle->fd < 0) return -1;
  close(handle->fd);
  handle->fd = -1;
  return 0;
}

void mbus_context_free(mbus_handle* handle) {
  if (!handle) return;
  if (handle->fd >= 0) close(handle->fd);
  free(handle->device);
  free(handle);
}

// Retry counts must lie from 0 to 9. The purge option stores any nonzero value as 1.
int mbus_context_set_option(mbus_handle* handle, int option, long value) {
  if (!handle) return -1;
  switch (option) {
    case MBUS_OPTION_MAX_DATA_RETRY:
      if (value < 0 || value > 9) return -1;
      handle->max_data_retry = static_cast<int>(value);
      return 0;
    case MBUS_OPTION_MAX_SEARCH_RETRY:
      if (value < 0 || value > 9) return -1;
      handle->max_search_retry = static_cast<int>(value);
      return 0;
    case MBUS_OPTION_PURGE_FIRST_FRAME:
      handle->purge_first_frame = value != 0;
      return 0;
    default: return -1;
  }
}

// Speed and VTIME change together, so the reply wait always fits the current rate, and all other
// line settings are kept. handle->baudrate changes only on success.
int mbus_serial_set_baudrate(mbus_handle* handle, long baudrate) {
  const mbusSerial_Rate* rate = mbusSerial_FindRate(baudrate);
  if (!handle || handle->fd < 0) {
    mbusSerial_SetError("not connected");
    return -1;
  }
  if (!rate) {
    mbusSerial_SetError("unsupported baud rate %ld", baudrate);
    return -1;
  }
  struct termios tio {};
  if (tcgetattr(handle->fd, &tio) != 0) {
    mbusSerial_SetError("tcgetattr: %s", strerror(errno));
    return -1;
  }
  tio.c_cc[VTIME] = rate->vtime;
  tio.c_cc[VMIN] = 0;
  if (cfsetispeed(&tio, rate->speed) != 0 || cfsetospeed(&tio, rate->speed) != 0 ||
      tcsetattr(handle->fd, TCSANOW, &tio) != 0) {
    mbusSerial_SetError("failed to set baud rate %ld: %s", baudrate, strerror(errno));
    return -1;
  }
  handle->baudrate = baudrate;
  return 0;
}

// The frame is packed, with length and checksum recomputed, and written fully across partial
// writes and EINTR. tcdrain then waits until the bytes have left, so the VTIME wait of the next
// read starts after sending.
int mbus_send_frame(mbus_handle* handle, mbus_frame* frame) {
  uint8_t buf[MBUS_FRAME_MAX_LENGTH];
  if (!handle || handle->fd < 0) {
    mbusSerial_SetError("not connected");
    return -1;
  }
  int len = mbus_frame_pack(frame, buf, sizeof buf);
  if (len < 0) {
    mbusSerial_SetError("failed to pack frame");
    return -1;
  }
  for (int done = 0; done < len;) {
    ssize_t n = write(handle->fd, buf + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      mbusSerial_SetError("failed to write frame: %s", strerror(errno));
      return -1;
    }
    done += static_cast<int>(n);
  }
  tcdrain(handle->fd);
  return 0;
}

// Each read asks for exactly what mbus_parse says is missing: 1 byte, then 3 more for a long
// header, then the rest. No read takes bytes of a following frame. The caller's next link survives
// each call.
int mbus_recv_frame(mbus_handle* handle, mbus_frame* frame) {
  if (!handle || handle->fd < 0 || !frame) {
    mbusSerial_SetError("not connected");
    return MBUS_RECV_RESULT_ERROR;
  }
  uint8_t buf[MBUS_FRAME_MAX_LENGTH];
  size_t len = 0;
  size_t need = 1;
  mbus_frame* keepNext = frame->next;
  for (;;) {
    // The read size is clamped to the buffer. Once the buffer is full the read asks for 0 bytes,
    // gets 0, and that ends as an incomplete frame.
    if (len + need > sizeof buf) need = sizeof buf - len;
    ssize_t n = read(handle->fd, buf + len, need);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      mbusSerial_SetError("failed to read: %s", strerror(errno));
      return MBUS_RECV_RESULT_ERROR;
    }
    // 0 bytes means VTIME passed in silence: a timeout if nothing came, an invalid frame if part
    // of one did.
    if (n == 0) {
      if (len == 0) {
        mbusSerial_SetError("no reply");
        return MBUS_RECV_RESULT_TIMEOUT;
      }
      mbusSerial_SetError("incomplete frame");
      return MBUS_RECV_RESULT_INVALID;
    }
    len += static_cast<size_t>(n);
    int r = mbus_parse(frame, buf, len);
    if (r == 0) {
      frame->next = keepNext;
      frame->timestamp = TimeUtil_WallSeconds();
      return MBUS_RECV_RESULT_OK;
    }
    if (r < 0) {
      frame->next = keepNext;
      mbusSerial_SetError("invalid frame");
      return MBUS_RECV_RESULT_INVALID;
    }
    need = static_cast<size_t>(r);
  }
}

// Drains the line until a read times out or fails, reading at most 64 frames. It returns 1 if
// anything, even garbage, arrived. Callers use it to clear leftovers and to detect a second
// answer.
int mbus_purge_frames(mbus_handle* handle) {
  int received = 0;
  mbus_frame reply{};
  // Bounded: a line that never falls silent is not ours to wait out.
  for (int i = 0; i < 64; i++) {
    int r = mbus_recv_frame(handle, &reply);
    if (r != MBUS_RECV_RESULT_OK && r != MBUS_RECV_RESULT_INVALID) break;
    received = 1;
  }
  return received;
}

// SND_NKE to one address. Any reply is purged when asked, and 0 is returned whether or not a meter
// answered.
int mbus_send_ping_frame(mbus_handle* handle, int address, int purge_response) {
  if (mbusSerial_SendShort(handle, MBUS_CONTROL_SND_NKE, address) != 0) return -1;
  if (purge_response) mbus_purge_frames(handle);
  return 0;
}

int mbus_send_request_frame(mbus_handle* handle, int address) {
  if (!mbus_is_primary_address(address)) {
    mbusSerial_SetError("invalid address %d", address);
    return -1;
  }
  return mbusSerial_SendShort(handle, MBUS_CONTROL_REQ_UD2, address);
}

// Characters 0 to 7 of the text are the identification number, 8 to 11 the manufacturer, 12 and 13
// the version, 14 and 15 the medium. "12345678..." gives data 0x78 0x56 0x34 0x12, and a wildcard
// F stays the nibble F.
int mbus_send_select_frame(mbus_handle* handle, const char* secondary_address) {
  if (!mbus_is_secondary_address(secondary_address)) {
    mbusSerial_SetError("invalid secondary address");
    return -1;
  }
  mbus_frame f{};
  f.type = MBUS_FRAME_TYPE_LONG;
  f.control = MBUS_CONTROL_SND_UD;
  f.address = MBUS_ADDRESS_NETWORK_LAYER;
  f.control_information = MBUS_CI_SELECT_SLAVE;
  const char* a = secondary_address;
  // Identification number: eight BCD digits, least significant byte first.
  f.data[0] = mbusSerial_Byte(a + 6);
  f.data[1] = mbusSerial_Byte(a + 4);
  f.data[2] = mbusSerial_Byte(a + 2);
  f.data[3] = mbusSerial_Byte(a + 0);
  // Manufacturer (low byte first), version, medium.
  f.data[4] = mbusSerial_Byte(a + 10);
  f.data[5] = mbusSerial_Byte(a + 8);
  f.data[6] = mbusSerial_Byte(a + 12);
  f.data[7] = mbusSerial_Byte(a + 14);
  f.data_size = 8;
  return mbus_send_frame(handle, &f);
}

// The code is the index in mbusSerial_Rates: 2400 is index 3, so CI is MBUS_CI_BAUDRATE_300 + 3.
int mbus_send_switch_baudrate_frame(mbus_handle* handle, int address, long baudrate) {
  int code = -1;
  for (int i = 0; i < 8; i++)
    if (mbusSerial_Rates[i].baudrate == baudrate) code = i;
  if (code < 0) {
    mbusSerial_SetError("unsupported baud rate %ld", baudrate);
    return -1;
  }
  mbus_frame f{};
  f.type = MBUS_FRAME_TYPE_CONTROL;
  f.control = MBUS_CONTROL_SND_UD;
  f.address = static_cast<uint8_t>(address);
  f.control_information = static_cast<uint8_t>(MBUS_CI_BAUDRATE_300 + code);
  return mbus_send_frame(handle, &f);
}

// The new address may not be the network-layer or a broadcast address. old_address is not checked
// and is cut to a byte.
int mbus_set_primary_address(mbus_handle* handle, int old_address, int new_address) {
  if (!mbus_is_primary_address(new_address) || new_address == MBUS_ADDRESS_NETWORK_LAYER ||
      new_address == MBUS_ADDRESS_BROADCAST_REPLY || new_address == MBUS_ADDRESS_BROADCAST_NOREPLY) {
    mbusSerial_SetError("invalid new primary address %d", new_address);
    return -1;
  }
  mbus_frame f{};
  f.type = MBUS_FRAME_TYPE_LONG;
  f.control = MBUS_CONTROL_SND_UD;
  f.address = static_cast<uint8_t>(old_address);
  f.control_information = MBUS_CI_DATA_SEND;
  f.data[0] = 0x01;  // DIF: 8-bit integer
  f.data[1] = 0x7A;  // VIF: bus address
  f.data[2] = static_cast<uint8_t>(new_address);
  f.data_size = 3;
  return mbus_send_frame(handle, &f);
}

// Fills reply and then a chain of heap frames behind it, one per telegram, until a telegram no
// longer says more records follow or max_frames telegrams have been read. On failure, the frames
// already linked stay in the chain for the caller to free.
int mbus_sendrecv_request(mbus_handle* handle, int address, mbus_frame* reply, int max_frames) {
  if (!handle || !reply || max_frames < 1) {
    mbusSerial_SetError("invalid arguments");
    return -1;
  }
  // The first request sets FCB and every later one toggles it, which tells the meter that the
  // previous telegram arrived and the next one is wanted.
  uint8_t control = MBUS_CONTROL_REQ_UD2 | MBUS_CONTROL_MASK_FCB;
  mbus_frame* next = reply;
  for (int count = 0;;) {
    int retry = 0;
    for (;;) {
      if (mbusSerial_SendShort(handle, control, address) != 0) return -1;
      int r = mbus_recv_frame(handle, next);
      if (r == MBUS_RECV_RESULT_OK) break;
      if (r == MBUS_RECV_RESULT_INVALID) mbus_purge_frames(handle);
      // With max_data_retry 3, one telegram is requested at most 4 times. A write error or any
      // other receive result fails at once.
      if ((r == MBUS_RECV_RESULT_TIMEOUT || r == MBUS_RECV_RESULT_INVALID) && retry++ < handle->max_data_retry)
        continue;
      mbusSerial_SetError(r == MBUS_RECV_RESULT_TIMEOUT ? "no response from meter" : "invalid response from meter");
      return -1;
    }
    if (next->type != MBUS_FRAME_TYPE_LONG) {
      mbusSerial_SetError("unexpected reply to the data request");
      return -1;
    }
    count++;
    // Reading stops at max_frames even when the meter announces more.
    if (!mbus_frame_more_records_follow(next) || count >= max_frames) return 0;
    next->next = mbus_frame_new(MBUS_FRAME_TYPE_ANY);
    if (!next->next) {
      mbusSerial_SetError("out of memory");
      return -1;
    }
    next = next->next;
    control ^= MBUS_CONTROL_MASK_FCB;
  }
}

// The select frame is resent while nothing answers, up to max_search_retry + 1 times. It returns
// SINGLE for a single ACK followed by silence, and COLLISION for a garbled reply or any frame
// after the ACK. NOTHING covers no answer at all and a reply that is not an ACK, and ERROR covers
// bad input or a failed send or read.
int mbus_select_secondary_address(mbus_handle* handle, const char* mask) {
  if (!handle || !mbus_is_secondary_address(mask)) {
    mbusSerial_SetError("invalid secondary address mask");
    return MBUS_PROBE_ERROR;
  }
  mbus_frame reply{};
  for (int attempt = 0; attempt <= handle->max_search_retry; attempt++) {
    if (mbus_send_select_frame(handle, mask) != 0) return MBUS_PROBE_ERROR;
    int r = mbus_recv_frame(handle, &reply);
    if (r == MBUS_RECV_RESULT_TIMEOUT) continue;
    if (r == MBUS_RECV_RESULT_INVALID) {
      mbus_purge_frames(handle);
      return MBUS_PROBE_COLLISION;
    }
    if (r != MBUS_RECV_RESULT_OK) return MBUS_PROBE_ERROR;
    if (reply.type != MBUS_FRAME_TYPE_ACK) {
      mbusSerial_SetError("unexpected reply to the selection");
      return MBUS_PROBE_NOTHING;
    }
    // A second answer behind the first acknowledgement is a second meter.
    return mbus_purge_frames(handle) ? MBUS_PROBE_COLLISION : MBUS_PROBE_SINGLE;
  }
  return MBUS_PROBE_NOTHING;
}

// After a unique selection, the selected meter is read through the network-layer address. The
// address is taken from its reply, so the result is the meter's full address even when the mask
// had wildcards. matching_addr needs room for 17 bytes, and found_event sees the reply frame.
int mbus_probe_secondary_address(mbus_handle* handle, const char* mask, char* matching_addr) {
  if (!handle || !mask || !matching_addr) return MBUS_PROBE_ERROR;
  int r = mbus_select_secondary_address(handle, mask);
  if (r != MBUS_PROBE_SINGLE) return r;
  if (mbus_send_request_frame(handle, MBUS_ADDRESS_NETWORK_LAYER) != 0) return MBUS_PROBE_ERROR;
  mbus_frame reply{};
  int rr = mbus_recv_frame(handle, &reply);
  // A selected meter that then stays silent counts as nothing found.
  if (rr == MBUS_RECV_RESULT_TIMEOUT) return MBUS_PROBE_NOTHING;
  if (rr == MBUS_RECV_RESULT_INVALID) {
    mbus_purge_frames(handle);
    return MBUS_PROBE_COLLISION;
  }
  if (rr != MBUS_RECV_RESULT_OK) return MBUS_PROBE_ERROR;
  const char* address = mbus_frame_get_secondary_address(&reply);
  if (!address) return MBUS_PROBE_NOTHING;
  snprintf(matching_addr, 17, "%s", address);
  if (handle->found_event) handle->found_event(handle, &reply, matching_addr);
  return MBUS_PROBE_SINGLE;
}

// The callbacks are stored on the handle, which must not be null; null clears one.
void mbus_register_scan_progress(mbus_handle* handle, mbus_scan_progress_fn event) { handle->scan_progress = event; }
void mbus_register_found_event(mbus_handle* handle, mbus_found_event_fn event) { handle->found_event = event; }
void mbus_register_abort_check(mbus_handle* handle, mbus_abort_check_fn check) { handle->abort_check = check; }

int mbus_context_set_userdata(mbus_handle* handle, void* userdata) {
  if (!handle) {
    fprintf(stderr, "%s: Invalid M-Bus handle to set userdata.\n", __func__);
    return -1;
  }
  handle->userdata = userdata;
  return 0;
}

// Scans from pos without reporting whether an abort check stopped it.
int mbus_scan_2nd_address_range(mbus_handle* handle, int pos, const char* addr_mask) {
  uint8_t abort = 0;
  return mbus_scan_2nd_address_range_internal(handle, pos, addr_mask, &abort);
}

// A depth-first search over the mask. At pos, a wildcard F is replaced by each digit 0 to 9 in
// turn and probed, while a fixed character just passes to pos + 1. A collision on a digit descends
// to pos + 1 with that digit kept. abort_check runs before each probe, and once it fires *abort is
// set and every level returns 0. Only invalid input or a failed probe at this level return -1.
int mbus_scan_2nd_address_range_internal(mbus_handle* handle, int pos, const char* addr_mask, uint8_t* abort) {
  if (!handle || !addr_mask) {
    fprintf(stderr, "%s: Invalid handle or address mask.\n", __func__);
    return -1;
  }
  if (strlen(addr_mask) != 16) {
    fprintf(stderr, "%s: Illegal address mask [%s]. Not 16 characters long.\n", __func__, addr_mask);
    return -1;
  }
  // A position outside the mask ends this branch without probing.
  if (pos < 0 || pos >= 16) return 0;
  char* mask = strdup(addr_mask);
  if (!mask) {
    fprintf(stderr, "%s: Failed to allocate local copy of the address mask.\n", __func__);
    return -1;
  }
  int first = 0, last = 9;
  if (mask[pos] != 'f' && mask[pos] != 'F') {
    if (pos < 15) {
      mbus_scan_2nd_address_range_internal(handle, pos + 1, mask, abort);
      free(mask);
      return 0;
    }
    // The last position, when fixed, is probed once with its own character.
    first = last = mask[pos] - '0';
  }
  // For mask "FFFFFFFF..." at pos 0, this tries "0FFFFFFF...", then "1FFFFFFF..." and so on.
  for (int digit = first; digit <= last; digit++) {
    mask[pos] = static_cast<char>('0' + digit);
    if (handle->abort_check && handle->abort_check(handle)) {
      *abort = 1;
      free(mask);
      return 0;
    }
    if (handle->scan_progress) handle->scan_progress(handle, mask);
    char matching[17] = "";
    int r = mbus_probe_secondary_address(handle, mask, matching);
    // found_event was already called inside mbus_probe_secondary_address, so the line is printed
    // only when none is registered.
    if (r == MBUS_PROBE_SINGLE) {
      if (!handle->found_event)
        printf("Found a device on secondary address %s [using address mask %s]\n", matching, mask);
    } else if (r == MBUS_PROBE_COLLISION) {
      // More than one meter matches this prefix. For two meters whose numbers start 12 and 15,
      // "1FFF..." collides, and pos 1 then tries "10FF..." through "19FF...", finding each alone.
      mbus_scan_2nd_address_range_internal(handle, pos + 1, mask, abort);
      if (*abort) {
        free(mask);
        return 0;
      }
    } else if (r != MBUS_PROBE_NOTHING) {
      fprintf(stderr, "%s: Failed to probe secondary address [%s].\n", __func__, mask);
      free(mask);
      return -1;
    }
  }
  free(mask);
  return 0;
}
