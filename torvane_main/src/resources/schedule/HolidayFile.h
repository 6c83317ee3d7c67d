// The reader of holiday files: {"Items": [{"Name": ..., "Date": "YYYY-MM-DD", "Weekday": 1..7}]}
// with 1 to 1024 items, each with exactly those three members, each once. It depends only on the
// JSON reader, so that it can be fuzzed on its own.
#pragma once

#include <cstdint>

struct Tokenizer;

constexpr int HOLIDAY_MAX_ITEMS = 1024;
constexpr int HOLIDAY_NAME_SIZE = 32;

struct HolidayItem {
  char* Name;  // heap, at most 31 characters
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint32_t Weekday;  // the day type the date counts as, 1 Monday .. 7 Sunday
};

// Reads a whole file from the tokenizer (braces must be symbols). On success the items (heap, in
// file order) and their count; on failure null and nothing to free.
HolidayItem* HolidayFile_Read(Tokenizer* tok, int* count);
void HolidayFile_FreeItems(HolidayItem* items, int count);
