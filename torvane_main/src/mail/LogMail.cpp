// The log-mail hand-over thread "queue_log_mail" and the log-mail lists it works on.
//
// Lock order in the thread: the mail-host table lock, then one host's lock, the table lock
// released, before an account is copied; the recipient table lock, then one recipient's lock,
// the table lock released, before an address is read. No two host or recipient locks are held
// at once. logMail_HandOver guards only the handedOn/orphaned marks of the lists.
#include "LogMail.h"

#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "BackupRestoreState.h"
#include "CountingSemaphore.h"
#include "FileUtils.h"
#include "IntArray.h"
#include "Log.h"
#include "LogView.h"
#include "MailHostRecords.h"
#include "Memory.h"
#include "Recipient.h"
#include "Resources.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"
#include "msmtp_api.h"

namespace {

LIST* logMail_Queue = nullptr;  // lists waiting for the thread
CountingSemaphore logMail_Sema;
bool logMail_SemaReady = false;
std::atomic<bool> logMail_Stop{false};
std::atomic<bool> logMail_Running{false};
WatchDogEntry* logMail_WatchDog = nullptr;
sem_t logMail_Stopped;
std::mutex logMail_HandOver;
std::atomic<int> logMail_InFlight{0};  // lists made and not yet handed on

void logMail_FreeListNow(LogMailList* list);

// The thread is done with the list: its owner may free it from now on (or it was freed already).
void logMail_HandOn(LogMailList* list) {
  // The handedOn mark and the orphaned read happen under one lock. A concurrent
  // LogMail_FreeMailList therefore takes one of two paths: it sees handedOn false and only marks
  // the list, in which case it is freed here, or it sees handedOn true and frees the list itself.
  // The free happens outside the lock.
  bool orphaned;
  {
    std::lock_guard<std::mutex> lock(logMail_HandOver);
    list->handedOn = true;
    orphaned = list->orphaned;
  }
  // Pairs with the increment in LogMail_QueueMailList; LogMail_WaitIdle returns once this count is
  // back at 0.
  logMail_InFlight.fetch_sub(1);
  if (orphaned) logMail_FreeListNow(list);
}

// Sets status 3 on every item the library never queued, so LogMail_GetItemStatus reports failure
// for it instead of 1. Items already queued keep their status. The thread runs this after every
// handled list and for each list drained at shutdown.
void logMail_FailUnqueued(LogMailList* list) {
  pthread_mutex_lock(&list->items->lock);
  int n = LIST_Length(list->items);
  LIST_CchangeHead(list->items);
  for (int k = 0; k < n; k++) {
    auto* item = static_cast<LogMailItem*>(LIST_CchangeItem(list->items));
    if (item && !item->queued.load()) item->status.store(3);
    LIST_CchangeNext(list->items);
  }
  pthread_mutex_unlock(&list->items->lock);
}

// Copies the first count entries and leaves one extra zeroed slot, so the copy ends in 0. For
// example, count 3 gives 16 bytes with the last entry 0. The copy holds every recipient of the
// list; logMail_PrepareItem later swaps it for those on this item's host.
LogMailItem* logMail_CreateItem(const int32_t* recipients, int count, int host, LogMailList* list) {
  auto* item = static_cast<LogMailItem*>(calloc(1, sizeof(LogMailItem)));
  if (!item) {
    TVLOG_ERROR("Could not create a recipient list item, need %zu bytes memory.", sizeof(LogMailItem));
    return nullptr;
  }
  size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(int32_t);
  item->recipients = static_cast<int32_t*>(calloc(1, bytes));
  if (!item->recipients) {
    TVLOG_ERROR("Could't allocate space for the recipient index list, need %zu bytes memory.", bytes);
    free(item);
    return nullptr;
  }
  memcpy(item->recipients, recipients, static_cast<size_t>(count) * sizeof(int32_t));
  item->mailHost = host;
  item->list = list;
  return item;
}

// Collects the item's addresses and a copy of its host's account.
void logMail_PrepareItem(LogMailList* list, LogMailItem* item, char* buffer) {
  // fail returns void, so "return fail();" both marks the item as failed (status 3) and leaves the
  // function.
  auto fail = [&]() { item->status.store(3); };
  // The table lock is held only while the host lock is taken, then released, which keeps the order
  // table then host. No second host lock is held meanwhile.
  if (MailHost_LockResource() != 0) return fail();
  int rc = MailHost_LockSmptHost(item->mailHost);
  MailHost_UnLockResource();
  if (rc != 0) {
    if (rc == -1) TVLOG_ERROR("MailHost_LockSmptHost(%d) returned -1", item->mailHost);
    else TVLOG_ERROR("Could not lock the smpt mail host with index %d. Error '%s'", item->mailHost, strerror(rc));
    return fail();
  }
  SmtpMailHost* account = MailHost_GetSmtpMailHost(item->mailHost);
  // The account is copied while the host is locked, so the item keeps a private snapshot after the
  // unlock. Both a missing account and a failed copy end at the check below.
  item->account = account ? SmtpMailHost_Dup(account, 0) : nullptr;
  rc = MailHost_UnLockSmptHost(item->mailHost);
  if (rc == -1) TVLOG_ERROR("MailHost_UnLockSmptHost(%d) returned -1", item->mailHost);
  else if (rc != 0) TVLOG_ERROR("Could not unlock the smpt mail host with index %d. Error '%s'", item->mailHost, strerror(rc));
  if (!item->account) {
    TVLOG_ERROR("Could not duplicate the smpt mail host with index %d, out of memory.", item->mailHost);
    return fail();
  }
  // Sized for every recipient of the list plus a zero slot, so the new index list stays
  // 0-terminated even when all recipients belong to this host.
  size_t bytes = (static_cast<size_t>(list->recipientCount) + 1) * sizeof(int32_t);
  auto* taken = static_cast<int32_t*>(calloc(1, bytes));
  if (!taken) {
    TVLOG_ERROR("Could not allocate space for the recipient index list, need %zu bytes memory.", bytes);
    return fail();
  }
  int n = 0;
  buffer[0] = '\0';
  size_t used = 0;
  // A stop request ends the walk early; the item then keeps only the addresses gathered so far.
  for (int k = 0; k < list->recipientCount && !logMail_Stop.load(); k++) {
    int r = list->recipients[k];
    // Only recipients whose index is valid, who are still usable and whose mail host is this
    // item's host go into this item.
    if (Recipient_IndexStatus(r) != 0 || !LogMail_IsRecipientUsable(r) || Recipient_GetMailHostIndex(r) != item->mailHost)
      continue;
    if (Recipient_LockResource() != 0) continue;
    rc = Recipient_LockMailAdr(r);
    Recipient_UnLockResource();
    if (rc != 0) {
      if (rc == -1) TVLOG_ERROR("Recipient_LockMailAdr(%d) returned -1", r);
      else TVLOG_ERROR("Could not lock the recipient mail address with index %d. Error '%s'", r, strerror(rc));
      continue;
    }
    const char* address = Recipient_GetAddress(r);
    if (!address || !*address) {
      TVLOG_ERROR("Recipient with index %d does not have a mail address.", r);
    } else {
      size_t len = strlen(address);
      // Two extra bytes hold the ":" separator and the terminator. For example, with used 10 and
      // an 8-character address, 20 bytes of addressSize are needed.
      if (used + len + 2 > static_cast<size_t>(list->addressSize)) {
        TVLOG_ERROR("Could not add recipient address '%s' to the address list.", address);
      } else {
        memcpy(buffer + used, address, len);
        used += len;
        buffer[used++] = ':';
        buffer[used] = '\0';
        taken[n++] = r;
      }
    }
    rc = Recipient_UnLockMailAdr(r);
    if (rc == -1) TVLOG_ERROR("Recipient_UnLockMailAdr(%d) returned -1", r);
    else if (rc != 0) TVLOG_ERROR("Could not unlock the recipient mail address with index %d. Error '%s'", r, strerror(rc));
  }
  // The input copy made by logMail_CreateItem is replaced by the recipients actually collected,
  // which LogMail_GetItemStatus later credits on success.
  free(item->recipients);
  item->recipients = taken;
  // Drops the trailing ":". For example, "a@x:b@y:" with used 8 becomes "a@x:b@y" with used 7.
  // When no address was collected, used stays 0 and addresses stays null.
  if (used > 0) buffer[--used] = '\0';
  if (used > 0) {
    item->addresses = static_cast<char*>(Memory_Dup(buffer, used + 1));
    if (!item->addresses) {
      TVLOG_ERROR("Could not duplicate the recipient string '%s', need %d bytes memory.", buffer, static_cast<int>(used + 1));
      buffer[0] = '\0';
      return fail();
    }
  }
  // The buffer is shared by all items of the list, so it is cleared before the next item uses it.
  buffer[0] = '\0';
  // These are borrowed from the list, which frees them in logMail_FreeListNow; items never free
  // them.
  item->subject = list->subject;
  item->body = list->body;
  item->csv = list->csv;
}

void logMail_QueueItems(LogMailList* list) {
  // Without strings or items nothing is queued; logMail_FailUnqueued, run afterwards by
  // logMail_HandleList, then marks the items as failed.
  if (!list->subject || !list->body || !list->items) return;
  pthread_mutex_lock(&list->items->lock);
  int n = LIST_Length(list->items), dealt = 0;
  LIST_CchangeHead(list->items);
  for (int k = 0; k < n; k++, LIST_CchangeNext(list->items)) {
    auto* item = static_cast<LogMailItem*>(LIST_CchangeItem(list->items));
    dealt++;
    // Items that failed in preparation or were already queued are passed over.
    if (!item || item->queued.load() || item->status.load() == 3) continue;
    // The returned spool base path becomes the item's own; LogMail_FreeMailItem frees it and
    // LogMail_GetItemStatus asks the library about it.
    char* base = msmtp_api_queue_log_mail(item->addresses, list->subject, list->body, list->csv, item->account);
    if (base) {
      item->basePath = base;
      item->queued.store(1);
    } else {
      item->status.store(3);
    }
  }
  pthread_mutex_unlock(&list->items->lock);
  if (dealt != n) TVLOG_INFO("Could not queue %d mail of total %d", n - dealt, n);
}

void logMail_HandleList(LogMailList* list) {
  // One address buffer of addressSize bytes (at least 1) serves all items. addressSize was
  // computed in LogMail_BuildMailList to fit every accepted address with its separator.
  char* buffer = static_cast<char*>(calloc(1, static_cast<size_t>(list->addressSize > 0 ? list->addressSize : 1)));
  if (!buffer) {
    TVLOG_ERROR("Could'n allocate memory for the recipient addresses!");
  } else {
    pthread_mutex_lock(&list->items->lock);
    LIST_CchangeHead(list->items);
    // Items and hosts were appended one to one in LogMail_BuildMailList, so hostCount items are
    // walked in list order.
    for (int k = 0; k < list->hostCount && !logMail_Stop.load(); k++) {
      auto* item = static_cast<LogMailItem*>(LIST_CchangeItem(list->items));
      if (item) logMail_PrepareItem(list, item, buffer);
      LIST_CchangeNext(list->items);
    }
    pthread_mutex_unlock(&list->items->lock);
    free(buffer);
    // Each item now holds its own recipient list, so the list-wide one is released here; it stays
    // null afterwards.
    free(list->recipients);
    list->recipients = nullptr;
    // Feeds the watchdog between the lock-heavy preparation and the queueing, which may take long
    // for many hosts.
    if (logMail_WatchDog) WatchDog_Update(logMail_WatchDog);
    if (!logMail_Stop.load()) logMail_QueueItems(list);
  }
  // Runs on every path, including a failed buffer allocation or a stop request, so no item is left
  // reporting "not yet known".
  logMail_FailUnqueued(list);
}

void* queueLogMailListThread(void*) {
  // Set before any setup so the polling loop in LogMail_StartQueueThread ends even when the setup
  // below fails and the thread exits at once.
  logMail_Running.store(true);
  TVLOG_INFO("createMailList thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  bool registered = false;
  if (!logMail_Queue) {
    TVLOG_ERROR("queueLogMailListThread() called with listOfLogMailLists set to  NULL!");
  } else if (sem_init(&logMail_Stopped, 0, 0) != 0) {
    TVLOG_ERROR("sem_init(queueLogMailListThread_stoped) failed!: %s!", strerror(errno));
  } else if (!(logMail_WatchDog =
                   WatchDog_Register("queue_log_mail", 240, 0, logMail_StopQueueThread, nullptr, &logMail_Stopped))) {
    if (sem_destroy(&logMail_Stopped) != 0)
      TVLOG_ERROR("sem_destroy(queueLogMailListThread_stoped) failed!: %s.", strerror(errno));
  } else {
    registered = true;
  }
  while (registered && !logMail_Stop.load()) {
    WatchDog_Update(logMail_WatchDog);
    // When more lists are waiting, only a short pause precedes the next one. Otherwise the thread
    // blocks on the semaphore, and a time-out just leads back to the stop and queue checks.
    if (LIST_Length(logMail_Queue) > 0) {
      usleep(500);
    } else {
      int rc = CountingSemaphore_TimedWait(&logMail_Sema, 10, 0);
      if (rc != 0 && errno != ETIMEDOUT) {
        TVLOG_ERROR("USemaWaitFor(&fileRes_UpdateUSema ...) failed: %s!", strerror(errno));
        continue;
      }
      if (LIST_Length(logMail_Queue) <= 0) continue;
    }
    // The head is only read under the queue lock, not removed. The list stays queued while it is
    // handled and is taken out only afterwards by LIST_FindAndRemove.
    pthread_mutex_lock(&logMail_Queue->lock);
    LIST_Head(logMail_Queue);
    auto* list = static_cast<LogMailList*>(LIST_CItem(logMail_Queue));
    pthread_mutex_unlock(&logMail_Queue->lock);
    if (!list) continue;
    logMail_HandleList(list);
    LIST_FindAndRemove(logMail_Queue, list);
    logMail_HandOn(list);
  }
  TVLOG_INFO("Exiting 'Queue Log Mail List Thread'");
  // Lists still waiting at shutdown are never prepared. Their items are marked failed and the
  // lists are handed on, so owners get a result and logMail_InFlight falls back to 0.
  while (logMail_Queue && LIST_Length(logMail_Queue) > 0) {
    auto* list = static_cast<LogMailList*>(LIST_RemoveFirst(logMail_Queue));
    if (!list) break;
    logMail_FailUnqueued(list);
    logMail_HandOn(list);
  }
  if (registered) {
    // Posted only when the watchdog registration succeeded, since logMail_Stopped is initialised
    // only on that path.
    if (sem_post(&logMail_Stopped) != 0) TVLOG_ERROR("sem_post(thread_stopped) failed!: %s", strerror(errno));
    WatchDog_UnRegister(&logMail_WatchDog);
  }
  logMail_Running.store(false);
  return nullptr;
}

// Frees the items and every owned string of the list. Fields left null by a partial build or by
// logMail_HandleList are handled, since free accepts null.
void logMail_FreeListNow(LogMailList* list) {
  if (!list) return;
  if (list->items) {
    while (LIST_Length(list->items) > 0) LogMail_FreeMailItem(static_cast<LogMailItem*>(LIST_RemoveFirst(list->items)));
    LIST_Destroy(list->items);
  }
  free(list->subject);
  free(list->body);
  free(list->csv);
  free(list->recipients);
  free(list->hosts);
  free(list);
}

}  // namespace

int LogMail_StartQueueThread() {
  // A second start while the thread runs is a no-op returning 0.
  if (logMail_Running.load()) return 0;
  TVLOG_INFO("Starting the queue log mails thread.");
  logMail_Stop.store(false);
  // The semaphore and the queue head are made once and kept across stop and restart.
  if (!logMail_SemaReady) {
    if (CountingSemaphore_Init(&logMail_Sema) != 0) {
      TVLOG_ERROR("USemaInit(queue_USema) failed!: %s.", strerror(errno));
      return -1;
    }
    logMail_SemaReady = true;
  }
  if (!logMail_Queue && !(logMail_Queue = LIST_Create())) {
    TVLOG_ERROR("Could'n  create head for list of mail lists!: %s.", strerror(errno));
    return -1;
  }
  int rc = Thread_Create(nullptr, -1, true, queueLogMailListThread, nullptr);
  if (rc != 0) {
    errno = rc;
    TVLOG_ERROR("An error occured while creating the qoueue log mails thread: %s.", strerror(rc));
    return -1;
  }
  TVLOG_INFO("Waiting for the queue log mails thread to start.");
  while (!logMail_Running.load()) usleep(2000);
  return 0;
}

// Also the watchdog's stop callback. The post wakes the thread from its timed wait so it sees the
// stop flag without waiting out the time-out.
int logMail_StopQueueThread(void*) {
  logMail_Stop.store(true);
  if (logMail_Running.load()) TVLOG_INFO("Stopping the queue log mail list thread...");
  if (logMail_SemaReady) CountingSemaphore_Post(&logMail_Sema);
  return 0;
}

int LogMail_IsQueueThreadRunning() { return logMail_Running.load() ? 1 : 0; }

int LogMail_IsRecipientUsable(int recipient) {
  // A recipient is usable only when it is active (greater than 0), has message type 1 and points
  // to a mail host with a valid index and an SMTP account.
  if (Recipient_GetActive(recipient) <= 0 || Recipient_GetMsgType(recipient) != 1) return 0;
  int host = Recipient_GetMailHostIndex(recipient);
  return MailHost_IndexStatus(host) == 0 && MailHost_GetSmtpMailHost(host) ? 1 : 0;
}

LogMailList* LogMail_CreateMailList(const int32_t* recipients, const char* subject, const char* body,
                                    const char* csv) {
  LogMailList* list = LogMail_BuildMailList(recipients, subject, body, csv);
  // When the hand-over fails, LogMail_QueueMailList has already freed the list, so only null is
  // returned.
  return list && LogMail_QueueMailList(list) == 0 ? list : nullptr;
}

LogMailList* LogMail_BuildMailList(const int32_t* recipients, const char* subject, const char* body,
                                   const char* csv) {
  if (System_IsRestoringAll() || !recipients || !subject || !body) return nullptr;
  if (!logMail_Running.load() || !logMail_Queue) {
    TVLOG_ERROR("The queue thread is not running, start it first!.");
    return nullptr;
  }
  int count = 0;
  while (recipients[count]) count++;
  if (count == 0) return nullptr;
  // With this cap, (count + 1) * sizeof(int32_t) stays at most 2^31 bytes for the vectors below.
  if (count > 536870911) {
    TVLOG_ERROR("To many recipient in index vector, found %d max %d.", count, 536870911);
    return nullptr;
  }
  auto* list = static_cast<LogMailList*>(calloc(1, sizeof(LogMailList)));
  if (!list || !(list->items = LIST_Create())) {
    TVLOG_ERROR("Could not create head of mail list, out of memory.");
    free(list);
    return nullptr;
  }
  list->handedOn = true;  // its maker's alone until LogMail_QueueMailList
  // Frees whatever has been built so far; logMail_FreeListNow tolerates the fields that are still
  // null.
  auto failed = [&]() {
    logMail_FreeListNow(list);
    return nullptr;
  };
  if (!(list->subject = static_cast<char*>(Memory_Dup(subject, strlen(subject) + 1)))) {
    TVLOG_ERROR("Could not duplicate the subject string, need %zu bytes memory.", strlen(subject) + 1);
    return failed();
  }
  if (!(list->body = static_cast<char*>(Memory_Dup(body, strlen(body) + 1)))) {
    TVLOG_ERROR("Could not duplicate the body string, need %zu bytes memory.", strlen(body) + 1);
    return failed();
  }
  if (csv && !(list->csv = static_cast<char*>(Memory_Dup(csv, strlen(csv) + 1)))) {
    TVLOG_ERROR("Could not duplicate the CSV attachment string, need %zu bytes memory.", strlen(csv) + 1);
    return failed();
  }
  size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(int32_t);
  if (!(list->recipients = static_cast<int32_t*>(calloc(1, bytes)))) {
    TVLOG_ERROR("Could not create recipient index vector, need %zu bytes memory.", bytes);
    return failed();
  }
  if (!(list->hosts = static_cast<int32_t*>(calloc(1, bytes)))) {
    TVLOG_ERROR("Could not create mail host index vector, need %zu bytes memory.", bytes);
    return failed();
  }
  long long addressSum = 0;
  // A recipient counts only when it is usable and its address contains "@". When
  // IntArray_InsertSorted refuses a recipient it is skipped. When it refuses a host, no second
  // item is made, so hosts and items stay one to one.
  for (int k = 0; k < count; k++) {
    int r = recipients[k];
    if (!LogMail_IsRecipientUsable(r)) continue;
    const char* address = Recipient_GetAddress(r);
    if (!address || !strchr(address, '@')) continue;
    if (IntArray_InsertSorted(list->recipients, list->recipientCount, r) != 0) continue;
    list->recipientCount++;
    // Only accepted recipients add to the address total that sizes the shared buffer.
    addressSum += static_cast<long long>(strlen(address));
    int host = Recipient_GetMailHostIndex(r);
    if (IntArray_InsertSorted(list->hosts, list->hostCount, host) != 0) continue;
    list->hostCount++;
    LogMailItem* item = logMail_CreateItem(recipients, count, host, list);
    if (!item) return failed();
    if (LIST_Append(list->items, item) != 1) {
      TVLOG_ERROR("Could not insert a recipient list item into the list, out of memory.");
      LogMail_FreeMailItem(item);
      return failed();
    }
  }
  // A list without any usable recipient or address is freed and null is returned.
  if (LIST_Length(list->items) <= 0 || list->recipientCount == 0 || addressSum == 0) return failed();
  if (addressSum + list->recipientCount >= 2147483647LL) {
    TVLOG_ERROR("The size of the recipient addresses is to big more than %d bytes.", 2147483647);
    return failed();
  }
  // Address lengths plus one separator per recipient plus a terminator. For example, addresses of
  // 5 and 7 characters give 12 + 2 + 1 = 15, and logMail_PrepareItem fills exactly 14 bytes plus
  // the terminator.
  list->addressSize = static_cast<int32_t>(addressSum + list->recipientCount + 1);
  // Leaves the cursor on the first item so the maker can walk the items with LogMail_CurrentItem
  // and LogMail_NextItem.
  LIST_Head(list->items);
  return list;
}

// From here on the queue thread works on the list's items (it replaces their recipient lists):
// whoever made the list reads its items before handing it on.
int LogMail_QueueMailList(LogMailList* list) {
  // On every failure the list is freed here, so the caller must not touch it after -1.
  if (!list) return -1;
  if (!logMail_Running.load() || !logMail_Queue) {
    TVLOG_ERROR("The queue thread is not running, start it first!.");
    logMail_FreeListNow(list);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(logMail_HandOver);
    // Cleared before the append, so from the moment the thread can see the list,
    // LogMail_FreeMailList only marks it as orphaned.
    list->handedOn = false;
  }
  // Incremented before the append so the thread's decrement in logMail_HandOn can never come
  // first.
  logMail_InFlight.fetch_add(1);
  if (LIST_Append(logMail_Queue, list) != 1) {
    logMail_InFlight.fetch_sub(1);
    TVLOG_ERROR("Could't insert a mail list in the qoueue log mail lists, out of memory.");
    logMail_FreeListNow(list);
    return -1;
  }
  // A failed post is only logged; the list stays queued and the thread still finds it when its
  // timed wait runs out.
  if (CountingSemaphore_Post(&logMail_Sema) != 0)
    TVLOG_ERROR("An error occured while calling USemaSignal(queue_USema): %s.", strerror(errno));
  return 0;
}

int LogMail_CountItems(LogMailList* list) { return list ? LIST_Length(list->items) : 0; }

LogMailItem* LogMail_CurrentItem(LogMailList* list) {
  return list ? static_cast<LogMailItem*>(LIST_CItem(list->items)) : nullptr;
}

void LogMail_NextItem(LogMailList* list) {
  if (list) LIST_Next(list->items);
}

// The cursor moves on to the item after the removed one.
LogMailItem* LogMail_RemoveItem(LogMailList* list) {
  // Remembers the next item, moves back to the current one to remove it, then moves to the
  // remembered one. The caller then owns the returned item and frees it with LogMail_FreeMailItem.
  if (!list) return nullptr;
  pthread_mutex_lock(&list->items->lock);
  auto* item = static_cast<LogMailItem*>(LIST_CItem(list->items));
  LogMailItem* next = nullptr;
  if (item && LIST_Length(list->items) > 1) {
    LIST_Next(list->items);
    next = static_cast<LogMailItem*>(LIST_CItem(list->items));
    LIST_Find(list->items, item);
  }
  if (item) LIST_Remove(list->items);
  if (next) LIST_Find(list->items, next);
  pthread_mutex_unlock(&list->items->lock);
  return item;
}

int LogMail_GetItemStatus(LogMailItem* item) {
  if (!item) return 0;
  {
    std::lock_guard<std::mutex> lock(logMail_HandOver);
    // While the thread still holds the list, every item reports 1.
    if (item->list && !item->list->handedOn) return 1;
  }
  if (!item->queued.load()) {
    uint32_t s = item->status.load();
    // An item that never reached the library reports its stored status, or 1 while none is set.
    return s ? static_cast<int>(s) : 1;
  }
  int status = msmtp_api_get_log_mail_status(item->basePath);
  // A status of 2 stamps each collected recipient with the current wall time and raises its
  // message count. This happens on every call that returns 2.
  if (status == 2) {
    int64_t now = TimeUtil_WallSeconds();
    for (const int32_t* p = item->recipients; p && *p; p++) {
      Recipient_StoreLastMsgTime(*p, now);
      Recipient_IncrementMsgCount(*p);
    }
  }
  return status;
}

void LogMail_FreeMailItem(LogMailItem* item) {
  // Frees only the owned fields; subject, body and csv belong to the list.
  if (!item) return;
  free(item->basePath);
  if (item->account) SmtpMailHost_Free(&item->account);
  free(item->recipients);
  free(item->addresses);
  free(item);
}

void LogMail_FreeMailList(LogMailList* list) {
  if (!list) return;
  {
    std::lock_guard<std::mutex> lock(logMail_HandOver);
    // While the thread still has the list it is only marked; logMail_HandOn frees it once the
    // thread is done.
    if (!list->handedOn) {
      list->orphaned = true;  // the thread frees it when it is done with it
      return;
    }
  }
  logMail_FreeListNow(list);
}

bool LogMail_WaitIdle(int timeoutMs) {
  // Polls every 2 ms. With timeoutMs 0 it checks once, sleeps once and then returns false.
  for (int waited = 0; waited <= timeoutMs; waited += 2) {
    if (logMail_InFlight.load() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

namespace {
// These accessors return null for a null item, as the log views may pass one.
const int32_t* logMail_ItemRecipients(const LogMailItem* item) { return item ? item->recipients : nullptr; }
const char* logMail_ItemAddresses(const LogMailItem* item) { return item ? item->addresses : nullptr; }
const char* logMail_ItemSubject(const LogMailItem* item) { return item ? item->subject : nullptr; }
}  // namespace

void LogMail_ConnectResources() {
  // The hook table is positional, so this order must match the fields of LogView_MailHooks.
  LogView_MailHooks = {LogMail_BuildMailList,  LogMail_CountItems,   LogMail_CurrentItem,   LogMail_NextItem,
                       LogMail_RemoveItem,     LogMail_GetItemStatus, LogMail_FreeMailItem, LogMail_FreeMailList,
                       logMail_ItemRecipients, logMail_ItemAddresses, logMail_ItemSubject,  LogMail_IsRecipientUsable,
                       LogMail_QueueMailList};
}
