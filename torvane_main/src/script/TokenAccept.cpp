// Token acceptors and the reserved-word lists.
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ParserPrint.h"
#include "Scope.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Keywords and names longer than this are refused.
constexpr int ACCEPT_WORD_MAX = 63;   // keywords and names: at most 63 characters
constexpr int ACCEPT_FLOAT_MAX = 63;  // characters of a floating-point number
// Reserved words are copied into buffers of this many characters plus a terminator, so longer
// words are cut.
constexpr int RESERVED_WORD_MAX = 64;

// Created on the first registration, never freed. Filled at start-up before any motor thread
// runs (and by the bus definition parsers on their first parse); read-only afterwards.
Scope* reservedWords = nullptr;  // upper-case forms, matched without regard to case
// Holds kind-1 words, compared with exact case; the list above holds kind-0 words stored upper
// case.
Scope* keywords = nullptr;       // matched with exact case

bool accept_Valid(const Tokenizer* tok) { return tok && tok->StructID == TOKENIZER_STRUCT_ID; }
bool accept_ScopeValid(const Scope* s) { return s && s->StructID == SCOPE_STRUCT_ID; }

bool accept_IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool accept_IsDigitOrPoint(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Only presence counts; the type and values found are discarded.
bool accept_InScope(Scope* s, const char* name) {
  int t, v1, v2, v3;
  return Scope_FindIdentifier(s, name, &t, &v1, &v2, &v3) == 1;
}

// Shared by the two identifier acceptors: 1 and the first value, or 0 after a message.
int accept_Identifier(Tokenizer* tok, Scope* scope, int type, int* value) {
  // The token is consumed whether or not it is accepted.
  int kind, t, v2, v3;
  const char* token = Tokenizer_GetToken(tok, &kind);
  if (kind != TOKEN_NAME) {
    ParserPrint_Error(tok, token, "Expected a identifier name.");
    return 0;
  }
  // value receives the first value stored with the identifier, and the type is checked after the
  // lookup.
  if (!Scope_FindIdentifier(scope, token, &t, value, &v2, &v3)) {
    ParserPrint_Error(tok, token, "Identifier unknown.");
    return 0;
  }
  if (t != type) {
    ParserPrint_Error(tok, token, "Identifier is of wrong type.");
    return 0;
  }
  return 1;
}

}  // namespace

int Accept_Integer(Tokenizer* tok, int* value) {
  if (!accept_Valid(tok)) return 0;
  if (!value) {
    ParserPrint_Error(tok, nullptr, "Internal error, Accept_Integer() Val is NULL");
    return 0;
  }
  int kind;
  const char* token = Tokenizer_GetToken(tok, &kind);
  // A minus sign comes as its own token, so "- 5" reads as -5.
  bool negative = token && strcmp(token, "-") == 0;
  if (negative) token = Tokenizer_GetToken(tok, &kind);
  if (!token) {
    ParserPrint_Error(tok, nullptr, "Internal error, Accept_Integer() Token is NULL");
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  long v = kind == TOKEN_NUMBER ? strtol(token, &end, 10) : 0;
  // The whole token must convert, and a value beyond an int is no number either.
  if (kind != TOKEN_NUMBER || !end || *end || errno == ERANGE || v > INT_MAX) {
    ParserPrint_Error(tok, token, "Expected a number");
    return 0;
  }
  *value = negative ? static_cast<int>(-v) : static_cast<int>(v);
  return 1;
}

int Accept_Hex(Tokenizer* tok, int* value) {
  if (!accept_Valid(tok)) return 0;
  int kind;
  // A null value pointer is reported like a missing token, and no token is consumed.
  const char* token = value ? Tokenizer_GetToken(tok, &kind) : nullptr;
  if (!token) {
    ParserPrint_Error(tok, nullptr, "Expected a max four digit hex number, got aa null pointer!");
    return 0;
  }
  size_t len = strlen(token);
  // At most four digits, so the largest value is 0xFFFF.
  if (len > 4) {
    ParserPrint_Error(tok, token, "Expected a max four digit hex number!");
    return 0;
  }
  int v = 0;
  // Digits are read from the right, each one shifted 4 bits more: "1A3" gives 3 | 10<<4 | 1<<8 =
  // 419. Only upper-case A-F are taken, and an empty token yields 0.
  for (size_t i = len, shift = 0; i-- > 0; shift += 4) {
    char c = token[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else {
      ParserPrint_Error(tok, token, "Expected a hex number! 0..F.");
      return 0;
    }
    v |= digit << shift;
  }
  *value = v;
  return 1;
}

int Accept_Float(Tokenizer* tok, double* value) {
  if (!accept_Valid(tok)) return 0;
  if (!value) {
    ParserPrint_Error(tok, nullptr, "Internal error, Accept_Float() Val is NULL");
    return 0;
  }
  char text[ACCEPT_FLOAT_MAX + 1];
  int n = 0;
  auto tooLong = [&] {
    ParserPrint_Error(tok, text, "Internal error, Accept_Float() Number to long, more than 63 characters");
    return 0;
  };
  auto noToken = [&] {
    ParserPrint_Error(tok, nullptr, "Internal error, Accept_Float() Token is NULL");
    return 0;
  };
  auto add = [&](char c) {
    // add stops at 63 characters and reports it; the sign and first digit go into an empty buffer,
    // so their results can be ignored.
    if (n >= ACCEPT_FLOAT_MAX) return false;
    text[n++] = c;
    text[n] = '\0';
    return true;
  };
  text[0] = '\0';

  const char* c;
  // The number is read character by character, skipping leading whitespace, rather than as one
  // token.
  while ((c = Tokenizer_GetChar(tok)) && accept_IsSpace(*c)) {
  }
  if (!c) return noToken();
  if (*c == '+' || *c == '-') {
    add(*c);
    if (!(c = Tokenizer_GetChar(tok))) return noToken();
  }
  // After an optional sign, the first character must be a digit or a point.
  if (!accept_IsDigitOrPoint(*c)) {
    ParserPrint_Error(tok, c, "Accept_Float(): Expected a floating point number");
    return 0;
  }
  add(*c);
  // Further digits and points, then an exponent; each run stops at the first character that does
  // not belong, which is stepped back over.
  auto collectDigits = [&](bool points) {
    // Peeked characters are taken with Tokenizer_Accept once the run ends; the one character that
    // ends the run is un-peeked first, so it is left for the next read.
    while ((c = Tokenizer_PeekChar(tok))) {
      if (!((*c >= '0' && *c <= '9') || (points && *c == '.'))) {
        Tokenizer_UnpeekChar(tok);
        break;
      }
      if (!add(*c)) return false;
    }
    Tokenizer_Accept(tok);
    return true;
  };
  if (!collectDigits(true)) return tooLong();
  // The exponent marker is only peeked at; without it, Tokenizer_Reject hands the peeked character
  // back.
  if ((c = Tokenizer_PeekChar(tok)) && (*c == 'e' || *c == 'E')) {
    if (!add(*c)) return tooLong();
    if (!(c = Tokenizer_PeekChar(tok))) return noToken();
    if (*c == '+' || *c == '-') {
      if (!add(*c)) return tooLong();
      if (!(c = Tokenizer_PeekChar(tok))) return noToken();
    }
    // The character after the marker and sign is un-peeked and the rest accepted, so collectDigits
    // starts at the first exponent digit.
    Tokenizer_UnpeekChar(tok);
    Tokenizer_Accept(tok);
    if (!collectDigits(false)) return tooLong();
  } else {
    Tokenizer_Reject(tok);
  }
  char* end = nullptr;
  // strtod must use the whole text, so "1.2.3" and "1e" are refused here.
  double v = strtod(text, &end);
  if (!end || *end) {
    ParserPrint_Error(tok, text, "Accept_Float(): Expected a floating point number");
    return 0;
  }
  *value = v;
  return 1;
}

int Accept_Keyword(Tokenizer* tok, const char* word) {
  if (!accept_Valid(tok)) return 0;
  // A word this long cannot be matched and is reported as an internal error before any token is
  // read.
  if (!word || strlen(word) > ACCEPT_WORD_MAX) {
    ParserPrint_Error(tok, nullptr, "Internal error, Accept_Keyword() Expected keyword too long");
    return 0;
  }
  int kind;
  const char* token = Tokenizer_GetToken(tok, &kind);
  if (!token) {
    ParserPrint_Error(tok, nullptr, "Internal error, Accept_Keyword() Token is NULL");
    return 0;
  }
  // The comparison is case-sensitive; the message buffer fits any word that passed the length
  // check.
  if (strcmp(token, word) != 0) {
    char message[ACCEPT_WORD_MAX + 16];
    snprintf(message, sizeof message, "Expected \"%s\"", word);
    ParserPrint_Error(tok, token, message);
    return 0;
  }
  return 1;
}

int Accept_Name(Tokenizer* tok, Scope* scope, const char** name) {
  if (!accept_Valid(tok) || !accept_ScopeValid(scope)) return 0;
  if (!name) {
    ParserPrint_Error(tok, nullptr, "Internal error, Accept_Name() target string pointer NULL");
    return 0;
  }
  int kind;
  const char* token = Tokenizer_GetToken(tok, &kind);
  const char* error = nullptr;
  // The length is checked first, so an over-long token reports "Name too long." whatever its kind.
  // The reserved-word test ignores case for kind-0 words.
  if (strlen(token) > ACCEPT_WORD_MAX)
    error = "Name too long.";
  else if (kind != TOKEN_NAME)
    error = "Expected a identifier name.";
  else if (Script_IsReservedWord(token))
    error = "Expected a identifier name, found a reserved word.";
  else if (accept_InScope(scope, token))
    error = "Name already in use.";
  if (error) {
    ParserPrint_Error(tok, token, error);
    return 0;
  }
  *name = token;
  return 1;
}

int Accept_String(Tokenizer* tok, char* buffer, int size) {
  if (!accept_Valid(tok)) return 0;
  if (!buffer) {
    ParserPrint_Error(tok, nullptr, "Internal error, Accept_String() target string pointer NULL");
    return 0;
  }
  int kind;
  const char* token = Tokenizer_GetToken(tok, &kind);
  if (!token) {
    ParserPrint_Error(tok, nullptr, "Expected a string, enclosed in \" \" got a null pointer");
    return 0;
  }
  // A string starts with a separate double-quote token; what follows is read raw.
  if (strcmp(token, "\"") != 0) {
    ParserPrint_Error(tok, token, "Expected a string, enclosed in \" \"");
    return 0;
  }
  // Raw characters up to the next double quote: no escapes, and comment characters are text.
  for (int n = 0;;) {
    const char* c = Tokenizer_GetChar(tok);
    if (!c) {
      ParserPrint_Error(tok, nullptr, "Unexpected end of string");
      return 0;
    }
    if (*c == '"') {
      buffer[n] = '\0';
      return 1;
    }
    // size counts the terminator, so size 4 holds three characters. On overflow the buffer is
    // still terminated with what was read.
    if (n >= size - 1) {
      if (size > 0) buffer[n] = '\0';
      ParserPrint_Error(tok, c, "String too long");
      return 0;
    }
    buffer[n++] = *c;
  }
}

int Accept_IdentifierOfType(Tokenizer* tok, Scope* scope, int type) {
  if (!accept_Valid(tok) || !accept_ScopeValid(scope)) return 0;
  int value;
  // On failure this returns -1, while Accept_IdentifierIndex returns 0. Both return 0 for an
  // invalid tokenizer or scope.
  return accept_Identifier(tok, scope, type, &value) ? value : -1;
}

int Accept_IdentifierIndex(Tokenizer* tok, Scope* scope, int type) {
  if (!accept_Valid(tok) || !accept_ScopeValid(scope)) return 0;
  int value;
  return accept_Identifier(tok, scope, type, &value) ? value : 0;
}

int Script_UpperCopy(const char* source, char* destination, int count) {
  if (!source || !destination || count <= 0) return 0;
  int n = 0;
  destination[0] = '\0';
  // At most count characters are copied and a terminator follows each one, so destination needs
  // count + 1 bytes; the copied length is returned.
  for (; n < count && source[n]; n++) {
    char c = source[n];
    destination[n] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    destination[n + 1] = '\0';
  }
  return n;
}

int Script_AddReservedWord(const char* word, int kind) {
  // Only kinds 0 and 1 are accepted: 0 is the case-insensitive list, 1 the exact-case list.
  if (!word || !*word || (kind != 0 && kind != 1)) return 0;
  Scope*& list = kind == 0 ? reservedWords : keywords;
  // Each list is created on its first registration.
  if (!list && !(list = Scope_Create())) return 0;
  char upper[RESERVED_WORD_MAX + 1];
  if (kind == 0) {
    Script_UpperCopy(word, upper, RESERVED_WORD_MAX);
    word = upper;
  }
  // A duplicate returns 0. A new word is stored with type 0 and its kind as the first value.
  if (accept_InScope(list, word)) return 0;
  return Scope_AddIdentifier(list, word, 0, kind, 0, 0);
}

int Script_IsReservedWord(const char* name) {
  if (!name) return 0;
  char upper[RESERVED_WORD_MAX + 1];
  Script_UpperCopy(name, upper, RESERVED_WORD_MAX);
  // The upper-cased form is matched against the kind-0 list, and the name as given against the
  // kind-1 list.
  return (reservedWords && accept_InScope(reservedWords, upper)) || (keywords && accept_InScope(keywords, name));
}

int Script_ListReservedWords(int kind, char* buffer, int size, int plain) {
  if (kind != 0 && kind != 1) return 0;
  return Scope_ListIdentifiers(kind == 0 ? reservedWords : keywords, buffer, size, plain);
}
