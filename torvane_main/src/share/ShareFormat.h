// The two representations of shared values: the line-oriented TorvaneShare text and the SenML
// JSON document. Writers append into a caller's buffer and never run past its room; readers look
// values up by key in a fetched document. Nothing here touches resources: the callers collect the
// entries and apply what was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

constexpr size_t SHARE_BUFFER_SIZE = 131072;    // every share text buffer
constexpr size_t SHARE_PRODUCE_LIMIT = 122880;  // a produced document is refused from this size on
constexpr size_t SHARE_RECEIVE_MAX = 131070;    // most bytes a fetch may bring
constexpr int SHARE_NAME_MAX = 4095;
constexpr int SHARE_UNIT_MAX = 31;

// Unit numbers whose first MAC byte is 3 speak the text service in ISO 8859-1.
inline bool ShareFormat_IsLatin1Unit(unsigned unit) { return ((unit >> 16) & 0xFF) == 3; }

// One entry of a produced document.
enum class ShareEntryKind : uint8_t {
  Unreadable,  // the referenced instance is missing: value 0, no unit
  Measured,    // a channel or IO channel: value and unit
  Alarm,       // an alarm: value, no unit
};
struct ShareEntry {
  const char* Name;  // null reads as empty
  ShareEntryKind Kind;
  double Value;
  const char* Unit;  // null reads as empty
};

struct ShareHead {
  unsigned UnitNumber;
  const char* IpAddress;
  const char* ModuleName;
  const char* ModuleText;
};

// A text under construction in a fixed buffer; Overflow once anything did not fit (the text stays
// terminated after the last piece that fitted whole).
struct ShareText {
  char* Data;
  size_t Room;
  size_t Length = 0;
  bool Overflow = false;

  ShareText(char* data, size_t room) : Data(data), Room(room) {
    if (Room) Data[0] = '\0';
  }
  void Append(const char* piece, size_t n);
  void Append(const char* piece);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// The JSON form of at most max bytes of a stored text. Stored texts keep the escapes in which the
// request wrote them (\" \\ \/ \b \f \n \r \t \uXXXX): those go out as they are, so that every
// character is escaped once; what JSON cannot hold raw (quotes, lone backslashes, control
// characters, bytes that are no UTF-8) is escaped here.
std::string ShareFormat_JsonEscape(const char* text, size_t max);
// The text a JSON string stands for, read from text up to its closing quote or n bytes; used (when
// given) gets the bytes read, so text[*used] is the closing quote when *used < n. Surrogate pairs
// become one character; an unknown escape keeps its backslash.
std::string ShareFormat_JsonDecode(const char* text, size_t n, size_t* used);

void ShareFormat_TextBegin(ShareText* out, const ShareHead& head);
void ShareFormat_TextEntry(ShareText* out, const ShareEntry& entry);
void ShareFormat_TextEnd(ShareText* out);

void ShareFormat_JsonBegin(ShareText* out, time_t baseTime);
void ShareFormat_JsonEntry(ShareText* out, const ShareEntry& entry, bool first);
void ShareFormat_JsonEnd(ShareText* out, const char* shareName);

// Results of reading a whole document.
enum class ShareReadError : uint8_t {
  None,
  MissingSerial,   // text: no "SERIALNR=<number>" at the start
  MissingExtlink,  // text: no EXTLINK line
  MissingEof,      // text: no EOF line after it
  MissingList,     // JSON: no entry list
  MissingEnd,      // JSON: the entry list does not end with the bn member
};

// The value of one key.
enum class ShareLookup : uint8_t { Found, NoValue, NoKey };

// The unit number at the start of a text document; false when it does not begin with "SERIALNR="
// and a number.
bool ShareFormat_TextSerial(const char* text, unsigned* serial);

// A fetched document, looked up key by key in the order of the importing share's entries; each
// line (text) or entry (JSON) serves one key at most, so equal keys take successive matches. The
// document must outlive the reader.
class ShareReader {
 public:
  ShareReadError OpenText(const char* text);
  ShareReadError OpenJson(const char* text);
  ShareLookup Find(const char* name, double* value);

 private:
  bool json_ = false;
  std::vector<std::pair<const char*, const char*>> items_;  // [begin, end) of lines or entries
  std::vector<bool> used_;
};

// The number at [text, end) (blanks first, anything after it ignored); false when there is none.
bool ShareFormat_ReadNumber(const char* text, const char* end, double* value);
