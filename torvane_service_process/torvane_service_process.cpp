// The service process's entry: options, start-up, the main thread's action loop, the one-second
// and 50 ms loops, and the signals. Signals are blocked in every thread and taken by one thread
// from a signalfd, so nothing but the flag stores runs where a handler would.
#include <argtable2.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "FileUtils.h"
#include "HAL.h"
#include "Log.h"
#include "SDCard.h"
#include "ServProc.h"
#include "TimeUtil.h"

namespace {
constexpr const char* spNoMeasure = "/usr/local/etc/nomeasure";
constexpr const char* spUpgradeUpload = "/usr/local/www/default/upload/upgrade.tar.gz";
// The login wait at start: without any answer from the parameter bank, and with a main program
// whose bank answers but is still starting (a loaded board's start takes minutes, not hours).
constexpr int spLoginQuietSeconds = 24;
constexpr int spLoginStartSeconds = 600;

SpThreadInfo& spMain = sp.threads.main;
SpThreadInfo& sp10ms = sp.threads.loop10ms;
SpThreadInfo& sp1s = sp.threads.loop1s;
pthread_t sp1sThread, sp10msThread;
bool sp1sStarted = false, sp10msStarted = false;

bool spHasLinkBoard() { return sp.hardware == 3001 || sp.hardware == 3002; }

void* spLoop1s(void*) {
  sp1s.id = static_cast<int>(FileUtils_GetTid());
  TVLOG_INFO("1s Loop thread ID: %d", sp1s.id.load());
  while (sp.running.load()) {
    sp1s.stage = 1;
    ServProcInterf_ServeOne();
    sp1s.stage = 2;
    int button = Board_ReadButtonRequest();
    if (button != 3 && !ServProc_IsBusy()) {
      ServProc_TakeWake();
      static const char* const texts[] = {"Restore backup request from buttons\n", "Backup request from buttons\n",
                                          "Load request from buttons\n"};
      static const int actions[] = {SP_ACTION_BUTTON_RESTORE, SP_ACTION_BUTTON_BACKUP, SP_ACTION_BUTTON_LOAD};
      if (button >= 0 && button <= 2) {
        TVLOG_INFO("%s", texts[button]);
        ServProc_TryStartAction(actions[button], 0);
      }
    }
    sp1s.stage = 3;
    // The due time is recorded before the busy test: a slot that finds us busy is skipped.
    if (PeriodicBackup(static_cast<long>(TimeUtil_WallSeconds())) && !ServProc_IsBusy())
      ServProc_TryStartAction(SP_ACTION_PERIODIC_BACKUP, 0);
    sp1s.stage = 4;
    SP_Sleep(1);
  }
  TVLOG_INFO("1s Loop, exit");
  return nullptr;
}

void* spLoop10ms(void*) {
  sp10ms.id = static_cast<int>(FileUtils_GetTid());
  TVLOG_INFO("10ms Loop thread ID: %d", sp10ms.id.load());
  std::string noMeasure = SP_Path(spNoMeasure);
  while (sp.running.load()) {
    if (!FileUtils_FileExists(noMeasure.c_str())) Board_Poll(0);
    usleep(50000);
  }
  TVLOG_INFO("10ms Loop, exit");
  return nullptr;
}

// Stops the loops in the order of the abort handler and ends the process.
[[noreturn]] void spShutdown(int sig) {
  sp.running = 0;
  TVLOG_WARN("Signal caught: %d", sig);
  if (sig == SIGABRT) {
    TVLOG_ERROR("SIGABRT-signal caught. Thread ID: %d", static_cast<int>(FileUtils_GetTid()));
    TVLOG_INFO("Main: Id=%d, stack=%d", spMain.id.load(), spMain.stage.load());
    TVLOG_INFO("Link: Id=%d, stack=%d", sp.threads.link.id.load(), sp.threads.link.stage.load());
    TVLOG_INFO("Freq: Id=%d, stack=%d", sp.threads.freq.id.load(), sp.threads.freq.stage.load());
    TVLOG_INFO("10ms: Id=%d, stack=%d", sp10ms.id.load(), sp10ms.stage.load());
    TVLOG_INFO("1s:   Id=%d, stack=%d", sp1s.id.load(), sp1s.stage.load());
    if (spHasLinkBoard()) {
      Frequency_Stop();
      Frequency_PrintAll();
    }
  }
  Buttons_AbortBackupThread();
  TVLOG_INFO("Joining threads");
  LinkLed_Join();
  if (sp10msStarted) pthread_join(sp10msThread, nullptr);
  if (sp1sStarted) pthread_join(sp1sThread, nullptr);
  ServProcInterf_CloseServerSocket();
  TVLOG_INFO("Exiting");
  _exit(0);
}

void* spSignalThread(void* arg) {
  int fd = *static_cast<int*>(arg);
  for (;;) {
    struct signalfd_siginfo si;
    ssize_t n = read(fd, &si, sizeof si);
    if (n != static_cast<ssize_t>(sizeof si)) continue;
    int sig = static_cast<int>(si.ssi_signo);
    if (sig == SIGUSR1) sp.sdCardPresent = 0;
    else if (sig == SIGUSR2) sp.sdCardPresent = 1;
    else spShutdown(sig);
  }
  return nullptr;
}

void spRunAction(int action) {
  switch (action) {
    case SP_ACTION_UPGRADE:
      sp.result = SP_RESULT_RUNNING;
      {
        int rc = Upgrade_Start(spUpgradeUpload);
        // Under way: the upgrade script reboots the board; nothing more happens here.
        while (rc == 0 && sp.running.load()) SP_Sleep(1);
        // Not needed set the result itself; any other end is a failure, not "running".
        if (rc != -8) sp.result = SP_RESULT_FAILED;
      }
      ServProc_ActionDone();
      break;
    case SP_ACTION_BUTTON_BACKUP:
    case SP_ACTION_BUTTON_LOAD:
    case SP_ACTION_BUTTON_RESTORE:
      if (action == SP_ACTION_BUTTON_BACKUP) Buttons_Backup(0);
      else if (action == SP_ACTION_BUTTON_LOAD) Buttons_Load(0);
      else Buttons_Restore(0);
      ServProc_ActionDone();
      // After a button's action the indication stays until a button, a request or the card.
      {
        int mounted = SDCard_IsMounted();
        for (int i = 0; i < 900 && sp.running.load(); i++) {
          if (Board_ReadButtons() != 3 || ServProc_TakeWake()) break;
          if (SDCard_IsMounted() != mounted) {
            TVLOG_INFO("%s", mounted ? "SD-card is removed\n" : "SD-card is available\n");
            break;
          }
          SP_Sleep(1);
        }
        ServProc_TakeWake();
        Board_SetIndication(0);
      }
      break;
    case SP_ACTION_PERIODIC_BACKUP:
      Buttons_Backup(0);
      Board_SetIndication(0);
      ServProc_ActionDone();
      break;
    case SP_ACTION_APP_BACKUP:
      sp.result = SP_RESULT_RUNNING;
      Buttons_Backup(1);
      Board_SetIndication(0);
      ServProc_ActionDone();
      break;
    case SP_ACTION_APP_RESTORE:
      sp.result = SP_RESULT_RUNNING;
      Buttons_Restore(1);
      Board_SetIndication(0);
      ServProc_ActionDone();
      break;
    case SP_ACTION_APP_LOAD:
      sp.result = SP_RESULT_RUNNING;
      Buttons_Load(1);
      ServProc_ActionDone();
      Board_SetIndication(0);
      break;
    case SP_ACTION_APP_DELETE:
      sp.result = SP_RESULT_RUNNING;
      sp.result = deleteSDfile();
      ServProc_ActionDone();
      break;
    default:
      ServProc_ActionDone();
      break;
  }
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct arg_lit* help = arg_lit0("h", "help", "Show help");
  struct arg_lit* version = arg_lit0("v", "version", "Version");
  struct arg_end* end = arg_end(20);
  void* argtable[] = {help, version, end};
  if (arg_nullcheck(argtable) != 0) {
    printf("Argtable: insufficient memory. Exiting\n");
    return 0;
  }
  Log_Init("Service_Process");
  spMain.id = static_cast<int>(FileUtils_GetTid());
  sp.running = 1;
  // Parse errors are neither reported nor fatal.
  arg_parse(argc, argv, argtable);
  if (help->count > 0) {
    arg_print_glossary(stdout, argtable, "  %-30s %s\n");
    return 0;
  }
  if (version->count > 0) {
    printf("%s\n", SERVPROC_VERSION);
    return 0;
  }
  arg_freetable(argtable, sizeof argtable / sizeof argtable[0]);
  TVLOG_INFO("Starting Service Process\n");

  // Blocked before any thread starts, so every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGABRT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  static int sigFd = -1;
  pthread_t sigThread;
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 || (sigFd = signalfd(-1, &set, SFD_CLOEXEC)) < 0 ||
      pthread_create(&sigThread, nullptr, spSignalThread, &sigFd) != 0) {
    TVLOG_WARN("We are not able to catch the SIGABRT-signal");
    TVLOG_WARN("We are not able to catch the SIGTERM-signal");
    TVLOG_WARN("We are not able to catch the SIGUSR1-signal");
    TVLOG_WARN("We are not able to catch the SIGUSR2-signal");
  } else {
    pthread_detach(sigThread);
  }

  sp.sdCardPresent = SDCard_IsMounted();
  sp.hardware = HAL_GetHardware(1, "/usr/local/etc/hardware.conf", "/usr/local/etc/hardware.rev");
  if (spHasLinkBoard()) {
    LinkLed_Start();
    Frequency_Start();
  }
  if (!FileUtils_FileExists(SP_Path(spNoMeasure).c_str())) {
    int r = Buttons_Init();
    if (spHasLinkBoard()) Board_Init(r);
  }
  Json_Init();
  if (!ServProcInterf_InitServer()) TVLOG_ERROR("Faild to init Service process interface");
  ServProcInterf_ConnectServerSocket();
  // Both programs start together, and the main program serves logins only once its main loop
  // runs: as long as it takes while its bank answers, about 24 s while nothing answers at all.
  // Start-up goes on either way; a later request logs in again first.
  PBUtils_WaitForLogin(spLoginQuietSeconds, spLoginStartSeconds);
  UpdateFromPB(1);
  if (spHasLinkBoard()) sp10msStarted = pthread_create(&sp10msThread, nullptr, spLoop10ms, nullptr) == 0;
  sp1sStarted = pthread_create(&sp1sThread, nullptr, spLoop1s, nullptr) == 0;
  Upgrade_Finish();
  Sequence_Finish();

  int lastCard = -1;
  for (;;) {
    spMain.stage = 1;
    int card = sp.sdCardPresent.load();
    if (card != lastCard) lastCard = Board_SetIndication(0) == 1 ? card : -1;
    int action;
    pthread_mutex_lock(&sp.actionLock);
    action = sp.pending;
    pthread_mutex_unlock(&sp.actionLock);
    spMain.stage = 2;
    if (action != SP_ACTION_NONE) spRunAction(action);
    spMain.stage = 3;
    UpdateFromPB(0);
    SP_Sleep(1);
  }
}
