// Template restores: the starter (on the application-motor thread) and the thread
// "sys_restore_tmpl", which unpacks a template archive, checks it and sends its TEMPLATE_NEW and
// TEMPLATE_EDIT items to the bank one at a time. The application motor keeps running; only the
// Modbus slave is stopped while the items go in, since a new map could change what it serves.
// When an item fails, the application created from the template's root is deleted again with
// everything below it, so that no half template stays behind.
//
// Lock order: commonBackupRestoreMutex before restoreFileMutex; the starter only try-locks them.
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BackupRestoreState.h"
#include "FileRes.h"
#include "FileSignature.h"
#include "FileUtils.h"
#include "Log.h"
#include "PBInterfClient.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "RootPath.h"
#include "System.h"
#include "SystemJobs.h"
#include "TarUtils.h"
#include "ThreadAttr.h"
#include "WatchDog.h"

namespace {

// Templates are only accepted from this directory, mapped through RootPath_Str; the archive is
// also unpacked here, so its contents land in the "archive" folder below it, which becomes
// WorkDir.
constexpr const char* tmplRestore_Dir = "/usr/local/www/default/files/templates/";
constexpr int tmplRestore_Signature = 0;

// State shared by the starter and the restore thread. RtuStopped and TcpStopped record which
// Modbus slave sides this job stopped, so that only those are marked active again. Dog stays null
// unless the semaphore and the watch dog were both set up. Reply holds the bank's answer: a header
// of PBINTERF_HEADER_SIZE bytes, then the body text. Alive is set by the starter before the thread
// is created and cleared as the thread's last step.
struct tmplRestoreJob {
  std::string Archive;      // root-mapped
  std::string ArchiveName;  // last component, for messages
  std::string WorkDir;      // root-mapped, ending with "/"
  std::string TextPath;
  std::string Language;
  bool RtuStopped = false, TcpStopped = false;
  WatchDogEntry* Dog = nullptr;
  sem_t StoppedSem;
  std::vector<uint8_t> Reply = std::vector<uint8_t>(SYSTEM_RESTORE_REPLY_SIZE);
  std::atomic<int> Alive{0};
};

// A single job object, so only one template restore can run at a time; the two job mutexes keep a
// second start out while this one is in use.
tmplRestoreJob tmplJob;

// Formats into a buffer of BACKUP_ERRMSG_SIZE bytes, so longer texts are cut. The text is then
// stored as the restore error shown to the user and also logged.
__attribute__((format(printf, 1, 2))) void tmplRestore_Message(const char* format, ...) {
  char text[BACKUP_ERRMSG_SIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  System_BackupRestoreError("%s", text);
  TVLOG_ERROR("%s", text);
}

// True once a restore error text is stored. Later failures use this to log only, so the first
// message that reached the user is kept.
bool tmplRestore_MessageSet() { return System_GetRestoreErrMsg()[0] != '\0'; }

// Called after every bank round trip. The thread can block on the bank for a long time, so the
// watch dog and the job's own liveness hook are fed here.
void tmplRestore_Kick() {
  if (tmplJob.Dog) WatchDog_Update(tmplJob.Dog);
  System_JobOps().Kick();
}

const char* tmplRestore_Body() { return reinterpret_cast<const char*>(tmplJob.Reply.data()) + PBINTERF_HEADER_SIZE; }

// The body is cleared first, so an empty body afterwards means the bank sent no text. System mode
// is cleared after every request, whatever the result.
int tmplRestore_Ask(const char* body, uint32_t type) {
  tmplJob.Reply[PBINTERF_HEADER_SIZE] = '\0';
  int rc = System_JobOps().Ask(body, type, tmplJob.Reply.data(), static_cast<uint32_t>(tmplJob.Reply.size()));
  PBAccess_ClearSystemMode();
  return rc;
}

// One item text through RESTORE_REQ, handed over by token; the transport result.
int tmplRestore_SendItem(const char* text) {
  // The item text is handed over by a token rather than copied into the request. A negative token
  // means it could not be registered, and nothing is sent. The token is unregistered once the
  // reply is in, on success and failure alike.
  int token = ParBank_RegisterRestoreText(text);
  if (token < 0) return -1;
  char body[64];
  // For token 31 the request body reads RESTORE_REQ(0x1f).
  snprintf(body, sizeof body, "RESTORE_REQ(0x%x)", static_cast<unsigned>(token));
  int rc = tmplRestore_Ask(body, SYSTEM_REQ_RESTORE);
  ParBank_UnregisterRestoreText(token);
  return rc;
}

std::string tmplRestore_Escaped(const char* body) {
  // The escaped copy is limited to this 1984-byte buffer, whose size is passed along; the result
  // is then copied into a std::string.
  std::vector<char> out(1984);
  System_EscapeErrorText(out.data(), body, static_cast<int>(out.size()));
  return out.data();
}

// Success means the text "Code", a colon with one or two spaces, then 0 followed by a newline. So
// a code of 01 does not count, since the 0 must be followed by a newline.
bool tmplRestore_CodeZero(const char* body) { return strstr(body, "\"Code\" :  0\n") || strstr(body, "\"Code\" : 0\n"); }

// RestoreStopRequest is reset by the starter. It is tested after each bank round trip, so a stop
// takes effect between items.
bool tmplRestore_Stopping() { return System_JobState().RestoreStopRequest != 0; }

// Stops the active sides of the Modbus slave as a full restore does; false after a message.
bool tmplRestore_StopModbusSlave() {
  SystemJobOps& ops = System_JobOps();
  // With no enable hook, or a slave that is not enabled, there is nothing to stop, and that counts
  // as success.
  if (!ops.ModbusSlave_IsEnabled || ops.ModbusSlave_IsEnabled() <= 0) return true;
  // The RTU and TCP sides are described as table rows, so one stop-and-wait loop serves both of
  // them.
  struct Side {
    int (*Active)();
    int (*Timeout)();
    int (*Stop)(int);
    int (*Running)();
    bool* Stopped;
    const char *Stopping, *Waiting, *Failed;
  };
  const Side sides[2] = {
      {ops.ModbusSlave_GetRtuActive, ops.ModbusSlave_GetRtuTimeout, ops.ModbusSlave_StopRtuSlaveThread,
       ops.ModbusSlave_IsRtuSlaveRunning, &tmplJob.RtuStopped, "Stopping Modbus RTU slave.",
       "Waiting for Modbus RTU slave to stop.", "Could not stop Modbus RTU slave, exiting restore."},
      {ops.ModbusSlave_GetTcpActive, ops.ModbusSlave_GetTcpTimeout, ops.ModbusSlave_StopTcpSlaveThread,
       ops.ModbusSlave_IsTcpSlaveRunning, &tmplJob.TcpStopped, "Stopping Modbus TCP slave.",
       "Waiting for Modbus TCP slave to stop.", "Could not stop Modbus TCP slave, exiting restore."}};
  for (const Side& s : sides) {
    // A side with no active hook, or one that is not active, is left alone and is not marked as
    // stopped.
    if (!s.Active || !s.Active()) continue;
    TVLOG_INFO("%s", s.Stopping);
    // The side is marked as stopped as soon as the stop call is made, before the wait. That way it
    // is made active again even if it never stops.
    s.Stop(0);
    *s.Stopped = true;
    // The wait lasts the side's timeout plus one second, with at least one second of timeout. A
    // timeout of 3 gives 4 polls; a timeout of 0 or no hook gives 2.
    int timeout = s.Timeout ? s.Timeout() : 1;
    int left = (timeout < 1 ? 1 : timeout) + 1;
    TVLOG_INFO("%s", s.Waiting);
    for (; left > 0 && s.Running(); left--) ops.Sleep(1);
    // If the side still runs after the budget, the restore is refused. When the RTU side fails
    // this way, the TCP side is not tried.
    if (s.Running()) {
      tmplRestore_Message("%s", s.Failed);
      return false;
    }
  }
  return true;
}

// The sides this job stopped are marked active again, so that the post-initialisation (or the
// slave's own next start) runs them. Done on every path, failures included.
void tmplRestore_ReactivateModbusSlave() {
  SystemJobOps& ops = System_JobOps();
  if (tmplJob.RtuStopped && ops.ModbusSlave_SetRtuActive) ops.ModbusSlave_SetRtuActive();
  if (tmplJob.TcpStopped && ops.ModbusSlave_SetTcpActive) ops.ModbusSlave_SetTcpActive();
  // The flags are cleared, so a second call does nothing. EndStage relies on this when it calls
  // the function again after Run.
  tmplJob.RtuStopped = tmplJob.TcpStopped = false;
}

// Checks, unpacks and reads the archive; false after a message.
bool tmplRestore_ReadArchive(std::vector<char>& text) {
  const char* name = tmplJob.ArchiveName.c_str();
  // The archive is checked for archive/app_data before anything is unpacked, so a foreign tar file
  // leaves no files behind.
  if (TarUtils_PathFileExistsInArchive(tmplJob.Archive.c_str(), "archive/app_data") != 1) {
    tmplRestore_Message("The file \"%s\" is not a template file, it does not contain a template.", name);
    return false;
  }
  if (TarUtils_Extract(tmplJob.Archive.c_str(), RootPath_Str(tmplRestore_Dir).c_str()) != 0) {
    // When the tar helper reports 28, the message names a full file system; any other failure gets
    // the plain unpack message.
    if (TarUtils_GetNoSpaceError() == 28)
      tmplRestore_Message("Failed to unpack the tar file \"%s\". The file system is full!", name);
    else
      tmplRestore_Message("Failed to unpack the tar file \"%s\"!", name);
    return false;
  }
  const char* path = tmplJob.TextPath.c_str();
  if (!FileUtils_FileExists(path)) {
    tmplRestore_Message("Could not find the template file \"%s\"!", path);
    return false;
  }
  int64_t size = FileUtils_GetSize(path);
  // A size of zero is rejected, and so is a negative size from a failed query.
  if (size <= 0) {
    tmplRestore_Message("The template file \"%s\" has zero length!", path);
    return false;
  }
  // The version check runs before the text file is opened. When it returns 0, this function
  // returns without a message of its own.
  if (system_CheckSystemVersionInBackup(name, 1) == 0) return false;
  TVLOG_INFO("Version in the template file is OK!");
  FILE* f = fopen(path, "rb");
  if (!f) {
    tmplRestore_Message("Could not open the template file \"%s\"!", path);
    return false;
  }
  // One extra zero byte keeps the text NUL-terminated, because the parser walks it with raw char
  // pointers.
  text.assign(static_cast<size_t>(size) + 1, '\0');
  bool ok = fread(text.data(), 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  // errno is saved before fclose, which could overwrite it.
  int err = errno;
  fclose(f);
  if (!ok) {
    tmplRestore_Message("Error reading the template file \"%s\", error: %s!!", path, strerror(err));
    return false;
  }
  return true;
}

enum class TmplEnd { Ok, Failed };

// The items, the summary and the post-initialisation; cursor stands behind the opening brace.
TmplEnd tmplRestore_Run(char* cursor) {
  const char* name = tmplJob.ArchiveName.c_str();
  int errors = 0, created = 0, edited = 0;
  bool errorFlag = false;
  auto space = [](char*& p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  };
  // A failed slave stop counts as an error and sets errorFlag. The item loop is skipped, but the
  // post-initialisation still runs.
  if (!tmplRestore_StopModbusSlave()) {
    errorFlag = true;
    errors++;
  }
  char* keyword = nullptr;
  char* identifier = nullptr;
  // keyword and identifier are heap copies filled in by the item parser. They are freed before
  // every exit from this function, and set back to null so a later call cannot free them twice.
  auto freeCopies = [&]() {
    free(keyword);
    free(identifier);
    keyword = identifier = nullptr;
  };
  // Items are read until the brace that closes the template, the end of the text, or the first
  // error.
  while (!errorFlag && *cursor && *cursor != '}') {
    int kind = 0;
    // kind is 1 for an edit item and anything else for a create item. end points just behind the
    // parsed item.
    char* end = system_GetOneRestoreTemplateItem(cursor, &keyword, &kind, &identifier);
    // If no end was found, or the item runs to the end of the text with no closing brace after it,
    // the file is malformed.
    if (!end || !*end) {
      tmplRestore_Message("Can not restore, error in the templatefile \"%s\"!", tmplJob.TextPath.c_str());
      freeCopies();
      return TmplEnd::Failed;
    }
    // The item is cut off in place with a NUL so that only this item is sent. The saved character
    // is then put back, so parsing can go on from end.
    char saved = *end;
    *end = '\0';
    int rc = tmplRestore_SendItem(cursor);
    *end = saved;
    tmplRestore_Kick();
    if (tmplRestore_Stopping()) {
      tmplRestore_Message("Restoring template %s. Interrupted by system STOP signal, exiting thread!", name);
      freeCopies();
      return TmplEnd::Failed;
    }
    const char* body = tmplRestore_Body();
    const bool edit = kind == 1;
    // A transport error. The message depends on whether the item was an edit or a create, and on
    // whether a body came back.
    if (rc != 0) {
      if (edit && *body)
        tmplRestore_Message("Editing %s(\"%s\") returned error %d!Return string: \"%s\".", keyword, identifier, rc,
                            tmplRestore_Escaped(body).c_str());
      else if (edit)
        tmplRestore_Message("Editing %s(\"%s\") returned error %d!Empty return string.", keyword, identifier, rc);
      else if (*body)
        tmplRestore_Message("Creating %s returned error  %d!Return string: \"%s\".", keyword, rc,
                            tmplRestore_Escaped(body).c_str());
      else
        tmplRestore_Message("Creating %s returned error  %d!Empty return string.", keyword, rc);
      errors++;
      errorFlag = true;
      break;
    }
    // The item was accepted. It is counted, and the cursor moves to the next item past any
    // whitespace.
    if (tmplRestore_CodeZero(body)) {
      (edit ? edited : created)++;
      cursor = end;
      space(cursor);
      continue;
    }
    // The transport worked but the Code is not 0, or the body is empty. That is an item failure,
    // and the loop stops through errorFlag.
    if (edit && *body)
      tmplRestore_Message("Editing %s(\"%s\") returned error \"%s\"!", keyword, identifier,
                          tmplRestore_Escaped(body).c_str());
    else if (edit)
      tmplRestore_Message("Editing %s(\"%s\") returned an empty result!", keyword, identifier);
    else if (*body)
      tmplRestore_Message("Creating %s returned error  \"%s\"!", keyword, tmplRestore_Escaped(body).c_str());
    else
      tmplRestore_Message("Creating %s returned  an empty result!", keyword);
    errors++;
    errorFlag = true;
  }
  freeCopies();
  if (errors)
    TVLOG_ERROR("%d total errors and %d total items restored and %d items edited from the template '%s'.", errors,
                created, edited, name);
  else
    TVLOG_INFO("No errors. %d total items restored and %d items edited from the template '%s'.", created, edited,
               tmplJob.Archive.c_str());
  // The stopped slave sides are marked active before the post-initialisation, so that this
  // post-initialisation starts them again.
  tmplRestore_ReactivateModbusSlave();
  int rc = tmplRestore_Ask("POST_INIT_REQ(-1)", SYSTEM_REQ_POST_INIT);
  TVLOG_INFO("Running post init on all resources!");
  tmplRestore_Kick();
  const char* body = tmplRestore_Body();
  // A stop after the post-initialisation fails the restore. If an error message is already stored,
  // this is only logged.
  if (tmplRestore_Stopping()) {
    if (tmplRestore_MessageSet())
      TVLOG_ERROR("Restoring template %s. Interrupted by system STOP signal, exiting thread!", name);
    else
      tmplRestore_Message("Restoring template %s. Interrupted by system STOP signal, exiting thread!", name);
    return TmplEnd::Failed;
  }
  if (rc != 0) {
    if (*body) {
      if (tmplRestore_MessageSet())
        TVLOG_ERROR("Restoring %s. Post init on all resources returned error %d! Return string: '%s'.", name, rc, body);
      else
        tmplRestore_Message("Restoring %s. Post init on resource(s) returned error \"%s\"!", name,
                            tmplRestore_Escaped(body).c_str());
    } else if (tmplRestore_MessageSet()) {
      TVLOG_ERROR("Restoring %s. Post init on all resources returned error %d! Empty return string.", name, rc);
    } else {
      tmplRestore_Message("Restoring %s. Post init on all resources returned error %d! Empty return string.", name, rc);
    }
    return TmplEnd::Failed;
  }
  // A body that opens with a brace is taken as an error object, even when the transport result was
  // 0.
  if (body[0] == '{') {
    if (tmplRestore_MessageSet())
      TVLOG_ERROR("Restoring %s. Post init on all resources returned error '%s'!", name, body);
    else
      tmplRestore_Message("Restoring %s. Post init on all resources returned error \"%s\"!", name,
                          tmplRestore_Escaped(body).c_str());
    return TmplEnd::Failed;
  }
  // Item errors fail the restore even when the post-initialisation succeeded.
  if (errorFlag) return TmplEnd::Failed;
  TVLOG_INFO("Restore template from the file '%s' is done.", name);
  SystemJobState& st = System_JobState();
  // Only on full success is TemplateRootAppIndex, which the starter set to -1, published as the
  // created application.
  st.CreatedAppIndex = st.TemplateRootAppIndex;
  st.RestoreResult = 0;
  return TmplEnd::Ok;
}

// The failure stage: the application made from the template's root goes again, with its subtree.
void tmplRestore_RemoveRoot() {
  SystemJobState& st = System_JobState();
  st.CreatedAppIndex = -1;
  st.TemplateParentAppIndex = -1;
  TVLOG_ERROR("Restore template from the '%s' failed!", tmplJob.ArchiveName.c_str());
  int root = st.TemplateRootAppIndex;
  // The delete is only sent for an index above 1; an index of -1 means no root application was
  // recorded.
  if (root > 1) {
    TVLOG_INFO("Removing the created root application %d\n", root);
    char text[64];
    // For root 42 the item text reads {DELETE APPLICATION(42);}.
    snprintf(text, sizeof text, "{DELETE APPLICATION(%d);}", root);
    int rc = tmplRestore_SendItem(text);
    tmplRestore_Kick();
    const char* body = tmplRestore_Body();
    if (tmplRestore_Stopping()) {
      TVLOG_ERROR("Interrupted by system STOP signal. The failing application will not be removed!");
    } else if (rc != 0) {
      if (*body)
        TVLOG_ERROR("Removing the root application %d returned error %d. Return stringg '%s'!", root, rc, body);
      else
        TVLOG_ERROR("Removing the root application %d returned error %d. Empty return stringg!", root, rc);
    } else if (strncmp(body, "{\"ERRORMSG\" :", 13) == 0) {
      TVLOG_ERROR("Removing the root application %d returned error '%s'!", root, body);
    } else if (!*body) {
      TVLOG_ERROR("Removing the root application %d faild but returned an empty result!", root);
    } else if (tmplRestore_CodeZero(body)) {
      TVLOG_INFO("Root application %d is removed.\n", root);
    } else {
      const char* code = strstr(body, "\"Code\"");
      // The number after the colon is read, so a body holding "Code" : 3 gives 3. A body without
      // "Code" gives -1.
      int value = code ? atoi(strchr(code, ':') + 1) : -1;
      if (strstr(body, "\"VerifyErrors\" : 0") || strstr(body, "\"VerifyErrors\" :  0"))
        TVLOG_ERROR("Removing the root application %d returned execution error code '%d'", root, value);
      else
        TVLOG_ERROR("Removing the root application %d returned verify error code '%d'!", root, value);
    }
  }
  // Reset on every path, so the next job starts without a root application.
  st.TemplateRootAppIndex = -1;
}

void tmplRestore_EndStage() {
  SystemJobState& st = System_JobState();
  // Dog is set only when the semaphore was made and the watch dog registered. Posting the
  // semaphore signals that the thread has stopped, and the entry is then unregistered.
  if (tmplJob.Dog) {
    if (sem_post(&tmplJob.StoppedSem) != 0) TVLOG_ERROR("sem_post(restore_thread_stopped) failed!: %s", strerror(errno));
    WatchDog_UnRegister(&tmplJob.Dog);
  }
  // A failure before the summary sent no post-initialisation: the slave sides this job stopped are
  // started again through the slave's own post-initialisation alone.
  if ((tmplJob.RtuStopped || tmplJob.TcpStopped) && !tmplRestore_Stopping()) {
    // The flags are still set only if Run returned before its own reactivation, which happens on a
    // malformed item. A post-initialisation is then sent for the MODBUSSLAVE type alone; if it
    // fails, that is only logged.
    tmplRestore_ReactivateModbusSlave();
    int type = System_FindResourceType("MODBUSSLAVE");
    char req[64];
    snprintf(req, sizeof req, "POST_INIT_REQ(%d)", type);
    if (type < 0 || tmplRestore_Ask(req, SYSTEM_REQ_POST_INIT) != 0 || tmplRestore_Body()[0] == '{')
      TVLOG_ERROR("Could not start the Modbus slave again after the template restore!");
  }
  // Clears the flags on the stop-request path, which skipped the block above.
  tmplRestore_ReactivateModbusSlave();
  // The unpacked archive folder is removed on success and on failure alike.
  if (!tmplJob.WorkDir.empty() && FileUtils_DirExists(tmplJob.WorkDir.c_str())) {
    TVLOG_INFO("Erasing the backup directory '%s'!", tmplJob.WorkDir.c_str());
    if (remove_directory(tmplJob.WorkDir.c_str()) != 0)
      TVLOG_ERROR("Error erasing backup directory '%s'!", tmplJob.WorkDir.c_str());
  }
  System_SetBackupRestoreBaseDir(nullptr);
  PBAccess_SetSystemLanguage(nullptr);
  System_SetTemplateNewAppName(nullptr);
  tmplJob.Language.clear();
  tmplJob.Archive.clear();
  st.JobFileResIndex = -1;
  st.RestoreActive = 0;
  st.TemplateRestore = 0;
  // Releases restoreFileMutex, which this thread took on start.
  pthread_mutex_unlock(&restoreFileMutex);
  // Cleared last, after every shared setting has been reset.
  tmplJob.Alive = 0;
}

void* system_RestoreTemplate(void*) {
  SystemJobState& st = System_JobState();
  TVLOG_INFO("System_RestoreTemplate thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  // A blocking lock: the starter releases restoreFileMutex just before it creates this thread, and
  // this thread holds it until EndStage.
  pthread_mutex_lock(&restoreFileMutex);
  st.TemplateRestore = 1;
  st.FactoryRestored = 0;
  TVLOG_INFO("Restoring template %s", tmplJob.Archive.c_str());
  bool go = true;
  if (sem_init(&tmplJob.StoppedSem, 0, 0) != 0) {
    tmplRestore_Message("sem_init(restore_thread_stopped) failed!: %s.", strerror(errno));
    go = false;
  } else {
    // The watch dog entry allows 240 and calls System_StopRestoreThread on expiry; the semaphore
    // is what EndStage posts.
    tmplJob.Dog = WatchDog_Register("sys_restore_tmpl", 240, WATCHDOG_ACTION_EXIT, System_StopRestoreThread, nullptr,
                                    &tmplJob.StoppedSem);
    if (!tmplJob.Dog) {
      tmplRestore_Message("Could not register a watch dog!");
      if (sem_destroy(&tmplJob.StoppedSem) != 0)
        TVLOG_ERROR("sem_destroy(restore_thread_stopped) failed!: %s.", strerror(errno));
      go = false;
    }
  }
  std::vector<char> text;
  // Each step below runs only while go is still true. Any failure falls through to RemoveRoot and
  // EndStage.
  go = go && tmplRestore_ReadArchive(text);
  char* cursor = go ? text.data() : nullptr;
  if (go) {
    while (*cursor && isspace(static_cast<unsigned char>(*cursor))) cursor++;
    // The text must start with a TEMPLATE header of version 1.1.
    if (system_CheckRestoreFile(cursor, "TEMPLATE", 8, 1.1, tmplJob.TextPath.c_str()) < 1) {
      tmplRestore_Message("The file \"%s\" is not a correct template file!", tmplJob.TextPath.c_str());
      go = false;
    }
  }
  if (go) {
    while (*cursor && *cursor != '{' && *cursor != '\n') cursor++;
    if (*cursor != '{') {
      tmplRestore_Message("The file \"%s\" is not a correct templatefile Expected \"{\" found \"%c\"!",
                          tmplJob.TextPath.c_str(), *cursor);
      go = false;
    } else {
      cursor++;
      while (*cursor && isspace(static_cast<unsigned char>(*cursor))) cursor++;
    }
  }
  TmplEnd end = go ? tmplRestore_Run(cursor) : TmplEnd::Failed;
  if (end == TmplEnd::Failed) {
    st.RestoreResult = -1;
    tmplRestore_RemoveRoot();
  }
  tmplRestore_EndStage();
  return nullptr;
}

// Undoes what the starter set before the thread existed. The two mutexes are released in the
// reverse of their lock order.
void tmplRestore_UndoStart() {
  SystemJobState& st = System_JobState();
  tmplJob.Archive.clear();
  tmplJob.WorkDir.clear();
  tmplJob.Language.clear();
  System_SetTemplateNewAppName(nullptr);
  System_SetBackupRestoreBaseDir(nullptr);
  PBAccess_SetSystemLanguage(nullptr);
  st.JobFileResIndex = -1;
  st.TemplateParentAppIndex = -1;
  st.RestoreActive = 0;
  pthread_mutex_unlock(&restoreFileMutex);
  System_UnlockJobMutex(&commonBackupRestoreMutex);
}

}  // namespace

// Returns 0 once the thread is started, and -1 otherwise. *code stays 11 for the lock refusals;
// the fail lambda sets it to 5, 11 or 14.
int System_RestoreAppTemplate(int parent, int fileRes, const char* newName, int* code) {
  int dummy;
  if (!code) code = &dummy;
  *code = 11;
  // Only try-locks are used, so a start request never waits behind a running backup or restore.
  int rc = System_TryLockJobMutex(&commonBackupRestoreMutex);
  if (rc != 0) {
    TVLOG_ERROR("Another backup or restore is already running, can not continue. Errno: %s", strerror(rc));
    return -1;
  }
  if (System_IsBackupOrRestoreRunning()) {
    TVLOG_ERROR("Annother backup or restore process is already running, can not continue.");
    System_UnlockJobMutex(&commonBackupRestoreMutex);
    return -1;
  }
  rc = System_TryLockJobMutex(&restoreFileMutex);
  if (rc != 0) {
    TVLOG_ERROR("Another restore is already running, can not continue. Error: %s!", strerror(rc));
    System_UnlockJobMutex(&commonBackupRestoreMutex);
    return -1;
  }
  // The shared job state is reset before any check, so a failed start leaves no values from an
  // earlier job.
  SystemJobState& st = System_JobState();
  st.RestoreActive = 1;
  st.RestoreStopRequest = 0;
  st.TemplateParentAppIndex = -1;
  st.CreatedAppIndex = -1;
  st.TemplateRootAppIndex = -1;
  st.RestoreResult = -1;
  System_ClearRestoreErrMsg();
  System_SetTemplateNewAppName(nullptr);
  st.RestoreTypeName[0] = '\0';
  st.RestoreTypeNumber = -1;
  tmplJob.RtuStopped = tmplJob.TcpStopped = false;
  auto fail = [&](int c, const char* text) {
    if (text) tmplRestore_Message("%s", text);
    tmplRestore_UndoStart();
    *code = c;
    return -1;
  };
  char path[2048];
  char text[BACKUP_ERRMSG_SIZE];
  if (FileRes_GetFullPath(fileRes, path, sizeof path) != 0) {
    snprintf(text, sizeof text, "Could not get the file name from file resource index %d!", fileRes);
    return fail(11, text);
  }
  std::string dir = RootPath_Str(tmplRestore_Dir);
  std::string full = path;
  // The file must lie under the templates directory, and ".tar.gz" must appear somewhere after
  // that directory's prefix.
  if (full.compare(0, dir.size(), dir) != 0 || full.find(".tar.gz", dir.size()) == std::string::npos) {
    snprintf(text, sizeof text, "The file in file resource index %d is not a template file!", fileRes);
    return fail(5, text);
  }
  tmplJob.Archive = full;
  // A slash always exists here, because the path starts with the directory prefix.
  tmplJob.ArchiveName = full.substr(full.rfind('/') + 1);
  if (!FileUtils_FileExists(full.c_str())) {
    snprintf(text, sizeof text, "A template with file name \"%s\" does not exists!", tmplJob.ArchiveName.c_str());
    return fail(5, text);
  }
  if (FileSignature_Check(full.c_str(), tmplRestore_Signature) != 1) {
    snprintf(text, sizeof text, "The template with file name \"%s\" is not intended for VandoBase20!",
             tmplJob.ArchiveName.c_str());
    return fail(11, text);
  }
  std::string work = dir + "archive";
  // An "archive" folder left by an earlier run is removed first. Otherwise the unpacked files
  // would mix with old ones.
  if (FileUtils_DirExists(work.c_str())) {
    TVLOG_INFO("Erasing old template directory '%s'!", work.c_str());
    if (remove_directory(work.c_str()) != 0) {
      snprintf(text, sizeof text, "Error erasing old template directory \"%s\"!", work.c_str());
      return fail(11, text);
    }
  }
  tmplJob.TextPath = work + "/app_data";
  tmplJob.WorkDir = work + "/";
  // A null or empty new name is refused with code 14.
  if (!newName || !*newName) return fail(14, "Out of memory, need 0 bytes more for the new application name!");
  System_SetTemplateNewAppName(newName);
  const char* language = PBAccess_GetLanguage();
  if (!language) return fail(11, "Could not get the current language!");
  tmplJob.Language = language;
  // The current language is copied into the job, so the pointer given to
  // PBAccess_SetSystemLanguage stays valid until EndStage clears it.
  PBAccess_SetSystemLanguage(tmplJob.Language.c_str());
  System_SetBackupRestoreBaseDir(tmplJob.WorkDir.c_str());
  st.TemplateParentAppIndex = parent;
  st.JobFileResIndex = fileRes;
  tmplJob.Alive = 1;
  // restoreFileMutex is handed to the new thread, which locks it at start.
  // commonBackupRestoreMutex stays held until the thread exists.
  pthread_mutex_unlock(&restoreFileMutex);
  if (Thread_Create(nullptr, -1, true, system_RestoreTemplate, nullptr) != 0) {
    // The mutex is locked again here, because the fail lambda's UndoStart unlocks it.
    pthread_mutex_lock(&restoreFileMutex);
    tmplJob.Alive = 0;
    snprintf(text, sizeof text, "Could not start the restore template thread, error: %s!", strerror(errno));
    return fail(11, text);
  }
  *code = 0;
  // On success only commonBackupRestoreMutex is released here; restoreFileMutex now belongs to the
  // thread.
  System_UnlockJobMutex(&commonBackupRestoreMutex);
  return 0;
}
