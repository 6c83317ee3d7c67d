/*
 * Runs external programs from argument vectors. CmdRunner_Resolve turns a name into an executable
 * path: below the root when one is set, otherwise along PATH. cmdRunnerSpawn starts it with
 * posix_spawn and chosen standard descriptors. CmdRunner_Run then feeds the program's input and
 * collects its output through pipes in one poll loop, reaps it, and kills it on time-out.
 * CmdRunner_Start instead records the pid in a 32-slot table guarded by cmdRunnerStartedLock,
 * which CmdRunner_ReapStarted sweeps with per-pid non-blocking waits.
 */
#include "CmdRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "Mutex.h"
#include "RootPath.h"

namespace {
bool cmdRunnerExecutable(const char* path) { return access(path, X_OK) == 0; }

long long cmdRunnerNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The clock is monotonic, so a change of the wall clock cannot shorten or stretch a time-out.
  // For example, 5 s and 250000000 ns give 5250 ms.
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts the program; the child gets the given descriptors as 0, 1 and 2 (-1: /dev/null), no
// other descriptor, and SIGPIPE at its default. posix_spawn shares our memory until the exec
// instead of copying it: a fork of this large, many-threaded process copies its page tables and
// leaves every thread to take copy-on-write faults afterwards, tens of milliseconds each time.
pid_t cmdRunnerSpawn(const char* path, const char* const argv[], int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  const int from[3] = {in, out, err};
  bool ok = true;
  // Each of 0, 1 and 2 becomes either a duplicate of the given descriptor or /dev/null opened
  // read-write. If any action cannot be queued, ok stays false and nothing is spawned.
  for (int fd = 0; fd < 3 && ok; fd++)
    ok = (from[fd] >= 0 ? posix_spawn_file_actions_adddup2(&actions, from[fd], fd)
                        : posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0)) == 0;
  // Closes every descriptor from 3 up in the child, so pipe ends and other files of this process
  // do not reach it.
  ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // SIGPIPE is reset to its default in the child, so a SIGPIPE ignored here does not stay ignored
  // there.
  ok = ok && posix_spawnattr_setsigdefault(&attr, &pipeOnly) == 0 &&
       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  // On any failure the result is -1; both attribute objects are destroyed either way.
  if (ok && posix_spawn(&pid, path, &actions, &attr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Children started without waiting. Each is waited for by its own pid, never with -1, so that
// the exit codes CmdRunner_Run and other code wait for are never taken away from them.
constexpr int cmdRunnerStartedMax = 32;
pthread_mutex_t cmdRunnerStartedLock;
pid_t cmdRunnerStarted[cmdRunnerStartedMax];

int cmdRunnerStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // An exit code comes back as is, and a signal as 128 plus its number (SIGKILL, 9, gives 137). A
  // status that is neither maps to CMDRUN_NOT_FOUND.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return CMDRUN_NOT_FOUND;
}
}  // namespace

int CmdRunner_Resolve(const char* name, char* out, size_t outLen) {
  if (!name || !*name || !out || outLen == 0) return -1;
  out[0] = '\0';
  // A name with a slash must be absolute and is mapped through RootPath_Map. A name without one
  // goes to root/bin when a root is set, otherwise along PATH.
  if (strchr(name, '/')) {
    if (name[0] != '/') return -1;  // relative paths would depend on the working folder
    if (RootPath_Map(name, out, outLen) != 0) return -1;
    return cmdRunnerExecutable(out) ? 0 : -1;
  }
  if (RootPath_IsSet()) {
    // A path cut short by outLen is refused rather than checked.
    int n = snprintf(out, outLen, "%s/bin/%s", RootPath_Root(), name);
    if (n < 0 || static_cast<size_t>(n) >= outLen) return -1;
    return cmdRunnerExecutable(out) ? 0 : -1;
  }
  const char* pathEnv = getenv("PATH");
  // The built-in list is used only when PATH is unset; an empty PATH gives no directory and so no
  // match.
  if (!pathEnv) pathEnv = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::string dirs(pathEnv);
  size_t pos = 0;
  // Using <= lets the entry after the last colon be tried. Empty entries are skipped, so for ls
  // the list /usr/bin::/bin tries /usr/bin/ls, then /bin/ls.
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    if (!dir.empty()) {
      int n = snprintf(out, outLen, "%s/%s", dir.c_str(), name);
      if (n > 0 && static_cast<size_t>(n) < outLen && cmdRunnerExecutable(out)) return 0;
    }
    pos = end + 1;
  }
  out[0] = '\0';
  return -1;
}

int CmdRunner_Run(const char* const argv[], const CmdRunOpts* opts) {
  CmdRunOpts none;
  if (!opts) opts = &none;
  char path[1024];
  // Resolving first means a missing program is reported here and never reaches posix_spawn.
  if (!argv || !argv[0] || CmdRunner_Resolve(argv[0], path, sizeof path) != 0) {
    TVLOG_ERROR("Command not found: %s", argv && argv[0] ? argv[0] : "(null)");
    return CMDRUN_NOT_FOUND;
  }
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  // The pipes are close-on-exec; the child gets its ends only through the dup2 actions.
  if (opts->input && pipe2(inPipe, O_CLOEXEC) != 0) return CMDRUN_NOT_FOUND;
  if (opts->output && pipe2(outPipe, O_CLOEXEC) != 0) {
    if (inPipe[0] >= 0) close(inPipe[0]), close(inPipe[1]);
    return CMDRUN_NOT_FOUND;
  }
  // With mergeStderr, standard error shares the output pipe; otherwise the child gets this
  // process's descriptor 2.
  pid_t pid = cmdRunnerSpawn(path, argv, inPipe[0], outPipe[1], opts->mergeStderr ? outPipe[1] : 2);
  // The parent closes the child's ends at once. Only then can the output pipe report end of file
  // when the child closes its end, which lets the loop finish.
  if (inPipe[0] >= 0) close(inPipe[0]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (pid < 0) {
    if (inPipe[1] >= 0) close(inPipe[1]);
    if (outPipe[0] >= 0) close(outPipe[0]);
    return CMDRUN_NOT_FOUND;
  }
  // The deadline is fixed once: timeoutMs 2000 started at 10000 ms gives 12000. Both poll and the
  // waitpid loop wait only until then.
  long long deadline = opts->timeoutMs >= 0 ? cmdRunnerNowMs() + opts->timeoutMs : -1;
  bool timedOut = false;
  size_t written = 0;
  int inFd = inPipe[1], outFd = outPipe[0];
  // Empty input is closed at once, so the child reads end of file instead of waiting.
  if (inFd >= 0 && opts->inputLen == 0) close(inFd), inFd = -1;
  // The write end is non-blocking, so a write into a full pipe returns at once and the loop keeps
  // draining output. Without this, child and parent could each wait on the other.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  // A command that closes its input early must not kill us with SIGPIPE: block it in this thread
  // while writing and take a pending one away afterwards.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  while (inFd >= 0 || outFd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - cmdRunnerNowMs();
      // The deadline is checked before each poll. The loop is left with the pipes still open; they
      // are closed below.
      if (left <= 0) {
        timedOut = true;
        break;
      }
      wait = static_cast<int>(left);
    }
    int r = poll(fds, n, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        // Writes as much of the rest as the pipe takes. A hard error, such as EPIPE when the child
        // closed its input, counts the input as written so the end gets closed.
        ssize_t w = write(inFd, opts->input + written, opts->inputLen - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = opts->inputLen;
        if (written >= opts->inputLen) close(inFd), inFd = -1;
      } else {
        char buf[4096];
        ssize_t got = read(outFd, buf, sizeof buf);
        if (got > 0)
          opts->output->append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
          close(outFd), outFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  timespec noWait{0, 0};
  // SIGPIPEs raised by the writes are still pending. Taking them here with a zero wait keeps them
  // from being delivered once the old mask returns.
  while (sigtimedwait(&pipeSet, nullptr, &noWait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  for (;;) {
    // While a deadline is still running, the wait is non-blocking and retried every 5 ms until the
    // deadline. Without a deadline, or after the kill, it blocks.
    pid_t w = waitpid(pid, &status, deadline >= 0 && !timedOut ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return CMDRUN_NOT_FOUND;
    if (w == 0) {
      // After this kill timedOut is set, so the next waitpid blocks and collects the killed child.
      if (cmdRunnerNowMs() >= deadline) {
        timedOut = true;
        kill(pid, SIGKILL);
        continue;
      }
      timespec ts{0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  if (timedOut) {
    TVLOG_WARN("Command %s timed out", argv[0]);
    return CMDRUN_TIMEOUT;
  }
  int rc = cmdRunnerStatus(status);
  // An exit code of 127 from a path that is no longer executable is reported as CMDRUN_NOT_FOUND.
  // Any other 127 is returned as the command's own code.
  return rc == 127 && !cmdRunnerExecutable(path) ? CMDRUN_NOT_FOUND : rc;
}

pid_t CmdRunner_Start(const char* const argv[]) {
  char path[1024];
  if (!argv || !argv[0] || CmdRunner_Resolve(argv[0], path, sizeof path) != 0) {
    TVLOG_ERROR("Command not found: %s", argv && argv[0] ? argv[0] : "(null)");
    return -1;
  }
  // Reaping first frees the slots of children that have ended, so only those still running count
  // against the 32.
  CmdRunner_ReapStarted();
  Mutex_InitNormalPrioInheritMutex(&cmdRunnerStartedLock);
  MutexGuard guard(&cmdRunnerStartedLock);
  pid_t* slot = nullptr;
  for (pid_t& p : cmdRunnerStarted)
    if (p == 0) {
      slot = &p;
      break;
    }
  if (!slot) {
    // So many unfinished children of our own means something keeps starting them: refuse
    // rather than leave one that nobody waits for.
    TVLOG_ERROR("Too many started commands still running, not starting %s", argv[0]);
    return -1;
  }
  // All three descriptors are -1, so standard input, output and error all go to /dev/null.
  pid_t pid = cmdRunnerSpawn(path, argv, -1, -1, -1);
  if (pid > 0) *slot = pid;
  return pid;
}

int CmdRunner_ReapStarted() {
  Mutex_InitNormalPrioInheritMutex(&cmdRunnerStartedLock);
  MutexGuard guard(&cmdRunnerStartedLock);
  int reaped = 0;
  for (pid_t& p : cmdRunnerStarted) {
    if (p == 0) continue;
    int status = 0;
    pid_t w = waitpid(p, &status, WNOHANG);
    if (w == p) reaped++;
    // ECHILD means the pid is no longer a child this process can wait for, so its slot is freed
    // too. A child still running (w == 0) keeps its slot.
    if (w == p || (w < 0 && errno == ECHILD)) p = 0;
  }
  return reaped;
}
