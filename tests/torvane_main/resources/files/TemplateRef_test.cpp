// Template references of the presentation types through the real write path while a template
// restore runs: paths held until the item's type is known, per item, and a held path that never
// got used does not come back in a later request.
#include <gtest/gtest.h>

#include <string>

#include "BackupRestoreState.h"
#include "OverviewObject.h"
#include "RequestHarness.h"
#include "SummaryRow.h"
#include "WholeBank.h"

namespace {

using RequestHarness::Codes;
using RequestHarness::NewIndex;
using RequestHarness::Write;

class TemplateRefTest : public WholeBankTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WholeBankTest::SetUp());
    plant = NewIndex(Write("{NEW APPLICATION{ParentApp=1;ScriptType=1;Name=\"Plant\";Identifier=\"Plant\";}}"));
    ASSERT_GT(plant, 1);
    temp = NewIndex(Write("{NEW CHANNEL{AppIndex=" + std::to_string(plant) + ";Identifier=\"Temp\";Type=1;}}"));
    mode = NewIndex(Write("{NEW CHANNEL{AppIndex=" + std::to_string(plant) + ";Identifier=\"Mode\";Type=1;}}"));
    page = NewIndex(Write("{NEW OVERVIEW{AppIndex=" + std::to_string(plant) + ";Identifier=\"Ovw\";}}"));
    summary = NewIndex(Write("{NEW SUMMARY{AppIndex=" + std::to_string(plant) + ";Identifier=\"Sum\";}}"));
    ASSERT_GT(temp, 0);
    ASSERT_GT(mode, 0);
    ASSERT_GT(page, 0);
    ASSERT_GT(summary, 0);
  }
  void TearDown() override {
    StopTemplate();
    WholeBankTest::TearDown();
  }
  // Restores "below" application 1 with plant as the template's root, as the restore job does.
  void StartTemplate() {
    SystemJobState& job = System_JobState();
    job.RestoreActive = 1;
    job.TemplateRestore = 1;
    job.TemplateParentAppIndex = 1;
    System_SetTemplateRootAppIndex(plant);
  }
  static void StopTemplate() {
    SystemJobState& job = System_JobState();
    job.TemplateRestore = 0;
    job.RestoreActive = 0;
  }
  static std::string Channel(const char* name) {
    return std::string("\"TEMPLATE_ROOT(Plant).CHANNEL(") + name + ")\"";
  }
  int plant = 0, temp = 0, mode = 0, page = 0, summary = 0;
};

// Two objects in one request, each naming its channel ahead of its type: each keeps its own path.
TEST_F(TemplateRefTest, ItemsOfOneRequestKeepTheirOwnHeldPaths) {
  StartTemplate();
  const std::string parent = "ParentOverview=\"TEMPLATE_ROOT(Plant).OVERVIEW(Ovw)\";";
  std::string reply = Write("{TEMPLATE_NEW OVERVIEWOBJECT{" + parent + "Identifier=\"A\";ResIndex=" +
                            Channel("Temp") + ";ResType=1;}TEMPLATE_NEW OVERVIEWOBJECT{" + parent +
                            "Identifier=\"B\";ResIndex=" + Channel("Mode") + ";ResType=1;}}");
  StopTemplate();
  ASSERT_EQ(Codes(reply), "0,0") << reply;
  const int a = OverviewObject_FindByIdentifier("A", page), b = OverviewObject_FindByIdentifier("B", page);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(OverviewObject_Get(a)->ResIndex, temp);
  EXPECT_EQ(OverviewObject_Get(b)->ResIndex, mode);
}

// A row refused before its held path was used leaves nothing behind that a later write of the
// same shape could pick up in place of its own number.
TEST_F(TemplateRefTest, AHeldPathOfARefusedItemIsNotTakenLater) {
  const int row = NewIndex(Write("{NEW SUMMARYROW{ParentSum=" + std::to_string(summary) + ";ResType=1;ResIndex=" +
                                 std::to_string(temp) + ";}}"));
  ASSERT_GT(row, 0);
  StartTemplate();
  std::string refused = Write("{TEMPLATE_EDIT SUMMARYROW(" + std::to_string(row) + "){WAccess=1;ResIndex=" +
                              Channel("Mode") + ";}}");
  EXPECT_NE(Codes(refused), "0") << refused;
  std::string edit = Write("{EDIT SUMMARYROW(" + std::to_string(row) + "){RowNr=2;ResIndex=" + std::to_string(temp) + ";}}");
  StopTemplate();
  EXPECT_EQ(Codes(edit), "0") << edit;
  EXPECT_EQ(SummaryRow_Get(row)->ResIndex, temp);
}

// A number that is the held reference's own mark is no image the template brought.
TEST_F(TemplateRefTest, TheMarkWrittenAsANumberIsRefused) {
  StartTemplate();
  std::string reply = Write("{TEMPLATE_NEW SUMMARYROW{ParentSum=\"TEMPLATE_ROOT(Plant).SUMMARY(Sum)\";ResType=102;"
                            "ResIndex=16000;}}");
  StopTemplate();
  EXPECT_NE(Codes(reply), "0") << reply;
  EXPECT_LT(SummaryRow_FindByIdentifier("SRow1", summary), 0);
}

}  // namespace
