// Server information: what the SMTP server of an account offers, and which
// TLS mode works with it. Only greeting, EHLO and NOOP are exchanged; the
// account's password is never used here.
#include "MailLib.h"

#include <jansson.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct MailLibMode {
  int tls, noStartTls;
  bool operator==(const MailLibMode &) const = default;
};

struct MailLibAttempt {
  MailLibMode mode;
  int result = 0;
  bool works = false;
  MailConversation c;
};

using MailLibJson = std::unique_ptr<json_t, decltype(&json_decref)>;

json_t *mailLib_Str(const std::string &s) { return json_string(mailLib_Printable(s.c_str(), s.size()).c_str()); }

// One connection in the given mode. It works when the session got as far as
// our NOOP: greeting, EHLO and, in a TLS mode, a trusted TLS session.
void mailLib_Try(const SmtpMailHost &a, MailLibAttempt &t) {
  t.result = t.c.setup(a, t.mode.tls, t.mode.noStartTls);
  if (t.result) return;
  if (curl_easy_setopt(t.c.curl, CURLOPT_CUSTOMREQUEST, "NOOP") != CURLE_OK) {
    t.result = MAILLIB_NO_MEMORY;
    return;
  }
  CURLcode rc = t.c.perform();
  t.works = t.c.ehloCode == 250 && (rc == CURLE_OK || t.c.lastVerb == "NOOP");
  t.result = t.works ? 0 : t.c.resultOf(rc);
}

json_t *mailLib_Describe(const SmtpMailHost &a, const MailLibAttempt *best, const MailLibAttempt *certOf,
                         const std::vector<std::unique_ptr<MailLibAttempt>> &attempts, int err) {
  json_t *o = json_object();
  json_object_set_new(o, "Host", mailLib_Str(a.Host ? a.Host : ""));
  json_object_set_new(o, "Port", json_integer(a.Port));
  json_object_set_new(o, "Tls", json_integer(a.Tls));
  json_object_set_new(o, "TlsNoStartTls", json_integer(a.TlsNoStartTls));
  if (best) {
    const MailConversation &c = best->c;
    json_object_set_new(o, "Greeting", mailLib_Str(c.greeting));
    json_t *caps = json_array(), *auth = json_array();
    bool startTls = false;
    for (size_t i = 1; i < c.ehlo.size(); ++i) { // line 0 is the server's name
      std::string cap = c.ehlo[i].size() > 4 ? c.ehlo[i].substr(4) : "";
      json_array_append_new(caps, mailLib_Str(cap));
      if (strcasecmp(cap.c_str(), "STARTTLS") == 0) startTls = true;
      if (strncasecmp(cap.c_str(), "AUTH ", 5) == 0) {
        for (size_t p = 5; p < cap.size();) {
          size_t e = cap.find(' ', p);
          if (e == std::string::npos) e = cap.size();
          if (e > p) json_array_append_new(auth, mailLib_Str(cap.substr(p, e - p)));
          p = e + 1;
        }
      }
      if (strncasecmp(cap.c_str(), "SIZE ", 5) == 0)
        json_object_set_new(o, "Size", json_integer(strtoll(cap.c_str() + 5, nullptr, 10)));
    }
    json_object_set_new(o, "Capabilities", caps);
    json_object_set_new(o, "StartTls", json_boolean(startTls));
    json_object_set_new(o, "Auth", auth);
  }
  if (certOf && certOf->c.certSeen) {
    const MailConversation &c = certOf->c;
    json_t *cert = json_object();
    json_object_set_new(cert, "Subject", mailLib_Str(c.certSubject));
    json_object_set_new(cert, "Issuer", mailLib_Str(c.certIssuer));
    json_object_set_new(cert, "NotBefore", mailLib_Str(c.certNotBefore));
    json_object_set_new(cert, "NotAfter", mailLib_Str(c.certNotAfter));
    json_object_set_new(cert, "Sha1Fingerprint", mailLib_Str(c.certSha1));
    json_object_set_new(cert, "Md5Fingerprint", mailLib_Str(c.certMd5));
    json_object_set_new(cert, "Checked", json_boolean(!a.TlsNoCertCheck));
    json_object_set_new(cert, "Trusted", json_boolean(!a.TlsNoCertCheck && certOf->result != MAILLIB_CERT_UNTRUSTED));
    json_object_set_new(o, "Certificate", cert);
  }
  json_t *list = json_array();
  for (const auto &t : attempts) {
    json_t *e = json_object();
    json_object_set_new(e, "Tls", json_integer(t->mode.tls));
    json_object_set_new(e, "TlsNoStartTls", json_integer(t->mode.noStartTls));
    json_object_set_new(e, "Result", json_integer(t->result));
    json_object_set_new(e, "Text", json_string(exitcode_to_string(t->result)));
    json_array_append_new(list, e);
  }
  json_object_set_new(o, "Attempts", list);
  if (err) json_object_set_new(o, "Error", json_string(exitcode_to_string(err)));
  return o;
}

// JSON text in memory of our own malloc, whatever allocator jansson was given.
char *mailLib_Dump(json_t *o) {
  size_t n = json_dumpb(o, nullptr, 0, JSON_COMPACT);
  char *buf = n ? static_cast<char *>(malloc(n + 1)) : nullptr;
  if (buf) {
    json_dumpb(o, buf, n, JSON_COMPACT);
    buf[n] = '\0';
  }
  return buf;
}

} // namespace

int msmtp_get_serverinfo(MailHostInfo *info) {
  if (!info) return MAILLIB_ACCOUNT;
  SmtpMailHost *a = info->SrvInfAccount;
  if (!a) {
    info->SrvInfErrCode = MAILLIB_ACCOUNT;
    return MAILLIB_ACCOUNT;
  }

  // The configured mode first. A plain account whose server offers STARTTLS
  // is offered STARTTLS; a failing TLS mode is followed by the other TLS
  // mode, and by plain only for accounts without login. A certificate that
  // is not trusted stops the search: the mode works, the trust is the issue.
  MailLibMode configured{a->Tls ? 1 : 0, a->Tls && a->TlsNoStartTls ? 1 : 0};
  std::vector<MailLibMode> order{configured};
  if (configured.tls) {
    order.push_back({1, 1 - configured.noStartTls});
    if (!a->authentication) order.push_back({0, 0});
  } else {
    order.push_back({1, 1});
  }
  std::vector<std::unique_ptr<MailLibAttempt>> attempts;
  MailLibAttempt *best = nullptr, *certOf = nullptr;
  for (const MailLibMode &m : order) {
    auto &t = *attempts.emplace_back(std::make_unique<MailLibAttempt>());
    t.mode = m;
    mailLib_Try(*a, t);
    if (t.c.certSeen && !certOf) certOf = &t;
    if (t.result == MAILLIB_CERT_UNTRUSTED || t.result == MAILLIB_ACCOUNT) break;
    if (!t.works) continue;
    best = &t;
    bool offersStartTls = false;
    for (const auto &l : t.c.ehlo)
      if (l.size() > 4 && strcasecmp(l.c_str() + 4, "STARTTLS") == 0) offersStartTls = true;
    if (!m.tls && offersStartTls) {
      auto &up = *attempts.emplace_back(std::make_unique<MailLibAttempt>());
      up.mode = {1, 0};
      mailLib_Try(*a, up);
      if (up.c.certSeen) certOf = &up;
      if (up.works) best = &up;
    }
    break;
  }
  int err = best ? 0 : attempts.front()->result;
  if (best && best->mode.tls && best->c.certSeen) certOf = best;
  if (best) {
    a->Tls = best->mode.tls;
    a->TlsNoStartTls = best->mode.noStartTls;
  }
  MailLibJson doc(mailLib_Describe(*a, best, certOf, attempts, err), json_decref);
  info->SrvInfErrCode = err;
  info->SrvInfMsg = doc ? mailLib_Dump(doc.get()) : nullptr;
  if (!info->SrvInfMsg && !err) err = info->SrvInfErrCode = MAILLIB_NO_MEMORY;
  return err;
}
