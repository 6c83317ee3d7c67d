// Mails spooled per second, and mails spooled and delivered per second through the mail library
// to an SMTP sink on 127.0.0.1 (a minimal one in this program, which accepts every command).
// Delivery is the queue thread's one attempt (send_queued_mail); the pacing of the queue thread
// (a host's rest, the half-second pause after each attempt) is left out, it is a fixed cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "MailHostRecords.h"
#include "MailQueueApi.h"
#include "Mutex.h"
#include "RootPath.h"
#include "msmtp_api.h"

namespace {

// Answers one SMTP conversation: 250 to every command, 354 to DATA, 221 to QUIT.
void benchMail_Serve(int fd) {
  auto say = [fd](const char* s) { return write(fd, s, strlen(s)) == static_cast<ssize_t>(strlen(s)); };
  if (!say("220 sink\r\n")) return;
  std::string in;
  bool data = false;
  char buf[4096];
  for (;;) {
    size_t eol;
    while ((eol = in.find("\r\n")) == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string line = in.substr(0, eol);
    in.erase(0, eol + 2);
    if (data) {
      if (line == ".") {
        data = false;
        if (!say("250 queued\r\n")) return;
      }
      continue;
    }
    if (line.rfind("EHLO", 0) == 0) {
      if (!say("250-sink\r\n250 8BITMIME\r\n")) return;
    } else if (line == "DATA") {
      data = true;
      if (!say("354 go on\r\n")) return;
    } else if (line == "QUIT") {
      say("221 bye\r\n");
      return;
    } else if (!say("250 ok\r\n")) {
      return;
    }
  }
}

struct BenchSink {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  BenchSink() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      abort();
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        benchMail_Serve(fd);
        close(fd);
      }
    });
  }
  ~BenchSink() {
    stop = true;
    thread.join();
    close(listener);
  }
};

// A spool below a throw-away root and mail host 1 pointing at the sink (no login, no TLS).
void benchMail_Setup(int port) {
  static bool once = false;
  if (!once) {
    char dir[] = "/tmp/tvbench.XXXXXX";
    if (!mkdtemp(dir)) abort();
    setenv("TORVANE_ROOT", dir, 1);
    RootPath_Reload();
    std::string spool = std::string(dir) + "/mailqueue/";
    for (const char* sub : {"", "error_mail", "log_mail"})
      if (mkdir((spool + sub).c_str(), 0700) != 0) abort();
    mqueue_api_set_spool_path(spool.c_str());
    if (Mutex_InitQuiet(&testmail_mutex, 1) != 0 || Mutex_InitQuiet(&send_mail_mutex, 1) != 0) abort();
    once = true;
  }
  MailHost_InitTable();
  MailHost* h = MailHost_Create(1);
  if (!h) abort();
  strcpy(h->Identifier, "Mhst1_BNCH");
  h->account.Host = strdup("127.0.0.1");
  h->account.Port = port;
  h->account.NetTimeout = 10;
  h->account.From = strdup("Bench <bench@example.net>");
}

const char benchMail_Body[] =
    "Värmecentral, Storgatan 1\n00-1E-C0-00-01-00\n7, Alarm log\n"
    "2026-12-14 18:02:35, Alarm, Boiler - Temp - Pannvärme för hög, Active, 1\n4, 65\n\nhttps://192.0.2.2/index.html\n";

int benchMail_Spool() {
  return send_mail_buf("ops@example.net:boss@example.net", "Alarm, Pannvärme för hög, Active, 1", benchMail_Body,
                       MailHost_GetSmtpMailHost(1), 0, 0, 0);
}

void BM_MailSpool(benchmark::State& state) {
  benchMail_Setup(2525);
  for (auto _ : state) {
    if (benchMail_Spool() != 0) {
      state.SkipWithError("spooling failed");
      break;
    }
    // The queue takes 200 waiting mails: empty it (with the files) outside the measurement.
    if (mail_queue_count(mqueue_alarm_queue) >= 150) {
      state.PauseTiming();
      mail_queue_destroy(&mqueue_alarm_queue, free_payload_and_files);
      state.ResumeTiming();
    }
  }
  mail_queue_destroy(&mqueue_alarm_queue, free_payload_and_files);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MailSpool)->UseRealTime();

// The mail library next to this program's folder: bin/../lib.
msmtp_check_and_send_mail_fn benchMail_Library() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  exe[n] = '\0';
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  void* lib = dlopen((dir + "/../lib/" MQUEUE_MAIL_LIBRARY).c_str(), RTLD_NOW);
  if (!lib) lib = dlopen(MQUEUE_MAIL_LIBRARY, RTLD_NOW);
  return lib ? reinterpret_cast<msmtp_check_and_send_mail_fn>(dlsym(lib, "msmtp_check_and_send_mail")) : nullptr;
}

void BM_MailSpoolAndDeliver(benchmark::State& state) {
  msmtp_check_and_send_mail_fn send = benchMail_Library();
  if (!send) {
    state.SkipWithError("mail library not found");
    return;
  }
  BenchSink sink;
  benchMail_Setup(sink.port);
  const MailQueueDeps deps{.send = send};
  MailQueue_SetDeps(&deps);
  for (auto _ : state) {
    if (benchMail_Spool() != 0) {
      state.SkipWithError("spooling failed");
      break;
    }
    MailPayload* p = mail_queue_peek_current(mqueue_alarm_queue, nullptr);
    if (!p || send_queued_mail(p) != 0) {
      state.SkipWithError("delivery failed");
      break;
    }
    mail_queue_remove_current(mqueue_alarm_queue, free_payload_and_files);
  }
  MailQueue_SetDeps(nullptr);
  mail_queue_destroy(&mqueue_alarm_queue, free_payload_and_files);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MailSpoolAndDeliver)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
