#include "String.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// The POSIX-locale white space, whatever locale the process runs in; bytes >= 0x80 never count.
bool stringIsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool stringIsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

const char* String_GetToken(const char* text, char* out, int size, char delimiter) {
  if (size <= 0) return nullptr;
  if (out) out[0] = '\0';
  if (!text || !*text) return nullptr;
  const char* p = text;
  int copied = 0;
  for (; *p && *p != delimiter; p++) {
    if (out && copied < size - 1) out[copied++] = *p;
  }
  if (out) out[copied] = '\0';
  return *p ? p + 1 : p;
}

int String_ReplaceAll(char* text, const char* replacement, const char* pattern) {
  if (!text || !replacement || !pattern || !*pattern) return 0;
  size_t patLen = strlen(pattern), repLen = strlen(replacement);
  int count = 0;
  for (char* hit = strstr(text, pattern); hit; hit = strstr(hit, pattern)) {
    memmove(hit + repLen, hit + patLen, strlen(hit + patLen) + 1);
    memcpy(hit, replacement, repLen);
    hit += repLen;  // never look inside what was just inserted
    count++;
  }
  return count;
}

void String_ReplaceChar(char* text, char from, char to, size_t n) {
  if (!text) return;
  for (size_t i = 0; i < n && text[i]; i++) {
    if (text[i] == from) text[i] = to;
  }
}

int String_IsDigits(const char* text) {
  if (!text) return 0;
  for (; *text; text++) {
    if (*text < '0' || *text > '9') return 0;
  }
  return 1;
}

int String_EscapeJson(char* out, const char* source, int size, int count) {
  if (!out || size < 1) return 0;
  int written = 0;
  if (source) {
    for (int taken = 0; taken < count && source[taken] && written < size - 1; taken++) {
      char c = source[taken], esc = 0;
      switch (c) {
        case '\b': esc = 'b'; break;
        case '\t': esc = 't'; break;
        case '\n': esc = 'n'; break;
        case '\f': esc = 'f'; break;
        case '\r': esc = 'r'; break;
        case '"':
        case '/':
        case '\\': esc = c; break;
        default: break;
      }
      if (!esc) {
        out[written++] = c;
      } else if (written + 2 <= size - 1) {
        out[written++] = '\\';
        out[written++] = esc;
      } else {
        break;  // half an escape would break the JSON text: leave it out
      }
    }
  }
  out[written] = '\0';
  return written;
}

const char* String_SkipSpace(const char* text) {
  if (!text) return nullptr;
  while (stringIsSpace(static_cast<unsigned char>(*text))) text++;
  return text;
}

int String_RemoveSpaces(char* dest, const char* source, int keepQuoted) {
  if (!dest) return 0;
  if (!source) source = dest;
  bool quoted = false;
  char prev = 0;
  int removed = 0;
  char* w = dest;
  for (const char* r = source; *r; prev = *r++) {
    // A quote right after a backslash is part of the text, even when that backslash was itself
    // escaped: the readers of these lines never decode doubled backslashes either.
    if (keepQuoted && *r == '"' && prev != '\\') quoted = !quoted;
    if (stringIsSpace(static_cast<unsigned char>(*r)) && !(keepQuoted && quoted)) {
      removed++;
    } else {
      *w++ = *r;
    }
  }
  *w = '\0';
  return removed;
}

char* String_DupNoTrailingSlash(const char* path) {
  if (!path) return nullptr;
  char* copy = strdup(path);
  if (!copy) return nullptr;
  size_t len = strlen(copy);
  if (len > 0 && (copy[len - 1] == '/' || copy[len - 1] == '\\')) copy[len - 1] = '\0';
  return copy;
}

int String_TruncateUtf8(char* text, int size, int force) {
  if (!text || size < 1) return -1;
  size_t len = strlen(text);
  if (len < static_cast<size_t>(size) && !force) return static_cast<int>(len);
  // p: first byte of the character that is cut (the last one when forcing a text that fits).
  long p = len < static_cast<size_t>(size) ? static_cast<long>(len) - 1 : size - 2;
  while (p > 0 && stringIsContinuation(static_cast<unsigned char>(text[p]))) p--;
  if (p < 2) p = 2;
  if (size <= 3) return -1;
  // The marker takes the cut character and the two bytes before it; when those end inside a
  // multi-byte character, the whole character goes, so the result stays valid UTF-8.
  long start = p - 2;
  while (start > 0 && stringIsContinuation(static_cast<unsigned char>(text[start]))) start--;
  memcpy(text + start, "...", 4);
  return static_cast<int>(start + 3);
}

const char* String_FindLast(const char* text, const char* pattern) {
  if (!text || !pattern || !*pattern) return nullptr;
  const char* last = nullptr;
  for (const char* hit = strstr(text, pattern); hit; hit = strstr(hit + 1, pattern)) last = hit;
  return last;
}

char String_RandomLower() { return static_cast<char>('a' + rand() % 26); }
char String_RandomUpper() { return static_cast<char>('A' + rand() % 26); }

char* String_Unescape(const char* text) {
  if (!text) return nullptr;
  char* out = static_cast<char*>(malloc(strlen(text) + 1));
  if (!out) return nullptr;
  char* w = out;
  for (const char* r = text; *r; r++) {
    if (*r != '\\' || !r[1]) {
      *w++ = *r;  // also a backslash at the very end
      continue;
    }
    switch (*++r) {
      case 'b': *w++ = '\b'; break;
      case 'f': *w++ = '\f'; break;
      case 'n': *w++ = '\n'; break;
      case 'r': *w++ = '\r'; break;
      case 't': *w++ = '\t'; break;
      case 'v': *w++ = '\v'; break;
      default: *w++ = *r; break;  // \" and \\ and anything else: the character alone
    }
  }
  *w = '\0';
  return out;
}

int String_Latin1ToUtf8(char* dest, const char* source, int size) {
  if (!source || !dest || dest == source || size <= 2) {
    if (dest && size >= 1) dest[0] = '\0';
    return -1;
  }
  const unsigned char* r = reinterpret_cast<const unsigned char*>(source);
  int w = 0;
  // Every character needs three bytes of room, whatever its width: at most size-2 output bytes.
  for (; *r && size - w > 2; r++) {
    if (*r < 0x80) {
      dest[w++] = static_cast<char>(*r);
    } else {
      dest[w++] = static_cast<char>(*r < 0xC0 ? 0xC2 : 0xC3);
      dest[w++] = static_cast<char>(0x80 | (*r & 0x3F));
    }
  }
  dest[w] = '\0';
  return *r ? -1 : w;
}

int String_Utf8ToLatin1(char* dest, const char* source, int size) {
  if (!source || !dest || size <= 1) {
    if (dest && size >= 1) dest[0] = '\0';
    return -1;
  }
  const unsigned char* r = reinterpret_cast<const unsigned char*>(source);
  int w = 0;
  uint32_t value = 0;  // a stray continuation byte goes on with the previous character's value
  for (; *r && size - w > 1; r++) {
    if (*r < 0x80) {
      dest[w++] = static_cast<char>(*r);
      continue;
    }
    if (*r >= 0xF0) {
      value = *r & 0x07;
    } else if (*r >= 0xE0) {
      value = *r & 0x0F;
    } else if (*r >= 0xC0) {
      value = *r & 0x1F;
    } else {
      value = value * 64 + (*r & 0x3F);
    }
    if (!stringIsContinuation(r[1])) {
      // Multi-byte forms of ASCII (overlong "/" or NUL) would slip past checks made on the
      // UTF-8 text, so they become "?" like every character Latin-1 cannot hold.
      dest[w++] = static_cast<char>(value >= 0x80 && value <= 0xFF ? value : '?');
    }
  }
  dest[w] = '\0';
  return *r ? -1 : w;
}

void String_RemoveBackslashes(char* text, char c) {
  if (!text) return;
  char* w = text;
  for (const char* r = text; *r; r++) {
    if (*r == '\\' && (c == 0 || r[1] == c)) continue;
    *w++ = *r;
  }
  *w = '\0';
}
