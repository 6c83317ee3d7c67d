// The panel's own lists (alarms, IO channels, SD-card files) and the manual-override menus,
// as the register dispatcher and the readers and writers use them.
#pragma once

#include <cstdint>

#include "OpMenuRecords.h"

int OpMenu_ManualOverride_Init();
// The record for a register of 0xA000..0xBFFF; null when there is none (*error set on a failure).
void* OpMenu_ManualOverride_GetMOMenu(int reg, OpMOMenu* active, OpMOMenu* available, int* error);
int OpMenu_ManualOverride_ReadMoMenu(OpMOMenu* menu, uint8_t* reply, uint16_t* replyLength);
int OpMenu_ManualOverride_WriteMoMenu(OpMOMenu* menu, const uint8_t* data, PBUtils_Session* session);
int OpMenu_ManualOverride_ReadMoEditMenu(OpMOMenu* menu, uint8_t* reply, uint16_t* replyLength,
                                         PBUtils_Session* session);

// Alarm-list entries (item types 212 and 213) are static records that keep: Register its
// register, ObjectIndex the alarm, MinValue the event time (seconds since the epoch), MaxValue the
// alarm class, ValueFormat 1 while the alarm is active, NAME the alarm's name and Confirm its
// message (fetched by the reader when absent), Info the entry's information text.
int OpMenu_Alarm_GetActiveAlarms(OpStaticMenu* root, int firstRegister);
int OpMenu_Alarm_GetAlarmLog(OpStaticMenu* root, int firstRegister);
int OpMenu_Alarm_IsAckable(const OpStaticMenu* entry);
int OpMenu_Alarm_GetActiveDbStrings(OpStaticMenu* entry);
int Opmenu_Alarm_GetOpMenuDbStrings(OpStaticMenu* entry);

int OpMenu_IOUnit_BuildIOChannelList(OpStaticMenu* root, int first, int last, int icon);
OpStaticMenu* OpMenu_IOUnit_GetListEntry(OpStaticMenu* root, int reg);

// busy: the SD card works on a command; result: that command's result.
int OpMenu_SdCardRes_GetStatus(int* busy, int* result);
// SD-card file entries keep the file name as NAME and their file-kind bits in MaxValue.
int OpMenu_SdCardRes_GetFileList(OpStaticMenu* root);

int OpMenu_Curve_CreateExtraPoint(OpMenu* node);
int OpMenu_ScheduleRule_AddScheduleRule(OpMenu* node, int ruleIndex);
int OpMenu_ScheduleRule_SetupCreateNode(OpMenu* node);
