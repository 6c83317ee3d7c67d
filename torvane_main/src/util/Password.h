// Reversible encoding of passwords the system must use again later (mail accounts, the operator
// panel's access code): "$", version 02, two random 16-bit values, a check byte and one
// encoded byte per position, all in upper-case hexadecimal. The same password gives a
// different text each time. The three scramble constants come from the root-only settings file.
#pragma once

constexpr int PASSWORD_MAX_LENGTH = 60;

// Text length of an encoding for a maximum length; the target needs one byte more.
constexpr int Password_EncodedLength(int maxLength) { return 13 + 2 * maxLength; }

// textMode: the source is a NUL-terminated text shorter than maxLength; otherwise exactly
// maxLength raw bytes. 1 on success, 0 on an argument error.
int Password_EncryptPassword(char* target, const char* source, int maxLength, int textMode);
// Fills maxLength bytes of target; 1 on success, 0 when the text is not a valid encoding.
int Password_DecryptPassword(char* target, const char* source, int maxLength, int textMode);

// Compares a stored secret (session id, digest, key) with a text from outside. Takes the same
// time for every text of the stored one's length, wherever the first difference lies, so that
// the answer time does not tell a guesser how much of the guess was right. 1 equal, else 0.
int Password_SecretEquals(const char* stored, const char* given);
