// The spool across restarts: the alarm and error queues are rebuilt from their folders, the log
// folder is emptied, and the queues are let go when the queue thread ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CountingSemaphore.h"
#include "Log.h"
#include "MailQueueApi.h"
#include "MailQueuePending.h"
#include "msmtp_api.h"

namespace {

constexpr size_t kMaxPath = 4096;

// The name must be strictly longer than the extension, so a file called just ".queued" does not
// match.
bool mailEndsWith(const char* name, const char* ext) {
  size_t n = strlen(name), e = strlen(ext);
  return n > e && strcmp(name + n - e, ext) == 0;
}

bool mailIsRegular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string mailDirSlash(const char* dir) {
  std::string d = dir;
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}

// scandir filters get only the entry, so the folder is passed through this variable; it is set
// just before each scandir call.
const char* mailScanDir;
int mailQueuedFilter(const dirent* e) {
  return mailEndsWith(e->d_name, ".queued") && mailIsRegular(mailDirSlash(mailScanDir) + e->d_name);
}

int mailLogFilter(const dirent* e) {
  static const char* const exts[] = {".mailhost", ".body", ".recipients", ".header", ".sent", ".dead", ".queued"};
  for (const char* ext : exts)
    if (mailEndsWith(e->d_name, ext)) return mailIsRegular(mailDirSlash(mailScanDir) + e->d_name);
  return 0;
}

// Frees the entries from index from up to n and then the array. It is used when the earlier
// entries were already freed one by one.
void mailFreeNames(dirent** names, int from, int n) {
  for (int i = from; i < n; ++i) free(names[i]);
  free(names);
}

// Whether a spooled mail may be queued again; fills the host it was queued for.
bool mailIsCurrent(const std::string& base, int* index, char identifier[65]) {
  for (const char* ext : {".queued", ".mailhost", ".body", ".header", ".recipients"})
    if (access((base + ext).c_str(), F_OK) != 0) return false;
  struct stat st;
  if (stat((base + ".queued").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXGRP)) return false;
  std::string hostFile = base + ".mailhost";
  FILE* f = fopen(hostFile.c_str(), "r");
  if (!f) {
    TVLOG_ERROR("fopen('%s') returned NULL: %s", hostFile.c_str(), mqueue_api_sanitize(strerror(errno)));
    return false;
  }
  int rc = read_mailhost_info(f, index, identifier);
  fclose(f);
  return rc == 0;
}

// "mail_<seconds>_<microseconds>[_<clash>]"; false when the name lacks its two separators.
bool mailStampOf(const std::string& base, int32_t* sec, int32_t* usec) {
  std::string name = base.substr(base.rfind('/') + 1);
  size_t a = name.find('_');
  if (a == std::string::npos) return false;
  size_t b = name.find('_', a + 1);
  if (b == std::string::npos) return false;
  *sec = static_cast<int32_t>(strtol(name.c_str() + a + 1, nullptr, 10));
  *usec = static_cast<int32_t>(strtol(name.c_str() + b + 1, nullptr, 10));
  return true;
}

}  // namespace

// Works like mkdir -p. "/a/b" becomes "/a/b/", and "/a" then "/a/b" are each checked and made with
// mode 0755. A prefix that exists but is not a folder makes mkdir fail and gives -1. A null or
// empty path does nothing and gives 0.
int create_dir(const char* path) {
  TVLOG_INFO("Creating mqueue file directory.");
  if (!path || !*path) return 0;
  std::string p = mailDirSlash(path);
  for (size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
    std::string prefix = p.substr(0, pos);
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    TVLOG_INFO("Directory '%s' does not exist, creating it.", prefix.c_str());
    if (mkdir(prefix.c_str(), 0755) != 0) {
      TVLOG_ERROR("Create_dir: cannot create the directory '%s': %s", prefix.c_str(), strerror(errno));
      return -1;
    }
  }
  return 0;
}

// Log mails are not rebuilt, so every regular file with a mail extension in the folder is deleted.
// Gives 71 for a null path or a failed scan, else 0. Names that are too long and failed unlinks
// are skipped.
int cleanup_log_mail_files(const char* logMailPath) {
  TVLOG_INFO("Cleaning up non queued log mail files");
  if (!logMailPath) {
    TVLOG_ERROR("File path is NULL'");
    return 71;
  }
  dirent** names;
  mailScanDir = logMailPath;
  int n = scandir(logMailPath, &names, mailLogFilter, alphasort);
  if (n < 0) {
    TVLOG_ERROR("scandir('%s') returned -1: %s", logMailPath, mqueue_api_sanitize(strerror(errno)));
    return 71;
  }
  std::string dir = mailDirSlash(logMailPath);
  for (int i = 0; i < n; ++i) {
    std::string path = dir + names[i]->d_name;
    if (path.size() + 1 > kMaxPath) {
      TVLOG_ERROR("Can not delete file \"%s\": Filename is too long", names[i]->d_name);
      continue;
    }
    TVLOG_INFO("Removing file '%s'", path.c_str());
    unlink(path.c_str());
  }
  mailFreeNames(names, 0, n);
  TVLOG_INFO("All log mail files are removed.");
  return 0;
}

// Creates the queue when the slot is empty, and destroys it on a scan failure only if it made it
// here. alphasort makes entries go in by file name. Mails that are not current have their files
// removed. On an append failure 71 is returned and the entries already added stay queued. Each
// added mail posts the semaphore.
int reread_mail_queue(const char* path, MailQueue** slot, const char* label) {
  TVLOG_INFO("Scaning %s queue diretory for queued mail.", label);
  bool created = false;
  if (!*slot) {
    if (!(*slot = mail_queue_create())) {
      TVLOG_ERROR("Cannot allocate memory for the %s queue'", label);
      return 71;
    }
    created = true;
  }
  dirent** names;
  mailScanDir = path;
  int n = scandir(path, &names, mailQueuedFilter, alphasort);
  if (n < 0) {
    TVLOG_ERROR("scandir('%s') returned -1: %s", path, mqueue_api_sanitize(strerror(errno)));
    if (created) mail_queue_destroy(slot, free_payload);
    return 71;
  }
  std::string dir = mailDirSlash(path);
  for (int i = 0; i < n; ++i) {
    std::string file = dir + names[i]->d_name;
    if (file.size() + 1 > kMaxPath) {
      TVLOG_ERROR("Can not add file \"%s\": Filename is too long", names[i]->d_name);
      free(names[i]);
      continue;
    }
    std::string base = file.substr(0, file.rfind('.'));
    // Each name is freed as soon as it has been copied, so only the array is left to free at the
    // end.
    free(names[i]);
    int index;
    char identifier[65];
    if (!mailIsCurrent(base, &index, identifier)) {
      TVLOG_INFO("Removing old mail '%s'", base.c_str());
      remove_mail_files(base.c_str());
      continue;
    }
    int32_t sec, usec;
    if (!mailStampOf(base, &sec, &usec)) {
      // One badly named file must not keep the other mails from going out: it is set aside.
      std::string aside = file + ".bad";
      TVLOG_ERROR("Can not reread %s queue: corrupted filename in the queue-directory", label);
      if (rename(file.c_str(), aside.c_str()) == 0) TVLOG_ERROR("Moved '%s' aside to '%s'", file.c_str(), aside.c_str());
      continue;
    }
    MailPayload* p = create_payload(base.c_str(), identifier, index);
    if (p) TVLOG_INFO("Queueing %s '%s'", label, base.c_str());
    if (!p || mail_queue_append(*slot, sec, usec, p) != 0) {
      TVLOG_ERROR("Cannot add mail '%s' to the %s queue: out of memory!", base.c_str(), label);
      free_payload(p);
      mailFreeNames(names, i + 1, n);
      return 71;
    }
    if (!queue_USema_initialised || CountingSemaphore_Post(&queue_USema) != 0)
      TVLOG_ERROR("USemaSignal(&queue_USema) failed!");
  }
  free(names);
  return 0;
}

// Queues are destroyed in the order alarm, error, log with free_payload. The initialised flag
// stays set only when destroying the semaphore fails. The spool path is cleared, so
// mqueue_api_spool_path then gives "".
void cleanup_when_exit() {
  struct {
    MailQueue** slot;
    const char* name;
  } const queues[] = {{&mqueue_alarm_queue, "alarm"}, {&mqueue_error_queue, "error"}, {&mqueue_log_queue, "log"}};
  for (const auto& q : queues) {
    if (!*q.slot) continue;
    TVLOG_INFO("Destroying the %s mail queue!", q.name);
    if (mail_queue_destroy(q.slot, free_payload) != 0) TVLOG_ERROR("Could not free up the %s mail queue!", q.name);
  }
  if (queue_USema_initialised && CountingSemaphore_Destroy(&queue_USema) != 0)
    TVLOG_ERROR("USemaDestroy(&queue_USema) failed!");
  else
    queue_USema_initialised = 0;
  mqueue_api_set_spool_path("");
}
