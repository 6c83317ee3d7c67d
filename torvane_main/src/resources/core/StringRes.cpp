// Multi-language strings and the translation file reader.
#include "StringRes.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "RootPath.h"
#include "Tokenizer.h"

namespace {

// The 2048-byte buffers hold a quoted code or text of 2047 characters plus its NUL. A longer
// quoted text makes stringRes_ReadQuoted fail.
constexpr int stringRes_QuotedMax = 2048;  // a code or text of the translation file: 2047 characters

// The translation file is read by one tokenizer for the life of the program; its callers are
// start-up and initialisation code, which never run it from two threads at once.
Tokenizer* stringRes_File;

// Every public entry point checks this first. StringRes_Free sets the id to all ones.
bool stringRes_Valid(const StringRes* obj) { return obj && obj->StructID == STRINGRES_STRUCT_ID; }

// A copy for the object: exact size, or a buffer of maximum + 1 bytes.
char* stringRes_Copy(const StringRes* obj, const char* text) {
  size_t len = strlen(text);
  // A text longer than a positive maximum gives null. With a maximum, every buffer has room for
  // the maximum: MaxLength 8 and "def" give a zeroed 9-byte block holding 3 characters. With -1
  // the buffer is exactly len + 1.
  if (obj->MaxLength > 0 && len > static_cast<size_t>(obj->MaxLength)) return nullptr;
  size_t size = obj->MaxLength > 0 ? static_cast<size_t>(obj->MaxLength) + 1 : len + 1;
  auto* copy = static_cast<char*>(calloc(1, size));
  if (copy) memcpy(copy, text, len);
  return copy;
}

bool stringRes_Is(const char* token, const char* text) { return token && strcmp(token, text) == 0; }

// End of input is a null token or an empty token of the END kind.
bool stringRes_End(const char* token, int kind) { return !token || (kind == TOKEN_END && !*token); }

// A text between double quotes, taken character for character (the file knows no escapes).
bool stringRes_ReadQuoted(Tokenizer* tok, char* buffer) {
  // The opening quote must come as a token. After it, characters are taken raw until the closing
  // quote, which becomes the NUL. After 2048 characters with no quote, the read fails, so the
  // buffer never needs more than stringRes_QuotedMax bytes.
  int kind;
  if (!stringRes_Is(Tokenizer_GetToken(tok, &kind), "\"")) return false;
  for (int n = 0; n < stringRes_QuotedMax; n++) {
    const char* c = Tokenizer_GetChar(tok);
    if (!c) return false;
    if (*c == '"') {
      buffer[n] = '\0';
      return true;
    }
    buffer[n] = *c;
  }
  return false;
}

bool stringRes_Expect(Tokenizer* tok, const char* symbol) {
  int kind;
  return stringRes_Is(Tokenizer_GetToken(tok, &kind), symbol);
}

Tokenizer* stringRes_TranslationFile() {
  // Later calls rewind the same tokenizer, and a failed rewind gives null. A failed first open
  // leaves the pointer null, so the next call tries the file again.
  if (stringRes_File) return Tokenizer_Rewind(stringRes_File) ? stringRes_File : nullptr;
  std::string path = RootPath_Str(STRINGRES_TRANSLATION_FILE);
  stringRes_File = Tokenizer_CreateFromFile(path.c_str());
  if (stringRes_File) Tokenizer_SetBracesAsSymbols(stringRes_File);
  return stringRes_File;
}

}  // namespace

StringRes* StringRes_Create(int maxLength, const char* defaultText) {
  // maxLength -1 means no bound. 0 or anything below -1 is refused. A positive bound must also fit
  // the 3-character "def" code, so 2 is refused.
  if (!defaultText || maxLength == 0 || maxLength < -1) return nullptr;
  if (maxLength > 0 && (strlen(defaultText) > static_cast<size_t>(maxLength) || strlen("def") > static_cast<size_t>(maxLength)))
    return nullptr;
  auto* obj = static_cast<StringRes*>(calloc(1, sizeof(StringRes)));
  if (!obj) return nullptr;
  obj->MaxLength = maxLength;
  obj->Codes = static_cast<char**>(calloc(1, sizeof(char*)));
  obj->Texts = static_cast<char**>(calloc(1, sizeof(char*)));
  if (obj->Codes && obj->Texts) {
    // Entry 0 is always the code "def" holding the default text. StringRes_GetString falls back to
    // it.
    obj->Codes[0] = stringRes_Copy(obj, "def");
    obj->Texts[0] = stringRes_Copy(obj, defaultText);
  }
  // Count and the struct id are set before the checks so that StringRes_Free accepts a half-built
  // object and frees whatever was allocated. The arrays come from calloc, so a missing copy is
  // null.
  obj->Count = 1;
  obj->StructID = STRINGRES_STRUCT_ID;
  if (!obj->Codes || !obj->Texts || !obj->Codes[0] || !obj->Texts[0]) {
    StringRes_Free(obj);
    return nullptr;
  }
  return obj;
}

int StringRes_Free(StringRes* obj) {
  if (!stringRes_Valid(obj)) return 0;
  for (int i = 0; i < obj->Count; i++) {
    if (obj->Codes) free(obj->Codes[i]);
    if (obj->Texts) free(obj->Texts[i]);
  }
  free(obj->Codes);
  free(obj->Texts);
  obj->StructID = 0xFFFFFFFF;
  free(obj);
  return 1;
}

// Answers 2 when an existing code's text is replaced, 1 when a new entry is added, and 0 on bad
// input or no memory. A failed copy keeps the old text.
int StringRes_SetString(StringRes* obj, const char* code, const char* text) {
  if (!stringRes_Valid(obj) || !code || !text) return 0;
  for (int i = 0; i < obj->Count; i++) {
    if (strcmp(obj->Codes[i], code) != 0) continue;
    char* copy = stringRes_Copy(obj, text);
    if (!copy) return 0;
    free(obj->Texts[i]);
    obj->Texts[i] = copy;
    return 2;
  }
  char* newCode = stringRes_Copy(obj, code);
  char* newText = stringRes_Copy(obj, text);
  // Codes is grown first. If growing Texts then fails, Codes has one spare slot but Count is
  // unchanged, so the object stays whole.
  auto** codes = newCode && newText ? static_cast<char**>(realloc(obj->Codes, sizeof(char*) * (obj->Count + 1u))) : nullptr;
  if (codes) obj->Codes = codes;
  auto** texts = codes ? static_cast<char**>(realloc(obj->Texts, sizeof(char*) * (obj->Count + 1u))) : nullptr;
  if (!texts) {
    free(newCode);
    free(newText);
    return 0;
  }
  obj->Texts = texts;
  obj->Codes[obj->Count] = newCode;
  obj->Texts[obj->Count] = newText;
  obj->Count++;
  return 1;
}

const char* StringRes_GetString(const StringRes* obj, const char* preferences) {
  if (!stringRes_Valid(obj)) return nullptr;
  // The preferences are comma-separated codes, earliest first. Each must match a code of the same
  // length exactly. With "sv,en", every code is tried against "sv" before any against "en", and
  // empty parts are skipped.
  for (const char* part = preferences; part && *part;) {
    const char* comma = strchr(part, ',');
    size_t len = comma ? static_cast<size_t>(comma - part) : strlen(part);
    for (int i = 0; i < obj->Count; i++)
      if (len && strlen(obj->Codes[i]) == len && memcmp(obj->Codes[i], part, len) == 0) return obj->Texts[i];
    part = comma ? comma + 1 : nullptr;
  }
  // With no match, entry 0's text is used unless its code is empty.
  return obj->Codes[0] && obj->Codes[0][0] ? obj->Texts[0] : nullptr;
}

const char* StringRes_GetStringOr(const StringRes* obj, const char* preferences, const char* fallback) {
  const char* text = StringRes_GetString(obj, preferences);
  return text ? text : fallback;
}

int StringRes_GetCount(const StringRes* obj) { return stringRes_Valid(obj) ? obj->Count : 0; }

int StringRes_GetEntry(const StringRes* obj, int i, const char** code, const char** text) {
  if (!stringRes_Valid(obj) || i < 0 || i >= obj->Count) return 0;
  if (code) *code = obj->Codes[i];
  if (text) *text = obj->Texts[i];
  return 1;
}

// The file is a run of keyword { "code" : "text" ; ... } blocks. Blocks of other keywords are read
// through and dropped. On a match, the keyword token is returned and the tokenizer stands just
// after it. Any break in the pattern gives null.
const char* StringRes_FindKeyword(Tokenizer* tok, const char* keyword) {
  if (!tok || !keyword) return nullptr;
  char skipped[stringRes_QuotedMax];
  for (;;) {
    int kind;
    const char* t = Tokenizer_GetToken(tok, &kind);
    if (stringRes_End(t, kind)) return nullptr;
    if (strcmp(t, keyword) == 0) return t;
    if (!stringRes_Expect(tok, "{")) return nullptr;
    for (;;) {
      // The next token is looked at and handed back with Tokenizer_Reject. Only a closing brace is
      // then taken here; anything else is read again as the start of a pair.
      t = Tokenizer_PeekToken(tok, &kind);
      if (stringRes_End(t, kind)) return nullptr;
      Tokenizer_Reject(tok);
      if (strcmp(t, "}") == 0) {
        Tokenizer_GetToken(tok, &kind);
        break;
      }
      if (!stringRes_ReadQuoted(tok, skipped) || !stringRes_Expect(tok, ":") || !stringRes_ReadQuoted(tok, skipped) ||
          !stringRes_Expect(tok, ";"))
        return nullptr;
    }
  }
}

StringRes* StringRes_ReadTranslationData(const char* keyword) {
  // The keyword serves as the default text, so every failure still returns an object that answers
  // with the keyword.
  StringRes* obj = StringRes_Create(-1, keyword);
  if (!obj) return nullptr;
  Tokenizer* tok = stringRes_TranslationFile();
  if (!tok) return obj;
  if (!StringRes_FindKeyword(tok, keyword)) {
    TVLOG_ERROR("Missing Keyword \"%s\".", keyword);
    return obj;
  }
  if (!stringRes_Expect(tok, "{")) return obj;
  // The buffers are static to keep 4 KB off the stack. This relies on the single-threaded use
  // described for the tokenizer.
  static char code[stringRes_QuotedMax];
  static char text[stringRes_QuotedMax];
  for (;;) {
    int kind;
    const char* t = Tokenizer_PeekToken(tok, &kind);
    bool close = stringRes_Is(t, "}");
    Tokenizer_Reject(tok);
    if (close) return obj;
    if (stringRes_End(t, kind) || !stringRes_ReadQuoted(tok, code) || !stringRes_Expect(tok, ":") ||
        !stringRes_ReadQuoted(tok, text)) {
      // Only an input that ran out gets this message; other broken pairs end the read silently
      // with the entries read so far.
      if (tok->Pos >= tok->End)
        TVLOG_ERROR("Syntax error searching '%s' in the translation file \"%s\". Unexpected end of file!", keyword,
                    STRINGRES_TRANSLATION_FILE);
      return obj;
    }
    // A code given twice in one block keeps its last text, because StringRes_SetString replaces
    // it.
    StringRes_SetString(obj, code, text);
    if (!stringRes_Expect(tok, ";")) {
      TVLOG_ERROR("Syntax error searching '%s' in the translation file \"%s\". Missing ';'.", keyword,
                  STRINGRES_TRANSLATION_FILE);
      return obj;
    }
  }
}
