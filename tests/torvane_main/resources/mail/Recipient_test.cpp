// Recipients through the dispatcher: the verify table, generated identifiers, the test-mail
// command against a stand-in mail module, restore and the mail-host cascade.
#include "Recipient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <vector>
#include <string>

#include "../parbank/BankHarness.h"
#include "../parbank/PbDbFixture.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesMail.h"

namespace {

struct FakeMail {
  int sendResult = 0;
  int sends = 0;
  std::string to;
  int ownerType = 0, ownerIndex = 0;
  bool hostComplete = true;
} fake;

// Mail host slots 1 and 2 exist; only a complete one yields an account.
SmtpMailHost* fakeAccount(int i) {
  // Only the address of dummy is used, as a non-null account pointer; the tests never read it as
  // an account.
  static char dummy;
  return (i == 1 || i == 2) && fake.hostComplete ? reinterpret_cast<SmtpMailHost*>(&dummy) : nullptr;
}

class RecipientTest : public PbDbFixture {
 protected:
  void SetUp() override {
    PbDbFixture::SetUp();
    // Reset for each test: sends succeed (0), nothing is counted yet, and the hosts are complete.
    fake = FakeMail{};
    // The send hook records its arguments and returns fake.sendResult. The lookup and status hooks
    // accept mail host slots 1 and 2 only, so MailHost = 3 fails in VerifyRules. The remaining
    // hooks give fixed answers.
    Resources_MailHooks = {
        [](const char* to, const char*, const char*, const SmtpMailHost*, int type, int index, int) {
          fake.sends++;
          fake.to = to;
          fake.ownerType = type;
          fake.ownerIndex = index;
          return fake.sendResult;
        },
        fakeAccount,
        [](int i) { return i == 1 || i == 2 ? 0 : 1; },
        [] { return 0; },
        [](int, int) { return 0; },
        [] { return 0; },
        [](int) { return "test text"; },
        nullptr,
    };
    // The recipient type must be set up first, then its table checked against the database, then
    // its rows loaded into the slots.
    ASSERT_GE(Recipient_Init(), 0);
    ASSERT_EQ(ResourceType_CheckTable(&Recipient_Type), 0);
    ResourceType_InitData(&Recipient_Type);
  }
  void TearDown() override {
    // Every slot is freed so the next test's Recipient_Init starts from empty slots.
    for (int i = 1; i <= RECIPIENT_CAPACITY; i++) Recipient_Type.Slots.Free(i);
    Resources_MailHooks = {};
    PbDbFixture::TearDown();
  }
  // The caller runs at access level 100 unless the test asks otherwise. VerifyRules passes 10 to
  // show that such a caller is refused with code 1.
  std::string Write(const std::string& items, unsigned level = 100) {
    PBAccess_SetContext(level, 1, "en", "tester");
    bank.Write("{" + items + "}");
    // Generated identifiers are random; the reply is compared without them.
    return std::regex_replace(bank.Last().Text(), std::regex(",\n\"Identifier\" : \"Rcpt[0-9_]+\""), "");
  }
  BankHarness bank;
};

TEST_F(RecipientTest, NewGetsAGeneratedIdentifierAndDefaults) {
  ASSERT_EQ(Write("NEW RECIPIENT{Address = \"ops@example.net\"; MsgType = 1; Active = 1; MailHost = 1;}"),
            WriteResult(0, 0, 0, CodeIndex(0, 1)));
  // Generated identifiers have the form Rcpt, the slot index, an underscore, then digits.
  EXPECT_TRUE(std::regex_match(rows("SELECT Identifier FROM RECIPIENT"), std::regex("Rcpt1_\\d+;")));
  EXPECT_EQ(rows("SELECT Name, Address, Active, MsgType, MailHost, MsgCount, AccessLevel FROM RECIPIENT"),
            "Recipient|ops@example.net|1|1|1|0|50;");
  EXPECT_EQ(Recipient_GetMailHostIndex(1), 1);
  EXPECT_STREQ(Recipient_GetAddress(1), "ops@example.net");
  // An identifier of 31 characters is accepted into slot 2. The next case shows that 32 characters
  // are refused with code 19.
  EXPECT_NE(Write("NEW RECIPIENT{Identifier = \"" + std::string(31, 'a') + "\";}").find("\"Code\" :  0,\n\"i\" : 2"),
            std::string::npos);
  EXPECT_EQ(Write("NEW RECIPIENT{Identifier = \"" + std::string(32, 'a') + "\";}"),
            WriteResult(0, 0, 1, CodeIndex(19, 0)));
  // The increment returns the new count and also writes it to the database row.
  EXPECT_EQ(Recipient_IncrementMsgCount(1), 1);
  EXPECT_EQ(rows("SELECT MsgCount FROM RECIPIENT WHERE i = 1"), "1;");
}

TEST_F(RecipientTest, VerifyRules) {
  ASSERT_EQ(Write("NEW RECIPIENT{Address = \"a@example.net\";}"), WriteResult(0, 0, 0, CodeIndex(0, 1)));
  struct Case {
    const char* values;
    int code;
  } const cases[] = {
      {"MsgCount = 3;", 2},
      {"Flags = 1;", 21},
      {"TestSendStat = 0;", 21},
      {"Active = 2;", 2},
      {"MsgType = -1;", 2},
      {"MailHost = 3;", 5},
      {"i = 2;", 2},
      // Addresses reach mail headers and the SMTP envelope: one plain address.
      {"Address = \"a@x.org\\r\\nBcc: b@x.org\";", 2},
      {"Address = \"a@x.org, b@x.org\";", 2},
      {"Address = \"no-at-sign\";", 2},
  };
  // Each refused edit of recipient 1 is answered by WriteResult(0, 1, 0, ...), where accepted
  // writes give 0 in the second place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    EXPECT_EQ(Write(std::string("EDIT RECIPIENT(1){") + c.values + "}"), WriteResult(0, 1, 0, CodeOnly(c.code)));
  }
  // MailHost 0 and an empty address are accepted together, so a recipient can be left without a
  // host and without an address.
  EXPECT_EQ(Write("EDIT RECIPIENT(1){MailHost = 0; Address = \"\";}"), WriteResult(0, 0, 0, CodeOnly(0)));
  EXPECT_EQ(Write("EDIT RECIPIENT(1){Active = 1;}", 10), WriteResult(0, 1, 0, CodeOnly(1)));
  EXPECT_EQ(Write("NEW RECIPIENT{Active = 1;}", 10), WriteResult(0, 1, 0, CodeIndex(1, 0)));
}

TEST_F(RecipientTest, TestMailCommand) {
  ASSERT_EQ(Write("NEW RECIPIENT{Address = \"a@example.net\"; MsgType = 1; MailHost = 1;} "
                  "NEW RECIPIENT{Address = \"b@example.net\"; MsgType = 0; MailHost = 1;}"),
            WriteResult(0, 0, 0, CodeIndex(0, 1) + ",\n" + CodeIndex(0, 2)));
  struct Case {
    const char* items;
    int code;
  } const cases[] = {
      {"CMD RECIPIENT(1){Cmd = \"TEST\";}", 10},
      {"CMD RECIPIENT(1){Active = 1;}", 10},
      {"CMD RECIPIENT(2){Cmd = \"TEST_MSG\";}", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    EXPECT_EQ(Write(c.items), WriteResult(0, 0, 0, CodeOnly(c.code)));
  }
  EXPECT_EQ(fake.sends, 0);
  EXPECT_EQ(Write("CMD RECIPIENT(1){Cmd = \"TEST_MSG\";}"), WriteResult(0, 0, 0, CodeOnly(0)));
  EXPECT_EQ(fake.to, "a@example.net");
  EXPECT_EQ(fake.ownerType, Recipient_GetResourceType());
  EXPECT_EQ(fake.ownerIndex, 1);
  // A send hook that answers -1 comes back to the caller as code 11.
  fake.sendResult = -1;  // another test mail is pending
  EXPECT_EQ(Write("CMD RECIPIENT(1){Cmd = \"TEST_MSG\";}"), WriteResult(0, 0, 0, CodeOnly(11)));
  // With no complete host, fakeAccount returns null and the command gives 4.
  fake.hostComplete = false;
  EXPECT_EQ(Write("CMD RECIPIENT(1){Cmd = \"TEST_MSG\";}"), WriteResult(0, 0, 0, CodeOnly(4)));
}

TEST_F(RecipientTest, RestoreKeepsCountsAndMailHostDeleteUnlinksEveryUser) {
  PBReqCommon_ResetPools();
  // A restore item for slot 4096 is built and passed straight to PutRestore. Unlike an EDIT, which
  // refuses MsgCount with code 2, the restore keeps MsgCount 12.
  PutRequestItem* item = PBReqPutParser_NewRequest(Recipient_Columns, 4096, PB_VERB_RESTORE, PB_ALLOC_POOL);
  item->PutRestore = Recipient_Type.PutRestore;
  PBReqPutParser_AddValueToRequest(item, RECIPIENT_ADDRESS, PB_ALLOC_POOL, "z@example.net");
  PBReqPutParser_AddIntValue(item, RECIPIENT_MSGCOUNT, PB_ALLOC_POOL, 12);
  PBReqPutParser_AddIntValue(item, RECIPIENT_MAILHOST, PB_ALLOC_POOL, 2);
  PBReqPutParser_AddIntValue(item, RECIPIENT_MSGTYPE, PB_ALLOC_POOL, 1);
  // The value -9 is never a real code, so reading 0 afterwards proves that PutRestore wrote the
  // code.
  int code = -9;
  Recipient_Type.PutRestore(item, &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(rows("SELECT i, MsgCount FROM RECIPIENT"), "4096|12;");
  // The two new recipients take slots 1 and 2. Only slot 1 uses host 2, like the restored 4096.
  ASSERT_EQ(Write("NEW RECIPIENT{MailHost = 2;} NEW RECIPIENT{MailHost = 1;}"),
            WriteResult(0, 0, 0, CodeIndex(0, 1) + ",\n" + CodeIndex(0, 2)));
  EXPECT_EQ(Recipient_IsMailHostUsed(2), 1);

  PBReqCommon_ResetPools();
  // head is a dummy node: UnlinkMailHost appends its EDIT items after tail, and the loop reads
  // them from head.Next.
  PutRequestItem head{};
  PutRequestItem* tail = &head;
  ParBank_NewDeleteMark();
  ASSERT_EQ(Recipient_UnlinkMailHost(2, &tail), 1);
  std::vector<int> edited;
  for (PutRequestItem* i = head.Next; i; i = i->Next) {
    EXPECT_EQ(i->Verb, PB_VERB_EDIT);
    edited.push_back(i->Index);
  }
  // Both users of host 2 get an EDIT, in index order. Recipient 2, on host 1, is left alone.
  EXPECT_EQ(edited, (std::vector<int>{1, 4096}));

  // The template reference is the quoted keyword with the address in parentheses. Parsing it gives
  // back index 4096, and the bare keyword gives -1.
  char ref[300];
  ASSERT_GT(Recipient_PrintTemplateRef(4096, ref, sizeof ref), 0);
  EXPECT_STREQ(ref, "\"RECIPIENT(z@example.net)\"");
  char parse[] = "RECIPIENT(z@example.net)";
  EXPECT_EQ(Recipient_TemplateParseResIndex(parse), 4096);
  char bare[] = "RECIPIENT";
  EXPECT_EQ(Recipient_TemplateParseResIndex(bare), -1);
}

}  // namespace
