// The companion rows where a connection thread and the clock take part: the pairing window of a
// server row, the statuses that only a row's own connection thread writes, the id offered to a
// pairing unit, and the invitation deadline of COMPANION. The thread is this test's own thread,
// entered in the row as the link enters its connection record (its first word is the handle).
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "Companion.h"
#include "CompanionClient.h"
#include "CompanionRecords.h"
#include "CompanionServer.h"
#include "RequestHarness.h"
#include "ResourceType.h"
#include "WholeBank.h"

namespace {

int64_t companionRowsTestNow = 1000;
int64_t companionRowsTestClock() { return companionRowsTestNow; }

class CompanionRows : public WholeBankTest {
 protected:
  void SetUp() override {
    companionRowsTestNow = 1000;
    CompanionRecords_SetClock(companionRowsTestClock);
    ASSERT_NO_FATAL_FAILURE(WholeBankTest::SetUp());
    self = pthread_self();
  }
  void TearDown() override {
    for (int i = 1; i <= COMPANION_ROWS; i++) {
      if (CompanionServerRecord* r = CompanionServer_Get(i)) r->ConnectionThread = nullptr;
      if (CompanionClientRecord* r = CompanionClient_Get(i)) r->ConnectionThread = nullptr;
    }
    WholeBankTest::TearDown();
    CompanionRecords_SetClock(nullptr);
  }
  static std::string codes(const std::string& text) { return RequestHarness::Codes(RequestHarness::Write(text)); }
  // Row 'index' as a pairing connection leaves it: attached to this thread, Status 3, an offered
  // id and a window of 300 s from now.
  void pairing(int index, const char* offered) {
    CompanionServerRecord* r = CompanionServer_Get(index);
    ASSERT_NE(r, nullptr);
    r->ConnectionThread = &self;
    snprintf(r->PendingClientId, sizeof r->PendingClientId, "%s", offered);
    CompanionServer_SetStatus(index, 3);
    CompanionServer_SetPairingTimeout(index, 300);
  }
  pthread_t self{};
};

TEST_F(CompanionRows, PairingAnswersOnlyWithinTheWindow) {
  ASSERT_NO_FATAL_FAILURE(pairing(2, "$OFFERED"));
  companionRowsTestNow += 299;
  EXPECT_EQ(codes("{CMD COMPANIONSERVER(2){Cmd=\"PAIRING_REQUESTED\";}}"), "0");
  EXPECT_EQ(CompanionServer_GetStatus(2), 6);
  // Asked once: a second answer finds no waiting pairing.
  EXPECT_EQ(codes("{CMD COMPANIONSERVER(2){Cmd=\"PAIRING_DENIED\";}}"), "1");

  ASSERT_NO_FATAL_FAILURE(pairing(3, "$LATE"));
  companionRowsTestNow += 301;
  EXPECT_EQ(codes("{CMD COMPANIONSERVER(3){Cmd=\"PAIRING_REQUESTED\";}}"), "1");
  EXPECT_EQ(CompanionServer_GetStatus(3), 3);
  EXPECT_EQ(CompanionServer_IsPairingTimeout(3), 1);
  CompanionServer_SetPairingTimeout(3, 0);
  EXPECT_EQ(CompanionServer_IsPairingTimeout(3), 1);  // no window counts as passed
  CompanionServer_SetPairingTimeout(3, 10);
  EXPECT_EQ(codes("{CMD COMPANIONSERVER(3){Cmd=\"PAIRING_DENIED\";}}"), "0");
  EXPECT_EQ(CompanionServer_GetStatus(3), 5);
}

TEST_F(CompanionRows, AnOfferedIdIsShownAndTakenWhilePairing) {
  ASSERT_NO_FATAL_FAILURE(pairing(4, "$PENDING4"));
  EXPECT_NE(RequestHarness::Read("COMPANIONSERVER{i=4;ClientId;}").find("\"ClientId\" : \"$PENDING4\""),
            std::string::npos);
  EXPECT_EQ(CompanionServer_FindByClientId("$PENDING4"), 0);
  EXPECT_EQ(codes("{EDIT COMPANIONSERVER(5){ClientId=\"$PENDING4\";}}"), "2");
  // Leaving the pairing states empties the offered id; the stored one shows again.
  CompanionServer_SetStatus(4, 10);
  EXPECT_STREQ(CompanionServer_Get(4)->PendingClientId, "");
  EXPECT_EQ(codes("{EDIT COMPANIONSERVER(5){ClientId=\"$PENDING4\";}}"), "0");
  EXPECT_EQ(CompanionServer_FindByClientId("$PENDING4"), 5);
  EXPECT_EQ(CompanionServer_FindByClientId(""), -1);
}

// Status is the connection thread's: another thread reads 0 and writes nothing.
TEST_F(CompanionRows, OnlyTheRowsOwnThreadSeesAndSetsStatus) {
  ASSERT_NO_FATAL_FAILURE(pairing(6, "$X"));
  int seen = -1;
  std::thread other([&] {
    CompanionServer_SetStatus(6, 8);
    seen = CompanionServer_GetStatus(6);
  });
  other.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(CompanionServer_GetStatus(6), 3);
  // A row a connection thread holds is neither deleted nor written over by a restore.
  EXPECT_EQ(codes("{EDIT COMPANIONSERVER(6){Active=0;}}"), "0");
  EXPECT_EQ(codes("{DELETE COMPANIONSERVER(6);}"), "25");
  EXPECT_EQ(CompanionServer_Alloc(6), nullptr);
  EXPECT_EQ(CompanionServer_Get(6)->Status, 3);
}

TEST_F(CompanionRows, ClientPairingDecisions) {
  int row = RequestHarness::NewIndex(RequestHarness::Write("{NEW COMPANIONCLIENT{ServerUrl=\"hub\";}}"));
  ASSERT_GT(row, 0);
  CompanionClientRecord* r = CompanionClient_Get(row);
  r->ConnectionThread = &self;
  CompanionClient_SetStatus(row, 6);
  EXPECT_EQ(codes("{CMD COMPANIONCLIENT(" + std::to_string(row) + "){Cmd=\"PAIRING_ACCEPTED\";}}"), "0");
  EXPECT_EQ(CompanionClient_GetStatus(row), 7);
  EXPECT_EQ(codes("{CMD COMPANIONCLIENT(" + std::to_string(row) + "){Cmd=\"PAIRING_DENIED\";}}"), "1");
  EXPECT_EQ(codes("{DELETE COMPANIONCLIENT(" + std::to_string(row) + ");}"), "25");
  // Every applied value tells the connection to reconnect with the new settings.
  r->SettingsChanged = 0;
  EXPECT_EQ(codes("{EDIT COMPANIONCLIENT(" + std::to_string(row) + "){ServerPort=8443;}}"), "0");
  EXPECT_EQ(r->SettingsChanged, 1);
}

TEST_F(CompanionRows, NewClientIdsAreFreshAndWellFormed) {
  CompanionServer_SetUnitNumberSource([](int* out) {
    *out = 0xABCDEF;
    return 0;
  });
  char id[COMPANION_CLIENTID_SIZE];
  CompanionServer_NewClientId(id);
  EXPECT_TRUE(std::regex_match(id, std::regex("\\$[0-9A-F]{22}"))) << id;
  // The unit number's bytes stand at their places (u1 u0 at 13..16, u2 at 21..22).
  EXPECT_EQ(std::string(id).substr(13, 4), "CDEF");
  EXPECT_EQ(std::string(id).substr(21, 2), "AB");
  char again[COMPANION_CLIENTID_SIZE];
  CompanionServer_NewClientId(again);
  EXPECT_STRNE(id, again);
  CompanionServer_SetUnitNumberSource(nullptr);
}

// An invitation written lasts an hour from now; one loaded from the table has no deadline, so the
// first check closes it and an invitation never outlives a restart.
TEST_F(CompanionRows, InvitationDeadlines) {
  PutValue invite{};
  invite.ColumnId = COMPANION_ACTIVE;
  invite.Value.Int = 2;
  Companion_Type.Slots.Apply(1, &invite);
  EXPECT_EQ(Companion_GetRecord()->InviteDeadline, 1000 + 3600);
  Companion_Type.Slots.Load(1, &invite);
  EXPECT_EQ(Companion_GetRecord()->InviteDeadline, 0);
  invite.Value.Int = 1;
  Companion_Type.Slots.Apply(1, &invite);
  EXPECT_EQ(Companion_GetRecord()->InviteDeadline, 0);
  Companion_ResetRecord();
}

}  // namespace
