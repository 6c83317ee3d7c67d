#include "ShareFormat.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

void ShareText::Append(const char* piece, size_t n) {
  if (Overflow || Length + n + 1 > Room) {
    Overflow = true;
    return;
  }
  memcpy(Data + Length, piece, n);
  Length += n;
  Data[Length] = '\0';
}

void ShareText::Append(const char* piece) { Append(piece, strlen(piece)); }

void ShareText::Printf(const char* format, ...) {
  if (Overflow || Length >= Room) {
    Overflow = true;
    return;
  }
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(Data + Length, Room - Length, format, ap);
  va_end(ap);
  if (n < 0 || Length + static_cast<size_t>(n) + 1 > Room) {
    Data[Length] = '\0';  // drop the cut piece: a half line is worse than none
    Overflow = true;
    return;
  }
  Length += static_cast<size_t>(n);
}

namespace {
bool shareFormat_IsHex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Length of the well-formed UTF-8 sequence at p (no overlong forms, no surrogates, at most
// U+10FFFF) within the n bytes left, or 0.
size_t shareFormat_Utf8Length(const unsigned char* p, size_t n) {
  unsigned c = p[0];
  size_t k = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (!k || c > 0xF4 || k > n) return 0;
  for (size_t i = 1; i < k; i++)
    if ((p[i] & 0xC0) != 0x80) return 0;
  if (k == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F))) return 0;
  if (k == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))) return 0;
  return k;
}

void shareFormat_PutUtf8(std::string* s, unsigned cp) {
  if (cp < 0x80) {
    *s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *s += static_cast<char>(0xC0 | (cp >> 6));
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *s += static_cast<char>(0xE0 | (cp >> 12));
    *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *s += static_cast<char>(0xF0 | (cp >> 18));
    *s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

unsigned shareFormat_Hex4(const char* p) { return static_cast<unsigned>(strtoul(std::string(p, 4).c_str(), nullptr, 16)); }
}  // namespace

std::string ShareFormat_JsonEscape(const char* text, size_t max) {
  std::string s;
  if (!text) return s;
  const size_t n = strnlen(text, max);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '\\') {
      // Texts keep the escapes their request wrote; escaping those again would make a reader
      // see the backslashes.
      if (i + 1 < n && strchr("\"\\/bfnrt", p[i + 1])) {
        s.append(text + i, 2);
        i += 2;
      } else if (i + 5 < n && p[i + 1] == 'u' && shareFormat_IsHex(p[i + 2]) && shareFormat_IsHex(p[i + 3]) &&
                 shareFormat_IsHex(p[i + 4]) && shareFormat_IsHex(p[i + 5])) {
        s.append(text + i, 6);
        i += 6;
      } else {
        s += "\\\\";
        i++;
      }
    } else if (c == '"') {
      s += "\\\"";
      i++;
    } else if (c < 0x20) {
      switch (c) {
        case '\b': s += "\\b"; break;
        case '\f': s += "\\f"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default: {
          char u[8];
          snprintf(u, sizeof u, "\\u%04x", c);
          s += u;
        }
      }
      i++;
    } else if (c < 0x80) {
      s += static_cast<char>(c);
      i++;
    } else if (size_t k = shareFormat_Utf8Length(p + i, n - i)) {
      s.append(text + i, k);
      i += k;
    } else {
      s += "\\ufffd";  // a byte that is no UTF-8 (or a character cut at the limit)
      i++;
    }
  }
  return s;
}

std::string ShareFormat_JsonDecode(const char* text, size_t n, size_t* used) {
  std::string s;
  size_t i = 0;
  while (i < n && text[i] != '"') {
    if (text[i] != '\\' || i + 1 >= n) {
      s += text[i++];
      continue;
    }
    char e = text[i + 1];
    static const char escapes[] = "\"\\/bfnrt";
    static const char plain[] = "\"\\/\b\f\n\r\t";
    const char* named = e ? strchr(escapes, e) : nullptr;
    if (named) {
      s += plain[named - escapes];
      i += 2;
    } else if (e == 'u' && i + 5 < n && shareFormat_IsHex(static_cast<unsigned char>(text[i + 2])) &&
               shareFormat_IsHex(static_cast<unsigned char>(text[i + 3])) &&
               shareFormat_IsHex(static_cast<unsigned char>(text[i + 4])) &&
               shareFormat_IsHex(static_cast<unsigned char>(text[i + 5]))) {
      unsigned cp = shareFormat_Hex4(text + i + 2);
      i += 6;
      if (cp >= 0xD800 && cp < 0xDC00 && i + 5 < n && text[i] == '\\' && text[i + 1] == 'u' &&
          shareFormat_IsHex(static_cast<unsigned char>(text[i + 2])) &&
          shareFormat_IsHex(static_cast<unsigned char>(text[i + 3])) &&
          shareFormat_IsHex(static_cast<unsigned char>(text[i + 4])) &&
          shareFormat_IsHex(static_cast<unsigned char>(text[i + 5]))) {
        unsigned low = shareFormat_Hex4(text + i + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // half a pair stands for no character
      shareFormat_PutUtf8(&s, cp);
    } else {
      s += text[i++];  // no escape JSON knows: the backslash stands for itself
    }
  }
  if (used) *used = i;
  return s;
}

namespace {
const char* shareFormat_Text(const char* s) { return s ? s : ""; }

// At most max bytes of a text as one line of the text service: a line break inside a unit or a
// module text would start a line of its own, which a reader takes for a value or a header line.
std::string shareFormat_Line(const char* s, size_t max) {
  std::string line(shareFormat_Text(s), strnlen(shareFormat_Text(s), max));
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line;
}
}  // namespace

void ShareFormat_TextBegin(ShareText* out, const ShareHead& head) {
  out->Printf("SERIALNR=%u\r\nIPADDRESS=%s\r\nMODNAME=%s\r\nMODTEXT=%s\r\nEXTLINK=\r\n", head.UnitNumber,
              shareFormat_Line(head.IpAddress, 128).c_str(), shareFormat_Line(head.ModuleName, 128).c_str(),
              shareFormat_Line(head.ModuleText, 128).c_str());
}

void ShareFormat_TextEntry(ShareText* out, const ShareEntry& e) {
  const char* name = shareFormat_Text(e.Name);
  switch (e.Kind) {
    case ShareEntryKind::Measured:
      out->Printf("%.4095s=%lf %s\r\n", name, e.Value, shareFormat_Line(e.Unit, SHARE_UNIT_MAX).c_str());
      break;
    case ShareEntryKind::Alarm: out->Printf("%.4095s=%lf\r\n", name, e.Value); break;
    case ShareEntryKind::Unreadable: out->Printf("%.4095s=0\r\n", name); break;
  }
}

void ShareFormat_TextEnd(ShareText* out) { out->Append("EOF\r\n"); }

void ShareFormat_JsonBegin(ShareText* out, time_t baseTime) {
  out->Printf("{\"bt\":%" PRId64 ",\"ver\":1,\"e\":[", static_cast<int64_t>(baseTime));
}

void ShareFormat_JsonEntry(ShareText* out, const ShareEntry& e, bool first) {
  std::string name = ShareFormat_JsonEscape(e.Name, SHARE_NAME_MAX);
  const char* comma = first ? "" : ",";
  switch (e.Kind) {
    case ShareEntryKind::Measured: {
      std::string unit = ShareFormat_JsonEscape(e.Unit, SHARE_UNIT_MAX);
      out->Printf("%s{\"n\":\"%s\",\"u\":\"%s\",\"v\":%lf}", comma, name.c_str(), unit.c_str(), e.Value);
      break;
    }
    case ShareEntryKind::Alarm: out->Printf("%s{\"n\":\"%s\",\"u\":\"\",\"v\":%lf}", comma, name.c_str(), e.Value); break;
    case ShareEntryKind::Unreadable: out->Printf("%s{\"n\":\"%s\",\"u\":\"\",\"v\":0}", comma, name.c_str()); break;
  }
}

void ShareFormat_JsonEnd(ShareText* out, const char* shareName) {
  std::string name = ShareFormat_JsonEscape(shareName, SHARE_NAME_MAX);
  out->Printf("],\"bn\":\"%s\"}", name.c_str());
}

bool ShareFormat_ReadNumber(const char* text, const char* end, double* value) {
  const char* p = text;
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  if (p >= end) return false;
  // A decimal number only: no hexadecimal, infinities or NaN, and nothing strtod would find on a
  // following line.
  if (!(*p == '-' || *p == '+' || *p == '.' || (*p >= '0' && *p <= '9'))) return false;
  char copy[64];
  size_t n = 0;
  while (p + n < end && n < sizeof copy - 1 && strchr("0123456789+-.eE", p[n])) n++;
  memcpy(copy, p, n);
  copy[n] = '\0';
  char* stop = nullptr;
  double v = strtod(copy, &stop);
  if (stop == copy) return false;
  *value = v;
  return true;
}

bool ShareFormat_TextSerial(const char* text, unsigned* serial) {
  if (!text || strncmp(text, "SERIALNR=", 9) != 0) return false;
  const char* p = text + 9;
  if (*p < '0' || *p > '9') return false;
  unsigned long long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  if (serial) *serial = static_cast<unsigned>(v);
  return true;
}

ShareReadError ShareReader::OpenText(const char* text) {
  json_ = false;
  items_.clear();
  used_.clear();
  if (!ShareFormat_TextSerial(text, nullptr)) return ShareReadError::MissingSerial;
  const char* ext = strstr(text, "\nEXTLINK=");
  if (!ext) return ShareReadError::MissingExtlink;
  // The EOF line may follow the EXTLINK line directly: its newline is the one that ends EXTLINK.
  const char* eof = strstr(ext + 1, "\nEOF");
  if (!eof) return ShareReadError::MissingEof;
  const char* line = static_cast<const char*>(memchr(ext + 1, '\n', static_cast<size_t>(eof - ext)));
  if (line && line < eof) {
    for (const char* p = line + 1; p <= eof;) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(eof - p)));
      const char* end = nl ? nl : eof;
      items_.emplace_back(p, end);
      if (!nl) break;
      p = nl + 1;
    }
  }
  used_.assign(items_.size(), false);
  return ShareReadError::None;
}

ShareReadError ShareReader::OpenJson(const char* text) {
  json_ = true;
  items_.clear();
  used_.clear();
  static const char listStart[] = ",\"e\":[{\"n\":\"";
  static const char entryStart[] = "{\"n\":\"";
  const char* list = text ? strstr(text, listStart) : nullptr;
  if (!list) return ShareReadError::MissingList;
  const char* first = list + 6;  // the first entry's brace
  const char* end = strstr(first, "],\"bn\":\"");
  if (!end) return ShareReadError::MissingEnd;
  std::vector<const char*> starts;
  for (const char* p = first; p && p < end; p = strstr(p + 1, entryStart)) starts.push_back(p);
  for (size_t i = 0; i < starts.size(); i++) {
    if (starts[i] >= end) break;
    const char* next = i + 1 < starts.size() && starts[i + 1] < end ? starts[i + 1] : end;
    items_.emplace_back(starts[i], next);
  }
  used_.assign(items_.size(), false);
  return ShareReadError::None;
}

ShareLookup ShareReader::Find(const char* name, double* value) {
  if (!name || !*name) return ShareLookup::NoKey;
  // SenML names are compared as the texts they stand for, not as escaped bytes: another writer
  // may escape a character we keep raw ("\u00e4" for "\xc3\xa4", "/" for "\/") and the other way round.
  std::string key;
  if (json_) {
    std::string escaped = ShareFormat_JsonEscape(name, SHARE_NAME_MAX);
    key = ShareFormat_JsonDecode(escaped.data(), escaped.size(), nullptr);
  } else {
    key = std::string(name) + "=";
  }
  static const size_t nameAt = 6;  // after {"n":"
  for (size_t i = 0; i < items_.size(); i++) {
    if (used_[i]) continue;
    const char* b = items_[i].first;
    const char* e = items_[i].second;
    const char* after = nullptr;
    if (json_) {
      size_t n = 0;
      const size_t room = static_cast<size_t>(e - b) - nameAt;
      if (ShareFormat_JsonDecode(b + nameAt, room, &n) != key || n >= room) continue;  // n < room: closing quote
      after = b + nameAt + n + 1;
    } else {
      if (static_cast<size_t>(e - b) < key.size() || memcmp(b, key.data(), key.size()) != 0) continue;
      after = b + key.size();
    }
    used_[i] = true;
    if (!json_) return ShareFormat_ReadNumber(after, e, value) ? ShareLookup::Found : ShareLookup::NoValue;
    // The value member is looked for up to the next entry, not up to the first "}": a unit may
    // hold one (quotes inside texts are escaped, so no text can pose as the member).
    std::string_view rest(after, static_cast<size_t>(e - after));
    size_t v = rest.find("\"v\":");
    if (v == std::string_view::npos) return ShareLookup::NoValue;
    return ShareFormat_ReadNumber(after + v + 4, e, value) ? ShareLookup::Found : ShareLookup::NoValue;
  }
  return ShareLookup::NoKey;
}
