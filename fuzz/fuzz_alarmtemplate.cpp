// Feeds arbitrary text to the alarm groups' mail-template conversion, as a SubjectFormat or
// BodyFormat value of a request reaches it, at the limit the groups use and at small limits,
// and turns every stored form back into text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AlarmTemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // a request value ends at its first NUL
  for (int limit : {2047, 16, 3, 1}) {
    std::vector<char> out(static_cast<size_t>(limit) + 1, '\x55');
    int rc = AlarmGroup_ConvertTemplate(text.c_str(), out.data(), limit);
    if (rc != 0 && rc != 19) __builtin_trap();
    size_t n = strnlen(out.data(), out.size());
    if (n > static_cast<size_t>(limit)) __builtin_trap();
    // Every marker stands for at most "[MODULE_ADDRESS]".
    std::vector<char> back(n * 8 + 1);
    if (static_cast<size_t>(AlarmGroup_TemplateToText(out.data(), back.data())) >= back.size()) __builtin_trap();
  }
  return 0;
}
