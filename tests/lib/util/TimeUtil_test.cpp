/*
 * Tests the time helpers: timespec arithmetic and calendar functions, readers that go through an
 * injectable clock, detection of wall-clock jumps against the monotonic clock, and setting time
 * and time zone under a TestRoot. The TestRoot's fake tools log each command they are asked to
 * run. fakeClock serves fakeWall for CLOCK_REALTIME and fakeMono for any other clock, or fails
 * while fakeFail is set. The FakeClock fixture resets all three and installs the clock before each
 * test, and uninstalls it afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "TestRoot.h"
#include "TimeUtil.h"

namespace {
timespec ts(long s, long ns) { return timespec{s, ns}; }

// Injected clocks: both advance together unless a test moves the wall clock on its own.
timespec fakeWall, fakeMono;
bool fakeFail = false;
int fakeClock(clockid_t id, timespec* t) {
  if (fakeFail) return -1;
  *t = id == CLOCK_REALTIME ? fakeWall : fakeMono;
  return 0;
}

class FakeClock : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeWall = ts(1700000000, 250000000);
    fakeMono = ts(5000, 0);
    fakeFail = false;
    TimeUtil_SetClock(fakeClock);
  }
  void TearDown() override { TimeUtil_SetClock(nullptr); }
};
}  // namespace

TEST(TimeUtil, TimespecArithmeticTruncatesTowardZero) {
  timespec a = ts(5, 100), b = ts(4, 999999900);
  // (5 s + 100 ns) − (4 s + 999999900 ns) = 200 ns, which truncates to 0 ms.
  EXPECT_EQ(TimeUtil_TimespecDiffNs(&a, &b), 200);
  EXPECT_EQ(TimeUtil_TimespecDiffMs(&a, &b), 0);
  timespec c = ts(4, 0), d = ts(5, 500000000);
  // 4 s − 5.5 s = −1500 ms. Below, 3 s 999999 ns truncates to 3000 ms, while in ns it keeps every
  // digit.
  EXPECT_EQ(TimeUtil_TimespecDiffMs(&c, &d), -1500);
  timespec e = ts(3, 999999);
  EXPECT_EQ(TimeUtil_TimespecToMs(&e), 3000);
  EXPECT_EQ(TimeUtil_TimespecToNs(&e), 3000999999LL);
}

TEST(TimeUtil, AddSecondsCarriesAndStopsAtZero) {
  // 10.6 + 2.5 carries into seconds (13.1), and 10.1 − 0.25 borrows (9.85). Results that would
  // fall below zero stop at 0.0.
  struct Case {
    timespec start;
    double add;
    timespec want;
  } cases[] = {
      {ts(10, 600000000), 2.5, ts(13, 100000000)},
      {ts(10, 0), -20, ts(0, 0)},
      {ts(10, 100000000), -0.25, ts(9, 850000000)},
      {ts(1, 0), -1.5, ts(0, 0)},
  };
  for (const auto& c : cases) {
    timespec t = c.start;
    TimeUtil_AddSeconds(&t, c.add);
    EXPECT_EQ(t.tv_sec, c.want.tv_sec) << c.add;
    EXPECT_EQ(t.tv_nsec, c.want.tv_nsec) << c.add;
  }
}

TEST(TimeUtil, CalendarHelpers) {
  // A year divisible by 4 is a leap year, except centuries, which need divisibility by 400: 2000
  // is one, 1900 and 2100 are not.
  for (int y : {2000, 2024}) EXPECT_EQ(TimeUtil_IsLeapYear(y), 1) << y;
  for (int y : {1900, 2023, 2100}) EXPECT_EQ(TimeUtil_IsLeapYear(y), 0) << y;
  EXPECT_EQ(TimeUtil_DaysInMonth(2024, 2), 29);
  EXPECT_EQ(TimeUtil_DaysInMonth(2100, 2), 28);
  EXPECT_EQ(TimeUtil_DaysInMonth(2023, 12), 31);
  // Months run 1 to 12; anything else yields 0 days.
  EXPECT_EQ(TimeUtil_DaysInMonth(2023, 0), 0);
  EXPECT_EQ(TimeUtil_DaysInMonth(2023, 13), 0);
}

TEST(TimeUtil, FormatTimeNeedsRoomForTheTerminator) {
  char buf[32];
  // The formatted time is 19 characters. A 19-byte buffer leaves no room for the terminator and
  // gives 0, and on success the length is returned.
  EXPECT_EQ(TimeUtil_FormatTime(0, buf, 19), 0);
  EXPECT_EQ(TimeUtil_FormatTime(0, buf, 20), 19);
  EXPECT_EQ(TimeUtil_FormatTime(0, nullptr, 20), 0);
}

TEST_F(FakeClock, IntervalsAndStampUseTheClock) {
  // MsSince(0) returns the monotonic time itself, 5000000 ms, which serves as the start mark.
  int64_t startMs = TimeUtil_MsSince(0);
  int32_t startSec = 4990;
  fakeMono = ts(5002, 345678901);
  // Monotonic moves to 5002.345678901 s: 5002345 − 5000000 = 2345 ms. The µs and ns starts are the
  // same 5000 s, giving 2345678 µs and 2345678901 ns.
  EXPECT_EQ(TimeUtil_MsSince(startMs), 2345);
  EXPECT_EQ(TimeUtil_UsSince(5000000000LL), 2345678);
  EXPECT_EQ(TimeUtil_NsSince(5000000000000LL), 2345678901LL);
  // 5002 − 4990 = 12 s, and from 5001 s the interval is 1345 ms.
  EXPECT_EQ(TimeUtil_SecondsSince(startSec), 12);
  timespec then = ts(5001, 0);
  EXPECT_EQ(TimeUtil_MsSinceTimespec(&then), 1345);
  // The readers the modules use: each from its own clock, truncated, not rounded.
  EXPECT_EQ(TimeUtil_MonotonicNs(), 5002345678901LL);
  EXPECT_EQ(TimeUtil_MonotonicMs(), 5002345);
  EXPECT_EQ(TimeUtil_MonotonicSeconds(), 5002);
  // The wall clock was not moved, so it still reads 1700000000 s plus 250 ms.
  EXPECT_EQ(TimeUtil_WallSeconds(), 1700000000);
  EXPECT_EQ(TimeUtil_WallMs(), 1700000000250LL);

  char stamp[16];
  // The stamp is 15 characters plus the terminator, so 16 bytes succeed and 15 fail, as does a
  // failing clock.
  EXPECT_EQ(TimeUtil_FormatStampNow(stamp, sizeof stamp), 1);
  EXPECT_EQ(strlen(stamp), 15u);
  EXPECT_EQ(stamp[8], '_');
  EXPECT_EQ(TimeUtil_FormatStampNow(stamp, 15), 0);
  fakeFail = true;
  EXPECT_EQ(TimeUtil_FormatStampNow(stamp, sizeof stamp), 0);
}

// The offset stays put while time passes normally; setting the wall clock shows as a jump.
TEST_F(FakeClock, ClockJumpDetection) {
  int64_t stored = 0;
  // The offset is wall ms minus monotonic ms: 1700000000250 − 5000000.
  ASSERT_EQ(TimeUtil_RealtimeOffsetMs(&stored), 0);
  EXPECT_EQ(stored, (1700000000LL - 5000) * 1000 + 250);

  fakeWall.tv_sec += 3600;  // an hour passes on both clocks
  fakeMono.tv_sec += 3600;
  EXPECT_EQ(TimeUtil_ClockJumped(stored), 0);

  struct Case {
    long shiftMs;
    int want;
  } cases[] = {{999, 0}, {-999, 0}, {1000, 1}, {-1000, -1}, {86400000, 1}};
  for (const auto& c : cases) {
    timespec wall = fakeWall;
    TimeUtil_AddSeconds(&wall, c.shiftMs / 1000.0);
    EXPECT_EQ(TimeUtil_CompareClockOffset(&wall, &fakeMono, stored), c.want) << c.shiftMs;
  }
  // Moving the wall clock by −2 s and then by +4 s (net +2) shows that each call compares against
  // the clocks as they are now.
  fakeWall.tv_sec -= 2;
  EXPECT_EQ(TimeUtil_ClockJumped(stored), -1);
  fakeWall.tv_sec += 4;
  EXPECT_EQ(TimeUtil_ClockJumped(stored), 1);

  // A failing clock gives −1 from both calls, which for ClockJumped is the same value as a
  // backward jump.
  fakeFail = true;
  EXPECT_EQ(TimeUtil_ClockJumped(stored), -1);
  EXPECT_EQ(TimeUtil_RealtimeOffsetMs(&stored), -1);
}

class TimeSetting : public ::testing::Test {
 protected:
  TestRoot root{true};
  // One test sets TV_FAKE_EXIT to 1 so the fake tools fail; clearing it here keeps that out of
  // later tests.
  void TearDown() override { unsetenv("TV_FAKE_EXIT"); }
};

TEST_F(TimeSetting, SetTimeRunsDateThenWritesTheHardwareClock) {
  EXPECT_EQ(TimeUtil_SetTimeString("2024-02-29 12:00:00"), 0);
  char local[32];
  ASSERT_GT(TimeUtil_FormatTime(1700000000, local, sizeof local), 0);
  EXPECT_EQ(TimeUtil_SetTime(1700000000), 0);
  // Each successful date -s is followed by hwclock -w -u. SetTime passes the same local text that
  // TimeUtil_FormatTime gives for that second.
  EXPECT_EQ(root.fakeLog(), "date -s 2024-02-29 12:00:00\nhwclock -w -u\ndate -s " + std::string(local) +
                                "\nhwclock -w -u\n");
  EXPECT_EQ(TimeUtil_SetTimeString(nullptr), -1);
}

TEST_F(TimeSetting, FailedToolLeavesTheHardwareClockAlone) {
  setenv("TV_FAKE_EXIT", "1", 1);
  // With the tools failing, every setter returns −1 and hwclock never runs, though ntpdate is
  // still tried.
  EXPECT_EQ(TimeUtil_SetTimeString("garbage"), -1);
  EXPECT_EQ(TimeUtil_SetTime(1700000000), -1);
  EXPECT_EQ(TimeUtil_SetTimeNtp("unreachable.invalid"), -1);
  std::string log = root.fakeLog();
  EXPECT_EQ(log.find("hwclock"), std::string::npos) << log;
  EXPECT_NE(log.find("ntpdate -s unreachable.invalid\n"), std::string::npos) << log;
}

TEST_F(TimeSetting, NtpServerIsOneArgumentAndNeverAnOption) {
  EXPECT_EQ(TimeUtil_SetTimeNtp("pool.ntp.org"), 0);
  // A server starting with '-', an empty name and null are refused before anything runs; the log
  // holds only the valid call.
  EXPECT_EQ(TimeUtil_SetTimeNtp("-q"), -1);
  EXPECT_EQ(TimeUtil_SetTimeNtp(""), -1);
  EXPECT_EQ(TimeUtil_SetTimeNtp(nullptr), -1);
  EXPECT_EQ(root.fakeLog(), "ntpdate -s pool.ntp.org\nhwclock -w -u\n");
}

class TimeZone : public ::testing::Test {
 protected:
  TestRoot root;
  void SetUp() override {
    // The zone files only need to exist. The script has two ducTimezone lines, and only the first,
    // with a quoted value, is rewritten.
    root.write("/usr/share/zoneinfo/Europe/Stockholm", "TZif2");
    root.write("/usr/share/zoneinfo/Etc/GMT+1", "TZif2");
    root.write("/usr/local/etc/hardware.rev", "0");
    root.write("/run/torvane/timezone.js",
               "// zone\nvar ducTimezone = \"UTC\"; // set by the controller\nvar other = 1;\n"
               "var ducTimezone = nothing\n");
  }
};

TEST_F(TimeZone, LinksRewritesScriptAndWritesName) {
  ASSERT_EQ(TimeUtil_SetTimezone("Europe/Stockholm"), 1);
  char target[512] = {};
  // The link points at the zone file's full path under the root. The name file holds the zone with
  // no newline.
  ASSERT_GT(readlink(root.path("/usr/local/etc/localtime").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), root.path("/usr/share/zoneinfo/Europe/Stockholm"));
  EXPECT_EQ(root.read("/run/torvane/timezone.js"),
            "// zone\nvar ducTimezone = \"Europe/Stockholm\"; // set by the controller\nvar other = 1;\n"
            "var ducTimezone = nothing\n");
  EXPECT_EQ(root.read("/usr/local/etc/timezone"), "Europe/Stockholm");

  // A second switch replaces the link and the script's value.
  ASSERT_EQ(TimeUtil_SetTimezone("Etc/GMT+1"), 1);
  EXPECT_EQ(root.read("/usr/local/etc/timezone"), "Etc/GMT+1");
  EXPECT_NE(root.read("/run/torvane/timezone.js").find("var ducTimezone = \"Etc/GMT+1\"; //"), std::string::npos);
}

TEST_F(TimeZone, RefusedNamesChangeNothing) {
  root.write("/usr/share/zoneinfo/bad name", "TZif2");
  root.write("/usr/share/zoneinfo/a;b", "TZif2");
  root.write("/etc/secret", "x");
  std::string tooLong(271, 'a');
  // Refused names: a missing zone, a directory, names with a space or semicolon even though such
  // files exist, paths that climb out or are absolute, an empty name, a 271-character name, and
  // null. Each returns 0 and creates neither the link nor the name file.
  const char* names[] = {"Europe/Nowhere", "Europe", "bad name", "a;b", "../../etc/secret", "/Europe/Stockholm",
                         "", tooLong.c_str(), nullptr};
  for (const char* n : names) EXPECT_EQ(TimeUtil_SetTimezone(n), 0) << (n ? n : "(null)");
  EXPECT_FALSE(root.exists("/usr/local/etc/localtime"));
  EXPECT_FALSE(root.exists("/usr/local/etc/timezone"));
}

TEST_F(TimeZone, MissingScriptStopsBeforeTheNameFile) {
  unlink(root.path("/run/torvane/timezone.js").c_str());
  // The steps run as link, then script, then name file. A missing script returns 0 after the link
  // is made and before the name is written.
  EXPECT_EQ(TimeUtil_SetTimezone("Europe/Stockholm"), 0);
  EXPECT_TRUE(root.exists("/usr/local/etc/localtime"));  // steps done before stay done
  EXPECT_FALSE(root.exists("/usr/local/etc/timezone"));
}

TEST_F(TimeSetting, DevRootCanSwitchZones) {
  EXPECT_EQ(TimeUtil_SetTimezone("Europe/Stockholm"), 1);
  EXPECT_NE(root.read("/run/torvane/timezone.js").find("var ducTimezone = \"Europe/Stockholm\";"), std::string::npos);
  EXPECT_EQ(TimeUtil_SetTimezone("UTC"), 1);
  // Switching zones under this root logs no command, unlike the time setters.
  EXPECT_EQ(root.fakeLog(), "");  // nothing is run to switch zones
}
