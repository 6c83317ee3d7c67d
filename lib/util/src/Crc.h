// The four cyclic redundancy checks of the system, each a published algorithm:
//   Crc_Modbus16 / Crc_Modbus16Byte  CRC-16/MODBUS    (check 0x4B37)
//   Crc_Crc32                        CRC-32/ISO-HDLC  (zlib's crc32, check 0xCBF43926)
//   Crc_Crc16                        CRC-16/USB when started from 0 (check 0xB4C8)
// The check is the CRC of the nine ASCII digits "123456789". All are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

// The value as a number; a frame sends its low byte first.
uint16_t Crc_Modbus16(const void* data, int32_t length);
// One step; start with 0xFFFF and feed every byte to get Crc_Modbus16.
uint32_t Crc_Modbus16Byte(uint8_t byte, uint32_t crc);
// Passing a result back as previous continues the CRC over the joined data; start with 0.
uint32_t Crc_Crc32(uint32_t previous, const void* data, size_t length);
uint16_t Crc_Crc16(uint16_t previous, const void* data, size_t length);
