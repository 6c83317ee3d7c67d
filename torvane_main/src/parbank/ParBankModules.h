// What the parameter bank asks of the modules above it: the user module for sessions and API
// keys, the system module for the state of backups and restores, and the language strings for
// the texts written with an item. The owners fill the table at start. Until they do, the bank
// accepts no credential, sees no backup or restore running, and fails any write or erase of
// language texts rather than losing them.
#pragma once

#include <cstdint>

#include "ParBank.h"

struct PutRequestItem;

struct ParBankModules {
  // 1 when the key is accepted; the client address is the one the request names (null: none).
  int (*CheckApiKey)(const char* key, const char* address);
  int (*SetRequestContextFromSID)(const uint8_t* request);  // 0 when the session is accepted
  int (*IsBackupRunning)();
  int (*IsRestoreActive)();
  int (*IsSystemRestoreRunning)();
  int (*IsTemplateRestoreRunning)();
  int (*IsRestoringAll)();
  // The language texts of an item, written on the bank's own database connection. 0, or -1.
  int (*WriteLangStrings)(int connection, PutRequestItem* item);
  int (*EraseLangStrings)();  // 0, or -1
  int (*CheckLangTable)();
  // The backup text of one row, printed from its column table; -1 until the backup module is in.
  int (*CommonBackup)(int index, int capacity, char* buffer, int* length, PBBackupDataFormatter formatter,
                      const ColumnDef* columns, const char* keyword);
};

// Installs the owners' functions; a null member (or a null table) keeps the refusing default.
void ParBank_SetModules(const ParBankModules* modules);
const ParBankModules& ParBank_GetModules();
