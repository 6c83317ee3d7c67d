/*
 * Holds the single job state of backup and restore, the two job mutexes, and the error texts and
 * error level that jobs fill and the SYSTEM resource reads. Each state field starts at the value
 * backupState_Initial gives it (mostly -1, and the mask at the system mask), and
 * System_ResetJobState brings everything back to that point. A message takes one of two routes.
 * While RestoreActive is set, it overwrites the restore text. Otherwise it is appended to the
 * backup text, which keeps its own fill length so that appending needs no scan.
 */
#include "BackupRestoreState.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "Mutex.h"

pthread_mutex_t commonBackupRestoreMutex;
pthread_mutex_t restoreFileMutex;

namespace {

// With the fill at most 2044, the bytes snprintf may write plus the separator and its NUL still
// end inside the 2048-byte buffer.
constexpr int backupState_FillLimit = 2044;  // nothing is added once the fill length passes it
constexpr int backupState_FillEnd = 2046;    // messages are written before this byte

SystemJobState backupState_Initial() {
  SystemJobState s{};
  s.BackupMask = BACKUP_MASK_SYSTEM;
  s.TemplateAppIndex = -1;
  s.RestoreTypeNumber = -1;
  s.RestoreResult = -1;
  s.CreatedAppIndex = -1;
  s.TemplateParentAppIndex = -1;
  s.TemplateRootAppIndex = -1;
  s.JobFileResIndex = -1;
  return s;
}

SystemJobState backupState = backupState_Initial();
char* backupState_NewAppName;
char backupState_BackupErrMsg[BACKUP_ERRMSG_SIZE];
int backupState_BackupErrFill;
char backupState_RestoreErrMsg[BACKUP_ERRMSG_SIZE];
int backupState_ErrorCode;

// Appends one message and its separator at the fill length; a message that does not fit is cut
// and the text is then full.
void backupState_Append(const char* text) {
  int fill = backupState_BackupErrFill;
  if (fill > backupState_FillLimit) return;
  int n = snprintf(backupState_BackupErrMsg + fill, static_cast<size_t>(backupState_FillEnd - fill), "%s", text);
  // Example: with fill 2040 and text "abcdef", snprintf has 6 bytes, keeps "abcde" and returns 6,
  // which is not below 5. The text counts as cut and the fill becomes 2047, after which every
  // further message is refused until the text is cleared.
  if (n < backupState_FillLimit + 1 - fill) {
    // Copies backslash, 'n' and the NUL, so the text stays terminated; the fill moves past the two
    // visible characters only.
    memcpy(backupState_BackupErrMsg + fill + n, "\\n", 3);
    backupState_BackupErrFill = fill + n + 2;
  } else {
    backupState_BackupErrFill = BACKUP_ERRMSG_SIZE - 1;
  }
}

}  // namespace

SystemJobState& System_JobState() { return backupState; }

void System_ResetJobState() {
  backupState = backupState_Initial();
  System_SetTemplateNewAppName(nullptr);
  System_ClearBackupErrMsg();
  System_ClearRestoreErrMsg();
  backupState_ErrorCode = 0;
}

int System_TryLockJobMutex(pthread_mutex_t* mutex) {
  // The init call runs before every try-lock; pthread_mutex_trylock never blocks and gives EBUSY
  // when another job holds the mutex.
  Mutex_InitNormalPrioInheritMutex(mutex);
  return pthread_mutex_trylock(mutex);
}

void System_UnlockJobMutex(pthread_mutex_t* mutex) { pthread_mutex_unlock(mutex); }

int System_IsBackupOrRestoreRunning() { return backupState.BackupRunning || backupState.RestoreActive ? 1 : 0; }
int System_IsBackupRunning() { return backupState.BackupRunning; }
int System_IsSystemBackupRunning() {
  return backupState.BackupRunning && backupState.BackupMask == BACKUP_MASK_SYSTEM ? 1 : 0;
}
int System_IsRestoreActive() { return backupState.RestoreActive; }
int System_IsSystemRestoreRunning() { return backupState.RestoreActive && !backupState.TemplateRestore ? 1 : 0; }
int System_IsTemplateRestoreRunning() { return backupState.TemplateRestore; }
int System_IsRestoringAll() { return backupState.RestoringAll; }
int System_GetTemplateParentAppIndex() { return backupState.TemplateParentAppIndex; }
int System_SetTemplateRootAppIndex(int index) {
  backupState.TemplateRootAppIndex = index;
  return index;
}
int System_GetTemplateRootAppIndex() { return backupState.TemplateRootAppIndex; }
const char* System_GetTemplateNewAppName() { return backupState_NewAppName; }
uint32_t System_GetBackupMask() { return backupState.BackupMask; }
int System_GetTemplateAppIndex() { return backupState.TemplateAppIndex; }

void System_SetTemplateNewAppName(const char* name) {
  // The old copy is freed before the new one is made; a null name leaves no name stored.
  free(backupState_NewAppName);
  backupState_NewAppName = name ? strdup(name) : nullptr;
}

namespace {
// A restore's message replaces its error text; any other is appended to the backup's. log: the
// message goes to the log too, after it is recorded.
void backupState_Record(bool log, const char* format, va_list ap) {
  char text[BACKUP_ERRMSG_SIZE];
  // Messages longer than 2047 characters are cut here, before either route.
  vsnprintf(text, sizeof text, format, ap);
  if (backupState.RestoreActive)
    snprintf(backupState_RestoreErrMsg, sizeof backupState_RestoreErrMsg, "%s", text);
  else
    backupState_Append(text);
  if (log) TVLOG_ERROR("%s", text);
}
}  // namespace

void System_BackupRestoreError(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  backupState_Record(false, format, ap);
  va_end(ap);
}

int System_BackupRestoreFail(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  backupState_Record(true, format, ap);
  va_end(ap);
  return -1;
}

int System_BackupError(const char* format, ...) {
  char text[BACKUP_ERRMSG_SIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Unlike the shared recorder, this always logs first and always appends to the backup text
  // whatever RestoreActive says, and it gives 0 rather than -1.
  TVLOG_ERROR("%s", text);
  backupState_Append(text);
  return 0;
}

const char* System_GetBackupErrMsg() { return backupState_BackupErrMsg; }
const char* System_GetRestoreErrMsg() { return backupState_RestoreErrMsg; }

void System_ClearBackupErrMsg() {
  backupState_BackupErrMsg[0] = '\0';
  backupState_BackupErrFill = 0;
}

void System_ClearRestoreErrMsg() { backupState_RestoreErrMsg[0] = '\0'; }

int System_UpdateBackupErrorCode(int level) {
  // Keeps the highest level seen but returns the given level. Example: stored 3 and level 1 leaves
  // 3 and gives 1.
  if (level > backupState_ErrorCode) backupState_ErrorCode = level;
  return level;
}

int System_GetBackupErrorCode() { return backupState_ErrorCode; }

void System_ClearBackupErrorCode() { backupState_ErrorCode = 0; }

int System_EscapeErrorText(char* destination, const char* source, int size) {
  if (!destination || size < 1) return 0;
  int n = 0;
  // Carriage returns and line feeds are dropped; a null source counts as empty.
  for (const char* p = source ? source : ""; *p && n < size - 1; p++) {
    if (*p == '\r' || *p == '\n') continue;
    if (*p == '"') {
      // A quote is written only when it fits with its backslash, so the result never ends in a
      // lone backslash. Example: size 4 and source a"b give a\" with length 3, leaving no room for
      // the b.
      if (n + 2 > size - 1) break;
      destination[n++] = '\\';
    }
    destination[n++] = *p;
  }
  destination[n] = '\0';
  return n;
}
