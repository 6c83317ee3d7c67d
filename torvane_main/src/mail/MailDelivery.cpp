// One sending attempt for one spooled mail: the files and the mail host are checked, the header
// gets a fresh Date, Message-ID and From, and the mail library talks to the server.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Log.h"
#include "MailHostRecords.h"
#include "MailQueueApi.h"
#include "System.h"
#include "TimeUtil.h"
#include "msmtp_api.h"

// Set to 1 whenever a spool file is missing or empty; send_queued_mail clears it at the start of
// each attempt.
int mail_files_missing = 0;

namespace {

// This 8-bit counter fills bits 32 to 39 of the Message-ID number and wraps after 256 mails.
uint8_t mailNumberCounter = 0;

// 66 when missing or empty, 74 when it cannot be opened, else 0 with the stream.
int mailOpenSpoolFile(const std::string& path, FILE** out) {
  // An empty file counts as missing. After a failed fopen, access tells a vanished file (66) from
  // another error (74); errno is saved first because access may overwrite it.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
    mail_files_missing = 1;
    return 66;
  }
  *out = fopen(path.c_str(), "r");
  if (*out) return 0;
  int err = errno;
  if (access(path.c_str(), F_OK) != 0) {
    mail_files_missing = 1;
    return 66;
  }
  TVLOG_ERROR("fopen('%s') returned NULL: %s", path.c_str(), mqueue_api_sanitize(strerror(err)));
  return 74;
}

std::string mailAccountDomain(const SmtpMailHost* account) {
  if (account->MailDomain && *account->MailDomain) return account->MailDomain;
  if (account->From) {
    const char* at = strchr(account->From, '@');
    // "Name <addr>" ends at the bracket; nothing after the address belongs to the domain.
    if (at) return std::string(at + 1, strcspn(at + 1, "> \t"));
  }
  return "";
}

}  // namespace

uint64_t make_message_id_number() {
  uint32_t random = 0;
  size_t got = 0;
  // Retries until all four random bytes are filled, since getrandom may return fewer bytes or
  // fail.
  while (got < sizeof random) {
    ssize_t n = getrandom(reinterpret_cast<char*>(&random) + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  uint64_t unit = System_GetUnitNumber() & 0xFFFFFFu;
  // 24 bits of unit number, 8 bits of counter and 32 random bits. For example, unit 3, counter 7
  // and random 0xABCD give 0x000003070000ABCD.
  return (unit << 40) | (static_cast<uint64_t>(mailNumberCounter++) << 32) | random;
}

// The header is always closed here. On success the rewritten ".header" comes back opened for
// reading; null is returned when no "To: " line exists or any step fails. Lines ahead of the first
// "To: " line are not copied.
FILE* rewrite_header_file(char* path, size_t baseLen, FILE* header, const SmtpMailHost* account) {
  char line[512];
  bool found = false;
  rewind(header);
  while (fgets(line, sizeof line, header))
    if (strncmp(line, "To: ", 4) == 0) {
      found = true;
      break;
    }
  if (!found) {
    fclose(header);
    return nullptr;
  }
  std::string base(path, baseLen);
  std::string newPath = base + ".header2";
  std::string oldPath = base + ".header";
  FILE* out = fopen(newPath.c_str(), "w");
  // Closes and removes the partial ".header2" file and closes the input. The int argument is
  // ignored.
  auto fail = [&](int) {
    if (out) {
      fclose(out);
      unlink(newPath.c_str());
    }
    fclose(header);
    return nullptr;
  };
  if (!out) {
    TVLOG_ERROR("fopen('%s') returned NULL: %s", newPath.c_str(), strerror(errno));
    fclose(header);
    return nullptr;
  }
  struct timespec wall;
  if (TimeUtil_ReadClock(CLOCK_REALTIME, &wall) != 0) {
    TVLOG_ERROR("The function time(&t1) returned -1: %s", strerror(errno));
    return fail(0);
  }
  time_t now = wall.tv_sec;
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) {
    TVLOG_ERROR("The function localtime_r() returned NULL: %s", strerror(errno));
    return fail(0);
  }
  char buf[512];
  // When the date does not fit, strftime returns 0 and no Date line is written.
  size_t n = strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S %z%n", &tmv);
  if (n > 0 && fputs(buf, out) < 0) {
    TVLOG_ERROR("Problem writing 'Date' to the new header file: %s", strerror(errno));
    return fail(0);
  }
  // The fixed prefix plus date and time normally come to 28 characters. With the 17 characters
  // added next, the whole Message-ID stays well inside buf.
  size_t len = strftime(buf, sizeof buf, "Message-ID: <%Y%m%d.%H%M%S", &tmv);
  if (len < 1 || len > 49) {
    TVLOG_ERROR("The function strftime() returned unexpected length: %d", static_cast<int>(len));
    return fail(0);
  }
  int k = snprintf(buf + len, sizeof buf - len, ".%016llX",
                   static_cast<unsigned long long>(make_message_id_number()));
  // 17 characters are expected: the "." and the 16 hex digits of the 64-bit number.
  if (k != 17) {
    TVLOG_ERROR("The function sprintf() returned error or unexpected length: %d", k);
    return fail(0);
  }
  len += 17;
  std::string domain = mailAccountDomain(account);
  // "x" stands in as the domain when the account gives none.
  k = snprintf(buf + len, sizeof buf - len, "@%s>\n", domain.empty() ? "x" : domain.c_str());
  if (k < 0 || len + static_cast<size_t>(k) >= 510) {
    TVLOG_ERROR("The function snprintf() returned error or unexpected length: %d", k);
    return fail(0);
  }
  if (fputs(buf, out) < 0) {
    TVLOG_ERROR("Problem writing 'Message-ID' to the new header file: %s", strerror(errno));
    return fail(0);
  }
  if (account->From && fprintf(out, "From: %s\n", account->From) < 0) {
    TVLOG_ERROR("Problem writing 'From' to the new header file: %s", strerror(errno));
    return fail(0);
  }
  // The "To: " line already read, then the rest as it stands.
  do {
    if (fputs(line, out) < 0) {
      TVLOG_ERROR("Problem writing to the new header file: %s", strerror(errno));
      return fail(0);
    }
  } while (fgets(line, sizeof line, header));
  fclose(header);
  unlink(oldPath.c_str());
  // The data is flushed and synced before the rename, so ".header" receives the complete new
  // content.
  bool written = fflush(out) == 0 && fsync(fileno(out)) == 0;
  fclose(out);
  if (!written || rename(newPath.c_str(), oldPath.c_str()) != 0) {
    TVLOG_ERROR("Could not rename the new header file to the old name: %s", strerror(errno));
    unlink(newPath.c_str());
    return nullptr;
  }
  // The rewritten header is reopened for the mail library to read from the start.
  FILE* in = fopen(oldPath.c_str(), "r");
  if (!in) TVLOG_ERROR("fopen('%s') returned NULL: %s", oldPath.c_str(), strerror(errno));
  return in;
}

int read_mailhost_info(FILE* mailhost, int* index, char identifier[65]) {
  *index = 0;
  identifier[0] = '\0';
  if (!mailhost) {
    TVLOG_ERROR("f_mailhost == NULL!");
    return 68;
  }
  char line[512];
  // Reads "key=value" lines and stops once both index and identifier are found. The identifier is
  // cut to 64 characters. An index that parses to 0 counts as missing, and a miss zeroes both
  // outputs.
  while (fgets(line, 511, mailhost)) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    char* eq = strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    if (strcmp(line, "index") == 0) {
      *index = atoi(eq + 1);
    } else if (strcmp(line, "identifier") == 0) {
      snprintf(identifier, 65, "%s", eq + 1);
    }
    if (*index != 0 && identifier[0]) break;
  }
  if (*index == 0 || !identifier[0]) {
    *index = 0;
    identifier[0] = '\0';
    TVLOG_ERROR("Missing mailhost index or identifier in the mail host file!");
    return 68;
  }
  return 0;
}

int send_queued_mail(MailPayload* payload) {
  if (!payload) {
    TVLOG_ERROR("Payload == NULL!");
    return 68;
  }
  // Cleared per attempt so the flag reflects only this mail's spool files.
  mail_files_missing = 0;
  FILE *fRcpt = nullptr, *fHeader = nullptr, *fBody = nullptr;
  SmtpMailHost* copy = nullptr;
  auto done = [&](int rc) {
    for (FILE* f : {fRcpt, fHeader, fBody})
      if (f) fclose(f);
    SmtpMailHost_Free(&copy);
    return rc;
  };
  const std::string base = payload->basePath ? payload->basePath : "";
  // Each file is opened only if the one before it opened. The first failure's code is returned,
  // and done closes whatever streams are already open.
  int rc = mailOpenSpoolFile(base + ".recipients", &fRcpt);
  if (rc == 0) rc = mailOpenSpoolFile(base + ".header", &fHeader);
  if (rc == 0) rc = mailOpenSpoolFile(base + ".body", &fBody);
  if (rc != 0) return done(rc);

  const int index = payload->mailHostIndex;
  if (index == 0 || !payload->identifier || !*payload->identifier) return done(68);
  // The host at this index must still carry the identifier recorded when the mail was queued;
  // otherwise the attempt ends with 68.
  if (MailHost_Validate(index, payload->identifier) != index) {
    TVLOG_ERROR("smtp host in MailHost(%d) is not same as when mail was queued!", index);
    return done(68);
  }
  // The table lock is held only while the host lock is taken, the same order the log-mail thread
  // uses.
  if (MailHost_LockResource() != 0) return done(68);
  int lrc = MailHost_LockSmptHost(index);
  MailHost_UnLockResource();
  if (lrc == -1) {
    TVLOG_ERROR("MailHost_LockSmptHost(%d) returned -1", index);
    return done(68);
  }
  if (lrc != 0) {
    TVLOG_ERROR("Could not lock the smpt mail host with index %d. Error '%s'", index, strerror(lrc));
    return done(68);
  }
  SmtpMailHost* account = MailHost_GetSmtpMailHost(index);
  // The account is copied under the host lock, so the send works on a snapshot.
  if (account) copy = SmtpMailHost_Dup(account, 1);
  int urc = MailHost_UnLockSmptHost(index);
  if (urc == -1)
    TVLOG_ERROR("MailHost_UnLockSmptHost(%d) returned -1", index);
  else if (urc != 0)
    TVLOG_ERROR("Could not unlock the smpt mail host with index %d. Error '%s'", index, strerror(urc));
  if (!copy) {
    TVLOG_ERROR("Could not duplicate the smtp host in MailHost(%d)!", index);
    return done(68);
  }
  // The network time-out is raised to at least 10.
  if (copy->NetTimeout <= 9) copy->NetTimeout = 10;

  std::string pathBuf = base;
  pathBuf.resize(base.size() + 16);
  FILE* renewed = rewrite_header_file(pathBuf.data(), base.size(), fHeader, copy);
  // rewrite_header_file closes the old stream on every path, so fHeader is replaced at once to
  // keep done from closing it a second time.
  fHeader = renewed;
  if (!renewed) return done(68);

  int tries = 0;
  // Up to eight tries with a short sleep after each of the first seven; if all fail, the attempt
  // ends with 71 and nothing is sent.
  while (pthread_mutex_trylock(&send_mail_mutex) != 0) {
    if (++tries > 7) {
      TVLOG_ERROR("Could not lock the mutex 'send_mail_mutex'!");
      return done(71);
    }
    mqueue_api_sleep(5);
  }
  rc = mqueue_api_lib_send(fRcpt, fHeader, fBody, copy);
  // The mutex is held only for the library call, so one mail at a time talks to the server.
  pthread_mutex_unlock(&send_mail_mutex);
  if (rc != 0) TVLOG_ERROR("The queued mail is sent with error '%s'!", mqueue_api_exitcode_to_string(rc));
  return done(rc);
}
