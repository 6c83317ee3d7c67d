/*
 * Parses the template-restore forms of reference columns: a plain integer, a quoted identifier
 * path, or a braced file block. A path whose resource type is not yet known, and any block, is
 * kept in TemplateRefs::Held under the PutValue's address, and the value is set to the set's
 * PendingMark. The calls run in order: TemplateRef_ParseIndex while the request is parsed,
 * TemplateRef_Settle during verification once the type is known, and TemplateRef_MakeImage at
 * creation, which turns a held block into an image file resource. Each of the later two takes the
 * entry it uses out of Held.
 */
#include "TemplateRef.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "BackupRestoreState.h"
#include "FileRes.h"
#include "LinkText.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBResourceUtil.h"
#include "Tokenizer.h"

namespace {

// The token is consumed whether or not it matches, so a mismatch leaves the tokenizer past it.
bool templateRef_Expect(Tokenizer* tok, const char* symbol) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, symbol) == 0;
}

}  // namespace

// Copies a brace-delimited block into out, dropping whitespace outside quotes and keeping it
// inside. Every '"' toggles quoting, and the first '}' outside quotes ends the block. For example,
// { "a b" } becomes {"a b"}. A '}' inside quotes, or running out of input, gives false.
bool TemplateRef_ReadBlock(Tokenizer* tok, std::string* out) {
  // Leading whitespace is consumed here; the Reject that follows discards only the pending peek of
  // the first non-space character, so the copy below starts at that character.
  for (const char* c; (c = Tokenizer_PeekChar(tok)) && isspace(static_cast<unsigned char>(*c));) Tokenizer_Accept(tok);
  Tokenizer_Reject(tok);
  out->clear();
  bool quoted = false;
  for (const char* c; (c = Tokenizer_GetChar(tok));) {
    char ch = *c;
    if (quoted) {
      if (ch == '}') return false;
      out->push_back(ch);
      if (ch == '"') quoted = false;
      continue;
    }
    if (isspace(static_cast<unsigned char>(ch))) continue;
    out->push_back(ch);
    if (ch == '"') quoted = true;
    if (ch == '}') return true;
  }
  return false;
}

namespace {

// Room a property text's buffer has beyond the text: the restore rewrites never lengthen a text,
// this only spares them an exact fit.
constexpr int templateRef_TextSpare = 32;

// Bytes the string reader needs for the quoted text ahead, its NUL included: a line break written
// raw is kept as its two-character escape, an escape as written, anything else as it is. Nothing
// is consumed. 0 when no quoted text starts, or none ends, ahead.
int templateRef_QuotedSize(Tokenizer* tok) {
  // Trace for "a\"b": 'a' counts 1, the backslash and the quote it escapes count 2, 'b' counts 1,
  // and the closing quote stops the count at 4, giving 5. The INT_MAX / 2 bound keeps the cast and
  // the later addition of the spare within int range.
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  size_t n = 0;
  bool closed = false;
  if (t && strcmp(t, "\"") == 0) {
    for (const char* c; !closed && (c = Tokenizer_PeekChar(tok));) {
      if (*c == '"') {
        closed = true;
      } else if (*c == '\\') {
        if (!Tokenizer_PeekChar(tok)) break;  // the escaped character is never the closing quote
        n += 2;
      } else {
        n += *c == '\n' ? 2 : 1;
      }
    }
  }
  // Only peeks were made above, so rejecting them leaves the tokenizer where it started.
  Tokenizer_Reject(tok);
  return closed && n < INT_MAX / 2 ? static_cast<int>(n) + 1 : 0;
}

// The held reference of v, taken out: false when none is held.
bool templateRef_Take(TemplateRefs* refs, const PutValue* v, TemplateRefHeld* out) {
  // Held is keyed by the PutValue's address, so an entry belongs to that value memory alone.
  auto kept = refs->Held.find(v);
  if (kept == refs->Held.end()) return false;
  *out = std::move(kept->second);
  refs->Held.erase(kept);
  return true;
}

}  // namespace

// Resolves a path such as one printed by a *_PrintTemplatePath function. TemplateRef_Settle and
// TemplateRef_ParseIndex treat a negative result as unresolved.
int TemplateRef_ResolveByRef(int refType, const char* path) {
  const char* cursor = path;
  return Resource_ParseIdentifierPath(&cursor, refType);
}

// Accepts exactly "= <integer> ;". out is written only once the integer parses, even if the ';' is
// then absent.
int TemplateRef_ParseInt(Tokenizer* tok, int32_t* out) {
  if (!templateRef_Expect(tok, "=")) return 0;
  int value;
  if (!PBReqCommon_ParseInteger(tok, &value)) return 0;
  *out = value;
  return templateRef_Expect(tok, ";") ? 1 : 0;
}

int TemplateRef_ParseType(Tokenizer* tok, PutValue* v, int* pending) {
  if (!TemplateRef_ParseInt(tok, &v->Value.Int)) return 0;
  // The pending type is recorded only during a template restore, since only then do later columns
  // need it.
  if (System_IsTemplateRestoreRunning()) *pending = v->Value.Int;
  return 1;
}

int TemplateRef_ParseText(Tokenizer* tok, PutValue* v) {
  if (!templateRef_Expect(tok, "=")) return 0;
  const int size = templateRef_QuotedSize(tok);
  if (size <= 0) return 0;
  // The buffer comes from the request pool and holds the escaped size plus templateRef_TextSpare,
  // so the in-place link rewrite has room to spare.
  v->Value.Text = static_cast<char*>(PBReqCommon_Alloc(static_cast<size_t>(size) + templateRef_TextSpare));
  if (!v->Value.Text || !PBReqCommon_ParseString(tok, v->Value.Text, size + templateRef_TextSpare)) return 0;
  return templateRef_Expect(tok, ";") ? 1 : 0;
}

bool TemplateRef_TextFits(const PutValue* v) {
  // A null value or text counts as fitting, and TEMPLATEREF_TEXT_MAX itself is allowed.
  return !v || !v->Value.Text || strlen(v->Value.Text) <= static_cast<size_t>(TEMPLATEREF_TEXT_MAX);
}

int TemplateRef_ParseLinkProps(Tokenizer* tok, PutValue* v, int pendingType, int linkType) {
  // Outside a template restore the text is kept as written. During one, the type must already be
  // known, and only the link type's text is rewritten to this controller's numbers.
  if (!TemplateRef_ParseText(tok, v)) return 0;
  if (!System_IsTemplateRestoreRunning()) return 1;
  if (pendingType < 0) return 0;
  if (pendingType != linkType) return 1;
  return LinkText_RestoreForm(v->Value.Text) ? 1 : 0;
}

int TemplateRef_ParseIndex(TemplateRefs* refs, Tokenizer* tok, PutValue* v, int pendingType, TemplateRefForm form) {
  // Whatever the value held before is no longer its own: the value memory is the request's.
  refs->Held.erase(v);
  // Outside a template restore only the integer form is accepted.
  if (!System_IsTemplateRestoreRunning()) return TemplateRef_ParseInt(tok, &v->Value.Int);
  if (!templateRef_Expect(tok, "=")) return 0;
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  const bool path = t && t[0] == '"';
  // A block is accepted only in the IndexPathOrBlock form; a PathOnly form accepts neither blocks
  // nor integers.
  const bool block = form == TemplateRefForm::IndexPathOrBlock && t && strcmp(t, "{") == 0;
  Tokenizer_Reject(tok);
  if (path) {
    char text[PBREQPUT_TEXT_SIZE];
    if (!PBReqCommon_ParseString(tok, text, sizeof text) || !*text) return 0;
    // With the type already parsed, the path resolves at once. Otherwise it is held, and the value
    // carries PendingMark until TemplateRef_Settle runs.
    if (pendingType >= 0) {
      v->Value.Int = refs->Resolve(pendingType, text);
      if (v->Value.Int < 0) return 0;
    } else {
      refs->Held[v] = TemplateRefHeld{text, false};
      v->Value.Int = refs->PendingMark;
    }
  } else if (block) {
    TemplateRefHeld held{{}, true};
    if (!TemplateRef_ReadBlock(tok, &held.Text)) return 0;
    refs->Held[v] = std::move(held);
    v->Value.Int = refs->PendingMark;
  } else if (form == TemplateRefForm::PathOnly || !PBReqCommon_ParseInteger(tok, &v->Value.Int)) {
    return 0;
  }
  return templateRef_Expect(tok, ";") ? 1 : 0;
}

TemplateRefState TemplateRef_Settle(TemplateRefs* refs, PutValue* v, int type) {
  // Plain covers every value not equal to PendingMark, and any value outside a template restore.
  if (!v || v->Value.Int != refs->PendingMark || !System_IsTemplateRestoreRunning()) return TemplateRefState::Plain;
  auto kept = refs->Held.find(v);
  if (kept == refs->Held.end()) return TemplateRefState::Unresolved;
  // A block stays held here, because TemplateRef_MakeImage consumes it at creation.
  if (kept->second.Block) return TemplateRefState::Block;
  TemplateRefHeld held;
  // The path is taken out before the type check, so if the type is unknown the reference is
  // dropped and a second Settle also answers Unresolved.
  templateRef_Take(refs, v, &held);
  if (type < 0) return TemplateRefState::Unresolved;
  int index = refs->Resolve(type, held.Text.c_str());
  // An index equal to PendingMark is refused, since it would read as still pending.
  if (index < 0 || index == refs->PendingMark) return TemplateRefState::Unresolved;
  v->Value.Int = index;
  return TemplateRefState::Resolved;
}

int TemplateRef_MakeImage(TemplateRefs* refs, uint32_t verb, PutValue* resIndex, int resType, int imageType,
                          int* madeFile) {
  if (!resIndex) return PB_RESULT_OK;
  TemplateRefHeld held;
  // With nothing held, a TEMPLATE_NEW value still set to PendingMark is an unresolved leftover and
  // is refused. Any other value passes through unchanged.
  if (!templateRef_Take(refs, resIndex, &held)) {
    const bool marked = verb == PB_VERB_TEMPLATE_NEW && resIndex->Value.Int == refs->PendingMark;
    return marked ? PB_RESULT_VALUES : PB_RESULT_OK;
  }
  // The held entry is already taken out at this point, so a refused block is dropped.
  if (verb != PB_VERB_TEMPLATE_NEW || !held.Block || resType != imageType) return PB_RESULT_VALUES;
  int file = FileRes_CreateImageResFromTemplate(held.Text.c_str(), imageType);
  // The new file index is refused if it equals PendingMark, for the same reason as in
  // TemplateRef_Settle.
  if (file < 0 || file == refs->PendingMark) return PB_RESULT_UNRESOLVED;
  *madeFile = file;
  resIndex->Value.Int = file;
  return PB_RESULT_OK;
}
