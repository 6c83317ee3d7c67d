// The panel's reads of the parameter bank: the value of a request's last field (static items and
// rules), and the live data of channel, alarm, curve, time-schedule and schedule-rule nodes written
// into the 61-byte item record that goes to the panel. Data reads share one request and one answer
// buffer and run on the serial thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "JsonUtils.h"
#include "OpMenuRecords.h"

constexpr int OPMENU_ITEM_RECORD_SIZE = 61;

int opMenu_GetRequestIntVal(const char* request, int* index, int* result);
int opMenu_GetRequestStringVal(const char* request, int* index, char* buffer, size_t size);
// A pick list's choices are the comma-separated entries of its list. Its value is the chosen
// entry's position: a read request whose field is a number gives it as it is, one whose field is a
// text gives the position of that text among the entries (a text that is no entry fails the read).
int opMenu_GetRequestPickVal(const char* request, const char* list, int* result);
int opMenu_PickListIndex(const char* list, const char* text);
// The entry at position index; false when the list has no such entry.
bool opMenu_PickListEntry(const char* list, int index, std::string* entry);
int opMenu_GetResourceDoubleVal(const char* keyword, int index, const char* field, double* result);
// The build thread's read of a row's texts: taken from the texts read ahead when they are held
// there (OpMenuBatch.h), otherwise asked for alone, paced (OpMenuPace.h).
int opMenu_GetDbStrings(const char* keyword, int index, const char* const* fields, char** texts, int count);
int opMenu_GetDbStringsSerial(const char* keyword, int index, const char* const* fields, char** texts, int count);

int opMenu_GetCrvData(const char* keyword, int index, OpCurveData* data);
int opMenu_GetSRuleData(const char* keyword, int index, OpMenuSchedRuleData* data);
int opMenu_GetTScheduleData(const char* keyword, int index, OpMenuTimeScheduleData* data);
int opMenu_GetChnData(const char* keyword, int index, OpMenuChannelData* data);
int opMenu_GetAlrData(const char* keyword, int index, OpMenuAlarmData* data);

// Node fillers: write from byte 6 of the item record; 0, or -1 after their message.
int opMenu_GetOpChannelData(int channel, uint8_t* record);
int opMenu_GetOpAlarmData(OpMenu* node, uint8_t* record);
int opMenu_GetOpTimeScheduleData(int schedule, uint8_t* record);
int opMenu_GetOpScheduleRuleData(int rule, uint8_t* record);
int opMenu_GetOpCurvePointData(OpMenu* node, OpMenu* curveParent, uint8_t* record);

// The language every panel request is made in: the panel setting copied at each build.
const char* opMenu_GetPanelLanguage();
void opMenu_SetPanelLanguage(const char* language);
