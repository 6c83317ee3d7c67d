// What the field-bus engine uses of modules that lie above it: multi-language names and value
// display formats live with the resource types, which install their functions here at start.
// Until they do, nothing can be named or formatted and definitions do not compile.
#pragma once

struct StringRes;
struct ShowResDefFormat;

struct GfbiValueServices {
  StringRes* (*CreateString)(int maxLength, const char* defaultText);
  int (*SetString)(StringRes* obj, const char* code, const char* text);
  int (*FreeString)(StringRes* obj);
  ShowResDefFormat* (*CreateFormat)();
  int (*FreeFormat)(ShowResDefFormat* format);
  int (*SetDecimals)(ShowResDefFormat* format, int decimals, const char* unit);
  int (*SetScientific)(ShowResDefFormat* format, int scientific, const char* unit);
  int (*SetDigits)(ShowResDefFormat* format, int minimumDigits, int base, const char* unit);
  int (*StartList)(ShowResDefFormat* format);
  int (*AddListItem)(ShowResDefFormat* format, const char* text, double value);
  const char* (*GetString)(const StringRes* obj, const char* preferences);
  int (*FormatValue)(const ShowResDefFormat* format, char* buffer, int size, double value);
};

void GFBI_SetValueServices(const GfbiValueServices* services);
const GfbiValueServices* GFBI_GetValueServices();  // null until installed
