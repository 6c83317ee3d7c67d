// List texts of show-resource definitions. The readers and the writer keep no state and report
// nothing; the normaliser prints what it found wrong, as the older texts it converts come from
// databases and backups that nobody sees otherwise.
#include "ShowResDefList.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ShowResDefFormat.h"

namespace {

// Longer quoted texts make the value-text list unreadable; the number is counted between the
// quotes, so 'abc' counts 3.
constexpr int showResDef_QuotedMax = 30;    // characters of a quoted text in a value-text list
// A value-text list with a 4098th entry is refused as a whole.
constexpr int showResDef_EntriesMax = 4097;  // entries of a value-text list

// Returns the first non-blank character; stops on the terminating NUL, so it never runs past the
// end of the text.
const char* showResDef_Blanks(const char* p) {
  while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  return p;
}

// A text between single quotes of at most 30 characters; the position behind it, or null.
const char* showResDef_Quoted(const char* p, std::string* out) {
  // The text must start exactly at the quote; callers skip blanks first. There are no escapes: the
  // next quote always ends the text.
  if (*p != '\'') return nullptr;
  const char* end = strchr(p + 1, '\'');
  if (!end || end - (p + 1) > showResDef_QuotedMax) return nullptr;
  out->assign(p + 1, static_cast<size_t>(end - (p + 1)));
  return end + 1;
}

constexpr const char* showResDef_Me = "showResDef_ParseList";

}  // namespace

// Trace of "{1, 2.5}": strtod reads 1 (it skips its own leading blanks), the comma is taken,
// strtod reads 2.5, and the '}' returns 2. The count is checked before each store, so a max of 0
// or a list longer than max gives 0 and writes nothing beyond numbers[max-1].
int ShowResDef_ParseNumberList(const char* text, double* numbers, int max) {
  if (!text || !numbers) return 0;
  const char* p = showResDef_Blanks(text);
  if (*p != '{') return 0;
  p++;
  int count = 0;
  for (;;) {
    char* end = nullptr;
    double v = strtod(p, &end);  // no number reads as 0 and takes nothing
    if (count >= max) return 0;
    numbers[count++] = v;
    p = showResDef_Blanks(end);
    if (*p == '}') return count;
    if (*p != ',') return 0;
    p++;
  }
}

// The entries are cleared first and again on every error, so the caller never sees part of a list.
// Both sides are quoted; the value text goes through strtod, so '3' gives 3 and 'x' gives 0.
// Blanks are allowed around each part and after the last '}', but not between a comma and the next
// '{'.
bool ShowResDef_ParseValueTextList(const char* text, std::vector<ShowResDefListEntry>* entries) {
  if (!text || !entries) return false;
  entries->clear();
  const char* p = showResDef_Blanks(text);
  for (;;) {
    std::string value, label;
    if (*p != '{') break;
    p = showResDef_Quoted(showResDef_Blanks(p + 1), &value);
    if (!p) break;
    p = showResDef_Blanks(p);
    if (*p != ':') break;
    p = showResDef_Quoted(showResDef_Blanks(p + 1), &label);
    if (!p) break;
    p = showResDef_Blanks(p);
    if (*p != '}') break;
    p = showResDef_Blanks(p + 1);
    if (static_cast<int>(entries->size()) >= showResDef_EntriesMax) break;
    entries->push_back({strtod(value.c_str(), nullptr), label});
    if (*p == '\0') return true;
    // The next entry follows the comma directly.
    if (*p != ',' || p[1] != '{') break;
    p++;
  }
  entries->clear();
  return false;
}

// Each entry is written as {'value':'text'} with %g, which keeps six significant digits: 2.5 stays
// "2.5", 1234567 becomes "1.23457e+06". The whole text is built first, so a buffer that is too
// small gets nothing and 0. An empty list writes only the NUL and also answers 0.
int ShowResDef_WriteListText(const ShowResDefFormat* format, char* buffer, int size) {
  if (ShowResDef_GetFormatKind(format) != SHOWRESDEF_KIND_LIST || !buffer || size <= 0) return 0;
  std::string text;
  const int n = ShowResDef_GetFormatListCount(format);
  for (int k = 0; k < n; k++) {
    double v = 0;
    const char* label = ShowResDef_GetFormatListItem(format, k, &v);
    char entry[SHOWRESDEF_FORMAT_TEXT_SIZE + 64];
    snprintf(entry, sizeof entry, "{'%g':'%s'}", v, label ? label : "");
    if (k) text += ",";
    text += entry;
  }
  if (text.size() + 1 > static_cast<size_t>(size)) return 0;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

// Output contract: the nested form is rewritten in the written form. "{{0,'Auto'},{1,'Closed'}}"
// becomes "{'0':'Auto'},{'1':'Closed'}" and gives 27. A text that does not start with '{' is
// handed back by pointing *output at input itself, and nothing is allocated. On -1 an allocated
// buffer is freed and *output stays null; a caller's buffer is emptied.
int showResDef_ParseList(const char* input, char** output, int capacity) {
  if (!input) {
    printf("%s: Input string is NULL!\n", showResDef_Me);
    return -1;
  }
  if (!output) {
    printf("%s: Output buffer is NULL!\n", showResDef_Me);
    return -1;
  }
  const char* p = showResDef_Blanks(input);
  if (*p != '{') {
    *output = const_cast<char*>(input);
    return 0;
  }
  const bool allocated = *output == nullptr;
  char* out = *output;
  if (allocated) {
    out = static_cast<char*>(malloc(static_cast<size_t>(capacity) + 1));
    if (!out) {
      printf("%s: Not enough memory for the output buffer, needed %ld characters!\n", showResDef_Me,
             static_cast<long>(capacity) + 1);
      return -1;
    }
  }
  const size_t room = static_cast<size_t>(capacity);
  // Every error after the buffer exists goes through here, so an allocated buffer is never leaked
  // and a caller's buffer never keeps half a result.
  auto fail = [&]() {
    if (allocated)
      free(out);
    else
      out[0] = '\0';
    return -1;
  };
  const char* q = showResDef_Blanks(p + 1);
  if (*q != '{') {
    // Not the nested form: taken as it is, leading blanks included.
    if (strlen(input) > room) {
      printf("%s: The input string is to long for the output buffer (>%zu characters)!\n", showResDef_Me, room);
      return fail();
    }
    strcpy(out, input);
    *output = out;
    return static_cast<int>(strlen(out));
  }
  std::string result;
  for (;;) {
    q = showResDef_Blanks(q);
    if (*q != '{') {
      printf("%s: Expected a starting '{' found '%c'!\n", showResDef_Me, *q);
      return fail();
    }
    q = showResDef_Blanks(q + 1);
    // The index token ends at a comma, a blank or the end of the text. strtol must take all of it,
    // so "1x" is refused. The index is written back as a plain decimal.
    const char* tokenEnd = q;
    while (*tokenEnd && *tokenEnd != ',' && !isspace(static_cast<unsigned char>(*tokenEnd))) tokenEnd++;
    const std::string token(q, static_cast<size_t>(tokenEnd - q));
    if (token.empty()) {
      printf("%s: Expected a positive index found '%c'!\n", showResDef_Me, *q);
      return fail();
    }
    char* numberEnd = nullptr;
    const long index = strtol(token.c_str(), &numberEnd, 10);
    if (numberEnd == token.c_str() || *numberEnd) {
      printf("%s: Expected a positive index!\n", showResDef_Me);
      printf("%s: Extra character(s) after the index: '%s'\n", showResDef_Me, numberEnd);
      return fail();
    }
    q = showResDef_Blanks(tokenEnd);
    if (*q != ',') {
      printf("%s: Expected a ',' found '%c'!\n", showResDef_Me, *q);
      return fail();
    }
    q = showResDef_Blanks(q + 1);
    if (*q != '\'') {
      printf("%s: Expected a starting ''' found '%c'!\n", showResDef_Me, *q);
      return fail();
    }
    const char* textEnd = strchr(q + 1, '\'');
    if (!textEnd) {
      printf("%s: Expected an ending ''' found '%c'!\n", showResDef_Me, '\0');
      return fail();
    }
    // The text between the quotes is copied as it is, at any length, commas included.
    std::string entry = "{'" + std::to_string(static_cast<int>(index)) + "':'" +
                        std::string(q + 1, static_cast<size_t>(textEnd - (q + 1))) + "'}";
    // The room is checked before each append, so the result never exceeds capacity characters and
    // the final memcpy with its NUL fits the capacity + 1 bytes.
    if (result.size() + entry.size() > room) {
      printf("%s: The parsed input string is to long for the output buffer (>%zu characters)!\n", showResDef_Me, room);
      return fail();
    }
    result += entry;
    q = showResDef_Blanks(textEnd + 1);
    if (*q != '}') {
      printf("%s: Expected an ending '}' found '%c'!\n", showResDef_Me, *q);
      return fail();
    }
    q = showResDef_Blanks(q + 1);
    // A comma followed by '}' (a trailing comma) is refused. q + 1 is enough because the loop top
    // skips the blanks.
    if (*q == ',') {
      const char* next = showResDef_Blanks(q + 1);
      if (*next == '}') {
        printf("%s: Expected a positive index found '}'!\n", showResDef_Me);
        return fail();
      }
      if (result.size() + 1 > room) {
        printf("%s: The parsed input string is to long for the output buffer (>%zu characters)!\n", showResDef_Me,
               room);
        return fail();
      }
      result += ",";
      q = q + 1;
      continue;
    }
    // The outer '}' ends the work; whatever follows it is not read.
    if (*q == '}') break;
    printf("%s: Expected an ending '}' found '%c'!\n", showResDef_Me, *q);
    return fail();
  }
  memcpy(out, result.c_str(), result.size() + 1);
  *output = out;
  return static_cast<int>(result.size());
}
