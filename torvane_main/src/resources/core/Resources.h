// Start functions of the resource types, in the parameter bank's start order (ResourcesStart.cpp
// calls them; a new type joins here), the cascade order of dependants, and what the parameter bank
// asks of the types that have no header of their own yet: dependent deletes, identifier paths,
// application membership and the panel menu's root kind. Every other function of a type is
// declared in the type's own header.
#pragma once

// The stand-ins of types not built yet register through the bank's pending-type macros with their
// reference types.
#include "PBResourceUtil.h"
#include "ParBank.h"

struct PutRequestItem;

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

// LangRes (checks the language table; not a registered type)
int LangRes_Init();
// FileRes
int FileRes_Init();
// System
int System_Init();
// Channel
int Channel_Init();
// LogValue
int LogValue_Init();
// User
int User_Init();
// Alarm
int Alarm_Init();
// MailHost
int MailHost_Init();
// Recipient
int Recipient_Init();
// AlarmGroup
int AlarmGroup_Init();
// Curve
int Curve_Init();
// TimeSchedule
int TimeSchedule_Init();
// LogView
int LogView_Init();
// LogViewRcpt
int LogViewRcpt_Init();
// LogViewRes
int LogViewRes_Init();
// ScheduleRule
int ScheduleRule_Init();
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
// IOUnit
int IOUnit_Init();  // frees what an earlier start loaded
// ShowResDef
int ShowResDef_Init();
int ShowResDef_DeleteForParent(int refType, int index, PutRequestItem** chain);
// SensorTypeDef
int SensorTypeDef_Init();
// IOChannel
int IOChannel_Init();  // frees what an earlier start loaded
// Connection
int Connection_Init();
// ExtDevMail
int ExtDevMail_Init();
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
// ModbusMapObj
int ModbusMapObj_Init();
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
int Registry_Init();  // empties the slots and registers the type; gives its number
// ModbusRegDef
int ModbusRegDef_Init();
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
