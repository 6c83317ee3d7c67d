// The SYSTEM resource type. The backup and restore state it shows lives in BackupRestoreState.cpp,
// the backup text of rows in BackupText.cpp.
#include <atomic>

#include "Resources.h"
#include "ResourcesPending.h"

int System_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SYSTEM");
}

namespace {
// Set from the alarm log's thread whenever a note is added, edited or deleted; the application
// motor takes it once a second and recounts the users' unread notes.
std::atomic<int> system_NotesChanged{0};
}  // namespace

void System_NotesChanged() { system_NotesChanged.store(1); }

int System_TakeNotesChangedFlag() { return system_NotesChanged.exchange(0); }
