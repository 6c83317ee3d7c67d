// Arbitrary write-request texts through the scan for password values: every value it reports
// lies inside the text between two quotes, after a "Pass" key, within the bounds asked for and
// without control characters, and no more of them than asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "PasswordScan.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}

struct Seen {
  const char* text;
  size_t length;
  int count;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int most = data[0] % 10;
  // A copy of exactly the text's size, so that the sanitizer sees any read past its end.
  std::vector<char> text(data + 1, data + size);
  Seen seen{text.data(), text.size(), 0};
  int n = PasswordScan_Find(
      text.data(), text.size(), most, 4, 32,
      [](const char* value, size_t length, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->count++;
        check(value > s->text && value + length < s->text + s->length);
        check(value[-1] == '"' && value[length] == '"');
        check(length >= 4 && length <= 32);
        for (size_t i = 0; i < length; i++) check(static_cast<unsigned char>(value[i]) >= 0x20);
        const char* k = value - 1;
        while (k > s->text && (k[-1] == ' ' || k[-1] == '\t' || k[-1] == '\n' || k[-1] == '\r' || k[-1] == '=' ||
                               k[-1] == '"'))
          k--;
        check(k - s->text >= 4 && memcmp(k - 4, "Pass", 4) == 0);
      },
      &seen);
  check(n == seen.count && n <= most);
  return 0;
}
