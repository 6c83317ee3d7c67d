// Mail hosts through the dispatcher: the verify table, stored passwords that never read back,
// identifiers, the test-mail command and the server information as JSON.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../parbank/BankHarness.h"
#include "../parbank/PbDbFixture.h"
#include "MailHostRecords.h"
#include "MailQueueApi.h"
#include "Mutex.h"
#include "PBReqReply.h"
#include "ResourceType.h"
#include "Secrets.h"
#include "WatchDog.h"
#include "msmtp_api.h"

// Declared here so the test can check the type's verify table and set up its data.
extern const ResourceTypeDesc MailHost_Type;

namespace {

using ReplyEvents = BankReplyEvents;

// Release callback for the alarm queue's payloads in TearDown.
void releaseAll(MailPayload* p) { free_payload(p); }

class MailHostTypeTest : public PbDbFixture {
 protected:
  // Starts one watchdog for the whole suite, keyed to this process's id.
  static void SetUpTestSuite() { WatchDog_Run(getpid()); }
  // The suite's threads stop and the watchdog goes with its list, so that the next suite of the
  // program starts its own and nothing is left when the program ends.
  static void TearDownTestSuite() {
    WatchDog_Stop();
    WatchDog_ResetForTest();
  }
  void SetUp() override {
    PbDbFixture::SetUp();
    Secrets_Reload();
    ASSERT_GE(MailHost_RegisterType(), 0);
    // The type is registered and its table must pass ResourceType_CheckTable with 0 before its
    // data is set up and any write reaches it.
    ASSERT_EQ(ResourceType_CheckTable(&MailHost_Type), 0);
    ResourceType_InitData(&MailHost_Type);
    // Replies go to the harness's event hooks rather than a connection, so Read can deliver them
    // by driving the events.
    const PBReqReplyDeps replyDeps{.post = ReplyEvents::Post, .reply = ReplyEvents::Reply};
    PBReqReply_SetDeps(&replyDeps);
    ASSERT_EQ(PBReqReply_Init(ReplyEvents::DbDone, -1, DBINTERF_PARBANK, ReplyEvents::ContinueOutput,
                              ReplyEvents::ContinueRam),
              0);
    // The TEST_MSG command uses testmail_mutex, so it is set up anew for each test.
    ASSERT_EQ(Mutex_InitQuiet(&testmail_mutex, 1), 0);
    // The spool points into the test root, and writing a placeholder creates the folder, so an
    // accepted test mail has a place to be spooled.
    mqueue_api_set_spool_path(root.path("/usr/local/var/mailqueue/").c_str());
    root.write("/usr/local/var/mailqueue/.keep", "");
  }
  void TearDown() override {
    EXPECT_EQ(PBReqReply_Shutdown(), 0);
    PBReqReply_SetDeps(nullptr);
    mail_queue_destroy(&mqueue_alarm_queue, releaseAll);
    free_payload(mqueue_test_slot.payload);
    // The test slot is emptied by hand so the next test can queue a test mail again; a second one
    // is refused while the slot holds one.
    mqueue_test_slot = {0, 0, -1, 0, -1, 0, nullptr};
    // With an empty spool path spooling is refused, so no later test writes into this root.
    mqueue_api_set_spool_path("");
    MailHost_InitTable();
    PbDbFixture::TearDown();
  }
  std::string Write(const std::string& items, unsigned level = 100) {
    PBAccess_SetContext(level, 1, "en", "tester");
    bank.Write("{" + items + "}");
    // Generated identifiers of the form Mhst<n>_ followed by four capitals are cut from the reply,
    // so it can be compared with a fixed WriteResult.
    return std::regex_replace(bank.Last().Text(), std::regex(",\\n\"Identifier\" : \"Mhst[0-9]+_[A-Z]{4}\""), "");
  }
  std::string Read(const std::string& request) {
    PBAccess_SetContext(100, 1, "en", "tester");
    // 0 means the request was accepted; the reply text arrives only after the events are driven.
    EXPECT_EQ(bank.Read(request), 0) << request;
    ReplyEvents::Get().Drive(bank);
    return bank.Last().Text();
  }
  BankHarness bank;
};

TEST_F(MailHostTypeTest, VerifyRules) {
  ASSERT_EQ(Write("NEW MAILHOST{Host = \"127.0.0.1\"; Port = 25;}"), WriteResult(0, 0, 0, CodeIndex(0, 1)));
  // The new row gets an identifier made of Mhst1_ and four capital letters.
  EXPECT_TRUE(std::regex_match(rows("SELECT Identifier FROM MAILHOST"), std::regex("Mhst1_[A-Z]{4};")));
  // Each case must end with exactly one verify error carrying the given code; for example, 7 for a
  // new host missing host or port, 2 for each out-of-range value, including a recipient with a
  // line break in it.
  struct Case {
    const char* items;
    int code;
  } const cases[] = {
      {"NEW MAILHOST{Host = \"h\";}", 7},
      {"NEW MAILHOST{Port = 25;}", 7},
      {"EDIT MAILHOST(1){Port = 0;}", 2},
      {"EDIT MAILHOST(1){Port = 65536;}", 2},
      {"EDIT MAILHOST(1){NetTimeout = 0;}", 2},
      {"EDIT MAILHOST(1){Authenticate = 1;}", 2},
      {"EDIT MAILHOST(1){Password = \"" "012345678901234567890123456789012345678901234567890123456789" "\";}", 19},
      {"EDIT MAILHOST(1){TlsSha1Fingerprint = \"AA:BB\";}", 2},
      {"EDIT MAILHOST(1){SrvInfErrCode = 1;}", 21},
      {"CMD MAILHOST(1){Cmd = \"TEST_MSG\"; Host = \"x\";}", 1},
      {"CMD MAILHOST(1){Cmd = \"GET_SERVER_INFO\"; TestRecipient = \"a@x.org\";}", 10},
      {"CMD MAILHOST(1){Cmd = \"TEST_MSG\"; TestRecipient = \"a@x.org\\r\\nBcc: b@x.org\";}", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    std::string r = Write(c.items);
    EXPECT_NE(r.find("\"VerifyErrors\" : 1"), std::string::npos) << r;
    EXPECT_NE(r.find("\"Code\" :  " + std::to_string(c.code)), std::string::npos) << r;
  }
  // Port 65535 and a full 20-byte fingerprint in colon form both pass.
  EXPECT_EQ(Write("EDIT MAILHOST(1){Port = 65535; NetTimeout = 5; TlsSha1Fingerprint = "
                  "\"00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\";}"),
            WriteResult(0, 0, 0, CodeOnly(0)));
  // NetTimeout 5 is stored as 10: the write raises a low timeout instead of refusing it.
  EXPECT_EQ(rows("SELECT Port, NetTimeout FROM MAILHOST"), "65535|10;");
  // The same kind of write at access level 50 gets a different result than at the default level
  // 100, so the level is checked.
  EXPECT_EQ(Write("NEW MAILHOST{Host = \"h\"; Port = 25;}", 50), WriteResult(0, 1, 0, CodeIndex(1, 0)));
}

TEST_F(MailHostTypeTest, PasswordIsStoredEncodedAndNeverShown) {
  ASSERT_EQ(Write("NEW MAILHOST{Host = \"127.0.0.1\"; Port = 25; Authenticate = 1; UserName = \"u\"; "
                  "Password = \"pa$$word\";}"),
            WriteResult(0, 0, 0, CodeIndex(0, 1)));
  std::string stored = rows("SELECT Password FROM MAILHOST");
  EXPECT_EQ(stored.find("pa$$word"), std::string::npos);
  // The stored form holds no plain text and starts with '$'.
  EXPECT_EQ(stored[0], '$');
  std::string reply = Read("MAILHOST{i=1;Password;}");
  // Reads show a fixed mask of twelve asterisks.
  EXPECT_NE(reply.find("\"************\""), std::string::npos) << reply;
  // rows ends each row with ';', so the last character is dropped to look for the bare stored
  // form, which must not appear in the reply either.
  EXPECT_EQ(reply.find(stored.substr(0, stored.size() - 1)), std::string::npos);
  // The mask keeps the password; the delivery copy gets the plain text back.
  EXPECT_EQ(Write("EDIT MAILHOST(1){Password = \"************\"; UserName = \"v\";}"), WriteResult(0, 0, 0, CodeOnly(0)));
  // Writing the mask back leaves the stored password unchanged, while the other field in the same
  // write still changes.
  EXPECT_EQ(rows("SELECT Password FROM MAILHOST"), stored);
  SmtpMailHost* copy = SmtpMailHost_Dup(MailHost_GetSmtpMailHost(1), 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->Password, "pa$$word");
  SmtpMailHost_Free(&copy);
}

TEST_F(MailHostTypeTest, TestMailAndServerInformation) {
  ASSERT_EQ(Write("NEW MAILHOST{Host = \"127.0.0.1\"; Port = 25; From = \"plant@example.net\";}"),
            WriteResult(0, 0, 0, CodeIndex(0, 1)));
  // Without a TestRecipient the command gives code 13.
  EXPECT_EQ(Write("CMD MAILHOST(1){Cmd = \"TEST_MSG\";}"), WriteResult(0, 0, 0, CodeOnly(13)));
  EXPECT_EQ(Write("CMD MAILHOST(1){Cmd = \"TEST_MSG\"; TestRecipient = \"a@example.net\";}"),
            WriteResult(0, 0, 0, CodeOnly(0)));
  // The accepted mail sits in the single test slot, owned by the mail host type.
  EXPECT_EQ(mqueue_test_slot.state, 1);
  EXPECT_EQ(mqueue_test_slot.ownerType, MailHost_GetResourceType());
  // A second test mail while one is pending gives code 11.
  EXPECT_EQ(Write("CMD MAILHOST(1){Cmd = \"TEST_MSG\"; TestRecipient = \"a@example.net\";}"),
            WriteResult(0, 0, 0, CodeOnly(11)));

  // What the server said is shown only as well-formed JSON.
  MailHost* h = MailHost_GetRecord(1);
  h->SrvInf.SrvInfMsg = strdup("{\"auth\": [\"PLAIN\"]}");
  // Valid JSON is shown re-serialised, without the spaces it was stored with.
  EXPECT_NE(Read("MAILHOST{i=1;SrvInfMsg;}").find("\"SrvInfMsg\" : {\"auth\":[\"PLAIN\"]}"), std::string::npos);
  free(h->SrvInf.SrvInfMsg);
  h->SrvInf.SrvInfMsg = strdup("\"}, \"Password\": \"x");
  // Text that is not JSON is shown as an empty array, so it cannot break the reply around it.
  EXPECT_NE(Read("MAILHOST{i=1;SrvInfMsg;}").find("\"SrvInfMsg\" : []"), std::string::npos);
}

}  // namespace
