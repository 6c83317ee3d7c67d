// The data-sharing resource types: SHARE (a named set of values offered to others or fetched from
// another controller), SHAREREF (its members), SUBSCRIPTION (pushes of an export share),
// SHAREACCEPT and SHARETEMPLATE (stored for the web side). The exchange thread of the share
// module reads SHARE and SUBSCRIPTION rows under their resource mutexes and learns of changes
// through their changed flags; everything else runs on the application-motor thread.
#pragma once

#include <atomic>
#include <cstdint>

struct PutRequestItem;
struct ResourceTypeDesc;

// ---- SHARE -------------------------------------------------------------------------------------
constexpr uint32_t SHARE_STRUCT_ID = 0x53686165;
constexpr int SHARE_MAX = 64;

enum : int {
  SHARE_COL_I = 1, SHARE_COL_APPINDEX, SHARE_COL_SERVICE, SHARE_COL_METHOD, SHARE_COL_TRANSPORT, SHARE_COL_PATH,
  SHARE_COL_USERNAME, SHARE_COL_ACTIVE, SHARE_COL_NAME, SHARE_COL_ALLOW, SHARE_COL_SEMANTICS, SHARE_COL_DIRECTION,
  SHARE_COL_UPDATEINTERVAL, SHARE_COL_PARAM, SHARE_COL_VERBOSEFLAGS, SHARE_COL_ACCESSLEVEL, SHARE_COL_WACCESS,
  SHARE_COL_CNT,
};

struct ShareRecord {
  uint32_t StructID;
  int32_t AppIndex;
  char Service[33];
  int32_t Active;
  char* Name;  // heap, up to 4095 characters
  int32_t NameSize;
  int32_t VerboseFlags;
  int32_t AccessLevel;
  int32_t Direction;
  int32_t UpdateInterval;
  int32_t DeleteMark;
  char Transport[33];
  char Path[129];
};

extern const ResourceTypeDesc Share_Type;
ShareRecord** Share_GetTable();
int Share_GetMaxIndex();
ShareRecord* Share_Get(int index);  // the valid record, or null
int Share_IndexStatus(int index);
int Share_GetVerboseFlags(int index);
int Share_TestAndClearChanged(int index);
void Share_AcquireResourceMutex();
void Share_ReleaseResourceMutex();
int Share_DeleteByApplication(int application, PutRequestItem** chain);

// ---- SHAREREF ----------------------------------------------------------------------------------
constexpr uint32_t SHAREREF_STRUCT_ID = 0x53685266;
constexpr int SHAREREF_MAX = 512;
// Reference kinds a row may name.
constexpr int SHAREREF_TYPE_CHANNEL = 1;
constexpr int SHAREREF_TYPE_ALARM = 3;
constexpr int SHAREREF_TYPE_IOCHANNEL = 7;

enum : int {
  SHAREREF_COL_I = 1, SHAREREF_COL_SHAREINDEX, SHAREREF_COL_TYPE, SHAREREF_COL_NAME, SHAREREF_COL_REFID,
  SHAREREF_COL_SEMANTICS, SHAREREF_COL_ACCESSLEVEL, SHAREREF_COL_WACCESS, SHAREREF_COL_CNT,
};

struct ShareRefRecord {
  uint32_t StructID;
  int32_t ShareIndex;
  int32_t Type;
  int32_t RefId;
  char* Name;  // heap, up to 4095 characters
  int32_t NameSize;
  int32_t AccessLevel;
  int32_t DeleteMark;
};

extern const ResourceTypeDesc ShareRef_Type;
ShareRefRecord** ShareRef_GetTable();
int ShareRef_GetMaxIndex();
ShareRefRecord* ShareRef_Get(int index);
int ShareRef_GetShareIndex(int n);
int ShareRef_GetRefId(int n, int type);
int ShareRef_CountInOtherShares(int n, int type, int refId);
int ShareRef_DeleteByShare(int share, PutRequestItem** chain);
int ShareRef_DeleteByResource(int refType, int index, PutRequestItem** chain);

// ---- SUBSCRIPTION ------------------------------------------------------------------------------
constexpr uint32_t SUBSCRIPTION_STRUCT_ID = 0x53755363;
constexpr int SUBSCRIPTION_MAX = 128;

enum : int {
  SUBSCRIPTION_COL_I = 1, SUBSCRIPTION_COL_SHAREINDEX, SUBSCRIPTION_COL_MINWAIT, SUBSCRIPTION_COL_MAXWAIT,
  SUBSCRIPTION_COL_EXPIRATION, SUBSCRIPTION_COL_HANDLER, SUBSCRIPTION_COL_TARGETURI, SUBSCRIPTION_COL_MINSTEP,
  SUBSCRIPTION_COL_NAME, SUBSCRIPTION_COL_DESCRIPTION, SUBSCRIPTION_COL_USERID, SUBSCRIPTION_COL_TIMESTAMPOK,
  SUBSCRIPTION_COL_TIMESTAMPERROR, SUBSCRIPTION_COL_ERROR, SUBSCRIPTION_COL_VERBOSEFLAGS,
  SUBSCRIPTION_COL_ACCESSLEVEL, SUBSCRIPTION_COL_WACCESS, SUBSCRIPTION_COL_CNT,
};

struct SubscriptionRecord {
  uint32_t StructID;
  int32_t ShareIndex;
  int32_t MinWait;
  int32_t MaxWait;
  int32_t Expiration;
  char Handler[33];
  char TargetUri[129];
  int32_t MinStep;
  int32_t TimestampOk;
  int32_t TimestampError;
  int32_t Error;
  int32_t UserID;
  int32_t VerboseFlags;
  int32_t AccessLevel;
  int32_t DeleteMark;
};

extern const ResourceTypeDesc Subscription_Type;
SubscriptionRecord** Subscription_GetTable();
SubscriptionRecord* Subscription_Get(int index);
void Subscription_SetStatus(int index, int code);
void Subscription_MarkChanged(int index);
int Subscription_TestAndClearChanged(int index);
void Subscription_AcquireResourceMutex();
void Subscription_ReleaseResourceMutex();
int Subscription_DeleteByShare(int share, PutRequestItem** chain);

// ---- SHAREACCEPT and SHARETEMPLATE -------------------------------------------------------------
constexpr uint32_t SHAREACCEPT_STRUCT_ID = 0x53416363;
constexpr int SHAREACCEPT_MAX = 128;
constexpr uint32_t SHARETEMPLATE_STRUCT_ID = 0x53685465;
constexpr int SHARETEMPLATE_MAX = 64;

struct ShareAcceptRecord {
  uint32_t StructID;
  int32_t ShareIndex;
  char Type[33];
  char Handler[33];
  int32_t TemplateId;
  int32_t AccessLevel;
  int32_t DeleteMark;
};
struct ShareTemplateRecord {
  uint32_t StructID;
  int32_t AccessLevel;
  int32_t DeleteMark;
};

extern const ResourceTypeDesc ShareAccept_Type;
extern const ResourceTypeDesc ShareTemplate_Type;
ShareAcceptRecord* ShareAccept_Get(int index);
ShareTemplateRecord* ShareTemplate_Get(int index);
int ShareAccept_GetTemplateId(int n);
int ShareAccept_DeleteByShare(int share, PutRequestItem** chain);
int ShareTemplate_DeleteIfLastUser(int acceptRow, PutRequestItem** chain);
int ShareTemplate_DeleteForShareAccept(int templateIndex, PutRequestItem** chain);

// Fills the share module's hooks (the SHARE registration calls it).
void Share_ConnectShareCom();

// Shared by the types: a heap text of at most max characters, replaced when too small.
void Share_SetHeapText(char** text, int32_t* size, const char* value, int max);
