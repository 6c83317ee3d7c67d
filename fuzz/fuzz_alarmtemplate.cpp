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
    // Every marker stands for at most "[MODULE_ADDRESS]": that room always fits; a smaller one
    // fails or fits, never writes past itself.
    std::vector<char> back(n * 8 + 1);
    int m = AlarmGroup_TemplateToText(out.data(), back.data(), back.size());
    if (m < 0 || static_cast<size_t>(m) >= back.size() || strlen(back.data()) != static_cast<size_t>(m)) __builtin_trap();
    for (size_t room : {size_t{1}, size_t{2}, size_t{5}, static_cast<size_t>(m)}) {
      if (room == 0) continue;
      std::vector<char> small(room, '\x55');
      int k = AlarmGroup_TemplateToText(out.data(), small.data(), room);
      if (k >= 0 ? static_cast<size_t>(k) >= room || k != m : strnlen(small.data(), room) >= room) __builtin_trap();
    }
  }
  return 0;
}
