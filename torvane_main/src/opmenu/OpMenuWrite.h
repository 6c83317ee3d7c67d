// The panel's writes and deletes: each becomes a request of the request language sent through
// the serial thread's own parameter-bank session. Every text from the panel goes into a request
// quoted and escaped (or is refused), numbers with full precision, non-finite numbers refused.
#pragma once

#include <cstdint>

#include "OpMenuRecords.h"

int opMenu_WriteSingleData(OpMenu* menu, const uint8_t* data);
int opMenu_DeleteSingleData(OpMenu* menu);
int opMenu_WriteStaticMenu(void* record, const uint8_t* data);

int opMenu_EditDvalue(const char* keyword, int index, double value);
int opMenu_EditAlarm(int index, const uint8_t* data);
int opMenu_EvalButton(OpMenu* first);
int opMenu_EditScheduleRule(OpMenu* node, const uint8_t* data);
int opMenu_CreateScheduleRule(OpMenu* node, const uint8_t* data);
int opMenu_DeleteScheduleRule(OpMenu* node);
int opMenu_EditCurvePoint(OpMenu* node, const uint8_t* data);
int opMenu_WriteCurvePoints(int curve, const OpCurveData* cache, int skip);
int opMenu_AddCurvePoint(OpMenu* node, const uint8_t* data);
int opMenu_CreateCurvePoint(OpMenu* node, const uint8_t* data);
int opMenu_DeleteCurvePoint(OpMenu* node);

// The request last sent (for tests); empty before the first.
const char* opMenu_LastWriteRequest();
void opMenu_ClearLastWriteRequest();
