// The OPPANEL resource type. The code the panel asks for is stored only in its encoded form (the
// reversible encoding of stored passwords), read back as "****" and never written to a log; the
// change log masks it like every password column. The live columns come from the panel's serial
// side through opmenu.
#include "OpPanel.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ChannelDeps.h"
#include "LangUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "OpMenuDispatch.h"
#include "OpMenuRecords.h"
#include "OpMenuTree.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "Password.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Secrets.h"
#include "StringRes.h"
#include "AlarmGroup.h"
#include "Alarm.h"
#include "Channel.h"
#include "Curve.h"
#include "ReferenceResource.h"
#include "IOChannel.h"
#include "Schedule.h"
#include "Summary.h"
#include "Zebcom.h"

// Keeps the single panel row (index 1) in one heap record guarded by a mutex, mirrored in the
// OPPANEL table of the parameter database. Writes run in two phases: opPanel_PutVerify checks
// every value and turns a plain four-digit code into its stored form inside the request itself,
// then opPanel_Edit writes the row and only after that copies the values into the record. Replies
// show the code only through opPanel_PrintOwn, while OpPanel_GetPassword and OpPanel_GetLanguage
// hand opmenu a decoded code or a copied language. OpPanel_Init runs first: it installs opmenu's
// hooks, initialises the mutex, drops any record and registers the type.
extern const ResourceTypeDesc OpPanel_Type;

namespace {

// A panel code is exactly this many decimal digits; isFourDigits and OpPanel_DefaultPassword
// accept nothing else.
constexpr int kPasswordDigits = 4;
// Every encode and decode call in this file passes this length, so all stored codes are made and
// read the same way.
constexpr int kPasswordEncodeLength = 5;  // four digits and their terminator
// The panel counts as connected while the gap since opmenu last heard from it is under this many
// seconds: heard at 100 and now 109 gives 1, now 110 gives 0.
constexpr int kConnectedSeconds = 10;

// The one record of the type, null before opPanel_Alloc and after opPanel_Free; only index 1 maps
// to it.
OpPanelRecord* opPanel_Row = nullptr;
// The type number ParBank_RegisterResourceType gave back in OpPanel_Init, -1 until then.
int opPanel_Type = -1;
pthread_mutex_t opPanel_Mutex = PTHREAD_MUTEX_INITIALIZER;
// Clock set through OpPanel_SetClock; while it is null opPanel_Clock uses time().
time_t (*opPanel_Now)() = nullptr;

time_t opPanel_Clock() { return opPanel_Now ? opPanel_Now() : time(nullptr); }

// Scoped guard on the record: it calls Mutex_InitNormalPrioInheritMutex before each lock and
// unlocks when it leaves scope; copying is deleted so one guard never unlocks twice.
struct OpPanelLock {
  OpPanelLock() {
    Mutex_InitNormalPrioInheritMutex(&opPanel_Mutex);
    pthread_mutex_lock(&opPanel_Mutex);
  }
  ~OpPanelLock() { pthread_mutex_unlock(&opPanel_Mutex); }
  OpPanelLock(const OpPanelLock&) = delete;
  OpPanelLock& operator=(const OpPanelLock&) = delete;
};

// True only for exactly four characters, each '0' to '9': "0042" passes, while "42", "12a4" and
// "12345" fail.
bool isFourDigits(const char* s) {
  if (strlen(s) != kPasswordDigits) return false;
  for (int k = 0; k < kPasswordDigits; k++)
    if (s[k] < '0' || s[k] > '9') return false;
  return true;
}

// 1 when the text is a stored form that decodes to a code of at most four characters.
bool isEncodedCode(const char* s) {
  // Stored forms begin with '$', so any other text is taken as plain without trying a decode.
  if (s[0] != '$') return false;
  char plain[kPasswordEncodeLength + 1] = {};
  int ok = Password_DecryptPassword(plain, s, kPasswordEncodeLength, 1);
  // The decoded text is wiped at once; only whether the decode succeeded is kept.
  explicit_bzero(plain, sizeof plain);
  return ok == 1;
}

// The stored form of the default code, "" when the installation has none.
std::string opPanel_EncodedDefault() {
  const char* plain = OpPanel_DefaultPassword();
  // OpPanel_DefaultPassword gives "" for a missing or malformed code, and then the row is written
  // without one.
  if (plain[0] == '\0') return "";
  char enc[OPPANEL_PASSWORD_SIZE] = {};
  // A failed encode also gives "", never the plain code.
  if (Password_EncryptPassword(enc, plain, kPasswordEncodeLength, 1) != 1) return "";
  return enc;
}

// The stored default code is made before the lock is taken, so the lock covers only the field
// writes.
void opPanel_SetDefaults(OpPanelRecord* r) {
  std::string pw = opPanel_EncodedDefault();
  OpPanelLock lock;
  snprintf(r->Language, sizeof r->Language, "sv");
  snprintf(r->Password, sizeof r->Password, "%s", pw.c_str());
  r->AccessLevel = 100;
  r->Flags = 0;
}

// The default row goes in with the stored form of the installation's code, made at run time.
int opPanel_InsertDefaultRow(sqlite3* db) {
  // INSERT OR IGNORE leaves an existing row 1 untouched; the language 'def' written here is
  // renamed to 'sv' by update step 2.
  std::string pw = opPanel_EncodedDefault();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(
      db, "INSERT OR IGNORE INTO OPPANEL ('i', 'Language', 'Password', 'AccessLevel', 'Flags') VALUES (1, 'def', ?, 100, 0);",
      -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  // SQLITE_TRANSIENT has sqlite take its own copy of the bound text.
  sqlite3_bind_text(st, 1, pw.c_str(), -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  // A finished insert reports SQLITE_DONE, which is turned into SQLITE_OK; any other step code is
  // passed on.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Update steps by table version: step 1 creates the table and inserts the default row, step 2
// renames the language 'def' to 'sv'; the zero entry ends the list.
const TableUpdateStep opPanel_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS OPPANEL ('i' INTEGER key, 'Language' TEXT, 'Password' TEXT, 'AccessLevel' INTEGER, "
     "'Flags' INTEGER, UNIQUE(i));",
     opPanel_InsertDefaultRow},
    {2, "UPDATE OPPANEL SET Language = 'sv' WHERE Language = 'def';", nullptr},
    {0, nullptr, nullptr},
};

// Capacity is 1, so every index but 1 is an empty slot.
void* opPanel_Slot(int index) { return index == 1 ? opPanel_Row : nullptr; }

// A second alloc reuses the record and clears it under the lock instead of allocating again; in
// both cases the struct id is set afresh after the clearing.
void* opPanel_Alloc(int index) {
  if (index != 1) return nullptr;
  if (!opPanel_Row) {
    opPanel_Row = static_cast<OpPanelRecord*>(calloc(1, sizeof(OpPanelRecord)));
    if (!opPanel_Row) return nullptr;
  } else {
    OpPanelLock lock;
    memset(opPanel_Row, 0, sizeof *opPanel_Row);
  }
  opPanel_Row->StructID = OPPANEL_STRUCT_ID;
  return opPanel_Row;
}

// Returns 1 when there is nothing to free and 0 after the record was wiped and freed; the wipe
// clears the stored code before the memory goes back.
int opPanel_Free(int index) {
  if (index != 1 || !opPanel_Row) return 1;
  OpPanelLock lock;
  explicit_bzero(opPanel_Row, sizeof *opPanel_Row);
  free(opPanel_Row);
  opPanel_Row = nullptr;
  return 0;
}

// A value into the record; true when the language changed.
bool opPanel_Put(OpPanelRecord* r, const PutValue* v, bool restore) {
  OpPanelLock lock;
  switch (v->ColumnId) {
    case OPPANEL_COL_LANGUAGE: {
      const char* text = v->Value.Text ? v->Value.Text : "";
      // Only loads and restores map the old name 'def' to 'sv'; an edit keeps the text as given.
      if (restore && strcmp(text, "def") == 0) text = "sv";
      char old[OPPANEL_LANGUAGE_SIZE];
      // The old text is kept so that only a real change reports true: 'sv' written over 'sv' gives
      // false and opmenu is not marked dirty.
      memcpy(old, r->Language, sizeof old);
      snprintf(r->Language, sizeof r->Language, "%s", text);
      return strcmp(old, r->Language) != 0;
    }
    // By this point the text is a stored form or empty, as opPanel_PutVerify left it; snprintf
    // cuts anything longer than the field.
    case OPPANEL_COL_PASSWORD: snprintf(r->Password, sizeof r->Password, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case OPPANEL_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    case OPPANEL_COL_FLAGS: r->Flags = v->Value.Int; break;
    default: break;
  }
  return false;
}

// Apply writes without the restore mapping and drops the language-changed result.
void opPanel_Apply(int index, const PutValue* v) {
  if (index != 1 || !opPanel_Row || !v) return;
  opPanel_Put(opPanel_Row, v, false);
}

// A row read at start: "def" is the old name of the default language, and a stored code longer
// than its field is not one this type wrote, so the default takes its place.
void opPanel_Load(int index, const PutValue* v) {
  if (index != 1 || !opPanel_Row || !v) return;
  // The test is >= so that a text exactly as long as the field, which snprintf would cut by one
  // byte, is replaced too.
  if (v->ColumnId == OPPANEL_COL_PASSWORD && v->Value.Text && strlen(v->Value.Text) >= OPPANEL_PASSWORD_SIZE) {
    std::string pw = opPanel_EncodedDefault();
    OpPanelLock lock;
    snprintf(opPanel_Row->Password, sizeof opPanel_Row->Password, "%s", pw.c_str());
    return;
  }
  opPanel_Put(opPanel_Row, v, true);
}

// Marks opmenu dirty once after loading, as opPanel_Edit does whenever the language changes.
int opPanel_AfterLoad() {
  OpMenu_UpdateIsDirty();
  return 0;
}

// Each value comes back through a static buffer of its kind, so the pointer holds only until the
// next call that fills the same buffer; texts are copied under the lock. A missing record gives
// null, with status 1 for indexes above 1 and 0 otherwise.
const void* opPanel_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  static double version;
  static char text[32];
  static char language[OPPANEL_LANGUAGE_SIZE];
  static char password[OPPANEL_PASSWORD_SIZE];
  if (!status) return nullptr;
  *status = index > 1 ? 1 : 0;
  OpPanelRecord* r = index == 1 ? opPanel_Row : nullptr;
  if (!r) return nullptr;
  switch (columnId) {
    case OPPANEL_COL_I: word = 1; return &word;
    case OPPANEL_COL_LANGUAGE: {
      OpPanelLock lock;
      memcpy(language, r->Language, sizeof language);
      return language;
    }
    case OPPANEL_COL_PASSWORD: {
      // The stored form, for the backup; read replies print "****" in its place.
      OpPanelLock lock;
      memcpy(password, r->Password, sizeof password);
      return password;
    }
    // Firmware version, contact state, last contact and CRC errors come from opmenu and are not
    // kept in the record.
    case OPPANEL_COL_FIRMWAREVERSION: version = opMenu_FirmwareVersion(); return &version;
    case OPPANEL_COL_CONNECTED: {
      long heard = opMenu_LastHeard();
      time_t now = opPanel_Clock();
      // Connected needs a nonzero last-heard time, a clock that did not fail and a gap under
      // kConnectedSeconds; a time() failure gives 0.
      word = heard > 0 && now != static_cast<time_t>(-1) && now - heard < kConnectedSeconds ? 1 : 0;
      return &word;
    }
    case OPPANEL_COL_LASTCOMMTIME: {
      text[0] = '\0';
      time_t heard = static_cast<time_t>(opMenu_LastHeard());
      struct tm tmv{};
      // Empty when the panel was never heard from or localtime_r fails; otherwise local time as
      // year-month-day hours:minutes:seconds.
      if (heard > 0 && localtime_r(&heard, &tmv)) strftime(text, sizeof text, "%F %H:%M:%S", &tmv);
      return text;
    }
    case OPPANEL_COL_CRCERRORS: word = static_cast<int32_t>(opMenu_CrcErrors()); return &word;
    case OPPANEL_COL_ACCESSLEVEL: word = r->AccessLevel; return &word;
    // WAccess is whatever PBAccess_HasLevel answers for the row's AccessLevel.
    case OPPANEL_COL_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &word;
    case OPPANEL_COL_FLAGS: word = r->Flags; return &word;
    default: return nullptr;
  }
}

// The code is never printed: "****" when one is set, "" when not.
int opPanel_PrintOwn(int index, int columnId, char* out, size_t room) {
  // -1 for every other column; ResourceType_PrintWithOwn receives this function so that the
  // password column goes through it.
  if (columnId != OPPANEL_COL_PASSWORD) return -1;
  bool set = false;
  if (index == 1 && opPanel_Row) {
    OpPanelLock lock;
    set = opPanel_Row->Password[0] != '\0';
  }
  return PBReqReply_Format(out, room, 0, "%s", set ? "\"****\"" : "\"\"");
}

// Both the JSON and the flat printer of the type route through here.
int opPanel_PrintColumn(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  return ResourceType_PrintWithOwn(&OpPanel_Type, index, columnId, valueKind, value, out, room, json,
                                   opPanel_PrintOwn);
}

// Puts the result code into both the item and the caller's code; returns 0 only for PB_RESULT_OK,
// else -1.
int opPanel_Answer(PutRequestItem* item, int* code, int c) {
  *code = item->ResultCode = c;
  return c == PB_RESULT_OK ? 0 : -1;
}

// A language the panel has texts for, or the one it has now (a row written back as it was read
// must go through). Without any translation data every language shows the keywords themselves,
// so none is better than another.
bool opPanel_LanguageTaken(const char* language) {
  {
    // The lock covers only the compare with the record; LangUtils_HasLanguage runs after it is
    // released.
    OpPanelLock lock;
    if (opPanel_Row && strcmp(opPanel_Row->Language, language) == 0) return true;
  }
  return LangUtils_HasLanguage(language) != 0;
}

// Runs before opPanel_Edit and may change the value list: a "****" password is unlinked from it
// and a plain code is overwritten in place by its stored form, so the edit stores only stored
// forms.
int opPanel_PutVerify(PutRequestItem* item, int* code) {
  if (ResourceType_CheckAccess(&OpPanel_Type, item, code) != 0) return opPanel_Answer(item, code, *code);
  const bool restore = item->Verb == PB_VERB_RESTORE;
  // A restore may create the record (opPanel_Edit allocates it), so only its index is checked; an
  // edit also needs the record to exist.
  if (restore && item->Index != 1) return opPanel_Answer(item, code, PB_RESULT_INDEX);
  if (!restore && (item->Index != 1 || !opPanel_Row)) return opPanel_Answer(item, code, PB_RESULT_ACCESS);
  if (!item->Values) return opPanel_Answer(item, code, PB_RESULT_FAILED);
  bool language = false, password = false;
  // at points at the link holding the current value, so unlinking is *at = v->Next with no
  // advance.
  for (PutValue** at = &item->Values; *at;) {
    PutValue* v = *at;
    switch (v->ColumnId) {
      case OPPANEL_COL_I: return opPanel_Answer(item, code, PB_RESULT_ACCESS);
      case OPPANEL_COL_FIRMWAREVERSION: return opPanel_Answer(item, code, PB_RESULT_NOT_WRITABLE);
      // AccessLevel can be written only by a restore.
      case OPPANEL_COL_ACCESSLEVEL:
        if (!restore) return opPanel_Answer(item, code, PB_RESULT_ACCESS);
        break;
      case OPPANEL_COL_LANGUAGE:
        // Cut here, so that the row and the record hold the same text.
        if (v->Value.Text && strlen(v->Value.Text) >= OPPANEL_LANGUAGE_SIZE)
          v->Value.Text[OPPANEL_LANGUAGE_SIZE - 1] = '\0';
        // Only edits are checked against the known languages; a restore takes the language the
        // backup holds.
        if (!restore && !opPanel_LanguageTaken(v->Value.Text ? v->Value.Text : "")) {
          TVLOG_INFO("The panel has no texts in the language \"%s\"", v->Value.Text ? v->Value.Text : "");
          return opPanel_Answer(item, code, PB_RESULT_VALUES);
        }
        language = true;
        break;
      case OPPANEL_COL_PASSWORD: {
        char* text = v->Value.Text ? v->Value.Text : const_cast<char*>("");
        if (strcmp(text, "****") == 0) {
          // What a read gave back: the stored code stays as it is.
          *at = v->Next;
          password = true;
          continue;
        }
        size_t len = strlen(text);
        // An empty code is stored empty. A restore carries it all the same: the backup of a
        // panel without a code must come back.
        if (restore) password = true;
        // An empty code needs no checks and is stored empty.
        if (len == 0) break;
        password = true;
        // A text too long for the field fails an edit; a restore keeps it, and opPanel_Put cuts it
        // to the field.
        if (len >= OPPANEL_PASSWORD_SIZE) {
          if (!restore) return opPanel_Answer(item, code, PB_RESULT_TOO_LONG);
          TVLOG_INFO("Password is to long, skipping the verify of it!");
          break;
        }
        // A stored form sent back, as a backup holds it, is kept unchanged.
        if (isEncodedCode(text)) break;
        // Plain codes of five or more characters fail as too long; shorter ones must be exactly
        // four digits, so "123" fails as a bad value.
        if (len >= 5) return opPanel_Answer(item, code, PB_RESULT_TOO_LONG);
        if (!isFourDigits(text)) return opPanel_Answer(item, code, PB_RESULT_VALUES);
        char enc[OPPANEL_PASSWORD_SIZE] = {};
        if (Password_EncryptPassword(enc, text, kPasswordEncodeLength, 1) != 1)
          return opPanel_Answer(item, code, PB_RESULT_FAILED);
        // The text buffer of a parsed value holds 2048 bytes.
        snprintf(text, OPPANEL_PASSWORD_SIZE, "%s", enc);
        // The local copy of the stored form is wiped; the request now carries it.
        explicit_bzero(enc, sizeof enc);
        break;
      }
      default: break;
    }
    at = &v->Next;
  }
  // A restore must carry both language and password; a "****" password counts as carried.
  if (restore && !(language && password)) return opPanel_Answer(item, code, PB_RESULT_MISSING);
  return opPanel_Answer(item, code, PB_RESULT_OK);
}

// EDIT and RESTORE: the row first, memory after the commit.
int opPanel_Edit(PutRequestItem* item, int* code) {
  const bool restore = item->Verb == PB_VERB_RESTORE;
  // A restore into an empty slot makes the record first; an edit without a record fails with
  // PB_RESULT_INDEX.
  if (!opPanel_Row && restore && !opPanel_Alloc(1)) return opPanel_Answer(item, code, PB_RESULT_CREATE);
  if (!opPanel_Row) return opPanel_Answer(item, code, PB_RESULT_INDEX);
  if (restore) {
    // 'def' becomes 'sv' in the request itself, so the row and the record get the same text; 'sv'
    // and its terminator fit in the four bytes that held 'def'.
    for (PutValue* v = item->Values; v; v = v->Next)
      if (v->ColumnId == OPPANEL_COL_LANGUAGE && v->Value.Text && strcmp(v->Value.Text, "def") == 0)
        snprintf(v->Value.Text, 3, "sv");
    // A restore writes the whole row: what it does not carry takes the defaults.
    if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0) return opPanel_Answer(item, code, PB_RESULT_FAILED);
  }
  if (item->Values == nullptr) return opPanel_Answer(item, code, PB_RESULT_OK);  // only "****": nothing changes
  // A failed write returns before any field in memory is touched.
  if (PBResourceUtil_WriteItem(ResourceType_Table(&OpPanel_Type), item, nullptr) != PB_RESULT_OK)
    return opPanel_Answer(item, code, PB_RESULT_FAILED);
  bool languageChanged = false;
  // Every value is applied, and one changed language anywhere in the list is enough to mark opmenu
  // dirty.
  for (const PutValue* v = item->Values; v; v = v->Next) languageChanged |= opPanel_Put(opPanel_Row, v, restore);
  if (languageChanged) OpMenu_UpdateIsDirty();
  return opPanel_Answer(item, code, PB_RESULT_OK);
}

// New, delete and command are refused, so the only row is the fixed row 1.
int opPanel_Refuse(PutRequestItem* item, int* code) { return opPanel_Answer(item, code, PB_RESULT_ACCESS); }

// The record goes back to its defaults first, then the version entry and the table are removed.
// With no version or version 0 the table is left alone and 0 is returned; a failed version delete
// is only logged, and only a failed drop returns -1.
int opPanel_EraseAll() {
  if (opPanel_Row) opPanel_SetDefaults(opPanel_Row);
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Error, could get handle to the parameter database!");
    return -1;
  }
  int version = 0;
  if (DBInterf_GetTableVersion(db, "OPPANEL", &version) == SQLITE_OK && version > 0) {
    char sql[128];
    snprintf(sql, sizeof sql, "DELETE FROM table_versions WHERE table_name='%s';", "OPPANEL");
    int rc = DBInterf_Exec(db, sql);
    if (rc != SQLITE_OK)
      TVLOG_ERROR("Failed to delete version for the table %s in the database pbank, error: %d.", "OPPANEL", rc);
    snprintf(sql, sizeof sql, "DROP TABLE %s;", "OPPANEL");
    rc = DBInterf_Exec(db, sql);
    if (rc != SQLITE_OK) {
      TVLOG_ERROR("Failed to drop the table %s from the database pbank, error: %d.", "OPPANEL", rc);
      return -1;
    }
  }
  return 0;
}

// Runs the steps of opPanel_Updates through ResourceType_UpdateTable and logs any nonzero code it
// returns.
int opPanel_CheckTable() {
  int rc = ResourceType_UpdateTable(&OpPanel_Type);
  if (rc != 0) TVLOG_ERROR("sqlite error: %d.", rc);
  return rc;
}

// ---- what the panel code below the resource types needs of them

int opPanel_FindRefRes(int parentType) {
  for (int i = 1; i <= REFRES_MAX; i++) {
    ReferenceResource row{};
    if (ReferenceResource_CopyRow(i, &row) && row.ParentType == parentType) return i;
  }
  return 0;
}
// Thin adapters that let opmenu hold translation data as an untyped pointer.
void* opPanel_ReadTranslation(const char* keyword) { return StringRes_ReadTranslationData(keyword); }
const char* opPanel_TranslationText(void* t, const char* languages, const char* fallback) {
  return StringRes_GetStringOr(static_cast<StringRes*>(t), languages, fallback);
}
void opPanel_FreeTranslation(void* t) { StringRes_Free(static_cast<StringRes*>(t)); }
// The first entry is the default text (the keyword itself); the others are languages.
int opPanel_TranslationHas(void* t, const char* language) {
  auto* obj = static_cast<StringRes*>(t);
  // Starting at 1 skips the default text; a null language matches any entry that has a code.
  for (int i = 1; i < StringRes_GetCount(obj); i++) {
    const char* code = nullptr;
    const char* text = nullptr;
    if (StringRes_GetEntry(obj, i, &code, &text) && code && (!language || strcmp(code, language) == 0)) return 1;
  }
  return 0;
}

}  // namespace

// Columns stored in both table and memory make up the row; the memory-only ones are worked out in
// opPanel_GetValue, and Cnt has no storage at all.
const ColumnDef OpPanel_Columns[] = {
    PB_Column(OPPANEL_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(OPPANEL_COL_LANGUAGE, "Language", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("sv"),
              PB_COLFLAG_BACKUP_A),
    // Equality only, and for the controller's own jobs only: the stored form is nobody's business.
    PB_Column(OPPANEL_COL_PASSWORD, "Password", PB_VK_TEXT, PB_FK_SECRET, PB_STORE_BOTH, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OPPANEL_COL_FIRMWAREVERSION, "FirmwareVersion", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultDouble(0), PB_COLFLAG_BACKUP_A),
    PB_Column(OPPANEL_COL_CONNECTED, "Connected", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OPPANEL_COL_LASTCOMMTIME, "LastCommTime", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OPPANEL_COL_CRCERRORS, "CRCerrors", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OPPANEL_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OPPANEL_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OPPANEL_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OPPANEL_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc OpPanel_Type;
// Edit and restore share opPanel_Edit, which tells them apart by the verb; new, delete and command
// all go to opPanel_Refuse.
const ResourceTypeDesc OpPanel_Type = {
    .Keyword = "OPPANEL",
    .Columns = OpPanel_Columns,
    .Capacity = 1,
    .StructId = OPPANEL_STRUCT_ID,
    .Slots = {.Get = opPanel_Slot, .Alloc = opPanel_Alloc, .Free = opPanel_Free, .Apply = opPanel_Apply,
              .Load = opPanel_Load},
    .GetValue = opPanel_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<opPanel_PrintColumn>,
    .PrintFlat = ResourceType_PrintFlatBy<opPanel_PrintColumn>,
    .Updates = opPanel_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = {{ResourceAccess::Row, ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::Refused,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = OPPANEL_COL_ACCESSLEVEL,
    .RestoreIntoTaken = true,
    .AfterLoad = opPanel_AfterLoad,
    .PutEdit = opPanel_Edit,
    .PutVerify = opPanel_PutVerify,
    .PutNew = opPanel_Refuse,
    .PutDelete = opPanel_Refuse,
    .PutCmd = opPanel_Refuse,
    .PutRestore = opPanel_Edit,
    .Own = {.CheckTableHandler = opPanel_CheckTable, .EraseAll = opPanel_EraseAll},
    .ChangeLog = {.TypeName = "OpPanel"},
};

int OpPanel_Init() {
  // The hook tables are static, so the pointers handed to opmenu stay valid after this function
  // returns.
  static const OpMenuHooks hooks = {
      .PanelLanguage = OpPanel_GetLanguage,
      .PanelPassword = OpPanel_GetPassword,
      .ChannelIsFree = Channel_IsIndexFree,
      .AlarmIsFree = Alarm_IsFree,
      .AlarmGroupIsFree = AlarmGroup_IsFree,
      .IOChannelIsFree = IOChannel_IsFree,
      .CurveIsFree = Curve_IsIndexFree,
      .TimeScheduleIsFree = TimeSchedule_IsFree,
      .ScheduleRuleIsFree = ScheduleRule_IsFree,
      .FindRefResByParentType = opPanel_FindRefRes,
      .ReadTranslation = opPanel_ReadTranslation,
      .TranslationText = opPanel_TranslationText,
      .FreeTranslation = opPanel_FreeTranslation,
      .TranslationHas = opPanel_TranslationHas,
  };
  OpMenu_SetHooks(&hooks);
  static const OpMenuSerialHooks serialHooks = {
      .AlarmStatusCount = Alarm_GetStatusCount,
      .ExpBusErrorActive = ZEBCOM_Master_IsErrorEventActive,
      .CurveUsedByModbus = Curve_IsUsedByModbus,
      .TimeScheduleModbusLocked = TimeSchedule_IsModbusLocked,
      .SummaryIsFree = Summary_IsFree,
  };
  OpMenu_SetSerialHooks(&serialHooks);
  Mutex_InitNormalPrioInheritMutex(&opPanel_Mutex);
  // Any record from an earlier init is freed, so loading starts from an empty slot.
  opPanel_Free(1);
  opPanel_Type = ParBank_RegisterResourceType(&OpPanel_Type);
  return opPanel_Type;
}

int OpPanel_IndexStatus(int index) { return ResourceType_IndexStatus(&OpPanel_Type, index); }

// Copies the stored form under the lock and decodes it outside the lock; an empty or undecodable
// code gives "". The plain code sits in a static buffer that the next call overwrites.
const char* OpPanel_GetPassword() {
  static char plain[OPPANEL_PASSWORD_SIZE];
  char stored[OPPANEL_PASSWORD_SIZE] = {};
  {
    OpPanelLock lock;
    if (opPanel_Row) memcpy(stored, opPanel_Row->Password, sizeof stored);
  }
  memset(plain, 0, sizeof plain);
  if (stored[0] != '\0' && Password_DecryptPassword(plain, stored, kPasswordEncodeLength, 1) != 1)
    memset(plain, 0, sizeof plain);
  explicit_bzero(stored, sizeof stored);
  return plain;
}

// Copied under the lock into a static buffer; "sv" when there is no record.
const char* OpPanel_GetLanguage() {
  static char copy[OPPANEL_LANGUAGE_SIZE];
  OpPanelLock lock;
  snprintf(copy, sizeof copy, "%s", opPanel_Row ? opPanel_Row->Language : "sv");
  return copy;
}

// Takes the code from the secrets store only when it is four digits; anything else, a missing
// entry included, gives "".
const char* OpPanel_DefaultPassword() {
  static char code[kPasswordDigits + 1];
  std::string v = Secrets_Get(OPPANEL_DEFAULT_PASSWORD_KEY, "");
  snprintf(code, sizeof code, "%s", isFourDigits(v.c_str()) ? v.c_str() : "");
  return code;
}

// Passing null puts opPanel_Clock back on time().
void OpPanel_SetClock(time_t (*now)()) { opPanel_Now = now; }
