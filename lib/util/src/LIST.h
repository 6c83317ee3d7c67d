// The general container: a circular, doubly linked list of data pointers with its own
// recursive lock and two cursors (the current item and the change item). Walking means moving
// a cursor and reading the item under it. Every single operation is atomic; a caller walking a
// list that other threads change holds a lock of its own around the walk, since the cursors
// belong to the list, not to the caller. The list never copies, frees or looks into the data,
// and data pointers must not be null.
#pragma once

#include <pthread.h>

#include <cstdint>

struct ListItem {
  ListItem* next;
  ListItem* prev;
  void* data;
};

struct LIST {
  ListItem* first;   // null when empty
  ListItem* current;
  ListItem* change;
  int32_t count;
  pthread_mutex_t lock;  // recursive, priority inheritance
};

LIST* LIST_Create();
int LIST_Destroy(LIST* list);  // 1 freed; 0 when it still holds items (nothing happens)
int LIST_Length(LIST* list);   // -1 for a null list
void* LIST_CItem(LIST* list);
void* LIST_CchangeItem(LIST* list);

// Insertions: 1, or 0 for a null list, null data or no memory.
int LIST_InsertAfter(LIST* list, void* data);   // after the current item, which it becomes
int LIST_Add(LIST* list, void* data);           // = LIST_InsertAfter
int LIST_InsertBefore(LIST* list, void* data);  // just before the current item; cursors stay
int LIST_AddBefore(LIST* list, void* data);     // = LIST_InsertBefore
int LIST_Append(LIST* list, void* data);        // as the last item; cursors stay

// Removals give the removed data, null when empty.
void* LIST_Remove(LIST* list);  // the current item; cursor to the previous (next for the first)
void* LIST_RemoveFirst(LIST* list);
void* LIST_RemoveLast(LIST* list);

// Cursor moves (circular): 1, or 0 when empty.
int LIST_Prev(LIST* list);
int LIST_Next(LIST* list);
int LIST_First(LIST* list);
int LIST_Last(LIST* list);
int LIST_Head(LIST* list);  // = LIST_First
int LIST_Tail(LIST* list);  // = LIST_Last
int LIST_CchangePrev(LIST* list);
int LIST_CchangeNext(LIST* list);
int LIST_CchangeFirst(LIST* list);
int LIST_CchangeLast(LIST* list);
int LIST_CchangeHead(LIST* list);  // = LIST_CchangeFirst

// 1 with the current item on the data (pointer equality); 0 with the cursor where it was.
int LIST_Find(LIST* list, void* data);
// 1 when found and removed as by LIST_Remove, 0 when not found.
int LIST_FindAndRemove(LIST* list, void* data);
