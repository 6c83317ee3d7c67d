// Spooling mails to disk and handing them to their queues. A mail is a set of files under one
// base path; its queue entry is made only once every file is complete and on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Base64Util.h"
#include "CountingSemaphore.h"
#include "Log.h"
#include "MailQueueApi.h"
#include "TimeUtil.h"
#include "msmtp_api.h"

// Each of these three queue pointers stays null until a rebuild or a first submission creates the
// queue. mailKind and msmtp_api_queue_log_mail pass or use the pointer's address, so the queue can
// be created in place.
MailQueue* mqueue_alarm_queue = nullptr;
MailQueue* mqueue_error_queue = nullptr;
MailQueue* mqueue_log_queue = nullptr;

namespace {

// This is the size limit for a full spool path. create_mail_files checks the directory against it,
// plus the longest name it will add.
constexpr int kMaxPath = 4096;
// A submission is refused once more than 199 entries that are not old are waiting. A queue with
// 199 waiting still accepts one more, reaching 200.
constexpr int kMaxWaiting = 199;
constexpr const char* kBoundary = "BOUNDARY--7d93b1c0a2f14c3e9f";
// The five file endings of a spooled mail. A name counts as taken if any one of them exists, and
// removal unlinks all five, whether or not each exists.
constexpr const char* kSpoolExts[] = {".queued", ".mailhost", ".body", ".recipients", ".header"};

// Turns errno into text passed through the library's sanitizer before it goes into a log line.
const char* mailErr() { return mqueue_api_sanitize(strerror(errno)); }

bool mailExists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Waiting mails are the entries not yet marked old, which is the total minus the old count.
int mailWaiting(const MailQueue* q) { return mail_queue_count(q) - mail_queue_old_count(q); }

// Closes the stream and nulls the caller's pointer, so calling it again on the same slot does
// nothing.
void mailClose(FILE*& f) {
  if (f) fclose(f);
  f = nullptr;
}

// Everything written so far reaches the disk before the mail is announced as queued.
bool mailFlushSync(FILE* f) { return fflush(f) == 0 && fsync(fileno(f)) == 0; }

// Creates the ".queued" marker with the mode of its kind; 0 or 74.
int mailMakeMarker(const std::string& base, mode_t mode) {
  // The marker is created empty. Its mode is the only thing that tells the kinds apart: 0644 for
  // alarm and error mails, 0600 for log mails.
  std::string path = base + ".queued";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    TVLOG_ERROR("open('%s') returned -1: %s", path.c_str(), mailErr());
    return 74;
  }
  fchmod(fd, mode);  // the umask must not take the bits the rebuild reads
  FILE* f = fdopen(fd, "w+");
  if (!f) {
    TVLOG_ERROR("fdopen('%s') returned NULL: %s", path.c_str(), mailErr());
    close(fd);
    // A failed fdopen removes the half-made marker, so no mail looks queued without a working
    // marker.
    unlink(path.c_str());
    return 74;
  }
  fclose(f);
  return 0;
}

// Wakes the queue thread by posting its semaphore. If the semaphore is not initialised or the post
// fails, only an error is logged. The mail already sits in its queue and is not undone.
void mailWakeQueueThread() {
  if (!queue_USema_initialised || CountingSemaphore_Post(&queue_USema) != 0)
    TVLOG_ERROR("USemaSignal(&queue_USema) failed!");
}

// The kind's directory, queue slot and label of a submission.
struct MailKindRef {
  // The spool folder of the kind. Callers reject null or empty values before any file is made.
  const char* dir;
  MailQueue** queue;
  const char* label;
};

// A nonzero errorFlag selects the error folder and queue. The label goes into "%smail" log text,
// so "error " keeps its trailing space and the alarm label is empty.
MailKindRef mailKind(int errorFlag) {
  if (errorFlag) return {mqueue_api_error_mail_path(), &mqueue_error_queue, "error "};
  return {mqueue_api_spool_path(), &mqueue_alarm_queue, ""};
}

// The domain of Message-IDs: the account's mail domain, else what follows '@' in its sender.
std::string mailDomain(const SmtpMailHost* account) {
  if (account && account->MailDomain && *account->MailDomain) return account->MailDomain;
  if (account && account->From) {
    const char* at = strchr(account->From, '@');
    // "Name <addr>" ends at the bracket; nothing after the address belongs to the domain.
    if (at) return std::string(at + 1, strcspn(at + 1, "> \t"));
  }
  // No domain found. build_mail_files then writes "x" after the '@' of the Message-ID.
  return "";
}

// Bytes from 0x80 upward are not separators, so non-ASCII bytes stay inside an address.
bool mailIsSeparator(unsigned char c) {
  // Control bytes end an address as well, so none reaches a header line.
  return c == ' ' || c == ',' || c == ':' || c == ';' || c < 0x20 || c == 0x7F;
}

// Writes the body of one mail, for both the text and the stream forms. Result as the encoders.
using BodyWriter = int (*)(const void* body, FILE* out, int testMail);

}  // namespace

// path holds *len bytes of base name and must have room for four more bytes. If the base is free,
// nothing changes. Otherwise "_01" to "_99" is tried, e.g. "…_000045" becomes "…_000045_01".
int get_unique_queue_name(char* path, size_t* len) {
  std::string base(path, *len);
  auto taken = [](const std::string& b) {
    for (const char* ext : kSpoolExts)
      if (mailExists(b + ext)) return true;
    return false;
  };
  if (!taken(base)) return 0;
  for (int i = 1; i <= 99; ++i) {
    char suffix[8];
    snprintf(suffix, sizeof suffix, "_%02d", i);
    if (!taken(base + suffix)) {
      // Copies the three suffix characters plus the terminating NUL, while len grows by three
      // only.
      memcpy(path + *len, suffix, 4);
      *len += 3;
      return 0;
    }
  }
  // All 99 suffixes are taken. create_mail_files turns this into 74.
  TVLOG_ERROR("To many 'queued' files for file name '%s'", base.c_str());
  return -1;
}

// On success the four streams are open for read and write, *basePath is a strdup the caller frees,
// and *stamp holds the time the name was made from. On any failure every output is null and
// nothing this call created is left on disk.
int create_mail_files(const char* dir, FILE** body, FILE** header, FILE** recipients, FILE** mailhost,
                      char** basePath, struct timeval* stamp) {
  *body = *header = *recipients = *mailhost = nullptr;
  *basePath = nullptr;
  struct timespec wall;
  if (TimeUtil_ReadClock(CLOCK_REALTIME, &wall) != 0) {
    TVLOG_ERROR("The function gettimeofday() returned -1: %s", mailErr());
    return 71;
  }
  // Nanoseconds become microseconds by truncation, e.g. 123456789 ns gives 123456 µs.
  struct timeval tv = {wall.tv_sec, static_cast<suseconds_t>(wall.tv_nsec / 1000)};
  char name[32];
  // The name is "mail_" (5) plus 10 seconds digits, '_' and 6 microsecond digits, 22 characters in
  // all. A seconds value wider than 10 digits gives another length and fails the check below.
  int n = snprintf(name, sizeof name, "mail_%010ld_%06ld", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
  if (n != 22) {
    TVLOG_ERROR("Could not format base file name: sprintf() returned length %zu, should have been %zu!",
                static_cast<size_t>(n), static_cast<size_t>(22));
    return 71;
  }
  std::string dirPart = dir;
  // A missing trailing slash is added, so "spool" and "spool/" give the same base.
  if (dirPart.empty() || dirPart.back() != '/') dirPart += '/';
  if (dirPart.size() + 1 > kMaxPath) {
    TVLOG_ERROR("Length of the path(%zu) to the queue files exceed the max path length %d", dirPart.size(), kMaxPath);
    return 71;
  }
  // This reserves room for the longest file name: 22 for the name, 11 for ".recipients", 3 for a
  // "_NN" suffix and 1 for the NUL.
  if (dirPart.size() + 22 + 11 + 4 > kMaxPath) {
    TVLOG_ERROR("Length of the 'recipients' file name(%zu) exceed the max path length %d", dirPart.size() + 22 + 11,
                kMaxPath);
    return 71;
  }
  // The 16 spare bytes leave room for the suffix that get_unique_queue_name may append.
  char path[kMaxPath + 16];
  size_t len = dirPart.size() + 22;
  snprintf(path, sizeof path, "%s%s", dirPart.c_str(), name);
  if (get_unique_queue_name(path, &len) != 0) return 74;
  std::string base(path, len);

  struct Spec {
    const char* ext;
    FILE** out;
  } const files[] = {{".recipients", recipients}, {".mailhost", mailhost}, {".header", header}, {".body", body}};
  int rc = 0;
  size_t made = 0;
  for (; made < 4; ++made) {
    std::string p = base + files[made].ext;
    // A file already existing at this point means the name was taken after the uniqueness check.
    // The loop stops with 65, without touching that file.
    if (mailExists(p)) {
      switch (made) {
        case 0: TVLOG_ERROR("Recipients file for '%s' already exists", name); break;
        case 1: TVLOG_ERROR("Mail host file for '%s' already exists", name); break;
        case 2: TVLOG_ERROR("header file for '%s' already exists", name); break;
        default: TVLOG_ERROR("Body file for '%s' already exists", name); break;
      }
      rc = 65;
      break;
    }
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      TVLOG_ERROR("open('%s') returned -1: %s", p.c_str(), mailErr());
      rc = 74;
      break;
    }
    FILE* f = fdopen(fd, "w+");
    if (!f) {
      TVLOG_ERROR("fdopen('%s') returned NULL: %s", p.c_str(), mailErr());
      close(fd);
      // The fd was opened but never wrapped, so it is closed directly and its file removed. made
      // does not count this file.
      unlink(p.c_str());
      rc = 74;
      break;
    }
    *files[made].out = f;
  }
  if (rc == 0) {
    *basePath = strdup(base.c_str());
    if (!*basePath) {
      TVLOG_ERROR("Out of memory for base file name to use: %s", mailErr());
      rc = 71;
    }
  }
  if (rc != 0) {
    // Only the first made entries were opened by this call, so a file that already existed is
    // never unlinked.
    for (size_t i = 0; i < made && i < 4; ++i) {
      mailClose(*files[i].out);
      unlink((base + files[i].ext).c_str());
    }
    return rc;
  }
  *stamp = tv;
  return 0;
}

// Writes the header lines and one address per line to rcpt. Both streams are then rewound so a
// later reader starts at byte 0. bodyEncoded adds the MIME text header only when multipart is 0.
// Returns 65 when no address is found, 71 on clock failure and 74 on write failure.
int build_mail_files(const char* recipients, const char* subject, FILE* header, FILE* rcpt,
                     const SmtpMailHost* account, int bodyEncoded, int multipart) {
  if (!recipients) {
    TVLOG_ERROR("no recipients to send mail to!");
    return 65;
  }
  struct timespec wall;
  if (TimeUtil_ReadClock(CLOCK_REALTIME, &wall) != 0) {
    TVLOG_ERROR("The function time(&t1) returned -1: %s", mailErr());
    return 71;
  }
  time_t now = wall.tv_sec;
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) {
    TVLOG_ERROR("The function localtime_r() returned NULL: %s", mailErr());
    return 71;
  }
  char date[50];
  // If strftime returns 0, the Date line is left out without an error.
  size_t dn = strftime(date, sizeof date, "Date: %a, %d %b %Y %H:%M:%S %z%n", &tmv);
  if (dn > 0 && fputs(date, header) < 0) {
    TVLOG_ERROR("Problem writing 'Date' to header file: %s", mailErr());
    return 74;
  }
  char stampText[50];
  strftime(stampText, sizeof stampText, "Message-ID: <%Y%m%d.%H%M%S", &tmv);
  std::string domain = mailDomain(account);
  if (fprintf(header, "%s@%s>\n", stampText, domain.empty() ? "x" : domain.c_str()) < 0) {
    TVLOG_ERROR("Problem writing 'Message-ID' to header file: %s", mailErr());
    return 74;
  }
  if (account && account->From && fprintf(header, "From: %s\n", account->From) < 0) {
    TVLOG_ERROR("Problem writing 'From' to header file: %s", mailErr());
    return 74;
  }
  int addresses = 0;
  // Splits on runs of separators, e.g. "a@x, b@y;c@z" puts three lines in rcpt and writes "To:
  // a@x,\n\tb@y,\n\tc@z" to the header.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(recipients); *p;) {
    while (*p && mailIsSeparator(*p)) ++p;
    if (!*p) break;
    const unsigned char* start = p;
    while (*p && !mailIsSeparator(*p)) ++p;
    std::string addr(reinterpret_cast<const char*>(start), p - start);
    if (fprintf(rcpt, "%s\n", addr.c_str()) < 0) {
      TVLOG_ERROR("Problem writing '%s' to recipients file!", addr.c_str());
      return 74;
    }
    if (addresses == 0) {
      if (fprintf(header, "To: %s", addr.c_str()) < 0) {
        TVLOG_ERROR("Problem writing 'To' to header file!");
        return 74;
      }
    } else if (fprintf(header, ",\n\t%s", addr.c_str()) < 0) {
      TVLOG_ERROR("Problem writing 'To'-list to header file!");
      return 74;
    }
    addresses++;
  }
  // A string made only of separators, e.g. " ,;", ends here like a null one.
  if (addresses == 0) {
    TVLOG_ERROR("no recipients to send mail to!");
    return 65;
  }
  if (fputs("\n", header) < 0) {
    TVLOG_ERROR("Problem writing 'new linw' to header file!");
    return 74;
  }
  if (fputs("Subject: ", header) < 0) {
    TVLOG_ERROR("Problem writing 'Subject: ' to header file!");
    return 74;
  }
  if (mime_encode_subject(subject, header) < 0) {
    TVLOG_ERROR("Problem writing mime encoded 'Subject' to header file!");
    return 74;
  }
  if (multipart) {
    if (fprintf(header, "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"%s\"\n", kBoundary) < 0) {
      TVLOG_ERROR("Error writing multipart header");
      return 74;
    }
  } else if (bodyEncoded && write_mime_text_header(header) != 0) {
    TVLOG_ERROR("Problem writing 'mime' to mail header file!");
    return 74;
  }
  // The blank line in this string ends the header block.
  if (fputs("X-Mailer: Mirelt Torvane SMTP Mailer\n\n", header) < 0) {
    TVLOG_ERROR("Problem writing mailer name to header file!");
    return 74;
  }
  if (fflush(header) != 0 || fseek(header, 0, SEEK_SET) != 0) {
    TVLOG_ERROR("Cannot rewind header file!");
    return 74;
  }
  if (fflush(rcpt) != 0 || fseek(rcpt, 0, SEEK_SET) != 0) {
    TVLOG_ERROR("Cannot rewind address file!");
    return 74;
  }
  return 0;
}

// Writes "index=N" (0 without an account) and, when the account has one, an "identifier=…" line.
int build_mail_host_file(FILE* mailhost, const SmtpMailHost* account) {
  int index = account ? account->index : 0;
  if (fprintf(mailhost, "index=%d\n", index) < 0) {
    TVLOG_ERROR("Could not write mailhost_index(%d) to mail host file!", index);
    return 74;
  }
  if (account && account->Identifier && fprintf(mailhost, "identifier=%s\n", account->Identifier) < 0) {
    TVLOG_ERROR("Could not write mailhost_identifier '%s' to mail host file!", account->Identifier);
    return 74;
  }
  return 0;
}

// Both strings are copied, so the caller keeps ownership of its own. The result is freed with
// free_payload, and calloc leaves any other fields zeroed.
MailPayload* create_payload(const char* basePath, const char* identifier, int mailHostIndex) {
  if (!basePath || !identifier) {
    TVLOG_ERROR("base_name == %p, identifier == %p!", static_cast<const void*>(basePath),
                static_cast<const void*>(identifier));
    return nullptr;
  }
  auto* p = static_cast<MailPayload*>(calloc(1, sizeof(MailPayload)));
  if (!p) {
    TVLOG_ERROR("Can not allocate memory for the queue mail files!");
    return nullptr;
  }
  p->mailHostIndex = mailHostIndex;
  p->basePath = strdup(basePath);
  if (!p->basePath) {
    TVLOG_ERROR("Can not allocate memory for the basename of the mail files!");
    TVLOG_ERROR("Out of memory!");
    free(p);
    return nullptr;
  }
  p->identifier = strdup(identifier);
  if (!p->identifier) {
    TVLOG_ERROR("Can not allocate memory for the mailhost identifier of the mail files!");
    TVLOG_ERROR("Out of memory!");
    free(p->basePath);
    free(p);
    return nullptr;
  }
  return p;
}

void remove_mail_files(const char* basePath) {
  if (!basePath) return;
  // unlink failures are ignored, since a mail may lack some of the files, e.g. a test mail has no
  // ".queued".
  for (const char* ext : kSpoolExts) unlink((std::string(basePath) + ext).c_str());
}

void free_payload(MailPayload* p) {
  if (!p) return;
  free(p->identifier);
  free(p->basePath);
  free(p);
}

// Removes the files before freeing, because the path comes from the payload itself.
void free_payload_and_files(MailPayload* p) {
  if (p) remove_mail_files(p->basePath);
  free_payload(p);
}

namespace {

// A test mail's body is written as is and returns 0, so no MIME text header follows. Other bodies
// return the encoder's 1, 0 or -1.
int mailWriteTextBody(const void* body, FILE* out, int testMail) {
  const char* text = static_cast<const char*>(body);
  if (testMail) {
    if (fputs(text ? text : "", out) < 0) {
      TVLOG_ERROR("Problem writing body buffer to mail body file!");
      return -1;
    }
    return 0;
  }
  int rc = qp_encode_buf(text, out);
  if (rc < 0) TVLOG_ERROR("Problem writing mime body buffer to body file!");
  return rc;
}

int mailWriteStreamBody(const void* body, FILE* out, int testMail) {
  FILE* in = const_cast<FILE*>(static_cast<const FILE*>(body));
  // The stream's position is saved, the body is read from its start, and the position is restored
  // afterwards even when copying failed. The caller's stream is left where it was.
  long pos = ftell(in);
  if (pos < 0) {
    TVLOG_ERROR("Can not read the file position of the input mail body file: %s", mailErr());
    return -1;
  }
  if (fflush(in) != 0 || fseek(in, 0, SEEK_SET) != 0) {
    TVLOG_ERROR("Can not rewind input mail body file: %s", mailErr());
    return -1;
  }
  int rc;
  if (testMail) {
    char buf[256];
    size_t n;
    rc = 0;
    // Test mails are copied raw in 256-byte chunks. A short fwrite stops the copy with -1.
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
      if (fwrite(buf, 1, n, out) != n) {
        TVLOG_ERROR("Error while copying file to mail body file: %s", mailErr());
        rc = -1;
        break;
      }
  } else {
    rc = qp_encode_file(in, out);
    if (rc == -1) TVLOG_ERROR("Problem writing to the output body file!");
    if (rc == -2) TVLOG_ERROR("Problem reading from the input body file!");
  }
  if (fseek(in, pos, SEEK_SET) != 0) {
    TVLOG_ERROR("Can not reset the file position of the input mail body file: %s", mailErr());
    return -1;
  }
  return rc;
}

// ownerIndex != 0 marks a test mail. It bypasses the queues: no ".queued" marker is made, and its
// payload is parked in mqueue_test_slot. Other mails get a marker and a queue entry. On failure
// every file is removed, and the return value is 0, 65, 71, 73 or 74.
int mailQueueOne(const char* recipients, const char* subject, const void* body, BodyWriter writeBody,
                 const SmtpMailHost* account, const char* dir, int ownerIndex, int errorFlag) {
  const bool testMail = ownerIndex != 0;
  MailKindRef kind = mailKind(errorFlag);
  if (testMail) {
    // A test mail still queued (state non-zero) blocks the new one. A finished test's payload is
    // freed so the slot can take the new one.
    if (mqueue_test_slot.state != 0) return 73;
    free_payload(mqueue_test_slot.payload);
    mqueue_test_slot.payload = nullptr;
  } else if (!*kind.queue && !(*kind.queue = mail_queue_create())) {
    TVLOG_ERROR("Cannot allocate memory for the %smail queue!", kind.label);
    return 71;
  }
  FILE *fBody, *fHeader, *fRcpt, *fHost;
  char* base;
  struct timeval stamp;
  int rc = create_mail_files(dir, &fBody, &fHeader, &fRcpt, &fHost, &base, &stamp);
  if (rc != 0) return rc;

  int encoded = writeBody(body, fBody, testMail);
  if (encoded < 0) rc = 74;
  // Test mails pass 0 so their raw body gets no MIME header, whatever the writer returned.
  if (rc == 0) rc = build_mail_files(recipients, subject, fHeader, fRcpt, account, testMail ? 0 : encoded, 0);
  if (rc == 0) rc = build_mail_host_file(fHost, account);
  if (rc == 0) {
    // Every file is flushed and synced even after one fails. rc stays 74 once any fails.
    for (FILE* f : {fBody, fHeader, fRcpt, fHost})
      if (!mailFlushSync(f)) rc = 74;
    if (rc) TVLOG_ERROR("fflush('%s') failed: %s", base, mailErr());
  }
  const char* identifier = account && account->Identifier ? account->Identifier : "";
  int hostIndex = account ? account->index : 0;
  if (rc == 0 && testMail) {
    mqueue_test_slot.payload = create_payload(base, identifier, hostIndex);
    if (!mqueue_test_slot.payload) {
      TVLOG_ERROR("Can not allocate memory for the basename of the test mail files!");
      rc = 73;
    }
  } else if (rc == 0) {
    // The marker comes only after all four files are synced, so a rebuild that finds ".queued"
    // finds complete files.
    rc = mailMakeMarker(base, 0644);
    if (rc == 0) {
      MailPayload* p = create_payload(base, identifier, hostIndex);
      // The queue entry carries the name's timestamp. An append failure removes all files, marker
      // included, through remove_mail_files below.
      if (!p || mail_queue_append(*kind.queue, stamp.tv_sec, stamp.tv_usec, p) != 0) {
        TVLOG_ERROR("Cannot add mail '%s' to the %smail queue: out of memory!", base, kind.label);
        free_payload(p);
        rc = 71;
      } else {
        mailWakeQueueThread();
      }
    }
  }
  // All four streams are closed on every path. The files themselves stay only on success.
  for (FILE* f : {fBody, fHeader, fRcpt, fHost}) fclose(f);
  if (rc != 0) remove_mail_files(base);
  free(base);
  return rc;
}

// Submission checks in front of mailQueueOne. A test mail needs the slot idle and testmail_mutex
// free, and a failure returns -1 without waiting. Other mails are refused when their queue is
// full.
int mailSubmit(const char* recipients, const char* subject, const void* body, BodyWriter writeBody,
               const SmtpMailHost* account, int ownerType, int ownerIndex, int errorFlag, bool stream) {
  MailKindRef kind = mailKind(errorFlag);
  if (!kind.dir || !*kind.dir) {
    TVLOG_ERROR("Cannot queue mail buffer the %smail queue file path is not set!", kind.label);
    return 74;
  }
  if (ownerIndex != 0) {
    if (mqueue_test_slot.state != 0) {
      if (stream)
        TVLOG_ERROR("Can not queue the test mail, test mail is already queued!");
      else
        TVLOG_ERROR("Can not queue the test mail, a test mail is already queued!");
      return -1;
    }
    int lrc = pthread_mutex_trylock(&testmail_mutex);
    if (lrc != 0) {
      TVLOG_INFO("A test mail test is already running, can not continue. Error: %s", strerror(lrc));
      return -1;
    }
    TVLOG_INFO("Queuing the test mail.");
    int rc = mailQueueOne(recipients, subject, body, writeBody, account, kind.dir, ownerIndex, errorFlag);
    if (rc == 0) {
      // The run, send and owner fields are set before state becomes 1, which marks the test as
      // queued.
      mqueue_test_slot.runState = -1;
      mqueue_test_slot.sendState = -1;
      mqueue_test_slot.ownerIndex = ownerIndex;
      mqueue_test_slot.ownerType = ownerType;
      mqueue_test_slot.state = 1;
      mailWakeQueueThread();
    }
    pthread_mutex_unlock(&testmail_mutex);
    return rc;
  }
  // Only non-test mails are checked against the waiting limit. Test mails are limited by the slot
  // instead.
  if (mailWaiting(*kind.queue) > kMaxWaiting) {
    TVLOG_ERROR("Can not queue the mail, the %smail queue is full!", kind.label);
    return -1;
  }
  if (stream)
    TVLOG_INFO("Queuing the %smail.", kind.label);
  else
    TVLOG_INFO("Queuing the mail.");
  return mailQueueOne(recipients, subject, body, writeBody, account, kind.dir, ownerIndex, errorFlag);
}

}  // namespace

// The folder is given directly, so neither the path checks nor the full-queue check of mailSubmit
// apply.
int mqueue_queue_mail_buf(const char* recipients, const char* subject, const char* body,
                          const SmtpMailHost* account, const char* dir, int ownerIndex, int errorFlag) {
  return mailQueueOne(recipients, subject, body, mailWriteTextBody, account, dir, ownerIndex, errorFlag);
}

int mqueue_queue_mail_file(const char* recipients, const char* subject, FILE* body, const SmtpMailHost* account,
                           const char* dir, int ownerIndex, int errorFlag) {
  return mailQueueOne(recipients, subject, body, mailWriteStreamBody, account, dir, ownerIndex, errorFlag);
}

int send_mail_buf(const char* recipients, const char* subject, const char* body, const SmtpMailHost* account,
                  int ownerType, int ownerIndex, int errorFlag) {
  return mailSubmit(recipients, subject, body, mailWriteTextBody, account, ownerType, ownerIndex, errorFlag, false);
}

int send_mail_file(const char* recipients, const char* subject, FILE* body, const SmtpMailHost* account,
                   int ownerType, int ownerIndex, int errorFlag) {
  // A null stream is refused with 66 before any folder or queue is touched.
  if (!body) return 66;
  return mailSubmit(recipients, subject, body, mailWriteStreamBody, account, ownerType, ownerIndex, errorFlag, true);
}

// Returns a malloc'd copy of the base path, which the caller frees, or null on any failure. The
// copy has room for 12 more bytes. With csv the body is multipart: a quoted-printable text part,
// then the CSV as a base64 attachment.
char* msmtp_api_queue_log_mail(const char* recipients, const char* subject, const char* body, const char* csv,
                               const SmtpMailHost* account) {
  // The log queue is created before the path and full-queue checks, so it may exist even when this
  // call fails.
  if (!mqueue_log_queue && !(mqueue_log_queue = mail_queue_create())) {
    TVLOG_ERROR("Could not allocate memory for the mail queue'");
    return nullptr;
  }
  const char* dir = mqueue_api_log_mail_path();
  if (!dir || !*dir) {
    TVLOG_ERROR("Log mail path is NULL'");
    return nullptr;
  }
  if (mailWaiting(mqueue_log_queue) > kMaxWaiting) {
    TVLOG_ERROR("Can not queue the mail, the log_mail_queue queue is full!");
    return nullptr;
  }
  FILE *fBody, *fHeader, *fRcpt, *fHost;
  char* base;
  struct timeval stamp;
  if (create_mail_files(dir, &fBody, &fHeader, &fRcpt, &fHost, &base, &stamp) != 0) return nullptr;
  size_t baseLen = strlen(base);
  char* result = static_cast<char*>(malloc(baseLen + 12 + 1));
  bool ok = result != nullptr;
  if (ok) memcpy(result, base, baseLen + 1);
  if (ok && csv &&
      fprintf(fBody,
              "--%s\nContent-Type: text/plain; charset=\"UTF-8\"\nContent-Transfer-Encoding: quoted-printable\n\n",
              kBoundary) < 0) {
    TVLOG_ERROR("Error writing body boundary");
    ok = false;
  }
  int encoded = 0;
  if (ok && (encoded = qp_encode_buf(body, fBody)) < 0) {
    TVLOG_ERROR("Problem writing mime body buffer to body file!");
    ok = false;
  }
  if (ok && csv) {
    char* b64 = Base64Util_Encode(csv, strlen(csv), 1);
    if (!b64 ||
        fprintf(fBody,
                "--%s\nContent-Type: text/csv; charset=\"UTF-8\"\nContent-Disposition: attachment; "
                "filename=\"logdata.csv\"\nContent-Transfer-Encoding: base64\n\n%s\n--%s--\n",
                kBoundary, b64, kBoundary) < 0) {
      TVLOG_ERROR("Error writing CSV attachment");
      ok = false;
    }
    free(b64);
  }
  // With csv, multipart makes the header carry the multipart Content-Type. The text part's own
  // encoding lines are already in the body.
  ok = ok && build_mail_files(recipients, subject, fHeader, fRcpt, account, encoded, csv != nullptr) == 0;
  ok = ok && build_mail_host_file(fHost, account) == 0;
  for (FILE* f : {fBody, fHeader, fRcpt, fHost})
    if (ok && !mailFlushSync(f)) ok = false;
  // Log markers get mode 0600, unlike the 0644 of alarm and error mails.
  ok = ok && mailMakeMarker(base, 0600) == 0;
  if (ok) {
    MailPayload* p = create_payload(base, account && account->Identifier ? account->Identifier : "",
                                    account ? account->index : 0);
    if (!p || mail_queue_append(mqueue_log_queue, stamp.tv_sec, stamp.tv_usec, p) != 0) {
      TVLOG_ERROR("Could not add mail '%s' to the mail queue: out of memory!", base);
      free_payload(p);
      ok = false;
    }
  }
  for (FILE* f : {fBody, fHeader, fRcpt, fHost}) fclose(f);
  // Every file is removed, marker included, and neither string is returned.
  if (!ok) {
    remove_mail_files(base);
    free(base);
    free(result);
    return nullptr;
  }
  free(base);
  mailWakeQueueThread();
  return result;
}

// Returns 2 if a ".sent" file existed and 3 if a ".dead" one did. Either file is unlinked on the
// way, so the next call for the same mail falls through to 1 (still queued) or 0.
int msmtp_api_get_log_mail_status(const char* basePath) {
  if (!basePath || !*basePath) return 0;
  std::string base = basePath;
  if (unlink((base + ".sent").c_str()) == 0) return 2;
  if (unlink((base + ".dead").c_str()) == 0) return 3;
  return mailExists(base + ".queued") ? 1 : 0;
}
