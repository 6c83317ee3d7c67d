// Shared between the file-resource sources. Lock rule: the application-motor thread owns the
// table; it installs and removes record pointers and changes FileName, Type and
// SymbolLibStatus only while holding fileRes_UpdateMutex, which the symbol-library thread holds
// whenever it looks at a record. The thread never keeps a record pointer across an unlock.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "FileRes.h"
#include "ParBank.h"

extern FileRes* fileRes_Table[FILERES_MAX + 1];
extern pthread_mutex_t fileRes_UpdateMutex;
extern int fileRes_UpdateRequest;  // application-motor thread only
extern const ColumnDef fileRes_Columns[];
extern const char fileRes_UploadFile[];
extern const char fileRes_FilesDir[];

const FileResDeps& fileRes_Ops();

struct FileResLock {
  FileResLock();
  ~FileResLock();
  FileResLock(const FileResLock&) = delete;
  FileResLock& operator=(const FileResLock&) = delete;
};

FileRes* fileRes_Valid(int index);  // the record of a valid row, or null
FileRes* fileRes_Create(int index);  // zeroed record installed in a free slot, or null
void fileRes_Free(int index);        // removes the record only; its file stays
// The real path of name in the kind's folder; -1 when there is no folder, the name is empty or
// leaves the folder once links are followed, or the text does not fit.
int fileRes_TargetPath(int kind, const char* name, char* out, size_t size);
// Copies the item's stored values into the record; the caller holds no lock (one value: the
// caller holds the lock).
void fileRes_CopyValues(FileRes* rec, const PutRequestItem* item);
void fileRes_CopyValue(FileRes* rec, const PutValue* value);
// The verb checks after the type's verb policy; 0 to allow, else -1 with code 1.
int fileRes_ExtraAccess(const PutRequestItem* item, int* code);
void fileRes_SetSymbolLibPending(FileRes* rec);
// The row's database DELETE, for NEW items that fail once their row was inserted.
int fileRes_DeleteRow(int index);
void fileRes_InitUpkeep();  // the thread's semaphores
// One wake-up's work of the symbol-library thread, done on the calling thread; for tests.
bool fileRes_RunUpdatePassForTest();
// Copies of a row's file: out of the row into a backup or template, back into the row from a
// backup, and into the row from a template (application files, images). What a failure logs
// differs between them.
enum class FileResCopy { Out, Back, FromTemplate, Image };
// Copies source onto target with its times, making target's folders: 0, -2 when the file system
// is full, else -1 (logged).
int fileRes_CopyFile(const char* source, const char* target, FileResCopy what);
// The full path of the row's file, which must exist: 0, or -1 (logged).
int fileRes_ExistingSource(int index, char* path, size_t size);
// The row's own file name: FileName after its last "/"; empty (logged) when it has none.
const char* fileRes_OwnFileName(int index, const FileRes* rec);
// A RESTORE item's FileName: characters outside letters, digits and "$-./_" become "_" in place;
// the name as sent is kept for the item's index, to find the file in the backup.
void fileRes_CleanRestoreName(int index, PutValue* fileName);
