// The service process: a daemon beside the main program that serves it on its own socket, runs
// one maintenance action at a time on its main thread (SD-card backups and restores, load files,
// upgrades, deletion of a card file), starts periodic backups and looks after the board while the
// main program is down.
//
// Threads: the main thread (actions), the one-second loop (socket requests, button and periodic
// backup tests), the 50 ms loop, the link-LED and pulse-counter threads (boards 3001 and 3002),
// the backup writer and, while needed, the watchdog kicker; signals are taken by a thread of
// their own from a signalfd, never inside a handler. The pending action and the wake flag are
// guarded by the action mutex; the result word, the card flag and the running flag are single
// words with one writer each.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* SERVPROC_VERSION = "1.29";

// ---- process state ------------------------------------------------------------------------
enum ServProcAction : int {
  SP_ACTION_NONE = 0,
  SP_ACTION_UPGRADE = 3,
  SP_ACTION_BUTTON_BACKUP = 4,
  SP_ACTION_BUTTON_LOAD = 5,
  SP_ACTION_BUTTON_RESTORE = 6,
  SP_ACTION_PERIODIC_BACKUP = 7,
  SP_ACTION_APP_BACKUP = 11,
  SP_ACTION_APP_RESTORE = 12,
  SP_ACTION_APP_LOAD = 13,
  SP_ACTION_APP_DELETE = 14,
};

// Results of the last operation (request code 9).
constexpr int SP_RESULT_RUNNING = -4;
constexpr int SP_RESULT_OK = 0;
constexpr int SP_RESULT_FAILED = -1;
constexpr int SP_RESULT_NO_CARD = -2;
constexpr int SP_RESULT_NOT_WRITABLE = -3;
constexpr int SP_RESULT_PASSWORD = -7;
constexpr int SP_RESULT_NOT_SUITED = -8;

// The kernel thread id of a long-running thread and the step of its loop it last passed, kept
// for the abort report. Each thread writes its own; the signal thread reads them all.
struct SpThreadInfo {
  std::atomic<int> id{0};
  std::atomic<int> stage{0};
};

struct ServProcState {
  std::atomic<int> running{1};
  std::atomic<int> result{0};
  std::atomic<int> sdCardPresent{0};
  int hardware = -1;
  pthread_mutex_t actionLock = PTHREAD_MUTEX_INITIALIZER;
  int pending = 0;  // guarded by actionLock
  int wake = 0;     // guarded by actionLock
  // Periodic-backup settings: written by the main thread, read by the one-second loop.
  std::atomic<int> perBackupPeriod{-1};
  std::atomic<int> perBackupOffset{-1};
  long lastPerBackup = 0;  // one-second loop only
  struct {
    SpThreadInfo main, link, freq, loop10ms, loop1s;
  } threads;
};
extern ServProcState sp;

// Sets the pending action when none is; 1 taken, 0 busy. Sets the wake flag when wake is set.
int ServProc_TryStartAction(int action, int wake);
int ServProc_IsBusy();
// Clears the pending action (after the main thread ran it).
void ServProc_ActionDone();
int ServProc_TakeWake();  // clears and returns the wake flag

// The due test of the periodic backup (all whole seconds since the epoch).
int ServProc_PeriodicDue(long now, long last, long period, long offset);
// The one-second loop's test: 1 when a periodic backup is due now (and remembers it).
int PeriodicBackup(long now);
// Reads the periodic-backup settings every 31st call, or at once when forced.
void UpdateFromPB(int force);

// Board hooks: this board has no buttons or action indicator.
int Board_Init(int value);
int Board_Poll(int value);
int Board_SetIndication(int state);
int Board_ReadButtonRequest();
int Board_ReadButtons();
void Buttons_WaitRelease();
// Failure report of an action: indication "failed" and, with a message, an error line of the
// progress log.
void Buttons_Fail(const char* message);

// ---- socket -------------------------------------------------------------------------------
constexpr const char* SERVPROC_SOCKET_PATH = "/tmp/serviceProcessSocket";
constexpr size_t SERVPROC_REQUEST_SIZE = 8;
constexpr size_t SERVPROC_ANSWER_SIZE = 24;

// Wire forms (little-endian words). The request's command code, or 0 for anything but 8 bytes.
int ServProcInterf_ParseRequest(const uint8_t* data, size_t length);
void ServProcInterf_BuildAnswer(int status, const char* text, uint8_t out[SERVPROC_ANSWER_SIZE]);

int ServProcInterf_InitServer();
int ServProcInterf_ConnectServerSocket();
int ServProcInterf_PeekIncomming();
int ServProcInterf_GetIncomming();
void ServProcInterf_SendAnswer(int status, const char* text);
void ServProcInterf_CloseServerSocket();
// Serves one waiting request (Loop1s): answers it and starts what it asks for.
void ServProcInterf_ServeOne();

// ---- parameter-bank client ----------------------------------------------------------------
int PBUtils_Login();
// Logs in once the main program serves logins: 1 when logged in, 0 (logged) when nothing
// answered for quietSeconds, or when the main program answered but served no login within
// startSeconds, counted from the first try.
int PBUtils_WaitForLogin(int quietSeconds, int startSeconds);
int PBUtils_Send(const char* text, int type, int timeoutSeconds, char* reply, size_t capacity);
const char* PBUtils_GetFirstIntegerValue(const char* text, const char* name, int* out);
int PBUtils_GetErrorCounts(const char* text);
int PBUtils_GetPID(const char* text);
int PBUtils_GetPeriodicBackupSettings(const char* text, int* period, int* offset);
int PBUtils_GetSysRestorePassword(char* out);  // out: at least 100 bytes
int PBUtils_GetSerialNumberAndSysBackupPassword(int* serial, char* out);
// Test seam: forget the session.
void PBUtils_ClearSession();

// ---- progress log, backups ----------------------------------------------------------------
constexpr double SP_MIN_FREE_SPACE = 734003200.0;  // 700 MiB
constexpr size_t BACKUP_TRAILER_SIZE = 35;
extern const char BACKUP_KIND_ID[17];     // "SystemBackupVB20"
extern const char BACKUP_SIGNATURE[20];  // 19 characters

void SDCard_Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Cuts a file longer than 5632 bytes to what follows the first line end in its last 5120 bytes.
void SDCard_TrimLog(const char* path);
int Buttons_Init();
void Buttons_AbortBackupThread();
void Buttons_Backup(int fromApp);
int CreateBackupFile();
// Deletes the first of the old backups the clean-up may delete (leftovers, then the oldest
// archive; never the newest archive); 1 when a file was deleted.
int Buttons_DeleteOldestBackup();
// An upper bound of the bytes a backup of the unit as it is now takes on the card.
double Buttons_EstimateBackupSize();
int Buttons_AppendBackupTrailer(const char* path);
void Buttons_SignalRebuildFileList();
int GetRestoreStatus(int* status);
// Reads "%d_%d_%d" (serial, date, time) from the 24 characters before a backup name's ending;
// 1 when the name has one of the endings, is long enough and gives three numbers.
int Buttons_ParseBackupName(const char* name, int withTmp, int* serial, int* date, int* time, int* isTmp);

// ---- restore and deletion -----------------------------------------------------------------
void Buttons_Restore(int fromApp);
int Buttons_RestoreBackupFile(int fromApp, int* rebootNeeded);
int Buttons_FindNewestBackup(std::string* path);
int Buttons_CheckBackupTrailer(const char* archive, const char* named);
// The path named by the main program in the hand-over file; it must lie below "/mnt/backup/".
// 1 with the logical path in out, 0 failed (logged).
int GetVandoCmdFile(std::string* out);
// The check alone: 1 when the first line names a file below the card folder.
int ServProc_CheckCardPath(const char* line, std::string* out);
int deleteSDfile();

// ---- load files ---------------------------------------------------------------------------
void Buttons_Load(int fromApp);
int Sequence_Prepare(const char* loadFile);
int Sequence_RunPhase(int phase);
void Sequence_Finish();
void Sequence_CleanUp();
// Longest sequence text taken from a load file: room for far more steps than a load needs, and
// small enough to be parsed in memory.
constexpr size_t SEQUENCE_MAX_TEXT = 1 << 20;
// The sequence text of a load file: after the last NUL before the 4-byte trailer, read from the
// end of the file without holding the rest. 1 with the text, 0 when no NUL comes before the
// trailer, -1 when the file cannot be read, -2 when the text is longer than SEQUENCE_MAX_TEXT.
int Sequence_ReadText(const char* path, std::string* text);
int Sequence_GetNextStep(int phase, std::string* cmd, std::string* arg);
int Sequence_MarkStep(int status);

// ---- upgrade ------------------------------------------------------------------------------
int Upgrade_Start(const char* path);
void Upgrade_Finish();
void Upgrade_KillVando();
int ExecuteScript(const char* script, const char* arg, void (*cb)(const char* kind, const char* text));
int Upgrade_KeyIndex(int hardware);
void Json_Init();
int Json_InitFromFile();
void Json_Write();
void Json_Reset();
void Json_SetStatus(int step, const char* text);
void Json_SetStatusAndWrite(int step, const char* text);
void Json_SetProgress(int step, int value);
int Json_GetProgress(int step);
void Json_SetDone(int step);
void Json_AddSubstep(int step, const char* text);
// The status file's text as it is written.
std::string Json_Text();

// ---- board duties -------------------------------------------------------------------------
void WatchDog_StartKicker(int seconds);
void WatchDog_Kick();
// One pass of the link-LED loop over the state texts read (for tests): the new link state.
int LinkLed_StateFromText(const char* text, size_t length, int old);
int LinkLed_Start();
void LinkLed_Join();
int Frequency_Start();
void Frequency_Stop();
void Frequency_PrintAll();

// Helpers shared by the actions.
std::string SP_Path(const char* logical);  // the path below the development root, if any
int SP_RunCommand(const char* const argv[]);
// Makes the file writable and deletes it; 0 deleted, 1 missing or not deleted.
int SP_EraseFile(const char* path);
void SP_Sleep(int seconds);  // sleeps, waking early when the process ends
// Test seam: scales every wait of the actions (1000 = real seconds); 0 keeps waits short.
void SP_SetSleepScale(int msPerSecond);
// Test seam: every wait goes to the hook instead (a test that lets the seconds pass one by one);
// null sleeps again.
void SP_SetSleepHook(void (*hook)(int seconds));
