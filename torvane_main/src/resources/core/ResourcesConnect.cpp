// The resource types fill the hooks that the parameter bank and the script language own.
#include "ResourcesConnect.h"

#include <cstring>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "AppScript.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChangeLog.h"
#include "Channel.h"
#include "Curve.h"
#include "DevTypeDef.h"
#include "Event.h"
#include "GfbiDevDef.h"
#include "GfbiModbusTcp.h"
#include "GfbiServices.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "LangRes.h"
#include "MBus_Tools.h"
#include "ModbusTcp.h"
#include "ParBankModules.h"
#include "Resources.h"
#include "ResourcesPending.h"
#include "ResourcesScript.h"
#include "RestartLog.h"
#include "Schedule.h"
#include "Session.h"
#include "ScriptServices.h"
#include "SystemModules.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"
#include "Zebcom.h"
#include "ZebcomMotor.h"

namespace {

// The section owners all share one signature. Only the channel parser uses the last argument, the
// channel type, and passes it on unchanged; the other owners drop it.
int resourcesConnect_Channels(Tokenizer* tok, Scope* scope, int app, int create, int channelType) {
  return Channel_Declaration_Parse(tok, scope, app, create, channelType);
}
int resourcesConnect_Curves(Tokenizer* tok, Scope* scope, int app, int create, int) {
  return Curve_Declaration_Parse(tok, scope, app, create);
}
int resourcesConnect_Calendars(Tokenizer* tok, Scope* scope, int app, int create, int) {
  return TimeSchedule_Script(tok, scope, app, create);
}
int resourcesConnect_AlarmGroups(Tokenizer* tok, Scope* scope, int app, int create, int) {
  return AlarmGroup_Declaration_Parse(tok, scope, app, create);
}
int resourcesConnect_SubApplications(Tokenizer* tok, Scope* scope, int app, int create, int) {
  return Application_Declaration_Parse(tok, scope, app, create);
}

// Each table is filled by position, so the functions must stand in the order of the struct's
// members. The tables are constexpr objects at namespace scope, so the pointers handed out by
// Resources_Connect stay valid for the whole program.
constexpr ParBankModules resourcesConnect_Bank = {
    User_CheckApiKey,       User_SetRequestContextFromSID,   System_IsBackupRunning,
    System_IsRestoreActive, System_IsSystemRestoreRunning,   System_IsTemplateRestoreRunning,
    System_IsRestoringAll,  LangRes_WriteRequestStrings,     LangRes_EraseAll,
    LangRes_CheckTableHandler, System_CommonBackupFunc};

// These are the script's channel hooks: identifier kind, type, value read and write, and the
// builders of channel value expressions and assignments.
constexpr ScriptChannelServices resourcesConnect_ChannelServices = {
    Channel_GetIdentifierKind, Channel_GetType,        Channel_GetValue,
    Channel_SetValue,          Channel_ExprVal_Create, Channel_Statement_CreateAssign};
// The value kinds of device definitions stay the script's own lookups (null here).
constexpr ScriptDeviceServices resourcesConnect_Devices = {
    DevTypeDef_FindByTypeIdText, DevTypeDef_GetScope,  nullptr,
    nullptr,                     nullptr,              IOUnit_FindByDevType,
    IOUnit_GetDevValue,          IOUnit_SetDevValue,   IOUnit_GetType,
    IOUnit_GetCommStatus,        IOUnit_GetDevPrivateValues, IOChannel_SetValueByUnitConnection};

// The system module's events, SD card and portal statistics.
constexpr SystemModules resourcesConnect_System = {
    Event_Register,           Event_SetActive,         Event_SetInactive, Event_IsActive,
    SdCardRes_HasCardChanged, SdCardRes_IsCardPresent, Portal_GetStatus,  Portal_GetErrorCounter};
// The text of the change log's language in a language-text value of a request.
const char* resourcesConnect_LangText(const void* list, const char* language) {
  // Walks the linked list of language strings and answers the first text whose language matches in
  // at most its first 10 characters. A null language, or no match, gives null.
  for (auto* r = static_cast<const LangResString*>(list); r; r = r->Next)
    if (language && strncmp(r->Language, language, 10) == 0) return r->Text;
  return nullptr;
}

constexpr ChangeLogServices resourcesConnect_ChangeLog = {User_GetRequestIP, resourcesConnect_LangText};
// The last hook is a lambda without captures, which converts to the plain function pointer that
// the table holds.
constexpr RestartLogAlarmServices resourcesConnect_RestartLog = {Event_Register, Event_GetAlarmIndex,
                                                                 Alarm_GetPrioClass, Alarm_SetEventState,
                                                                 [] { AlarmGroup_SendEventMails(); }};
// These are the string and display-format services of GFBI values: creating and filling
// multi-language strings, building number formats and formatting values.
constexpr GfbiValueServices resourcesConnect_GfbiValues = {
    StringRes_Create,          StringRes_SetString,            StringRes_Free,
    ShowResDef_CreateFormat,   ShowResDef_FreeFormat,          ShowResDef_SetFormatDecimals,
    ShowResDef_SetFormatScientific, ShowResDef_SetFormatDigits, ShowResDef_StartFormatList,
    ShowResDef_AddFormatListItem, StringRes_GetString,     ShowResDef_FormatValue};
constexpr MBusToolsServices resourcesConnect_MBus = {ComMotor_GetType};

constexpr ZebcomEventServices resourcesConnect_Zebcom = {Event_Register, Event_SetActive, Event_SetInactive,
                                                         Event_IsActive};
}  // namespace

// Hands every table and hook to its owning module. Each call only passes a pointer, so the listed
// order sets only which module gets its hooks first.
void Resources_Connect() {
  System_SetModules(&resourcesConnect_System);
  CLUpdateHandler_SetServices(&resourcesConnect_ChangeLog);
  RestartLog_SetAlarmServices(&resourcesConnect_RestartLog);
  ZEBCOM_SetEventServices(&resourcesConnect_Zebcom);
  // ZEBCOM gets the value formatter on its own, besides its event table.
  ZEBCOM_SetFormatValue(ShowResDef_FormatValue);
  ParBank_SetModules(&resourcesConnect_Bank);
  // Four sections (inputs, outputs, parameters and channels) all go to the channel parser. The
  // calendar, curve, alarm group and sub-application sections each have their own parser.
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_INPUTS, resourcesConnect_Channels);
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_OUTPUTS, resourcesConnect_Channels);
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_PARAMETERS, resourcesConnect_Channels);
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_CHANNELS, resourcesConnect_Channels);
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_CURVES, resourcesConnect_Curves);
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_CALENDARS, resourcesConnect_Calendars);
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_ALARMGROUPS, resourcesConnect_AlarmGroups);
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_SUBAPPLICATIONS, resourcesConnect_SubApplications);
  // The device table's three null entries leave the value kinds of device definitions to the
  // script's own lookups.
  ScriptServices_SetOwners(&resourcesConnect_ChannelServices, &resourcesConnect_Devices);
  GFBI_SetValueServices(&resourcesConnect_GfbiValues);
  GFBI_InstallScriptKinds();
  // The Modbus TCP reconnect hook is a single function, not a table.
  GFBI_ModbusTcp_SetReconnectHook(ModbusTcp_SetReconnectStatus);
  MBus_Tools_SetServices(&resourcesConnect_MBus);
}
