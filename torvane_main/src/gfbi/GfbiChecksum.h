// Frame checksums of the device-definition language: the CHECKSUM statement, placing a checksum
// into a question and checking an answer byte by byte.
#pragma once

#include <cstdint>

struct Tokenizer;

struct GFBI_CrcModel {
  int32_t Width;  // 8 or 16
  uint32_t Poly, Init;
  uint8_t RefIn, RefOut;
  uint32_t XorOut;
  uint32_t Register;
};

enum { GFBI_CK_NONE, GFBI_CK_ZSUM8, GFBI_CK_ZSUM16, GFBI_CK_SUM8, GFBI_CK_SUM16, GFBI_CK_XOR8, GFBI_CK_CRC, GFBI_CK_MODBUS };

struct GFBI_Checksum {
  int32_t Kind;
  int32_t Skip;
  int32_t PostBytes;
  uint8_t Swapped;
  uint32_t Value;        // running sum, XOR or MODBUS register
  GFBI_CrcModel* Crc;    // kind GFBI_CK_CRC only, owned
};

void CRCScript_RegisterKeywords();
GFBI_Checksum* CRCScript_Parse(Tokenizer* tok);
// A deep copy (CRC parameters included) for one computation; null without memory.
GFBI_Checksum* Checksum_Copy(const GFBI_Checksum* c);
int Checksum_Destroy(GFBI_Checksum* c);
int Checksum_GetLength(const GFBI_Checksum* c);
void Checksum_Place(GFBI_Checksum* c, uint8_t* frame, int length);
void Checksum_Reset(GFBI_Checksum* c);
void Checksum_AddByte(GFBI_Checksum* c, uint8_t byte, int position, int length);
int Checksum_Verify(GFBI_Checksum* c, const uint8_t* frame, int length);

void CrcModel_Init(GFBI_CrcModel* m);
void CrcModel_AddByte(GFBI_CrcModel* m, uint8_t byte);
uint32_t CrcModel_Final(const GFBI_CrcModel* m);
