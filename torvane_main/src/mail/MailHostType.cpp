// The MAILHOST resource type: the SMTP accounts kept in the mail host records, changed through
// requests, with a test-mail and a server-information command. It lives beside the records in
// the mail module; the resource start list reaches it through the mail hooks.
//
// Lock order as for the records: mailHost_mutex, then the host's own mutex.
#include <jansson.h>
#include <sqlite3.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DBInterf.h"
#include "Log.h"
#include "MailHostRecords.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "Password.h"
#include "Recipient.h"
#include "ResourceType.h"
#include "Resources.h"
#include "msmtp_api.h"

// Declared here so the handlers below can name the type and its columns before their definitions
// at the end of the file.
extern const ResourceTypeDesc MailHost_Type;
extern const ColumnDef MailHost_Columns[];

namespace {

// Column ids, numbered from 1 in the same order as MailHost_Columns.
enum : int {
  MH_I = 1, MH_IDENTIFIER, MH_NAME, MH_DELAYTIME, MH_HOST, MH_PORT, MH_NETTIMEOUT, MH_FROM, MH_MAILDOMAIN, MH_KEEPBCC,
  MH_AUTHENTICATE, MH_USERNAME, MH_PASSWORD, MH_NTLMDOMAIN, MH_TLS, MH_TLSSHA1, MH_TLSMD5, MH_TLSNOSTARTTLS,
  MH_TLSNOCERTCHECK, MH_TLSFORCESSLV3, MH_TLSMINDHPRIMEBITS, MH_TLSPRIORITIES, MH_CMD, MH_TESTRECIPIENT,
  MH_SRVINFSTATUS, MH_SRVINFMSG, MH_SRVINFERRCODE, MH_SRVINFCONF, MH_TESTMSGRUNSTAT, MH_TESTMSGSENDSTAT,
  MH_TESTMSGSENDRESULT, MH_TESTMSGSENDRESULTMSG, MH_ACCESSLEVEL, MH_WACCESS, MH_CNT, MH_FLAGS,
};

// Shown in place of a stored password; sent back in a request, it means "keep the stored one" and
// is removed from the item by mailHost_Verify.
constexpr const char* kMask = "************";
// The id from the registration; -1 until MailHost_RegisterType has run.
int mailHost_Type = -1;
// Filled by mailHost_Verify for a TEST_MSG command and read by mailHost_Cmd, so the two must run
// in that order for one item; every refusal and every command result clears it.
char mailHost_TestRecipient[256];

// Shared by update steps 1 and 4, so both table forms have the same columns after i, Identifier
// and Name.
#define MH_COLS                                                                                                  \
  "'DelayTime' INTEGER, 'Host' TEXT, 'Port' INTEGER, 'NetTimeout' INTEGER, 'From' TEXT, 'MailDomain' TEXT, "     \
  "'KeepBcc' INTEGER, 'Authenticate' INTEGER, 'UserName' TEXT, 'Password' TEXT, 'NtlmDomain' TEXT, 'Tls' "       \
  "INTEGER, 'TlsSha1Fingerprint' TEXT, 'TlsMd5Fingerprint' TEXT, 'TlsNoStartTls' INTEGER, 'TlsNoCertCheck' "    \
  "INTEGER, 'TlsForceSslv3' INTEGER, 'TlsMinDhPrimeBits' INTEGER, 'TlsPriorities' TEXT, 'AccessLevel' INTEGER, " \
  "'Flags' INTEGER"
// The same columns in the same order as MH_COLS, for copying rows in step 4; From is quoted
// because FROM is an SQL keyword.
#define MH_NAMES                                                                                                 \
  "DelayTime, Host, Port, NetTimeout, \"From\", MailDomain, KeepBcc, Authenticate, UserName, Password, "          \
  "NtlmDomain, Tls, TlsSha1Fingerprint, TlsMd5Fingerprint, TlsNoStartTls, TlsNoCertCheck, TlsForceSslv3, "        \
  "TlsMinDhPrimeBits, TlsPriorities, AccessLevel, Flags"

// "Mhst<i>_" and four capital letters from the kernel's random source, drawn again while taken.
int mailHost_CreateID(char* out, size_t size, int i) {
  for (int attempt = 0; attempt < 999; ++attempt) {
    unsigned char r[4];
    if (getrandom(r, sizeof r, 0) != sizeof r) continue;
    // Each byte modulo 26 picks one of 'A' to 'Z'.
    snprintf(out, size, "Mhst%i_%c%c%c%c", i, 'A' + r[0] % 26, 'A' + r[1] % 26, 'A' + r[2] % 26, 'A' + r[3] % 26);
    if (MailHost_FindByIdentifier(out) < 0) return 0;
  }
  return -1;
}

// Update step 3: rows whose password already decodes are left alone, texts over 59 characters are
// only logged, and the rest are stored in encoded form. A failed update does not stop the loop;
// the last error code is returned, else SQLITE_OK.
int mailHost_EnCryptPasswords(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT i,Password FROM MAILHOST WHERE LENGTH(Password) > 0 ORDER BY i ASC ;", -1, &st,
                         nullptr) != SQLITE_OK)
    return sqlite3_errcode(db);
  int rc = SQLITE_OK;
  while (sqlite3_step(st) == SQLITE_ROW) {
    int i = sqlite3_column_int(st, 0);
    // LENGTH(Password) > 0 in the query keeps the column text from being null here.
    std::string text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    TVLOG_INFO("Checking encryption of the password in MailHost(%d).", i);
    char plain[PASSWORD_MAX_LENGTH + 1] = {};
    if (Password_DecryptPassword(plain, text.c_str(), PASSWORD_MAX_LENGTH, 1)) {
      TVLOG_DEBUG("Password in MailHost(%d) is already encrypted.", i);
    } else if (text.size() > 59) {
      TVLOG_ERROR("Can not encrypt! Password in MailHost(%d) is to long, more than %d characters!", i, 59);
    } else if (char* stored = MailHost_EncodePassword(text.c_str())) {
      sqlite3_stmt* up = nullptr;
      // Bound values: a password is never part of the statement text.
      if (sqlite3_prepare_v2(db, "UPDATE MAILHOST SET Password = ? WHERE i = ?;", -1, &up, nullptr) == SQLITE_OK) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so stored can be freed right after the
        // step.
        sqlite3_bind_text(up, 1, stored, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(up, 2, i);
        if (sqlite3_step(up) != SQLITE_DONE) {
          rc = sqlite3_errcode(db);
          TVLOG_ERROR("Could not update password in MailHost(%d). sqlite error(%d), '%s'!", i, rc, sqlite3_errmsg(db));
        } else {
          TVLOG_DEBUG("Password in MailHost(%d) is now encrypted.", i);
        }
      }
      // sqlite3_finalize accepts null, which covers a failed prepare.
      sqlite3_finalize(up);
      free(stored);
    } else {
      TVLOG_ERROR("Password in MailHost(%d) can not be encrypted!", i);
    }
    explicit_bzero(plain, sizeof plain);
    // Both the decode buffer and the copy of the column text are wiped for every row, whichever
    // branch ran.
    explicit_bzero(text.data(), text.size());
  }
  sqlite3_finalize(st);
  return rc;
}

// Update step 5: gives each row that step 4 left with an empty identifier a generated one; a row
// whose identifier cannot be made stays empty and the others go on.
int mailHost_UpdateAllIdentifiers(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT i FROM MAILHOST WHERE Identifier='' ORDER BY i ASC ;", -1, &st, nullptr) !=
      SQLITE_OK)
    return sqlite3_errcode(db);
  int rc = SQLITE_OK;
  while (sqlite3_step(st) == SQLITE_ROW) {
    int i = sqlite3_column_int(st, 0);
    char id[65];
    if (mailHost_CreateID(id, sizeof id, i) != 0) {
      TVLOG_ERROR("Could not create identifier for MailHost(%d)!", i);
      continue;
    }
    sqlite3_stmt* up = nullptr;
    if (sqlite3_prepare_v2(db, "UPDATE MAILHOST SET Identifier=? WHERE i=?;", -1, &up, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(up, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(up, 2, i);
      if (sqlite3_step(up) != SQLITE_DONE) {
        rc = sqlite3_errcode(db);
        TVLOG_ERROR("Could not update identifier in MailHost(%d). sqlite error(%d), '%s'!", i, rc, sqlite3_errmsg(db));
      }
    }
    sqlite3_finalize(up);
  }
  sqlite3_finalize(st);
  return rc;
}

// Applied by version number, the entry with 0 ending the list; each step has either a statement or
// a function. Step 4 rebuilds the table with i as primary key and a new Identifier column filled
// with '', which step 5 then replaces.
const TableUpdateStep mailHost_Updates[] = {
    {1, "CREATE TABLE IF NOT EXISTS MAILHOST ('i' INTEGER key, 'Name' TEXT, " MH_COLS ", UNIQUE(i));", nullptr},
    {2, "UPDATE MAILHOST SET NetTimeout = 30 WHERE NetTimeout = 0;", nullptr},
    {3, nullptr, mailHost_EnCryptPasswords},
    {4,
     "ALTER TABLE MAILHOST RENAME TO MAILHOST2; CREATE TABLE MAILHOST ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'Name' TEXT, " MH_COLS "); INSERT INTO MAILHOST (i, Identifier, Name, " MH_NAMES ") SELECT i, '', Name, " MH_NAMES
     " FROM MAILHOST2; DROP TABLE MAILHOST2;",
     nullptr},
    {5, nullptr, mailHost_UpdateAllIdentifiers},
    {0, nullptr, nullptr},
};

// Adapters between the type's slot interface and the record functions.
MailHost* mailHost_Get(int i) { return MailHost_GetRecord(i); }
void* mailHost_Slot(int i) { return MailHost_GetRecord(i); }
void* mailHost_Alloc(int i) { return MailHost_Create(i); }

// Identifier and authentication are absent: mailHost_ApplyLocked and mailHost_GetValue handle them
// apart.
char** mailHost_TextField(SmtpMailHost& a, int column) {
  switch (column) {
    case MH_HOST: return &a.Host;
    case MH_FROM: return &a.From;
    case MH_MAILDOMAIN: return &a.MailDomain;
    case MH_USERNAME: return &a.UserName;
    case MH_PASSWORD: return &a.Password;
    case MH_NTLMDOMAIN: return &a.NtlmDomain;
    case MH_TLSSHA1: return &a.TlsSha1Fingerprint;
    case MH_TLSMD5: return &a.TlsMd5Fingerprint;
    case MH_TLSPRIORITIES: return &a.TlsPriorities;
    default: return nullptr;
  }
}

// AccessLevel is the only field taken from the record rather than the account.
int32_t* mailHost_IntField(MailHost& h, int column) {
  SmtpMailHost& a = h.account;
  switch (column) {
    case MH_DELAYTIME: return &a.DelayTime;
    case MH_PORT: return &a.Port;
    case MH_NETTIMEOUT: return &a.NetTimeout;
    case MH_KEEPBCC: return &a.KeepBcc;
    case MH_TLS: return &a.Tls;
    case MH_TLSNOSTARTTLS: return &a.TlsNoStartTls;
    case MH_TLSNOCERTCHECK: return &a.TlsNoCertCheck;
    case MH_TLSFORCESSLV3: return &a.TlsForceSslv3;
    case MH_TLSMINDHPRIMEBITS: return &a.TlsMinDhPrimeBits;
    case MH_ACCESSLEVEL: return &h.AccessLevel;
    default: return nullptr;
  }
}

// The old text is wiped before it is freed; a null or empty text leaves the field null, so an
// empty value clears it.
void mailHost_SetText(char** field, const char* text) {
  if (field == nullptr) return;
  if (*field) {
    explicit_bzero(*field, strlen(*field));
    free(*field);
  }
  *field = text && *text ? strdup(text) : nullptr;
}

// Callers hold the host's lock, or the record is not published yet.
void mailHost_ApplyLocked(MailHost* h, const PutValue* v) {
  switch (v->ColumnId) {
    case MH_IDENTIFIER:
      snprintf(h->Identifier, sizeof h->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      h->account.Identifier = h->Identifier;
      return;
    case MH_AUTHENTICATE:
      mailHost_SetText(&h->account.authentication, nullptr);
      if (v->Value.Int) h->account.authentication = strdup("");
      return;
    case MH_PASSWORD:
      // A null text or the mask lands on "" and so clears the password; mailHost_Verify removes
      // mask values from the item it checks.
      mailHost_SetText(&h->account.Password, v->Value.Text && strcmp(v->Value.Text, kMask) != 0 ? v->Value.Text : "");
      return;
    default: break;
  }
  if (char** t = mailHost_TextField(h->account, v->ColumnId)) {
    mailHost_SetText(t, v->Value.Text);
  } else if (int32_t* n = mailHost_IntField(*h, v->ColumnId)) {
    *n = v->Value.Int;
    if (v->ColumnId == MH_NETTIMEOUT && *n < 1) *n = 30;
  }
}

// Takes the table lock only to reach the host lock, as the lock order asks, and refreshes
// account.index for every value.
void mailHost_Apply(int i, const PutValue* v) {
  MailHost* h = mailHost_Get(i);
  if (!h || !v) return;
  MailHost_LockResource();
  MailHost_LockSmptHost(i);
  MailHost_UnLockResource();
  mailHost_ApplyLocked(h, v);
  h->account.index = i;
  MailHost_UnLockSmptHost(i);
}

// An empty text means no pin. Otherwise the text is hex pairs joined by colons: 20 bytes need
// 20*3-1 = 59 characters, as in "AB:CD:...", and 16 bytes need 47.
bool mailHost_FingerprintOk(const char* text, int bytes) {
  if (!text || !*text) return true;
  if (strlen(text) != static_cast<size_t>(bytes * 3 - 1)) return false;
  for (int b = 0; b < bytes; ++b) {
    const char* p = text + b * 3;
    if (!isxdigit(static_cast<unsigned char>(p[0])) || !isxdigit(static_cast<unsigned char>(p[1]))) return false;
    if (b + 1 < bytes && p[2] != ':') return false;
  }
  return true;
}

PutValue* mailHost_Find(PutRequestItem* item, int column) {
  for (PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId == column) return v;
  return nullptr;
}

// Unlinks the value from the list without freeing it.
void mailHost_Remove(PutRequestItem* item, PutValue* target) {
  for (PutValue** p = &item->Values; *p; p = &(*p)->Next)
    if (*p == target) {
      *p = target->Next;
      return;
    }
}

// Whether the value changes a setting that decides where the account's password is sent: the
// server's address and port and every TLS setting (turning the certificate check off, dropping a
// pinned fingerprint, ...). A value equal to the current one changes nothing: forms send them all.
bool mailHost_ChangesDestination(MailHost& h, const PutValue* v) {
  // Every column listed has a field in mailHost_TextField or mailHost_IntField, so the
  // dereferences below have a target; a column added here needs one there too.
  switch (v->ColumnId) {
    case MH_HOST:
    case MH_TLSSHA1:
    case MH_TLSMD5:
    case MH_TLSPRIORITIES: {
      const char* now = *mailHost_TextField(h.account, v->ColumnId);
      return strcmp(now ? now : "", v->Value.Text ? v->Value.Text : "") != 0;
    }
    case MH_PORT:
    case MH_TLS:
    case MH_TLSNOSTARTTLS:
    case MH_TLSNOCERTCHECK:
    case MH_TLSFORCESSLV3:
    case MH_TLSMINDHPRIMEBITS: return *mailHost_IntField(h, v->ColumnId) != v->Value.Int;
    default: return false;
  }
}

// A stored password must not follow a new destination that a lower level chose: an EDIT that
// moves a host with a password elsewhere needs the level that makes hosts and gives them their
// credentials (or the host's own level when that is higher), unless the same item sets a new
// password or removes it, so that nothing stored leaves. The mask "************" keeps the stored
// password and so sets nothing.
bool mailHost_MayRedirect(MailHost& h, const PutRequestItem* item) {
  // No stored password means nothing can leave. The needed level is the higher of PB_ACCESS_SYSTEM
  // and the host's AccessLevel, a negative level counting as 0. Any password value other than the
  // mask, an empty one included, lets the item through at once, before later values are looked at.
  if (!h.account.Password) return true;
  const unsigned needed = std::max(PB_ACCESS_SYSTEM, static_cast<unsigned>(std::max(h.AccessLevel, 0)));
  if (PBAccess_HasLevel(needed)) return true;
  bool moves = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId == MH_PASSWORD && !(v->Value.Text && strcmp(v->Value.Text, kMask) == 0)) return true;
    moves = moves || mailHost_ChangesDestination(h, v);
  }
  return !moves;
}

// Checks the access for the verb first, then each value, then the item as a whole. NEW and DELETE
// need level 100; DELETE also needs a host that no recipient uses, and it returns before any value
// is checked. Template verbs are refused and RESTORE skips the access checks here. Every other
// verb needs an existing host and its level, and EDIT also needs mailHost_MayRedirect. A
// plain-text password is replaced in the request by its stored form.
int mailHost_Verify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    mailHost_TestRecipient[0] = '\0';
    *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  const bool restore = verb == PB_VERB_RESTORE;
  MailHost* h = mailHost_Get(item->Index);
  if (verb == PB_VERB_NEW) {
    if (!PBAccess_HasLevel(100)) return refuse(PB_RESULT_ACCESS);
  } else if (verb == PB_VERB_DELETE) {
    if (!PBAccess_HasLevel(100) || Recipient_IsMailHostUsed(item->Index)) return refuse(PB_RESULT_ACCESS);
    *code = 0;
    return 0;
  } else if (verb == PB_VERB_TEMPLATE_NEW || verb == PB_VERB_TEMPLATE_EDIT) {
    return refuse(PB_RESULT_ACCESS);
  } else if (!restore) {
    if (!h || !PBAccess_HasLevel(static_cast<unsigned>(h->AccessLevel))) return refuse(PB_RESULT_ACCESS);
    if (verb == PB_VERB_EDIT && !mailHost_MayRedirect(*h, item)) return refuse(PB_RESULT_ACCESS);
  }
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  // Starting values of the final check: the host's own for an EDIT.
  const bool edit = verb == PB_VERB_EDIT && h;
  bool host = edit && h->account.Host, port = edit && h->account.Port > 0;
  bool auth = edit && h->account.authentication, user = edit && h->account.UserName;
  bool password = edit && h->account.Password;
  bool accountValue = false;
  const char* cmd = nullptr;
  const char* testRecipient = nullptr;
  int cmds = 0, recipients = 0;
  for (PutValue* v = item->Values; v;) {
    // next is taken first because the mask case unlinks v from the list.
    PutValue* next = v->Next;
    const char* text = v->Value.Text;
    switch (v->ColumnId) {
      case MH_I: return refuse(PB_RESULT_VALUES);
      case MH_HOST: host = text && *text, accountValue = true; break;
      case MH_USERNAME: user = text && *text, accountValue = true; break;
      case MH_PORT:
        if (v->Value.Int < 1 || v->Value.Int > 65535) return refuse(PB_RESULT_VALUES);
        port = true, accountValue = true;
        break;
      case MH_NETTIMEOUT:
        // A value below 1 is refused, except 0 in a RESTORE; 0 then becomes 30 and 1 to 9 become
        // 10, so e.g. 5 is stored as 10.
        if (v->Value.Int < 1 && !(restore && v->Value.Int == 0)) return refuse(PB_RESULT_VALUES);
        if (v->Value.Int == 0) v->Value.Int = 30;
        if (v->Value.Int < 10) v->Value.Int = 10;
        accountValue = true;
        break;
      case MH_AUTHENTICATE:
        if (v->Value.Int != 0 && v->Value.Int != 1) return refuse(PB_RESULT_VALUES);
        auth = v->Value.Int == 1, accountValue = true;
        break;
      case MH_PASSWORD: {
        accountValue = true;
        // The mask is removed so the stored password stays; in a RESTORE it still counts as a
        // password present.
        if (text && strcmp(text, kMask) == 0) {
          mailHost_Remove(item, v);
          if (restore) password = true;
          break;
        }
        // An empty password clears the stored one, so authentication without it is refused below.
        if (!text || !*text) {
          password = false;
          break;
        }
        char plain[PASSWORD_MAX_LENGTH + 1] = {};
        // A text that already decodes is a stored form and passes as it is; a plain text is
        // encoded and written over the request's own text once that text is wiped.
        bool stored = Password_DecryptPassword(plain, text, PASSWORD_MAX_LENGTH, 1);
        explicit_bzero(plain, sizeof plain);
        if (!stored) {
          if (strlen(text) >= 60) return refuse(19);
          char* enc = MailHost_EncodePassword(text);
          if (!enc || strlen(enc) >= static_cast<size_t>(PBREQPUT_TEXT_SIZE)) {
            free(enc);
            return refuse(PB_RESULT_VALUES);
          }
          explicit_bzero(v->Value.Text, strlen(v->Value.Text));
          snprintf(v->Value.Text, PBREQPUT_TEXT_SIZE, "%s", enc);
          free(enc);
        }
        password = true;
        break;
      }
      case MH_TLSSHA1:
        if (!mailHost_FingerprintOk(text, 20)) return refuse(PB_RESULT_VALUES);
        accountValue = true;
        break;
      case MH_TLSMD5:
        if (!mailHost_FingerprintOk(text, 16)) return refuse(PB_RESULT_VALUES);
        accountValue = true;
        break;
      case MH_CMD:
        // Cmd and TestRecipient belong only to the CMD verb and may each appear once.
        if (verb != PB_VERB_CMD || ++cmds > 1) return refuse(PB_RESULT_ACCESS);
        cmd = text ? text : "";
        break;
      case MH_TESTRECIPIENT:
        if (verb != PB_VERB_CMD || ++recipients > 1) return refuse(PB_RESULT_ACCESS);
        testRecipient = text ? text : "";
        break;
      case MH_SRVINFSTATUS:
      case MH_SRVINFMSG:
      case MH_SRVINFERRCODE:
      case MH_SRVINFCONF:
      case MH_TESTMSGRUNSTAT:
      case MH_TESTMSGSENDSTAT:
      case MH_TESTMSGSENDRESULT:
      // The server-information and test-mail columns are read-only.
      case MH_TESTMSGSENDRESULTMSG: return refuse(21);
      case MH_FLAGS:
        // Flags is accepted only in a RESTORE.
        if (!restore) return refuse(21);
        break;
      default: break;
    }
    v = next;
  }
  // A command carries no account values. TEST_MSG needs a plain recipient address, which is kept
  // for mailHost_Cmd. A recipient without a command gives 13; a command without a recipient passes
  // here, and mailHost_Cmd then refuses TEST_MSG with 13.
  if (cmd || testRecipient) {
    if (accountValue) return refuse(PB_RESULT_ACCESS);
    if (cmd && testRecipient) {
      if (strncmp(cmd, "TEST_MSG", 20) != 0) return refuse(10);
      if (!*testRecipient) return refuse(13);
      // The address goes into a mail header and the SMTP envelope.
      if (!Recipient_IsPlainAddress(testRecipient)) return refuse(PB_RESULT_VALUES);
      snprintf(mailHost_TestRecipient, sizeof mailHost_TestRecipient, "%s", testRecipient);
    } else if (testRecipient) {
      return refuse(13);
    }
  } else if (verb != PB_VERB_CMD) {
    if (!host || !port) return refuse(PB_RESULT_MISSING);
    if (auth && (!user || !password)) return refuse(PB_RESULT_VALUES);
  }
  *code = 0;
  return 0;
}

// A free slot of 0 means none. The identifier is generated only when the item brings none, and it
// is then passed to ResourceType_WriteNew as a given value. On failure the new record is freed and
// item->Index set to 0; on success item->Identifier points into the record.
int mailHost_New(PutRequestItem* item, int* code) {
  int slot = ResourceType_FreeSlot(&MailHost_Type);
  MailHost* h = slot ? MailHost_Create(slot) : nullptr;
  char id[65] = {};
  const bool given = ResourceType_HasValue(item, MH_IDENTIFIER);
  const ResourceGivenValue values[] = {{MH_IDENTIFIER, id}, {}};
  // The short-circuit order means no identifier is generated and nothing is written without a
  // record.
  bool ok = h && (given || mailHost_CreateID(id, sizeof id, slot) == 0) &&
            ResourceType_WriteNew(&MailHost_Type, slot, item, PB_ALLOC_POOL, given ? nullptr : values, nullptr,
                                  nullptr, 0) == 0;
  if (!ok) {
    if (h) MailHost_Free(slot);
    item->Index = 0;
    *code = PB_RESULT_CREATE;
    return -1;
  }
  item->Identifier = h->Identifier;
  *code = 0;
  return slot;
}

int mailHost_Edit(PutRequestItem* item, int* code) {
  // Any failure of ResourceType_ExecEdit reports PB_RESULT_FAILED, whatever code it set.
  if (ResourceType_ExecEdit(&MailHost_Type, item, code, nullptr) != 0) *code = PB_RESULT_FAILED;
  return *code;
}

int mailHost_Delete(PutRequestItem* item, int* code) {
  // The server-information request works on the host's record until it ends.
  if (mqueue_api_is_get_server_info_running()) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  if (ResourceType_ExecDelete(&MailHost_Type, item, code, nullptr) != 0) *code = PB_RESULT_FAILED;
  return *code;
}

// A restored row without an identifier gets a generated one added to the request before the
// restore runs.
int mailHost_Restore(PutRequestItem* item, int* code) {
  if (!mailHost_Find(item, MH_IDENTIFIER)) {
    char id[65];
    if (mailHost_CreateID(id, sizeof id, item->Index) != 0 ||
        !PBReqPutParser_AddValueToRequest(item, MH_IDENTIFIER, PB_ALLOC_POOL, id)) {
      *code = PB_RESULT_FAILED;
      return -1;
    }
  }
  return ResourceType_ExecRestore(&MailHost_Type, item, code, nullptr);
}

// Only the first value is taken as the command, so Cmd must lead the value list. Every return
// clears the test recipient kept by mailHost_Verify.
int mailHost_Cmd(PutRequestItem* item, int* code) {
  auto result = [&](int c) {
    *code = c;
    mailHost_TestRecipient[0] = '\0';
    return c == 0 ? 0 : -1;
  };
  if (!item->Values || item->Values->ColumnId != MH_CMD) return result(10);
  MailHost* h = mailHost_Get(item->Index);
  if (!h) return result(PB_RESULT_INDEX);
  const char* cmd = item->Values->Value.Text ? item->Values->Value.Text : "";
  if (strcmp(cmd, "GET_SERVER_INFO") == 0) {
    if (mqueue_api_is_get_server_info_running()) {
      TVLOG_ERROR("Command GET_SERVER_INFO is already running");
      return result(11);
    }
    if (!h->account.Host || h->account.Port <= 0) return result(13);
    // The record's message and copy are replaced under the host lock, the table lock being taken
    // only to reach it. The copy keeps the stored password (decode 0), and SrvInfErrCode is set to
    // -1 before the query starts.
    MailHost_LockResource();
    MailHost_LockSmptHost(item->Index);
    MailHost_UnLockResource();
    free(h->SrvInf.SrvInfMsg);
    h->SrvInf.SrvInfMsg = nullptr;
    SmtpMailHost_Free(&h->SrvInf.SrvInfAccount);
    h->account.index = item->Index;
    h->account.Identifier = h->Identifier;
    h->SrvInf.SrvInfAccount = SmtpMailHost_Dup(&h->account, 0);
    h->SrvInf.SrvInfErrCode = -1;
    MailHost_UnLockSmptHost(item->Index);
    if (!h->SrvInf.SrvInfAccount) {
      TVLOG_ERROR("Out of memory!");
      return result(12);
    }
    // When the query cannot be started, the copy is freed again and the message stays cleared.
    if (mqueue_api_get_server_info(&h->SrvInf) != 0) {
      SmtpMailHost_Free(&h->SrvInf.SrvInfAccount);
      return result(11);
    }
    return result(0);
  }
  if (strcmp(cmd, "TEST_MSG") == 0) {
    // MailHost_GetSmtpMailHost refuses an account without host or port, or, with authentication,
    // without user name and password, logging the first missing item.
    SmtpMailHost* account = MailHost_GetSmtpMailHost(item->Index);
    if (!account) {
      TVLOG_ERROR("Could not get the SMTP host structure.");
      return result(PB_RESULT_CREATE);
    }
    if (!mailHost_TestRecipient[0]) {
      TVLOG_ERROR("Missing recipient address.");
      return result(13);
    }
    int rc = send_mail_buf(mailHost_TestRecipient, "Test mail", "Test mail", account, mailHost_Type, item->Index, 0);
    if (rc != 0) {
      TVLOG_ERROR("Could not queue the test mail. Error: %s.", mqueue_api_exitcode_to_string(rc));
      return result(11);
    }
    return result(0);
  }
  return result(10);
}

void mailHost_MarkDelete(int i) {
  if (MailHost* h = mailHost_Get(i)) h->deleteMark = ParBank_NewDeleteMark();
}

int mailHost_IndexIsValid(int i) { return mailHost_Get(i) ? 1 : 0; }

// Returned pointers lead into the record or into static buffers that the next call overwrites.
// status is 1 only for an index above MAILHOST_MAX; a missing host gives status 0 and null. Name
// has no field in the record, so it also gives null.
const void* mailHost_GetValue(int index, int columnId, int* status) {
  static int32_t scratch;
  static char text[256];
  if (!status) return nullptr;
  if (index > MAILHOST_MAX) {
    *status = 1;
    return nullptr;
  }
  *status = 0;
  MailHost* h = mailHost_Get(index);
  if (!h) return nullptr;
  SmtpMailHost& a = h->account;
  switch (columnId) {
    case MH_I: scratch = index; return &scratch;
    case MH_IDENTIFIER: return h->Identifier;
    case MH_AUTHENTICATE: scratch = a.authentication ? 1 : 0; return &scratch;
    case MH_PASSWORD: return a.Password ? kMask : "";  // never the stored form
    case MH_SRVINFSTATUS: scratch = mqueue_api_is_get_server_info_running(); return &scratch;
    case MH_SRVINFERRCODE: return &h->SrvInf.SrvInfErrCode;
    case MH_SRVINFMSG:
    case MH_SRVINFCONF: return h;  // printed by the type's printer
    case MH_TESTMSGRUNSTAT: scratch = mqueue_api_get_test_run_state(); return &scratch;
    case MH_TESTMSGSENDSTAT: scratch = mqueue_api_get_test_send_state(mailHost_Type, index); return &scratch;
    case MH_TESTMSGSENDRESULT: scratch = mqueue_api_get_test_result(); return &scratch;
    case MH_TESTMSGSENDRESULTMSG: {
      int rc = mqueue_api_get_test_result();
      snprintf(text, sizeof text, "%s", rc ? mqueue_api_exitcode_to_string(rc) : "");
      return text;
    }
    case MH_WACCESS: scratch = PBAccess_HasLevel(static_cast<unsigned>(h->AccessLevel)); return &scratch;
    case MH_FLAGS: scratch = 0; return &scratch;
    default: break;
  }
  // A null text reads as an empty one.
  if (char** t = mailHost_TextField(a, columnId)) return *t ? *t : "";
  if (int32_t* n = mailHost_IntField(*h, columnId)) return n;
  return nullptr;
}

// The server's answer is outside text: it goes into the reply only as well-formed JSON.
int mailHost_PrintSrvInf(int index, int columnId, char* out, size_t room, bool json) {
  // SrvInfMsg is parsed and dumped again in compact form under the host lock; text that is not
  // JSON, or that does not fit with its terminator in the room left, prints as [].
  MailHost* h = mailHost_Get(index);
  if (!h) return 0;
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", columnId == MH_SRVINFMSG ? "SrvInfMsg" : "SrvInfConf") : 0;
  if (columnId == MH_SRVINFMSG) {
    MailHost_LockResource();
    MailHost_LockSmptHost(index);
    MailHost_UnLockResource();
    char* dumped = nullptr;
    if (h->SrvInf.SrvInfMsg) {
      json_error_t err;
      json_t* doc = json_loads(h->SrvInf.SrvInfMsg, 0, &err);
      if (doc) dumped = json_dumps(doc, JSON_COMPACT);
      json_decref(doc);
    }
    MailHost_UnLockSmptHost(index);
    if (dumped && strlen(dumped) + 1 < room - n)
      n += PBReqReply_Format(out, room, n, "%s", dumped);
    else
      n += PBReqReply_Format(out, room, n, "[]");
    free(dumped);
    return n;
  }
  const SmtpMailHost* copy = h->SrvInf.SrvInfAccount;
  // The flat form only tells whether a queried copy exists: 1 or 0.
  if (!json) return n + PBReqReply_Format(out, room, n, "%d", copy ? 1 : 0);
  // Without a name the comparison cannot be shown: the composed form needs JSON.
  n = 0;
  // Lists the TLS settings in which the queried copy differs from the current account, then
  // "SrvInfConf" : 1. E.g. a copy with Tls 1 against an account with Tls 0 and equal TlsNoStartTls
  // gives "Tls" : 1,"SrvInfConf" : 1. No difference, or no copy, gives "SrvInfConf" : 0.
  bool tls = copy && copy->Tls != h->account.Tls, noStart = copy && copy->TlsNoStartTls != h->account.TlsNoStartTls;
  if (!tls && !noStart) return PBReqReply_Format(out, room, 0, "\"%s\" : 0", "SrvInfConf");
  if (tls) n += PBReqReply_Format(out, room, n, "\"Tls\" : %d", copy->Tls);
  if (noStart) n += PBReqReply_Format(out, room, n, "%s\"TlsNoStartTls\" : %d", tls ? "," : "", copy->TlsNoStartTls);
  return n + PBReqReply_Format(out, room, n, ",\"%s\" : 1", "SrvInfConf");
}

int mailHost_PrintJson(int index, int columnId, int kind, const void* value, char* out, size_t room) {
  // The two composed columns go to mailHost_PrintSrvInf and all others to the common column
  // printer.
  if (columnId == MH_SRVINFMSG || columnId == MH_SRVINFCONF)
    return mailHost_PrintSrvInf(index, columnId, out, room, true);
  return ResourceType_PrintColumn(&MailHost_Type, index, columnId, kind, value, out, room, true);
}

int mailHost_PrintFlat(int index, int columnId, int kind, const void* value, char* out, size_t room) {
  if (columnId == MH_SRVINFMSG || columnId == MH_SRVINFCONF)
    return mailHost_PrintSrvInf(index, columnId, out, room, false);
  return ResourceType_PrintColumn(&MailHost_Type, index, columnId, kind, value, out, room, false);
}

// No dependant types; the zero entry ends the list.
const ResourceDependant mailHost_Dependants[] = {{0, nullptr, nullptr}};

// All seven entries are Open; the level checks of this type are made in mailHost_Verify.
constexpr ResourceAccessPolicy mailHost_Access = {{ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Open,
                                                   ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Open,
                                                   ResourceAccess::Open}};

// Every column gets PB_COLFLAG_BACKUP_A.
#define MH_COL(ID, NAME, VK, FK, ST, DEF) PB_Column(ID, NAME, VK, FK, ST, DEF, PB_COLFLAG_BACKUP_A)

}  // namespace

// Storage differs per column: Name is kept only in the database, Cmd, TestRecipient and Cnt
// nowhere, and the server and test status columns only in memory. New records default to
// NetTimeout 30, TlsMinDhPrimeBits -1 and AccessLevel 50.
const ColumnDef MailHost_Columns[] = {
    MH_COL(MH_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0)),
    MH_COL(MH_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("Mhst")),
    MH_COL(MH_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr("MailHost")),
    MH_COL(MH_DELAYTIME, "DelayTime", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0)),
    MH_COL(MH_HOST, "Host", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("")),
    MH_COL(MH_PORT, "Port", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0)),
    MH_COL(MH_NETTIMEOUT, "NetTimeout", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(30)),
    MH_COL(MH_FROM, "From", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("")),
    MH_COL(MH_MAILDOMAIN, "MailDomain", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("")),
    MH_COL(MH_KEEPBCC, "KeepBcc", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0)),
    MH_COL(MH_AUTHENTICATE, "Authenticate", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0)),
    MH_COL(MH_USERNAME, "UserName", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("")),
    MH_COL(MH_PASSWORD, "Password", PB_VK_TEXT, PB_FK_SECRET, PB_STORE_BOTH, PB_DefaultPtr("")),
    MH_COL(MH_NTLMDOMAIN, "NtlmDomain", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("")),
    MH_COL(MH_TLS, "Tls", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0)),
    MH_COL(MH_TLSSHA1, "TlsSha1Fingerprint", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("")),
    MH_COL(MH_TLSMD5, "TlsMd5Fingerprint", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("")),
    MH_COL(MH_TLSNOSTARTTLS, "TlsNoStartTls", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0)),
    MH_COL(MH_TLSNOCERTCHECK, "TlsNoCertCheck", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0)),
    MH_COL(MH_TLSFORCESSLV3, "TlsForceSslv3", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0)),
    MH_COL(MH_TLSMINDHPRIMEBITS, "TlsMinDhPrimeBits", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(-1)),
    MH_COL(MH_TLSPRIORITIES, "TlsPriorities", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("")),
    MH_COL(MH_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("")),
    MH_COL(MH_TESTRECIPIENT, "TestRecipient", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("")),
    MH_COL(MH_SRVINFSTATUS, "SrvInfStatus", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0)),
    MH_COL(MH_SRVINFMSG, "SrvInfMsg", PB_VK_COMPOSED, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0)),
    MH_COL(MH_SRVINFERRCODE, "SrvInfErrCode", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0)),
    MH_COL(MH_SRVINFCONF, "SrvInfConf", PB_VK_COMPOSED, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0)),
    MH_COL(MH_TESTMSGRUNSTAT, "TestMsgRunStat", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0)),
    MH_COL(MH_TESTMSGSENDSTAT, "TestMsgSendStat", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0)),
    MH_COL(MH_TESTMSGSENDRESULT, "TestMsgSendResult", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0)),
    MH_COL(MH_TESTMSGSENDRESULTMSG, "TestMsgSendResultMsg", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr("")),
    MH_COL(MH_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50)),
    MH_COL(MH_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0)),
    MH_COL(MH_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0)),
    MH_COL(MH_FLAGS, "Flags", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0)),
    PB_ColumnEnd(),
};

// Binds the record table, the request handlers and the update steps above into the MAILHOST type.
const ResourceTypeDesc MailHost_Type = {
    .Keyword = "MAILHOST",
    .Columns = MailHost_Columns,
    .Capacity = MAILHOST_MAX,
    .StructId = MAILHOST_STRUCT_ID,
    .Slots = {.Get = mailHost_Slot, .Alloc = mailHost_Alloc, .Free = MailHost_Free, .Apply = mailHost_Apply},
    .GetValue = mailHost_GetValue,
    .PrintJson = mailHost_PrintJson,
    .PrintFlat = mailHost_PrintFlat,
    .Updates = mailHost_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = mailHost_Access,
    .AccessLevelColumn = MH_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_MAILHOST,
            .TypeName = "MailHost",
            .GetParent = nullptr,
            .IndexIsValid = mailHost_IndexIsValid,
            .ParsePath = nullptr,
            .BelongsTo = nullptr,
            .Dependants = mailHost_Dependants},
    .MarkDelete = mailHost_MarkDelete,
    .PutEdit = mailHost_Edit,
    .PutVerify = mailHost_Verify,
    .PutNew = mailHost_New,
    .PutDelete = mailHost_Delete,
    .PutCmd = mailHost_Cmd,
    .PutRestore = mailHost_Restore,
};

// Empties the record table before the type is registered; returns what the registration gives,
// which is also kept for MailHost_GetResourceType.
int MailHost_RegisterType() {
  MailHost_InitTable();
  mailHost_Type = ParBank_RegisterResourceType(&MailHost_Type);
  return mailHost_Type;
}

int MailHost_GetResourceType() { return mailHost_Type; }
