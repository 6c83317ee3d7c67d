// The in-memory mail queues: a ring of entries with a cursor, one mutex per queue, and the one
// test mail of the system.
#include <new>

#include "Mutex.h"
#include "msmtp_api.h"

// The one test mail. state 1 means a payload waits to be sent, 2 means its result is held until it
// is read or expires, and 0 means idle.
TestMailSlot mqueue_test_slot = {0, 0, -1, 0, -1, 0, nullptr};

namespace {

// Holds the queue's mutex for a scope. Each public operation below takes it once; the helpers
// above them assume it is already held.
struct QueueLock {
  explicit QueueLock(MailQueue* q) : q_(q) { pthread_mutex_lock(&q_->mutex); }
  ~QueueLock() { pthread_mutex_unlock(&q_->mutex); }
  MailQueue* q_;
};

// Takes an entry out of the ring; pointers that named it move on to its next entry.
void mailQueueUnlink(MailQueue* q, MailQueueEntry* e) {
  // A lone entry is its own next and prev, so unlinking would leave dangling pointers; the ring is
  // reset to empty instead, old count included.
  if (q->count == 1) {
    q->first = q->cursor = q->saved = nullptr;
    q->count = q->oldCount = 0;
    return;
  }
  e->prev->next = e->next;
  e->next->prev = e->prev;
  // Pointers move on to the successor. Removing the cursor entry B from A→B→C leaves the cursor on
  // C, so a remove-at-cursor loop walks forward.
  if (q->saved == e) q->saved = e->next;
  if (q->cursor == e) q->cursor = e->next;
  if (q->first == e) q->first = e->next;
  // Keeps count minus oldCount equal to the number of entries not yet marked old.
  if (e->old) q->oldCount--;
  q->count--;
}

// Walks count steps from first and keeps the smallest sec among entries not marked old. Ties keep
// the earlier entry and usec is not compared. Gives null when the queue is empty or all old.
MailQueueEntry* mailQueueOldest(MailQueue* q) {
  MailQueueEntry* best = nullptr;
  MailQueueEntry* e = q->first;
  for (int i = 0; i < q->count; ++i, e = e->next)
    if (!e->old && (!best || e->sec < best->sec)) best = e;
  return best;
}

// With all false, only entries with sec below the bound are marked: bound 100 over 90, 100, 110
// marks only 90. notify runs under the queue lock for each newly marked entry. Returns how many
// were marked.
int mailQueueMark(MailQueue* q, bool all, int32_t sec, MailPayloadFn notify) {
  QueueLock l(q);
  int marked = 0;
  MailQueueEntry* e = q->first;
  for (int i = 0; i < q->count; ++i, e = e->next) {
    if (e->old || (!all && e->sec >= sec)) continue;
    e->old = 1;
    marked++;
    if (notify) notify(e->payload);
  }
  q->oldCount += marked;
  return marked;
}

}  // namespace

MailQueue* mail_queue_create() {
  auto* q = new (std::nothrow) MailQueue{};
  if (!q) return nullptr;
  if (Mutex_InitQuiet(&q->mutex, 1) != 0) {
    delete q;
    return nullptr;
  }
  return q;
}

// -2 for null; -1 while entries remain, and the queue is then kept; 0 when freed.
int mail_queue_free(MailQueue* q) {
  if (!q) return -2;
  if (q->count > 0) return -1;
  pthread_mutex_destroy(&q->mutex);
  delete q;
  return 0;
}

// The entry goes in before first, at the tail of the ring. The cursor is set only when the queue
// was empty. On -1 (null queue or no memory) the payload is not freed and stays with the caller.
int mail_queue_append(MailQueue* q, int32_t sec, int32_t usec, MailPayload* payload) {
  auto* e = new (std::nothrow) MailQueueEntry{nullptr, nullptr, sec, usec, 0, 0, 0, payload};
  if (!q || !e) {
    delete e;
    return -1;
  }
  QueueLock l(q);
  if (!q->first) {
    e->next = e->prev = e;
    q->first = q->cursor = e;
  } else {
    MailQueueEntry* last = q->first->prev;
    e->prev = last;
    e->next = q->first;
    last->next = e;
    q->first->prev = e;
  }
  q->count++;
  return 0;
}

// Read without the lock, so a value can be stale by the time it is used.
int mail_queue_count(const MailQueue* q) { return q ? q->count : 0; }
int mail_queue_old_count(const MailQueue* q) { return q ? q->oldCount : 0; }

// Save and restore let a maintenance walk move the cursor and put it back. If the saved entry is
// removed meanwhile, unlink has already moved saved on to its successor.
void mail_queue_save_cursor(MailQueue* q) {
  QueueLock l(q);
  if (q->count > 0) q->saved = q->cursor;
}

void mail_queue_restore_cursor(MailQueue* q) {
  QueueLock l(q);
  if (q->saved) {
    q->cursor = q->saved;
    q->saved = nullptr;
  }
}

// With fewer than two entries the cursor stays where it is.
void mail_queue_next(MailQueue* q) {
  QueueLock l(q);
  if (q->count >= 2) q->cursor = q->cursor->next;
}

void mail_queue_prev(MailQueue* q) {
  QueueLock l(q);
  if (q->count >= 2) q->cursor = q->cursor->prev;
}

void mail_queue_rewind(MailQueue* q) {
  QueueLock l(q);
  q->cursor = q->first;
}

// Counts an attempt on each call, so the value given includes this one: the first call reports 1.
MailPayload* mail_queue_get_current(MailQueue* q, int* old, int* attempts, int* processed) {
  QueueLock l(q);
  MailQueueEntry* e = q->count > 0 ? q->cursor : nullptr;
  if (e) e->attempts++;
  if (old) *old = e ? e->old : 0;
  if (attempts) *attempts = e ? e->attempts : 0;
  if (processed) *processed = e ? e->processed : 0;
  return e ? e->payload : nullptr;
}

// Unlike get_current, it counts no attempt.
MailPayload* mail_queue_peek_current(MailQueue* q, int* processed) {
  QueueLock l(q);
  MailQueueEntry* e = q->count > 0 ? q->cursor : nullptr;
  if (processed) *processed = e ? e->processed : 0;
  return e ? e->payload : nullptr;
}

int mail_queue_current_is_old(MailQueue* q) {
  QueueLock l(q);
  return q->count > 0 && q->cursor->old;
}

void mail_queue_set_processed(MailQueue* q) {
  QueueLock l(q);
  if (q->count > 0) q->cursor->processed = 1;
}

// release runs under the queue lock before the entry is freed. Does nothing on an empty queue.
void mail_queue_remove_current(MailQueue* q, MailPayloadFn release) {
  QueueLock l(q);
  if (q->count == 0) return;
  MailQueueEntry* e = q->cursor;
  mailQueueUnlink(q, e);
  if (release) release(e->payload);
  delete e;
}

// Moves the cursor onto the oldest live entry, so cursor-based calls such as remove_current then
// act on it.
MailPayload* mail_queue_select_oldest(MailQueue* q) {
  QueueLock l(q);
  MailQueueEntry* e = mailQueueOldest(q);
  if (!e) return nullptr;
  q->cursor = e;
  return e->payload;
}

int mail_queue_remove_oldest(MailQueue* q, MailPayloadFn release) {
  QueueLock l(q);
  MailQueueEntry* e = mailQueueOldest(q);
  if (!e) return 0;
  mailQueueUnlink(q, e);
  if (release) release(e->payload);
  delete e;
  return 1;
}

int mail_queue_mark_oldest_old(MailQueue* q, MailPayloadFn notify) {
  QueueLock l(q);
  MailQueueEntry* e = mailQueueOldest(q);
  if (!e) return 0;
  e->old = 1;
  q->oldCount++;
  if (notify) notify(e->payload);
  return 1;
}

int mail_queue_mark_old_before(MailQueue* q, int32_t sec, MailPayloadFn notify) {
  return mailQueueMark(q, false, sec, notify);
}

int mail_queue_mark_all_old(MailQueue* q, MailPayloadFn notify) { return mailQueueMark(q, true, 0, notify); }

// Empties the ring by removing at the cursor until count is 0, then frees the queue and nulls the
// slot. Returns 0 also when there is nothing to destroy.
int mail_queue_destroy(MailQueue** slot, MailPayloadFn release) {
  if (!slot || !*slot) return 0;
  MailQueue* q = *slot;
  {
    QueueLock l(q);
    while (q->count > 0) {
      MailQueueEntry* e = q->cursor;
      mailQueueUnlink(q, e);
      if (release) release(e->payload);
      delete e;
    }
  }
  if (mail_queue_free(q) != 0) return -1;
  *slot = nullptr;
  return 0;
}

int mqueue_api_get_test_run_state() { return mqueue_test_slot.runState; }

// A read of the send state by the owner of a finished test (state 2) ends the test; a read by any
// other owner leaves it held.
int mqueue_api_get_test_send_state(int ownerType, int ownerIndex) {
  if (mqueue_test_slot.state == 2 && mqueue_test_slot.ownerType == ownerType &&
      mqueue_test_slot.ownerIndex == ownerIndex)
    mqueue_test_slot.state = 0;
  return mqueue_test_slot.sendState;
}

int mqueue_api_get_test_result() { return mqueue_test_slot.lastResult; }
