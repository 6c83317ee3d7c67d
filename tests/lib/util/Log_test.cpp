#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "Log.h"
#include "TestRoot.h"

namespace {
std::vector<std::string> lines;
void sink(unsigned, const char* line) { lines.emplace_back(line); }

// One call site, as every module writes it; returns the line written or "" when dropped.
std::string logOnce() {
  size_t before = lines.size();
  TVLOG_ERROR("tick %d", 1);
  return lines.size() > before ? lines.back() : "";
}

// The rate prefix: everything before the shortened source name.
std::string prefixOf(const std::string& line) {
  size_t p = line.find(Log_SourceName(__FILE__));
  return p == std::string::npos ? line : line.substr(0, p);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log_Init("test");
    LogDeps deps{sink};
    Log_SetDeps(&deps);
    lines.clear();
    FakeClock::SetWall(1700000000 - 1700000000 % 86400 + 3600);  // 01:00 of some day
    Log_ResetLimits();  // fresh counters for the call site
  }
  void TearDown() override {
    Log_SetDeps(nullptr);
  }
  TestRoot root;
  FakeClock clock;
};
}  // namespace

TEST_F(LogTest, HourLimitAndRecovery) {
  for (int i = 1; i <= 100; i++) {
    std::string l = logOnce();
    if (i <= 60) {
      EXPECT_EQ(prefixOf(l), "") << i;
    } else if (i == 61) {
      EXPECT_EQ(prefixOf(l), ">60/h: ");
    } else {
      EXPECT_EQ(l, "") << i;
    }
  }
  FakeClock::Advance(3600);
  EXPECT_EQ(prefixOf(logOnce()), "100/h: ");
  for (int i = 0; i < 9; i++) EXPECT_EQ(logOnce(), "");
  FakeClock::Advance(3600);
  EXPECT_EQ(prefixOf(logOnce()), "<30/h: ");
  EXPECT_EQ(prefixOf(logOnce()), "");  // normal again
}

TEST_F(LogTest, SilenceAfterHourLimitRecovers) {
  for (int i = 0; i < 61; i++) logOnce();
  FakeClock::Advance(3 * 3600);
  EXPECT_EQ(prefixOf(logOnce()), "<30/h: ");
}

TEST_F(LogTest, DailyLimitWithoutHourLimit) {
  // 50 an hour stays under the hour limit; the 601st of the day starts the day limit.
  int n = 0;
  std::string l;
  while (n < 601) {
    for (int i = 0; i < 50 && n < 601; i++, n++) l = logOnce();
    if (n < 601) FakeClock::Advance(3600);
  }
  EXPECT_EQ(prefixOf(l), ">600/d: ");
  FakeClock::Advance(3600);
  EXPECT_EQ(logOnce(), "");
  FakeClock::Advance(86400);
  FakeClock::SetWall(FakeClock::Wall() - FakeClock::Wall() % 86400);
  EXPECT_EQ(prefixOf(logOnce()), "602/d: ");  // dropped messages count too
}

TEST_F(LogTest, ResetLimitsAndResetFile) {
  for (int i = 0; i < 70; i++) logOnce();
  EXPECT_EQ(logOnce(), "");
  Log_ResetLimits();
  EXPECT_EQ(prefixOf(logOnce()), "");
  // The shared file holds the generation as bare digits; a trailing newline makes it ignored.
  std::string gen = root.read("/tmp/log_resetlimitcounters");
  ASSERT_FALSE(gen.empty());
  EXPECT_EQ(gen.find('\n'), std::string::npos);
  for (int i = 0; i < 70; i++) logOnce();
  root.write("/tmp/log_resetlimitcounters", "5\n");
  EXPECT_EQ(logOnce(), "");
  root.write("/tmp/log_resetlimitcounters", "5");
  EXPECT_EQ(prefixOf(logOnce()), "");
}

TEST_F(LogTest, ResetFileLinkIsNotFollowed) {
  root.write("/tmp/victim", "keep");
  unlink(root.path("/tmp/log_resetlimitcounters").c_str());
  ASSERT_EQ(symlink((root.dir() + "/tmp/victim").c_str(), root.path("/tmp/log_resetlimitcounters").c_str()), 0);
  Log_ResetLimits();
  EXPECT_EQ(root.read("/tmp/victim"), "keep");
}

TEST_F(LogTest, LevelSwitchAndFormat) {
  TVLOG(7u, "debug");
  EXPECT_EQ(lines.size(), 1u);
  TVLOG(8u, "too verbose");
  EXPECT_EQ(lines.size(), 1u);
  Log_SetEnabled(0);
  TVLOG_ERROR("off");
  Log_SetEnabled(1);
  EXPECT_EQ(lines.size(), 1u);
  // "<file>><function>():<line>: message"
  EXPECT_NE(lines[0].find("Log_test.cpp>TestBody():"), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 7), ": debug");
}

TEST(LogSource, SourceNameKeepsRelativeAndNull) {
  EXPECT_EQ(Log_SourceName(nullptr), nullptr);
  EXPECT_STREQ(Log_SourceName("x/y.cpp"), "x/y.cpp");
}

// Every file is named by its path below the tree's top, whatever the length of its folders:
// the platform library's short and long folder names, the main program's, another program's.
TEST(LogSource, SourceNameIsThePathBelowTheTop) {
  Log_Init("test");
  const std::string self = __FILE__;
  const std::string own = "tests/lib/util/Log_test.cpp";
  ASSERT_EQ(self.substr(self.size() - own.size()), own);
  EXPECT_EQ(std::string(Log_SourceName(__FILE__)), own);
  const std::string top = self.substr(0, self.size() - own.size());
  for (const char* below : {"lib/hal/src/I2C.cpp", "lib/hal/src/HAL_VB20.cpp", "lib/measure/src/Measure_VB20.cpp",
                            "torvane_main/src/parbank/PBSocket.cpp", "torvane_main/main.cpp",
                            "torvane_service_process/src/ServProcInterf.cpp",
                            "torvane_service_process/torvane_service_process.cpp"}) {
    std::string path = top + below;
    EXPECT_EQ(std::string(Log_SourceName(path.c_str())), below) << path;
  }
  // A file outside the tree keeps its whole name.
  EXPECT_STREQ(Log_SourceName("/usr/include/c++/12/bits/stl_vector.h"), "/usr/include/c++/12/bits/stl_vector.h");
}

TEST(LogStdout, NewlineAddedOnlyWhenMissing) {
  testing::internal::CaptureStdout();
  TVLOG_TO(6u, LOG_DEST_STDOUT, "no newline");
  TVLOG_TO(6u, LOG_DEST_STDOUT, "newline\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("no newline\n"), std::string::npos);
  EXPECT_NE(out.find("newline\n"), std::string::npos);
  EXPECT_EQ(out.find("newline\n\n"), std::string::npos);
}

// With TORVANE_LOG_STDOUT=2 each line on standard output starts with its local time; with 1 it
// stays as it was (the form the tests' log readers take).
TEST_F(LogTest, StdoutCopyWithTimestamp) {
  const char* tz = getenv("TZ");
  std::string oldTz = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  FakeClock::SetWall(1700000000);  // 2023-11-14 22:13:20 UTC
  for (const char* mode : {"2", "1"}) {
    setenv("TORVANE_LOG_STDOUT", mode, 1);
    Log_Init("test");
    testing::internal::CaptureStdout();
    TVLOG_TO(6u, LOG_DEST_STDOUT, "stamped");
    std::string out = testing::internal::GetCapturedStdout();
    std::string line = std::string(Log_SourceName(__FILE__)) + ">";
    EXPECT_EQ(out.substr(0, out.find(line)), mode[0] == '2' ? "2023-11-14 22:13:20 " : "") << mode;
    EXPECT_EQ(out.substr(out.size() - 9), " stamped\n") << mode;
  }
  unsetenv("TORVANE_LOG_STDOUT");
  Log_Init("test");
  if (tz) setenv("TZ", oldTz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Without a syslog daemon every line reaches the console whole, in the C library's console form,
// even with several threads logging at once; once a daemon listens the console gets nothing more
// (it is looked for again after a while, not for every line).
TEST_F(LogTest, WithoutSyslogDaemonLinesGoWholeToTheConsoleUntilOneListens) {
  Log_SetDeps(nullptr);
  std::string socketPath = root.dir() + "/log.sock";
  std::string console = root.dir() + "/console";
  root.write("/console", "");
  Log_SetSyslogPaths(socketPath.c_str(), console.c_str());
  constexpr int threads = 4, each = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; t++)
    writers.emplace_back([t] {
      char prefix[16];  // no call-site record: no rate limit
      for (int k = 0; k < each; k++) Log_Write(nullptr, prefix, 0, 6u, 7u, LOG_DEST_SYSLOG, "console line %d-%d end", t, k);
    });
  for (auto& w : writers) w.join();
  std::string head = "test[" + std::to_string(getpid()) + "]: ";
  auto consoleLines = [&] {
    std::vector<std::string> out;
    std::istringstream in(root.read("/console"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  std::vector<std::string> got = consoleLines();
  ASSERT_EQ(got.size(), static_cast<size_t>(threads * each));
  for (const std::string& l : got) {
    EXPECT_EQ(l.rfind(head, 0), 0u) << l;
    EXPECT_EQ(l.substr(l.size() - 5), " end\r") << l;
  }

  // A daemon appears: lines keep going to the console until the next look, then stop.
  int d = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(d, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof a.sun_path);
  strcpy(a.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(d, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  TVLOG_TO(6u, LOG_DEST_SYSLOG, "before the look");
  FakeClock::Advance(10);
  TVLOG_TO(6u, LOG_DEST_SYSLOG, "after the look");
  got = consoleLines();
  ASSERT_EQ(got.size(), static_cast<size_t>(threads * each + 1));
  EXPECT_NE(got.back().find("before the look"), std::string::npos);
  close(d);
  Log_SetSyslogPaths(nullptr, nullptr);
}
