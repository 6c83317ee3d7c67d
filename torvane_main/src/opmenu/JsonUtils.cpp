// The panel's data queries and the parsers of reply and menu-definition texts.
#include "JsonUtils.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OpMenuLog.h"
#include "PBInterfClient.h"

namespace {

// Limit passed to every PBUtils_Send call in this file; 1 is the request kind they all send, a
// read.
constexpr int kQueryTimeLimit = 30;
constexpr uint32_t kReadRequest = 1;

// Owns one parsed document for the length of a call.
struct JsonDoc {
  // Owns one reference to the parsed document; every json_t taken from it, including the rows the
  // helpers below return, is borrowed and only valid while the JsonDoc lives.
  json_t* root = nullptr;
  // A null text leaves root null, so callers can build an empty JsonDoc and fill root later, as
  // queryFirstRow and replyRow do.
  explicit JsonDoc(const char* text) { root = text ? json_loads(text, JSON_DECODE_ANY, nullptr) : nullptr; }
  // json_decref accepts null, so a document that never parsed is destroyed without a check.
  ~JsonDoc() { json_decref(root); }
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;
  // JSON_DECODE_ANY also lets bare arrays, numbers or texts parse, so each caller needs this check
  // before asking the root for a member.
  bool isObject() const { return root != nullptr && json_is_object(root); }
};

// Sends a read and returns element 0 of the keyword's array, or null after logging.
json_t* queryFirstRow(PBUtils_Session* session, const char* language, const char* request, const char* keyword,
                      char* answer, uint32_t capacity, JsonDoc& doc) {
  // Clears the buffer first, so a failed send never leaves text from an earlier reply in it.
  answer[0] = '\0';
  int status = PBUtils_Send(session, language, request, kReadRequest, kQueryTimeLimit, answer, capacity);
  if (status != 200) {
    OPLOG_ERR("PBUtils_Send() returned with error!");
    return nullptr;
  }
  // doc must still be empty; the root parsed here is released by doc's destructor in the caller,
  // which keeps the returned row alive until then.
  doc.root = json_loads(answer, JSON_DECODE_ANY, nullptr);
  if (!doc.isObject()) {
    OPLOG_ERR("PBUtils_Send() returned a non json string!");
    return nullptr;
  }
  json_t* array = json_object_get(doc.root, keyword);
  // A missing member, one that is not an array, and an empty array all fail the same way; only
  // element 0 is ever used.
  if (!json_is_array(array) || json_array_size(array) == 0) {
    OPLOG_ERR("Query string '%s' did not return an JSON-array!", request);
    return nullptr;
  }
  return json_array_get(array, 0);
}

// Element 0 of the keyword's array in a reply text, or null (the caller logs its own message).
json_t* firstRow(const char* keyword, JsonDoc& doc) {
  json_t* array = json_object_get(doc.root, keyword);
  if (!json_is_array(array) || json_array_size(array) == 0) return nullptr;
  return json_array_get(array, 0);
}

// The row's "i" into index when one is asked for: 0, or 5 when the row has none.
int readIndex(json_t* row, int* index) {
  // A null index means the caller does not want "i", so the row need not have one.
  if (index == nullptr) return 0;
  json_t* i = json_object_get(row, "i");
  if (!json_is_integer(i)) {
    OPLOG_ERR("Could not parse 'i' from the JSON-string!");
    return 5;
  }
  *index = static_cast<int>(json_integer_value(i));
  return 0;
}

// Copies at most size-1 characters and always terminates: "Pump" into size 3 gives "Pu". Size 0
// writes nothing.
void copyBounded(char* out, size_t size, const char* text) {
  if (size == 0) return;
  snprintf(out, size, "%s", text);
}

}  // namespace

// ---- member readers

namespace {
// Shared by the int32 and uint32 readers; the json_int_t is cast to T with no range check, so a
// value outside T's range is stored modulo 2^32 rather than refused.
template <typename T>
int jsonUtils_ParseWhole(const char* name, json_t* object, T* out) {
  json_t* v = json_object_get(object, name);
  if (!json_is_integer(v)) {
    OPLOG_ERR("Could not parse '%s' from query string!", name);
    return -1;
  }
  *out = static_cast<T>(json_integer_value(v));
  return 0;
}
}  // namespace

// Fails on reals as well as on missing members: 3.0 in the reply is a real to jansson and returns
// -1.
int jsonUtils_ParseInteger(const char* name, json_t* object, int32_t* out) {
  return jsonUtils_ParseWhole(name, object, out);
}

int jsonUtils_ParseUInteger(const char* name, json_t* object, uint32_t* out) {
  return jsonUtils_ParseWhole(name, object, out);
}

// json_is_number accepts both integers and reals, so 5 and 5.0 are each read as 5.0.
int jsonUtils_ParseDouble(const char* name, json_t* object, double* out) {
  json_t* v = json_object_get(object, name);
  if (json_is_number(v)) {
    *out = json_number_value(v);
    return 0;
  }
  if (json_is_string(v)) {
    // The bank prints non-finite numbers as the texts "Infinity", "-Infinity" and "NaN".
    const char* s = json_string_value(v);
    // "NaN" and "-NaN" both give NAN; only "-Infinity" gives -INFINITY.
    bool negative = s[0] == '-';
    const char* body = negative ? s + 1 : s;
    if (strcmp(body, "NaN") == 0) {
      *out = NAN;
    } else {
      *out = negative && strcmp(body, "Infinity") == 0 ? -INFINITY : INFINITY;
    }
    return 0;
  }
  OPLOG_ERR("Could not parse '%s' from query string!", name);
  return -1;
}

// The text is cut to fit out, and success is reported even when it was cut.
int jsonUtils_ParseString(const char* name, json_t* object, char* out, size_t size) {
  json_t* v = json_object_get(object, name);
  if (!json_is_string(v)) {
    OPLOG_ERR("Could not parse '%s' from query string!", name);
    return -1;
  }
  copyBounded(out, size, json_string_value(v));
  return 0;
}

// ---- request functions

int JsonUtils_GetRequestIntVal(PBUtils_Session* session, const char* language, const char* request,
                               const char* keyword, int* index, const char* field, int* value) {
  // The reply must fit 2048 bytes including whatever PBUtils_Send places in it.
  char answer[2048];
  JsonDoc doc(nullptr);
  json_t* row = queryFirstRow(session, language, request, keyword, answer, sizeof answer, doc);
  if (row == nullptr) return -1;
  // The index is stored before the field is checked, so a return of 5 from a bad field still
  // leaves *index set.
  if (readIndex(row, index) != 0) return 5;
  // A condition such as "*i=1" in the last place names no field to read.
  if (strchr(field, '=') != nullptr) {
    *value = 0;
    return 0;
  }
  json_t* v = json_object_get(row, field);
  if (!json_is_integer(v)) {
    OPLOG_ERR("Could not parse '%s' from the JSON-string!", field);
    return 5;
  }
  *value = static_cast<int>(json_integer_value(v));
  return 0;
}

int JsonUtils_GetRequestStringVal(PBUtils_Session* session, const char* language, const char* request,
                                  const char* keyword, int* index, const char* field, char* out, size_t size) {
  char answer[2048];
  JsonDoc doc(nullptr);
  json_t* row = queryFirstRow(session, language, request, keyword, answer, sizeof answer, doc);
  if (row == nullptr) return -1;
  if (readIndex(row, index) != 0) return 5;
  json_t* v = json_object_get(row, field);
  if (!json_is_string(v)) {
    OPLOG_ERR("Could not parse '%s' from the JSON-string!", field);
    return 5;
  }
  // Unlike copyBounded, a cut result is logged, but the call still returns 0.
  int n = snprintf(out, size, "%s", json_string_value(v));
  if (n < 0) {
    OPLOG_ERR("snprintf() returned negative(%d)!", n);
    return -1;
  }
  if (static_cast<size_t>(n) >= size) OPLOG_INFO("String result is truncated");
  return 0;
}

// Reads no "i"; the field decides the kind: an integer member fills value, a text member fills
// out, and a real or missing member returns 5 with neither touched.
int JsonUtils_GetRequestIntOrText(PBUtils_Session* session, const char* language, const char* request,
                                  const char* keyword, const char* field, int* value, char* out, size_t size,
                                  bool* isText) {
  char answer[2048];
  JsonDoc doc(nullptr);
  json_t* row = queryFirstRow(session, language, request, keyword, answer, sizeof answer, doc);
  if (row == nullptr) return -1;
  json_t* v = json_object_get(row, field);
  if (json_is_integer(v)) {
    *isText = false;
    *value = static_cast<int>(json_integer_value(v));
    return 0;
  }
  if (json_is_string(v)) {
    *isText = true;
    copyBounded(out, size, json_string_value(v));
    return 0;
  }
  OPLOG_ERR("Could not parse '%s' from the JSON-string!", field);
  return 5;
}

int JsonUtils_GetResDoubleVal(PBUtils_Session* session, const char* language, const char* keyword, int index,
                              const char* field, double* value) {
  char request[256];
  // Builds a one-row read, e.g. keyword "CH", index 3, field "Value" gives "CH{*i=3;Value;}".
  int n = snprintf(request, sizeof request, "%s{*i=%d;%s;}", keyword, index, field);
  // A negative n or one reaching 256 means the request would be cut, so it is refused before
  // anything is sent.
  if (n < 0 || static_cast<size_t>(n) >= sizeof request) {
    OPLOG_ERR("Query string to long (> %d)", static_cast<int>(sizeof request) - 1);
    return -1;
  }
  // This read's answer is half the size of the other single-value reads.
  char answer[1024];
  JsonDoc doc(nullptr);
  json_t* row = queryFirstRow(session, language, request, keyword, answer, sizeof answer, doc);
  if (row == nullptr) return -1;
  json_t* v = json_object_get(row, field);
  // Accepts integer or real members, read as double.
  if (!json_is_number(v)) {
    OPLOG_ERR("Could not parse '%s' from the JSON-string!", field);
    return 5;
  }
  *value = json_number_value(v);
  return 0;
}

namespace {
// The answer of a read of one row's texts: a row whose reply does not fit fails that read.
constexpr uint32_t kStringArrayAnswer = 2048;

// A member as the panel takes it: a text as it is, a number printed; null for any other kind
// (the caller logs) or when out of memory.
char* jsonUtils_FieldText(json_t* v) {
  char buf[1024];
  // Each returned text is allocated and owned by the caller, who frees it.
  if (json_is_string(v)) return strdup(json_string_value(v));
  if (json_is_integer(v)) {
    // Integers are narrowed to int and printed in decimal; the 128 limit is far above any int's
    // length.
    int n = snprintf(buf, 128, "%d", static_cast<int>(json_integer_value(v)));
    return n >= 0 && n < 128 ? strdup(buf) : nullptr;
  }
  if (json_is_real(v)) {
    // Reals are printed with six decimals, so 2.5 becomes "2.500000".
    int n = snprintf(buf, sizeof buf, "%lf", json_real_value(v));
    return n >= 0 && static_cast<size_t>(n) < sizeof buf ? strdup(buf) : nullptr;
  }
  return nullptr;
}

// The length of the reply to "KEYWORD{*i=n;field;...}" for a row whose members are those given,
// as the bank prints it ({"KEYWORD": [{"field": value, ...}]}), or somewhat more: the members are
// printed again with every character outside ASCII escaped, which is never shorter than what the
// bank wrote for them.
size_t jsonUtils_SingleReplyLength(const char* keyword, json_t* row, const char* const* fields, int count) {
  // 10 counts the fixed characters of {"KEYWORD": [{}]}: braces, brackets, two quotes, colon and
  // space.
  size_t n = strlen(keyword) + 10;
  for (int k = 0; k < count; k++) {
    char* value = json_dumps(json_object_get(row, fields[k]), JSON_ENCODE_ANY | JSON_ENSURE_ASCII);
    // 6 per field covers its two quotes, the colon, a space and a ", " separator; e.g. keyword
    // "CH" with field "Name" holding "Pump" gives 12 + 4 + 6 + 6 = 28.
    n += strlen(fields[k]) + 6 + (value ? strlen(value) : 0);
    free(value);
  }
  return n;
}
}  // namespace

int JsonUtils_GetStringArray(PBUtils_Session* session, const char* language, const char* keyword, int index,
                             const char* const* fields, char** texts, int count) {
  // count 0 passes and sends "KEYWORD{*i=n;}", returning 0 with no texts.
  if (keyword == nullptr || fields == nullptr || texts == nullptr || count < 0) return -1;
  auto freeAll = [&] {
    for (int k = 0; k < count; k++) {
      free(texts[k]);
      texts[k] = nullptr;
    }
  };
  // Frees the texts of an earlier call first, so texts must hold only null or allocated pointers;
  // every exit after this leaves each texts[k] either a new text or null.
  freeAll();
  // The request "KEYWORD{*i=n;field;...;}", refused when longer than its 2047 characters.
  std::string text = std::string(keyword) + "{*i=" + std::to_string(index) + ";";
  // A null field is sent as an empty name, giving ";;" in the request.
  for (int k = 0; k < count; k++) text += std::string(fields[k] ? fields[k] : "") + ";";
  text += "}";
  if (text.size() > 2047) {
    OPLOG_ERR("Query string to long (> %d)", 2047);
    return -1;
  }
  const char* request = text.c_str();

  char answer[kStringArrayAnswer];
  JsonDoc doc(nullptr);
  json_t* row = queryFirstRow(session, language, request, keyword, answer, sizeof answer, doc);
  if (row == nullptr) return -1;
  // Texts are made in order; the first member with no text frees all made so far, so the caller
  // gets all texts or none.
  for (int k = 0; k < count; k++) {
    texts[k] = jsonUtils_FieldText(json_object_get(row, fields[k]));
    if (texts[k] == nullptr) {
      OPLOG_ERR("Could not parse '%s' from the JSON-string!", fields[k]);
      freeAll();
      return -1;
    }
  }
  return 0;
}

int JsonUtils_GetStringRows(PBUtils_Session* session, const char* language, const char* keyword,
                            const int* indexes, int n, const char* const* fields, int count, std::vector<char>& answer,
                            const std::function<void(int index, char** texts)>& take) {
  // Any bad argument returns -1 before anything is sent, leaving answer untouched.
  if (keyword == nullptr || indexes == nullptr || n <= 0 || fields == nullptr || count <= 0 || answer.size() < 256)
    return -1;
  std::string request = std::string(keyword) + "{i=[";
  // Indexes are joined with commas, e.g. keyword "CH", indexes {1,4}, field "Name" gives
  // "CH{i=[1,4];Name;}".
  for (int k = 0; k < n; k++) request += (k ? "," : "") + std::to_string(indexes[k]);
  request += "];";
  for (int k = 0; k < count; k++) {
    // A null field aborts before sending; answer is still untouched then.
    if (fields[k] == nullptr) return -1;
    request += std::string(fields[k]) + ";";
  }
  request += "}";
  answer[0] = '\0';
  int status = PBUtils_Send(session, language, request.c_str(), kReadRequest, kQueryTimeLimit, answer.data(),
                            static_cast<uint32_t>(answer.size()));
  if (status != 200) {
    OPLOG_ERR("PBUtils_Send() returned with error!");
    return -1;
  }
  // A reply that filled the buffer was cut.
  if (strlen(answer.data()) >= answer.size() - PBINTERF_HEADER_SIZE) return 1;
  JsonDoc doc(answer.data());
  json_t* array = doc.isObject() ? json_object_get(doc.root, keyword) : nullptr;
  if (!json_is_array(array)) {
    OPLOG_ERR("Query string '%s' did not return an JSON-array!", request.c_str());
    return -1;
  }
  // One set of slots serves every row; each slot is reset to null after take, so free is safe
  // whether take kept a text or not.
  std::vector<char*> texts(static_cast<size_t>(count), nullptr);
  size_t k;
  json_t* row;
  json_array_foreach(array, k, row) {
    json_t* i = json_object_get(row, "i");
    // Rows without an integer "i" are skipped, since take needs the row's own index; the length
    // test drops rows that JsonUtils_GetStringArray's 2048-byte answer could not have held.
    if (!json_is_integer(i) ||
        jsonUtils_SingleReplyLength(keyword, row, fields, count) >= kStringArrayAnswer - PBINTERF_HEADER_SIZE)
      continue;
    bool whole = true;
    // Stops at the first field without a text; the row is then skipped silently and the texts
    // already made are freed below.
    for (int f = 0; f < count && whole; f++) {
      texts[static_cast<size_t>(f)] = jsonUtils_FieldText(json_object_get(row, fields[f]));
      whole = texts[static_cast<size_t>(f)] != nullptr;
    }
    // The index passed is the row's "i", not its position in the reply, so rows may arrive in any
    // order.
    if (whole) take(static_cast<int>(json_integer_value(i)), texts.data());
    for (char*& t : texts) {
      free(t);
      t = nullptr;
    }
  }
  return 0;
}

// ---- reply parsers

int JsonUtils_ParseResIntData(const char* keyword, const char* text, const char* member, int* value) {
  // Unlike the other reply parsers, null arguments are logged as an internal error here.
  if (text == nullptr || member == nullptr || value == nullptr || keyword == nullptr) {
    OPLOG_ERR("Internal error!");
    return -1;
  }
  JsonDoc doc(text);
  if (!doc.isObject()) {
    OPLOG_ERR("DataStr is a non json string!");
    return -1;
  }
  json_t* row = firstRow(keyword, doc);
  // A missing or empty array returns -1 without a message, and *value is written only when the
  // member is read.
  if (row == nullptr) return -1;
  int32_t v = 0;
  if (jsonUtils_ParseInteger(member, row, &v) != 0) return -1;
  *value = v;
  return 0;
}

namespace {
// Opens a reply text and finds element 0, logging the parser's own message on failure.
json_t* replyRow(const char* keyword, const char* text, JsonDoc& doc, const char* arrayMessage) {
  // Loading into the caller's doc keeps the returned row valid for as long as the caller holds
  // doc.
  doc.root = text ? json_loads(text, JSON_DECODE_ANY, nullptr) : nullptr;
  if (!doc.isObject()) {
    OPLOG_ERR("DataStr is a non json string!");
    return nullptr;
  }
  // A null keyword is treated like a missing array and logged with the same message.
  json_t* row = keyword ? firstRow(keyword, doc) : nullptr;
  if (row == nullptr) OPLOG_ERR("%s data \"%s\" did not return an JSON-array!", arrayMessage, text);
  return row;
}

// Element 0 of a reply text read into data by read (nonzero: a member is missing or bad): 0, or -1.
template <typename T, typename Read>
int parseReply(const char* keyword, const char* text, const char* arrayMessage, T* data, Read read) {
  JsonDoc doc(nullptr);
  json_t* row = replyRow(keyword, text, doc, arrayMessage);
  // A null data is refused only after the text has been parsed and checked.
  if (row == nullptr || data == nullptr) return -1;
  // read returns nonzero on failure, so int and bool readers both work; members read before the
  // failing one stay written in data.
  return read(row, data) ? -1 : 0;
}

// The manual-override members of a channel (with TrueValue) or an IO channel.
int parseMOData(const char* keyword, const char* text, OpMenuMOData* data, bool trueValue) {
  return parseReply(keyword, text, "Request", data, [&](json_t* row, OpMenuMOData* d) {
    // The || chain stops at the first missing member; TrueValue is read, and required, only for a
    // channel, so an IO channel's TrueValue is left untouched.
    return jsonUtils_ParseDouble("Value", row, &d->Value) || jsonUtils_ParseDouble("MOValue", row, &d->MOValue) ||
           (trueValue && jsonUtils_ParseDouble("TrueValue", row, &d->TrueValue)) ||
           jsonUtils_ParseInteger("MOActive", row, &d->MOActive) ||
           jsonUtils_ParseInteger("MOTimer", row, &d->MOTimer) ||
           jsonUtils_ParseInteger("MODuration", row, &d->MODuration);
  });
}
}  // namespace

int JsonUtils_ParseCurveData(const char* keyword, const char* text, OpCurveData* data) {
  return parseReply(keyword, text, "Curve", data, [](json_t* row, OpCurveData* d) {
    if (jsonUtils_ParseDouble("MinX", row, &d->MinX) || jsonUtils_ParseDouble("MinY", row, &d->MinY) ||
        jsonUtils_ParseDouble("MaxX", row, &d->MaxX) || jsonUtils_ParseDouble("MaxY", row, &d->MaxY) ||
        jsonUtils_ParseInteger("PointCount", row, &d->PointCount) ||
        jsonUtils_ParseInteger("PointDecimals", row, &d->PointDecimals))
      return -1;
    // Points from an earlier call are freed first, so Points must be null or allocated; on any
    // later failure the new array stays in data for the caller to free.
    free(d->Points);
    d->Points = nullptr;
    // A negative count is stored as 0, leaving Points null.
    if (d->PointCount < 0) d->PointCount = 0;
    if (d->PointCount > 0) {
      d->Points = static_cast<OpCurvePoint*>(calloc(static_cast<size_t>(d->PointCount), sizeof(OpCurvePoint)));
      if (d->Points == nullptr) {
        OPLOG_ERR("Out of memory");
        return -1;
      }
    }
    json_t* points = json_object_get(row, "Points");
    if (!json_is_array(points)) {
      OPLOG_ERR("Curve data does not contain any point data!");
      return -1;
    }
    // An empty point list fails even when PointCount is 0.
    if (json_array_size(points) == 0) {
      OPLOG_ERR("Point data is empty!");
      return -1;
    }
    size_t n = json_array_size(points);
    // Reads at most PointCount points: extra ones are ignored, and when fewer come the rest stay
    // 0,0 from calloc.
    for (size_t k = 0; k < n && k < static_cast<size_t>(d->PointCount); k++) {
      json_t* p = json_array_get(points, k);
      // Each point must be an object with numeric "x" and "y"; a bad one stops the parse with the
      // earlier points already filled.
      if (jsonUtils_ParseDouble("x", p, &d->Points[k].x) || jsonUtils_ParseDouble("y", p, &d->Points[k].y))
        return -1;
    }
    return 0;
  });
}

int JsonUtils_ParseEditChannelMOData(const char* keyword, const char* text, OpMenuMOData* data) {
  return parseMOData(keyword, text, data, true);
}

int JsonUtils_ParseEditIOChannelMOData(const char* keyword, const char* text, OpMenuMOData* data) {
  return parseMOData(keyword, text, data, false);
}

int JsonUtils_ParseSchedRuleData(const char* keyword, const char* text, OpMenuSchedRuleData* data) {
  // Members are read in this order and the first missing one stops the parse; the members before
  // it stay filled.
  return parseReply(keyword, text, "SchedRule", data, [](json_t* row, OpMenuSchedRuleData* d) {
    // Texts longer than their fields are cut, never written past them.
    return jsonUtils_ParseInteger("Type", row, &d->Type) || jsonUtils_ParseInteger("Activate", row, &d->Activate) ||
           jsonUtils_ParseInteger("ActiveState", row, &d->ActiveState) ||
           jsonUtils_ParseString("StartDate", row, d->StartDate, sizeof d->StartDate) ||
           jsonUtils_ParseString("StartTime", row, d->StartTime, sizeof d->StartTime) ||
           jsonUtils_ParseString("EndDate", row, d->EndDate, sizeof d->EndDate) ||
           jsonUtils_ParseString("EndTime", row, d->EndTime, sizeof d->EndTime) ||
           jsonUtils_ParseInteger("WeekDays", row, &d->WeekDays) ||
           jsonUtils_ParseUInteger("PeriodTime", row, &d->PeriodTime) ||
           jsonUtils_ParseUInteger("Duration", row, &d->Duration) ||
           jsonUtils_ParseUInteger("Delay", row, &d->Delay) || jsonUtils_ParseUInteger("Status", row, &d->Status) ||
           jsonUtils_ParseUInteger("TimeLeft", row, &d->TimeLeft);
  });
}

int JsonUtils_ParseTimeScheduleData(const char* keyword, const char* text, OpMenuTimeScheduleData* data) {
  return parseReply(keyword, text, "TimeSchedule", data, [](json_t* row, OpMenuTimeScheduleData* d) {
    return jsonUtils_ParseUInteger("Status", row, &d->Status) ||
           jsonUtils_ParseUInteger("TimeLeft", row, &d->TimeLeft);
  });
}

int JsonUtils_ParseChannelData(const char* keyword, const char* text, OpMenuChannelData* data) {
  return parseReply(keyword, text, "Channel", data, [](json_t* row, OpMenuChannelData* d) {
    return jsonUtils_ParseDouble("Value", row, &d->Value) || jsonUtils_ParseDouble("LowLimit", row, &d->LowLimit) ||
           jsonUtils_ParseDouble("HighLimit", row, &d->HighLimit);
  });
}

int JsonUtils_ParseAlarmData(const char* keyword, const char* text, OpMenuAlarmData* data) {
  return parseReply(keyword, text, "Alarm", data, [](json_t* row, OpMenuAlarmData* d) {
    return jsonUtils_ParseDouble("Value", row, &d->Value) || jsonUtils_ParseDouble("Limit1", row, &d->Limit1) ||
           jsonUtils_ParseDouble("Limit2", row, &d->Limit2) ||
           jsonUtils_ParseDouble("Hysteresis", row, &d->Hysteresis) ||
           jsonUtils_ParseInteger("FilterOn", row, &d->FilterOn) ||
           jsonUtils_ParseInteger("FilterOff", row, &d->FilterOff) ||
           jsonUtils_ParseInteger("CondType", row, &d->CondType) ||
           jsonUtils_ParseUInteger("AlarmTime", row, &d->AlarmTime);
  });
}

// ---- menu-definition parsers

int JsonUtils_ParseOPMenuRuleString(const char* text, OpMenuRule* rule) {
  // An empty text is logged as information rather than an error, and leaves rule untouched.
  if (text == nullptr || text[0] == '\0') {
    OPLOG_INFO("RuleString is an empty string!");
    return -1;
  }
  if (rule == nullptr) {
    OPLOG_ERR("Pointer to Rule structure is NULL!");
    return -1;
  }
  JsonDoc doc(text);
  if (!doc.isObject()) {
    OPLOG_ERR("RuleString '%s' is not a json string!", text);
    return -1;
  }
  json_t* cond = json_object_get(doc.root, "cond");
  // A missing or non-text "cond" returns 5 without a message, unlike the other failures here.
  if (!json_is_string(cond)) return 5;
  static constexpr const char* kConds[] = {"==", "!=", ">", "<", ">=", "<="};
  const char* c = json_string_value(cond);
  int code = -1;
  // Codes follow the table: "==" 0, "!=" 1, ">" 2, "<" 3, ">=" 4, "<=" 5; the match is exact, so "
  // >" is refused.
  for (int k = 0; k < 6; k++)
    if (strcmp(c, kConds[k]) == 0) code = k;
  if (code < 0) {
    OPLOG_ERR("Error in condition string '%s', is not a known condition in the RuleString '%s'!", c, text);
    return -1;
  }
  // Compare is set before "val" is checked, so a failed value still leaves the new comparison in
  // rule.
  rule->Compare = static_cast<uint32_t>(code);
  json_t* val = json_object_get(doc.root, "val");
  if (!json_is_string(val)) {
    OPLOG_ERR("Could not parse the value for 'val' in the RuleString '%s'!", text);
    return 5;
  }
  const char* s = json_string_value(val);
  char* end = nullptr;
  // "val" must be a text holding exactly one number: "1.5" passes, while "1.5x" and "" fail. Value
  // is written even when the check below fails.
  rule->Value = strtod(s, &end);
  if (end == s || *end != '\0') {
    OPLOG_ERR("Could not convert the string '%s' to double!", s);
    return -1;
  }
  return 0;
}

namespace {
// A whole-number member of a link text: false (logged) when it has none.
bool linkMember(const JsonDoc& doc, const char* text, const char* name, json_int_t* out) {
  json_t* v = json_object_get(doc.root, name);
  if (!json_is_integer(v)) {
    OPLOG_ERR("Could not parse the value for '%s' in the LinkString '%s'!", name, text);
    return false;
  }
  *out = json_integer_value(v);
  return true;
}
}  // namespace

int JsonUtils_CheckOPMenuSummaryLink(const char* text) {
  if (text == nullptr || text[0] == '\0') {
    OPLOG_INFO("LinkString is an empty string!");
    return -1;
  }
  JsonDoc doc(text);
  if (!doc.isObject()) {
    OPLOG_ERR("LinkString '%s' is not a json string!", text);
    return -1;
  }
  json_int_t type = 0, target = 0;
  // Returns the Target only for links of Type 2; any other Type returns -1, and the Target is
  // narrowed to int.
  if (!linkMember(doc, text, "Type", &type) || type != 2 || !linkMember(doc, text, "Target", &target)) return -1;
  return static_cast<int>(target);
}

int JsonUtils_ParseOPMenuLinkAlias(const char* text, LinkInfo* link) {
  // The old label is freed before any check, so every return, including the early 0s, leaves Label
  // null or newly set.
  if (link != nullptr) {
    free(link->Label);
    link->Label = nullptr;
  }
  if (text == nullptr) {
    OPLOG_INFO("PropStr is NULL!");
    return 0;
  }
  // Null and empty texts both mean no alias and return 0.
  if (text[0] == '\0') return 0;
  if (link == nullptr) {
    OPLOG_ERR("LinkInfo is NULL!");
    return -1;
  }
  JsonDoc doc(text);
  if (!doc.isObject()) {
    OPLOG_ERR("PropStr '%s' is not a json string!", text);
    return -1;
  }
  json_t* alias = json_object_get(doc.root, "Alias");
  // A missing Alias is no error; an Alias that is not a text returns -1 without a message.
  if (alias == nullptr) return 0;
  if (!json_is_string(alias)) return -1;
  link->Label = strdup(json_string_value(alias));
  if (link->Label == nullptr) {
    OPLOG_ERR("Out of memeory!");
    return -1;
  }
  return 0;
}

int JsonUtils_ParseOPMenuLinkInfo(const char* text, LinkInfo* link) {
  if (text == nullptr || text[0] == '\0') {
    OPLOG_INFO("LinkString is an empty string!");
    return -1;
  }
  if (link == nullptr) {
    OPLOG_ERR("LinkInfo is NULL!");
    return -1;
  }
  // Reset before parsing, so a failed parse leaves Label null and Reserved 0.
  free(link->Label);
  link->Label = nullptr;
  link->Reserved = 0;
  JsonDoc doc(text);
  if (!doc.isObject()) {
    OPLOG_ERR("LinkString '%s' is not a json string!", text);
    return -1;
  }
  json_int_t member = 0;
  if (!linkMember(doc, text, "Type", &member)) return 5;
  // Type is stored even when it is not 2; that link then returns -1 with Target untouched.
  link->Type = static_cast<int16_t>(member);
  if (link->Type != 2) return -1;
  if (!linkMember(doc, text, "Target", &member)) return 5;
  // Target is narrowed to int16 without a range check.
  link->Target = static_cast<int16_t>(member);
  // The label is optional; a missing or non-text Label leaves Label null and still succeeds.
  json_t* label = json_object_get(doc.root, "Label");
  if (json_is_string(label)) {
    link->Label = strdup(json_string_value(label));
    if (link->Label == nullptr) {
      OPLOG_ERR("Out of memeory!");
      return -1;
    }
  }
  return 0;
}

// Returns an allocated copy the caller frees, or null; a missing or non-text member returns null
// without a message.
char* JsonUtils_ParseOPMenuString(const char* text, const char* member) {
  JsonDoc doc(text);
  if (!doc.isObject()) {
    OPLOG_ERR("PropString '%s' is not a json string!", text ? text : "");
    return nullptr;
  }
  json_t* v = member ? json_object_get(doc.root, member) : nullptr;
  if (!json_is_string(v)) return nullptr;
  char* copy = strdup(json_string_value(v));
  if (copy == nullptr) OPLOG_ERR("Out of memory: Could not duplicate string '%s'", json_string_value(v));
  return copy;
}

int JsonUtils_ParseButtonSetValue(const char* text, double* value) {
  JsonDoc doc(text);
  if (!doc.isObject()) {
    OPLOG_ERR("PropString '%s' is not a json string!", text ? text : "");
    return -1;
  }
  json_t* set = json_object_get(doc.root, "set");
  // "set" may be a number or a text holding exactly one number: 2, 2.5 and "2.5" all pass, "2.5V"
  // fails.
  if (json_is_number(set)) {
    *value = json_number_value(set);
    return 0;
  }
  if (json_is_string(set)) {
    const char* s = json_string_value(set);
    char* end = nullptr;
    *value = strtod(s, &end);
    if (end == s || *end != '\0') {
      OPLOG_ERR("Error parsing set-value from PropString %s: not a floating point number '%s' endptr = '%s'!", text, s,
                end ? end : "");
      return -1;
    }
    return 0;
  }
  OPLOG_ERR("Could not parse 'set' from PropString %s!", text);
  return -1;
}
