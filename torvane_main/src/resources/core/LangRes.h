// Language strings of resource instances: one row per language in the table LANGRES of the
// parameter database, keyed by the owning resource kind, the text column's sub-number and the
// instance index. The rows hold texts in the escaped form in which requests write them; texts
// from elsewhere are escaped on their way in and decoded on their way out as plain text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PBReqPutParser.h"
#include "ResourceTypes.h"  // the language owner types, LANGRES_<keyword>

struct Tokenizer;
struct sqlite3;
struct StringRes;

constexpr uint32_t LANGRESSTRING_STRUCT_ID = 0x4C524953;  // "SIRL" in memory order
constexpr int LANGRES_TEXT_SIZE = 2048;
constexpr const char* LANGRES_TABLE = "LANGRES";

// Column ids of LANGRES.
enum : int { LANGRES_I = 1, LANGRES_PARENTRESTYPE, LANGRES_PARENTRESSUBTYPE, LANGRES_PARENTRESINDEX, LANGRES_LANG,
             LANGRES_STRING };
extern const ColumnDef LangRes_Columns[];

// One parsed text of a write request (request pool) or of a caller (heap).
struct LangResString {
  uint32_t StructID;
  int32_t OwnerType;
  int32_t SubType;
  int32_t ParentIndex;  // 0 while parsing: the item's index is used when writing
  char Language[LANGRES_TEXT_SIZE];
  char Text[LANGRES_TEXT_SIZE];
  LangResString* Next;
};

// Converts a text for printing: (language or null, text, output) -> length. The text is shorter
// than LANGRES_TEXT_SIZE; the output, NUL included, never longer than LANGRES_TRANSFORM_SIZE.
typedef int (*LangResTransform)(const char* language, const char* text, char* out);
constexpr int LANGRES_TRANSFORM_SIZE = 8 * LANGRES_TEXT_SIZE;

constexpr int LANGRES_MODE_JSON = 0;
constexpr int LANGRES_MODE_BACKUP = 1;
constexpr int LANGRES_MODE_PLAIN = 2;

// A text in the mode's form within room bytes at out (NUL included; no more than the reply pool
// holds when out lies in it).
int LangRes_PrintString(int ownerType, int subType, int index, const char* language, const char* fallback, char* out,
                        size_t room, LangResTransform transform, int mode);
// The JSON form within room bytes at out (NUL included).
int LangRes_PrintJsonString(int ownerType, int subType, int index, const char* language, const char* fallback,
                            char* out, size_t room, LangResTransform transform);
// The backup form within room bytes at out (NUL included); -1 when it does not fit whole.
int LangRes_PrintBackupStrings(int ownerType, int subType, int index, const char* language, const char* fallback,
                               char* out, size_t room, LangResTransform transform);
// The text as a mail or a name shows it (JSON form without a language), cut to room bytes at out
// (NUL included).
int LangRes_PrintPlainString(int ownerType, int subType, int index, const char* language, const char* fallback,
                             char* out, size_t room, LangResTransform transform);

// The value of a language-string column in a write request: "text"; or {"en"="a";"sv"="b";}.
int LangRes_ParseValue(Tokenizer* tok, PutValue* value, int ownerType, int subType);
// The "=" in front of a language value, which every language column takes alike: optional before
// a single text ('Name="x";' and 'Name "x";') and before a braced list of languages, which backups
// print right after the column name ("NAME{...}"). False when the value can not follow.
bool LangRes_ParseEquals(Tokenizer* tok);
// The write parser of a language-string column of an owner type: "=" and the value of one kind
// of the owner's texts.
template <int OwnerType, int SubType>
int LangRes_ParseColumn(Tokenizer* tok, PutValue* value) {
  return LangRes_ParseEquals(tok) && LangRes_ParseValue(tok, value, OwnerType, SubType);
}
// Writes the strings of an executed item: 0, 2 or 3 from the database, -1 for a missing item, a
// full request pool or CMD. All of an item's strings change together: in the caller's open
// transaction (which it rolls back on a failure), else in one of their own.
int LangRes_WriteRequestStrings(int connection, PutRequestItem* item);
int LangRes_StoreStringRes(int ownerType, int subType, int index, const StringRes* strings);
int LangRes_ReadTranslationData(const char* keyword, int ownerType, int subType, int index);
StringRes* LangRes_GetStringResFromLangRes(sqlite3* handle, int ownerType, int subType, int index);
LangResString* LangRes_NewLangString(int ownerType, int subType, int index, const char* language, const char* text);
int LangRes_FreeLangString(LangResString* record);

struct ResourceTypeDesc;
extern const ResourceTypeDesc LangRes_Type;  // the table's record (not a registered type)
int LangRes_CheckTableHandler();
int LangRes_EraseAll();
