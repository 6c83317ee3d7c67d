// System statistics from /proc fixtures below a test root, the file-system figures with the
// low-disk event on small file systems of their own, and the upgrade event across a restart.
#include "SystemStat.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "LogCapture.h"
#include "SystemFakes.h"
#include "TestRoot.h"

namespace {

// Each test starts with fresh fakes, reset module state and /proc fixtures under a test root, with
// the log captured.
class SystemStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeEvents::Install();
    // Resets after installing the fakes so that nothing from an earlier test carries into this
    // one.
    SystemStat_ResetForTest();
    // First counter snapshot; the figures of a pass are differences from it, out of a total of
    // 1000 ticks here.
    root.write("/proc/stat", "cpu  100 10 50 800 20 5 5 0 0 10\ncpu0 100 10 50 800 20 5 5 0 0 10\n");
    root.write("/proc/loadavg", "0.50 0.25 0.10 1/80 123\n");
    root.write("/proc/meminfo",
               "MemTotal: 1000 kB\nMemFree: 400 kB\nBuffers: 30 kB\nCached: 120 kB\nActive: 200 kB\n"
               "Inact_dirty: 10 kB\nInact_clean: 20 kB\nInact_laundry: 5 kB\n");
    root.write("/proc/uptime", "4242.50 9000.00\n");
    // Two channels, numbered 0 and 1, each with its own tx and rx counters.
    root.write("/proc/tty/driver/IMX-uart",
               "serinfo:1.0 driver revision:\n0: uart:IMX mmio:0x0 irq:58 tx:1200 rx:340 RTS\n"
               "1: uart:IMX mmio:0x1 irq:59 tx:7 rx:9 RTS\n");
  }
  void TearDown() override {
    // Module state is reset while the fakes are still installed, and only then is the table taken
    // away.
    SystemStat_ResetForTest();
    FakeEvents::Remove();
  }
  TestRoot root;
  LogCapture log;
};

TEST_F(SystemStatTest, FiguresOfOnePass) {
  ASSERT_EQ(SystemStat_Init(), 1);
  // 100 more ticks in all: 30 user, 70 idle.
  root.write("/proc/stat", "cpu  130 10 50 870 20 5 5 0 0 10\n");
  // The expectations show microseconds read back in seconds: 12000000 gives 12, and the average of
  // 5 matches 20000000 divided by 4.
  SystemStat_Update(12000000, 4, 20000000, 3000000, 15000000, 988);
  EXPECT_DOUBLE_EQ(SystemStat_GetAppMotorLast(), 12);
  EXPECT_DOUBLE_EQ(SystemStat_GetAppMotorAvg(), 5);
  EXPECT_DOUBLE_EQ(SystemStat_GetAppMotorMin(), 3);
  EXPECT_DOUBLE_EQ(SystemStat_GetAppMotorMax(), 15);
  EXPECT_DOUBLE_EQ(SystemStat_GetAppMotorLeft(), 988);
  EXPECT_DOUBLE_EQ(SystemStat_GetProgramUptime(), 4);
  // Only user and idle grew, by 30 and 70 out of 100 ticks, so the shares are 30 and 70 and the
  // rest stay 0.
  EXPECT_DOUBLE_EQ(SystemStat_GetUser(), 30);
  EXPECT_DOUBLE_EQ(SystemStat_GetIdle(), 70);
  EXPECT_DOUBLE_EQ(SystemStat_GetGuestNice(), 0);
  EXPECT_DOUBLE_EQ(SystemStat_GetOneMinLoad(), 0.5);
  EXPECT_DOUBLE_EQ(SystemStat_GetFifteenMinLoad(), 0.1);
  EXPECT_DOUBLE_EQ(SystemStat_GetMemMainTotal(), 1000);
  // 10 + 20 + 5 from the three Inact_ lines.
  EXPECT_DOUBLE_EQ(SystemStat_GetMemMainActive(), 35);  // no Inactive line: the three parts
  EXPECT_DOUBLE_EQ(SystemStat_GetMemActive(), 200);
  EXPECT_DOUBLE_EQ(SystemStat_GetUptime(), 4242.5);
  EXPECT_DOUBLE_EQ(SystemStat_GetUartTx(0), 1200);
  EXPECT_DOUBLE_EQ(SystemStat_GetUartRx(0), 340);
  EXPECT_DOUBLE_EQ(SystemStat_GetUartRx(1), 9);
  // Channels without a line read 0 here, unlike the -1 of an unreadable source in the next test.
  EXPECT_DOUBLE_EQ(SystemStat_GetUartTx(2), 0);  // no line for it
  EXPECT_DOUBLE_EQ(SystemStat_GetUartTx(6), 0);
  EXPECT_DOUBLE_EQ(SystemStat_GetMeasureDelay(8), 0);
  EXPECT_GE(SystemStat_GetSQLiteMem(), 0);
  // The script's codes reach the same figures.
  EXPECT_DOUBLE_EQ(SystemStat_GetStatistic(1, 0), 30);
  EXPECT_DOUBLE_EQ(SystemStat_GetStatistic(32, 0), 35);
  EXPECT_DOUBLE_EQ(SystemStat_GetStatistic(43, 0), 1200);
  EXPECT_DOUBLE_EQ(SystemStat_GetStatistic(46, 0), 9);
  EXPECT_DOUBLE_EQ(SystemStat_GetStatistic(99, 0), 0);

  // A counter total that did not grow keeps the last shares; no pass divides nothing.
  SystemStat_Update(0, 0, 0, 0, 0, 0);
  EXPECT_DOUBLE_EQ(SystemStat_GetUser(), 30);
  EXPECT_DOUBLE_EQ(SystemStat_GetAppMotorAvg(), 0);
}

// Too few cpu fields and unparsable load averages give -1, while a missing uptime file gives 0.
TEST_F(SystemStatTest, UnreadableSourcesGiveMinusOne) {
  ASSERT_EQ(SystemStat_Init(), 1);
  root.write("/proc/stat", "cpu 1 2 3\n");
  root.write("/proc/loadavg", "garbage\n");
  root.write("/proc/tty/driver/IMX-uart", "serinfo\n0: uart:IMX tx:5 rx:6\n1: uart:IMX no counters\n");
  unlink(root.path("/proc/uptime").c_str());
  SystemStat_Update(1000000, 1, 1000000, 1000000, 1000000, 999);
  SystemStat_Update(1000000, 2, 2000000, 1000000, 1000000, 999);
  EXPECT_DOUBLE_EQ(SystemStat_GetUser(), -1);
  EXPECT_DOUBLE_EQ(SystemStat_GetFiveMinLoad(), -1);
  EXPECT_DOUBLE_EQ(SystemStat_GetUartTx(0), -1);
  EXPECT_DOUBLE_EQ(SystemStat_GetUartRx(5), -1);
  EXPECT_DOUBLE_EQ(SystemStat_GetUptime(), 0);
  // The log is counted after two passes, so a repeated failure is not logged again.
  EXPECT_EQ(log.Count("Cold not open '/proc/upime'"), 1);  // only the first time
  // A file that could not be opened is tried again at the next pass.
  root.write("/proc/uptime", "77.25 1.00\n");
  SystemStat_Update(1000000, 3, 3000000, 1000000, 1000000, 999);
  EXPECT_DOUBLE_EQ(SystemStat_GetUptime(), 77.25);
}

// Update copies the file figures only when it can take the mutex that the file-statistics run
// holds.
TEST_F(SystemStatTest, FileFiguresAreCopiedOnlyWhenTheLoopDoesNotHoldThem) {
  ASSERT_EQ(SystemStat_Init(), 1);  // runs the file statistics once
  SystemStat_Update(0, 1, 0, 0, 0, 0);
  double total = SystemStat_GetRootFsTot();
  EXPECT_GT(total, 0);
  EXPECT_GT(SystemStat_GetTmpFsTot(), 0);
  EXPECT_DOUBLE_EQ(SystemStat_GetBackupFsTot(), 0);  // no card change seen yet

  // Reports a card present with one change pending, so the next file-statistics run measures the
  // backup file system.
  root.write("/mnt/backup/card.txt", "");
  FakeEvents::Get().cardPresent = true;
  FakeEvents::Get().sdChanges = 1;
  SystemStat_UpdateFileStats();
  // While the mutex is held, Update keeps its previous copy, in which the backup total is still 0.
  SystemStat_HoldFileStatMutexForTest(true);
  SystemStat_Update(0, 2, 0, 0, 0, 0);
  EXPECT_DOUBLE_EQ(SystemStat_GetBackupFsTot(), 0);  // held: the previous copy
  SystemStat_HoldFileStatMutexForTest(false);
  SystemStat_Update(0, 3, 0, 0, 0, 0);
  EXPECT_GT(SystemStat_GetBackupFsTot(), 0);
}

// The application file system on a tmpfs of the wanted size, in a mount namespace of a child.
TEST_F(SystemStatTest, LowDiskEventFollowsTheFreeSpaceOfUsrLocal) {
  // Mounting needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  root.write("/usr/local/.keep", "");
  SystemStat_Init();  // registers the event; the child inherits it
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Mounts stay inside the child, which leaves through report's _exit so that it never returns
  // into the test runner.
  if (pid == 0) {
    close(fds[0]);
    auto report = [&](const std::string& s) {
      ssize_t w = write(fds[1], s.data(), s.size());
      (void)w;
      _exit(0);
    };
    // Making / recursively private keeps the tmpfs mounts from propagating to the parent.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      report("skip " + std::to_string(errno));
    std::string local = root.path("/usr/local");
    std::string out;
    // 1m and 8m are expected to read low and 600m to read ok, so two activations with a
    // deactivation in between give "low ok low 2".
    for (const char* size : {"size=1m", "size=600m", "size=8m"}) {
      if (mount("tmpfs", local.c_str(), "tmpfs", 0, size) != 0) report("skip " + std::to_string(errno));
      SystemStat_UpdateFileStats();
      FakeEvents::Event* e = FakeEvents::Get().Find("LOW_DISK_SPACE_EVENT");
      out += e && e->active ? "low " : "ok ";
      // Unmounting before the next size means each run measures only the newly mounted tmpfs.
      umount(local.c_str());
    }
    report(out + std::to_string(FakeEvents::Get().Find("LOW_DISK_SPACE_EVENT")->activations));
  }
  close(fds[1]);
  std::string out;
  char buf[128];
  // Reads until end of file, which comes when the child exits and its end of the pipe closes.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  // The child starts its report with "skip" when unshare or mount fails, and that ends the test as
  // skipped.
  if (out.rfind("skip", 0) == 0) GTEST_SKIP() << "no mount namespace: " << out;
  EXPECT_EQ(out, "low ok low 2");
}

TEST_F(SystemStatTest, UpgradeEventOnlyWhenTheReleaseChanged) {
  const char* current = "/usr/local/etc/versions/vando_release.txt";
  const char* previous = "/usr/local/var/vando_release_previous.txt";
  root.write(current, "2.4.0\n");
  // With no previous-release file, Validate only logs and raises no event.
  UpgradeEvent_Validate();
  EXPECT_EQ(log.Count("Unable to open previous release-number file, assuming no upgrade has been made"), 1);
  EXPECT_EQ(FakeEvents::Get().Find("UpgradeEvent")->activations, 0);

  // Prepare copies the current release file to the previous one.
  UpgradeEvent_Prepare();
  EXPECT_EQ(root.read(previous), "2.4.0\n");
  UpgradeEvent_Validate();  // same release: no event, the copy goes
  EXPECT_FALSE(root.exists(previous));

  UpgradeEvent_Prepare();
  root.write(current, "2.5.0\n");
  // Clearing the fakes stands for a restart, so the event that Find sees next was registered by
  // this Validate.
  FakeEvents::Install();
  UpgradeEvent_Validate();
  FakeEvents::Event* e = FakeEvents::Get().Find("UpgradeEvent");
  EXPECT_EQ(e->activations, 1);
  // One activation and one deactivation within Validate leave the event inactive.
  EXPECT_EQ(e->deactivations, 1);
  EXPECT_FALSE(e->active);
  EXPECT_FALSE(root.exists(previous));
  EXPECT_EQ(log.Count("Firmware upgrade detected"), 1);
}

}  // namespace
