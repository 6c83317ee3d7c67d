// torvane_main: the controller program. main reads the command line, opens the log, loads the
// features, names the process and starts the watchdog, the parameter database and the mail queue;
// RunSystem starts the application engine and then only waits until it has stopped.
#include <argtable2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Appmotor.h"
#include "DBInterf.h"
#include "FileUtils.h"
#include "Features.h"
#include "HAL_VB20.h"
#include "Log.h"
#include "MailQueueApi.h"
#include "PidFile.h"
#include "TickGenerator.h"
#include "WatchDog.h"

namespace {
constexpr const char* mainVersion = "1.82";
constexpr const char* mainHardwareConf = "/usr/local/etc/hardware.conf";
constexpr const char* mainHardwareRev = "/usr/local/etc/hardware.rev";

// The main thread gives way to everything it started: one nice step down.
void mainLowerPriority() {
  pid_t tid = FileUtils_GetTid();
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice + 1);
}

// Program name and working directory from argv[0]: "dir/name" changes to dir.
std::string mainProgramName(const char* argv0) {
  std::string copy = argv0 ? argv0 : "";
  size_t slash = copy.rfind('/');
  if (slash == std::string::npos) return copy;
  std::string dir = copy.substr(0, slash);
  if (chdir(dir.c_str()) != 0) {
    // "/name" and vanished folders: stay where we are.
  }
  return copy.substr(slash + 1);
}
}  // namespace

int RunSystem() {
  if (Appmotor_Init() == -1) {
    TVLOG_ERROR("Appmotor_Init failed");
    DBInterf_Close(1);
    WatchDog_Stop();
    return 1;
  }
  if (Appmotor_Run() != 0) {
    TVLOG_ERROR("Appmotor_Run failed");
    DBInterf_Close(1);
    WatchDog_Stop();
    return 1;
  }
  printf("PBIN\n");
  if (TickGenerator_Start() != 0) TVLOG_ERROR("Failed to start tick generator");
  mainLowerPriority();
  while (Appmotor_IsRunning() != 0) sleep(1);
  WatchDog_Stop();
  WatchDog_WaitForExit();
  return 0;
}

int main(int argc, char** argv) {
  // Whoever watches the program's standard output sees each line as it is written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct arg_lit* help = arg_lit0("h", "help", "Show help");
  struct arg_lit* version = arg_lit0("v", "version", "Version");
  struct arg_lit* clear = arg_lit0("c", "clear", "Clear all LED's and outputs");
  struct arg_end* end = arg_end(20);
  void* argtable[] = {help, version, clear, end};
  if (arg_nullcheck(argtable) != 0) {
    printf("Argtable: insufficient memory\n");
    exit(0);
  }
  // Misspelt or extra arguments are neither reported nor fatal.
  arg_parse(argc, argv, argtable);
  if (help->count > 0) {
    arg_print_glossary(stdout, argtable, "  %-30s %s\n");
    exit(0);
  }
  if (version->count > 0) {
    printf("%s\n", mainVersion);
    exit(0);
  }
  bool clearMode = clear->count > 0;
  arg_freetable(argtable, sizeof argtable / sizeof argtable[0]);

  if (Log_Init("Vando") != 0) {
    printf("Failed to initialize Log!\n");
    return 1;
  }
  // SD-card removal and insertion; the SD-card resource installs its handlers once it is ready.
  TVLOG_INFO("Ignoring SIGUSR1 and SIGUSR2 until ready");
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  if (Features_Load(FEATURES_FILE) != 0) {
    TVLOG_ERROR("Failed to initialize Features!");
    return 1;
  }
  if (clearMode) {
    HAL_Init(1, mainHardwareConf, mainHardwareRev);
    HAL_Close();
    exit(0);
  }
  TVLOG_INFO("-----=  \"%s\" v. %s is attempting to start up  =-----", argv[0], mainVersion);
  std::string name = mainProgramName(argv[0]);
  // Two programs on the same databases and sockets would undo each other's work: the PID file's
  // lock, held for the program's lifetime, lets only one run.
  pid_t holder = 0;
  if (PidFile_Lock(name.c_str(), &holder) != 0) {
    TVLOG_ERROR("Another instance of %s (pid %d) is running. Exiting the application.", name.c_str(),
                static_cast<int>(holder));
    return 1;
  }
  if (WatchDog_Run(getpid()) != 0) {
    TVLOG_ERROR("Could not start the watchdog thread! Exiting the application.");
    return 1;
  }
  if (DBInterf_Open(1) != 0) {
    TVLOG_ERROR("could not open parameter-database");
    WatchDog_Stop();
    return 1;
  }
  int e = mqueue_api_init(MQUEUE_SPOOL_DIR);
  if (e != 0) {
    TVLOG_ERROR("mqueue_api_init() returned error %d.\n", e);
    mqueue_api_destroy();
    DBInterf_Close(1);
    WatchDog_Stop();
    return 1;
  }
  return RunSystem();
}
