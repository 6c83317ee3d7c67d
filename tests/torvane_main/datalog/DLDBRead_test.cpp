// The reader: rows of several logged values merged on time, differences of aggregated values,
// and rendering pass by pass into a bounded buffer.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DataLogFixture.h"

namespace {

// Adds to the data-log fixture a reader that runs one get-logs request through all its passes, and
// a helper that writes epochs relative to the test's first batch.
class DataLogReadTest : public DataLogTest {
 protected:
  // Renders the whole answer pass by pass into buffers of the given size.
  std::string Read(std::vector<int> ids, unsigned size = 60000, bool ascending = true, int maxRows = -1,
                   int decimals = -1) {
    auto r = std::make_unique<GetLogsRequest>();
    DLDBHandler_InitGetLogs(r.get(), 0, 0, 2147483647);
    for (int id : ids) DLDBHandler_AddGetLogsId(r.get(), id);
    // With json left at 0 the rows come out as epoch;value;… text lines, which is the form every
    // expectation below compares against.
    r->json = 0;
    r->ascending = ascending;
    r->max_num_rows = maxRows;
    r->num_decimals = decimals;
    // The fixture's writes sit in the per-second transaction; committing first lets the reader see
    // all of them.
    DBInterf_Commit(db);
    std::string out;
    std::vector<char> buffer(size);
    // The pass cap only ends a request that never finishes; 700 rows read through small buffers
    // stay far below 10000 passes.
    for (int pass = 0; pass < 10000; pass++) {
      uint32_t before = r->rows_emitted;
      EXPECT_EQ(DLDBHandler_GetLogs(db, buffer.data(), size, r.get()), 0);
      out += buffer.data();
      // Another pass is needed only when this one emitted rows, the last row read has not reached
      // the end of the range in the reading direction, and any row limit is still unmet. For
      // example, maxRows 2 stops after the pass that brings rows_emitted to 2.
      bool more = r->rows_emitted > before && (ascending ? r->last < r->to : r->from < r->last) &&
                  (maxRows < 0 || r->rows_emitted < static_cast<uint32_t>(maxRows));
      if (!more) break;
      // Must come before the next GetLogs; the small-buffer reads below check that passes joined
      // this way equal one large read.
      DLDBHandler_ContinueGetLogs(r.get());
    }
    DLDBHandler_FinalizeGetLogs(r.get());
    return out;
  }
  // Epoch t0 plus the offset, as each row starts; every Values call moves the clock on by one
  // second.
  std::string T(int secondsAfterStart) { return std::to_string(t0 + secondsAfterStart); }
  int64_t t0 = 0;
};

TEST_F(DataLogReadTest, MergesIdsOnTimeAndTrimsDecimals) {
  Bind(1, 0, 1);
  Bind(2, 0, 60);  // another block: merged on time with the first
  t0 = DataLogClock::now;
  // Rows fall at T(0), T(1) and T(2); each row has a field for every requested id, left empty
  // where that id logged nothing that second.
  Values({{1, 2.5}, {2, 3.0}});
  Values({{1, 100.0}});
  Values({{2, -0.125}});
  EXPECT_EQ(Read({1, 2}), T(0) + ";2.5;3\n" + T(1) + ";100;\n" + T(2) + ";;-0.125\n");
  // Descending with maxRows 2 gives the two newest rows, newest first.
  EXPECT_EQ(Read({1, 2}, 60000, false, 2), T(2) + ";;-0.125\n" + T(1) + ";100;\n");
  EXPECT_EQ(Read({2}, 60000, true, -1, 2), T(0) + ";3.00\n" + T(2) + ";-0.12\n");
  // An id without a binding is dropped; a buffer below 50 bytes is refused.
  EXPECT_EQ(Read({7, 1}), T(0) + ";2.5\n" + T(1) + ";100\n");
  GetLogsRequest r;
  // A 49-byte buffer is one byte below the 50-byte minimum, so GetLogs returns -1.
  DLDBHandler_InitGetLogs(&r, 1, 0, 2147483647);
  char small[49];
  EXPECT_EQ(DLDBHandler_GetLogs(db, small, sizeof small, &r), -1);
}

TEST_F(DataLogReadTest, AggregatedValuesReturnDifferences) {
  Bind(5, 3, 1);
  Values({{5, 98.0}});
  Bind(6, 3, 1);  // bound later: nothing of its own lies before its rows
  t0 = DataLogClock::now;
  Values({{5, 100.0}, {6, 100.0}});
  Values({{5, 105.0}, {6, 105.0}});
  Values({{5, 111.0}, {6, 111.0}});
  // Id 6 has nothing before T(0), so its first row is T(1) with 105 - 100 = 5, then 111 - 105 = 6.
  EXPECT_EQ(Read({6}), T(1) + ";5\n" + T(2) + ";6\n");
  EXPECT_EQ(Read({6}, 60000, false), T(2) + ";6\n" + T(1) + ";5\n");
  // Id 5 differences its T(0) value against the 98 logged before t0: 100 - 98 = 2.
  EXPECT_EQ(Read({5}), T(0) + ";2\n" + T(1) + ";5\n" + T(2) + ";6\n");
  EXPECT_EQ(Read({5}, 60000, false), T(2) + ";6\n" + T(1) + ";5\n" + T(0) + ";2\n");
  // A column given back and bound again never differences against its earlier owner's data.
  ASSERT_EQ(DLUpdateHandler_RemoveLogBinding(6), 1);
  Drain();
  Bind(7, 3, 1);
  // Id 7 takes column 2, the column id 6 gave back.
  EXPECT_EQ(Rows("SELECT column_nr FROM binding WHERE lv_id = 7"), "2;");
  Values({{7, 500.0}});
  Values({{7, 501.5}});
  // If the old data counted, 500 at T(3) would difference against id 6's 111; instead it has no
  // predecessor, so only T(4) appears, with 501.5 - 500 = 1.5.
  EXPECT_EQ(Read({7}), T(4) + ";1.5\n");
}

TEST_F(DataLogReadTest, ContinuationAcrossRefillsAndSmallBuffersLosesNothing) {
  Bind(1, 0, 1);
  Bind(2, 0, 60);
  Bind(3, 3, 1);
  t0 = DataLogClock::now;
  for (int i = 0; i < 700; i++) {
    if (i % 3 == 0) Values({{1, i * 1.0}, {2, i * 0.5}, {3, i * 2.0}});
    else Values({{1, i * 1.0}, {3, i * 2.0}});
  }
  for (bool ascending : {true, false}) {
    std::string whole = Read({1, 2, 3}, 200000, ascending);
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 700);
    // A 97-byte buffer forces many passes, and their joined text must equal the single large read
    // in both directions.
    EXPECT_EQ(Read({1, 2, 3}, 97, ascending), whole) << ascending;
    EXPECT_EQ(Read({3}, 61, ascending), Read({3}, 200000, ascending)) << ascending;
  }
  std::string agg = Read({3}, 200000, true);
  // The aggregated id's value 0 at T(0) has nothing before it, so its first row is T(1) with 2 - 0
  // = 2.
  EXPECT_EQ(agg.substr(0, agg.find('\n') + 1), T(1) + ";2\n");
}

TEST_F(DataLogReadTest, ExtractOfEmptyPeriodReportsNoRowsAndTheEnd) {
  Bind(1, 0, 1);
  t0 = DataLogClock::now;
  Values({{1, 1.5}});
  Values({{1, 2.5}});
  DBInterf_Commit(db);
  uint16_t ids[] = {1, 9};
  char text[200] = "head\n";
  int end = static_cast<int>(t0) + 1000;
  bool rows = false;
  // Id 9 has no binding; the rows are appended after the "head\n" already in the buffer.
  EXPECT_EQ(DLDBHandler_GetLogExtract(db, ids, 2, static_cast<int>(t0), &end, text, sizeof text, false, &rows), 0);
  EXPECT_TRUE(rows);
  // end comes back as the epoch of the last row found, t0 + 1.
  EXPECT_EQ(end, t0 + 1);
  EXPECT_NE(std::string(text).find("\t2.5\n"), std::string::npos) << text;
  EXPECT_EQ(std::string(text).substr(0, 5), "head\n");
  char none[100] = "";
  end = static_cast<int>(t0) + 5000;
  // Starting at t0 + 10 finds no row: rows turns false, end keeps t0 + 5000 and the buffer stays
  // empty.
  EXPECT_EQ(DLDBHandler_GetLogExtract(db, ids, 1, static_cast<int>(t0) + 10, &end, none, sizeof none, true, &rows), 0);
  EXPECT_FALSE(rows);
  EXPECT_EQ(end, t0 + 5000);
  EXPECT_STREQ(none, "");
}

}  // namespace
