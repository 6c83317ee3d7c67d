// The log-mail hand-over thread: lists split by mail host, the addresses each item carries, the
// log mails it spools and the outcome an item reports, with real mail hosts and recipients.
#include "LogMail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../parbank/BankHarness.h"
#include "../parbank/PbDbFixture.h"
#include "MailHostRecords.h"
#include "MailQueueApi.h"
#include "Recipient.h"
#include "Resources.h"
#include "ResourcesMail.h"
#include "ResourceType.h"
#include "Secrets.h"
#include "WatchDog.h"
#include "msmtp_api.h"

namespace {

void releaseAll(MailPayload* p) { free_payload(p); }

class LogMailTest : public PbDbFixture {
 protected:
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
    Mail_ConnectResources();
    ASSERT_EQ(MailHost_InitTable(), 0);
    for (int i : {1, 2}) {
      MailHost* h = MailHost_Create(i);
      ASSERT_NE(h, nullptr);
      snprintf(h->Identifier, sizeof h->Identifier, "Host%d", i);
      h->account.Host = strdup("127.0.0.1");
      h->account.Port = 2525;
      h->account.From = strdup("plant@example.net");
    }
    MailHost_Create(3);  // a host without an account
    ASSERT_GE(Recipient_Init(), 0);
    ASSERT_EQ(ResourceType_CheckTable(&Recipient_Type), 0);
    mqueue_api_set_spool_path(root.path("/usr/local/var/mailqueue/").c_str());
    root.write("/usr/local/var/mailqueue/log_mail/.keep", "");
    ASSERT_EQ(LogMail_StartQueueThread(), 0);
  }
  void TearDown() override {
    for (int i = 1; i <= RECIPIENT_CAPACITY; i++) Recipient_Type.Slots.Free(i);
    mail_queue_destroy(&mqueue_log_queue, releaseAll);
    MailHost_InitTable();
    mqueue_api_set_spool_path("");
    Resources_MailHooks = {};
    PbDbFixture::TearDown();
  }
  int Rcpt(const std::string& address, int host, int active = 1) {
    PBAccess_SetContext(100, 1, "en", "tester");
    bank.Write("{NEW RECIPIENT{Address = \"" + address + "\"; MsgType = 1; Active = " + std::to_string(active) +
               "; MailHost = " + std::to_string(host) + ";}}");
    std::string reply = bank.Last().Text();
    size_t at = reply.find("\"i\" : ");
    EXPECT_NE(at, std::string::npos) << reply;
    return at == std::string::npos ? 0 : atoi(reply.c_str() + at + 6);
  }
  std::vector<LogMailItem*> Items(LogMailList* list) {
    std::vector<LogMailItem*> out;
    for (int k = 0; k < LogMail_CountItems(list); k++, LogMail_NextItem(list)) out.push_back(LogMail_CurrentItem(list));
    return out;
  }
  BankHarness bank;
};

TEST_F(LogMailTest, OneItemPerHostWithItsOwnAddresses) {
  int a = Rcpt("a@example.net", 1), b = Rcpt("b@example.net", 2), c = Rcpt("c@example.net", 1);
  int noHost = Rcpt("d@example.net", 3), inactive = Rcpt("e@example.net", 1, 0);
  std::vector<int32_t> given = {a, b, c, a, noHost, inactive, 0};
  LogMailList* list = LogMail_CreateMailList(given.data(), "subject", "body\n", "t;v\n");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(LogMail_CountItems(list), 2);
  ASSERT_TRUE(LogMail_WaitIdle(20000));
  std::vector<LogMailItem*> items = Items(list);
  EXPECT_STREQ(items[0]->addresses, "a@example.net:c@example.net");
  EXPECT_EQ(items[0]->mailHost, 1);
  EXPECT_EQ(std::vector<int32_t>(items[0]->recipients, items[0]->recipients + 3), (std::vector<int32_t>{a, c, 0}));
  EXPECT_STREQ(items[1]->addresses, "b@example.net");
  for (LogMailItem* item : items) {
    EXPECT_EQ(item->queued.load(), 1);
    EXPECT_EQ(LogMail_GetItemStatus(item), 1);  // spooled, not yet sent
  }
  // The queue marks the first one sent: it says so once, and its recipients count the mail.
  std::ofstream(std::string(items[0]->basePath) + ".sent").put('\n');
  EXPECT_EQ(LogMail_GetItemStatus(items[0]), 2);
  EXPECT_EQ(rows("SELECT i, MsgCount FROM RECIPIENT WHERE i IN (1, 2, 3) ORDER BY i"), "1|1;2|0;3|1;");
  EXPECT_EQ(LogMail_GetItemStatus(items[0]), 1);  // its ".queued" file is still there
  LogMail_FreeMailList(list);

  // Nobody usable with an address: no list at all.
  std::vector<int32_t> none = {noHost, inactive, 0};
  EXPECT_EQ(LogMail_CreateMailList(none.data(), "s", "b", nullptr), nullptr);
}

TEST_F(LogMailTest, AListFreedWhileTheThreadHasItIsFreedByTheThread) {
  int a = Rcpt("a@example.net", 1);
  std::vector<int32_t> given = {a, 0};
  for (int k = 0; k < 20; k++) {
    LogMailList* list = LogMail_CreateMailList(given.data(), "s", "b", nullptr);
    ASSERT_NE(list, nullptr);
    LogMail_FreeMailList(list);  // at once: the thread may still be preparing it
  }
  EXPECT_TRUE(LogMail_WaitIdle(20000));
}

}  // namespace
