// Log views, their values and recipients through the request dispatcher, the timed write-back of
// the recipients' log times, and the per-second log-mail logic against a running data log (its
// queue drained by the test) with a stand-in for the mail module's log-mail lists.
#include "LogView.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "DBInterf.h"
#include "FakeClock.h"
#include "DLUpdateHandler.h"
#include "LogValue.h"
#include "Recipient.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "Resources.h"
#include "LangRes.h"
#include "ResourcesMail.h"
#include "TestDb.h"

extern const ResourceTypeDesc LogValue_Type;

// The stand-in log-mail lists: one item per list carrying every recipient, its status set by the
// test (1 queued until told otherwise).
namespace {
struct FakeItem {
  std::vector<int32_t> rcpts;
  int status = 1;
};
struct FakeList {
  std::vector<FakeItem*> items;
  size_t cursor = 0;
  std::string subject, body, csv;
  bool hasCsv = false;
  bool freed = false;
};

std::vector<FakeList*> made;

SmtpMailHost* fakeAccount(int i) {
  static char dummy;
  return i == 1 ? reinterpret_cast<SmtpMailHost*>(&dummy) : nullptr;
}

FakeList* L(LogMailList* l) { return reinterpret_cast<FakeList*>(l); }
FakeItem* I(LogMailItem* i) { return reinterpret_cast<FakeItem*>(i); }
const FakeItem* I(const LogMailItem* i) { return reinterpret_cast<const FakeItem*>(i); }
LogMailItem* O(FakeItem* i) { return reinterpret_cast<LogMailItem*>(i); }

const LogViewMailHooks fakeLists = {
    [](const int32_t* r, const char* subject, const char* body, const char* csv) {
      auto* l = new FakeList;
      auto* item = new FakeItem;
      for (; *r; r++) item->rcpts.push_back(*r);
      item->rcpts.push_back(0);
      l->items.push_back(item);
      l->subject = subject;
      l->body = body;
      l->hasCsv = csv != nullptr;
      l->csv = csv ? csv : "";
      made.push_back(l);
      return reinterpret_cast<LogMailList*>(l);
    },
    [](LogMailList* l) { return static_cast<int>(L(l)->items.size()); },
    [](LogMailList* l) { return L(l)->items.empty() ? nullptr : O(L(l)->items[L(l)->cursor]); },
    [](LogMailList* l) { L(l)->cursor = L(l)->items.empty() ? 0 : (L(l)->cursor + 1) % L(l)->items.size(); },
    [](LogMailList* list) {
      FakeList* l = L(list);
      FakeItem* item = l->items[l->cursor];
      l->items.erase(l->items.begin() + static_cast<long>(l->cursor));
      if (l->cursor >= l->items.size()) l->cursor = 0;
      return O(item);
    },
    [](LogMailItem* item) { return I(item)->status; },
    [](LogMailItem* item) { delete I(item); },
    [](LogMailList* l) { L(l)->freed = true; },
    [](const LogMailItem* item) { return static_cast<const int32_t*>(I(item)->rcpts.data()); },
    [](const LogMailItem*) { return static_cast<const char*>("a@example.net"); },
    [](const LogMailItem*) { return static_cast<const char*>("subject"); },
    nullptr,
    // As the queue thread does, a queued list's items get new recipient lists and the old ones
    // are freed: a view that read an item after the hand-over would read freed memory.
    [](LogMailList* l) {
      for (FakeItem* item : L(l)->items) item->rcpts = std::vector<int32_t>(item->rcpts);
      return 0;
    },
};

class LogViewTest : public ResFixture {
 protected:
  FakeClock clock;
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    ResFixture::SetUp();
    FakeClock::SetWall(1699999200 + 60);  // one minute past a full hour
    made.clear();
    Resources_MailHooks = {};
    Resources_MailHooks.GetSmtpMailHost = fakeAccount;
    Resources_MailHooks.MailHostIndexStatus = [](int i) { return i == 1 ? 0 : 1; };
    LogView_MailHooks = fakeLists;
    std::filesystem::create_directories(root.path("/usr/local/var"));
    ASSERT_EQ(DLUpdateHandler_Init(&busy), 0);
    ASSERT_GE(LogValue_Init(), 0);
    ASSERT_GE(Recipient_Init(), 0);
    ASSERT_GE(LogView_Init(), 0);
    ASSERT_GE(LogViewRes_Init(), 0);
    ASSERT_GE(LogViewRcpt_Init(), 0);
    for (const ResourceTypeDesc* d : {&LogValue_Type, &Recipient_Type, &LogView_Type, &LogViewRes_Type, &LogViewRcpt_Type}) {
      ASSERT_EQ(ResourceType_CheckTable(d), 0) << d->Keyword;
      ASSERT_GE(ResourceType_InitData(d), 0) << d->Keyword;
    }
  }
  void TearDown() override {
    Drain();
    DLUpdateHandler_FreeLogMailResult();
    EXPECT_EQ(DLUpdateHandler_Destroy(), 0);
    for (int i = 1; i <= LOGVIEWRCPT_MAX; i++) LogViewRcpt_Free(i);
    for (FakeList* l : made) {
      for (FakeItem* item : l->items) delete item;
      delete l;
    }
    made.clear();
    LogView_MailHooks = {};
    Resources_MailHooks = {};
    LogValue_Shutdown();
    LogViewRcpt_Shutdown();
    ResFixture::TearDown();
    unsetenv("TZ");
    tzset();
  }
  void Drain() {
    while (DLUpdateHandler_ProcessOne()) {
    }
  }
  int New(const std::string& item) {
    std::string reply = write("{NEW " + item + "}");
    EXPECT_EQ(codes(reply), "0") << item << " -> " << reply;
    size_t at = reply.find("\"i\" : ");
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 6);
  }
  // The item's code; a DELETE answers for its cascade too, and "0" means every item passed.
  std::string Code(const std::string& item) {
    std::string all = codes(write("{" + item + "}"));
    return all.find_first_not_of("0,") == std::string::npos ? "0" : all;
  }
  // A channel of application 3 with one logged value (every 60 s), shown by a mailing view
  // (CSV attachment) to recipient 1 on mail host 1.
  void MakeMailingView(int format = 1) {
    FakeClock::SetWall(H - 3000);  // the data log keeps a value's rows from its binding on
    channel = New("CHANNEL{AppIndex=3;Identifier=\"Temp\";Unit=\"degC\";}");
    value = New("LOGVALUE{ParentChn=" + std::to_string(channel) + ";Interval=60;Offset=0;}");
    view = New("LOGVIEW{AppIndex=3;Language=\"en\";Type=2;SendInterval=3600;SendOffset=0;SendFormat=" +
               std::to_string(format) + ";}");
    New("LOGVIEWRES{ParentIndex=" + std::to_string(view) + ";ResType=11;ResIndex=" + std::to_string(value) + ";}");
    rcpt = New("RECIPIENT{Address=\"a@example.net\";Active=1;MsgType=1;MailHost=1;}");
    row = New("LOGVIEWRCPT{ParentIndex=" + std::to_string(view) + ";ParentRcpt=" + std::to_string(rcpt) + ";}");
    Drain();
  }
  // A value logged at its own second, as the logged values hand them over.
  void Log(int64_t epoch, double v) {
    const time_t was = FakeClock::Wall();
    FakeClock::SetWall(epoch);
    DataLogValue one{static_cast<uint32_t>(value), v};
    ASSERT_EQ(DLUpdateHandler_AddValues(static_cast<int>(epoch), 1, &one, true), 1);
    Drain();
    FakeClock::SetWall(was);
  }
  void Second(int64_t t) {
    FakeClock::SetWall(t);
    LogView_Update();
    Drain();
  }
  const LogViewRcpt* Row() { return LogViewRcpt_GetTable()[row]; }
  static std::string Stamp(int64_t t) {
    char text[32];
    time_t tt = static_cast<time_t>(t);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", gmtime(&tt));
    return text;
  }

  char busy = 0;
  int channel = 0, value = 0, view = 0, rcpt = 0, row = 0;
  static constexpr int64_t H = 1699999200;  // a full hour (UTC)
};

TEST_F(LogViewTest, LogViewVerifyAndIntervalRules) {
  const std::string base = "NEW LOGVIEW{AppIndex=3;Language=\"en\";";
  struct Case {
    std::string item;
    const char* code;
  } const cases[] = {
      {base + "SendInterval=100000000;}", "0"},  // never due, but accepted
      {base + "SendInterval=90;}", "2"},
      {base + "SendInterval=3600;SendOffset=3600;}", "2"},
      {base + "SendInterval=100000001;SendOffset=50000000;}", "0"},
      {base + "SendInterval=100000001;SendOffset=49996400;}", "0"},
      {base + "SendInterval=100000001;SendOffset=50000060;}", "0"},
      {base + "SendInterval=100000001;SendOffset=50000030;}", "2"},
      {base + "SendOffset=1800;}", "2"},  // checked as if the interval were 60
      {"NEW LOGVIEW{AppIndex=3;}", "7"},
      {"NEW LOGVIEW{AppIndex=3;Language=\"eng\";}", "2"},
      {base + "Type=4;}", "2"},
      {base + "SendFormat=2;}", "2"},
      {base + "SendTestFrom=-1;}", "2"},
      {base + "Name=\"a\";NAME={\"en\"=\"b\";};}", "2"},
      {"EDIT LOGVIEW(1){AppIndex=4;}", "21"},
      {"EDIT LOGVIEW(1){SendLogFrom=5;}", "21"},
      {"EDIT LOGVIEW(1){SendTestActive=1;}", "21"},
      {"EDIT LOGVIEW(1){SendInterval=120;SendOffset=60;}", "0"},
      {"EDIT LOGVIEW(1){SendOffset=120;}", "2"},  // against the interval now stored
      {"CMD LOGVIEW(1){Type=1;}", "10"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(c.item), c.code) << c.item;
  EXPECT_EQ(LogView_Get(1)->SendInterval, 120);
  EXPECT_EQ(rows("SELECT Identifier, SendInterval, SendOffset, Type FROM LOGVIEW WHERE i = 1"), "LogView1|120|60|1;");
}

TEST_F(LogViewTest, LogViewIdentifiersTestRunsAndSendLogUntil) {
  int a = New("LOGVIEW{AppIndex=3;Language=\"en\";Identifier=\"LogView2\";}");
  EXPECT_EQ(a, 1);
  // Slot 2's default is taken by view 1 of the same application.
  int b = New("LOGVIEW{AppIndex=3;Language=\"en\";SendTestFrom=0;}");
  EXPECT_EQ(b, 2);
  EXPECT_STREQ(LogView_Get(b)->Identifier, "LogView2_0");
  EXPECT_NE(read("LOGVIEW{i=2;SendTestActive;}").find("\"SendTestActive\" : 1"), std::string::npos);
  EXPECT_EQ(Code("EDIT LOGVIEW(2){SendTestFrom=5;}"), "21");  // a run is going
  EXPECT_EQ(Code("EDIT LOGVIEW(1){SendLogUntil=" + std::to_string(FakeClock::Wall() + 500) + ";}"), "0");
  EXPECT_EQ(LogView_Get(1)->SendLogUntil, FakeClock::Wall());  // cut to the present
  // Memory-only columns do not survive a restart; stored ones do.
  LogView_Init();
  ResourceType_InitData(&LogView_Type);
  EXPECT_STREQ(LogView_Get(2)->Identifier, "LogView2_0");
  EXPECT_EQ(LogView_Get(2)->TestCounter, static_cast<uint32_t>(LOGVIEW_TEST_IDLE));
  EXPECT_EQ(LogView_Get(1)->SendLogUntil, 0);
}

TEST_F(LogViewTest, ValueRowsChecksTableNumbersAndCascades) {
  int ch3 = New("CHANNEL{AppIndex=3;Identifier=\"A\";}");
  int ch4 = New("CHANNEL{AppIndex=4;Identifier=\"B\";}");
  int fast = New("LOGVALUE{ParentChn=" + std::to_string(ch3) + ";Interval=60;Offset=0;}");
  int slow = New("LOGVALUE{ParentChn=" + std::to_string(ch3) + ";Interval=3600;Offset=0;}");
  int other = New("LOGVALUE{ParentChn=" + std::to_string(ch4) + ";Interval=60;Offset=0;}");
  int v = New("LOGVIEW{AppIndex=3;Language=\"en\";}");
  const std::string parent = "ParentIndex=" + std::to_string(v) + ";";
  struct Case {
    std::string item;
    const char* code;
  } const cases[] = {
      {"NEW LOGVIEWRES{" + parent + "ResIndex=" + std::to_string(fast) + ";}", "7"},
      {"NEW LOGVIEWRES{" + parent + "ResType=2;ResIndex=1;}", "2"},
      {"NEW LOGVIEWRES{" + parent + "ResType=20;ResIndex=1;}", "2"},
      {"NEW LOGVIEWRES{" + parent + "ResType=11;ResIndex=" + std::to_string(other) + ";}", "24"},
      {"NEW LOGVIEWRES{" + parent + "ResType=11;ResIndex=0;}", "0"},
      {"NEW LOGVIEWRES{" + parent + "ResType=11;ResIndex=" + std::to_string(fast) + ";}", "0"},
      {"EDIT LOGVIEWRES(2){AccessLevel=60;}", "0"},
      {"EDIT LOGVIEWRES(2){ResIndex=" + std::to_string(slow) + ";}", "21"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(c.item), c.code) << c.item;
  EXPECT_EQ(LogViewRes_GetDbNumberByLogViewIndex(v), 1);
  New("LOGVIEWRES{" + parent + "ResType=11;ResIndex=" + std::to_string(slow) + ";}");
  EXPECT_EQ(LogViewRes_GetDbNumberByLogViewIndex(v), 0);  // tables 1 and 2 mixed
  New("LOGVIEWRES{" + parent + "ResType=1;ResIndex=" + std::to_string(ch3) + ";}");
  // Deleting the logged value takes its row; deleting the channel its own row and the rest of
  // its values' rows; deleting the view all of its rows.
  EXPECT_EQ(Code("DELETE LOGVALUE(" + std::to_string(fast) + ");"), "0");
  EXPECT_EQ(rows("SELECT ResType, ResIndex FROM LOGVIEWRES ORDER BY i"),
            "11|0;11|" + std::to_string(slow) + ";1|" + std::to_string(ch3) + ";");
  EXPECT_EQ(Code("DELETE CHANNEL(" + std::to_string(ch3) + ");"), "0");
  EXPECT_EQ(rows("SELECT ResType, ResIndex FROM LOGVIEWRES ORDER BY i"), "11|0;");
  EXPECT_EQ(Code("DELETE LOGVIEW(" + std::to_string(v) + ");"), "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM LOGVIEWRES"), "0;");
}

TEST_F(LogViewTest, RecipientRowsVerifyAndCascades) {
  int v = New("LOGVIEW{AppIndex=3;Language=\"en\";}");
  int r = New("RECIPIENT{Address=\"a@example.net\";}");
  const std::string both = "ParentIndex=" + std::to_string(v) + ";ParentRcpt=" + std::to_string(r) + ";";
  struct Case {
    std::string item;
    const char* code;
  } const cases[] = {
      {"NEW LOGVIEWRCPT{ParentIndex=" + std::to_string(v) + ";}", "7"},
      {"NEW LOGVIEWRCPT{" + both + "LastSent=5;}", "21"},
      {"NEW LOGVIEWRCPT{" + both + "}", "0"},
      {"EDIT LOGVIEWRCPT(1){AccessLevel=60;}", "21"},
      {"EDIT LOGVIEWRCPT(1){ParentRcpt=2;}", "21"},
      {"NEW LOGVIEWRCPT{" + both + "}", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(c.item), c.code) << c.item;
  int v2 = New("LOGVIEW{AppIndex=3;Language=\"en\";}");
  New("LOGVIEWRCPT{ParentIndex=" + std::to_string(v2) + ";ParentRcpt=" + std::to_string(r) + ";}");
  EXPECT_EQ(Code("DELETE LOGVIEW(" + std::to_string(v) + ");"), "0");
  EXPECT_EQ(rows("SELECT i FROM LOGVIEWRCPT"), "3;");
  EXPECT_EQ(Code("DELETE RECIPIENT(" + std::to_string(r) + ");"), "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM LOGVIEWRCPT"), "0;");
}

// More changed rows than one budget allows: the next pass goes on where the last one stopped,
// and no row is forgotten however the passes break.
TEST_F(LogViewTest, WriteBackResumesWhereTheBudgetRanOut) {
  int v = New("LOGVIEW{AppIndex=3;Language=\"en\";}");
  std::vector<int32_t> rcpts;
  for (int k = 0; k < 3; k++) {
    int r = New("RECIPIENT{Address=\"r" + std::to_string(k) + "@example.net\";}");
    New("LOGVIEWRCPT{ParentIndex=" + std::to_string(v) + ";ParentRcpt=" + std::to_string(r) + ";}");
    rcpts.push_back(r);
  }
  rcpts.push_back(0);
  LogViewRcpt_UpdateMailState(1, v, 0, rcpts.data(), nullptr, nullptr, 111, 222, 0);
  EXPECT_EQ(LogViewRcpt_ChangedCount(), 3);
  EXPECT_EQ(LogViewRcpt_UpdateValuesToDb(-5), 0);  // too small: nothing written
  // Each row written costs the budget of one millisecond.
  FakeClock::SetMonoStepNs(1000000);
  EXPECT_EQ(LogViewRcpt_UpdateValuesToDb(1), 1);
  EXPECT_EQ(rows("SELECT i, LastSent, LogUntil FROM LOGVIEWRCPT ORDER BY i"), "1|111|222;2|0|0;3|0|0;");
  EXPECT_EQ(LogViewRcpt_UpdateValuesToDb(1), 1);
  FakeClock::SetMonoStepNs(0);
  EXPECT_EQ(LogViewRcpt_UpdateValuesToDb(100), 1);
  EXPECT_EQ(rows("SELECT i, LastSent, LogUntil FROM LOGVIEWRCPT ORDER BY i"), "1|111|222;2|111|222;3|111|222;");
  EXPECT_EQ(LogViewRcpt_ChangedCount(), 0);
  // A row whose write fails twice is given up until it changes again.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON LOGVIEWRCPT WHEN NEW.i = 2 BEGIN SELECT RAISE(ABORT, 'no'); END;");
  LogViewRcpt_UpdateMailState(1, v, 0, rcpts.data(), nullptr, nullptr, 333, 0, 0);
  LogViewRcpt_UpdateValuesToDb(100);
  EXPECT_EQ(LogViewRcpt_ChangedCount(), 1);
  LogViewRcpt_UpdateValuesToDb(100);
  EXPECT_EQ(LogViewRcpt_ChangedCount(), 0);
  EXPECT_EQ(rows("SELECT LastSent FROM LOGVIEWRCPT ORDER BY i"), "333;111;333;");
}

// A view due at a full hour is mailed at the next minute with the period up to that hour; the
// mail's CSV holds the header and the rows of the period, and its outcome moves the recipient's
// log-until time only when it was sent.
TEST_F(LogViewTest, DueViewIsMailedAsCsvAndItsOutcomeBooked) {
  MakeMailingView();
  Log(H - 120, 21.5);
  Log(H - 60, 20.0);
  Log(H, 0.0);
  Log(H + 60, 7.0);  // after the period
  Second(H + 60);     // second 0: due for R = H, extract requested
  ASSERT_TRUE(made.empty());
  Second(H + 61);  // hand-over
  ASSERT_EQ(made.size(), 1u);
  const FakeList* list = made[0];
  ASSERT_TRUE(list->hasCsv);
  std::string header = list->csv.substr(0, list->csv.find('\n'));
  EXPECT_EQ(header.rfind("LOG_EMAIL_CSV_TIMESTAMP;", 0), 0u) << header;
  EXPECT_NE(header.find("Temp"), std::string::npos) << header;
  EXPECT_EQ(list->csv.substr(header.size() + 1),
            Stamp(H - 120) + ";21.5\n" + Stamp(H - 60) + ";20\n" + Stamp(H) + ";0\n");
  // Body: head and the four rows, the last tab of each row a line feed; no data rows (CSV).
  EXPECT_NE(list->body.find("LOG_EMAIL_BODY_INDEX\t1\n"), std::string::npos) << list->body;
  EXPECT_NE(list->body.find("LOG_EMAIL_BODY_CHANNEL_NUMBER\t" + std::to_string(value) + "\n"), std::string::npos);
  EXPECT_NE(list->body.find("LOG_EMAIL_BODY_CHANNEL_UNIT\tdegC\n"), std::string::npos);
  EXPECT_EQ(list->body.find(";21.5"), std::string::npos);
  EXPECT_EQ(reinterpret_cast<const FakeList*>(Row()->Mail[0].Pending), list);
  EXPECT_EQ(Row()->Mail[0].PendingUntil, H);

  Second(H + 120);  // still queued: nothing booked
  EXPECT_EQ(reinterpret_cast<const FakeList*>(Row()->Mail[0].Pending), list);
  made[0]->items[0]->status = 3;  // given up
  Second(H + 180);
  EXPECT_EQ(Row()->Mail[0].Pending, nullptr);
  EXPECT_EQ(Row()->Mail[0].LogUntil, 0);
  EXPECT_TRUE(list->freed);

  // The next due hour carries the whole log again, now sent.
  Second(H + 3600 + 60);
  Second(H + 3600 + 61);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]->csv.substr(made[1]->csv.find('\n') + 1),
            Stamp(H - 120) + ";21.5\n" + Stamp(H - 60) + ";20\n" + Stamp(H) + ";0\n" + Stamp(H + 60) + ";7\n");
  // Sent: booked in the next second, not at the next second 0, and in the database already (a
  // restart must not find the period unbooked).
  made[1]->items[0]->status = 2;
  Second(H + 3600 + 65);
  EXPECT_EQ(Row()->Mail[0].LogUntil, H + 3600);
  EXPECT_EQ(Row()->Mail[0].LastSent, H + 3600 + 65);
  EXPECT_EQ(rows("SELECT LastSent, LogUntil FROM LOGVIEWRCPT"),
            std::to_string(H + 3600 + 65) + "|" + std::to_string(H + 3600) + ";");
}

// A view's name as long as a language text may be goes into the mail's head cut to the room the
// head gives it, never past it.
TEST_F(LogViewTest, ALongViewNameIsCutInTheMailHead) {
  MakeMailingView();
  ASSERT_EQ(Code("EDIT LOGVIEW(" + std::to_string(view) + "){Name=\"" + std::string(LANGRES_TEXT_SIZE - 1, 'n') + "\";}"),
            "0");
  Log(H, 1.0);
  Second(H + 60);
  Second(H + 61);
  ASSERT_EQ(made.size(), 1u);
  const std::string& body = made[0]->body;
  EXPECT_NE(body.find(", " + std::string(1023, 'n') + "\n"), std::string::npos) << body.substr(0, 200);
}

TEST_F(LogViewTest, BodyFormatEmptyExtractsAndViewsThatDoNotMail) {
  MakeMailingView(0);
  Log(H - 60, 21.25);
  Second(H + 60);
  Second(H + 61);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(made[0]->hasCsv);
  EXPECT_NE(made[0]->body.find("LOG_EMAIL_BODY_CHANNEL_UNIT\tdegC\n" + Stamp(H - 60) + "\t21.25\n"), std::string::npos)
      << made[0]->body;
  // The log ends before the period does: the subject still names the end of the period.
  const std::string& subject = made[0]->subject;
  EXPECT_EQ(subject.substr(subject.size() - Stamp(H).size() - 1), Stamp(H) + ")") << subject;
  made[0]->items[0]->status = 2;
  // Nothing new in the next hour and SendEmptyLogs 0: no mail, the period stays open.
  Second(H + 3600 + 60);
  Second(H + 3600 + 61);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(Row()->Mail[0].LogUntil, H);
  // Type 1 never mails.
  EXPECT_EQ(Code("EDIT LOGVIEW(" + std::to_string(view) + "){Type=1;}"), "0");
  Log(H + 3600, 1.0);
  Second(H + 7200 + 60);
  Second(H + 7200 + 61);
  EXPECT_EQ(made.size(), 1u);
}

// A test run whose mails never go ends at the fifth refresh of the test mails after its start.
TEST_F(LogViewTest, TestRunWithoutMailsEndsAfterFiveRefreshes) {
  MakeMailingView();
  EXPECT_EQ(Code("EDIT RECIPIENT(" + std::to_string(rcpt) + "){Active=0;}"), "0");
  EXPECT_EQ(Code("EDIT LOGVIEW(" + std::to_string(view) + "){SendTestFrom=0;}"), "0");
  for (int k = 0; k < 4; k++) {
    Second(H + 90 + 60 * k);
    EXPECT_EQ(LogView_Get(view)->TestCounter, static_cast<uint32_t>(k + 1));
  }
  Second(H + 90 + 240);
  EXPECT_GE(LogView_Get(view)->TestCounter, static_cast<uint32_t>(LOGVIEW_TEST_IDLE));
  EXPECT_NE(read("LOGVIEW{i=" + std::to_string(view) + ";SendTestActive;}").find("\"SendTestActive\" : 0"),
            std::string::npos);
  EXPECT_TRUE(made.empty());
}

}  // namespace
