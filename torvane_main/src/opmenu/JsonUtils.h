// The panel's data queries: read requests sent to the parameter bank through the in-process client
// with single values picked out of the JSON replies, and the parsers of reply texts and of the
// small JSON texts of the menu definitions (rules, links, aliases, labels, button values).
// Every function looks at element 0 of the reply's array only.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "OpMenuRecords.h"

struct OpMenuChannelData {
  double Value;
  double LowLimit;
  double HighLimit;
};

struct OpMenuAlarmData {
  double Value;
  double Limit1;
  double Limit2;
  double Hysteresis;
  int32_t FilterOn;
  int32_t FilterOff;
  int32_t CondType;
  uint32_t AlarmTime;
};

struct OpMenuSchedRuleData {
  int32_t Activate;
  uint32_t Status;
  uint32_t TimeLeft;
  int32_t Type;
  int32_t ActiveState;
  char StartTime[10];
  char StartDate[12];
  char EndTime[10];
  char EndDate[12];
  int32_t WeekDays;
  uint32_t PeriodTime;
  uint32_t Duration;
  uint32_t Delay;
};

struct OpMenuTimeScheduleData {
  uint32_t Status;
  uint32_t TimeLeft;
};

// What the manual-override parsers fill (the members of a manual-override entry).
struct OpMenuMOData {
  int32_t MOActive;
  int32_t MOTimer;
  int32_t MODuration;
  double Value;
  double MOValue;
  double TrueValue;
};

struct LinkInfo {
  int16_t Type;
  int16_t Reserved;  // reset to 0 by the link parser
  int16_t Target;
  char* Label;       // allocated or null
};

// Request functions: 0 success; -1 request failed, not JSON, array missing or empty; 5 a member
// missing or of the wrong kind (-1 in JsonUtils_GetStringArray).
int JsonUtils_GetRequestIntVal(PBUtils_Session* session, const char* language, const char* request,
                               const char* keyword, int* index, const char* field, int* value);
int JsonUtils_GetRequestStringVal(PBUtils_Session* session, const char* language, const char* request,
                                  const char* keyword, int* index, const char* field, char* out, size_t size);
// The last field as an integer (*isText false) or as a text into out (*isText true).
int JsonUtils_GetRequestIntOrText(PBUtils_Session* session, const char* language, const char* request,
                                  const char* keyword, const char* field, int* value, char* out, size_t size,
                                  bool* isText);
int JsonUtils_GetResDoubleVal(PBUtils_Session* session, const char* language, const char* keyword, int index,
                              const char* field, double* value);
// texts[k] become allocated texts (the caller frees them); texts left from an earlier call are freed.
int JsonUtils_GetStringArray(PBUtils_Session* session, const char* language, const char* keyword, int index,
                             const char* const* fields, char** texts, int count);
// One read of the fields of several rows, "KEYWORD{i=[a,b,...];field;...;}", into answer (its
// size is the room). take(index, texts) gets each row of the reply whose every field has a text by
// the rules of JsonUtils_GetStringArray and whose own read by JsonUtils_GetStringArray would have
// fitted that read's answer: the rows left out are those that read answers otherwise, whatever it
// answers. texts are in the order of fields; take may keep one by setting its place to null, the
// rest are freed after the call. 0; 1 when the reply did not fit answer; -1 when the read failed or
// its reply is no list of rows.
int JsonUtils_GetStringRows(PBUtils_Session* session, const char* language, const char* keyword,
                            const int* indexes, int n, const char* const* fields, int count, std::vector<char>& answer,
                            const std::function<void(int index, char** texts)>& take);

// Member readers: 0, or -1 with "Could not parse '%s' from query string!".
int jsonUtils_ParseInteger(const char* name, json_t* object, int32_t* out);
int jsonUtils_ParseUInteger(const char* name, json_t* object, uint32_t* out);
int jsonUtils_ParseDouble(const char* name, json_t* object, double* out);
int jsonUtils_ParseString(const char* name, json_t* object, char* out, size_t size);

// Reply parsers: 0, or -1.
int JsonUtils_ParseResIntData(const char* keyword, const char* text, const char* member, int* value);
int JsonUtils_ParseCurveData(const char* keyword, const char* text, OpCurveData* data);
int JsonUtils_ParseEditChannelMOData(const char* keyword, const char* text, OpMenuMOData* data);
int JsonUtils_ParseEditIOChannelMOData(const char* keyword, const char* text, OpMenuMOData* data);
int JsonUtils_ParseSchedRuleData(const char* keyword, const char* text, OpMenuSchedRuleData* data);
int JsonUtils_ParseTimeScheduleData(const char* keyword, const char* text, OpMenuTimeScheduleData* data);
int JsonUtils_ParseChannelData(const char* keyword, const char* text, OpMenuChannelData* data);
int JsonUtils_ParseAlarmData(const char* keyword, const char* text, OpMenuAlarmData* data);

// Menu-definition parsers.
int JsonUtils_ParseOPMenuRuleString(const char* text, OpMenuRule* rule);
int JsonUtils_CheckOPMenuSummaryLink(const char* text);
int JsonUtils_ParseOPMenuLinkAlias(const char* text, LinkInfo* link);
int JsonUtils_ParseOPMenuLinkInfo(const char* text, LinkInfo* link);
char* JsonUtils_ParseOPMenuString(const char* text, const char* member);
int JsonUtils_ParseButtonSetValue(const char* text, double* value);
