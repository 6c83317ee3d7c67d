// M-Bus frames: building, packing and reading the four kinds the link layer knows.
//   single character  E5
//   short frame       10 C A CS 16
//   control frame     68 03 03 68 C A CI CS 16
//   long frame        68 L L 68 C A CI data CS 16     (L counts C, A, CI and the data)
// The checksum is the sum of C, A, CI and the data modulo 256.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mbus.h"

// mbus_frame_new allocates the frame with calloc, so data_size, control, address and next all
// start at zero, and it returns null if allocation fails. Only the framing bytes of the four known
// kinds are preset. Any other type, such as the MBUS_FRAME_TYPE_ANY that mbus_sendrecv_request
// appends, stays blank until mbus_parse fills it.
mbus_frame* mbus_frame_new(int type) {
  auto* f = static_cast<mbus_frame*>(calloc(1, sizeof(mbus_frame)));
  if (!f) return nullptr;
  f->type = type;
  switch (type) {
    case MBUS_FRAME_TYPE_ACK: f->start1 = MBUS_FRAME_ACK_START; break;
    case MBUS_FRAME_TYPE_SHORT:
      f->start1 = MBUS_FRAME_SHORT_START;
      f->stop = MBUS_FRAME_STOP;
      break;
    case MBUS_FRAME_TYPE_CONTROL:
      f->start1 = f->start2 = MBUS_FRAME_LONG_START;
      f->length1 = f->length2 = 3;
      f->stop = MBUS_FRAME_STOP;
      break;
    case MBUS_FRAME_TYPE_LONG:
      f->start1 = f->start2 = MBUS_FRAME_LONG_START;
      f->stop = MBUS_FRAME_STOP;
      break;
    default: break;
  }
  return f;
}

// Walks the whole next chain, so every frame in it must have come from malloc or calloc. A frame
// built on the stack can only be the head if the caller frees from its next instead. Null gives 0.
int mbus_frame_free(mbus_frame* frame) {
  // Iterative, so that a long chain cannot exhaust the stack.
  while (frame) {
    mbus_frame* next = frame->next;
    free(frame);
    frame = next;
  }
  return 0;
}

int mbus_frame_type(const mbus_frame* frame) { return frame ? frame->type : -1; }

int mbus_frame_calc_length(mbus_frame* frame) {
  if (!frame) return -1;
  if (frame->type == MBUS_FRAME_TYPE_CONTROL) {
    frame->length1 = frame->length2 = 3;
  } else if (frame->type == MBUS_FRAME_TYPE_LONG) {
    // Oversized data is refused. Otherwise L counts C, A and CI plus the data: 5 data bytes give L
    // = 8. ACK and short frames carry no length and pass unchanged.
    if (frame->data_size > MBUS_FRAME_DATA_LENGTH) return -1;
    frame->length1 = frame->length2 = static_cast<uint8_t>(3 + frame->data_size);
  }
  return 0;
}

int mbus_frame_calc_checksum(mbus_frame* frame) {
  if (!frame) return -1;
  switch (frame->type) {
    case MBUS_FRAME_TYPE_ACK: return 0;
    // A short frame sums only C and A, truncated to a byte: C 0x7B with A 0x90 gives 0x10B, stored
    // as 0x0B.
    case MBUS_FRAME_TYPE_SHORT: frame->checksum = static_cast<uint8_t>(frame->control + frame->address); return 0;
    case MBUS_FRAME_TYPE_CONTROL:
    case MBUS_FRAME_TYPE_LONG: {
      if (frame->data_size > MBUS_FRAME_DATA_LENGTH) return -1;
      // The sum runs in an unsigned int and the cast keeps its low byte, which is the modulo 256.
      // A control frame adds data_size bytes here too, so callers leave it at zero.
      unsigned sum = frame->control + frame->address + frame->control_information;
      for (size_t i = 0; i < frame->data_size; i++) sum += frame->data[i];
      frame->checksum = static_cast<uint8_t>(sum);
      return 0;
    }
    default: return -1;
  }
}

int mbus_frame_pack(mbus_frame* frame, uint8_t* data, size_t size) {
  if (!frame || !data) return -1;
  // Length and checksum are recomputed on every pack, so callers only set C, A, CI and the data.
  if (mbus_frame_calc_length(frame) != 0 || mbus_frame_calc_checksum(frame) != 0) return -1;
  size_t n = 0;
  // put counts past the end without writing there, so an undersized buffer is detected once, at
  // the end, instead of being overrun.
  auto put = [&](uint8_t b) {
    if (n < size) data[n] = b;
    n++;
  };
  switch (frame->type) {
    case MBUS_FRAME_TYPE_ACK: put(MBUS_FRAME_ACK_START); break;
    case MBUS_FRAME_TYPE_SHORT:
      put(MBUS_FRAME_SHORT_START);
      put(frame->control);
      put(frame->address);
      put(frame->checksum);
      put(MBUS_FRAME_STOP);
      break;
    case MBUS_FRAME_TYPE_CONTROL:
    case MBUS_FRAME_TYPE_LONG: {
      // A control frame is always packed without data bytes, whatever data_size holds.
      size_t dataSize = frame->type == MBUS_FRAME_TYPE_CONTROL ? 0 : frame->data_size;
      put(MBUS_FRAME_LONG_START);
      put(frame->length1);
      put(frame->length2);
      put(MBUS_FRAME_LONG_START);
      put(frame->control);
      put(frame->address);
      put(frame->control_information);
      for (size_t i = 0; i < dataSize; i++) put(frame->data[i]);
      put(frame->checksum);
      put(MBUS_FRAME_STOP);
      break;
    }
    default: return -1;
  }
  // Returns the bytes written, for example 5 for a short frame, or -1 when they did not fit.
  return n <= size ? static_cast<int>(n) : -1;
}

// Predicts the frame's size on the wire from its first bytes. A long frame needs its L byte and
// takes L + 6 bytes, so L = 3 gives 9. An unknown start byte, or a long frame with only one byte,
// gives 0.
size_t mbus_frame_wire_length(const uint8_t* data, size_t size) {
  if (!data || size == 0) return 0;
  switch (data[0]) {
    case MBUS_FRAME_ACK_START: return 1;
    case MBUS_FRAME_SHORT_START: return 5;
    case MBUS_FRAME_LONG_START: return size >= 2 ? static_cast<size_t>(data[1]) + 6 : 0;
    default: return 0;
  }
}

// Returns 0 when a complete, valid frame was copied into frame, and -1 when the bytes are already
// malformed. A positive result is the number of bytes still missing, which mbus_recv_frame uses as
// the size of its next read. frame is written only on success, and its next is never touched.
int mbus_parse(mbus_frame* frame, const uint8_t* data, size_t size) {
  if (!frame || !data) return -1;
  // With nothing received yet, one byte is enough to learn the kind.
  if (size == 0) return 1;
  switch (data[0]) {
    case MBUS_FRAME_ACK_START:
      frame->type = MBUS_FRAME_TYPE_ACK;
      frame->start1 = data[0];
      frame->data_size = 0;
      return 0;
    case MBUS_FRAME_SHORT_START: {
      // Three bytes of a short frame give 2 more wanted.
      if (size < 5) return static_cast<int>(5 - size);
      if (data[4] != MBUS_FRAME_STOP) return -1;
      if (static_cast<uint8_t>(data[1] + data[2]) != data[3]) return -1;
      frame->type = MBUS_FRAME_TYPE_SHORT;
      frame->start1 = data[0];
      frame->control = data[1];
      frame->address = data[2];
      frame->checksum = data[3];
      frame->stop = data[4];
      frame->data_size = 0;
      return 0;
    }
    case MBUS_FRAME_LONG_START: {
      if (size < 4) {
        // Refuse what is already wrong before waiting for more.
        if (size >= 3 && data[1] != data[2]) return -1;
        if (size >= 2 && data[1] < 3) return -1;
        return static_cast<int>(4 - size);
      }
      if (data[1] != data[2] || data[3] != MBUS_FRAME_LONG_START || data[1] < 3) return -1;
      // Four header bytes, L bytes, checksum and stop: L = 10 means 16 bytes, and if 9 are in, 7
      // are asked for.
      size_t total = static_cast<size_t>(data[1]) + 6;
      if (size < total) return static_cast<int>(total - size);
      if (data[total - 1] != MBUS_FRAME_STOP) return -1;
      unsigned sum = 0;
      // The sum runs from index 4 (C) up to, but not including, the checksum byte, so it covers C,
      // A, CI and the data.
      for (size_t i = 4; i < total - 2; i++) sum += data[i];
      if (static_cast<uint8_t>(sum) != data[total - 2]) return -1;
      // L = 3 leaves no data bytes, which is how a control frame is told apart from a long one.
      frame->type = data[1] == 3 ? MBUS_FRAME_TYPE_CONTROL : MBUS_FRAME_TYPE_LONG;
      frame->start1 = data[0];
      frame->length1 = data[1];
      frame->length2 = data[2];
      frame->start2 = data[3];
      frame->control = data[4];
      frame->address = data[5];
      frame->control_information = data[6];
      frame->data_size = static_cast<size_t>(data[1]) - 3;
      memcpy(frame->data, data + 7, frame->data_size);
      frame->checksum = data[total - 2];
      frame->stop = data[total - 1];
      return 0;
    }
    default: return -1;
  }
}

namespace {

// Bytes of the data field that a DIF announces; -1 for the special functions and for variable
// length, which the caller handles.
int mbusFrame_DataLength(uint8_t dif) {
  static constexpr int lengths[16] = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, -1, 6, -1};
  return lengths[dif & 0x0F];
}

}  // namespace

// Returns 1 only when a record with DIF 0x1F is reached, which mbus_sendrecv_request takes as a
// sign that another telegram should be requested. Any other CI, DIF 0x0F, a truncated record or
// the end of the data gives 0.
int mbus_frame_more_records_follow(const mbus_frame* frame) {
  if (!frame || frame->type != MBUS_FRAME_TYPE_LONG) return 0;
  size_t pos;
  switch (frame->control_information) {
    case 0x72: pos = 12; break;  // long fixed header
    case 0x7A: pos = 4; break;   // short fixed header
    case 0x78: pos = 0; break;   // no header
    default: return 0;
  }
  const uint8_t* d = frame->data;
  size_t n = frame->data_size;
  // Each pass consumes one record: the DIF and its extensions, the VIF, plain text if present, the
  // VIF extensions, and then the value.
  while (pos < n) {
    uint8_t dif = d[pos++];
    if (dif == 0x2F) continue;  // filler
    if (dif == 0x0F) return 0;  // manufacturer data to the end, nothing follows
    if (dif == 0x1F) return 1;  // manufacturer data, more records follow
    uint8_t ext = dif;
    while ((ext & 0x80) && pos < n) ext = d[pos++];  // DIFE
    if (pos >= n) return 0;
    uint8_t vif = d[pos++];
    if ((vif & 0x7F) == 0x7C) {  // plain-text unit: its length, then the text
      if (pos >= n) return 0;
      // Skips the length byte and then that many characters.
      pos += 1 + d[pos];
    }
    ext = vif;
    while ((ext & 0x80) && pos < n) ext = d[pos++];  // VIFE
    int len = mbusFrame_DataLength(dif);
    if (len < 0) {
      // Only variable length, low nibble 0x0D, is resolved through the following LVAR byte. Any
      // other special function ends the walk with 0.
      if ((dif & 0x0F) != 0x0D || pos >= n) return 0;
      uint8_t lvar = d[pos++];
      if (lvar <= 0xBF) len = lvar;
      else if (lvar <= 0xEF) len = lvar & 0x0F;
      else return 0;
    }
    // pos may jump past n, and then the loop ends with 0.
    pos += static_cast<size_t>(len);
  }
  return 0;
}

// Formats the 16 characters in the order that mbus_send_select_frame reads. The identification
// bytes come reversed, the manufacturer is little-endian as four hex digits, then version and
// medium. The text lives in a thread_local buffer, overwritten by the next call on the same
// thread.
const char* mbus_frame_get_secondary_address(const mbus_frame* frame) {
  static thread_local char text[17];
  if (!frame || frame->type != MBUS_FRAME_TYPE_LONG || frame->control_information != 0x72 || frame->data_size < 8)
    return nullptr;
  const uint8_t* d = frame->data;
  unsigned manufacturer = d[4] | (d[5] << 8);
  snprintf(text, sizeof text, "%02X%02X%02X%02X%04X%02X%02X", d[3], d[2], d[1], d[0], manufacturer, d[6], d[7]);
  return text;
}

// Range check only (0 to 255); mbus_set_primary_address rejects the reserved values itself.
int mbus_is_primary_address(int value) { return value >= 0x00 && value <= 0xFF; }

// Exactly 16 hex digits in either case, so the wildcard 'F' counts as a digit.
int mbus_is_secondary_address(const char* value) {
  if (!value || strlen(value) != 16) return 0;
  for (int i = 0; i < 16; i++)
    if (!isxdigit(static_cast<unsigned char>(value[i]))) return 0;
  return 1;
}
