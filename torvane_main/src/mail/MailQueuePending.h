// The mail queue thread, its pause control and the log-mail thread.
#pragma once

int mqueue_api_run_mail_thread();
void mqueue_api_resume_mailproc();
// Tells the queue thread to end at its next wake-up; 1 while the thread runs.
void mqueue_api_set_mail_thread_stop();
int mqueue_api_is_mail_thread_running();
// The spool on disk: stale log-mail files are removed, and a queue is rebuilt from its folder.
enum { MQUEUE_ALARM_QUEUE = 0, MQUEUE_ERROR_QUEUE = 1 };
int cleanup_log_mail_files(const char* logMailPath);
int reread_mail_queue(const char* path, int queue);
int LogMail_StartQueueThread();
// 1 once the queue thread has seen the pause flag; mails waiting in the alarm and log queues.
int mqueue_api_is_mailproc_paused();
int mqueue_api_get_alarm_queue_length();
int mqueue_api_get_log_queue_length();
// Queues a mail from text buffers on the alarm mail queue, or on the error-mail queue when
// errorQueue is set; 0 when queued, otherwise an error code.
struct SmtpMailHost;
int send_mail_buf(const char* recipients, const char* subject, const char* body, const SmtpMailHost* host, int test,
                  void* owner, int errorQueue);
// Marks every queued error mail as old, so that the queue thread deletes it.
void mqueue_api_mark_error_mails_as_old();
