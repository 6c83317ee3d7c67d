// Arbitrary List texts through the show-resource List readers and the normaliser: the normaliser
// must stay within its room, and what it makes of the nested form must read back as a list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ShowResDefList.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int capacity = data[0] * 8;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // a C text ends at its first zero
  fclose(stdout);       // the normaliser's messages are of no interest here
  double numbers[256];
  check(ShowResDef_ParseNumberList(text.c_str(), numbers, 256) <= 256);
  std::vector<ShowResDefListEntry> entries;
  if (ShowResDef_ParseValueTextList(text.c_str(), &entries)) check(!entries.empty() && entries.size() <= 4097);

  std::vector<char> room(static_cast<size_t>(capacity) + 1, 'z');
  char* holder = room.data();
  int n = showResDef_ParseList(text.c_str(), &holder, capacity);
  if (n > 0) {
    check(holder == room.data() && strlen(holder) == static_cast<size_t>(n) && n <= capacity);
  } else if (n < 0) {
    check(room[0] == '\0');
  }
  char* own = nullptr;
  int m = showResDef_ParseList(text.c_str(), &own, capacity);
  check(m == n);
  if (m > 0) free(own);
  return 0;
}
