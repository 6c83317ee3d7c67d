// The panel's menus built from the resource types: applications and summaries, reference
// resources, curve and schedule sub-menus, display formats, the alarm lists, the IO-channel and
// SD-card lists and the manual-override menus.
//
// Tree builders run on the panel's build thread inside one tree build; they scan the resource
// tables without locks (an object that vanishes is caught by the existence checks and by the
// menu change test) and read texts through the build thread's session. List builders run on the
// serial thread. Every builder that makes nodes adds them to the build's node counter.
#pragma once

#include <cstdint>

#include "OpMenuRecords.h"

// Installs the builders into opmenu; call before OpMenu_Init.
void OpMenuRes_Install();

struct OpMenuBuilders;

// The builders keep the names opmenu forwards to; their own namespace keeps the two apart.
namespace opmenures {

// ---- helpers shared by the builders
// 1 when the menu change test reports a change since the build started.
int opMenuRes_Changed();
// Appends node after the last sibling of first (first must not be null).
void opMenuRes_Append(OpMenuHead* first, OpMenuHead* node);
// The keyword's text in the panel language with its backslash escapes resolved; null (logged by
// the caller) when the keyword has no text.
char* opMenuRes_KeywordText(const char* keyword);
// Sets *text to a copy of value (null stays null); 0 or -1 when out of memory.
int opMenuRes_SetText(char** text, const char* value);

// ---- reading ahead (RowReadAhead.cpp)
// Reads ahead the texts of summary's page and of the pages after it that a build takes next, unless
// they have been read in this build. Called before a page's name or rows are read.
void opMenuRes_ReadAheadFrom(int summary);
// Reads ahead the names of the applications the main menu may show.
void opMenuRes_ReadAheadApplications();
// Held while a page's rows are built: a page built inside it reads ahead without dropping what the
// outer page still needs.
struct OpMenuResReadAheadDepth {
  OpMenuResReadAheadDepth();
  ~OpMenuResReadAheadDepth();
  OpMenuResReadAheadDepth(const OpMenuResReadAheadDepth&) = delete;
  OpMenuResReadAheadDepth& operator=(const OpMenuResReadAheadDepth&) = delete;
};

// ---- applications and summaries
int OpMenu_Application_BuildRootTree(OpMenu* root, int* count);
int application_BuildMenuTree(int application, OpMenu* node, int row, int* count);
OpMenu* application_BuildSubMenuTree(int application, OpMenu* node, int* failed, int* count);
int application_GetOpMenuDbStrings(OpMenu* node);
OpMenu* OpMenu_Summary_BuildSubMenuTree(int application, OpMenu* node, int* failed, int* count);
int OpMenu_Summary_BuildMenuTree(int application, OpMenu* after, int row, int* count);
int OpMenu_Summary_GetOpMenuDbStrings(int summary, OpMenu* node);
OpMenu* OpMenu_SummaryRow_BuildSubMenuTree(int summary, OpMenu* summaryNode, int* failed, int* count);
int summaryRow_CheckResource4MenuTree(int resType, int resIndex);
int summaryRow_LinkChainContains(int index, const OpMenu* node);
OpMenu* OpMenu_Summary_BuildLinkSubMenuTree(int link, OpMenu* rowNode, int* failed, int* count);
int OpMenu_Channel_AddInfoToMenuTree(int index, OpMenu* node);
int OpMenu_IOChannel_AddInfoToMenuTree(int index, OpMenu* node);
int OpMenu_Alarm_AddInfoToMenuTree(int index, OpMenu* node);
int OpMenu_AlarmGroup_AddInfoToMenuTree(int index, OpMenu* node);
// Alarm settings flags of an alarm row from its property text and the alarm's CondType; 0, or -1
// for a settings list without its closing ']'.
int opMenuRes_AlarmSettingsFlags(const char* propString, int condType, uint32_t* flags);

// ---- reference resources
int OpMenu_ReferenceResource_FindRoot(int kind);
int OpMenu_ReferenceResource_BuildRootTree(OpMenu* root, int rootRow, int* count);
int referenceResource_Build_OP_SP_MenuTree(int parentRow, OpMenu* node, int* count);
int OpMenu_ReferenceResource_BuildSubMenyTree(OpMenu* owner, int* count);
int OpMenu_ReferenceResource_BuildMenuTree(int first, OpMenu* owner, OpMenu* after, int row, int* count);
int referenceResource_MenuTreeCheckPropType(OpMenu* owner, OpMenu* node, int propType);

// ---- curve and time-schedule sub-menus
OpMenu* OpMenu_Curve_BuildSubMenuTree(OpMenu* row, int* failed, int* count);
int OpMenu_Curve_SetupCreateNode(OpMenu* node);
int OpMenu_Curve_CreateExtraPoint(OpMenu* node);
OpMenu* OpMenu_TimeSchedule_BuildSubMenuTree(OpMenu* row, int* failed, int* count);
OpMenu* OpMenu_ScheduleRule_BuildSubMenuTree(OpMenu* row, int* failed, int* count);
int OpMenu_ScheduleRule_SetupCreateNode(OpMenu* node);
int OpMenu_ScheduleRule_AddScheduleRule(OpMenu* node, int rule);

// ---- display formats
// The fields of a show-resource definition the panel takes.
extern const char* const opMenuRes_ShowResDefFields[6];
int OpMenu_ShowResDef_CopyAndReformatShowResDef(int buildThread, int parentType, int parentIndex,
                                                OpMenuShowResDef* format);
// Rewrites a List text into the panel's form; *out becomes an allocated text (or stays null for
// types other than 4 and 5); 0 or -1.
int OpMenu_ShowResDef_ReformatShowResDefList(int type, const char* text, char** out);

// Fills the manual-override members of the table.
void opMenuRes_InstallManualOverride(OpMenuBuilders* b);

// ---- lists (serial thread)
int OpMenu_Alarm_GetActiveAlarms(OpStaticMenu* root, int firstRegister);
int OpMenu_Alarm_GetAlarmLog(OpStaticMenu* root, int firstRegister);
int OpMenu_Alarm_IsAckable(const OpStaticMenu* entry);
int OpMenu_Alarm_GetActiveDbStrings(OpStaticMenu* entry);
int Opmenu_Alarm_GetOpMenuDbStrings(OpStaticMenu* entry);
int OpMenu_IOUnit_BuildIOChannelList(OpStaticMenu* root, int first, int last, int icon);
OpStaticMenu* OpMenu_IOUnit_GetListEntry(OpStaticMenu* root, int reg);
int OpMenu_SdCardRes_GetStatus(int* busy, int* result);
int OpMenu_SdCardRes_GetFileList(OpStaticMenu* root);
int OpMenu_Alarm_InsertAlarmInList_Sort(OpStaticMenu* entry, OpStaticMenu* root);
int opMenu_SdCardRes_InsertSorted(OpStaticMenu* entry, OpStaticMenu* root);
int opMenu_SdCardRes_Append(OpStaticMenu* entry, OpStaticMenu* root);
int opMenu_SdCardRes_NumberList(OpStaticMenu* root, int first);
}  // namespace opmenures
