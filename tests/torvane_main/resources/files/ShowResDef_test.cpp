// Display definitions beyond what the socket shows: rows of an older table read back upgraded and
// with their Lists normalised, rows made for a parent from a display format, and a corrected List
// reaching the table through the write-back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "DBInterf.h"
#include "PBReqPutParser.h"
#include "RequestHarness.h"
#include "ShowResDef.h"
#include "ShowResDefFormat.h"
#include "WholeBank.h"

namespace {

class ShowResDefTest : public WholeBankTest {
 protected:
  static std::string Column(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(DBInterf_GetDb(DBINTERF_PARBANK), sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  static void Exec(const std::string& sql) { ASSERT_EQ(DBInterf_Exec(DBInterf_GetDb(DBINTERF_PARBANK), sql.c_str()), 0) << sql; }
  // Creates a channel through a request and returns the index taken from the reply.
  static int NewChannel(const char* name) {
    return RequestHarness::NewIndex(
        RequestHarness::Write(std::string("{NEW CHANNEL{AppIndex=1;Type=1;Identifier=\"") + name + "\";}}"));
  }
  // The buffer starts as "untouched" so a parent without a row can be told apart from one that
  // printed something.
  static std::string Shown(int parentType, int parentIndex, double value) {
    char text[64] = "untouched";
    ShowResDef_FormatValueForParent(parentType, parentIndex, text, sizeof text, value);
    return text;
  }
};

TEST_F(ShowResDefTest, RowsOfAnOlderTableComeBackUpgradedAndNormalised) {
  // Three rows are written straight into the table: 77 with a valid nested List, 78 with a nested
  // List that cannot be normalised, 79 with a number list; doubled single quotes are SQL escapes.
  Exec("INSERT INTO SHOWRESDEF (i, Type, Decimals, Scientific, Base, Digits, List, ParentType, ParentIndex, AccessLevel) "
       "VALUES (77, 5, 0, 0, 0, 0, '{ {0, ''Auto''} , {1,''Closed''} }', 2, 4000, 50), "
       "(78, 5, 0, 0, 0, 0, '{{1x,''Broken''}}', 2, 4001, 50), (79, 4, 2, 0, 0, 0, '{1, 2.5}', 1, 4002, 50);");
  // Setting the table version to 1 and restarting makes the start-up read these rows as an older
  // table.
  Exec("UPDATE table_versions SET version = 1 WHERE table_name = 'SHOWRESDEF';");
  WholeBank::Stop();
  ASSERT_NO_FATAL_FAILURE(WholeBank::Start());

  ShowResDefRow row{};
  ASSERT_TRUE(ShowResDef_CopyRow(77, &row));
  // The row stored with ParentType 2 reads back as an IO-channel parent.
  EXPECT_EQ(row.ParentType, SHOWRESDEF_PARENT_IOCHANNEL);
  EXPECT_EQ(ShowResDef_FindByParent(SHOWRESDEF_PARENT_IOCHANNEL, 4000), 77);
  EXPECT_EQ(Shown(SHOWRESDEF_PARENT_IOCHANNEL, 4000, 1), "Closed");
  // A List that cannot be normalised leaves the row without one: values print as numbers.
  ASSERT_TRUE(ShowResDef_CopyRow(78, &row));
  EXPECT_EQ(row.ParentType, SHOWRESDEF_PARENT_IOCHANNEL);
  EXPECT_EQ(Shown(SHOWRESDEF_PARENT_IOCHANNEL, 4001, 1), "1");
  // Row 79, stored with ParentType 1, is reached as a channel parent and prints something.
  EXPECT_NE(Shown(SHOWRESDEF_PARENT_CHANNEL, 4002, 2.5), "untouched");
  // A parent without a row leaves the buffer alone.
  EXPECT_EQ(Shown(SHOWRESDEF_PARENT_CHANNEL, 4003, 1), "untouched");
}

TEST_F(ShowResDefTest, ARowForAParentIsMadeOnceAndFromAFormat) {
  const int chn = NewChannel("c1");
  ASSERT_GT(chn, 0);
  // Creating a channel has already made its row, which is why the next call is refused.
  const int made = ShowResDef_FindByParent(SHOWRESDEF_PARENT_CHANNEL, chn);
  ASSERT_GT(made, 0);
  // The refusals cover a second row for the same parent, an unknown channel 9999 and parent type
  // 3, each answered with -1.
  EXPECT_EQ(ShowResDef_New(SHOWRESDEF_PARENT_CHANNEL, chn, nullptr, PB_ALLOC_HEAP, nullptr), -1);
  EXPECT_EQ(ShowResDef_New(SHOWRESDEF_PARENT_CHANNEL, 9999, nullptr, PB_ALLOC_HEAP, nullptr), -1);
  EXPECT_EQ(ShowResDef_New(3, chn, nullptr, PB_ALLOC_HEAP, nullptr), -1);

  ASSERT_EQ(RequestHarness::Codes(RequestHarness::Write("{DELETE SHOWRESDEF(" + std::to_string(made) + ");}")), "0");
  ShowResDefFormat* f = ShowResDef_CreateFormat();
  ShowResDef_StartFormatList(f);
  ShowResDef_AddFormatListItem(f, "Off", 0);
  ShowResDef_AddFormatListItem(f, "On", 1);
  // The format is freed right after the call, and the row still shows "On" later.
  const int again = ShowResDef_New(SHOWRESDEF_PARENT_CHANNEL, chn, f, PB_ALLOC_HEAP, nullptr);
  ShowResDef_FreeFormat(f);
  ASSERT_GT(again, 0);
  const std::string where = " FROM SHOWRESDEF WHERE i = " + std::to_string(again);
  // Type 5, the List in the quoted form, parent type 1, the channel index and access level 50 are
  // read back as one joined text.
  EXPECT_EQ(Column("SELECT Type || '|' || List || '|' || ParentType || '|' || ParentIndex || '|' || AccessLevel" + where),
            "5|{'0':'Off'},{'1':'On'}|1|" + std::to_string(chn) + "|50");
  EXPECT_EQ(Shown(SHOWRESDEF_PARENT_CHANNEL, chn, 1), "On");
}

TEST_F(ShowResDefTest, ACorrectedListReachesTheTableThroughTheWriteBack) {
  const int chn = NewChannel("c2");
  const int i = ShowResDef_FindByParent(SHOWRESDEF_PARENT_CHANNEL, chn);
  ASSERT_GT(i, 0);
  const std::string index = std::to_string(i);
  ASSERT_EQ(RequestHarness::Codes(RequestHarness::Write(
                "{EDIT SHOWRESDEF(" + index + "){Type=5;List=\"{'0':'Auto'},{'1':'Open'}\";}}")),
            "0");
  const std::string list = "SELECT List FROM SHOWRESDEF WHERE i = " + index;

  // Other kinds and missing texts change nothing.
  EXPECT_EQ(ShowResDef_CorrectFaultyList(SHOWRESDEF_PARENT_CHANNEL, chn, 1, "{'0':'Auto'},{'1':'Open'}", "x"), 0);
  EXPECT_EQ(ShowResDef_CorrectFaultyList(SHOWRESDEF_PARENT_CHANNEL, chn, 5, nullptr, "x"), -1);
  // With nothing pending, the write-back writes nothing and answers 0.
  EXPECT_EQ(ShowResDef_UpdateValuesToDb(100), 0);

  struct Case {
    const char* Wrong;
    const char* Right;  // the same length (written in place) and a longer one (a copy)
  } cases[] = {{"{'0':'Auto'},{'1':'Open'}", "{'0':'Auto'},{'1':'Shut'}"},
               {"{'0':'Auto'},{'1':'Shut'}", "{'0':'Auto'},{'1':'Closed'}"}};
  // The second case's wrong text is the first case's right text, so the cases only pass in this
  // order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Right);
    // The correction marks the List as changed in memory only; the table keeps the old text until
    // a write-back.
    ASSERT_EQ(ShowResDef_CorrectFaultyList(SHOWRESDEF_PARENT_CHANNEL, chn, 5, c.Wrong, c.Right), 0);
    ShowResDefRow row{};
    ASSERT_TRUE(ShowResDef_CopyRow(i, &row));
    EXPECT_EQ(row.ChangeFlags, SHOWRESDEF_CHANGE_LIST);
    EXPECT_EQ(Column(list), c.Wrong);
    // A negative budget writes nothing; a budget of 0 handles one slot a call and so still gets
    // round to the row.
    EXPECT_EQ(ShowResDef_UpdateValuesToDb(-1), 0);
    EXPECT_EQ(Column(list), c.Wrong);
    int calls = 0;
    // Calls with budget 0 until one reports a write, giving up after SHOWRESDEF_MAX + 1 calls.
    for (int written = 0; !written && calls <= SHOWRESDEF_MAX; calls++) written = ShowResDef_UpdateValuesToDb(0);
    EXPECT_LE(calls, SHOWRESDEF_MAX);
    EXPECT_EQ(Column(list), c.Right);
    ASSERT_TRUE(ShowResDef_CopyRow(i, &row));
    EXPECT_EQ(row.ChangeFlags, 0);
    // Once written, the row carries no change flags and a further write-back answers 0.
    EXPECT_EQ(ShowResDef_UpdateValuesToDb(100), 0);
  }
}

}  // namespace
