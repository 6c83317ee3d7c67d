/*
 * Tests the DBInterf layer that opens the numbered database connections and runs work on them. The
 * areas covered are connection settings and file modes, the transaction flag kept beside each
 * handle, per-table version upgrades run as one transaction, schema helpers, the clear-log flag
 * file, and reading rows and running bound statements out of a script memory pool. Tests that need
 * files make a TestRoot and create the /usr/local/var paths through it. PbDbFixture supplies the
 * parameter database handle `db` and the `exec` and `rows` helpers. As the expectations show,
 * `rows` joins columns with "|" and ends each row with ";".
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "DBInterf.h"
#include "PbDbFixture.h"
#include "ScriptMemPool.h"
#include "TestRoot.h"
#include "TestResType.h"

// Connection numbers 0 and 12 are not known ones: they give no handle, and both open and close
// answer 1. Open and close report 0 for success, as the later calls show.
TEST(DBInterfConnections, OpensOnlyValidRowsWithTheirSettings) {
  TestRoot root;
  EXPECT_EQ(DBInterf_GetDb(0), nullptr);
  EXPECT_EQ(DBInterf_GetDb(12), nullptr);
  EXPECT_EQ(DBInterf_Open(0), 1);
  EXPECT_EQ(DBInterf_Open(12), 1);
  EXPECT_EQ(DBInterf_Close(12), 1);

  // The parameter database and the logs must exist; the change log is made when missing.
  root.write("/usr/local/var/.keep", "");
  // At this point only a placeholder file exists, so the parameter database and the data log
  // writer are refused and leave no handle. The change log is created and opened with foreign keys
  // on.
  EXPECT_EQ(DBInterf_Open(DBINTERF_PARBANK), 1);
  EXPECT_EQ(DBInterf_GetDb(DBINTERF_PARBANK), nullptr);
  EXPECT_EQ(DBInterf_Open(DBINTERF_DATALOG_WRITE), 1);
  ASSERT_EQ(DBInterf_Open(DBINTERF_CHANGELOG), 0);
  EXPECT_TRUE(root.exists("/usr/local/var/changelog.sqlite3"));
  sqlite3* log = DBInterf_GetDb(DBINTERF_CHANGELOG);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(DBInterf_SelectInt(log, "PRAGMA foreign_keys"), 1);

  // Empty files are enough, since SQLite takes a zero-length file as a new, empty database.
  root.write("/usr/local/var/pbank.sqlite3", "");
  root.write("/usr/local/var/datalog.sqlite3", "");
  ASSERT_EQ(DBInterf_Open(DBINTERF_PARBANK), 0);
  ASSERT_EQ(DBInterf_Open(DBINTERF_DATALOG_WRITE), 0);
  // The data log writer is limited to 200000 pages. The parameter database keeps foreign keys off,
  // unlike the change log above.
  EXPECT_EQ(DBInterf_SelectIntOnConnection(DBINTERF_DATALOG_WRITE, "PRAGMA max_page_count"), 200000);
  EXPECT_EQ(DBInterf_SelectIntOnConnection(DBINTERF_PARBANK, "PRAGMA foreign_keys"), 0);

  // The data log is in WAL mode, the parameter database is not (and does not wait for locks).
  sqlite3_stmt* st = nullptr;
  // The statement is finalized before returning, because SQLite refuses to close a connection that
  // still has unfinalized statements and the closes at the end would fail.
  auto journal = [&](int number) {
    sqlite3_prepare_v2(DBInterf_GetDb(number), "PRAGMA journal_mode", -1, &st, nullptr);
    sqlite3_step(st);
    std::string mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return mode;
  };
  EXPECT_EQ(journal(DBINTERF_DATALOG_WRITE), "wal");
  EXPECT_EQ(journal(DBINTERF_PARBANK), "delete");
  // A null statement text is answered with 0.
  EXPECT_EQ(DBInterf_SelectIntOnConnection(DBINTERF_PARBANK, nullptr), 0);

  // Each close succeeds and clears the stored handle, so GetDb answers null afterwards.
  for (int n : {DBINTERF_PARBANK, DBINTERF_DATALOG_WRITE, DBINTERF_CHANGELOG}) {
    EXPECT_EQ(DBInterf_Close(n), 0);
    EXPECT_EQ(DBInterf_GetDb(n), nullptr);
  }
}

// The databases hold password hashes and what users did: only the controller's user may read them,
// whether SQLite makes the file, an older start left it wide open, or the side files come later.
TEST(DBInterfConnections, DatabaseFilesAreReadableByTheOwnerOnly) {
  // A missing file gives 01000, a value no `& 0777` result can equal, so a missing file never
  // matches an expected mode.
  TestRoot root;
  auto mode = [&](const char* abs) {
    struct stat st;
    return stat(root.path(abs).c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  // The main files and the data log's side files are made beforehand with 0644, so the opens have
  // to tighten modes left too wide.
  for (const char* f : {"/usr/local/var/pbank.sqlite3", "/usr/local/var/datalog.sqlite3",
                        "/usr/local/var/datalog.sqlite3-wal", "/usr/local/var/datalog.sqlite3-shm"}) {
    root.write(f, "");
    ASSERT_EQ(chmod(root.path(f).c_str(), 0644), 0);
  }
  ASSERT_EQ(DBInterf_Open(DBINTERF_PARBANK), 0);
  ASSERT_EQ(DBInterf_Open(DBINTERF_DATALOG_WRITE), 0);
  ASSERT_EQ(DBInterf_Open(DBINTERF_CHANGELOG), 0);  // made by the open
  // Writing into the WAL-mode databases makes SQLite create the change log's -wal and -shm files,
  // so their modes can be checked too.
  for (int n : {DBINTERF_DATALOG_WRITE, DBINTERF_CHANGELOG})
    ASSERT_EQ(DBInterf_Exec(DBInterf_GetDb(n), "CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (1)"), 0);
  struct Case {
    const char* file;
    unsigned mode;
  } cases[] = {{"/usr/local/var/pbank.sqlite3", 0600},           {"/usr/local/var/datalog.sqlite3", 0600},
               {"/usr/local/var/datalog.sqlite3-wal", 0600},     {"/usr/local/var/datalog.sqlite3-shm", 0600},
               {"/usr/local/var/changelog.sqlite3", 0600},       {"/usr/local/var/changelog.sqlite3-wal", 0600},
               {"/usr/local/var/changelog.sqlite3-shm", 0600}};
  for (const Case& c : cases) EXPECT_EQ(mode(c.file), c.mode) << c.file;
  for (int n : {DBINTERF_PARBANK, DBINTERF_DATALOG_WRITE, DBINTERF_CHANGELOG}) EXPECT_EQ(DBInterf_Close(n), 0);
  // Deleting the alarm log's files leaves a new empty main file, which must also be owner-only.
  ASSERT_EQ(DBInterf_DeleteDbFiles(DBINTERF_ALARMLOG), 0);  // made again empty
  EXPECT_EQ(mode("/usr/local/var/alarmlog.sqlite3"), 0600u);
}

using DBInterfTransaction = PbDbFixture;

// BeginTransaction and Commit keep their own flag per handle. sqlite3_get_autocommit answers 0
// only while a transaction is open, which shows the single BEGIN really reached SQLite.
TEST_F(DBInterfTransaction, NestedBeginAndRepeatedCommitAreNoOps) {
  EXPECT_EQ(DBInterf_BeginTransaction(db), SQLITE_OK);
  // A second BEGIN sent to SQLite would fail inside the open transaction.
  EXPECT_EQ(DBInterf_BeginTransaction(db), SQLITE_OK);
  EXPECT_EQ(sqlite3_get_autocommit(db), 0);
  EXPECT_EQ(DBInterf_Commit(db), SQLITE_OK);
  EXPECT_NE(sqlite3_get_autocommit(db), 0);
  // A commit or rollback with no transaction open is answered with SQLITE_OK.
  EXPECT_EQ(DBInterf_Commit(db), SQLITE_OK);
  EXPECT_EQ(DBInterf_Rollback(db), SQLITE_OK);

  // A handle that DBInterf did not open is refused with -1, as is a null handle.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
  EXPECT_EQ(DBInterf_BeginTransaction(other), -1);
  EXPECT_EQ(DBInterf_BeginTransaction(nullptr), -1);
  sqlite3_close(other);
}

// A COMMIT refused by SQLite that rolls the transaction back itself must not leave the flag
// set, or the next BEGIN would be skipped and its work committed nowhere.
TEST_F(DBInterfTransaction, FailedCommitThatEndedTheTransactionClearsTheFlag) {
  exec("CREATE TABLE t (i INTEGER)");
  // A commit hook that returns nonzero makes SQLite turn the COMMIT into a rollback, so row 1 is
  // lost. The final content "2;" proves the second BEGIN really started a transaction.
  sqlite3_commit_hook(db, [](void*) { return 1; }, nullptr);
  ASSERT_EQ(DBInterf_BeginTransaction(db), SQLITE_OK);
  exec("INSERT INTO t VALUES (1)");
  EXPECT_NE(DBInterf_Commit(db), SQLITE_OK);
  sqlite3_commit_hook(db, nullptr, nullptr);
  ASSERT_EQ(DBInterf_BeginTransaction(db), SQLITE_OK);
  EXPECT_EQ(sqlite3_get_autocommit(db), 0);
  exec("INSERT INTO t VALUES (2)");
  ASSERT_EQ(DBInterf_Commit(db), SQLITE_OK);
  EXPECT_EQ(rows("SELECT i FROM t"), "2;");
}

using DBInterfVersions = PbDbFixture;

namespace {
// Counts the runs of the function-only step, to show that a repeated upgrade does not run it
// again.
int fixUps = 0;
int countFixUp(sqlite3* db) {
  ++fixUps;
  return DBInterf_Exec(db, "UPDATE THING SET b = 'x' WHERE b IS NULL");
}
int failingFixUp(sqlite3*) { return SQLITE_IOERR; }

// Each step holds a target version, SQL text or null, and a function or null. The entry with
// version 0 ends the list.
const TableUpdateStep thingSteps[] = {
    {1, "CREATE TABLE THING (i INTEGER PRIMARY KEY NOT NULL, a INTEGER)", nullptr},
    {2, "ALTER TABLE THING ADD COLUMN b TEXT", nullptr},
    {3, nullptr, countFixUp},
    {0, nullptr, nullptr},
};
}  // namespace

// Trace: the stored version is 1, so steps 2 and 3 run. Step 2 adds column b as NULL, step 3 sets
// it to 'x', and 3 is stored. The autocommit check shows the upgrade's transaction was closed. The
// second call finds 3 stored and runs nothing.
TEST_F(DBInterfVersions, AppliesOnlyTheStepsAboveTheStoredVersion) {
  int version = -1;
  EXPECT_EQ(DBInterf_GetTableVersion(db, "THING", &version), SQLITE_OK);
  EXPECT_EQ(version, 0);  // never versioned
  EXPECT_EQ(DBInterf_SetTableVersion(db, "THING", 0), SQLITE_OK);
  EXPECT_EQ(rows("SELECT * FROM table_versions"), "");  // version 0 is never written

  exec("CREATE TABLE THING (i INTEGER PRIMARY KEY NOT NULL, a INTEGER); INSERT INTO THING VALUES (1, 5)");
  ASSERT_EQ(DBInterf_SetTableVersion(db, "THING", 1), SQLITE_OK);
  fixUps = 0;
  ASSERT_EQ(DBInterf_UpdateTable(db, "THING", thingSteps), SQLITE_OK);
  EXPECT_EQ(fixUps, 1);
  EXPECT_EQ(rows("SELECT * FROM THING"), "1|5|x;");
  EXPECT_EQ(rows("SELECT * FROM table_versions"), "THING|3;");
  EXPECT_NE(sqlite3_get_autocommit(db), 0);

  ASSERT_EQ(DBInterf_UpdateTable(db, "THING", thingSteps), SQLITE_OK);
  EXPECT_EQ(fixUps, 1);
  EXPECT_EQ(rows("SELECT * FROM table_versions"), "THING|3;");
}

// A step whose version is not above the current one is skipped even after a higher step.
TEST_F(DBInterfVersions, StepsOutOfOrderAreSkipped) {
  // Step 2 runs from version 0 and makes the current version 2. Step 1 is not above 2, so its text
  // is never executed.
  const TableUpdateStep steps[] = {
      {2, "CREATE TABLE T2 (i INTEGER)", nullptr}, {1, "this is not SQL", nullptr}, {0, nullptr, nullptr}};
  ASSERT_EQ(DBInterf_UpdateTable(db, "T2", steps), SQLITE_OK);
  EXPECT_EQ(rows("SELECT version FROM table_versions WHERE table_name = 'T2'"), "2;");
}

// Whatever fails in the middle of an upgrade, table and stored version stay as they were.
TEST_F(DBInterfVersions, FailingStepLeavesTableAndVersionUnchanged) {
  // Each case breaks step 2 in a different way. Step 1 is at or below the stored version 1 and is
  // skipped, and step 3 is never reached.
  struct Case {
    const char* name;
    TableUpdateStep step2;
    int code;
  } cases[] = {
      {"broken statement", {2, "ALTER TABLE THING ADD COLUMN b TEXT; ALTER TABLE NOPE ADD x", nullptr}, SQLITE_ERROR},
      {"trigger refuses", {2, "ALTER TABLE THING ADD COLUMN b TEXT; INSERT INTO THING VALUES (9, 9, 'y')", nullptr},
       SQLITE_CONSTRAINT},
      {"function fails", {2, "ALTER TABLE THING ADD COLUMN b TEXT", failingFixUp}, SQLITE_IOERR},
  };
  // RAISE(ABORT) inside a trigger makes SQLite fail the statement with SQLITE_CONSTRAINT. In that
  // case the ALTER that ran earlier in the same step must be undone too.
  exec("CREATE TABLE THING (i INTEGER PRIMARY KEY NOT NULL, a INTEGER); INSERT INTO THING VALUES (1, 5);"
       "CREATE TRIGGER no_nine BEFORE INSERT ON THING WHEN NEW.i = 9 BEGIN SELECT RAISE(ABORT, 'no'); END;");
  int version = -1;
  ASSERT_EQ(DBInterf_GetTableVersion(db, "THING", &version), SQLITE_OK);
  ASSERT_EQ(DBInterf_SetTableVersion(db, "THING", 1), SQLITE_OK);
  // The schema text is taken once before the cases and compared after each one, to show the added
  // column b did not survive.
  std::string schema = rows("SELECT sql FROM sqlite_master WHERE name = 'THING'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TableUpdateStep steps[] = {thingSteps[0], c.step2, {3, "UPDATE THING SET a = 7", nullptr}, {0, nullptr, nullptr}};
    EXPECT_EQ(DBInterf_UpdateTable(db, "THING", steps), c.code);
    EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name = 'THING'"), schema);
    EXPECT_EQ(rows("SELECT * FROM THING"), "1|5;");
    EXPECT_EQ(rows("SELECT * FROM table_versions"), "THING|1;");
    EXPECT_NE(sqlite3_get_autocommit(db), 0);
  }
  // The flag followed the rollback: a later upgrade runs in a transaction of its own again.
  ASSERT_EQ(DBInterf_UpdateTable(db, "THING", thingSteps), SQLITE_OK);
  EXPECT_EQ(rows("SELECT * FROM table_versions"), "THING|3;");
}

TEST_F(DBInterfVersions, SchemaHelpers) {
  // Kind 7 has no SQL type name: 0 is returned and the buffer is left as it was. For the other
  // kinds the return value is the length of the name written.
  char buf[16] = "untouched";
  EXPECT_EQ(DBInterf_SqlTypeName(buf, sizeof buf, 7), 0);
  EXPECT_STREQ(buf, "untouched");
  const std::pair<int, const char*> types[] = {{0, "INTEGER"}, {1, "DOUBLE"}, {2, "INTEGER"},
                                               {3, "TEXT"},    {8, "BLOB"},   {9, "BLOB"}};
  for (auto [kind, name] : types) {
    EXPECT_EQ(DBInterf_SqlTypeName(buf, sizeof buf, kind), static_cast<int>(strlen(name)));
    EXPECT_STREQ(buf, name);
  }
  // A null buffer with size 0 writes nothing and answers 0.
  EXPECT_EQ(DBInterf_SqlTypeName(nullptr, 0, 0), 0);

  exec("CREATE TABLE present (i INTEGER); CREATE VIEW aview AS SELECT 1");
  // Only tables count, not views. The name containing quotes matches nothing, although a table
  // named "present" exists.
  EXPECT_EQ(DBInterf_TableExists(db, "present"), 1);
  EXPECT_EQ(DBInterf_TableExists(db, "aview"), 0);
  EXPECT_EQ(DBInterf_TableExists(db, "absent"), 0);
  EXPECT_EQ(DBInterf_TableExists(db, "present' OR '1'='1"), 0);
  // A table whose name is 61 characters long does exist, yet TableExists answers 0 for it.
  exec("CREATE TABLE " + std::string(61, 'x') + " (i INTEGER)");
  EXPECT_EQ(DBInterf_TableExists(db, std::string(61, 'x').c_str()), 0);

  // Key column first, then the stored columns; memory-only and unstored ones are left out.
  ASSERT_EQ(DBInterf_CreateTable(db, "TESTRES", TestResColumns, TR_I, TR_HINT), 0);
  EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name = 'TESTRES'"),
            "CREATE TABLE TESTRES ('i' INTEGER PRIMARY KEY NOT NULL, 'Name' TEXT, 'StrValue' TEXT, 'Level' "
            "INTEGER, 'Scale' DOUBLE, 'Enabled' INTEGER, 'Points' BLOB);");
  // Creating a table that already exists answers -1, whatever the last argument.
  EXPECT_EQ(DBInterf_CreateTable(db, "TESTRES", TestResColumns, TR_I, 0), -1);  // exists already
}

namespace {
// One flag-file case: the file's content, whether the alarm log and the data log should be
// emptied, and the expected result.
struct ClearLogCase {
  const char* content;
  bool alarm, data;
  int result;
};
}  // namespace

TEST(DBInterfClearLog, DeletesWhatAWellFormedFlagOrders) {
  // The content is read as a mask: 1 for the alarm log, 2 for the data log, 3 for both. Anything
  // else, such as "4", a trailing newline, a letter or an empty file, is refused with 1 and clears
  // nothing.
  const ClearLogCase cases[] = {
      {"3", true, true, 0},  {"1", true, false, 0}, {"2", false, true, 0}, {"0", false, false, 0},
      {"3\n", false, false, 1}, {"4", false, false, 1}, {"x", false, false, 1}, {"", false, false, 1},
  };
  for (const ClearLogCase& c : cases) {
    SCOPED_TRACE(std::string("flag file \"") + c.content + "\"");
    // A fresh root per case keeps the files of one case from reaching the next. The first check
    // shows that a missing flag file is answered with 0.
    TestRoot root;
    EXPECT_EQ(DBInterf_CheckClearLogFlags(), 0);  // no file, nothing to do
    for (const char* f : {"/usr/local/var/alarmlog.sqlite3", "/usr/local/var/alarmlog.sqlite3-wal",
                          "/usr/local/var/datalog.sqlite3", "/usr/local/var/datalog.sqlite3-shm",
                          "/usr/local/var/datalog.sqlite3.keep"})
      root.write(f, "data");
    root.write("/usr/local/var/clearlog.flg", c.content);
    EXPECT_EQ(DBInterf_CheckClearLogFlags(), c.result);
    // The flag file is removed in every case, refused content included. A cleared log keeps an
    // empty main file and loses its side files, while the unrelated .keep file stays.
    EXPECT_FALSE(root.exists("/usr/local/var/clearlog.flg"));
    EXPECT_EQ(root.read("/usr/local/var/alarmlog.sqlite3"), c.alarm ? "" : "data");
    EXPECT_EQ(root.exists("/usr/local/var/alarmlog.sqlite3-wal"), !c.alarm);
    EXPECT_EQ(root.read("/usr/local/var/datalog.sqlite3"), c.data ? "" : "data");
    EXPECT_EQ(root.exists("/usr/local/var/datalog.sqlite3-shm"), !c.data);
    EXPECT_TRUE(root.exists("/usr/local/var/datalog.sqlite3.keep"));
  }
  TestRoot root;
  // The /usr/local/var folder does not exist yet, so the flag cannot be written.
  EXPECT_EQ(DBInterf_SetClearLogFlags(1, 1), 1);  // no folder to write into
  root.write("/usr/local/var/x", "");
  // Trace: alarm 0 and data 1 give 0*1 + 1*2, so the mask "2" is written.
  EXPECT_EQ(DBInterf_SetClearLogFlags(0, 1), 0);
  EXPECT_EQ(root.read("/usr/local/var/clearlog.flg"), "2");
  // Connection number 0 has no files to delete and answers 1.
  EXPECT_EQ(DBInterf_DeleteDbFiles(0), 1);
}

// Adds a 65536-byte pool (1 << 16) and a table R with three rows. Row 2 holds NULL text and a NULL
// blob.
class DBInterfRows : public PbDbFixture {
 protected:
  void SetUp() override {
    PbDbFixture::SetUp();
    pool = ScriptMemPool_Create(1 << 16);
    exec("CREATE TABLE R (i INTEGER PRIMARY KEY, n INTEGER, d DOUBLE, t TEXT, b BLOB);"
         "INSERT INTO R VALUES (1, 10, 1.5, 'one', x'0102'), (2, 20, 2.5, NULL, NULL), (3, 30, 3.5, 'three', NULL)");
  }
  void TearDown() override {
    ScriptMemPool_Destroy(pool);
    PbDbFixture::TearDown();
  }
  ScriptMemPool* pool = nullptr;
};

// The kinds match the type-name table: 0 is an integer, 1 a double, 3 text and 9 a blob. Binding
// ?1 to 1 leaves rows 2 and 3. Each row's Index is its first column, and Values are kept in column
// order.
TEST_F(DBInterfRows, ReadsEachKindIntoTheRowSet) {
  const int32_t kinds[] = {0, 0, 1, 3, 9};
  const int32_t ids[] = {1, 12, 13, 14, 15};
  int status = -1;
  BindItem* binds = nullptr;
  int32_t above = 1;
  // AddBindValue answers 1 when it adds an item. The list handle's First member points to the
  // first item bound.
  ASSERT_EQ(DBInterf_AddBindValue(pool, &binds, 0, &above), 1);
  DBRowSet* set = DBInterf_SelectRows(DBINTERF_PARBANK, "SELECT i, n, d, t, b FROM R WHERE i > ?1 ORDER BY i",
                                      binds->First, kinds, ids, 5, pool, &status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->RowCount, 2);
  EXPECT_EQ(set->ColumnCount, 5);
  int c = 0;
  for (DBRowColumn* col = set->FirstColumn; col; col = col->Next, ++c) {
    EXPECT_EQ(col->Kind, kinds[c]);
    EXPECT_EQ(col->ColumnId, ids[c]);
  }
  EXPECT_EQ(c, 5);
  DBRow* r = set->FirstRow;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Index, 2);
  EXPECT_EQ(*static_cast<int32_t*>(r->Values[1]), 20);
  EXPECT_EQ(*static_cast<double*>(r->Values[2]), 2.5);
  // A NULL text and any blob are both read as an empty string.
  EXPECT_STREQ(static_cast<char*>(r->Values[3]), "");  // null text
  EXPECT_STREQ(static_cast<char*>(r->Values[4]), "");  // blobs are not read
  ASSERT_NE(r->Next, nullptr);
  EXPECT_EQ(r->Next->Index, 3);
  EXPECT_STREQ(static_cast<char*>(r->Next->Values[3]), "three");
  EXPECT_EQ(r->Next->Next, nullptr);
}

// Each status names one refusal. 5 means the first column is not kind 0. 6 comes from kind 6, and
// 9 from kinds 7 and 10. 4 means the column count differs from the query. 3 is a prepare failure,
// and 8 is empty SQL or a negative count.
TEST_F(DBInterfRows, RefusedSelectsGiveTheirStatus) {
  struct Case {
    const char* sql;
    int32_t kinds[2];
    int count;
    int status;
  } cases[] = {
      {"SELECT n, i FROM R", {1, 0}, 2, 5},  // first column is not the integer index
      {"SELECT i, n FROM R", {0, 6}, 2, 6},  // nested list
      {"SELECT i, n FROM R", {0, 7}, 2, 9},  // count
      {"SELECT i, n FROM R", {0, 10}, 2, 9},
      {"SELECT i FROM R", {0, 0}, 2, 4},  // column count differs
      {"SELECT i FROM NOPE", {0, 0}, 1, 3},
      {"", {0, 0}, 1, 8},
      {"SELECT i FROM R", {0, 0}, -1, 8},
  };
  const int32_t ids[] = {1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    int status = -1;
    EXPECT_EQ(DBInterf_SelectRows(DBINTERF_PARBANK, c.sql, nullptr, c.kinds, ids, c.count, pool, &status), nullptr);
    EXPECT_EQ(status, c.status);
  }
  int status = -1;
  // Connection 2 is refused with status 2 before any SQL is prepared.
  EXPECT_EQ(DBInterf_SelectRows(2, "SELECT i FROM R", nullptr, cases[0].kinds, ids, 1, pool, &status), nullptr);
  EXPECT_EQ(status, 2);
}

// A read that breaks off after some rows is a failure, not a shorter answer.
TEST_F(DBInterfRows, StepErrorAfterSomeRowsFailsTheRead) {
  // The function fails on the row where i is 3, after two rows were already read. The read still
  // gives null with status 3, not a shorter set.
  auto failAtThree = [](sqlite3_context* ctx, int, sqlite3_value** v) {
    if (sqlite3_value_int(v[0]) == 3)
      sqlite3_result_error(ctx, "broken", -1);
    else
      sqlite3_result_int(ctx, sqlite3_value_int(v[0]));
  };
  ASSERT_EQ(sqlite3_create_function(db, "failat3", 1, SQLITE_UTF8, nullptr, failAtThree, nullptr, nullptr), SQLITE_OK);
  const int32_t kinds[] = {0, 0};
  const int32_t ids[] = {1, 2};
  int status = -1;
  EXPECT_EQ(DBInterf_SelectRows(DBINTERF_PARBANK, "SELECT i, failat3(i) FROM R ORDER BY i", nullptr, kinds, ids, 2,
                                pool, &status),
            nullptr);
  EXPECT_EQ(status, 3);
}

// Five binds fill ?1 to ?5, and Position counts them to 5. The text with a quote and a semicolon
// is stored as written because it is bound. The blob holds the two int32 values byte by byte,
// which gives 0700000008000000 as the expected hex.
TEST_F(DBInterfRows, BoundExecutionRunsOnlyWithEveryValueBound) {
  BindItem* binds = nullptr;
  int32_t i = 4, n = 40;
  double d = 4.5;
  const char* text = "it's; DROP TABLE R";
  const int32_t blob[] = {7, 8};
  ASSERT_EQ(DBInterf_AddBindValue(pool, &binds, 0, &i), 1);
  ASSERT_EQ(DBInterf_AddBindValue(pool, &binds, 2, &n), 1);
  ASSERT_EQ(DBInterf_AddBindValue(pool, &binds, 1, &d), 1);
  ASSERT_EQ(DBInterf_AddBindValue(pool, &binds, 3, text), 1);
  ASSERT_EQ(DBInterf_AddBind(pool, &binds, 9, blob, sizeof blob), 1);
  EXPECT_EQ(binds->Position, 5);
  EXPECT_EQ(DBInterf_ExecBound(DBINTERF_PARBANK, "INSERT INTO R VALUES (?1, ?2, ?3, ?4, ?5)", binds->First), 0);
  EXPECT_EQ(rows("SELECT i, n, d, t, hex(b) FROM R WHERE i = 4"), "4|40|4.5|it's; DROP TABLE R|0700000008000000;");

  // A language string cannot be bound: nothing runs.
  BindItem* bad = nullptr;
  int32_t five = 5;
  ASSERT_EQ(DBInterf_AddBindValue(pool, &bad, 0, &five), 1);
  // Kind 4 cannot be bound, so ExecBound answers 3 and no row is inserted. A taken key and a
  // syntax error give 3 as well, and an unknown connection gives 2.
  ASSERT_EQ(DBInterf_AddBindValue(pool, &bad, 4, "text"), 1);
  EXPECT_EQ(DBInterf_ExecBound(DBINTERF_PARBANK, "INSERT INTO R (i, t) VALUES (?1, ?2)", bad->First), 3);
  EXPECT_EQ(rows("SELECT count(*) FROM R WHERE i = 5"), "0;");
  EXPECT_EQ(DBInterf_ExecBound(DBINTERF_PARBANK, "INSERT INTO R (i) VALUES (1)", nullptr), 3);  // key taken
  EXPECT_EQ(DBInterf_ExecBound(DBINTERF_PARBANK, "syntax error", nullptr), 3);
  EXPECT_EQ(DBInterf_ExecBound(2, "DELETE FROM R", nullptr), 2);
  // A null pool or a null list pointer adds nothing and answers 0.
  EXPECT_EQ(DBInterf_AddBindValue(nullptr, &bad, 0, &five), 0);
  EXPECT_EQ(DBInterf_AddBindValue(pool, nullptr, 0, &five), 0);
}
