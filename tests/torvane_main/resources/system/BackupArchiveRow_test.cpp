// The backup thread's writes to its archive row against the bank's own transactions: the test
// plays the application motor, which serves the thread's requests one at a time and, between
// them, runs requests of other clients in transactions of their own on the one connection.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "BackupRestoreState.h"
#include "DBInterf.h"
#include "FileRes.h"
#include "PBInterfClient.h"
#include "ParBank.h"
#include "SockUtil.h"
#include "SystemJobs.h"
#include "TestDb.h"
#include "WatchDog.h"
#include "WholeBank.h"

namespace {

// The thread's requests, handed to the test's thread and answered there.
struct MotorDesk {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> request;  // the body of the request waiting
  std::optional<std::string> reply;    // header and body of its answer
  uint32_t status = 0;
  std::string body;
};
MotorDesk desk;

int deskAsk(const char* body, uint32_t type, uint8_t* reply, uint32_t capacity) {
  EXPECT_EQ(type, SYSTEM_REQ_RESOURCE);
  std::unique_lock<std::mutex> l(desk.m);
  desk.request = body;
  desk.cv.notify_all();
  if (!desk.cv.wait_for(l, std::chrono::seconds(60), [] { return desk.reply.has_value(); })) return 408;
  memset(reply, 0, capacity);
  memcpy(reply, desk.reply->data(), std::min<size_t>(desk.reply->size(), capacity - 1));
  desk.reply.reset();
  return 0;
}

class BackupArchiveRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    System_ResetJobState();
    ASSERT_NO_FATAL_FAILURE(WholeBank::Open(root));
    ASSERT_NO_FATAL_FAILURE(WholeBank::Start());
    ParBankHooks hooks = ParBank_GetHooks();
    hooks.GetPeerUid = [](uint32_t* uid) { return *uid = static_cast<uint32_t>(geteuid()), 0; };
    // The harness's writes read their answers where it keeps them; the thread's get their status.
    hooks.SetReply = [](const char* body, uint32_t length, uint32_t status) {
      desk.status = status;
      desk.body.assign(body ? body : "", body ? length : 0);
      RequestHarness::LastReply().assign(body ? body : "", body ? strnlen(body, length) : 0);
    };
    ParBank_SetHooks(&hooks);
    SystemJobOps ops{};
    ops.Ask = deskAsk;
    System_SetJobOps(ops);
    db = DBInterf_GetDb(DBINTERF_PARBANK);
    // The thread registers with the watchdog, which runs here for a stand-in of the program.
    root.write("/dev/watchdog", "");
    app = fork();
    if (app == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(app, 0);
    WatchDog_ResetForTest();
    ASSERT_EQ(WatchDog_Run(app), 0);
  }
  void TearDown() override {
    WatchDog_Stop();
    WatchDog_ResetForTest();
    if (app > 0) {
      kill(app, SIGKILL);
      waitpid(app, nullptr, 0);
    }
    System_ResetJobOps();
    WholeBank::Stop();
    EXPECT_EQ(DBInterf_Close(DBINTERF_PARBANK), 0);
    System_ResetJobState();
  }

  // Answers the thread's request as the bank's dispatcher does for a request of type 7.
  void serve(const std::string& text) {
    std::string message(PBINTERF_HEADER_SIZE, '\0');
    SockUtil_PutLE32(reinterpret_cast<uint8_t*>(message.data()), PBINTERF_MAGIC);
    SockUtil_PutLE32(reinterpret_cast<uint8_t*>(message.data()) + 4, static_cast<uint32_t>(text.size()));
    SockUtil_PutLE32(reinterpret_cast<uint8_t*>(message.data()) + 8, SYSTEM_REQ_RESOURCE);
    message += text + std::string(1, '\0');
    ParBank_BackupRequest(reinterpret_cast<uint8_t*>(message.data()), static_cast<uint32_t>(text.size()),
                          SYSTEM_REQ_RESOURCE);
    std::string answer(PBINTERF_HEADER_SIZE, '\0');
    PBInterf_PutReplyHeader(static_cast<uint32_t>(desk.body.size()) + PBINTERF_HEADER_SIZE, desk.status,
                            reinterpret_cast<uint8_t*>(answer.data()));
    answer += desk.body;
    std::lock_guard<std::mutex> l(desk.m);
    desk.reply = answer;
    desk.cv.notify_all();
  }

  TestRoot root;
  sqlite3* db = nullptr;
  pid_t app = -1;
};

// After each answer another client's write opens a transaction; it fails and is rolled back
// before the bank takes the thread's next request, or once the thread has ended. The archive
// row's name and status must survive that rollback, in the table as in memory.
TEST_F(BackupArchiveRowTest, ArchiveRowOutlivesARolledBackTransactionOfTheBank) {
  const std::string made =
      RequestHarness::Write("{NEW FILERES{Name=\"cal\";FileName=\"cal\";Type=4;NoUpload=1;Description=\"d\";}}");
  const int fileRes = RequestHarness::NewIndex(made);
  ASSERT_GT(fileRes, 0) << made;
  ASSERT_EQ(RequestHarness::Codes(RequestHarness::Write("{CMD SYSTEM(1){Cmd=\"BackupCalendarRes\";BackupFileRes=" +
                                                        std::to_string(fileRes) + ";}}")),
            "0");

  bool open = false;
  int served = 0;
  for (;;) {
    std::optional<std::string> request;
    {
      // The thread's end is not signalled: it is looked for between short waits.
      std::unique_lock<std::mutex> l(desk.m);
      auto ready = [] { return desk.request.has_value() || !System_IsBackupThreadAlive(); };
      for (int i = 0; i < 6000 && !ready(); i++) desk.cv.wait_for(l, std::chrono::milliseconds(10));
      ASSERT_TRUE(ready()) << "the backup thread neither asked nor ended";
      request.swap(desk.request);
    }
    if (open) {
      ASSERT_EQ(DBInterf_Rollback(db), SQLITE_OK);
      open = false;
    }
    if (!request) break;
    serve(*request);
    served++;
    ASSERT_EQ(DBInterf_BeginTransaction(db), SQLITE_OK);
    ASSERT_EQ(DBInterf_Exec(db, ("UPDATE FILERES SET Description = 'other client' WHERE i = " + std::to_string(fileRes)).c_str()), SQLITE_OK);
    open = true;
  }
  // The alive flag drops as the thread's last act: the job is over.
  EXPECT_GE(served, 1);
  EXPECT_EQ(System_GetBackupErrorCode(), 0) << System_GetBackupErrMsg();
  EXPECT_EQ(FileRes_GetStatus(fileRes), 1);
  const std::string row = TestDb_Rows(
      db, "SELECT Status, FileName LIKE 'cal%.tar.gz', Description FROM FILERES WHERE i = " + std::to_string(fileRes));
  EXPECT_EQ(row, "1|1|d;");
}

}  // namespace
