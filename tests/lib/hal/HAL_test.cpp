/*
 * Tests board identification and board-revision handling: from a hardware file plus four strap
 * inputs, or from /proc/cpuinfo when that file is missing; writing and reading back the revision
 * file; name and version text for each code; and resetting the boot counter over I2C. Each test
 * runs against a TestRoot tree whose files stand in for sysfs, /proc and /dev. HAL keeps
 * process-wide state, so the fixture resets it around every test, and several loops reset it again
 * or set HAL_HardwareCode directly between cases.
 */
#include "HAL.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>

#include "LogCapture.h"
#include "TestRoot.h"

namespace {
constexpr const char* kConf = "/usr/local/etc/hardware.conf";
constexpr const char* kRev = "/usr/local/etc/hardware.rev";

class HalTest : public ::testing::Test {
 protected:
  // Resetting both before and after keeps status bits and the current code from passing into the
  // next test.
  void SetUp() override { HAL_ResetForTest(); }
  void TearDown() override { HAL_ResetForTest(); }
  // Strap inputs in bit order: GPIO 111, 107, 13, 14.
  void SetStraps(int value) const {
    // Example: value 5 (binary 0101) writes "1" to GPIO 111 and 13 and "0" to GPIO 107 and 14.
    const int numbers[4] = {111, 107, 13, 14};
    for (int bit = 0; bit < 4; bit++)
      root.write("/sys/class/gpio/gpio" + std::to_string(numbers[bit]) + "/value", (value >> bit) & 1 ? "1" : "0");
  }
  TestRoot root{true};
  LogCapture log;
};

// Lists /proc/self/fd and counts the entries, so comparing the counts taken before and after shows
// whether HAL leaves descriptors open.
int OpenFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
  return n;
}
}  // namespace

TEST_F(HalTest, BoardFromHardwareFileWithStrapRevision) {
  const struct {
    const char* conf;
    int straps;
    HardwareCode code;
    int status;
    const char* rev;  // the revision file afterwards: only base names take the straps' revision
    const char* message;
  } cases[] = {
      {"[hardware]\nboard = vandoBase20\n", 0, 2001, 0, "1", "HAL: Hardware vandoBase20R1 (20.01)\n"},
      {"[hardware]\nboard = vandoBase20\n", 1, -1, HAL_STATUS_HARDWARE, "2", "HAL: Could not identify hardware"},
      {"[hardware]\nboard = vandoBase40R1\n", 0, 4001, HAL_STATUS_HARDWARE, "old",
       "HAL: Expected hardware HW_VANDOBASE20_R1, found 40.01\n"},
      {"[hardware]\nboard = vandoBase30+\n", 0, 3101, HAL_STATUS_HARDWARE, "1", "found 31.01\n"},
      {"[hardware]\nmodel = vandoBase20\n", 0, -1, HAL_STATUS_HARDWARE, "old", "HAL: Could not identify hardware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    HAL_ResetForTest();
    log.Clear();
    root.write(kConf, c.conf);
    SetStraps(c.straps);
    // Setting the file to "old" first means the rev column shows whether this case rewrote it.
    root.write(kRev, "old");
    EXPECT_EQ(HAL_Init(1, kConf, kRev), c.status);
    EXPECT_EQ(HAL_HardwareCode, c.code);
    EXPECT_EQ(HAL_IsOk(), c.status == 0 ? 1 : 0);
    EXPECT_EQ(root.read(kRev), c.rev);
    EXPECT_GE(log.Count(c.message), 1);
  }
}

TEST_F(HalTest, BoardFromCpuinfoWithoutHardwareFile) {
  std::string filler;
  for (int i = 0; i < 48; i++) filler += "w ";
  const struct {
    const char* cpuinfo;  // nullptr: no file
    HardwareCode code;
    const char* message;
  } cases[] = {
      {"processor\t: 0\nRevision\t: 0000\n", 3001, "HAL: Hardware vandoBaseR1 (30.01)\n"},
      {"Revision\t: 1\n", 3001, nullptr},
      {"Hardware\t: i.MX6\nRevision\t: 2\nSerial\t: 0\n", 3002, "HAL: Hardware vandoBaseR2 (30.02)\n"},
      {"Revision\t: 7\n", -1, "HAL: Could not identify hardware\n"},
      {"Revision\t: none\n", -1, "HAL: Could not read revision number from /proc/cpuinfo"},
      {"processor : 0\n", -1, "HAL: Could not read 'Revision' from /proc/cpuinfo"},
      {nullptr, -1, "HAL: Could not open (to read) /proc/cpuinfo"},
  };
  ::unlink(root.path(kConf).c_str());
  // The hardware file is gone, so every lookup falls back to cpuinfo, and each case starts with no
  // cpuinfo file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpuinfo ? c.cpuinfo : "(none)");
    log.Clear();
    ::unlink(root.path("/proc/cpuinfo").c_str());
    if (c.cpuinfo) root.write("/proc/cpuinfo", c.cpuinfo);
    EXPECT_EQ(HAL_GetHardware(0, kConf, kRev), c.code);
    EXPECT_EQ(HAL_HardwareCode, c.code);
    if (c.message) {
      EXPECT_EQ(log.Count(c.message), 1);
    }
  }
  // Only the first 50 words are looked at.
  root.write("/proc/cpuinfo", filler + "Revision : 2\n");
  // The 48 filler words put "Revision" at word 49 and ":" at word 50, so the key is still found.
  EXPECT_EQ(HAL_GetHardware(0, kConf, kRev), 3002);
  root.write("/proc/cpuinfo", filler + "x x Revision : 2\n");
  // Two more words push "Revision" to word 51, past the limit.
  EXPECT_EQ(HAL_GetHardware(0, kConf, kRev), -1);
}

TEST_F(HalTest, StrapRevisionAndRevisionFile) {
  // Bit order of the straps: GPIO 111 is bit 0, 107 bit 1, 13 bit 2, 14 bit 3.
  const struct {
    int straps;
    int revision;
  } cases[] = {{0x0, 1}, {0x1, 2}, {0x2, 3}, {0x4, 5}, {0x8, 9}, {0x5, 6}, {0xf, 16}};
  // Before HAL_Init the straps are not open.
  EXPECT_EQ(HAL_GetBoardRevision(0, kRev), -1);
  EXPECT_EQ(HAL_GetStatus() & HAL_STATUS_GPIO, HAL_STATUS_GPIO);
  HAL_ResetForTest();
  HAL_Init(1, kConf, kRev);
  for (const auto& c : cases) {
    SetStraps(c.straps);
    EXPECT_EQ(HAL_GetBoardRevision(0, kRev), c.revision) << c.straps;
    EXPECT_EQ(root.read(kRev), std::to_string(c.revision));
    // With 1 the revision is read back from the file that the call with 0 just wrote.
    EXPECT_EQ(HAL_GetBoardRevision(1, kRev), c.revision);
  }
  // The revision file is written only when its content differs.
  SetStraps(4);
  root.write(kRev, "5");
  // A fixed old mtime shows whether the next call rewrote a file that already holds "5".
  struct utimbuf old = {1000000000, 1000000000};
  ASSERT_EQ(utime(root.path(kRev).c_str(), &old), 0);
  EXPECT_EQ(HAL_GetBoardRevision(0, kRev), 5);
  struct stat st;
  ASSERT_EQ(stat(root.path(kRev).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  // "5\n" differs from "5", so this call rewrites the file without the newline.
  root.write(kRev, "5\n");
  EXPECT_EQ(HAL_GetBoardRevision(0, kRev), 5);
  EXPECT_EQ(root.read(kRev), "5");
  EXPECT_EQ(HAL_GetStatus(), 0);
  // Read back, the file must hold the number and nothing after it.
  root.write(kRev, "5\n");
  EXPECT_EQ(HAL_GetBoardRevision(1, kRev), -1);
  EXPECT_EQ(HAL_GetStatus(), HAL_STATUS_REVFILE);
  // A revision file that cannot be written.
  HAL_ResetForTest();
  // The directory does not exist, so the write fails and the status gets the revision-file bit.
  HAL_Init(1, kConf, "/no/such/dir/hardware.rev");
  EXPECT_EQ(HAL_GetStatus() & HAL_STATUS_REVFILE, HAL_STATUS_REVFILE);
}

TEST_F(HalTest, NameAndVersionTextFollowTheCurrentCode) {
  const struct {
    HardwareCode code;
    const char* name;
    const char* version;
  } cases[] = {{-1, "???", "-1"},         {20, "vandoBase20", "20"},      {2001, "vandoBase20R1", "20.01"},
               {0, "No Hardware", "0"},   {3101, "vandoBase30+R1", "31.01"}, {41, "???", "41"},
               {4002, "vandoBase40R2", "40.02"}};
  // Four-digit codes are base times 100 plus revision, so 3101 is vandoBase30+ (31) R1. Unknown
  // codes such as 41 still print their number.
  for (const auto& c : cases) {
    HAL_HardwareCode = c.code;
    EXPECT_STREQ(HAL_GetHardwareName(), c.name) << c.code;
    EXPECT_STREQ(HAL_GetHardwareVersionText(), c.version) << c.code;
  }
  EXPECT_EQ(HAL_LookupHardware("vandoBase20R2", 0, kRev), -1);
  EXPECT_EQ(HAL_LookupHardware(nullptr, 0, kRev), -1);
  // The lookup returns an index into HAL_Boards, not a code.
  EXPECT_EQ(HAL_Boards[HAL_LookupHardware("senvoraR1", 0, kRev)].code, 3003);
}

// What the main program's clear option does: identify the board and rewrite the revision file,
// with no LED, output, reset line or bus touched; HAL_Close gives back every descriptor.
TEST_F(HalTest, ClearOptionOnlyIdentifiesAndRewritesTheRevisionFile) {
  root.write(kRev, "3");
  root.write("/sys/class/leds/status/brightness", "1");
  auto snapshot = [&] {
    // Maps each regular file's path inside the root to its content.
    std::map<std::string, std::string> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(root.dir())) {
      if (!e.is_regular_file()) continue;
      std::string abs = e.path().string().substr(root.dir().size());
      files[abs] = root.read(abs);
    }
    files.erase("/sys/class/gpio/export");  // the strap lines are exported when needed
    files.erase("/tmp/log_resetlimitcounters");
    return files;
  };
  auto before = snapshot();
  int fds = OpenFds();
  EXPECT_EQ(HAL_Init(1, kConf, kRev), 0);
  HAL_Close();
  EXPECT_EQ(OpenFds(), fds);
  auto after = snapshot();
  EXPECT_EQ(after[kRev], "1");
  // Apart from the revision file, every file must match, including the LED's "1".
  after[kRev] = before[kRev];
  EXPECT_EQ(after, before);
}

TEST_F(HalTest, I2cBusAndBootCounterReset) {
  EXPECT_EQ(HAL_ResetBootCounter(), 0);
  // The word 0x000A goes out low byte first, as "0a00".
  EXPECT_EQ(root.read("/dev/i2c-0"), "W addr=0x32 len=2 data=0a00\n");
  // A character device that is no I2C bus refuses the transfer.
  ::unlink(root.path("/dev/i2c-0").c_str());
  ASSERT_EQ(symlink("/dev/null", root.path("/dev/i2c-0").c_str()), 0);
  // A device that cannot be opened gives -1, while an open device that refuses the transfer gives
  // -2.
  EXPECT_EQ(HAL_ResetBootCounter(), -2);
  ::unlink(root.path("/dev/i2c-0").c_str());
  EXPECT_EQ(HAL_ResetBootCounter(), -1);
  EXPECT_EQ(HAL_Init(1, kConf, kRev), HAL_STATUS_I2C);
  EXPECT_EQ(log.Count("HAL: Could not open /dev/i2c-0\n"), 1);
}
