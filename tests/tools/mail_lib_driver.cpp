// Loads the mail library by path, the way the main program loads it by name,
// and calls one of its entry points from the command line:
//   mail_lib_driver LIB send KEY=VALUE... RECIPIENTS HEADER BODY
//   mail_lib_driver LIB info KEY=VALUE...
//   mail_lib_driver LIB tilde PATH | sanitize TEXT | text CODE
// KEY is a field of the account (Host, Port, From, Auth, ...). Results are
// printed as key=value lines.
#include "SmtpMailHost.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

// The five library entry points, filled by dlsym in main.
struct Lib {
  exitcode_to_string_fn text;
  msmtp_check_and_send_mail_fn send;
  msmtp_get_serverinfo_fn info;
  msmtp_sanitize_string_fn sanitize;
  expand_tilde_fn tilde;
};

// A deque keeps element addresses across emplace_back, so the char pointers stored in the account
// stay valid; a vector could reallocate and leave them dangling.
std::deque<std::string> texts; // keeps the account's strings alive

char *keep(const char *s) { return texts.emplace_back(s).data(); }

// Returns false for an unknown key, which main turns into the usage exit; integer fields go
// through atoi, so a non-number reads as 0.
bool setField(SmtpMailHost &a, const std::string &key, const char *v) {
  struct { const char *name; int32_t *i; char **s; } fields[] = {
      {"Host", nullptr, &a.Host}, {"Port", &a.Port, nullptr}, {"NetTimeout", &a.NetTimeout, nullptr},
      {"From", nullptr, &a.From}, {"MailDomain", nullptr, &a.MailDomain}, {"KeepBcc", &a.KeepBcc, nullptr},
      {"UserName", nullptr, &a.UserName}, {"Password", nullptr, &a.Password},
      {"NtlmDomain", nullptr, &a.NtlmDomain}, {"Tls", &a.Tls, nullptr},
      {"TlsSha1Fingerprint", nullptr, &a.TlsSha1Fingerprint}, {"TlsMd5Fingerprint", nullptr, &a.TlsMd5Fingerprint},
      {"TlsNoStartTls", &a.TlsNoStartTls, nullptr}, {"TlsNoCertCheck", &a.TlsNoCertCheck, nullptr},
  };
  if (key == "Auth") { // the method name, "" for any
    a.authentication = keep(v);
    return true;
  }
  for (auto &f : fields) {
    if (key != f.name) continue;
    if (f.i) *f.i = atoi(v);
    else *f.s = keep(v);
    return true;
  }
  return false;
}

int usage() {
  fprintf(stderr, "usage: mail_lib_driver LIB send|info|tilde|sanitize|text ...\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  void *h = dlopen(argv[1], RTLD_LAZY);
  if (!h) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  Lib lib{};
  void **slots[] = {reinterpret_cast<void **>(&lib.text), reinterpret_cast<void **>(&lib.send),
                    reinterpret_cast<void **>(&lib.info), reinterpret_cast<void **>(&lib.sanitize),
                    reinterpret_cast<void **>(&lib.tilde)};
  const char *names[] = {"exitcode_to_string", "msmtp_check_and_send_mail", "msmtp_get_serverinfo",
                         "msmtp_sanitize_string", "expand_tilde"};
  // Every symbol is required: a library missing any one, such as the one lacking expand_tilde,
  // ends with exit 4.
  for (int i = 0; i < 5; ++i) {
    *slots[i] = dlsym(h, names[i]);
    if (!*slots[i]) {
      fprintf(stderr, "missing %s\n", names[i]);
      return 4;
    }
  }
  std::string cmd = argv[2];
  if (cmd == "tilde" && argc == 4) {
    char *p = lib.tilde(argv[3]);
    printf("path=%s\nnull=%d\n", p ? p : "", p == nullptr);
    // p may be null; free ignores null.
    free(p);
  } else if (cmd == "sanitize" && argc == 4) {
    printf("text=%s\n", lib.sanitize(argv[3]));
  } else if (cmd == "text" && argc == 4) {
    printf("text=%s\n", lib.text(static_cast<int>(strtol(argv[3], nullptr, 0))));
  } else if (cmd == "send" || cmd == "info") {
    SmtpMailHost a{};
    // Defaults first; KEY=VALUE arguments may override NetTimeout.
    a.NetTimeout = 10;
    a.TlsMinDhPrimeBits = -1;
    // For send the last three arguments are file paths (recipients, header, body); with argc 8 the
    // fields are argv[3..4] and the files argv[5..7].
    int end = cmd == "send" ? argc - 3 : argc;
    for (int i = 3; i < end; ++i) {
      const char *eq = strchr(argv[i], '=');
      if (!eq || !setField(a, std::string(argv[i], static_cast<size_t>(eq - argv[i])), eq + 1)) return usage();
    }
    if (cmd == "send") {
      // end below 3 means fewer than three file arguments were given.
      if (end < 3) return usage();
      FILE *f[3];
      for (int i = 0; i < 3; ++i)
        if (!(f[i] = fopen(argv[end + i], "r"))) return usage();
      int rc = lib.send(f[0], f[1], f[2], &a);
      for (FILE *x : f) fclose(x);
      printf("result=%d\ntext=%s\n", rc, lib.text(rc));
    } else {
      MailHostInfo info{-1, nullptr, &a};
      // The library reports through info and may change a's TLS flags, which are printed back.
      int rc = lib.info(&info);
      printf("result=%d\nerrcode=%d\ntls=%d\nnostarttls=%d\nmsg=%s\n", rc, info.SrvInfErrCode, a.Tls,
             a.TlsNoStartTls, info.SrvInfMsg ? info.SrvInfMsg : "");
      // The message is taken as allocated by the library and released here.
      free(info.SrvInfMsg);
    }
  } else {
    return usage();
  }
  // A failed dlclose turns an otherwise successful run into exit 5.
  return dlclose(h) == 0 ? 0 : 5;
}
