// The SMHIFORECAST resource type. See SMHIForecast.h.
#include "SMHIForecast.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DBInterf.h"
#include "JsonReader.h"
#include "Log.h"
#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "RootPath.h"
#include "Tokenizer.h"

// The same base URL is spelled out again inside the first table step's default row, so a change
// here needs that text changed to match.
const char SMHIFORECAST_DEFAULT_URL[] = "https://forecast.tund.example/api/v1/";

namespace {

// Column ids start at 1 and follow the order of SMHIForecast_Columns. Verify, GetValue, Load and
// the column table all switch on these values, so a new column must be added to all of them.
enum : int {
  SF_I = 1, SF_ACTIVE, SF_STATUS, SF_LOGTEXT, SF_KEY, SF_CUSTOMERID, SF_PRENID, SF_LOCATIONID, SF_BUILDINGTYPE,
  SF_SERVICENAME, SF_SERVICEURL, SF_FILEURL, SF_UPDATEINTERV, SF_UPDATEOFFS, SF_LASTUPDATE, SF_OUTDOORTEMP,
  SF_ADJTEMP, SF_EQVTEMP, SF_FORECASTTEMP, SF_DAY0TEMP, SF_DAY1TEMP, SF_DAY2TEMP, SF_FORECASTOK, SF_DAY0OK,
  SF_DAY1OK, SF_DAY2OK, SF_COMFAIL, SF_FORECASTCNT, SF_CMD, SF_WACCESS, SF_CNT,
};

constexpr char sf_FileUrl[] = "files/forecast/smhi.json";
constexpr char sf_Brand[] = "Tund";
constexpr int sf_UpdateNowSteps = 180;

// Fields are set by written columns and by the per-second step, and read by GetValue and the IO
// channels. The motor never touches this copy directly.
SMHIForecastRecord sf_Record;  // application-motor thread
// This is what SMHIForecast_CopyDataTo hands out. It is rewritten from sf_Record whenever settings
// change or a new result has been merged.
SMHIForecastRecord sf_Shared;  // under sf_ResourceMutex
// SMHIForecast_UpdateDataFrom fills this whole copy, but the per-second step takes only the
// download fields from it.
SMHIForecastRecord sf_Result;  // under sf_UpdateMutex, with sf_NewResult
int sf_NewResult = 0;
// It starts at 1 so that the very first step publishes the defaults to the shared copy.
int sf_SettingsChanged = 1;
// It stays 0 until ReadVendorGate finds a VENDOR string equal to sf_Brand. While it is 0, the step
// keeps the resource inactive.
int sf_Gate = 0;
// It stays -1 until Init has registered the type.
int sf_Type = -1;
pthread_mutex_t sf_ResourceMutex;
pthread_mutex_t sf_UpdateMutex;
// This guards the two pthread_mutex_init calls, so a repeated Init does not initialise a lock that
// may be held.
bool sf_LocksMade = false;

// A lock that fails leaves the two copies in an unknown state: the program ends, naming the call.
void sf_Check(int rc, const char* call) {
  if (rc == 0) return;
  fprintf(stderr, "SMHIForecast: Assertion `%s' failed.\n", call);
  abort();
}
// The stringified mutex name goes into the abort message, so the failing lock can be identified
// from stderr.
#define SF_LOCK(m) sf_Check(pthread_mutex_lock(&m), "(int)(pthread_mutex_lock(&" #m ")) == 0")
#define SF_UNLOCK(m) sf_Check(pthread_mutex_unlock(&m), "(int)(pthread_mutex_unlock(&" #m ")) == 0")

// Locks are recursive, so a thread may take one it already holds. Priority inheritance lifts
// whichever thread holds the lock while the motor thread waits for it.
void sf_MakeLock(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

// Copies at most size - 1 characters and terminates.
void sf_CopyText(char* to, size_t size, const char* from) {
  // With size 0 there is no room even for the terminator, so nothing is written.
  if (size == 0) return;
  // A null source copies as an empty text. strnlen stops at size - 1, so a source of 100
  // characters put into 64 bytes keeps 63 of them.
  size_t n = from ? strnlen(from, size - 1) : 0;
  // memmove is used rather than memcpy so that a source overlapping the destination still copies
  // correctly, as when sf_Edit rewrites a value's own text.
  memmove(to, from ? from : "", n);
  to[n] = '\0';
}

void sf_SetDefaults(SMHIForecastRecord* r) {
  // The memset zeroes every flag, counter, temperature and text before the few defaults below are
  // set.
  memset(r, 0, sizeof *r);
  r->StructID = SMHIFORECAST_STRUCT_ID;
  r->Status = 2;
  sf_CopyText(r->BuildingType, sizeof r->BuildingType, "101");
  sf_CopyText(r->ServiceName, sizeof r->ServiceName, "ETfast");
  sf_CopyText(r->ServiceURL, sizeof r->ServiceURL, SMHIFORECAST_DEFAULT_URL);
  r->UpdateInterv = 3600;
}

// ---- key scrambling ---------------------------------------------------------------------------

// The printable characters but the double quote and the backslash: the stored form of a key made
// of them stays within them, so it travels in quoted texts unchanged.
constexpr char sf_Alphabet[] =
    " !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";
// The alphabet has 93 characters: the 95 printable ones from space to tilde, less the double quote
// and the backslash.
constexpr int sf_AlphabetSize = sizeof sf_Alphabet - 1;

// This gives -1 for NUL and for any character outside the alphabet, so ScrambleKey copies those
// unchanged.
int sf_AlphabetIndex(char c) {
  const char* p = c ? strchr(sf_Alphabet, c) : nullptr;
  return p ? static_cast<int>(p - sf_Alphabet) : -1;
}

// ---- brand gate -------------------------------------------------------------------------------

JsonReaderNext sf_Skip(const char*, JsonReaderValue* value) {
  // Nested arrays and objects are walked through with this same callback, so their members are
  // consumed and ignored. A parse failure inside them stops the whole walk.
  JsonReaderNext next{sf_Skip}, stop{nullptr};
  if (value->Kind == JSON_ARRAY) return JsonReader_ParseArray(value->Value.Tok, sf_Skip) ? next : stop;
  if (value->Kind == JSON_OBJECT) return JsonReader_ParseObject(value->Value.Tok, sf_Skip) ? next : stop;
  return next;
}

// This walks the top-level members of the file. It ends at the first VENDOR string, whether or not
// it matches; other members are skipped, and the walk goes on to the next one.
JsonReaderNext sf_GateMember(const char* name, JsonReaderValue* value) {
  if (name && strcmp(name, "VENDOR") == 0 && value->Kind == JSON_STRING) {
    sf_Gate = strcmp(value->Value.Text, sf_Brand) == 0 ? 1 : 0;
    return {nullptr};  // found: the walk ends here
  }
  JsonReaderNext skipped = sf_Skip(name, value);
  // A skip that failed returns its null callback, so the outer walk stops as well.
  return skipped.Callback ? JsonReaderNext{sf_GateMember} : skipped;
}

// ---- slots and values -------------------------------------------------------------------------

void* sf_Slot(int index) { return index == 1 ? &sf_Record : nullptr; }
// There is only ever one instance, sf_Record, so index 1 is the only index that resolves to
// storage.
void* sf_Alloc(int index) { return index == 1 ? &sf_Record : nullptr; }
int sf_Free(int) { return 0; }  // the one instance is static

// Non-text columns get nullptr, which is how sf_Load and sf_GetValue tell a text column from a
// number column. Every text is 64 bytes except the URL, which is 1024.
char* sf_TextField(SMHIForecastRecord* r, int column, size_t* size) {
  *size = SMHIFORECAST_TEXT_SIZE;
  switch (column) {
    case SF_KEY: return r->Key;
    case SF_CUSTOMERID: return r->CustomerID;
    case SF_PRENID: return r->PrenID;
    case SF_LOCATIONID: return r->LocationID;
    case SF_BUILDINGTYPE: return r->BuildingType;
    case SF_SERVICENAME: return r->ServiceName;
    case SF_SERVICEURL: *size = SMHIFORECAST_URL_SIZE; return r->ServiceURL;
    default: return nullptr;
  }
}

// A loaded value: copied as it stands.
void sf_Load(int index, const PutValue* v) {
  // Text values are truncated to their field size by sf_CopyText. A number column not listed in
  // the switch below is ignored.
  if (index != 1 || !v) return;
  SMHIForecastRecord* r = &sf_Record;
  size_t size;
  if (char* t = sf_TextField(r, v->ColumnId, &size)) {
    sf_CopyText(t, size, v->Value.Text);
    return;
  }
  switch (v->ColumnId) {
    case SF_ACTIVE: r->Active = v->Value.Int; break;
    case SF_UPDATEINTERV: r->UpdateInterv = v->Value.Int; break;
    case SF_UPDATEOFFS: r->UpdateOffs = v->Value.Int; break;
    case SF_LASTUPDATE: r->LastUpdate = v->Value.Int; break;
    default: break;
  }
}

// A written value, with what it sets going.
void sf_SetColumn(const PutValue* v) {
  // Written values go through this function, unlike loaded ones, so that only writes start side
  // effects on the record.
  SMHIForecastRecord* r = &sf_Record;
  switch (v->ColumnId) {
    case SF_ACTIVE:
      // Only a change from 0 to a nonzero value asks for an immediate update. Writing the same
      // nonzero value again does not.
      if (r->Active == 0 && v->Value.Int != 0) r->UpdateNow = 1;
      r->Active = v->Value.Int;
      break;
    case SF_LASTUPDATE:
      r->LastUpdate = v->Value.Int;
      // Writing LastUpdate, as the motor does after a completed download, ends a pending update
      // request.
      r->UpdateNow = 0;
      break;
    case SF_OUTDOORTEMP: r->OutdoorTemp = v->Value.Double; break;
    // Text columns, UpdateInterv and UpdateOffs fall back to the plain load path, so a written Key
    // lands exactly as the parser stored it.
    default: sf_Load(1, v); break;
  }
}

const void* sf_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  if (!status) return nullptr;
  *status = index > 1 ? 1 : 0;
  // Before Init or a reset has stamped the StructID, every column reads as absent.
  if (index != 1 || sf_Record.StructID != SMHIFORECAST_STRUCT_ID) return nullptr;
  SMHIForecastRecord* r = &sf_Record;
  size_t size;
  switch (columnId) {
    case SF_I: word = 1; return &word;
    case SF_ACTIVE: return &r->Active;
    case SF_STATUS: return &r->Status;
    case SF_LOGTEXT: return r->Logtext;
    // Any read gets an empty text whatever is stored, so the key's stored form never leaves the
    // resource.
    case SF_KEY: return "";  // the key is never read back
    case SF_FILEURL: return sf_FileUrl;
    case SF_UPDATEINTERV: return &r->UpdateInterv;
    case SF_UPDATEOFFS: return &r->UpdateOffs;
    case SF_LASTUPDATE: return &r->LastUpdate;
    case SF_OUTDOORTEMP: return &r->OutdoorTemp;
    case SF_ADJTEMP: return &r->AdjTemp;
    case SF_EQVTEMP: return &r->EqvTemp;
    case SF_FORECASTTEMP: return &r->ForecastTemp;
    case SF_DAY0TEMP: return &r->ForecastDay0Temp;
    case SF_DAY1TEMP: return &r->ForecastDay1Temp;
    case SF_DAY2TEMP: return &r->ForecastDay2Temp;
    case SF_FORECASTOK: return &r->ForecastOK;
    case SF_DAY0OK: return &r->ForecastDay0TempOK;
    case SF_DAY1OK: return &r->ForecastDay1TempOK;
    case SF_DAY2OK: return &r->ForecastDay2TempOK;
    case SF_COMFAIL: return &r->ComFail;
    case SF_FORECASTCNT: return &r->ForecastCnt;
    // This is read on each call, so the value follows the access level of the request being served
    // at that moment.
    case SF_WACCESS: word = PBAccess_HasLevel(100) ? 1 : 0; return &word;
    default: return sf_TextField(r, columnId, &size);
  }
}

// ---- write items ------------------------------------------------------------------------------

int sf_Answer(PutRequestItem* item, int* code, int c) { return ResourceType_Answer(item, code, c); }

// Checks run in a fixed order: verb, index, access level (a restore is exempt), presence of
// values, then each column. The first failure decides the code.
int sf_Verify(PutRequestItem* item, int* code) {
  const uint32_t verb = item->Verb;
  if (verb > PB_VERB_RESTORE) return sf_Answer(item, code, PB_RESULT_BADVERB);
  if (item->Index != 1) return sf_Answer(item, code, PB_RESULT_INDEX);
  if (verb != PB_VERB_RESTORE && !PBAccess_HasLevel(100)) return sf_Answer(item, code, PB_RESULT_ACCESS);
  if (!item->Values) return sf_Answer(item, code, PB_RESULT_FAILED);
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case SF_I: return sf_Answer(item, code, PB_RESULT_VALUES);
      case SF_UPDATEINTERV:
      case SF_UPDATEOFFS:
        // Negative intervals and offsets are refused. Zero is accepted.
        if (v->Value.Int < 0) return sf_Answer(item, code, PB_RESULT_VALUES);
        break;
      case SF_ACTIVE: case SF_KEY: case SF_CUSTOMERID: case SF_PRENID: case SF_LOCATIONID: case SF_BUILDINGTYPE:
      case SF_SERVICENAME: case SF_SERVICEURL: case SF_LASTUPDATE: case SF_OUTDOORTEMP: case SF_CMD: break;
      default:
        // Read-only columns such as temperatures and Status are accepted only in a restore, since
        // a backup carries every column.
        if (verb != PB_VERB_RESTORE) return sf_Answer(item, code, PB_RESULT_NOT_WRITABLE);
        break;
    }
  }
  return sf_Answer(item, code, PB_RESULT_OK);
}

// This serves both EDIT and RESTORE. The values are first written to the table and only then
// applied to sf_Record, so a failed table write leaves memory unchanged.
int sf_Edit(PutRequestItem* item, int* code) {
  // A backup holds the key in its stored form already: scrambling it again would store a key
  // that no longer opens the service.
  if (item->Verb == PB_VERB_RESTORE)
    for (PutValue* v = item->Values; v; v = v->Next)
      if (v->ColumnId == SF_KEY && v->Value.Text) {
        char key[PBREQPUT_TEXT_SIZE];
        // reverse = 1 undoes exactly one scrambling: with 'L' at position 0 it gives back 'A'. The
        // value therefore keeps the stored form the backup held.
        SMHIForecast_ScrambleKey(v->Value.Text, key, sizeof key, 1);
        // The result is copied back over the value's own text, whose buffer has PBREQPUT_TEXT_SIZE
        // bytes.
        sf_CopyText(v->Value.Text, PBREQPUT_TEXT_SIZE, key);
      }
  if (PBResourceUtil_WriteItem(ResourceType_Table(&SMHIForecast_Type), item, nullptr) != PB_RESULT_OK) {
    *code = item->ResultCode = -1;
    return -1;
  }
  // This is set before applying the values, so the per-second step copies the new settings to the
  // shared copy even when nothing else changed.
  sf_SettingsChanged = 1;
  for (const PutValue* v = item->Values; v; v = v->Next) sf_SetColumn(v);
  return sf_Answer(item, code, PB_RESULT_OK);
}

// Only the first value is looked at. It must be the Cmd column holding exactly "Update", otherwise
// the command is refused as unknown.
int sf_Cmd(PutRequestItem* item, int* code) {
  if (item->Index != 1) return sf_Answer(item, code, PB_RESULT_INDEX);
  const PutValue* v = item->Values;
  if (!v || v->ColumnId != SF_CMD || !v->Value.Text || strcmp(v->Value.Text, "Update") != 0)
    return sf_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  // This has the same effect as activating the resource: UpdateNow stays set for sf_UpdateNowSteps
  // steps, and the change is published at the next step.
  sf_Record.UpdateNow = 1;
  sf_SettingsChanged = 1;
  return sf_Answer(item, code, PB_RESULT_OK);
}

// The key's write parser: "= \"text\";", the value carried is the stored form.
int sf_ObfuscateKey(Tokenizer* tok, PutValue* value) {
  // The buffer holds the key as it was written; the value itself gets a separate buffer for the
  // stored form.
  char* buffer = static_cast<char*>(PBReqCommon_Alloc(PBREQPUT_TEXT_SIZE));
  if (!tok || !value || !buffer) return 0;
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) {
    TVLOG_ERROR("Invalid syntax, expected '=' found '%s'.\n", t ? t : "");
    return 0;
  }
  // The quoted text is read into the buffer, bounded by PBREQPUT_TEXT_SIZE.
  if (!PBReqCommon_ParseString(tok, buffer, PBREQPUT_TEXT_SIZE)) return 0;
  value->Value.Text = static_cast<char*>(PBReqCommon_Alloc(PBREQPUT_TEXT_SIZE));
  if (!value->Value.Text) return 0;
  SMHIForecast_ScrambleKey(buffer, value->Value.Text, PBREQPUT_TEXT_SIZE, 0);
  t = Tokenizer_GetToken(tok, &kind);
  // The value is accepted only when the statement ends with ";". Anything else after the text
  // fails the parse.
  return t && strcmp(t, ";") == 0 ? 1 : 0;
}

// A result of 0 accepts the index; every index other than 1 is answered with the index code.
int sf_AcceptIndex(uint32_t, int index) { return index == 1 ? 0 : PB_RESULT_INDEX; }

// ---- table ------------------------------------------------------------------------------------

// Keys stored before they were scrambled are scrambled in place.
int sf_ScrambleStoredKeys(sqlite3* db) {
  // Each row's key is read and written back in stored form, one UPDATE per row, while the SELECT
  // is still stepping.
  sqlite3_stmt* select = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT i, Key FROM SMHIFORECAST", -1, &select, nullptr);
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    const unsigned char* key = sqlite3_column_text(select, 1);
    // The buffer is twice the field size, so any text a row holds up to that length keeps its full
    // length, which ScrambleKey preserves.
    char stored[SMHIFORECAST_TEXT_SIZE * 2];
    SMHIForecast_ScrambleKey(key ? reinterpret_cast<const char*>(key) : "", stored, sizeof stored, 0);
    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(db, "UPDATE SMHIFORECAST SET Key = ?1 WHERE i = ?2", -1, &update, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(update, 1, stored, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(update, 2, sqlite3_column_int(select, 0));
      sqlite3_step(update);
    }
    // This runs even when prepare failed, since finalising a null statement is allowed by sqlite.
    sqlite3_finalize(update);
  }
  sqlite3_finalize(select);
  // Running out of rows counts as success; any other step result is passed on to the caller.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// This must stay equal to SMHIFORECAST_DEFAULT_URL, since a default row does not read that
// constant.
#define SF_URL "'https://forecast.tund.example/api/v1/'"
// The steps are numbered and end with the {0, nullptr, nullptr} entry. Each step is either SQL or
// a function, never both.
const TableUpdateStep sf_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS SMHIFORECAST ('i' INTEGER PRIMARY KEY, 'Active' INTEGER, 'Key' TEXT, "
     "'CustomerID' TEXT, 'PrenID' TEXT, 'LocationID' TEXT, 'ServiceName' TEXT, 'ServiceURL' TEXT, "
     "'UpdateInterv' INTEGER, 'UpdateOffs' INTEGER, 'LastUpdate' INTEGER);"
     "INSERT OR IGNORE INTO SMHIFORECAST VALUES (1, 0, '', '', '', '', 'ETfast', " SF_URL ", 86400, 54000, 0);",
     nullptr},
    {2,
     "ALTER TABLE SMHIFORECAST RENAME TO SMHIFORECAST2;"
     "CREATE TABLE SMHIFORECAST ('i' INTEGER PRIMARY KEY, 'Active' INTEGER, 'Key' TEXT, 'CustomerID' TEXT, "
     "'PrenID' TEXT, 'LocationID' TEXT, 'BuildingType' TEXT, 'ServiceName' TEXT, 'ServiceURL' TEXT, "
     "'UpdateInterv' INTEGER, 'UpdateOffs' INTEGER, 'LastUpdate' INTEGER);"
     "INSERT INTO SMHIFORECAST SELECT i, Active, Key, CustomerID, PrenID, LocationID, '101', ServiceName, "
     "ServiceURL, UpdateInterv, UpdateOffs, LastUpdate FROM SMHIFORECAST2;"
     "DROP TABLE SMHIFORECAST2;",
     nullptr},
    {3, nullptr, sf_ScrambleStoredKeys},
    {0, nullptr, nullptr},
};
#undef SF_URL

// The brand gate is read only after the stored values have been loaded.
int sf_AfterLoad() {
  SMHIForecast_ReadVendorGate();
  return 0;
}

int sf_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Error, could not get handle to the parameter database!");
    return -1;
  }
  // The in-memory record goes back to defaults before the table is touched, so it is reset even if
  // a database step then fails.
  sf_SetDefaults(&sf_Record);
  // The version row is deleted before the table is dropped, so a failed delete leaves both the
  // version and the table in place.
  if (DBInterf_SelectInt(db, "SELECT version FROM table_versions WHERE table_name='SMHIFORECAST';") > 0) {
    int rc = DBInterf_Exec(db, "DELETE FROM table_versions WHERE table_name='SMHIFORECAST';");
    if (rc != SQLITE_OK) {
      TVLOG_ERROR("Failed to delete version for the table %s in the database pbank, error: %d", "SMHIFORECAST", rc);
      return -1;
    }
  }
  int rc = DBInterf_Exec(db, "DROP TABLE SMHIFORECAST;");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to drop the table %s from the database pbank, error: %d", "SMHIFORECAST", rc);
    return -1;
  }
  return 0;
}

}  // namespace

const ColumnDef SMHIForecast_Columns[] = {
    PB_Column(SF_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_STATUS, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(2), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_LOGTEXT, "Logtext", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_KEY, "Key", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A,
              nullptr, sf_ObfuscateKey),
    PB_Column(SF_CUSTOMERID, "CustomerID", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_PRENID, "PrenID", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_LOCATIONID, "LocationID", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_BUILDINGTYPE, "BuildingType", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr("101"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_SERVICENAME, "ServiceName", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr("ETfast"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_SERVICEURL, "ServiceURL", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultPtr(SMHIFORECAST_DEFAULT_URL), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_FILEURL, "FileURL", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(sf_FileUrl),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_UPDATEINTERV, "UpdateInterv", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(3600),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_UPDATEOFFS, "UpdateOffs", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_LASTUPDATE, "LastUpdate", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_OUTDOORTEMP, "OutdoorTemp", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_ADJTEMP, "AdjTemp", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_EQVTEMP, "EqvTemp", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_FORECASTTEMP, "ForecastTemp", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_DAY0TEMP, "ForecastDay0Temp", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_DAY1TEMP, "ForecastDay1Temp", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_DAY2TEMP, "ForecastDay2Temp", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_FORECASTOK, "ForecastOK", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_DAY0OK, "ForecastDay0TempOK", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_DAY1OK, "ForecastDay1TempOK", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_DAY2OK, "ForecastDay2TempOK", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_COMFAIL, "ComFail", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_FORECASTCNT, "ForecastCnt", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SF_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SF_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// The type's work in the application motor's second.
constexpr ResourceSecondWork sf_PerSecond[] = {
    {.Step = ResourceSecondStep::Inputs, .Order = 3, .Run = SMHIForecast_Update},
    {},
};

// Capacity 1 with one static record: Alloc, Get and AcceptIndex all recognise index 1 only.
const ResourceTypeDesc SMHIForecast_Type = {
    .Keyword = "SMHIFORECAST",
    .Columns = SMHIForecast_Columns,
    .Capacity = 1,
    .StructId = SMHIFORECAST_STRUCT_ID,
    .Slots = {.Get = sf_Slot, .Alloc = sf_Alloc, .Free = sf_Free, .Apply = sf_Load, .Load = sf_Load},
    .GetValue = sf_GetValue,
    .PrintJson = ResourceType_PrintJson<SMHIForecast_Type>,
    .PrintFlat = ResourceType_PrintFlat<SMHIForecast_Type>,
    .Updates = sf_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    // The template verbs pass the policy: the type has no part in templates, and its verify answers
    // them as verbs it does not know (6). EDIT and CMD need system level, checked in verify after the
    // index: another index answers its index code first.
    .Access = {{ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::Open,
                ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Open}},
    .RestoreIntoTaken = true,
    .AfterLoad = sf_AfterLoad,
    .AcceptIndex = sf_AcceptIndex,
    .PutEdit = sf_Edit,
    .PutVerify = sf_Verify,
    .PutCmd = sf_Cmd,
    .PutRestore = sf_Edit,
    .Own = {.EraseAll = sf_EraseAll},
    .PerSecond = sf_PerSecond,
};
// The type is registered through the macro.
RESOURCE_TYPE_TIMED(SMHIForecast_Type);

// Each character at position n moves (n*7 + 11) % 93 places along the alphabet. For example, 'A'
// (index 32) at position 0 becomes index 43, 'L'. With reverse, the shift is 93 - shift, which
// brings 43 back to 32.
void SMHIForecast_ScrambleKey(const char* in, char* out, int size, int reverse) {
  if (!out || size < 1) return;
  int n = 0;
  // A null input gives an empty output. At most size - 1 characters are written, and the output is
  // always terminated.
  for (; in && in[n] && n < size - 1; n++) {
    int k = sf_AlphabetIndex(in[n]);
    if (k < 0) {
      out[n] = in[n];
      continue;
    }
    int shift = (n * 7 + 11) % sf_AlphabetSize;
    out[n] = sf_Alphabet[(k + (reverse ? sf_AlphabetSize - shift : shift)) % sf_AlphabetSize];
  }
  out[n] = '\0';
}

void SMHIForecast_ReadVendorGate() {
  // If the file is missing, or it has no VENDOR member, sf_Gate keeps whatever value it had.
  Tokenizer* tok = Tokenizer_CreateFromFile(RootPath_Str(SMHIFORECAST_LANG_EXCEPTIONS).c_str());
  if (!tok) return;
  Tokenizer_SetBracesAsSymbols(tok);
  (void)JsonReader_ParseObject(tok, sf_GateMember);
  Tokenizer_Destroy(tok);
}

// This runs each second on the application-motor thread. It first derives AdjTemp and Status from
// the current record, then merges any new download result, counts down UpdateNow, and publishes to
// the shared copy.
void SMHIForecast_Update() {
  SMHIForecastRecord* r = &sf_Record;
  if (r->StructID != SMHIFORECAST_STRUCT_ID) return;
  // When the gate is closed, Active is forced to 0, so the resource cannot stay active.
  if (!sf_Gate || r->Active == 0) {
    r->Status = 0;
    r->Active = 0;
    r->AdjTemp = r->OutdoorTemp;
  } else if (r->ForecastOK != 1) {
    r->AdjTemp = r->OutdoorTemp;
    r->Status = 3;
  } else if (r->Active == 1) {
    // The forecast shift is applied to the equivalent temperature. With EqvTemp 5, OutdoorTemp 2
    // and ForecastTemp 4, AdjTemp is 3. Any Active value other than 0 or 1 falls to the next
    // branch.
    r->AdjTemp = r->EqvTemp + (r->OutdoorTemp - r->ForecastTemp);
  } else {
    r->AdjTemp = r->OutdoorTemp;
    r->Status = 3;
  }
  // The update lock is always taken before the resource lock, here and nowhere in reverse, so the
  // two locks cannot deadlock each other.
  SF_LOCK(sf_UpdateMutex);
  if (sf_NewResult) {
    const SMHIForecastRecord& n = sf_Result;
    // The result's Status replaces the one set by the branches above. Settings in the record are
    // never taken from the result.
    r->Status = n.Status;
    r->EqvTemp = n.EqvTemp;
    r->ForecastTemp = n.ForecastTemp;
    r->ForecastDay0Temp = n.ForecastDay0Temp;
    r->ForecastDay1Temp = n.ForecastDay1Temp;
    r->ForecastDay2Temp = n.ForecastDay2Temp;
    r->ForecastOK = n.ForecastOK;
    r->ForecastDay0TempOK = n.ForecastDay0TempOK;
    r->ForecastDay1TempOK = n.ForecastDay1TempOK;
    r->ForecastDay2TempOK = n.ForecastDay2TempOK;
    r->ComFail = n.ComFail;
    r->LastAttempt = n.LastAttempt;
    r->ForecastCnt = n.ForecastCnt;
    sf_CopyText(r->Logtext, sizeof r->Logtext, n.Logtext);
    sf_NewResult = 0;
    // The merged result is published while the update lock is still held.
    SF_LOCK(sf_ResourceMutex);
    sf_Shared = *r;
    SF_UNLOCK(sf_ResourceMutex);
  }
  SF_UNLOCK(sf_UpdateMutex);
  // Each step with UpdateNow set counts one. On the 181st step the request is cleared and the
  // cleared state is published.
  if (r->UpdateNow && ++r->UpdateNowCounter > sf_UpdateNowSteps) {
    r->UpdateNow = 0;
    r->UpdateNowCounter = 0;
    sf_SettingsChanged = 1;
  }
  // This publishes the record after writes, commands or the end of an update request. A merge
  // above may already have published it in the same step.
  if (sf_SettingsChanged) {
    SF_LOCK(sf_ResourceMutex);
    sf_Shared = *r;
    SF_UNLOCK(sf_ResourceMutex);
    sf_SettingsChanged = 0;
  }
}

// The motor gets a whole copy taken under the resource lock, never a pointer into sf_Record.
void SMHIForecast_CopyDataTo(SMHIForecastRecord* destination) {
  if (!destination) return;
  SF_LOCK(sf_ResourceMutex);
  *destination = sf_Shared;
  SF_UNLOCK(sf_ResourceMutex);
}

// A result replaces any earlier one not yet merged. Only the latest result reaches the record.
void SMHIForecast_UpdateDataFrom(const SMHIForecastRecord* source) {
  if (!source) return;
  SF_LOCK(sf_UpdateMutex);
  sf_Result = *source;
  sf_NewResult = 1;
  SF_UNLOCK(sf_UpdateMutex);
}

// The numbered channels map to record fields; any other channel answers 0 and writes -1.
int SMHIForecast_GetIOValue(int channel, double* value) {
  const SMHIForecastRecord* r = &sf_Record;
  double v;
  switch (channel) {
    case 0: v = r->AdjTemp; break;
    case 1: v = r->EqvTemp; break;
    case 2: v = r->ForecastTemp; break;
    case 3: v = r->ForecastOK; break;
    // This gives 1 when Status is outside 0 to 2, otherwise 0.
    case 4: v = r->Status < 0 || r->Status > 2 ? 1 : 0; break;
    case 5: v = r->ForecastCnt; break;
    case 10: v = r->ForecastDay0Temp; break;
    case 11: v = r->ForecastDay1Temp; break;
    case 12: v = r->ForecastDay2Temp; break;
    case 20: v = r->ForecastDay0TempOK; break;
    case 21: v = r->ForecastDay1TempOK; break;
    case 22: v = r->ForecastDay2TempOK; break;
    // The summary channel gives 3 when the gate is closed or the resource inactive. When active,
    // it gives 0 for Status 1, 2 for Status -1, and 1 for any other status.
    case 0x7fffffff:
      if (sf_Gate && r->Active != 0) v = r->Status == 1 ? 0 : r->Status == -1 ? 2 : 1;
      else v = 3;
      break;
    default:
      if (value) *value = -1;
      return 0;
  }
  if (value) *value = v;
  return 1;
}

// Only channel 0 is stored, and it is overwritten each time. The next step uses it as OutdoorTemp.
int SMHIForecast_SetIOValue(int channel, double value) {
  if (channel != 0) return 0;
  sf_Record.OutdoorTemp = value;
  return 1;
}

const SMHIForecastRecord* SMHIForecast_Record() { return &sf_Record; }
int SMHIForecast_GateOpen() { return sf_Gate; }

// This resets the three copies and the flags, but not the locks or the registered type.
void SMHIForecast_ResetForTest() {
  sf_SetDefaults(&sf_Record);
  sf_SetDefaults(&sf_Shared);
  sf_SetDefaults(&sf_Result);
  sf_NewResult = 0;
  sf_SettingsChanged = 1;
  sf_Gate = 0;
}

// Every call resets the record and registers the type again, but the locks are made only on the
// first call. The registered id, or whatever the registration returns, is passed back to the
// caller.
int SMHIForecast_Init() {
  sf_SetDefaults(&sf_Record);
  sf_SettingsChanged = 1;
  if (!sf_LocksMade) {
    sf_MakeLock(&sf_ResourceMutex);
    sf_MakeLock(&sf_UpdateMutex);
    sf_LocksMade = true;
  }
  sf_Type = ParBank_RegisterResourceType(&SMHIForecast_Type);
  return sf_Type;
}
