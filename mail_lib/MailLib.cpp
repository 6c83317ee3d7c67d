// Entry points of the mail library: result texts, log-safe texts, the spool
// path and the delivery of one mail.
#include "MailLib.h"

#include <pwd.h>
#include <strings.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

// libcurl 8.2 fixed the spelling of this option and deprecated the old one.
#if LIBCURL_VERSION_NUM >= 0x080200
#define MAILLIB_RCPT_ALLOWFAILS CURLOPT_MAIL_RCPT_ALLOWFAILS
#else
#define MAILLIB_RCPT_ALLOWFAILS CURLOPT_MAIL_RCPT_ALLLOWFAILS
#endif

namespace {

struct MailLibText {
  int code;
  const char *text;
};

// exitcode_to_string searches this linearly and the first match wins. It covers the sysexits
// codes, the library's own codes and -1/-100.
constexpr MailLibText mailLib_texts[] = {
    {0, "Success"},
    {-1, "The mail was not queued (queue full or test mail busy)"},
    {-100, "The test mail was given up (mail queue paused)"},
    {EX_USAGE, "Usage error"},
    {EX_DATAERR, "Data format error"},
    {EX_NOINPUT, "Mail file missing or empty"},
    {EX_NOUSER, "Addressee unknown"},
    {EX_NOHOST, "No usable mail host"},
    {EX_UNAVAILABLE, "Service unavailable"},
    {EX_SOFTWARE, "Internal software error"},
    {EX_OSERR, "Mail library busy or operating system error"},
    {EX_OSFILE, "System file missing"},
    {EX_CANTCREAT, "Cannot create output file"},
    {EX_IOERR, "Input/output error while reading the mail"},
    {EX_TEMPFAIL, "Temporary failure, try again later"},
    {EX_PROTOCOL, "Remote error in protocol"},
    {EX_NOPERM, "Permission denied"},
    {EX_CONFIG, "Configuration error"},
    {MAILLIB_ACCOUNT, "The mail host has no usable server, port or sender address"},
    {MAILLIB_NO_MEMORY, "Out of memory or the mail transfer could not be set up"},
    {MAILLIB_BAD_INPUT, "The mail has no valid recipient"},
    {MAILLIB_SENDER_REFUSED, "The server refused the sender address"},
    {MAILLIB_RCPT_REFUSED, "The server refused the recipients"},
    {MAILLIB_DATA_REFUSED, "The server refused the message"},
    {MAILLIB_BUSY, "The server is not available now (421), try again soon"},
    {MAILLIB_TEMP_REFUSED, "The server refused the mail for now, try again later"},
    {MAILLIB_SESSION_REFUSED, "The server refused the session"},
    {MAILLIB_RESOLVE, "The server's name could not be resolved"},
    {MAILLIB_CONNECT, "Could not connect to the server"},
    {MAILLIB_TIMEOUT, "The server did not answer in time"},
    {MAILLIB_CONN_LOST, "The connection to the server broke off"},
    {MAILLIB_TLS_FAILED, "The TLS handshake with the server failed"},
    {MAILLIB_AUTH_FAILED, "Authentication failed"},
    {MAILLIB_CERT_UNTRUSTED, "The server's certificate is not trusted"},
    {MAILLIB_NEEDS_TLS, "The server does not offer STARTTLS, or login needs TLS"},
};

// One getline buffer is reused for every line and freed once at the end.
struct MailLibLine {
  char *p = nullptr;
  size_t cap = 0;
  ~MailLibLine() { free(p); }
  // Next line without its line end; false at the end or on a read error.
  bool next(FILE *f, std::string &out) {
    // getline grows p and cap as a line needs.
    ssize_t n = getline(&p, &cap, f);
    if (n < 0) return false;
    out.assign(p, static_cast<size_t>(n));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return true;
  }
};

// Header as sent: CRLF line ends, control characters removed (header texts
// come from outside and must not be able to add lines), Bcc dropped unless
// the account keeps it, closed by the empty line.
int mailLib_ReadHeader(FILE *f, bool keepBcc, std::string &head) {
  MailLibLine reader;
  std::string line;
  bool skipping = false;
  while (reader.next(f, line)) {
    if (line.empty()) break;
    // Folded lines share the fate of the header they continue, so a Bcc spread over several lines
    // is dropped whole.
    bool continued = line[0] == ' ' || line[0] == '\t';
    if (!continued) skipping = !keepBcc && strncasecmp(line.c_str(), "Bcc:", 4) == 0;
    if (skipping) continue;
    std::string clean;
    for (unsigned char ch : line)
      if ((ch >= 0x20 && ch != 0x7f) || ch == '\t') clean += static_cast<char>(ch);
    // A line left blank by the cleaning is dropped, because an empty line would end the header
    // early.
    if (clean.find_first_not_of(" \t") == std::string::npos) continue;
    head += clean;
    head += "\r\n";
  }
  if (ferror(f)) return EX_IOERR;
  // The empty line that separates the header from the body.
  head += "\r\n";
  return 0;
}

// Each non-blank line is one address. A single bad line fails the whole list, and the partly built
// list stays with the caller.
int mailLib_ReadRecipients(FILE *f, curl_slist *&list) {
  MailLibLine reader;
  std::string line;
  while (reader.next(f, line)) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string a = mailLib_Address(line);
    if (a.empty()) return MAILLIB_BAD_INPUT;
    curl_slist *l = curl_slist_append(list, ("<" + a + ">").c_str());
    if (!l) return MAILLIB_NO_MEMORY;
    list = l;
  }
  if (ferror(f)) return EX_IOERR;
  // A file with only blank lines yields MAILLIB_BAD_INPUT.
  return list ? 0 : MAILLIB_BAD_INPUT;
}

// The text libcurl sends after DATA: the prepared header, then the body with
// every line end made CRLF. libcurl adds the dot-stuffing and the final dot.
struct MailUpload {
  std::string head;
  size_t headPos = 0;
  FILE *body = nullptr;
  // Line-end bytes waiting to go out when buf filled up in the middle of a conversion.
  char pend[3] = {};
  size_t pendLen = 0, pendPos = 0;
  bool prevCr = false, eof = false, readError = false;
};

// The body's line ends are made CRLF: "a\nb" and "a\rb" both become "a\r\nb", "a\r\n" stays, and a
// final lone "\r" gains a '\n'.
size_t mailLib_Read(char *buf, size_t size, size_t n, void *user) {
  auto &u = *static_cast<MailUpload *>(user);
  size_t cap = size * n, out = 0;
  while (out < cap) {
    if (u.pendPos < u.pendLen) {
      buf[out++] = u.pend[u.pendPos++];
      continue;
    }
    u.pendLen = u.pendPos = 0;
    if (u.headPos < u.head.size()) {
      size_t k = std::min(cap - out, u.head.size() - u.headPos);
      memcpy(buf + out, u.head.data() + u.headPos, k);
      u.headPos += k;
      out += k;
      continue;
    }
    // Returning fewer bytes, and in the end 0, tells libcurl the upload is finished.
    if (u.eof) break;
    int ch = getc(u.body);
    if (ch == EOF) {
      if (ferror(u.body)) {
        u.readError = true;
        // readError lets the caller report EX_IOERR instead of libcurl's abort code.
        return CURL_READFUNC_ABORT;
      }
      u.eof = true;
      if (u.prevCr) u.pend[u.pendLen++] = '\n';
      continue;
    }
    if (u.prevCr && ch != '\n') u.pend[u.pendLen++] = '\n';
    if (ch == '\n' && !u.prevCr) u.pend[u.pendLen++] = '\r';
    u.pend[u.pendLen++] = static_cast<char>(ch);
    u.prevCr = ch == '\r';
  }
  return out;
}

} // namespace

const char *exitcode_to_string(int code) {
  for (const auto &t : mailLib_texts)
    if (t.code == code) return t.text;
  return "Unknown error";
}

const char *msmtp_sanitize_string(const char *text) {
  // Per thread: the returned text stays valid until this thread's next call. The input is cut at
  // 511 bytes.
  thread_local char buf[512];
  if (!text) return "(null)";
  std::string s = mailLib_Printable(text, strnlen(text, sizeof buf - 1));
  memcpy(buf, s.c_str(), s.size() + 1);
  return buf;
}

// Returns a strdup'd string for the caller to free. "~/x" uses HOME when it is set, else the
// current user's passwd entry, and "~name/x" uses that user's home. Null when the lookup fails.
char *expand_tilde(const char *path) {
  if (!path) return nullptr;
  if (path[0] != '~') return strdup(path);
  const char *rest = path + 1 + strcspn(path + 1, "/");
  std::string user(path + 1, rest);
  std::string home;
  if (const char *h = getenv("HOME"); user.empty() && h && *h) {
    home = h;
  } else {
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1, in which case 16384 bytes are used.
    std::string buf(sz > 0 ? static_cast<size_t>(sz) : 16384, '\0');
    passwd pw{}, *res = nullptr;
    int rc = user.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res)
                          : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc != 0 || !res || !res->pw_dir) return nullptr;
    home = res->pw_dir;
  }
  return strdup((home + rest).c_str());
}

int msmtp_check_and_send_mail(FILE *recipients, FILE *header, FILE *body, SmtpMailHost *account) {
  if (!recipients || !header || !body) return EX_NOINPUT;
  if (!account || !account->Host || !*account->Host || account->Port < 1 || account->Port > 65535)
    return MAILLIB_ACCOUNT;
  std::string from = mailLib_Address(account->From ? account->From : "");
  if (from.empty()) return MAILLIB_ACCOUNT;
  // Never hand a password to a connection that is not encrypted.
  if (account->authentication && !account->Tls) return MAILLIB_NEEDS_TLS;

  MailConversation c;
  // The recipients and the header are read before libcurl is set up, so bad input fails without
  // any connection.
  if (int rc = mailLib_ReadRecipients(recipients, c.rcpts)) return rc;
  MailUpload up;
  up.body = body;
  if (int rc = mailLib_ReadHeader(header, account->KeepBcc != 0, up.head)) return rc;
  if (int rc = c.setup(*account, account->Tls, account->TlsNoStartTls)) return rc;

  from = "<" + from + ">";
  bool ok = curl_easy_setopt(c.curl, CURLOPT_MAIL_FROM, from.c_str()) == CURLE_OK &&
            curl_easy_setopt(c.curl, CURLOPT_MAIL_RCPT, c.rcpts) == CURLE_OK &&
            // Refused recipients do not stop the mail for the others.
            curl_easy_setopt(c.curl, MAILLIB_RCPT_ALLOWFAILS, 1L) == CURLE_OK &&
            curl_easy_setopt(c.curl, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
            curl_easy_setopt(c.curl, CURLOPT_READFUNCTION, mailLib_Read) == CURLE_OK &&
            curl_easy_setopt(c.curl, CURLOPT_READDATA, &up) == CURLE_OK;
  std::string user;
  if (ok && account->authentication) {
    user = account->UserName ? account->UserName : "";
    std::string method = account->authentication;
    if (account->NtlmDomain && *account->NtlmDomain) {
      user = std::string(account->NtlmDomain) + "\\" + user;
      method = "NTLM";
    }
    // An empty method sets no login options, and libcurl chooses the mechanism.
    std::string options = method.empty() ? "" : "AUTH=" + method;
    ok = curl_easy_setopt(c.curl, CURLOPT_USERNAME, user.c_str()) == CURLE_OK &&
         curl_easy_setopt(c.curl, CURLOPT_PASSWORD, account->Password ? account->Password : "") == CURLE_OK &&
         (options.empty() || curl_easy_setopt(c.curl, CURLOPT_LOGIN_OPTIONS, options.c_str()) == CURLE_OK);
  }
  if (!ok) return MAILLIB_NO_MEMORY;
  CURLcode rc = c.perform();
  // A body read error takes precedence over whatever code libcurl returned.
  if (up.readError) return EX_IOERR;
  return c.resultOf(rc);
}
