// Mail template tags and their conversion; see AlarmTemplate.cpp.
#pragma once

#include <cstddef>

// Mail template tags: code bytes 0x21.. in this order.
constexpr int ALARM_TAG_COUNT = 26;
extern const char* const Alarm_TagNames[ALARM_TAG_COUNT];
constexpr unsigned char ALARM_TAG_MARK = 0xFF;

// 0, 19 when the text does not fit (limit bytes plus the terminator), 1 without text or output.
int AlarmGroup_ConvertTemplate(const char* text, char* out, int limit);
// The stored form back to text within room bytes (NUL included): the length written, or -1 when
// it does not fit (the text then ends before the first piece that did not, never inside a tag's
// name or a character).
int AlarmGroup_TemplateToText(const char* stored, char* out, size_t room);
