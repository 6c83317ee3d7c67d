// The write state machine with two small memory-only types: WIDGET, and GADGET whose instances
// belong to a widget and are deleted before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OwnHandlersType.h"
#include "Appmotor.h"
#include "BankHarness.h"
#include "LogCapture.h"
#include "Tokenizer.h"

namespace {

// Column ids of the WIDGET table.
enum { W_I = 1, W_NAME, W_LEVEL, W_ACCESS };
const ColumnDef widgetColumns[] = {
    {W_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 0}, 0, 1},
    {W_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {.Ptr = "W"}, 0, 1},
    {W_LEVEL, "Level", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 7}, 0, 1},
    {W_ACCESS, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {.Int = 50}, 0, 1},
    {0, "", 0, 0, 0, nullptr, nullptr, {.Int = 0}, 0, 0},
};

constexpr int cap = 8;
bool widgets[cap + 1];
// Slot 0 of both arrays is never used, so indexes run 1..cap.
int gadgetOwner[cap + 1];  // 0: free
std::vector<std::string> done;  // "verb type index" of every executed item, in order
// Points at the harness clock so each verify and execute call advances the time the write steps
// measure.
uint64_t* clock;
uint64_t verifyCost, executeCost;  // milliseconds each verified or executed item costs

// -2 for an index outside 1..cap, 0 for a taken slot, 1 for a free one; for example index 9 gives
// -2.
int slotStatus(const bool* slots, int index) { return index < 1 || index > cap ? -2 : slots[index] ? 0 : 1; }

// Every call costs verifyCost and is logged; a Name of "bad" fails verification with code 9.
int verify(PutRequestItem* item, int* code) {
  *clock += verifyCost;
  done.push_back("verify " + std::to_string(item->Index));
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId == W_NAME && std::string(v->Value.Text) == "bad") return *code = 9, -1;
  return *code = 0;
}

// The code goes both to *out and to the return value, so a non-zero code is also a non-zero
// return.
int record(PutRequestItem* item, const char* what, int code, int* out) {
  *clock += executeCost;
  done.push_back(std::string(what) + " " + std::to_string(item->Index));
  return *out = code;
}

// Takes the lowest free slot: with slot 1 taken a new widget gets index 2.
int widgetNew(PutRequestItem* item, int* code) {
  int slot = 1;
  while (slot <= cap && widgets[slot]) slot++;
  widgets[slot] = true;
  item->Index = slot;
  return record(item, "new", 0, code);
}
int widgetEdit(PutRequestItem* item, int* code) { return record(item, "edit", 0, code); }
// Answers code 10, which the result lists for the item without counting it as an execution error.
int widgetCmd(PutRequestItem* item, int* code) { return record(item, "cmd", 10, code); }
int widgetDelete(PutRequestItem* item, int* code) {
  widgets[item->Index] = false;
  return record(item, "delete", 0, code);
}
int gadgetDelete(PutRequestItem* item, int* code) {
  gadgetOwner[item->Index] = 0;
  return record(item, "delete gadget", 0, code);
}

// Returns null with status -1 when the keyword is not WIDGET; a bad index or bad values still
// return the item with its result code and status -2, so it is listed.
PutRequestItem* widgetParser(Tokenizer* tok, int* status) {
  PutRequestItem* item = PBReqPutParser_StartRequest("WIDGET", tok);
  if (!item) return *status = -1, nullptr;
  item->Columns = widgetColumns;
  // Only NEW skips the index; every other verb needs the index of a taken slot.
  if (item->Verb != PB_VERB_NEW &&
      (PBReqPutParser_ParseIndex(tok, item, nullptr) != 0 || slotStatus(widgets, item->Index) != 0))
    return item->ResultCode = PB_RESULT_INDEX, *status = -2, item;
  if (item->Verb != PB_VERB_DELETE && PBReqPutParser_ParseValues(tok, item) != 0)
    return item->ResultCode = PB_RESULT_VALUES, *status = -2, item;
  item->PutVerify = verify;
  item->PutNew = widgetNew;
  item->PutEdit = widgetEdit;
  item->PutCmd = widgetCmd;
  item->PutDelete = widgetDelete;
  *status = 0;
  // A DELETE returns a chain that puts one delete item per owned gadget ahead of the widget's own
  // item.
  if (item->Verb != PB_VERB_DELETE) return item;
  // The gadgets of a deleted widget go first.
  PutRequestItem* first = nullptr;
  PutRequestItem* last = nullptr;
  for (int g = 1; g <= cap; g++) {
    if (gadgetOwner[g] != item->Index) continue;
    // Gadget items reuse the widget columns and carry the gadget's slot as their index.
    PutRequestItem* d = PBReqPutParser_NewRequest(widgetColumns, g, PB_VERB_DELETE, PB_ALLOC_POOL);
    d->PutVerify = verify;
    d->PutDelete = gadgetDelete;
    (last ? last->Next : first) = d;
    last = d;
  }
  if (!first) return item;
  // Example: gadgets 2 and 5 owned by widget 3 give the chain gadget 2, gadget 5, widget 3.
  last->Next = item;
  return first;
}

int widgetIndexStatus(int index) { return slotStatus(widgets, index); }

class WriteRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i <= cap; i++) widgets[i] = false, gadgetOwner[i] = 0;
    done.clear();
    clock = &bank.Clock;
    verifyCost = executeCost = 0;
    // The own-handler type gets only the parser and the index status hook; the other entries stay
    // null.
    ParBank_RegisterResourceType(ResourceType_Own({nullptr, nullptr, nullptr, widgetParser, widgetIndexStatus, nullptr, nullptr, nullptr, nullptr}));
  }
  BankHarness bank;
};

TEST_F(WriteRequestTest, RequestsThatFailAsAWholeAnswerTheFixedErrorAndRunNothing) {
  widgets[1] = true;
  // An empty body, a body without outer braces, an unknown type, an unclosed body and a trailing
  // verb without a type each fail as a whole.
  for (const char* body : {"{}", "EDIT WIDGET(1){Level = 1;}", "{EDIT WIDGET(1){Level = 1;} NEW NOSUCH{a = 1;}}",
                           "{EDIT WIDGET(1){Level = 1;}", "{NEW WIDGET{Name = \"a\";} EDIT}"}) {
    SCOPED_TRACE(body);
    done.clear();
    bank.Write(body);
    ASSERT_EQ(bank.Replies.size(), 1u);
    EXPECT_EQ(bank.Last().Status, 400u);
    EXPECT_EQ(bank.Last().Length, 50u);
    EXPECT_EQ(bank.Last().Text(), "{\"ERRORMSG\" : \"Unknown put error!\"}");
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(ParBank_GetWriteState(), 0);
  }
}

TEST_F(WriteRequestTest, ResultListsEveryItemAndAFailingCommandIsNoExecError) {
  widgets[2] = true;
  bank.Write("{NEW WIDGET{Name = \"a\";} EDIT WIDGET(2){Level = -3;} CMD WIDGET(2){Level = 1;} DELETE WIDGET(2);}");
  EXPECT_EQ(bank.Last().Status, 200u);
  // Verification of all four items comes before any execution; NEW verifies with index 0 and
  // reports the slot it took, 1.
  std::string expected = WriteResult(0, 0, 0, CodeIndex(0, 1) + ",\n" + CodeOnly(0) + ",\n" + CodeOnly(10) + ",\n" +
                                                  CodeOnly(0));
  EXPECT_EQ(bank.Last().Text(), expected);
  // The reported length counts the terminating NUL as well.
  EXPECT_EQ(bank.Last().Length, expected.size() + 1);  // the NUL counts
  EXPECT_EQ(done, (std::vector<std::string>{"verify 0", "verify 2", "verify 2", "verify 2", "new 1", "edit 2",
                                            "cmd 2", "delete 2"}));
}

TEST_F(WriteRequestTest, ParseErrorsStopTheRequestBeforeAnythingRuns) {
  widgets[1] = true;
  // A bad index, values that do not parse, then a good item after each: recovery at the next verb.
  bank.Write("{EDIT WIDGET(5){Level = 1;} EDIT WIDGET(1){Level = x;} NEW WIDGET{Name = \"a\";}}");
  EXPECT_EQ(bank.Last().Text(), WriteResult(2, 0, 0, CodeOnly(5) + ",\n" + CodeOnly(2) + ",\n" + CodeIndex(0, 0)));
  EXPECT_TRUE(done.empty());
  EXPECT_FALSE(widgets[2]);
}

TEST_F(WriteRequestTest, VerifyErrorsAreListedAndNothingRuns) {
  widgets[1] = true;
  bank.BackupMode = 1;  // NEW and DELETE are refused while a backup runs; EDIT is not
  bank.Write("{EDIT WIDGET(1){Name = \"bad\";} EDIT WIDGET(1){Level = 2;} NEW WIDGET{Name = \"a\";}}");
  // Name "bad" fails with 9, the second EDIT passes, and the NEW is refused with 18 in backup
  // mode; two verify errors and no execution.
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 2, 0, CodeOnly(9) + ",\n" + CodeOnly(0) + ",\n" + CodeIndex(18, 0)));
  EXPECT_EQ(done, (std::vector<std::string>{"verify 1", "verify 1"}));
}

TEST_F(WriteRequestTest, TheMotorsBackupModeReachesTheVerifier) {
  widgets[1] = true;
  Appmotor_InstallHooks();  // the motor's backup flag in place of the harness's own
  Appmotor_SetBackupMode(0);
  bank.Write("{NEW WIDGET{Name = \"a\";} DELETE WIDGET(1);}");
  // With the motor's backup flag set, both NEW and DELETE are refused with 18.
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 2, 0, CodeIndex(18, 0) + ",\n" + CodeOnly(18)));
  Appmotor_ClearBackupMode(0);
  bank.Write("{NEW WIDGET{Name = \"a\";}}");
  // After the flag clears, the NEW runs and takes slot 2, since widget 1 still exists.
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 0, 0, CodeIndex(0, 2)));
}

TEST_F(WriteRequestTest, DeleteRunsTheDependentsFirstAndReportsThem) {
  widgets[3] = true;
  gadgetOwner[2] = gadgetOwner[5] = 3;
  bank.Write("{DELETE WIDGET(3);}");
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 0, 0, CodeOnly(0) + ",\n" + CodeOnly(0) + ",\n" + CodeOnly(0)));
  // The first three entries are the verifies of the three chained items; execution then deletes
  // gadget 2, gadget 5 and widget 3 in that order.
  EXPECT_EQ(std::vector<std::string>(done.begin() + 3, done.end()),
            (std::vector<std::string>{"delete gadget 2", "delete gadget 5", "delete 3"}));
}

TEST_F(WriteRequestTest, RefusedChangeEntryIsOnlyLoggedAndTheReplyEndsSystemMode) {
  widgets[1] = widgets[2] = true;
  LogCapture log;
  bank.RefuseChangeFor = 2;
  PBAccess_SetSystemMode();
  bank.Write("{EDIT WIDGET(1){Level = 1;} EDIT WIDGET(2){Level = 1;}}");
  // The refused change entry for widget 2 shows in the log as result error 3, while both items
  // still report 0.
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 0, 0, CodeOnly(0) + ",\n" + CodeOnly(0)));
  EXPECT_EQ(log.Count("Result error (3)"), 1);
  EXPECT_FALSE(PBAccess_IsSystemMode());
}

TEST_F(WriteRequestTest, StepsYieldAfterElevenMilliseconds) {
  for (int i = 1; i <= 6; i++) widgets[i] = true;
  std::string body = "{";
  for (int i = 1; i <= 6; i++) body += "EDIT WIDGET(" + std::to_string(i) + "){Level = 1;}";
  body += "}";
  struct Case {
    uint64_t verifyMs, executeMs;
    int steps;
  };
  // Steps: parse (1), verify slices, the passage into execute with its first slice, execute slices,
  // reply (1). A slice checks the time before each further item: 4 ms items go three to a slice,
  // 10 ms items two, 11 ms items one.
  for (Case c : {Case{0, 0, 4}, Case{4, 4, 6}, Case{10, 10, 8}, Case{11, 11, 14}}) {
    SCOPED_TRACE(c.verifyMs);
    verifyCost = c.verifyMs;
    executeCost = c.executeMs;
    done.clear();
    bank.Posts = 0;
    int steps = bank.Write(body);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(bank.Posts, c.steps);  // every step that does not answer posts the next
    EXPECT_EQ(bank.Last().Status, 200u);
    // Six verifies and six edits.
    EXPECT_EQ(done.size(), 12u);
  }
}

TEST_F(WriteRequestTest, CredentialsAndTheAccessLevelWord) {
  widgets[1] = true;
  bank.Refuse = true;
  bank.Write("{EDIT WIDGET(1){Level = 1;}}");
  EXPECT_EQ(bank.Last().Status, 400u);  // a refused session
  // With the harness refusing, both the session and the API-key form are turned down, with 400 and
  // 401.
  bank.Write("{EDIT WIDGET(1){Level = 1;}}", 19);
  EXPECT_EQ(bank.Last().Status, 401u);  // a refused API key
  bank.Refuse = false;
  bank.PeerUid = bank.PeerUid + 1;  // another user's process may not choose its access level
  bank.Write("{EDIT WIDGET(1){Level = 1;}}", 134);
  EXPECT_EQ(bank.Last().Status, 401u);
  EXPECT_TRUE(done.empty());
  // Back to this process's own user, the access-level form is accepted.
  bank.PeerUid = static_cast<uint32_t>(geteuid());
  bank.Write("{EDIT WIDGET(1){Level = 1;}}", 134);  // the body follows the 68-byte header
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 0, 0, CodeOnly(0)));
}

}  // namespace
