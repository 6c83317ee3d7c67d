/*
 * Pins the CRC routines to fixed values for the nine ASCII digits, and shows two ways of splitting
 * the work that must give the same answer. A CRC-32 or CRC-16 result passed back as the first
 * argument continues over more bytes, and byte-by-byte Modbus updates match the one-call form. The
 * Base64 tests go through a helper that frees the encoder's heap string, and check padding and
 * line breaks every 64 characters. They decode with OpenSSL for a round trip and capture the
 * encoder's refusal messages through a log sink installed with Log_SetDeps.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Base64Util.h"
#include "Crc.h"
#include "Log.h"

namespace {
const char digits[] = "123456789";

// Turns a null result into "<null>", so a refused encode fails the comparison instead of building
// a string from a null pointer; the result is released with free.
std::string encoded(const std::string& in, uint8_t lineBreaks) {
  std::unique_ptr<char, decltype(&free)> p(Base64Util_Encode(in.data(), in.size(), lineBreaks), free);
  return p ? std::string(p.get()) : "<null>";
}

std::vector<std::string> logLines;
void logSink(unsigned, const char* line) { logLines.emplace_back(line); }
}  // namespace

TEST(Checksum, CheckValuesAndEmptyInput) {
  EXPECT_EQ(Crc_Modbus16(digits, 9), 0x4B37);
  EXPECT_EQ(Crc_Crc32(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(Crc_Crc16(0, digits, 9), 0xB4C8);
  // With no bytes the routines return their start value unchanged: 0xFFFF for Modbus, and the
  // given seed 0 for the other two.
  EXPECT_EQ(Crc_Modbus16(digits, 0), 0xFFFF);
  EXPECT_EQ(Crc_Crc32(0, digits, 0), 0u);
  EXPECT_EQ(Crc_Crc16(0, digits, 0), 0);
  // A read request of a Modbus frame; the frame carries C5 CD after it.
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  // The trailing bytes are the result low byte first: 0xCDC5 gives C5, then CD.
  EXPECT_EQ(Crc_Modbus16(frame, sizeof frame), 0xCDC5);
}

TEST(Checksum, PiecewiseAndBytewiseAgree) {
  // The digits are split as 4 + 5, with the second call seeded by the first result; this must
  // equal the nine-byte value above.
  EXPECT_EQ(Crc_Crc32(Crc_Crc32(0, digits, 4), digits + 4, 5), 0xCBF43926u);
  EXPECT_EQ(Crc_Crc16(Crc_Crc16(0, digits, 4), digits + 4, 5), 0xB4C8);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + (i >> 3));
  for (const std::vector<uint8_t>& d : {std::vector<uint8_t>(digits, digits + 9), data}) {
    // 0xFFFF is the Modbus start value seen with empty input, so folding in every byte in turn
    // must match the one-call result, both for the digits and for 1000 patterned bytes.
    uint32_t crc = 0xFFFF;
    for (uint8_t b : d) crc = Crc_Modbus16Byte(b, crc);
    EXPECT_EQ(crc, Crc_Modbus16(d.data(), static_cast<int32_t>(d.size())));
  }
}

TEST(Base64, KnownTextsAndLineBreaks) {
  const std::pair<std::string, std::string> vectors[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [in, out] : vectors) {
    EXPECT_EQ(encoded(in, 0), out);
    EXPECT_EQ(encoded(in, 1), out + "\n");
    EXPECT_EQ(encoded(in, 2), out);  // only exactly 1 asks for line breaks
  }
  // 48 input bytes make exactly 64 characters, followed by a newline. The 49th byte starts a
  // second line, "eA==" plus its own newline, so the last line is terminated too.
  std::string b48 = encoded(std::string(48, 'x'), 1), b49 = encoded(std::string(49, 'x'), 1);
  EXPECT_EQ(b48.size(), 65u);
  EXPECT_EQ(b48.find('\n'), 64u);
  EXPECT_EQ(b49.substr(0, 65), b48);
  EXPECT_EQ(b49.substr(65), "eA==\n");
  EXPECT_EQ(encoded(std::string(200, 'x'), 0).find('\n'), std::string::npos);
}

TEST(Base64, RoundTrip) {
  std::string data;
  // Lengths 0, 37, 74 … 296 step through all three remainders modulo 3, which covers no padding,
  // one pad character and two.
  for (int len = 0; len < 300; len += 37) {
    data.resize(len);
    for (int i = 0; i < len; i++) data[i] = static_cast<char>(i * 31 + len);
    std::string text = encoded(data, 0);
    // The decoder writes at most 3 bytes for every 4 characters, so text.size() + 3 is more than
    // enough room.
    std::vector<unsigned char> back(text.size() + 3);
    int n = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    ASSERT_GE(n, 0) << len;
    n -= static_cast<int>(std::count(text.begin(), text.end(), '='));  // the decoder keeps pad bytes
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), n), data) << len;
  }
}

TEST(Base64, EmptyAndRefusedInput) {
  EXPECT_EQ(encoded("", 0), "");
  char* empty = Base64Util_Encode(nullptr, 0, 1);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  free(empty);

  Log_Init("test");
  // Refusals show only as log lines, so a sink that appends to logLines is installed. It is
  // removed again before the checks because logDeps lives only in this test.
  const LogDeps logDeps{logSink};
  Log_SetDeps(&logDeps);
  logLines.clear();
  EXPECT_EQ(Base64Util_Encode(nullptr, 5, 0), nullptr);
  EXPECT_EQ(Base64Util_Encode(digits, size_t{1} << 31, 0), nullptr);  // never read
  Log_SetDeps(nullptr);
  ASSERT_EQ(logLines.size(), 2u);
  EXPECT_NE(logLines[0].find("Base64Util_Encode():"), std::string::npos);
  EXPECT_NE(logLines[0].find("input buffer is NULL but size is 5"), std::string::npos);
  EXPECT_NE(logLines[1].find("input buffer too large"), std::string::npos);
}
