// Load files: a signed package on the SD card with files and a sequence of steps (parameter-bank
// scripts, shell scripts, a restore, an upgrade, reboots). Each step's state is kept in
// "/usr/local/var/sequence.json" after every change, so a sequence that reboots the board goes on
// at the next start.
//
// Step arguments name files of the unpack folder; a name that would leave it is refused. Shell
// scripts run with their arguments as separate words ("sh <script> <word>..."), never as a shell
// line made from the package's text.
#include <dirent.h>
#include <fcntl.h>
#include <jansson.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FileSignature.h"
#include "FileUtils.h"
#include "Log.h"
#include "SDCard.h"
#include "ServProc.h"
#include "TarUtils.h"

namespace {
// Holds the load's steps as a JSON object whose "Sequence" array gives each step "Cmd", "Arg" and
// an integer "Status". Phase 0 takes the steps at 0 and moves them to 1. Phase 1 takes those at 1
// and moves them to 2.
constexpr const char* spSequenceFile = "/usr/local/var/sequence.json";
// Holds two lines, the unpack folder and then the load file. Sequence_Prepare writes it and
// Sequence_Finish reads it back at the next start.
constexpr const char* spLoadInfo = "/usr/local/var/loadInfo.txt";
// The logical path the upgrade packet is moved to. The move uses its SP_Path form, while
// Upgrade_Start is given the logical form.
constexpr const char* spUpload = "/usr/local/www/default/upload/upgrade.tar.gz";
// The deepest nesting of braces and brackets that Sequence_Prepare accepts in the sequence text.
constexpr int spMaxDepth = 16;

// Set by Sequence_Prepare, restored from the load-info file by Sequence_Finish and cleared at the
// end of Buttons_Load. RESTORE with no argument uses it as its archive.
std::string spLoadFile;   // disk path
// The trailing slash lets the handlers append a step's file name directly, and Sequence_CleanUp
// strips it to find the folder's own name. Empty means there is no unpack folder, which makes
// Sequence_Finish skip its phase.
std::string spUnpackDir;  // disk path, ends with "/"

// Splits on any whitespace and does not honor quotes, so the argument a "b c" gives the three
// words a, "b and c".
std::vector<std::string> spWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// A file name of the unpack folder: no absolute path, no "..".
bool spSafeName(const std::string& name) {
  // Wrapping the name in slashes makes a ".." at the start or end match the same pattern as one in
  // the middle. For example, "x/../y" becomes "/x/../y/" and is refused, and ".." becomes "/../"
  // and is refused. "a..b" has no "/../" and passes.
  if (name.empty() || name[0] == '/') return false;
  std::string p = "/" + name + "/";
  return p.find("/../") == std::string::npos;
}

// Returns a new reference that the caller must json_decref. It returns null, after logging, when
// the file is missing, unparsable, not an object or has no "Sequence" array. The steps themselves
// are not checked here.
json_t* spLoadSequence() {
  std::string path = SP_Path(spSequenceFile);
  // The "e" flag opens the file close-on-exec, so scripts started through SP_RunCommand do not
  // inherit it.
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    SDCard_Log(0, "Could not open sequence file (json-file) '%s'\n", spSequenceFile);
    return nullptr;
  }
  json_error_t err;
  json_t* root = json_loadf(f, JSON_REJECT_DUPLICATES, &err);
  fclose(f);
  if (!json_is_object(root)) {
    SDCard_Log(0, "Not a valid sequence file: %s\n", err.text);
    json_decref(root);
    return nullptr;
  }
  if (!json_is_array(json_object_get(root, "Sequence"))) {
    SDCard_Log(0, "Error in sequene file, Sequence-tag not found as array\n");
    json_decref(root);
    return nullptr;
  }
  return root;
}

// Phase 0 moves the current step to status 1 and phase 1 moves it to status 2. Every handler ends
// its success path with this call, so its result decides whether the step counts as done.
int spMark(int phase) { return Sequence_MarkStep(phase == 0 ? 1 : 2); }

// Phase 0 only checks that the named script was unpacked. Phase 1 sends the whole script text as
// one parameter-bank request, and any words after the first are ignored.
int spParbank(const std::string& arg, int phase) {
  std::vector<std::string> w = spWords(arg);
  if (w.empty() || !spSafeName(w[0])) {
    SDCard_Log(0, "Sequence PARBANK: Unable to read script name from argument\n");
    return 0;
  }
  std::string path = spUnpackDir + w[0];
  if (phase == 0) {
    if (!FileUtils_FileExists(path.c_str())) {
      SDCard_Log(0, "Sequence PARBANK: Script '%s' is not included in load file\n", w[0].c_str());
      return 0;
    }
    return spMark(phase);
  }
  SDCard_Log(1, "Sequence PARBANK: Executing parameter bank commands\n");
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    SDCard_Log(0, "Sequence PARBANK: Could not open parameter bank script '%s'\n", w[0].c_str());
    return 0;
  }
  std::string text;
  // The script is read whole in pieces of this size and appended to text.
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // ferror tells a read error apart from the normal end of the file that also ends the loop.
  bool readOk = !ferror(f);
  fclose(f);
  if (!readOk) {
    SDCard_Log(0, "Sequence PARBANK: Could not read parameter bank script into memory\n");
    return 0;
  }
  char reply[4096];
  // A transport status other than 200 fails the step before the reply's error count is looked at.
  int status = PBUtils_Send(text.c_str(), 6, 30, reply, sizeof reply);
  if (status != 200) {
    SDCard_Log(0, "Sequence PARBANK: Unexpected answer from parameter bank: '%d'\n", status);
    return 0;
  }
  // A script the parameter bank refused in part has not done what the load promised.
  int errors = PBUtils_GetErrorCounts(reply);
  if (errors != 0) {
    SDCard_Log(0, "Sequence PARBANK: Error in parameter bank script: '%d'\n", errors);
    return 0;
  }
  return spMark(phase);
}

// REBOOT takes no argument. In phase 1 it returns only when the step could not be marked, and then
// returns 0, because after a successful mark the thread never leaves.
int spReboot(const std::string& arg, int phase) {
  if (phase == 0) {
    if (!arg.empty()) {
      SDCard_Log(0, "Sequence REBOOT: Arguments not allowed for reboot command: %s\n", arg.c_str());
      return 0;
    }
    return spMark(phase);
  }
  SDCard_Log(1, "Sequence REBOOT: Rebooting system\n");
  Upgrade_KillVando();
  // The step is marked as executed before the reboot command, so the next start's Sequence_Finish
  // goes on with the step after it. If the mark cannot be written, the board is not rebooted.
  if (!spMark(phase)) return 0;
  Board_SetIndication(-1);
  const char* const argv[] = {"reboot", nullptr};
  SP_RunCommand(argv);
  // The board goes down and this process with it: the stop it is sent on the way must not end the
  // step as failed, for the load's clean-up would then delete the sequence the next start goes on
  // with. The thread waits here until the process ends.
  for (;;) SP_Sleep(1);
}

// A request whose reply must be 200 with no errors; 1 ok, 0 failed (logged with the texts).
int spAskWrite(const char* text, char* reply, size_t size, const char* statusMsg, const char* errMsg) {
  // statusMsg and errMsg are printf formats that each take one int: the transport status or the
  // error count.
  int status = PBUtils_Send(text, 6, 30, reply, size);
  if (status != 200) {
    SDCard_Log(0, statusMsg, status);
    return 0;
  }
  int errors = PBUtils_GetErrorCounts(reply);
  if (errors != 0) {
    SDCard_Log(0, errMsg, errors);
    return 0;
  }
  return 1;
}

// RESTORE's optional first word names an archive in the unpack folder; with no words the load file
// itself is the archive. Phase 0 checks only that a named archive exists.
int spRestore(const std::string& arg, int phase) {
  std::vector<std::string> w = spWords(arg);
  // The archive path is built before the name is checked, but nothing reads it until that check
  // has passed.
  std::string archive = w.empty() ? spLoadFile : spUnpackDir + w[0];
  if (!w.empty() && !spSafeName(w[0])) {
    SDCard_Log(0, "Sequence RESTORE: Cannot fine file '%s'\n", w[0].c_str());
    return 0;
  }
  if (phase == 0) {
    if (!w.empty() && !FileUtils_FileExists(archive.c_str())) {
      SDCard_Log(0, "Sequence RESTORE: Cannot fine file '%s'\n", archive.c_str());
      return 0;
    }
    return spMark(phase);
  }
  char name[64] = "";
  std::string target;
  // Picks a backup name not yet taken, "loadRestore_<n>", with n a random 31-bit number; if
  // getrandom falls short, rand is used instead. After ten taken names the step fails.
  for (int i = 0; i < 10; i++) {
    unsigned r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<unsigned>(rand());
    snprintf(name, sizeof name, "loadRestore_%u", r & 0x7fffffff);
    std::string t = SP_Path((std::string("/usr/local/www/default/files/backup/") + name + ".tar.gz").c_str());
    if (!FileUtils_FileExists(t.c_str())) {
      target = t;
      break;
    }
  }
  if (target.empty()) {
    SDCard_Log(0, "Sequence RESTORE: Unable to copy backup file\n");
    return 0;
  }
  // The archive is copied, not moved, into the web backup folder, and the file resource made next
  // names the copy. The failures that come before the restore starts unlink the copy again.
  if (FileUtils_CopyPreserve(archive.c_str(), target.c_str()) != 0) {
    SDCard_Log(0, "Sequence RESTORE: Could not copy restore file '%s' to '%s'\n", archive.c_str(), target.c_str());
    return 0;
  }
  char request[256];
  char reply[1024];
  // Creates an archive row of type 4 whose FileName is the copy. The row's index is read from the
  // first "i" after the reply's "RESULT" key and must be positive.
  snprintf(request, sizeof request, "{NEW FILERES {Type=4;Name=\"%s\";NoUpload=1;FileName=\"%s.tar.gz\";}}", name, name);
  if (!spAskWrite(request, reply, sizeof reply,
                  "Sequence RESTORE: Unexpected answer from parameter bank when trying to create file res: '%d'\n",
                  "Sequence RESTORE: Error in create fileres request to parameter bank: '%d'\n")) {
    unlink(target.c_str());
    return 0;
  }
  int index = 0;
  const char* after = strstr(reply, "\"RESULT\"");
  if (!after || !PBUtils_GetFirstIntegerValue(after, "i", &index) || index <= 0) {
    SDCard_Log(0, "Sequence RESTORE: Could not create file res\n");
    unlink(target.c_str());
    return 0;
  }
  int ok = 0;
  // Starts a restore of everything from that row, and a "Code" other than 0 in the reply fails it.
  // ok stays 0 on every failing branch, and the clean-up below still runs.
  snprintf(request, sizeof request, "{CMD SYSTEM(1) {Cmd=\"RestoreAll\";BackupFileRes=%d;}}", index);
  int code = -1;
  if (!spAskWrite(request, reply, sizeof reply, "Sequence RESTORE: Unexpected answer from parameter bank during restore: '%d'\n",
                  "Sequence RESTORE: Error in restore request to parameter bank: '%d'\n")) {
  } else if (!PBUtils_GetFirstIntegerValue(reply, "Code", &code)) {
    SDCard_Log(0, "Sequence RESTORE: Could not get response 'Code' from restore command\n");
  } else if (code != 0) {
    SDCard_Log(0, "Sequence RESTORE: Error during restore. Code: '%d'\n", code);
  } else {
    // Polls every 5 seconds. The restore counts as finished only after RestoreStatus has once been
    // nonzero and then returned to 0, so a 0 read before the restore has begun is not taken as
    // done. waited counts only the sleeps: the 600 limit allows 120 polls, plus whatever time the
    // requests take.
    bool seen = false;
    int waited = 0;
    for (;;) {
      if (waited >= 600) {
        SDCard_Log(0, "Sequence RESTORE: Timeout during restore\n");
        break;
      }
      int status = PBUtils_Send("SYSTEM {i>0;RestoreStatus;RestoreResult;}", 1, 30, reply, sizeof reply);
      int rs = 0, rr = 0;
      if (status != 200) {
        SDCard_Log(0, "Sequence RESTORE: Unexpected answer from parameter bank when trying to get restore status: '%d'\n",
                   status);
        break;
      }
      if (!PBUtils_GetFirstIntegerValue(reply, "RestoreStatus", &rs)) {
        SDCard_Log(0, "Sequence RESTORE: Could not get response 'RestoreStatus' from parameter bank\n");
        break;
      }
      if (!PBUtils_GetFirstIntegerValue(reply, "RestoreResult", &rr)) {
        SDCard_Log(0, "Sequence RESTORE: Could not get response 'RestoreResult' from parameter bank\n");
        break;
      }
      if (rs != 0) seen = true;
      if (seen && rs == 0) {
        if (rr != 0) SDCard_Log(0, "Sequence RESTORE: Error during restore. Result: %d\n", rr);
        else ok = 1;
        break;
      }
      SP_Sleep(5);
      waited += 5;
    }
  }
  // The step is marked before the clean-up, and a failing delete afterwards still makes the step
  // return 0.
  if (ok && !spMark(phase)) ok = 0;
  // The restore renumbers the archive rows: the row made above is found again by its file name,
  // so that the delete cannot take another archive (and its file) that now has the old number.
  index = 0;
  // Looks up the rows of type 4 with the copy's file name. The index comes from the first "i"
  // after the reply's "FILERES" key.
  snprintf(request, sizeof request, "FILERES{Type=4;FileName=\"%s.tar.gz\";i;}", name);
  int found = PBUtils_Send(request, 1, 30, reply, sizeof reply);
  if (found != 200) {
    SDCard_Log(0, "Sequence RESTORE: Unexpected answer from parameter bank when trying to delete filres: '%d'\n",
               found);
    // When the lookup request itself fails, the copy and its row stay and the step returns 0.
    return 0;
  }
  after = strstr(reply, "\"FILERES\"");
  if (!after || !PBUtils_GetFirstIntegerValue(after, "i", &index) || index <= 0) {
    // The restored configuration does not know the copy: nothing else will remove it.
    unlink(target.c_str());
    return ok;
  }
  // Deleting the row found is left to the parameter bank; the copy is not unlinked here.
  snprintf(request, sizeof request, "{DELETE FILERES(%d);}", index);
  if (!spAskWrite(request, reply, sizeof reply,
                  "Sequence RESTORE: Unexpected answer from parameter bank when trying to delete filres: '%d'\n",
                  "Sequence RESTORE: Error in delete fileres request to parameter bank: '%d'\n"))
    ok = 0;
  return ok;
}

// RUN's first word is a script in the unpack folder, and the remaining words become the script's
// own arguments. Phase 0 only checks that the script was unpacked.
int spRun(const std::string& arg, int phase) {
  std::vector<std::string> w = spWords(arg);
  if (w.empty() || !spSafeName(w[0])) {
    SDCard_Log(0, "Sequence RUN: Unable to read script name from arguments\n");
    return 0;
  }
  std::string script = spUnpackDir + w[0];
  if (phase == 0) {
    if (!FileUtils_FileExists(script.c_str())) {
      SDCard_Log(0, "Sequence RUN: Script '%s' is not included in load file\n", w[0].c_str());
      return 0;
    }
    return spMark(phase);
  }
  SDCard_Log(1, "Sequence RUN: Executing shell commands\n");
  std::vector<const char*> argv = {"sh", script.c_str()};
  for (size_t i = 1; i < w.size(); i++) argv.push_back(w[i].c_str());
  argv.push_back(nullptr);
  // Any nonzero result of SP_RunCommand fails the step and is logged as it is.
  int rc = SP_RunCommand(argv.data());
  if (rc != 0) {
    SDCard_Log(0, "Sequence RUN: Script '%s' failed: %d\n", w[0].c_str(), rc);
    return 0;
  }
  return spMark(phase);
}

// UPGRADE takes at most one word, the packet in the unpack folder. A named packet must exist in
// both phases.
int spUpgrade(const std::string& arg, int phase) {
  std::vector<std::string> w = spWords(arg);
  if (w.size() > 1) {
    SDCard_Log(0, "Sequence UPGRADE: Unexpected argument %s\n", w[1].c_str());
    return 0;
  }
  std::string packet = w.empty() ? "" : spUnpackDir + w[0];
  if (!w.empty() && (!spSafeName(w[0]) || !FileUtils_FileExists(packet.c_str()))) {
    SDCard_Log(0, "Sequence UPGRADE: Upgrade file %s not found\n", w[0].c_str());
    return 0;
  }
  if (phase == 0) return spMark(phase);
  SDCard_Log(1, "Sequence UPGRADE: Moving upgrade file\n");
  std::string upload = SP_Path(spUpload);
  if (packet.empty()) {
    SDCard_Log(0, "Sequence UPGRADE: Unable to prepare file copy");
    return 0;
  }
  FileUtils_MakeParentDirs(upload.c_str());
  FileUtils_MoveFile(packet.c_str(), upload.c_str());
  SDCard_Log(1, "Sequence UPGRADE: Upgrading system\n");
  // A result of 0 marks the step and makes the thread wait until the process stops running, then
  // return 0. A result of -8 marks the step and lets the sequence go on. Any other value fails the
  // step.
  int rc = Upgrade_Start(spUpload);
  if (rc == 0) {
    Board_SetIndication(-1);
    spMark(phase);
    while (sp.running.load()) SP_Sleep(1);
    return 0;
  }
  if (rc == -8) return spMark(phase);
  SDCard_Log(0, "Sequence UPGRADE: Error while uppgrading: %d\n", rc);
  return 0;
}

struct SequenceCommand {
  const char* name;
  int (*handler)(const std::string& arg, int phase);
};
// spRunCommand matches these names exactly and case-sensitively, and a step naming anything else
// fails the phase.
constexpr SequenceCommand spCommands[] = {
    {"PARBANK", spParbank}, {"REBOOT", spReboot}, {"RESTORE", spRestore}, {"RUN", spRun}, {"UPGRADE", spUpgrade},
};

// Phase 0 analyzes and phase 1 executes; here only the log line differs, and the handler decides
// what the phase means.
int spRunCommand(const std::string& cmd, const std::string& arg, int phase) {
  for (const SequenceCommand& c : spCommands) {
    if (cmd != c.name) continue;
    SDCard_Log(1, phase == 1 ? "Executing command: %s\n" : "Analyzing command: %s\n", cmd.c_str());
    return c.handler(arg, phase);
  }
  SDCard_Log(0, "Unknown command '%s' with arguments '%s'\n", cmd.c_str(), arg.c_str());
  return 0;
}

// Reads exactly n bytes at the offset; false on an error or a short file.
bool spReadAt(int fd, char* buf, size_t n, off_t at) {
  // pread does not move the file offset. Short reads are continued, EINTR is retried, and an end
  // of file reached before n bytes returns false.
  while (n > 0) {
    ssize_t got = pread(fd, buf, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// Writes beside the target as path + "_tmp", flushes and fsyncs it, then renames it over the
// target. A reader, or a reboot, therefore sees either the old text or the new one whole. On any
// failure the temporary file is removed and the old file is left as it was.
int spWriteTextFile(const std::string& path, const std::string& text) {
  std::string tmp = path + "_tmp";
  FILE* f = fopen(tmp.c_str(), "we");
  if (!f) return 0;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return 0;
  }
  return 1;
}
}  // namespace

// Only blocks from the file's end are read, never the whole file, and the results are the codes
// given with the declaration.
int Sequence_ReadText(const char* path, std::string* text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  // The text ends where the trailer begins; its start is the last NUL in front of that, looked
  // for backwards one block at a time, so a large archive in front costs reading, not memory.
  const off_t end = st.st_size - 4;
  off_t pos = end, nul = -1;
  char block[65536];
  while (pos > 0 && nul < 0) {
    size_t n = pos < static_cast<off_t>(sizeof block) ? static_cast<size_t>(pos) : sizeof block;
    pos -= static_cast<off_t>(n);
    if (!spReadAt(fd, block, n, pos)) {
      close(fd);
      return -1;
    }
    // memrchr gives the last NUL in the block. Since blocks are read from the end backwards, the
    // first hit is the last NUL of the whole range.
    if (const void* at = memrchr(block, 0, n)) nul = pos + (static_cast<const char*>(at) - block);
  }
  int rc = 0;
  if (nul >= 0) {
    // A NUL right before the trailer gives length 0, so the result is 1 with an empty text.
    size_t length = static_cast<size_t>(end - nul - 1);
    if (length > SEQUENCE_MAX_TEXT) {
      rc = -2;
    } else {
      std::string found(length, '\0');
      rc = spReadAt(fd, found.data(), length, nul + 1) ? 1 : -1;
      if (rc == 1) *text = std::move(found);
    }
  }
  close(fd);
  return rc;
}

// Returns 1 with the first step whose Status equals phase, and 2 when no step has it. It returns 0
// when the file cannot be loaded, when a step up to and including the one found has a non-integer
// Status, or when the found step lacks string Cmd and Arg. Cmd is cut to 31 characters and Arg to
// 255.
int Sequence_GetNextStep(int phase, std::string* cmd, std::string* arg) {
  json_t* root = spLoadSequence();
  if (!root) return 0;
  json_t* steps = json_object_get(root, "Sequence");
  size_t i;
  json_t* step;
  int rc = 2;
  json_array_foreach(steps, i, step) {
    json_t* status = json_object_get(step, "Status");
    if (!json_is_integer(status)) {
      SDCard_Log(0, "'Status'-tag is not an integer\n");
      rc = 0;
      break;
    }
    if (json_integer_value(status) != phase) continue;
    json_t* c = json_object_get(step, "Cmd");
    json_t* a = json_object_get(step, "Arg");
    if (!json_is_string(c)) {
      SDCard_Log(0, "'Cmd'-tag is not a string\n");
      rc = 0;
    } else if (!json_is_string(a)) {
      SDCard_Log(0, "'Arg'-tag is not a string\n");
      rc = 0;
    } else {
      *cmd = std::string(json_string_value(c)).substr(0, 31);
      *arg = std::string(json_string_value(a)).substr(0, 255);
      rc = 1;
    }
    break;
  }
  json_decref(root);
  return rc;
}

// Sets the first step whose Status is not already status. This walks the steps in order only
// because earlier steps reach each status first. When every step already has the status, no step
// changes but the file is still rewritten. Returns 0 when the file is missing or cannot be
// written.
int Sequence_MarkStep(int status) {
  json_t* root = spLoadSequence();
  if (!root) return 0;
  json_t* steps = json_object_get(root, "Sequence");
  size_t i;
  json_t* step;
  json_array_foreach(steps, i, step) {
    json_t* s = json_object_get(step, "Status");
    if (json_is_integer(s) && json_integer_value(s) == status) continue;
    json_object_set_new(step, "Status", json_integer(status));
    break;
  }
  // JSON_PRESERVE_ORDER keeps the keys in the order they were read.
  char* text = json_dumps(root, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
  json_decref(root);
  int ok = text && spWriteTextFile(SP_Path(spSequenceFile), text);
  free(text);
  return ok;
}

// A handler's success has marked its step, so the next Sequence_GetNextStep call returns the
// following step. Returns 1 when no step is left at this phase and 0 at the first failure.
int Sequence_RunPhase(int phase) {
  for (;;) {
    std::string cmd, arg;
    int r = Sequence_GetNextStep(phase, &cmd, &arg);
    if (r == 0) return 0;
    if (r == 2) return 1;
    if (!spRunCommand(cmd, arg, phase)) return 0;
  }
}

// Checks the signature, takes the sequence text from the end of the load file, writes it to flash
// and checks the card's free space. It then makes a fresh unpack folder beside the load file,
// records the folder and the load file, and extracts. Because the sequence file is written before
// the space check, a later failure leaves it for the caller's clean-up.
int Sequence_Prepare(const char* loadFile) {
  spLoadFile = loadFile;
  // A result of 0 or below from FileSignature_Check refuses the file.
  if (FileSignature_Check(loadFile, 0) <= 0) {
    SDCard_Log(0, "'%s' is not a valid load file\n", loadFile);
    return 0;
  }
  std::string text;
  int found = Sequence_ReadText(loadFile, &text);
  if (found == -1) {
    SDCard_Log(0, "Could not open load file: %s\n", loadFile);
    return 0;
  }
  if (found == 0) {
    SDCard_Log(0, "Sequence declaration not found in load file\n");
    return 0;
  }
  if (found == -2) {
    SDCard_Log(0, "Sequence declaration in load file is longer than %zu bytes\n", SEQUENCE_MAX_TEXT);
    return 0;
  }
  // The text is checked for its nesting before anything relies on it.
  json_error_t err;
  json_t* check = json_loads(text.c_str(), JSON_REJECT_DUPLICATES, &err);
  int depth = 0, maxDepth = 0;
  for (char c : text) {
    if (c == '{' || c == '[') maxDepth = std::max(maxDepth, ++depth);
    else if (c == '}' || c == ']') depth--;
  }
  json_decref(check);
  if (maxDepth > spMaxDepth) {
    SDCard_Log(0, "Not a valid sequence file: %s\n", "nested too deeply");
    return 0;
  }
  if (!spWriteTextFile(SP_Path(spSequenceFile), text)) {
    SDCard_Log(0, "Could not write sequence to flash\n");
    return 0;
  }
  if (SDCard_FreeSpace() < SP_MIN_FREE_SPACE) {
    SDCard_Log(0, "Not enough free space on SD-card\n");
    return 0;
  }
  if (!FileUtils_FileExists(loadFile)) {
    SDCard_Log(0, "No load file found on SD-card\n");
    return 0;
  }
  // dir keeps the load file's folder with its trailing slash; a path with no slash gives an empty
  // dir.
  std::string dir = spLoadFile.substr(0, spLoadFile.rfind('/') + 1);
  spUnpackDir.clear();
  // Each try draws a random 31-bit number. A name already taken is skipped, but a failing
  // FileUtils_MakePath ends the search with no folder. Ten taken names fail the load.
  for (int i = 0; i < 10; i++) {
    unsigned r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<unsigned>(rand());
    std::string d = dir + "load" + std::to_string(r & 0x7fffffff) + "/";
    if (FileUtils_DirExists(d.c_str())) continue;
    if (FileUtils_MakePath(d.c_str()) == 0) spUnpackDir = d;
    break;
  }
  if (spUnpackDir.empty()) {
    SDCard_Log(0, "Unable to create directory for extracted files\n");
    return 0;
  }
  if (!spWriteTextFile(SP_Path(spLoadInfo), spUnpackDir + "\n" + spLoadFile)) {
    SDCard_Log(0, "Unable to store unpack path to file\n");
    return 0;
  }
  // What did not arrive is found by the analysis.
  TarUtils_Extract(loadFile, spUnpackDir.c_str());
  return 1;
}

// Removing the sequence and load-info files means a later start finds no load to go on with. The
// unpack folder is removed by its own name below the card folder. A second call repeats only the
// unlinks, because spUnpackDir has been cleared.
void Sequence_CleanUp() {
  unlink(SP_Path(spSequenceFile).c_str());
  unlink(SP_Path(spLoadInfo).c_str());
  if (!spUnpackDir.empty()) {
    // For example, "/mnt/backup/load123/" gives d "/mnt/backup/load123" and name "load123".
    std::string d = spUnpackDir.substr(0, spUnpackDir.size() - 1);
    std::string name = d.substr(d.rfind('/') + 1);
    FileUtils_RemoveSubDir(SP_Path("/mnt/backup/").c_str(), name.c_str());
    spUnpackDir.clear();
  }
}

// Runs at start. With no load-info file it returns at once. Otherwise it restores the two paths,
// executes the steps still at status 1, and cleans up either way.
void Sequence_Finish() {
  FILE* f = fopen(SP_Path(spLoadInfo).c_str(), "re");
  if (!f) return;
  char a[2048] = "", b[2048] = "";
  // Each line is read into 2048 bytes, and when the first line is missing both paths end up empty.
  bool read = fgets(a, sizeof a, f) != nullptr;
  if (read && !fgets(b, sizeof b, f)) b[0] = '\0';
  fclose(f);
  a[strcspn(a, "\r\n")] = '\0';
  b[strcspn(b, "\r\n")] = '\0';
  spUnpackDir = a;
  spLoadFile = b;
  // The unpack folder must be one beside the load file on the card.
  std::string card = SP_Path("/mnt/backup/");
  // rfind(card, 0) tests that the folder starts with the card folder. A folder failing either test
  // is cleared, which makes the load fail without running any step.
  if (spUnpackDir.rfind(card, 0) != 0 || spUnpackDir.find("/../") != std::string::npos) spUnpackDir.clear();
  bool ok = !spUnpackDir.empty() && Sequence_RunPhase(1);
  Sequence_CleanUp();
  if (ok) SDCard_Log(1, "Load done!\n");
  else SDCard_Log(0, "Load failed!\n");
}

namespace {
// Succeeds only when exactly one entry in the card folder ends in ".load"; with none or several it
// returns 0. Entries of any type count.
int spFindLoadFile(std::string* path) {
  std::string dir = SP_Path("/mnt/backup/");
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int count = 0;
  std::string first;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() < 5 || n.compare(n.size() - 5, 5, ".load") != 0) continue;
    if (count++ == 0) first = dir + n;
  }
  closedir(d);
  if (count != 1) return 0;
  *path = first;
  return 1;
}
}  // namespace

// The order is prepare, analyze every step, then execute them, so a bad step is found before any
// step acts. result starts as the current sp.result and is stored back only for a load the main
// program asked for.
void Buttons_Load(int fromApp) {
  int result = sp.result.load();
  if (!SDCard_IsMounted()) {
    result = SP_RESULT_NO_CARD;
    Buttons_Fail("SD-card not found\n");
  } else if (!SDCard_IsWritable()) {
    result = SP_RESULT_NOT_WRITABLE;
    Buttons_Fail("SD-card not writable\n");
  } else {
    SDCard_Log(1, "Starting load\n");
    Board_SetIndication(1);
    Buttons_WaitRelease();
    std::string path;
    bool found = fromApp ? GetVandoCmdFile(&path) != 0 : spFindLoadFile(&path) != 0;
    if (!found) {
      result = SP_RESULT_FAILED;
      Buttons_Fail(fromApp ? "No load file found\n" : "No (or more than one) load file found\n");
    } else {
      SDCard_Log(1, "Unpacking load file\n");
      bool ok = Sequence_Prepare(path.c_str()) != 0;
      if (ok) {
        SDCard_Log(1, "Analyzing unpacked files\n");
        ok = Sequence_RunPhase(0) != 0;
      }
      if (ok) {
        SDCard_Log(1, "Executing sequence file\n");
        ok = Sequence_RunPhase(1) != 0;
      }
      if (!ok) {
        result = SP_RESULT_FAILED;
        Sequence_CleanUp();
        Buttons_Fail(nullptr);
      } else {
        SDCard_Log(1, "Load done!\n");
        Board_SetIndication(2);
        result = SP_RESULT_OK;
      }
    }
  }
  if (fromApp) sp.result = result;
  // Runs on every path, including after the failure branch has already cleaned up.
  Sequence_CleanUp();
  spLoadFile.clear();
}
