// The registry end to end through the dispatcher: writes, the access rules, reads from memory and
// through the reply thread, and the entries coming back from the table after a restart.
#include "Registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "../parbank/BankHarness.h"
#include "../parbank/PbDbFixture.h"
#include "PBReqReply.h"
#include "ResourceType.h"
#include "Resources.h"
#include "WatchDog.h"

namespace {

using ReplyEvents = BankReplyEvents;

// Before each test the fixture sets up the registry and its table, loads the entries from the
// table, installs the BankReplyEvents hooks and starts the reply thread; after each test it shuts
// the thread down, removes the hooks and frees every slot.
class RegistryTest : public PbDbFixture {
 protected:
  // Runs once per suite, before any SetUp starts the reply thread.
  static void SetUpTestSuite() { WatchDog_Run(getpid()); }  // the reply thread registers with it
  void SetUp() override {
    PbDbFixture::SetUp();
    ASSERT_EQ(Registry_Init(), 0);
    ASSERT_EQ(ResourceType_CheckTable(&Registry_Type), 0);
    ResourceType_InitData(&Registry_Type);
    const PBReqReplyDeps replyDeps{.post = ReplyEvents::Post, .reply = ReplyEvents::Reply};
    PBReqReply_SetDeps(&replyDeps);
    ASSERT_EQ(PBReqReply_Init(ReplyEvents::DbDone, -1, DBINTERF_PARBANK, ReplyEvents::ContinueOutput,
                              ReplyEvents::ContinueRam),
              0);
  }
  void TearDown() override {
    EXPECT_EQ(PBReqReply_Shutdown(), 0);
    PBReqReply_SetDeps(nullptr);
    // Memory entries are not held in the database, so every slot from 1 to REGISTRY_CAPACITY is
    // freed to keep them out of the next test.
    for (int i = 1; i <= REGISTRY_CAPACITY; i++) Registry_Free(i);
    PbDbFixture::TearDown();
  }
  // The write result of one request, as text.
  std::string Write(const std::string& items, unsigned level = 100) {
    // Each request runs as user 1 with language "en"; the default level 100 lies above the level
    // 50 that new entries get.
    PBAccess_SetContext(level, 1, "en", "tester");
    bank.Write("{" + items + "}");
    return bank.Last().Text();
  }
  std::string Read(const std::string& request, unsigned level = 100) {
    PBAccess_SetContext(level, 1, "en", "tester");
    EXPECT_EQ(bank.Read(request), 0) << request;
    // A read answers through the reply thread, so the recorded events are driven into the harness
    // before the last reply is taken.
    ReplyEvents::Get().Drive(bank);
    return bank.Last().Text();
  }
  BankHarness bank;
};

TEST_F(RegistryTest, NewEditDeleteChangeRowAndEntryTogether) {
  // A NEW without a Name is refused with code 7 and no index; with a Name the entry takes slot 1,
  // and both the row and the entry get Type and AccessLevel 50.
  EXPECT_EQ(Write("NEW REGISTRY{FloatValue = 1.5;}"), WriteResult(0, 1, 0, CodeIndex(7, 0)));
  EXPECT_EQ(Write("NEW REGISTRY{Name = \"ui.theme\"; FloatValue = 2.5;}"), WriteResult(0, 0, 0, CodeIndex(0, 1)));
  EXPECT_EQ(rows("SELECT i, Name, FloatValue, StrValue, Type, AccessLevel FROM REGISTRY"), "1|ui.theme|2.5||50|50;");
  const RegistryEntry* e = Registry_Get(1);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->Name, "ui.theme");
  EXPECT_EQ(e->FloatValue, 2.5);
  EXPECT_EQ(e->Type, 50);

  EXPECT_EQ(Write("EDIT REGISTRY(1){StrValue = \"dark\"; Type = 3;}"), WriteResult(0, 0, 0, CodeOnly(0)));
  EXPECT_EQ(rows("SELECT StrValue, Type FROM REGISTRY"), "dark|3;");
  EXPECT_EQ(Registry_Get(1)->Type, 3);

  EXPECT_EQ(Write("DELETE REGISTRY(1);"), WriteResult(0, 0, 0, CodeOnly(0)));
  EXPECT_EQ(rows("SELECT i FROM REGISTRY"), "");
  EXPECT_EQ(Registry_Get(1), nullptr);
}

// At level 50 a requester may not create, delete, edit entry 2 (level 100) or raise an entry above
// 50; even level 100 may not set i.
TEST_F(RegistryTest, AccessRules) {
  ASSERT_EQ(Write("NEW REGISTRY{Name = \"open\";} NEW REGISTRY{Name = \"locked\"; AccessLevel = 100;}"),
            WriteResult(0, 0, 0, CodeIndex(0, 1) + ",\n" + CodeIndex(0, 2)));
  struct Case {
    const char* items;
    unsigned level;
    int code;
  };
  const Case cases[] = {
      {"NEW REGISTRY{Name = \"x\";}", 50, 1},
      {"DELETE REGISTRY(1);", 50, 1},
      {"EDIT REGISTRY(2){FloatValue = 1;}", 50, 1},
      {"EDIT REGISTRY(1){AccessLevel = 100;}", 50, 1},  // not above the requester's own level
      {"EDIT REGISTRY(1){i = 4;}", 100, 2},
      {"NEW REGISTRY{Name = \"x\"; i = 4;}", 100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    std::string result = Write(c.items, c.level);
    // A NEW result carries an index, 0 when refused, while the other verbs give the code alone.
    bool isNew = std::string(c.items).rfind("NEW", 0) == 0;
    EXPECT_EQ(result, WriteResult(0, 1, 0, isNew ? CodeIndex(c.code, 0) : CodeOnly(c.code)));
  }
  // Level 50 may edit a level 50 entry; entry 2 keeps its values.
  EXPECT_EQ(Write("EDIT REGISTRY(1){FloatValue = 4; AccessLevel = 50;}", 50), WriteResult(0, 0, 0, CodeOnly(0)));
  EXPECT_EQ(rows("SELECT i, FloatValue, AccessLevel FROM REGISTRY"), "1|4.0|50;2|0.0|100;");
  // An index that holds no entry fails in the parser.
  EXPECT_EQ(Write("EDIT REGISTRY(9){FloatValue = 1;}"), WriteResult(1, 0, 0, CodeOnly(5)));
}

TEST_F(RegistryTest, FullRegistryAndFailedRowWritesLeaveMemoryAsItWas) {
  ASSERT_EQ(Write("NEW REGISTRY{Name = \"kept\"; FloatValue = 1;}"), WriteResult(0, 0, 0, CodeIndex(0, 1)));
  // With the table gone, NEW fails with code 4 and leaves slot 2 empty, while EDIT and DELETE fail
  // with -1; memory keeps FloatValue 1 for entry 1.
  exec("DROP TABLE REGISTRY");
  EXPECT_EQ(Write("NEW REGISTRY{Name = \"lost\";}"), WriteResult(0, 0, 1, CodeIndex(4, 0)));
  EXPECT_EQ(Registry_Get(2), nullptr);
  EXPECT_EQ(Write("EDIT REGISTRY(1){FloatValue = 9;}"), WriteResult(0, 0, 1, CodeOnly(-1)));
  EXPECT_EQ(Write("DELETE REGISTRY(1);"), WriteResult(0, 0, 1, CodeOnly(-1)));
  ASSERT_NE(Registry_Get(1), nullptr);
  EXPECT_EQ(Registry_Get(1)->FloatValue, 1);

  ASSERT_EQ(ResourceType_CheckTable(&Registry_Type), 0);
  // CheckTable must pass again even when table_versions no longer lists the table.
  exec("DELETE FROM table_versions");
  ASSERT_EQ(ResourceType_CheckTable(&Registry_Type), 0);
  // Every other slot is filled straight in memory, so NEW finds no free one and fails with code 4.
  for (int i = 2; i <= REGISTRY_CAPACITY; i++) ASSERT_NE(Registry_Alloc(i), nullptr);
  EXPECT_EQ(Write("NEW REGISTRY{Name = \"one too many\";}"), WriteResult(0, 0, 1, CodeIndex(4, 0)));
}

TEST_F(RegistryTest, RestoreFillsAFreeSlotWithDefaults) {
  // The items below use PB_ALLOC_POOL, and Registry_PutRestore is called directly with slot 7,
  // bypassing the dispatcher.
  PBReqCommon_ResetPools();
  PutRequestItem* item = PBReqPutParser_NewRequest(Registry_Columns, 7, PB_VERB_RESTORE, PB_ALLOC_POOL);
  PBReqPutParser_AddValueToRequest(item, REGISTRY_NAME, PB_ALLOC_POOL, "restored");
  int code = -9;
  Registry_PutRestore(item, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rows("SELECT i, Name, Type, AccessLevel FROM REGISTRY"), "7|restored|50|50;");
  ASSERT_NE(Registry_Get(7), nullptr);
  // The same slot again: the parser refuses an occupied slot for RESTORE.
  EXPECT_EQ(Registry_IndexStatus(7), 0);

  // A backed-up row keeps a level above the restore job's own: RESTORE is not capped.
  PutRequestItem* high = PBReqPutParser_NewRequest(Registry_Columns, 8, PB_VERB_RESTORE, PB_ALLOC_POOL);
  PBReqPutParser_AddValueToRequest(high, REGISTRY_NAME, PB_ALLOC_POOL, "locked");
  PBReqPutParser_AddIntValue(high, REGISTRY_ACCESSLEVEL, PB_ALLOC_POOL, 200);
  // PutVerify runs in system mode, and AccessLevel 200 still gives code 0.
  PBAccess_SetSystemMode();
  code = -9;
  Registry_Type.PutVerify(high, &code);
  PBAccess_ClearSystemMode();
  EXPECT_EQ(code, 0);
}

TEST_F(RegistryTest, ReadsFromMemoryAndThroughTheReplyThread) {
  ASSERT_EQ(Write("NEW REGISTRY{Name = \"a\"; StrValue = \"first\";} NEW REGISTRY{Name = \"b\"; AccessLevel = 100;}"),
            WriteResult(0, 0, 0, CodeIndex(0, 1) + ",\n" + CodeIndex(0, 2)));
  // Cnt counts the entries, and WAccess at level 50 is 1 for entry 1 and 0 for entry 2; an unset
  // StrValue prints as "", and *i=2 picks one entry and leaves i out of the output.
  EXPECT_EQ(Read("REGISTRY{i>0;Cnt;}"), "{\n\"REGISTRY\":\n[\n{\"Cnt\" : \"2\"}\n]\n}\n");
  EXPECT_EQ(Read("REGISTRY{i>0;WAccess;}", 50),
            "{\n\"REGISTRY\":\n[\n{\n\"i\" : 1,\n\"WAccess\" : 1\n},\n{\n\"i\" : 2,\n\"WAccess\" : 0\n}\n]\n}\n");
  EXPECT_EQ(Read("REGISTRY{i>0;Name;StrValue;}"),
            "{\n\"REGISTRY\":\n[\n{\n\"i\" : 1,\n\"Name\" : \"a\",\n\"StrValue\" : \"first\"\n},\n"
            "{\n\"i\" : 2,\n\"Name\" : \"b\",\n\"StrValue\" : \"\"\n}\n]\n}\n");
  EXPECT_EQ(Read("REGISTRY{*i=2;Name;FloatValue;Type;}"), "{\n\"REGISTRY\":\n[\n{\n\"Name\" : \"b\",\n\"FloatValue\" : "
                                                         "0.000000,\n\"Type\" : 50\n}\n]\n}\n");
  // A keyword no type knows, and a syntax error after the registry's own.
  bank.Read("NOSUCH{i>0;}");
  EXPECT_EQ(bank.Last().Status, 400u);
  EXPECT_EQ(bank.Last().Text(), "{\"ERRORMSG\" : \"Error\"}");
  bank.Read("REGISTRY{Bogus;}");
  EXPECT_EQ(bank.Last().Text(), "{\"ERRORMSG\" : \"Unknown keyword 'Bogus' \"}");
}

TEST_F(RegistryTest, EntriesComeBackAfterARestart) {
  ASSERT_EQ(Write("NEW REGISTRY{Name = \"a\"; FloatValue = 1.25; Type = 4;} NEW REGISTRY{Name = \"b\";} "
                  "NEW REGISTRY{Name = \"c\"; AccessLevel = 25;}"),
            WriteResult(0, 0, 0, CodeIndex(0, 1) + ",\n" + CodeIndex(0, 2) + ",\n" + CodeIndex(0, 3)));
  ASSERT_EQ(Write("DELETE REGISTRY(2);"), WriteResult(0, 0, 0, CodeOnly(0)));
  // Freeing every slot and loading again stands in for a restart: memory is rebuilt from the rows
  // alone.
  for (int i = 1; i <= REGISTRY_CAPACITY; i++) Registry_Free(i);
  ResourceType_InitData(&Registry_Type);
  EXPECT_EQ(Registry_Get(2), nullptr);
  const RegistryEntry* a = Registry_Get(1);
  const RegistryEntry* c = Registry_Get(3);
  ASSERT_TRUE(a && c);
  EXPECT_STREQ(a->Name, "a");
  EXPECT_EQ(a->FloatValue, 1.25);
  EXPECT_EQ(a->Type, 4);
  // AccessLevel defaulted to 50 on the NEW, and that value comes back from the row.
  EXPECT_EQ(a->AccessLevel, 50);
  EXPECT_STREQ(c->Name, "c");
  EXPECT_EQ(c->AccessLevel, 25);
  // A new entry takes the first free slot.
  EXPECT_EQ(Write("NEW REGISTRY{Name = \"d\";}"), WriteResult(0, 0, 0, CodeIndex(0, 2)));
}

TEST_F(RegistryTest, UpgradeFromTheFirstTableVersionKeepsRows) {
  // A version 1 table has no Type column; CheckTable upgrades it to version 2, keeps the row and
  // gives Type 0.
  exec("DROP TABLE REGISTRY; DELETE FROM table_versions;");
  exec("CREATE TABLE REGISTRY ('i' INTEGER PRIMARY KEY, 'Name' TEXT, 'FloatValue' REAL, 'StrValue' TEXT,  "
       "'AccessLevel' INTEGER); INSERT INTO REGISTRY VALUES (5, 'old', 2, 'x', 25);"
       "INSERT INTO table_versions VALUES ('REGISTRY', 1);");
  ASSERT_EQ(ResourceType_CheckTable(&Registry_Type), 0);
  EXPECT_EQ(rows("SELECT i, Name, StrValue, Type, AccessLevel FROM REGISTRY"), "5|old|x|0|25;");
  EXPECT_EQ(rows("SELECT version FROM table_versions WHERE table_name = 'REGISTRY'"), "2;");
}

}  // namespace
