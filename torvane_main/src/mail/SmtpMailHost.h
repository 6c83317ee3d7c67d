// SMTP account record and server-information record shared between the main
// program and the mail library libtorvane_mail.so. Both sides are built from
// this header, so the layout below is the contract: fields are only ever
// appended, never reordered.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SmtpMailHost {
  int32_t index;               // MailHost slot, set when the account is fetched
  char *Identifier;            // the host's identifier
  int32_t reserved1;           // always 0
  int32_t reserved2;           // always 0
  int32_t DelayTime;
  char *Host;                  // server name or address; null when empty
  int32_t Port;
  int32_t NetTimeout;          // seconds
  char *From;                  // sender address, "addr" or "Name <addr>"
  char *MailDomain;            // domain for message ids and the greeting
  int32_t KeepBcc;             // 0 drops Bcc lines from the header sent
  char *authentication;        // null: no login; "" any method; else a method name
  char *UserName;
  char *Password;              // stored form in the host, plain in a delivery copy
  char *NtlmDomain;
  int32_t Tls;
  char *TlsSha1Fingerprint;    // "AA:BB:..." (20 bytes) or null
  char *TlsMd5Fingerprint;     // "AA:BB:..." (16 bytes) or null
  int32_t TlsNoStartTls;       // with Tls: TLS from the first byte instead of STARTTLS
  int32_t TlsNoCertCheck;      // 1 turns the server certificate check off
  int32_t TlsForceSslv3;
  int32_t TlsMinDhPrimeBits;
  char *TlsPriorities;
} SmtpMailHost;

// Server-information record: lives inside the MailHost; the requester sets
// SrvInfErrCode to -1 and SrvInfMsg to null, the library fills both in.
typedef struct MailHostInfo {
  int SrvInfErrCode;
  char *SrvInfMsg;             // JSON text on the heap (malloc), freed by the program
  SmtpMailHost *SrvInfAccount; // copy made for the request, password as stored
} MailHostInfo;

// The library's entry points, resolved with dlsym in this order.
typedef const char *(*exitcode_to_string_fn)(int code);
typedef int (*msmtp_check_and_send_mail_fn)(FILE *recipients, FILE *header, FILE *body, SmtpMailHost *account);
typedef int (*msmtp_get_serverinfo_fn)(MailHostInfo *info);
typedef const char *(*msmtp_sanitize_string_fn)(const char *text);
typedef char *(*expand_tilde_fn)(const char *path);

#ifdef __cplusplus
}
#endif
