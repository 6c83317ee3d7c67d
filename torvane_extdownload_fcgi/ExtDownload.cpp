// The fetch rules and the text conversion of the external download. See ExtDownload.h.
#include "ExtDownload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

// Bytes below 0x80 are copied as they are; each other byte becomes two. For 0xE9: 0xE9 > 0xBF
// gives the lead byte 0xC3, and (0xE9 & 0x3F) + 0x80 = 0xA9.
size_t ExtDownload_Latin1ToUtf8(char* out, const unsigned char* in, size_t len) {
  size_t n = 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = in[i];
    if (c < 0x80) {
      out[n++] = static_cast<char>(c);
    } else {
      out[n++] = static_cast<char>(c > 0xBF ? 0xC3 : 0xC2);
      out[n++] = static_cast<char>((c & 0x3F) + 0x80);
    }
  }
  out[n] = '\0';
  return n;
}

void ExtDownload_ResetDetect(ExtDownloadDetect* d) { *d = ExtDownloadDetect{}; }

bool ExtDownload_Detect(ExtDownloadDetect* d, const char* piece, size_t len) {
  // Once the first bytes are complete, the decision is fixed and no more bytes are copied.
  if (d->seen >= EXTDOWNLOAD_START_SIZE) return d->convert;
  d->convert = false;
  // At most the room left in start is copied. With pieces of 12 and 30 bytes, 12 and then 8 are
  // taken, and the whole 30-byte piece follows the decision.
  size_t take = len < EXTDOWNLOAD_START_SIZE - d->seen ? len : EXTDOWNLOAD_START_SIZE - d->seen;
  memcpy(d->start + d->seen, piece, take);
  d->seen += take;
  if (d->seen == EXTDOWNLOAD_START_SIZE) {
    // start has one byte more than EXTDOWNLOAD_START_SIZE, so sscanf reads a terminated string.
    d->start[EXTDOWNLOAD_START_SIZE] = '\0';
    unsigned serial = 0;
    // A text that does not begin with the pattern leaves convert false for the whole stream. A
    // serial of 196608 (0x30000) gives (196608 >> 16) & 0xFF = 3.
    if (sscanf(d->start, "SERIALNR=%u", &serial) == 1) d->convert = ((serial >> 16) & 0xFF) == 3;
  }
  return d->convert;
}

namespace {

bool extDownloadV4IsPublic(uint32_t a) {  // host order
  // Compares only the top bits: 0x7F000001 against 0x7F000000 with 8 bits shifts both to 0x7F.
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0x64400000, 10) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xC0000000, 24) ||
           in(0xE0000000, 4) || in(0xF0000000, 4));
}

bool extDownloadV6IsPublic(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a)) return false;
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local fec0::/10
  // The IPv4 address is in the last four bytes in network order, so ntohl comes before the IPv4
  // check.
  if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
    uint32_t v4;
    memcpy(&v4, b + 12, 4);
    return extDownloadV4IsPublic(ntohl(v4));
  }
  // NAT64 (64:ff9b::/96) reaches IPv4 addresses: the embedded one decides.
  static const uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (memcmp(b, nat64, sizeof nat64) == 0) {
    uint32_t v4;
    memcpy(&v4, b + 12, 4);
    return extDownloadV4IsPublic(ntohl(v4));
  }
  return true;
}

}  // namespace

bool ExtDownload_AddressIsPublic(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // The address is copied, not cast, so the caller's buffer must hold a whole sockaddr_in
    // (sockaddr_in6 below).
    memcpy(&in, address, sizeof in);
    return extDownloadV4IsPublic(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    memcpy(&in6, address, sizeof in6);
    return extDownloadV6IsPublic(in6.sin6_addr);
  }
  // Any other address family is refused.
  return false;
}

bool ExtDownload_HostIsAllowed(const char* host) {
  if (!host || !*host) return false;
  std::string h = host;
  // curl gives an IPv6 host with its brackets, such as "[::1]", which inet_pton would not parse.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // The trailing dots have already been dropped, so "localhost." is caught here too.
  if (strcasecmp(h.c_str(), "localhost") == 0) return false;
  if (h.size() > 10 && strcasecmp(h.c_str() + h.size() - 10, ".localhost") == 0) return false;
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return extDownloadV4IsPublic(ntohl(v4.s_addr));
  in6_addr v6;
  // inet_pton does not accept a zone suffix such as "%eth0", so it is cut off before the IPv6
  // parse.
  if (size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return extDownloadV6IsPublic(v6);
  // Names pass here; the addresses they resolve to are checked as each connection opens.
  return true;
}
