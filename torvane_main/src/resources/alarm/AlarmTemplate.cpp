// The mail templates of the alarm groups: the tag names and the conversion between the text
// form, with each tag written in brackets, and the stored form, with each tag as the marker byte
// 0xFF and its code byte. Texts come from requests; the conversion never writes beyond its limit
// and never splits a UTF-8 sequence.
#include <cstdio>
#include <cstring>
#include <string>

#include "AlarmTemplate.h"

const char* const Alarm_TagNames[ALARM_TAG_COUNT] = {
    "DATE",        "TYPE",        "INDEX",      "TYPE_NUMBER",    "FULL_NAME", "FULL_APP_NAME", "APP_NAME",
    "CHANNEL_NAME", "ALARM_NAME", "ALARM_MSG",  "ALARM_HINT",     "ACTIVITY",  "VALUE",         "IF_ACTIVE",
    "ACK_SIGN",    "IF_ACK",      "ELSE",       "END_IF",         "MODULE_NAME", "MODULE_ADDRESS", "MACADDRESS",
    "LOG_NAME",    "WEB_ADDRESS", "LF",         "IF_ALARM_MSG",   "ALARM_PRIO",
};

int AlarmGroup_ConvertTemplate(const char* text, char* out, int limit) {
  if (!text || !out) return 1;
  int n = 0, error = 0;
  out[0] = '\0';
  const char* p = text;
  while (*p && n < limit && !error) {
    if (*p != '[') {
      unsigned char c = static_cast<unsigned char>(*p);
      out[n++] = *p++;
      if (n >= limit) break;
      int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      if (len > 1 && *p) {
        if (n >= limit - len) {
          error = 19;
          n--;
          break;
        }
        for (int k = 1; k < len && *p; k++) out[n++] = *p++;
      }
      continue;
    }
    const char* close = strchr(p, ']');
    if (!close) {
      size_t rest = strlen(p);
      if (static_cast<int>(rest) < limit - n) {
        memcpy(out + n, p, rest);
        n += static_cast<int>(rest);
      } else {
        error = 19;
      }
      break;
    }
    std::string w(p + 1, static_cast<size_t>(close - p - 1));
    int tag = -1;
    for (int k = 0; k < ALARM_TAG_COUNT && tag < 0; k++)
      if (strncmp(Alarm_TagNames[k], w.c_str(), w.size()) == 0) tag = k;
    if (w.empty()) tag = -1;
    if (tag >= 0) {
      if (n + 2 > limit) {
        error = 19;
        break;
      }
      out[n++] = static_cast<char>(ALARM_TAG_MARK);
      out[n++] = static_cast<char>(0x21 + tag);
    } else {
      int len = static_cast<int>(w.size()) + 2;
      if (len >= limit - n) {
        error = 19;
        break;
      }
      out[n++] = '[';
      memcpy(out + n, w.data(), w.size());
      n += static_cast<int>(w.size());
      out[n++] = ']';
    }
    p = close + 1;
  }
  out[n] = '\0';
  return error;
}

int AlarmGroup_TemplateToText(const char* stored, char* out, size_t room) {
  if (!out || room == 0) return -1;
  size_t n = 0;
  auto put = [&](const char* piece, size_t k) {
    if (k >= room - n) return false;
    memcpy(out + n, piece, k);
    n += k;
    return true;
  };
  bool whole = true;
  for (const char* p = stored; whole && p && *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c != ALARM_TAG_MARK) {
      // A UTF-8 sequence goes whole or not at all.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      size_t k = 1;
      while (k < len && p[k] && static_cast<unsigned char>(p[k]) != ALARM_TAG_MARK) k++;
      whole = put(p, k);
      p += k - 1;
      continue;
    }
    if (!p[1]) break;
    int code = static_cast<unsigned char>(*++p) - 0x21;
    if (code >= 0 && code < ALARM_TAG_COUNT) {
      std::string tag = std::string("[") + Alarm_TagNames[code] + "]";
      whole = put(tag.data(), tag.size());
    }
  }
  out[n] = '\0';
  return whole ? static_cast<int>(n) : -1;
}

