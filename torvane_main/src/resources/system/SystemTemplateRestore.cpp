// Template restores: the starter (on the application-motor thread) and the thread
// "sys_restore_tmpl", which unpacks a template archive, checks it and sends its TEMPLATE_NEW and
// TEMPLATE_EDIT items to the bank one at a time. The application motor keeps running; only the
// Modbus slave is stopped while the items go in, since a new map could change what it serves.
// When an item fails, the application created from the template's root is deleted again with
// everything below it, so that no half template stays behind.
//
// Lock order: commonBackupRestoreMutex before restoreFileMutex; the starter only try-locks them.
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BackupRestoreState.h"
#include "FileUtils.h"
#include "Log.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "System.h"
#include "SystemJobs.h"
#include "SystemRestoreJob.h"
#include "ThreadAttr.h"

namespace {

// Runs a template restore in two stages. System_RestoreAppTemplate, on the caller's thread,
// try-locks both job mutexes, resets the shared job state, locates the file and stores the new
// application name, then starts system_RestoreTemplate. The thread retakes restoreFileMutex,
// unpacks and checks the archive and hands the text behind the opening brace to tmplRestore_Run.
// tmplRestore_Run sends the items one at a time, stops at the first failure and then asks for
// post-initialisation. After a failure tmplRestore_RemoveRoot deletes the root application;
// tmplRestore_EndStage runs on every path of the thread, restarts the slave sides still marked
// stopped, clears the state and releases restoreFileMutex.
constexpr SystemRestoreJobTexts tmplRestore_Texts = {
    "The file in file resource index %d is not a template file!",
    "A template with file name \"%s\" does not exists!",
    false,
    "The template with file name \"%s\" is not intended for VandoBase20!",
    "Erasing old template directory '%s'!",
    "Error erasing old template directory \"%s\"!",
    "The file \"%s\" is not a template file, it does not contain a template.",
    "template",
    "Error reading the template file \"%s\", error: %s!!",
    "Error erasing backup directory '%s'!",
};

// The job's values; the Modbus slave sides it stopped are its own.
struct tmplRestoreJob : SystemRestoreJob {
  bool RtuStopped = false, TcpStopped = false;
};

// One static job serves every template restore. Only the starter's try-locks keep two restores
// from using it at once.
tmplRestoreJob tmplJob{{"sys_restore_tmpl", "/usr/local/www/default/files/templates/", 0, &tmplRestore_Texts}};

void tmplRestore_Kick() { SystemRestoreJob_Kick(tmplJob); }
const char* tmplRestore_Body() { return SystemRestoreJob_Body(tmplJob); }
int tmplRestore_Ask(const char* body, uint32_t type) { return SystemRestoreJob_Ask(tmplJob, body, type); }
int tmplRestore_SendItem(const char* text) { return SystemRestoreJob_SendItem(tmplJob, text); }
// The starter sets RestoreStopRequest to 0, so a stop request left over from an earlier job does
// not end this one.
bool tmplRestore_Stopping() { return System_JobState().RestoreStopRequest != 0; }

// The sides this job stopped are marked active again, so that the post-initialisation (or the
// slave's own next start) runs them. Done on every path, failures included.
void tmplRestore_ReactivateModbusSlave() {
  SystemJobOps& ops = System_JobOps();
  if (tmplJob.RtuStopped && ops.ModbusSlave_SetRtuActive) ops.ModbusSlave_SetRtuActive();
  if (tmplJob.TcpStopped && ops.ModbusSlave_SetTcpActive) ops.ModbusSlave_SetTcpActive();
  // Clearing the flags makes a second call do nothing. EndStage may call this at 245 and again at
  // 252 without activating a side twice.
  tmplJob.RtuStopped = tmplJob.TcpStopped = false;
}

// Checks, unpacks and reads the archive; false after a message.
bool tmplRestore_ReadArchive(std::vector<char>& text) {
  // Unpacks the member app_data into the job's work directory; a failed unpack has already
  // reported its message.
  if (!SystemRestoreJob_Unpack(tmplJob, "archive/app_data")) return false;
  int64_t size = SystemRestoreJob_TextSize(tmplJob);
  // A size of zero or less means the unpacked text is empty or could not be measured, and a
  // version check that returns 0 also ends the read.
  if (size <= 0 || system_CheckSystemVersionInBackup(tmplJob.ArchiveName.c_str(), 1) == 0) return false;
  TVLOG_INFO("Version in the template file is OK!");
  return SystemRestoreJob_ReadText(tmplJob, size, text);
}

enum class TmplEnd { Ok, Failed };

// The items, the summary and the post-initialisation; cursor stands behind the opening brace.
TmplEnd tmplRestore_Run(char* cursor) {
  // Points into tmplJob's string, so it stays valid for the whole run.
  const char* name = tmplJob.ArchiveName.c_str();
  int errors = 0, created = 0, edited = 0;
  bool errorFlag = false;
  auto space = [](char*& p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
  };
  // If stopping the slave fails, the item loop never starts, but the summary and
  // post-initialisation still run. errorFlag then makes the result Failed at 192.
  if (!SystemRestoreJob_StopModbusSlave(&tmplJob.RtuStopped, &tmplJob.TcpStopped)) {
    errorFlag = true;
    errors++;
  }
  char* keyword = nullptr;
  char* identifier = nullptr;
  auto freeCopies = [&]() {
    free(keyword);
    free(identifier);
    keyword = identifier = nullptr;
  };
  // The scan ends at the text's end or at the closing brace of the template block. Whitespace is
  // skipped after each item, so the brace is seen directly.
  while (!errorFlag && *cursor && *cursor != '}') {
    int kind = 0;
    // kind 1 marks an edit; any other value is reported as a creation. keyword and identifier are
    // only used in messages and are freed through freeCopies.
    char* end = system_GetOneRestoreTemplateItem(cursor, &keyword, &kind, &identifier);
    // An item that reaches the end of the text means no closing brace followed it, so the file is
    // treated as broken rather than sending a partial item.
    if (!end || !*end) {
      System_BackupRestoreFail("Can not restore, error in the templatefile \"%s\"!", tmplJob.TextPath.c_str());
      freeCopies();
      return TmplEnd::Failed;
    }
    // The item is cut off with a NUL so that one item is sent. The saved character is put back so
    // that the scan can continue from end.
    char saved = *end;
    *end = '\0';
    int rc = tmplRestore_SendItem(cursor);
    *end = saved;
    tmplRestore_Kick();
    // The stop check comes after the reply is collected, so an interrupted job reports the stop
    // instead of the item's reply.
    if (tmplRestore_Stopping()) {
      System_BackupRestoreFail("Restoring template %s. Interrupted by system STOP signal, exiting thread!", name);
      freeCopies();
      return TmplEnd::Failed;
    }
    const char* body = tmplRestore_Body();
    const bool edit = kind == 1;
    // A non-zero rc means the request itself failed. The message shows the reply body when there
    // is one.
    if (rc != 0) {
      if (edit && *body)
        System_BackupRestoreFail("Editing %s(\"%s\") returned error %d!Return string: \"%s\".", keyword, identifier, rc,
                            SystemRestoreJob_Escaped(body).c_str());
      else if (edit)
        System_BackupRestoreFail("Editing %s(\"%s\") returned error %d!Empty return string.", keyword, identifier, rc);
      else if (*body)
        System_BackupRestoreFail("Creating %s returned error  %d!Return string: \"%s\".", keyword, rc,
                            SystemRestoreJob_Escaped(body).c_str());
      else
        System_BackupRestoreFail("Creating %s returned error  %d!Empty return string.", keyword, rc);
      errors++;
      errorFlag = true;
      break;
    }
    // A reply whose code is zero counts the item and moves on. Any other reply is reported, and
    // errorFlag ends the loop at the next test.
    if (SystemRestoreJob_CodeZero(body)) {
      (edit ? edited : created)++;
      cursor = end;
      space(cursor);
      continue;
    }
    if (edit && *body)
      System_BackupRestoreFail("Editing %s(\"%s\") returned error \"%s\"!", keyword, identifier,
                          SystemRestoreJob_Escaped(body).c_str());
    else if (edit)
      System_BackupRestoreFail("Editing %s(\"%s\") returned an empty result!", keyword, identifier);
    else if (*body)
      System_BackupRestoreFail("Creating %s returned error  \"%s\"!", keyword, SystemRestoreJob_Escaped(body).c_str());
    else
      System_BackupRestoreFail("Creating %s returned  an empty result!", keyword);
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
  // The slave sides are marked active before the post-initialisation, so that this request starts
  // them again.
  tmplRestore_ReactivateModbusSlave();
  // The argument -1 asks for post-initialisation of all resources; the reply is read after the
  // kick.
  int rc = tmplRestore_Ask("POST_INIT_REQ(-1)", SYSTEM_REQ_POST_INIT);
  TVLOG_INFO("Running post init on all resources!");
  tmplRestore_Kick();
  const char* body = tmplRestore_Body();
  if (tmplRestore_Stopping()) {
    // If a failure message is already recorded, this one is only logged, so the first failure
    // stays the reported one.
    if (SystemRestoreJob_MessageSet())
      TVLOG_ERROR("Restoring template %s. Interrupted by system STOP signal, exiting thread!", name);
    else
      System_BackupRestoreFail("Restoring template %s. Interrupted by system STOP signal, exiting thread!", name);
    return TmplEnd::Failed;
  }
  if (rc != 0) {
    if (*body) {
      if (SystemRestoreJob_MessageSet())
        TVLOG_ERROR("Restoring %s. Post init on all resources returned error %d! Return string: '%s'.", name, rc, body);
      else
        System_BackupRestoreFail("Restoring %s. Post init on resource(s) returned error \"%s\"!", name,
                            SystemRestoreJob_Escaped(body).c_str());
    } else if (SystemRestoreJob_MessageSet()) {
      TVLOG_ERROR("Restoring %s. Post init on all resources returned error %d! Empty return string.", name, rc);
    } else {
      System_BackupRestoreFail("Restoring %s. Post init on all resources returned error %d! Empty return string.", name, rc);
    }
    return TmplEnd::Failed;
  }
  // A successful rc with a body that opens with '{' is still treated as an error reply.
  if (body[0] == '{') {
    if (SystemRestoreJob_MessageSet())
      TVLOG_ERROR("Restoring %s. Post init on all resources returned error '%s'!", name, body);
    else
      System_BackupRestoreFail("Restoring %s. Post init on all resources returned error \"%s\"!", name,
                          SystemRestoreJob_Escaped(body).c_str());
    return TmplEnd::Failed;
  }
  // An item failure is only turned into Failed here, after the post-initialisation has run for
  // what was already sent.
  if (errorFlag) return TmplEnd::Failed;
  TVLOG_INFO("Restore template from the file '%s' is done.", name);
  SystemJobState& st = System_JobState();
  // On success the created application is the template's root.
  st.CreatedAppIndex = st.TemplateRootAppIndex;
  st.RestoreResult = 0;
  return TmplEnd::Ok;
}

// The failure stage: the application made from the template's root goes again, with its subtree.
void tmplRestore_RemoveRoot() {
  SystemJobState& st = System_JobState();
  // Both indexes are cleared before the delete is tried, so callers see no created application
  // even if the delete fails.
  st.CreatedAppIndex = -1;
  st.TemplateParentAppIndex = -1;
  TVLOG_ERROR("Restore template from the '%s' failed!", tmplJob.ArchiveName.c_str());
  int root = st.TemplateRootAppIndex;
  // Only root indexes above 1 are deleted. The starter's -1, meaning no root was made, is skipped
  // along with 0 and 1.
  if (root > 1) {
    TVLOG_INFO("Removing the created root application %d\n", root);
    char text[64];
    snprintf(text, sizeof text, "{DELETE APPLICATION(%d);}", root);
    int rc = tmplRestore_SendItem(text);
    tmplRestore_Kick();
    const char* body = tmplRestore_Body();
    // After a stop the reply is not interpreted, and the application stays.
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
    } else if (SystemRestoreJob_CodeZero(body)) {
      TVLOG_INFO("Root application %d is removed.\n", root);
    } else {
      // Otherwise the number after the colon that follows "Code" is logged. If "Code" is missing,
      // -1 is logged.
      const char* code = strstr(body, "\"Code\"");
      int value = code ? atoi(strchr(code, ':') + 1) : -1;
      // "VerifyErrors" of 0, written with one or two spaces, marks an execution error; any other
      // body is reported as a verify error.
      if (strstr(body, "\"VerifyErrors\" : 0") || strstr(body, "\"VerifyErrors\" :  0"))
        TVLOG_ERROR("Removing the root application %d returned execution error code '%d'", root, value);
      else
        TVLOG_ERROR("Removing the root application %d returned verify error code '%d'!", root, value);
    }
  }
  // The root index is cleared whether or not the delete worked.
  st.TemplateRootAppIndex = -1;
}

void tmplRestore_EndStage() {
  SystemJobState& st = System_JobState();
  // Ends the watch that system_RestoreTemplate started with SystemRestoreJob_Watch.
  SystemRestoreJob_EndWatch(tmplJob);
  // A failure before the summary sent no post-initialisation: the slave sides this job stopped are
  // started again through the slave's own post-initialisation alone.
  if ((tmplJob.RtuStopped || tmplJob.TcpStopped) && !tmplRestore_Stopping()) {
    tmplRestore_ReactivateModbusSlave();
    int type = System_FindResourceType("MODBUSSLAVE");
    char req[64];
    snprintf(req, sizeof req, "POST_INIT_REQ(%d)", type);
    if (type < 0 || tmplRestore_Ask(req, SYSTEM_REQ_POST_INIT) != 0 || tmplRestore_Body()[0] == '{')
      TVLOG_ERROR("Could not start the Modbus slave again after the template restore!");
  }
  // Clears the flags on the path where the job was stopped, so a stopped job leaves the slave
  // sides to be started elsewhere.
  tmplRestore_ReactivateModbusSlave();
  SystemRestoreJob_Finish(tmplJob);
  System_SetTemplateNewAppName(nullptr);
  st.JobFileResIndex = -1;
  st.RestoreActive = 0;
  st.TemplateRestore = 0;
  // Releases the lock taken at 265. Alive is cleared only after it.
  pthread_mutex_unlock(&restoreFileMutex);
  tmplJob.Alive = 0;
}

void* system_RestoreTemplate(void*) {
  SystemJobState& st = System_JobState();
  TVLOG_INFO("System_RestoreTemplate thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  // Blocks until the starter releases this mutex after setting up the job. The thread then holds
  // it until EndStage.
  pthread_mutex_lock(&restoreFileMutex);
  st.TemplateRestore = 1;
  st.FactoryRestored = 0;
  TVLOG_INFO("Restoring template %s", tmplJob.Archive.c_str());
  // Each step runs only if the steps before it succeeded; any false ends in the Failed path.
  bool go = SystemRestoreJob_Watch(tmplJob);
  std::vector<char> text;
  go = go && tmplRestore_ReadArchive(text);
  char* cursor = go ? text.data() : nullptr;
  if (go) {
    while (*cursor && isspace(static_cast<unsigned char>(*cursor))) cursor++;
    // A result below 1 means the text does not open with a valid TEMPLATE header.
    if (system_CheckRestoreFile(cursor, "TEMPLATE", 8, 1.1, tmplJob.TextPath.c_str()) < 1) {
      System_BackupRestoreFail("The file \"%s\" is not a correct template file!", tmplJob.TextPath.c_str());
      go = false;
    }
  }
  if (go) {
    while (*cursor && *cursor != '{' && *cursor != '\n') cursor++;
    if (*cursor != '{') {
      // The printed character is the newline or NUL where the scan stopped.
      System_BackupRestoreFail("The file \"%s\" is not a correct templatefile Expected \"{\" found \"%c\"!",
                          tmplJob.TextPath.c_str(), *cursor);
      go = false;
    } else {
      // Steps over the brace and any whitespace, so tmplRestore_Run starts at the first item.
      cursor++;
      while (*cursor && isspace(static_cast<unsigned char>(*cursor))) cursor++;
    }
  }
  TmplEnd end = go ? tmplRestore_Run(cursor) : TmplEnd::Failed;
  if (end == TmplEnd::Failed) {
    // RestoreResult -1 is only set again here; tmplRestore_Run sets it to 0 on success.
    st.RestoreResult = -1;
    tmplRestore_RemoveRoot();
  }
  tmplRestore_EndStage();
  return nullptr;
}

// Takes back what the starter set before the thread existed, for use on the starter's failure
// paths.
void tmplRestore_UndoStart() {
  SystemJobState& st = System_JobState();
  System_SetTemplateNewAppName(nullptr);
  st.JobFileResIndex = -1;
  st.TemplateParentAppIndex = -1;
  SystemRestoreJob_UndoStart(tmplJob);
}

}  // namespace

int System_RestoreAppTemplate(int parent, int fileRes, const char* newName, int* code) {
  // dummy lets callers pass a null code. The 11 written next stays for any failure that sets no
  // other code.
  int dummy;
  if (!code) code = &dummy;
  *code = 11;
  // The try-lock gives an error number (shown through strerror) instead of waiting, so the caller
  // is never blocked by a running job.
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
  SystemJobState& st = System_JobState();
  // Resets the shared state before any step that can fail, so fail() and the thread start from
  // known values.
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
    if (text) System_BackupRestoreFail("%s", text);
    tmplRestore_UndoStart();
    *code = c;
    return -1;
  };
  // A non-zero result from Locate is passed out unchanged as *code.
  if (int c = SystemRestoreJob_Locate(tmplJob, fileRes)) return fail(c, nullptr);
  tmplJob.TextPath = tmplJob.WorkDir + "app_data";
  // An empty or missing new name is refused with code 14.
  if (!newName || !*newName) return fail(14, "Out of memory, need 0 bytes more for the new application name!");
  System_SetTemplateNewAppName(newName);
  if (!SystemRestoreJob_TakeLanguage(tmplJob)) return fail(11, nullptr);
  st.TemplateParentAppIndex = parent;
  st.JobFileResIndex = fileRes;
  // Alive is set before the thread exists. The mutex is released next so that the thread can take
  // it at 265.
  tmplJob.Alive = 1;
  pthread_mutex_unlock(&restoreFileMutex);
  if (Thread_Create(nullptr, -1, true, system_RestoreTemplate, nullptr) != 0) {
    // The mutex is taken back so that fail() runs with the same locks held as on the earlier
    // failure paths.
    pthread_mutex_lock(&restoreFileMutex);
    tmplJob.Alive = 0;
    System_BackupRestoreFail("Could not start the restore template thread, error: %s!", strerror(errno));
    return fail(11, nullptr);
  }
  *code = 0;
  // On success the common mutex is released here, while restoreFileMutex now belongs to the
  // thread.
  System_UnlockJobMutex(&commonBackupRestoreMutex);
  return 0;
}
