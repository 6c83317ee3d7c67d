// Byte layout of the bus frames: an 8-byte header (serial number, type id, segment, data length;
// little-endian), the data and a CRC-16/MODBUS over everything before it, low byte first.
#include <cstdio>

#include "Crc.h"
#include "Log.h"
#include "Zebcom.h"

void ZEBCOM_Frame_PutCrc(uint8_t* frame, int n) {
  uint16_t crc = Crc_Modbus16(frame, n);
  frame[n] = static_cast<uint8_t>(crc & 0xFF);
  frame[n + 1] = static_cast<uint8_t>(crc >> 8);
}

int ZEBCOM_Frame_CrcOk(const uint8_t* frame, int n) {
  uint16_t crc = Crc_Modbus16(frame, n);
  return frame[n] == (crc & 0xFF) && frame[n + 1] == (crc >> 8);
}

uint32_t ZEBCOM_Frame_GetSerial(const uint8_t* f) {
  return uint32_t{f[0]} | uint32_t{f[1]} << 8 | uint32_t{f[2]} << 16 | uint32_t{f[3]} << 24;
}

uint16_t ZEBCOM_Frame_GetTypeId(const uint8_t* f) { return static_cast<uint16_t>(f[4] | f[5] << 8); }

void ZEBCOM_Frame_PutHeader(uint8_t* f, uint32_t serial, uint16_t typeId, int segment, int length) {
  f[0] = static_cast<uint8_t>(serial);
  f[1] = static_cast<uint8_t>(serial >> 8);
  f[2] = static_cast<uint8_t>(serial >> 16);
  f[3] = static_cast<uint8_t>(serial >> 24);
  f[4] = static_cast<uint8_t>(typeId);
  f[5] = static_cast<uint8_t>(typeId >> 8);
  f[6] = static_cast<uint8_t>(segment);
  f[7] = static_cast<uint8_t>(length);
}

int ZEBCOM_Frame_GetCsn(const uint8_t* f, int* found) {
  *found = 0;
  uint16_t type = ZEBCOM_Frame_GetTypeId(f);
  if (type == 9111) {
    *found = 1;
    return f[11];
  }
  if ((type >= 4450 && type <= 4500) || (type >= 64000 && type <= 64255)) {
    *found = 1;
    return f[8];
  }
  return 0;
}

int ZEBCOM_Frame_IsWhole(const uint8_t* f, int received) {
  if (!f || received < ZEBCOM_FRAME_OVERHEAD) return 0;
  int n = f[7];
  // A block that is not exactly one frame (two frames run together, a cut frame) is refused:
  // its stated length would otherwise make the CRC test read past what came.
  if (received != n + ZEBCOM_FRAME_OVERHEAD) return 0;
  return ZEBCOM_Frame_CrcOk(f, ZEBCOM_HEADER_SIZE + n);
}

int ZEBCOM_Master_BufferDecToHex(const uint8_t* bytes, int n, char* out, int capacity) {
  if (!bytes || n < 1) {
    TVLOG_ERROR("Bad buffer error in ZEBCOM_Master_BufferDecToHex 1x\n");
    return 0;
  }
  if (!out || capacity < 1) {
    TVLOG_ERROR("Bad buffer error in ZEBCOM_Master_BufferDecToHex 2x\n");
    return 0;
  }
  if (capacity + 1 < 3 * n) {
    TVLOG_ERROR("Small out-buffer error in ZEBCOM_Master_BufferDecToHex[%d, %d]\n", capacity + 1, 3 * n);
    return 0;
  }
  static const char digits[] = "0123456789abcdef";
  int w = 0;
  for (int i = 0; i < n; i++) {
    if (i) out[w++] = ' ';
    out[w++] = digits[bytes[i] >> 4];
    out[w++] = digits[bytes[i] & 15];
  }
  out[w] = 0;
  return w;
}
