// The mail queue thread, its pause control and the log-mail thread.
#pragma once

int mqueue_api_run_mail_thread();
int mqueue_api_lock_queue_control();
void mqueue_api_resume_mailproc();
int mqueue_api_unlock_queue_control();
int LogMail_StartQueueThread();
