// Upgrade packets, the upgrade status file for the web interface, and the stopping of the main
// program that restores and load sequences use too.
//
// Scripts run through the command runner with argument vectors: the unpack script as
// "sh <script> <packet> vandoBase" with its output in "/tmp/upgrade.log", the packet's own
// script with "check" or "execute", its output read line by line through a pipe with a limit of
// 300 s per line. The child's process id is kept, so a hung script is stopped by its id.
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CmdRunner.h"
#include "FileSignature.h"
#include "FileUtils.h"
#include "HAL.h"
#include "Log.h"
#include "ServProc.h"
#include "TimeUtil.h"

namespace {
constexpr const char* spStatusFile = "/usr/local/www/default/status/upgradeStatus.json";
constexpr const char* spUpgradeDir = "/usr/local/var/upgrade/";
constexpr const char* spPacket = "/usr/local/var/upgrade/upgrade.tar.gz";
constexpr const char* spScript = "/usr/local/var/upgrade/upgrade.sh";
constexpr const char* spUnpackScript = "/usr/local/bin/unpack.sh";
constexpr int spSteps = 4;
constexpr int spSubsteps = 10;
constexpr int spLineTries = 3000;  // 100 ms each: 300 s for one line

struct SpStep {
  const char* name;
  int progress;
  std::string status;  // "" : none
  std::string substeps[spSubsteps];
  int substepCount;
};
SpStep spStatus[spSteps] = {
    {"UPGRADE_SERVP_UPLOADING", 0, "", {}, 0},
    {"UPGRADE_SERVP_UNPACKING", 0, "", {}, 0},
    {"UPGRADE_SERVP_UPGRADING", 0, "", {}, 0},
    {"UPGRADE_SERVP_REBOOTING", 0, "", {}, 0},
};
int spUpgradeIndex = 0;

int spReadResult(const char* script) {
  std::string path = SP_Path(script) + ".res";
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return -1;
  int v;
  int n = fscanf(f, "%d", &v);
  fclose(f);
  return n == 1 ? v : -2;
}

void spExecCallback(const char* kind, const char* text) {
  if (strcmp(kind, "MSG") == 0) {
    if (strcmp(text, "Done") == 0) Json_SetDone(2);
    else Json_AddSubstep(2, text);
  } else if (strcmp(kind, "ERR") == 0) {
    Json_SetStatusAndWrite(2, text);
  }
}

// What the check run reported as its failure: an "ERR" line of the script, or the runner's own
// "ScriptNotExecutable", "Internal" or "ScriptTimeout" (also for an output that ended without
// "EXIT"). Main thread only.
bool spCheckFailed = false;
std::string spCheckError;

void spCheckCallback(const char* kind, const char* text) {
  if (strcmp(kind, "ERR") != 0 || spCheckFailed) return;
  spCheckFailed = true;
  spCheckError = text;
}

// Starts argv with its standard output on a pipe; the child's pid, or -1.
pid_t spStartWithPipe(const char* const argv[], int* readFd) {
  char program[PATH_MAX];
  if (CmdRunner_Resolve(argv[0], program, sizeof program) != 0) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(program, const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[1]);
  *readFd = fds[0];
  return pid;
}

void spStopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
}  // namespace

// ---- status file --------------------------------------------------------------------------

namespace {
// Texts come from the packet's script: quotes, backslashes and control characters are escaped,
// so the file stays JSON whatever it prints.
std::string spJsonEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
}  // namespace

std::string Json_Text() {
  std::string t = "{ \n";
  t += "\"UpgradeIndex\": " + std::to_string(spUpgradeIndex) + ",\n";
  t += "\"UpgradeStatus\": [\n";
  for (int i = 0; i < spSteps; i++) {
    const SpStep& s = spStatus[i];
    if (i) t += ",\n";
    t += "{\n";
    t += std::string("\"Text\": \"") + s.name + "\",\n";
    t += "\"Progress\": " + std::to_string(s.progress) + ",\n";
    t += "\"Status\": \"" + (s.status.empty() ? std::string("N/A") : spJsonEscape(s.status)) + "\"\n";
    if (s.substepCount > 0) {
      t += ", \"Substeps\": [\n";
      for (int k = 0; k < s.substepCount; k++) {
        if (k) t += ",\n";
        t += "{ \"Text\":\"" + spJsonEscape(s.substeps[k]) + "\"\n}";
      }
      t += "]";
    }
    t += "}";
  }
  t += "] }\n";
  return t;
}

void Json_Write() {
  std::string path = SP_Path(spStatusFile);
  std::string tmp = path + "_tmp";
  FILE* f = fopen(tmp.c_str(), "we");
  if (!f) return;
  std::string text = Json_Text();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  if (rename(tmp.c_str(), path.c_str()) == 0) chmod(path.c_str(), 0644);
}

int Json_InitFromFile() {
  std::string path = SP_Path(spStatusFile);
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    TVLOG_ERROR("Could not open json-file: %s\n", spStatusFile);
    return 0;
  }
  json_error_t err;
  json_t* root = json_loadf(f, 0, &err);
  fclose(f);
  json_t* steps = json_is_object(root) ? json_object_get(root, "UpgradeStatus") : nullptr;
  if (!json_is_array(steps)) {
    TVLOG_ERROR("Error in json file: %s\n", spStatusFile);
    json_decref(root);
    return 0;
  }
  json_t* index = json_object_get(root, "UpgradeIndex");
  spUpgradeIndex = json_is_integer(index) ? static_cast<int>(json_integer_value(index)) : 0;
  for (int i = 0; i < spSteps && i < static_cast<int>(json_array_size(steps)); i++) {
    json_t* s = json_array_get(steps, static_cast<size_t>(i));
    json_t* p = json_object_get(s, "Progress");
    json_t* st = json_object_get(s, "Status");
    json_t* subs = json_object_get(s, "Substeps");
    spStatus[i].progress = json_is_integer(p) ? static_cast<int>(json_integer_value(p)) : 0;
    spStatus[i].status = json_is_string(st) ? json_string_value(st) : "";
    spStatus[i].substepCount = 0;
    for (size_t k = 0; json_is_array(subs) && k < json_array_size(subs) && k < spSubsteps; k++) {
      json_t* text = json_object_get(json_array_get(subs, k), "Text");
      if (json_is_string(text)) spStatus[i].substeps[spStatus[i].substepCount++] = json_string_value(text);
    }
  }
  json_decref(root);
  return 1;
}

void Json_Init() {
  for (SpStep& s : spStatus) s.substepCount = 0;
  if (FileUtils_FileExists(SP_Path(spStatusFile).c_str())) Json_InitFromFile();
  else Json_Write();
}

void Json_Reset() {
  for (SpStep& s : spStatus) {
    s.progress = 0;
    s.status.clear();
    s.substepCount = 0;
  }
  time_t now = TimeUtil_WallSeconds();
  srand(now > 0 ? static_cast<unsigned>(now) : 1u);
  int next;
  do next = rand();
  while (next == spUpgradeIndex);
  spUpgradeIndex = next;
  Json_Write();
}

void Json_SetStatus(int step, const char* text) {
  if (step >= 0 && step < spSteps) spStatus[step].status = text ? text : "";
}
void Json_SetStatusAndWrite(int step, const char* text) {
  Json_SetStatus(step, text);
  Json_Write();
}
void Json_SetProgress(int step, int value) {
  if (step >= 0 && step < spSteps) spStatus[step].progress = value;
}
int Json_GetProgress(int step) { return step >= 0 && step < spSteps ? spStatus[step].progress : 0; }
void Json_SetDone(int step) {
  Json_SetProgress(step, 100);
  Json_SetStatus(step, "Done");
  Json_Write();
}
void Json_AddSubstep(int step, const char* text) {
  if (step < 0 || step >= spSteps) return;
  SpStep& s = spStatus[step];
  if (s.substepCount < spSubsteps) s.substeps[s.substepCount++] = text ? text : "";
  Json_Write();
}

// ---- stopping the main program ------------------------------------------------------------

void Upgrade_KillVando() {
  char reply[1024];
  int pid = -1;
  if (PBUtils_Send("SYSTEM{i>0;ProcessId;}", 1, 30, reply, sizeof reply) == 200) pid = PBUtils_GetPID(reply);
  else TVLOG_ERROR("Unable to get pid from vando\n");
  if (pid <= 0) {
    TVLOG_INFO("Trying to kill vando application via 'killall torvane'\n");
    const char* const argv[] = {"killall", "torvane", nullptr};
    SP_RunCommand(argv);
  } else {
    TVLOG_INFO("Trying to kill vando application via call to parameter bank\n");
    PBUtils_Send("{CMD SYSTEM(1){Cmd=\"Restart\";}}", 6, 1, reply, sizeof reply);
    // The main program is a process of this machine: the real process table, not the root's.
    std::string proc = std::string("/proc/") + std::to_string(pid);
    int waits = 0;
    while (FileUtils_DirExists(proc.c_str()) && waits < 120) {
      SP_Sleep(1);
      waits++;
    }
    if (waits >= 120) {
      TVLOG_INFO("Vando application did not die. trying to kill it via 'kill 'pid''\n");
      kill(pid, SIGKILL);
    }
  }
  // The start script's pid file lies in the shared /tmp: a link there, or a file that is not our
  // own user's (the script runs as we do), must not choose the process that is killed.
  FILE* f = nullptr;
  int pidFd = open(SP_Path("/tmp/startVandoApp.sh.pid").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat pidSt;
  if (pidFd >= 0 && fstat(pidFd, &pidSt) == 0 && S_ISREG(pidSt.st_mode) && pidSt.st_uid == geteuid())
    f = fdopen(pidFd, "re");
  if (!f && pidFd >= 0) close(pidFd);
  int scriptPid = 0;
  if (f) {
    if (fscanf(f, "%d", &scriptPid) == 1 && scriptPid > 0) kill(scriptPid, SIGKILL);
    fclose(f);
  } else {
    TVLOG_ERROR(
        "Could not find pid-file for automatic restart script for vando process. Trying to kill it via 'killall "
        "startVandoApp.sh'\n");
    const char* const argv[] = {"killall", "startVandoApp.sh", nullptr};
    SP_RunCommand(argv);
  }
  SP_Sleep(5);
  Frequency_Stop();
}

// ---- scripts ------------------------------------------------------------------------------

int ExecuteScript(const char* script, const char* arg, void (*cb)(const char* kind, const char* text)) {
  std::string path = SP_Path(script);
  if (chown(path.c_str(), getuid(), getuid()) != 0) TVLOG_DEBUG("Could not take over %s", script);
  chmod(path.c_str(), 0700);
  // The runner takes the program's absolute path below the root itself.
  const char* const argvWith[] = {script, arg, nullptr};
  const char* const argvAlone[] = {script, nullptr};
  int fd = -1;
  pid_t pid = spStartWithPipe(arg ? argvWith : argvAlone, &fd);
  if (pid < 0) {
    TVLOG_ERROR("Could not run script: %s\n", script);
    cb("ERR", "ScriptNotExecutable");
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string pending;
  bool exited = false, failed = false, timedOut = false;
  int tries = 0;
  char buf[512];
  while (!exited && !failed) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<size_t>(n));
        tries = 0;
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        if (++tries > spLineTries) {
          timedOut = true;
          break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      timedOut = true;  // the output ended without "EXIT"
      break;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (line.size() > 511) line.resize(511);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t sp = line.find(' ');
    std::string word = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (sp == std::string::npos) {
      if (word == "EXIT") {
        cb("EXIT", "");
        exited = true;
      }
      continue;
    }
    if (word == "ERR") {
      cb("ERR", rest.c_str());
      failed = true;
      continue;
    }
    TVLOG_INFO("%s %s\n", word.c_str(), rest.c_str());
    if (word == "MSG") cb("MSG", rest.c_str());
  }
  if (exited) {
    close(fd);
    int status;
    waitpid(pid, &status, 0);
    return spReadResult(script);
  }
  // The script is stopped before the pipe is closed, so closing never waits for a hung script.
  spStopChild(pid);
  close(fd);
  if (timedOut) {
    TVLOG_ERROR("Script timed out\n");
    cb("ERR", "ScriptTimeout");
  }
  return -1;
}

int Upgrade_KeyIndex(int hardware) {
  switch (hardware) {
    case 2001: return 2;
    case 3001:
    case 3002: return 0;
    case 3101: return 4;
    case 4001:
    case 4002: return 3;
    default: return -1;
  }
}

namespace {
// Runs the unpack script in the background and waits for it, at most limit seconds.
int spRunBackground(const char* script, const char* packet, const char* word, int limit) {
  std::string s = SP_Path(script);
  std::string p = SP_Path(packet);
  std::string log = SP_Path("/tmp/upgrade.log");
  // The log lies in the shared /tmp: made here as a new file of our own, which nobody else can
  // remove or swap for a link in that sticky folder, before the shell opens it by its name.
  int logFd = FileUtils_CreateExclusive(log.c_str(), 0644);
  if (logFd < 0) return -2;
  close(logFd);
  const char* const argv[] = {"sh", "-c", "exec sh \"$0\" \"$1\" \"$2\" > \"$3\" 2>&1", s.c_str(), p.c_str(), word,
                              log.c_str(), nullptr};
  pid_t pid = CmdRunner_Start(argv);
  if (pid < 0) return -2;
  for (int i = 0; i < limit; i++) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      int res = spReadResult(script);
      return res < 0 ? -3 : res == 0 ? 0 : -4;
    }
    SP_Sleep(1);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

int spUnpack(const char* script, const char* packet, const char* word) {
  int hw = HAL_GetHardware(1, "/usr/local/etc/hardware.conf", "/usr/local/etc/hardware.rev");
  int key = Upgrade_KeyIndex(hw);
  if (key < 0) {
    TVLOG_ERROR("Unsupported hardware. Does not know which key to use!");
    return -5;
  }
  TVLOG_INFO("Upgrade: Checking signature\n");
  if (FileSignature_Check(SP_Path(packet).c_str(), key) <= 0) return -5;
  TVLOG_INFO("Upgrade: Executing unpack script: %s %s %s\n", script, packet, word);
  return spRunBackground(script, packet, word, 600);
}
}  // namespace

int Upgrade_Start(const char* path) {
  Json_Reset();
  Json_SetDone(0);
  std::string dir = SP_Path(spUpgradeDir);
  if (path) {
    TVLOG_INFO("Moving upgrade file from %s to %s", path, spPacket);
    FileUtils_MakePath(dir.c_str());
    FileUtils_Rename(SP_Path(path).c_str(), SP_Path(spPacket).c_str());
  }
  int rc = spUnpack(spUnpackScript, spPacket, "vandoBase");
  if (rc == -5) {
    TVLOG_ERROR("Upgrade: Not an upgrade packet\n");
    Json_SetStatusAndWrite(1, "NotAnUpgradePacket");
    return -5;
  }
  if (rc != 0) {
    TVLOG_ERROR("Upgrade: Unpack error\n");
    Json_SetStatusAndWrite(1, "Packet");
    return rc;
  }
  Json_SetDone(1);
  TVLOG_INFO("Executing upgrade script to check if upgrade is needed\n");
  spCheckFailed = false;
  spCheckError.clear();
  int check = ExecuteScript(spScript, "check", spCheckCallback);
  // A check that did not come to an answer says nothing about the packet but that it is broken:
  // stopping the main program for it would leave the board without one once the execute run
  // fails as well.
  if (spCheckFailed) {
    TVLOG_ERROR("Upgrade: Check failed, upgrade refused: %s\n", spCheckError.c_str());
    Json_SetStatusAndWrite(2, spCheckError.c_str());
    FileUtils_EmptyDirectory(dir.c_str());
    return -7;
  }
  if (check == 0) {
    TVLOG_INFO("Upgrade not needed\n");
    Json_SetStatusAndWrite(2, "UPGRADE_SERVP_UPTODATE");
    FileUtils_EmptyDirectory(dir.c_str());
    sp.result = SP_RESULT_OK;
    return -8;
  }
  TVLOG_INFO("Upgrade needed. Script result: %d\n", check);
  TVLOG_INFO("Trying to kill vando application\n");
  Upgrade_KillVando();
  WatchDog_StartKicker(600);
  TVLOG_INFO("Executing upgrade script to start upgrade\n");
  if (ExecuteScript(spScript, "execute", spExecCallback) != 0) {
    TVLOG_ERROR("Error while upgrading\n");
    return -7;
  }
  TVLOG_INFO("Upgrade ready!\n");
  Json_SetDone(2);
  return 0;
}

void Upgrade_Finish() {
  if (Json_GetProgress(2) == 100) Json_SetDone(3);
  else Json_Reset();
  if (FileUtils_EmptyDirectory(SP_Path(spUpgradeDir).c_str()) != 0) TVLOG_ERROR("Unable to erase old upgrade files");
}
