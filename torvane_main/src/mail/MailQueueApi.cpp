#include "MailQueueApi.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "FileUtils.h"
#include "MailQueuePending.h"
#include "Log.h"
#include "RootPath.h"
#include "SmtpMailHost.h"

namespace {
void* mqueueLibHandle = nullptr;
exitcode_to_string_fn exitcode_to_string = nullptr;
msmtp_check_and_send_mail_fn msmtp_check_and_send_mail = nullptr;
msmtp_get_serverinfo_fn msmtp_get_serverinfo = nullptr;
msmtp_sanitize_string_fn msmtp_sanitize_string = nullptr;
expand_tilde_fn expand_tilde = nullptr;
std::string mqueueSpoolPath, mqueueLogMailPath, mqueueErrorMailPath;

// Looks one function up; the loader's error text is cleared first so that a stale one is never shown.
template <typename Fn>
bool mqueueResolve(Fn* out, const char* name) {
  dlerror();
  *out = reinterpret_cast<Fn>(dlsym(mqueueLibHandle, name));
  const char* err = dlerror();
  if (*out && !err) return true;
  TVLOG_ERROR("Could not find function '%s': %s!", name, err ? err : "null symbol");
  *out = nullptr;
  return false;
}

int mqueueMakeDir(const std::string& path, bool errorDir) {
  if (FileUtils_DirExists(path.c_str())) return 0;
  if (errorDir)
    TVLOG_INFO("Creating the error mail queue file path '%s'.", path.c_str());
  else
    TVLOG_INFO("Creating the mail queue file path '%s'.", path.c_str());
  if (FileUtils_MakePath(path.c_str()) != 0) {
    TVLOG_ERROR("Could not create the mail queue file path '%s'.", path.c_str());
    return -1;
  }
  if (errorDir)
    TVLOG_INFO("Error mail queue file path '%s' created.", path.c_str());
  else
    TVLOG_INFO("Mail queue file path '%s' created.", path.c_str());
  return 0;
}
}  // namespace

int mqueue_api_init(const char* path) {
  mqueueLibHandle = dlopen(MQUEUE_MAIL_LIBRARY, RTLD_LAZY);
  if (!mqueueLibHandle) {
    const char* err = dlerror();
    TVLOG_ERROR("Could not open lib '%s': %s.", MQUEUE_MAIL_LIBRARY, err ? err : "");
    return -1;
  }
  if (!mqueueResolve(&exitcode_to_string, "exitcode_to_string")) return -2;
  if (!mqueueResolve(&msmtp_check_and_send_mail, "msmtp_check_and_send_mail")) return -3;
  if (!mqueueResolve(&msmtp_get_serverinfo, "msmtp_get_serverinfo")) return -4;
  if (!mqueueResolve(&msmtp_sanitize_string, "msmtp_sanitize_string")) return -5;
  if (!mqueueResolve(&expand_tilde, "expand_tilde")) return -6;

  char* expanded = path ? expand_tilde(path) : nullptr;
  if (!expanded) {
    TVLOG_ERROR("Can not expand the mail queue file path '%s'!", path ? path : "");
    return -7;
  }
  // The spool lives below the root like every other absolute path of the system.
  mqueueSpoolPath = RootPath_Str(expanded);
  free(expanded);
  mqueueLogMailPath = mqueueSpoolPath + "log_mail";
  mqueueErrorMailPath = mqueueSpoolPath + "error_mail";
  if (mqueueMakeDir(mqueueSpoolPath, false) != 0) return -9;
  if (mqueueMakeDir(mqueueLogMailPath, false) != 0) return -10;
  if (mqueueMakeDir(mqueueErrorMailPath, true) != 0) return -10;
  mqueue_api_run_mail_thread();
  return 0;
}

int mqueue_api_destroy() {
  int rc = 0;
  if (mqueueLibHandle) {
    rc = dlclose(mqueueLibHandle);
    mqueueLibHandle = nullptr;
  }
  exitcode_to_string = nullptr;
  msmtp_check_and_send_mail = nullptr;
  msmtp_get_serverinfo = nullptr;
  msmtp_sanitize_string = nullptr;
  expand_tilde = nullptr;
  return rc;
}

const char* mqueue_api_spool_path() { return mqueueSpoolPath.c_str(); }
const char* mqueue_api_log_mail_path() { return mqueueLogMailPath.c_str(); }
const char* mqueue_api_error_mail_path() { return mqueueErrorMailPath.c_str(); }
