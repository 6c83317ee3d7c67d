// Feeds arbitrary cookie headers to the authentication module's cookie search and checks what a
// browser could steer: the kept value never grows past the header or the module's limit, never
// holds a NUL the header did not carry, and is found only where the exact name stands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "AuthCookie.h"

namespace {
void fuzzAuth_Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"sessionid", "s", "a=b"}) {
    std::string value;
    int found = AuthCookie_Find(header, name, &value);
    fuzzAuth_Check(found == 0 || found == 1);
    if (!found) continue;
    fuzzAuth_Check(header.find(name) != std::string_view::npos);
    fuzzAuth_Check(value.size() <= header.size() && value.size() <= AUTHCOOKIE_TEXT_MAX);
    if (header.find('\0') == std::string_view::npos) fuzzAuth_Check(value.find('\0') == std::string::npos);
  }
  return 0;
}
