// Spooling mails and one delivery attempt, against a temporary spool and a stand-in library call.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "FakeClock.h"
#include "LogCapture.h"
#include "MailHostRecords.h"
#include "MailQueueApi.h"
#include "Mutex.h"
#include "Secrets.h"
#include "TestRoot.h"
#include "msmtp_api.h"

namespace {

// The whole file as a string; a file that cannot be opened yields an empty one.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Names of the regular files in one folder, without subfolders; a folder that cannot be opened
// gives an empty set.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (e->d_type == DT_REG) out.insert(e->d_name);
  closedir(d);
  return out;
}

void releaseAll(MailPayload* p) { free_payload(p); }

// What the stand-in library saw of the last mail.
struct Sent {
  // What fakeSend read from the three spool streams and from the account it was given.
  std::string recipients, header, body, password;
  int netTimeout = 0;
  int calls = 0;
  // What fakeSend returns, set per case to stand for a library result.
  int result = 0;
} sent;

std::string readAll(FILE* f) {
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Stands in for the library send through MailQueueDeps, recording what the queue handed over and
// counting the calls.
int fakeSend(FILE* r, FILE* h, FILE* b, SmtpMailHost* a) {
  sent.recipients = readAll(r);
  sent.header = readAll(h);
  sent.body = readAll(b);
  // A null password is recorded as an empty string.
  sent.password = a->Password ? a->Password : "";
  sent.netTimeout = a->NetTimeout;
  sent.calls++;
  return sent.result;
}

// Each test gets a spool inside a TestRoot with error_mail and log_mail folders, plus host 3 with
// a login account; TearDown clears the queues, the test slot and the table again.
class MailSpoolTest : public ::testing::Test {
 protected:
  TestRoot root;
  LogCapture log;
  std::string spool;
  MailHost* host = nullptr;
  MailQueueDeps deps;
  void SetUp() override {
    Secrets_Reload();
    spool = root.path("/usr/local/var/mailqueue/");
    // Writing the .keep files creates the two subfolders that error and log mails are spooled
    // into.
    root.write("/usr/local/var/mailqueue/error_mail/.keep", "");
    root.write("/usr/local/var/mailqueue/log_mail/.keep", "");
    mqueue_api_set_spool_path(spool.c_str());
    ASSERT_EQ(Mutex_InitQuiet(&testmail_mutex, 1), 0);
    // send_mail_mutex is what a delivery must take before it calls the send hook.
    ASSERT_EQ(Mutex_InitQuiet(&send_mail_mutex, 1), 0);
    ASSERT_EQ(MailHost_InitTable(), 0);
    host = MailHost_Create(3);
    strcpy(host->Identifier, "MailHost3_ABCD");
    SmtpMailHost& a = host->account;
    a.Host = strdup("127.0.0.1");
    a.Port = 2525;
    a.From = strdup("Plant <plant@example.net>");
    // Delivery hands the library 10, not this 3.
    a.NetTimeout = 3;
    a.authentication = strdup("");
    a.UserName = strdup("plant");
    a.Password = MailHost_EncodePassword("pa$$");
    // Only send is set; the other hooks keep their defaults until a test sets them.
    deps = MailQueueDeps{.send = fakeSend};
    MailQueue_SetDeps(&deps);
    // sent is global, so it is reset to start each test's counts at zero.
    sent = Sent{};
  }
  void TearDown() override {
    // The hooks are removed first, so no fake is left behind for the next fixture.
    MailQueue_SetDeps(nullptr);
    mail_queue_destroy(&mqueue_alarm_queue, releaseAll);
    mail_queue_destroy(&mqueue_error_queue, releaseAll);
    mail_queue_destroy(&mqueue_log_queue, releaseAll);
    free_payload(mqueue_test_slot.payload);
    mqueue_test_slot = {0, 0, -1, 0, -1, 0, nullptr};
    MailHost_InitTable();
    mqueue_api_set_spool_path("");
  }
  SmtpMailHost* account() { return MailHost_GetSmtpMailHost(3); }
  // The one base path in a folder (files of one mail).
  std::string onlyBase(const std::string& dir) {
    std::set<std::string> bases;
    for (const auto& f : filesIn(dir))
      if (f.rfind("mail_", 0) == 0) bases.insert(dir + f.substr(0, f.find('.')));
    EXPECT_EQ(bases.size(), 1u);
    return bases.empty() ? "" : *bases.begin();
  }
};

TEST_F(MailSpoolTest, AlarmMailIsSpooledWholeAndQueued) {
  // Recipients are split on ';' and ',' with spaces and empty entries dropped; the subject and
  // body hold characters that quoted-printable must escape.
  ASSERT_EQ(send_mail_buf(" a@x.org; b@x.org,,c@x.org ", "Alarm. at 12:00", "Pump \xC3\xA5 failed\n", account(), 0,
                          0, 0),
            0);
  ASSERT_EQ(mail_queue_count(mqueue_alarm_queue), 1);
  std::string base = onlyBase(spool);
  EXPECT_TRUE(std::regex_match(base.substr(spool.size()), std::regex("mail_\\d{10}_\\d{6}")));
  // One recipient per line.
  EXPECT_EQ(slurp(base + ".recipients"), "a@x.org\nb@x.org\nc@x.org\n");
  EXPECT_EQ(slurp(base + ".mailhost"), "index=3\nidentifier=MailHost3_ABCD\n");
  // The two UTF-8 bytes in the body become =C3=A5.
  EXPECT_EQ(slurp(base + ".body"), "Pump =C3=A5 failed\n");
  std::string header = slurp(base + ".header");
  // A Date line in mail format and a Message-ID made of digits and the domain of From.
  EXPECT_TRUE(std::regex_search(header, std::regex("^Date: \\w{3}, \\d\\d \\w{3} \\d{4} [0-9:]{8} [+-]\\d{4}\n"
                                                   "Message-ID: <\\d{8}\\.\\d{6}@example\\.net>\n")))
      << header;
  // To folds each further address onto a tab-indented line, and the subject becomes an encoded
  // word: '.' turns into =2E, ' ' into _ and ':' into =3A.
  EXPECT_NE(header.find("From: Plant <plant@example.net>\n"
                        "To: a@x.org,\n\tb@x.org,\n\tc@x.org\n"
                        "Subject: =?UTF-8?Q?Alarm=2E_at_12=3A00?=\n"
                        "MIME-Version: 1.0\nContent-Type: text/plain;\n\tcharset=\"utf-8\"\n"
                        "Content-Transfer-Encoding: quoted-printable\n"
                        "X-Mailer: Mirelt Torvane SMTP Mailer\n\n"),
            std::string::npos)
      << header;
  struct stat st;
  ASSERT_EQ(stat((base + ".queued").c_str(), &st), 0);
  // An alarm mail's .queued file is 0644, while log mails get 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The error kind goes to its own folder and queue; a plain body gets no MIME lines.
  ASSERT_EQ(send_mail_buf("ops@x.org", "Mail error", "plain\n", account(), 0, 0, 1), 0);
  EXPECT_EQ(mail_queue_count(mqueue_error_queue), 1);
  std::string errorBase = onlyBase(spool + "error_mail/");
  EXPECT_EQ(slurp(errorBase + ".header").find("MIME-Version"), std::string::npos);
}

TEST_F(MailSpoolTest, RefusalsLeaveNoFiles) {
  // A list of separators alone gives 65 and writes nothing.
  EXPECT_EQ(send_mail_buf(", ;", "s", "b", account(), 0, 0, 0), 65);
  EXPECT_EQ(log.Count("no recipients to send mail to!"), 1);
  EXPECT_EQ(filesIn(spool), std::set<std::string>{});

  mqueue_api_set_spool_path("");
  // Without a spool path even the error kind is refused, with 74.
  EXPECT_EQ(send_mail_buf("a@x.org", "s", "b", account(), 0, 0, 1), 74);
  EXPECT_EQ(log.Count("Cannot queue mail buffer the error mail queue file path is not set!"), 1);
}

TEST_F(MailSpoolTest, FullQueueRefusesUnlessOneIsOld) {
  mqueue_alarm_queue = mail_queue_create();
  // 200 payloads fill the alarm queue, so the next mail is refused with -1.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(mail_queue_append(mqueue_alarm_queue, i, 0, nullptr), 0);
  EXPECT_EQ(send_mail_buf("a@x.org", "s", "b", account(), 0, 0, 0), -1);
  EXPECT_EQ(log.Count("Can not queue the mail, the mail queue is full!"), 1);
  // Once the oldest entry is marked old, room is made and the mail is taken.
  mail_queue_mark_oldest_old(mqueue_alarm_queue, nullptr);
  EXPECT_EQ(send_mail_buf("a@x.org", "s", "b", account(), 0, 0, 0), 0);
}

TEST_F(MailSpoolTest, OneTestMailAtATime) {
  // The nonzero 8 and 5 after the account make this a test mail, kept in the single test slot
  // instead of a queue.
  ASSERT_EQ(send_mail_buf("t@x.org", "Test mail", "Test mail", account(), 8, 5, 0), 0);
  EXPECT_EQ(mqueue_test_slot.state, 1);
  EXPECT_EQ(mqueue_test_slot.runState, -1);
  EXPECT_EQ(mqueue_test_slot.ownerType, 8);
  std::string base = onlyBase(spool);
  // No .queued file is written for a test mail.
  EXPECT_FALSE(root.exists("/usr/local/var/mailqueue/" + base.substr(spool.size()) + ".queued"));
  EXPECT_EQ(slurp(base + ".body"), "Test mail") << "test bodies go out as written";
  EXPECT_EQ(slurp(base + ".header").find("MIME"), std::string::npos);
  EXPECT_EQ(mail_queue_count(mqueue_alarm_queue), 0);
  // A second test mail, even with other numbers, is refused with -1 while the slot holds one.
  EXPECT_EQ(send_mail_buf("t@x.org", "Test mail", "Test mail", account(), 7, 1, 0), -1);
  EXPECT_EQ(log.Count("Can not queue the test mail, a test mail is already queued!"), 1);
}

TEST_F(MailSpoolTest, LogMailWithAttachmentAndItsStatus) {
  // Queues a log mail with a CSV attachment and returns its base path, which the caller frees.
  char* base = msmtp_api_queue_log_mail("a@x.org", "Log", "values\n", "t;v\n1;2\n", account());
  ASSERT_NE(base, nullptr);
  // 1 means the mail is still queued.
  EXPECT_EQ(msmtp_api_get_log_mail_status(base), 1);
  std::string b = base;
  EXPECT_NE(slurp(b + ".header").find("Content-Type: multipart/mixed; boundary=\"BOUNDARY--7d93b1c0a2f14c3e9f\"\n"),
            std::string::npos);
  // A multipart body with a fixed boundary: the text part in quoted-printable, the CSV as a base64
  // attachment.
  EXPECT_EQ(slurp(b + ".body"),
            "--BOUNDARY--7d93b1c0a2f14c3e9f\nContent-Type: text/plain; charset=\"UTF-8\"\n"
            "Content-Transfer-Encoding: quoted-printable\n\nvalues\n"
            "--BOUNDARY--7d93b1c0a2f14c3e9f\nContent-Type: text/csv; charset=\"UTF-8\"\n"
            "Content-Disposition: attachment; filename=\"logdata.csv\"\nContent-Transfer-Encoding: base64\n\n"
            "dDt2CjE7Mgo=\n\n--BOUNDARY--7d93b1c0a2f14c3e9f--\n");
  struct stat st;
  ASSERT_EQ(stat((b + ".queued").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  remove_mail_files(base);
  std::ofstream(b + ".sent").close();
  // With the spool files gone and a .sent marker beside them, the status reads 2, and 0 on the
  // next call.
  EXPECT_EQ(msmtp_api_get_log_mail_status(base), 2);
  EXPECT_EQ(msmtp_api_get_log_mail_status(base), 0) << "an outcome is told once";
  // An empty base path gives 0.
  EXPECT_EQ(msmtp_api_get_log_mail_status(""), 0);
  free(base);
}

TEST_F(MailSpoolTest, DeliveryRenewsTheHeaderAndHandsOverAPlainPassword) {
  ASSERT_EQ(send_mail_buf("a@x.org", "Hi", "body\n", account(), 0, 0, 0), 0);
  MailPayload* p = mail_queue_get_current(mqueue_alarm_queue, nullptr, nullptr, nullptr);
  // The delivery reads the spool files, decodes the host password and calls the send hook.
  ASSERT_EQ(send_queued_mail(p), 0);
  EXPECT_EQ(sent.recipients, "a@x.org\n");
  EXPECT_EQ(sent.body, "body\n");
  EXPECT_EQ(sent.password, "pa$$");
  // The account's 3 reaches the library as 10.
  EXPECT_EQ(sent.netTimeout, 10);
  std::smatch m;
  std::string first = sent.header;
  // At delivery the header is rebuilt, with a 16-hex-digit part before the domain in the
  // Message-ID.
  ASSERT_TRUE(std::regex_search(first, m, std::regex("Message-ID: <\\d{8}\\.\\d{6}\\.([0-9A-F]{16})@example\\.net>\n")))
      << first;
  std::string n1 = m[1];
  EXPECT_NE(first.find("From: Plant <plant@example.net>\nTo: a@x.org\nSubject: Hi\n"), std::string::npos);
  EXPECT_EQ(first.find("Message-ID", first.find("Message-ID") + 1), std::string::npos) << "one id only";

  ASSERT_EQ(send_queued_mail(p), 0);
  ASSERT_TRUE(std::regex_search(sent.header, m, std::regex("\\.([0-9A-F]{16})@")));
  std::string n2 = m[1];
  EXPECT_EQ(n1.substr(0, 6), n2.substr(0, 6));
  // The first six hex digits stay the same between two deliveries, while the next two change.
  EXPECT_NE(n1.substr(6, 2), n2.substr(6, 2)) << "the counter moves on";
  // The plain password never shows up in the log.
  EXPECT_EQ(log.Count("pa$$"), 0);
}

TEST_F(MailSpoolTest, DeliveryRefusals) {
  ASSERT_EQ(send_mail_buf("a@x.org", "Hi", "body\n", account(), 0, 0, 0), 0);
  MailPayload* p = mail_queue_get_current(mqueue_alarm_queue, nullptr, nullptr, nullptr);
  const std::string base = p->basePath;

  // The host slot was reused by another host.
  strcpy(host->Identifier, "MailHost3_WXYZ");
  // 68 when the slot's identifier differs from the one saved in .mailhost.
  EXPECT_EQ(send_queued_mail(p), 68);
  EXPECT_EQ(log.Count("smtp host in MailHost(3) is not same as when mail was queued!"), 1);
  strcpy(host->Identifier, "MailHost3_ABCD");

  // Another conversation holds the library for longer than the retries.
  int sleeps = 0;
  static int* sleepCount;
  // A lambda without captures cannot reach sleeps, so a static pointer carries it.
  sleepCount = &sleeps;
  deps.sleepMs = [](int ms) { *sleepCount += ms; };
  MailQueue_SetDeps(&deps);
  pthread_mutex_lock(&send_mail_mutex);
  // The test thread holds send_mail_mutex, so the delivery on another thread keeps retrying and
  // gives up with 71.
  std::thread([&] { EXPECT_EQ(send_queued_mail(p), 71); }).join();
  pthread_mutex_unlock(&send_mail_mutex);
  // The retries slept 35000 ms in total and never called send.
  EXPECT_EQ(sleeps, 35000);
  EXPECT_EQ(sent.calls, 0);

  // The library's refusal comes back as it is.
  sent.result = 77;
  EXPECT_EQ(send_queued_mail(p), 77);
  EXPECT_EQ(log.Count("The queued mail is sent with error"), 1);

  // A header without a To line is not renewed.
  std::ofstream(base + ".header") << "Subject: x\n\n";
  // 68, and the header file is left as it was.
  EXPECT_EQ(send_queued_mail(p), 68);
  EXPECT_EQ(slurp(base + ".header"), "Subject: x\n\n");

  // An emptied body is a missing spool file.
  std::ofstream(base + ".body").close();
  EXPECT_EQ(send_queued_mail(p), 66);
  // 66, with mail_files_missing set.
  EXPECT_EQ(mail_files_missing, 1);
}

TEST(MailHostFile, ReadBack) {
  // Unknown lines are skipped and the key order is free, and index may carry a space and a plus
  // sign; a missing identifier or a non-numeric index gives 68, with index 0 and an empty id.
  struct Case {
    const char* text;
    int rc, index;
    const char* id;
  } const cases[] = {
      {"index=3\nidentifier=MH3_ABCD\n", 0, 3, "MH3_ABCD"},
      {"junk\nidentifier=MH3_ABCD\nx=y\nindex= +12\n", 0, 12, "MH3_ABCD"},
      {"index=3\n", 68, 0, ""},
      {"index=abc\nidentifier=MH\n", 68, 0, ""},
  };
  for (const auto& c : cases) {
    // fmemopen gives a FILE over the text, so read_mailhost_info is tested without files on disk.
    FILE* f = fmemopen(const_cast<char*>(c.text), strlen(c.text), "r");
    int index = -1;
    char id[65];
    EXPECT_EQ(read_mailhost_info(f, &index, id), c.rc) << c.text;
    EXPECT_EQ(index, c.index) << c.text;
    EXPECT_STREQ(id, c.id) << c.text;
    fclose(f);
  }
}

}  // namespace

namespace {

// Drives single passes of the queue thread by hand on a fake clock; the sleep and wait hooks
// return at once, so nothing blocks.
class MailQueueThreadTest : public MailSpoolTest {
 protected:
  // The queue's clock; each queued mail moves it on by a microsecond, as the spool names come
  // from the wall clock.
  FakeClock clock;
  // Whole seconds of the fake monotonic clock, the unit of a host's next-send time.
  static int32_t now() { return static_cast<int32_t>(FakeClock::MonoNsNow() / FakeClock::NsPerSec); }
  void SetUp() override {
    MailSpoolTest::SetUp();
    deps.sleepMs = [](int) {};
    deps.waitUntil = [](int32_t) { return 0; };
    MailQueue_SetDeps(&deps);
    // With mqueue_EmailErrorEvent set, failures raise email_error_raised; TearDown sets it back to
    // -1.
    mqueue_EmailErrorEvent = 1;
    email_error_raised = 0;
    mail_thread_stop = 0;
    // A second host for the rest-time cases.
    MailHost* h = MailHost_Create(4);
    strcpy(h->Identifier, "MailHost4_EFGH");
    h->account.Host = strdup("127.0.0.1");
    h->account.Port = 2525;
  }
  void TearDown() override {
    mqueue_EmailErrorEvent = -1;
    email_error_raised = 0;
    MailSpoolTest::TearDown();
  }
  // errorFlag picks the alarm queue (0) or the error queue (1).
  void queue(const char* to, int hostIndex = 3, int errorFlag = 0) {
    FakeClock::AdvanceNs(1000);
    ASSERT_EQ(send_mail_buf(to, "s", "b\n", MailHost_GetSmtpMailHost(hostIndex), 0, 0, errorFlag), 0);
  }
};

TEST_F(MailQueueThreadTest, FailingAlarmMailRestsItsHostAndIsDroppedAtTheTenthRealAttempt) {
  queue("a@x.org");
  sent.result = 75;  // a temporary failure
  int passes = 0;
  // The pass limit stops the loop if the mail is never dropped.
  while (mail_queue_count(mqueue_alarm_queue) > 0 && passes < 100) {
    mqueue_woken_pass();
    FakeClock::Advance(10);  // three passes per rest of 30 s: two of them meet a resting host
    passes++;
  }
  // Ten real sends with a 30 s rest, taken in 10 s steps, need more than 20 passes.
  EXPECT_EQ(sent.calls, 10) << "only real attempts count towards the limit";
  EXPECT_GT(passes, 20);
  EXPECT_EQ(email_error_raised, 1);
  EXPECT_EQ(log.Count("Removing the mail from the queue!"), 1);
  EXPECT_EQ(filesIn(spool), std::set<std::string>{}) << "a dropped mail leaves nothing";
}

TEST_F(MailQueueThreadTest, AnotherHostsMailGoesWhileTheFirstHostRests) {
  queue("first@x.org"), queue("second@x.org"), queue("other@x.org", 4);
  mqueue_woken_pass();  // first@ sent, host 3 rests 1 s
  EXPECT_EQ(sent.recipients, "first@x.org\n");
  mqueue_woken_pass();  // second@ must wait: the cursor moves on to host 4
  EXPECT_EQ(sent.calls, 1);
  mqueue_woken_pass();
  EXPECT_EQ(sent.recipients, "other@x.org\n");
  // After 2 s the 1 s rest of host 3 is over.
  FakeClock::Advance(2);
  mqueue_woken_pass();
  EXPECT_EQ(sent.recipients, "second@x.org\n");
  EXPECT_EQ(mail_queue_count(mqueue_alarm_queue), 0);
}

TEST_F(MailQueueThreadTest, ResultRulesPerQueue) {
  struct Case {
    const char* what;
    int errorFlag;  // 0 alarm, 1 error, 2 log
    int result;
    bool deleteBody;
    bool stays;
    const char* status;  // log mails
  } const cases[] = {
      {"alarm 0x10006 stays", 0, 0x10006, false, true, nullptr},
      {"alarm bad address is dropped", 0, 0x20001, false, false, nullptr},
      {"error mail 0x10006 stays", 1, 0x10006, false, true, nullptr},
      {"error mail with its body gone is dropped", 1, 0, true, false, nullptr},
      {"log mail 0x10006 is dead", 2, 0x10006, false, false, ".dead"},
      {"log mail without the library lock stays", 2, 71, false, true, nullptr},
      {"log mail sent", 2, 0, false, false, ".sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base;
    MailQueue* q;
    // Log mails are queued through their own call; the others go through queue, with errorFlag
    // choosing the queue.
    if (c.errorFlag == 2) {
      char* b = msmtp_api_queue_log_mail("a@x.org", "s", "b\n", nullptr, account());
      base = b;
      free(b);
      q = mqueue_log_queue;
    } else {
      queue("a@x.org", 3, c.errorFlag);
      q = c.errorFlag ? mqueue_error_queue : mqueue_alarm_queue;
      base = mail_queue_peek_current(q, nullptr)->basePath;
    }
    if (c.deleteBody) unlink((base + ".body").c_str());
    sent.result = c.result;
    // 100 s on the clock ends any rest left over from an earlier case.
    FakeClock::Advance(100);
    mqueue_woken_pass();
    EXPECT_EQ(mail_queue_count(q), c.stays ? 1 : 0);
    if (c.status) {
      // 2 is reported for .sent, 3 for .dead.
      EXPECT_EQ(msmtp_api_get_log_mail_status(base.c_str()), c.status == std::string(".sent") ? 2 : 3);
    }
    mail_queue_destroy(&q, free_payload_and_files);
    // The globals are cleared so the next case starts from new queues.
    mqueue_alarm_queue = mqueue_error_queue = mqueue_log_queue = nullptr;
  }
}

TEST_F(MailQueueThreadTest, HostRestsAfterEachAttemptByQueueAndResult) {
  struct Case {
    int queue;  // 0 alarm, 1 error, 2 log
    int result;
    int rest;
  } const cases[] = {
      {0, 0, 1},        {0, 71, 1},       {0, 0x10006, 5}, {0, 75, 30}, {0, 0x20002, 30}, {0, -3, 30},
      {1, 0, 1},        {1, 71, 1},       {1, 0x10006, 5}, {1, 68, 30}, {1, 0x30002, 30},
      {2, 0, 1},        {2, 71, 1},       {2, 0x10006, 5}, {2, 0x30002, 30},
  };
  // The rest after one attempt is 1 s after success or 71, 5 s after 0x10006 and 30 s after the
  // other failures listed, in every queue.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "queue " << c.queue << " result " << c.result);
    FakeClock::Advance(100);
    // Host 3's send time is cleared so each case starts with a ready host.
    MailHost_SetNextSendTime(3, 0);
    if (c.queue == 2) {
      free(msmtp_api_queue_log_mail("a@x.org", "s", "b\n", nullptr, account()));
    } else {
      queue("a@x.org", 3, c.queue);
    }
    sent.result = c.result;
    mqueue_woken_pass();
    EXPECT_EQ(sent.calls, 1);
    // For 0x10006, for example, the next send time is now() + 5.
    EXPECT_EQ(MailHost_GetNextSendTime(3), now() + c.rest);
    sent.calls = 0;
    mail_queue_destroy(&mqueue_alarm_queue, free_payload_and_files);
    mail_queue_destroy(&mqueue_error_queue, free_payload_and_files);
    mail_queue_destroy(&mqueue_log_queue, free_payload_and_files);
  }
}

TEST_F(MailQueueThreadTest, LongQueueIsTrimmedToTheNewestHundredAndSaysSo) {
  // 150 mails, each a microsecond apart on the clock.
  for (int i = 0; i < 150; ++i) queue("a@x.org");
  mqueue_woken_pass();
  // One pass trims the queue to the newest 100, logging each of the 50 dropped mails, then sends
  // one, leaving 99.
  EXPECT_EQ(mail_queue_count(mqueue_alarm_queue), 99) << "50 trimmed, then one sent";
  EXPECT_EQ(log.Count("The mail queue is too long, dropping"), 50);
  EXPECT_EQ(email_error_raised, 0) << "the send that followed cleared it";
  EXPECT_EQ(sent.calls, 1);
}

TEST_F(MailQueueThreadTest, EmailErrorClearsWhenNothingIsLeftAfterItsHoldTime) {
  queue("a@x.org");
  // 0x20001 drops the mail and raises the error.
  sent.result = 0x20001;
  mqueue_woken_pass();
  ASSERT_EQ(email_error_raised, 1);
  // The error is held for 4 s after the failure, and the pass deadline is the end of that hold.
  EXPECT_EQ(mqueue_pass_deadline(), now() + 4) << "the wait ends when the hold time is over";
  FakeClock::Advance(3);
  mqueue_pass_deadline();
  EXPECT_EQ(email_error_raised, 1);
  FakeClock::Advance(1);
  mqueue_pass_deadline();
  // After 3 s the error still holds; at 4 s, with no mail left, it clears.
  EXPECT_EQ(email_error_raised, 0);
}

TEST_F(MailQueueThreadTest, TestMailOneAttemptAndPauseGivesItUp) {
  ASSERT_EQ(send_mail_buf("t@x.org", "Test mail", "Test mail", account(), 8, 5, 0), 0);
  // 77 fails the test mail, which is tried only once.
  sent.result = 77;
  mqueue_woken_pass();
  EXPECT_EQ(mqueue_test_slot.state, 2);
  EXPECT_EQ(mqueue_api_get_test_result(), 77);
  EXPECT_EQ(mqueue_api_get_test_send_state(8, 5), -1);
  // Asking for the result with 8 and 5 returns -1 and puts the slot back to 0.
  EXPECT_EQ(mqueue_test_slot.state, 0);
  EXPECT_EQ(email_error_raised, 0) << "a failed test does not raise the error";
  // The failed test mail's files are removed.
  EXPECT_EQ(filesIn(spool), std::set<std::string>{});

  ASSERT_EQ(send_mail_buf("t@x.org", "Test mail", "Test mail", account(), 8, 5, 0), 0);
  queue("a@x.org");
  mail_thread_running = 1;
  // While the thread is marked as running, removing all mails is refused.
  EXPECT_EQ(mqueue_remove_all_mails_immediately(), -1) << "not while the thread sends";
  mailproc_pause = 1;
  // A paused pass gives up the waiting test mail, whose result becomes -100.
  mqueue_paused_pass(true);
  EXPECT_EQ(mqueue_api_is_mailproc_paused(), 1);
  EXPECT_EQ(mqueue_api_get_test_result(), -100);
  // Once paused, every mail and its files are removed; the alarm mail is never sent, so sent.calls
  // stays at the earlier one.
  EXPECT_EQ(mqueue_remove_all_mails_immediately(), 0);
  EXPECT_EQ(mqueue_api_get_alarm_queue_length(), 0);
  EXPECT_EQ(filesIn(spool), std::set<std::string>{});
  EXPECT_EQ(sent.calls, 1);
  // These flags are global and are reset by hand.
  mail_thread_running = 0;
  mailproc_pause = 0;
  mailproc_paused = 0;
}

TEST_F(MailQueueThreadTest, MarkedMailsAreDeletedAndMarkedOnDisk) {
  queue("a@x.org", 3, 1);
  std::string base = mail_queue_peek_current(mqueue_error_queue, nullptr)->basePath;
  // One error mail was marked.
  EXPECT_EQ(mqueue_api_mark_error_mails_as_old(), 1);
  struct stat st;
  ASSERT_EQ(stat((base + ".queued").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXGRP) << "a restart now deletes it";
  mailproc_pause = 1;
  mqueue_paused_pass(true);  // deleted even while paused
  EXPECT_EQ(mail_queue_count(mqueue_error_queue), 0);
  EXPECT_FALSE(root.exists("/usr/local/var/mailqueue/error_mail/" + base.substr(base.rfind('/') + 1) + ".queued"));
  EXPECT_EQ(sent.calls, 0);
  mailproc_pause = 0;
  mailproc_paused = 0;
}

}  // namespace
