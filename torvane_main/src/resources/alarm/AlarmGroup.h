// Alarm groups: named selections of alarms (by priority class and by an explicit list) with a
// list of mail recipients. Once a cycle each group counts its active alarms and mails every new
// transition of its alarms to its active e-mail recipients. ALARMGROUP is a resource type of the
// parameter bank (AlarmGroupRes.cpp). Everything runs on the application-motor thread; other
// threads only read slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AlarmTemplate.h"

struct PutRequestItem;
struct PutValue;
struct Tokenizer;
struct Scope;

constexpr uint32_t ALARMGROUP_STRUCT_ID = 0x41475250;
constexpr int ALARMGROUP_MAX = 128;
constexpr int ALARMGROUP_FIRST_APP = 9;
constexpr int ALARMGROUP_TEMPLATE_LIMIT = 2047;
constexpr int ALARMGROUP_LIST_MAX = 536870911;
constexpr int32_t ALARMGROUP_FLAG_DECLARED = 1;

struct AlarmGroup {
  uint32_t StructID;
  int32_t AppIndex;
  char Identifier[65];
  char Language[10];
  double Value;
  int32_t AlarmOffSendMsg;
  int32_t IsAckSendMsg;
  int32_t RcptCount;
  int32_t* RcptList;
  int32_t SelAlarmCount;
  int32_t* SelAlarmList;
  uint32_t AlarmPrioMask;
  int32_t InclAlarmCount;
  int32_t* InclAlarmList;
  int32_t AccessLevel;
  int32_t Flags;
  int32_t DeleteMark;
};

enum : int {
  AGRP_COL_I = 1, AGRP_COL_APPINDEX, AGRP_COL_IDENTIFIER, AGRP_COL_NAME, AGRP_COL_NAME_ALL, AGRP_COL_LANGUAGE,
  AGRP_COL_VALUE, AGRP_COL_ALARMOFFSENDMSG, AGRP_COL_ISACKSENDMSG, AGRP_COL_RCPTCOUNT, AGRP_COL_RCPTLIST,
  AGRP_COL_SELALARMCOUNT, AGRP_COL_SELALARMLIST, AGRP_COL_ALARMPRIOMASK, AGRP_COL_INCLALARMCOUNT,
  AGRP_COL_INCLALARMLIST, AGRP_COL_SUBJECTFORMAT, AGRP_COL_SUBJECTFORMAT_ALL, AGRP_COL_BODYFORMAT,
  AGRP_COL_BODYFORMAT_ALL, AGRP_COL_CMD, AGRP_COL_ACCESSLEVEL, AGRP_COL_WACCESS, AGRP_COL_CNT, AGRP_COL_FLAGS,
};

// What the groups use of the mail hosts and recipients; the mail module fills the mail-host
// members at its start, the recipient members default to the recipient type's functions. A null
// member counts as "no such host/recipient".
struct AlarmGroupMailServices {
  int (*MailHostIndexStatus)(int index);
  const void* (*GetSmtpMailHost)(int index);
  int (*RecipientGetActive)(int index);
  int (*RecipientGetMsgType)(int index);
  int (*RecipientGetMailHostIndex)(int index);
  const char* (*RecipientGetAddress)(int index);
  int (*RecipientStoreLastMsgTime)(int index, int time);
  int (*RecipientIncrementMsgCount)(int index);
};
void AlarmGroup_SetMailServices(const AlarmGroupMailServices* services);  // null: the defaults
const AlarmGroupMailServices& AlarmGroup_MailServices();

AlarmGroup** AlarmGroup_GetTable();
AlarmGroup* AlarmGroup_Get(int index);  // the valid group, or null
int AlarmGroup_IndexStatus(int index);
int AlarmGroup_IsFree(int index);
int AlarmGroup_Find(const char* identifier, int appIndex);
int AlarmGroup_GetValue(int index, double* out);
const char* AlarmGroup_GetIdentifier(int index);
AlarmGroup* AlarmGroup_Alloc(int index);
int AlarmGroup_Free(int index);
void AlarmGroup_FreeAll();
void AlarmGroup_SetChanged();

void AlarmGroup_UpdateAll();
int AlarmGroup_SendEventMails();
void alarmGroup_updateInclAlarmList(AlarmGroup* group);
void alarmGroup_updateAlarmGroup(int index);
void AlarmGroup_ResetDeclaredFlags(int appIndex);
void AlarmGroup_AckAlarms(int index, const char* sign);

const char* AlarmGroup_DefaultSubject();
const char* AlarmGroup_DefaultBody();
void alarmGroup_ConvertDefaults();
void alarmGroup_ClearDefaults();

// Resource type.
int AlarmGroup_New(const char* identifier, int appIndex, int kind, PutRequestItem* item);
int AlarmGroup_GetPathString(int index, int templateRoot, char* out, size_t room);
int AlarmGroup_FindByPath(const char** cursor);
int AlarmGroup_BelongsToApplication(int index, int app);
int AlarmGroup_DeleteForApplication(int appIndex, PutRequestItem** chain);
int AlarmGroup_UnlinkAlarm(int alarmIndex, PutRequestItem** chain);
int AlarmGroup_UnlinkRecipient(int recipientIndex, PutRequestItem** chain);

// Script binding.
int AlarmGroup_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create);
int AlarmGroup_ExprVal_Register();
int AlarmGroup_Statement_Register();
void AlarmGroup_RegisterScriptKinds();
