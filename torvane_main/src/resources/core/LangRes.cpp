// Language strings of resource instances in LANGRES.
#include "LangRes.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "DBInterf.h"
#include "Log.h"
#include "PBDBHandler.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "ResourceType.h"
#include "ScriptMemPool.h"
#include "StringRes.h"
#include "Tokenizer.h"

namespace {

// UNIQUE over the four key columns allows one row per language of one text of one instance.
constexpr const char* langRes_CreateSql =
    "CREATE TABLE IF NOT EXISTS LANGRES (i INTEGER PRIMARY KEY, ParentResType INTEGER KEY, ParentResSubType INTEGER "
    "KEY, ParentResIndex INTEGER KEY, Lang TEXT KEY, String TEXT, UNIQUE(ParentResType, ParentResSubType, "
    "ParentResIndex, Lang));";

// Steps are numbered and end with the {0, nullptr, nullptr} entry. Step 2 rebuilds the table by
// renaming it, creating it anew and copying with SELECT *, which relies on both tables having the
// same column order.
const TableUpdateStep langRes_Upgrades[] = {
    {1, langRes_CreateSql, nullptr},
    {2,
     "ALTER TABLE LANGRES RENAME TO LANGRES2;CREATE TABLE LANGRES (i INTEGER PRIMARY KEY, ParentResType INTEGER KEY, "
     "ParentResSubType INTEGER KEY, ParentResIndex INTEGER KEY, Lang TEXT KEY, String TEXT, UNIQUE(ParentResType, "
     "ParentResSubType, ParentResIndex, Lang));INSERT INTO LANGRES SELECT * FROM LANGRES2;DROP TABLE LANGRES2;",
     nullptr},
    // Texts are single-line: every line feed becomes a blank.
    {3, "UPDATE LANGRES SET String = REPLACE(String, char(10), ' ');", nullptr},
    {0, nullptr, nullptr},
};

// The statements use numbered parameters. The update binds the text as ?1, before the key columns.
constexpr const char* langRes_InsertSql =
    "INSERT INTO LANGRES (ParentResType, ParentResSubType, ParentResIndex, Lang, String) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* langRes_UpdateSql =
    "UPDATE LANGRES SET String = ?1 WHERE ParentResType = ?2 AND ParentResSubType = ?3 AND ParentResIndex = ?4 AND "
    "Lang = ?5";
constexpr const char* langRes_CountSql =
    "SELECT COUNT(*) FROM LANGRES WHERE ParentResType = ?1 AND ParentResSubType = ?2 AND ParentResIndex = ?3 AND "
    "Lang = ?4";
// This statement ignores the sub-type, so it removes every text of the instance in every language.
// The next statement removes one text, in all its languages.
constexpr const char* langRes_DeleteInstanceSql = "DELETE FROM LANGRES WHERE ParentResType = ?1 AND ParentResIndex = ?2";
constexpr const char* langRes_DeleteTextSql =
    "DELETE FROM LANGRES WHERE ParentResType = ?1 AND ParentResSubType = ?2 AND ParentResIndex = ?3";

// Kind is a PB_VK_ value kind. Value points at the value to bind and must stay valid until the
// statement has run.
struct langRes_Bind {
  int Kind;
  const void* Value;
};

// Runs one bound statement inside a save point of the request pool; 0, 2 or 3 from the database,
// -1 when the pool is full.
int langRes_Exec(int connection, const char* sql, std::initializer_list<langRes_Bind> binds) {
  // The bind list is built in the request pool, and the save point is restored after the
  // statement, so the list is released on every path. If any bind fails, the statement is not run
  // and the result is -1.
  PBReqCommon_InitPool();
  ScriptMemPool* pool = PBReqCommon_GetPool();
  ScriptMemPoolSave* save = ScriptMemPool_SavePoint(pool);
  if (!save) return -1;
  BindItem* tail = nullptr;
  int rc = 0;
  for (const langRes_Bind& b : binds)
    if (!DBInterf_AddBindValue(pool, &tail, b.Kind, b.Value)) rc = -1;
  if (rc == 0) rc = DBInterf_ExecBound(connection, sql, tail ? tail->First : nullptr);
  ScriptMemPool_Restore(pool, save);
  return rc;
}

// Rows of one language of one text, or -1.
int langRes_Count(int connection, const int32_t* owner, const int32_t* sub, const int32_t* index, const char* lang) {
  // The four keys are bound in the order of the count statement's parameters. The count is taken
  // from the first result row's Index. The result is -1 when a bind or the select fails or no row
  // comes back.
  ScriptMemPool* pool = PBReqCommon_GetPool();
  ScriptMemPoolSave* save = ScriptMemPool_SavePoint(pool);
  if (!save) return -1;
  BindItem* tail = nullptr;
  bool bound = DBInterf_AddBindValue(pool, &tail, PB_VK_INT, owner) && DBInterf_AddBindValue(pool, &tail, PB_VK_INT, sub) &&
               DBInterf_AddBindValue(pool, &tail, PB_VK_INT, index) && DBInterf_AddBindValue(pool, &tail, PB_VK_TEXT, lang);
  static const int32_t kinds[] = {PB_VK_INT};
  static const int32_t ids[] = {1};
  int status = 0;
  DBRowSet* set = bound ? DBInterf_SelectRows(connection, langRes_CountSql, tail->First, kinds, ids, 1, pool, &status)
                        : nullptr;
  int n = set && set->FirstRow ? set->FirstRow->Index : -1;
  ScriptMemPool_Restore(pool, save);
  return n;
}

// Runs the work in the caller's open transaction, or in one of its own that is committed only
// when all of it succeeded.
template <typename Work>
int langRes_Atomically(int connection, Work work) {
  sqlite3* db = DBInterf_GetDb(connection);
  if (!db) return DBINTERF_NOT_OPEN;
  // A nonzero autocommit means no transaction is open, so this call owns one. When the caller's
  // transaction is open, the result is returned without committing or rolling back, and the caller
  // decides.
  bool own = sqlite3_get_autocommit(db) != 0;
  if (own && DBInterf_BeginTransaction(db) != SQLITE_OK) return DBINTERF_SQL_FAILED;
  int rc = work();
  if (!own) return rc;
  // A failed work result or a failed commit both end in a rollback of the owned transaction.
  if (rc == 0 && DBInterf_Commit(db) != SQLITE_OK) rc = DBINTERF_SQL_FAILED;
  if (rc != 0) DBInterf_Rollback(db);
  return rc;
}

// Records are recognised by StructID, so a value list that does not hold LangResString records is
// refused.
bool langRes_ValidRecord(const LangResString* r) { return r && r->StructID == LANGRESSTRING_STRUCT_ID; }

// Only columns of kind PB_VK_LANGSTR carry LangResString chains; other values of a request are
// skipped.
bool langRes_IsLangColumn(const PutRequestItem* item, const PutValue* v) {
  const ColumnDef* col = ParBank_FindColumnById(item->Columns, v->ColumnId);
  return col && col->ValueKind == PB_VK_LANGSTR;
}

// Plain text to the escaped form a request would have written, in the request pool.
const char* langRes_ToRequestForm(const char* plain) {
  const size_t size = strlen(plain) * 6 + 1;
  auto* out = static_cast<char*>(PBReqCommon_Alloc(size));
  if (!out) return nullptr;
  char* w = out;
  for (const auto* p = reinterpret_cast<const unsigned char*>(plain); *p; p++) {
    const char* named = *p == '"' ? "\\\"" : *p == '\\' ? "\\\\" : *p == '\n' ? "\\n" : *p == '\r' ? "\\r"
                      : *p == '\t' ? "\\t" : *p == '\b' ? "\\b" : *p == '\f' ? "\\f" : nullptr;
    if (named)
      w += snprintf(w, size - static_cast<size_t>(w - out), "%s", named);
    else if (*p < 0x20)
      w += snprintf(w, size - static_cast<size_t>(w - out), "\\u%04x", *p);
    else
      *w++ = static_cast<char>(*p);
  }
  *w = '\0';
  return out;
}

// Reads exactly four hex digits of either case; c | 0x20 folds capital letters to small ones.
// Example: "00E9" gives 233, and "00g1" gives -1. A NUL is not a digit, so the read stops at the
// end of the text.
int langRes_Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The escaped form decoded to plain UTF-8; a backslash that starts no escape stays. At most
// size - 1 bytes and the NUL, never a split character; gives the length.
int langRes_FromRequestForm(const char* text, char* out, size_t size) {
  // The result is the number of bytes written, without the NUL; an empty or null text gives 0.
  if (!out || size == 0) return 0;
  size_t n = 0;
  for (const char* p = text ? text : ""; *p;) {
    char piece[4];
    size_t k = 1;
    piece[0] = *p;
    int step = 1;
    if (*p == '\\' && p[1]) {
      // p[1] is nonzero here, so a match is a real table entry, and its position picks the decoded
      // byte. Example: "\n" as backslash and n gives a line feed, with step 2.
      const char* simple = strchr("\"\\/bfnrt", p[1]);
      if (simple && *simple) {
        static const char decoded[] = "\"\\/\b\f\n\r\t";
        piece[0] = decoded[simple - "\"\\/bfnrt"];
        step = 2;
      } else if (p[1] == 'u' && langRes_Hex4(p + 2) >= 0) {
        long cp = langRes_Hex4(p + 2);
        step = 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && p[6] == '\\' && p[7] == 'u' && langRes_Hex4(p + 8) >= 0xDC00 &&
            langRes_Hex4(p + 8) <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (langRes_Hex4(p + 8) - 0xDC00);
          step = 12;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        if (cp == 0) {
          p += step;  // a NUL cannot live in a C text
          continue;
        }
        // UTF-8 in 1 to 4 bytes. Example: 0xE9 becomes 0xC3 0xA9.
        if (cp < 0x80) {
          piece[0] = static_cast<char>(cp);
        } else if (cp < 0x800) {
          piece[0] = static_cast<char>(0xC0 | (cp >> 6));
          piece[1] = static_cast<char>(0x80 | (cp & 0x3F));
          k = 2;
        } else if (cp < 0x10000) {
          piece[0] = static_cast<char>(0xE0 | (cp >> 12));
          piece[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          piece[2] = static_cast<char>(0x80 | (cp & 0x3F));
          k = 3;
        } else {
          piece[0] = static_cast<char>(0xF0 | (cp >> 18));
          piece[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          piece[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          piece[3] = static_cast<char>(0x80 | (cp & 0x3F));
          k = 4;
        }
      }
    }
    // The loop stops when the piece would leave no byte for the NUL, so a character is never
    // split. Example: with size 3, n = 1 and a 2-byte piece, 3 >= 3 ends the copy.
    if (n + k >= size) break;
    memcpy(out + n, piece, k);
    n += k;
    p += step;
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

// Bounded writing of one printed text.
struct langRes_Out {
  char* Start;
  size_t Room;
  size_t Len = 0;

  char* at() { return Start + Len; }
  size_t left() const { return Len < Room ? Room - Len : 0; }
  // The copy is cut to left() - 1 bytes, so the NUL always fits.
  void raw(const char* s) {
    size_t k = strlen(s);
    if (left() == 0) return;
    if (k >= left()) k = left() - 1;
    memcpy(at(), s, k);
    Len += k;
    *at() = '\0';
  }
  // Both writers add the byte count their printer reports for the room left; plain() decodes the
  // escaped form that the rows hold.
  void json(const char* s) { Len += static_cast<size_t>(PBReqReply_PrintJsonText(s, at(), left())); }
  void plain(const char* s) { Len += static_cast<size_t>(langRes_FromRequestForm(s, at(), left())); }
  // The transform's output: alone in plain mode, made JSON-safe otherwise. It is made aside and
  // copied in as far as the room goes.
  void transformed(LangResTransform transform, const char* code, const char* text, bool plainMode) {
    if (left() == 0) return;
    // The input is copied, bounded to LANGRES_TEXT_SIZE - 1 bytes, and the transform writes into a
    // LANGRES_TRANSFORM_SIZE buffer. A result outside 1 to LANGRES_TRANSFORM_SIZE - 1 prints
    // nothing.
    std::string in(text, strnlen(text, LANGRES_TEXT_SIZE - 1));
    std::string converted(LANGRES_TRANSFORM_SIZE, '\0');
    int n = transform(code, in.c_str(), converted.data());
    if (n <= 0 || n >= LANGRES_TRANSFORM_SIZE) {
      *at() = '\0';
      return;
    }
    converted.resize(static_cast<size_t>(n));
    if (plainMode)
      raw(converted.c_str());
    else
      json(converted.c_str());
  }
  // One text in the mode's form; a missing text prints nothing (JSON keeps the value valid).
  void text(const char* code, const char* s, LangResTransform transform, int mode) {
    // PLAIN decodes the stored form. Every other mode quotes the text and escapes it for JSON. A
    // missing text prints "" in JSON mode and nothing in other modes.
    if (mode == LANGRES_MODE_PLAIN) {
      if (!s) return;
      if (transform)
        transformed(transform, code, s, true);
      else
        plain(s);
      return;
    }
    if (!s) {
      if (mode == LANGRES_MODE_JSON) raw("\"\"");
      return;
    }
    raw("\"");
    if (transform)
      transformed(transform, code, s, false);
    else
      json(s);
    raw("\"");
  }
};

// The read of one text's rows through the read-request machinery.
ParsedGetRequest* langRes_Request(int owner, int sub, int index) {
  // Selects Lang and String, linked in that order, under three equality conditions. Every piece
  // comes from the request pool, so the caller's restore releases it. The result is nullptr if any
  // allocation fails.
  auto* r = static_cast<ParsedGetRequest*>(PBReqCommon_Alloc(sizeof(ParsedGetRequest)));
  if (!r) return nullptr;
  r->StructID = PARSEDGETREQUEST_STRUCT_ID;
  r->Columns = LangRes_Columns;
  SelectedField* lang = PBReqCommon_AddSelectedField(nullptr);
  SelectedField* text = lang ? PBReqCommon_AddSelectedField(lang) : nullptr;
  if (!text) return nullptr;
  *lang = SelectedField{LANGRES_LANG, PB_VK_TEXT, text, nullptr};
  *text = SelectedField{LANGRES_STRING, PB_VK_TEXT, nullptr, nullptr};
  r->Fields = lang;
  // Conditions are put first: add them backwards to read type, sub-type, index.
  const int ids[] = {LANGRES_PARENTRESINDEX, LANGRES_PARENTRESSUBTYPE, LANGRES_PARENTRESTYPE};
  const int values[] = {index, sub, owner};
  for (int i = 0; i < 3; i++) {
    GetCondition* c = PBReqCommon_AddCondition(r);
    if (!c) return nullptr;
    c->ColumnId = ids[i];
    c->Operator = PB_OP_EQUAL;
    c->ValueKind = PB_VK_INT;
    c->Value.Int = values[i];
  }
  return r;
}

// The value of the column id in the row, read as text.
const char* langRes_RowText(const DBRowSet* set, const DBRow* row, int id) {
  return static_cast<const char*>(PBDBHandler_GetValue(set, row, id));
}

// The row of a language; rows without a code are never chosen.
const DBRow* langRes_Find(const DBRowSet* set, const char* code) {
  // A linear scan that returns the first row whose code matches.
  for (const DBRow* row = set->FirstRow; row; row = row->Next) {
    const char* lang = langRes_RowText(set, row, LANGRES_LANG);
    if (lang && *lang && strcmp(lang, code) == 0) return row;
  }
  return nullptr;
}

}  // namespace

// i is kept in both stores; the parent key, language and text columns are kept in the database
// only.
const ColumnDef LangRes_Columns[] = {
    PB_Column(LANGRES_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, {}, 0),
    PB_Column(LANGRES_PARENTRESTYPE, "ParentResType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_DB, {}, 0),
    PB_Column(LANGRES_PARENTRESSUBTYPE, "ParentResSubType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_DB, {}, 0),
    PB_Column(LANGRES_PARENTRESINDEX, "ParentResIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_DB, {}, 0),
    PB_Column(LANGRES_LANG, "Lang", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_DB, {}, 0),
    PB_Column(LANGRES_STRING, "String", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_DB, {}, 0),
    PB_ColumnEnd(),
};

// The table's record. It is not registered: the strings belong to the instances of other types,
// are read and written only along with them, and the type numbers of the start list begin after
// it. Its table is checked by the standard handler.
const ResourceTypeDesc LangRes_Type = {
    .Table = LANGRES_TABLE,
    .Columns = LangRes_Columns,
    .Updates = langRes_Upgrades,
};

namespace {

// Reads every row of one text. With a language, it prints one text chosen in this order: the exact
// code, then "sv" when "en" was asked and "en" otherwise, then "def", then the caller's fallback.
// Without a language, it prints all languages as one object. The result is the byte count.
int langRes_Print(int ownerType, int subType, int index, const char* language, const char* fallback, char* out,
                  size_t room, LangResTransform transform, int mode) {
  if (!out) return 0;
  langRes_Out o{out, room};
  if (o.Room == 0) return 0;
  *out = '\0';
  PBReqCommon_InitPool();
  ScriptMemPool* pool = PBReqCommon_GetPool();
  ScriptMemPoolSave* save = ScriptMemPool_SavePoint(pool);
  ParsedGetRequest* r = save ? langRes_Request(ownerType, subType, index) : nullptr;
  int status = 0;
  DBRowSet* set = r ? PBReqReply_ReadDb(LANGRES_TABLE, r, nullptr, 0, &status, pool) : nullptr;
  // PLAIN mode without a language prints nothing. Example: asking "de" when the rows are "en" and
  // "def" prints the "en" text.
  bool rows = set && set->RowCount > 0 && !(mode == LANGRES_MODE_PLAIN && !language);
  if (rows && language) {
    const DBRow* row = langRes_Find(set, language);
    if (!row) row = langRes_Find(set, strcmp(language, "en") == 0 ? "sv" : "en");
    if (!row) row = langRes_Find(set, "def");
    if (row)
      o.text(langRes_RowText(set, row, LANGRES_LANG), langRes_RowText(set, row, LANGRES_STRING), transform, mode);
    else
      o.text(nullptr, fallback, transform, mode);
  } else if (rows) {
    o.raw("{");
    bool first = true;
    for (const DBRow* row = set->FirstRow; row; row = row->Next) {
      const char* code = langRes_RowText(set, row, LANGRES_LANG);
      const char* text = langRes_RowText(set, row, LANGRES_STRING);
      if (!code || !*code || !text) continue;
      // JSON gives {"en" : "a",\n"sv" : "b"}. The other modes give {"en"="a";\n"sv"="b";\n}.
      if (mode == LANGRES_MODE_JSON && !first) o.raw(",\n");
      first = false;
      o.raw("\"");
      o.json(code);
      o.raw(mode == LANGRES_MODE_JSON ? "\" : " : "\"=");
      // Each value is printed in BACKUP mode, quoted and JSON-escaped, whatever the outer mode.
      o.text(code, text, transform, LANGRES_MODE_BACKUP);
      if (mode != LANGRES_MODE_JSON) o.raw(";\n");
    }
    o.raw("}");
  } else if (language) {
    o.text(nullptr, fallback, transform, mode);
  } else if (mode == LANGRES_MODE_JSON) {
    o.raw("{}");
  }
  // The restore releases the request and the rows, so every row text is printed before it.
  if (save) ScriptMemPool_Restore(pool, save);
  return static_cast<int>(o.Len);
}

}  // namespace

int LangRes_PrintString(int ownerType, int subType, int index, const char* language, const char* fallback, char* out,
                        size_t room, LangResTransform transform, int mode) {
  // The room is capped at what PBReqReply_Room reports for out.
  size_t pool = PBReqReply_Room(out);
  return langRes_Print(ownerType, subType, index, language, fallback, out, room < pool ? room : pool, transform, mode);
}

int LangRes_PrintJsonString(int ownerType, int subType, int index, const char* language, const char* fallback,
                            char* out, size_t room, LangResTransform transform) {
  size_t pool = PBReqReply_Room(out);
  return langRes_Print(ownerType, subType, index, language, fallback, out, room < pool ? room : pool, transform,
                       LANGRES_MODE_JSON);
}

int LangRes_PrintBackupStrings(int ownerType, int subType, int index, const char* language, const char* fallback,
                               char* out, size_t room, LangResTransform transform) {
  if (!out || room == 0) return -1;
  // Printed with more room than given (more than the longest piece the printer keeps whole), so
  // that a text the printer had to cut shows as one that does not fit: it fails rather than read
  // back different.
  std::string text(room + 16, '\0');
  int n = langRes_Print(ownerType, subType, index, language, fallback, text.data(), text.size(), transform,
                        LANGRES_MODE_BACKUP);
  // A result that does not fit leaves out empty and gives -1. Otherwise n + 1 bytes, the NUL
  // included, are copied.
  if (n < 0 || static_cast<size_t>(n) >= room) {
    out[0] = '\0';
    return -1;
  }
  memcpy(out, text.data(), static_cast<size_t>(n) + 1);
  return n;
}

int LangRes_PrintPlainString(int ownerType, int subType, int index, const char* language, const char* fallback,
                             char* out, size_t room, LangResTransform transform) {
  // Without a language this prints the JSON object of all languages, because PLAIN mode without a
  // language prints nothing.
  return LangRes_PrintString(ownerType, subType, index, language, fallback, out, room, transform,
                             language ? LANGRES_MODE_PLAIN : LANGRES_MODE_JSON);
}

// Consumes "=" when it is there. It also returns true, leaving the token in place, when the next
// token is "{" or starts with a quote, so a value written without "=" is still read.
bool LangRes_ParseEquals(Tokenizer* tok) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  bool value = t && (strcmp(t, "{") == 0 || t[0] == '"');
  bool equals = t && strcmp(t, "=") == 0;
  if (equals)
    Tokenizer_Accept(tok);
  else
    Tokenizer_Reject(tok);
  return equals || value;
}

// Reads either one quoted string, which becomes a single record in the request's language, or a
// list {"en"="text";"sv"="other";}. The records come from the request pool, and ParentIndex is not
// set here. The result is 0 on any syntax error or full pool.
int LangRes_ParseValue(Tokenizer* tok, PutValue* value, int ownerType, int subType) {
  if (!tok || !value) return 0;
  auto newRecord = [&]() {
    auto* r = static_cast<LangResString*>(PBReqCommon_Alloc(sizeof(LangResString)));
    if (r) {
      r->StructID = LANGRESSTRING_STRUCT_ID;
      r->OwnerType = ownerType;
      r->SubType = subType;
    }
    return r;
  };
  auto expect = [&](const char* symbol) {
    int kind;
    const char* t = Tokenizer_GetToken(tok, &kind);
    return t && strcmp(t, symbol) == 0;
  };
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!t || strcmp(t, "{") != 0) {
    Tokenizer_Reject(tok);
    LangResString* r = newRecord();
    if (!r || !PBReqCommon_ParseString(tok, r->Text, LANGRES_TEXT_SIZE) || !expect(";")) return 0;
    // A request without a language of its own writes the default text.
    const char* lang = PBAccess_GetLanguage();
    snprintf(r->Language, sizeof r->Language, "%s", lang && *lang ? lang : "def");
    value->Value.LangList = r;
    value->Count = 1;
    return 1;
  }
  Tokenizer_Accept(tok);
  LangResString* first = nullptr;
  LangResString* last = nullptr;
  int count = 0;
  for (;;) {
    t = Tokenizer_PeekToken(tok, &kind);
    if (!t || (kind == TOKEN_END && !*t)) return 0;  // the text ended inside the list
    if (strcmp(t, "}") == 0) {
      Tokenizer_Accept(tok);
      break;
    }
    Tokenizer_Reject(tok);
    LangResString* r = newRecord();
    // An empty language code is refused.
    if (!r || !PBReqCommon_ParseString(tok, r->Language, LANGRES_TEXT_SIZE) || !r->Language[0] || !expect("=") ||
        !PBReqCommon_ParseString(tok, r->Text, LANGRES_TEXT_SIZE) || !expect(";"))
      return 0;
    (last ? last->Next : first) = r;
    last = r;
    count++;
  }
  value->Value.LangList = first;
  value->Count = count;
  return 1;
}

// An edit updates or inserts each given language and leaves the others alone. New, restore and
// template-new first remove every text of the instance and then insert. Delete only removes. Any
// other verb gives -1. All steps run in one transaction.
int LangRes_WriteRequestStrings(int connection, PutRequestItem* item) {
  if (!item) return -1;
  uint32_t verb = item->Verb;
  bool edit = verb == PB_VERB_EDIT || verb == PB_VERB_TEMPLATE_EDIT;
  bool replace = verb == PB_VERB_NEW || verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW;
  if (!edit && !replace && verb != PB_VERB_DELETE) return -1;
  if (PBReqCommon_InitPool() != 0) return -1;
  const int32_t* owner = &item->LangOwnerType;
  const int32_t* index = &item->Index;
  auto insert = [&](const LangResString* r) {
    return langRes_Exec(connection, langRes_InsertSql,
                        {{PB_VK_INT, owner}, {PB_VK_INT, &r->SubType}, {PB_VK_INT, index}, {PB_VK_TEXT, r->Language},
                         {PB_VK_TEXT, r->Text}});
  };
  return langRes_Atomically(connection, [&]() -> int {
    if (!edit) {
      int rc = langRes_Exec(connection, langRes_DeleteInstanceSql, {{PB_VK_INT, owner}, {PB_VK_INT, index}});
      // A successful delete ends a DELETE request with 0. A failed delete passes its code for
      // DELETE and gives -1 for the replacing verbs.
      if (rc != 0 || verb == PB_VERB_DELETE) return rc == 0 ? 0 : (verb == PB_VERB_DELETE ? rc : -1);
    }
    for (const PutValue* v = item->Values; v; v = v->Next) {
      if (!langRes_IsLangColumn(item, v)) continue;
      const auto* r = static_cast<const LangResString*>(v->Value.LangList);
      for (int e = 0; e < v->Count && r; e++) {
        if (!langRes_ValidRecord(r)) return -1;
        int rc;
        if (replace) {
          rc = insert(r);
        } else {
          // A negative count becomes DBINTERF_SQL_FAILED. A count of 0 inserts the language; any
          // other count updates its row.
          int n = langRes_Count(connection, owner, &r->SubType, index, r->Language);
          rc = n < 0 ? DBINTERF_SQL_FAILED
               : n == 0
                   ? insert(r)
                   : langRes_Exec(connection, langRes_UpdateSql,
                                  {{PB_VK_TEXT, r->Text}, {PB_VK_INT, owner}, {PB_VK_INT, &r->SubType},
                                   {PB_VK_INT, index}, {PB_VK_TEXT, r->Language}});
        }
        if (rc != 0) return rc;  // the first failure is the one reported
        // A chain shorter than its count repeats its last record on an edit.
        if (r->Next || replace) r = r->Next;
      }
    }
    return 0;
  });
}

// Replaces all languages of one text with the entries of a StringRes, stored in escaped form. The
// escaped copies live inside this save point. The result is 1 on success and 0 when there are no
// entries or a step fails.
int LangRes_StoreStringRes(int ownerType, int subType, int index, const StringRes* strings) {
  int count = StringRes_GetCount(strings);
  if (count < 1) return 0;
  const int32_t owner = ownerType, sub = subType, idx = index;
  PBReqCommon_InitPool();
  ScriptMemPool* pool = PBReqCommon_GetPool();
  ScriptMemPoolSave* save = ScriptMemPool_SavePoint(pool);
  if (!save) return 0;
  int rc = langRes_Atomically(DBINTERF_PARBANK, [&]() -> int {
    if (langRes_Exec(DBINTERF_PARBANK, langRes_DeleteTextSql, {{PB_VK_INT, &owner}, {PB_VK_INT, &sub}, {PB_VK_INT, &idx}}))
      return DBINTERF_SQL_FAILED;
    for (int i = 0; i < count; i++) {
      const char* code = nullptr;
      const char* text = nullptr;
      StringRes_GetEntry(strings, i, &code, &text);
      // The rows hold texts as requests write them.
      const char* c = langRes_ToRequestForm(code);
      const char* t = c ? langRes_ToRequestForm(text) : nullptr;
      if (!t) return -1;
      langRes_Exec(DBINTERF_PARBANK, langRes_InsertSql,
                   {{PB_VK_INT, &owner}, {PB_VK_INT, &sub}, {PB_VK_INT, &idx}, {PB_VK_TEXT, c}, {PB_VK_TEXT, t}});
    }
    return 0;
  });
  ScriptMemPool_Restore(pool, save);
  return rc == 0 ? 1 : 0;
}

int LangRes_ReadTranslationData(const char* keyword, int ownerType, int subType, int index) {
  // The StringRes is built from the keyword, stored, then freed on every path after it exists; the
  // store's result is returned.
  StringRes* strings = StringRes_ReadTranslationData(keyword);
  if (!strings) {
    TVLOG_ERROR("Could not create string resource, keyword '%s' (%d.%d.%d)!", keyword ? keyword : "", ownerType,
                subType, index);
    return 0;
  }
  int rc = LangRes_StoreStringRes(ownerType, subType, index, strings);
  if (rc != 1)
    TVLOG_ERROR("Could not write string resource to LangRes, key word '%s' (%d.%d.%d)!", keyword, ownerType, subType,
                index);
  if (!StringRes_Free(strings)) TVLOG_ERROR("Could not destroy string resource with key word '%s'!", keyword);
  return rc;
}

StringRes* LangRes_GetStringResFromLangRes(sqlite3* handle, int ownerType, int subType, int index) {
  char sql[256];
  // The three keys are integers formatted into the statement, and a cut statement is refused.
  int n = snprintf(sql, sizeof sql,
                   "SELECT Lang,String FROM LANGRES WHERE ParentResType=%d and ParentResSubType=%d and ParentResIndex=%d",
                   ownerType, subType, index);
  if (n < 0) {
    TVLOG_ERROR("snprintf returned -1!");
    return nullptr;
  }
  if (static_cast<size_t>(n) >= sizeof sql) {
    TVLOG_ERROR("query strring truncated!");
    return nullptr;
  }
  StringRes* strings = StringRes_Create(-1, "");
  if (!strings) {
    TVLOG_ERROR("Out of memory!");
    return nullptr;
  }
  sqlite3_stmt* st = nullptr;
  // Without a handle or a prepared statement, the empty StringRes is returned rather than nullptr.
  if (!handle || sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) != SQLITE_OK || !st) {
    sqlite3_finalize(st);
    return strings;
  }
  bool ok = true;
  while (ok && sqlite3_step(st) == SQLITE_ROW) {
    const auto* code = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if (!code || !text) {
      ok = false;
      break;
    }
    // Plain texts for the object's users: the rows hold the escaped form.
    std::string plainCode(strlen(code) + 1, '\0'), plainText(strlen(text) + 1, '\0');
    plainCode.resize(static_cast<size_t>(langRes_FromRequestForm(code, plainCode.data(), plainCode.size())));
    plainText.resize(static_cast<size_t>(langRes_FromRequestForm(text, plainText.data(), plainText.size())));
    ok = StringRes_SetString(strings, plainCode.c_str(), plainText.c_str()) != 0;
  }
  sqlite3_finalize(st);
  // A null column or a failed set frees the partly filled object, and the result is nullptr.
  if (!ok) {
    StringRes_Free(strings);
    return nullptr;
  }
  return strings;
}

// The record comes from the heap, zeroed by calloc so Next is null, not from the request pool. It
// is freed with LangRes_FreeLangString.
LangResString* LangRes_NewLangString(int ownerType, int subType, int index, const char* language, const char* text) {
  if (!language || !text) return nullptr;
  auto* r = static_cast<LangResString*>(calloc(1, sizeof(LangResString)));
  if (!r) return nullptr;
  r->StructID = LANGRESSTRING_STRUCT_ID;
  r->OwnerType = ownerType;
  r->SubType = subType;
  r->ParentIndex = index;
  snprintf(r->Language, LANGRES_TEXT_SIZE - 1, "%s", language);
  snprintf(r->Text, LANGRES_TEXT_SIZE - 1, "%s", text);
  return r;
}

int LangRes_FreeLangString(LangResString* record) {
  // Null and non-record pointers give 0 and are not freed. StructID is cleared before the memory
  // is released.
  if (!langRes_ValidRecord(record)) return 0;
  record->StructID = 0;
  free(record);
  return 1;
}

// Creates or upgrades the table through the standard handler, using the upgrade steps above.
int LangRes_CheckTableHandler() { return ResourceType_CheckTable(&LangRes_Type); }

int LangRes_Init() { return LangRes_CheckTableHandler(); }

// Removes every row, for all owner types. The result is -1 without a handle or on an SQL error,
// and 0 otherwise.
int LangRes_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Could not get handle to the parameter database!");
    return -1;
  }
  int rc = DBInterf_Exec(db, "DELETE FROM LANGRES;");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to delete from the table %s from the database pbank. Sql error: %d.", LANGRES_TABLE, rc);
    return -1;
  }
  return 0;
}
