/*
 * Encodes a password into a printable, salted text, decodes it back, and compares secrets without
 * stopping at the first difference. Encoding draws two 16-bit salt values and mixes them with
 * three installation constants into a two-byte key. Each byte is then XORed with a
 * position-dependent value and written as two hex digits, and a check byte carries the byte sum.
 * Decoding reads the salts back from the text, rebuilds the same key and reverses each step,
 * accepting the result only when the sum matches. Work buffers are wiped before returning.
 */
#include "Password.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RandomSeed.h"
#include "Secrets.h"

namespace {
// Written into every encoding and required by decoding, so a text carrying another version never
// decodes.
constexpr int passwordVersion = 2;

// The installation's scramble constants; texts encoded under one set decode only under it.
uint16_t passwordConstant(const char* key, const char* defaultValue) {
  std::string v = Secrets_Get(key, defaultValue);
  char* end = nullptr;
  unsigned long n = strtoul(v.c_str(), &end, 0);
  // Base 0 accepts hex with 0x, octal with a leading 0, or decimal; an empty value, trailing
  // characters or anything above 16 bits fall back to the default text.
  if (v.empty() || *end != '\0' || n > 0xFFFF) n = strtoul(defaultValue, nullptr, 0);
  return static_cast<uint16_t>(n);
}

struct PasswordKey {
  uint8_t low, high;
};

PasswordKey passwordKey(uint16_t r1, uint16_t r2) {
  uint16_t a = passwordConstant("stored_password_a", "0x6B29");
  uint16_t b = passwordConstant("stored_password_b", "0x3D4E");
  uint16_t c = passwordConstant("stored_password_c", "0x91A7");
  // All arithmetic wraps at 16 bits, so the same r1 and r2 give the same key under the same
  // constants; low and high bytes are used separately.
  uint16_t k = static_cast<uint16_t>(static_cast<uint16_t>((r1 ^ a) - b) ^ static_cast<uint16_t>(r2 - c));
  return {static_cast<uint8_t>(k & 0xFF), static_cast<uint8_t>(k >> 8)};
}

// Clears a work buffer in a way the compiler may not drop.
void passwordWipe(void* p, size_t n) { explicit_bzero(p, n); }
}  // namespace

int Password_EncryptPassword(char* target, const char* source, int maxLength, int textMode) {
  if (!target || !source) {
    printf("%s: Source or target is NULL!\n", __func__);
    return 0;
  }
  if (maxLength < 1 || maxLength > PASSWORD_MAX_LENGTH) {
    printf("%s: Max source length (%d) is out of range [%d..%d]!\n", __func__, maxLength, 1, PASSWORD_MAX_LENGTH);
    return 0;
  }
  RandomSeed_Reseed();
  uint16_t r1 = static_cast<uint16_t>(RandomSeed_Next());
  uint16_t r2 = static_cast<uint16_t>(RandomSeed_Next());
  PasswordKey key = passwordKey(r1, r2);
  // In text mode n is the text length, so the loop encodes the text, its NUL at position n and
  // random filler after it; otherwise every position comes from source.
  size_t n = textMode ? strlen(source) : static_cast<size_t>(maxLength);
  char hex[2 * PASSWORD_MAX_LENGTH + 1];
  uint8_t sum = 0;
  for (int p = 0; p < maxLength; p++) {
    uint8_t c = static_cast<size_t>(p) <= n ? static_cast<uint8_t>(source[p]) : static_cast<uint8_t>(RandomSeed_Next());
    sum = static_cast<uint8_t>(sum + c);
    // Example: with key.low 0x81 and key.high 0x43, byte 0x41 at p 0 gives ((0x41^0x81)^0x43)-0x81
    // = 0x02, written "02".
    uint8_t e = static_cast<uint8_t>((c ^ static_cast<uint8_t>((p + 1) * key.low) ^ key.high) - key.low);
    snprintf(hex + 2 * p, 3, "%02X", e);
  }
  // Decoding this at position 0 yields sum again, which is how the checksum is checked.
  uint8_t check = static_cast<uint8_t>((key.high ^ sum) - key.low);
  // The text is 13 + 2*maxLength characters, e.g. 133 for maxLength 60, so target must hold 134
  // bytes.
  snprintf(target, static_cast<size_t>(Password_EncodedLength(maxLength)) + 1, "$%02X%04X%04X%02X%s", passwordVersion,
           r1, r2, check, hex);
  passwordWipe(hex, sizeof hex);
  return 1;
}

int Password_DecryptPassword(char* target, const char* source, int maxLength, int textMode) {
  if (!target || !source) {
    printf("%s: Source or target is NULL!\n", __func__);
    return 0;
  }
  if (source[0] != '$') return 0;
  if (maxLength < 1 || maxLength > PASSWORD_MAX_LENGTH) {
    printf("%s: Max target length (%d) is out of range [%d..%d]!\n", __func__, maxLength, 1, PASSWORD_MAX_LENGTH);
    return 0;
  }
  // The hex part (at most 122 characters and its terminator) and the decoded bytes.
  struct {
    char hex[2 * (PASSWORD_MAX_LENGTH + 1) + 1];
    uint8_t bytes[PASSWORD_MAX_LENGTH + 1];
  } work{};
  unsigned short version = 0, r1 = 0, r2 = 0;
  char further = 0;
  int result = 0;
  // A count other than 4, from a missing field or from text after the 122 hex digits, is logged as
  // a failure.
  int got = sscanf(source, "$%2hX%4hX%4hX%122s%c", &version, &r1, &r2, work.hex, &further);
  size_t len = strlen(work.hex);
  if (got != 4) {
    printf("%s.%d: sscanf() failed, returned %d! buf[0]=%c buf[1]=%c, c = 0x%02X.\n", __func__, __LINE__, got,
           work.hex[0], work.hex[1], static_cast<unsigned char>(further));
  } else if (len > 2 * static_cast<size_t>(maxLength + 1)) {
    printf("%s.%d: Length of crypted password is to long! buf[0]=%c buf[1]=%c.\n", __func__, __LINE__, work.hex[0],
           work.hex[1]);
  } else if (len > 9 && len % 2 == 0 && version == passwordVersion) {
    PasswordKey key = passwordKey(r1, r2);
    uint8_t sum = 0;
    bool pairsOk = true;
    // Reads maxLength + 1 pairs: the check byte at q 0, then one byte per position, with q
    // standing for the encoder's p + 1.
    for (int q = 0; q <= maxLength; q++) {
      unsigned short x = 0;
      int n = sscanf(work.hex + 2 * q, "%2hX", &x);
      if (n != 1) {
        printf("%s.%d: sscanf() failed, returned %d!\n", __func__, __LINE__, n);
        pairsOk = false;
        break;
      }
      work.bytes[q] = static_cast<uint8_t>((static_cast<uint8_t>(x + key.low) ^ key.high) ^ static_cast<uint8_t>(q * key.low));
      sum = static_cast<uint8_t>(sum + work.bytes[q]);
    }
    // Only a hex part of exactly 2*(maxLength+1) digits, e.g. 122 for 60, is accepted.
    if (pairsOk && len != 2 * static_cast<size_t>(maxLength + 1)) {
      printf("%s: buf is not null-terminated!\n", __func__);
    } else if (pairsOk) {
      // The loop also added the check byte; subtracting it leaves the sum of the data bytes.
      sum = static_cast<uint8_t>(sum - work.bytes[0]);
      // In text mode the decoded bytes must also contain a NUL, so target holds a terminated text.
      bool valid = work.bytes[0] == sum && (!textMode || memchr(work.bytes + 1, 0, static_cast<size_t>(maxLength)));
      if (valid) {
        memcpy(target, work.bytes + 1, static_cast<size_t>(maxLength));
        result = 1;
      } else {
        printf("%s: Checksum error!\n", __func__);
      }
    }
  }
  // Runs on every path, success or failure.
  passwordWipe(&work, sizeof work);
  return result;
}

int Password_SecretEquals(const char* stored, const char* given) {
  if (!stored || !given) return 0;
  const size_t n = strlen(stored);
  // Reads the given text no further than its NUL, which then takes the place of the missing
  // characters; the lengths themselves are not secret.
  const size_t m = strnlen(given, n + 1);
  // The volatile, OR-accumulated difference keeps the loop running over all n positions.
  volatile unsigned char diff = m != n ? 1 : 0;
  for (size_t i = 0; i < n; i++)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(stored[i]) ^
                                              static_cast<unsigned char>(given[i < m ? i : m])));
  return diff == 0 ? 1 : 0;
}
