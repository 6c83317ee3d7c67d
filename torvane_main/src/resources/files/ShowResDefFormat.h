// Value display formats: how a number is turned into text for a value of a bus device or the
// board (plain, fixed decimals, scientific, digits in a base, or a value-to-text list), each with
// an optional unit text.
#pragma once

struct ShowResDefFormat;

ShowResDefFormat* ShowResDef_CreateFormat();
int ShowResDef_FreeFormat(ShowResDefFormat* format);
void ShowResDef_SetFormatDecimals(ShowResDefFormat* format, int decimals, const char* unit);
void ShowResDef_SetFormatScientific(ShowResDefFormat* format, int scientific, const char* unit);
void ShowResDef_SetFormatDigits(ShowResDefFormat* format, int minimumDigits, int base, const char* unit);
void ShowResDef_StartFormatList(ShowResDefFormat* format);
void ShowResDef_AddFormatListItem(ShowResDefFormat* format, const char* text, double value);
// 1 done, 2 truncated, 0 for bad arguments.
int ShowResDef_FormatValue(const ShowResDefFormat* format, char* buffer, int size, double value);
