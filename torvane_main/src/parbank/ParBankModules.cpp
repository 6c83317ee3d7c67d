// The bank's table of the modules above it, with defaults that refuse.
#include "ParBankModules.h"

namespace {

// Each default refuses: no API key is accepted (0), no session is accepted (-1), and every status
// query reports nothing running (0).
int parBankModules_NoApiKey(const char*, const char*) { return 0; }
int parBankModules_NoSession(const uint8_t*) { return -1; }
int parBankModules_NotRunning() { return 0; }
int parBankModules_NoLangWrite(int, PutRequestItem*) { return -1; }
int parBankModules_NoLangTable() { return -1; }
// The reported length is cleared, so a caller reading it sees an empty backup text while no backup
// module is installed.
int parBankModules_NoBackup(int, int, char*, int* length, PBBackupDataFormatter, const ColumnDef*, const char*) {
  if (length) *length = 0;
  return -1;
}

// Positional, so the order must match the members of ParBankModules: the five status queries share
// NotRunning, and EraseLangStrings and CheckLangTable share NoLangTable.
constexpr ParBankModules parBankModules_Defaults = {
    parBankModules_NoApiKey,    parBankModules_NoSession,  parBankModules_NotRunning, parBankModules_NotRunning,
    parBankModules_NotRunning,  parBankModules_NotRunning, parBankModules_NotRunning, parBankModules_NoLangWrite,
    parBankModules_NoLangTable, parBankModules_NoLangTable, parBankModules_NoBackup};

// The live table starts as the defaults, so a call made before ParBank_SetModules gets a refusal
// instead of calling through a null pointer.
ParBankModules parBankModules_Table = parBankModules_Defaults;

template <typename F>
void parBankModules_Take(F& slot, F given, F fallback) {
  // A null given function keeps the refusing default rather than leaving the slot null.
  slot = given ? given : fallback;
}

}  // namespace

// Member by member, so a table that fills only some functions replaces only those; a null table
// puts every default back.
void ParBank_SetModules(const ParBankModules* m) {
  const ParBankModules& d = parBankModules_Defaults;
  if (!m) {
    parBankModules_Table = d;
    return;
  }
  ParBankModules& t = parBankModules_Table;
  parBankModules_Take(t.CheckApiKey, m->CheckApiKey, d.CheckApiKey);
  parBankModules_Take(t.SetRequestContextFromSID, m->SetRequestContextFromSID, d.SetRequestContextFromSID);
  parBankModules_Take(t.IsBackupRunning, m->IsBackupRunning, d.IsBackupRunning);
  parBankModules_Take(t.IsRestoreActive, m->IsRestoreActive, d.IsRestoreActive);
  parBankModules_Take(t.IsSystemRestoreRunning, m->IsSystemRestoreRunning, d.IsSystemRestoreRunning);
  parBankModules_Take(t.IsTemplateRestoreRunning, m->IsTemplateRestoreRunning, d.IsTemplateRestoreRunning);
  parBankModules_Take(t.IsRestoringAll, m->IsRestoringAll, d.IsRestoringAll);
  parBankModules_Take(t.WriteLangStrings, m->WriteLangStrings, d.WriteLangStrings);
  parBankModules_Take(t.EraseLangStrings, m->EraseLangStrings, d.EraseLangStrings);
  parBankModules_Take(t.CheckLangTable, m->CheckLangTable, d.CheckLangTable);
  parBankModules_Take(t.CommonBackup, m->CommonBackup, d.CommonBackup);
}

// A reference to the live table, so a later ParBank_SetModules shows through it.
const ParBankModules& ParBank_GetModules() { return parBankModules_Table; }
