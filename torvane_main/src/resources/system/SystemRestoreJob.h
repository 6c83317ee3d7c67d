// What the two restore jobs share: the system restore ("sys_restore", SystemRestore.cpp) and the
// template restore ("sys_restore_tmpl", SystemTemplateRestore.cpp). Each job keeps one record;
// the record says where the job's archives lie and which texts its messages use, the functions
// below do the steps that both jobs take alike: locating the archive for the starter, the
// watchdog entry, unpacking and reading the restore text, the requests to the bank, and the
// clean-up at the end.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "SystemJobs.h"

struct WatchDogEntry;

// The messages in which the jobs differ (printf formats; the argument each takes in brackets).
struct SystemRestoreJobTexts {
  const char* NotArchive;      // the archive is no ".tar.gz" of the job's folder (FileRes index)
  const char* Missing;         // the archive file is missing (its path, or its name, see below)
  bool MissingNamesPath;       // Missing names the archive's full path rather than its name
  const char* NotSigned;       // the archive lacks the job's file signature (archive name)
  const char* EraseOld;        // log: an old work folder is removed (folder)
  const char* EraseOldFailed;  // it could not be removed (folder)
  const char* NoText;          // the archive holds no restore text (archive name)
  const char* Kind;            // "backup" or "template": the word of the restore text's messages
  const char* ReadError;       // the restore text could not be read whole (path, system error)
  const char* EraseWorkFailed; // log: the work folder could not be removed at the end (folder)
};

struct SystemRestoreJob {
  const char* WatchName;  // the watchdog entry of the job's thread
  const char* Folder;     // where the job's archives lie and are unpacked (unmapped, ending with "/")
  int Signature;          // the file signature kind of the job's archives
  const SystemRestoreJobTexts* Texts;
  std::string Archive{};      // root-mapped
  std::string ArchiveName{};  // its last component, for messages
  std::string WorkDir{};      // root-mapped, ending with "/"
  std::string TextPath{};
  std::string Language{};
  WatchDogEntry* Dog = nullptr;
  sem_t StoppedSem{};
  std::vector<uint8_t> Reply = std::vector<uint8_t>(SYSTEM_RESTORE_REPLY_SIZE);
  std::atomic<int> Alive{0};
};

// A restore message for the user is set (System_BackupRestoreFail sets and logs one).
bool SystemRestoreJob_MessageSet();

// The starter's part: the archive of the file resource (a ".tar.gz" in the job's folder, present,
// signed) and an emptied work folder "archive" below the folder. 0, or the out-code after a message.
int SystemRestoreJob_Locate(SystemRestoreJob& job, int fileRes);
// The requester's language becomes the job's (and the bank's system language), the work folder
// the base folder of the rows' files. False after a message.
bool SystemRestoreJob_TakeLanguage(SystemRestoreJob& job);
// A start that failed: the job's values go, restore active is cleared, and both job mutexes are
// released (restoreFileMutex first).
void SystemRestoreJob_UndoStart(SystemRestoreJob& job);

// The thread's semaphore and watchdog entry; false after a message.
bool SystemRestoreJob_Watch(SystemRestoreJob& job);
// Posts the semaphore and leaves the watchdog, when the job is registered.
void SystemRestoreJob_EndWatch(SystemRestoreJob& job);
void SystemRestoreJob_Kick(SystemRestoreJob& job);

// The archive must hold member; it is unpacked into the job's folder. False after a message.
bool SystemRestoreJob_Unpack(SystemRestoreJob& job, const char* member);
// The restore text's size, above 0; -1 after a message.
int64_t SystemRestoreJob_TextSize(const SystemRestoreJob& job);
// The whole restore text, NUL-terminated; false after a message.
bool SystemRestoreJob_ReadText(const SystemRestoreJob& job, int64_t size, std::vector<char>& text);

// One maintenance request to the bank; the reply body is empty when none came. The job's thread
// leaves system mode after each.
int SystemRestoreJob_Ask(SystemRestoreJob& job, const char* body, uint32_t type);
// One item text through RESTORE_REQ, handed over by token; the transport result.
int SystemRestoreJob_SendItem(SystemRestoreJob& job, const char* text);
const char* SystemRestoreJob_Body(const SystemRestoreJob& job);
// A reply body for a message: line breaks dropped, quotes escaped, at most size - 1 characters.
std::string SystemRestoreJob_Escaped(const char* body, int size = 1984);
// Whether a write reply reports code 0.
bool SystemRestoreJob_CodeZero(const char* body);

// Stops the active sides of the Modbus slave, RTU then TCP, each waiting its time-out plus a
// second; the sides stopped are noted (the pointers may be null). False after a message.
bool SystemRestoreJob_StopModbusSlave(bool* rtuStopped, bool* tcpStopped);

// The end: the work folder is removed, the base folder and the job language are forgotten.
void SystemRestoreJob_Finish(SystemRestoreJob& job);
