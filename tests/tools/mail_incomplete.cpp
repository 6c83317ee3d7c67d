// A mail library that lacks its last function, for the start-up test of the library loading.
extern "C" {
const char* exitcode_to_string(int) { return "test"; }
int msmtp_check_and_send_mail() { return 0; }
int msmtp_get_serverinfo() { return 0; }
const char* msmtp_sanitize_string(const char* s) { return s; }
}
