// The network module: the interfaces and resolver files, MAC and unit number, live addresses and
// the default route inside a network namespace of its own, the NTP schedule with its event, and
// the plain-HTTP switch through the development root's confined tools.
#include "Network.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "SystemFakes.h"
#include "TestRoot.h"

namespace {

// The interfaces file that the Network functions read and rewrite; the tests write and read it
// through TestRoot.
constexpr const char* interfacesPath = "/usr/local/etc/network/interfaces";

TEST(NetworkFiles, RewritingEth0KeepsOtherStanzasAndComputesTheSubnet) {
  TestRoot root;
  root.write(interfacesPath,
             "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n\taddress 1.1.1.1\n\n"
             "auto wlan0\niface wlan0 inet dhcp\n\nauto eth1\niface eth1 inet static\n\taddress 192.168.142.1\n"
             "\tnetmask 255.255.255.0\n");
  EthConfig c{0, "10.1.2.3", "255.255.0.0", "10.1.0.1"};
  ASSERT_EQ(Network_WriteInterface("eth0", &c), 0);
  EXPECT_EQ(root.read(interfacesPath),
            "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n\taddress 10.1.2.3\n"
            "\tnetmask 255.255.0.0\n\tgateway 10.1.0.1\n\tnetwork 10.1.0.0\n\tbroadcast 10.1.255.255\n\n"
            "auto wlan0\niface wlan0 inet dhcp\n\nauto eth1\niface eth1 inet static\n\taddress 192.168.142.1\n"
            "\tnetmask 255.255.255.0\n");
  EthConfig back{};
  // Passing 1 reads the values from the file. The namespace test passes 0 and gets the kernel's
  // live values instead.
  ASSERT_EQ(Network_ReadInterface("eth0", &back, 1), 0);
  EXPECT_EQ(back.Dhcp, 0);
  EXPECT_STREQ(back.Address, "10.1.2.3");
  EXPECT_STREQ(back.Netmask, "255.255.0.0");
  EXPECT_STREQ(back.Gateway, "10.1.0.1");
  // An interface with no stanza returns 2.
  EXPECT_EQ(Network_ReadInterface("wlan1", &back, 1), 2);

  // No eth0 stanza and no eth1: both are added, a dhcp stanza without a gateway line.
  root.write(interfacesPath, "auto lo\niface lo inet loopback\n");
  EthConfig d{1, "", "", ""};
  ASSERT_EQ(Network_WriteInterface("eth0", &d), 0);
  EXPECT_EQ(root.read(interfacesPath),
            "auto lo\niface lo inet loopback\niface eth0 inet dhcp\n\nauto eth1\niface eth1 inet static\n"
            "\taddress 192.168.142.1\n\tnetmask 255.255.255.0\n\tbroadcast 192.168.142.255\n");
  ASSERT_EQ(Network_ReadInterface("eth0", &back, 1), 0);
  EXPECT_EQ(back.Dhcp, 1);

  // In a fresh root without the file, reading and writing both return 1.
  TestRoot empty;
  EXPECT_EQ(Network_ReadInterface("eth0", &back, 1), 1);
  EXPECT_EQ(Network_WriteInterface("eth0", &c), 1);
}

TEST(NetworkFiles, ResolverKeepsThreeServersAndOtherLines) {
  TestRoot root;
  root.write("/usr/local/etc/resolv.conf",
             "search lan\nnameserver 1.1.1.1\nnameserver 0.0.0.0\nnameserver 3.3.3.3\nnameserver 4.4.4.4\n");
  NetworkDns dns;
  ASSERT_EQ(Network_ReadDns(dns), 0);
  EXPECT_STREQ(dns[0], "1.1.1.1");
  EXPECT_STREQ(dns[1], "");
  EXPECT_STREQ(dns[2], "3.3.3.3");
  NetworkDns next = {"8.8.8.8", "", "not-an-address"};
  // Empty and invalid entries are written as 0.0.0.0. The old nameserver lines are replaced while
  // the search line is kept.
  ASSERT_EQ(Network_WriteDns(next), 0);
  EXPECT_EQ(root.read("/usr/local/etc/resolv.conf"),
            "search lan\nnameserver 8.8.8.8\nnameserver 0.0.0.0\nnameserver 0.0.0.0\n");
}

TEST(NetworkFiles, MacAddressAndUnitNumber) {
  TestRoot root;
  struct Case {
    const char* mac;
    int result;
    int unit;
  } cases[] = {
      {"00:1e:c0:00:01:00\n", 0, 256},
      {"00:1e:c0:ff:fe:01\n", 0, 0xfffe01},
      {"00:1e:c0:00:01\n", 1, -1},
      {nullptr, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac ? c.mac : "missing");
    std::string path = root.path("/sys/class/net/eth0/address");
    // The file is removed before each case, so the case without a MAC really finds none.
    unlink(path.c_str());
    if (c.mac) root.write("/sys/class/net/eth0/address", c.mac);
    int unit = -1;
    EXPECT_EQ(Network_GetUnitNumber(&unit), c.result);
    EXPECT_EQ(unit, c.unit);
  }
  char mac[NETWORK_MAC_SIZE];
  EXPECT_EQ(Network_ReadMacAddress("../eth0", mac), 1);  // names are no paths
}

// Live addresses and the default route come from the kernel: a child process makes its own
// network namespace with links named like the board's (dummy links, or a veth pair where the
// kernel has no dummy driver).
TEST(NetworkLive, AddressesAndGatewayFromTheKernelInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  TestRoot root;
  root.write(interfacesPath,
             "auto eth0\niface eth0 inet static\n\taddress 10.9.9.9\n\tnetmask 255.0.0.0\n\tgateway 10.0.0.1\n\n"
             "auto eth1\niface eth1 inet dhcp\n");
  // The namespace exists only in the child, so the child sends one result string back through the
  // pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // report ends the child with _exit right after writing, so the skip paths never go on and the
    // child runs no gtest teardown.
    auto report = [&](const std::string& s) {
      ssize_t w = write(fds[1], s.data(), s.size());
      (void)w;
      _exit(0);
    };
    if (unshare(CLONE_NEWNET) != 0) report("skip");
    const char* setup =
        "{ ip link add eth0 type dummy && ip link add eth1 type dummy || "
        "ip link add eth0 type veth peer name eth1; } 2>/dev/null && "
        "ip addr add 172.20.5.7/16 dev eth0 && ip link set eth0 up && ip link set eth1 up && "
        "ip route add default via 172.20.0.1 dev eth0 onlink";
    if (system(setup) != 0) report("skip");
    EthConfig live{}, eth1{};
    char gw[NETWORK_ADDR_SIZE];
    // With 0 the values come from the live links. eth1 has no address and reads as 0.0.0.0.
    int a = Network_ReadInterface("eth0", &live, 0);
    int b = Network_ReadInterface("eth1", &eth1, 0);  // dhcp without an address
    int g = GetGateway(gw);
    report(std::to_string(a) + " " + live.Address + " " + live.Netmask + " " + live.Gateway + " " +
           std::to_string(b) + " " + eth1.Address + " " + eth1.Netmask + " " + std::to_string(g) + " " + gw);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  // The read ends when the child's write end closes at its exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out == "skip") GTEST_SKIP() << "no network namespace or no ip tool";
  EXPECT_EQ(out, "0 172.20.5.7 255.255.0.0 172.20.0.1 0 0.0.0.0 0.0.0.0 0 172.20.0.1");
}

// The ntpUpdate lambda captures nothing, so it reaches the list of tried servers and the success
// switch through these static accessors.
class NetworkNtp : public ::testing::Test {
 protected:
  FakeClock clock;
  static std::vector<std::string>& Tried() {
    static std::vector<std::string> t;
    return t;
  }
  static bool& Succeed() {
    static bool s;
    return s;
  }
  // Fake events and a module reset come before Network_Init, with the monotonic clock at 1000 s.
  void SetUp() override {
    FakeEvents::Install();
    Network_ResetForTest();
    FakeClock::SetMono(1000);
    Tried().clear();
    Succeed() = false;
    NetworkDeps deps{};
    deps.ntpUpdate = [](const char* server) {
      Tried().push_back(server);
      return Succeed() ? 0 : -1;
    };
    Network_SetDeps(&deps);
    ASSERT_EQ(Network_Init(), 0);
  }
  void TearDown() override {
    Network_SetDeps(nullptr);
    Network_ResetForTest();
    FakeEvents::Remove();
  }
  // Names fill the server slots in order and are cut to NETWORK_NTP_NAME_SIZE.
  static void Set(std::initializer_list<const char*> names, int use) {
    NtpSettings s{};
    int i = 0;
    for (const char* n : names) snprintf(s.Server[i++], NETWORK_NTP_NAME_SIZE, "%s", n);
    s.UseNTP = use;
    EXPECT_EQ(Network_SetNtp(&s), 0);
  }
  FakeEvents::Event* Event() { return FakeEvents::Get().Find("NTP_ERROR"); }
  TestRoot root;
  LogCapture log;
};

// The check at 1000 s schedules an update for 1002 s. At 1002 s each non-empty server is tried in
// slot order and the error event goes active; the retry falls due only a full 900 s later. "Cannot
// use any NTP server" is logged once over both failing rounds, while the per-server line, numbered
// by slot, is logged in each round.
TEST_F(NetworkNtp, FailuresRetryEveryFifteenMinutesAndReportOncePerErrorCycle) {
  Set({"a.example", "", "c.example", ""}, 1);
  EXPECT_EQ(Network_CheckNtp(0), 0);  // scheduled 2 s later
  EXPECT_TRUE(Tried().empty());
  FakeClock::Advance(2);
  EXPECT_EQ(Network_CheckNtp(0), 1);
  EXPECT_EQ(Tried(), (std::vector<std::string>{"a.example", "c.example"}));
  ASSERT_NE(Event(), nullptr);
  EXPECT_TRUE(Event()->active);
  FakeClock::Advance(899);
  EXPECT_EQ(Network_CheckNtp(0), 0);
  EXPECT_EQ(Tried().size(), 2u);
  FakeClock::Advance(1);
  EXPECT_EQ(Network_CheckNtp(0), 1);
  EXPECT_EQ(Tried().size(), 4u);
  EXPECT_EQ(log.Count("Cannot use any NTP server"), 1);
  EXPECT_EQ(log.Count("Cannot use NTP server3: 'c.example'"), 2);

  // Once an update succeeds, the check returns 0, the event goes inactive and only the first
  // server is tried. The next round is due 43200 s later.
  Succeed() = true;
  FakeClock::Advance(900);
  EXPECT_EQ(Network_CheckNtp(0), 0);
  EXPECT_FALSE(Event()->active);
  EXPECT_EQ(log.Count("System time updated from NTP server1: 'a.example'"), 1);
  FakeClock::Advance(43199);  // the next regular update is 12 h later
  Network_CheckNtp(0);
  EXPECT_EQ(Tried().size(), 5u);
  FakeClock::Advance(1);
  Network_CheckNtp(0);
  EXPECT_EQ(Tried().size(), 6u);
}

TEST_F(NetworkNtp, EmptyServerListSwitchesNtpOffAndClearsAnActiveError) {
  Set({"a.example"}, 1);
  FakeClock::Advance(2);
  EXPECT_EQ(Network_CheckNtp(0), 1);
  ASSERT_TRUE(Event()->active);
  // An all-empty server list is stored with UseNTP switched off.
  Set({"", "", "", ""}, 1);
  NtpSettings s;
  ASSERT_EQ(Network_GetNtp(&s, 1), 0);
  EXPECT_EQ(s.UseNTP, 0);
  FakeClock::Advance(2);
  EXPECT_EQ(Network_CheckNtp(0), 0);
  EXPECT_FALSE(Event()->active);
  EXPECT_EQ(log.Count("NTP update disabled or no servers set!"), 1);
  FakeClock::Advance(43200);
  Network_CheckNtp(0);  // inactive already: said once only
  EXPECT_EQ(log.Count("NTP update disabled or no servers set!"), 1);
  EXPECT_EQ(Tried().size(), 1u);
  // Null settings are refused with 7.
  EXPECT_EQ(Network_GetNtp(nullptr, 0), 7);
  EXPECT_EQ(Network_SetNtp(nullptr), 7);
}

TEST(NetworkHttp, SwitchingPlainHttpMovesTheFolderAndLinksTheWebRoot) {
  TestRoot root(true);
  LogCapture log;
  const std::string fakes = "/tmp/fake-commands.log";
  int on = -1;
  ASSERT_EQ(Network_GetHttp(&on), 0);
  EXPECT_EQ(on, 0);
  // 2 is refused, and switching off while already off runs no command.
  EXPECT_EQ(Network_SetHttp(2), 2);
  EXPECT_EQ(Network_SetHttp(0), 0);
  EXPECT_EQ(root.fakeLog(), "");

  ASSERT_EQ(Network_SetHttp(1), 0);
  ASSERT_EQ(Network_GetHttp(&on), 0);
  EXPECT_EQ(on, 1);
  const std::string r = root.dir();
  // Switching on moves port80 to port80_bak and links the default folder in its place.
  EXPECT_EQ(root.fakeLog(), "mv " + r + "/usr/local/www/port80 " + r + "/usr/local/www/port80_bak\nln -s " + r +
                                "/usr/local/www/default/ " + r + "/usr/local/www/port80\n");
  // Empties the recorded commands, so the next check sees only the commands of the following call.
  root.write(fakes, "");
  EXPECT_EQ(Network_SetHttp(1), 0);  // on already: nothing runs
  EXPECT_EQ(root.fakeLog(), "");

  ASSERT_EQ(Network_SetHttp(0), 0);
  ASSERT_EQ(Network_GetHttp(&on), 0);
  EXPECT_EQ(on, 0);
  // Switching off leaves no port80_bak behind.
  EXPECT_FALSE(root.exists("/usr/local/www/port80_bak"));

  // A lost port80 is put back from the saved folder at start.
  ASSERT_EQ(rename(root.path("/usr/local/www/port80").c_str(), root.path("/usr/local/www/port80_bak").c_str()), 0);
  EXPECT_EQ(Network_CheckHttp(), 0);
  EXPECT_TRUE(root.exists("/usr/local/www/port80"));
  // With neither folder present, CheckHttp returns 1 and the switch to plain HTTP fails with 1.
  ASSERT_EQ(rmdir(root.path("/usr/local/www/port80").c_str()), 0);
  EXPECT_EQ(Network_CheckHttp(), 1);
  EXPECT_EQ(Network_SetHttp(1), 1);
  EXPECT_EQ(log.Count("Folder 'port80' couldn't be restored"), 1);
  // A null output pointer returns 2.
  EXPECT_EQ(Network_GetHttp(nullptr), 2);
}

TEST(NetworkServices, SshFlagAndInterfaceRestartThroughTheRunner) {
  TestRoot root(true);
  // Any non-zero value writes "1".
  ASSERT_EQ(Network_SetSsh(5), 0);
  EXPECT_EQ(root.read("/tmp/startSSH.txt"), "1");
  ASSERT_EQ(Network_SetSsh(0), 0);
  EXPECT_EQ(root.read("/tmp/startSSH.txt"), "0");
  // Another user's link in the shared /tmp is replaced, not written through.
  root.write("/usr/local/etc/rootonly", "secret");
  ASSERT_EQ(unlink(root.path("/tmp/startSSH.txt").c_str()), 0);
  ASSERT_EQ(symlink(root.path("/usr/local/etc/rootonly").c_str(), root.path("/tmp/startSSH.txt").c_str()), 0);
  ASSERT_EQ(Network_SetSsh(0), 0);
  EXPECT_EQ(root.read("/usr/local/etc/rootonly"), "secret");
  EXPECT_EQ(root.read("/tmp/startSSH.txt"), "0");
  // Network_Update restarts the interface with ifdown and then ifup; without /sbin/ifup it returns
  // 2.
  EXPECT_EQ(Network_Update("eth0"), 0);
  EXPECT_EQ(root.fakeLog(), "/sbin/ifdown eth0\n/sbin/ifup eth0\n");
  unlink(root.path("/sbin/ifup").c_str());
  EXPECT_EQ(Network_Update("eth0"), 2);
}

}  // namespace
