// Finds the values of "Pass" keys in the text of a write request, as the request parser keeps a
// text value: the characters between the quotes as they stand, escapes included. Used on the
// parameter bank's socket thread to make password digests before the request reaches the motor;
// a value this scan misses is only worked out later, so it need not understand more than that.
// It reads nothing beyond text + length.
#pragma once

#include <cstddef>

// found(value, length, context) for each value of minLength..maxLength characters without
// control characters, at most `most` of them; the number found.
inline int PasswordScan_Find(const char* text, size_t length, int most, size_t minLength, size_t maxLength,
                             void (*found)(const char* value, size_t length, void* context), void* context) {
  auto nameChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const char* end = text + length;
  int count = 0;
  for (const char* p = text; p < end && count < most;) {
    if (*p == '"') {  // a text: nothing in it is a key
      for (p++; p < end && *p != '"'; p++)
        if (*p == '\\' && p + 1 < end) p++;
      if (p < end) p++;
      continue;
    }
    if (end - p < 4 || p[0] != 'P' || p[1] != 'a' || p[2] != 's' || p[3] != 's' || (p > text && nameChar(p[-1])) ||
        (p + 4 < end && nameChar(p[4]))) {
      p++;
      continue;
    }
    const char* q = p + 4;
    while (q < end && blank(*q)) q++;
    if (q >= end || *q != '=') {
      p = q;
      continue;
    }
    for (q++; q < end && blank(*q);) q++;
    if (q >= end || *q != '"') {
      p = q;
      continue;
    }
    const char* from = ++q;
    bool plain = true;
    for (; q < end && *q != '"'; q++) {
      if (*q == '\\' && q + 1 < end) q++;  // the escaped character is checked too
      if (static_cast<unsigned char>(*q) < 0x20) plain = false;
    }
    if (q >= end) break;
    const size_t n = static_cast<size_t>(q - from);
    if (plain && n >= minLength && n <= maxLength) {
      found(from, n, context);
      count++;
    }
    p = q + 1;
  }
  return count;
}
