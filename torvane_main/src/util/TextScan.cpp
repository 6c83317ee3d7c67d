// Text scanning.
#include "TextScan.h"

#include <cstring>
#include <type_traits>

namespace {
// The same characters as isspace in the C locale (tab, LF, VT, FF, CR, space), without consulting
// the locale.
bool textScan_IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool textScan_IsDigit(char c) { return c >= '0' && c <= '9'; }

template <typename T>
int textScan_Number(const char** cursor, T* out) {
  // *out is zeroed first, so a scan without digits leaves 0.
  if (!cursor || !*cursor || !out) return 0;
  *out = 0;
  const char* p = *cursor;
  // Unsigned arithmetic so that an overlong number wraps instead of overflowing.
  using U = std::make_unsigned_t<T>;
  U v = 0;
  while (textScan_IsDigit(*p)) v = static_cast<U>(v * 10u + static_cast<U>(*p++ - '0'));
  *out = static_cast<T>(v);
  // With no digit the cursor stays where it was and 0 is returned.
  bool any = p != *cursor;
  *cursor = p;
  return any;
}
}  // namespace

void TextScan_SkipSpace(const char** cursor) {
  if (!cursor || !*cursor) return;
  while (textScan_IsSpace(**cursor)) ++*cursor;
}

int TextScan_Int(const char** cursor, int* out) { return textScan_Number(cursor, out); }

int TextScan_UInt64(const char** cursor, uint64_t* out) { return textScan_Number(cursor, out); }

int TextScan_Match(const char** cursor, const char* literal) {
  if (!cursor || !*cursor || !literal) return 0;
  size_t n = strlen(literal);
  // An empty literal always matches and moves nothing.
  if (strncmp(*cursor, literal, n) != 0) return 0;
  *cursor += n;
  return 1;
}

int TextScan_Delimited(const char** cursor, char delimiter, char* buffer, int size) {
  // Example with size 5 on "'abc'x": the buffer gets "abc", the result is 1 and the cursor lands
  // on x. With size 4 the same text gives "abc", result 0, and the cursor on the closing quote.
  if (!cursor || !*cursor || !buffer || size <= 0 || **cursor != delimiter) return 0;
  const char* p = *cursor + 1;
  int n = 0;
  bool closed = false;
  while (*p && size - n >= 2) {
    char c = *p++;
    buffer[n++] = c;
    if (c == delimiter) {
      closed = true;
      break;
    }
  }
  // The NUL replaces the closing delimiter, or follows the last character copied.
  buffer[closed ? n - 1 : n] = '\0';
  *cursor = p;
  return closed;
}
