// Log views (LOGVIEW), the values they show (LOGVIEWRES), their recipients (LOGVIEWRCPT) and
// the per-second log-mail logic that mails extracts of the data log to those recipients.
//
// Everything here runs on the application-motor thread. The log-mail lists that recipient rows
// wait on are made and handed to the mail queue by the mail module's "queue_log_mail" thread;
// the mail module lies above the resource types and fills LogView_MailHooks at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "PBReqPutParser.h"

struct Tokenizer;
struct LogMailList;
struct LogMailItem;

constexpr uint32_t LOGVIEW_STRUCT_ID = 0x4C564957;
constexpr uint32_t LOGVIEWRES_STRUCT_ID = 0x4C565752;
constexpr uint32_t LOGVIEWRCPT_STRUCT_ID = 0x4c565254;
constexpr int LOGVIEW_MAX = 4096;
constexpr int LOGVIEWRES_MAX = 4096;
constexpr int LOGVIEWRCPT_MAX = 4096;
constexpr int LOGVIEW_TEST_IDLE = 5;  // test counter of a view without a test run

enum : int {
  LOGVIEW_COL_I = 1, LOGVIEW_COL_IDENTIFIER, LOGVIEW_COL_APPINDEX, LOGVIEW_COL_NAME, LOGVIEW_COL_NAME_ALL,
  LOGVIEW_COL_LANGUAGE, LOGVIEW_COL_TYPE, LOGVIEW_COL_VIEWINTERVAL, LOGVIEW_COL_SENDINTERVAL, LOGVIEW_COL_SENDOFFSET,
  LOGVIEW_COL_SENDLOGFROM, LOGVIEW_COL_SENDLOGUNTIL, LOGVIEW_COL_SENDTESTFROM, LOGVIEW_COL_SENDTESTACTIVE,
  LOGVIEW_COL_SENDEMPTYLOGS, LOGVIEW_COL_SENDFORMAT, LOGVIEW_COL_PROPSTRING, LOGVIEW_COL_ACCESSLEVEL,
  LOGVIEW_COL_WACCESS, LOGVIEW_COL_CNT,
};
enum : int {
  LOGVIEWRES_COL_I = 1, LOGVIEWRES_COL_PARENTINDEX, LOGVIEWRES_COL_RESTYPE, LOGVIEWRES_COL_RESINDEX,
  LOGVIEWRES_COL_PROPSTRING, LOGVIEWRES_COL_ACCESSLEVEL, LOGVIEWRES_COL_WACCESS, LOGVIEWRES_COL_CNT,
};
enum : int {
  LOGVIEWRCPT_COL_I = 1, LOGVIEWRCPT_COL_PARENTINDEX, LOGVIEWRCPT_COL_PARENTRCPT, LOGVIEWRCPT_COL_LASTSENT,
  LOGVIEWRCPT_COL_LOGUNTIL, LOGVIEWRCPT_COL_ACCESSLEVEL, LOGVIEWRCPT_COL_WACCESS, LOGVIEWRCPT_COL_CNT,
};

// The two mail kinds of a view.
enum : int { LOGVIEW_MAIL_REGULAR = 0, LOGVIEW_MAIL_TEST = 1 };

struct LogView {
  uint32_t StructID;
  int32_t AppIndex;
  char Identifier[32];
  char Language[3];
  int32_t Type;  // bit value 2 makes the view send mails
  int32_t ViewInterval;
  int32_t SendInterval;  // seconds, or 100000000 + n for every n months
  int32_t SendOffset;
  int32_t SendLogFrom;
  int32_t SendLogUntil;  // end of the pending regular mail's period, 0 for none
  int32_t SendTestFrom;
  int32_t SendTestActive;
  int32_t SendEmptyLogs;
  int32_t SendFormat;  // 1: data in a CSV attachment
  int32_t TestTag;
  uint32_t TestCounter;  // LOGVIEW_TEST_IDLE: no test run
  int32_t TestUntil;
  int32_t RequestStamp[2];  // request time of the newest extract asked for, per mail kind
  int32_t AccessLevel;
  int32_t DeleteMark;
};

struct LogViewRes {
  uint32_t StructID;
  int32_t ParentIndex;
  int32_t ResType;  // 1 channel, 3 alarm, 7 IO channel, 11 logged value
  int32_t ResIndex;
  int32_t AccessLevel;
  int32_t DeleteMark;
};

// One recipient row's state of one mail kind.
struct LogViewRcptMailState {
  int32_t LastSent;
  int32_t PendingUntil;
  int32_t LogUntil;
  uint8_t Sent;
  uint8_t Selected;
  LogMailList* Pending;  // shared by every row that gets the same mail
};

struct LogViewRcpt {
  uint32_t StructID;
  int32_t ParentIndex;
  int32_t ParentRcpt;
  LogViewRcptMailState Mail[2];  // regular (stored) and test (memory only)
  int32_t TestTag;
  int32_t ChangeFlags;  // bit 0 changed since the last write-back, 0x80 one write-back failed
  int32_t AccessLevel;
  int32_t DeleteMark;
};

// What the log views use of the mail module's log-mail lists (filled by the mail module at
// start; every entry null until then, and the log views then make no mails).
struct LogViewMailHooks {
  LogMailList* (*CreateMailList)(const int32_t* recipients, const char* subject, const char* body, const char* csv);
  int (*CountItems)(LogMailList* list);
  LogMailItem* (*CurrentItem)(LogMailList* list);
  void (*NextItem)(LogMailList* list);
  LogMailItem* (*RemoveItem)(LogMailList* list);
  int (*GetItemStatus)(LogMailItem* item);
  void (*FreeMailItem)(LogMailItem* item);
  void (*FreeMailList)(LogMailList* list);
  // The item's recipients ended by 0, its address text (may be null) and subject.
  const int32_t* (*ItemRecipients)(const LogMailItem* item);
  const char* (*ItemAddresses)(const LogMailItem* item);
  const char* (*ItemSubject)(const LogMailItem* item);
  int (*IsRecipientUsable)(int recipient);
  // Hands a list made by CreateMailList to the queue thread, after its items were read (0; -1
  // after freeing it). Null where CreateMailList hands its lists on itself.
  int (*QueueMailList)(LogMailList* list);
};
extern LogViewMailHooks LogView_MailHooks;

// ---- LOGVIEW ---------------------------------------------------------------------------------
extern const ColumnDef LogView_Columns[];
struct ResourceTypeDesc;
extern const ResourceTypeDesc LogView_Type;

int LogView_GetTypeNumber();
LogView** LogView_GetTable();
LogView* LogView_Get(int index);  // null unless the slot holds a valid view
int LogView_IndexStatus(int index);
int LogView_GetAppIndex(int index);
int LogView_BelongsToApplication(int index, int appIndex);
int LogView_GetPathString(int index, int templateRoot, char* out, size_t room);
int LogView_ParseParentIndex(Tokenizer* tok, PutValue* value);
int LogView_FindByIdentifier(const char* identifier, int appIndex);
int LogView_DeleteForApplication(int appIndex, PutRequestItem** chain);
// The checks of a view's send interval and offset: 1 when they hold.
int LogView_IntervalsValid(int viewInterval, int sendInterval, int sendOffset);
// The translated mail text of a key in a language (the key's fallback when it was not read).
const char* LogView_MailText(int key, const char* language);

// ---- LOGVIEWRES ------------------------------------------------------------------------------
extern const ColumnDef LogViewRes_Columns[];
extern const ResourceTypeDesc LogViewRes_Type;

int LogViewRes_GetTypeNumber();
LogViewRes** LogViewRes_GetTable();
int LogViewRes_IndexStatus(int index);
int LogViewRes_Free(int index);
int LogViewRes_GetDbNumberByLogViewIndex(int logView);
int LogViewRes_DeleteForLogView(int logView, PutRequestItem** chain);
int LogViewRes_DeleteForResource(int refType, int index, PutRequestItem** chain);

// ---- LOGVIEWRCPT -----------------------------------------------------------------------------
extern const ColumnDef LogViewRcpt_Columns[];
extern const ResourceTypeDesc LogViewRcpt_Type;

int LogViewRcpt_GetTypeNumber();
LogViewRcpt** LogViewRcpt_GetTable();
int LogViewRcpt_IndexStatus(int index);
int LogViewRcpt_Free(int index);
void LogViewRcpt_UpdateMailState(int startSlot, int logView, int state, const int32_t* recipients,
                                 LogMailList* oldPending, LogMailList* newPending, int32_t lastSent,
                                 int32_t logUntil, int32_t pendingUntil);
int LogViewRcpt_UpdateValuesToDb(int budgetMs);
// Rows with a change still to be written back.
int LogViewRcpt_ChangedCount();
int LogViewRcpt_DeleteForLogView(int logView, PutRequestItem** chain);
int LogViewRcpt_DeleteForRecipient(int recipient, PutRequestItem** chain);
// Releases the prepared write-back statement before the parameter database closes.
void LogViewRcpt_Shutdown();

// ---- Log-mail scheduling ---------------------------------------------------------------------
void LogView_Update();
// The tick time of the scheduling, given by the application motor at start (null: the time
// utilities' wall clock).
void LogView_SetTickSource(time_t (*tick)());
