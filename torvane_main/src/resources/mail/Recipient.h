// RECIPIENT: the configured destinations of notification mail, each with its address, whether it
// is active, its message type and the mail host that sends its mail.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "PBReqPutParser.h"

constexpr uint32_t RECIPIENT_STRUCT_ID = 0x52435054;
constexpr int RECIPIENT_CAPACITY = 4096;

enum : int {
  RECIPIENT_I = 1, RECIPIENT_IDENTIFIER, RECIPIENT_NAME, RECIPIENT_COMMENT, RECIPIENT_ADDRESS, RECIPIENT_ACTIVE,
  RECIPIENT_MSGTYPE, RECIPIENT_MAILHOST, RECIPIENT_LASTMSGTIME, RECIPIENT_MSGCOUNT, RECIPIENT_CMD,
  RECIPIENT_TESTRUNSTAT, RECIPIENT_TESTSENDSTAT, RECIPIENT_TESTSENDRESULT, RECIPIENT_TESTMSGSENDRESULTMSG,
  RECIPIENT_ACCESSLEVEL, RECIPIENT_WACCESS, RECIPIENT_CNT, RECIPIENT_FLAGS,
};

struct Recipient {
  uint32_t StructID;
  char Identifier[32];
  char Address[256];
  int32_t Active;
  int32_t MsgType;
  int32_t MailHost;
  int32_t MsgCount;
  pthread_mutex_t Mutex;  // guards Address against threads other than the application motor
  int32_t AccessLevel;
  int32_t Flags;
  int32_t DeleteMark;
};

struct ColumnDef;
extern const ColumnDef Recipient_Columns[];
struct ResourceTypeDesc;
extern const ResourceTypeDesc Recipient_Type;

int Recipient_GetResourceType();
int Recipient_IndexStatus(int index);
int Recipient_GetActive(int index);
int Recipient_GetMsgType(int index);
int Recipient_GetMailHostIndex(int index);
const char* Recipient_GetAddress(int index);
int Recipient_StoreLastMsgTime(int index, int64_t time);
int Recipient_IncrementMsgCount(int index);
int Recipient_IsMailHostUsed(int mailHostIndex);
Recipient** Recipient_GetTable();
int Recipient_LockResource();
int Recipient_UnLockResource();
int Recipient_LockMailAdr(int index);
int Recipient_UnLockMailAdr(int index);
int Recipient_TemplateParseResIndex(char* text);
int Recipient_PrintTemplateRef(int index, char* out, size_t room);
int Recipient_UnlinkMailHost(int index, PutRequestItem** chain);
int Recipient_FindByIdentifier(const char* identifier);
int Recipient_FindByAddress(const char* address);
// 1 when the text is empty or one plain mail address (no blanks, control bytes or separators).
int Recipient_IsPlainAddress(const char* text);
