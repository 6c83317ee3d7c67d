/*
 * Finds one named cookie in a Cookie header and returns its value with %XX escapes decoded in
 * place.
 */
#include "AuthCookie.h"

namespace {
int authCookie_Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hexadecimal digit, which makes the escape stay as written.
  return -1;
}

bool authCookie_IsBlank(char c) { return c == ' ' || c == '\t'; }

// A name found at `pos` starts a cookie only at the start of the header or after a ';' (and
// blanks); anywhere else it is the tail of a longer name or part of a value.
bool authCookie_StartsCookie(std::string_view text, size_t pos) {
  while (pos > 0 && authCookie_IsBlank(text[pos - 1])) --pos;
  // E.g. in "a=1; sid=x" the name found at 5 backs up over the blank to the ';' and so starts a
  // cookie; in "xsid=x" the 'x' before it does not.
  return pos == 0 || text[pos - 1] == ';';
}
}  // namespace

void AuthCookie_UrlDecode(std::string* text) {
  std::string& s = *text;
  // out never passes i, so writing into the same string never overwrites characters still to be
  // read. E.g. "a%41%00" becomes "aA%00".
  size_t out = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = authCookie_Hex(s[i + 1]), lo = authCookie_Hex(s[i + 2]);
      if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
        s[out++] = static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    s[out++] = s[i];
  }
  s.resize(out);
}

int AuthCookie_Find(std::string_view header, std::string_view name, std::string* value,
                    void (*seen)(void* ctx, std::string_view at), void* ctx) {
  if (name.empty()) return 0;
  // Longer headers are searched only in their first 131071 characters, and longer names by their
  // first 31.
  if (header.size() > AUTHCOOKIE_TEXT_MAX) header = header.substr(0, AUTHCOOKIE_TEXT_MAX);
  if (name.size() > AUTHCOOKIE_NAME_MAX) name = name.substr(0, AUTHCOOKIE_NAME_MAX);
  // Searching again from pos + 1 also finds overlapping occurrences, each passed to seen before it
  // is tested.
  for (size_t pos = header.find(name); pos != std::string_view::npos; pos = header.find(name, pos + 1)) {
    if (seen) seen(ctx, header.substr(pos));
    if (!authCookie_StartsCookie(header, pos)) continue;
    size_t at = pos + name.size();
    while (at < header.size() && authCookie_IsBlank(header[at])) ++at;
    if (at >= header.size() || header[at] != '=') continue;
    std::string_view rest = header.substr(at + 1);
    // The value runs to the next ';' or to the end, with any trailing blanks kept.
    value->assign(rest.substr(0, rest.find(';')));
    AuthCookie_UrlDecode(value);
    if (value->size() > AUTHCOOKIE_TEXT_MAX) value->resize(AUTHCOOKIE_TEXT_MAX);
    return 1;
  }
  return 0;
}
