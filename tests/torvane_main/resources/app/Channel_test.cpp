/*
 * Drives the channel table through put requests (NEW, EDIT, DELETE and hand-built RESTORE items)
 * and through its direct services, checking memory, the CHANNEL rows and the result codes
 * together. It covers verification rules and operator access, generated identifiers, the
 * per-second manual-override countdown, and the snapshot and write-back of retained values with
 * retry, rollback and a per-call budget. It also covers logging of full-database failures, names
 * and template paths, and the chaining of channel deletes when an application is deleted. The
 * create helper turns a NEW reply into the new index by reading its "i" field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Channel.h"
#include "DBInterf.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "ResTest.h"

namespace {

class ChannelTest : public ResFixture {
 protected:
  // A new channel of application app; its index, or -1.
  int create(const std::string& values) {
    // Any code other than "0" records a failure and gives -1, so callers can assert on the index.
    std::string reply = write("{NEW CHANNEL{" + values + "}}");
    if (codes(reply) != "0") {
      ADD_FAILURE() << values << " -> " << reply;
      return -1;
    }
    size_t at = reply.find("\"i\" : ");
    // 6 is the length of `"i" : `, so atoi starts at the digits.
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 6);
  }
};

TEST_F(ChannelTest, EveryTypeIsCreatedReadEditedAndDeleted) {
  // Type codes 0 to 4 are all accepted on NEW.
  for (int type = 0; type <= 4; type++) {
    int i = create("AppIndex=3;Identifier=\"T" + std::to_string(type) + "\";Type=" + std::to_string(type) +
                   ";Unit=\"degC\";Value=2.5;");
    ASSERT_GT(i, 0) << type;
    EXPECT_EQ(Channel_GetType(i), type);
    std::string reply = read("CHANNEL{i=" + std::to_string(i) + ";Identifier;Type;Unit;Value;Dec;MODuration;}");
    EXPECT_NE(reply.find("\"Identifier\" : \"T" + std::to_string(type) + "\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"Value\" : 2.500000"), std::string::npos) << reply;
    // Dec and MODuration were not sent, so the column defaults fill them: 1, and the largest int.
    EXPECT_NE(reply.find("\"Dec\" : 1"), std::string::npos) << reply;  // column defaults fill the rest
    EXPECT_NE(reply.find("\"MODuration\" : 2147483647"), std::string::npos) << reply;
    EXPECT_EQ(codes(write("{EDIT CHANNEL(" + std::to_string(i) + "){Unit=\"K\";Value=4;}}")), "0");
    EXPECT_STREQ(Channel_Get(i)->Unit, "K");
    EXPECT_EQ(rows("SELECT Unit, Value FROM CHANNEL WHERE i=" + std::to_string(i)), "K|4.0;");
    EXPECT_EQ(codes(write("{DELETE CHANNEL(" + std::to_string(i) + ");}")), "0");
    // Channel_IndexStatus is checked after the delete removed both the slot and the row.
    EXPECT_EQ(Channel_IndexStatus(i), 1);
    EXPECT_EQ(rows("SELECT count(*) FROM CHANNEL"), "0;");
  }
}

// With the database full a NEW fails with a database code and names no channel, nothing of it
// stays in memory, and the failed writes are logged with their table once a second.
TEST_F(ChannelTest, FullDatabaseRefusesNewAndLogsTheFailedWriteOnceASecond) {
  FakeClock clock;
  // FakeClock sets the monotonic clock, and the once-a-second rule for the log reads it.
  clock.SetMono(10);  // before any second at which an earlier test's failure was told
  LogCapture log;
  // Capping max_page_count at the current page count makes the database full as soon as it needs
  // another page.
  exec("PRAGMA max_page_count = " + std::to_string(DBInterf_SelectInt(db, "PRAGMA page_count")));
  std::string reply;
  int made = 0;
  for (; made < 200; made++) {
    reply = write("{NEW CHANNEL{AppIndex=3;Identifier=\"c" + std::to_string(made) + "\";}}");
    if (codes(reply) != "0") break;
  }
  ASSERT_LT(made, 200) << "the database never filled";
  // Either database code is accepted.
  EXPECT_TRUE(codes(reply) == "3" || codes(reply) == "4") << reply;
  // A failed NEW names index 0 in its reply.
  EXPECT_NE(reply.find("\"i\" : 0\n"), std::string::npos) << reply;
  EXPECT_LE(Channel_FindByIdentifier(("c" + std::to_string(made)).c_str(), 3), 0);
  // Every NEW before the failure left a row; the failed one left none.
  EXPECT_EQ(rows("SELECT count(*) FROM CHANNEL"), std::to_string(made) + ";");
  const std::string line = "Could not write to the table CHANNEL: database or disk is full";
  EXPECT_EQ(log.Count(line), 1);
  // Within the same second the next failure is only counted; the next second tells it.
  EXPECT_NE(codes(write("{NEW CHANNEL{AppIndex=3;Identifier=\"x1\";}}")), "0");
  EXPECT_EQ(log.Count(line), 1);
  clock.Advance(1);
  // After one more second the line is logged again, with a note of the one failure held back.
  EXPECT_NE(codes(write("{NEW CHANNEL{AppIndex=3;Identifier=\"x2\";}}")), "0");
  EXPECT_EQ(log.Count(line), 2);
  EXPECT_EQ(log.Count("1 more failed since the last report"), 1);
  // Lifting the cap lets writes succeed again.
  exec("PRAGMA max_page_count = 1073741823");
  EXPECT_EQ(codes(write("{NEW CHANNEL{AppIndex=3;Identifier=\"x3\";}}")), "0");
}

TEST_F(ChannelTest, VerifyRulesAndResultCodes) {
  int internal = create("AppIndex=3;Type=0;");
  int param = create("AppIndex=3;Type=2;");
  int limited = create("AppIndex=3;Validation=1;LowLimit=0;HighLimit=20;Value=5;");
  int declared = create("AppIndex=3;");
  // The flag is set straight in memory, since a NEW carrying Flags is refused with 21.
  Channel_Get(declared)->Flags |= CHANNEL_FLAG_DECLARED;
  auto s = [](int n) { return std::to_string(n); };
  struct Case {
    std::string text;
    std::string codes;
  } cases[] = {
      {"{NEW CHANNEL{Identifier=\"x\";}}", "7"},
      {"{NEW CHANNEL{AppIndex=9;}}", "2"},
      {"{NEW CHANNEL{AppIndex=3;Type=5;}}", "1"},
      {"{NEW CHANNEL{AppIndex=3;Flags=1;}}", "21"},
      {"{NEW CHANNEL{AppIndex=3;Validation=1;LowLimit=5;HighLimit=1;}}", "2"},
      {"{NEW CHANNEL{AppIndex=3;Validation=1;LowLimit=0;HighLimit=1;Value=2;}}", "2"},
      {"{NEW CHANNEL{AppIndex=3;i=4;}}", "2"},
      {"{EDIT CHANNEL(" + s(internal) + "){Type=1;}}", "0"},
      {"{EDIT CHANNEL(" + s(internal) + "){Type=0;}}", "0"},
      {"{EDIT CHANNEL(" + s(internal) + "){Type=3;}}", "1"},
      {"{EDIT CHANNEL(" + s(param) + "){Type=1;}}", "1"},
      {"{EDIT CHANNEL(" + s(limited) + "){LowLimit=10;}}", "2"},
      {"{EDIT CHANNEL(" + s(limited) + "){Value=21;}}", "2"},
      {"{EDIT CHANNEL(" + s(limited) + "){Value=20;}}", "0"},
      {"{EDIT CHANNEL(999){Value=1;}}", "5"},
      {"{EDIT CHANNEL(" + s(internal) + "){}}", "3"},
      {"{DELETE CHANNEL(" + s(declared) + ");}", "25"},
  };
  // Verification works as follows. Limits are inclusive: with LowLimit 0 and HighLimit 20, 20
  // passes and 21 gives 2, and raising LowLimit above the current 5 gives 2. An internal channel
  // may become retained and back, but not an input, and a parameter may not become retained. An
  // empty EDIT gives 3.
  for (const Case& c : cases) EXPECT_EQ(codes(write(c.text)), c.codes) << c.text;

  // Operators may edit what their level reaches, but never create or delete.
  PBAccess_SetContext(50, 0, "en", "operator");
  EXPECT_EQ(codes(write("{EDIT CHANNEL(" + s(internal) + "){Value=3;}}")), "0");
  // Setting AccessLevel 100 above the operator's own 50 is refused with 1.
  EXPECT_EQ(codes(write("{EDIT CHANNEL(" + s(internal) + "){AccessLevel=100;}}")), "1");  // not above their own
  EXPECT_EQ(codes(write("{NEW CHANNEL{AppIndex=3;}}")), "1");
  EXPECT_EQ(codes(write("{DELETE CHANNEL(" + s(internal) + ");}")), "1");
}

// Restores come only from the system's restore job; their items are run here as it runs them.
TEST_F(ChannelTest, RestoreKeepsValuesOnlyForRetainedAndParameters) {
  auto restore = [](int index, int type) {
    // Built as the restore job builds it. PutVerify runs first, and PutRestore runs only when
    // verify leaves code 0.
    PutRequestItem* item = PBReqPutParser_NewRequest(Channel_GetColumns(), index, PB_VERB_RESTORE, PB_ALLOC_POOL);
    Channel_SetItemCallbacks(item);
    PBReqPutParser_AddIntValue(item, CHANNEL_COL_APPINDEX, PB_ALLOC_POOL, 3);
    PBReqPutParser_AddIntValue(item, CHANNEL_COL_TYPE, PB_ALLOC_POOL, type);
    PBReqPutParser_AddDoubleValue(item, CHANNEL_COL_VALUE, PB_ALLOC_POOL, 12);
    PBReqPutParser_AddIntValue(item, CHANNEL_COL_FLAGS, PB_ALLOC_POOL, 1);
    int code = -1;
    item->PutVerify(item, &code);
    if (code == 0) item->PutRestore(item, &code);
    return code;
  };
  EXPECT_EQ(restore(20, 0), 0);
  EXPECT_EQ(restore(21, 2), 0);
  // The restored Value 12 is dropped for an internal channel (type 0) and kept for a parameter
  // (type 2).
  EXPECT_EQ(Channel_Get(20)->Value, 0);
  EXPECT_EQ(Channel_Get(20)->Flags, 0);  // accepted in a restore, never copied
  EXPECT_EQ(Channel_Get(21)->Value, 12);
  // A restore at index 21 raises the last index to 21.
  EXPECT_EQ(Channel_GetLastIndex(), 21);
  EXPECT_EQ(rows("SELECT i, Type, Value, Dec FROM CHANNEL ORDER BY i"), "20|0|0.0|1;21|2|12.0|1;");
  // Restoring into an occupied slot fails with PB_RESULT_CREATE.
  EXPECT_EQ(restore(21, 2), PB_RESULT_CREATE);  // the slot is taken
}

TEST_F(ChannelTest, GeneratedIdentifiersAvoidThoseOfTheSameApplication) {
  ASSERT_EQ(create("AppIndex=3;Identifier=\"a\";"), 1);
  ASSERT_EQ(create("AppIndex=3;Identifier=\"Chn2\";"), 2);
  ASSERT_EQ(create("AppIndex=3;Identifier=\"Chn3\";"), 3);
  EXPECT_EQ(codes(write("{DELETE CHANNEL(2);}")), "0");
  // A nameless create takes the free slot 2, and "Chn2" is free again after the delete.
  EXPECT_EQ(Channel_Create(nullptr, 3, 1, nullptr), 2);
  EXPECT_STREQ(Channel_GetIdentifier(2), "Chn2");
  // Slot 4 for application 3 while Chn4 and Chn4_0 are taken there; other applications do not count.
  ASSERT_EQ(create("AppIndex=3;Identifier=\"x\";"), 4);
  ASSERT_EQ(create("AppIndex=3;Identifier=\"Chn4\";"), 5);
  ASSERT_EQ(create("AppIndex=3;Identifier=\"Chn4_0\";"), 6);
  ASSERT_EQ(create("AppIndex=3;Identifier=\"Chn8\";"), 7);
  EXPECT_EQ(codes(write("{DELETE CHANNEL(4);}")), "0");
  EXPECT_EQ(Channel_Create("", 3, 1, nullptr), 4);
  // Chn4 and Chn4_0 are taken in application 3, so the next free suffix is _1.
  EXPECT_STREQ(Channel_GetIdentifier(4), "Chn4_1");
  EXPECT_EQ(rows("SELECT Identifier FROM CHANNEL WHERE i=4"), "Chn4_1;");
  // Chn8 is taken only in application 3, so application 4 gets the plain name at slot 8.
  EXPECT_EQ(Channel_Create(nullptr, 4, 1, nullptr), 8);
  EXPECT_STREQ(Channel_GetIdentifier(8), "Chn8");
}

TEST_F(ChannelTest, ValueServices) {
  int param = create("AppIndex=3;Type=2;");
  int limited = create("AppIndex=3;Validation=1;LowLimit=0;HighLimit=10;");
  // SetValue refuses the parameter with 0. WriteValue accepts it and marks CHANNEL_CHANGE_VALUE.
  EXPECT_EQ(Channel_SetValue(param, 1), 0);
  EXPECT_EQ(Channel_WriteValue(param, 1), 1);
  EXPECT_EQ(Channel_Get(param)->ChangeFlags, CHANNEL_CHANGE_VALUE);
  EXPECT_EQ(Channel_SetValue(limited, 10), 1);
  // 10 equals HighLimit and is accepted; 10.5 is refused and the value stays 10.
  EXPECT_EQ(Channel_SetValue(limited, 10.5), 0);
  EXPECT_EQ(Channel_Get(limited)->Value, 10);
  EXPECT_EQ(Channel_SetMOValue(limited, 0), 1);  // unchanged: no flag
  EXPECT_EQ(Channel_Get(limited)->ChangeFlags, 0);
  // 11 is above HighLimit 10, so the override value is refused too.
  EXPECT_EQ(Channel_SetMOValue(limited, 11), 0);
  EXPECT_EQ(Channel_GetType(0), CHANNEL_TYPE_INVALID);
  // Index 0 and an index far past the table both give CHANNEL_TYPE_INVALID.
  EXPECT_EQ(Channel_GetType(4000), CHANNEL_TYPE_INVALID);

  // The effective value while an allowed override acts.
  EXPECT_EQ(codes(write("{EDIT CHANNEL(" + std::to_string(limited) + "){MOAllowed=1;MOValue=3;MOActive=1;}}")), "0");
  double v = 0;
  // With the override active, GetValue and a read both give MOValue 3 instead of Value.
  ASSERT_EQ(Channel_GetValue(limited, &v), 1);
  EXPECT_EQ(v, 3);
  EXPECT_NE(read("CHANNEL{i=" + std::to_string(limited) + ";Value;}").find("\"Value\" : 3.000000"), std::string::npos);
}

TEST_F(ChannelTest, OverrideCountdownEachSecond) {
  // With MODuration 3, the override stays active for three passes and ends on the fourth.
  int i = create("AppIndex=3;MOAllowed=1;MODuration=3;");
  ASSERT_EQ(Channel_SetMOActive(i, 1), 1);
  for (int second = 1; second <= 3; second++) {
    Channel_UpdateManualOverrides();
    EXPECT_EQ(Channel_GetActiveManualOverrideCount(), 1) << second;
  }
  Channel_UpdateManualOverrides();
  EXPECT_EQ(Channel_GetActiveManualOverrideCount(), 0);
  // MODuration 0 cannot switch on.
  EXPECT_EQ(codes(write("{EDIT CHANNEL(" + std::to_string(i) + "){MODuration=0;MOActive=1;}}")), "0");
  // The edit is accepted with code 0, but a duration of 0 keeps MOActive at 0.
  EXPECT_EQ(Channel_Get(i)->MO.MOActive, 0);

  // An override that is off stays so through the seconds; switched on again after some idle
  // seconds, by the motor's setter or by a request, it counts down anew.
  EXPECT_EQ(codes(write("{EDIT CHANNEL(" + std::to_string(i) + "){MODuration=2;}}")), "0");
  const std::string on = "{EDIT CHANNEL(" + std::to_string(i) + "){MOActive=1;}}";
  for (const bool byRequest : {false, true}) {
    // Two idle passes must neither switch it on nor use up the duration given later.
    for (int idle = 0; idle < 2; idle++) Channel_UpdateManualOverrides();
    EXPECT_EQ(Channel_GetActiveManualOverrideCount(), 0);
    if (byRequest)
      EXPECT_EQ(codes(write(on)), "0");
    else
      ASSERT_EQ(Channel_SetMOActive(i, 1), 1);
    for (int second = 1; second <= 2; second++) {
      // Counting starts anew from 2 each time, whichever way it was switched on.
      Channel_UpdateManualOverrides();
      EXPECT_EQ(Channel_GetActiveManualOverrideCount(), 1) << byRequest << second;
    }
    Channel_UpdateManualOverrides();
    EXPECT_EQ(Channel_GetActiveManualOverrideCount(), 0) << byRequest;
    EXPECT_EQ(Channel_Get(i)->MO.MOActive, 0) << byRequest;
  }
}

// The snapshot marks changed retained channels; the write-back stores them and a restart finds
// them again, while internal channels start at 0.
TEST_F(ChannelTest, RetainedValuesAreWrittenBackAndFoundAfterRestart) {
  int retained = create("AppIndex=3;Type=1;");
  int internal = create("AppIndex=3;Type=0;");
  int stopped = create("AppIndex=4;Type=1;");
  // Both values change, but only the retained channel is flagged by the snapshot.
  Channel_Get(retained)->Value = 42;
  Channel_Get(internal)->Value = 7;
  Channel_UpdateCycle();
  EXPECT_EQ(Channel_Get(retained)->ChangeFlags, CHANNEL_CHANGE_VALUE);
  EXPECT_EQ(Channel_GetPendingCount(), 1);
  // A bus write to a channel of a stopped application waits with the other rows.
  EXPECT_EQ(Channel_WriteValue(stopped, 9), 1);
  Channel_UpdateCycle();
  // The snapshot does not take the stopped application's channel, so PrevValue stays 0. The row
  // still waits, which makes 2 pending.
  EXPECT_EQ(Channel_Get(stopped)->PrevValue, 0);
  EXPECT_EQ(Channel_GetPendingCount(), 2);
  // A budget of 1000 writes both pending rows and clears their flags.
  EXPECT_EQ(Channel_UpdateValuesToDb(1000), 2);
  EXPECT_EQ(Channel_Get(retained)->ChangeFlags, 0);
  EXPECT_EQ(Channel_UpdateValuesToDb(1000), 0);  // nothing pending until the next snapshot

  // The same value again sets no flag.
  Channel_UpdateCycle();
  EXPECT_EQ(Channel_Get(retained)->ChangeFlags, 0);

  // Moved to the running application, the channel is taken at the next pass.
  EXPECT_EQ(codes(write("{EDIT CHANNEL(" + std::to_string(stopped) + "){AppIndex=3;}}")), "0");
  // The next snapshot takes the moved channel: PrevValue becomes 9 and it is flagged.
  Channel_UpdateCycle();
  EXPECT_EQ(Channel_Get(stopped)->PrevValue, 9);
  EXPECT_EQ(Channel_Get(stopped)->ChangeFlags, CHANNEL_CHANGE_VALUE);

  // After a restart the retained rows come back (42 and 9), the internal channel starts at 0, and
  // no override is active.
  restart();
  EXPECT_EQ(Channel_Get(retained)->Value, 42);
  EXPECT_EQ(Channel_Get(stopped)->Value, 9);
  EXPECT_EQ(Channel_Get(internal)->Value, 0);
  EXPECT_EQ(Channel_Get(retained)->MO.MOActive, 0);
}

TEST_F(ChannelTest, FailingRowIsRetriedOnceThenDropped) {
  int good = create("AppIndex=3;Type=1;");
  int bad = create("AppIndex=3;Type=1;Identifier=\"bad\";");
  // The trigger aborts every update of the row named "bad" and lets the others through.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON CHANNEL WHEN OLD.Identifier = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  LogCapture log;
  Channel_Get(good)->Value = 1;
  Channel_Get(bad)->Value = 2;
  Channel_UpdateCycle();
  // Both rows are attempted. The failing one keeps CHANNEL_CHANGE_VALUE and gains
  // CHANNEL_CHANGE_RETRY.
  EXPECT_EQ(Channel_UpdateValuesToDb(1000), 2);
  EXPECT_EQ(Channel_Get(good)->ChangeFlags, 0);
  EXPECT_EQ(Channel_Get(bad)->ChangeFlags, CHANNEL_CHANGE_VALUE | CHANNEL_CHANGE_RETRY);
  Channel_UpdateCycle();
  // Only the retried row is attempted. After its second failure its flags are cleared, so it is
  // dropped and logged once.
  EXPECT_EQ(Channel_UpdateValuesToDb(1000), 1);
  EXPECT_EQ(Channel_Get(bad)->ChangeFlags, 0);
  EXPECT_EQ(log.Count("update errors 1!"), 1);
  EXPECT_EQ(rows("SELECT Value FROM CHANNEL ORDER BY i"), "1.0;0.0;");
}

TEST_F(ChannelTest, FailedCommitKeepsFlagsAndData) {
  int i = create("AppIndex=3;Type=1;");
  Channel_Get(i)->Value = 5;
  Channel_UpdateCycle();
  // A deferred foreign key that the update breaks lets every statement pass but the COMMIT fail.
  exec("PRAGMA foreign_keys = ON");
  exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  exec("CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  // The trigger inserts a child row with no parent. The deferred key is only checked at COMMIT.
  exec("CREATE TRIGGER orphan AFTER UPDATE ON CHANNEL BEGIN INSERT INTO child VALUES (99); END;");
  LogCapture log;
  // The COMMIT fails and the whole batch is rolled back. The row keeps 0, while the memory value 5
  // and the flag stay for the next call.
  EXPECT_EQ(Channel_UpdateValuesToDb(1000), 1);
  EXPECT_EQ(log.Count("made a ROLLBACK!"), 1);
  EXPECT_EQ(Channel_Get(i)->ChangeFlags, CHANNEL_CHANGE_VALUE);
  EXPECT_EQ(rows("SELECT Value FROM CHANNEL"), "0.0;");
  EXPECT_EQ(Channel_Get(i)->Value, 5);
  exec("DROP TRIGGER orphan");
  // With the trigger gone, the same pending row is written and its flag cleared.
  EXPECT_EQ(Channel_UpdateValuesToDb(1000), 1);
  EXPECT_EQ(rows("SELECT Value FROM CHANNEL"), "5.0;");
  EXPECT_EQ(Channel_Get(i)->ChangeFlags, 0);
}

TEST_F(ChannelTest, ZeroBudgetHandlesOneIndexPerCallAndReachesEveryRow) {
  for (int n = 0; n < 4; n++) create("AppIndex=3;Type=1;");
  for (int i = 1; i <= 4; i++) Channel_Get(i)->Value = i;
  Channel_UpdateCycle();
  EXPECT_EQ(codes(write("{DELETE CHANNEL(4);}")), "0");  // the highest goes; index 1 must still come
  int written = 0;
  // Six calls at budget 0 are more than the four indexes. A total of exactly 3 shows each
  // remaining row was written once and the deleted index wrote nothing.
  for (int call = 0; call < 6; call++) written += Channel_UpdateValuesToDb(0);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(rows("SELECT Value FROM CHANNEL ORDER BY i"), "1.0;2.0;3.0;");
}

TEST_F(ChannelTest, NamesAndTemplatePaths) {
  int i = create("AppIndex=3;Identifier=\"VeryLongChannelName1\";");
  char buf[16];
  // A 16-byte buffer holds 15 characters, so "App3 - VeryLongChannelName1" is cut to "App3 -
  // VeryLong".
  EXPECT_EQ(Channel_GetAppAndChannelNames(i, buf, sizeof buf, "en"), 15);
  EXPECT_STREQ(buf, "App3 - VeryLong");
  char path[256];
  // The path comes back in quotes, and the return counts the quotes as well.
  int n = Channel_PrintTemplatePath(i, 1, path, sizeof path);
  EXPECT_STREQ(path, "\"Root.App3.CHANNEL(VeryLongChannelName1)\"");
  EXPECT_EQ(n, static_cast<int>(strlen(path)));
  const char* cursor = "Root.App3.CHANNEL(VeryLongChannelName1)";
  EXPECT_EQ(Channel_ResolveTemplatePath(&cursor), i);
  // A full match leaves the cursor at the end of the string.
  EXPECT_STREQ(cursor, "");
  cursor = "Root.App3.CURVE(c1)";
  EXPECT_EQ(Channel_ResolveTemplatePath(&cursor), -1);
  // When the path does not name a channel, the result is -1 and the cursor stops at the part it
  // could not take, "CURVE(c1)".
  EXPECT_STREQ(cursor, "CURVE(c1)");
}

}  // namespace

namespace {

// When an application goes, each of its channels is chained for deletion once per delete pass.
TEST_F(ChannelTest, ApplicationDeleteChainsItsChannelsOnce) {
  int a = create("AppIndex=3;");
  create("AppIndex=4;");
  int b = create("AppIndex=3;");
  // head is a dummy node: chained items start at head.Next, and tail always points at the last
  // item.
  PutRequestItem head{};
  PutRequestItem* tail = &head;
  // A new delete mark starts a pass, and each channel is chained at most once per pass.
  ParBank_NewDeleteMark();
  ASSERT_EQ(Channel_AppendDependentDeletes(3, &tail), 1);
  // The second call in the same pass returns 1 but chains nothing new.
  ASSERT_EQ(Channel_AppendDependentDeletes(3, &tail), 1);  // the same pass adds nothing
  std::vector<int> chained;
  for (PutRequestItem* i = head.Next; i; i = i->Next) {
    EXPECT_EQ(i->Verb, PB_VERB_DELETE);
    chained.push_back(i->Index);
    int code = -1;
    // Each chained item is verified and then deleted, as a request would run it.
    EXPECT_EQ(i->PutVerify(i, &code), 0);
    i->PutDelete(i, &code);
    EXPECT_EQ(code, 0);
  }
  // Only application 3's channels are chained, in index order; the channel of application 4 keeps
  // its row.
  EXPECT_EQ(chained, (std::vector<int>{a, b}));
  EXPECT_EQ(rows("SELECT AppIndex FROM CHANNEL"), "4;");
}

}  // namespace
