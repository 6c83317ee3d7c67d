// The log-mail hand-over: a finished log extract becomes a LogMailList, one LogMailItem per mail
// host, and the thread "queue_log_mail" collects each item's addresses and a copy of its host's
// SMTP account under the mail-host and recipient locks and queues it as a log mail. The list then
// belongs to the log views, which ask each item for its outcome.
//
// A list is "handed on" once the thread has finished with it. Until then its items report 1
// (not yet known) and a free of the list only marks it: the thread frees it when it is done.
#pragma once

#include <atomic>
#include <cstdint>

#include "LIST.h"
#include "SmtpMailHost.h"

struct LogMailList;

struct LogMailItem {
  char* basePath;          // spool base path once queued; owned
  SmtpMailHost* account;   // private copy of the host's account; owned
  int32_t* recipients;     // ended by 0; owned
  char* addresses;         // the recipients' addresses joined by ":"; owned, may be null
  const char* subject;     // borrowed from the list
  const char* body;
  const char* csv;
  int32_t mailHost;
  std::atomic<int32_t> queued;
  std::atomic<uint32_t> status;  // 3 when the item failed before it was queued
  LogMailList* list;
};

struct LogMailList {
  LIST* items;
  char* subject;
  char* body;
  char* csv;
  int32_t* recipients;  // distinct, ascending; released by the thread after the preparation
  int32_t recipientCount;
  int32_t addressSize;
  int32_t* hosts;  // distinct, ascending
  int32_t hostCount;
  bool handedOn;  // the thread is done with the list (under the module's hand-over lock)
  bool orphaned;  // freed by its owner while the thread still had it
};

int LogMail_StartQueueThread();
int logMail_StopQueueThread(void* arg);
int LogMail_IsQueueThreadRunning();
// Builds a list and hands it to the queue thread at once (null when either fails).
LogMailList* LogMail_CreateMailList(const int32_t* recipients, const char* subject, const char* body,
                                    const char* csv);
// The two halves: the list alone, then the hand-over (0; -1 after freeing the list). The queue
// thread changes the items of a list it has: read them before the hand-over.
LogMailList* LogMail_BuildMailList(const int32_t* recipients, const char* subject, const char* body,
                                   const char* csv);
int LogMail_QueueMailList(LogMailList* list);
int LogMail_CountItems(LogMailList* list);
LogMailItem* LogMail_CurrentItem(LogMailList* list);
void LogMail_NextItem(LogMailList* list);
LogMailItem* LogMail_RemoveItem(LogMailList* list);
int LogMail_GetItemStatus(LogMailItem* item);
void LogMail_FreeMailItem(LogMailItem* item);
void LogMail_FreeMailList(LogMailList* list);
int LogMail_IsRecipientUsable(int recipient);
// Hands the log-mail operations to the log views.
void LogMail_ConnectResources();
// Waits until the thread has handed on every waiting list (tests); false after the time-out.
bool LogMail_WaitIdle(int timeoutMs);
