/*
 * Tests the alarm log and the restart log that feeds it. Entries go into a 128-slot ring, are
 * written to SQLite by the update side, and are read back through the socket handlers as JSON
 * replies that may come in several chunks. The fixture pauses the update thread before the start,
 * so the test's drain() alone moves queued entries into the table; a query sees only what was
 * drained. RestartLogTest adds fake alarm services and a fake clock and turns the restart log's
 * thread off, so its Init, Startup and Update run only when a test calls them.
 */
#include <gtest/gtest.h>
#include <jansson.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "AlarmLog.h"
#include "AlarmLogInternal.h"
#include "DBInterf.h"
#include "FakeClock.h"
#include "RestartLog.h"
#include "TestRoot.h"
#include "WatchDog.h"

namespace {

// A fresh alarm log in its own root: the update side runs (its thread paused, so that the test
// writes the ring itself), connection 7 is open for the socket side's handlers.
class AlarmLogTest : public ::testing::Test {
 protected:
  // Once per program: the threads of both suites register with the same watchdog.
  static void SetUpTestSuite() {
    // The static local is initialised once per process, so a later suite reuses the stored result
    // and fails at once if the first registration failed.
    static bool running = WatchDog_Run(getpid()) == 0;
    ASSERT_TRUE(running);
  }
  TestRoot root;

  void SetUp() override {
    // Starts each test from an empty database file in the test's root.
    root.write("/usr/local/var/alarmlog.sqlite3", "");
    // Paused before the start, so no update thread takes entries that the test counts or drains.
    alarmlogUpdate_SetPaused(true);
    ASSERT_EQ(alarmlog_Start(1, -1, 0, -1), 0);
    // The handlers answer requests only once this connection is open.
    ASSERT_EQ(alarmlogCGI_OpenForTest(), 0);
    alarmlogCGI_SetMaxPageSize(50000);
  }
  void TearDown() override {
    alarmlog_Stop();
    // Closes the second database handle after the log has stopped.
    DBInterf_Close(DBINTERF_ALARMLOG_2);
    alarmlogUpdate_SetPaused(false);
  }
  // WriteOne returns true while it still wrote an entry; the loop ends when the ring is empty.
  void drain() {
    while (alarmlogUpdate_WriteOne()) {
    }
  }
  // Runs one query on the log's main connection and returns its first column as text, with SQL
  // NULL as the string "NULL".
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = DBInterf_GetDb(DBINTERF_ALARMLOG);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // Integer results such as COUNT(*) come back as their decimal text.
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  // One request through the handlers; the chunks as the client would get them (budget shrinking).
  std::vector<std::string> ask(const std::string& text, uint32_t budget = 0x800000) {
    // The request is passed with its terminating NUL included in the length.
    std::string req = text + '\0';
    alarmlogCGI_HandleRequest(reinterpret_cast<uint8_t*>(req.data()), static_cast<uint32_t>(req.size()));
    std::vector<std::string> chunks;
    uint8_t more = 0;
    do {
      const uint8_t* data = nullptr;
      int length = 0;
      // Each call gets what is left of the budget, so later chunks must fit in less.
      alarmlogCGI_ProduceReply(budget, &more, &data, &length);
      chunks.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      // With the default 8 MiB budget a reply of any size in these tests fits; a 1000-byte budget
      // leaves no room for a second page.
      budget -= static_cast<uint32_t>(length);
      // A zero-length chunk ends the loop even if more is still set, so a reply that stops
      // producing cannot loop forever.
      if (length == 0) break;
    } while (more);
    // The reply is released once the loop is done, whether it ended on more or on an empty chunk.
    alarmlogCGI_FreeReply();
    return chunks;
  }
  // Every reply ends with a NUL, which is stripped so the text can be compared or parsed.
  std::string askOne(const std::string& text) {
    auto chunks = ask(text);
    EXPECT_EQ(chunks.size(), 1u) << text;
    std::string s = chunks.empty() ? "" : chunks[0];
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  json_t* parse(const std::string& text) {
    json_error_t err;
    json_t* j = json_loads(text.c_str(), 0, &err);
    EXPECT_NE(j, nullptr) << err.text << " in: " << text;
    return j;
  }
};

TEST_F(AlarmLogTest, FullRingDropsOnlyTheOldestAndWritesTheRestInOrder) {
  uint64_t droppedBefore = alarmlog_GetDroppedCount();
  // Every add returns 1, even the 129th, which makes room by dropping the oldest entry.
  for (int i = 0; i < 129; i++) ASSERT_EQ(alarmlog_AddAppEntry(1, "app", ("m" + std::to_string(i)).c_str()), 1);
  EXPECT_EQ(alarmlogQueue_Count(), 128);
  // Only one entry is dropped: m0, so the table holds m1 to m128 in seqno order.
  EXPECT_EQ(alarmlog_GetDroppedCount(), droppedBefore + 1);
  drain();
  auto messages = column("SELECT c3 FROM alarmlog ORDER BY seqno");
  ASSERT_EQ(messages.size(), 128u);
  EXPECT_EQ(messages.front(), "m1");
  EXPECT_EQ(messages.back(), "m128");
  // Application entries leave the two last columns empty.
  EXPECT_EQ(column("SELECT COUNT(*) FROM alarmlog WHERE c4 IS NULL AND c5 IS NULL")[0], "128");
}

TEST_F(AlarmLogTest, EntryArgumentsAreCheckedBeforeQueueing) {
  std::string t63(63, 'x'), t64(64, 'x');
  struct Case {
    int index;
    const char* id;
    const char* text;
    int want;
  } cases[] = {{1, "a", t63.c_str(), 1}, {1, "a", t64.c_str(), 0}, {0, "a", "m", 0},
               {1, nullptr, "m", 0},     {1, "a", nullptr, 0},       {1, t64.c_str(), "m", 0}};
  // A refused entry must leave the queue count unchanged; an accepted one raises it by one.
  for (const Case& c : cases) {
    int before = alarmlogQueue_Count();
    EXPECT_EQ(alarmlog_AddAppEntry(c.index, c.id, c.text), c.want) << c.index;
    EXPECT_EQ(alarmlogQueue_Count(), before + c.want);
  }
  // A 64-character fourth argument is refused here just as a 64-character text is above; 63
  // characters is the longest accepted.
  EXPECT_EQ(alarmlog_AddAlarmEntry(3, "A", "", t64.c_str(), 5), 0);
  // The same 64-character limit does not apply, as these short strings show.
  EXPECT_EQ(alarmlog_AddAlarmEntryAt(3, "A", "u", "s", 5, 1234), 1);
  // Accepted while stopped, gone after the next start.
  alarmlog_Stop();
  // The add still returns 1 while the log is stopped, yet the start that follows empties the
  // queue.
  EXPECT_EQ(alarmlog_AddAppEntry(1, "a", "late"), 1);
  ASSERT_EQ(alarmlog_Start(1, -1, 0, -1), 0);
  EXPECT_EQ(alarmlogQueue_Count(), 0);
}

TEST_F(AlarmLogTest, TriggerKeepsTheNewestThousandRows) {
  sqlite3* db = DBInterf_GetDb(DBINTERF_ALARMLOG);
  DBInterf_Exec(db, "BEGIN");
  // 1001 rows are inserted, one more than the table keeps.
  for (int i = 0; i < 1001; i++) {
    AlarmLogEntry e{};
    e.queuetype = ALARMLOG_KIND_ALARM;
    e.Time = i;
    e.u.alarm.AlarmIndex = 2;
    ASSERT_EQ(alarmlogDB_Insert(db, &e, 1), 1);
    // The insert writes the new seqno back into the entry: 1 for the first row, 1001 for the last.
    ASSERT_EQ(e.seqno, static_cast<uint64_t>(i + 1));
  }
  DBInterf_Exec(db, "COMMIT");
  // Row 1, the oldest, is gone: 1001 inserts leave seqnos 2 to 1001.
  EXPECT_EQ(column("SELECT MIN(seqno) || ' ' || COUNT(*) FROM alarmlog")[0], "2 1000");
}

TEST_F(AlarmLogTest, OlderSchemaVersionStartsWithEmptyTables) {
  alarmlog_Stop();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(root.path("/usr/local/var/alarmlog.sqlite3").c_str(), &db), SQLITE_OK);
  // Replaces the table with one of another shape and marks the tables as version 2.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE alarmlog; CREATE TABLE alarmlog(x); INSERT INTO alarmlog VALUES(1);"
                         "UPDATE table_versions SET version = 2 WHERE table_name = 'alarmlog_tables';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The start sees the stored version and recreates both tables empty.
  ASSERT_EQ(alarmlog_Start(1, -1, 0, -1), 0);
  EXPECT_EQ(column("SELECT COUNT(*) FROM alarmlog")[0], "0");
  EXPECT_EQ(column("SELECT COUNT(*) FROM notelog")[0], "0");
}

// Requests the log side refuses or cannot find, answered with a single result text.
TEST_F(AlarmLogTest, RequestErrorsAnswerResultCodes) {
  // 255 note characters are refused and 254 accepted, so the note limit lies between them.
  std::string note255 = "{NEW NOTELOG{Note=\"" + std::string(255, 'n') + "\";User=\"u\";Pin=0;}}";
  std::string note254 = "{NEW NOTELOG{Note=\"" + std::string(254, 'n') + "\";User=\"u\";Pin=0;}}";
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"ALARMLOG{Type=8;StartTime=0;StopTime=10;Limit=1;}", "{\"RESULT\":[{\"Code\":6}]}"},
      {"ALARMLOG{Type=4;AlarmIndex=0;StartTime=0;StopTime=10;Limit=1;}", "{\"RESULT\":[{\"Code\":6}]}"},
      {"ALARMLOG{Type=4;StartTime=0;Limit=1;StopTime=10;}", "{\"RESULT\":[{\"Code\":6}]}"},
      {"{NEW ALARMLOG{Type=3;AppIndex=1;}}", "{\"RESULT\":[{\"Code\":6}]}"},
      {note255, "{\"RESULT\":[{\"Code\":6}]}"},
      {note254, "{\"RESULT\":[{\"Code\":0,\"i\":1}]}"},
      {"{EDIT NOTELOG(77){Pin=1;}}", "{\"RESULT\":[{\"Code\":5}]}"},
      {"{DELETE NOTELOG(77);}", "{\"RESULT\":[{\"Code\":0}]}"},
      {"{EDIT ALARMLOG(1){Bogus=1;}}", "{\"RESULT\":[{\"Code\":5}]}"},
      {"", "{\"RESULT\":[{\"Code\":6}]}"},
  };
  // Fields must come in a fixed order: the same Type=4 query with Limit before StopTime gets Code
  // 6. An EDIT of a note that does not exist gets Code 5, while a DELETE of one gets Code 0.
  for (const Case& c : cases) EXPECT_EQ(askOne(c.request), c.reply) << c.request;
}

TEST_F(AlarmLogTest, NotesAreWrittenEditedAndListedPinnedFirst) {
  int changed = 0;
  // A lambda that converts to a plain function pointer cannot capture, so the counter is reached
  // through a static.
  static int* counter;
  counter = &changed;
  alarmlog_SetNoteChangedCallback([](int v) { *counter += v; });
  EXPECT_EQ(askOne("{NEW NOTELOG{Note=\"first\";User=\"anna\";Pin=1;Time=5;}}"), "{\"RESULT\":[{\"Code\":0,\"i\":1}]}");
  EXPECT_EQ(askOne("{NEW NOTELOG{Note=\"second\";User=\"bo\";Pin=0;}}"), "{\"RESULT\":[{\"Code\":0,\"i\":2}]}");
  // Fields of a NEW note may come in any order.
  EXPECT_EQ(askOne("{NEW NOTELOG{Pin=0;User=\"bo\";Note=\"third \\\\ q\";}}"), "{\"RESULT\":[{\"Code\":0,\"i\":3}]}");
  EXPECT_EQ(askOne("{EDIT NOTELOG(2){Note=\"second, edited\";}}"), "{\"RESULT\":[{\"Code\":0,\"i\":2}]}");
  alarmlog_SetNoteChangedCallback(nullptr);
  // Three inserts and one edit add up to 4.
  EXPECT_EQ(changed, 4);
  // The given time is replaced by the time of the insert.
  EXPECT_NE(column("SELECT epochtime FROM notelog WHERE seqno = 1")[0], "5");

  json_t* j = parse(askOne("NOTELOG{StartTime=0;StopTime=2147483647;Limit=10;}"));
  json_t* list = json_object_get(j, "NOTELOGVALUES");
  ASSERT_EQ(json_array_size(list), 3u);
  std::vector<std::string> order;
  for (size_t i = 0; i < 3; i++) order.push_back(json_string_value(json_object_get(json_array_get(list, i), "Note")));
  // The pinned note leads, then note 3 before note 2, even though note 2 was edited last. The two
  // backslashes in the request come back as two after JSON decoding.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third \\\\ q", "second, edited"}));
  json_decref(j);
  EXPECT_EQ(alarmlog_CountNotesSince(0), 3);
}

TEST_F(AlarmLogTest, EmptyLogAndLimitZeroGiveAnEmptyList) {
  // An empty result keeps the reply's key and gives an empty array, with spaces around the braces.
  EXPECT_EQ(askOne("ALARMLOG{Type=4;StartTime=0;StopTime=2147483647;Limit=10;}"), "{ \"ALARMLOGVALUES\": [] }");
  EXPECT_EQ(askOne("CHANGELOG{StartTime=0;StopTime=2147483647;Limit=0;}"), "{ \"CHANGELOGVALUES\": [] }");
}

// Application entries keep their application index in the column that holds an alarm's index:
// a query by alarm index must still return only alarm rows.
TEST_F(AlarmLogTest, QueryByAlarmIndexReturnsOnlyThatAlarmsRows) {
  // The application entry stores 7 in the same column as the alarm index of AL7.
  alarmlog_AddAppEntry(7, "app", "from an application");
  alarmlog_AddAlarmEntry(7, "AL7", "anna", "ok", 0x6005);
  alarmlog_AddAlarmEntry(8, "AL8", "", "", 0x6005);
  drain();
  json_t* j = parse(askOne("ALARMLOG{Type=5;AlarmIndex=7;StartTime=0;StopTime=2147483647;Limit=10;}"));
  json_t* list = json_object_get(j, "ALARMLOGVALUES");
  ASSERT_EQ(json_array_size(list), 1u);
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 0), "AlarmId")), "AL7");
  // The row's Type reads 4 although the query asked for Type 5.
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(list, 0), "Type")), 4);
  json_decref(j);
  // Type 3 with an AlarmIndex gives an empty list plus a Code of 3.
  EXPECT_EQ(askOne("ALARMLOG{Type=3;AlarmIndex=7;StartTime=0;StopTime=2147483647;Limit=10;}"),
            "{ \"ALARMLOGVALUES\": [], \"Code\":3 }");
}

// A small page size shows the paging: later chunks start with a comma, the last one closes the
// list, and the joined text is the whole list, newest first.
TEST_F(AlarmLogTest, LongAnswersComeInPagesThatJoinIntoOneList) {
  // Each alarm is drained at once, so seqno follows i.
  for (int i = 1; i <= 40; i++) {
    alarmlog_AddAlarmEntry(i, ("A" + std::to_string(i)).c_str(), "u\"ser", "s", 0x6005);
    drain();
  }
  // A 1000-byte page forces the 35 rows into several chunks.
  alarmlogCGI_SetMaxPageSize(1000);
  auto chunks = ask("ALARMLOG{Type=7;StartTime=0;StopTime=2147483647;Limit=35;}");
  ASSERT_GT(chunks.size(), 2u);
  // Every chunk after the first starts with ",\n", which continues the list of the chunk before
  // it.
  for (size_t i = 1; i < chunks.size(); i++) EXPECT_EQ(chunks[i].substr(0, 2), ",\n");
  for (const auto& c : chunks) EXPECT_LE(c.size(), 1000u);
  std::string joined;
  for (const auto& c : chunks) joined += c;
  ASSERT_EQ(joined.back(), '\0');
  joined.pop_back();
  json_t* j = parse(joined);
  json_t* list = json_object_get(j, "ALARMLOGVALUES");
  ASSERT_EQ(json_array_size(list), 35u);
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 0), "AlarmId")), "A40");
  // Newest first: row 0 is A40, and row 34 is A40 minus 34, that is A6.
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 34), "AlarmId")), "A6");
  // The quote in the user name survives the paging and the JSON escaping.
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 0), "User")), "u\"ser");
  json_decref(j);

  // Notes go by pin first: the pages still hold every note once.
  for (int i = 0; i < 30; i++)
    askOne("{NEW NOTELOG{Note=\"note " + std::to_string(i) + "\";User=\"u\";Pin=" + std::to_string(i % 3 == 0) + ";}}");
  // Notes 0, 3, …, 27 are pinned, ten in all.
  chunks = ask("NOTELOG{StartTime=0;StopTime=2147483647;Limit=100;}");
  ASSERT_GT(chunks.size(), 2u);
  joined.clear();
  for (const auto& c : chunks) joined += c;
  joined.pop_back();
  j = parse(joined);
  list = json_object_get(j, "NOTELOGVALUES");
  ASSERT_EQ(json_array_size(list), 30u);
  // The ten pinned notes come first, newest first (27, 24, …, 0), so note 0 sits at index 9.
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 9), "Note")), "note 0");
  // The unpinned notes follow, newest first, starting with note 29.
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 10), "Note")), "note 29");
  json_decref(j);

  // A client that takes no more than one page gets one closed chunk.
  chunks = ask("ALARMLOG{Type=7;StartTime=0;StopTime=2147483647;Limit=35;}", 1000);
  ASSERT_EQ(chunks.size(), 1u);
  // With a 1000-byte budget the single chunk still closes the list and ends with the NUL.
  EXPECT_EQ(chunks[0].substr(chunks[0].size() - 4), std::string("] }\0", 4));
}

TEST_F(AlarmLogTest, EditAndDeleteOfAlarmRows) {
  alarmlog_AddAlarmEntry(3, "A3", "", "", 1);
  drain();
  // An EDIT of an alarm row answers with its seqno, as an EDIT of a note does.
  EXPECT_EQ(askOne("{EDIT ALARMLOG(1){Sign=\"seen\";}}"), "{\"RESULT\":[{\"Code\":0,\"i\":1}]}");
  // The Sign value lands in column c4; the alarm id stays in c2.
  EXPECT_EQ(column("SELECT c4 || c2 FROM alarmlog WHERE seqno = 1")[0], "seenA3");
  EXPECT_EQ(askOne("{DELETE ALARMLOG(1);}"), "{\"RESULT\":[{\"Code\":0}]}");
  EXPECT_EQ(column("SELECT COUNT(*) FROM alarmlog")[0], "0");
}

// The restart log with a clock and alarms of the test's own.
struct FakeAlarms {
  // Static so that the plain function pointers below can read and change it; SetUp resets it to 9.
  static inline int alarmIndex = 9;
  static inline std::vector<std::string> calls;
  // Register always answers 4, whatever it is given.
  static int Register(const char*, int, int, const char*) { return 4; }
  static int AlarmOf(int) { return alarmIndex; }
  static int Prio(int) { return 27; }
  // Records each alarm change as "index on|off time" so the order of calls can be compared.
  static int SetState(int alarm, int active, int time) {
    calls.push_back(std::to_string(alarm) + (active ? " on " : " off ") + std::to_string(time));
    return 0;
  }
  static void Mails() { calls.push_back("mails"); }
};

class RestartLogTest : public AlarmLogTest {
 protected:
  void SetUp() override {
    AlarmLogTest::SetUp();
    FakeAlarms::calls.clear();
    FakeAlarms::alarmIndex = 9;
    // The five services are handed over in the order the struct declares them.
    RestartLogAlarmServices s{FakeAlarms::Register, FakeAlarms::AlarmOf, FakeAlarms::Prio, FakeAlarms::SetState,
                              FakeAlarms::Mails};
    RestartLog_SetAlarmServices(&s);
    FakeClock::SetWall(1700000100);
    // With the thread off, only the test's calls to RestartLog_Update drive the alarm changes.
    RestartLog_SetThreadEnabled(false);
  }
  void TearDown() override {
    // Services are cleared and the thread re-enabled before the base fixture stops the log.
    RestartLog_SetAlarmServices(nullptr);
    RestartLog_SetThreadEnabled(true);
    AlarmLogTest::TearDown();
  }
  FakeClock clock;
};

TEST_F(RestartLogTest, DownTimeAndStartTimeBecomeTwoEventEntries) {
  root.write("/usr/local/var/IsAliveEpochtime.log", "1699999859\n");  // 59 s past a whole minute
  RestartLog_Init();
  RestartLog_Startup();
  AlarmLogEntry e;
  // The fake priority 27 sits at bit 5 of the status; both entries share this base and differ only
  // in the low bits.
  int base = (3 << 13) | (27 << 5);
  ASSERT_EQ(alarmlogQueue_Take(&e), 1);
  // The down time is taken to the whole minute: 1699999859 rounds down to 1699999800.
  EXPECT_EQ(e.Time, 1699999800);
  EXPECT_EQ(e.u.alarm.Status, base + 5);
  EXPECT_STREQ(e.u.alarm.AlarmId, "RESTART_EVENT");
  EXPECT_EQ(e.u.alarm.AlarmIndex, 9);
  ASSERT_EQ(alarmlogQueue_Take(&e), 1);
  // The start entry carries the fake wall clock's time, 1700000100.
  EXPECT_EQ(e.Time, 1700000100);
  EXPECT_EQ(e.u.alarm.Status, base + 2);
  EXPECT_STREQ(e.u.alarm.User, "");
  // The first update sets the alarm on at the down time and off at the start time, mailing after
  // each; the second has nothing left to do.
  EXPECT_EQ(RestartLog_Update(), 1);
  EXPECT_EQ(RestartLog_Update(), 0);
  EXPECT_EQ(FakeAlarms::calls,
            (std::vector<std::string>{"9 on 1699999800", "mails", "9 off 1700000100", "mails"}));
}

TEST_F(RestartLogTest, WithoutAliveFileOrAlarmNothingIsEntered) {
  RestartLog_Init();
  // Without the file, Init writes "-1" into it.
  EXPECT_EQ(root.read("/usr/local/var/IsAliveEpochtime.log"), "-1\n");
  RestartLog_Startup();
  EXPECT_EQ(alarmlogQueue_Count(), 0);
  EXPECT_EQ(RestartLog_Update(), 1);
  EXPECT_EQ(RestartLog_Update(), 0);
  EXPECT_TRUE(FakeAlarms::calls.empty());

  // An event without its alarm: the start-up keeps being asked to wait.
  root.write("/usr/local/var/IsAliveEpochtime.log", "1699999859\n");
  // An alarm index of 0 stands for no alarm here, so no event entry is queued.
  FakeAlarms::alarmIndex = 0;
  RestartLog_Init();
  RestartLog_Startup();
  EXPECT_EQ(alarmlogQueue_Count(), 0);
  // Each update keeps returning 2 for as long as the alarm is missing.
  for (int i = 0; i < 3; i++) EXPECT_EQ(RestartLog_Update(), 2);
  // The time read is written back, so a stop within the first minute keeps it.
  EXPECT_EQ(root.read("/usr/local/var/IsAliveEpochtime.log"), "1699999859\n");
}

}  // namespace
