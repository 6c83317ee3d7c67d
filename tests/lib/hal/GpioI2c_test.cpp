#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "GPIO.h"
#include "I2C.h"
#include "LogCapture.h"
#include "TestRoot.h"

TEST(GPIO, LineOfTheDevRootReadsWritesTogglesAndCloses) {
  TestRoot root(true);
  GPIO g;
  EXPECT_EQ(GPIO_Read(&g), -1);  // a fresh record is closed
  ASSERT_GE(GPIO_Open(&g, 10, 1), 0);
  EXPECT_STREQ(g.valuePath, "/sys/class/gpio/gpio10/value");
  EXPECT_EQ(root.read("/sys/class/gpio/gpio10/direction"), "out");
  EXPECT_EQ(root.read("/sys/class/gpio/export"), "");  // already exported: not written again
  EXPECT_EQ(GPIO_Read(&g), 1);
  GPIO_Write(&g, 0x100);  // only the low byte counts
  EXPECT_EQ(root.read("/sys/class/gpio/gpio10/value"), "0");
  GPIO_Toggle(&g);
  EXPECT_EQ(root.read("/sys/class/gpio/gpio10/value"), "1");
  EXPECT_EQ(GPIO_SetDirection(&g, 0), 0);
  EXPECT_EQ(root.read("/sys/class/gpio/gpio10/direction"), "in");
  GPIO_Close(&g);
  EXPECT_EQ(g.fd, -1);
  EXPECT_EQ(GPIO_Read(&g), -1);
  GPIO_Write(&g, 0);  // closed: nothing happens
  EXPECT_EQ(root.read("/sys/class/gpio/gpio10/value"), "1");
  GPIO_Close(&g);
}

// Descriptor 0 is an open file like any other.
TEST(GPIO, DescriptorZeroCountsAsOpen) {
  TestRoot root(true);
  int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  close(0);
  GPIO g;
  int fd = GPIO_Open(&g, 111, 0);
  root.write("/sys/class/gpio/gpio111/value", "1");
  int value = GPIO_Read(&g);
  GPIO_Close(&g);
  dup2(savedStdin, 0);
  close(savedStdin);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(value, 1);
}

TEST(GPIO, UnexportedLineIsExportedAndMissingFilesFail) {
  TestRoot root(true);
  LogCapture log;
  GPIO g;
  // The export file gets the number padded with NUL bytes to three bytes; no kernel answers here,
  // so the value file stays missing.
  EXPECT_EQ(GPIO_Open(&g, 42, 0), -1);
  EXPECT_EQ(root.read("/sys/class/gpio/export"), std::string("42\0", 3));
  EXPECT_EQ(g.fd, -1);
  EXPECT_EQ(log.Count("Could not open /sys/class/gpio/gpio42/direction"), 1);
  EXPECT_EQ(log.Count("Could not open /sys/class/gpio/gpio42/value\n"), 1);

  TestRoot bare;  // no sysfs at all
  EXPECT_EQ(GPIO_Open(&g, 10, 1), -1);
  EXPECT_EQ(log.Count("Could not open /sys/class/gpio/export"), 1);
  EXPECT_EQ(GPIO_SetDirection(nullptr, 1), -1);
}

TEST(I2C, PlainFileBusRecordsEachTransferAsALine) {
  TestRoot root(true);
  int fd = I2C_Open("/dev/i2c-0");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(I2C_WriteWord(fd, 0x32, 0x000A), 0);
  uint8_t buf[2] = {0xff, 0xff};
  EXPECT_EQ(I2C_ReadWord(fd, 0x50, buf), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(I2C_WriteByte(fd, 0x7f, 0xC3), 0);
  EXPECT_EQ(I2C_Close(fd), 0);
  EXPECT_EQ(root.read("/dev/i2c-0"),
            "W addr=0x32 len=2 data=0a00\n"
            "R addr=0x50 len=2 data=0000\n"
            "W addr=0x7f len=1 data=c3\n");
  ::unlink(root.path("/dev/i2c-0").c_str());
  EXPECT_LT(I2C_Open("/dev/i2c-0"), 0);
}

namespace {
// Successes go to a plain file (recorded), failures to a character device that refuses I2C_RDWR.
struct I2cBus {
  TestRoot root{true};
  int ok = I2C_Open("/dev/i2c-0");
  int bad = ::open("/dev/null", O_RDWR);
  ~I2cBus() {
    I2C_Close(ok);
    ::close(bad);
  }
  int Run(const std::string& pattern) {
    uint8_t b = 0;
    for (char c : pattern) I2C_WriteByte(c == 'F' ? bad : ok, 0x10, b);
    return I2C_GetErrorConditions();
  }
  // Reaches a known start: three failures, then successes until they make an error condition,
  // which also clears both counters.
  void Sync() {
    int before = Run("FFF");
    for (int i = 0; i < 10 && I2C_GetErrorConditions() == before; i++) Run("S");
    ASSERT_EQ(I2C_GetErrorConditions(), before + 1);
  }
};
}  // namespace

TEST(I2C, ErrorConditionNeedsThreeFailuresInTenMessagesAndASuccessToEndTheCheck) {
  const struct {
    const char* pattern;
    int conditions;
  } cases[] = {
      {"FFSSSSSSSS", 0},
      {"FFSSSSSSSSFFSSSSSSSS", 0},  // the check cleared the first two failures
      {"FFFSSSSSSS", 1},
      {"SSSSSSSFFF", 0},  // the tenth failed: the check waits for a success
      {"SSSSSSSFFFS", 1},
      {"FFFSSSSSSSFFFSSSSSSS", 2},
  };
  I2cBus bus;
  ASSERT_GE(bus.ok, 0);
  for (const auto& c : cases) {
    bus.Sync();
    int before = I2C_GetErrorConditions();
    EXPECT_EQ(bus.Run(c.pattern) - before, c.conditions) << c.pattern;
  }
  LogCapture log;
  EXPECT_EQ(I2C_WriteByte(bus.bad, 0x32, 1), -1);
  EXPECT_EQ(log.Count("I2C_Write: Write error bus=" + std::to_string(bus.bad) + " err=-1 addr=50\n"), 1);
  uint8_t b;
  EXPECT_EQ(I2C_ReadByte(-1, 0x32, &b), -1);
  EXPECT_EQ(log.Count("I2C_Read: Read error bus=-1 err=-1 addr=50\n"), 1);
}
