// The lexical scanner shared by every text language of the main program (application scripts,
// bus definitions, formulas, request languages, language files, the JSON reader), the token
// acceptors that read one expected token and report a parse error otherwise, and the global
// lists of reserved words and keywords that the node kinds fill.
//
// Two positions: the committed one (everything before it is consumed) and the look-ahead one
// (where the next peek starts). Get* consume; Peek* only move the look-ahead; Accept commits what
// was peeked and Reject gives it back.
#pragma once

#include <cstdint>

struct Scope;

constexpr uint32_t TOKENIZER_STRUCT_ID = 0x544F4B45;  // "TOKE"
constexpr int TOKENIZER_TOKEN_SIZE = 128;             // token text incl. NUL

// Token kinds handed out through the caller's kind variable.
constexpr int TOKEN_SYMBOL = 0;   // one punctuation character or a two-character symbol
constexpr int TOKEN_END = 1;      // end of text, or a malformed token
constexpr int TOKEN_NUMBER = 2;   // decimal digits with at most one inner point
constexpr int TOKEN_NAME = 3;
constexpr int TOKEN_HEXLIKE = 5;  // digits with upper-case A-F and no point (12AB, 1E5)

struct Tokenizer {
  uint32_t StructID;
  const char* Text;
  int32_t Length;
  char* Name;        // source name used in positions, owned; may be null
  const char* Pos;   // committed position
  const char* End;   // Text + Length
  const char* Peek;  // look-ahead position
  char Token[TOKENIZER_TOKEN_SIZE];
  char* PosText;     // made on the first Tokenizer_GetPosition, capacity strlen(Name) + 64
  int32_t BracesAsSymbols;
  int32_t OwnsText;
  int32_t Error;
};

Tokenizer* Tokenizer_CreateFromFile(const char* path);
// The text stays the caller's and must outlive the tokenizer; name may be null.
Tokenizer* Tokenizer_CreateFromBuff(const char* name, const char* text, int length);
int Tokenizer_Destroy(Tokenizer* tok);
int Tokenizer_SetBracesAsSymbols(Tokenizer* tok);
int Tokenizer_Rewind(Tokenizer* tok);
int Tokenizer_SkipBom(Tokenizer* tok);
int Tokenizer_GetError(Tokenizer* tok);
int Tokenizer_SetError(Tokenizer* tok, int value);
// "<name> line <l> col <c> " for the committed position; valid until the next call.
const char* Tokenizer_GetPosition(Tokenizer* tok);

int Tokenizer_CharClass(const Tokenizer* tok, unsigned char c);
int Tokenizer_IsTwoCharSymbol(char first, char second);

// Token protocol; the text returned is the tokenizer's token text, valid until the next scan.
const char* Tokenizer_GetToken(Tokenizer* tok, int* kind);
const char* Tokenizer_PeekToken(Tokenizer* tok, int* kind);
Tokenizer* Tokenizer_Accept(Tokenizer* tok);
Tokenizer* Tokenizer_Reject(Tokenizer* tok);
Tokenizer* Tokenizer_UnpeekToken(Tokenizer* tok);

// Raw characters.
const char* Tokenizer_GetChar(Tokenizer* tok);
const char* Tokenizer_PeekChar(Tokenizer* tok);
Tokenizer* Tokenizer_UnpeekChar(Tokenizer* tok);
// The escape behind a backslash that the caller already consumed: one of " / \ b f n r t, or u
// with four hex digits. Gives its text as written (without the backslash), or null.
const char* Tokenizer_GetEscape(Tokenizer* tok);
// 1 when the four bytes at from lie inside the text, are hex digits and fit room (with "u" and NUL).
int Tokenizer_GetHex4(const Tokenizer* tok, const char* from, int room);

// Reserved words (kind 0, matched without regard to case) and keywords (kind 1, exact case).
int Script_AddReservedWord(const char* word, int kind);
int Script_IsReservedWord(const char* name);
int Script_ListReservedWords(int kind, char* buffer, int size, int plain);
int Script_UpperCopy(const char* source, char* destination, int count);
