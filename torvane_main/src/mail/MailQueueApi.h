// Start-up and shut-down of the mail queue: the mail library is loaded at run time and the spool
// folders are made ready.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include "CountingSemaphore.h"
#include "SmtpMailHost.h"

#define MQUEUE_MAIL_LIBRARY "libtorvane_mail.so"
#define MQUEUE_SPOOL_DIR "/usr/local/var/mailqueue/"

// Made by mqueue_api_init, all with priority inheritance: the test-mail slot, the calls into the mail
// library, the pause protocol and the start of a server-information request.
extern pthread_mutex_t testmail_mutex;
extern pthread_mutex_t send_mail_mutex;
extern pthread_mutex_t mqueue_api_queue_control_mutex;
extern pthread_mutex_t get_server_info_mutex;
// Wakes the queue thread; made once, by the first mqueue_api_init that gets that far.
extern CountingSemaphore queue_USema;
extern int queue_USema_initialised;
// The system event "EMAIL_ERROR" (negative when it could not be registered).
extern int mqueue_EmailErrorEvent;

// path: the spool folder, ending with "/". 0, or a negative start-up code.
int mqueue_api_init(const char* path);
// Stops the queue thread, waits for it, and gives the result of closing the library (0 when none
// was loaded).
int mqueue_api_destroy();
// The pause protocol's lock; the pthread result.
int mqueue_api_lock_queue_control();
int mqueue_api_unlock_queue_control();

// The spool folders as prepared by mqueue_api_init (below the root), "" before.
const char* mqueue_api_spool_path();
// Sets the spool folder and the error and log folders below it ("" clears them).
void mqueue_api_set_spool_path(const char* path);
// A system error text made safe for a log line by the mail library (unchanged without it).
const char* mqueue_api_sanitize(const char* text);
// One delivery through the library (or the sender the dependency record gives).
int mqueue_api_lib_send(FILE* recipients, FILE* header, FILE* body, SmtpMailHost* account);
int mqueue_api_lib_serverinfo(MailHostInfo* info);
// The queue's clock: whole seconds of the time utilities' monotonic clock.
int32_t mqueue_api_now();
// The same, rounded to the nearest second: the time stamp of a send.
int32_t mqueue_api_now_rounded();
void mqueue_api_sleep_ms(int ms);
void mqueue_api_sleep(int seconds);
int mqueue_api_wait_until(int32_t deadline);
// Test seams: the delivery through the library, the queue's sleeps and its wait for work until a
// monotonic second (a kernel wait on the system's clock). A null member or record restores the
// real one.
struct MailQueueDeps {
  msmtp_check_and_send_mail_fn send = nullptr;
  void (*sleepMs)(int ms) = nullptr;
  int (*waitUntil)(int32_t deadline) = nullptr;  // 0 when woken, else a time-out
};
void MailQueue_SetDeps(const MailQueueDeps* deps);
const char* mqueue_api_log_mail_path();
const char* mqueue_api_error_mail_path();
// Hands the mail entry points the resource types use (test mails, mail host checks) to them.
void Mail_ConnectResources();
// Registers the MAILHOST resource type; its type number.
int MailHost_RegisterType();
int MailHost_GetResourceType();
