// Upgrade candidates of IO units: what Status and CanUpgrade say for the versions a module
// reports, its alarm status and serial number, a packet that goes, the result of an upgrade
// within and after its 300 s (an injected clock), and the commands' refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ComMotor.h"
#include "DBInterf.h"
#include "ExpModPacket.h"
#include "ExpModPacketTestUtil.h"
#include "ExpModUpgrade.h"
#include "ExpModUpgradeMotor.h"
#include "FakeClock.h"
#include "FileRes.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "PBReqCommon.h"
#include "ParBank.h"
#include "RequestHarness.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "ResourcesConnect.h"
#include "TestRoot.h"
#include "WholeBank.h"

namespace {


class ExpModUpgradeTest : public WholeBankTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WholeBankTest::SetUp());
    FakeClock::SetMono(1000);
    ExpModUpgradeMotor_Release();
    ExpModUpgradeMotor_GetState()->Status = 0;
  }
  void TearDown() override {
    ExpModUpgradeMotor_Release();
    WholeBankTest::TearDown();
  }

  // A stored packet for the type with one firmware file of the version.
  void packet(int devType, double version) {
    const std::string fw(60, 'x');
    WritePacket(root.path("/usr/local/www/default/upload/upload.bin"),
                {Manifest(devType, {{"fw.bin", 1, fw, version}}), {"fw.bin", fw}});
    std::string name = "p" + std::to_string(devType);
    ASSERT_EQ(RequestHarness::Codes(RequestHarness::Write("{NEW FILERES{Name=\"" + name + "\";FileName=\"" + name +
                                                          ".tar.gz\";Type=12;}}")),
              "0");
  }
  // A field-bus unit in the slot with the channels a module of its kind reports; its candidate.
  int unit(int slot, int devType, double serial, double firmware) {
    IOUnitRecord* u = static_cast<IOUnitRecord*>(IOUnit_Type.Slots.Alloc(slot));
    EXPECT_NE(u, nullptr);
    u->Type = IOUNIT_TYPE_GFBI1;
    u->Motor = ComMotor_FindByType(COMMOTOR_TYPE_GFBI1);
    u->AlarmStatus = 0;  // communicating
    channel(10 * slot, slot, "Serial number", serial);
    channel(10 * slot + 1, slot, "Firmware version", firmware);
    return ExpModUpgrade_CreateForIOUnit(slot, IOUNIT_TYPE_GFBI1, static_cast<uint32_t>(devType));
  }
  void channel(int index, int unitSlot, const char* name, double value) {
    auto* r = IOChannel_Get(index) ? IOChannel_Get(index) : static_cast<IOChannelRecord*>(IOChannel_Type.Slots.Alloc(index));
    ASSERT_NE(r, nullptr);
    r->ParentIOUnit = unitSlot;
    snprintf(r->Identifier, sizeof r->Identifier, "%s", name);
    r->Value = value;
  }
  // Status, CanUpgrade and AlarmStatus of the candidate as a read shows them.
  std::string show(int c) {
    std::string reply =
        RequestHarness::Read("EXPMODUPGRADE{i=" + std::to_string(c) + ";Status;CanUpgrade;AlarmStatus;}");
    return field(reply, "Status") + " " + field(reply, "CanUpgrade") + " " + field(reply, "AlarmStatus");
  }
  static std::string field(const std::string& reply, const std::string& name) {
    size_t at = reply.find("\"" + name + "\" : ");
    return at == std::string::npos ? "?" : std::to_string(atoi(reply.c_str() + at + name.size() + 5));
  }
  std::string cmd(int c, const std::string& text) {
    return RequestHarness::Codes(
        RequestHarness::Write("{CMD EXPMODUPGRADE(" + std::to_string(c) + "){Cmd=\"" + text + "\";}}"));
  }
  FakeClock clock;
};

TEST_F(ExpModUpgradeTest, StatusFollowsTheReportedVersionsAlarmsAndSerialNumber) {
  packet(21492, 2.0);
  int c = unit(7, 21492, 1234, 2.0);
  ASSERT_GT(c, 0);
  IOUnitRecord* u = IOUnit_Get(7);
  IOChannelRecord* firmware = IOChannel_Get(71);
  struct Case {
    const char* what;
    double installed;
    int alarm;
    const char* shown;  // Status CanUpgrade AlarmStatus
  } cases[] = {
      {"same version", 2.0, 0, "1 0 0"},
      {"older version", 1.0, 0, "2 1 0"},
      {"older version, unit in alarm", 1.0, 1, "2 -1 1"},
      {"version not known", 0, 0, "0 0 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    firmware->Value = k.installed;
    u->AlarmStatus = k.alarm;
    EXPECT_EQ(show(c), k.shown);
  }
  // Equal versions: RUN would change nothing and is refused; the file list shows both versions.
  firmware->Value = 2.0;
  u->AlarmStatus = 0;
  EXPECT_EQ(show(c), "1 0 0");
  EXPECT_EQ(cmd(c, "RUN"), "1");
  std::string files = RequestHarness::Read("EXPMODUPGRADE{i=" + std::to_string(c) + ";Files;}");
  EXPECT_NE(files.find("\"IOChannelIndex\" : 71,\"Name\" : \"fw.bin\",\"Id\" : 1,\"NewVersion\" : 2.00,"
                       "\"OldVersion\" : 2.00"),
            std::string::npos)
      << files;

  // A module of a type with a minimum serial number whose serial reads 0.
  int old = unit(8, 30002, 0, 1.0);
  ASSERT_GT(old, 0);
  EXPECT_EQ(field(RequestHarness::Read("EXPMODUPGRADE{i=" + std::to_string(old) + ";Status;}"), "Status"), "-3");

  // The packet goes: placeholders, nothing to run (the alarm status stays the unit's).
  ASSERT_EQ(RequestHarness::Codes(RequestHarness::Write("{DELETE FILERES(1);}")), "0");
  EXPECT_EQ(show(c), "0 -1 0");
  files = RequestHarness::Read("EXPMODUPGRADE{i=" + std::to_string(c) + ";ExpModPacketIndex;Files;}");
  EXPECT_NE(files.find("\"IOChannelName\" : \"Bootloader version\""), std::string::npos) << files;
  EXPECT_NE(files.find("\"IOChannelName\" : \"Firmware version\""), std::string::npos) << files;

  // Types the table does not know, or a bus they are not upgraded on, get no candidate; the
  // unit's candidate goes with the unit.
  EXPECT_EQ(ExpModUpgrade_CreateForIOUnit(9, IOUNIT_TYPE_GFBI1, 4450), 0);
  EXPECT_EQ(ExpModUpgrade_CreateForIOUnit(7, IOUNIT_TYPE_ZEBCOM, 21492), 0);
  EXPECT_EQ(ExpModUpgrade_FindByIOUnit(7, 0), 0);  // replaced by nothing
  c = unit(7, 21492, 1234, 2.0);
  ASSERT_EQ(IOUnit_Type.Slots.Free(7), 0);
  EXPECT_EQ(ExpModUpgrade_FindByIOUnit(7, 0), 0);
  EXPECT_EQ(ExpModUpgrade_Get(c), nullptr);
}

TEST_F(ExpModUpgradeTest, ResultOfAnUpgradeIsTakenOverOnceWithinItsTime) {
  packet(21492, 2.0);
  int c = unit(7, 21492, 1234, 1.0);
  ASSERT_EQ(show(c), "2 1 0");
  IOChannelRecord* firmware = IOChannel_Get(71);

  EXPECT_EQ(cmd(c, "TEST_SETSTATUS=6"), "6");
  EXPECT_EQ(cmd(c, "TEST_SETSTATUS=-1"), "0");
  EXPECT_EQ(RequestHarness::Codes(RequestHarness::Write("{DELETE EXPMODUPGRADE(" + std::to_string(c) + ");}")),
            "25");  // its result is pending
  EXPECT_EQ(cmd(c, "RUN"), "1");  // a pending result blocks new upgrades
  EXPECT_EQ(show(c), "-1 -1 0");
  EXPECT_EQ(show(c), "2 1 0");  // taken over: the next read shows the module again

  // Transferred, the module still reports the old version: waiting, then not verified after 300 s.
  struct Case {
    const char* what;
    double reported;
    int after;
    const char* first;
    const char* then;
  } cases[] = {
      {"new version reported", 2.0, 10, "5 -1 0", "1 0 0"},
      {"old version within the time", 1.0, 300, "4 -1 0", "4 -1 0"},
      {"old version after the time", 1.0, 301, "-2 -1 0", "2 1 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    firmware->Value = k.reported;
    ASSERT_EQ(cmd(c, "TEST_SETSTATUS=4"), "0");
    FakeClock::Advance(k.after);
    EXPECT_EQ(show(c), k.first);
    EXPECT_EQ(show(c), k.then);
    ExpModUpgradeMotor_Release();
  }
  EXPECT_EQ(cmd(c, "STOP"), "31");  // nothing runs
  EXPECT_EQ(cmd(c, "OTHER"), "10");
}

}  // namespace
