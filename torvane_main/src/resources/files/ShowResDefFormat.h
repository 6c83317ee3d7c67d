// Value display formats: how a number is turned into the text users see (fixed decimals,
// scientific or plain, digits in a base, a number list, or a value-to-text list), with an optional
// unit text written straight behind the number.
//
// A format belongs to whoever created it (a show-resource row, a device-definition value, an IO
// unit) and is changed only by that owner's thread. Every operation checks the pointer and the
// struct id first and answers 0 (or null) for a bad format.
#pragma once

#include <cstdint>

constexpr uint32_t SHOWRESDEF_FORMAT_STRUCT_ID = 0x53686f52;
constexpr int SHOWRESDEF_FORMAT_TEXT_SIZE = 256;  // a list text keeps at most 255 characters

enum : int {
  SHOWRESDEF_KIND_UNSET = 0,
  SHOWRESDEF_KIND_DECIMALS = 1,
  SHOWRESDEF_KIND_SCIENTIFIC = 2,
  SHOWRESDEF_KIND_DIGITS = 3,
  SHOWRESDEF_KIND_NUMBERLIST = 4,
  SHOWRESDEF_KIND_LIST = 5,
};

struct ShowResDefFormat;

ShowResDefFormat* ShowResDef_CreateFormat();
int ShowResDef_FreeFormat(ShowResDefFormat* format);
int ShowResDef_SetFormatDecimals(ShowResDefFormat* format, int decimals, const char* unit);
int ShowResDef_SetFormatScientific(ShowResDefFormat* format, int scientific, const char* unit);
int ShowResDef_SetFormatDigits(ShowResDefFormat* format, int minimumDigits, int base, const char* unit);
int ShowResDef_StartFormatNumberList(ShowResDefFormat* format, int decimals, const char* unit);
int ShowResDef_AddFormatNumber(ShowResDefFormat* format, double value);
int ShowResDef_StartFormatList(ShowResDefFormat* format);
int ShowResDef_AddFormatListItem(ShowResDefFormat* format, const char* text, double value);
// 1 done, 2 cut to the buffer, 0 for a bad format, no buffer or a size below 1.
int ShowResDef_FormatValue(const ShowResDefFormat* format, char* buffer, int size, double value);

// What the show-resource rows and their List texts read of a format.
int ShowResDef_GetFormatKind(const ShowResDefFormat* format);  // 0 for a bad format
const char* ShowResDef_GetFormatUnit(const ShowResDefFormat* format);  // null when none
int ShowResDef_GetFormatListCount(const ShowResDefFormat* format);
// The numbers of every kind the format keeps: 1, or 0 for a bad format.
int ShowResDef_GetFormatParams(const ShowResDefFormat* format, int* decimals, int* scientific, int* base, int* digits);
// Entry k of the value-text list (0 <= k < count): its text, and its value into *value.
const char* ShowResDef_GetFormatListItem(const ShowResDefFormat* format, int k, double* value);
