// Request parameters of the browser's FastCGI requests: the query text or form body split into
// name=value pairs, URL-decoded into fixed buffers, and the session id taken from the cookie.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int FCGI_TEXT_MAX = 10240;  // longest request text (as received, before decoding)
constexpr int FCGI_SESSIONID_MAX = 32;

struct FcgiParams {
  char username[99];
  char password[99];
  char query[FCGI_TEXT_MAX + 1];
  char putpar[FCGI_TEXT_MAX + 1];
  char datalog[FCGI_TEXT_MAX + 1];
  char changelog[FCGI_TEXT_MAX + 1];
  char alarmlog[FCGI_TEXT_MAX + 1];
  char logout[5];
  char lang[5];
  char location[513];
};

void FcgiParams_Clear(FcgiParams* params);

// 0..15 for a hexadecimal digit, 0 for anything else.
int HexDigitValue(int c);
// Decodes in place: '+' is a blank, "%XY" the byte XY; a '%' without two characters after it is
// kept as it is. An encoded zero byte ends the text there.
void UrlDecode(char* text);
// Stores the known parameters of "name=value&name=value...". 0, or -1 when a request text is longer
// than FCGI_TEXT_MAX (parsing stops there). A location is kept only when it is a path of this
// server: one "/" in front, not followed by another "/" or a "\", no control characters.
int ParseParameters(const char* input, FcgiParams* params);

// The session id of a Cookie header: the value of the first cookie named exactly "sessionid"
// (pairs separated by ';', blanks around them ignored), at most 32 characters.
// 1 with the id in out, 0 when there is none (out is then empty).
int FcgiParams_SessionId(const char* cookie, char out[FCGI_SESSIONID_MAX + 1]);

// Whether a decoded request text of this length fits one parameter-bank message of the request
// type together with its header; the bank refuses a longer one unread.
bool FcgiParams_FitsBank(size_t length, uint32_t type);

// Whether a state change (login, logout, write) may go ahead: at least one of the Origin and
// Referer values must be present, and each that is present must name the request's own host (the
// Host header; a default port counts as none). A browser sends Origin with every POST; a request
// that carries neither cannot show where it comes from and is refused, so a page that manages to
// suppress both headers gains nothing.
bool FcgiParams_SameOrigin(const char* origin, const char* referer, const char* host);

// Copies text for use inside a response header line: control characters are left out, so that
// nothing taken from a request can end the line or start another. Always terminates out.
void FcgiParams_HeaderSafe(const char* text, char* out, size_t outSize);

// Whether a reply's status word can stand in a "Status:" line. The main program answers a request
// it refuses unread (too long, bad magic) with status 0, which the web server would not take.
inline bool FcgiParams_IsHttpStatus(int status) { return status >= 100 && status <= 599; }

// Alarm-log requests from the browser, read as the log reads them: keywords and keys match as
// prefixes after blanks, texts run in quotes up to the next quote, a key may come more than once.
struct FcgiAlarmLogWrite {
  int verb;         // 0 not a write (a query or what the log takes for one), 1 NEW, 2 EDIT, 3 DELETE
  int kind;         // NEW: the entry's kind (1, 2, 4 or 8); EDIT and DELETE: 7 an alarm-table row, 8 a note
  bool wellFormed;  // the text is the whole write, with nothing but blanks behind it
  int users;        // how many User values the write carries
  bool usersAgree;  // whether they are all the same
  char user[64];    // the first of them
};
// Reads a request text of the alarm log. Only a write that is well formed says anything about
// its kind and users.
void FcgiParams_AlarmLogWrite(const char* text, FcgiAlarmLogWrite* write);
// Whether a well-formed write names the given user in every User value, and at least once.
bool FcgiParams_AlarmLogUserIs(const FcgiAlarmLogWrite& write, const char* user);
// The Name and Permission of the first row of a USER reply of the bank; false when either is
// missing.
bool FcgiParams_ReplyUser(const char* body, char* name, size_t nameSize, int* permission);
