// The checksum object of a definition is shared by every device and thread; whoever places or
// checks works on a copy (Checksum_Copy), so the shared one never holds a running value.
#include "GfbiChecksum.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "Crc.h"
#include "ParserPrint.h"
#include "Tokenizer.h"

namespace {

// Consumes the token only when it is exactly the word. Any other token is handed back, so optional
// words can be probed in turn.
bool checksum_PeekWord(Tokenizer* tok, const char* word) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (t && kind != TOKEN_END && strcmp(t, word) == 0) {
    Tokenizer_Accept(tok);
    return true;
  }
  Tokenizer_Reject(tok);
  return false;
}

// Accepts one to four hex digits in either case, so values reach at most 0xFFFF. For example
// "8005" gives 0x8005. Any other token is reported and the value stays unchanged.
bool checksum_Hex(Tokenizer* tok, uint32_t* value) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  size_t n = t ? strlen(t) : 0;
  bool ok = t && kind != TOKEN_END && n >= 1 && n <= 4;
  uint32_t v = 0;
  for (size_t i = 0; ok && i < n; i++) {
    char c = t[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) ok = false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (!ok) {
    ParserPrint_Error(tok, t, "Expected a hex number!");
    return false;
  }
  *value = v;
  return true;
}

bool checksum_Number(Tokenizer* tok, int32_t* value) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  // At most nine characters and no decimal point, so atoi cannot overflow int32; the largest value
  // is 999999999.
  if (!t || kind != TOKEN_NUMBER || strchr(t, '.') || strlen(t) > 9) {
    ParserPrint_Error(tok, t, "Expected a number!");
    return false;
  }
  *value = atoi(t);
  return true;
}

// Frees the CRC model too, and returns null so parse errors can end in one return.
GFBI_Checksum* checksum_Fail(GFBI_Checksum* c) {
  Checksum_Destroy(c);
  return nullptr;
}

// Reverses the lowest width bits. For example, width 8 turns 0x01 into 0x80 and 0x03 into 0xC0.
uint32_t checksum_Reflect(uint32_t v, int width) {
  uint32_t r = 0;
  for (int i = 0; i < width; i++)
    if (v & (1u << i)) r |= 1u << (width - 1 - i);
  return r;
}

// Two-byte values are stored high byte first unless swapped.
void checksum_Store16(const GFBI_Checksum* c, uint8_t* at, uint32_t v) {
  uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
  at[0] = c->Swapped ? lo : hi;
  at[1] = c->Swapped ? hi : lo;
}
uint32_t checksum_Load16(const GFBI_Checksum* c, const uint8_t* at) {
  return c->Swapped ? static_cast<uint32_t>(at[0] | at[1] << 8) : static_cast<uint32_t>(at[0] << 8 | at[1]);
}

// Positions at or beyond this limit are not fed into the running value.
int checksum_Limit(const GFBI_Checksum* c, int e) {
  // XOR8 and ZSUM8 feed the checksum byte itself, so the running value ends at 0 on a match. The
  // other kinds stop before the checksum, and Checksum_Verify compares against the stored bytes.
  // Example: length 10, PostBytes 1, SUM16 gives e 9 and limit 7, because bytes 7 and 8 hold the
  // checksum.
  switch (c->Kind) {
    case GFBI_CK_XOR8:
    case GFBI_CK_ZSUM8: return e;
    case GFBI_CK_SUM8: return e - 1;
    case GFBI_CK_SUM16:
    case GFBI_CK_ZSUM16:
    case GFBI_CK_MODBUS: return e - 2;
    case GFBI_CK_CRC: return e - (c->Crc ? c->Crc->Width / 8 : 0);
    // GFBI_CK_NONE gives a limit of 0, so no byte is ever fed.
    default: return 0;
  }
}

}  // namespace

void CRCScript_RegisterKeywords() {
  for (const char* w : {"CHECKSUM", "XOR8", "SUM8", "ZSUM8", "ZSUM16", "SUM16", "MODBUS", "CRC16", "CRC8", "SKIP",
                        "SWAPPED", "POLY", "INIT", "REFIN", "REFOUT"})
    Script_AddReservedWord(w, 1);
}

// Reads "CHECKSUM kind [SWAPPED] [SKIP n] [POLY h] [INIT h] [REFIN] [REFOUT] [XOR h] ;" and then
// an optional "POSTBYTES n ;". The options are probed in this fixed order, each once, so an option
// written out of order is left for the semicolon check to report. Every error frees the partial
// object and returns null.
GFBI_Checksum* CRCScript_Parse(Tokenizer* tok) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "CHECKSUM") != 0) {
    ParserPrint_Error(tok, t, "Expected \"CHECKSUM\"");
    return nullptr;
  }
  auto* c = static_cast<GFBI_Checksum*>(calloc(1, sizeof(GFBI_Checksum)));
  if (!c) {
    ParserPrint_Error(tok, t, "Out of memory error!");
    return nullptr;
  }
  // The kind token is consumed in every case. When no word matches, Kind stays GFBI_CK_NONE from
  // calloc, and the checks below then refuse SWAPPED, SKIP, the CRC words and POSTBYTES.
  t = Tokenizer_GetToken(tok, &kind);
  static const struct {
    const char* Word;
    int Kind, Width;
  } kinds[] = {{"XOR8", GFBI_CK_XOR8, 0},     {"SUM8", GFBI_CK_SUM8, 0},     {"ZSUM8", GFBI_CK_ZSUM8, 0},
               {"SUM16", GFBI_CK_SUM16, 0},   {"ZSUM16", GFBI_CK_ZSUM16, 0}, {"MODBUS", GFBI_CK_MODBUS, 0},
               {"CRC8", GFBI_CK_CRC, 8},      {"CRC16", GFBI_CK_CRC, 16}};
  for (const auto& k : kinds) {
    if (!t || kind == TOKEN_END || strcmp(t, k.Word) != 0) continue;
    c->Kind = k.Kind;
    if (k.Width) {
      // Only CRC8 and CRC16 get a model. Poly, Init and XorOut stay 0 until they are given, and
      // RefIn and RefOut stay off.
      c->Crc = static_cast<GFBI_CrcModel*>(calloc(1, sizeof(GFBI_CrcModel)));
      if (!c->Crc) {
        ParserPrint_Error(tok, t, "Out of memory error!");
        return checksum_Fail(c);
      }
      c->Crc->Width = k.Width;
    }
    break;
  }
  bool isCrc = c->Kind == GFBI_CK_CRC;
  if (checksum_PeekWord(tok, "SWAPPED")) {
    // Byte order matters only for two-byte checksums, so one-byte kinds and CRC8 refuse SWAPPED.
    if (c->Kind == GFBI_CK_NONE || c->Kind == GFBI_CK_SUM8 || c->Kind == GFBI_CK_ZSUM8 ||
        (isCrc && c->Crc->Width == 8)) {
      ParserPrint_Error(tok, "SWAPPED", "Option invalid for this type!");
      return checksum_Fail(c);
    }
    c->Swapped = 1;
  }
  if (checksum_PeekWord(tok, "SKIP")) {
    if (c->Kind == GFBI_CK_NONE) {
      ParserPrint_Error(tok, "SKIP", "Option invalid for this type!");
      return checksum_Fail(c);
    }
    if (!checksum_Number(tok, &c->Skip)) return checksum_Fail(c);
  }
  static const char* const crcWords[] = {"POLY", "INIT", "REFIN", "REFOUT", "XOR"};
  // Each CRC word is tried once in array order. REFIN and REFOUT take no value; the others read a
  // hex number.
  for (int i = 0; i < 5; i++) {
    if (!checksum_PeekWord(tok, crcWords[i])) continue;
    if (!isCrc) {
      ParserPrint_Error(tok, crcWords[i], "Option invalid for this type!");
      return checksum_Fail(c);
    }
    bool ok = true;
    switch (i) {
      case 0: ok = checksum_Hex(tok, &c->Crc->Poly); break;
      case 1: ok = checksum_Hex(tok, &c->Crc->Init); break;
      case 2: c->Crc->RefIn = 1; break;
      case 3: c->Crc->RefOut = 1; break;
      default: ok = checksum_Hex(tok, &c->Crc->XorOut); break;
    }
    if (!ok) return checksum_Fail(c);
  }
  t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, ";") != 0) {
    ParserPrint_Error(tok, t, "Expected a semicolon!");
    return checksum_Fail(c);
  }
  // POSTBYTES is a separate statement after the semicolon. It counts the frame bytes that follow
  // the checksum.
  if (checksum_PeekWord(tok, "POSTBYTES")) {
    if (c->Kind == GFBI_CK_NONE) {
      ParserPrint_Error(tok, "POSTBYTES", "Option invalid for this type!");
      return checksum_Fail(c);
    }
    if (!checksum_Number(tok, &c->PostBytes)) return checksum_Fail(c);
    t = Tokenizer_GetToken(tok, &kind);
    if (!t || strcmp(t, ";") != 0) {
      ParserPrint_Error(tok, t, "Expected a semicolon!");
      return checksum_Fail(c);
    }
  }
  return c;
}

// The nested CRC model gets its own allocation, so the copy's register runs apart from the
// source's. If either allocation fails, nothing stays allocated.
GFBI_Checksum* Checksum_Copy(const GFBI_Checksum* c) {
  if (!c) return nullptr;
  auto* copy = static_cast<GFBI_Checksum*>(malloc(sizeof(GFBI_Checksum)));
  if (!copy) return nullptr;
  *copy = *c;
  copy->Crc = nullptr;
  if (c->Crc) {
    copy->Crc = static_cast<GFBI_CrcModel*>(malloc(sizeof(GFBI_CrcModel)));
    if (!copy->Crc) {
      free(copy);
      return nullptr;
    }
    *copy->Crc = *c->Crc;
  }
  return copy;
}

// 1 when an object was freed, 0 for null; the result is used in the definition's product of
// destroy results.
int Checksum_Destroy(GFBI_Checksum* c) {
  if (!c) return 0;
  free(c->Crc);
  free(c);
  return 1;
}

// The checksum's size in bytes: 1 for the 8-bit kinds, 2 for the 16-bit kinds and MODBUS, Width/8
// for CRC, and 0 for none.
int Checksum_GetLength(const GFBI_Checksum* c) {
  if (!c) return 0;
  switch (c->Kind) {
    case GFBI_CK_ZSUM8:
    case GFBI_CK_SUM8:
    case GFBI_CK_XOR8: return 1;
    case GFBI_CK_ZSUM16:
    case GFBI_CK_SUM16:
    case GFBI_CK_MODBUS: return 2;
    case GFBI_CK_CRC: return c->Crc ? c->Crc->Width / 8 : 0;
    default: return 0;
  }
}

void CrcModel_Init(GFBI_CrcModel* m) { m->Register = m->Init; }

// Works MSB first. The byte, reflected first when RefIn is set, is XORed into the top eight bits
// of the register. There are then eight shifts, and each one XORs Poly when the top bit was set.
// The mask cuts the register back to Width bits. For Width 8 the byte goes in unshifted.
void CrcModel_AddByte(GFBI_CrcModel* m, uint8_t byte) {
  uint32_t in = m->RefIn ? checksum_Reflect(byte, 8) : byte;
  uint32_t top = 1u << (m->Width - 1);
  uint32_t mask = m->Width >= 32 ? 0xFFFFFFFFu : (1u << m->Width) - 1;
  m->Register ^= in << (m->Width - 8);
  for (int i = 0; i < 8; i++) m->Register = (m->Register & top) ? (m->Register << 1) ^ m->Poly : m->Register << 1;
  m->Register &= mask;
}

// Reflects the whole register when RefOut is set, then applies XorOut and masks to Width bits. The
// register itself is left as it is.
uint32_t CrcModel_Final(const GFBI_CrcModel* m) {
  uint32_t mask = (1u << m->Width) - 1;
  uint32_t r = m->RefOut ? checksum_Reflect(m->Register, m->Width) : m->Register;
  return (r ^ m->XorOut) & mask;
}

// Writes the checksum into the frame in place. e is one past the checksum, and PostBytes bytes
// follow it. Example: length 8, PostBytes 1, SUM16, Skip 1 gives e 7 and end 5. Bytes 1 to 4 are
// summed, the sum goes into bytes 5 and 6, and byte 7 is left untouched. A range that does not fit
// returns without writing.
void Checksum_Place(GFBI_Checksum* c, uint8_t* frame, int length) {
  int len = Checksum_GetLength(c);
  if (!frame || len == 0) return;
  int e = length - c->PostBytes;
  // The checked range must lie before the checksum and inside the frame.
  if (c->Skip >= e || e - len < c->Skip || e > length || e < len) return;
  int end = e - len;  // first byte of the checksum
  uint32_t v = 0;
  switch (c->Kind) {
    case GFBI_CK_XOR8:
      for (int i = c->Skip; i < end; i++) v ^= frame[i];
      frame[e - 1] = static_cast<uint8_t>(v);
      break;
    case GFBI_CK_SUM8:
    case GFBI_CK_ZSUM8:
      for (int i = c->Skip; i < end; i++) v += frame[i];
      // ZSUM8 stores the two's complement, so the checked bytes plus the checksum sum to 0 modulo
      // 256.
      frame[e - 1] = static_cast<uint8_t>(c->Kind == GFBI_CK_ZSUM8 ? 0u - v : v);
      break;
    case GFBI_CK_SUM16:
    case GFBI_CK_ZSUM16:
      for (int i = c->Skip; i < end; i++) v += frame[i];
      checksum_Store16(c, frame + e - 2, (c->Kind == GFBI_CK_ZSUM16 ? 0u - v : v) & 0xFFFF);
      break;
    case GFBI_CK_MODBUS:
      checksum_Store16(c, frame + e - 2, Crc_Modbus16(frame + c->Skip, end - c->Skip));
      break;
    case GFBI_CK_CRC:
      // The register is reset first, so whatever state it held from earlier use has no effect on
      // the result.
      CrcModel_Init(c->Crc);
      for (int i = c->Skip; i < end; i++) CrcModel_AddByte(c->Crc, frame[i]);
      v = CrcModel_Final(c->Crc);
      if (c->Crc->Width == 8)
        frame[e - 1] = static_cast<uint8_t>(v);
      else
        checksum_Store16(c, frame + e - 2, v);
      break;
    default: break;
  }
}

// Call before feeding the first byte of each frame. The MODBUS register starts at 0xFFFF and the
// other running values at 0.
void Checksum_Reset(GFBI_Checksum* c) {
  if (!c) return;
  c->Value = c->Kind == GFBI_CK_MODBUS ? 0xFFFF : 0;
  if (c->Crc) CrcModel_Init(c->Crc);
}

// Feed every byte of the frame with its position and the full frame length. The length must be
// known before the first byte, because it sets the upper limit. Positions before Skip or at or
// past the limit are ignored.
void Checksum_AddByte(GFBI_Checksum* c, uint8_t byte, int position, int length) {
  if (!c || position < c->Skip || position >= checksum_Limit(c, length - c->PostBytes)) return;
  switch (c->Kind) {
    case GFBI_CK_XOR8: c->Value ^= byte; break;
    case GFBI_CK_ZSUM8:
    case GFBI_CK_SUM8: c->Value = (c->Value + byte) & 0xFF; break;
    case GFBI_CK_SUM16:
    case GFBI_CK_ZSUM16: c->Value = (c->Value + byte) & 0xFFFF; break;
    case GFBI_CK_MODBUS: c->Value = Crc_Modbus16Byte(byte, static_cast<uint16_t>(c->Value)); break;
    case GFBI_CK_CRC: CrcModel_AddByte(c->Crc, byte); break;
    default: break;
  }
}

// 0 on a match and nonzero on a mismatch. -1 means a null object or an unknown kind, and
// GFBI_CK_NONE always matches. The result is meaningful only after Checksum_Reset and
// Checksum_AddByte have run over the same frame with the same length.
int Checksum_Verify(GFBI_Checksum* c, const uint8_t* frame, int length) {
  if (!c) return -1;
  if (c->Kind == GFBI_CK_NONE) return 0;
  int len = Checksum_GetLength(c);
  int e = length - c->PostBytes;
  // A frame that cannot hold its checksum is wrong, never right by default.
  if (!frame || e < len || e > length) return 1;
  switch (c->Kind) {
    case GFBI_CK_XOR8:
    case GFBI_CK_ZSUM8: return static_cast<int>(c->Value & 0xFF);
    case GFBI_CK_SUM8: return static_cast<int>((c->Value - frame[e - 1]) & 0xFF);
    case GFBI_CK_SUM16: return static_cast<int>((c->Value - checksum_Load16(c, frame + e - 2)) & 0xFFFF);
    // The frame holds the negated sum, so the running sum plus the stored value is 0 modulo 65536
    // on a match.
    case GFBI_CK_ZSUM16: return static_cast<int>((c->Value + checksum_Load16(c, frame + e - 2)) & 0xFFFF);
    case GFBI_CK_MODBUS: return static_cast<int>((c->Value - checksum_Load16(c, frame + e - 2)) & 0xFFFF);
    case GFBI_CK_CRC: {
      uint32_t v = CrcModel_Final(c->Crc);
      uint32_t stored = c->Crc->Width == 8 ? frame[e - 1] : checksum_Load16(c, frame + e - 2);
      return static_cast<int>((v - stored) & (c->Crc->Width == 8 ? 0xFF : 0xFFFF));
    }
    default: return -1;
  }
}
