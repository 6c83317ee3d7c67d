// Start-up and shut-down of the mail queue: the mail library is loaded at run time and the spool
// folders are made ready.
#pragma once

#define MQUEUE_MAIL_LIBRARY "libtorvane_mail.so"
#define MQUEUE_SPOOL_DIR "/usr/local/var/mailqueue/"

// path: the spool folder, ending with "/". 0, or a negative start-up code.
int mqueue_api_init(const char* path);
// The result of closing the library (0 when none was loaded).
int mqueue_api_destroy();

// The spool folders as prepared by mqueue_api_init (below the root), "" before.
const char* mqueue_api_spool_path();
const char* mqueue_api_log_mail_path();
const char* mqueue_api_error_mail_path();
