// Backup text of one resource row: the lines "Name=value;" that a backup or template item carries,
// chosen from the type's column table by the running job's backup mask. Plain values are printed
// here (texts in the request language's escaped form, so that they read back unchanged); values
// that need the type's own knowledge come from its formatter.
#pragma once

#include <cstdint>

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
// flag bit, the values, value count and an output area of 16384 bytes; gives the text length or a
// negative error. values[0] points at the column's value: one int32_t, one double, a copy of the
// text, or the packed array (none for an empty array); values itself is null in the language pass.

// 0 with the text and its length, or -1 after recording an error text (empty text, length 0).
int System_CommonBackupFunc(int index, int capacity, char* out, int* length, PBBackupDataFormatter getBackupData,
                            const ColumnDef* columns, const char* table);
int System_GetMaxBackupValueLength();

// Writes a stored text as the body of a quoted request-language text (without the quotes):
// escapes that the language knows stay as they are, a lone backslash, a double quote and control
// characters are escaped. Gives the length, or -1 when it does not fit size bytes.
int System_EscapeBackupText(char* out, int size, const char* text);
