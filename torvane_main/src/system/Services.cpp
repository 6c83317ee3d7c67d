/*
 * Restarts the web server and the service process by running external commands through CmdRunner,
 * each bounded by a thirty-second timeout. The service-process restart logs the matching
 * process-list line, kills every instance by name, then starts a fresh one detached.
 */
#include "Services.h"

#include <string>

#include "CmdRunner.h"
#include "Log.h"

namespace {
constexpr const char* servicesProcessName = "torvane_service_process";
constexpr int servicesCommandTimeoutMs = 30000;

// The first line of the process list that names the service process, for the log.
std::string servicesFindServiceProcessLine() {
  const char* argv[] = {"ps", "ax", nullptr};
  std::string out;
  CmdRunOpts opts;
  opts.output = &out;
  opts.timeoutMs = servicesCommandTimeoutMs;
  if (CmdRunner_Run(argv, &opts) != 0) return "";
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    // A match is cut to 1024 characters; a failed ps run or no match logs an empty string.
    if (line.find(servicesProcessName) != std::string::npos) return line.substr(0, 1024);
    pos = end + 1;
  }
  return "";
}
}  // namespace

int Services_RestartWebServer() {
  const char* argv[] = {"/etc/init.d/lighttpd", "restart", nullptr};
  CmdRunOpts opts;
  opts.timeoutMs = servicesCommandTimeoutMs;
  return CmdRunner_Run(argv, &opts);
}

int Services_RestartServiceProcess() {
  TVLOG_INFO("Trying to restart the service process. \"ps ax | grep torvane_service_process\": %s",
             servicesFindServiceProcessLine().c_str());
  const char* killArgv[] = {"killall", servicesProcessName, nullptr};
  CmdRunOpts opts;
  opts.timeoutMs = servicesCommandTimeoutMs;
  // The kill status is ignored, so a restart still starts a process when none was running.
  CmdRunner_Run(killArgv, &opts);
  // Started on its own, like "nohup ... &": the service process outlives this call.
  const char* startArgv[] = {"/usr/local/bin/torvane_service_process", nullptr};
  // A positive start result counts as success and maps to 0; anything else gives -1.
  return CmdRunner_Start(startArgv) > 0 ? 0 : -1;
}
