/*
 * Turns a holiday file into an array of items by driving the JSON reader with one member callback,
 * holidayFile_Member. That callback handles the top-level Items array, each item object in it and
 * each item's three members. The reader's callbacks take no context, so the parse state lives in
 * holidayParse. HolidayFile_Read clears that state, runs the reader, copies the state out and
 * clears it again. It keeps the items only when the reader succeeded and the last item is
 * complete.
 */
#include "HolidayFile.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "JsonReader.h"

namespace {

// The JSON reader's callbacks carry no context: the parse keeps its state here. Only the
// application-motor thread reads holiday files.
struct HolidayParse {
  HolidayItem* Items;  // room for 1024
  int Count;           // item objects seen
  unsigned Seen;       // members of the current item: 1 Name, 2 Date, 4 Weekday
};
HolidayParse holidayParse;

JsonReaderNext holidayFile_Member(const char* name, JsonReaderValue* value) {
  HolidayParse& p = holidayParse;
  JsonReaderNext stop{nullptr}, next{holidayFile_Member};
  // The Items array is taken only once: room for all 1024 items is allocated here, and the same
  // callback then receives each array element with a null name.
  if (name && strcmp(name, "Items") == 0 && value->Kind == JSON_ARRAY && !p.Items) {
    p.Items = static_cast<HolidayItem*>(calloc(HOLIDAY_MAX_ITEMS, sizeof(HolidayItem)));
    if (!p.Items) return stop;
    return JsonReader_ParseArray(value->Value.Tok, holidayFile_Member) ? next : stop;
  }
  if (!name && value->Kind == JSON_OBJECT && p.Items) {
    if (p.Count > 0 && p.Seen != 7) return stop;  // the previous item is incomplete
    if (p.Count >= HOLIDAY_MAX_ITEMS) return stop;
    // Count is raised before the object's members are read, so a half-read item is inside Count
    // and its Name is freed with the rest.
    p.Count++;
    p.Seen = 0;
    return JsonReader_ParseObject(value->Value.Tok, holidayFile_Member) ? next : stop;
  }
  if (!name || !p.Items || p.Count < 1) return stop;
  HolidayItem& item = p.Items[p.Count - 1];
  if (strcmp(name, "Name") == 0 && value->Kind == JSON_STRING && !(p.Seen & 1)) {
    if (strlen(value->Value.Text) > HOLIDAY_NAME_SIZE - 1) return stop;
    item.Name = strdup(value->Value.Text);
    if (!item.Name) return stop;
    p.Seen |= 1;
    return next;
  }
  if (strcmp(name, "Date") == 0 && value->Kind == JSON_STRING && !(p.Seen & 2)) {
    struct tm tm {};
    // Only a ten-character text that strptime consumes whole is accepted, so "2024-5-31" fails on
    // its length.
    const char* end = strlen(value->Value.Text) == 10 ? strptime(value->Value.Text, "%Y-%m-%d", &tm) : nullptr;
    if (!end || *end) return stop;
    item.year = static_cast<uint16_t>(tm.tm_year + 1900);
    item.month = static_cast<uint8_t>(tm.tm_mon + 1);
    item.day = static_cast<uint8_t>(tm.tm_mday);
    p.Seen |= 2;
    return next;
  }
  if (strcmp(name, "Weekday") == 0 && value->Kind == JSON_NUMBER && !(p.Seen & 4)) {
    double d = value->Value.Number;
    // Fractions are cut off, so 3.7 becomes 3; values outside 0 .. 2^32 become 0 and then fail the
    // 1 .. 7 check.
    unsigned w = d >= 0 && d < 4294967296.0 ? static_cast<unsigned>(d) : 0;
    if (w < 1 || w > 7) return stop;
    item.Weekday = w;
    p.Seen |= 4;
    return next;
  }
  return stop;
}

}  // namespace

void HolidayFile_FreeItems(HolidayItem* items, int count) {
  for (int k = 0; items && k < count; k++) free(items[k].Name);
  free(items);
}

HolidayItem* HolidayFile_Read(Tokenizer* tok, int* count) {
  if (count) *count = 0;
  if (!tok || !count) return nullptr;
  holidayParse = {};
  int rc = JsonReader_ParseObject(tok, holidayFile_Member);
  HolidayParse p = holidayParse;
  holidayParse = {};
  if (!rc || p.Count < 1 || p.Seen != 7) {
    HolidayFile_FreeItems(p.Items, p.Count);
    return nullptr;
  }
  auto* shrunk = static_cast<HolidayItem*>(realloc(p.Items, sizeof(HolidayItem) * static_cast<size_t>(p.Count)));
  *count = p.Count;
  return shrunk ? shrunk : p.Items;
}
