/*
 * Implements the LIST container by routing every public call through three helpers: insertElement
 * links a new item, removeElement unlinks one and repairs the cursors, and moveCurrent steps the
 * current or change cursor. Each helper, and each public call that reads the list, holds the
 * list's mutex through a ListLock for its whole body. The nested calls (LIST_Find calling
 * LIST_Next, LIST_FindAndRemove calling both) depend on that mutex being recursive.
 */
#include "LIST.h"

#include <cassert>
#include <cstdlib>

#include "Log.h"
#include "Memory.h"
#include "MutexNouveau.h"

namespace {
enum class Where { Before, After, End };
enum class Victim { Current, First, Last };
// The change-cursor values must stay after kLast, starting at kChangePrev, because moveCurrent
// picks the cursor by comparing against kChangePrev.
enum Move { kPrev, kNext, kFirst, kLast, kChangePrev, kChangeNext, kChangeFirst, kChangeLast };

// Holds the list's lock for a scope; failures are logged under the operation's name and line.
class ListLock {
 public:
  ListLock(LIST* list, const char* op, int line) : list_(list), op_(op), line_(line) {
    Mutex_Lock(&list_->lock, op_, line_);
  }
  ~ListLock() { Mutex_Unlock(&list_->lock, op_, line_); }
  // Copying is deleted so that each lock taken is released exactly once.
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  LIST* list_;
  const char* op_;
  int line_;
};

// Logs and returns true for a null list, so each caller can bail out in one line with its own
// failure value.
bool nullList(LIST* list, const char* op, int line) {
  if (list) return false;
  TVLOG_ERROR("%s:%d: List: %p.\n", op, line, static_cast<void*>(list));
  return true;
}

// Allocates before taking the lock and returns 0 without touching the list when list or data is
// null or memory runs out.
int insertElement(LIST* list, void* data, Where where, const char* op, int line) {
  ListItem* item = nullptr;
  if (list && data) item = static_cast<ListItem*>(Memory_Malloc(sizeof(ListItem), op, line));
  if (!item) {
    TVLOG_ERROR("%s:%d: Data: %p, List: %p, item: %p.\n", op, line, data, static_cast<void*>(list),
                static_cast<void*>(item));
    return 0;
  }
  item->data = data;
  ListLock lock(list, op, line);
  // The first item links to itself both ways and all three cursors land on it, so later steps need
  // no null checks while the list is non-empty.
  if (!list->first) {
    item->next = item->prev = item;
    list->first = list->current = list->change = item;
  } else {
    // Every case links the item just before some item: Before uses current, After uses
    // current->next, End uses first, which makes it first->prev, the last in the circle. first
    // never moves here, so with A,B and current A, InsertBefore X gives A,B,X.
    ListItem* before = where == Where::Before  ? list->current
                       : where == Where::After ? list->current->next
                                               : list->first;
    item->prev = before->prev;
    item->next = before;
    before->prev->next = item;
    before->prev = item;
    // Only After moves the cursor onto the new item; Before and End leave both cursors where they
    // were.
    if (where == Where::After) list->current = item;
  }
  list->count++;
  return 1;
}

// Returns the unlinked item's data and frees only the ListItem, leaving the data to the caller.
void* removeElement(LIST* list, Victim which, const char* op, int line) {
  if (nullList(list, op, line)) return nullptr;
  ListLock lock(list, op, line);
  if (!list->first) return nullptr;
  ListItem* victim;
  if (which == Victim::Current) {
    victim = list->current;
    // Stepping back keeps the cursor on a neighbour; removing the first item advances instead,
    // since its prev is the last item.
    list->current = victim == list->first ? victim->next : victim->prev;
  } else {
    victim = which == Victim::First ? list->first : list->first->prev;
    // A cursor on the victim moves to the following item, which for the last item wraps to the
    // first.
    if (list->current == victim) list->current = victim->next;
  }
  victim->prev->next = victim->next;
  victim->next->prev = victim->prev;
  // The change cursor always follows to the next item, whichever victim is removed.
  if (list->change == victim) list->change = victim->next;
  if (victim == list->first) {
    // A lone item points to itself, so removing it empties the list and nulls all three cursors;
    // otherwise first passes to the next item.
    if (victim->next == victim)
      list->first = list->current = list->change = nullptr;
    else
      list->first = victim->next;
  }
  list->count--;
  void* data = victim->data;
  // free matches the malloc inside Memory_Malloc.
  free(victim);
  return data;
}

int moveCurrent(LIST* list, int operation, const char* op, int line) {
  if (nullList(list, op, line)) return 0;
  ListLock lock(list, op, line);
  if (!list->first) return 0;
  // Operations from kChangePrev on drive the change cursor and the rest the current cursor, so the
  // switch handles each pair alike.
  ListItem** cursor = operation >= kChangePrev ? &list->change : &list->current;
  switch (operation) {
    case kPrev:
    case kChangePrev: *cursor = (*cursor)->prev; break;
    case kNext:
    case kChangeNext: *cursor = (*cursor)->next; break;
    case kFirst:
    case kChangeFirst: *cursor = list->first; break;
    case kLast:
    case kChangeLast: *cursor = list->first->prev; break;
    default:
      TVLOG_ERROR("%s:%d: Invalid operation: %i.\n", op, line, operation);
      assert(!"invalid list cursor operation");
      // Reached only for a value outside Move; abort stops the process even when assert is
      // compiled out.
      abort();
  }
  return 1;
}
}  // namespace

LIST* LIST_Create() {
  // Zero-filled, so a new list has null cursors and a count of 0; on allocation failure null is
  // returned and no mutex is made.
  auto* list = static_cast<LIST*>(Memory_Calloc(sizeof(LIST), "LIST_Create", __LINE__));
  // Recursive so that LIST_Find and LIST_FindAndRemove can call other locking LIST functions while
  // already holding the lock.
  if (list) Mutex_Init(&list->lock, PTHREAD_PRIO_INHERIT, PTHREAD_MUTEX_RECURSIVE, "LIST_Create", __LINE__);
  return list;
}

int LIST_Destroy(LIST* list) {
  if (nullList(list, __func__, __LINE__)) return 0;
  {
    // The lock is released at the end of this block, before Mutex_Destroy, so the mutex is never
    // destroyed while held.
    ListLock lock(list, __func__, __LINE__);
    // A non-empty list is left intact; the caller must remove every item first.
    if (list->count != 0) return 0;
  }
  Mutex_Destroy(&list->lock, __func__, __LINE__);
  free(list);
  return 1;
}

int LIST_Length(LIST* list) {
  if (nullList(list, __func__, __LINE__)) return -1;
  ListLock lock(list, __func__, __LINE__);
  return list->count;
}

void* LIST_CItem(LIST* list) {
  if (nullList(list, __func__, __LINE__)) return nullptr;
  ListLock lock(list, __func__, __LINE__);
  return list->current ? list->current->data : nullptr;
}

void* LIST_CchangeItem(LIST* list) {
  if (nullList(list, __func__, __LINE__)) return nullptr;
  ListLock lock(list, __func__, __LINE__);
  return list->change ? list->change->data : nullptr;
}

int LIST_InsertAfter(LIST* list, void* data) { return insertElement(list, data, Where::After, __func__, __LINE__); }
int LIST_Add(LIST* list, void* data) { return insertElement(list, data, Where::After, __func__, __LINE__); }
int LIST_InsertBefore(LIST* list, void* data) { return insertElement(list, data, Where::Before, __func__, __LINE__); }
int LIST_AddBefore(LIST* list, void* data) { return insertElement(list, data, Where::Before, __func__, __LINE__); }
int LIST_Append(LIST* list, void* data) { return insertElement(list, data, Where::End, __func__, __LINE__); }

void* LIST_Remove(LIST* list) { return removeElement(list, Victim::Current, __func__, __LINE__); }
void* LIST_RemoveFirst(LIST* list) { return removeElement(list, Victim::First, __func__, __LINE__); }
void* LIST_RemoveLast(LIST* list) { return removeElement(list, Victim::Last, __func__, __LINE__); }

int LIST_Prev(LIST* list) { return moveCurrent(list, kPrev, __func__, __LINE__); }
int LIST_Next(LIST* list) { return moveCurrent(list, kNext, __func__, __LINE__); }
int LIST_First(LIST* list) { return moveCurrent(list, kFirst, __func__, __LINE__); }
int LIST_Last(LIST* list) { return moveCurrent(list, kLast, __func__, __LINE__); }
int LIST_Head(LIST* list) { return moveCurrent(list, kFirst, __func__, __LINE__); }
int LIST_Tail(LIST* list) { return moveCurrent(list, kLast, __func__, __LINE__); }
int LIST_CchangePrev(LIST* list) { return moveCurrent(list, kChangePrev, __func__, __LINE__); }
int LIST_CchangeNext(LIST* list) { return moveCurrent(list, kChangeNext, __func__, __LINE__); }
int LIST_CchangeFirst(LIST* list) { return moveCurrent(list, kChangeFirst, __func__, __LINE__); }
int LIST_CchangeLast(LIST* list) { return moveCurrent(list, kChangeLast, __func__, __LINE__); }
int LIST_CchangeHead(LIST* list) { return moveCurrent(list, kChangeFirst, __func__, __LINE__); }

int LIST_Find(LIST* list, void* data) {
  if (!list) return 0;
  ListLock lock(list, __func__, __LINE__);
  // Walks exactly count steps from the current item, so a miss brings the cursor back to its
  // start: with A,B,C and current B it checks B, C, A, and three LIST_Next calls return it to B.
  // An empty list has count 0, so the null cursor is never read.
  for (int32_t i = 0; i < list->count; i++) {
    if (list->current->data == data) return 1;
    LIST_Next(list);
  }
  return 0;
}

int LIST_FindAndRemove(LIST* list, void* data) {
  if (!list) return 0;
  // The lock spans both calls so no other thread moves the cursor between finding the item and
  // removing it.
  ListLock lock(list, __func__, __LINE__);
  if (!LIST_Find(list, data)) return 0;
  [[maybe_unused]] void* removed = LIST_Remove(list);
  assert(removed == data);
  return 1;
}
