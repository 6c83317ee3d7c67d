// Backup text of one resource row: the lines "Name=value;" that a backup or template item carries,
// chosen from the type's column table by the running job's backup mask. Plain values are printed
// here (texts in the request language's escaped form, so that they read back unchanged); values
// that need the type's own knowledge come from its formatter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ParBank.h"

constexpr uint32_t BACKUP_FLAG_PLAIN = 0x00000001;
constexpr uint32_t BACKUP_FLAG_FORMATTED = 0x00000002;
constexpr uint32_t BACKUP_FLAG_LANGUAGE = 0x00000004;
constexpr uint32_t BACKUP_FLAG_TEMPLATE_LANGUAGE = 0x20000000;
constexpr uint32_t BACKUP_FLAG_TEMPLATE_REFERENCE = 0x40000000;
constexpr uint32_t BACKUP_FLAG_SECOND_STAGE = 0x80000000;
constexpr int BACKUP_FORMATTER_AREA = 16384;
constexpr int BACKUP_FILE_SYSTEM_FULL = -20000;
// Doubles in backup texts: 17 significant digits, so that every value reads back exactly (the
// reader also takes the six digits of "%e" that older backups carry).
#define BACKUP_DOUBLE_FORMAT "%.17g"

// A type's formatter (PBBackupDataFormatter): row index, template application index, column id OR
// flag bit, the values, value count, the output and its room (NUL included; the common routine
// gives the whole formatter area of 16384 bytes); gives the text length or a negative error. A
// text that does not fit the room is an error, never a cut text. values[0] points at the column's value: one int32_t, one double, a copy of the
// text, or the packed array (none for an empty array); values itself is null in the language pass.

// The writing helpers of formatters. out is where the formatter's text starts, room its bytes
// (NUL included), n the length written so far or a negative error. Each gives the new length, or
// -1 (n when n was already negative) when the piece does not fit whole; the text then ends where
// it ended before the piece, so nothing cut is ever handed on.
__attribute__((format(printf, 4, 5))) int Backup_Append(char* out, size_t room, int n, const char* fmt, ...);
// A text in the request language's escaped form (System_EscapeBackupText), without quotes.
int Backup_AppendEscaped(char* out, size_t room, int n, const char* text);
// A piece that a printer of its own writes (a template path, a file block): the printer gets
// where the piece starts and the room left there (NUL included) and gives its length or a negative
// error (which is passed on). A piece that does not fit whole is -1, and the text ends where it
// ended before.
template <class Printer>
int Backup_AppendPrinted(char* out, size_t room, int n, Printer print);
// "=", the printed piece and ";": the form of a reference written as a template path. Length, or
// -1.
template <class Printer>
int Backup_PrintedValue(char* out, size_t room, Printer print);
// The length a printer that cuts at its room gave, or -1 when it may have been cut (it filled
// the room).
inline int Backup_Whole(int length, size_t room) {
  return length < 0 || static_cast<size_t>(length) + 1 >= room ? -1 : length;
}

// 0 with the text and its length, or -1 after recording an error text (empty text, length 0).
int System_CommonBackupFunc(int index, int capacity, char* out, int* length, PBBackupDataFormatter getBackupData,
                            const ColumnDef* columns, const char* table);
int System_GetMaxBackupValueLength();

// Writes a stored text as the body of a quoted request-language text (without the quotes):
// escapes that the language knows stay as they are, a lone backslash, a double quote and control
// characters are escaped. Gives the length, or -1 when it does not fit size bytes.
int System_EscapeBackupText(char* out, int size, const char* text);

template <class Printer>
int Backup_AppendPrinted(char* out, size_t room, int n, Printer print) {
  if (n < 0) return n;
  if (!out || static_cast<size_t>(n) >= room) return -1;
  const size_t left = room - static_cast<size_t>(n);
  int k = print(out + n, left);
  if (k < 0 || static_cast<size_t>(k) >= left) {
    out[n] = '\0';
    return k < 0 ? k : -1;
  }
  return n + k;
}

template <class Printer>
int Backup_PrintedValue(char* out, size_t room, Printer print) {
  int n = Backup_Append(out, room, Backup_AppendPrinted(out, room, Backup_Append(out, room, 0, "="), print), ";");
  if (n < 0 && out && room) out[0] = '\0';
  return n < 0 ? -1 : n;
}
