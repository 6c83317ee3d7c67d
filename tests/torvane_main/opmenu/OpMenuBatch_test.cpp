// Texts read ahead in batches, against a bank stand-in that answers both a row's own read and a
// batch from one table: the build gets from the batch exactly what each row's own read gives (texts,
// printed numbers, property texts' quotes, failures and their messages), and asks again only for
// the rows the batch could not answer for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "OpMenuBatch.h"
#include "OpMenuGetters.h"
#include "OpMenuStubBank.h"

namespace {

class OpMenuBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PBUtils_ClearSession(opMenu_BuildSession());
    opMenu_BatchClear();
    bank.answer = [this](const std::string& q) { return reply(q); };
  }
  void TearDown() override { opMenu_BatchClear(); }

  // SUMMARYROW{*i=n;...} or SUMMARYROW{i=[a,b,...];...}: the rows of the table that are asked for.
  std::string reply(const std::string& q) {
    std::smatch m;
    std::string out = R"({"SUMMARYROW": [)";
    bool first = true;
    auto add = [&](int i, bool withIndex) {
      auto row = table.find(i);
      if (row == table.end()) return;
      out += (first ? "{" : ", {") + (withIndex ? "\"i\": " + std::to_string(i) + ", " : "") + row->second + "}";
      first = false;
    };
    if (std::regex_search(q, m, std::regex(R"(\{\*i=(\d+);)"))) {
      add(std::stoi(m[1]), false);
    } else if (std::regex_search(q, m, std::regex(R"(\{i=\[([\d,]+)\];)"))) {
      std::string list = m[1];
      for (size_t p = 0; p < list.size();) {
        size_t e = list.find(',', p);
        if (e == std::string::npos) e = list.size();
        add(std::stoi(list.substr(p, e - p)), true);
        p = e + 1;
      }
    }
    return out + "]}";
  }

  struct Got {
    int rc;
    std::string hint, prop;
    std::vector<std::string> log;
    bool operator==(const Got&) const = default;
  };
  std::vector<Got> readRows(const std::vector<int>& rows) {
    std::vector<Got> out;
    for (int i : rows) {
      LogCapture log;
      char* texts[2] = {};
      int rc = opMenu_GetDbStrings("SUMMARYROW", i, fields, texts, 2);
      out.push_back({rc, texts[0] ? texts[0] : "<null>", texts[1] ? texts[1] : "<null>", log.take()});
      free(texts[0]);
      free(texts[1]);
    }
    return out;
  }

  TestRoot root;
  OpMenuStubBank bank{root};
  std::map<int, std::string> table;  // i -> the row's members as the bank prints them
  const char* fields[2] = {"Hint", "PropString"};
};

TEST_F(OpMenuBatchTest, BatchedRowsReadAsTheirOwnReadsAndOnlyTheRowsLeftOutAreAskedAgain) {
  table = {
      {2, R"("Hint": "Pump", "PropString": "{'Header':'A'}")"},
      {3, R"("Hint": 7, "PropString": 2.5)"},
      {5, R"("Hint": {"x": 1}, "PropString": "")"},  // a member the panel cannot take
      {9, R"("Hint": ")" + std::string(1990, 'x') + R"(", "PropString": "")"},  // too long for its own read
      {12, R"("Hint": "\u00e4\"q\"", "PropString": "")"},
  };  // row 4 is gone
  const std::vector<int> rows = {2, 3, 4, 5, 9, 12};
  const std::vector<Got> alone = readRows(rows);
  ASSERT_EQ(alone[0].prop, "{\"Header\":\"A\"}");
  ASSERT_EQ(alone[2].rc, -1);
  ASSERT_EQ(alone[4].rc, -1);
  ASSERT_EQ(alone[5].hint, "\u00e4\"q\"");

  size_t before = bank.reads().size();
  ASSERT_EQ(opMenu_BatchRead("SUMMARYROW", {2, 3, 4, 5, 9, 12, 3}, fields, 2), 0);
  std::vector<std::string> reads = bank.reads();
  ASSERT_EQ(reads.size(), before + 1);
  EXPECT_EQ(reads.back(), "SUMMARYROW{i=[2,3,4,5,9,12];Hint;PropString;}");

  EXPECT_EQ(readRows(rows), alone);
  reads = bank.reads();
  ASSERT_EQ(reads.size(), before + 4);
  EXPECT_EQ(std::vector<std::string>(reads.end() - 3, reads.end()),
            (std::vector<std::string>{"SUMMARYROW{*i=4;Hint;PropString;}", "SUMMARYROW{*i=5;Hint;PropString;}",
                                      "SUMMARYROW{*i=9;Hint;PropString;}"}));
  // Held rows are not asked for again; a field not read ahead is.
  EXPECT_EQ(opMenu_BatchRead("SUMMARYROW", {2, 3}, fields, 2), 0);
  const char* other[] = {"Hint", "Identifier"};
  char* texts[2] = {};
  opMenu_GetDbStrings("SUMMARYROW", 2, other, texts, 2);
  free(texts[0]);
  free(texts[1]);
  EXPECT_EQ(bank.reads().size(), before + 5);
}

TEST_F(OpMenuBatchTest, AReplyTooLargeForTheAnswerIsAskedForInHalves) {
  // 40 rows of 1.5 kB each and 24 of 4 kB: 156 kB together, more than a batch's answer holds; each
  // half fits. The 4 kB rows are too long for their own reads and are left to them.
  std::vector<int> rows;
  for (int i = 1; i <= 64; i++) {
    table[i] = R"("Hint": ")" + std::string(i <= 40 ? 1500 : 4000, 'h') + R"(", "PropString": "")";
    rows.push_back(i);
  }
  size_t before = bank.reads().size();
  ASSERT_EQ(opMenu_BatchRead("SUMMARYROW", rows, fields, 2), 0);
  EXPECT_EQ(bank.reads().size(), before + 3);
  char* texts[2] = {};
  for (int i : {1, 33, 40}) {
    ASSERT_EQ(opMenu_GetDbStrings("SUMMARYROW", i, fields, texts, 2), 0) << i;
    EXPECT_EQ(strlen(texts[0]), 1500u);
  }
  EXPECT_EQ(bank.reads().size(), before + 3);
  LogCapture log;
  EXPECT_EQ(opMenu_GetDbStrings("SUMMARYROW", 41, fields, texts, 2), -1);
  EXPECT_EQ(bank.reads().size(), before + 4);
  free(texts[0]);
  free(texts[1]);
}

}  // namespace
