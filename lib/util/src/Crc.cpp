/*
 * Computes four CRCs from 256-entry tables that crcTable builds at compile time from a reflected
 * polynomial. CRC-16/MODBUS uses two byte tables split from the CRC-16 table. CRC-32 and CRC-16
 * invert the value on entry and exit, so results can be chained.
 */
#include "Crc.h"

#include <array>

namespace {
// Reflected byte tables: entry i is the CRC of byte i with no initial value.
template <typename T>
constexpr std::array<T, 256> crcTable(T poly) {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    T c = static_cast<T>(i);
    // Eight shift steps per byte, XORing in the polynomial whenever the bit shifted out is 1.
    for (int k = 0; k < 8; k++) c = static_cast<T>((c & 1) ? (c >> 1) ^ poly : c >> 1);
    t[i] = c;
  }
  return t;
}

constexpr auto crc32Table = crcTable<uint32_t>(0xEDB88320u);
constexpr auto crc16Table = crcTable<uint16_t>(0xA001u);  // 0x8005 reflected

// The Modbus serial-line form splits the CRC-16 table into two byte tables.
constexpr std::array<uint8_t, 256> crcModbusTable(bool high) {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; i++)
    t[i] = static_cast<uint8_t>(high ? crc16Table[i] & 0xFF : crc16Table[i] >> 8);
  return t;
}
constexpr auto crcModbusHigh = crcModbusTable(true);
constexpr auto crcModbusLow = crcModbusTable(false);
// These asserts pin a few entries at compile time, so a change to the generator fails the build.
static_assert(crcModbusHigh[1] == 0xC1 && crcModbusHigh[2] == 0x81 && crcModbusHigh[3] == 0x40);
static_assert(crcModbusLow[1] == 0xC0 && crcModbusLow[2] == 0xC1 && crcModbusLow[3] == 0x01);
static_assert(crc32Table[1] == 0x77073096u);
}  // namespace

uint16_t Crc_Modbus16(const void* data, int32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Both bytes start at 0xFF. With length 0 or less the loop does not run and 0xFFFF is returned.
  uint8_t a = 0xFF, b = 0xFF;
  for (int32_t i = 0; i < length; i++) {
    uint8_t index = b ^ p[i];
    b = a ^ crcModbusHigh[index];
    a = crcModbusLow[index];
  }
  // a becomes the high byte of the result and b the low byte.
  return static_cast<uint16_t>(a << 8 | b);
}

uint32_t Crc_Modbus16Byte(uint8_t byte, uint32_t crc) {
  crc ^= byte;
  // Works bit by bit with the same reflected polynomial, so no table is needed. Started from
  // 0xFFFF, only the low 16 bits are ever set.
  for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  return crc;
}

uint32_t Crc_Crc32(uint32_t previous, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Inverting previous on entry undoes the final inversion of an earlier call. So
  // Crc_Crc32(Crc_Crc32(0, "1234", 4), "56789", 5) equals Crc_Crc32(0, "123456789", 9).
  uint32_t c = ~previous;
  for (size_t i = 0; i < length; i++) c = crc32Table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint16_t Crc_Crc16(uint16_t previous, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint16_t c = static_cast<uint16_t>(~previous);
  for (size_t i = 0; i < length; i++) c = static_cast<uint16_t>(crc16Table[(c ^ p[i]) & 0xFF] ^ (c >> 8));
  return static_cast<uint16_t>(~c);
}
