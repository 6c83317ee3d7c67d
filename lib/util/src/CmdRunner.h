// Every external command of the system is started here: an argument vector, never a shell line
// built from data. With TORVANE_ROOT set, programs are looked up only in $TORVANE_ROOT/bin (and
// absolute program paths are taken below the root), so a development root never acts on the host.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

struct CmdRunOpts {
  const char* input = nullptr;    // written to the command's standard input, which is then closed
  size_t inputLen = 0;
  std::string* output = nullptr;  // receives standard output (and standard error when mergeStderr)
  bool mergeStderr = false;
  int timeoutMs = -1;             // -1 waits for ever; on time-out the command is killed
};

constexpr int CMDRUN_NOT_FOUND = -1;  // no such program, or it could not be started
constexpr int CMDRUN_TIMEOUT = -2;

// Runs argv (null-terminated) and waits. Returns the exit code, 128 + signal number when the
// command was killed by a signal, or one of the negative codes above.
int CmdRunner_Run(const char* const argv[], const CmdRunOpts* opts = nullptr);

// Starts argv without waiting (standard input from /dev/null). Returns the child's pid or -1.
// The child is remembered and reaped by CmdRunner_ReapStarted once it has ended.
pid_t CmdRunner_Start(const char* const argv[]);

// Collects the exit status of every child started by CmdRunner_Start that has ended, without
// waiting, so that none stays behind as a zombie. Returns how many were collected. Called at each
// start and by the owners' periodic checks.
int CmdRunner_ReapStarted();

// Resolves a program name to the path that would run; returns 0 or -1 when not found.
int CmdRunner_Resolve(const char* name, char* out, size_t outLen);
