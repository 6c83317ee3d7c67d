// The controller's own network settings: the eth0 and eth1 stanzas of the interfaces file, the
// name servers of the resolver file, live addresses from the kernel, the MAC addresses and the
// unit number, the NTP settings with the periodic time update, the plain-HTTP switch and the SSH
// start flag. Interface, resolver, HTTP and SSH operations run on the application-motor thread;
// the NTP check runs on the background loop, and the NTP record is handed over under its mutex.
#pragma once

#include <cstdint>

constexpr int NETWORK_ADDR_SIZE = 16;     // dotted IPv4 text, 15 characters
constexpr int NETWORK_MAC_SIZE = 18;      // "xx:xx:xx:xx:xx:xx"
constexpr int NETWORK_NTP_NAME_SIZE = 256;
constexpr int NETWORK_NTP_SERVERS = 4;
constexpr int NETWORK_DNS_SERVERS = 3;
// A public time service, the first NTP server of a new controller.
constexpr const char* NETWORK_DEFAULT_NTP_SERVER = "pool.ntp.org";

struct EthConfig {
  uint8_t Dhcp;  // 1 = dhcp
  char Address[NETWORK_ADDR_SIZE];
  char Netmask[NETWORK_ADDR_SIZE];
  char Gateway[NETWORK_ADDR_SIZE];
};

struct NtpSettings {
  char Server[NETWORK_NTP_SERVERS][NETWORK_NTP_NAME_SIZE];  // an empty name is skipped
  int UseNTP;
};

typedef char NetworkDns[NETWORK_DNS_SERVERS][NETWORK_ADDR_SIZE];

// mode 0: dhcp flag from the file, addresses live; mode 1: the interfaces file only.
// 0, 1 no file (or no socket), 2 no stanza for the interface.
int Network_ReadInterface(const char* name, EthConfig* config, int mode);
int Network_WriteInterface(const char* name, const EthConfig* config);  // 0, or 1
int Network_ReadDns(NetworkDns servers);                                // 0, or 1 no file
int Network_WriteDns(const NetworkDns servers);                         // 0, or 1
int Network_Update(const char* name);  // interface down and up: 0, or 2
int Network_ReadMacAddress(const char* name, char* buffer);  // buffer of NETWORK_MAC_SIZE; 0, or 1
int Network_GetUnitNumber(int* out);                          // 0, or 1
int GetGateway(char* gateway);                                // NETWORK_ADDR_SIZE; 0, or -1
int network_IsIpv4Address(const char* text);

int Network_GetNtp(NtpSettings* copy, int flag);  // 0, or 7
int Network_SetNtp(const NtpSettings* settings);  // result of the check it schedules; 7
int Network_CheckNtp(int delay);                  // 0, 1 no server answered, 6 settings unreadable

int Network_GetHttp(int* out);  // 0, 1 cannot be examined, 2 no argument
int Network_SetHttp(int on);    // 0, 1 failed, 2 bad value
int Network_CheckHttp();        // 0, or 1
int Network_SetSsh(int on);     // 0, or 1
int Network_Init();             // 0, or 6 when the NTP event could not be registered

// Test seam: the one-server time update (null member or record: TimeUtil_SetTimeNtp). The NTP
// schedule counts in the time utilities' monotonic seconds.
struct NetworkDeps {
  int (*ntpUpdate)(const char* server) = nullptr;
};
void Network_SetDeps(const NetworkDeps* deps);
// Back to the state of a fresh program (no mutex, default NTP record, nothing scheduled).
void Network_ResetForTest();
