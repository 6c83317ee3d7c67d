// One SMTP connection through libcurl: URL and TLS set-up, certificate
// pinning, following the server's replies and turning failures into codes.
#include "MailLib.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <mutex>

namespace {

// The conversation running on this thread; OpenSSL's verify hook has no user pointer.
thread_local MailConversation *mailLib_current = nullptr;

// Upper-case hex of a fingerprint text, colons and blanks dropped.
std::string mailLib_PinText(const char *s) {
  // Keeps only hex digits, upper-cased, so "ab:cd ef" becomes "ABCDEF". This matches the
  // colon-free digest used in mailLib_Verify.
  std::string out;
  for (; s && *s; ++s)
    if (std::isxdigit(static_cast<unsigned char>(*s))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
  return out;
}

// Bytes 0x0A 0xFF give "0A:FF" with colons or "0AFF" without. An empty result on failure never
// equals a non-empty pin.
std::string mailLib_Digest(X509 *cert, const EVP_MD *md, bool colons) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, md, buf, &n)) return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (colons && i) out += ':';
    out += hex[buf[i] >> 4];
    out += hex[buf[i] & 15];
  }
  return out;
}

std::string mailLib_Name(X509_NAME *name) {
  char buf[512];
  // X509_NAME_oneline cuts the name to fit the buffer, and mailLib_Printable replaces control
  // bytes with '?'.
  if (!name || !X509_NAME_oneline(name, buf, sizeof buf)) return {};
  return mailLib_Printable(buf, strlen(buf));
}

std::string mailLib_Time(const ASN1_TIME *t) {
  BIO *bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string out;
  if (t && ASN1_TIME_print(bio, t)) {
    char *p = nullptr;
    // The memory BIO's data has no NUL, so its length is passed on.
    long n = BIO_get_mem_data(bio, &p);
    if (n > 0) out = mailLib_Printable(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// Sees the server's certificate chain. At depth 0 it keeps the server
// certificate's details for the server information and, when fingerprints
// are pinned, decides trust by them alone.
int mailLib_Verify(int ok, X509_STORE_CTX *x) {
  MailConversation *c = mailLib_current;
  // Without a conversation on this thread, OpenSSL's own verdict stands.
  if (!c) return ok;
  // When pinned, chain certificates above the server's are accepted whatever their errors, because
  // trust then rests only on the depth-0 fingerprint.
  if (X509_STORE_CTX_get_error_depth(x) != 0) return c->pinned ? 1 : ok;
  X509 *cert = X509_STORE_CTX_get_current_cert(x);
  if (!cert) return c->pinned ? 0 : ok;
  // The details are recorded once per conversation, even when the hook runs again at depth 0.
  if (!c->certSeen) {
    c->certSeen = true;
    c->certSubject = mailLib_Name(X509_get_subject_name(cert));
    c->certIssuer = mailLib_Name(X509_get_issuer_name(cert));
    c->certNotBefore = mailLib_Time(X509_get0_notBefore(cert));
    c->certNotAfter = mailLib_Time(X509_get0_notAfter(cert));
    c->certSha1 = mailLib_Digest(cert, EVP_sha1(), true);
    c->certMd5 = mailLib_Digest(cert, EVP_md5(), true);
  }
  if (!c->pinned) return ok;
  // An empty pin skips that hash. pinned requires at least one non-empty pin, so at least one hash
  // is compared.
  bool match = (c->pinSha1.empty() || c->pinSha1 == mailLib_Digest(cert, EVP_sha1(), false)) &&
               (c->pinMd5.empty() || c->pinMd5 == mailLib_Digest(cert, EVP_md5(), false));
  if (match) {
    // Clears any chain error, such as an unknown CA, so that a matching fingerprint completes the
    // handshake.
    X509_STORE_CTX_set_error(x, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// libcurl calls this before the handshake. With pins, setup turned libcurl's peer check off, so
// SSL_VERIFY_PEER is forced here to make a 0 from mailLib_Verify abort the handshake. Without
// pins, the mode stays and the hook only records the certificate.
CURLcode mailLib_SslCtx(CURL *, void *sslctx, void *) {
  auto *ctx = static_cast<SSL_CTX *>(sslctx);
  MailConversation *c = mailLib_current;
  int mode = (c && c->pinned) ? SSL_VERIFY_PEER : SSL_CTX_get_verify_mode(ctx);
  SSL_CTX_set_verify(ctx, mode, mailLib_Verify);
  return CURLE_OK;
}

void mailLib_Line(MailConversation &c, curl_infotype type, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Outgoing lines only set the current verb (upper-cased, up to the first blank). An EHLO starts
  // collecting its reply afresh.
  if (type == CURLINFO_HEADER_OUT) {
    std::string_view verb = line.substr(0, line.find(' '));
    c.lastVerb.clear();
    for (char ch : verb) c.lastVerb += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c.lastVerb == "EHLO") {
      c.inEhlo = true;
      c.ehlo.clear();
      c.ehloCode = 0;
    }
    return;
  }
  // Only lines that start with a three-digit reply code count.
  if (line.size() < 3) return;
  for (int i = 0; i < 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return;
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // A recipient refused for now keeps the mail temporary even when others are refused for good.
  bool keepTemp = c.failVerb == "RCPT" && c.lastVerb == "RCPT" && c.failReply < 500;
  // RCPT answered with 550 and then 450 ends at 450, and 450 then 550 keeps 450, so either order
  // leaves the failure temporary.
  if (code >= 400 && !keepTemp) {
    c.failReply = code;
    c.failVerb = c.lastVerb;
  }
  std::string text = mailLib_Printable(line.data(), line.size());
  // The first coded reply, the server's greeting, is kept.
  if (c.greeting.empty()) c.greeting = text;
  if (c.inEhlo) {
    c.ehlo.push_back(text);
    // "250-" lines continue a multi-line reply and "250 " ends it. ehloCode takes the code of the
    // last line.
    if (line.size() == 3 || line[3] != '-') {
      c.inEhlo = false;
      c.ehloCode = code;
    }
  }
}

// One chunk may hold several lines. It is split after each '\n' and each part goes to
// mailLib_Line. Other info types are ignored, and 0 is the return libcurl expects.
int mailLib_Debug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
  auto &c = *static_cast<MailConversation *>(user);
  if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) {
    std::string_view all(data, size);
    while (!all.empty()) {
      size_t nl = all.find('\n');
      std::string_view line = all.substr(0, nl == std::string_view::npos ? all.size() : nl + 1);
      mailLib_Line(c, type, line);
      all.remove_prefix(line.size());
    }
  }
  return 0;
}

// Host names and addresses only; anything else could change the URL.
bool mailLib_HostOk(const char *h) {
  if (!h || !*h) return false;
  for (const char *p = h; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && !std::strchr(".-_:[]", *p)) return false;
  return true;
}

} // namespace

// Stops at n bytes or at the first NUL. Bytes outside printable ASCII become '?'.
std::string mailLib_Printable(const char *s, size_t n) {
  std::string out;
  if (!s) return out;
  out.reserve(n);
  for (size_t i = 0; i < n && s[i]; ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    out += (ch < 0x20 || ch >= 0x7f) ? '?' : static_cast<char>(ch);
  }
  return out;
}

std::string mailLib_Address(const std::string &text) {
  std::string a = text;
  size_t lt = a.rfind('<');
  if (lt != std::string::npos) {
    size_t gt = a.find('>', lt);
    if (gt == std::string::npos) return {};
    a = a.substr(lt + 1, gt - lt - 1);
  }
  size_t b = a.find_first_not_of(" \t"), e = a.find_last_not_of(" \t");
  if (b == std::string::npos) return {};
  a = a.substr(b, e - b + 1);
  size_t at = a.rfind('@');
  // The last '@' must have text on both sides: "@b" and "a@" are refused.
  if (at == 0 || at == std::string::npos || at + 1 == a.size()) return {};
  for (unsigned char ch : a)
    if (ch <= 0x20 || ch == 0x7f || ch == '<' || ch == '>' || ch == '"' || ch == ',') return {};
  return a;
}

MailConversation::~MailConversation() {
  if (curl) curl_easy_cleanup(curl);
  curl_slist_free_all(rcpts);
}

int MailConversation::setup(const SmtpMailHost &a, int tls, int noStartTls) {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!mailLib_HostOk(a.Host) || a.Port < 1 || a.Port > 65535) return MAILLIB_ACCOUNT;
  curl = curl_easy_init();
  if (!curl) return MAILLIB_NO_MEMORY;

  // The URL's path is the name libcurl gives in EHLO.
  std::string host = a.Host;
  // IPv6 literals need brackets in a URL: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string domain = "localhost";
  // Otherwise EHLO names "localhost". Colons and brackets are refused here because they would
  // break the URL path.
  if (a.MailDomain && *a.MailDomain && mailLib_HostOk(a.MailDomain) && !std::strpbrk(a.MailDomain, ":[]"))
    domain = a.MailDomain;
  std::string url = std::string(tls && noStartTls ? "smtps://" : "smtp://") + host + ":" +
                    std::to_string(a.Port) + "/" + domain;

  long timeout = a.NetTimeout > 0 ? a.NetTimeout : 30;
  // The && chain stops at the first option that fails. LOW_SPEED aborts after timeout seconds
  // below 1 byte/s.
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout) == CURLE_OK &&
            // A hard bound well inside the queue thread's watchdog time.
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, mailLib_Debug) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this) == CURLE_OK;
  if (ok && tls) {
    pinSha1 = mailLib_PinText(a.TlsSha1Fingerprint);
    pinMd5 = mailLib_PinText(a.TlsMd5Fingerprint);
    // TlsNoCertCheck also switches the pins off.
    pinned = !a.TlsNoCertCheck && (!pinSha1.empty() || !pinMd5.empty());
    // A pinned certificate is trusted by its fingerprint, not by a CA and name.
    long verify = (a.TlsNoCertCheck || pinned) ? 0L : 1L;
    ok = curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, mailLib_SslCtx) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(noStartTls ? CURLUSESSL_NONE : CURLUSESSL_ALL)) == CURLE_OK;
  }
  return ok ? 0 : MAILLIB_NO_MEMORY;
}

CURLcode MailConversation::perform() {
  // The previous conversation is restored afterwards, so the verify hook always sees the one
  // running on this thread.
  MailConversation *outer = mailLib_current;
  mailLib_current = this;
  CURLcode rc = curl_easy_perform(curl);
  mailLib_current = outer;
  return rc;
}

// libcurl's own errors are mapped first. Any other code falls to the server's recorded failing
// reply, then to TLS errors, and finally to a lost connection.
int MailConversation::resultOf(CURLcode rc) const {
  switch (rc) {
  case CURLE_OK: return 0;
  case CURLE_COULDNT_RESOLVE_HOST: return MAILLIB_RESOLVE;
  case CURLE_COULDNT_CONNECT: return MAILLIB_CONNECT;
  case CURLE_OPERATION_TIMEDOUT: return MAILLIB_TIMEOUT;
  case CURLE_PEER_FAILED_VERIFICATION: return MAILLIB_CERT_UNTRUSTED;
  case CURLE_USE_SSL_FAILED: return MAILLIB_NEEDS_TLS;
  case CURLE_LOGIN_DENIED:
  case CURLE_AUTH_ERROR: return MAILLIB_AUTH_FAILED;
  case CURLE_OUT_OF_MEMORY:
  case CURLE_FAILED_INIT: return MAILLIB_NO_MEMORY;
  default: break;
  }
  // A permanent (5xx) reply is named by the command it answered.
  if (failReply >= 500) {
    if (failVerb == "MAIL") return MAILLIB_SENDER_REFUSED;
    if (failVerb == "RCPT") return MAILLIB_RCPT_REFUSED;
    if (failVerb == "DATA") return MAILLIB_DATA_REFUSED;
    if (failVerb == "AUTH") return MAILLIB_AUTH_FAILED;
    if (failVerb == "STARTTLS") return MAILLIB_NEEDS_TLS;
    return MAILLIB_SESSION_REFUSED;
  }
  // 421 closes the connection because the server cannot serve now (busy, too many connections,
  // going down): unlike the other 4xx replies, which concern this mail, it passes soon.
  if (failReply == 421) return MAILLIB_BUSY;
  if (failReply >= 400) return MAILLIB_TEMP_REFUSED;
  if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_CIPHER ||
      rc == CURLE_SSL_ENGINE_INITFAILED || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_SHUTDOWN_FAILED)
    return MAILLIB_TLS_FAILED;
  return MAILLIB_CONN_LOST;
}
