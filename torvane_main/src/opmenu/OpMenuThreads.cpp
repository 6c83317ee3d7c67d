// The panel's build thread and serial thread, their start and stop, and the panel's one-time
// initialisation. Both threads are detached; their running and stop flags are plain words that
// one thread writes and the others poll.
#include "OpMenuThreads.h"

#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "LangUtils.h"
#include "OpComm.h"
#include "OpMenuDispatch.h"
#include "OpMenuGetters.h"
#include "OpMenuLists.h"
#include "OpMenuLog.h"
#include "OpMenuRead.h"
#include "OpMenuRecords.h"
#include "OpMenuTree.h"
#include "ThreadAttr.h"
#include "WatchDog.h"

namespace {

// Watchdog timeout given to both threads' watchdog entries, together with WATCHDOG_ACTION_EXIT and
// the thread's stop function as its callback.
constexpr int OPMENU_WATCHDOG_TIMEOUT = 240;
constexpr int OPMENU_COMM_PRIORITY = 5;
// Size of the receive buffer the serial thread allocates once and hands to every op_comm_receive
// call.
constexpr int OPMENU_RX_BUFFER = 16256;
constexpr int OPMENU_HEARD_WINDOW = 9;  // seconds: a panel heard this recently is talking to us

// Each running flag is set by the starter before the thread is created and cleared by the thread
// as its last step. Each stop flag is set by the stop function and cleared by the thread just
// before its running flag.
std::atomic<int> opMenu_BuildRunning{0};
std::atomic<int> opMenu_BuildStop{0};
std::atomic<int> opMenu_CommRunning{0};
std::atomic<int> opMenu_CommStop{0};
// Handed to WatchDog_Register with the entry and posted by the thread on its way out.
sem_t opMenu_BuildMotorThreadStoped;
sem_t opMenu_CommMotorThreadStoped;
op_comm_ctx* opMenu_CommCtx = nullptr;
// Seconds allowed for a reply; opMenu_CommMotorRun overwrites it before each start of the serial
// thread.
int opMenu_ReplyTimeLimit = 3;
// Only the first start of the serial thread waits for a register table. Later restarts go straight
// to serving the panel.
bool opMenu_CommFirstStart = true;
int opMenu_InitStep = 5;  // counts the one-time steps down, so a repeated call continues
bool opMenu_TextsCompacted = false;

// Adapts OpComm_GetLastHeard to the long-returning slot of OpMenuStatusSources.
long opMenuLastHeard() { return (long)OpComm_GetLastHeard(); }
// Installed by OpMenu_Init, so opMenu_LastHeard in the tree code reads the serial line's
// last-heard time through this table.
const OpMenuStatusSources opMenu_Sources = {opMenuLastHeard, OpComm_GetCrcErrorCount, OpMenu_GetFirmwareVersion};

// Sleeps whole seconds, leaving early when the flag is set.
void opMenuSleep(int seconds, const std::atomic<int>& stop) {
  // Polls the flag every 100 ms, so a stop ends the sleep within about 0.1 s. For example, 3
  // seconds gives at most 30 polls.
  for (int i = 0; i < seconds * 10 && !stop.load(); i++) usleep(100000);
}

void* opMenu_BuildMotor(void*) {
  opMenu_BuildRunning = 1;
  OPLOG_INFO("OpMenu build motor thread ID: %d", (int)syscall(SYS_gettid));
  PBUtils_ClearSession(opMenu_BuildSession());
  // The semaphore must exist before registration because the watchdog entry keeps its address.
  sem_init(&opMenu_BuildMotorThreadStoped, 0, 0);
  WatchDogEntry* wd = WatchDog_Register("opmenu_build", OPMENU_WATCHDOG_TIMEOUT, WATCHDOG_ACTION_EXIT,
                                        opMenu_StopBuildMotorThread, nullptr, &opMenu_BuildMotorThreadStoped);
  // Without a watchdog entry the thread does no work; it falls through to the exit path, which
  // still resets its flags.
  if (!wd) {
    sem_destroy(&opMenu_BuildMotorThreadStoped);
  } else {
    opMenu_SetBuildWatchDog(wd);
    bool built = false;
    while (!opMenu_BuildStop.load()) {
      WatchDog_Update(wd);
      // A bounded wait, so the loop keeps refreshing the watchdog. A timeout (ETIMEDOUT) is the
      // normal idle case and is not logged.
      if (CountingSemaphore_TimedWait(&opMenu_BuildSema, 10, 0) != 0 && errno != ETIMEDOUT)
        OPLOG_ERR("USemaWaitFor(opMenu_BuildSema) failed: %s!", strerror(errno));
      // The stop function posts this semaphore to wake the wait, so the flag is checked again
      // before any build starts.
      if (opMenu_BuildStop.load()) break;
      if (!OpMenu_MenuIsDirty()) continue;
      // After the first good build, rebuild only while a panel is talking to us.
      long heard = opMenu_LastHeard();
      time_t now = time(nullptr);
      // Example: last heard at 100 and now 110 gives 10 > 9, so the build is skipped. A panel
      // never heard (heard 0) also fails this test once a first build exists. The first build
      // always runs.
      if (built && (now == (time_t)-1 || now - heard > OPMENU_HEARD_WINDOW)) continue;
      // Empties whatever the build root still holds before a new tree is made into it.
      if (OpMenuToCreate && OpMenuToCreate->SubMenu && opMenu_DestroySubMenu(&OpMenuToCreate) != 0)
        OPLOG_ERR("Could not erase old menu!");
      // A failed build, including one that saw new changes during building, re-posts the
      // semaphore. The next wait then returns at once and the build is retried.
      if (opMenu_CreateOpMenu() != 0) {
        if (CountingSemaphore_Post(&opMenu_BuildSema) != 0)
          OPLOG_ERR("sem_post(opMenu_BuildSema) failed!: %s!", strerror(errno));
        continue;
      }
      built = true;
      if (opMenu_BuildStop.load()) break;
      // The pause lets a burst of changes collect into one rebuild. A stop cuts it short.
      opMenuSleep(3, opMenu_BuildStop);
      // Changes made during the pause are rebuilt without waiting for another post.
      if (OpMenu_MenuIsDirty() && CountingSemaphore_Post(&opMenu_BuildSema) != 0)
        OPLOG_ERR("sem_post(opMenu_BuildSema) failed!: %s!", strerror(errno));
    }
  }
  OPLOG_INFO("Leaving Thread!");
  if (wd) {
    // The stored entry is cleared before the entry itself is unregistered.
    opMenu_SetBuildWatchDog(nullptr);
    if (sem_post(&opMenu_BuildMotorThreadStoped) != 0)
      OPLOG_ERR("sem_post(opMenu_BuildMotorThreadStoped) failed!: %s.", strerror(errno));
    // The watchdog destroys the stopped semaphore with the entry.
    WatchDog_UnRegister(&wd);
  }
  // Posts left over from this run are dropped, so a restarted thread does not build at once
  // because of them.
  CountingSemaphore_Reset(&opMenu_BuildSema);
  OPLOG_INFO("Thread stopped!");
  opMenu_BuildStop = 0;
  opMenu_BuildRunning = 0;
  return nullptr;
}

void* opMenu_CommMotor(void*) {
  opMenu_CommRunning = 1;
  OPLOG_INFO("OpMenu comm motor thread ID: %d", (int)syscall(SYS_gettid));
  PBUtils_ClearSession(opMenu_SerialSession());
  WatchDogEntry* wd = nullptr;
  // If this allocation fails, wd stays null and the thread goes straight to the cleanup, which
  // still closes and frees the context.
  auto* buf = static_cast<uint8_t*>(malloc(OPMENU_RX_BUFFER));
  if (!buf) {
    OPLOG_ERR("Could not allocate space for input buffer. Error reason: %s.", strerror(errno));
  } else {
    sem_init(&opMenu_CommMotorThreadStoped, 0, 0);
    wd = WatchDog_Register("opmenu_com", OPMENU_WATCHDOG_TIMEOUT, WATCHDOG_ACTION_EXIT, opMenu_StopCommMotorThread,
                           nullptr, &opMenu_CommMotorThreadStoped);
    if (!wd) {
      OPLOG_ERR("Could not register watchdog 'OpMenu Comm Motor'!");
      sem_destroy(&opMenu_CommMotorThreadStoped);
    }
  }
  if (wd) {
    const int d = opMenu_ReplyTimeLimit;
    // The response timeout is at least 1 second, even when the limit is set to 0 or less.
    op_comm_set_response_timeout(opMenu_CommCtx, d >= 1 ? d : 1, 0);
    OPLOG_DBG("Waiting for build motor");
    if (opMenu_CommFirstStart) {
      opMenu_CommFirstStart = false;
      for (;;) {
        // The register table is swapped under this mutex by the build thread, so it is read under
        // it too. The wait checks every 5 seconds and ends early on a stop.
        pthread_mutex_lock(&opMenu_ChangeMenuToUseMutex);
        bool ready = opMenu_RegTableToUse != nullptr;
        pthread_mutex_unlock(&opMenu_ChangeMenuToUseMutex);
        if (ready || opMenu_CommStop.load()) break;
        WatchDog_Update(wd);
        opMenuSleep(5, opMenu_CommStop);
      }
    }
    OPLOG_DBG("Build motor is done");
    while (!opMenu_CommStop.load()) {
      WatchDog_Update(wd);
      pthread_mutex_lock(&opMenu_ChangeMenuToUseMutex2);
      // opMenu_Switched, set by the build thread when it switches trees, is cleared here once per
      // loop under the second mutex.
      if (opMenu_Switched) opMenu_Switched = 0;
      pthread_mutex_unlock(&opMenu_ChangeMenuToUseMutex2);
      int n = op_comm_receive(opMenu_CommCtx, buf);
      // A failed or empty receive just starts the loop again, so the watchdog is still refreshed.
      if (n < 0) continue;
      // A last-heard time of 0 means no panel has spoken yet. Until then the build thread makes
      // only an empty tree. Marking the menu clean and then dirty starts a rebuild that can now
      // search the panel and application roots.
      if (OpComm_GetLastHeard() == 0) {
        // The first contact of a panel: the application part of the tree is built now.
        OpComm_SetLastHeard(time(nullptr));
        OpMenu_MenuSetClean();
        OpMenu_UpdateIsDirty();
      } else {
        OpComm_SetLastHeard(time(nullptr));
      }
      struct timespec deadline;
      // The deadline is the limit less 20 ms. Example: with tv_nsec 5,000,000 the subtraction
      // gives -15,000,000, which becomes 985,000,000 with one second borrowed from tv_sec.
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += d;
      deadline.tv_nsec -= 20000000;
      if (deadline.tv_nsec < 0) {
        deadline.tv_nsec += 1000000000;
        deadline.tv_sec--;
      }
      // The deadline is passed only for a limit of 1 s or more. Otherwise nullptr goes with the
      // raw limit.
      op_comm_reply(opMenu_CommCtx, buf, n, opMenu_OpCommCallback, d >= 1 ? &deadline : nullptr, d);
    }
  }
  free(buf);
  if (wd) {
    if (sem_post(&opMenu_CommMotorThreadStoped) != 0)
      OPLOG_ERR("sem_post(opMenu_CommMotorThreadStoped) failed!: %s.", strerror(errno));
    WatchDog_UnRegister(&wd);
  }
  PBUtils_Logout(opMenu_SerialSession());
  // Closing and clearing the context is what lets opMenu_CommMotorRun accept the next start, since
  // it refuses while a context exists.
  op_comm_close(opMenu_CommCtx);
  op_comm_free(opMenu_CommCtx);
  opMenu_CommCtx = nullptr;
  OPLOG_DBG("Thread stopped!");
  opMenu_CommStop = 0;
  opMenu_CommRunning = 0;
  return nullptr;
}

// Frees the sub-lists made so far after a failed initialisation; the records stay.
void opMenuInitCleanUp() {
  OpStaticMenu* lists[] = {opMenu_ActiveAlarmRoot, opMenu_AlarmLogRoot,   opMenu_FileListRoot,
                           opMenu_IOChannelRoot,   opMenu_StatusRecord,   opMenu_SdStatusRecord,
                           opMenu_PostRoot,        opMenu_PreRoot,        opMenu_IdleRoot};
  for (OpStaticMenu* l : lists)
    if (l) opMenu_DestroyStaticSubMenu(&l);
  // Only the manual-override tables' subtrees are destroyed; the table records themselves remain.
  for (OpMOMenu* t : {opMenu_ActiveMOTable, opMenu_AvailableMOTable})
    if (t) opMenu_DestroyAnyTree(&t->SubMenu);
  if (OpMenuToCreate) opMenu_DestroySubMenu(&OpMenuToCreate);
  if (OpMenuToUse) opMenu_DestroySubMenu(&OpMenuToUse);
}

}  // namespace

int opMenu_BuildMotorIsRunning() { return opMenu_BuildRunning.load(); }
int opMenu_CommMotorIsRunning() { return opMenu_CommRunning.load(); }

// Also the watchdog's stop callback for this thread. It acts only while the thread runs and posts
// the build semaphore to end its wait. It returns 0 in every case.
int opMenu_StopBuildMotorThread(void*) {
  if (opMenu_BuildRunning.load()) {
    opMenu_BuildStop = 1;
    OPLOG_INFO("Stopping the OpMenu Build Motor thread...");
    if (CountingSemaphore_Post(&opMenu_BuildSema) != 0) OPLOG_ERR("sem_post() failed!: %s!", strerror(errno));
  }
  return 0;
}

// Sets the flag without checking whether the thread runs. The loop sees it only after the current
// receive or reply returns.
int opMenu_StopCommMotorThread(void*) {
  opMenu_CommStop = 1;
  OPLOG_INFO("Stopping the op menu comm motor thread...");
  return 0;
}

// Opens and configures the line here, so the thread starts with a connected context. Error codes:
// -1 already running, -3 no context, -5 open failed, -6 serial mode not set, -7 thread not
// created.
int opMenu_CommMotorRun(const char* device, int baud, char parity, int dataBits, int stopBits, int replyTimeLimit) {
  if (opMenu_CommRunning.load() || opMenu_CommCtx) {
    OPLOG_ERR("Op menu comm motor already running, stop it first!");
    return -1;
  }
  op_comm_ctx* ctx = op_comm_new(device, baud, parity, dataBits, stopBits);
  if (!ctx) {
    OPLOG_ERR("Out of memory!");
    return -3;
  }
  if (op_comm_connect(ctx) != 0) {
    OPLOG_ERR("Could not open device '%s'. Error '%s'", device, op_comm_strerror(errno));
    op_comm_free(ctx);
    return -5;
  }
  // The mode is written only when it is not already 1 (the log calls it RS485).
  if (op_comm_get_serial_mode(ctx) != 1 && op_comm_set_serial_mode(ctx, 1) != 0) {
    OPLOG_ERR("Could not set RS485 mode on op_comm motor. Error '%s'", op_comm_strerror(errno));
    op_comm_close(ctx);
    op_comm_free(ctx);
    return -6;
  }
  opMenu_ReplyTimeLimit = replyTimeLimit;
  opMenu_CommCtx = ctx;
  OPLOG_DBG("Starting the op_comm motor thread.");
  opMenu_CommStop = 0;
  opMenu_CommRunning = 1;  // set before the thread runs, so that a second start sees it
  int rc = Thread_Create(nullptr, OPMENU_COMM_PRIORITY, true, opMenu_CommMotor, nullptr);
  if (rc != 0) {
    OPLOG_ERR("An error occured while starting the thread 'opMenu_CommMotorThread': %s.", strerror(rc));
    // Undoes the flag and the shared context so a later start is not refused.
    opMenu_CommRunning = 0;
    opMenu_CommCtx = nullptr;
    op_comm_close(ctx);
    op_comm_free(ctx);
    return -7;
  }
  return 0;
}

int OpMenu_StartAllMotors() {
  OPLOG_INFO("Starting all op menu motors");
  // A fixed 2-second delay before either thread is started.
  sleep(2);
  int failed = 0;
  if (!opMenu_BuildRunning.load()) {
    OPLOG_INFO("Starting build menu trees motor");
    opMenu_BuildStop = 0;
    // Set before creation so a repeated call does not start a second build thread.
    opMenu_BuildRunning = 1;
    int rc = Thread_Create(nullptr, -1, true, opMenu_BuildMotor, nullptr);
    if (rc != 0) {
      opMenu_BuildRunning = 0;
      OPLOG_ERR("An error occured while creating the 'opMenu_BuildMotorThread': %s.", strerror(rc));
      failed = 1;
    } else if (CountingSemaphore_Post(&opMenu_BuildSema) != 0) {
      OPLOG_ERR("sem_post(opMenu_BuildSema) failed!: %s!", strerror(errno));
    }
  }
  if (!opMenu_CommRunning.load()) {
    OPLOG_INFO("Starting communication motor");
    // The panel line is fixed at 115200 baud, 8 data bits, no parity, 1 stop bit, with a 3-second
    // reply limit.
    int rc = opMenu_CommMotorRun(OPMENU_DEVICE, 115200, 'N', 8, 1, 3);
    if (rc != 0) {
      OPLOG_ERR("An error occured while starting op menu comm motor: %d", rc);
      failed = 1;
    }
  }
  if (!failed) OPLOG_INFO("All motors is starting up!");
  // The serial thread is tried even if the build thread failed, so 1 can mean either one failed.
  return failed;
}

int OpMenu_StopAllMotors() {
  OPLOG_INFO("Stopping all op menu motors");
  if (opMenu_BuildRunning.load()) {
    OPLOG_INFO("Stopping build menu trees motor");
    opMenu_StopBuildMotorThread(nullptr);
    OPLOG_INFO("Waiting for build motor to stop!");
    while (opMenu_BuildRunning.load()) sleep(1);
    OPLOG_INFO("Build motor is stopped!");
  }
  if (opMenu_CommRunning.load()) {
    OPLOG_INFO("Stopping communication motor");
    opMenu_StopCommMotorThread(nullptr);
    OPLOG_INFO("Waiting for communication motor to stop!");
    while (opMenu_CommRunning.load()) sleep(1);
    OPLOG_INFO("Communication motor is stopped!");
  }
  // Destroying empties the root's sub-menu but keeps the root, so the root is checked afterwards.
  if (OpMenuToCreate) {
    if (opMenu_DestroySubMenu(&OpMenuToCreate) != 0) OPLOG_ERR("Could not erase old build menu!");
    if (OpMenuToCreate->SubMenu) OPLOG_ERR("Error OpMenuToCreate->SubMenu == %p!", (void*)OpMenuToCreate->SubMenu);
  }
  free(opMenu_RegTableToCreate);
  opMenu_RegTableToCreate = nullptr;
  // Follows the header's lock order: the first mutex is held while the second is taken.
  pthread_mutex_lock(&opMenu_ChangeMenuToUseMutex);
  if (OpMenuToUse) {
    if (opMenu_DestroySubMenu(&OpMenuToUse) != 0) OPLOG_ERR("Could not erase old communication menu!");
    if (OpMenuToUse->SubMenu) OPLOG_ERR("Error OpMenuToUse->SubMenu == %p!", (void*)OpMenuToUse->SubMenu);
  }
  free(opMenu_RegTableToUse);
  opMenu_RegTableToUse = nullptr;
  opMenu_HighestRegister = 0;
  pthread_mutex_lock(&opMenu_ChangeMenuToUseMutex2);
  opMenu_CurveParent = nullptr;
  pthread_mutex_unlock(&opMenu_ChangeMenuToUseMutex2);
  pthread_mutex_unlock(&opMenu_ChangeMenuToUseMutex);
  // The next build must switch in a tree even when it is as empty as the last one.
  opMenu_PrevNodeCount = -1;
  // Marks the menu dirty so the next start of the build thread makes a new tree.
  OpMenu_UpdateIsDirty();
  OPLOG_INFO("All motors stopped!");
  return 0;
}

int OpMenu_Init() {
  opMenu_ReadFirmwareVersionFromFile(OPMENU_FIRMWARE_FILE);
  opMenu_SetStatusSources(&opMenu_Sources);
  // Each step runs once and lowers opMenu_InitStep. A later call after a failure resumes where the
  // count stands; steps 3 and 1 only lower the count.
  if (opMenu_InitStep == 5) {
    opMenu_SetPanelLanguage(opMenu_HookPanelLanguage());
    opMenu_InitMutexes();  // also makes opMenu_BuildSema
    opMenu_InitStep--;
  }
  if (opMenu_InitStep == 4) {
    LangUtils_Init();
    opMenu_InitStep--;
  }
  if (opMenu_InitStep == 3) opMenu_InitStep--;  // the file-list mutex came with the others
  if (opMenu_InitStep == 2) {
    OpMenu_UpdateIsDirty();
    opMenu_InitStep--;
  }
  if (opMenu_InitStep == 1) opMenu_InitStep--;
  if (!opMenu_TextsCompacted) {
    opMenu_CompactReplyTexts();
    opMenu_TextsCompacted = true;
  }
  // Runs on every call. A failure returns before any record is made.
  if (OpMenu_ManualOverride_Init() != 0) return -1;

  // Keeps an existing record and otherwise stores the new one. Each call site creates only when
  // the record is missing, and && stops at the first failure.
  auto need = [](auto*& rec, auto* made, const char* message) -> bool {
    if (rec) return true;
    rec = made;
    if (!rec) OPLOG_ERR("%s", message);
    return rec != nullptr;
  };
  bool ok = need(OpMenuToCreate, OpMenuToCreate ? nullptr : opMenu_CreateRootMenu(),
                 "Can not build root menu (to create) for Vando OP: Out of memory!") &&
            need(OpMenuToUse, OpMenuToUse ? nullptr : opMenu_CreateRootMenu(),
                 "Can not build root menu (to use) for Vando OP: Out of memory!") &&
            need(opMenu_IdleRoot, opMenu_IdleRoot ? nullptr : opMenu_CreateEmptyStaticMenu(),
                 "Can not build idle menu for Vando OP: Out of memory!") &&
            need(opMenu_PreRoot, opMenu_PreRoot ? nullptr : opMenu_CreateEmptyStaticMenu(),
                 "Can not build pre-menu for Vando OP: Out of memory!") &&
            need(opMenu_PostRoot, opMenu_PostRoot ? nullptr : opMenu_CreateEmptyStaticMenu(),
                 "Can not build post-menu for Vando OP: Out of memory!") &&
            need(opMenu_StatusRecord, opMenu_StatusRecord ? nullptr : OpMenu_CreateStaticMenu(OPMENU_ITEM_STATUS, 0),
                 "Can not build status register for Vando OP: Out of memory!") &&
            need(opMenu_SdStatusRecord,
                 opMenu_SdStatusRecord ? nullptr : OpMenu_CreateStaticMenu(OPMENU_ITEM_SDCARD_STATUS, 0),
                 "Can not build sd card status register for Vando OP: Out of memory!") &&
            need(opMenu_ActiveAlarmRoot, opMenu_ActiveAlarmRoot ? nullptr : opMenu_CreateEmptyStaticMenu(),
                 "Can not build root for Active Alarms: Out of memory!") &&
            need(opMenu_AlarmLogRoot, opMenu_AlarmLogRoot ? nullptr : opMenu_CreateEmptyStaticMenu(),
                 "Can not build root for Alarm Log: Out of memory!") &&
            need(opMenu_IOChannelRoot, opMenu_IOChannelRoot ? nullptr : opMenu_CreateEmptyStaticMenu(),
                 "Can not build root for IOChannel list: Out of memory!") &&
            need(opMenu_ActiveMOTable,
                 opMenu_ActiveMOTable ? nullptr : OpMenu_CreateMOMenu(0, 0, 0, 0, OPMENU_ITEM_SUBMENU_ENTRY, 0, 0),
                 "Can not build active manual overrides table for Vando OP: Out of memory!") &&
            need(opMenu_AvailableMOTable,
                 opMenu_AvailableMOTable ? nullptr : OpMenu_CreateMOMenu(0, 0, 0, 0, OPMENU_ITEM_SUBMENU_ENTRY, 0, 0),
                 "Can not build available manual overrides table for Vando OP: Out of memory!") &&
            need(opMenu_FileListRoot,
                 opMenu_FileListRoot ? nullptr : OpMenu_CreateStaticMenu(OPMENU_ITEM_SUBMENU_ENTRY, 0),
                 "Can not build SD card file list for Vando OP: Out of memory!");
  // The static menus are made only once every record exists.
  if (ok && opMenu_CreateStaticOpMenu() != 0) {
    OPLOG_ERR("Can not create static OP menus!");
    ok = false;
  }
  if (!ok) {
    opMenuInitCleanUp();
    return -1;
  }
  // The chain is the pre-menu, the built tree (filled in per build) and the post-menu.
  opMenu_SetChainPart(0, opMenu_PreRoot);
  opMenu_SetChainPart(1, nullptr);
  opMenu_SetChainPart(2, opMenu_PostRoot);
  // These counts feed into the register table size that opMenu_CreateOpMenu computes.
  opMenu_PreMenuSize = opMenu_CountStaticNodes(opMenu_PreRoot->SubMenu);
  opMenu_PostMenuSize = opMenu_CountStaticNodes(opMenu_PostRoot->SubMenu);
  opMenu_SetupIdleMenus();
  // -2 tells a failure to start a thread apart from -1 for failed initialisation.
  return OpMenu_StartAllMotors() != 0 ? -2 : 0;
}
