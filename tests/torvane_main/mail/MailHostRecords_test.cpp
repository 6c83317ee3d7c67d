/*
 * Tests the fixed table of mail host records, whose valid slots run from 1 to MAILHOST_MAX. Each
 * slot holds an SMTP account that keeps its password only in an encoded stored form. The fixture
 * reloads the secrets and resets the table before and after every test, so each test starts with
 * all slots empty. Its make helper fills one slot with a complete login account. The tests follow
 * a record through its status codes, the completeness check that hands out the account, identifier
 * checks, copies that decode or keep the password, the next-send time and lookup by identifier.
 */
#include "MailHostRecords.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "LogCapture.h"
#include "Password.h"
#include "Secrets.h"
#include "TestRoot.h"

namespace {
class MailHostTest : public ::testing::Test {
 protected:
  TestRoot root;  // no settings file: the built-in password constants
  // Collects log lines so tests can count messages, such as the refusal texts of
  // MailHost_GetSmtpMailHost.
  LogCapture log;
  void SetUp() override {
    Secrets_Reload();
    // A reset table must report 0, which leaves every slot empty; the status and lookup checks
    // below rely on that.
    ASSERT_EQ(MailHost_InitTable(), 0);
  }
  void TearDown() override {
    MailHost_InitTable();  // frees whatever a test left behind
    // Reloaded again so the next fixture does not inherit the secrets state of this test.
    Secrets_Reload();
  }

  // A complete account with login; its password in the stored form.
  MailHost* make(int i, const char* id, const char* password = "s3cret") {
    // Null when the slot is out of range or already taken; make passes that null on, and the
    // caller's ASSERT stops the test.
    MailHost* h = MailHost_Create(i);
    if (!h) return nullptr;
    // Only the record's own Identifier array is filled here; the account's Identifier stays null
    // until MailHost_GetSmtpMailHost accepts the account.
    strcpy(h->Identifier, id);
    SmtpMailHost& a = h->account;
    a.Host = strdup("smtp.example.net");
    a.Port = 587;
    a.From = strdup("plant@example.net");
    // An empty authentication string still counts as a login: only a null one lets the account go
    // without a password.
    a.authentication = strdup("");
    a.UserName = strdup("plant");
    // Kept in the encoded stored form; SmtpMailHost_Dup with 1 turns it back into plain text.
    a.Password = MailHost_EncodePassword(password);
    a.TlsNoCertCheck = 1;
    a.TlsMinDhPrimeBits = -1;
    return h;
  }
};
}  // namespace

TEST_F(MailHostTest, SlotStatusThroughCreateAndFree) {
  // Slot 0 and MAILHOST_MAX + 1 lie outside the table and give -2, while MAILHOST_MAX is the
  // highest valid slot and is still empty (1).
  EXPECT_EQ(MailHost_IndexStatus(0), -2);
  EXPECT_EQ(MailHost_IndexStatus(MAILHOST_MAX + 1), -2);
  EXPECT_EQ(MailHost_Create(0), nullptr);
  EXPECT_EQ(MailHost_Create(MAILHOST_MAX + 1), nullptr);
  EXPECT_EQ(MailHost_IndexStatus(MAILHOST_MAX), 1);

  MailHost* h = make(MAILHOST_MAX, "MH128");
  ASSERT_NE(h, nullptr);
  // A new record starts with no send time set.
  EXPECT_EQ(h->NextSendTime, 0);
  EXPECT_EQ(MailHost_IndexStatus(MAILHOST_MAX), 0);
  EXPECT_EQ(MailHost_Create(MAILHOST_MAX), nullptr) << "a taken slot is never overwritten";
  EXPECT_EQ(MailHost_GetRecord(MAILHOST_MAX), h);

  // Any structId other than MAILHOST_STRUCT_ID marks the record as damaged: status -1, no record
  // is handed out, and Free refuses with -1 instead of touching it.
  h->structId = 0xdeadbeef;
  EXPECT_EQ(MailHost_IndexStatus(MAILHOST_MAX), -1);
  EXPECT_EQ(MailHost_GetRecord(MAILHOST_MAX), nullptr);
  EXPECT_EQ(MailHost_Free(MAILHOST_MAX), -1);
  // Put back so that the record can be freed normally below.
  h->structId = MAILHOST_STRUCT_ID;

  // Freeing an empty slot changes nothing, not even a neighbour.
  EXPECT_EQ(MailHost_Free(MAILHOST_MAX - 1), 1);
  // Slot 0 is out of range, so Free gives -2, as IndexStatus does.
  EXPECT_EQ(MailHost_Free(0), -2);
  EXPECT_EQ(MailHost_IndexStatus(MAILHOST_MAX), 0);

  // The record goes with every text it owns, including a pending server query (ASan checks).
  h->SrvInf.SrvInfMsg = strdup("{}");
  // A copy made with 0 keeps the stored password; Free must release it together with the message
  // text.
  h->SrvInf.SrvInfAccount = SmtpMailHost_Dup(&h->account, 0);
  EXPECT_EQ(MailHost_Free(MAILHOST_MAX), 0);
  // After Free the slot reads as empty (1) and can be created again.
  EXPECT_EQ(MailHost_IndexStatus(MAILHOST_MAX), 1);
  // Locking a slot that holds no record fails with -1.
  EXPECT_EQ(MailHost_LockSmptHost(MAILHOST_MAX), -1);
}

TEST_F(MailHostTest, AccountIsRefusedUntilComplete) {
  struct Case {
    const char* name;
    // Each case damages one field of a freshly made account before the lookup.
    void (*spoil)(SmtpMailHost&);
    const char* message;  // null: the account is usable
  } cases[] = {
      {"complete", [](SmtpMailHost&) {}, nullptr},
      {"no host", [](SmtpMailHost& a) { free(a.Host), a.Host = nullptr; }, "The mailhost does not have an host address"},
      {"empty host", [](SmtpMailHost& a) { a.Host[0] = 0; }, "The mailhost does not have an host address"},
      {"port 0", [](SmtpMailHost& a) { a.Port = 0; }, "The mailhost does not have a valid port number"},
      {"no user", [](SmtpMailHost& a) { free(a.UserName), a.UserName = nullptr; }, "The mailhost does not have an user name"},
      {"no password", [](SmtpMailHost& a) { free(a.Password), a.Password = nullptr; }, "The mailhost does not have a password"},
      {"no login needs no password",
       [](SmtpMailHost& a) {
         free(a.authentication), a.authentication = nullptr;
         free(a.Password), a.Password = nullptr;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, freed at its end, so each case sees only its own damage.
    MailHost* h = make(7, "MH7_ABCD");
    ASSERT_NE(h, nullptr);
    c.spoil(h->account);
    // Cleared so that the count below sees only the message from this lookup.
    log.Clear();
    SmtpMailHost* a = MailHost_GetSmtpMailHost(7);
    if (c.message) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(log.Count(c.message), 1);
      // A refused account is not given the record's identifier.
      EXPECT_EQ(h->account.Identifier, nullptr);
    } else {
      ASSERT_EQ(a, &h->account);
      // An accepted account gets its slot index and the record's identifier filled in.
      EXPECT_EQ(a->index, 7);
      EXPECT_STREQ(a->Identifier, "MH7_ABCD");
    }
    EXPECT_EQ(MailHost_Free(7), 0);
  }
  // Slot 7 is empty after the last Free, so the lookup yields null.
  EXPECT_EQ(MailHost_GetSmtpMailHost(7), nullptr);
}

TEST_F(MailHostTest, ValidateComparesSlotAndIdentifier) {
  ASSERT_NE(make(3, "MH3_QWER"), nullptr);
  // The slot index comes back when the slot holds a record with this identifier; a null identifier
  // skips the identifier check.
  EXPECT_EQ(MailHost_Validate(3, "MH3_QWER"), 3);
  EXPECT_EQ(MailHost_Validate(3, nullptr), 3);
  // A different identifier yields 0, not -1.
  EXPECT_EQ(MailHost_Validate(3, "MH3_ZZZZ"), 0);
  EXPECT_EQ(MailHost_Validate(4, nullptr), 0);
  // An empty slot also gives 0 and logs that the slot could not be locked, so Validate goes
  // through the slot lock.
  EXPECT_EQ(log.Count("Could not lock the smpt mail host with index 4"), 1);

  // A deleted slot used again by another host no longer accepts the old identifier.
  ASSERT_EQ(MailHost_Free(3), 0);
  ASSERT_NE(make(3, "MH3_NEWW"), nullptr);
  // A saved identifier thus tells a reused slot apart from the host it was saved for.
  EXPECT_EQ(MailHost_Validate(3, "MH3_QWER"), 0);
  EXPECT_EQ(MailHost_FindByIdentifier("MH3_NEWW"), 3);

  // The locks are all released again.
  EXPECT_EQ(MailHost_LockResource(), 0);
  // These calls succeed here, which checks that the calls above left no lock behind.
  EXPECT_EQ(MailHost_LockSmptHost(3), 0);
  EXPECT_EQ(MailHost_UnLockResource(), 0);
  EXPECT_EQ(MailHost_UnLockSmptHost(3), 0);
}

TEST_F(MailHostTest, CopiesOwnTheirTextsAndDecodeThePassword) {
  MailHost* h = make(5, "MH5_ABCD", "pa$$ word");
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->account.Password, nullptr);
  EXPECT_EQ(std::string(h->account.Password).find("pa$$"), std::string::npos) << "kept only in stored form";
  const SmtpMailHost* a = MailHost_GetSmtpMailHost(5);
  ASSERT_NE(a, nullptr);

  // Dup with 1 gives a delivery copy with the password decoded; with 0 the copy keeps the stored
  // form.
  SmtpMailHost* delivery = SmtpMailHost_Dup(a, 1);
  SmtpMailHost* info = SmtpMailHost_Dup(a, 0);
  ASSERT_NE(delivery, nullptr);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(delivery->Password, "pa$$ word");
  EXPECT_STREQ(info->Password, a->Password);
  for (const SmtpMailHost* c : {delivery, info}) {
    EXPECT_EQ(c->index, 5);
    EXPECT_EQ(c->Port, 587);
    EXPECT_EQ(c->TlsNoCertCheck, 1);
    EXPECT_EQ(c->TlsMinDhPrimeBits, -1);
    EXPECT_STREQ(c->Identifier, "MH5_ABCD");
    // Same text at a different address: each copy owns its strings, so freeing the host leaves
    // them valid.
    EXPECT_NE(c->Identifier, a->Identifier);
    EXPECT_NE(c->Host, a->Host);
    EXPECT_STREQ(c->authentication, "");
    // A field that was never set stays null in the copy.
    EXPECT_EQ(c->NtlmDomain, nullptr);
  }
  SmtpMailHost_Free(&info);
  // SmtpMailHost_Free takes the pointer's address and clears the pointer.
  EXPECT_EQ(info, nullptr);

  // A copy outlives its host.
  ASSERT_EQ(MailHost_Free(5), 0);
  EXPECT_STREQ(delivery->Host, "smtp.example.net");
  SmtpMailHost_Free(&delivery);
  SmtpMailHost_Free(&delivery);  // a cleared pointer is left alone
}

TEST_F(MailHostTest, StoredTextThatDoesNotDecodeIsUsedUnchanged) {
  MailHost* h = make(9, "MH9_ABCD");
  ASSERT_NE(h, nullptr);
  // Three stored texts that are not valid encodings, one of them empty, reach the delivery copy
  // unchanged instead of making Dup fail.
  for (const char* stored : {"plain-old", "$02XYZ", ""}) {
    free(h->account.Password);
    h->account.Password = strdup(stored);
    SmtpMailHost* c = SmtpMailHost_Dup(&h->account, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->Password, stored);
    SmtpMailHost_Free(&c);
  }
}

TEST_F(MailHostTest, PasswordEncodingRefusesWhatCannotBeReadBack) {
  // PASSWORD_MAX_LENGTH - 1 characters is the longest plain password that encodes and then decodes
  // back whole; one more is refused with null.
  std::string longest(PASSWORD_MAX_LENGTH - 1, 'p');
  char* stored = MailHost_EncodePassword(longest.c_str());
  ASSERT_NE(stored, nullptr);
  // An account holding nothing but a password is enough for Dup.
  SmtpMailHost a{};
  a.Password = stored;
  SmtpMailHost* c = SmtpMailHost_Dup(&a, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Password, longest);
  SmtpMailHost_Free(&c);
  // Freed by hand, because a lives on the stack and is never passed to SmtpMailHost_Free.
  free(stored);

  EXPECT_EQ(MailHost_EncodePassword(std::string(PASSWORD_MAX_LENGTH, 'p').c_str()), nullptr);
  EXPECT_EQ(MailHost_EncodePassword(nullptr), nullptr);
}

TEST_F(MailHostTest, NextSendTimeBelongsToTheHost) {
  ASSERT_NE(make(2, "MH2_ABCD"), nullptr);
  EXPECT_EQ(MailHost_GetNextSendTime(2), 0);
  MailHost_SetNextSendTime(2, 12345);
  EXPECT_EQ(MailHost_GetNextSendTime(2), 12345);
  MailHost_SetNextSendTime(1, 99);  // no host: nothing happens
  // A slot with no host and the invalid slot 0 both read 0.
  EXPECT_EQ(MailHost_GetNextSendTime(1), 0);
  EXPECT_EQ(MailHost_GetNextSendTime(0), 0);

  // A re-created slot starts resting from nothing.
  ASSERT_EQ(MailHost_Free(2), 0);
  ASSERT_NE(make(2, "MH2_EFGH"), nullptr);
  EXPECT_EQ(MailHost_GetNextSendTime(2), 0);
}

TEST_F(MailHostTest, FindByIdentifierGivesTheLowestIndex) {
  // The higher slot is created first, so the answer cannot come from creation order.
  ASSERT_NE(make(10, "SAME"), nullptr);
  ASSERT_NE(make(4, "SAME"), nullptr);
  // The scan returns the lowest matching slot.
  EXPECT_EQ(MailHost_FindByIdentifier("SAME"), 4);
  // Matching is case-sensitive.
  EXPECT_EQ(MailHost_FindByIdentifier("same"), -1);
  // A null name gives -1, as no match does.
  EXPECT_EQ(MailHost_FindByIdentifier(nullptr), -1);
}
