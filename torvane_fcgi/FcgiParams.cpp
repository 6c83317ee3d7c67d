#include "FcgiParams.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "PBInterfClient.h"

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

bool fcgiParams_IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string fcgiParams_Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "host" or "host:port" in lower case, without the port that is the default of the scheme, so that
// "http://example" and a Host header of "example:80" compare equal.
std::string fcgiParams_Authority(std::string_view authority, std::string_view scheme) {
  std::string out = fcgiParams_Lower(authority);
  std::string s = fcgiParams_Lower(scheme);
  std::string_view defaultPort = s == "http" ? ":80" : s == "https" ? ":443" : "";
  if (!defaultPort.empty() && out.ends_with(defaultPort)) out.resize(out.size() - defaultPort.size());
  return out;
}

// Whether an Origin or Referer value (an absolute URL) names the request's own host. An Origin of
// "null", a relative URL and a user part ("user@host", which no browser sends) name no host.
bool fcgiParams_NamesHost(std::string_view url, std::string_view host) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || host.empty()) return false;
  std::string_view scheme = url.substr(0, sep);
  url.remove_prefix(sep + 3);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return fcgiParams_Authority(authority, scheme) == fcgiParams_Authority(host, scheme);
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
  if (!cookie) return 0;
  // "name=value; name=value": the names are compared whole, so that "xsessionid" is not taken.
  std::string_view rest(cookie);
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!pair.empty() && fcgiParams_IsBlank(pair.front())) pair.remove_prefix(1);
    while (!pair.empty() && fcgiParams_IsBlank(pair.back())) pair.remove_suffix(1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = pair.substr(0, eq);
    while (!name.empty() && fcgiParams_IsBlank(name.back())) name.remove_suffix(1);
    if (name != "sessionid") continue;
    std::string_view value = pair.substr(eq + 1);
    while (!value.empty() && fcgiParams_IsBlank(value.front())) value.remove_prefix(1);
    size_t n = value.size() < FCGI_SESSIONID_MAX ? value.size() : FCGI_SESSIONID_MAX;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return n > 0 ? 1 : 0;
  }
  return 0;
}

bool FcgiParams_FitsBank(size_t length, uint32_t type) {
  return length <= static_cast<size_t>(PBINTERF_REQUEST_MAX - PBInterf_HeaderSize(type));
}

bool FcgiParams_SameOrigin(const char* origin, const char* referer, const char* host) {
  bool named = false;
  for (const char* url : {origin, referer}) {
    if (!url || !url[0]) continue;
    if (!fcgiParams_NamesHost(url, host ? host : "")) return false;
    named = true;
  }
  return named;
}

void FcgiParams_HeaderSafe(const char* text, char* out, size_t outSize) {
  if (outSize == 0) return;
  size_t n = 0;
  for (const char* p = text ? text : ""; *p && n + 1 < outSize; ++p)
    if (!fcgiParams_IsControl(static_cast<unsigned char>(*p))) out[n++] = *p;
  out[n] = '\0';
}

namespace {
const char* fcgiParams_SkipBlank(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v') p++;
  return p;
}
bool fcgiParams_Starts(const char* p, const char* word) { return std::strncmp(p, word, std::strlen(word)) == 0; }
}  // namespace

namespace {
// A cursor over an alarm-log request with the log's own lexical rules.
struct fcgiAlarmLogCursor {
  const char* p;

  bool match(const char* word) {
    p = fcgiParams_SkipBlank(p);
    if (!fcgiParams_Starts(p, word)) return false;
    p += std::strlen(word);
    return true;
  }
  bool number(uint64_t max) {
    p = fcgiParams_SkipBlank(p);
    if (*p < '0' || *p > '9') return false;
    uint64_t acc = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      acc = acc * 10 + static_cast<uint64_t>(*p - '0');
      if (acc > max) return false;
    }
    return true;
  }
  bool int32(int* v) {
    const char* start = fcgiParams_SkipBlank(p);
    if (!number(INT32_MAX)) return false;
    *v = static_cast<int>(std::strtol(start, nullptr, 10));
    return true;
  }
  // A quoted text, without escapes; its start and length.
  bool text(const char** start, size_t* length) {
    p = fcgiParams_SkipBlank(p);
    if (*p != '"') return false;
    const char* close = std::strchr(p + 1, '"');
    if (!close) return false;
    *start = p + 1;
    *length = static_cast<size_t>(close - p - 1);
    p = close + 1;
    return true;
  }
};

// The keys of each kind in the log's order; an alarm-table row of unknown kind (EDIT) takes
// those of every kind of that table, none of which begins with another.
const char* const fcgiAlarmLogAppKeys[] = {"Time", "AppIndex", "AppId", "Message", nullptr};
const char* const fcgiAlarmLogAlarmKeys[] = {"Time", "AlarmIndex", "AlarmId", "User", "Sign", "Status", nullptr};
const char* const fcgiAlarmLogNoteKeys[] = {"Time", "Note", "User", "Pin", nullptr};
const char* const fcgiAlarmLogRowKeys[] = {"Time", "AppIndex", "AppId", "Message", "AlarmIndex",
                                           "AlarmId", "User", "Sign", "Status", nullptr};
const char* const fcgiAlarmLogIntKeys[] = {"Time", "AppIndex", "AlarmIndex", "Status", "Pin", nullptr};

const char* const* fcgiAlarmLogKeys(int kind) {
  switch (kind) {
    case 1:
    case 2: return fcgiAlarmLogAppKeys;
    case 4: return fcgiAlarmLogAlarmKeys;
    case 7: return fcgiAlarmLogRowKeys;
    case 8: return fcgiAlarmLogNoteKeys;
    default: return nullptr;
  }
}

bool fcgiAlarmLogIsInt(const char* key) {
  for (const char* const* k = fcgiAlarmLogIntKeys; *k; k++)
    if (std::strcmp(*k, key) == 0) return true;
  return false;
}

// "key = value ;" items up to the next "}", noting the User values.
bool fcgiAlarmLogFields(fcgiAlarmLogCursor& c, int kind, FcgiAlarmLogWrite* w) {
  const char* const* keys = fcgiAlarmLogKeys(kind);
  if (!keys) return false;
  while (*fcgiParams_SkipBlank(c.p) != '}') {
    const char* key = nullptr;
    for (const char* const* k = keys; *k && !key; k++)
      if (c.match(*k)) key = *k;
    if (!key || !c.match("=")) return false;
    if (fcgiAlarmLogIsInt(key)) {
      int ignored;
      if (!c.int32(&ignored)) return false;
    } else {
      const char* value;
      size_t length;
      if (!c.text(&value, &length)) return false;
      if (std::strcmp(key, "User") == 0) {
        if (length >= sizeof w->user) return false;  // longer than the log keeps
        if (w->users == 0) {
          std::memcpy(w->user, value, length);
          w->user[length] = '\0';
        } else if (std::strlen(w->user) != length || std::strncmp(w->user, value, length) != 0) {
          w->usersAgree = false;
        }
        w->users++;
      }
    }
    if (!c.match(";")) return false;
  }
  return true;
}

bool fcgiAlarmLogWrite(fcgiAlarmLogCursor c, FcgiAlarmLogWrite* w) {
  if (w->verb == 1) {
    if (c.match("ALARMLOG")) {
      if (!c.match("{") || !c.match("Type") || !c.match("=") || !c.int32(&w->kind) || !c.match(";")) return false;
      if (w->kind != 1 && w->kind != 2 && w->kind != 4) return false;
    } else if (c.match("NOTELOG")) {
      if (!c.match("{")) return false;
      w->kind = 8;
    } else {
      return false;
    }
    if (!fcgiAlarmLogFields(c, w->kind, w) || !c.match("}") || !c.match("}")) return false;
  } else {
    if (c.match("ALARMLOG")) {
      w->kind = 7;
    } else if (c.match("NOTELOG")) {
      w->kind = 8;
    } else {
      return false;
    }
    if (!c.match("(") || !c.number(INT64_MAX) || !c.match(")")) return false;
    if (w->verb == 2 && (!c.match("{") || !fcgiAlarmLogFields(c, w->kind, w) || !c.match("}") || !c.match("}")))
      return false;
    if (w->verb == 3 && (!c.match(";") || !c.match("}"))) return false;
  }
  // The log stops reading after the closing brace; whatever follows it would go unchecked.
  return *fcgiParams_SkipBlank(c.p) == '\0';
}
}  // namespace

void FcgiParams_AlarmLogWrite(const char* text, FcgiAlarmLogWrite* w) {
  *w = FcgiAlarmLogWrite{};
  w->usersAgree = true;
  fcgiAlarmLogCursor c{text};
  if (!c.match("{")) return;
  if (c.match("NEW"))
    w->verb = 1;
  else if (c.match("EDIT"))
    w->verb = 2;
  else if (c.match("DELETE"))
    w->verb = 3;
  else
    return;
  w->wellFormed = fcgiAlarmLogWrite(c, w);
  if (!w->wellFormed) {
    w->kind = 0;
    w->users = 0;
    w->user[0] = '\0';
  }
}

bool FcgiParams_AlarmLogUserIs(const FcgiAlarmLogWrite& w, const char* user) {
  return w.wellFormed && w.users > 0 && w.usersAgree && std::strcmp(w.user, user) == 0;
}

bool FcgiParams_ReplyUser(const char* body, char* name, size_t nameSize, int* permission) {
  const char* n = std::strstr(body, "\"Name\"");
  const char* m = std::strstr(body, "\"Permission\"");
  if (!n || !m || nameSize == 0) return false;
  n = fcgiParams_SkipBlank(n + 6);
  if (*n != ':') return false;
  n = fcgiParams_SkipBlank(n + 1);
  if (*n != '"') return false;
  size_t i = 0;
  for (n++; *n && *n != '"'; n++) {
    if (*n == '\\' || i + 1 >= nameSize) return false;  // names with escapes are not ours to match
    name[i++] = *n;
  }
  if (*n != '"') return false;
  name[i] = '\0';
  m = fcgiParams_SkipBlank(m + 12);
  if (*m != ':') return false;
  char* end = nullptr;
  long v = std::strtol(m + 1, &end, 10);
  if (end == m + 1) return false;
  *permission = static_cast<int>(v);
  return true;
}
