// A small streaming reader of JSON texts on the script tokenizer: objects and arrays are walked
// and every member or element goes to a callback; no tree is built. Holiday files, module packet
// manifests, sensor tables and weather forecasts are read with it.
//
// The callback gets the member name (null for array elements) and the value, and gives back the
// callback for the next member: itself, another one, or {nullptr} to stop with a failure. A
// callback that gets an array or object must read it (JsonReader_ParseArray/ParseObject on the
// value's tokenizer), also to skip it.
#pragma once

struct Tokenizer;

enum JsonReaderKind { JSON_FALSE = 0, JSON_TRUE = 1, JSON_NULL = 2, JSON_NUMBER = 3, JSON_STRING = 4, JSON_ARRAY = 5,
                      JSON_OBJECT = 6 };

constexpr int JSONREADER_STRING_SIZE = 4096;  // string values: at most 4095 characters
constexpr int JSONREADER_NAME_SIZE = 127;     // member names: at most 126 characters
// Arrays and objects open inside one another at most this deep; a deeper text is a parse error
// (the callbacks recurse once per level, so the bound keeps a hostile file from running the
// reading thread's stack out). No file the controller reads comes near it.
constexpr int JSONREADER_MAX_DEPTH = 256;

struct JsonReaderValue {
  int Kind;
  union {
    double Number;     // kinds 0..3: false 0, true 1, null 0, or the number
    const char* Text;  // kind 4: valid until the thread reads its next string value
    Tokenizer* Tok;    // kinds 5 and 6: positioned just before the opening bracket
  } Value;
};

struct JsonReaderNext;
typedef JsonReaderNext (*JsonReaderCallback)(const char* name, JsonReaderValue* value);
struct JsonReaderNext {
  JsonReaderCallback Callback;
};

// While one lives, string values that this thread reads longer than JSONREADER_STRING_SIZE - 1
// characters are read to their closing quote and handed on cut to their first 4095 characters,
// instead of failing the text with "String too long". For readers that keep only the start of a
// text (a service's message) and pass over the members they do not know; every other reader keeps
// refusing such strings.
class JsonReaderLongStrings {
 public:
  JsonReaderLongStrings();
  ~JsonReaderLongStrings();
  JsonReaderLongStrings(const JsonReaderLongStrings&) = delete;
  JsonReaderLongStrings& operator=(const JsonReaderLongStrings&) = delete;

 private:
  bool before_;
};

int JsonReader_ParseValue(Tokenizer* tok, JsonReaderValue* value);
int JsonReader_ParseObject(Tokenizer* tok, JsonReaderCallback callback);
int JsonReader_ParseArray(Tokenizer* tok, JsonReaderCallback callback);
