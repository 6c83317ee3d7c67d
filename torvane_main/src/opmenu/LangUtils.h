// The panel's fixed words: keywords with translations in every language of the translation data.
// A text refers to a keyword by a marker ("@" and the keyword name), compacted to the two bytes
// 0xFF and the keyword index; the words are put in, in the panel's language, only when a text is
// sent to the panel.
#pragma once

constexpr int LANGUTILS_KEYWORD_COUNT = 125;  // indexes 0..124; 0 is "no keyword"
constexpr unsigned char LANGUTILS_MARKER = 0xFF;

// Reads the translations of every keyword; once, before the static menus are read.
int LangUtils_Init();
// The index of the keyword with exactly that name, 0 when none.
int LangUtils_FindKeyword(const char* name);
// Rewrites "@NAME" markers of keywords into 0xFF, index; in place.
void LangUtils_CompactMarkers(char* text);
// The keyword's text in the language (a comma-separated preference list).
const char* LangUtils_Translate(const char* language, int index);
const char* LangUtils_TranslateName(const char* language, const char* name);
// 1 when some keyword has a text in the language, 0 when none has, -1 when no keyword has a text
// in any language (no translation data).
int LangUtils_HasLanguage(const char* language);
// The keyword's name ("" outside the table).
const char* LangUtils_KeywordName(int index);
