// The mail queue thread, its pause control and the log-mail thread.
#pragma once

int mqueue_api_run_mail_thread();
void mqueue_api_resume_mailproc();
// Tells the queue thread to end at its next wake-up; 1 while the thread runs.
void mqueue_api_set_mail_thread_stop();
int mqueue_api_is_mail_thread_running();
