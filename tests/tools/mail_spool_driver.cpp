// Spools one log mail with the main program's spool writer and delivers it with the queue
// thread's attempt through the mail library, for the mail system test.
//   mail_spool_driver LIB PORT SPOOLDIR RECIPIENTS SUBJECT BODYFILE CSVFILE
// prints "result=N" (0 when the server accepted the mail).
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "MailHostRecords.h"
#include "MailQueueApi.h"
#include "Mutex.h"
#include "msmtp_api.h"

namespace {
std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: %s LIB PORT SPOOLDIR RECIPIENTS SUBJECT BODYFILE CSVFILE\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW);
  auto send = lib ? reinterpret_cast<msmtp_check_and_send_mail_fn>(dlsym(lib, "msmtp_check_and_send_mail")) : nullptr;
  if (!send) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  std::string spool = std::string(argv[3]) + "/";
  if (mkdir((spool + "log_mail").c_str(), 0700) != 0) return 2;
  mqueue_api_set_spool_path(spool.c_str());
  const MailQueueDeps deps{.send = send};
  MailQueue_SetDeps(&deps);
  if (Mutex_InitQuiet(&testmail_mutex, 1) != 0 || Mutex_InitQuiet(&send_mail_mutex, 1) != 0) return 2;
  MailHost_InitTable();
  MailHost* h = MailHost_Create(1);
  strcpy(h->Identifier, "Mhst1_LOGM");
  h->account.Host = strdup("127.0.0.1");
  h->account.Port = atoi(argv[2]);
  h->account.NetTimeout = 10;
  h->account.From = strdup("Plant <plant@example.net>");

  std::string body = slurp(argv[6]), csv = slurp(argv[7]);
  char* base = msmtp_api_queue_log_mail(argv[4], argv[5], body.c_str(), csv.c_str(), MailHost_GetSmtpMailHost(1));
  if (!base) return 3;
  MailPayload* p = mail_queue_peek_current(mqueue_log_queue, nullptr);
  int rc = p ? send_queued_mail(p) : -1;
  printf("result=%d\n", rc);
  mail_queue_destroy(&mqueue_log_queue, free_payload_and_files);
  free(base);
  return 0;
}
