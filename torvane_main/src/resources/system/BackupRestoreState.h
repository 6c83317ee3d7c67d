// Which maintenance job runs (a backup, a template creation, a system restore or a template
// restore), the two mutexes that keep jobs apart, and the error texts and result fields that the
// SYSTEM resource shows. The flags are shared words read without a lock by every thread; the job
// starters and threads write them in a fixed order. Only one job runs at a time.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "SharedWord.h"

constexpr uint32_t BACKUP_MASK_SYSTEM = 0x1fffffff;
constexpr uint32_t BACKUP_MASK_TEMPLATE = 0x40000007;
constexpr uint32_t BACKUP_MASK_STAGE2_FIRST = 0xa0000000;
constexpr uint32_t BACKUP_MASK_STAGE2 = 0x80000000;
constexpr int BACKUP_ERRMSG_SIZE = 2048;
constexpr int RESTORE_TYPE_NAME_SIZE = 32;

// Written by the job starters and threads; read through the operations below.
struct SystemJobState {
  SharedWord<int32_t> BackupRunning;
  SharedWord<uint32_t> BackupMask;
  SharedWord<int32_t> TemplateAppIndex;        // application being turned into a template
  SharedWord<int32_t> RestoreActive;
  SharedWord<int32_t> TemplateRestore;
  SharedWord<int32_t> RestoringAll;
  char RestoreTypeName[RESTORE_TYPE_NAME_SIZE];
  SharedWord<int32_t> RestoreTypeNumber;
  SharedWord<int32_t> RestoreResult;
  SharedWord<int32_t> FactoryRestored;
  SharedWord<int32_t> CreatedAppIndex;         // TemplateAppIndex column of SYSTEM
  SharedWord<int32_t> TemplateParentAppIndex;
  SharedWord<int32_t> TemplateRootAppIndex;
  SharedWord<int32_t> RequesterSlot;
  SharedWord<int32_t> JobFileResIndex;
  SharedWord<int32_t> RestoreStopRequest;
  SharedWord<int32_t> ParentHoldsControl;
  SharedWord<int32_t> RestoreThreadStarted;
};

SystemJobState& System_JobState();
// Back to the state of a program start; for tests.
void System_ResetJobState();

extern pthread_mutex_t commonBackupRestoreMutex;
extern pthread_mutex_t restoreFileMutex;
// Try-lock of one of the job mutexes (made on first use): 0 locked, else the error number.
int System_TryLockJobMutex(pthread_mutex_t* mutex);
void System_UnlockJobMutex(pthread_mutex_t* mutex);

// The gate of the backup commands: refuses while a job runs or when the FileRes row is not a fresh
// backup row, else starts the backup of all types (type -1) or of one type. The answer goes to code.
void system_TryStartBackup(const char* command, const char* typeKeyword, int type, int fileRes, const char* fileName,
                           int* code);

int System_IsBackupOrRestoreRunning();
int System_IsBackupRunning();
int System_IsSystemBackupRunning();
int System_IsRestoreActive();
int System_IsSystemRestoreRunning();
int System_IsTemplateRestoreRunning();
int System_IsRestoringAll();
int System_GetTemplateParentAppIndex();
int System_SetTemplateRootAppIndex(int index);
int System_GetTemplateRootAppIndex();
const char* System_GetTemplateNewAppName();
void System_SetTemplateNewAppName(const char* name);  // own copy; null frees it
uint32_t System_GetBackupMask();
int System_GetTemplateAppIndex();

// Error texts. While a restore is active a message replaces RestoreErrMsg; otherwise it is
// appended to BackupErrMsg followed by the two characters backslash and n.
void System_BackupRestoreError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int System_BackupError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As System_BackupRestoreError, and the message is logged too; gives -1 for the caller to return.
int System_BackupRestoreFail(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* System_GetBackupErrMsg();
const char* System_GetRestoreErrMsg();
void System_ClearBackupErrMsg();
void System_ClearRestoreErrMsg();
int System_UpdateBackupErrorCode(int level);
int System_GetBackupErrorCode();
void System_ClearBackupErrorCode();
int System_EscapeErrorText(char* destination, const char* source, int size);
