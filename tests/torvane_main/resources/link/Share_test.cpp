// The share types in a whole bank: the import's bookkeeping on the share unit (counters, alarm
// status, invalid channels), hand-over tokens, the write rules of the types and what goes along
// when a share or a referenced resource is deleted.
#include "Share.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ShareCom.h"
#include "ShareFormat.h"
#include "ShareRequests.h"
#include "WholeBank.h"

namespace {

using RequestHarness::Codes;
using RequestHarness::NewIndex;
using RequestHarness::Write;

// Whole-bank fixture for the share types; the index fields and the cache pointer are filled only
// by MakeImport, so tests that skip it keep indices of 0 and a null cache.
class ShareBank : public WholeBankTest {
 protected:
  void TearDown() override {
    // The share caches are freed before the bank goes down; DeletingAShareTakesItsRowsAlong frees
    // them mid-test too, so this second call runs with no caches left.
    ShareCom_TestFreeCaches();
    WholeBankTest::TearDown();
  }

  // Wraps the item in braces and returns the new row's index; a refused create is recorded as a
  // non-fatal failure and its index is still returned, so the test runs on.
  int New(const std::string& item) {
    int i = NewIndex(Write("{" + item + "}"));
    EXPECT_GT(i, 0) << item;
    return i;
  }

  // An import share with a share unit and two imported IO channels, "A" and "B", and a channel "C".
  void MakeImport() {
    // Direction=1 makes this an import share; its index goes into the unit's DefIndex, which is
    // what ties the IO unit to the share, and A and B sit on that unit at ConnectionIO 1 and 2.
    share = New("NEW SHARE{Direction=1;Path=\"http://127.0.0.1:1/x\";UpdateInterval=10;Active=1;}");
    unit = New("NEW IOUNIT{Identifier=\"Peer\";Type=7;DefIndex=" + std::to_string(share) + ";}");
    ioA = New("NEW IOCHANNEL{Identifier=\"a\";ParentIOUnit=" + std::to_string(unit) + ";ConnectionIO=1;Direction=1;}");
    ioB = New("NEW IOCHANNEL{Identifier=\"b\";ParentIOUnit=" + std::to_string(unit) + ";ConnectionIO=2;Direction=1;}");
    chn = New("NEW CHANNEL{AppIndex=1;Identifier=\"c\";Value=0;}");
    // The SHAREREF names are the keys of the imported document: Type 7 refers to an IO channel and
    // Type 1 to a plain channel, so "A", "B" and "C" land on ioA, ioB and chn.
    for (auto [name, type, ref] : {std::tuple{"A", 7, ioA}, {"B", 7, ioB}, {"C", 1, chn}})
      New("NEW SHAREREF{ShareIndex=" + std::to_string(share) + ";Type=" + std::to_string(type) +
          ";RefId=" + std::to_string(ref) + ";Name=\"" + name + "\";}");
    // The cache is looked up only after the refs exist; callers wrap MakeImport in
    // ASSERT_NO_FATAL_FAILURE, so a missing cache stops the test rather than just this helper.
    cache = ShareCom_TestShareCache(share);
    ASSERT_NE(cache, nullptr);
  }

  // One hand-over as the exchange thread makes it: the fetched text (or a transfer error).
  int Import(const std::string& text, int error = 0) {
    // Text longer than SHARE_BUFFER_SIZE is cut by snprintf. The token must come from
    // BeginHandover before the import and EndHandover must follow it:
    // OnlyTheTokenOfTheWaitingHandOverReachesTheCache shows that a token used after EndHandover
    // gets 94.
    snprintf(cache->Receive, SHARE_BUFFER_SIZE, "%s", text.c_str());
    cache->Error = error;
    uint32_t token = ShareCom_BeginHandover(cache);
    int code = ShareRequests_Import(token);
    ShareCom_EndHandover(cache);
    return code;
  }

  // Looked up on every call, so it yields null once the unit has been deleted.
  IOUnitRecord* Unit() { return IOUnit_Get(unit); }
  // The unit's status channel, as the import finds it.
  double StatusRaw() {
    // Returns the raw value of the unit's channel at IOUNIT_STATUS_CONNECTION, or -1 if the unit
    // has none; the tests find the unit's AlarmStatus mirrored there.
    for (int i = 1; i <= IOChannel_GetMaxIndex(); i++)
      if (const IOChannelRecord* c = IOChannel_Get(i); c && c->ParentIOUnit == unit && c->ConnectionIO == IOUNIT_STATUS_CONNECTION)
        return c->RawValue;
    return -1;
  }

  int share = 0, unit = 0, ioA = 0, ioB = 0, chn = 0;
  ShareCache* cache = nullptr;
};

// CRLF-separated key=value lines closed by EOF; SERIALNR and EXTLINK come before the ref names,
// and a document without EXTLINK is refused whole with 95.
const std::string kBoth = "SERIALNR=5\r\nEXTLINK=\r\nA=1.5\r\nB=2.5\r\nC=7\r\nEOF\r\n";

TEST_F(ShareBank, ImportSetsValuesAndCountsTheTenthFailureApart) {
  ASSERT_NO_FATAL_FAILURE(MakeImport());
  ASSERT_EQ(Import(kBoth), 0);
  EXPECT_EQ(IOChannel_Get(ioA)->RawValue, 1.5);
  EXPECT_EQ(IOChannel_Get(ioB)->State, 1);
  EXPECT_EQ(Channel_GetValue(chn), 7.0);
  EXPECT_EQ(Unit()->ReceiveOk, 1);
  EXPECT_EQ(Unit()->AlarmStatus, 0);

  // Transfer error 28 on nine passes in a row: AlarmStatus rises to 1 and Timeout counts 9, but
  // the channels keep State 1.
  for (int k = 1; k <= 9; k++) ASSERT_EQ(Import("", 28), 28);
  EXPECT_EQ(Unit()->AlarmStatus, 1);
  EXPECT_EQ(IOChannel_Get(ioA)->State, 1);  // nine failures keep the last values valid
  EXPECT_EQ(Unit()->Timeout, 9);
  // The tenth failure moves AlarmStatus to 2, writes 2 into the status channel and invalidates
  // both imported channels; Transmitted is 11 (one success plus ten failures) and NotReceived is
  // 10.
  ASSERT_EQ(Import("", 28), 28);
  EXPECT_EQ(Unit()->AlarmStatus, 2);
  EXPECT_EQ(StatusRaw(), 2.0);
  EXPECT_EQ(IOChannel_Get(ioA)->State, 0);
  EXPECT_EQ(IOChannel_Get(ioB)->State, 0);
  EXPECT_EQ(Unit()->Transmitted, 11);
  EXPECT_EQ(Unit()->NotReceived, 10);

  // A single good document is enough to bring AlarmStatus and the status channel back to 0.
  ASSERT_EQ(Import(kBoth), 0);
  EXPECT_EQ(Unit()->AlarmStatus, 0);
  EXPECT_EQ(StatusRaw(), 0.0);
}

TEST_F(ShareBank, ImportOutcomesByDocument) {
  ASSERT_NO_FATAL_FAILURE(MakeImport());
  struct Case {
    const char* doc;
    int error;
    int code;
    int alarmStatus;
  } cases[] = {
      // One key missing: the others are set, a bad format is counted, and with an IO channel set the
      // unit counts as working.
      {"SERIALNR=5\r\nEXTLINK=\r\nA=1\r\nC=2\r\nEOF\r\n", 0, 96, 0},
      {"SERIALNR=5\r\nEXTLINK=\r\nEOF\r\n", 0, 96, 1},       // nothing set: a failure
      {"SERIALNR=5\r\nA=1\r\nEOF\r\n", 0, 95, 1},            // no EXTLINK: the whole document
      {"", 22, 22, 1},                                       // HTTP status not 2xx
  };
  for (const Case& c : cases) {
    // Read before each case so that the BadFormat delta covers a single import; only the codes 95
    // and 96 add one.
    int before = Unit()->BadFormat;
    EXPECT_EQ(Import(c.doc, c.error), c.code) << c.doc;
    EXPECT_EQ(Unit()->AlarmStatus, c.alarmStatus) << c.doc;
    EXPECT_EQ(Unit()->BadFormat - before, c.code == 95 || c.code == 96 ? 1 : 0) << c.doc;
  }
  // No document in the table names B, so its State ends at 0.
  EXPECT_EQ(IOChannel_Get(ioB)->State, 0);  // missing in the documents above
}

TEST_F(ShareBank, DeactivatedShareZeroesTheCountersOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeImport());
  ASSERT_EQ(Import(kBoth), 0);
  // With both flags set, even an empty hand-over returns 0; it gives AlarmStatus 3, zeroes the
  // counters, and clears Inactive, so the zeroing is not repeated.
  cache->Inactive = cache->Reset = true;
  EXPECT_EQ(Import(""), 0);
  EXPECT_EQ(Unit()->AlarmStatus, 3);
  EXPECT_EQ(StatusRaw(), 3.0);
  EXPECT_EQ(Unit()->Received, 0);
  EXPECT_EQ(Unit()->ReceiveOk, 0);
  EXPECT_EQ(IOChannel_Get(ioA)->State, 0);
  EXPECT_FALSE(cache->Inactive);
}

TEST_F(ShareBank, OnlyTheTokenOfTheWaitingHandOverReachesTheCache) {
  ASSERT_NO_FATAL_FAILURE(MakeImport());
  snprintf(cache->Receive, SHARE_BUFFER_SIZE, "%s", kBoth.c_str());
  uint32_t token = ShareCom_BeginHandover(cache);
  // Ending the hand-over before the import runs makes its token stale: the import answers 94 and
  // counts nothing (Transmitted stays 0).
  ShareCom_EndHandover(cache);  // the thread gave up waiting
  EXPECT_EQ(ShareRequests_Import(token), 94);
  EXPECT_EQ(Unit()->Transmitted, 0);
  EXPECT_EQ(ShareRequests_Import(0), 94);
  // A zero token and a token with one bit flipped are refused in the same way; only the token of a
  // fresh BeginHandover, which differs from the last one, is accepted.
  EXPECT_EQ(ShareRequests_Import(token ^ 0x100), 94);
  uint32_t next = ShareCom_BeginHandover(cache);
  EXPECT_NE(next, token);
  EXPECT_EQ(ShareRequests_Import(next), 0);
  ShareCom_EndHandover(cache);
}

TEST_F(ShareBank, ImportWritesOnlyTheShareUnitsOwnChannels) {
  ASSERT_NO_FATAL_FAILURE(MakeImport());
  // A row naming an IO channel of another unit is refused, also after the unit is known.
  int other = New("NEW IOUNIT{Identifier=\"Other\";Type=7;DefIndex=99;}");
  int foreign = New("NEW IOCHANNEL{Identifier=\"f\";ParentIOUnit=" + std::to_string(other) + ";ConnectionIO=1;Direction=1;}");
  New("NEW SHAREREF{ShareIndex=" + std::to_string(share) + ";Type=7;RefId=" + std::to_string(foreign) + ";Name=\"F\";}");
  // The ref to another unit's channel makes the import answer 94, yet the share's own channels are
  // still written (B gets 2.0) and the foreign one is not.
  EXPECT_EQ(Import("SERIALNR=5\r\nEXTLINK=\r\nA=1\r\nB=2\r\nC=3\r\nF=4\r\nEOF\r\n"), 94);
  EXPECT_NE(IOChannel_Get(foreign)->RawValue, 4.0);
  EXPECT_EQ(IOChannel_Get(ioB)->RawValue, 2.0);
}

// The cases run in order and build on each other: the second default-path share fails because the
// first took "/share.txt", and turning exp into an import frees "/First" for a new export.
TEST_F(ShareBank, WriteRules) {
  int exp = New("NEW SHARE{Path=\"/First\";Active=1;}");
  int sub = New("NEW SUBSCRIPTION{ShareIndex=1;MaxWait=5;Name=\"s\";UserID=1;}");
  struct Case {
    std::string item;
    std::string codes;
  } cases[] = {
      {"NEW SHARE{Path=\"/FIRST\";}", "2"},                              // export paths ignore case
      {"NEW SHARE{Active=1;}", "0"},                                       // the default "/share.txt" is free
      {"NEW SHARE{Active=1;}", "2"},                                       // ...and then taken
      {"NEW SHARE{Path=\"/first\";Direction=1;}", "0"},                  // an import may reuse a path
      {"EDIT SHARE(" + std::to_string(exp) + "){Direction=1;}", "0"},
      {"NEW SHARE{Path=\"/First\";}", "0"},                              // no export holds it any more
      {"NEW SHARE{UpdateInterval=-1;Path=\"/u\";}", "2"},
      {"NEW SHARE{AppIndex=2;Path=\"/u\";}", "2"},
      {"EDIT SHARE(" + std::to_string(exp) + "){i=3;}", "1"},
      {"NEW SHAREREF{ShareIndex=1;Type=4;}", "2"},
      {"NEW SHAREREF{ShareIndex=1;Name=\"k=v\";}", "2"},
      {"NEW SUBSCRIPTION{ShareIndex=1;MaxWait=5;Name=\"s\";}", "7"},
      {"NEW SUBSCRIPTION{ShareIndex=1;MaxWait=5;Name=\"s\";UserID=1;Error=3;}", "21"},
      {"EDIT SUBSCRIPTION(" + std::to_string(sub) + "){TimestampOk=0;}", "21"},
  };
  for (const Case& c : cases) EXPECT_EQ(Codes(Write("{" + c.item + "}")), c.codes) << c.item;
}

TEST_F(ShareBank, ChangedFlagsFollowEditsButNotPushOutcomes) {
  int s = New("NEW SUBSCRIPTION{ShareIndex=1;MaxWait=5;Name=\"s\";UserID=1;}");
  // Drains the changed flags: index 0 is tested as the flag that covers all rows, so every row
  // flag is cleared until it stays clear.
  while (Subscription_TestAndClearChanged(0)) {
    for (int i = 0; i <= SUBSCRIPTION_MAX; i++) Subscription_TestAndClearChanged(i);
  }
  // A pushed outcome sets Error to 22 and stamps TimestampError but raises no changed flag; only
  // the edit below raises both the flag at index 0 and the row's own flag.
  Subscription_SetStatus(s, 22);
  EXPECT_EQ(Subscription_TestAndClearChanged(0), 0);
  EXPECT_EQ(Subscription_Get(s)->Error, 22);
  EXPECT_GT(Subscription_Get(s)->TimestampError, 0);
  EXPECT_EQ(Codes(Write("{EDIT SUBSCRIPTION(" + std::to_string(s) + "){MaxWait=7;}}")), "0");
  EXPECT_EQ(Subscription_TestAndClearChanged(0), 1);
  EXPECT_EQ(Subscription_TestAndClearChanged(s), 1);
}

TEST_F(ShareBank, DeletingAShareTakesItsRowsAlong) {
  ASSERT_NO_FATAL_FAILURE(MakeImport());
  ShareCom_TestFreeCaches();
  std::string s = std::to_string(share);
  int tpl = New("NEW SHARETEMPLATE{AccessLevel=50;}");
  int kept = New("NEW SHARETEMPLATE{AccessLevel=50;}");
  int other = New("NEW SHARE{Path=\"/other\";}");
  New("NEW SHAREACCEPT{ShareIndex=" + s + ";TemplateId=" + std::to_string(tpl) + ";}");
  New("NEW SHAREACCEPT{ShareIndex=" + std::to_string(other) + ";TemplateId=" + std::to_string(tpl) + ";}");
  int keep = New("NEW SHAREACCEPT{ShareIndex=" + std::to_string(other) + ";TemplateId=" + std::to_string(kept) + ";}");
  int sub = New("NEW SUBSCRIPTION{ShareIndex=" + s + ";MaxWait=5;Name=\"s\";UserID=1;}");

  // Only the last returned code is checked.
  EXPECT_EQ(Codes(Write("{DELETE SHARE(" + s + ");}")).back(), '0');
  EXPECT_EQ(Share_Get(share), nullptr);
  EXPECT_EQ(IOUnit_Get(unit), nullptr);
  EXPECT_EQ(IOChannel_Get(ioA), nullptr);
  EXPECT_EQ(Subscription_Get(sub), nullptr);
  // The template goes with the share although an accept row of the other share still names it.
  EXPECT_EQ(ShareTemplate_Get(tpl), nullptr);  // named by another share's row too: it goes
  for (int i = 1; i <= SHAREREF_MAX; i++) EXPECT_NE(ShareRef_GetShareIndex(i), share);
  // The plain channel C survives; only the refs that name it belonging to the deleted share are
  // gone.
  ASSERT_NE(Channel_Get(chn), nullptr);

  // An accept row deleted on its own keeps a template another row names.
  int second = New("NEW SHAREACCEPT{ShareIndex=" + std::to_string(other) + ";TemplateId=" + std::to_string(kept) + ";}");
  // kept is named by two accept rows; deleting one keeps it, and deleting the last one takes it
  // along.
  EXPECT_EQ(Codes(Write("{DELETE SHAREACCEPT(" + std::to_string(keep) + ");}")).back(), '0');
  EXPECT_NE(ShareTemplate_Get(kept), nullptr);
  EXPECT_EQ(Codes(Write("{DELETE SHAREACCEPT(" + std::to_string(second) + ");}")).back(), '0');
  EXPECT_EQ(ShareTemplate_Get(kept), nullptr);
}

TEST_F(ShareBank, DeletingAChannelDeletesTheRowsThatNameIt) {
  int c = New("NEW CHANNEL{AppIndex=1;Identifier=\"c12\";Value=0;}");
  int a = New("NEW SHARE{Path=\"/a\";}");
  int b = New("NEW SHARE{Path=\"/b\";}");
  int ra = New("NEW SHAREREF{ShareIndex=" + std::to_string(a) + ";Type=1;RefId=" + std::to_string(c) + ";Name=\"x\";}");
  int rb = New("NEW SHAREREF{ShareIndex=" + std::to_string(b) + ";Type=1;RefId=" + std::to_string(c) + ";Name=\"y\";}");
  int alarmRow = New("NEW SHAREREF{ShareIndex=" + std::to_string(b) + ";Type=3;RefId=" + std::to_string(c) + ";Name=\"z\";}");
  EXPECT_EQ(Codes(Write("{DELETE CHANNEL(" + std::to_string(c) + ");}")).back(), '0');
  EXPECT_EQ(ShareRef_Get(ra), nullptr);
  EXPECT_EQ(ShareRef_Get(rb), nullptr);
  // Deleting channel c drops the Type 1 refs of both shares, while the Type 3 ref carrying the
  // same RefId stays.
  EXPECT_NE(ShareRef_Get(alarmRow), nullptr);  // an alarm of the same number is another resource
}

TEST_F(ShareBank, EraseAllDropsTheAcceptAndTemplateTablesAndKeepsTheSubscriptionTable) {
  New("NEW SHARETEMPLATE{AccessLevel=50;}");
  New("NEW SHAREACCEPT{ShareIndex=1;}");
  New("NEW SUBSCRIPTION{ShareIndex=1;MaxWait=5;Name=\"s\";UserID=1;}");
  // EraseAll drops the accept and template tables themselves, but for SUBSCRIPTION it empties the
  // rows and leaves the table.
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  for (const ResourceTypeDesc* d : {&ShareAccept_Type, &ShareTemplate_Type, &Subscription_Type})
    ASSERT_EQ(ResourceType_EraseAll(d), 0) << d->Keyword;
  EXPECT_EQ(ShareAccept_Get(1), nullptr);
  EXPECT_EQ(ShareTemplate_Get(1), nullptr);
  EXPECT_EQ(Subscription_Get(1), nullptr);
  EXPECT_EQ(DBInterf_TableExists(db, "SHAREACCEPT"), 0);
  EXPECT_EQ(DBInterf_TableExists(db, "SHARETEMPLATE"), 0);
  EXPECT_EQ(DBInterf_TableExists(db, "SUBSCRIPTION"), 1);
  // CheckTable creates the dropped table again, and numbering starts over at 1.
  ASSERT_EQ(ResourceType_CheckTable(&ShareAccept_Type), 0);
  EXPECT_EQ(DBInterf_TableExists(db, "SHAREACCEPT"), 1);
  EXPECT_EQ(New("NEW SHAREACCEPT{ShareIndex=1;}"), 1);
}

}  // namespace
