// Start functions of the resource types, in the parameter bank's start order, and what the
// parameter bank and the types ask of one another: dependent deletes, identifier paths,
// application membership, parents, and the state of the system and user modules.
#pragma once

#include <cstdint>

#include "PBResourceUtil.h"
#include "ParBank.h"

struct PutRequestItem;
struct ResourceRef;

// Where each type's dependants stand when an instance of another type goes (the descriptors'
// CascadeOrder): lower numbers append their DELETEs first.
enum : int {
  RES_CASCADE_ALARM = 10, RES_CASCADE_ALARMGROUP = 20, RES_CASCADE_CHANNEL = 30, RES_CASCADE_CONNECTION = 40,
  RES_CASCADE_CURVE = 50, RES_CASCADE_EXTDEVMAIL = 60, RES_CASCADE_IOCHANNEL = 70, RES_CASCADE_IOUNIT = 80,
  RES_CASCADE_LOGVALUE = 90, RES_CASCADE_LOGVIEW = 100, RES_CASCADE_LOGVIEWRCPT = 110, RES_CASCADE_LOGVIEWRES = 120,
  RES_CASCADE_MODBUSMAP = 130, RES_CASCADE_MODBUSMAPOBJ = 140, RES_CASCADE_MODBUSREGDEF = 150,
  RES_CASCADE_OVERVIEW = 160, RES_CASCADE_OVERVIEWOBJECT = 170, RES_CASCADE_RECIPIENT = 180,
  RES_CASCADE_REFERENCERESOURCE = 190, RES_CASCADE_SCHEDULERULE = 200, RES_CASCADE_SHARE = 210,
  RES_CASCADE_SHAREACCEPT = 220, RES_CASCADE_SHAREREF = 230, RES_CASCADE_SHARETEMPLATE = 240,
  RES_CASCADE_SHOWRESDEF = 250, RES_CASCADE_SUBSCRIPTION = 260, RES_CASCADE_SUMMARY = 270,
  RES_CASCADE_SUMMARYROW = 280, RES_CASCADE_TIMESCHEDULE = 290,
};

// FileRes
int FileRes_Init();
// System
int System_Init();
int System_IsBackupRunning();
int System_IsRestoreActive();
int System_IsSystemRestoreRunning();
int System_IsTemplateRestoreRunning();
int System_IsRestoringAll();
int System_CommonBackupFunc(int index, int capacity, char* buffer, int* length, PBBackupDataFormatter formatter, const ColumnDef* columns, const char* keyword);
// Channel
int Channel_Init();
int Channel_AppendDependentDeletes(int index, PutRequestItem** chain);
int Channel_ResolveTemplatePath(const char** cursor);
int Channel_IsInAppSubtree(int index, int appIndex);
int Channel_GetParentRef(const ResourceRef* ref, ResourceRef* parent);
// LogValue
int LogValue_Init();
int LogValue_DeleteForChannel(int index, PutRequestItem** chain);
int LogValue_FindByPath(const char** cursor);
int LogValue_BelongsToApplication(int index, int appIndex);
// User
int User_Init();
int User_SetRequestContextFromSID(const uint8_t* request);
int User_CheckApiKey(const char* key);
// Alarm
int Alarm_Init();
int Alarm_DeleteForApplication(int index, PutRequestItem** chain);
int Alarm_DeleteForChannel(int index, PutRequestItem** chain);
int Alarm_FindByPath(const char** cursor);
int Alarm_BelongsToApplication(int index, int appIndex);
// MailHost
int MailHost_Init();
// Recipient (the rest in Recipient.h)
int Recipient_Init();
// AlarmGroup
int AlarmGroup_Init();
int AlarmGroup_UnlinkAlarm(int index, PutRequestItem** chain);
int AlarmGroup_DeleteForApplication(int index, PutRequestItem** chain);
int AlarmGroup_UnlinkRecipient(int index, PutRequestItem** chain);
int AlarmGroup_FindByPath(const char** cursor);
int AlarmGroup_BelongsToApplication(int index, int appIndex);
// Curve
int Curve_Init();
int Curve_AppendDependentDeletes(int index, PutRequestItem** chain);
int Curve_ResolveTemplatePath(const char** cursor);
int Curve_IsInAppSubtree(int index, int appIndex);
// TimeSchedule
int TimeSchedule_Init();
int TimeSchedule_CollectForApp(int index, PutRequestItem** chain);
int TimeSchedule_FindByPath(const char** cursor);
int TimeSchedule_BelongsToApp(int index, int appIndex);
int TimeSchedule_CheckIndex(int index);
// LogView
int LogView_Init();
int LogView_DeleteForApplication(int index, PutRequestItem** chain);
// LogViewRcpt
int LogViewRcpt_Init();
int LogViewRcpt_DeleteForLogView(int index, PutRequestItem** chain);
int LogViewRcpt_DeleteForRecipient(int index, PutRequestItem** chain);
// LogViewRes
int LogViewRes_Init();
int LogViewRes_DeleteForLogView(int index, PutRequestItem** chain);
int LogViewRes_DeleteForResource(int refType, int index, PutRequestItem** chain);
// ScheduleRule
int ScheduleRule_Init();
int ScheduleRule_CollectForSchedule(int index, PutRequestItem** chain);
int ScheduleRule_FindByPath(const char** cursor);
// CalendarRes
int CalendarRes_Init();
// CalendarDate
int CalendarDate_Init();
// ObjectTypeDef
int ObjectTypeDef_Init();
// ComMotor
int ComMotor_Init();
// DevTypeDef
int DevTypeDef_Init();
// ModbusTcp
int ModbusTcp_Init();
void ModbusTcp_SetReconnectStatus(int index);
// IOUnit
int IOUnit_Init();
int IOUnit_DeleteForShare(int index, PutRequestItem** chain);
int IOUnit_BelongsToApplication(int index, int appIndex);
int IOUnit_GetParent(const ResourceRef* ref, ResourceRef* parent);
// ShowResDef
int ShowResDef_Init();
int ShowResDef_DeleteForParent(int refType, int index, PutRequestItem** chain);
// SensorTypeDef
int SensorTypeDef_Init();
// IOChannel
int IOChannel_Init();
int IOChannel_DeleteForIOUnit(int index, PutRequestItem** chain);
int IOChannel_DeleteForShareRef(int index, PutRequestItem** chain);
int IOChannel_BelongsToApplication(int index, int appIndex);
int IOChannel_GetParent(const ResourceRef* ref, ResourceRef* parent);
// Connection
int Connection_Init();
int Connection_AppendDependentDeletes(int refType, int index, PutRequestItem** chain);
// The highest connection index, and the applications of the source and target channel of one
// connection (1 for a connection from a channel to a channel whose channels both exist).
int Connection_GetMaxIndex();
int Connection_GetChannelApps(int index, int* sourceApp, int* targetApp);
// ExtDevMail
int ExtDevMail_Init();
int ExtDevMail_UnlinkRecipient(int index, PutRequestItem** chain);
// ShareRef
int ShareRef_Init();
int ShareRef_DeleteByShare(int index, PutRequestItem** chain);
int ShareRef_DeleteByResource(int refType, int index, PutRequestItem** chain);
// ShareTemplate
int ShareTemplate_Init();
int ShareTemplate_DeleteIfLastUser(int index, PutRequestItem** chain);
// ShareAccept
int ShareAccept_Init();
int ShareAccept_DeleteByShare(int index, PutRequestItem** chain);
// Subscription
int Subscription_Init();
int Subscription_DeleteByShare(int index, PutRequestItem** chain);
// Share
int Share_Init();
int Share_DeleteByApplication(int index, PutRequestItem** chain);
// ModbusMap
int ModbusMap_Init();
int ModbusMap_DeleteByApplication(int index, PutRequestItem** chain);
int ModbusMap_ParseReference(const char** cursor);
int ModbusMap_IsInApplication(int index, int appIndex);
// ModbusMapObj
int ModbusMapObj_Init();
int ModbusMapObj_DeleteByApplication(int index, PutRequestItem** chain);
int ModbusMapObj_DeleteByMap(int index, PutRequestItem** chain);
int ModbusMapObj_DetachFromResource(int refType, int index, PutRequestItem** chain);
// ModbusSlave
int ModbusSlave_Init();
// Summary
int Summary_Init();
int Summary_DeleteForApplication(int index, PutRequestItem** chain);
int Summary_DeleteForParentSummary(int index, PutRequestItem** chain);
int Summary_ParseRefPath(const char** cursor);
int Summary_IsInApplication(int index, int appIndex);
// SummaryRow
int SummaryRow_Init();
int SummaryRow_DeleteForSummary(int index, PutRequestItem** chain);
int SummaryRow_DeleteForResource(int refType, int index, PutRequestItem** chain);
int SummaryRow_ParseRefPath(const char** cursor);
// Overview
int Overview_Init();
int Overview_DeleteForApplication(int index, PutRequestItem** chain);
// OverviewObject
int OverviewObject_Init();
int OverviewObject_DeleteForOverview(int index, PutRequestItem** chain);
int OverviewObject_DeleteForResource(int refType, int index, PutRequestItem** chain);
int OverviewObject_ParseRefPath(const char** cursor);
// ReferenceResource
int ReferenceResource_Init();
int ReferenceResource_DeleteForParent(int refType, int index, PutRequestItem** chain);
int ReferenceResource_DeleteForResource(int refType, int index, PutRequestItem** chain);
// Portal
int Portal_Init();
// Support
int Support_Init();
// SdCardRes
int SdCardRes_Init();
// OpPanel
int OpPanel_Init();
int OpMenu_GetMenuRootKind();  // the kind of the panel menu's root
// Registry
int Registry_Init();
int Registry_GetResourceType();
// ModbusRegDef
int ModbusRegDef_Init();
int ModbusRegDef_DeleteByIOUnit(int index, PutRequestItem** chain);
int ModbusRegDef_DeleteByIOChannel(int index, PutRequestItem** chain);
// Companion
int Companion_Init();
// CompanionServer
int CompanionServer_Init();
// CompanionClient
int CompanionClient_Init();
// SMHIForecast
int SMHIForecast_Init();
// Holiday
int Holiday_Init();
// ExpModPacket
int ExpModPacket_Init();
// ExpModUpgrade
int ExpModUpgrade_Init();
// Application
int Application_Init();
int Application_GetParentRef(const ResourceRef* ref, ResourceRef* parent);
int Application_IndexStatus(int index);
