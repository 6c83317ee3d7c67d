#include "FcgiParams.h"

#include <cstring>
#include <string_view>

#include "PBInterf.h"

namespace {
struct FcgiField {
  const char* name;
  size_t offset;
  size_t keep;       // characters of the received value that are kept
  bool requestText;  // longer values refuse the whole request
};

#define FCGI_FIELD(f, keep, text) {#f, offsetof(FcgiParams, f), keep, text}
constexpr FcgiField fcgiFields[] = {
    FCGI_FIELD(username, 98, false), FCGI_FIELD(password, 98, false), FCGI_FIELD(query, FCGI_TEXT_MAX, true),
    FCGI_FIELD(putpar, FCGI_TEXT_MAX, true), FCGI_FIELD(datalog, FCGI_TEXT_MAX, true),
    FCGI_FIELD(changelog, FCGI_TEXT_MAX, true), FCGI_FIELD(alarmlog, FCGI_TEXT_MAX, true),
    FCGI_FIELD(logout, 4, false), FCGI_FIELD(lang, 4, false), FCGI_FIELD(location, 512, false),
};
#undef FCGI_FIELD

bool fcgiParams_IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A login may only lead to a page of this server: a path that starts with exactly one "/". Two
// slashes or a backslash in front would name another host to the browser, so would a scheme, and
// anything that lies before the first "/" (blanks, "http:") is refused by requiring it in front.
// No control characters either: browsers drop tabs and line breaks from a URL ("/\t/host" would
// become "//host"), and a line break would end the Location header.
bool fcgiParams_IsLocalPage(const char* page) {
  std::string_view p(page);
  if (!p.starts_with('/') || p.starts_with("//")) return false;
  if (p.find("://") != std::string_view::npos || p.find('\\') != std::string_view::npos) return false;
  for (unsigned char c : p)
    if (fcgiParams_IsControl(c)) return false;
  return true;
}
}  // namespace

void FcgiParams_Clear(FcgiParams* params) {
  for (const FcgiField& f : fcgiFields) reinterpret_cast<char*>(params)[f.offset] = '\0';
}

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

void UrlDecode(char* text) {
  char* out = text;
  const char* in = text;
  while (*in) {
    if (*in == '+') {
      *out++ = ' ';
      ++in;
    } else if (*in == '%' && in[1] && in[2]) {
      *out++ = static_cast<char>(HexDigitValue(static_cast<unsigned char>(in[1])) * 16 +
                                 HexDigitValue(static_cast<unsigned char>(in[2])));
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

int ParseParameters(const char* input, FcgiParams* params) {
  if (!input || !params) return 0;
  const char* pos = input;
  for (;;) {
    const char* eq = std::strchr(pos, '=');
    if (!eq) return 0;
    std::string_view name(pos, static_cast<size_t>(eq - pos));
    const char* value = eq + 1;
    const char* end = std::strchr(value, '&');
    if (!end) end = value + std::strlen(value);
    size_t length = static_cast<size_t>(end - value);
    for (const FcgiField& f : fcgiFields) {
      if (name != f.name) continue;
      if (f.requestText && length > f.keep) return -1;
      char* out = reinterpret_cast<char*>(params) + f.offset;
      size_t n = length < f.keep ? length : f.keep;
      std::memcpy(out, value, n);
      out[n] = '\0';
      UrlDecode(out);
      if (out == params->location && !fcgiParams_IsLocalPage(out)) out[0] = '\0';
      break;
    }
    if (*end == '\0') return 0;
    pos = end + 1;
  }
}

int FcgiParams_SessionId(const char* cookie, char out[FCGI_SESSIONID_MAX + 1]) {
  out[0] = '\0';
  const char* at = cookie ? std::strstr(cookie, "sessionid=") : nullptr;
  if (!at) return 0;
  at += std::strlen("sessionid=");
  size_t n = strnlen(at, FCGI_SESSIONID_MAX);
  std::memcpy(out, at, n);
  out[n] = '\0';
  return n > 0 ? 1 : 0;
}

bool FcgiParams_FitsBank(size_t length, uint32_t type) {
  return length <= static_cast<size_t>(PBINTERF_REQUEST_MAX - PBInterf_HeaderSize(type));
}

void FcgiParams_HeaderSafe(const char* text, char* out, size_t outSize) {
  if (outSize == 0) return;
  size_t n = 0;
  for (const char* p = text ? text : ""; *p && n + 1 < outSize; ++p)
    if (!fcgiParams_IsControl(static_cast<unsigned char>(*p))) out[n++] = *p;
  out[n] = '\0';
}
