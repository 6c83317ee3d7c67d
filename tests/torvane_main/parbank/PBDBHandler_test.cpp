/*
 * Checks how PBDBHandler turns parsed get requests and put items into SQL for a REGISTRY table on
 * the fixture's SQLite connection, and what it reads back. A statement trace hook collects both
 * the prepared text and the bound-in text of every statement, so each test compares the exact SQL
 * and values. parse builds a request from text through a tokenizer and
 * PBReqCommon_ParseGetRequest. read runs PBDBHandler_ReadReq and reduces the row set to row
 * indexes. The write tests build items with PBReqPutParser and check both the statement and the
 * row that results.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "PBDBHandler.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PbDbFixture.h"
#include "ScriptMemPool.h"
#include "TestResType.h"
#include "Tokenizer.h"

namespace {

// Every statement the connection runs, as prepared and with its bound values filled in.
struct Traced {
  std::string sql, expanded;
};
std::vector<Traced> traced;
// Runs at each statement start. Statements whose SQL begins with "--" are left out;
// sqlite3_expanded_sql returns memory to release with sqlite3_free, or null, which is recorded as
// an empty string.
int traceStatement(unsigned, void*, void* p, void*) {
  auto* st = static_cast<sqlite3_stmt*>(p);
  const char* sql = sqlite3_sql(st);
  if (sql && strncmp(sql, "--", 2) != 0) {
    char* expanded = sqlite3_expanded_sql(st);
    traced.push_back({sql, expanded ? expanded : ""});
    sqlite3_free(expanded);
  }
  return 0;
}

class DBHandler : public PbDbFixture {
 protected:
  void SetUp() override {
    PbDbFixture::SetUp();
    ASSERT_EQ(PBReqCommon_InitPool(), 0);
    PBReqCommon_ResetPools();
    // A 64 KiB pool (1 << 16 bytes) for the row sets that reads return.
    pool = ScriptMemPool_Create(1 << 16);
    exec("CREATE TABLE REGISTRY ('i' INTEGER PRIMARY KEY NOT NULL, 'Name' TEXT, 'StrValue' TEXT, 'Level' INTEGER, "
         "'Scale' DOUBLE, 'Enabled' INTEGER, 'Points' BLOB, 'Hint' TEXT, 'Composed' TEXT)");
    // Indexes 4 and 9 have no rows, so index lists can name absent rows; 'A*c' and 'A[c]' hold
    // characters special to GLOB.
    const char* rowsSql[] = {
        "(1, 'one', 'Abc', 1, 0.5, 1, NULL, '', '')",     "(2, 'two', 'Abcdef', 2, 1.5, 0, NULL, '', '')",
        "(3, 'three', 'abc', 3, 2.5, 1, NULL, '', '')",   "(5, 'five', 'Ac', 5, 3.5, 0, NULL, '', '')",
        "(6, 'six', 'A*c', 6, 4.5, 1, NULL, '', '')",     "(7, 'seven', 'A[c]', 7, 5.5, 0, NULL, '', '')",
        "(8, 'eight', 'x', 8, 6.5, 1, NULL, '', '')",     "(10, 'ten', 'x', 10, 7.5, 0, NULL, '', '')",
    };
    for (const char* r : rowsSql) exec(std::string("INSERT INTO REGISTRY VALUES ") + r);
    traced.clear();
    // Tracing starts after the inserts and the clear, so only each test's own statements are
    // recorded.
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceStatement, nullptr);
  }
  void TearDown() override {
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    Tokenizer_Destroy(tok);
    ScriptMemPool_Destroy(pool);
    PbDbFixture::TearDown();
  }
  ParsedGetRequest* parse(const std::string& text) {
    Tokenizer_Destroy(tok);
    // The text is kept in a member so the buffer handed to the tokenizer outlives this call; the
    // previous tokenizer is destroyed first.
    held = text;
    tok = Tokenizer_CreateFromBuff("Request", held.c_str(), static_cast<int>(held.size()));
    Tokenizer_SetBracesAsSymbols(tok);
    ParsedGetRequest* r = PBReqCommon_ParseGetRequest("REGISTRY", TestResColumns, tok);
    EXPECT_NE(r, nullptr) << text << ": " << ParBank_PeekErrorText();
    return r;
  }
  // The indexes of the rows read, or {-1} when the read failed.
  std::vector<int> read(ParsedGetRequest* r, std::vector<int> indexes = {}, int* statusOut = nullptr) {
    // Starts at -1 so a caller can tell a status the read never set.
    int status = -1;
    traced.clear();
    DBRowSet* set = PBDBHandler_ReadReq(DBINTERF_PARBANK, "REGISTRY", r, indexes.data(), static_cast<int>(indexes.size()),
                                        &status, pool);
    if (statusOut) *statusOut = status;
    // {-1} tells a failed read from one that found no rows, which gives an empty list.
    if (!set) return {-1};
    std::vector<int> out;
    for (int n = 0; n < PBDBHandler_GetRowCount(set); ++n) out.push_back(PBDBHandler_GetRowIndex(set, n));
    return out;
  }
  std::string lastSql() { return traced.empty() ? "" : traced.back().sql; }
  std::string lastExpanded() { return traced.empty() ? "" : traced.back().expanded; }

  ScriptMemPool* pool = nullptr;
  Tokenizer* tok = nullptr;
  std::string held;
};

}  // namespace

TEST_F(DBHandler, ReadBuildsTheSelectOfTheRequestWithEveryValueBound) {
  ParsedGetRequest* r = parse("REGISTRY{i>0;Name;StrValue;MemOnly;}");
  int status = -1;
  int indexes[] = {5, 6, 7};
  // 5, 6 and 7 are consecutive and become one BETWEEN; the condition i>0 follows as ?3, and
  // MemOnly is left out of the column list.
  DBRowSet* set = PBDBHandler_ReadReq(DBINTERF_PARBANK, "REGISTRY", r, indexes, 3, &status, pool);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].sql,
            "SELECT `i`, `Name`, `StrValue` FROM REGISTRY WHERE ((i BETWEEN ?1 AND ?2) OR 0) AND `i` > ?3");
  EXPECT_EQ(traced[0].expanded,
            "SELECT `i`, `Name`, `StrValue` FROM REGISTRY WHERE ((i BETWEEN 5 AND 7) OR 0) AND `i` > 0");
  ASSERT_EQ(PBDBHandler_GetRowCount(set), 3);
  EXPECT_EQ(PBDBHandler_GetRowIndex(set, 2), 7);
  EXPECT_STREQ(static_cast<char*>(PBDBHandler_GetRowValue(set, 0, TR_NAME)), "five");
  EXPECT_STREQ(static_cast<char*>(PBDBHandler_GetValue(set, PBDBHandler_GetRow(set, 1), TR_STRVALUE)), "A*c");
  EXPECT_EQ(*static_cast<int32_t*>(PBDBHandler_GetRowValue(set, 1, TR_I)), 6);
  EXPECT_EQ(PBDBHandler_GetRowValue(set, 0, TR_MEMONLY), nullptr);  // lives in memory only
  // Only three rows came back, so row 3 is past the end, as is -1; a null set gives -1 or null.
  EXPECT_EQ(PBDBHandler_GetRow(set, 3), nullptr);
  EXPECT_EQ(PBDBHandler_GetRowIndex(set, -1), -1);
  EXPECT_EQ(PBDBHandler_GetRowCount(nullptr), -1);
  EXPECT_EQ(PBDBHandler_GetRowValue(nullptr, 0, TR_I), nullptr);
}

TEST_F(DBHandler, IndexesFoldIntoRanges) {
  struct Case {
    std::vector<int> indexes;
    const char* clause;
    const char* bound;
    std::vector<int> rows;
  } cases[] = {
      {{}, "1", "1", {1, 2, 3, 5, 6, 7, 8, 10}},
      {{6}, "i = ?1", "i = 6", {6}},
      {{1, 2, 3, 7, 9, 10},
       "((i BETWEEN ?1 AND ?2) OR i = ?3 OR (i BETWEEN ?4 AND ?5) OR 0)",
       "((i BETWEEN 1 AND 3) OR i = 7 OR (i BETWEEN 9 AND 10) OR 0)",
       {1, 2, 3, 7, 10}},
      {{2, 5}, "(i = ?1 OR i = ?2 OR 0)", "(i = 2 OR i = 5 OR 0)", {2, 5}},
  };
  // An empty list selects everything with "1", and one index gives an equality. With more parts,
  // consecutive runs become BETWEEN and lone indexes equalities, joined by OR in parentheses
  // ending in "OR 0". {1,2,3,7,9,10} gives 1..3, 7 and 9..10, and since row 9 does not exist, five
  // rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause);
    ParsedGetRequest* r = parse("REGISTRY{Level;}");
    EXPECT_EQ(read(r, c.indexes), c.rows);
    // With no conditions, the condition part is the constant 1.
    EXPECT_EQ(lastSql(), std::string("SELECT `i`, `Level` FROM REGISTRY WHERE ") + c.clause + " AND 1");
    EXPECT_EQ(lastExpanded(), std::string("SELECT `i`, `Level` FROM REGISTRY WHERE ") + c.bound + " AND 1");
  }
}

// With no index list, the index part is "1". Values appear only as parameters: the text with
// embedded quotes matches no row, and its expanded form shows each quote doubled.
TEST_F(DBHandler, ConditionsBecomeSqlWithBoundValues) {
  struct Case {
    const char* request;
    const char* where;
    const char* bound;
    std::vector<int> rows;
  } cases[] = {
      {"REGISTRY{*Level=[1,3,8];}", "`Level` IN (?1,?2,?3)", "`Level` IN (1,3,8)", {1, 3, 8}},
      {"REGISTRY{*Level!=[1,3];}", "`Level` NOT IN (?1,?2)", "`Level` NOT IN (1,3)", {2, 5, 6, 7, 8, 10}},
      {"REGISTRY{*Scale=BETWEEN(1.5,3.5);}", "`Scale` BETWEEN ?1 AND ?2", "`Scale` BETWEEN 1.5 AND 3.5", {2, 3, 5}},
      {"REGISTRY{*Level!=BETWEEN(2,8);}", "`Level` NOT BETWEEN ?1 AND ?2", "`Level` NOT BETWEEN 2 AND 8", {1, 10}},
      {"REGISTRY{*Enabled TRUE;*Level<=6;}", "`Enabled` != 0 AND `Level` <= ?1", "`Enabled` != 0 AND `Level` <= 6",
       {1, 3, 6}},
      {"REGISTRY{*Enabled FALSE;*Scale>5.0;}", "`Enabled` = 0 AND `Scale` > ?1", "`Enabled` = 0 AND `Scale` > 5.0",
       {7, 10}},
      {"REGISTRY{*StrValue=\"x' OR '1'='1\";}", "`StrValue` = ?1", "`StrValue` = 'x'' OR ''1''=''1'", {}},
      {"REGISTRY{*StrValue!=\"x\";*Level>=5;}", "`StrValue` != ?1 AND `Level` >= ?2",
       "`StrValue` != 'x' AND `Level` >= 5", {5, 6, 7}},
      // LIKE on a column held only in the database: case-sensitive, "%" any run, "_" one character,
      // and the characters that are special to SQLite's own patterns match only themselves.
      {"REGISTRY{*StrValue LIKE \"A_c%\";}", "`StrValue` GLOB ?1", "`StrValue` GLOB 'A?c*'", {1, 2, 6, 7}},
      {"REGISTRY{*StrValue LIKE \"A*%\";}", "`StrValue` GLOB ?1", "`StrValue` GLOB 'A[*]*'", {6}},
      {"REGISTRY{*StrValue LIKE \"A[c]\";}", "`StrValue` GLOB ?1", "`StrValue` GLOB 'A[[]c]'", {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ParsedGetRequest* r = parse(c.request);
    // A request that does not parse was already reported, so its case is skipped.
    if (!r) continue;
    EXPECT_EQ(read(r), c.rows);
    // LIKE becomes GLOB: "%" turns into "*", "_" into "?", and "*" and "[" each into a
    // one-character class, as in 'A[*]*' and 'A[[]c]'.
    EXPECT_EQ(lastSql(), std::string("SELECT `i` FROM REGISTRY WHERE 1 AND ") + c.where);
    EXPECT_EQ(lastExpanded(), std::string("SELECT `i` FROM REGISTRY WHERE 1 AND ") + c.bound);
  }
}

// Conditions the database does not evaluate, and requests that cannot become SQL.
TEST_F(DBHandler, ConditionsWithoutSqlForm) {
  // Conditions are set by hand with Value.Text null. where is the constant the handler puts in the
  // condition's place: 0 matches nothing and 1 everything. Operator 17, EMPTY on the int array
  // Points and the unknown column 99 all fail the build.
  struct Case {
    int columnId, op, kind;
    const char* where;  // null: the build fails and nothing runs
  } cases[] = {
      {TR_LEVEL, PB_OP_EMPTY, PB_VK_INT, "0"},          {TR_STRVALUE, PB_OP_NOTEMPTY, PB_VK_TEXT, "1"},
      {TR_STRVALUE, PB_OP_BELONGSTO, PB_VK_TEXT, "1"},  {TR_STRVALUE, PB_OP_INLIST, PB_VK_TEXT, "0"},
      {TR_STRVALUE, PB_OP_BETWEEN, PB_VK_TEXT, "0"},    {TR_LEVEL, PB_OP_LIKE, PB_VK_INT, "0"},
      {TR_LEVEL, 0, PB_VK_INT, "1"},                    {TR_LEVEL, 17, PB_VK_INT, nullptr},
      {TR_POINTS, PB_OP_EMPTY, PB_VK_INTARRAY, nullptr}, {99, PB_OP_EQUAL, PB_VK_INT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columnId) + " op " + std::to_string(c.op));
    ParsedGetRequest* r = parse("REGISTRY{Level;}");
    GetCondition* cond = PBReqCommon_AddCondition(r);
    ASSERT_NE(cond, nullptr);
    cond->ColumnId = c.columnId;
    cond->Operator = c.op;
    cond->ValueKind = c.kind;
    cond->Value.Text = nullptr;
    int status = -1;
    std::vector<int> rows = read(r, {}, &status);
    if (!c.where) {
      EXPECT_EQ(rows, std::vector<int>{-1});
      EXPECT_EQ(status, -1);  // untouched
      EXPECT_TRUE(traced.empty());
    } else {
      EXPECT_EQ(lastSql(), std::string("SELECT `i`, `Level` FROM REGISTRY WHERE 1 AND ") + c.where);
    }
  }
  int status = -1;
  // A null table or a negative index count returns null before any status is set.
  EXPECT_EQ(PBDBHandler_ReadReq(DBINTERF_PARBANK, nullptr, parse("REGISTRY{Level;}"), nullptr, 0, &status, pool), nullptr);
  EXPECT_EQ(PBDBHandler_ReadReq(DBINTERF_PARBANK, "REGISTRY", parse("REGISTRY{Level;}"), nullptr, -1, &status, pool),
            nullptr);
  EXPECT_EQ(status, -1);
  // The database's refusal comes back as the row-set status.
  EXPECT_EQ(PBDBHandler_ReadReq(DBINTERF_PARBANK, "NOPE", parse("REGISTRY{Level;}"), nullptr, 0, &status, pool), nullptr);
  EXPECT_EQ(status, DBINTERF_SQL_FAILED);
}

// The database must select exactly the rows the in-memory filter would for the same pattern.
TEST_F(DBHandler, LikeInTheDatabaseAgreesWithTheInMemoryFilter) {
  // The table's rows 1 to 8; row 10 is left out because every request also asks for Level<10.
  const std::pair<int, const char*> values[] = {{1, "Abc"}, {2, "Abcdef"}, {3, "abc"}, {5, "Ac"},
                                                {6, "A*c"}, {7, "A[c]"},   {8, "x"}};
  for (const char* pattern : {"A_c%", "%c", "A*%", "A[c]", "%%b%", "_", "a%", "A%]", "?%", "%", "A_", "x"}) {
    SCOPED_TRACE(pattern);
    std::vector<int> expected;
    for (auto [index, text] : values)
      if (PBReqCommon_Like(text, pattern)) expected.push_back(index);
    ParsedGetRequest* r = parse(std::string("REGISTRY{*StrValue LIKE \"") + pattern + "\";*Level<10;}");
    // A pattern that fails to parse is skipped here, since parse has already reported the failure.
    if (r) {
      EXPECT_EQ(read(r), expected);
    }
  }
}

namespace {
// Per case: the verb, the item's index, the expected statement, the return value, and the row at
// that index afterwards.
struct WriteCase {
  uint32_t verb;
  int index;
  const char* sql;       // null: no statement runs
  int result;
  const char* rowAfter;  // the item's row afterwards
};
}  // namespace

// Each verb's statement, with only stored columns written and every value bound.
TEST_F(DBHandler, ItemsBecomeStatementsWithBoundValues) {
  // Name, Points and Scale are stored and written; MemOnly is not. NEW on index 1, which has a
  // row, returns 3 and leaves the row as it was. RESTORE replaces row 1 whole, so StrValue and
  // Level become NULL. CMD and verb 9 return -1 and run no statement.
  const WriteCase cases[] = {
      {PB_VERB_EDIT, 2, "UPDATE REGISTRY SET `Name` = ?1, `Points` = ?2, `Scale` = ?3 WHERE i = ?4", 0,
       "2|it's; DROP TABLE x|Abcdef|2|9.5|0A00000014000000;"},
      {PB_VERB_TEMPLATE_EDIT, 2, "UPDATE REGISTRY SET `Name` = ?1, `Points` = ?2, `Scale` = ?3 WHERE i = ?4", 0,
       "2|it's; DROP TABLE x|Abcdef|2|9.5|0A00000014000000;"},
      {PB_VERB_NEW, 11, "INSERT INTO REGISTRY (`Name`, `Points`, `Scale`, i) VALUES (?1, ?2, ?3, ?4)", 0,
       "11|it's; DROP TABLE x|NULL|NULL|9.5|0A00000014000000;"},
      {PB_VERB_TEMPLATE_NEW, 12, "INSERT INTO REGISTRY (`Name`, `Points`, `Scale`, i) VALUES (?1, ?2, ?3, ?4)", 0,
       "12|it's; DROP TABLE x|NULL|NULL|9.5|0A00000014000000;"},
      {PB_VERB_NEW, 1, "INSERT INTO REGISTRY (`Name`, `Points`, `Scale`, i) VALUES (?1, ?2, ?3, ?4)", 3,
       "1|one|Abc|1|0.5|;"},  // the index already has a row
      {PB_VERB_RESTORE, 1, "INSERT OR REPLACE INTO REGISTRY (`Name`, `Points`, `Scale`, i) VALUES (?1, ?2, ?3, ?4)", 0,
       "1|it's; DROP TABLE x|NULL|NULL|9.5|0A00000014000000;"},
      {PB_VERB_DELETE, 3, "DELETE FROM REGISTRY WHERE i = ?1", 0, ""},
      {PB_VERB_CMD, 5, nullptr, -1, "5|five|Ac|5|3.5|;"},
      {9, 5, nullptr, -1, "5|five|Ac|5|3.5|;"},
  };
  const int32_t points[] = {10, 20};
  // Points holds 10 and 20 as 4-byte words, low byte first, which hex() shows as 0A00000014000000.
  const PutArrayArg array{points, 2};
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.sql ? c.sql : "no statement");
    PutRequestItem* item = PBReqPutParser_NewRequest(TestResColumns, c.index, c.verb, PB_ALLOC_POOL);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(PBReqPutParser_AddValueToRequest(item, TR_NAME, PB_ALLOC_POOL, "it's; DROP TABLE x"), 1);
    ASSERT_EQ(PBReqPutParser_AddIntValue(item, TR_MEMONLY, PB_ALLOC_POOL, 5), 1);
    ASSERT_EQ(PBReqPutParser_AddValueToRequest(item, TR_POINTS, PB_ALLOC_POOL, &array), 1);
    ASSERT_EQ(PBReqPutParser_AddDoubleValue(item, TR_SCALE, PB_ALLOC_POOL, 9.5), 1);
    void* cursor = ScriptMemPool_Cursor(PBReqCommon_GetPool());
    traced.clear();
    EXPECT_EQ(PBDBHandler_WriteReq(DBINTERF_PARBANK, "REGISTRY", item), c.result);
    // The write leaves the request pool's cursor where it was.
    EXPECT_EQ(ScriptMemPool_Cursor(PBReqCommon_GetPool()), cursor);
    if (c.sql) {
      ASSERT_EQ(traced.size(), 1u);
      EXPECT_EQ(traced[0].sql, c.sql);
    } else {
      EXPECT_TRUE(traced.empty());
    }
    // Tracing pauses so the checking SELECT is not recorded, then resumes for the next case.
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    EXPECT_EQ(rows("SELECT i, Name, StrValue, Level, Scale, hex(Points) FROM REGISTRY WHERE i = " +
                   std::to_string(c.index)),
              c.rowAfter);
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceStatement, nullptr);
  }
}

TEST_F(DBHandler, ItemsThatWriteNothingOrCannotBeWritten) {
  // An edit of values held only in memory (or not stored at all) runs no statement.
  PutRequestItem* memOnly = PBReqPutParser_NewRequest(TestResColumns, 1, PB_VERB_EDIT, PB_ALLOC_POOL);
  ASSERT_EQ(PBReqPutParser_AddIntValue(memOnly, TR_MEMONLY, PB_ALLOC_POOL, 5), 1);
  // This returns 0, the success value, even though no statement runs.
  EXPECT_EQ(PBDBHandler_WriteReq(DBINTERF_PARBANK, "REGISTRY", memOnly), 0);
  EXPECT_TRUE(traced.empty());

  // A stored column whose kind has no SQL form fails the item before anything runs.
  PutRequestItem* composed = PBReqPutParser_NewRequest(TestResColumns, 1, PB_VERB_EDIT, PB_ALLOC_POOL);
  ASSERT_EQ(PBReqPutParser_AddIntValue(composed, TR_LEVEL, PB_ALLOC_POOL, 4), 1);
  PutValue* v = composed->Values;
  // A value for a column whose kind has no SQL form, chained by hand behind the Level value.
  PutValue extra{TR_COMPOSED, {}, 0, nullptr};
  extra.Value.Text = nullptr;
  v->Next = &extra;
  EXPECT_EQ(PBDBHandler_WriteReq(DBINTERF_PARBANK, "REGISTRY", composed), -1);
  EXPECT_TRUE(traced.empty());

  PutRequestItem* del = PBReqPutParser_NewRequest(TestResColumns, 1, PB_VERB_DELETE, PB_ALLOC_POOL);
  EXPECT_EQ(PBDBHandler_WriteReq(2, "REGISTRY", del), 2);  // connection not open
  EXPECT_EQ(PBDBHandler_WriteReq(DBINTERF_PARBANK, nullptr, del), -1);
  EXPECT_EQ(PBDBHandler_WriteReq(DBINTERF_PARBANK, "REGISTRY", nullptr), -1);
  // An unknown table returns 3; after all these failed deletes, row 1 is still there.
  EXPECT_EQ(PBDBHandler_WriteReq(DBINTERF_PARBANK, "NOPE", del), 3);
  EXPECT_EQ(rows("SELECT count(*) FROM REGISTRY WHERE i = 1"), "1;");
}
