// The PORTAL rows through the request dispatcher, and the update thread's passes over its slots
// with the clock and the requests given by the test: what is asked of which server when, and what
// the rows show afterwards.
#include "Portal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PortalUpdate.h"
#include "WholeBank.h"

namespace {

using RequestHarness::Codes;
using RequestHarness::NewIndex;
using RequestHarness::Write;

struct FakeWeb {
  static inline time_t now = 1700000000;
  static inline long status = 200;
  static inline long long length = 0;
  static inline int transfer = 0;  // what the fetch returns
  static inline std::vector<std::string> urls;
  static time_t Now() { return now; }
  static int Fetch(const char* url, long* httpStatus, long long* contentLength) {
    urls.push_back(url);
    *httpStatus = status;
    *contentLength = length;
    return transfer;
  }
};

class PortalTest : public WholeBankTest {
 protected:
  void SetUp() override {
    // The unit number comes from eth0's address: 0x0a0b0c = 658188.
    root.write("/sys/class/net/eth0/address", "00:11:22:0a:0b:0c\n");
    WholeBankTest::SetUp();
    FakeWeb::now = 1700000000;
    FakeWeb::status = 200;
    FakeWeb::length = 0;
    FakeWeb::transfer = 0;
    FakeWeb::urls.clear();
    const PortalUpdateDeps deps{.now = FakeWeb::Now, .fetch = FakeWeb::Fetch};
    PortalUpdateThread_SetDeps(&deps);
    ASSERT_EQ(PortalUpdateThread_Init(-1), 0);
  }
  void TearDown() override {
    // Leaves the slots empty for the next test.
    WholeBankTest::TearDown();
    PortaUpdateThread_SyncRegs();
    PortalUpdateThread_SetDeps(nullptr);
  }
  int NewPortal(const std::string& server, int interval, int port = 80) {
    return NewIndex(Write("{NEW PORTAL{Name=\"P\";Server=\"" + server + "\";Port=" + std::to_string(port) +
                          ";Type=0;Interval=" + std::to_string(interval) + ";}}"));
  }
  // One pass of the thread between two synchronisations of the application motor.
  void Pass() {
    PortaUpdateThread_SyncRegs();
    PortalUpdateThread_Pass(nullptr);
    PortaUpdateThread_SyncRegs();
  }
  const PortalRecord* Row(int i) { return Portal_GetTable()[i]; }
};

TEST_F(PortalTest, WritesAreCheckedValueByValue) {
  const int p = NewPortal("portal.example", 60);
  ASSERT_GT(p, 0);
  const std::string edit = "{EDIT PORTAL(" + std::to_string(p) + "){";
  struct Case {
    std::string values;
    const char* code;
  } cases[] = {
      {"Port=0;", "2"},          {"Port=65535;", "0"},      {"Port=65536;", "2"},
      {"Type=1;", "2"},          {"Interval=-5;", "2"},     {"Interval=0;", "0"},
      {"i=3;", "1"},             {"Server=\"a/b\";", "2"},  {"Server=\"u@host\";", "2"},
      {"Server=\"10.1.2.3\";", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Codes(Write(edit + c.values + "}}")), c.code) << c.values;
  EXPECT_EQ(Codes(Write("{NEW PORTAL{Name=\"P\";Server=\"x\";Port=80;Type=0;}}")), "7");
  EXPECT_EQ(Row(p)->Port, 65535);
  EXPECT_STREQ(Row(p)->Server, "10.1.2.3");

  // A row asks for its own level to change it; creating and deleting ask for the system level.
  EXPECT_EQ(Codes(Write(edit + "AccessLevel=100;}}")), "0");
  PBAccess_SetContext(PB_ACCESS_OPERATOR, 0, "en", "operator");
  EXPECT_EQ(Codes(Write(edit + "Interval=5;}}")), "1");
  EXPECT_EQ(Codes(Write("{NEW PORTAL{Name=\"P\";Server=\"x\";Port=80;Type=0;Interval=1;}}")), "1");
  EXPECT_EQ(Codes(Write("{DELETE PORTAL(" + std::to_string(p) + ");}")), "1");
  PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "en", "tester");
  EXPECT_EQ(Codes(Write("{DELETE PORTAL(" + std::to_string(p) + ");}")), "0");
  EXPECT_EQ(Portal_IndexStatus(p), 1);
}

TEST_F(PortalTest, AnswersDecideTheStatusAndTheCounter) {
  const int ok = NewPortal("ok.example", 3600, 8080);
  const int off = NewPortal("off.example", 0);
  Pass();
  ASSERT_EQ(FakeWeb::urls.size(), 1u);
  EXPECT_EQ(FakeWeb::urls[0], "http://ok.example:8080/update_ip.php?id=658188");
  EXPECT_EQ(Row(ok)->Status, PORTAL_STATUS_UPDATED);
  EXPECT_EQ(Row(ok)->LastUpdateEpoch, FakeWeb::now);
  EXPECT_EQ(Row(ok)->LastTryEpoch, FakeWeb::now);
  EXPECT_EQ(Row(off)->Status, PORTAL_STATUS_OFF);
  EXPECT_EQ(Portal_GetStatus(ok), 2);

  // Not again before the interval has passed, then once it has.
  FakeWeb::now += 3600;
  Pass();
  EXPECT_EQ(FakeWeb::urls.size(), 1u);
  FakeWeb::now += 1;
  Pass();
  EXPECT_EQ(FakeWeb::urls.size(), 2u);

  // Failures count up and are tried again at every pass; a success clears the counter.
  struct Answer {
    long status;
    long long length;
    int transfer;
    int32_t outcome;
    int32_t counter;
  } answers[] = {
      {200, 5, 0, PORTAL_STATUS_FAILED, 1},   // a body
      {200, -1, 0, PORTAL_STATUS_FAILED, 2},  // a body of unknown length
      {403, 0, 0, PORTAL_STATUS_REFUSED, 3},  {404, 0, 0, PORTAL_STATUS_FAILED, 4},
      {0, 0, 1, PORTAL_STATUS_FAILED, 5},     // no connection
      {0, 0, 2, PORTAL_STATUS_NO_HANDLE, 5},  // no handle: not counted
      {200, 0, 0, PORTAL_STATUS_UPDATED, 0},
  };
  FakeWeb::now += 4000;
  const int32_t lastUpdate = Row(ok)->LastUpdateEpoch;
  for (const Answer& a : answers) {
    FakeWeb::status = a.status;
    FakeWeb::length = a.length;
    FakeWeb::transfer = a.transfer;
    FakeWeb::now += 30;
    Pass();
    EXPECT_EQ(Row(ok)->Status, a.outcome) << a.status << " " << a.length;
    EXPECT_EQ(Row(ok)->ErrorCounter, a.counter) << a.status << " " << a.length;
    EXPECT_EQ(Row(ok)->LastTryEpoch, FakeWeb::now);
    EXPECT_EQ(Row(ok)->LastUpdateEpoch, a.outcome == PORTAL_STATUS_UPDATED ? FakeWeb::now : lastUpdate);
  }
}

TEST_F(PortalTest, ADeletedRowIsNoLongerAsked) {
  const int p = NewPortal("gone.example", 1);
  FakeWeb::status = 500;
  Pass();
  EXPECT_EQ(FakeWeb::urls.size(), 1u);
  ASSERT_EQ(Codes(Write("{DELETE PORTAL(" + std::to_string(p) + ");}")), "0");
  PortaUpdateThread_SyncRegs();
  PortalSlot slot{};
  ASSERT_EQ(PortalUpdateThread_GetSlot(p, &slot), 0);
  EXPECT_EQ(slot.InUse, 0);
  EXPECT_EQ(slot.ErrorCounter, 0);
  FakeWeb::now += 60;
  Pass();
  EXPECT_EQ(FakeWeb::urls.size(), 1u);
  // A new row in the same slot starts from nothing.
  ASSERT_EQ(NewPortal("new.example", 0), p);
  Pass();
  EXPECT_EQ(Row(p)->Status, PORTAL_STATUS_OFF);
  EXPECT_EQ(Row(p)->ErrorCounter, 0);
}

// A row deleted and made again in the same slot between two synchronisations inherits nothing of
// the old row: it is asked at once, though the old one was updated a moment ago.
TEST_F(PortalTest, ARowMadeInTheSlotOfADeletedOneStartsAfresh) {
  const int p = NewPortal("old.example", 3600);
  Pass();
  ASSERT_EQ(Row(p)->Status, PORTAL_STATUS_UPDATED);
  ASSERT_EQ(Codes(Write("{DELETE PORTAL(" + std::to_string(p) + ");}")), "0");
  ASSERT_EQ(NewPortal("new.example", 3600), p);
  FakeWeb::status = 403;
  Pass();
  ASSERT_EQ(FakeWeb::urls.size(), 2u);
  EXPECT_EQ(FakeWeb::urls[1], "http://new.example:80/update_ip.php?id=658188");
  EXPECT_EQ(Row(p)->Status, PORTAL_STATUS_REFUSED);
  EXPECT_EQ(Row(p)->LastUpdateEpoch, 0);
  EXPECT_EQ(Row(p)->ErrorCounter, 1);
}

}  // namespace
