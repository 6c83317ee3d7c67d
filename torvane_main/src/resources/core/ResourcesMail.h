// What the resource types use of the mail module, which lies above them: the mail module fills
// this table when it connects at start (Mail_ConnectResources). Until then every entry is null
// and callers answer as if no mail host were usable.
#pragma once

struct SmtpMailHost;

struct ResourcesMailHooks {
  int (*send_mail_buf)(const char* recipients, const char* subject, const char* body, const SmtpMailHost* account,
                       int ownerType, int ownerIndex, int errorFlag);
  // The complete SMTP account of a mail host slot, or null (see MailHost_GetSmtpMailHost).
  SmtpMailHost* (*GetSmtpMailHost)(int index);
  int (*MailHostIndexStatus)(int index);
  int (*get_test_run_state)();
  int (*get_test_send_state)(int ownerType, int ownerIndex);
  int (*get_test_result)();
  const char* (*exitcode_to_string)(int code);
  // Registers the MAILHOST type, which lives beside the mail host records; its type number.
  int (*MailHost_Init)();
};
extern ResourcesMailHooks Resources_MailHooks;
