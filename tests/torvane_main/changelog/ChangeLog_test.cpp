/*
 * Exercises the change log from both ends: put requests are recorded through the update handler,
 * and the stored entries are then read back either by direct SQL on the change-log database or
 * through CHANGELOG queries to the CGI handler. Each recorded request follows the same order,
 * which run() keeps: InsertChangeEntry reads the current values through testGetter, the test then
 * applies the change to objects, UpdateChangeEntry closes the entry with its final index, and
 * ProcessOne drains the queue into the entries and entry_values tables. The objects map is the
 * only memory the getter reads, so tests change it themselves to match each request.
 */
#include <gtest/gtest.h>
#include <jansson.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ChangeLog.h"
#include "ChangeLogInternal.h"
#include "DBInterf.h"
#include "LogCapture.h"
#include "PBReqPutParser.h"
#include "TestRoot.h"

namespace {

// A small type of the test's own: its columns and the values of its instances in memory.
enum { COL_I = 1, COL_NAME, COL_VALUE, COL_LEVEL, COL_PASS, COL_NAMEKEY, COL_CNT };
// Column ids follow the enum, starting at 1. The tests show that Pass values are logged as
// "*****", and that the all-capital NAME column never produces an entry value; testGetter returns
// null for NAME and Cnt.
const ColumnDef testColumns[] = {
    PB_Column(COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 0),
    PB_Column(COL_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), 0),
    PB_Column(COL_VALUE, "Value", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 0),
    PB_Column(COL_LEVEL, "Level", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), 0),
    PB_Column(COL_PASS, "Pass", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0),
    PB_Column(COL_NAMEKEY, "NAME", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0),
    PB_Column(COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};
// One instance's values, which testGetter hands out by column. NAME and Cnt have no field here.
struct Obj {
  int32_t i;
  std::string name;
  int32_t value;
  double level;
  std::string pass;
};
// Instances keyed by resource index. SetUp clears it, so no test sees another test's instances.
std::map<int, Obj> objects;

// Returns a pointer into the map's Obj, so the pointer is only usable while that entry exists.
// Status is always set to 0, and an unknown index or column gives null.
const void* testGetter(int index, int column, int* status) {
  *status = 0;
  auto it = objects.find(index);
  if (it == objects.end()) return nullptr;
  Obj& o = it->second;
  switch (column) {
    case COL_I: return &o.i;
    case COL_NAME: return o.name.c_str();
    case COL_VALUE: return &o.value;
    case COL_LEVEL: return &o.level;
    case COL_PASS: return o.pass.c_str();
    default: return nullptr;
  }
}

class ChangeLogTest : public ::testing::Test {
 protected:
  // run() erases a deleted instance only after InsertChangeEntry, so its old values are still
  // readable while the entry is opened.
  TestRoot root;
  std::vector<PutRequestItem*> items;

  // The database folder is written before the handlers open their databases. The user set in the
  // access context appears in logged errors, as in "Error (anna@) ...".
  void SetUp() override {
    objects.clear();
    root.write("/usr/local/var/.keep", "");  // the database folder
    PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "en", "anna");
    ASSERT_EQ(CLUpdateHandler_Init(), 0);
    ASSERT_EQ(CLCgiHandler_OpenForTest(), 0);
    // Entries here need no durability; it keeps the many-entry test short.
    DBInterf_Exec(DBInterf_GetDb(DBINTERF_CHANGELOG), "PRAGMA synchronous = OFF");
  }
  // Every request made through item() is freed here with the same heap allocation kind that
  // created it.
  void TearDown() override {
    for (PutRequestItem* item : items) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
    CLUpdateHandler_Close();
    DBInterf_Close(DBINTERF_CHANGELOG_2);
  }
  // Kept in items so that TearDown frees it even when an assertion ends the test early.
  PutRequestItem* item(uint32_t verb, int index) {
    PutRequestItem* it = PBReqPutParser_NewRequest(testColumns, index, verb, PB_ALLOC_HEAP);
    items.push_back(it);
    return it;
  }
  // The item as the bank runs it: hook, handler (the test's own memory change), close.
  int run(PutRequestItem* it, int newIndex = 0) {
    // Starts at -1 so the check below proves that InsertChangeEntry wrote a code. A NEW request
    // has no index yet, so 0 is passed. The parent index is taken from the Value column:
    // makeThing(3, "pump", 7) stores parent_res_i 7.
    int code = -1;
    CLUpdateHandler_InsertChangeEntry(it, &code, "Thing", testGetter, it->Verb == PB_VERB_NEW ? 0 : it->Index, -1,
                                      "Parent", COL_VALUE);
    EXPECT_EQ(code, 0);
    // A NEW request keeps index 0, so the caller supplies the real one. For example, makeThing(3,
    // ...) closes the entry with 3, which becomes res_i 3.
    int index = newIndex ? newIndex : it->Index;
    if (it->Verb == PB_VERB_DELETE) objects.erase(index);
    int closeCode = -1;
    CLUpdateHandler_UpdateChangeEntry(index, &closeCode);
    // Entries reach the database only when the queue is processed, so every SQL check in the tests
    // runs after this loop.
    while (CLUpdateHandler_ProcessOne()) {
    }
    return closeCode;
  }
  // Joins the first column of every row with '|', writing NULL as "NULL". For example, two rows
  // holding 1 and 0 give "1|0".
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(DBInterf_GetDb(DBINTERF_CHANGELOG), sql.c_str(), -1, &st, nullptr);
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += "|";
      const unsigned char* t = sqlite3_column_text(st, 0);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  }
  // The request is sent together with its NUL terminator. The reply is expected to arrive whole in
  // one read, with more left at 0; a null data pointer becomes an empty string.
  std::string ask(const std::string& text) {
    std::string req = text + '\0';
    CLCgiHandler_HandleRequest(reinterpret_cast<uint8_t*>(req.data()), static_cast<uint32_t>(req.size()));
    uint8_t more = 1;
    const uint8_t* data = nullptr;
    int length = 0;
    CGI_GetResponseData(0x800000, &more, &data, &length);
    EXPECT_EQ(more, 0);
    std::string s(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const uint8_t*>("")),
                  static_cast<size_t>(length));
    CLCgiHandler_FreeReply();
    return s;
  }
  // The JSON list of an answer, after its header lines.
  json_t* list(const std::string& text) {
    std::string header = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    EXPECT_EQ(text.substr(0, header.size()), header);
    EXPECT_EQ(text.back(), '\0');
    json_error_t err;
    json_t* j = json_loads(text.c_str() + header.size(), 0, &err);
    EXPECT_NE(j, nullptr) << err.text << " in: " << text;
    return j;
  }
  // The instance is put into objects only after its NEW entry is recorded, so that entry has no
  // old values. Its pass is "secret-old", which the masking test edits against.
  void makeThing(int index, const char* name, int value) {
    PutRequestItem* n = item(PB_VERB_NEW, 0);
    PBReqPutParser_AddValueToRequest(n, COL_NAME, PB_ALLOC_HEAP, name);
    PBReqPutParser_AddIntValue(n, COL_VALUE, PB_ALLOC_HEAP, value);
    EXPECT_EQ(run(n, index), 0);
    objects[index] = Obj{index, name, value, 0.0, "secret-old"};
  }
};

// Worked trace: makeThing makes entry 1 with Name and Value. The edit that repeats the same name
// adds no entry. The next edit changes only Value (Name is unchanged and NAME never counts), so
// entry 2 holds the single value Value:7>9.
TEST_F(ChangeLogTest, EditsRecordOnlyValuesThatChange) {
  makeThing(3, "pump", 7);
  EXPECT_EQ(one("SELECT res_i || ' ' || req_type || ' ' || parent_res_type || ' ' || parent_res_i FROM entries"),
            "3 1 Parent 7");
  EXPECT_EQ(one("SELECT name || '=' || IFNULL(old, 'NULL') || '>' || new FROM entry_values ORDER BY name"),
            "Name=NULL>pump|Value=NULL>7");

  // Same value: nothing at all.
  PutRequestItem* same = item(PB_VERB_EDIT, 3);
  PBReqPutParser_AddValueToRequest(same, COL_NAME, PB_ALLOC_HEAP, "pump");
  run(same);
  EXPECT_EQ(one("SELECT COUNT(*) FROM entries"), "1");

  // Two columns of which one changes, and the all-capital language-key twin that never counts.
  PutRequestItem* edit = item(PB_VERB_EDIT, 3);
  PBReqPutParser_AddValueToRequest(edit, COL_NAME, PB_ALLOC_HEAP, "pump");
  PBReqPutParser_AddIntValue(edit, COL_VALUE, PB_ALLOC_HEAP, 9);
  PBReqPutParser_AddValueToRequest(edit, COL_NAMEKEY, PB_ALLOC_HEAP, "x");
  run(edit);
  EXPECT_EQ(one("SELECT COUNT(*) FROM entries"), "2");
  EXPECT_EQ(one("SELECT name || ':' || old || '>' || new FROM entry_values WHERE parent_i = 2"), "Value:7>9");
}

// The delete becomes entry 2 and holds every stored column as old, with Pass masked. Entry 1, the
// create, is flagged deleted. In the second round, entry 1 and its values are removed, while
// entries 2 and 3 are flagged. The newest delete, entry 4, stays unflagged.
TEST_F(ChangeLogTest, DeleteKeepsEveryColumnAsOldAndMarksTheHistory) {
  makeThing(4, "fan", 1);
  objects[4].level = 2.5;
  run(item(PB_VERB_DELETE, 4));
  EXPECT_EQ(one("SELECT deleted FROM entries ORDER BY i"), "1|0");
  EXPECT_EQ(one("SELECT name || '=' || old || '>' || IFNULL(new, 'NULL') FROM entry_values WHERE parent_i = 2 "
                "ORDER BY name"),
            "Level=2.5>NULL|Name=fan>NULL|Pass=*****>NULL|Value=1>NULL|i=4>NULL");
  // A new resource in the same slot, deleted again: the first one's history goes.
  makeThing(4, "fan2", 1);
  run(item(PB_VERB_DELETE, 4));
  EXPECT_EQ(one("SELECT i || ':' || deleted FROM entries ORDER BY i"), "2:1|3:1|4:0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entry_values WHERE parent_i = 1"), "0");
}

// The edit to "hunter2" logs only "*****", and neither secret text reaches the database.
// Re-sending "secret-old", which equals the stored pass, leaves the count at 2. In the JSON reply
// the masked value carries no Undo text.
TEST_F(ChangeLogTest, SecretsAreMaskedAndEqualOnesLeaveNoEntry) {
  makeThing(2, "door", 0);
  PutRequestItem* pass = item(PB_VERB_EDIT, 2);
  PBReqPutParser_AddValueToRequest(pass, COL_PASS, PB_ALLOC_HEAP, "hunter2");
  run(pass);
  EXPECT_EQ(one("SELECT IFNULL(old, 'NULL') || '>' || new FROM entry_values WHERE name = 'Pass'"), "NULL>*****");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entry_values WHERE old LIKE '%secret%' OR new LIKE '%hunter%'"), "0");
  PutRequestItem* same = item(PB_VERB_EDIT, 2);
  PBReqPutParser_AddValueToRequest(same, COL_PASS, PB_ALLOC_HEAP, "secret-old");
  run(same);
  EXPECT_EQ(one("SELECT COUNT(*) FROM entries"), "2");
  json_t* j = list(ask("CHANGELOG{ResName=\"Thing\";MaxNumEntries=1;}"));
  json_t* v = json_array_get(json_object_get(json_array_get(j, 0), "Values"), 0);
  EXPECT_STREQ(json_string_value(json_object_get(v, "New")), "*****");
  EXPECT_EQ(json_object_get(v, "Undo"), nullptr);
  json_decref(j);
}

// Three RESTORE items queue a single entry, and processing it leaves the entries table empty. A
// command with empty text records nothing. "Clear Data logs" gives req_type 3, and a parent app of
// 0 is refused with 3.
TEST_F(ChangeLogTest, RestoreEmptiesTheLogAndCommandsWithoutTextLeaveNothing) {
  makeThing(1, "a", 1);
  for (int i = 1; i <= 3; i++) {
    PutRequestItem* r = item(PB_VERB_RESTORE, i);
    PBReqPutParser_AddValueToRequest(r, COL_NAME, PB_ALLOC_HEAP, "r");
    int code = -1;
    CLUpdateHandler_InsertChangeEntry(r, &code, "Thing", testGetter, i, -1, nullptr, -1);
    CLUpdateHandler_UpdateChangeEntry(i, &code);
  }
  EXPECT_EQ(CLUpdateHandler_QueueLength(), 1);  // one entry for the whole restore
  while (CLUpdateHandler_ProcessOne()) {
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM entries"), "0");

  EXPECT_EQ(CLUpdateHandler_InsertCmdChangeEntry("System", 1, "Command", ""), 0);
  int code = -1;
  CLUpdateHandler_UpdateChangeEntry(1, &code);
  EXPECT_EQ(CLUpdateHandler_InsertCmdChangeEntry("System", 1, "Command", "Clear Data logs"), 0);
  CLUpdateHandler_UpdateChangeEntry(1, &code);
  while (CLUpdateHandler_ProcessOne()) {
  }
  EXPECT_EQ(one("SELECT req_type || ' ' || parent_app || ' ' || res_type FROM entries"), "3 1 System");
  EXPECT_EQ(CLUpdateHandler_InsertCmdChangeEntry("System", 0, "Command", "x"), 3);
}

// While the update side is closed, closing an entry returns 3 and logs an error naming the
// resource type and the closing index.
TEST_F(ChangeLogTest, ClosedEntriesAreRefusedWhileTheUpdateSideIsDown) {
  LogCapture log;
  CLUpdateHandler_Close();
  PutRequestItem* n = item(PB_VERB_NEW, 0);
  PBReqPutParser_AddIntValue(n, COL_VALUE, PB_ALLOC_HEAP, 1);
  int code = -1;
  CLUpdateHandler_InsertChangeEntry(n, &code, "Thing", testGetter, 0, -1, nullptr, -1);
  CLUpdateHandler_UpdateChangeEntry(5, &code);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(log.Count("Error (anna@) 1(Thing[5])"), 1);
  ASSERT_EQ(CLUpdateHandler_Init(), 0);
}

// The 1 create and 10000 edits make 10001 entries. The oldest, i = 1, is dropped along with its
// values, which leaves i from 2 to 10001.
TEST_F(ChangeLogTest, TheNewestTenThousandEntriesAreKept) {
  makeThing(1, "x", 0);
  for (int v = 1; v <= 10000; v++) {
    PutRequestItem* e = PBReqPutParser_NewRequest(testColumns, 1, PB_VERB_EDIT, PB_ALLOC_HEAP);
    PBReqPutParser_AddIntValue(e, COL_VALUE, PB_ALLOC_HEAP, v);
    run(e);
    objects[1].value = v;
    PBReqPutParser_FreeRequest(e, PB_ALLOC_HEAP);
  }
  EXPECT_EQ(one("SELECT MIN(i) || ' ' || MAX(i) || ' ' || COUNT(*) FROM entries"), "2 10001 10000");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entry_values WHERE parent_i = 1"), "0");
}

// Entries are listed newest first, and Values are ordered by name, so Level comes before Name.
// Undo texts quote and escape old strings, while deletes and creates carry none. A misspelled key
// such as maxNumEntries, or a missing closing brace, gives no answer at all, whereas a
// non-matching filter gives [].
TEST_F(ChangeLogTest, AnswersListEntriesWithUndoTexts) {
  makeThing(6, "old \"name\"", 1);
  PutRequestItem* edit = item(PB_VERB_EDIT, 6);
  PBReqPutParser_AddValueToRequest(edit, COL_NAME, PB_ALLOC_HEAP, "new name");
  PBReqPutParser_AddDoubleValue(edit, COL_LEVEL, PB_ALLOC_HEAP, 1.5);
  run(edit);
  objects[6].name = "new name";
  run(item(PB_VERB_DELETE, 6));

  json_t* j = list(ask("CHANGELOG{}"));
  ASSERT_EQ(json_array_size(j), 1u);  // entries of the deleted resource are hidden
  json_decref(j);

  j = list(ask("CHANGELOG { ShowDeleted = true ; MaxNumEntries=5;}"));
  ASSERT_EQ(json_array_size(j), 3u);
  json_t* del = json_array_get(j, 0);
  EXPECT_STREQ(json_string_value(json_object_get(del, "ReqType")), "delete");
  EXPECT_EQ(json_object_get(del, "Deleted"), json_false());
  EXPECT_EQ(json_object_get(json_array_get(j, 1), "Deleted"), json_true());
  for (size_t i = 0; i < json_array_size(json_object_get(del, "Values")); i++) {
    json_t* v = json_array_get(json_object_get(del, "Values"), i);
    EXPECT_TRUE(json_is_null(json_object_get(v, "New")));
    EXPECT_EQ(json_object_get(v, "Undo"), nullptr);
  }
  json_t* ed = json_array_get(j, 1);
  EXPECT_EQ(json_integer_value(json_object_get(ed, "i")), 6);
  EXPECT_EQ(json_integer_value(json_object_get(ed, "ParentResIndex")), 1);
  json_t* level = json_array_get(json_object_get(ed, "Values"), 0);
  json_t* name = json_array_get(json_object_get(ed, "Values"), 1);
  EXPECT_STREQ(json_string_value(json_object_get(level, "Undo")), "Level=0.0;");
  EXPECT_STREQ(json_string_value(json_object_get(name, "Old")), "old \"name\"");
  EXPECT_STREQ(json_string_value(json_object_get(name, "Undo")), "Name=\"old \\\"name\\\"\";");
  json_t* created = json_array_get(j, 2);
  EXPECT_TRUE(json_is_null(json_object_get(json_array_get(json_object_get(created, "Values"), 0), "Old")));
  EXPECT_EQ(json_object_get(json_array_get(json_object_get(created, "Values"), 0), "Undo"), nullptr);
  json_decref(j);

  // Filters, and requests that give no answer at all.
  EXPECT_NE(ask("CHANGELOG{ResName=\"Other\";}").find("\r\n\r\n[]"), std::string::npos);
  EXPECT_NE(ask("CHANGELOG{MaxNumEntries=0;}").find("\r\n\r\n[]"), std::string::npos);
  EXPECT_EQ(ask("CHANGELOG{maxNumEntries=1;}"), "");
  EXPECT_EQ(ask("CHANGELOG{MaxNumEntries=1;"), "");
}

// The array holds x,y pairs, so a count of 4 yields two points and a count of 0 yields "{}". The
// caller frees the returned text.
TEST(ChangeLogPoints, PointListsPrintWithSixDecimals) {
  const double pts[] = {1, 2, 3.5, 4};
  char* two = CLUpdateHandler_FormatCurvePoints(pts, 4);
  EXPECT_STREQ(two, "{[x=1.000000;y=2.000000;],[x=3.500000;y=4.000000;]}");
  free(two);
  char* none = CLUpdateHandler_FormatCurvePoints(pts, 0);
  EXPECT_STREQ(none, "{}");
  free(none);
}

}  // namespace
