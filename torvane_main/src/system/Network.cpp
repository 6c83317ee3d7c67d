/*
 * Reads and writes the unit's network setup. Interface stanzas and name servers are parsed from
 * and rewritten to their configuration files. Live addresses come from the kernel through
 * interface ioctls, and the default gateway from a netlink route dump. The unit number is derived
 * from the eth0 MAC address. Plain HTTP is switched by swapping the port80 folder for a link to
 * the web root. A shared NTP record drives a periodic time update that raises or clears an error
 * event. The record is guarded by a mutex only once Network_Init has created it, and the event
 * exists only after Network_Init has registered it.
 */
#include "Network.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CmdRunner.h"
#include "Deps.h"
#include "FileUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "RootPath.h"
#include "SystemModules.h"
#include "TimeUtil.h"

namespace {

// Each path is passed through RootPath_Str before any file access, never used directly.
constexpr const char* networkInterfacesFile = "/usr/local/etc/network/interfaces";
constexpr const char* networkResolvFile = "/usr/local/etc/resolv.conf";
constexpr const char* networkPort80 = "/usr/local/www/port80";
constexpr const char* networkPort80Bak = "/usr/local/www/port80_bak";
constexpr const char* networkWebRoot = "/usr/local/www/default/";
constexpr const char* networkSshFlag = "/tmp/startSSH.txt";
// Both periods are in seconds and are added to TimeUtil_MonotonicSeconds in Network_CheckNtp.
constexpr int networkNtpPeriod = 43200;  // 12 h between time updates
constexpr int networkNtpRetry = 900;     // 15 min after a failed one
constexpr int networkCommandTimeoutMs = 60000;

// Created only by Network_Init; until networkNtpLocked turns true the guards are given no mutex.
pthread_mutex_t networkNtpMutex;
std::atomic<bool> networkNtpLocked{false};  // the record is read and written under the mutex from Network_Init on
NtpSettings networkNtp;
// Monotonic second before which Network_CheckNtp does nothing; the starting 0 makes the first call
// due.
std::atomic<int64_t> networkNtpNextCheck{0};
// -1 until Network_Init registers NTP_ERROR; while it is below 1, the event helpers neither read
// nor change the event.
int networkNtpErrorEvent = -1;
// Incremented for each route dump, so that replies to an earlier dump are skipped by sequence
// number.
uint32_t networkNetlinkSeq = 0;

constexpr NetworkDeps networkRealDeps{TimeUtil_SetTimeNtp};
// Network_SetDeps replaces this with what Deps_Merge builds from a given table and the real one,
// so tests can stand in for the NTP update.
NetworkDeps networkDeps = networkRealDeps;

// NTP is on and only the first server slot holds a name; every other field is zero.
void networkNtpDefaults() {
  memset(&networkNtp, 0, sizeof networkNtp);
  networkNtp.UseNTP = 1;
  snprintf(networkNtp.Server[0], NETWORK_NTP_NAME_SIZE, "%s", NETWORK_DEFAULT_NTP_SERVER);
}
// A static object, so the record holds the defaults before any function of this file runs.
struct networkNtpInit {
  networkNtpInit() { networkNtpDefaults(); }
} networkNtpInitOnce;

// A blank line yields no words; the stanza readers treat that, like a one-word line, as the end of
// a stanza.
std::vector<std::string> networkWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Longer texts are cut to NETWORK_ADDR_SIZE - 1 characters; the output is always terminated.
void networkCopy(char* out, const std::string& text) { snprintf(out, NETWORK_ADDR_SIZE, "%s", text.c_str()); }

// Interface names become path parts and ioctl arguments.
bool networkNameOk(const char* name) {
  // IFNAMSIZ counts the terminator, so at most IFNAMSIZ - 1 characters pass; a slash or a dot name
  // would leave the /sys/class/net folder.
  return name && name[0] && strlen(name) < IFNAMSIZ && !strchr(name, '/') && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

// False when the file cannot be opened; each line is cut to 511 characters.
bool networkReadLines(const char* absPath, std::vector<std::string>* lines) {
  std::ifstream in(RootPath_Str(absPath));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) lines->push_back(line.substr(0, 511));
  return true;
}

// The whole text over the file, then file and folder to storage.
int networkWriteFile(const char* absPath, const std::string& text) {
  // 1 when either the write or the sync fails.
  std::string path = RootPath_Str(absPath);
  if (FileUtils_WriteText(path.c_str(), text.c_str()) != 0) return 1;
  return FileUtils_SyncFileAndDir(path.c_str()) == 0 ? 0 : 1;
}

// Network_WriteInterface ends a replaced stanza at a line that starts with one of these words.
bool networkIsStanzaStart(const std::vector<std::string>& w) {
  if (w.empty()) return false;
  return w[0] == "iface" || w[0] == "auto" || w[0] == "mapping" || w[0] == "source" || w[0].rfind("allow-", 0) == 0;
}

// 0, 1 no file, 2 no stanza.
int network_ReadInterfaceFile(const char* name, EthConfig* config) {
  std::vector<std::string> lines;
  if (!networkReadLines(networkInterfacesFile, &lines)) return 1;
  size_t i = 0;
  for (; i < lines.size(); i++) {
    auto w = networkWords(lines[i]);
    // Only a header of exactly four words, "iface <name> <family> <method>", matches here.
    if (w.size() == 4 && w[0] == "iface" && w[1] == name) break;
  }
  if (i == lines.size()) return 2;
  memset(config, 0, sizeof *config);
  // The method word "dhcp" sets Dhcp; any other method leaves it 0.
  config->Dhcp = networkWords(lines[i])[3] == "dhcp" ? 1 : 0;
  for (i++; i < lines.size(); i++) {
    auto w = networkWords(lines[i]);
    // Reading stops at the first line of fewer than two words; of the lines before it, only
    // address, netmask and gateway are taken.
    if (w.size() < 2) break;
    if (w[0] == "address") networkCopy(config->Address, w[1]);
    else if (w[0] == "netmask") networkCopy(config->Netmask, w[1]);
    else if (w[0] == "gateway") networkCopy(config->Gateway, w[1]);
  }
  return 0;
}

bool networkAddr(const char* text, in_addr* out) { return text && inet_pton(AF_INET, text, out) == 1; }

std::string networkAddrText(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// One address request on the socket; the dotted text, or "" when the kernel refuses it.
std::string networkIoctlAddr(int fd, const char* name, unsigned long request) {
  ifreq ifr{};
  // %.15s keeps the name and its terminator within the 16-byte ifr_name.
  snprintf(ifr.ifr_name, IFNAMSIZ, "%.15s", name);
  ifr.ifr_addr.sa_family = AF_INET;
  if (ioctl(fd, request, &ifr) != 0) return "";
  sockaddr_in sin{};
  // The address is copied out of the member that the request fills.
  memcpy(&sin, request == SIOCGIFNETMASK ? &ifr.ifr_netmask : &ifr.ifr_addr, sizeof sin);
  return networkAddrText(sin.sin_addr);
}

// The reply of a route dump, part by part, until its done message. -1 on a damaged reply.
int network_ReadNetlinkReply(int fd, std::vector<char>* reply, uint32_t seq, uint32_t pid) {
  char buf[8192];
  // At most 1024 datagrams are read; a dump with no done message by then fails with -1.
  for (int parts = 0; parts < 1024; parts++) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0) {
      perror("SOCK READ: ");
      return -1;
    }
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    // Only the first header of each datagram is checked here; an error there fails the whole read.
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr)) || !NLMSG_OK(h, static_cast<uint32_t>(got)) ||
        h->nlmsg_type == NLMSG_ERROR) {
      fprintf(stderr, "Error in recieved packet\n");
      return -1;
    }
    bool done = false;
    for (int len = static_cast<int>(got); NLMSG_OK(h, static_cast<uint32_t>(len)); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq || h->nlmsg_pid != pid) continue;  // someone else's message
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        fprintf(stderr, "Error in recieved packet\n");
        return -1;
      }
      const char* p = reinterpret_cast<const char*>(h);
      // The aligned length is copied, so that NLMSG_NEXT can walk the concatenated messages in
      // GetGateway.
      reply->insert(reply->end(), p, p + NLMSG_ALIGN(h->nlmsg_len));
      // A message without NLM_F_MULTI is a whole reply by itself.
      if (!(h->nlmsg_flags & NLM_F_MULTI)) done = true;
    }
    if (done) return 0;
  }
  return -1;
}

// The gateway of an IPv4 default route of the main table; the last one wins.
void network_ParseRoute(const nlmsghdr* h, char* gateway) {
  auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN) return;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  in_addr dst{}, gw{};
  bool hasGw = false;
  for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= sizeof dst) memcpy(&dst, RTA_DATA(a), sizeof dst);
    if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= sizeof gw) {
      memcpy(&gw, RTA_DATA(a), sizeof gw);
      hasGw = true;
    }
  }
  if (dst.s_addr == 0 && hasGw) networkCopy(gateway, networkAddrText(gw));
}

// Network_CheckNtp uses this to log its errors once per error cycle.
bool networkNtpActive() {
  return networkNtpErrorEvent >= 1 && System_GetModules().EventIsActive(networkNtpErrorEvent) != 0;
}
void networkNtpEvent(bool active) {
  if (networkNtpErrorEvent < 1) return;
  if (active) System_GetModules().EventSetActive(networkNtpErrorEvent);
  else System_GetModules().EventSetInactive(networkNtpErrorEvent);
}

// lstat inspects the link itself, while networkIsDir uses stat and so follows a link to its
// target.
bool networkIsLink(const char* absPath) {
  struct stat st;
  return lstat(RootPath_Str(absPath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool networkExists(const char* absPath) {
  struct stat st;
  return lstat(RootPath_Str(absPath).c_str(), &st) == 0;
}
bool networkIsDir(const char* absPath) {
  struct stat st;
  return stat(RootPath_Str(absPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One command of the HTTP switch; true when it ran and exited with 0.
bool networkRun(std::initializer_list<std::string> args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  CmdRunOpts opts;
  opts.timeoutMs = networkCommandTimeoutMs;
  int rc = CmdRunner_Run(argv.data(), &opts);
  if (rc == 0) return true;
  // Codes from 0 to 127 are logged as exit statuses; any other code is logged with -1.
  bool exited = rc >= 0 && rc < 128;
  TVLOG_ERROR("Shell command 'system' returned %d (%d, %d)", rc, exited ? 1 : 0, exited ? rc : -1);
  return false;
}

// Puts the saved HTTPS-only folder back when port80 has gone missing.
bool networkRestorePort80() {
  // The result of mv is not used; success is judged only by whether port80 is a folder afterwards.
  networkRun({"mv", RootPath_Str(networkPort80Bak), RootPath_Str(networkPort80)});
  return networkIsDir(networkPort80);
}

}  // namespace

int network_IsIpv4Address(const char* text) {
  in_addr a;
  return networkAddr(text, &a) ? 1 : 0;
}

int Network_ReadInterface(const char* name, EthConfig* config, int mode) {
  if (!networkNameOk(name) || !config) return 1;
  // Mode 1 gives the file's values alone; in any other mode the file must still hold the stanza,
  // or its code is returned.
  if (mode == 1) return network_ReadInterfaceFile(name, config);
  EthConfig file{};
  int rc = network_ReadInterfaceFile(name, &file);
  if (rc != 0) return rc;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  memset(config, 0, sizeof *config);
  config->Dhcp = file.Dhcp;
  std::string addr = networkIoctlAddr(fd, name, SIOCGIFADDR);
  std::string mask = networkIoctlAddr(fd, name, SIOCGIFNETMASK);
  close(fd);
  networkCopy(config->Address, !addr.empty() ? addr : file.Dhcp ? "0.0.0.0" : file.Address);
  networkCopy(config->Netmask, !mask.empty() ? mask : file.Dhcp ? "0.0.0.0" : file.Netmask);
  char gateway[NETWORK_ADDR_SIZE] = "";
  // The return code is not checked; an empty gateway falls back in the same way as the address.
  GetGateway(gateway);
  networkCopy(config->Gateway, gateway[0] ? gateway : file.Dhcp ? "0.0.0.0" : file.Gateway);
  return 0;
}

// The interface's stanza is replaced; what comes before and after it stays, and the eth1 stanza
// is added when the file has none. Network and broadcast follow from address and netmask.
int Network_WriteInterface(const char* name, const EthConfig* config) {
  if (!networkNameOk(name) || !config) return 1;
  std::vector<std::string> lines;
  if (!networkReadLines(networkInterfacesFile, &lines)) return 1;
  // With no matching stanza both stay at the end, so every line is kept and the new stanza is
  // appended.
  size_t start = lines.size(), end = lines.size();
  for (size_t i = 0; i < lines.size(); i++) {
    auto w = networkWords(lines[i]);
    // Here two words are enough to match a header, unlike the four that the reader needs.
    if (w.size() >= 2 && w[0] == "iface" && w[1] == name) {
      start = i;
      for (end = i + 1; end < lines.size(); end++) {
        auto v = networkWords(lines[end]);
        // The stanza ends at a line of fewer than two words or at the next stanza start; that line
        // is kept.
        if (v.size() < 2 || networkIsStanzaStart(v)) break;
      }
      break;
    }
  }
  std::string text;
  bool hasEth1 = false;
  auto keep = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      auto w = networkWords(lines[i]);
      if (w.size() >= 2 && w[0] == "iface" && w[1] == "eth1") hasEth1 = true;
      text += lines[i] + "\n";
    }
  };
  keep(0, start);
  text += std::string("iface ") + name + (config->Dhcp ? " inet dhcp\n" : " inet static\n");
  if (config->Address[0]) text += std::string("\taddress ") + config->Address + "\n";
  if (config->Netmask[0]) text += std::string("\tnetmask ") + config->Netmask + "\n";
  if (config->Gateway[0]) text += std::string("\tgateway ") + config->Gateway + "\n";
  in_addr a, m;
  if (networkAddr(config->Address, &a) && networkAddr(config->Netmask, &m)) {
    in_addr net{a.s_addr & m.s_addr}, bcast{a.s_addr | ~m.s_addr};
    text += "\tnetwork " + networkAddrText(net) + "\n";
    text += "\tbroadcast " + networkAddrText(bcast) + "\n";
  }
  keep(end, lines.size());
  // A default eth1 stanza is added only when no kept line declares eth1 and eth1 is not the
  // interface being written.
  if (!hasEth1 && strcmp(name, "eth1") != 0) {
    text +=
        "\nauto eth1\niface eth1 inet static\n\taddress 192.168.142.1\n\tnetmask 255.255.255.0\n"
        "\tbroadcast 192.168.142.255\n";
  }
  return networkWriteFile(networkInterfacesFile, text);
}

int Network_ReadDns(NetworkDns servers) {
  // Every slot is cleared first, so a missing file leaves all slots empty.
  for (int i = 0; i < NETWORK_DNS_SERVERS; i++) servers[i][0] = '\0';
  std::vector<std::string> lines;
  if (!networkReadLines(networkResolvFile, &lines)) return 1;
  int n = 0;
  for (const std::string& line : lines) {
    auto w = networkWords(line);
    if (w.size() < 2 || w[0] != "nameserver") continue;
    if (n < NETWORK_DNS_SERVERS) networkCopy(servers[n], w[1] == "0.0.0.0" ? "" : w[1]);
    n++;
  }
  return 0;
}

int Network_WriteDns(const NetworkDns servers) {
  std::vector<std::string> lines;
  // A missing file is treated as empty, and the file is then created.
  if (!networkReadLines(networkResolvFile, &lines)) lines.clear();
  std::string text;
  for (const std::string& line : lines) {
    auto w = networkWords(line);
    // Other lines are kept in their order; blank lines are dropped.
    if (w.empty() || w[0] == "nameserver") continue;
    text += line + "\n";
  }
  for (int i = 0; i < NETWORK_DNS_SERVERS; i++)
    text += std::string("nameserver ") + (network_IsIpv4Address(servers[i]) ? servers[i] : "0.0.0.0") + "\n";
  return networkWriteFile(networkResolvFile, text);
}

int Network_Update(const char* name) {
  if (!networkNameOk(name)) return 2;
  TVLOG_INFO("Network: Restart network device \"%s\" to update settings\n", name);
  CmdRunOpts opts;
  opts.timeoutMs = networkCommandTimeoutMs;
  const char* down[] = {"/sbin/ifdown", name, nullptr};
  const char* up[] = {"/sbin/ifup", name, nullptr};
  // ifup runs even when ifdown fails; the result is 0 when neither call returned a negative code,
  // whatever the exit statuses.
  int rcDown = CmdRunner_Run(down, &opts);
  int rcUp = CmdRunner_Run(up, &opts);
  return rcDown >= 0 && rcUp >= 0 ? 0 : 2;
}

int Network_ReadMacAddress(const char* name, char* buffer) {
  if (!buffer) return 1;
  buffer[0] = '\0';
  if (!networkNameOk(name)) return 1;
  std::string path = RootPath_Str(std::string("/sys/class/net/") + name + "/address");
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return 1;
  // At most NETWORK_MAC_SIZE - 1 bytes are read, and the trailing line break is then cut off.
  size_t got = fread(buffer, 1, NETWORK_MAC_SIZE - 1, f);
  fclose(f);
  buffer[got] = '\0';
  buffer[strcspn(buffer, "\r\n")] = '\0';
  return 0;
}

int Network_GetUnitNumber(int* out) {
  char mac[NETWORK_MAC_SIZE];
  if (!out || Network_ReadMacAddress("eth0", mac) != 0) return 1;
  unsigned b[6];
  if (sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return 1;
  *out = static_cast<int>((b[3] & 0xFF) * 65536 + (b[4] & 0xFF) * 256 + (b[5] & 0xFF));
  return 0;
}

// Returns 0 even when no default route is found, and the gateway is then left empty.
int GetGateway(char* gateway) {
  if (!gateway) return -1;
  gateway[0] = '\0';
  int fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    fprintf(stderr, "Creating Socket Failed: '%s'\n", strerror(errno));
    return -1;
  }
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  // All IPv4 routes are dumped; network_ParseRoute keeps only those of the main table.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = networkNetlinkSeq++;
  req.h.nlmsg_pid = static_cast<uint32_t>(getpid());
  req.r.rtm_family = AF_INET;
  if (send(fd, &req, req.h.nlmsg_len, 0) < 0) {
    fprintf(stderr, "Write To Socket Failed...\n");
    close(fd);
    return -1;
  }
  std::vector<char> reply;
  if (network_ReadNetlinkReply(fd, &reply, req.h.nlmsg_seq, req.h.nlmsg_pid) != 0) {
    fprintf(stderr, "Read From Socket Failed...\n");
    close(fd);
    return -1;
  }
  close(fd);
  int len = static_cast<int>(reply.size());
  for (auto* h = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(h, static_cast<uint32_t>(len));
       h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == RTM_NEWROUTE) network_ParseRoute(h, gateway);
  }
  return 0;
}

int Network_GetNtp(NtpSettings* copy, int flag) {
  if (!copy) return 7;
  {
    MutexGuard lock(networkNtpLocked ? &networkNtpMutex : nullptr);
    *copy = networkNtp;
  }
  // With flag 0, a record whose NTP is off is returned all zero; with any other flag it is
  // returned as stored.
  if (flag == 0 && !copy->UseNTP) memset(copy, 0, sizeof *copy);
  return 0;
}

int Network_SetNtp(const NtpSettings* settings) {
  if (!settings) return 7;
  {
    MutexGuard lock(networkNtpLocked ? &networkNtpMutex : nullptr);
    networkNtp = *settings;
    bool any = false;
    for (auto& s : networkNtp.Server) {
      // Each name is cut to fit its slot; when every slot is empty, NTP is switched off.
      s[NETWORK_NTP_NAME_SIZE - 1] = '\0';
      if (s[0]) any = true;
    }
    if (!any) networkNtp.UseNTP = 0;
  }
  // Code 2 schedules a check two seconds ahead rather than running it now.
  return Network_CheckNtp(2);
}

int Network_CheckNtp(int delay) {
  int64_t now = TimeUtil_MonotonicSeconds();
  // A delay of 1 or more only reschedules; otherwise the check runs once it is due.
  if (delay >= 1) {
    networkNtpNextCheck = now + delay;
    return 0;
  }
  if (now < networkNtpNextCheck) return 0;
  // The next check moves 12 h ahead before any server is tried, and it is cut back to 15 min when
  // every server fails.
  networkNtpNextCheck = now + networkNtpPeriod;
  bool wasActive = networkNtpActive();
  NtpSettings s;
  if (Network_GetNtp(&s, 1) != 0) {
    if (!wasActive) {
      networkNtpEvent(true);
      TVLOG_ERROR("NTP file error! (This message is reported only once per error cycle)");
    }
    return 6;
  }
  if (s.UseNTP) {
    // Servers are tried in slot order, and the first success ends the check with the event
    // cleared.
    for (unsigned i = 0; i < NETWORK_NTP_SERVERS; i++) {
      if (!s.Server[i][0]) continue;
      if (networkDeps.ntpUpdate(s.Server[i]) == 0) {
        TVLOG_INFO("System time updated from NTP server%u: '%s'", i + 1, s.Server[i]);
        networkNtpEvent(false);
        return 0;
      }
      TVLOG_WARN("Cannot use NTP server%u: '%s' to update time via NTP", i + 1, s.Server[i]);
    }
    if (!wasActive)
      TVLOG_ERROR("Cannot use any NTP server to update time via NTP! (This message is reported only once per error cycle)");
    networkNtpEvent(true);
    networkNtpNextCheck = now + networkNtpRetry;
    return 1;
  }
  // With NTP off, a raised error event is cleared and the change is logged once.
  if (wasActive) {
    networkNtpEvent(false);
    TVLOG_INFO("NTP update disabled or no servers set!");
  }
  return 0;
}

int Network_GetHttp(int* out) {
  if (!out) return 2;
  *out = 0;
  struct stat st;
  if (lstat(RootPath_Str(networkPort80).c_str(), &st) != 0) return 1;
  *out = S_ISLNK(st.st_mode) ? 1 : 0;
  return 0;
}

int Network_SetHttp(int on) {
  // A missing port80 is restored before the argument is even checked.
  if (!networkExists(networkPort80)) {
    TVLOG_WARN("Missing folder or symlink 'port80', will restore to only accept HTTPS");
    if (!networkRestorePort80()) {
      TVLOG_ERROR("Folder 'port80' couldn't be restored");
      return 1;
    }
  }
  if (on != 0 && on != 1) return 2;
  // Turning HTTP off removes the link and moves the saved folder back; turning it on moves the
  // folder aside and links port80 to the web root.
  if (networkIsLink(networkPort80)) {
    if (on == 1) return 0;
    if (!networkRun({"rm", RootPath_Str(networkPort80)})) return 1;
    return networkRun({"mv", RootPath_Str(networkPort80Bak), RootPath_Str(networkPort80)}) ? 0 : 1;
  }
  if (on == 0) return 0;
  if (!networkRun({"mv", RootPath_Str(networkPort80), RootPath_Str(networkPort80Bak)})) return 1;
  // The folder must have arrived at its backup name before the link replaces it.
  if (!networkIsDir(networkPort80Bak)) {
    TVLOG_ERROR("Internal error: Folder 'port80' couldn't be renamed");
    return 1;
  }
  return networkRun({"ln", "-s", RootPath_Str(networkWebRoot), RootPath_Str(networkPort80)}) ? 0 : 1;
}

int Network_CheckHttp() {
  if (networkExists(networkPort80)) return 0;
  if (!networkRestorePort80()) {
    TVLOG_ERROR("Internal error: Missing folder 'port80/' couldn't be restored");
    return 1;
  }
  return 0;
}

int Network_SetSsh(int on) {
  // The flag lies in the shared /tmp: a link or file someone put at its name is replaced, never
  // written through.
  int fd = FileUtils_CreateExclusive(RootPath_Str(networkSshFlag).c_str(), 0644);
  if (fd < 0) return 1;
  const char flag = on != 0 ? '1' : '0';
  bool ok = ::write(fd, &flag, 1) == 1;
  return close(fd) == 0 && ok ? 0 : 1;
}

int Network_Init() {
  // The mutex is created only once; later calls skip this and only check HTTP and register the
  // event again.
  if (!networkNtpLocked) {
    Mutex_InitQuiet(&networkNtpMutex, 1);
    networkNtpLocked = true;
  }
  Network_CheckHttp();
  const char* id = "NTP_ERROR";
  networkNtpErrorEvent = System_GetModules().EventRegister(id, 0, 0x4000000, id);
  // On failure the id stays below 1, so NTP errors are logged but no event is raised.
  if (networkNtpErrorEvent <= 0) {
    TVLOG_ERROR("Could not register event '%s'", id);
    return 6;
  }
  return 0;
}

void Network_SetDeps(const NetworkDeps* deps) { networkDeps = Deps_Merge(deps, networkRealDeps); }

// The mutex and the dependency table are left as they are.
void Network_ResetForTest() {
  networkNtpDefaults();
  networkNtpNextCheck = 0;
  networkNtpErrorEvent = -1;
}
