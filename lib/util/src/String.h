// Small helpers on zero-terminated byte strings: tokens, replacing, trimming, JSON escapes,
// shortening at a UTF-8 character boundary and ISO 8859-1 <-> UTF-8. Nothing here logs or keeps
// state; only String_DupNoTrailingSlash and String_Unescape allocate (release with free()).
// Buffer sizes always count the terminator.
#pragma once

#include <cstddef>

// Copies the text up to the delimiter into out (at most size-1 bytes, out may be null) and gives
// the position after the delimiter, or the terminator when there is none; null ends a token loop.
const char* String_GetToken(const char* text, char* out, int size, char delimiter);
// Replaces every occurrence in place and gives their number; the buffer must hold the result.
int String_ReplaceAll(char* text, const char* replacement, const char* pattern);
// Replaces from by to among the first n bytes (stops at the original terminator).
void String_ReplaceChar(char* text, char from, char to, size_t n);
// 1 when every character is a digit (also for ""), 0 otherwise or for null.
int String_IsDigits(const char* text);
// JSON-escapes at most count source characters into out; never splits an escape; gives strlen(out).
int String_EscapeJson(char* out, const char* source, int size, int count);
const char* String_SkipSpace(const char* text);
inline char* String_SkipSpace(char* text) {
  return const_cast<char*>(String_SkipSpace(static_cast<const char*>(text)));
}
// Copies source (null: dest itself) without white space; with keepQuoted, blanks inside
// double-quoted parts stay. Gives the number of characters left out.
int String_RemoveSpaces(char* dest, const char* source, int keepQuoted);
// A malloc'ed copy without one trailing '/' or '\', or null.
char* String_DupNoTrailingSlash(const char* path);
// Shortens the text in place to fit size bytes, ending with "..." at a character boundary;
// force puts the marker on a text that already fits. Gives the new length or -1.
int String_TruncateUtf8(char* text, int size, int force);
const char* String_FindLast(const char* text, const char* pattern);
// Letters from the standard pseudo-random generator: fine for names, never for anything that
// protects something (session ids, keys and salts come from the system random source).
char String_RandomLower();
char String_RandomUpper();
// A malloc'ed copy with \" \b \f \n \r \t \v decoded and other backslashes dropped, or null.
char* String_Unescape(const char* text);
// Both give the output length, or -1 when the source did not fit (the converted start remains).
int String_Latin1ToUtf8(char* dest, const char* source, int size);
int String_Utf8ToLatin1(char* dest, const char* source, int size);
// Removes every backslash directly before c (c == 0: every backslash).
void String_RemoveBackslashes(char* text, char c);
