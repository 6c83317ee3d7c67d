// The external download's conversion of Latin-1 share texts, the detection on the text's first 20
// bytes however the text arrives in pieces, and the addresses a fetch may reach.
#include "ExtDownload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

// The text as the program writes it when it arrives in the given pieces.
std::string Pass(const std::string& text, const std::vector<size_t>& pieces) {
  ExtDownloadDetect d;
  ExtDownload_ResetDetect(&d);
  std::string out;
  size_t at = 0;
  for (size_t n : pieces) {
    std::string piece = text.substr(at, n);
    at += piece.size();
    if (ExtDownload_Detect(&d, piece.data(), piece.size())) {
      std::string buffer(2 * piece.size() + 10, '\0');
      size_t len = ExtDownload_Latin1ToUtf8(buffer.data(), reinterpret_cast<const unsigned char*>(piece.data()),
                                            piece.size());
      out += buffer.substr(0, len);
    } else {
      out += piece;
    }
  }
  return out;
}

TEST(ExtDownload, Latin1BecomesUtf8) {
  const unsigned char in[] = {'a', 0x7F, 0x80, 0xA9, 0xBF, 0xC0, 0xE5, 0xFF};
  char out[2 * sizeof in + 1];
  ASSERT_EQ(ExtDownload_Latin1ToUtf8(out, in, sizeof in), 14u);
  EXPECT_EQ(std::string(out), "a\x7F\xC2\x80\xC2\xA9\xC2\xBF\xC3\x80\xC3\xA5\xC3\xBF");
}

TEST(ExtDownload, TheFirstTwentyBytesDecide) {
  // 196608 = 0x030000: third byte 3. 131072 = 0x020000: another writer.
  const std::string latin = std::string("SERIALNR=196608\nT=\xE5\xE4\xF6\n");
  const std::string other = std::string("SERIALNR=131072\nT=\xE5\xE4\xF6\n");
  const std::string converted = "SERIALNR=196608\nT=\xC3\xA5\xC3\xA4\xC3\xB6\n";
  EXPECT_EQ(Pass(latin, {latin.size()}), converted);
  EXPECT_EQ(Pass(other, {other.size()}), other);
  EXPECT_EQ(Pass("T=\xE5 SERIALNR=196608 and more", {30}), "T=\xE5 SERIALNR=196608 and more");
  // Pieces before the twentieth byte pass unchanged; the one that completes it is converted.
  EXPECT_EQ(Pass(latin, {5, 14, latin.size()}), latin.substr(0, 19) + "\xC3\xA4\xC3\xB6\n");
  EXPECT_EQ(Pass(latin, {5, 10, latin.size()}), latin.substr(0, 15) + converted.substr(15));
  // A short text never completes the start and stays as it is.
  EXPECT_EQ(Pass("SERIALNR=196608\xE5", {16}), "SERIALNR=196608\xE5");
}

TEST(ExtDownload, LocalAddressesAreRefused) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"example.com", true},   {"93.184.216.34", true}, {"[2606:2800:220:1::1]", true},
      {"localhost", false},    {"LocalHost.", false},   {"a.localhost", false},
      {"127.0.0.1", false},    {"127.9.9.9", false},    {"0.0.0.0", false},
      {"10.1.2.3", false},     {"172.16.0.1", false},   {"172.31.255.255", false},
      {"172.32.0.1", true},    {"192.168.1.1", false},  {"169.254.169.254", false},
      {"100.64.0.1", false},   {"224.0.0.1", false},    {"255.255.255.255", false},
      {"[::1]", false},        {"[::]", false},         {"[fe80::1%25eth0]", false},
      {"[fd00::1]", false},    {"[::ffff:127.0.0.1]", false}, {"[::ffff:8.8.8.8]", true},
      {"[64:ff9b::a00:1]", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtDownload_HostIsAllowed(c.host), c.allowed) << c.host;

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.0.10", &v4.sin_addr);
  EXPECT_FALSE(ExtDownload_AddressIsPublic(reinterpret_cast<sockaddr*>(&v4)));
  inet_pton(AF_INET, "8.8.4.4", &v4.sin_addr);
  EXPECT_TRUE(ExtDownload_AddressIsPublic(reinterpret_cast<sockaddr*>(&v4)));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &v6.sin6_addr);
  EXPECT_FALSE(ExtDownload_AddressIsPublic(reinterpret_cast<sockaddr*>(&v6)));
  sockaddr unix_{};
  unix_.sa_family = AF_UNIX;
  EXPECT_FALSE(ExtDownload_AddressIsPublic(&unix_));
}

}  // namespace
