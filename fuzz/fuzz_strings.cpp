// Arbitrary bytes through the string converters and unescapers; each checks what its callers
// rely on (bounds, valid UTF-8, lossless Latin-1 round trip), not only the absence of crashes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "String.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}

bool validUtf8(const unsigned char* s) {
  while (*s) {
    int n = *s < 0x80 ? 0 : (*s & 0xE0) == 0xC0 ? 1 : (*s & 0xF0) == 0xE0 ? 2 : (*s & 0xF8) == 0xF0 ? 3 : -1;
    if (n < 0) return false;
    for (s++; n > 0; n--, s++)
      if ((*s & 0xC0) != 0x80) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int param = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the functions see the text up to its first zero byte
  const size_t len = text.size();

  std::vector<char> buf(2 * len + 8);
  int n = String_Latin1ToUtf8(buf.data(), text.c_str(), static_cast<int>(buf.size()));
  check(n == static_cast<int>(strlen(buf.data())));
  check(validUtf8(reinterpret_cast<unsigned char*>(buf.data())));
  std::string utf8 = buf.data();
  std::vector<char> back(len + 2);
  check(String_Utf8ToLatin1(back.data(), utf8.c_str(), static_cast<int>(back.size())) == static_cast<int>(len));
  check(text == back.data());
  // Arbitrary UTF-8-ish input: bounded output, whole or refused.
  n = String_Utf8ToLatin1(back.data(), text.c_str(), static_cast<int>(back.size()));
  check(n == -1 || n <= static_cast<int>(len));

  // Shortening keeps UTF-8 valid and fits the buffer.
  std::vector<char> cut(utf8.begin(), utf8.end());
  int cutSize = param % 64 + 1;
  cut.resize(std::max<size_t>(cut.size(), cutSize) + 1, '\0');
  n = String_TruncateUtf8(cut.data(), cutSize, param & 0x80);
  if (n >= 0) {
    check(n == static_cast<int>(strlen(cut.data())));
    check(validUtf8(reinterpret_cast<unsigned char*>(cut.data())));
    check(n < cutSize || (!(param & 0x80) && n == static_cast<int>(utf8.size())));
  }

  // JSON escapes: within the buffer and never ending in half an escape.
  int escSize = param % 40 + 1;
  std::vector<char> esc(escSize);
  n = String_EscapeJson(esc.data(), text.c_str(), escSize, param);
  check(n < escSize && n == static_cast<int>(strlen(esc.data())));
  int trailing = 0;
  while (trailing < n && esc[n - 1 - trailing] == '\\') trailing++;
  check(trailing % 2 == 0);

  char* un = String_Unescape(text.c_str());
  check(un && strlen(un) <= len);
  free(un);

  std::string spaced = text;
  int removed = String_RemoveSpaces(spaced.data(), nullptr, param & 1);
  check(removed + strlen(spaced.c_str()) == len);
  String_RemoveBackslashes(spaced.data(), static_cast<char>(param & 1 ? '"' : 0));

  char token[8];
  int tokens = 0;
  for (const char* p = String_GetToken(text.c_str(), token, sizeof token, ','); p;
       p = String_GetToken(p, token, sizeof token, ','))
    check(strlen(token) < sizeof token && ++tokens <= static_cast<int>(len));
  return 0;
}
