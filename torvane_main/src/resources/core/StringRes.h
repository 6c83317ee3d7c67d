// Multi-language strings in memory: a default text ("def", always entry 0) and one text per
// language code, picked by a comma-separated list of preferred languages. Filled from the
// translation file or from the language strings of an instance. The owner frees the object.
#pragma once

#include <cstdint>

struct Tokenizer;

constexpr uint32_t STRINGRES_STRUCT_ID = 0x53747252;  // "RrtS" in memory order
constexpr const char* STRINGRES_TRANSLATION_FILE = "/usr/local/www/default/lang/VandoFirm.lang";

struct StringRes {
  uint32_t StructID;
  int32_t MaxLength;  // -1: texts of any length in exact copies; n: buffers of n + 1 bytes
  int32_t Count;      // at least 1
  char** Codes;
  char** Texts;
};

// Null for a missing text, a maximum of 0 or below -1, or a positive maximum the text or "def"
// does not fit.
StringRes* StringRes_Create(int maxLength, const char* defaultText);
int StringRes_Free(StringRes* obj);
// 2 replaced, 1 added, 0 failure.
int StringRes_SetString(StringRes* obj, const char* code, const char* text);
const char* StringRes_GetString(const StringRes* obj, const char* preferences);
const char* StringRes_GetStringOr(const StringRes* obj, const char* preferences, const char* fallback);
int StringRes_GetCount(const StringRes* obj);
int StringRes_GetEntry(const StringRes* obj, int i, const char** code, const char** text);

// A new object whose default is the keyword, with the keyword's translations from the
// translation file; null only when the object cannot be made.
StringRes* StringRes_ReadTranslationData(const char* keyword);
// Positions the tokenizer behind the keyword at the top level of the translation file; the
// keyword's token, or null.
const char* StringRes_FindKeyword(Tokenizer* tok, const char* keyword);
