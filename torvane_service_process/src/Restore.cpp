// Restore of an SD-card backup and deletion of an SD-card file for the main program.
//
// A restore never removes anything before it has everything it needs: it takes from the archive
// only the names of the backup list (regular files and folders, and the time-zone link into the
// zone folder), under the archive rules of the platform (no absolute paths, no "..", no owners,
// no set-uid bits, a size limit), into a staging folder beside the targets. An archive that
// brings no parameter database is refused there, while the main program still runs: it cannot
// give the unit a configuration. Only then are the targets the archive brings moved aside and the
// staged ones moved in, each by a rename; a target the archive does not bring stays as it is.
// When one move fails, what was moved aside is put back.
//
// Names that come from the hand-over file must lie below the card folder once resolved.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "Log.h"
#include "SDCard.h"
#include "Secrets.h"
#include "ServProc.h"
#include "TarUtils.h"

namespace {
constexpr const char* spCmdFile = "/usr/local/var/file_with_filename.txt";
constexpr const char* spCardDir = "/mnt/backup";
constexpr const char* spTmpDir = "/usr/local/tmp/";
constexpr const char* spStaging = "/usr/local/restore_staging";
constexpr const char* spReplaced = "/usr/local/restore_replaced";
constexpr const char* spFactoryDefault = "/usr/local/www/default/files/backup/FactoryDefault.tar.gz";
constexpr const char* spFactoryKeep = "/usr/local/var/FactoryDefault.tar.gz";

constexpr const char* spParameterDb = "usr/local/var/pbank.sqlite3";

// What a restore may replace: (archive name, whole tree, database with side files, link).
struct SpRestoreItem {
  const char* name;
  bool tree;
  bool database;
  bool link;
};
constexpr SpRestoreItem spRestoreList[] = {
    {spParameterDb, false, true, false},
    {"usr/local/var/datalog.sqlite3", false, true, false},
    {"usr/local/var/alarmlog.sqlite3", false, true, false},
    {"usr/local/www/default/files", true, false, false},
    {"usr/local/www/default/public", true, false, false},
    {"usr/local/etc/network/interfaces", false, false, false},
    {"usr/local/etc/resolv.conf", false, false, false},
    {"usr/local/etc/localtime", false, false, true},
    {"usr/local/etc/timezone", false, false, false},
    {"usr/local/var/system_persistent_settings.json", false, false, false},
};

bool spHasDotDot(const std::string& p) {
  return p == ".." || p.rfind("../", 0) == 0 || p.find("/../") != std::string::npos ||
         (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0);
}

// The restore-list row an archive name belongs to, or null.
const SpRestoreItem* spListed(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  for (const SpRestoreItem& it : spRestoreList) {
    size_t n = strlen(it.name);
    if (name == it.name) return &it;
    if (it.tree && name.size() > n && name.compare(0, n, it.name) == 0 && name[n] == '/') return &it;
  }
  return nullptr;
}

int spCopyData(archive* in, archive* out) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return ARCHIVE_OK;
    if (r < ARCHIVE_WARN) return r;
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return ARCHIVE_FATAL;
  }
}

// Extracts the backup's listed entries below staging; 0 ok, -1 refused or failed (logged).
int spExtractListed(const char* archivePath, const std::string& staging) {
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, archivePath, 10240) != ARCHIVE_OK) {
    TVLOG_ERROR("Could not open archive '%s': %s", archivePath, archive_error_string(a));
    archive_read_free(a);
    return -1;
  }
  archive* ext = archive_write_disk_new();
  archive_write_disk_set_options(ext, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  int rc = 0;
  long long total = 0;
  archive_entry* e;
  int r;
  while (rc == 0 && (r = archive_read_next_header(a, &e)) != ARCHIVE_EOF) {
    if (r < ARCHIVE_WARN) {
      TVLOG_ERROR("Could not read archive: %s", archive_error_string(a));
      rc = -1;
      break;
    }
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    const SpRestoreItem* item = spListed(name);
    unsigned type = archive_entry_filetype(e);
    const char* why = nullptr;
    if (name.empty() || name[0] == '/') why = "absolute path";
    else if (spHasDotDot(name)) why = "\"..\" in path";
    else if (!item) why = nullptr;  // not ours to restore: passed over
    else if (item->link) {
      const char* target = archive_entry_symlink(e);
      if (type != AE_IFLNK || !target || !strstr(target, "/zoneinfo/") || spHasDotDot(target)) why = "unexpected link";
    } else if (archive_entry_hardlink(e) || archive_entry_symlink(e)) {
      why = "link";
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      why = "not a regular file or directory";
    } else if (type == AE_IFDIR && !item->tree) {
      why = "directory in place of a file";
    }
    if (!why && item && type == AE_IFREG) {
      total += archive_entry_size(e);
      if (archive_entry_size(e) < 0 || total > TARUTILS_EXTRACT_LIMIT) why = "archive too large";
    }
    if (why) {
      TVLOG_ERROR("Refusing archive entry '%s': %s", name.c_str(), why);
      rc = -1;
      break;
    }
    if (!item) {
      TVLOG_WARN("Archive entry '%s' is not part of a backup, passed over", name.c_str());
      continue;
    }
    archive_entry_set_pathname(e, (staging + "/" + name).c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    archive_entry_set_uid(e, geteuid());
    archive_entry_set_gid(e, getegid());
    if (archive_write_header(ext, e) < ARCHIVE_WARN ||
        (archive_entry_size(e) > 0 && spCopyData(a, ext) < ARCHIVE_WARN) ||
        archive_write_finish_entry(ext) < ARCHIVE_WARN) {
      TVLOG_ERROR("Could not extract '%s': %s", name.c_str(), archive_error_string(ext));
      rc = -1;
    }
  }
  if (archive_write_close(ext) != ARCHIVE_OK && rc == 0) rc = -1;
  archive_write_free(ext);
  archive_read_free(a);
  return rc;
}

void spRemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) remove_directory(path.c_str());
  else unlink(path.c_str());
}

// The side files of a database (journal, WAL, shared memory): the names that begin with its own.
std::vector<std::string> spSideFiles(const std::string& db) {
  std::string dir = db.substr(0, db.rfind('/'));
  std::string base = db.substr(db.rfind('/') + 1);
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (struct dirent* e = readdir(d))
    if (strncmp(e->d_name, base.c_str(), base.size()) == 0 && base != e->d_name) found.push_back(dir + "/" + e->d_name);
  closedir(d);
  return found;
}

// Whether the staged file is an SQLite database (its 16-byte header), so that the unit has a
// configuration to start from after the swap.
bool spIsDatabase(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return false;
  char head[16];
  bool ok = fread(head, 1, sizeof head, f) == sizeof head && memcmp(head, "SQLite format 3", 16) == 0;
  fclose(f);
  return ok;
}

// Moves the staged entries over their targets; a target without a staged entry is left alone.
// A replaced database's side files go aside with it: an old journal or WAL must never be read
// with the new database, and must come back with the old one. 0 ok; -1 after putting everything
// back.
int spSwapIn(const std::string& staging) {
  std::string replaced = SP_Path(spReplaced);
  spRemoveTree(replaced);
  FileUtils_MakePath(replaced.c_str());
  struct Moved {
    std::string target, aside;
    bool hadOld, newIn;
  };
  std::vector<Moved> moved;
  int n = 0;
  // Moves one existing target aside and records it; 0 ok.
  auto aside = [&](const std::string& target) {
    Moved m{target, replaced + "/" + std::to_string(n++), false, false};
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
      if (rename(target.c_str(), m.aside.c_str()) != 0) {
        TVLOG_ERROR("Could not move '%s' aside", target.c_str());
        return -1;
      }
      m.hadOld = true;
    }
    moved.push_back(m);
    return 0;
  };
  int rc = 0;
  for (const SpRestoreItem& it : spRestoreList) {
    std::string target = SP_Path((std::string("/") + it.name).c_str());
    std::string staged = staging + "/" + it.name;
    struct stat st;
    if (lstat(staged.c_str(), &st) != 0) continue;
    if (aside(target) != 0) {
      rc = -1;
      break;
    }
    size_t own = moved.size() - 1;
    if (it.database)
      for (const std::string& side : spSideFiles(target))
        if ((rc = aside(side)) != 0) break;
    if (rc != 0) break;
    FileUtils_MakeParentDirs(target.c_str());
    if (rename(staged.c_str(), target.c_str()) != 0) {
      TVLOG_ERROR("Could not move '%s' into place", target.c_str());
      rc = -1;
      break;
    }
    moved[own].newIn = true;
  }
  if (rc != 0) {
    for (auto m = moved.rbegin(); m != moved.rend(); ++m) {
      if (m->newIn) spRemoveTree(m->target);
      if (m->hadOld && rename(m->aside.c_str(), m->target.c_str()) != 0)
        TVLOG_ERROR("Could not put '%s' back", m->target.c_str());
    }
  }
  spRemoveTree(replaced);
  return rc;
}

int spReadFirstLine(const char* logical, std::string* out) {
  std::string path = SP_Path(logical);
  if (!FileUtils_FileExists(path.c_str())) {
    TVLOG_ERROR("File \"%s\" does not exists.", logical);
    return 0;
  }
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    TVLOG_ERROR("Could not open file \"%s\".", logical);
    return 0;
  }
  char line[2048];
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!ok) {
    TVLOG_ERROR("Could not read from file \"%s\"!", logical);
    return 0;
  }
  *out = line;
  return 1;
}
}  // namespace

int ServProc_CheckCardPath(const char* line, std::string* out) {
  std::string p = line ? line : "";
  std::string prefix = std::string(spCardDir) + "/";
  if (p.rfind(prefix, 0) != 0 || p.size() == prefix.size()) return 0;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return 0;
  if (spHasDotDot(p) || p.find("/./") != std::string::npos || p.back() == '/') return 0;
  char card[PATH_MAX], real[PATH_MAX];
  if (!realpath(SP_Path(spCardDir).c_str(), card)) return 0;
  std::string cardPrefix = std::string(card) + "/";
  std::string mapped = SP_Path(p.c_str());
  if (realpath(mapped.c_str(), real)) {
    if (std::string(real).rfind(cardPrefix, 0) != 0) return 0;
    *out = real;
    return 1;
  }
  // Not there (yet): its folder must be the card's or one below it.
  std::string dir = mapped.substr(0, mapped.rfind('/'));
  if (!realpath(dir.c_str(), real)) return 0;
  std::string r = std::string(real) + "/";
  if (r.rfind(cardPrefix, 0) != 0) return 0;
  *out = mapped;
  return 1;
}

int GetVandoCmdFile(std::string* out) {
  std::string line;
  if (!spReadFirstLine(spCmdFile, &line)) return 0;
  if (!ServProc_CheckCardPath(line.c_str(), out)) {
    TVLOG_ERROR("Refusing '%s': not a file of the SD card", line.c_str());
    return 0;
  }
  return 1;
}

int Buttons_FindNewestBackup(std::string* path) {
  std::string dir = SP_Path("/mnt/backup/");
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  std::string best;
  int bestDate = 0, bestTime = 0;
  while (struct dirent* e = readdir(d)) {
    int serial, date, time, isTmp;
    if (!Buttons_ParseBackupName(e->d_name, 0, &serial, &date, &time, &isTmp)) continue;
    if (best.empty() || date > bestDate || (date == bestDate && time > bestTime)) {
      best = e->d_name;
      bestDate = date;
      bestTime = time;
    }
  }
  closedir(d);
  if (best.empty()) return 0;
  *path = dir + best;
  return 1;
}

int Buttons_CheckBackupTrailer(const char* archive, const char* named) {
  FILE* f = fopen(archive, "rb");
  if (!f) {
    if (strcmp(archive, named) == 0) SDCard_Log(0, "Could not open backup file: '%s'\n", named);
    else SDCard_Log(0, "Could not open decrypted contents from backup file: '%s'\n", named);
    return 0;
  }
  if (fseek(f, -static_cast<long>(BACKUP_TRAILER_SIZE), SEEK_END) != 0) {
    fclose(f);
    SDCard_Log(0, "Could not find start of signature and identifier\n");
    return 0;
  }
  char t[BACKUP_TRAILER_SIZE];
  size_t n = fread(t, 1, sizeof t, f);
  fclose(f);
  if (n == 0) {
    SDCard_Log(0, "Unable to get identifier and signature\n");
    return 0;
  }
  std::string signature = Secrets_Get("servproc.backup.signature", BACKUP_SIGNATURE);
  signature.resize(19, ' ');
  return n == sizeof t && memcmp(t, BACKUP_KIND_ID, 16) == 0 && memcmp(t + 16, signature.data(), 19) == 0;
}

int Buttons_RestoreBackupFile(int fromApp, int* rebootNeeded) {
  *rebootNeeded = 0;
  std::string chosen;
  bool found = fromApp ? GetVandoCmdFile(&chosen) : Buttons_FindNewestBackup(&chosen);
  if (!found || !FileUtils_FileExists(chosen.c_str())) {
    SDCard_Log(0, "Could not find any file to restore\n");
    return SP_RESULT_FAILED;
  }
  std::string shown = chosen.substr(SP_Path("/").size() - 1);
  std::string archive = chosen;
  size_t at = chosen.rfind(".tar.gz.7z");
  bool encrypted = at != std::string::npos;
  std::string tmp = SP_Path(spTmpDir);
  auto cleanup = [&](int rc) {
    if (encrypted) FileUtils_EmptyDirectory(tmp.c_str());
    return rc;
  };
  if (encrypted) {
    char password[100];
    if (!PBUtils_GetSysRestorePassword(password)) {
      SDCard_Log(0, "Could not get restore password from parameter bank\n");
      return cleanup(SP_RESULT_FAILED);
    }
    size_t len = strlen(password);
    if (len <= 1) {
      SDCard_Log(0, len == 0 ? "Missing restore password\n" : "Invalid restore password\n");
      return cleanup(SP_RESULT_PASSWORD);
    }
    std::string base = chosen.substr(chosen.rfind('/') + 1);
    base = base.substr(0, base.size() - strlen(".tar.gz.7z"));
    archive = tmp + base + ".tar.gz";
    if (archive.size() >= 2047) {
      explicit_bzero(password, sizeof password);
      SDCard_Log(0, "Too long backup filename '%s'\n", shown.c_str());
      return cleanup(SP_RESULT_FAILED);
    }
    FileUtils_MakePath(tmp.c_str());
    int r = FileUtils_Extract7zArchive(chosen.c_str(), tmp.c_str(), password, 1);
    explicit_bzero(password, sizeof password);
    if (r != 0) {
      SDCard_Log(0, "Could not decrypt backup file '%s'\n", shown.c_str());
      return cleanup(SP_RESULT_PASSWORD);
    }
  }
  if (!Buttons_CheckBackupTrailer(archive.c_str(), chosen.c_str())) {
    SDCard_Log(0, "The backup file '%s' is not suited for this module\n", shown.c_str());
    return cleanup(SP_RESULT_NOT_SUITED);
  }
  SDCard_Log(1, "Using backup file '%s'\n", shown.c_str());
  // Everything is taken out of the archive before anything is replaced.
  std::string staging = SP_Path(spStaging);
  spRemoveTree(staging);
  if (FileUtils_MakePath(staging.c_str()) != 0 || spExtractListed(archive.c_str(), staging) != 0) {
    spRemoveTree(staging);
    SDCard_Log(0, "Could not extract backup file '%s'\n", shown.c_str());
    return cleanup(SP_RESULT_FAILED);
  }
  // Without its parameter database an archive cannot give the unit a configuration; refused
  // while the main program still runs and nothing has been replaced.
  if (!spIsDatabase(staging + "/" + spParameterDb)) {
    spRemoveTree(staging);
    SDCard_Log(0, "The backup file '%s' holds no parameter database\n", shown.c_str());
    return cleanup(SP_RESULT_FAILED);
  }
  Upgrade_KillVando();
  *rebootNeeded = 1;
  std::string factory = SP_Path(spFactoryDefault);
  std::string keep = SP_Path(spFactoryKeep);
  bool haveFactory = FileUtils_FileExists(factory.c_str()) && FileUtils_CopyPreserve(factory.c_str(), keep.c_str()) == 0;
  WatchDog_StartKicker(300);
  int rc = spSwapIn(staging);
  spRemoveTree(staging);
  if (rc != 0) {
    SDCard_Log(0, "Could not extract backup file '%s'\n", shown.c_str());
    if (haveFactory) unlink(keep.c_str());
    return cleanup(SP_RESULT_FAILED);
  }
  if (haveFactory) {
    FileUtils_MakeParentDirs(factory.c_str());
    FileUtils_MoveFile(keep.c_str(), factory.c_str());
  }
  sync();
  return cleanup(SP_RESULT_OK);
}

void Buttons_Restore(int fromApp) {
  int result = sp.result.load();
  if (!SDCard_IsMounted()) {
    result = SP_RESULT_NO_CARD;
    Buttons_Fail("SD-card not found\n");
  } else if (!SDCard_IsWritable()) {
    result = SP_RESULT_NOT_WRITABLE;
    Buttons_Fail("SD-card not writable\n");
  } else {
    SDCard_Log(1, "Preparing restore\n");
    Board_SetIndication(1);
    Buttons_WaitRelease();
    SP_Sleep(1);
    SDCard_Log(1, "Starting restore\n");
    int reboot = 0;
    result = Buttons_RestoreBackupFile(fromApp, &reboot);
    const char* const rebootArgv[] = {"reboot", nullptr};
    if (result == SP_RESULT_OK) {
      SDCard_Log(1, "Restore done!\n");
      Board_SetIndication(2);
      SP_Sleep(2);
      SP_RunCommand(rebootArgv);
    } else if (reboot) {
      Buttons_Fail("Could not restore backup file, rebooting system...\n");
      SP_Sleep(2);
      SP_RunCommand(rebootArgv);
    } else {
      Buttons_Fail("Could not restore backup file\n");
    }
  }
  if (fromApp) sp.result = result;
}

int deleteSDfile() {
  std::string line;
  if (!spReadFirstLine(spCmdFile, &line)) return SP_RESULT_FAILED;
  std::string path;
  if (!ServProc_CheckCardPath(line.c_str(), &path)) {
    TVLOG_ERROR("Refusing to delete '%s': not a file of the SD card", line.c_str());
    return SP_RESULT_FAILED;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    TVLOG_ERROR("The file to delete \"%s\" does not exists.", line.c_str());
    return SP_RESULT_FAILED;
  }
  if (SP_EraseFile(path.c_str()) != 0) {
    TVLOG_ERROR("SP_EraseFile() failed!\n");
    return SP_RESULT_FAILED;
  }
  Buttons_SignalRebuildFileList();
  return SP_RESULT_OK;
}
