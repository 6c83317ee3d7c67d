/*
 * Tests the circular doubly linked list through its C interface, one fresh list per test. Each
 * letter stands for a fixed data pointer into a char array, and the fixture reads the list back by
 * walking its links both ways. Two cursors are checked: the main one, which the insert and remove
 * calls work around, and a separate change cursor that moves only on its own calls or when its
 * item is removed. Teardown empties the list with LIST_RemoveFirst before calling LIST_Destroy,
 * because destroy refuses a list that still has items.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LIST.h"
#include "TestRoot.h"

namespace {
// The list stores the addresses of these chars, so each letter maps to one stable pointer and
// lookups match by address; only 'a' to 'h' exist.
char items[] = "abcdefgh";
// For example, D('c') is &items[2]; a letter past 'h' would point outside the array.
void* D(char c) { return &items[c - 'a']; }
// A null pointer shows as '-', so an empty cursor prints as a visible character.
char name(void* d) { return d ? *static_cast<char*>(d) : '-'; }

// Fills from a string with LIST_Append and checks both link directions on every read.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { list = LIST_Create(); }
  void TearDown() override {
    // LIST_RemoveFirst returns null once the list is empty, which ends the loop.
    while (LIST_RemoveFirst(list)) {
    }
    // LIST_Destroy returns 1 only for an empty list, so the loop above is needed first.
    EXPECT_EQ(LIST_Destroy(list), 1);
  }
  void fill(const char* s) {
    // An ASSERT failure here returns only from fill, not from the calling test.
    for (; *s; s++) ASSERT_EQ(LIST_Append(list, D(*s)), 1);
  }
  void cursorOn(char c) { ASSERT_EQ(LIST_Find(list, D(c)), 1); }
  std::string order() {
    std::string fwd, back;
    // An empty list has a null first item, and the do-while walks below need at least one item.
    if (!list->first) return "";
    ListItem* it = list->first;
    do fwd += name(it->data), it = it->next;
    while (it != list->first);
    // The backward walk starts at the last item, first->prev, and prepends each name, so it builds
    // forward order; for "abc" it visits c, b, a and builds "abc".
    it = list->first->prev;
    do back.insert(back.begin(), name(it->data)), it = it->prev;
    while (it != list->first->prev);
    EXPECT_EQ(fwd, back) << "links disagree";
    // Every node reached by the walk must also be counted by LIST_Length.
    EXPECT_EQ(static_cast<size_t>(LIST_Length(list)), fwd.size());
    return fwd;
  }
  char cur() { return name(LIST_CItem(list)); }
  char chg() { return name(LIST_CchangeItem(list)); }
  LIST* list = nullptr;
};
}  // namespace

TEST_F(ListTest, FirstInsertionSetsEveryPointer) {
  // Each inserter must set up an empty list the same way, with both cursors on the new item.
  int (*inserts[])(LIST*, void*) = {LIST_InsertAfter, LIST_InsertBefore, LIST_Append};
  for (auto insert : inserts) {
    ASSERT_EQ(insert(list, D('a')), 1);
    EXPECT_EQ(order(), "a");
    EXPECT_EQ(cur(), 'a');
    EXPECT_EQ(chg(), 'a');
    // Removing the only item leaves the list empty, so the next inserter starts from scratch.
    EXPECT_EQ(LIST_Remove(list), D('a'));
  }
}

TEST_F(ListTest, InsertionRelativeToCursor) {
  struct Case {
    int (*insert)(LIST*, void*);
    char on;
    const char* order;
    char cursor;
  } cases[] = {
      {LIST_InsertBefore, 'a', "abcd", 'a'},  // before the first item makes the last one
      {LIST_AddBefore, 'b', "adbc", 'b'},
      {LIST_InsertAfter, 'c', "abcd", 'd'},
      {LIST_Add, 'a', "adbc", 'd'},
      {LIST_Append, 'b', "abcd", 'b'},
  };
  for (const Case& c : cases) {
    fill("abc");
    cursorOn(c.on);
    // After fill the change cursor sits on 'a', and this one step puts it on 'b'; every case
    // expects it to stay there.
    LIST_CchangeNext(list);  // change cursor on b, must not move
    // For example, LIST_InsertAfter with the cursor on 'c' gives "abcd" and moves the cursor to
    // 'd', while LIST_AddBefore on 'b' gives "adbc" and leaves the cursor on 'b'.
    ASSERT_EQ(c.insert(list, D('d')), 1);
    EXPECT_EQ(order(), c.order) << "cursor on " << c.on;
    EXPECT_EQ(cur(), c.cursor) << "cursor on " << c.on;
    EXPECT_EQ(chg(), 'b');
    while (LIST_RemoveFirst(list)) {
    }
  }
}

TEST_F(ListTest, RemovalMovesCursors) {
  struct Case {
    void* (*remove)(LIST*);
    char on, changeOn, removed;
    const char* order;
    char cursor, change;
  } cases[] = {
      {LIST_Remove, 'a', 'c', 'a', "bc", 'b', 'c'},       // first item: cursor to the next
      {LIST_Remove, 'c', 'c', 'c', "ab", 'b', 'a'},       // else to the previous; change to the next
      {LIST_Remove, 'b', 'b', 'b', "ac", 'a', 'c'},
      {LIST_RemoveFirst, 'a', 'a', 'a', "bc", 'b', 'b'},
      {LIST_RemoveFirst, 'c', 'b', 'a', "bc", 'c', 'b'},
      {LIST_RemoveLast, 'c', 'a', 'c', "ab", 'a', 'a'},  // cursor wraps to the first
      {LIST_RemoveLast, 'b', 'c', 'c', "ab", 'b', 'a'},
  };
  for (const Case& c : cases) {
    fill("abc");
    cursorOn(c.on);
    while (chg() != c.changeOn) LIST_CchangeNext(list);
    // Each remove call returns the removed item's data pointer.
    EXPECT_EQ(name(c.remove(list)), c.removed);
    EXPECT_EQ(order(), c.order);
    EXPECT_EQ(cur(), c.cursor) << "on " << c.on << " removed " << c.removed;
    EXPECT_EQ(chg(), c.change) << "on " << c.on << " removed " << c.removed;
    while (LIST_RemoveFirst(list)) {
    }
  }
}

// Once the last item is gone, both cursors are null and the movement calls return 0.
TEST_F(ListTest, RemovingTheOnlyItemEmptiesTheList) {
  fill("a");
  EXPECT_EQ(LIST_Remove(list), D('a'));
  EXPECT_EQ(LIST_CItem(list), nullptr);
  EXPECT_EQ(LIST_CchangeItem(list), nullptr);
  EXPECT_EQ(LIST_Next(list), 0);
  EXPECT_EQ(LIST_CchangeLast(list), 0);
  EXPECT_EQ(LIST_Length(list), 0);
  EXPECT_EQ(LIST_Remove(list), nullptr);
  EXPECT_EQ(LIST_RemoveLast(list), nullptr);
}

TEST_F(ListTest, CursorsWalkInACircleIndependently) {
  fill("abcd");
  cursorOn('c');
  std::string walk;
  // The cursor starts on 'c', and four steps visit c, d, a, b before it comes back to 'c'.
  for (int i = 0; i < LIST_Length(list); i++, LIST_Next(list)) walk += cur();
  EXPECT_EQ(walk, "cdab");
  EXPECT_EQ(cur(), 'c');  // a full walk ends where it began
  // From 'c', three steps back pass b and a and wrap round to 'd'.
  LIST_Prev(list), LIST_Prev(list), LIST_Prev(list);
  EXPECT_EQ(cur(), 'd');
  LIST_Head(list);
  EXPECT_EQ(cur(), 'a');
  LIST_Tail(list);
  EXPECT_EQ(cur(), 'd');
  EXPECT_EQ(chg(), 'a');  // untouched by the main cursor
  LIST_CchangeLast(list);
  EXPECT_EQ(chg(), 'd');
  LIST_CchangeNext(list);
  EXPECT_EQ(chg(), 'a');
  // From 'a', one step back wraps to 'd' and a second reaches 'c'.
  LIST_CchangePrev(list), LIST_CchangePrev(list);
  EXPECT_EQ(chg(), 'c');
  LIST_CchangeHead(list);
  EXPECT_EQ(chg(), 'a');
  EXPECT_EQ(cur(), 'd');
}

TEST_F(ListTest, FindLeavesCursorOnMatchOrWhereItWas) {
  fill("abcd");
  cursorOn('c');
  EXPECT_EQ(LIST_Find(list, D('h')), 0);
  EXPECT_EQ(cur(), 'c');
  EXPECT_EQ(LIST_Find(list, D('b')), 1);
  EXPECT_EQ(cur(), 'b');
  // Find moves the cursor from 'b' to 'd'; removing 'd', which is not the first item, leaves the
  // cursor on the previous item, 'c'.
  EXPECT_EQ(LIST_FindAndRemove(list, D('d')), 1);
  EXPECT_EQ(order(), "abc");
  EXPECT_EQ(cur(), 'c');
  EXPECT_EQ(LIST_FindAndRemove(list, D('d')), 0);
  EXPECT_EQ(order(), "abc");
}

TEST_F(ListTest, DestroyRefusesAListWithItems) {
  fill("ab");
  EXPECT_EQ(LIST_Destroy(list), 0);
  EXPECT_EQ(order(), "ab");
  EXPECT_EQ(LIST_Append(list, D('c')), 1);  // still usable
  EXPECT_EQ(order(), "abc");
}

// Each of the 4 threads inserts 2000 times and removes on odd i, 1000 times, so 4000 items remain.
// Which item LIST_Remove takes depends on the shared cursor, so only the count and the link check
// are tested.
TEST_F(ListTest, ConcurrentInsertAndRemoveKeepTheCircle) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 2000; i++) {
        (i + t) % 3 ? LIST_Append(list, D('a' + t)) : LIST_InsertBefore(list, D('a' + t));
        if (i % 2) LIST_Remove(list);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(order().size(), 4u * 1000u);
}

TEST(ListErrors, NullListAndNullDataAreLogged) {
  TestRoot root;
  LogCapture log;
  EXPECT_EQ(LIST_Length(nullptr), -1);
  EXPECT_EQ(LIST_CItem(nullptr), nullptr);
  EXPECT_EQ(LIST_Destroy(nullptr), 0);
  EXPECT_EQ(LIST_Next(nullptr), 0);
  EXPECT_EQ(LIST_Remove(nullptr), nullptr);
  EXPECT_EQ(LIST_Append(nullptr, D('a')), 0);
  LIST* list = LIST_Create();
  EXPECT_EQ(LIST_InsertAfter(list, nullptr), 0);
  EXPECT_EQ(LIST_Length(list), 0);
  EXPECT_EQ(LIST_Find(nullptr, D('a')), 0);  // silent
  EXPECT_EQ(LIST_FindAndRemove(nullptr, D('a')), 0);
  auto lines = log.take();
  // Seven calls log a line; the two Find calls on a null list log nothing.
  ASSERT_EQ(lines.size(), 7u);
  const char* ops[] = {"LIST_Length:", "LIST_CItem:", "LIST_Destroy:", "LIST_Next:", "LIST_Remove:"};
  for (size_t i = 0; i < std::size(ops); i++) {
    EXPECT_NE(lines[i].find(std::string(": ") + ops[i]), std::string::npos) << lines[i];
    // "(nil)" is how the C library prints a null pointer with %p.
    EXPECT_NE(lines[i].find(": List: (nil).\n"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[5].find(": LIST_Append:"), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find(": Data: 0x"), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find(", List: (nil), item: (nil).\n"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find(": Data: (nil), List: 0x"), std::string::npos) << lines[6];
  // The rejected insert left the list empty, so destroy succeeds.
  EXPECT_EQ(LIST_Destroy(list), 1);
}
