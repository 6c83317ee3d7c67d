// JSON reader. Strings are taken literally (a backslash is an ordinary character) because the
// tokenizer's string acceptor knows no escapes; the files read with it do not use them.
#include "JsonReader.h"

#include <cstring>

#include "ParserPrint.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// One string buffer per thread: several threads read JSON files at once.
thread_local char jsonReaderString[JSONREADER_STRING_SIZE];

// Arrays and objects being read in this thread, one inside the other.
thread_local int jsonReaderDepth = 0;

// Long string values are cut rather than refused (JsonReaderLongStrings).
thread_local bool jsonReaderCutLong = false;

// A string value kept to the room of the buffer, the rest read up to the closing quote; the same
// raw characters as Accept_String takes.
int jsonReader_ReadCut(Tokenizer* tok, char* buffer, int size) {
  int kind;
  const char* token = Tokenizer_GetToken(tok, &kind);
  if (!token || strcmp(token, "\"") != 0) {
    ParserPrint_Error(tok, token, "Expected a string, enclosed in \" \"");
    return 0;
  }
  for (int n = 0;;) {
    const char* c = Tokenizer_GetChar(tok);
    if (!c) {
      ParserPrint_Error(tok, nullptr, "Unexpected end of string");
      return 0;
    }
    if (*c == '"') {
      buffer[n] = '\0';
      return 1;
    }
    if (n < size - 1) buffer[n++] = *c;
  }
}

struct JsonReaderLevel {
  JsonReaderLevel() { jsonReaderDepth++; }
  ~JsonReaderLevel() { jsonReaderDepth--; }
  JsonReaderLevel(const JsonReaderLevel&) = delete;
  JsonReaderLevel& operator=(const JsonReaderLevel&) = delete;
};

// Members (with names) and elements share one loop.
int jsonReader_ParseList(Tokenizer* tok, JsonReaderCallback callback, bool object) {
  if (!tok || tok->StructID != TOKENIZER_STRUCT_ID) return 0;
  JsonReaderLevel level;
  if (jsonReaderDepth > JSONREADER_MAX_DEPTH) {
    ParserPrint_Error(tok, nullptr, "JSON nested too deeply.");
    return 0;
  }
  // Braces structure JSON; they must not be taken for comment delimiters.
  Tokenizer_SetBracesAsSymbols(tok);
  if (!Accept_Keyword(tok, object ? "{" : "[")) return 0;
  char name[JSONREADER_NAME_SIZE];
  int kind;
  const char* token = "";
  for (bool first = true; first || strcmp(token, ",") == 0; first = false) {
    Tokenizer_Reject(tok);
    if (!first && !Accept_Keyword(tok, ",")) return 0;
    if (object && (!Accept_String(tok, name, sizeof name) || !Accept_Keyword(tok, ":"))) return 0;
    JsonReaderValue value;
    if (!JsonReader_ParseValue(tok, &value)) return 0;
    if (!callback) return 0;
    callback = callback(object ? name : nullptr, &value).Callback;
    if (!callback) return 0;
    token = Tokenizer_PeekToken(tok, &kind);
  }
  Tokenizer_Reject(tok);
  // A missing closing bracket is a syntax error like any other (the acceptor records it).
  return Accept_Keyword(tok, object ? "}" : "]");
}

}  // namespace

JsonReaderLongStrings::JsonReaderLongStrings() : before_(jsonReaderCutLong) { jsonReaderCutLong = true; }

JsonReaderLongStrings::~JsonReaderLongStrings() { jsonReaderCutLong = before_; }

int JsonReader_ParseValue(Tokenizer* tok, JsonReaderValue* value) {
  int kind;
  const char* token = value ? Tokenizer_PeekToken(tok, &kind) : nullptr;
  if (!token || !*token) {
    Tokenizer_Reject(tok);
    return 0;
  }
  if (strcmp(token, "{") == 0 || strcmp(token, "[") == 0) {
    value->Kind = *token == '{' ? JSON_OBJECT : JSON_ARRAY;
    value->Value.Tok = Tokenizer_Reject(tok);
    return 1;
  }
  if (strcmp(token, "\"") == 0) {
    Tokenizer_Reject(tok);
    value->Kind = JSON_STRING;
    value->Value.Text = jsonReaderString;
    if (jsonReaderCutLong) return jsonReader_ReadCut(tok, jsonReaderString, sizeof jsonReaderString);
    return Accept_String(tok, jsonReaderString, sizeof jsonReaderString);
  }
  static constexpr struct {
    const char* Word;
    int Kind;
    double Number;
  } words[] = {{"null", JSON_NULL, 0.0}, {"true", JSON_TRUE, 1.0}, {"false", JSON_FALSE, 0.0}};
  for (const auto& w : words) {
    if (strcmp(token, w.Word) == 0) {
      Tokenizer_Accept(tok);
      value->Kind = w.Kind;
      value->Value.Number = w.Number;
      return 1;
    }
  }
  Tokenizer_Reject(tok);
  value->Kind = JSON_NUMBER;
  value->Value.Number = 0.0;
  return Accept_Float(tok, &value->Value.Number);
}

int JsonReader_ParseObject(Tokenizer* tok, JsonReaderCallback callback) {
  return jsonReader_ParseList(tok, callback, true);
}

int JsonReader_ParseArray(Tokenizer* tok, JsonReaderCallback callback) {
  return jsonReader_ParseList(tok, callback, false);
}
