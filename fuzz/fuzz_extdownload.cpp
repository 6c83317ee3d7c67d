// Feeds arbitrary fetched texts, cut into pieces, to the external download's detection and
// conversion, and arbitrary hosts to its address rules. The first byte of the input gives the
// length of the first piece; the rest of the text follows in pieces of that length. A converted
// text has one more byte for each byte from 0x80, and nothing is ever converted before the first 20
// bytes are complete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ExtDownload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] % 32 + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;
  ExtDownloadDetect d;
  ExtDownload_ResetDetect(&d);
  std::vector<char> out(2 * step + 10);
  for (size_t at = 0; at < len; at += step) {
    const size_t n = len - at < step ? len - at : step;
    const bool convert = ExtDownload_Detect(&d, text + at, n);
    if (convert && at + n < EXTDOWNLOAD_START_SIZE) abort();
    if (!convert) continue;
    size_t high = 0;
    for (size_t i = 0; i < n; i++) high += static_cast<unsigned char>(text[at + i]) >= 0x80;
    if (ExtDownload_Latin1ToUtf8(out.data(), reinterpret_cast<const unsigned char*>(text + at), n) != n + high)
      abort();
  }
  const std::string host(text, len);
  (void)ExtDownload_HostIsAllowed(host.c_str());
  return 0;
}
