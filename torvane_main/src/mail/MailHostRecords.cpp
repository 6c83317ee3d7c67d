/*
 * Keeps the MailHost records in a table of slots 1 to MAILHOST_MAX, each valid only while its
 * struct id matches, guarded by a table mutex and one mutex per record. MailHost_InitTable makes
 * the table mutex and empties the table; MailHost_Create publishes a record under the table lock
 * and MailHost_Free tears it down under both locks, table first. Other threads lock the host and
 * use the embedded account, or take a SmtpMailHost_Dup copy that owns every text and goes back
 * through SmtpMailHost_Free. Password texts are wiped before their memory is freed.
 */
#include "MailHostRecords.h"

#include <cstdlib>
#include <cstring>

#include "Contract.h"
#include "Log.h"
#include "Memory.h"
#include "Mutex.h"
#include "Password.h"

// The table lock; statically usable before the registration replaces it with a priority
// inheritance mutex.
pthread_mutex_t mailHost_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
// Index 0 is never used, so slots run 1 to MAILHOST_MAX and 0 can mean "none" in results.
MailHost* mailHost_table[MAILHOST_MAX + 1];
// Set only after the table mutex was made, so a failed creation is retried by the next
// MailHost_InitTable.
bool mailHost_mutexMade = false;

const char* mailHost_ErrText(int err, char* buf, size_t size) { return strerror_r(err, buf, size); }

bool mailHost_Empty(const char* text) { return !text || !*text; }

MailHost* mailHost_Valid(int i) { return MailHost_IndexStatus(i) == 0 ? mailHost_table[i] : nullptr; }

constexpr int mailHost_textCount = 11;

// Every text pointer of an account, in field order; the identifier is the first.
void mailHost_TextFields(SmtpMailHost* a, char** (&out)[mailHost_textCount]) {
  // Password is found by address, not by position; only the first entry's place matters, since
  // mailHost_FreeTexts skips it for an embedded account.
  char** f[mailHost_textCount] = {&a->Identifier, &a->Host, &a->From, &a->MailDomain, &a->authentication,
                                  &a->UserName, &a->Password, &a->NtlmDomain, &a->TlsSha1Fingerprint,
                                  &a->TlsMd5Fingerprint, &a->TlsPriorities};
  memcpy(out, f, sizeof f);
}

void mailHost_WipeFree(char* text) {
  if (text) explicit_bzero(text, strlen(text));
  free(text);
}

// Frees the texts an account owns; an embedded account's identifier points into its record and
// is left alone.
void mailHost_FreeTexts(SmtpMailHost* a, bool ownsIdentifier) {
  char** fields[mailHost_textCount];
  mailHost_TextFields(a, fields);
  for (int f = ownsIdentifier ? 0 : 1; f < mailHost_textCount; f++) {
    if (fields[f] == &a->Password)
      mailHost_WipeFree(*fields[f]);
    else
      free(*fields[f]);
    *fields[f] = nullptr;
  }
}

// Copies through the terminator. Null gives null, and for a non-null text a null result means no
// memory.
char* mailHost_DupText(const char* text) {
  return text ? static_cast<char*>(Memory_Dup(text, strlen(text) + 1)) : nullptr;
}

// The plain password of a stored text, or a copy of the text itself when it does not decode.
char* mailHost_DecodedPassword(const char* stored) {
  char plain[PASSWORD_MAX_LENGTH + 1] = {};
  char* out = Password_DecryptPassword(plain, stored, PASSWORD_MAX_LENGTH, 1) ? mailHost_DupText(plain)
                                                                               : mailHost_DupText(stored);
  explicit_bzero(plain, sizeof plain);
  return out;
}
}  // namespace

// Records whose struct id does not match stay in their slots, since MailHost_Free returns -1 for
// them without freeing.
int MailHost_InitTable() {
  int rc = 0;
  if (!mailHost_mutexMade) {
    rc = Mutex_InitQuiet(&mailHost_mutex, 1);
    mailHost_mutexMade = rc == 0;
  }
  for (int i = 1; i <= MAILHOST_MAX; i++)
    if (mailHost_table[i]) MailHost_Free(i);
  return rc;
}

int MailHost_IndexStatus(int i) {
  if (i < 1 || i > MAILHOST_MAX) return -2;
  if (!mailHost_table[i]) return 1;
  return mailHost_table[i]->structId == MAILHOST_STRUCT_ID ? 0 : -1;
}

MailHost* MailHost_GetRecord(int i) { return mailHost_Valid(i); }

// Returns a pointer into the record, not a copy. The authentication text serves as a flag: any
// non-null value means on. Only the first missing item is logged, and on failure Identifier is
// cleared again.
SmtpMailHost* MailHost_GetSmtpMailHost(int i) {
  MailHost* h = mailHost_Valid(i);
  if (!h) return nullptr;
  SmtpMailHost* a = &h->account;
  a->index = i;
  a->Identifier = h->Identifier;
  const char* missing = nullptr;
  if (mailHost_Empty(a->Host))
    missing = "The mailhost does not have an host address";
  else if (a->Port == 0)
    missing = "The mailhost does not have a valid port number";
  else if (a->authentication && mailHost_Empty(a->UserName))
    missing = "The mailhost does not have an user name";
  else if (a->authentication && mailHost_Empty(a->Password))
    missing = "The mailhost does not have a password";
  if (!missing) return a;
  TVLOG_ERROR("%s", missing);
  a->Identifier = nullptr;
  return nullptr;
}

int MailHost_LockResource() {
  int rc = pthread_mutex_lock(&mailHost_mutex);
  if (rc != 0) {
    char buf[64];
    TVLOG_ERROR("Could  not lock the resource MailHost: %s!", mailHost_ErrText(rc, buf, sizeof buf));
  }
  return rc;
}

int MailHost_UnLockResource() {
  int rc = pthread_mutex_unlock(&mailHost_mutex);
  if (rc != 0) {
    char buf[64];
    TVLOG_ERROR("Could  not unlock the resource MailHost: %s!", mailHost_ErrText(rc, buf, sizeof buf));
  }
  return rc;
}

// Returns -1 for an invalid slot, apart from the positive error numbers of pthread_mutex_lock; the
// table lock is expected to be held already, keeping the table-then-host order.
int MailHost_LockSmptHost(int i) {
  MailHost* h = mailHost_Valid(i);
  if (!h) return -1;
  TV_EXPECT_HELD(&mailHost_mutex);  // the table lock before a host's
  return pthread_mutex_lock(&h->hostMutex);
}

int MailHost_UnLockSmptHost(int i) {
  MailHost* h = mailHost_Valid(i);
  return h ? pthread_mutex_unlock(&h->hostMutex) : -1;
}

// 0 means a lock failure as well as no match; no slot is numbered 0, so it never collides with a
// match.
int MailHost_Validate(int i, const char* identifier) {
  if (MailHost_LockResource() != 0) return 0;
  int rc = MailHost_LockSmptHost(i);
  MailHost_UnLockResource();
  if (rc != 0) {
    TVLOG_ERROR("Could not lock the smpt mail host with index %d", i);
    return 0;
  }
  // The slot cannot be freed while its host lock is held.
  int result = !identifier || strcmp(identifier, mailHost_table[i]->Identifier) == 0 ? i : 0;
  if (MailHost_UnLockSmptHost(i) != 0) TVLOG_ERROR("Could not unlock the smpt mail host with index %d", i);
  return result;
}

// The copy starts as a byte copy, its text pointers are cleared, and each non-null text of the
// source is duplicated; texts that were null stay null, and any failed duplicate frees the whole
// copy so that null is returned.
SmtpMailHost* SmtpMailHost_Dup(const SmtpMailHost* account, int decode) {
  if (!account) return nullptr;
  auto* copy = static_cast<SmtpMailHost*>(Memory_Malloc(sizeof(SmtpMailHost), __func__, __LINE__));
  if (!copy) return nullptr;
  SmtpMailHost source = *account;
  *copy = source;
  char **from[mailHost_textCount], **to[mailHost_textCount];
  mailHost_TextFields(&source, from);
  mailHost_TextFields(copy, to);
  for (char** f : to) *f = nullptr;  // the copy never points at the account's texts
  bool ok = true;
  for (int n = 0; n < mailHost_textCount; n++) {
    if (!*from[n]) continue;
    *to[n] = to[n] == &copy->Password && decode == 1 ? mailHost_DecodedPassword(*from[n]) : mailHost_DupText(*from[n]);
    if (!*to[n]) ok = false;
  }
  if (!ok) {
    TVLOG_ERROR("Out of memory while copying the account of mail host %d.", account->index);
    SmtpMailHost_Free(&copy);
  }
  return copy;
}

void SmtpMailHost_Free(SmtpMailHost** copy) {
  if (!copy || !*copy) return;
  mailHost_FreeTexts(*copy, true);
  free(*copy);
  *copy = nullptr;
}

// The stored form is checked by decoding it again and comparing it with the plain text; the check
// buffer is wiped whatever the outcome.
char* MailHost_EncodePassword(const char* plain) {
  if (!plain || strlen(plain) >= static_cast<size_t>(PASSWORD_MAX_LENGTH)) return nullptr;
  char stored[Password_EncodedLength(PASSWORD_MAX_LENGTH) + 1];
  char check[PASSWORD_MAX_LENGTH + 1] = {};
  char* out = nullptr;
  // A stored form that does not read back would be sent as the password later; refuse it now.
  if (Password_EncryptPassword(stored, plain, PASSWORD_MAX_LENGTH, 1) &&
      Password_DecryptPassword(check, stored, PASSWORD_MAX_LENGTH, 1) && strcmp(check, plain) == 0)
    out = mailHost_DupText(stored);
  explicit_bzero(check, sizeof check);
  return out;
}

// 0 comes back both for a slot without a host and when the table lock fails.
int MailHost_GetNextSendTime(int i) {
  if (MailHost_LockResource() != 0) return 0;
  MailHost* h = mailHost_Valid(i);
  int t = h ? h->NextSendTime : 0;
  MailHost_UnLockResource();
  return t;
}

void MailHost_SetNextSendTime(int i, int t) {
  if (MailHost_LockResource() != 0) return;
  if (MailHost* h = mailHost_Valid(i)) h->NextSendTime = t;
  MailHost_UnLockResource();
}

int MailHost_FindByIdentifier(const char* text) {
  if (!text) return -1;
  for (int i = 1; i <= MAILHOST_MAX; i++) {
    MailHost* h = mailHost_Valid(i);
    if (h && strcmp(h->Identifier, text) == 0) return i;
  }
  return -1;
}

// Memory_Calloc leaves every text null and every number 0, so a new record has no host and port 0
// until values are applied. The slot is published only after its mutex exists, so no thread finds
// a record without its lock.
MailHost* MailHost_Create(int i) {
  if (i < 1 || i > MAILHOST_MAX) return nullptr;
  if (mailHost_table[i]) {
    TVLOG_ERROR("MailHost(%d) is already in use.", i);
    return nullptr;
  }
  auto* h = static_cast<MailHost*>(Memory_Calloc(sizeof(MailHost), __func__, __LINE__));
  if (!h) return nullptr;
  h->structId = MAILHOST_STRUCT_ID;
  int rc = Mutex_InitQuiet(&h->hostMutex, 1);
  if (rc != 0) {
    char buf[64];
    TVLOG_ERROR("Thread_InitMutex() failed!: %s.", mailHost_ErrText(rc, buf, sizeof buf));
    free(h);
    return nullptr;
  }
  MailHost_LockResource();
  mailHost_table[i] = h;
  MailHost_UnLockResource();
  return h;
}

// The validity check comes before any locking; the host mutex is unlocked before it is destroyed,
// and the slot is emptied while the table lock is still held.
int MailHost_Free(int i) {
  int status = MailHost_IndexStatus(i);
  if (status != 0) return status;
  MailHost* h = mailHost_table[i];
  // Everything is torn down under both locks, so that a thread copying the account never sees
  // it half gone.
  MailHost_LockResource();
  pthread_mutex_lock(&h->hostMutex);
  h->account.Identifier = nullptr;
  SmtpMailHost_Free(&h->SrvInf.SrvInfAccount);
  free(h->SrvInf.SrvInfMsg);
  h->SrvInf.SrvInfMsg = nullptr;
  mailHost_FreeTexts(&h->account, false);
  pthread_mutex_unlock(&h->hostMutex);
  pthread_mutex_destroy(&h->hostMutex);
  h->structId = 0;
  free(h);
  mailHost_table[i] = nullptr;
  MailHost_UnLockResource();
  return 0;
}
