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

std::string ShareFormat_JsonEscape(const char* text, size_t max) {
  std::string s;
  if (!text) return s;
  for (size_t i = 0; i < max && text[i]; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '/': s += "\\/"; break;
      case '\b': s += "\\b"; break;
      case '\f': s += "\\f"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (c < 0x20) {
          char u[8];
          snprintf(u, sizeof u, "\\u%04x", c);
          s += u;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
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
  std::string key = json_ ? "{\"n\":\"" + ShareFormat_JsonEscape(name, SHARE_NAME_MAX) + "\"" : std::string(name) + "=";
  for (size_t i = 0; i < items_.size(); i++) {
    if (used_[i]) continue;
    const char* b = items_[i].first;
    const char* e = items_[i].second;
    if (static_cast<size_t>(e - b) < key.size() || memcmp(b, key.data(), key.size()) != 0) continue;
    used_[i] = true;
    const char* after = b + key.size();
    if (!json_) return ShareFormat_ReadNumber(after, e, value) ? ShareLookup::Found : ShareLookup::NoValue;
    // The value member is looked for up to the next entry, not up to the first "}": a unit may
    // hold one (quotes inside texts are escaped, so no text can pose as the member).
    const char* stop = e;
    std::string_view rest(after, static_cast<size_t>(stop - after));
    size_t v = rest.find("\"v\":");
    if (v == std::string_view::npos) return ShareLookup::NoValue;
    return ShareFormat_ReadNumber(after + v + 4, stop, value) ? ShareLookup::Found : ShareLookup::NoValue;
  }
  return ShareLookup::NoKey;
}
