// The start list: the language strings' table, then every resource type in its fixed order. A
// type's number is its position here minus one, so the order never changes.
#include "LangRes.h"
#include "ParBank.h"
#include "Resources.h"
#include "ResourcesConnect.h"

namespace {

const ParBankRegisterFn parBank_StartList[PARBANK_START_ENTRIES + 1] = {
    LangRes_Init,         FileRes_Init,         System_Init,           Channel_Init,         LogValue_Init,
    User_Init,            Alarm_Init,           MailHost_Init,         Recipient_Init,       AlarmGroup_Init,
    Curve_Init,           TimeSchedule_Init,    LogView_Init,          LogViewRcpt_Init,     LogViewRes_Init,
    ScheduleRule_Init,    CalendarRes_Init,     CalendarDate_Init,     ObjectTypeDef_Init,   ComMotor_Init,
    DevTypeDef_Init,      ModbusTcp_Init,       IOUnit_Init,           ShowResDef_Init,      SensorTypeDef_Init,
    IOChannel_Init,       Connection_Init,      ExtDevMail_Init,       ShareRef_Init,        ShareTemplate_Init,
    ShareAccept_Init,     Subscription_Init,    Share_Init,            ModbusMap_Init,       ModbusMapObj_Init,
    ModbusSlave_Init,     Summary_Init,         SummaryRow_Init,       Overview_Init,        OverviewObject_Init,
    ReferenceResource_Init, Portal_Init,        Support_Init,          SdCardRes_Init,       OpPanel_Init,
    Registry_Init,        ModbusRegDef_Init,    Companion_Init,        CompanionServer_Init, CompanionClient_Init,
    SMHIForecast_Init,    Holiday_Init,         ExpModPacket_Init,     ExpModUpgrade_Init,   Application_Init,
    nullptr,
};

}  // namespace

const ParBankRegisterFn* Resources_GetStartList() { return parBank_StartList; }
