// Rebuilding the queues from the spool and emptying the log folder at start-up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestRoot.h"
#include "msmtp_api.h"

namespace {

// Runs reread_mail_queue and the folder helpers against a spool inside a TestRoot; TearDown
// destroys the rebuilt queue with its payloads.
class MailRebuildTest : public ::testing::Test {
 protected:
  TestRoot root;
  LogCapture log;
  MailQueue* q = nullptr;
  const std::string dir = "/usr/local/var/mailqueue/";
  void TearDown() override { mail_queue_destroy(&q, free_payload); }

  // Writes the five files of one spooled mail under base: the .mailhost file gets hostFile, the
  // others a placeholder line, and any extension listed in skip is left out.
  void mail(const std::string& base, const std::string& hostFile = "index=2\nidentifier=MH2_ABCD\n",
            std::vector<std::string> skip = {}) {
    for (const char* ext : {".queued", ".mailhost", ".body", ".header", ".recipients"}) {
      bool skipped = false;
      for (const auto& s : skip) skipped |= s == ext;
      if (!skipped) root.write(dir + base + ext, std::string(ext) == ".mailhost" ? hostFile : "x\n");
    }
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    mail_queue_rewind(q);
    // Walks from the rewound cursor and keeps only the file name of each payload's base path.
    for (int i = 0; i < mail_queue_count(q); ++i, mail_queue_next(q)) {
      MailPayload* p = mail_queue_get_current(q, nullptr, nullptr, nullptr);
      std::string b = p->basePath;
      out.push_back(b.substr(b.rfind('/') + 1));
    }
    return out;
  }
};

TEST_F(MailRebuildTest, QueuesCurrentMailsInNameOrderAndDeletesOldOnes) {
  // The mails are written out of order; the rebuilt queue must come back sorted by name, so
  // _000020 comes before _000020_01, and that before _000500.
  mail("mail_0000000200_000001");
  mail("mail_0000000100_000500");
  mail("mail_0000000100_000020_01");
  mail("mail_0000000100_000020");
  // This mail has no body, so it is incomplete and removed.
  mail("mail_0000000050_000000", "index=2\nidentifier=MH2_ABCD\n", {".body"});
  // Its .mailhost has no identifier line.
  mail("mail_0000000060_000000", "index=2\n");
  mail("mail_0000000070_000000");
  // Mode 0654 sets the group execute bit, which marks a mail as old, so the rebuild deletes it.
  chmod(root.path(dir + "mail_0000000070_000000.queued").c_str(), 0654);
  // A body with no .queued file does not belong to the queue and is left alone.
  root.write(dir + "mail_0000000080_000000.body", "a test mail never sent\n");

  ASSERT_EQ(reread_mail_queue(root.path(dir).c_str(), &q, "mail"), 0);
  EXPECT_EQ(queued(), (std::vector<std::string>{"mail_0000000100_000020", "mail_0000000100_000020_01",
                                                "mail_0000000100_000500", "mail_0000000200_000001"}));
  for (const char* gone : {"mail_0000000050_000000", "mail_0000000060_000000", "mail_0000000070_000000"}) {
    EXPECT_FALSE(root.exists(dir + gone + ".queued")) << gone;
    EXPECT_FALSE(root.exists(dir + gone + ".mailhost")) << gone;
  }
  EXPECT_TRUE(root.exists(dir + "mail_0000000080_000000.body"));
  // One log line for each of the three deleted mails.
  EXPECT_EQ(log.Count("Removing old mail"), 3);
  MailPayload* p = mail_queue_select_oldest(q);
  // The oldest mail carries the host index and identifier read from its .mailhost file.
  EXPECT_EQ(p->mailHostIndex, 2);
  EXPECT_STREQ(p->identifier, "MH2_ABCD");
}

TEST_F(MailRebuildTest, BadlyNamedMailIsSetAsideAndTheRestStillQueued) {
  mail("junk");
  mail("mail_0000000300_000000");
  // The queue name passed in appears in the log line; the rebuild still succeeds.
  ASSERT_EQ(reread_mail_queue(root.path(dir).c_str(), &q, "error mail"), 0);
  EXPECT_EQ(queued(), std::vector<std::string>{"mail_0000000300_000000"});
  // The badly named mail's .queued file is renamed with .bad added, so the next rebuild skips it.
  EXPECT_TRUE(root.exists(dir + "junk.queued.bad"));
  EXPECT_EQ(log.Count("Can not reread error mail queue: corrupted filename in the queue-directory"), 1);
}

TEST_F(MailRebuildTest, LogFolderLosesOnlySpoolFiles) {
  const std::string logDir = dir + "log_mail/";
  root.write(logDir + "mail_0000000001_000000.dead", "");
  root.write(logDir + "mail_0000000001_000000.body", "x");
  root.write(logDir + "notes.txt", "kept");
  // Only files named like spool mails are deleted, whatever their extension.
  ASSERT_EQ(cleanup_log_mail_files(root.path(logDir).c_str()), 0);
  EXPECT_FALSE(root.exists(logDir + "mail_0000000001_000000.dead"));
  EXPECT_FALSE(root.exists(logDir + "mail_0000000001_000000.body"));
  EXPECT_TRUE(root.exists(logDir + "notes.txt"));
  // A null folder gives 71.
  EXPECT_EQ(cleanup_log_mail_files(nullptr), 71);
}

TEST_F(MailRebuildTest, CreateDirStopsAtAFile) {
  root.write("/a/file", "x");
  // A path that runs through an existing file cannot be made and gives -1, while the missing
  // parents of a new path are all made in one call.
  EXPECT_EQ(create_dir(root.path("/a/file/b/").c_str()), -1);
  EXPECT_EQ(log.Count("Create_dir: cannot create the directory"), 1);
  EXPECT_EQ(create_dir(root.path("/a/new/deeper").c_str()), 0);
  EXPECT_TRUE(root.exists("/a/new/deeper"));
}

}  // namespace
