// Inside of the mail library: result codes, one SMTP conversation over libcurl.
#pragma once

#include "SmtpMailHost.h"

#include <curl/curl.h>

#include <string>
#include <vector>

#define MAILLIB_EXPORT extern "C" __attribute__((visibility("default")))

MAILLIB_EXPORT const char *exitcode_to_string(int code);
MAILLIB_EXPORT int msmtp_check_and_send_mail(FILE *recipients, FILE *header, FILE *body, SmtpMailHost *account);
MAILLIB_EXPORT int msmtp_get_serverinfo(MailHostInfo *info);
MAILLIB_EXPORT const char *msmtp_sanitize_string(const char *text);
MAILLIB_EXPORT char *expand_tilde(const char *path);

// The library's own result codes. The mail queue drops a mail on the codes
// marked permanent and tries again later on the others, so a code must only
// be permanent when sending the same mail again cannot help.
enum MailLibCode : int {
  MAILLIB_ACCOUNT = 0x10001,         // permanent: account without host, port or sender
  MAILLIB_NO_MEMORY = 0x10002,       // out of memory or libcurl could not start
  MAILLIB_BUSY = 0x10006,            // 421: server not available now; the queue rests the host 5 s
  MAILLIB_BAD_INPUT = 0x10003,       // permanent: no or malformed recipients
  MAILLIB_SENDER_REFUSED = 0x20001,  // permanent: 5xx to MAIL FROM
  MAILLIB_RCPT_REFUSED = 0x20002,    // permanent: 5xx to every RCPT TO
  MAILLIB_DATA_REFUSED = 0x20003,    // permanent: 5xx to the message
  MAILLIB_TEMP_REFUSED = 0x20004,    // 4xx: server asks to try later
  MAILLIB_SESSION_REFUSED = 0x20005, // permanent: 5xx to greeting, EHLO or another command
  MAILLIB_RESOLVE = 0x30001,         // host name not resolved
  MAILLIB_CONNECT = 0x30002,         // connection refused or host unreachable
  MAILLIB_TIMEOUT = 0x30003,         // server silent for the network time-out
  MAILLIB_CONN_LOST = 0x30004,       // connection broke off or reply not understood
  MAILLIB_TLS_FAILED = 0x40001,      // TLS handshake failed
  MAILLIB_AUTH_FAILED = 0x40003,     // permanent: login refused or no usable method
  MAILLIB_CERT_UNTRUSTED = 0x40005,  // permanent: certificate not trusted or not the pinned one
  MAILLIB_NEEDS_TLS = 0x40006,       // permanent: STARTTLS missing, or login without TLS
};

// One connection to the SMTP server through a libcurl easy handle. The
// server's replies are followed through libcurl's debug hook, which is the
// only place libcurl shows them; commands are kept by their verb only, so
// credentials never stay in memory here.
struct MailConversation {
  CURL *curl = nullptr;
  curl_slist *rcpts = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string lastVerb;     // verb of the last command sent
  std::string failVerb;     // command of the reply that failed the mail
  int failReply = 0;        // its code (4xx or 5xx); later QUIT replies do not hide it
  std::string greeting;
  std::vector<std::string> ehlo; // lines of the last EHLO reply
  int ehloCode = 0;
  bool inEhlo = false;

  bool pinned = false;      // trust only the fingerprints below
  std::string pinSha1, pinMd5; // upper-case hex without colons
  bool certSeen = false;
  std::string certSubject, certIssuer, certNotBefore, certNotAfter, certSha1, certMd5;

  MailConversation() = default;
  MailConversation(const MailConversation &) = delete;
  MailConversation &operator=(const MailConversation &) = delete;
  ~MailConversation();

  // Prepares the handle for the account with the given TLS mode; 0 or a result code.
  int setup(const SmtpMailHost &a, int tls, int noStartTls);
  // Runs the transfer with this conversation as the thread's current one.
  CURLcode perform();
  // Turns the outcome of perform() into a result code (0 when sent).
  int resultOf(CURLcode rc) const;
};

// Text with every control character replaced, for logs and JSON.
std::string mailLib_Printable(const char *s, size_t n);
// Address out of "addr", "<addr>" or "Name <addr>"; empty when unusable.
std::string mailLib_Address(const std::string &text);
