// The per-resource menu builders (applications, summaries, reference resources, manual
// overrides, alarm lists, IO-channel and SD-card lists, curve and schedule sub-menus) live in
// opmenu/resources, above the resource types. opmenu reaches them through this table, which that
// module installs at start (OpMenuRes_Install). Until it is installed, every builder answers as
// "nothing to show".
#pragma once

#include <cstdint>

#include "OpMenuRecords.h"

struct OpMenuBuilders {
  int (*Application_BuildMenus)(OpMenu* root, int* count);
  int (*RefRes_BuildMenus)(OpMenu* root, int refIndex, int* count);
  int (*ManualOverride_Init)();
  void* (*ManualOverride_GetMOMenu)(int reg, OpMOMenu* active, OpMOMenu* available, int* error);
  int (*ManualOverride_ReadMoMenu)(OpMOMenu* menu, uint8_t* reply, uint16_t* replyLength);
  int (*ManualOverride_WriteMoMenu)(OpMOMenu* menu, const uint8_t* data, PBUtils_Session* session);
  int (*ManualOverride_ReadMoEditMenu)(OpMOMenu* menu, uint8_t* reply, uint16_t* replyLength,
                                       PBUtils_Session* session);
  int (*Alarm_GetActiveAlarms)(OpStaticMenu* root, int firstRegister);
  int (*Alarm_GetAlarmLog)(OpStaticMenu* root, int firstRegister);
  int (*Alarm_IsAckable)(const OpStaticMenu* entry);
  int (*Alarm_GetActiveDbStrings)(OpStaticMenu* entry);
  int (*Alarm_GetOpMenuDbStrings)(OpStaticMenu* entry);
  int (*IOUnit_BuildIOChannelList)(OpStaticMenu* root, int first, int last, int icon);
  OpStaticMenu* (*IOUnit_GetListEntry)(OpStaticMenu* root, int reg);
  int (*SdCardRes_GetStatus)(int* busy, int* result);
  int (*SdCardRes_GetFileList)(OpStaticMenu* root);
  int (*Curve_CreateExtraPoint)(OpMenu* node);
  int (*ScheduleRule_AddScheduleRule)(OpMenu* node, int ruleIndex);
  int (*ScheduleRule_SetupCreateNode)(OpMenu* node);
};
// Copies the table; null members keep the "nothing to show" answer.
void OpMenu_SetBuilders(const OpMenuBuilders* builders);

// The manual-override menus' change counter and its snapshot (under mo_MenuMutex).
void OpMenu_ManualOverride_TakeSnapshot();
int OpMenu_ManualOverride_IsDirty();
