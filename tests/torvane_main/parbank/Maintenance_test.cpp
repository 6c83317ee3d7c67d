// Maintenance requests of the backup and restore jobs, and the shared executors on a real table.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "OwnHandlersType.h"
#include "BankHarness.h"
#include "LangRes.h"
#include "LogCapture.h"
#include "PBResourceUtil.h"
#include "PbDbFixture.h"

namespace {

bool present[5];
int failFree = -1;
int eraseResult = 0;
int slot(int i) { return i < 1 || i > 4 ? -2 : present[i] ? 0 : 1; }
int freeSlot(int i) {
  if (i == failFree) return -1;
  present[i] = false;
  return 0;
}
void* alloc(int i) { return i == 4 ? nullptr : (present[i] = true, &present[i]); }
void freeVoid(int i) { present[i] = false; }
void apply(int, const PutValue*) {}
int eraseAll() { return eraseResult; }
void* info(int what) { return what == PB_INFO_KEYWORD ? const_cast<char*>("THING") : nullptr; }

enum { T_I = 1, T_NAME };
const ColumnDef thingColumns[] = {
    {T_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 0}, 0, 1},
    {T_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {.Ptr = "T"}, 0, 1},
    {0, "", 0, 0, 0, nullptr, nullptr, {.Int = 0}, 0, 0},
};

class MaintenanceTest : public PbDbFixture {
 protected:
  void SetUp() override {
    PbDbFixture::SetUp();
    exec("CREATE TABLE THING (i INTEGER PRIMARY KEY, Name TEXT); INSERT INTO THING VALUES (1,'a'),(2,'b'),(3,'c');");
    ASSERT_EQ(LangRes_CheckTableHandler(), 0);
    for (int i = 1; i <= 4; i++) present[i] = i <= 3;
    failFree = -1;
    eraseResult = 0;
    ParBank_RegisterResourceType(ResourceType_Own({nullptr, nullptr, nullptr, nullptr, slot, nullptr, info, eraseAll, nullptr}));
  }
  BankHarness bank;
  template <typename F>
  const BankHarness::Reply& Ask(F handler, const std::string& body, uint32_t type) {
    bank.Replies.clear();
    handler(bank.Message(body, type).data(), static_cast<uint32_t>(body.size()), type);
    return bank.Last();
  }
};

TEST_F(MaintenanceTest, AnswersAndErrorTexts) {
  LogCapture log;
  struct Case {
    int (*handler)(uint8_t*, uint32_t, uint32_t);
    const char* body;
    uint32_t type, status;
    const char* text;
  };
  const Case cases[] = {
      {ParBank_RestoreEraseRequest, "ERASE_REQ(-1)", 8, 8, ""},
      {ParBank_RestoreEraseRequest, "ERASE_REQ(99)", 8, 400,
       "{\"ERRORMSG\" : \"Resource index is out of range 'ERASE_REQ(99)'!\"}"},
      {ParBank_CheckTableRequest, "CHECK_TABLES_REQ(x)", 9, 400, "{\"ERRORMSG\" : \"Unknown resource index 'x'!\"}"},
      {ParBank_CheckTableRequest, "CHECK_TABLES_REQ(0)", 9, 9, ""},
      // Quotes and backslashes of the request stay inside the reply's string.
      {ParBank_CheckTableRequest, "CHECK_TABLES_REQ(\"\\)", 9, 400,
       "{\"ERRORMSG\" : \"Unknown resource index '\\\"\\\\'!\"}"},
      {ParBank_RestoreEraseRequest, "ERASE\"}\\", 8, 400, "{\"ERRORMSG\" : \"Unknown erase command 'ERASE\\\"}\\\\'!\"}"},
      {ParBank_BackupRequest, "RESOURCE(0,0)", 7, 400, "{\"ERRORMSG\" : \"Unknown backup command 'RESOURCE(0,0)'!\"}"},
      {ParBank_BackupRequest, "RESOURCE(0,1)", 7, 400, "{\"ERRORMSG\" : \"No backup function 'RESOURCE(0,1)'!\"}"},
      {ParBank_PostInitRequest, "POST_INIT_REQ(-1", 10, 400, "{\"ERRORMSG\" : \"Unknown post init error!\"}"},
      {ParBank_RestoreRequest, "RESTORE_REQ(0x7f001234)", 11, 400,
       "{\"ERRORMSG\" : \"Unknown restore buffer pointer '0x7f001234'!\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto& r = Ask(c.handler, c.body, c.type);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Text(), c.text);
    EXPECT_EQ(r.Length, strlen(c.text) + 1);
    EXPECT_FALSE(PBAccess_IsSystemMode());
  }
  // Escaping lengthens the text past the reply's 600 bytes: it is cut between escapes and the
  // reply stays one JSON object.
  const auto& cut = Ask(ParBank_RestoreEraseRequest, std::string(400, '"'), 8);
  json_t* j = json_loads(cut.Text().c_str(), 0, nullptr);
  EXPECT_TRUE(json_is_string(json_object_get(j, "ERRORMSG"))) << cut.Text();
  json_decref(j);
  EXPECT_EQ(cut.Length, cut.Text().size() + 1);
  EXPECT_LE(cut.Length, 600u);
  EXPECT_EQ(log.Count("Erasing all resources!"), 1);
  EXPECT_EQ(log.Count("All resources are erased!"), 1);
  EXPECT_EQ(log.Count("Checking table for resource 0 'THING'!"), 1);
  // Another user's process gets nothing done.
  bank.PeerUid += 1;
  eraseResult = -1;
  EXPECT_EQ(Ask(ParBank_RestoreEraseRequest, "ERASE_REQ(0)", 8).Status, 401u);
  EXPECT_EQ(log.Count("Earsing resource 0"), 0);
}

TEST_F(MaintenanceTest, RestoreRunsOnlyTheRegisteredTextInSystemMode) {
  const char* text = "{}";
  int token = ParBank_RegisterRestoreText(text);
  ASSERT_GT(token, 0);
  EXPECT_EQ(ParBank_RegisterRestoreText("{}"), -1);  // one text at a time
  char body[64];
  snprintf(body, sizeof body, "RESTORE_REQ(0x%x)", token);
  // The text runs through the write state machine; "{}" has no items and fails there.
  EXPECT_EQ(Ask(ParBank_RestoreRequest, body, 11).Status, 0u);
  EXPECT_TRUE(PBAccess_IsSystemMode());
  bank.Finish();
  EXPECT_EQ(bank.Last().Text(), "{\"ERRORMSG\" : \"Unknown put error!\"}");
  EXPECT_FALSE(PBAccess_IsSystemMode());
  // The token was for that one request.
  EXPECT_EQ(Ask(ParBank_RestoreRequest, body, 11).Status, 400u);
  // A text that does not start a write is refused at once.
  token = ParBank_RegisterRestoreText("EDIT");
  snprintf(body, sizeof body, "RESTORE_REQ(0x%x)", token);
  EXPECT_EQ(Ask(ParBank_RestoreRequest, body, 11).Text(), "{\"ERRORMSG\" : \"Unknown restore error!\"}");
  EXPECT_FALSE(PBAccess_IsSystemMode());
}

// A job step runs on the bank's thread once, with what was registered, only for the controller's
// own processes and only under its token; its failure is answered as one.
std::vector<std::string> stepsRun;
int recordStep(int number, const char* text) {
  stepsRun.push_back(std::to_string(number) + ":" + text);
  return number < 0 ? -1 : 0;
}
TEST_F(MaintenanceTest, JobStepRunsOnceUnderItsTokenAndReportsItsFailure) {
  stepsRun.clear();
  std::string name = "cal.tar.gz";
  int token = ParBank_RegisterJobStep(recordStep, 5, name.c_str());
  ASSERT_GT(token, 0);
  name = "changed";  // the text was copied
  EXPECT_EQ(ParBank_RegisterJobStep(recordStep, 6, ""), -1);  // one step at a time
  char body[64], other[64];
  snprintf(body, sizeof body, "JOB_STEP_REQ(0x%x)", token);
  snprintf(other, sizeof other, "JOB_STEP_REQ(0x%x)", token ^ 0x10);

  bank.PeerUid = bank.PeerUid + 1;
  EXPECT_EQ(Ask(ParBank_BackupRequest, body, 7).Status, 401u);
  bank.PeerUid = static_cast<uint32_t>(geteuid());
  EXPECT_EQ(Ask(ParBank_BackupRequest, other, 7).Text(), "{\"ERRORMSG\" : \"Unknown job step '" + std::string(other) + "'!\"}");
  EXPECT_TRUE(stepsRun.empty());
  const BankHarness::Reply& done = Ask(ParBank_BackupRequest, body, 7);
  EXPECT_EQ(done.Status, 7u);
  EXPECT_EQ(done.Text(), "");
  EXPECT_EQ(Ask(ParBank_BackupRequest, body, 7).Status, 400u);  // once only
  EXPECT_EQ(stepsRun, (std::vector<std::string>{"5:cal.tar.gz"}));

  token = ParBank_RegisterJobStep(recordStep, -1, "x");
  snprintf(body, sizeof body, "JOB_STEP_REQ(0x%x)", token);
  EXPECT_EQ(Ask(ParBank_BackupRequest, body, 7).Text(), "{\"ERRORMSG\" : \"Job step '" + std::string(body) + "' failed!\"}");
  // A step its job gave up on does not run later.
  token = ParBank_RegisterJobStep(recordStep, 7, "late");
  ParBank_UnregisterJobStep(token);
  snprintf(body, sizeof body, "JOB_STEP_REQ(0x%x)", token);
  EXPECT_EQ(Ask(ParBank_BackupRequest, body, 7).Status, 400u);
  EXPECT_EQ(stepsRun.size(), 2u);
}

// The words that keep a system restore undoable: the copy taken before the erase comes back over
// whatever the restore wrote, after every type was erased (a refusing one too), and the reload
// runs every type's table check and loader, as the start does.
int reloads = 0, checks = 0;
TEST_F(MaintenanceTest, SnapshotWordsPutTheDatabaseBackAndReload) {
  LogCapture log;
  reloads = checks = 0;
  ParBank_RegisterResourceType(ResourceType_Own({nullptr, [] { return ++checks, 0; }, [] { return ++reloads, 0; },
                                                 nullptr, slot, nullptr, info, eraseAll, nullptr}));
  EXPECT_EQ(Ask(ParBank_RestoreEraseRequest, "SNAPSHOT_REQ(-1)", 8).Status, 8u);
  exec("DELETE FROM THING; INSERT INTO THING VALUES (7,'restored'); CREATE TABLE NEWER (i INTEGER);");
  eraseResult = -1;  // a type that refuses its erase does not stop the put-back
  const auto& back = Ask(ParBank_RestoreEraseRequest, "ROLLBACK_REQ(-1)", 8);
  EXPECT_EQ(back.Status, 8u) << back.Text();
  EXPECT_EQ(rows("SELECT i, Name FROM THING"), "1|a;2|b;3|c;");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'NEWER'"), "0;");
  EXPECT_EQ(log.Count("Error while erasing resource 0, going on!"), 1);
  EXPECT_EQ(log.Count("Error while erasing resource 1, going on!"), 1);
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(Ask(ParBank_RestoreEraseRequest, "RELOAD_REQ(-1)", 8).Status, 8u);
  EXPECT_EQ(Ask(ParBank_RestoreEraseRequest, "RELOAD_REQ(1)", 8).Status, 8u);
  EXPECT_EQ(std::make_pair(checks, reloads), std::make_pair(2, 2));
  EXPECT_FALSE(PBAccess_IsSystemMode());
  // Without a copy nothing is written over the database, and the job is told.
  ASSERT_EQ(remove(root.path("/usr/local/var/restore_snapshot.sqlite3").c_str()), 0);
  EXPECT_EQ(Ask(ParBank_RestoreEraseRequest, "ROLLBACK_REQ(-1)", 8).Text(),
            "{\"ERRORMSG\" : \"Could not put the parameter database back!\"}");
  EXPECT_EQ(rows("SELECT i FROM THING"), "1;2;3;");
  EXPECT_EQ(Ask(ParBank_RestoreEraseRequest, "RELOAD_REQ(5)", 8).Status, 400u);
  // The words are the controller's own, as the erase is.
  bank.PeerUid += 1;
  EXPECT_EQ(Ask(ParBank_RestoreEraseRequest, "SNAPSHOT_REQ(-1)", 8).Status, 401u);
}

TEST_F(MaintenanceTest, EraseKeepsTheRowOfAnInstanceThatCannotBeFreed) {
  LogCapture log;
  failFree = 2;
  EXPECT_EQ(PBResourceUtil_EraseIndexInterval("THING", 1, 4, slot, freeSlot), -1);
  EXPECT_EQ(rows("SELECT i FROM THING"), "2;");
  EXPECT_TRUE(present[2]);
  EXPECT_FALSE(present[1] || present[3]);
  EXPECT_EQ(log.Count("Could not erase THING with index 2!"), 1);
}

TEST_F(MaintenanceTest, DeleteAndRestoreExecutors) {
  PBReqCommon_ResetPools();
  int code = -9;
  auto* item = PBReqPutParser_NewRequest(thingColumns, 4, PB_VERB_DELETE, PB_ALLOC_POOL);
  PBResourceUtil_ExecDelete(item, &code, "THING", slot, nullptr, nullptr, freeSlot);
  EXPECT_EQ(code, PB_RESULT_INDEX);  // a free slot: nothing touched

  // A hook that fails after the row was deleted rolls the row back; memory keeps the instance.
  item->Index = 1;
  PBResourceUtil_ExecDelete(item, &code, "THING", slot, nullptr, [](PutRequestItem*, int* c) { return *c = 9, -1; },
                            freeSlot);
  EXPECT_EQ(code, 9);
  EXPECT_EQ(rows("SELECT i FROM THING"), "1;2;3;");
  EXPECT_TRUE(present[1]);
  PBResourceUtil_ExecDelete(item, &code, "THING", slot, nullptr, nullptr, freeSlot);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rows("SELECT i FROM THING"), "2;3;");
  EXPECT_FALSE(present[1]);

  item = PBReqPutParser_NewRequest(thingColumns, 4, PB_VERB_RESTORE, PB_ALLOC_POOL);
  PBReqPutParser_AddValueToRequest(item, T_NAME, PB_ALLOC_POOL, "r");
  PBResourceUtil_ExecRestore(item, &code, "THING", alloc, apply, freeVoid, nullptr);
  EXPECT_EQ(code, PB_RESULT_CREATE);
  EXPECT_EQ(item->Index, 0);
  exec("DROP TABLE THING");
  item->Index = 1;
  PBResourceUtil_ExecRestore(item, &code, "THING", alloc, apply, freeVoid, nullptr);
  EXPECT_EQ(code, PB_RESULT_FAILED);
  EXPECT_FALSE(present[1]);  // the new instance is freed again
}

TEST(Flags, SetClearTest) { EXPECT_EQ(Flags_Test(Flags_Clear(Flags_Set(0, 6), 2), 4), 1); }

}  // namespace
