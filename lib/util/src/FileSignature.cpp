/*
 * Makes and checks a four-byte file trailer: the CRC-32 of the content, continued over a 50-byte
 * constant chosen by index. fileSignatureKey turns the named hex setting, or its built-in default,
 * into key bytes. fileSignature_Compute streams the file through Crc_Crc32 and then through the
 * key. FileSignature_Check compares that result with the trailer read by
 * fileSignature_ReadTrailer, and FileSignature_Append writes it to the end of the file. Every
 * opened file is closed through a unique_ptr deleter on each return path.
 */
#include "FileSignature.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Crc.h"
#include "Secrets.h"

namespace {
// Used when the settings file does not name a key.
constexpr const char* fileSignatureDefaults[FILESIGNATURE_KEYS] = {
    "57a37fa5a854334b1537d6fa24d521224d96187ff689187f79b3fc3472760a836145ed0d34bdfbfb6364887a2e742b5b1a8e",
    "f1cc31978be42e7fe5c1c02c9c54418243d000d8f405085a1d5a60836902b8398e4f97cfba7e7fdbd314d40c5a1a244babca",
    "55bff5dce5ccf7ebc75eb3130cd1f4ff6dbe6dd7a7b10b54306b28942be598c064341e09e39444cacedadb1892d1ae38619b",
    "e0befe00c1775b8fc1ceb2a509b787b87e7bc4ecfae40416f27c8991f76aaae12e3a3a4daada5d793c24e3e409bf340b0c4a",
    "60f9338e74febb1a46065ef570f29b696599005c87ee301a03116f15f066bf3a251102f49903d2df551ec7c60d32143234ce",
    "5f4421c4483384156428acaff4b407c2e3067c1656bb258ac52c858841718c92591bb3ce73de5da3fc81a34db539678664ce",
};

// Lets early returns close the file; Append releases it to check fclose's own result.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Any non-hex character gives -1, which makes the whole key setting rejected.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key's constant; false for an unknown index or a setting that is not 100 hex digits (a
// damaged setting must not quietly fall back to a key that others may know).
bool fileSignatureKey(int keyIndex, uint8_t key[FILESIGNATURE_KEY_SIZE]) {
  if (keyIndex < 0 || keyIndex >= FILESIGNATURE_KEYS) return false;
  std::string name = "filesignature.key" + std::to_string(keyIndex);
  std::string hex = Secrets_Get(name.c_str(), fileSignatureDefaults[keyIndex]);
  // Exactly two digits per key byte, so 100 characters; shorter or longer is refused before any
  // parsing.
  if (hex.size() != 2 * FILESIGNATURE_KEY_SIZE) {
    printf("Invalid setting %s\n", name.c_str());
    return false;
  }
  for (int i = 0; i < FILESIGNATURE_KEY_SIZE; i++) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      printf("Invalid setting %s\n", name.c_str());
      return false;
    }
    // For example "3f" gives hi 3 and lo 15, so the byte is 0x3F (63).
    key[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}
}  // namespace

int fileSignature_ReadTrailer(const char* path, uint8_t trailer[4]) {
  File f(fopen(path, "rb"));
  if (!f) {
    printf("Could not open file: %s\n", path);
    return -1;
  }
  // A file shorter than the trailer cannot seek there: the same as a short read.
  if (fseek(f.get(), -4, SEEK_END) != 0 || fread(trailer, 1, 4, f.get()) != 4) {
    printf("Could not read from file: %s\n", path);
    return -1;
  }
  return 0;
}

int fileSignature_Compute(const char* path, int wholeFile, int keyIndex, uint32_t* result) {
  uint8_t key[FILESIGNATURE_KEY_SIZE];
  if (!result || !fileSignatureKey(keyIndex, key)) return -1;
  File f(fopen(path, "rb"));
  if (!f) {
    printf("Could not open file: %s\n", path);
    return -1;
  }
  if (fseek(f.get(), 0, SEEK_END) != 0) {
    printf("Could not seek to the end of the file: %s\n", path);
    return -1;
  }
  // When checking, the trailer itself is left out: a 10-byte file hashes its first 6 bytes.
  long length = ftell(f.get()) - (wholeFile ? 0 : 4);
  if (fseek(f.get(), 0, SEEK_SET) != 0) {
    printf("Could not seek to the beginning of the file: %s\n", path);
    return -1;
  }
  // A file shorter than four bytes gives a negative length here and is refused.
  if (length < 0) {
    printf("Could not read from file: %s\n", path);
    return -1;
  }
  uint32_t crc = 0;
  uint8_t block[1000];
  while (length > 0) {
    // Reads at most 1000 bytes at a time: 2500 bytes go as 1000, 1000, 500.
    size_t n = length < long(sizeof block) ? size_t(length) : sizeof block;
    if (fread(block, 1, n, f.get()) != n) {
      printf("Could not read from file: %s\n", path);
      return -1;
    }
    crc = Crc_Crc32(crc, block, n);
    length -= long(n);
  }
  *result = Crc_Crc32(crc, key, sizeof key);
  return 0;
}

int FileSignature_Check(const char* path, int keyIndex) {
  uint8_t trailer[4];
  uint32_t crc;
  if (fileSignature_ReadTrailer(path, trailer) != 0 || fileSignature_Compute(path, 0, keyIndex, &crc) != 0)
    return -1;
  // The trailer is stored low byte first: bytes 01 02 03 04 read as 0x04030201.
  uint32_t stored = uint32_t(trailer[0]) | uint32_t(trailer[1]) << 8 | uint32_t(trailer[2]) << 16 |
                    uint32_t(trailer[3]) << 24;
  return stored == crc ? 1 : 0;
}

int FileSignature_Append(const char* path, int keyIndex) {
  uint32_t crc;
  // The whole present file is signed before the trailer is added, so a later Check, which leaves
  // out the last four bytes, hashes exactly these bytes.
  if (fileSignature_Compute(path, 1, keyIndex, &crc) != 0) {
    printf("Could not calculate signature on: %s\n", path);
    return -1;
  }
  File f(fopen(path, "ab"));
  if (!f) {
    printf("Could not open file: %s\n", path);
    return -1;
  }
  const uint8_t trailer[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  if (fwrite(trailer, 1, 4, f.get()) != 4 || fflush(f.get()) != 0) {
    printf("Could not write to file: %s\n", path);
    return -1;
  }
  // A trailer that did not reach the disk must not pass for a written one.
  if (fclose(f.release()) != 0) {
    printf("Could not write to file: %s\n", path);
    return -1;
  }
  return 0;
}
