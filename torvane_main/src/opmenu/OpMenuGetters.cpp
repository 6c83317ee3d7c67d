// The panel's reads of the parameter bank and the fillers of the item record.
#include "OpMenuGetters.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "OpMenuBatch.h"
#include "OpMenuLog.h"
#include "OpMenuPace.h"

namespace {

constexpr int kTimeLimit = 30;
constexpr uint32_t kReadRequest = 1;

// Shared by the data reads; they run on the serial thread only.
char opMenu_RequestBuffer[2048];
// The parsers read this buffer right after dataRead fills it. Its contents last only until the
// next data read.
char opMenu_AnswerBuffer[4096];

// "sv" is also the fallback for a null or empty language. At most 9 characters are kept.
char opMenu_PanelLanguage[10] = "sv";
pthread_mutex_t opMenu_LanguageMutex = PTHREAD_MUTEX_INITIALIZER;

// Writes the double's bits least significant byte first, whatever the host byte order. putU16 and
// putU32 do the same, and putU16 drops the upper 16 bits.
void putDouble(uint8_t* at, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  for (int k = 0; k < 8; k++) at[k] = static_cast<uint8_t>(bits >> (8 * k));
}
void putU16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void putU32(uint8_t* at, uint32_t v) {
  for (int k = 0; k < 4; k++) at[k] = static_cast<uint8_t>(v >> (8 * k));
}
// A text of at most maxChars characters and its terminating zero.
void putText(uint8_t* at, const char* text, size_t maxChars) {
  size_t n = strnlen(text, maxChars);
  memcpy(at, text, n);
  at[n] = 0;
}

// Drops every whitespace character, including those inside the text: "A B" becomes "AB".
std::string trimmed(const char* begin, const char* end) {
  std::string out;
  for (const char* p = begin; p < end; p++)
    if (!isspace(static_cast<unsigned char>(*p))) out.push_back(*p);
  return out;
}

// Splits "KEYWORD{...;field;...}" into its keyword and its last field. false when the text has no
// '{' or fewer than two semicolons behind it, or a part is empty or too long.
bool splitRequest(const char* request, std::string& keyword, std::string& field, size_t fieldMax) {
  const char* brace = strchr(request, '{');
  if (brace == nullptr) return false;
  keyword = trimmed(request, brace);
  if (keyword.empty() || keyword.size() > 63) return false;
  const char* last = strrchr(brace, ';');
  if (last == nullptr) return false;
  const char* before = last;
  while (before > brace && *(before - 1) != ';') before--;
  if (before == brace) return false;  // only one semicolon behind the brace
  field = trimmed(before, last);
  return !field.empty() && field.size() <= fieldMax;
}

int isFree(int (*check)(int), int index) { return check ? check(index) : 1; }

// One data read: the request printed into the shared buffer and the answer into the other.
int dataRead(const char* format, const char* keyword, int index) {
  snprintf(opMenu_RequestBuffer, sizeof opMenu_RequestBuffer, format, keyword, index);
  opMenu_AnswerBuffer[0] = '\0';
  int status = PBUtils_Send(opMenu_SerialSession(), opMenu_GetPanelLanguage(), opMenu_RequestBuffer, kReadRequest,
                            kTimeLimit, opMenu_AnswerBuffer, sizeof opMenu_AnswerBuffer);
  if (status != 200) {
    OPLOG_ERR("PBUtils_Send() returned with error!");
    return -1;
  }
  return 0;
}

}  // namespace

// The returned pointer stays valid in the calling thread until that thread calls this again.
const char* opMenu_GetPanelLanguage() {
  // A copy per thread, so a concurrent change of the setting cannot tear the text being read.
  static thread_local char copy[10];
  pthread_mutex_lock(&opMenu_LanguageMutex);
  memcpy(copy, opMenu_PanelLanguage, sizeof copy);
  pthread_mutex_unlock(&opMenu_LanguageMutex);
  return copy;
}

void opMenu_SetPanelLanguage(const char* language) {
  pthread_mutex_lock(&opMenu_LanguageMutex);
  snprintf(opMenu_PanelLanguage, sizeof opMenu_PanelLanguage, "%s", language && language[0] ? language : "sv");
  pthread_mutex_unlock(&opMenu_LanguageMutex);
}

// ---- request values

int opMenu_GetRequestIntVal(const char* request, int* index, int* result) {
  if (request == nullptr || result == nullptr) {
    OPLOG_ERR("Request string or result pointer is NULL!");
    return -1;
  }
  std::string keyword, field;
  if (!splitRequest(request, keyword, field, 127)) return -1;
  int rc = JsonUtils_GetRequestIntVal(opMenu_SerialSession(), opMenu_GetPanelLanguage(), request, keyword.c_str(),
                                      index, field.c_str(), result);
  if (rc != 0) {
    if (index != nullptr)
      OPLOG_ERR("'JsonUtils_GetRequestIntVal('%s', '%s', '%d, '%s')' failed", request, keyword.c_str(), *index,
                field.c_str());
    else
      OPLOG_ERR("'JsonUtils_GetRequestIntVal('%s', '%s', '%s')' failed", request, keyword.c_str(), field.c_str());
    return -1;
  }
  return 0;
}

int opMenu_GetRequestStringVal(const char* request, int* index, char* buffer, size_t size) {
  if (request == nullptr || buffer == nullptr) {
    OPLOG_ERR("Request string or result pointer is NULL!");
    return -1;
  }
  std::string keyword, field;
  if (!splitRequest(request, keyword, field, 63)) return -1;
  int rc = JsonUtils_GetRequestStringVal(opMenu_SerialSession(), opMenu_GetPanelLanguage(), request,
                                         keyword.c_str(), index, field.c_str(), buffer, size);
  if (rc != 0) {
    if (index != nullptr)
      OPLOG_ERR("'JsonUtils_GetRequestStringVal('%s', '%s', '%d', '%s')' failed", request, keyword.c_str(), *index,
                field.c_str());
    else
      OPLOG_ERR("'JsonUtils_GetRequestStringVal('%s', '%s', '%s')' failed", request, keyword.c_str(), field.c_str());
    return -1;
  }
  return 0;
}

// Entries are separated by commas and trimmed of spaces only, not tabs. Example: "Off, On ,Auto"
// at index 1 gives "On", and index 3 gives false. The empty list "" gives an empty entry at index
// 0. entry must not be null.
bool opMenu_PickListEntry(const char* list, int index, std::string* entry) {
  if (list == nullptr || index < 0) return false;
  const char* p = list;
  for (int k = 0;; k++) {
    const char* end = strchr(p, ',');
    if (end == nullptr) end = p + strlen(p);
    if (k == index) {
      const char* b = p;
      while (b < end && *b == ' ') b++;
      const char* e = end;
      while (e > b && e[-1] == ' ') e--;
      entry->assign(b, static_cast<size_t>(e - b));
      return true;
    }
    if (*end == '\0') return false;
    p = end + 1;
  }
}

// Returns the first entry equal to text, or -1 when none is.
int opMenu_PickListIndex(const char* list, const char* text) {
  std::string entry;
  for (int k = 0; opMenu_PickListEntry(list, k, &entry); k++)
    if (entry == text) return k;
  return -1;
}

// A numeric answer is passed through as it is. A text answer is mapped to its position in list.
// Example: "On" in "Off,On" gives 1, and a text not in the list gives -1.
int opMenu_GetRequestPickVal(const char* request, const char* list, int* result) {
  if (request == nullptr || result == nullptr) {
    OPLOG_ERR("Request string or result pointer is NULL!");
    return -1;
  }
  std::string keyword, field;
  if (!splitRequest(request, keyword, field, 127)) return -1;
  char text[256];
  bool isText = false;
  int rc = JsonUtils_GetRequestIntOrText(opMenu_SerialSession(), opMenu_GetPanelLanguage(), request, keyword.c_str(),
                                         field.c_str(), result, text, sizeof text, &isText);
  if (rc != 0) {
    OPLOG_ERR("'JsonUtils_GetRequestIntOrText('%s', '%s', '%s')' failed", request, keyword.c_str(), field.c_str());
    return -1;
  }
  if (!isText) return 0;
  *result = opMenu_PickListIndex(list, text);
  if (*result < 0) {
    OPLOG_ERR("'%s' of '%s' is none of the pick list's entries", text, request);
    return -1;
  }
  return 0;
}

int opMenu_GetResourceDoubleVal(const char* keyword, int index, const char* field, double* result) {
  if (keyword == nullptr || field == nullptr || result == nullptr) return -1;
  return JsonUtils_GetResDoubleVal(opMenu_SerialSession(), opMenu_GetPanelLanguage(), keyword, index, field,
                                   result);
}

namespace {
// Property texts are stored with single quotes; the panel code reads them as JSON.
void propStringQuotes(const char* const* fields, char** texts, int count) {
  for (int k = 0; k < count; k++)
    if (strcmp(fields[k], "PropString") == 0 && texts[k] != nullptr)
      for (char* p = texts[k]; *p; p++)
        if (*p == '\'') *p = '"';
}

// Quotes are converted only after a successful read. On failure the texts are left as
// JsonUtils_GetStringArray left them.
int getDbStrings(PBUtils_Session* session, const char* keyword, int index, const char* const* fields, char** texts,
                 int count) {
  if (keyword == nullptr || fields == nullptr || texts == nullptr) return -1;
  int rc = JsonUtils_GetStringArray(session, opMenu_GetPanelLanguage(), keyword, index, fields, texts, count);
  if (rc != 0) return rc;
  propStringQuotes(fields, texts, count);
  return 0;
}
}  // namespace

// Texts held by the batch get the same quote conversion as a direct read, so callers see the same
// result on either path. Otherwise one paced request goes out on the build session; the pacing
// object lives for the duration of the read.
int opMenu_GetDbStrings(const char* keyword, int index, const char* const* fields, char** texts, int count) {
  if (opMenu_BatchTake(keyword, index, fields, texts, count)) {
    propStringQuotes(fields, texts, count);
    return 0;
  }
  OpMenuPacedRequest paced;
  return getDbStrings(opMenu_BuildSession(), keyword, index, fields, texts, count);
}
// No batch, no pacing, and the serial session instead of the build session.
int opMenu_GetDbStringsSerial(const char* keyword, int index, const char* const* fields, char** texts, int count) {
  return getDbStrings(opMenu_SerialSession(), keyword, index, fields, texts, count);
}

// ---- data reads

int opMenu_GetCrvData(const char* keyword, int index, OpCurveData* data) {
  if (dataRead("%s{*i=%d;MinX;MinY;MaxX;MaxY;PointCount;PointDecimals;Points{x;y;}}", keyword, index) != 0)
    return -1;
  if (JsonUtils_ParseCurveData(keyword, opMenu_AnswerBuffer, data) != 0) {
    OPLOG_ERR("JsonUtils_ParseCurveData() returned with error!");
    return -1;
  }
  return 0;
}

int opMenu_GetSRuleData(const char* keyword, int index, OpMenuSchedRuleData* data) {
  if (dataRead("%s{*i=%d;Type;Activate;ActiveState;StartDate;StartTime;EndDate;EndTime;WeekDays;PeriodTime;"
               "Duration;Delay;Status;TimeLeft;}",
               keyword, index) != 0)
    return -1;
  if (JsonUtils_ParseSchedRuleData(keyword, opMenu_AnswerBuffer, data) != 0) {
    OPLOG_ERR("JsonUtils_ParseSchedRuleData() returned with error!");
    return -1;
  }
  return 0;
}

int opMenu_GetTScheduleData(const char* keyword, int index, OpMenuTimeScheduleData* data) {
  if (dataRead("%s{*i=%d;Status;TimeLeft;}", keyword, index) != 0) return -1;
  if (JsonUtils_ParseTimeScheduleData(keyword, opMenu_AnswerBuffer, data) != 0) {
    OPLOG_ERR("JsonUtils_ParseTimeScheduleData() returned with error!");
    return -1;
  }
  return 0;
}

int opMenu_GetChnData(const char* keyword, int index, OpMenuChannelData* data) {
  if (dataRead("%s{*i=%d;Value;LowLimit;HighLimit;}", keyword, index) != 0) return -1;
  if (JsonUtils_ParseChannelData(keyword, opMenu_AnswerBuffer, data) != 0) {
    OPLOG_ERR("JsonUtils_ParseChannelData() returned with error!");
    return -1;
  }
  return 0;
}

int opMenu_GetAlrData(const char* keyword, int index, OpMenuAlarmData* data) {
  if (dataRead("%s{*i=%d;Value;Limit1;Limit2;Hysteresis;FilterOn;FilterOff;AlarmTime;CondType;}", keyword, index) !=
      0)
    return -1;
  if (JsonUtils_ParseAlarmData(keyword, opMenu_AnswerBuffer, data) != 0) {
    OPLOG_ERR("JsonUtils_ParseAlarmData() returned with error!");
    return -1;
  }
  return 0;
}

// ---- node fillers

int opMenu_GetOpChannelData(int channel, uint8_t* record) {
  // On success, fills three doubles at bytes 6, 14 and 22 of the record. On failure the record is
  // left untouched.
  if (isFree(opMenu_Hooks()->ChannelIsFree, channel) != 0) {
    OPLOG_ERR("Channel(%d) does not exists!", channel);
    return -1;
  }
  OpMenuChannelData d{};
  if (opMenu_GetChnData("CHANNEL", channel, &d) != 0) {
    OPLOG_ERR("Could not get data for Channel(%d)!", channel);
    return -1;
  }
  putDouble(record + 6, d.Value);
  putDouble(record + 14, d.LowLimit);
  putDouble(record + 22, d.HighLimit);
  return 0;
}

int opMenu_GetOpAlarmData(OpMenu* node, uint8_t* record) {
  if (node == nullptr) return -1;
  int alarm = node->ItemIndex;
  if (isFree(opMenu_Hooks()->AlarmIsFree, alarm) != 0) {
    OPLOG_ERR("Alarm(%d) does not exists!", alarm);
    return -1;
  }
  OpMenuAlarmData d{};
  if (opMenu_GetAlrData("ALARM", alarm, &d) != 0) {
    OPLOG_ERR("Could not get data for Alarm(%d)!", alarm);
    return -1;
  }
  putDouble(record + 6, d.Limit1);
  putDouble(record + 14, d.Limit2);
  putDouble(record + 22, d.Hysteresis);
  putU16(record + 30, static_cast<uint32_t>(d.FilterOn));
  putU16(record + 32, static_cast<uint32_t>(d.FilterOff));
  record[34] = 0;
  // A zero time, or a failed conversion to local time, leaves byte 34 at 0, so the time text is
  // empty. The format gives 19 characters, within the 21 allowed.
  if (d.AlarmTime != 0) {
    time_t t = static_cast<time_t>(d.AlarmTime);
    struct tm tmv{};
    char text[22];
    if (localtime_r(&t, &tmv) != nullptr && strftime(text, sizeof text, "%F %H:%M:%S", &tmv) > 0)
      putText(record + 34, text, 21);
  }
  record[56] = static_cast<uint8_t>(d.CondType);
  if (d.Value > 0.5)
    node->Flags |= OPMENU_FLAG_ALARM_ACTIVE;
  else
    node->Flags &= ~OPMENU_FLAG_ALARM_ACTIVE;
  return 0;
}

// Byte 8 holds the status and bytes 9 to 12 the time left, least significant byte first.
int opMenu_GetOpTimeScheduleData(int schedule, uint8_t* record) {
  if (isFree(opMenu_Hooks()->TimeScheduleIsFree, schedule) != 0) {
    OPLOG_ERR("TimeSchedule(%d) does not exists!", schedule);
    return -1;
  }
  OpMenuTimeScheduleData d{};
  if (opMenu_GetTScheduleData("TIMESCHEDULE", schedule, &d) != 0) {
    OPLOG_ERR("Could not get data for TimeSchedule(%d)!", schedule);
    return -1;
  }
  record[8] = static_cast<uint8_t>(d.Status);
  putU32(record + 9, d.TimeLeft);
  return 0;
}

// The type is checked before anything is written, so a bad type leaves the record untouched. Type
// 1 writes two times and the weekdays, type 5 three 32-bit periods, and types 2 to 4 two times and
// two dates, each text at most 8 or 10 characters plus its zero.
int opMenu_GetOpScheduleRuleData(int rule, uint8_t* record) {
  if (isFree(opMenu_Hooks()->ScheduleRuleIsFree, rule) != 0) {
    OPLOG_ERR("ScheduleRule(%d) does not exists!", rule);
    return -1;
  }
  OpMenuSchedRuleData d{};
  if (opMenu_GetSRuleData("SCHEDULERULE", rule, &d) != 0) {
    OPLOG_ERR("Could not get data for ScheduleRule(%d)!", rule);
    return -1;
  }
  if (d.Type < 1 || d.Type > 5) {
    OPLOG_ERR("ScheduleRule(%d). Invalid rule type %d!", rule, d.Type);
    return -1;
  }
  record[6] = static_cast<uint8_t>(d.Type);
  record[7] = static_cast<uint8_t>(d.Activate);
  record[8] = static_cast<uint8_t>(d.ActiveState);
  record[9] = static_cast<uint8_t>(d.Status);
  putU32(record + 10, d.TimeLeft);
  switch (d.Type) {
    case 1:
      putText(record + 14, d.StartTime, 8);
      putText(record + 23, d.EndTime, 8);
      putU16(record + 32, static_cast<uint32_t>(d.WeekDays));
      break;
    case 5:
      putU32(record + 14, d.PeriodTime);
      putU32(record + 18, d.Duration);
      putU32(record + 22, d.Delay);
      break;
    default:
      putText(record + 14, d.StartTime, 8);
      putText(record + 23, d.EndTime, 8);
      putText(record + 32, d.StartDate, 10);
      putText(record + 43, d.EndDate, 10);
      break;
  }
  return 0;
}

// Item 0 carries the X range and item 1 the Y range; item n≥2 carries point n−2. Example:
// ItemIndex 4 reads Points[2]. The old Points array is freed and nulled first, so an answer
// without points leaves null, which the range check catches. A failed read frees the whole cache.
int opMenu_GetOpCurvePointData(OpMenu* node, OpMenu* /*curveParent*/, uint8_t* record) {
  if (node == nullptr) {
    OPLOG_ERR("OpMenu is NULL");
    return -1;
  }
  int curve = node->SubjectIndex;
  if (isFree(opMenu_Hooks()->CurveIsFree, curve) != 0) {
    OPLOG_ERR("Curve(%d) does not exists!", curve);
    return -1;
  }
  // The curve's data is cached on the node whose children are its points, and refreshed whole at
  // every read of a point.
  OpMenu* parent = node->ParentSubMenu != nullptr ? node->ParentSubMenu : node;
  if (parent->CurveData != nullptr) {
    free(parent->CurveData->Points);
    parent->CurveData->Points = nullptr;
  } else {
    parent->CurveData = static_cast<OpCurveData*>(calloc(1, sizeof(OpCurveData)));
    if (parent->CurveData == nullptr) {
      OPLOG_ERR("Out of memory");
      return -1;
    }
  }
  OpCurveData* data = parent->CurveData;
  if (opMenu_GetCrvData("CURVE", curve, data) != 0) {
    OpMenu_FreeCurveData(&parent->CurveData);
    OPLOG_ERR("Could not get data for Curve(%d)!", curve);
    return -1;
  }
  int k = node->ItemIndex;
  if (k == 0) {
    putDouble(record + 6, data->MinX);
    putDouble(record + 14, data->MaxX);
  } else if (k == 1) {
    putDouble(record + 6, data->MinY);
    putDouble(record + 14, data->MaxY);
  } else {
    int point = k - 2;
    if (point < 0 || point >= data->PointCount || data->Points == nullptr) {
      OPLOG_ERR("Point index %d is out of range!", point);
      return -1;
    }
    putDouble(record + 6, data->Points[point].x);
    putDouble(record + 14, data->Points[point].y);
  }
  // Byte 22 holds the point decimals for every item, the ranges included.
  record[22] = static_cast<uint8_t>(data->PointDecimals);
  return 0;
}
