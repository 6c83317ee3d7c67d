// Remote support on the background loop's thread: the connectivity test (ping and a web request to
// the support server), the support script that registers the case, installs this unit's key with
// the support server and opens the reverse tunnel, and the watch over the tunnel client.
//
// The states live in the background loop (BkgLoop_GetSupportStatus) and are written under its
// lock (BkgLoop_GetLock); the application motor hands them to the SUPPORT row once a cycle.
//
// Settings (the root-only settings file, Secrets.h): "support.server" (host name of the support
// server, with ":port" when it is not 443), "support.ping_address" (the public address the test
// pings), "support.ssh_host_key" (the server's SSH host key as "type base64"; the tunnel accepts no
// other) and "support.ca_file" (the certificates the script trusts; empty: the system's).
#pragma once

#include <string>

constexpr char SUPPORT_SCRIPT_FILE[] = "/usr/local/etc/init.d/S99support";
constexpr char SUPPORT_SSH_DIR[] = "/usr/local/var/ssh";

void RunSupportConnectionTest();
void Support_TickTestResultTimeout();
int RunSupportConnection();
int CloseSupportConnection();
void Support_UpdateTunnelStatus();

// The support script for a case id and a MAC address text (both written as shell literals).
std::string Support_MakeScript(const char* connectionId, const char* mac);
// A text as one single-quoted shell word: every single quote inside becomes '\''.
std::string Support_ShellQuote(const char* text);
