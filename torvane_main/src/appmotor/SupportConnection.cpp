// Remote support on the background loop's thread. See SupportConnection.h.
#include "SupportConnection.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "BkgLoop.h"
#include "CmdRunner.h"
#include "FileUtils.h"
#include "Log.h"
#include "Network.h"
#include "RootPath.h"
#include "Secrets.h"

namespace {

// Time limit for each connection-test command.
constexpr int supportCommandTimeoutMs = 60 * 1000;
// The loop blocks while the script runs and kicks its watchdog entry (240 s) only between passes:
// a script that hangs is ended before the entry runs out.
constexpr int supportScriptTimeoutMs = 180 * 1000;
// A script text of this many bytes or more is refused before any file is created.
constexpr size_t supportScriptMax = 10000;

// Scoped hold on the loop's lock, so the support status writes here never interleave with the
// hand-over in BkgLoop_SyncFromSystem.
struct SupportLock {
  SupportLock() { pthread_mutex_lock(BkgLoop_GetLock()); }
  ~SupportLock() { pthread_mutex_unlock(BkgLoop_GetLock()); }
};

void supportSetConnectionStatus(int status) {
  SupportLock lock;
  BkgLoop_GetSupportStatus()->connectionStatus = status;
}

// The wait status the shell would report for a finished command: the exit code times 256, the
// signal's number for a command killed by one (a command that ran past its time was killed).
int supportWaitStatus(int rc) {
  // For example, exit code 1 gives 256, and a timed-out command gives 9.
  if (rc == CMDRUN_TIMEOUT) return 9;
  return rc << 8;
}

// A last line without a newline is still logged. Empty lines, such as those between two newlines
// in a row, are skipped.
void supportLogLines(const std::string& output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty()) TVLOG_INFO("%s", line.c_str());
    start = end + 1;
  }
}

// Runs a test command with its output (and its errors) logged line by line: its wait status, or
// CMDRUN_NOT_FOUND when it could not be started.
int supportRunLogged(const char* const argv[]) {
  std::string output;
  CmdRunOpts opts;
  opts.output = &output;
  opts.mergeStderr = true;
  opts.timeoutMs = supportCommandTimeoutMs;
  int rc = CmdRunner_Run(argv, &opts);
  supportLogLines(output);
  // CMDRUN_NOT_FOUND is passed through unconverted, so callers can tell it apart from a wait
  // status.
  return rc == CMDRUN_NOT_FOUND ? CMDRUN_NOT_FOUND : supportWaitStatus(rc);
}

// May carry a :port suffix. It is used as is in the test URL and as the script's SERVER.
std::string supportServer() { return Secrets_Get("support.server", "support.torvane.example"); }

// The server's host name alone, without a port.
std::string supportServerHost() {
  std::string host = supportServer();
  // For example, "a:8443" becomes "a".
  if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace

// Each embedded single quote closes the quoted span, adds an escaped quote and reopens it, so it's
// becomes 'it'\''s' and reaches the shell as one literal word. A null text is quoted as empty.
std::string Support_ShellQuote(const char* text) {
  std::string out = "'";
  for (const char* c = text ? text : ""; *c; c++) {
    if (*c == '\'')
      out += "'\\''";
    else
      out += *c;
  }
  out += '\'';
  return out;
}

std::string Support_MakeScript(const char* connectionId, const char* mac) {
  auto q = [](const std::string& s) { return Support_ShellQuote(s.c_str()); };
  std::string s =
      "#!/bin/sh\n"
      "# Remote support: registers the support case with the support server, installs this unit's\n"
      "# key there and opens the tunnel through which the support staff reach this unit. Written by\n"
      "# the controller; runs again at every boot until the server reports the case closed.\n"
      "# Exit codes: 0 tunnel started, 1 curl failed, 2 case closed, 3 key file never copied.\n";
  // PATH is set only under a development root, so the script finds that root's tools first.
  if (RootPath_IsSet()) s += "PATH=" + q(std::string(RootPath_Root()) + "/bin") + "\nexport PATH\n";
  s += "SUPPORT_ID=" + Support_ShellQuote(connectionId) + "\n";
  s += "MAC=" + Support_ShellQuote(mac) + "\n";
  s += "SERVER=" + q(supportServer()) + "\n";
  s += "SSH_HOST=" + q(supportServerHost()) + "\n";
  s += "HOST_KEY=" + q(Secrets_Get("support.ssh_host_key", "")) + "\n";
  s += "CA_FILE=" + q(Secrets_Get("support.ca_file", "")) + "\n";
  s += "SCRIPT=" + q(RootPath_Str(SUPPORT_SCRIPT_FILE)) + "\n";
  s += "SSH_DIR=" + q(RootPath_Str(SUPPORT_SSH_DIR)) + "\n";
  // The shell body reads only the variables assigned above, and its exit codes follow the header.
  // RunSupportConnection gives code 2 a status of its own.
  s += R"SH(URL="https://$SERVER/vando/vando.php"

post() {
  if [ -n "$CA_FILE" ]; then
    curl -s -f --connect-timeout 30 --cacert "$CA_FILE" --data-urlencode "$1" --data-urlencode "$2" \
      --data-urlencode "$3" "$URL" </dev/null
  else
    curl -s -f --connect-timeout 30 --data-urlencode "$1" --data-urlencode "$2" --data-urlencode "$3" \
      "$URL" </dev/null
  fi
}

# What the server answers reaches a command line only when it is what it claims to be.
valid_port() {
  case "$1" in ''|*[!0-9]*) return 1 ;; esac
  [ ${#1} -le 5 ] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]
}
valid_user() {
  case "$1" in ''|-*|*[!A-Za-z0-9._-]*) return 1 ;; esac
  [ ${#1} -le 32 ]
}

killall dbclient >/dev/null 2>&1
[ -d "$SSH_DIR" ] || mkdir -p "$SSH_DIR"
rm -rf "$SSH_DIR"/* "$SSH_DIR"/.[!.]*
# The answers are split into words, never expanded into file names.
set -f

ANSWER=$(post "action=getConnectionInfo" "support_id=$SUPPORT_ID" "mac=$MAC") || { echo "Curl fail"; exit 1; }
echo "Curl OK"
set -- $ANSWER
STATUS=$1 AK=$2 WEB_PORT=$3 SSH_PORT=$4 SUPPORT_USER=$5
echo "Status: $STATUS AK: $AK WEB: $WEB_PORT SSH: $SSH_PORT USER: $SUPPORT_USER"
if [ "$STATUS" != "1" ]; then
  echo "Case not open, will exit and remove exec from this script"
  chmod 444 "$SCRIPT"
  exit 2
fi
if ! valid_port "$WEB_PORT" || ! valid_port "$SSH_PORT" || ! valid_user "$SUPPORT_USER"; then
  echo "Bad connection info"
  exit 1
fi

dropbearkey -t rsa -f "$SSH_DIR/id_rsa" >/dev/null 2>&1 </dev/null
AK_LINE=$(dropbearkey -y -f "$SSH_DIR/id_rsa" 2>/dev/null </dev/null | while IFS= read -r line; do
  case "$line" in "ssh-rsa "*) printf '%s\n' "$line" ;; esac
done)
printf '%s\n' "$AK_LINE" > "$SSH_DIR/authorized_keys"
post "action=setConnectionInfo" "support_id=$SUPPORT_ID" "ak=$AK_LINE" >/dev/null || { echo "Curl fail"; exit 1; }

AK=
TRIES=0
while [ $TRIES -lt 10 ]; do
  TRIES=$((TRIES + 1))
  ANSWER=$(post "action=getConnectionInfo" "support_id=$SUPPORT_ID" "mac=$MAC") || { echo "Curl fail"; exit 1; }
  echo "$ANSWER"
  set -- $ANSWER
  AK=$2
  [ "$AK" = "2" ] && break
  [ $TRIES -lt 10 ] && sleep 1
done
if [ "$AK" != "2" ]; then
  echo "Did not get ak file copied"
  exit 3
fi

# The tunnel client trusts the support server's configured host key and no other.
mkdir -p "$SSH_DIR/.ssh"
printf '%s %s\n' "$SSH_HOST" "$HOST_KEY" > "$SSH_DIR/.ssh/known_hosts"
HOME="$SSH_DIR" dbclient -T -f -N -K 10 -R "$WEB_PORT:localhost:443" -R "$SSH_PORT:localhost:22" \
  -L 8000:localhost:80 -i "$SSH_DIR/id_rsa" "$SUPPORT_USER@$SSH_HOST" </dev/null >/dev/null 2>&1
exit 0
)SH";
  return s;
}

// Both statuses show -1 while the test runs, and each is published as soon as its command
// finishes. If a command cannot be started, the function returns with that status still -1, until
// the loop's hold countdown resets it to -2.
void RunSupportConnectionTest() {
  BkgLoopSupportStatus* st = BkgLoop_GetSupportStatus();
  {
    SupportLock lock;
    st->T1 = -1;
    st->T2 = -1;
  }
  const std::string pingAddress = Secrets_Get("support.ping_address", "1.1.1.1");
  const char* ping[] = {"ping", "-c", "4", pingAddress.c_str(), nullptr};
  int status = supportRunLogged(ping);
  if (status == CMDRUN_NOT_FOUND) {
    TVLOG_ERROR("Unable to run popen for ping test");
    return;
  }
  {
    SupportLock lock;
    st->T1 = status;
  }
  TVLOG_INFO("ping status: %i ", status);
  const std::string url = supportServer() + "/test.txt";
  // -v output goes to stderr, which is merged and logged line by line.
  const char* curl[] = {"curl", "--connect-timeout", "10", "-v", "-s", url.c_str(), nullptr};
  status = supportRunLogged(curl);
  if (status == CMDRUN_NOT_FOUND) {
    TVLOG_ERROR("Unable to run popen for curl test");
    return;
  }
  {
    SupportLock lock;
    st->T2 = status;
  }
  TVLOG_INFO("curl status: %i ", status);
}

// Counts down only from positive values. Reaching 0 resets both statuses to -2 and leaves the
// counter at -1, so it stays idle until the next test sets it again.
void Support_TickTestResultTimeout() {
  BkgLoopSupportStatus* st = BkgLoop_GetSupportStatus();
  if (st->holdCounter <= 0) return;
  if (--st->holdCounter == 0) {
    SupportLock lock;
    st->T1 = -2;
    st->T2 = -2;
    st->holdCounter = -1;
  }
}

// Status is 1 while running, -1 when no MAC or script file could be obtained, and -2 when the
// script reports the case closed. Other script results leave status 1 until
// Support_UpdateTunnelStatus replaces it. The return value is CmdRunner_Run's code.
int RunSupportConnection() {
  supportSetConnectionStatus(1);
  char mac[NETWORK_MAC_SIZE] = "";
  if (Network_ReadMacAddress("eth0", mac) != 0) {
    supportSetConnectionStatus(-1);
    return -1;
  }
  // The id is copied under the lock because BkgLoop_SyncFromSystem rewrites it.
  char id[sizeof BkgLoopSupportStatus::connectionId];
  {
    SupportLock lock;
    snprintf(id, sizeof id, "%s", BkgLoop_GetSupportStatus()->connectionId);
  }
  const std::string script = Support_MakeScript(id, mac);
  const std::string path = RootPath_Str(SUPPORT_SCRIPT_FILE);
  // After the unlink, O_EXCL makes open fail if anything appears at the path again, and O_NOFOLLOW
  // refuses a symbolic link there.
  unlink(path.c_str());
  std::string dir = path.substr(0, path.rfind('/'));
  FileUtils_MakePath(dir.c_str());
  int fd = script.size() < supportScriptMax
               ? open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)
               : -1;
  if (fd < 0) {
    TVLOG_ERROR("Unable to open file %s", SUPPORT_SCRIPT_FILE);
    supportSetConnectionStatus(-1);
    return -1;
  }
  // Each failure only marks written false. close is reached whatever failed before, so the
  // descriptor is always released.
  bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  written = fchmod(fd, 0755) == 0 && fsync(fd) == 0 && written;
  written = close(fd) == 0 && written;
  if (!written) {
    TVLOG_ERROR("Unable to open file %s", SUPPORT_SCRIPT_FILE);
    unlink(path.c_str());
    supportSetConnectionStatus(-1);
    return -1;
  }
  FileUtils_SyncDir(dir.c_str());
  std::string output;
  CmdRunOpts opts;
  opts.output = &output;
  opts.mergeStderr = true;
  opts.timeoutMs = supportScriptTimeoutMs;
  const char* argv[] = {SUPPORT_SCRIPT_FILE, nullptr};
  int rc = CmdRunner_Run(argv, &opts);
  supportLogLines(output);
  // Exit code 2 means the server reported the case closed, so the status shows -2.
  if (rc == 2) supportSetConnectionStatus(-2);
  return rc;
}

// Ends any tunnel client and removes the script, then reports status 0. The killall result is
// ignored.
int CloseSupportConnection() {
  TVLOG_INFO("Closning support connection");
  const char* killall[] = {"killall", "dbclient", nullptr};
  CmdRunner_Run(killall);
  unlink(RootPath_Str(SUPPORT_SCRIPT_FILE).c_str());
  supportSetConnectionStatus(0);
  return 0;
}

// The process lookup runs before the lock is taken, so the lock is not held during the scan. A
// negative pid gives -1, a positive one gives 2 and zero gives 0. A closed case (-2) is kept
// unless the lookup fails.
void Support_UpdateTunnelStatus() {
  long pid = FileUtils_FindProcessByName("dbclient");
  SupportLock lock;
  BkgLoopSupportStatus* st = BkgLoop_GetSupportStatus();
  if (pid >= 0 && st->connectionStatus == -2) return;
  st->connectionStatus = pid < 0 ? -1 : pid > 0 ? 2 : 0;
}
