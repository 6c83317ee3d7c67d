// Mail host records: the SMTP accounts of the MAILHOST resource type in their slot table, the
// locks through which other threads reach an account, and the copies made for a delivery.
//
// Lock order: mailHost_mutex (the table), then the host's own mutex. A thread other than the
// application motor takes the table lock, the host lock, releases the table lock, reads or copies
// the account and releases the host lock; writers on the application motor do the same.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "SmtpMailHost.h"

constexpr uint32_t MAILHOST_STRUCT_ID = 0x4d485354;
constexpr int MAILHOST_MAX = 128;

struct MailHost {
  uint32_t structId;
  char Identifier[65];
  SmtpMailHost account;        // its Identifier points at the field above while set
  int32_t AccessLevel;
  int32_t Flags;
  pthread_mutex_t hostMutex;   // guards the account against the threads that copy it
  MailHostInfo SrvInf;         // error code, JSON text and account copy of the last server query
  int32_t NextSendTime;        // monotonic second before which nothing is sent through the host
  int32_t deleteMark;
  const char* testRecipient;   // points into the request being executed
};

// Creates the table lock (priority inheritance) once and empties the slot table, freeing any
// record left in it. For the type's registration. 0, or the error number of the lock's creation.
int MailHost_InitTable();
// -2 outside 1..128, 1 free, -1 wrong struct id, 0 valid.
int MailHost_IndexStatus(int i);
// The record of a valid slot, else null. For the type's own handlers.
MailHost* MailHost_GetRecord(int i);
// The embedded account with its index and identifier filled in, or null when the slot holds no
// host or the account lacks a server, a port or, with authentication, a user name or password.
// Other threads hold the host lock while they use it.
SmtpMailHost* MailHost_GetSmtpMailHost(int i);

int MailHost_LockResource();
int MailHost_UnLockResource();
// 0, the error number, or -1 for an index without a host. Locking needs the table lock held.
int MailHost_LockSmptHost(int i);
int MailHost_UnLockSmptHost(int i);

// i when slot i holds a host whose identifier equals the given one (any host for null), else 0.
// Takes both locks itself.
int MailHost_Validate(int i, const char* identifier);

// A copy owning all its texts, or null. decode 1 turns the stored password into the plain one;
// a stored text that does not decode is copied as it is.
SmtpMailHost* SmtpMailHost_Dup(const SmtpMailHost* account, int decode);
// Frees a copy made by SmtpMailHost_Dup (its password wiped first) and clears the pointer.
void SmtpMailHost_Free(SmtpMailHost** copy);

// The stored form of a plain password of up to 59 characters, on the heap; null when it cannot
// be made (too long, or the encoding does not read back).
char* MailHost_EncodePassword(const char* plain);

// Rest time of a host for the mail queue thread: 0 and nothing done for an index without host.
// Both take the table lock: never call them while holding a mail host lock.
int MailHost_GetNextSendTime(int i);
void MailHost_SetNextSendTime(int i, int t);

// Lowest index whose identifier equals the text, -1 when none.
int MailHost_FindByIdentifier(const char* text);
// A new zeroed record with its lock in the free slot i, or null (bad index, slot taken, no
// memory or no lock). Takes the table lock to publish the slot.
MailHost* MailHost_Create(int i);
// -2 outside 1..128, 1 free slot, -1 wrong struct id, 0 freed. Takes both locks itself.
int MailHost_Free(int i);
