// SYSTEM through the request dispatcher on a development root: the one row with its live values
// read from the root's fixtures, the secrets, the stored settings across a restart, and the edits
// as a table of accepted and refused values with what each does to the table, the files and the
// recorded host commands.
#include "System.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "BackupRestoreState.h"
#include "SystemJobs.h"
#include "DBInterf.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "PBInterf.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "ParBank.h"
#include "Resources.h"
#include "TestDb.h"
#include "TestRoot.h"
#include "WatchDog.h"

namespace {

std::string systemTest_Reply;
void systemTest_OnReply(const char* body, uint32_t length, uint32_t) { systemTest_Reply.assign(body, strnlen(body, length)); }
int systemTest_Accept(uint8_t*, uint32_t) { return 0; }
int systemTest_Post(int) { return 0; }

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Live addresses come from an empty network namespace when we may make one, so that the
    // host's own interfaces never show; the files' values then stand for them.
    if (geteuid() == 0) (void)unshare(CLONE_NEWNET);
    root.write("/usr/local/var/pbank.sqlite3", "");
    ASSERT_EQ(DBInterf_Open(DBINTERF_PARBANK), 0);
    db = DBInterf_GetDb(DBINTERF_PARBANK);
    ParBankHooks hooks{};
    hooks.SetReply = systemTest_OnReply;
    hooks.Authenticate = systemTest_Accept;
    hooks.PostEvent = systemTest_Post;
    ParBank_SetHooks(&hooks);
    const PBReqReplyDeps replyDeps{.post = systemTest_Post, .reply = systemTest_OnReply};
    PBReqReply_SetDeps(&replyDeps);
    PBReqCommon_InitPool();
    Start();
    root.write("/tmp/fake-commands.log", "");
  }
  void TearDown() override {
    ParBank_Reset();
    ParBank_ResetRegistry();
    ParBank_SetHooks(nullptr);
    PBReqReply_SetDeps(nullptr);
    PBAccess_ClearSystemMode();
    System_ResetForTest();
    WatchDog_TakeRequestForTest();  // whatever a command asked of the watchdog is not carried out
    EXPECT_EQ(DBInterf_Close(DBINTERF_PARBANK), 0);
  }
  // A fresh program on the same database and root.
  int Start() {
    ParBank_Reset();
    ParBank_ResetRegistry();
    System_ResetForTest();
    EXPECT_GE(System_Init(), 0);
    EXPECT_EQ(System_CheckTableHandler(), 0);
    return System_InitDataHandler();
  }
  std::string Write(const std::string& text, unsigned level = 100) {
    PBAccess_SetContext(level, 0, "en", "tester");
    systemTest_Reply.clear();
    std::string request = std::string(PBINTERF_HEADER_SIZE, '\0') + "{" + text + "}";
    uint32_t length = static_cast<uint32_t>(request.size() - PBINTERF_HEADER_SIZE);
    if (ParBank_WriteRequest(reinterpret_cast<uint8_t*>(request.data()), length, 6) == 0)
      for (int steps = 0; ParBank_GetWriteState() != 0 && steps < 1000; steps++) ParBank_WriteRequestStep();
    return systemTest_Reply;
  }
  // The code of the one item of a write.
  int Code(const std::string& text, unsigned level = 100) {
    std::string reply = Write(text, level);
    size_t at = reply.find("\"Code\"");
    if (at == std::string::npos) return -100;
    return atoi(reply.c_str() + reply.find(':', at) + 1);
  }
  std::string Read(const std::string& text, unsigned level = 100) {
    PBAccess_SetContext(level, 0, "en", "tester");
    systemTest_Reply.clear();
    std::string request = std::string(PBINTERF_HEADER_SIZE, '\0') + text;
    ParBank_ReadRequest(reinterpret_cast<uint8_t*>(request.data()), static_cast<uint32_t>(text.size()), 1);
    for (int i = 0; i < 100 && systemTest_Reply.empty(); i++) PBReqReply_ContinueRamReply();
    return systemTest_Reply;
  }
  static std::string Field(const std::string& name, const std::string& value) {
    return "\"" + name + "\" : " + value;
  }
  // What an edit may change: the row, the network files, the settings file and the host commands.
  std::string State() {
    return TestDb_Rows(db, "SELECT * FROM SYSTEM") + root.read("/usr/local/etc/network/interfaces") +
           root.read("/usr/local/etc/resolv.conf") + root.read("/usr/local/var/system_persistent_settings.json") +
           root.fakeLog() + root.read("/tmp/startSSH.txt") + System_GetModuleName();
  }

  TestRoot root{true};
  sqlite3* db = nullptr;
  LogCapture log;
};

TEST_F(SystemTest, OneRowOfLiveValuesFromTheRoot) {
  std::string r = Read(
      "SYSTEM{i>0;ProcessId;Timezone;SWVersionAppVando;SWVersionKernel;SWRelease;SWVersionRescue;SWVersionRootfs;"
      "SerialNumber;Eth0Mac;Eth0StaticIp;Eth0StaticNetmask;Eth0StaticGateway;Eth0Dhcp;Eth0Ip;Eth1Ip;Dns1;Dns2;"
      "StaticDns1;UseNTP;NTP1Server;ModuleName;Cmd;BackupFileRes;SysBackupFileName;Http;StatUptime;WAccess;}");
  for (const std::string& f :
       {Field("i", "1"), Field("ProcessId", std::to_string(getpid())), Field("Timezone", "\"Europe/Stockholm\""),
        Field("SWVersionAppVando", "\"1.82\""), Field("SWVersionKernel", "\"4.1.15#1\""),
        Field("SWRelease", "\"2.4.0\""), Field("SWVersionRescue", "\"torvane-rescue 1.3\""),
        Field("SWVersionRootfs", "\"rootfs 2019-06-03\""), Field("SerialNumber", "\"0000000012345678\""),
        Field("Eth0Mac", "\"00:1e:c0:00:01:00\""), Field("Eth0StaticIp", "\"10.20.30.40\""),
        Field("Eth0StaticNetmask", "\"255.255.255.0\""), Field("Eth0StaticGateway", "\"10.20.30.1\""),
        Field("Eth0Dhcp", "0"), Field("Eth1Ip", "\"192.168.142.1\""), Field("Dns1", "\"10.20.30.1\""),
        Field("Dns2", "\"\""), Field("StaticDns1", "\"10.20.30.1\""), Field("UseNTP", "1"),
        Field("NTP1Server", "\"pool.ntp.org\""), Field("ModuleName", "\"Module name\""), Field("Http", "0"),
        Field("WAccess", "1")})
    EXPECT_NE(r.find(f), std::string::npos) << f << " in " << r;
  // The write-only columns print nothing, and the fields around them keep a valid object.
  for (const char* name : {"\"Cmd\"", "\"BackupFileRes\"", "\"SysBackupFileName\""})
    EXPECT_EQ(r.find(name), std::string::npos) << name << " in " << r;
  EXPECT_NE(r.find(Field("ModuleName", "\"Module name\"") + ",\n" + Field("Http", "0") + ",\n"), std::string::npos)
      << r;
  EXPECT_NE(Read("SYSTEM{i>0;Cmd;}").find("{\n" + Field("i", "1") + "\n}"), std::string::npos);
  EXPECT_NE(Read("SYSTEM{i>0;Cmd;UseNTP;BackupFileRes;}").find("{\n" + Field("i", "1") + ",\n" + Field("UseNTP", "1") + "\n}"),
            std::string::npos);
  if (geteuid() == 0) {
    EXPECT_NE(r.find(Field("Eth0Ip", "\"10.20.30.40\"")), std::string::npos) << r;
  }
  EXPECT_EQ(System_GetUnitNumber(), 256);
  EXPECT_STREQ(System_GetMacAddress(), "00-1E-C0-00-01-00");

  // The word lists read the same as a plain field and as a nested list.
  r = Read("SYSTEM{i>0;ScriptKeywords{};ScriptReserved;}");
  EXPECT_NE(r.find("\"ScriptKeywords\" : ["), std::string::npos) << r;
  EXPECT_NE(r.find("\"ScriptReserved\" : ["), std::string::npos) << r;

  EXPECT_EQ(Read("SYSTEM{i=2;ProcessId;}").find("ProcessId"), std::string::npos);
  EXPECT_NE(Read("SYSTEM{i>0;WAccess;}", 50).find(Field("WAccess", "0")), std::string::npos);

  // Sources that are not what they should be give no value, and say why.
  root.write("/proc/version", "Linux version 4.1.15 (builder) SMP\n");
  root.write("/proc/cpuinfo", "Serial\t\t: 00000000a2345678\n");
  unlink(root.path("/usr/local/etc/localtime").c_str());
  symlink("/somewhere/Europe/Stockholm", root.path("/usr/local/etc/localtime").c_str());
  r = Read("SYSTEM{i>0;SWVersionKernel;SerialNumber;Timezone;}");
  EXPECT_NE(r.find(Field("SWVersionKernel", "\"0.0.0\"")), std::string::npos) << r;
  EXPECT_NE(r.find(Field("SerialNumber", "\"\"")), std::string::npos) << r;
  EXPECT_NE(r.find(Field("Timezone", "\"\"")), std::string::npos) << r;
  EXPECT_EQ(log.Count("Failed to parse /usr/local/etc/localtime"), 1);
}

TEST_F(SystemTest, PasswordsNeverLeaveInAReply) {
  // A new controller gets the settings file with an empty password, for its owner only.
  EXPECT_EQ(root.read("/usr/local/var/system_persistent_settings.json"), "{\"SysBackupPassword\": \"\"}");
  EXPECT_NE(Read("SYSTEM{i>0;SysBackupPassword;}").find(Field("SysBackupPassword", "\"\"")), std::string::npos);

  EXPECT_EQ(Code("EDIT SYSTEM(1){SysBackupPassword=\"secret-pw1\";}"), 0);
  struct stat st;
  ASSERT_EQ(stat(root.path("/usr/local/var/system_persistent_settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(root.read("/usr/local/var/system_persistent_settings.json"), "{\"SysBackupPassword\": \"secret-pw1\"}");
  for (unsigned level : {50u, 100u}) {
    std::string r = Read("SYSTEM{i>0;SysBackupPassword;SysRestorePassword;}", level);
    EXPECT_NE(r.find(Field("SysBackupPassword", "\"********************\"")), std::string::npos) << r;
    EXPECT_EQ(r.find("secret"), std::string::npos);
  }
  // Guessing through a filter finds nothing either.
  EXPECT_EQ(Read("SYSTEM{SysBackupPassword=\"secret-pw1\";i;}").find("\"i\""), std::string::npos);

  EXPECT_EQ(System_SetRestorePassword("seven77"), 8);
  EXPECT_NE(Read("SYSTEM{i>0;SysRestorePassword;}").find(Field("SysRestorePassword", "\"-\"")), std::string::npos);
  EXPECT_EQ(System_SetRestorePassword("restore-pw"), 0);
  EXPECT_NE(Read("SYSTEM{i>0;SysRestorePassword;}").find(Field("SysRestorePassword", "\"********************\"")),
            std::string::npos);
  // The service process, which encrypts and decrypts the card backups, reads both in clear.
  auto asService = [&](const std::string& text) {
    PBAccess_SetContext(100, 0, "def", "internal_service");
    PBAccess_SetLocalService(1);
    systemTest_Reply.clear();
    std::string request = std::string(PBINTERF_HEADER_SIZE, '\0') + text;
    ParBank_ReadRequest(reinterpret_cast<uint8_t*>(request.data()), static_cast<uint32_t>(text.size()), 1);
    for (int i = 0; i < 100 && systemTest_Reply.empty(); i++) PBReqReply_ContinueRamReply();
    return systemTest_Reply;
  };
  std::string clear = asService("SYSTEM{i>0;SysBackupPassword;SysRestorePassword;}");
  EXPECT_NE(clear.find(Field("SysBackupPassword", "\"secret-pw1\"")), std::string::npos) << clear;
  EXPECT_NE(clear.find(Field("SysRestorePassword", "\"restore-pw\"")), std::string::npos) << clear;
  EXPECT_EQ(Read("SYSTEM{i>0;SysRestorePassword;}").find("restore-pw"), std::string::npos);
  EXPECT_EQ(System_SetRestorePassword(nullptr), 8);

  // The password survives a restart; a settings file that is not JSON fails the load.
  EXPECT_EQ(Start(), 0);
  EXPECT_NE(Read("SYSTEM{i>0;SysBackupPassword;}").find("****"), std::string::npos);
  root.write("/usr/local/var/system_persistent_settings.json", "SysBackupPassword=x");
  EXPECT_EQ(Start(), -1);
  EXPECT_EQ(log.Count("Failed to parse persistent settings file"), 1);
}

TEST_F(SystemTest, EditsAcceptedAndRefused) {
  const std::string r = root.dir();
  const std::string m39(39, 'm'), m40(40, 'm'), p100(100, 'p');
  struct Case {
    std::string item;
    unsigned level;
    int code;
    std::string commands;  // the host commands it records, in order
  } cases[] = {
      {"EDIT SYSTEM(1){EpochTime=946684799;}", 100, 2, ""},
      {"EDIT SYSTEM(1){LocalTime=\"1999-12-31 23:59:59\";}", 100, 2, ""},
      {"EDIT SYSTEM(1){LocalTime=\"2024-01-15 10:00:00 \";}", 100, 2, ""},
      {"EDIT SYSTEM(1){LocalTime=\"2024-01-15 10:00:00\";}", 50, 1, ""},
      {"EDIT SYSTEM(1){LocalTime=\"2024-01-15 10:00:00\";}", 100, 0,
       "date -s 2024-01-15 10:00:00\nhwclock -w -u\n"},
      {"EDIT SYSTEM(1){Timezone=\"Europe/Stockholm;\";}", 100, 2, ""},
      {"EDIT SYSTEM(1){Timezone=\"Europe/Atlantis\";}", 100, 2, ""},
      {"EDIT SYSTEM(1){Timezone=\"../../etc/passwd\";}", 100, 2, ""},
      {"EDIT SYSTEM(1){Eth0Ip=\"10.1.2.300\";Eth0Netmask=\"255.255.0.0\";}", 100, 2, ""},
      {"EDIT SYSTEM(1){Eth0Ip=\"192.168.142.9\";Eth0Netmask=\"255.255.255.0\";}", 100, 2, ""},
      {"EDIT SYSTEM(1){Eth0Ip=\"192.168.0.9\";Eth0Netmask=\"255.255.0.0\";}", 100, 2, ""},  // holds eth1's net
      {"EDIT SYSTEM(1){Eth0Ip=\"10.1.2.3\";Eth0Netmask=\"255.255.0.0\";Eth0Gateway=\"\";}", 100, 0,
       "/sbin/ifdown eth0\n/sbin/ifup eth0\n"},
      {"EDIT SYSTEM(1){Dns1=\"dns.example\";}", 100, 2, ""},
      {"EDIT SYSTEM(1){Dns2=\"8.8.4.4\";}", 100, 0, "/sbin/ifdown eth0\n/sbin/ifup eth0\n"},
      {"EDIT SYSTEM(1){SysBackupPassword=\"seven77\";}", 100, 8, ""},
      {"EDIT SYSTEM(1){SysBackupPassword=\"with blank\";}", 100, 8, ""},
      {"EDIT SYSTEM(1){SysBackupPassword=\"" + p100 + "\";}", 100, 8, ""},
      {"EDIT SYSTEM(1){SysBackupPassword=\"eight888\";}", 50, 1, ""},
      {"EDIT SYSTEM(1){SysRestorePassword=\"eight888\";}", 100, 1, ""},
      {"EDIT SYSTEM(1){PerBackupPeriod=21599;}", 100, 2, ""},
      {"EDIT SYSTEM(1){PerBackupPeriod=21600;PerBackupOffset=21601;}", 100, 2, ""},
      {"EDIT SYSTEM(1){PerBackupPeriod=21600;PerBackupOffset=600;}", 100, 0, ""},
      {"EDIT SYSTEM(1){PerBackupPeriod=0;}", 100, 2, ""},  // below the offset now in force
      {"EDIT SYSTEM(1){ModuleName=\"" + m40 + "\";}", 100, 19, ""},
      {"EDIT SYSTEM(1){ModuleName=\"" + m39 + "\";}", 100, 0, ""},
      {"EDIT SYSTEM(1){ModuleAddress=\"Main street\";}", 50, 1, ""},
      {"EDIT SYSTEM(1){ModuleName=\"Changed\";Http=2;}", 100, 2, ""},  // refused whole
      {"EDIT SYSTEM(1){Http=1;}", 100, 0,
       "mv " + r + "/usr/local/www/port80 " + r + "/usr/local/www/port80_bak\nln -s " + r +
           "/usr/local/www/default/ " + r + "/usr/local/www/port80\n"},
      {"EDIT SYSTEM(1){ssh=1;}", 100, 0, ""},
      {"EDIT SYSTEM(1){NTPServer=\"old.example\";}", 100, 2, ""},
      {"EDIT SYSTEM(1){i=1;}", 100, 2, ""},
      {"EDIT SYSTEM(1){EthDefaultGateway=\"10.0.0.1\";}", 100, 21, ""},
      {"EDIT SYSTEM(1){Eth1StaticIp=\"10.0.0.1\";}", 100, 21, ""},
      {"EDIT SYSTEM(1){SetSessionIP=\"10.0.0.9\";}", 50, 1, ""},
      {"EDIT SYSTEM(2){ModuleName=\"x\";}", 100, 5, ""},
      {"CMD SYSTEM(1){BackupFileRes=3;}", 100, 13, ""},
      {"CMD SYSTEM(1){Cmd=\"UploadCounter\";Cmd=\"UploadCounter\";}", 100, 1, ""},
      {"CMD SYSTEM(1){Cmd=\"UploadCounter\";}", 50, 1, ""},
      {"CMD SYSTEM(1){Cmd=\"RebootAndClearLog1\";}", 50, 1, ""},
      {"CMD SYSTEM(1){Cmd=\"UploadCounter\";}", 100, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item + " at " + std::to_string(c.level));
    root.write("/tmp/fake-commands.log", "");
    std::string before = State();
    EXPECT_EQ(Code(c.item, c.level), c.code);
    EXPECT_EQ(root.fakeLog(), c.commands);
    if (c.code != 0) {
      EXPECT_EQ(State(), before);
    }
  }
  // What the accepted edits left.
  EXPECT_EQ(TestDb_Rows(db, "SELECT ModuleName, PerBackupPeriod, PerBackupOffset FROM SYSTEM"), m39 + "|21600|600;");
  EXPECT_NE(root.read("/usr/local/etc/network/interfaces")
                .find("iface eth0 inet static\n\taddress 10.1.2.3\n\tnetmask 255.255.0.0\n\tnetwork 10.1.0.0\n"
                      "\tbroadcast 10.1.255.255\n"),
            std::string::npos);
  EXPECT_NE(root.read("/usr/local/etc/network/interfaces").find("iface eth1 inet static"), std::string::npos);
  EXPECT_EQ(root.read("/usr/local/etc/resolv.conf"),
            "search local\nnameserver 10.20.30.1\nnameserver 8.8.4.4\nnameserver 0.0.0.0\n");
  EXPECT_EQ(root.read("/tmp/startSSH.txt"), "1");
  EXPECT_EQ(System_GetUploadCounter(), 1);
  EXPECT_TRUE(root.exists("/usr/local/www/port80_bak"));
  std::string back = Read("SYSTEM{i>0;Http;ssh;Eth0StaticIp;}");
  EXPECT_NE(back.find(Field("Http", "1")), std::string::npos) << back;
  EXPECT_NE(back.find(Field("ssh", "1")), std::string::npos) << back;
  EXPECT_NE(back.find(Field("Eth0StaticIp", "\"10.1.2.3\"")), std::string::npos) << back;

  // An eth1 without an address (dhcp without a lease, no live link in our namespace) has no
  // subnet that eth0 could share.
  if (geteuid() == 0) {
    root.write("/usr/local/etc/network/interfaces",
               "auto eth0\niface eth0 inet static\n\taddress 10.1.2.3\n\tnetmask 255.255.0.0\n\n"
               "auto eth1\niface eth1 inet dhcp\n");
    EXPECT_EQ(Code("EDIT SYSTEM(1){Eth0Ip=\"192.168.142.9\";Eth0Netmask=\"255.255.255.0\";}"), 0);
  }

  // The time zone switches the link below the root.
  EXPECT_EQ(Code("EDIT SYSTEM(1){Timezone=\"UTC\";}"), 0);
  EXPECT_NE(Read("SYSTEM{i>0;Timezone;}").find(Field("Timezone", "\"UTC\"")), std::string::npos);
}

// The maintenance commands as a table: the access each needs, what each answers, and the host
// commands it records; the factory reset only inside the minute after its preparation.
TEST_F(SystemTest, MaintenanceCommands) {
  FakeClock clock;
  root.write("/mnt/backup/on-card.bin", "x");
  struct Case {
    std::string item;
    unsigned level;
    int code;
    long now;  // the clock during the command
  } cases[] = {
      {"CMD SYSTEM(1){Cmd=\"Bogus\";}", 100, 10, 1000},
      {"CMD SYSTEM(1){Cmd=\"ResetLogLimitCounters\";}", 25, 0, 1000},
      {"CMD SYSTEM(1){Cmd=\"ResetDICounter1\";}", 50, 1, 1000},
      {"CMD SYSTEM(1){Cmd=\"ResetDICounter1\";}", 100, 0, 1000},
      {"CMD SYSTEM(1){Cmd=\"ResetDICounter5\";}", 100, 0, 1000},
      {"CMD SYSTEM(1){Cmd=\"ResetDICounter6\";}", 100, 10, 1000},
      {"CMD SYSTEM(1){Cmd=\"RebootAndClearLog4\";}", 100, 10, 1000},
      {"CMD SYSTEM(1){Cmd=\"RebootAndClearLog3x\";}", 100, 10, 1000},
      {"CMD SYSTEM(1){Cmd=\"RemoveStrayFiles\";}", 50, 1, 1000},
      {"CMD SYSTEM(1){Cmd=\"BackupAll\";}", 100, 5, 1000},
      {"CMD SYSTEM(1){Cmd=\"BackupAll\";BackupFileRes=3;}", 100, 5, 1000},
      {"CMD SYSTEM(1){Cmd=\"RestoreAll\";BackupFileRes=3;}", 100, 5, 1000},
      {"CMD SYSTEM(1){Cmd=\"BackupCalendarDates\";BackupFileRes=3;}", 100, 11, 1000},  // no such type here
      {"CMD SYSTEM(1){Cmd=\"SysBackupFile\";}", 100, 13, 1000},
      {"CMD SYSTEM(1){Cmd=\"SysBackupFile\";SysBackupFileName=\"../x\";}", 100, 10, 1000},
      {"CMD SYSTEM(1){Cmd=\"SysBackupFile\";SysBackupFileName=\"on-card.bin\";}", 100, 16, 1000},
      {"CMD SYSTEM(1){Cmd=\"SetUSBLed=1,1,1x\";}", 100, 10, 1000},
      // The board has no LED at the positions 4 to 6, so the LED driver refuses every such word.
      {"CMD SYSTEM(1){Cmd=\"SetUSBLed=1,1,1\";}", 100, 10, 1000},
      {"CMD SYSTEM(1){Cmd=\"SetUSBLed=1,1,9\";}", 100, 10, 1000},
      {"CMD SYSTEM(1){Cmd=\"RebootAndForceUpgradeMCU\";}", 100, 10, 1000},
      {"CMD SYSTEM(1){Cmd=\"FactoryReset\";}", 100, 10, 1000},
      {"CMD SYSTEM(1){Cmd=\"PrepareFactoryReset\";}", 50, 1, 1000},
      {"CMD SYSTEM(1){Cmd=\"PrepareFactoryReset\";}", 100, 0, 1000},
      {"CMD SYSTEM(1){Cmd=\"FactoryReset\";}", 100, 10, 1061},
      {"CMD SYSTEM(1){Cmd=\"FactoryReset\";}", 100, 3, 1060},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item + " at " + std::to_string(c.level));
    FakeClock::SetWall(c.now);
    EXPECT_EQ(Code(c.item, c.level), c.code);
  }
  // The script ran detached; its fake records the call once it has run.
  for (int i = 0; i < 500 && root.fakeLog().find("factoryReset.sh -f") == std::string::npos; i++) usleep(10000);
  EXPECT_NE(root.fakeLog().find("factoryReset.sh -f"), std::string::npos) << root.fakeLog();
  // Without the script the command answers 14.
  unlink(root.path("/usr/local/bin/factoryReset.sh").c_str());
  EXPECT_EQ(Code("CMD SYSTEM(1){Cmd=\"FactoryReset\";}"), 14);

  // The log-clearing reboot writes both flags for 3, records the command and asks the watchdog.
  EXPECT_EQ(Code("CMD SYSTEM(1){Cmd=\"RebootAndClearLog3\";}"), 0);
  EXPECT_EQ(root.read("/usr/local/var/clearlog.flg"), "3");
  // Asked of the watchdog, and withdrawn: a watchdog thread other tests of this program started
  // would carry it out after this test's root is gone.
  EXPECT_EQ(WatchDog_TakeRequestForTest(), 2);

  // Mail removal while a restore holds its mutex is busy.
  ASSERT_EQ(System_TryLockJobMutex(&restoreFileMutex), 0);
  EXPECT_EQ(Code("CMD SYSTEM(1){Cmd=\"RemoveAllMails\";}"), 11);
  System_UnlockJobMutex(&restoreFileMutex);
}

TEST_F(SystemTest, StoredSettingsRestoreAndRestart) {
  EXPECT_EQ(Code("EDIT SYSTEM(1){ModuleName=\"Plant 7\";UseNTP=0;NTP2Server=\"ntp2.example\";StartPageType=3;}"), 0)
      << systemTest_Reply;
  EXPECT_EQ(TestDb_Rows(db, "SELECT UseNTP, NTP1Server, NTP2Server, ModuleName, StartPageType FROM SYSTEM"),
            "0|pool.ntp.org|ntp2.example|Plant 7|3;");
  EXPECT_EQ(Start(), 0);
  EXPECT_STREQ(System_GetModuleName(), "Plant 7");
  std::string r = Read("SYSTEM{i>0;UseNTP;NTP2Server;StartPageType;}");
  EXPECT_NE(r.find(Field("UseNTP", "0")), std::string::npos) << r;
  EXPECT_NE(r.find(Field("NTP2Server", "\"ntp2.example\"")), std::string::npos) << r;

  // A restore item of an older backup names the first server NTPServer; missing columns take
  // their defaults.
  System_JobState().RestoreActive = 1;
  PBAccess_SetSystemMode();
  EXPECT_EQ(Code("RESTORE SYSTEM(1){NTPServer=\"old.example\";ModuleName=\"Restored\";}"), 0) << systemTest_Reply;
  PBAccess_ClearSystemMode();
  System_ResetJobState();
  EXPECT_EQ(TestDb_Rows(db, "SELECT UseNTP, NTP1Server, NTP2Server, ModuleName, StartPageType FROM SYSTEM"),
            "1|old.example||Restored|0;");
  EXPECT_STREQ(System_GetModuleName(), "Restored");

  // A module text alone never depends on the network files.
  unlink(root.path("/usr/local/etc/network/interfaces").c_str());
  EXPECT_EQ(Code("EDIT SYSTEM(1){ModuleAddress=\"Main street 1\";}"), 0);
  EXPECT_EQ(Code("EDIT SYSTEM(1){Eth0Dhcp=1;}"), 3);

  // An empty table keeps the built-in values.
  ASSERT_EQ(DBInterf_Exec(db, "DELETE FROM SYSTEM;"), 0);
  EXPECT_EQ(Start(), 0);
  EXPECT_STREQ(System_GetModuleName(), "Module name");
  EXPECT_STREQ(System_GetModuleAddress(), "Module address");
}

}  // namespace
