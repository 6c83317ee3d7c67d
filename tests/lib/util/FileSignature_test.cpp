/*
 * Checks that FileSignature_Append adds a 4-byte trailer, stored low byte first: the CRC-32 of the
 * content followed by the selected key's bytes. FileSignature_Check recomputes it, giving 1 on a
 * match, 0 on a mismatch, and -1 when the file, key index or key setting cannot be used. Keys come
 * from Secrets, which the fixture reloads before and after each test so that a settings file
 * written by one test does not reach the next. Each test signs and checks one file in the test
 * root through the file helper.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Crc.h"
#include "FileSignature.h"
#include "Secrets.h"
#include "TestRoot.h"

namespace {
const std::string key0Hex =
    "57a37fa5a854334b1537d6fa24d521224d96187ff689187f79b3fc3472760a836145ed0d34bdfbfb6364887a2e742b5b1a8e";

// Two hex digits per output byte; the input is taken to have an even length.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Four bytes, lowest first: 0x11223344 becomes 44 33 22 11.
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

class FileSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override { Secrets_Reload(); }
  void TearDown() override { Secrets_Reload(); }
  std::string file(const std::string& content) {
    root.write("/f.bin", content);
    return root.path("/f.bin");
  }
  TestRoot root;
};
}  // namespace

TEST_F(FileSignatureTest, TrailerIsTheCrcOfContentAndKeyLowByteFirst) {
  for (std::string content : {std::string("hello, world"), std::string(2500, 'x'), std::string()}) {
    std::string p = file(content);
    ASSERT_EQ(FileSignature_Append(p.c_str(), 0), 0);
    std::string signedFile = root.read("/f.bin");
    std::string withKey = content + fromHex(key0Hex);
    EXPECT_EQ(signedFile, content + le32(Crc_Crc32(0, withKey.data(), withKey.size()))) << content.size();
    // Every index below FILESIGNATURE_KEYS is usable, so the other keys report a mismatch with 0,
    // not -1.
    for (int k = 0; k < FILESIGNATURE_KEYS; k++) EXPECT_EQ(FileSignature_Check(p.c_str(), k), k == 0 ? 1 : 0) << k;
  }
}

TEST_F(FileSignatureTest, AnyChangedByteIsRefused) {
  std::string p = file("backup archive bytes");
  ASSERT_EQ(FileSignature_Append(p.c_str(), 2), 0);
  const std::string good = root.read("/f.bin");
  // Flips one bit in the first, middle and last content bytes, and in the first and last trailer
  // bytes.
  for (size_t i : {size_t(0), good.size() / 2, good.size() - 5, good.size() - 4, good.size() - 1}) {
    std::string bad = good;
    bad[i] ^= 0x01;
    // Rewrites the same path p with the damaged bytes.
    file(bad);
    EXPECT_EQ(FileSignature_Check(p.c_str(), 2), 0) << i;
  }
}

TEST_F(FileSignatureTest, ShortMissingAndTwiceSignedFiles) {
  // Files of 0 to 3 bytes cannot hold a trailer.
  for (size_t n = 0; n < 4; n++) EXPECT_EQ(FileSignature_Check(file(std::string(n, 'a')).c_str(), 0), -1) << n;
  EXPECT_EQ(FileSignature_Check(root.path("/missing").c_str(), 0), -1);
  EXPECT_NE(FileSignature_Append(root.path("/nodir/missing").c_str(), 0), 0);
  // The second trailer covers the content and the first one.
  std::string p = file("template");
  ASSERT_EQ(FileSignature_Append(p.c_str(), 5), 0);
  ASSERT_EQ(FileSignature_Append(p.c_str(), 5), 0);
  // 8 content bytes plus two 4-byte trailers.
  EXPECT_EQ(root.read("/f.bin").size(), 16u);
  EXPECT_EQ(FileSignature_Check(p.c_str(), 5), 1);
  // Index 6 is refused with -1, as is a negative index.
  EXPECT_EQ(FileSignature_Check(p.c_str(), 6), -1);
  EXPECT_EQ(FileSignature_Check(p.c_str(), -1), -1);
}

TEST_F(FileSignatureTest, KeysComeFromTheSettingsFile) {
  std::string p = file("module packet");
  ASSERT_EQ(FileSignature_Append(p.c_str(), 3), 0);  // built-in key
  // 100 hex digits give a 50-byte key, the same length as key0Hex, which replaces the built-in key
  // for index 3.
  root.write("/usr/local/etc/torvane/secrets.conf", "filesignature.key3 = " + std::string(100, '7') + "\n");
  Secrets_Reload();
  // The trailer made with the built-in key does not match the key from the settings.
  EXPECT_EQ(FileSignature_Check(p.c_str(), 3), 0);
  // Rewrites the plain content so that the new trailer is not added after the old one.
  file("module packet");
  ASSERT_EQ(FileSignature_Append(p.c_str(), 3), 0);
  EXPECT_EQ(FileSignature_Check(p.c_str(), 3), 1);
  // A damaged setting refuses rather than falling back to the built-in key.
  for (std::string bad : {std::string(99, '7'), std::string(100, 'g')}) {
    // 99 digits cannot form whole bytes, and 'g' is not a hex digit; both make Check return -1 and
    // Append fail.
    root.write("/usr/local/etc/torvane/secrets.conf", "filesignature.key3 = " + bad + "\n");
    Secrets_Reload();
    EXPECT_EQ(FileSignature_Check(p.c_str(), 3), -1);
    EXPECT_NE(FileSignature_Append(p.c_str(), 3), 0);
  }
}
