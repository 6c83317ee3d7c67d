// System restores: the gate and starter (on the application-motor thread) and the thread
// "sys_restore", which unpacks the archive into a private working folder, checks it, quiets the
// system (for a restore of all resources through the stop order below), and drives the bank with
// ERASE_REQ, CHECK_TABLES_REQ, one RESTORE_REQ per item and POST_INIT_REQ.
//
// A RESTORE_REQ never carries an address: the item text is registered with the bank, which hands
// out a token, and the request names the token. The text stays unchanged until the answer is in.
//
// A restore that fails once it has begun to change rows puts back the configuration it replaced:
// before the erase (or the first item) the bank copies the parameter database aside and the job
// copies the rows' files aside; on failure the bank erases what came in, writes the copy back and
// loads the rows again as at start, the job puts the files back, and the post-initialisation
// starts the parts as after any restore. RestoreResult stays -1 and RestoreErrMsg keeps the
// failure (the item that failed). The copies are removed at the end of every job.
//
// Lock order: commonBackupRestoreMutex before restoreFileMutex; starters only try-lock them.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "AlarmLog.h"
#include "Application.h"
#include "ChannelDeps.h"
#include "BackupReader.h"
#include "BackupRestoreState.h"
#include "FileRes.h"
#include "FileUtils.h"
#include "IOUnit.h"
#include "Log.h"
#include "OpMenuThreads.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "RootPath.h"
#include "System.h"
#include "SystemJobs.h"
#include "SystemRestoreJob.h"
#include "ThreadAttr.h"

namespace {

// The messages and the flag handed to the shared restore-job helpers, in the field order of
// SystemRestoreJobTexts.
constexpr SystemRestoreJobTexts restore_Texts = {
    "The file in FileRes index %d is not a backup file!",
    "A backup with file name \"%s\" does not exist!",
    true,
    "The backup file \"%s\" is not intended for VandoBase20!",
    "Erasing old backup directory '%s'!",
    "Error erasing old backup directory \"%s\"!",
    "The file \"%s\" is not a backup file it does not contain a backup.",
    "backup",
    "Error reading the backup file \"%s\", error: %s!",
    "Error erasing backup directory '%s'!\n",
};

// The job's values; the type restored and what the stop order stopped are its own.
struct restoreJobRec : SystemRestoreJob {
  // The type keyword of the request; "ALL" selects the full restore with the stop order and the
  // copy of the rows' files.
  std::string TypeName{};
  // The type number written into each bank word, e.g. ERASE_REQ(3) for type 3.
  int Type = -1;
  // Set when the erase line reads ERASE ALL_TO_FACTORY; it clears the alarm logs after the erase
  // and becomes FactoryRestored on success.
  bool ToFactory = false;
  SystemStoppedParts Stopped{};
  bool Saved = false;     // the configuration is copied aside
  bool Changed = false;   // rows or files may differ from the copy
  bool PutBack = false;   // the copy was put back after a failure
};

// Where a restore keeps the configuration it may have to put back (not below the web folders).
constexpr const char* restore_FilesDir = "/usr/local/www/default/files";
// Kept outside the files folder, so emptying and refilling that folder never reaches the copy.
constexpr const char* restore_FilesCopy = "/usr/local/var/restore_snapshot_files";

// The single record shared by the starter and the thread; system_Restore resets its per-run fields
// each time it starts.
restoreJobRec restoreJob{{"sys_restore", "/usr/local/www/default/files/backup/", 2, &restore_Texts}};

// Shorthands bound to the single record, used throughout the job.
void restore_Kick() { SystemRestoreJob_Kick(restoreJob); }
const char* restore_Body() { return SystemRestoreJob_Body(restoreJob); }
int restore_Ask(const char* body, uint32_t type) { return SystemRestoreJob_Ask(restoreJob, body, type); }

}  // namespace

// Only raises the flag and never waits; the thread sees it at its next check and ends through the
// put-back and the end stage.
int System_StopRestoreThread(void*) {
  System_JobState().RestoreStopRequest = 1;
  TVLOG_INFO("Stopping the system restore thread...");
  return 0;
}

int System_IsRestoreThreadAlive() { return restoreJob.Alive.load(); }

// Builds one item such as {CMD IOUNIT(3){Cmd="STOP";}} for index 3 and word STOP (cut at 256 bytes
// by snprintf) and sends it. A transport error gives -1 with the reply quoted when there is one; a
// reply whose code is zero gives 0; any other reply, empty included, gives -1 with a message.
int system_StopResource(int index, const char* keyword, const char* word) {
  TVLOG_INFO("Stopping %s(%d).", keyword, index);
  char text[256];
  snprintf(text, sizeof text, "{CMD %s(%d){Cmd=\"%s\";}}", keyword, index, word);
  int rc = SystemRestoreJob_SendItem(restoreJob, text);
  const char* body = restore_Body();
  if (rc != 0) {
    if (*body)
      System_BackupRestoreFail("Stopping %s(%d) returned error %d! Return string: \"%s\".", keyword, index, rc,
                      SystemRestoreJob_Escaped(body).c_str());
    else
      System_BackupRestoreFail("Stopping %s(%d) returned error %d! Empty return string.", keyword, index, rc);
    return -1;
  }
  if (SystemRestoreJob_CodeZero(body)) {
    TVLOG_INFO("%s(%d) is stopped.", keyword, index);
    return 0;
  }
  if (*body)
    System_BackupRestoreFail("Stopping %s(%d) returned error \"%s\"", keyword, index, SystemRestoreJob_Escaped(body).c_str());
  else
    System_BackupRestoreFail("Stopping %s(%d) returned an empty result!", keyword, index);
  return -1;
}

// Called after a restore unless the old configuration was put back, because the names put back are
// the user's own.
void system_ResetBaseName() {
  IOUnit_ResetBaseUnitName();
  Application_SetRootAppName();
}

// ---- the stop order of a full restore ------------------------------------------------------------

int system_StopForRestore(SystemStoppedParts* stopped, SharedWord<int32_t>* stopRequest) {
  SystemJobOps& ops = System_JobOps();
  // A null stopRequest never interrupts the order.
  auto stopTest = [&]() { return stopRequest && *stopRequest; };
  // Polls once a second with no limit; a null probe counts as not running.
  auto waitWhile = [&](int (*running)()) {
    while (running && running()) ops.Sleep(1);
  };
  // A value of 0 or below means no event is registered, and none is set.
  int event = System_GetApplicationRestoreEvent();
  if (event > 0) ops.Event_SetActive(event);
  // The background-loop entries belong to the application motor and may still be null, so a
  // missing entry is treated as a loop that is not running.
  if (ops.BkgLoop_IsRunning && ops.BkgLoop_IsRunning()) {
    ops.BkgLoop_Stop(nullptr);
    TVLOG_INFO("Waiting for Background Loop to stop...");
    waitWhile(ops.BkgLoop_IsRunning);
    TVLOG_INFO("Background Loop is stopped!");
    stopped->BkgLoop = true;
  }
  TVLOG_INFO("Closing alarm logs.");
  // Marked unconditionally, so the post and end stages always start the alarm logs again after a
  // full restore.
  stopped->AlarmLogs = true;
  ops.alarmlog_Stop();
  // The SD-card and portal threads are only told to stop here; their ends are awaited near the end
  // of the order, so they wind down while the other parts stop.
  if (ops.SdCardRes_IsUpdateThreadRunning()) {
    TVLOG_INFO("Stopping SDCard resource update thread.");
    ops.SdCardRes_StopUpdateThread(nullptr);
  }
  if (ops.PortalUpdateThread_IsRunning()) {
    TVLOG_INFO("Stopping Portal update thread.");
    ops.PortalUpdateThread_Stop(nullptr);
    stopped->Portal = true;
  }
  // A kick between the slow stops keeps the job's watchdog fed.
  restore_Kick();
  TVLOG_INFO("Stopping ExpModUpgradeMotor thread.");
  ops.ExpModUpgradeMotor_Stop();
  ops.ExpModUpgradeMotor_WaitUntilDone();
  TVLOG_INFO("ExpModUpgradeMotor thread is stopped.");
  restore_Kick();
  TVLOG_INFO("Stopping M-Bus Tools thread.");
  ops.MBus_Tools_StopAll();
  ops.MBus_Tools_WaitAllStopped();
  TVLOG_INFO("M-Bus Tools thread is stopped.");
  restore_Kick();
  TVLOG_INFO("Stopping all Companion*Com threads.");
  ops.CompanionCom_Stop();
  ops.CompanionServerCom_Stop(0);
  ops.CompanionClientCom_Stop(0);
  TVLOG_INFO("Waiting for all Companion*Com threads to stop...");
  ops.CompanionCom_WaitForStop();
  ops.CompanionServerCom_WaitForStop(0);
  ops.CompanionClientCom_WaitForStop(0);
  TVLOG_INFO("All Companion*Com threads are stopped.");
  TVLOG_INFO("Stopping ShareCom thread.");
  ops.ShareCom_Stop();
  ops.ShareCom_WaitForStop();
  TVLOG_INFO("ShareCom thread is stopped.");
  restore_Kick();
  ops.OpMenu_StopAllMotors();
  TVLOG_INFO("Stopping all applications and blocking all alarms!");
  // A failure here returns -1 before NotCompleted is set; the caller then skips every change and
  // goes to the post stage.
  if (system_StopResource(1, "APPLICATION", "STOP_ALL") != 0) {
    System_BackupRestoreFail("Failed to stop all Applications.");
    return -1;
  }
  ops.Sleep(2);
  // Set once the applications are stopped; any early return below leaves this flag recording that
  // the order did not finish.
  stopped->NotCompleted = true;
  restore_Kick();
  // The first point at which a stop request interrupts; -2 makes restore_Run end as Interrupted.
  if (stopTest()) return -2;
  TVLOG_INFO("Stopping all IOUnits!");
  // Indices 1 to 1024; only externally active units are stopped, each followed by a one-second
  // pause and a kick.
  for (int i = 1; i <= 1024; i++) {
    if (!ops.IOUnit_IsActiveExternal(i)) continue;
    if (system_StopResource(i, "IOUNIT", "STOP") != 0) {
      System_BackupRestoreFail("Failed to stop IOUNIT(%d).", i);
      return -1;
    }
    ops.Sleep(1);
    restore_Kick();
  }
  restore_Kick();
  if (stopTest()) return -2;
  // Waits without a time limit, but each second it kicks the watchdog and honours a stop request.
  if (ops.IOUnit_CreateThreadIsRunning()) {
    TVLOG_INFO("Waiting for IOUnit_CreateThreadIsRunning() to finish.");
    while (ops.IOUnit_CreateThreadIsRunning()) {
      ops.Sleep(1);
      restore_Kick();
      if (stopTest()) return -2;
    }
  }
  // Delete requests stay refused from here until the end stage enables all verbs again.
  PBReqPutParser_DisableVerb(PB_VERB_DELETE);
  TVLOG_INFO("Telling Appmotor to get in restore mode after 2 cycles.");
  // With a null entry the wait below is skipped and the motor counts as being in restore mode at
  // once.
  if (ops.Appmotor_SetRestoreModeAfterCycles) ops.Appmotor_SetRestoreModeAfterCycles(2);
  if (ops.Appmotor_IsRestoreModeSet && !ops.Appmotor_IsRestoreModeSet()) {
    TVLOG_INFO("Waiting for Appmotor to get in restore mode.");
    while (!ops.Appmotor_IsRestoreModeSet()) ops.Sleep(1);
  }
  TVLOG_INFO("Appmotor is in restore mode.");
  // COMMOTOR(1) is stopped first and the ZEBCOM master thread after it; the other motors follow
  // from 100 down to 2.
  if (ops.ComMotor_IsActive(1)) {
    if (system_StopResource(1, "COMMOTOR", "STOP") != 0) {
      System_BackupRestoreFail("Failed to send stop command to COMMOTOR(%d).", 1);
      return -1;
    }
    ops.Sleep(1);
  }
  ops.ZEBCOM_Master_StopRunningThread();
  void* motor = ops.ComMotor_GetZEBCOMMotor(1);
  if (!motor) {
    // The expansion bus is optional: a controller without one has no motor to wait for.
    TVLOG_INFO("ComMotor_GetZEBComMotorObject(%d) returned NULL.", 1);
  } else if (ops.ZEBCOM_Motor_Is_Active(motor)) {
    TVLOG_INFO("Waiting for ZEBCOM motor to get inactive.");
    while (ops.ZEBCOM_Motor_Is_Active(motor)) ops.Sleep(1);
  }
  restore_Kick();
  if (stopTest()) return -2;
  TVLOG_INFO("ZEBCOM motor is inactive.");
  // Counts down, so motor 100 is stopped before motor 2; inactive ones are skipped.
  for (int i = 100; i >= 2; i--) {
    if (!ops.ComMotor_IsActive(i)) continue;
    if (system_StopResource(i, "COMMOTOR", "STOP") != 0) {
      System_BackupRestoreFail("Failed to stop COMMOTOR(%d).", i);
      return -1;
    }
    ops.Sleep(1);
  }
  // Up to 60 one-second polls; if the thread still runs, the cancel entry is called and the thread
  // tested once more, and a thread still running then fails the order.
  if (ops.ModbusTcp_IsUpdateThreadRunning()) {
    TVLOG_INFO("Stopping ModbusTcp Update Thread.");
    ops.ModbusTcp_StopUpdateThread();
    TVLOG_INFO("Waiting for ModbusTcp Update Thread to stop.");
    for (int left = 60; left > 0 && ops.ModbusTcp_IsUpdateThreadRunning(); left--) ops.Sleep(1);
    if (ops.ModbusTcp_IsUpdateThreadRunning()) {
      ops.ModbusTcp_CancelStopUpdateThread();
      if (ops.ModbusTcp_IsUpdateThreadRunning()) {
        System_BackupRestoreFail("Could not stop ModbusTcp Update Thread, exiting restore.");
        return -1;
      }
    }
  }
  if (ops.FileRes_IsUpdateThreadRunning()) {
    TVLOG_INFO("Stopping FileRes Update Thread.");
    ops.FileRes_StopUpdateThread(nullptr);
    TVLOG_INFO("Waiting for FileRes Update Thread to stop.");
    // Up to 61 one-second polls with no cancel step; a thread still running fails the order.
    for (int left = 61; left > 0 && ops.FileRes_IsUpdateThreadRunning(); left--) ops.Sleep(1);
    if (ops.FileRes_IsUpdateThreadRunning()) {
      System_BackupRestoreFail("Could not stop FileRes Update Thread, exiting restore.");
      return -1;
    }
  }
  // These two were told to stop near the start of the order; here it waits for them without a
  // limit.
  if (ops.SdCardRes_IsUpdateThreadRunning()) {
    TVLOG_INFO("Wating for SDCard resource update thread to stop.");
    waitWhile(ops.SdCardRes_IsUpdateThreadRunning);
  }
  if (ops.PortalUpdateThread_IsRunning()) {
    TVLOG_INFO("Wating for Portal update update thread TO STOP.");
    waitWhile(ops.PortalUpdateThread_IsRunning);
  }
  // A false result ends the order with -1.
  if (!SystemRestoreJob_StopModbusSlave(nullptr, nullptr)) return -1;
  // Guarded because the mail entries belong to the mail module; Mail is set so the end stage runs
  // the mail thread again.
  if (ops.mqueue_api_is_mail_thread_running && ops.mqueue_api_is_mail_thread_running()) {
    TVLOG_INFO("Stopping mail proc.");
    ops.mqueue_api_stop_mail_thread(nullptr);
    TVLOG_INFO("Wating for mail proc to stop.");
    stopped->Mail = true;
    waitWhile(ops.mqueue_api_is_mail_thread_running);
    TVLOG_INFO("mail proc is stopped.");
  }
  // Everything is stopped; the flags in *stopped tell the post and end stages what to start again.
  return 0;
}

// ---- the thread ----------------------------------------------------------------------------------

namespace {

void restore_StartAlarmLogs() {
  SystemJobOps& ops = System_JobOps();
  TVLOG_INFO("Restarting alarm logs.");
  // The note-change callback is registered only when the start returns 0.
  if (ops.alarmlog_Start(1, -1, 1, -1) == 0) alarmlog_SetNoteChangedCallback([](int) { System_NotesChanged(); });
}

// Starts again, once, what the stop order stopped and the restore must start itself.
void restore_RestartBkgAndLogs() {
  SystemJobOps& ops = System_JobOps();
  if (restoreJob.Stopped.BkgLoop) {
    if (ops.BkgLoop_Run) ops.BkgLoop_Run();
    restoreJob.Stopped.BkgLoop = false;
  }
  if (restoreJob.Stopped.AlarmLogs) {
    restore_StartAlarmLogs();
    restoreJob.Stopped.AlarmLogs = false;
  }
}

// A null entry removes nothing and reports nothing; a non-zero result sets a message but the job
// goes on.
void restore_RemoveMails() {
  SystemJobOps& ops = System_JobOps();
  TVLOG_INFO("Removing all unsent mail.");
  if (ops.mqueue_remove_all_mails_immediately && ops.mqueue_remove_all_mails_immediately() != 0)
    System_BackupRestoreFail("Failed to remove all unsent mail.");
}

// The folders of the rows' files, as the erase of the file resources empties them. The backup
// folder stays (the archives keep their files and the job's own archive lies there), and so do
// links at the top (the SD card), which lead out of the folder.
bool restore_IsCopied(const std::filesystem::directory_entry& e) {
  // The error_code overload makes a failing link test count as not a link instead of throwing.
  std::error_code ec;
  return e.path().filename() != "backup" && !e.is_symlink(ec);
}

// Copies a tree: folders, regular files with their times and modes, links as links.
bool restore_CopyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::symlink_status(from, ec);
  if (ec) return false;
  if (fs::is_symlink(st)) {
    fs::copy_symlink(from, to, ec);
    return !ec;
  }
  if (fs::is_directory(st)) {
    // create_directory returns false without an error when the folder already exists, so only a
    // real error fails the copy.
    if (!fs::create_directory(to, ec) && ec) return false;
    fs::permissions(to, st.permissions(), ec);
    // An iterator error ends the loop and is reported through the final test of ec.
    for (const fs::directory_entry& e : fs::directory_iterator(from, ec))
      if (!restore_CopyTree(e.path(), to / e.path().filename())) return false;
    return !ec;
  }
  if (!fs::is_regular_file(st)) return true;  // nothing else belongs to a row
  return FileUtils_CopyPreserve(from.c_str(), to.c_str()) == 0;
}

// Any copy of an earlier run is removed first so it can never mix in; the fresh copy folder is
// readable by its owner only.
bool restore_SaveFiles() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path copy = RootPath_Str(restore_FilesCopy), files = RootPath_Str(restore_FilesDir);
  fs::remove_all(copy, ec);
  if (!fs::create_directory(copy, ec)) return false;
  fs::permissions(copy, fs::perms::owner_all, ec);
  for (const fs::directory_entry& e : fs::directory_iterator(files, ec))
    if (restore_IsCopied(e) && !restore_CopyTree(e.path(), copy / e.path().filename())) return false;
  return !ec;
}

// Two passes: the entries are collected first and removed afterwards, so nothing is removed under
// the running directory iterator. Afterwards the whole copy is written back.
bool restore_PutBackFiles() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path copy = RootPath_Str(restore_FilesCopy), files = RootPath_Str(restore_FilesDir);
  bool ok = true;
  std::vector<fs::path> gone;
  for (const fs::directory_entry& e : fs::directory_iterator(files, ec))
    if (restore_IsCopied(e)) gone.push_back(e.path());
  for (const fs::path& p : gone) {
    fs::remove_all(p, ec);  // links inside are removed, never followed
    ok = ok && !ec;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(copy, ec))
    ok = restore_CopyTree(e.path(), files / e.path().filename()) && ok;
  return ok && !ec;
}

// Errors are ignored, and it runs even when nothing was copied, since the end stage calls it for
// every job.
void restore_RemoveCopies() {
  std::error_code ec;
  std::filesystem::remove_all(RootPath_Str(restore_FilesCopy), ec);
  std::filesystem::remove(RootPath_Str(PARBANK_RESTORE_SNAPSHOT), ec);
}

// One of the snapshot requests of the bank; true when it was done.
bool restore_AskSnapshot(const char* word) {
  char req[64];
  snprintf(req, sizeof req, "%s(%d)", word, restoreJob.Type);
  TVLOG_INFO("%s", req);
  int rc = SystemRestoreJob_Ask(restoreJob, req, SYSTEM_REQ_ERASE);
  restore_Kick();
  if (rc == 0 && SystemRestoreJob_Body(restoreJob)[0] != '{') return true;
  TVLOG_ERROR("%s returned error %d \"%s\"", req, rc, SystemRestoreJob_Escaped(SystemRestoreJob_Body(restoreJob)).c_str());
  return false;
}

// Copies the configuration aside before the first change; false after a message.
bool restore_SaveConfiguration(bool restoringAll) {
  const char* name = restoreJob.ArchiveName.c_str();
  TVLOG_INFO("Restoring %s. Saving the configuration in force.", name);
  if ((restoringAll && !restore_SaveFiles()) || !restore_AskSnapshot("SNAPSHOT_REQ")) {
    restore_RemoveCopies();
    System_BackupRestoreFail("Restoring %s. Could not save the configuration in force, nothing is changed!", name);
    return false;
  }
  restoreJob.Saved = true;
  return true;
}

// Puts back the configuration that the failed restore replaced; reload false when the program is
// ending (its next start loads the rows). The failure message stays; a put-back that fails is
// added to it.
void restore_PutBackConfiguration(bool restoringAll, bool reload) {
  // Nothing is put back when there is no copy or nothing has changed yet, e.g. after a malformed
  // erase line.
  if (!restoreJob.Saved || !restoreJob.Changed) return;
  const char* name = restoreJob.ArchiveName.c_str();
  TVLOG_INFO("Restoring %s. Putting back the configuration in force before the restore.", name);
  // Rollback, files and reload run in that order, and each one runs even if an earlier one failed.
  bool ok = restore_AskSnapshot("ROLLBACK_REQ");
  if (restoringAll && !restore_PutBackFiles()) {
    TVLOG_ERROR("Restoring %s. Putting back the files failed!", name);
    ok = false;
  }
  if (reload) ok = restore_AskSnapshot("RELOAD_REQ") && ok;
  // Set even after a partial put-back, so the thread never tries a second put-back and the base
  // names are left as put back.
  restoreJob.PutBack = true;
  if (ok) {
    TVLOG_INFO("Restoring %s. The configuration before the restore is back.", name);
    return;
  }
  // Copied into a string first, because the new message is built from the one held so far.
  std::string message = System_GetRestoreErrMsg();
  System_BackupRestoreFail("%s The configuration before the restore could not be put back whole!", message.c_str());
}

// Interrupted means a stop request was seen; the thread then turns it into a failure, with a
// put-back but no reload.
enum class RestoreEnd { Ok, Failed, Interrupted };

// Steps after the archive checks; the end is decided here, the end stage follows in the caller.
RestoreEnd restore_Run(std::vector<char>& text, char* cursor) {
  SystemJobOps& ops = System_JobOps();
  SystemJobState& st = System_JobState();
  const char* name = restoreJob.ArchiveName.c_str();
  bool restoringAll = restoreJob.TypeName == "ALL";
  // Once set, every later change step is skipped, but the post stage still runs, so whatever was
  // stopped starts again.
  bool postOnly = false;  // a failure sends the job to the post stage
  int errors = 0, restored = 0;
  // Stays true unless the item loop reaches the end of the text or the closing '}'.
  bool notCompleted = true;
  if (restoringAll) st.RestoringAll = 1;
  if (restoringAll) {
    int rc = system_StopForRestore(&restoreJob.Stopped, &st.RestoreStopRequest);
    // Returned before any row changed, so the thread finds Changed false and puts nothing back.
    if (rc == -2) return RestoreEnd::Interrupted;
    if (rc != 0) postOnly = true;
  } else {
    TVLOG_INFO("Telling Appmotor to get in restore mode.");
    if (ops.Appmotor_SetRestoreMode) ops.Appmotor_SetRestoreMode();
    if (ops.Appmotor_IsRestoreModeSet && !ops.Appmotor_IsRestoreModeSet()) {
      TVLOG_INFO("Waiting for Appmotor to get in restore mode.");
      while (!ops.Appmotor_IsRestoreModeSet()) ops.Sleep(1);
    }
    TVLOG_INFO("Appmotor is in restore mode.");
  }
  restore_Kick();
  if (st.RestoreStopRequest) return RestoreEnd::Interrupted;
  auto space = [](char*& p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  };
  // Advances p only on a match; a caller word ending in a space, as "ALL ", matches only a whole
  // word.
  auto word = [&](char*& p, const char* w) {
    size_t n = strlen(w);
    if (strncmp(p, w, n) != 0) return false;
    p += n;
    return true;
  };
  // A full restore accepts "ERASE ALL FOR RESTORE;" or "ERASE ALL_TO_FACTORY FOR RESTORE;", a
  // single type "ERASE <TypeName> FOR RESTORE;", with any whitespace between the words; a text
  // that does not start with ERASE goes straight to the items.
  if (!postOnly && strncmp(cursor, "ERASE", 5) == 0 && isspace(static_cast<unsigned char>(cursor[5]))) {
    char* p = cursor + 5;
    space(p);
    bool ok = true;
    if (restoringAll) {
      if (word(p, "ALL_TO_FACTORY ")) restoreJob.ToFactory = true;
      else if (!word(p, "ALL ")) ok = false;
    } else if (!word(p, restoreJob.TypeName.c_str()) || !isspace(static_cast<unsigned char>(*p))) {
      ok = false;
    }
    if (!ok) {
      System_BackupRestoreFail("Restoring %s. Unknown erase command: resource name is not \"%s\"!", name,
                      restoreJob.TypeName.c_str());
      postOnly = true;
    }
    if (!postOnly) {
      space(p);
      if (!word(p, "FOR") || !isspace(static_cast<unsigned char>(*p))) {
        System_BackupRestoreFail("Restoring %s. Unknown erase command: expected \"FOR \"!", name);
        postOnly = true;
      }
    }
    if (!postOnly) {
      space(p);
      if (!word(p, "RESTORE")) {
        System_BackupRestoreFail("Restoring %s. Unknown erase command: expected \"RESTORE\"!", name);
        postOnly = true;
      }
    }
    if (!postOnly) {
      space(p);
      if (*p != ';') {
        System_BackupRestoreFail("Restoring %s. Unknown erase command: expected \";\"!", name);
        postOnly = true;
      }
    }
    // The save comes after every check of the line and before the first change.
    if (!postOnly && !restore_SaveConfiguration(restoringAll)) postOnly = true;
    if (!postOnly) {
      // Steps over the ';' so the item loop begins at the first item.
      p++;
      space(p);
      cursor = p;
      char req[64];
      snprintf(req, sizeof req, "ERASE_REQ(%d)", restoreJob.Type);
      // Set before the request, because a failed or lost answer may still have left rows erased.
      restoreJob.Changed = true;
      TVLOG_INFO("Restoring %s. Erasing resource(s)!", name);
      TVLOG_INFO("%s", req);
      int rc = restore_Ask(req, SYSTEM_REQ_ERASE);
      if (rc != 0) {
        System_BackupRestoreFail("Restoring %s. Erasing resource(s) returned error %d!", name, rc);
        postOnly = true;
      } else if (restore_Body()[0] == '{') {
        System_BackupRestoreFail("Restoring %s. Erasing resource(s) returned error \"%s\"!", name,
                        SystemRestoreJob_Escaped(restore_Body(), 1984).c_str());
        postOnly = true;
      } else {
        // Unsent mail goes once the erase succeeded; the factory variant also clears the alarm
        // logs.
        if (restoringAll) restore_RemoveMails();
        if (restoreJob.ToFactory) {
          TVLOG_INFO("Clearing alarm logs.");
          ops.alarmlog_EraseAll();
        }
      }
      restore_Kick();
      if (st.RestoreStopRequest) return RestoreEnd::Interrupted;
      if (!postOnly) {
        snprintf(req, sizeof req, "CHECK_TABLES_REQ(%d)", restoreJob.Type);
        TVLOG_INFO("Restoring %s. Checking database table(s)!", name);
        rc = restore_Ask(req, SYSTEM_REQ_CHECK_TABLES);
        restore_Kick();
        if (st.RestoreStopRequest) return RestoreEnd::Interrupted;
        if (rc != 0) {
          System_BackupRestoreFail("Restoring %s. Creating database table(s) returned error %d!", name, rc);
          postOnly = true;
        } else if (restore_Body()[0] == '{') {
          System_BackupRestoreFail("Restoring %s. Creating database table(s) returned error \"%s\"!", name,
                          SystemRestoreJob_Escaped(restore_Body()).c_str());
          postOnly = true;
        }
      }
    }
  }
  // A text without an erase line restores on top of the rows in force: they are saved as well.
  if (!postOnly && !restoreJob.Saved && *cursor && *cursor != '}' && !restore_SaveConfiguration(restoringAll))
    postOnly = true;
  char* keyword = nullptr;
  while (!postOnly) {
    if (!*cursor || *cursor == '}') {
      notCompleted = false;
      break;
    }
    int index = 0;
    // The keyword is allocated by the call and freed after the loop, on an interruption as well; a
    // null end, or an end at the end of the text, is taken as a malformed archive.
    char* end = system_GetOneRestoreItem(cursor, &keyword, &index);
    if (!end || !*end) {
      System_BackupRestoreFail("Can not restore, error in the backupfile \"%s\"!", name);
      postOnly = true;
      break;
    }
    // The text is cut at the item's end for the send and mended at once, before the stop check, so
    // the cursor and the later items stay intact.
    char saved = *end;
    *end = '\0';
    restoreJob.Changed = true;
    int rc = SystemRestoreJob_SendItem(restoreJob, cursor);
    *end = saved;
    restore_Kick();
    if (st.RestoreStopRequest) {
      free(keyword);
      return RestoreEnd::Interrupted;
    }
    const char* body = restore_Body();
    if (rc != 0) {
      System_BackupRestoreFail("Restoring %s %s(%d) returned error %d!", name, keyword, index, rc);
      errors++;
      break;
    }
    // A reply that begins with an ERRORMSG object fails the item and ends the loop.
    if (*body && strncmp(body, "{\"ERRORMSG\" :", 13) == 0) {
      System_BackupRestoreFail("Restoring %s %s(%d) returned error \"%s\"!", name, keyword, index, SystemRestoreJob_Escaped(body).c_str());
      errors++;
      break;
    }
    if (*body && !SystemRestoreJob_CodeZero(body)) {
      // A USER item answered with code 17, in either spacing, is logged as already existing and
      // skipped; any other non-zero code fails.
      if (strcmp(keyword, "USER") == 0 && (strstr(body, "\"Code\" :  17\n") || strstr(body, "\"Code\" : 17\n"))) {
        TVLOG_INFO("%s.%s(%d) does already exist and is skipped.", name, keyword, index);
      } else {
        System_BackupRestoreFail("Restoring %s %s(%d) returned error \"%s\"!", name, keyword, index,
                        SystemRestoreJob_Escaped(body).c_str());
        errors++;
        break;
      }
    }
    // Only items with a non-empty reply are counted as restored.
    if (*body) restored++;
    cursor = end;
    while (*cursor && isspace(static_cast<unsigned char>(*cursor))) cursor++;
  }
  free(keyword);
  // A failed restore puts back what it replaced before the parts start again.
  if (postOnly || errors || notCompleted) restore_PutBackConfiguration(restoringAll, true);
  // Post stage.
  if (restoringAll) {
    restore_RemoveMails();
    restore_RestartBkgAndLogs();
  }
  // The names put back are the user's own.
  if (!restoreJob.PutBack) system_ResetBaseName();
  if (errors)
    TVLOG_ERROR("%d total errors and %d total items restored from the file '%s'.", errors, restored, name);
  else
    TVLOG_INFO("No errors. %d total items restored from the file '%s'.", restored, name);
  char req[64];
  snprintf(req, sizeof req, "POST_INIT_REQ(%d)", restoreJob.Type);
  TVLOG_INFO("Running post init on resource(s)!");
  int rc = restore_Ask(req, SYSTEM_REQ_POST_INIT);
  restore_Kick();
  // An earlier message decides the end: after a stop request it gives Failed rather than
  // Interrupted, and post-init errors never replace it.
  bool messageSet = System_GetRestoreErrMsg()[0] != '\0';
  if (st.RestoreStopRequest) {
    if (messageSet) {
      TVLOG_ERROR("Restoring %s. Interrupted by system STOP signal, exiting thread!!", name);
      return RestoreEnd::Failed;
    }
    return RestoreEnd::Interrupted;
  }
  if (rc != 0) {
    if (!messageSet) System_BackupRestoreFail("Restoring %s. Post init on resource(s) returned error %d!", name, rc);
    return RestoreEnd::Failed;
  }
  if (restore_Body()[0] == '{') {
    if (!messageSet)
      System_BackupRestoreFail("Restoring %s. Post init on resource(s) returned error \"%s\"!", name,
                      SystemRestoreJob_Escaped(restore_Body()).c_str());
    return RestoreEnd::Failed;
  }
  (void)text;
  // A post init that succeeded cannot save a run whose items failed or did not all come in.
  if (notCompleted || postOnly || errors) return RestoreEnd::Failed;
  st.RestoreResult = 0;
  st.FactoryRestored = restoreJob.ToFactory ? 1 : 0;
  TVLOG_INFO("Restore from the file '%s' is done.", name);
  return RestoreEnd::Ok;
}

// Checks and reads the archive; false after a message.
bool restore_ReadArchive(std::vector<char>& text) {
  // The archive member is the text's path below the working folder under "archive/": WorkDir "/w/"
  // and TextPath "/w/x.txt" give "archive/x.txt".
  std::string member = "archive/" + restoreJob.TextPath.substr(restoreJob.WorkDir.size());
  if (!SystemRestoreJob_Unpack(restoreJob, member.c_str())) return false;
  if (!FileUtils_DirExists(restoreJob.WorkDir.c_str())) {
    System_BackupRestoreFail("Can not find the backup directory \"%s\". Error %s!", restoreJob.WorkDir.c_str(),
                             strerror(errno));
    return false;
  }
  int64_t size = SystemRestoreJob_TextSize(restoreJob);
  // A size of zero or less fails without reading.
  return size > 0 && SystemRestoreJob_ReadText(restoreJob, size, text);
}

// Runs for every job that took restoreFileMutex: it restarts what was stopped, clears the motor's
// restore mode, removes the copies, enables every verb and for ALL starts the motors and clears
// the event. The mutex is released near the end and Alive is cleared last, so a test waiting on
// Alive sees the whole stage done.
void restore_EndStage(bool restoringAll) {
  SystemJobOps& ops = System_JobOps();
  SystemJobState& st = System_JobState();
  if (restoringAll) {
    restore_RestartBkgAndLogs();
    if (restoreJob.Stopped.Portal) {
      TVLOG_INFO("Restarting Portal update update thread.");
      ops.PortalUpdateThread_Run();
    }
    if (restoreJob.Stopped.Mail) {
      TVLOG_INFO("Restarting mail thread.");
      if (ops.mqueue_api_run_mail_thread) ops.mqueue_api_run_mail_thread();
    }
    // After a full restore every session ends except the requester's, whose slot the starter kept.
    ops.User_EndSessionsExcept(st.RequesterSlot);
  }
  SystemRestoreJob_EndWatch(restoreJob);
  if (ops.Appmotor_ClearRestoreMode) ops.Appmotor_ClearRestoreMode(1);
  restore_RemoveCopies();
  SystemRestoreJob_Finish(restoreJob);
  st.RestoreActive = 0;
  PBReqPutParser_EnableAllVerbs();
  if (restoringAll) {
    st.RestoringAll = 0;
    ops.OpMenu_StartAllMotors();
    int event = System_GetApplicationRestoreEvent();
    if (event > 0) ops.Event_SetInactive(event);
  }
  // Releases the mutex this thread took at its start.
  pthread_mutex_unlock(&restoreFileMutex);
  st.RestoreThreadStarted = 0;
  OpMenu_UpdateIsDirty();
  restoreJob.Alive = 0;
}

// Takes restoreFileMutex, resets the per-run fields, waits until the starter releases control,
// reads and checks the archive and runs restore_Run. Ends left without a put-back get one here,
// and the end stage always follows.
void* system_Restore(void*) {
  SystemJobState& st = System_JobState();
  restoreJob.Alive = 1;
  TVLOG_INFO("System_Restore thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  // The starter unlocked this mutex before creating the thread, so the lock succeeds once no other
  // restore holds it.
  pthread_mutex_lock(&restoreFileMutex);
  // The starter spins on this flag, so it is raised only after the mutex is held.
  st.RestoreThreadStarted = 1;
  st.FactoryRestored = 0;
  restoreJob.Stopped = SystemStoppedParts{};
  restoreJob.ToFactory = false;
  restoreJob.Saved = restoreJob.Changed = restoreJob.PutBack = false;
  const char* name = restoreJob.ArchiveName.c_str();
  TVLOG_INFO("Restoring %s", restoreJob.Archive.c_str());
  RestoreEnd end = RestoreEnd::Failed;
  std::vector<char> text;
  bool go = SystemRestoreJob_Watch(restoreJob);
  bool logged = false;
  // 100 ms polls while the starter still holds control; a stop request here ends the job before
  // the archive is read.
  while (go && st.ParentHoldsControl) {
    if (!logged) TVLOG_INFO("Waiting for parent thread to release control");
    logged = true;
    usleep(100000);
    restore_Kick();
    if (st.RestoreStopRequest) {
      System_BackupRestoreFail("Restoring %s. Interrupted by system STOP signal, exiting thread!", name);
      go = false;
    }
  }
  go = go && restore_ReadArchive(text);
  char* cursor = go ? text.data() : nullptr;
  if (go) {
    while (*cursor && isspace(static_cast<unsigned char>(*cursor))) cursor++;
    // The text must begin with the BACKUP keyword at version 1.0 or above; anything but 1 refuses
    // the file.
    int head = system_CheckRestoreFile(cursor, "BACKUP", 6, 1.0, restoreJob.TextPath.c_str());
    if (head != 1) {
      System_BackupRestoreFail("The file \"%s\" is not a correct backupfile!", restoreJob.TextPath.c_str());
      go = false;
    }
  }
  if (go) {
    // Skips a fixed twelve characters past the checked start, then looks for '{' on the same line;
    // a newline or the end of the text first refuses the file.
    cursor += 6 + 6;
    while (*cursor && *cursor != '{' && *cursor != '\n') cursor++;
    if (*cursor != '{') {
      System_BackupRestoreFail("The file \"%s\" is not a correct backupfile Expected \"{\" found \"%c\"!", name, *cursor);
      go = false;
    }
  }
  // A result of 0 refuses the archive.
  if (go && system_CheckSystemVersionInBackup(name, 0) == 0) go = false;
  if (go) {
    TVLOG_INFO("Version in the backup file is OK!");
    cursor++;
    while (*cursor && isspace(static_cast<unsigned char>(*cursor))) cursor++;
    end = restore_Run(text, cursor);
  }
  bool restoringAll = st.RestoringAll != 0;
  // Example: a stop request during an item returns Interrupted with Changed true and PutBack
  // false, so the copy is put back without a reload and without POST_INIT_REQ; a failed post init
  // of a complete restore reloads and runs the post init again on the rows put back.
  if (end != RestoreEnd::Ok && restoreJob.Changed && !restoreJob.PutBack) {
    // Interrupted (the program is ending: its next start loads the rows put back), or failed in
    // the post-initialisation of a complete restore (which then runs again on the rows put back).
    bool ending = end == RestoreEnd::Interrupted;
    restore_PutBackConfiguration(restoringAll, !ending);
    if (!ending) {
      char req[64];
      snprintf(req, sizeof req, "POST_INIT_REQ(%d)", restoreJob.Type);
      TVLOG_INFO("Running post init on resource(s)!");
      restore_Ask(req, SYSTEM_REQ_POST_INIT);
      restore_Kick();
    }
  }
  // An interruption becomes a failure with its message, so RestoreResult ends as -1.
  if (end == RestoreEnd::Interrupted) {
    System_BackupRestoreFail("Restoring %s. Interrupted by system STOP signal, exiting thread!", name);
    end = RestoreEnd::Failed;
  }
  if (end == RestoreEnd::Failed) {
    st.RestoreResult = -1;
    TVLOG_ERROR("Restore from the file '%s' failed!!.", name);
  }
  restore_EndStage(restoringAll);
  return nullptr;
}

// Undoes a start that created no thread: the held flag, the disabled verbs and the helper's own
// state.
void restore_UndoStart() {
  System_JobState().ParentHoldsControl = 0;
  PBReqPutParser_EnableAllVerbs();
  SystemRestoreJob_UndoStart(restoreJob);
}

}  // namespace

// Gate of the restore commands: code 11 while a restore or backup runs or the motor does not
// report 1, 5 for a file resource that is missing, not a backup or not created, 15 for a missing
// file, otherwise the starter's code. A null code writes to a local.
void system_TryStartRestore(const char* command, const char* typeName, int type, int fileRes, const char* fileName,
                            int* code) {
  int dummy;
  if (!code) code = &dummy;
  SystemJobOps& ops = System_JobOps();
  if (System_IsRestoreActive()) {
    TVLOG_ERROR("Is already restoring! Can not run \"%s\", Try again later.", command);
    *code = 11;
    return;
  }
  if (System_IsBackupRunning()) {
    TVLOG_ERROR("Is backing up! Can not run \"%s\", Try again later.", command);
    *code = 11;
    return;
  }
  // With a null entry the motor check passes.
  if (ops.Appmotor_IsRunning && ops.Appmotor_IsRunning() != 1) {
    TVLOG_ERROR("Appmotor is not running or running in error mode! Can not run \"%s\", Try reboot.", command);
    *code = 11;
    return;
  }
  // The result is set to -1 before the file checks, so a refused start reads as a failure.
  System_ClearRestoreErrMsg();
  System_JobState().RestoreResult = -1;
  if (FileRes_IndexStatus(fileRes) != 0) {
    TVLOG_ERROR("FileRes index %d does not exist!", fileRes);
    *code = 5;
    return;
  }
  if (FileRes_IsType(fileRes, FILERES_TYPE_BACKUP) < 1) {
    TVLOG_ERROR("FileRes index %d is not a backup!", fileRes);
    *code = 5;
    return;
  }
  if (FileRes_GetStatus(fileRes) != 1) {
    TVLOG_ERROR("A backup with FileRes index %d is not created!", fileRes);
    *code = 5;
    return;
  }
  if (FileRes_FileExists(fileRes) != 1) {
    TVLOG_ERROR("The file name in FileRes with index %d does not exist!", fileRes);
    *code = 15;
    return;
  }
  system_StartRestore(typeName, type, fileRes, fileName, code);
}

void system_StartRestore(const char* typeName, int type, int fileRes, const char* fileName, int* code) {
  // Try-locks in the lock order, so the caller never blocks; either lock busy gives code 11.
  int rc = System_TryLockJobMutex(&commonBackupRestoreMutex);
  if (rc != 0) {
    TVLOG_ERROR("An another backup or restor is already running, can not continue. Errno: %s", strerror(rc));
    *code = 11;
    return;
  }
  rc = System_TryLockJobMutex(&restoreFileMutex);
  if (rc != 0) {
    TVLOG_INFO("An another restore is already running, can not continue. Error: %s", strerror(rc));
    System_UnlockJobMutex(&commonBackupRestoreMutex);
    *code = 11;
    return;
  }
  SystemJobState& st = System_JobState();
  st.RestoreActive = 1;
  st.RestoreStopRequest = 0;
  PBReqPutParser_DisableEditNewCmd();
  st.RestoreResult = -1;
  System_ClearRestoreErrMsg();
  System_SetTemplateNewAppName(nullptr);
  restoreJob.Archive.clear();
  restoreJob.WorkDir.clear();
  // snprintf with "%s" copies the name and cuts it to the buffer.
  snprintf(st.RestoreTypeName, sizeof st.RestoreTypeName, "%s", typeName ? typeName : "");
  st.RestoreTypeNumber = type;
  restoreJob.TypeName = typeName ? typeName : "";
  restoreJob.Type = type;
  auto fail = [&](int c, const char* text) {
    if (text) System_BackupRestoreFail("%s", text);
    restore_UndoStart();
    *code = c;
  };
  // A non-zero code from locating the archive ends the start with that code.
  if (int c = SystemRestoreJob_Locate(restoreJob, fileRes)) return fail(c, nullptr);
  // The text's name comes from the command table, never from the request.
  restoreJob.TextPath = restoreJob.WorkDir + (fileName ? fileName : "");
  // A text path over 2047 characters, a missing name or a name with a '/' is refused, so the text
  // stays inside the working folder.
  if (restoreJob.TextPath.size() > 2047 || !fileName || strchr(fileName, '/')) {
    char text[BACKUP_ERRMSG_SIZE];
    snprintf(text, sizeof text, "The file name in the file resource with index %d, is to long (> %d characters)!",
             fileRes, 2047);
    return fail(11, text);
  }
  if (!SystemRestoreJob_TakeLanguage(restoreJob)) return fail(11, nullptr);
  st.RequesterSlot = PBAccess_GetSessionSlot();
  // Keeps the new thread waiting until the starter is done with the shared state.
  st.ParentHoldsControl = 1;
  // Lets the thread take restoreFileMutex; commonBackupRestoreMutex stays held until the thread
  // has started, so no other backup or restore can start meanwhile.
  pthread_mutex_unlock(&restoreFileMutex);
  if (Thread_Create(nullptr, -1, true, system_Restore, nullptr) != 0) {
    // Locked again so the undo sees the same mutex state as the other failures before the thread
    // exists.
    pthread_mutex_lock(&restoreFileMutex);
    return fail(11, "Could not start the restore thread!");
  }
  *code = 0;
  // Spins in 100 µs steps until the thread holds restoreFileMutex and raises the flag.
  if (!st.RestoreThreadStarted) {
    TVLOG_INFO("Waiting for the restore thread to start up!");
    while (!st.RestoreThreadStarted) usleep(100);
  }
  // Releases the waiting thread, then the common mutex, which the thread itself never takes.
  st.ParentHoldsControl = 0;
  System_UnlockJobMutex(&commonBackupRestoreMutex);
}
