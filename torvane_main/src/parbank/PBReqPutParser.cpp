// Request items and their values, the allocator hook they are made through, and the access
// context. Used only on the application-motor thread (heap items built elsewhere stay private to
// their builder until handed over), so nothing here takes a lock.
#include "PBReqPutParser.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "PBReqCommon.h"
#include "ParBankModules.h"
#include "Tokenizer.h"

namespace {

// Every item and value made here goes through this hook, so a replacement set by
// PBReqPutParser_SetAllocator must serve both kinds. PBReqPutParser_FreeRequest frees only
// heap-kind memory and does nothing for the pool kind.
PBReqPutParser_Allocator pbReqPutParser_Alloc = PBReqPutParser_AllocDefault;

// The program's single access context; the PBAccess_ functions below read and write only this.
PBAccessContext pbAccess_Context;

// EDIT, NEW and DELETE may be switched off; the jobs that do so switch them on again when they end.
bool pbReqPutParser_VerbEnabled[3] = {true, true, true};

// A name's position is its verb number, matching PB_VERB_EDIT through PB_VERB_TEMPLATE_EDIT; the
// first three positions also index pbReqPutParser_VerbEnabled.
constexpr const char* pbReqPutParser_VerbNames[] = {"EDIT", "NEW", "DELETE", "CMD", "RESTORE", "TEMPLATE_NEW",
                                                    "TEMPLATE_EDIT"};

// Exact, case-sensitive match against the seven names: "NEW" gives 1, while "new", an unknown word
// or null gives -1.
int pbReqPutParser_VerbNumber(const char* token) {
  if (!token) return -1;
  for (int v = 0; v < 7; v++)
    if (strcmp(token, pbReqPutParser_VerbNames[v]) == 0) return v;
  return -1;
}

// A null token and an empty end token both mean the text has run out.
bool pbReqPutParser_End(const char* token, int kind) { return !token || (kind == TOKEN_END && !*token); }

bool pbReqPutParser_Is(const char* token, const char* text) { return token && strcmp(token, text) == 0; }
// Storage for the copy PBAccess_SetSystemLanguage keeps; the context's SystemLanguage points here
// or is null.
char pbAccess_SystemLanguage[PBACCESS_LANGUAGE_SIZE];

// Texts of items go into single-line places (JSON replies, change-log rows): line breaks become
// blanks.
void pbReqPutParser_CopyText(char* into, const char* text) {
  // snprintf cuts the text to 2047 characters and always terminates it, so into must hold
  // PBREQPUT_TEXT_SIZE bytes.
  snprintf(into, PBREQPUT_TEXT_SIZE, "%s", text);
  for (char* p = into; *p; p++)
    if (*p == '\n' || *p == '\r') *p = ' ';
}

// The kind is looked up in the item's own column table; -1 for a column the table lacks, which no
// case of pbReqPutParser_Fill accepts.
int pbReqPutParser_ValueKind(const PutRequestItem* item, int columnId) {
  const ColumnDef* col = ParBank_FindColumnById(item->Columns, columnId);
  return col ? col->ValueKind : -1;
}

// Fills a new value by the column's value kind; false when the kind cannot be added or memory
// for the text or the elements is short.
bool pbReqPutParser_Fill(PutValue* v, int vk, int kind, const void* value) {
  switch (vk) {
    case PB_VK_INT:
    case PB_VK_BOOL:
      v->Value.Int = *static_cast<const int32_t*>(value);
      return true;
    case PB_VK_DOUBLE:
      v->Value.Double = *static_cast<const double*>(value);
      return true;
    case PB_VK_TEXT:
      v->Value.Text = static_cast<char*>(pbReqPutParser_Alloc(kind, PBREQPUT_TEXT_SIZE));
      if (!v->Value.Text) return false;
      pbReqPutParser_CopyText(v->Value.Text, static_cast<const char*>(value));
      return true;
    // The list pointer is stored as given, not copied, and PBReqPutParser_FreeRequest does not
    // free it.
    case PB_VK_LANGSTR:
      v->Value.LangList = const_cast<void*>(value);
      v->Count = 1;
      return true;
    case PB_VK_INTARRAY: {
      const auto* arg = static_cast<const PutArrayArg*>(value);
      // A negative count, or a non-zero count without elements, fails before anything is
      // allocated.
      if (arg->Count < 0 || (arg->Count && !arg->Elements)) return false;
      size_t bytes = sizeof(int32_t) * static_cast<size_t>(arg->Count);
      // An empty array still gets one element's room so Elements is not null; Count 0 tells
      // readers it holds nothing.
      v->Value.Elements = pbReqPutParser_Alloc(kind, bytes ? bytes : sizeof(int32_t));
      if (!v->Value.Elements) return false;
      if (bytes) memcpy(v->Value.Elements, arg->Elements, bytes);
      v->Count = arg->Count;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Pool memory is aligned for PutRequestItem; heap memory is zero-filled by calloc, so fields
// NewRequest does not set start null. Any other kind gives null.
void* PBReqPutParser_AllocDefault(int kind, size_t size) {
  switch (kind) {
    case PB_ALLOC_POOL: return PBReqCommon_AllocAligned(size, alignof(PutRequestItem));
    case PB_ALLOC_HEAP: return calloc(1, size);
    default: return nullptr;
  }
}

// Null is refused with -1, so the hook always stays callable; 0 on success.
int PBReqPutParser_SetAllocator(PBReqPutParser_Allocator allocator) {
  if (!allocator) return -1;
  pbReqPutParser_Alloc = allocator;
  return 0;
}

// Only Columns, Index and Verb are set; the callbacks, Values and Next keep what the allocator
// gave, which is zero for the heap kind.
PutRequestItem* PBReqPutParser_NewRequest(const ColumnDef* columns, int index, uint32_t verb, int kind) {
  auto* item = static_cast<PutRequestItem*>(pbReqPutParser_Alloc(kind, sizeof(PutRequestItem)));
  if (!item) return nullptr;
  item->Columns = columns;
  item->Index = index;
  item->Verb = verb;
  return item;
}

// Gives 1 when the value was added and also when the column already has a value (the old one is
// kept and a warning logged); 0 on null arguments or failure.
int PBReqPutParser_AddValueToRequest(PutRequestItem* item, int columnId, int kind, const void* value) {
  if (!item || !value) return 0;
  PutValue* last = nullptr;
  for (PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId == columnId) {
      const ColumnDef* col = ParBank_FindColumnById(item->Columns, columnId);
      TVLOG_WARN("Value with identifier \"%s\" is already present.\n", col ? col->Name : "");
      return 1;
    }
    last = v;
  }
  auto* v = static_cast<PutValue*>(pbReqPutParser_Alloc(kind, sizeof(PutValue)));
  if (!v) return 0;
  (last ? last->Next : item->Values) = v;
  v->ColumnId = columnId;
  if (pbReqPutParser_Fill(v, pbReqPutParser_ValueKind(item, columnId), kind, value)) return 1;
  (last ? last->Next : item->Values) = nullptr;
  // Pool values stay in the pool and are released with it.
  if (kind == PB_ALLOC_HEAP) free(v);
  return 0;
}

int PBReqPutParser_AddIntValue(PutRequestItem* item, int columnId, int kind, int value) {
  // Widened to int32_t because pbReqPutParser_Fill reads int and bool values through a const
  // int32_t*.
  int32_t v = value;
  return PBReqPutParser_AddValueToRequest(item, columnId, kind, &v);
}

int PBReqPutParser_AddDoubleValue(PutRequestItem* item, int columnId, int kind, double value) {
  return PBReqPutParser_AddValueToRequest(item, columnId, kind, &value);
}

// Overwrites each value of the column in place and adds one when none exists. Gives 0 for kinds
// other than int, bool, double and text, and for a text value without a buffer.
int PBReqPutParser_SetValue(PutRequestItem* item, int columnId, int kind, const void* value) {
  if (!item || !value) return 0;
  int vk = pbReqPutParser_ValueKind(item, columnId);
  bool found = false;
  for (PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId != columnId) continue;
    found = true;
    switch (vk) {
      case PB_VK_INT:
      case PB_VK_BOOL:
        v->Value.Int = *static_cast<const int32_t*>(value);
        break;
      case PB_VK_DOUBLE:
        v->Value.Double = *static_cast<const double*>(value);
        break;
      case PB_VK_TEXT:
        if (!v->Value.Text) return 0;
        pbReqPutParser_CopyText(v->Value.Text, static_cast<const char*>(value));
        break;
      default:
        return 0;
    }
  }
  return found ? 1 : PBReqPutParser_AddValueToRequest(item, columnId, kind, value);
}

// Gives 1 only when the item has at least one value and every value's column is listed. With ids
// 2, 5, 0: values for columns 5 and 2 give 1, and a value for column 7 gives 0.
int PBReqPutParser_HasOnlyValues(PutRequestItem* item, ...) {
  int ids[PBREQPUT_MAX_ONLY_IDS];
  int n = 0;
  va_list ap;
  va_start(ap, item);
  for (int id; n < PBREQPUT_MAX_ONLY_IDS && (id = va_arg(ap, int)) >= 1;) ids[n++] = id;
  va_end(ap);
  // An item with no values gives 0 whatever ids were passed.
  if (!item || !item->Values) return 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    bool listed = false;
    for (int i = 0; i < n && !listed; i++) listed = ids[i] == v->ColumnId;
    if (!listed) return 0;
  }
  return 1;
}

// Only heap items are freed; for the pool kind the call does nothing, since the pool releases
// them.
void PBReqPutParser_FreeRequest(PutRequestItem* item, int kind) {
  if (!item || kind != PB_ALLOC_HEAP) return;
  for (PutValue* v = item->Values; v;) {
    PutValue* next = v->Next;
    // The kind comes from the column table, so Columns must still be the table the values were
    // added under.
    int vk = pbReqPutParser_ValueKind(item, v->ColumnId);
    if (vk == PB_VK_TEXT)
      free(v->Value.Text);
    else if (vk == PB_VK_POINTS || vk == PB_VK_INTARRAY)
      free(v->Value.Elements);
    free(v);
    v = next;
  }
  free(item);
}

// Clears LocalService, so every request starts as not local; SystemMode and SystemLanguage are
// left as they were. Language and user name are cut to 9 and 32 characters, and null becomes
// empty.
void PBAccess_SetContext(unsigned level, int sessionSlot, const char* language, const char* userName) {
  pbAccess_Context.AccessLevel = level;
  pbAccess_Context.SessionSlot = sessionSlot;
  snprintf(pbAccess_Context.Language, sizeof pbAccess_Context.Language, "%s", language ? language : "");
  snprintf(pbAccess_Context.UserName, sizeof pbAccess_Context.UserName, "%s", userName ? userName : "");
  pbAccess_Context.LocalService = 0;
}

void PBAccess_SetLocalService(int on) { pbAccess_Context.LocalService = on ? 1 : 0; }

int PBAccess_IsLocalService() { return pbAccess_Context.LocalService ? 1 : 0; }

// In system mode the system level is reported whatever level the session has.
unsigned PBAccess_GetLevel() { return pbAccess_Context.SystemMode ? PB_ACCESS_SYSTEM : pbAccess_Context.AccessLevel; }

int PBAccess_HasLevel(unsigned level) {
  // In system mode every level check passes.
  return pbAccess_Context.SystemMode || pbAccess_Context.AccessLevel >= level;
}

int PBAccess_GetSessionSlot() { return pbAccess_Context.SessionSlot; }

const char* PBAccess_GetUserName() { return pbAccess_Context.UserName; }

const char* PBAccess_GetLanguage() {
  // Outside system mode this is the session's language; in system mode it is the copy kept by
  // PBAccess_SetSystemLanguage, or "def" when none is set.
  if (!pbAccess_Context.SystemMode) return pbAccess_Context.Language;
  return pbAccess_Context.SystemLanguage ? pbAccess_Context.SystemLanguage : "def";
}

void PBAccess_SetSystemMode() { pbAccess_Context.SystemMode = 1; }

void PBAccess_ClearSystemMode() { pbAccess_Context.SystemMode = 0; }

int PBAccess_IsSystemMode() { return pbAccess_Context.SystemMode ? 1 : 0; }

void PBAccess_SetSystemLanguage(const char* language) {
  // Kept as a copy: the jobs that set it pass texts of their own that may not outlive them.
  if (!language) {
    pbAccess_Context.SystemLanguage = nullptr;
    return;
  }
  // Cut to 9 characters, like the session language.
  snprintf(pbAccess_SystemLanguage, sizeof pbAccess_SystemLanguage, "%s", language);
  pbAccess_Context.SystemLanguage = pbAccess_SystemLanguage;
}

int PBReqPutParser_ParseVerb(Tokenizer* tok) {
  if (!tok) return -1;
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  // Peeking and then unpeeking leaves the tokenizer where it was, so the same text can be offered
  // to one type after another.
  Tokenizer_UnpeekToken(tok);
  if (pbReqPutParser_End(t, kind)) return -1;
  int verb = pbReqPutParser_VerbNumber(t);
  bool systemRestore = ParBank_GetModules().IsSystemRestoreRunning();
  switch (verb) {
    case PB_VERB_EDIT:
    case PB_VERB_NEW:
    case PB_VERB_DELETE:
      // EDIT, NEW and DELETE pass when switched on; they also pass while switched off when a
      // restore of everything runs in system mode.
      return pbReqPutParser_VerbEnabled[verb] || (ParBank_GetModules().IsRestoringAll() && PBAccess_IsSystemMode()) ? verb : -1;
    case PB_VERB_CMD:
      // CMD is refused during a system restore unless the request runs in system mode.
      return systemRestore && !PBAccess_IsSystemMode() ? -1 : verb;
    default:
      break;
  }
  // Restore items during a system restore come only from the restore itself, in system mode.
  if (systemRestore) return verb == PB_VERB_RESTORE && PBAccess_IsSystemMode() ? verb : -1;
  // An unknown token (verb -1) also ends up here and gets -1 in every branch; outside both
  // restores, RESTORE and the template verbs are refused.
  if (ParBank_GetModules().IsTemplateRestoreRunning())
    return verb == PB_VERB_TEMPLATE_NEW || verb == PB_VERB_TEMPLATE_EDIT ? verb : -1;
  return -1;
}

PutRequestItem* PBReqPutParser_StartRequest(const char* keyword, Tokenizer* tok) {
  if (!keyword || !tok) return nullptr;
  int verb = PBReqPutParser_ParseVerb(tok);
  if (verb < 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  int kind;
  // The verb is peeked again only to move past it, because ParseVerb left it unconsumed.
  Tokenizer_PeekToken(tok, &kind);  // the verb
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!pbReqPutParser_Is(t, keyword)) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  // Accept commits both peeked tokens, verb and keyword, at once; the Reject calls above leave
  // both in place for the next type.
  Tokenizer_Accept(tok);
  // The item comes with null Columns and index 0; the caller's type fills them in.
  return PBReqPutParser_NewRequest(nullptr, 0, static_cast<uint32_t>(verb), PB_ALLOC_POOL);
}

int PBReqPutParser_ParseIndex(Tokenizer* tok, PutRequestItem* item, PBReqPutParser_IndexReader reader) {
  if (!tok || !item) return -1;
  // A NEW item has no index in the text: the index is 0 and nothing is read.
  if (item->Verb == PB_VERB_NEW) {
    item->Index = 0;
    return 0;
  }
  int kind;
  if (!pbReqPutParser_Is(Tokenizer_GetToken(tok, &kind), "(")) return -1;
  int index = -1;
  // A reader that leaves index at -1 hands the reading back to the decimal parse below.
  if (reader) reader(tok, &index);
  if (index == -1 && !PBReqCommon_ParseInteger(tok, &index)) return -1;
  if (!pbReqPutParser_Is(Tokenizer_GetToken(tok, &kind), ")")) return -1;
  // DELETE has no value block, so its ";" follows the ")" directly.
  if (item->Verb == PB_VERB_DELETE && !pbReqPutParser_Is(Tokenizer_GetToken(tok, &kind), ";")) return -1;
  item->Index = index;
  return 0;
}

namespace {

// The rest of a quoted text whose opening quote was read; false when the text ends first.
bool pbReqPutParser_SkipText(Tokenizer* tok) {
  for (;;) {
    const char* c = Tokenizer_GetChar(tok);
    if (!c || !*c) return false;
    if (*c == '"') return true;
    // A backslash takes its escape through Tokenizer_GetEscape, so an escaped quote does not end
    // the text.
    if (*c == '\\' && !Tokenizer_GetEscape(tok)) return false;
  }
}

// Bounds the brackets and braces of a value that is passed over.
constexpr int pbReqPutParser_SkipDepth = 32;

// The value of a key the type does not have, read without being kept, up to and with the ";"
// that ends it: one or more tokens, quoted texts, and bracketed or braced groups (language
// lists, point lists), "{...}" directly after the key also without "=". False when it is not a
// value (a "}" or the text's end before its ";", unbalanced or too deep groups).
bool pbReqPutParser_SkipUnknownValue(Tokenizer* tok) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  bool braced = pbReqPutParser_Is(t, "{");  // "Key{...}" as backups print language lists
  if (!braced && !pbReqPutParser_Is(t, "=")) return false;
  char open[pbReqPutParser_SkipDepth];
  int depth = 0;
  // A brace right after the key counts as the first open group and the first token.
  if (braced) open[depth++] = '}';
  int tokens = braced ? 1 : 0;
  for (;;) {
    // Checked only between tokens at depth 0, that is once a complete part of the value has been
    // read. For "Key = 5;" the peek after "5" finds ";" and accepts it.
    if (depth == 0 && tokens > 0) {
      // A braced value may stand without its ";" before the next key or the block's end.
      t = Tokenizer_PeekToken(tok, &kind);
      if (pbReqPutParser_Is(t, ";")) {
        Tokenizer_Accept(tok);
        return true;
      }
      // The peek is pushed back; an unbraced value goes on, so "Key = a b;" is passed over as one
      // value of two tokens.
      Tokenizer_Reject(tok);
      if (braced) return true;
    }
    t = Tokenizer_GetToken(tok, &kind);
    if (pbReqPutParser_End(t, kind)) return false;
    tokens++;
    if (pbReqPutParser_Is(t, "\"")) {
      if (!pbReqPutParser_SkipText(tok)) return false;
    } else if (pbReqPutParser_Is(t, "{") || pbReqPutParser_Is(t, "[")) {
      // Nesting deeper than 32 groups is refused instead of growing open.
      if (depth == pbReqPutParser_SkipDepth) return false;
      open[depth++] = t[0] == '{' ? '}' : ']';
    } else if (pbReqPutParser_Is(t, "}") || pbReqPutParser_Is(t, "]")) {
      // A closer must match the last opener; a "}" at depth 0 is the block's end, so the value had
      // no ";".
      if (depth == 0 || open[depth - 1] != t[0]) return false;
      depth--;
    } else if (pbReqPutParser_Is(t, ";") && depth == 0) {
      return false;  // "Key=;" has no value
    }
  }
}

}  // namespace

// Reads "{" and then entries until "}" or the text's end, both of which give 0. Each known entry
// becomes a PutValue from the request pool, appended in text order, so nothing made here is freed
// one by one.
int PBReqPutParser_ParseValues(Tokenizer* tok, PutRequestItem* item) {
  if (!tok || !item) {
    TVLOG_ERROR("Invalid arguments.\n");
    return -1;
  }
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!pbReqPutParser_Is(t, "{")) {
    TVLOG_ERROR("Invalid syntax, expected '{' found '%s'.\n", t ? t : "");
    return -1;
  }
  PutValue* last = nullptr;
  for (;;) {
    t = Tokenizer_GetToken(tok, &kind);
    if (pbReqPutParser_End(t, kind) || pbReqPutParser_Is(t, "}")) return 0;
    // An entry for a column the type does not have is passed over whole; anything that is not
    // an entry at all is a syntax error.
    const ColumnDef* col = ParBank_FindColumnByName(item->Columns, t);
    if (!col) {
      // The ";" that backups print after a braced value ("NAME{...};") ends it with no entry.
      if (pbReqPutParser_Is(t, ";")) continue;
      if (kind != TOKEN_NAME) {
        TVLOG_ERROR("Invalid syntax, expected a key found '%s'.\n", t ? t : "");
        return -1;
      }
      if (!pbReqPutParser_SkipUnknownValue(tok)) {
        TVLOG_ERROR("Invalid syntax, no value for the unknown key.\n");
        return -1;
      }
      continue;
    }
    // Taken from the request pool directly, whatever allocator hook is set.
    auto* v = static_cast<PutValue*>(PBReqCommon_AllocAligned(sizeof(PutValue), alignof(PutValue)));
    if (!v) {
      if (!last)
        TVLOG_ERROR("Failed to get memory key: %d.\n", static_cast<int>(col->Id));
      else
        TVLOG_ERROR("Failed to allocate memory.\n");
      return -1;
    }
    v->ColumnId = static_cast<int32_t>(col->Id);
    // Linked before its value is parsed, so a failure below leaves this value in the list with its
    // value unset.
    if (!last)
      item->Values = v;
    else
      last->Next = v;
    last = v;
    // A special parser reads everything after the key on its own; no "=" or ";" is read for it
    // here, and a ";" it leaves is passed over at the top of the loop.
    if (col->SpecialParser) {
      if (!col->SpecialParser(tok, v)) {
        TVLOG_ERROR("Special parser failed for key: %d.\n", static_cast<int>(col->Id));
        return -1;
      }
      continue;
    }
    t = Tokenizer_GetToken(tok, &kind);
    if (!pbReqPutParser_Is(t, "=")) {
      TVLOG_ERROR("Invalid syntax, expected '=' found '%s'.\n", t ? t : "");
      return -1;
    }
    // Kinds without a case here, such as language strings and points, need a SpecialParser;
    // otherwise the entry fails with -1.
    switch (col->ValueKind) {
      case PB_VK_INT:
      case PB_VK_BOOL:
        if (!PBReqCommon_ParseInteger(tok, &v->Value.Int)) return -1;
        break;
      case PB_VK_DOUBLE:
        if (!PBReqCommon_ParseDouble(tok, &v->Value.Double)) return -1;
        break;
      case PB_VK_TEXT:
        // The buffer is PBREQPUT_TEXT_SIZE bytes, like those pbReqPutParser_Fill makes, so
        // PBReqPutParser_SetValue can overwrite it in place.
        v->Value.Text = static_cast<char*>(PBReqCommon_Alloc(PBREQPUT_TEXT_SIZE));
        if (!v->Value.Text || !PBReqCommon_ParseString(tok, v->Value.Text, PBREQPUT_TEXT_SIZE)) return -1;
        break;
      case PB_VK_INTARRAY: {
        int32_t* elements = nullptr;
        int count = 0;
        if (!PBReqCommon_ParseIntegerArray(tok, &elements, &count, PBREQPUT_MAX_ARRAY)) {
          TVLOG_ERROR("Failed to parse integer array.\n");
          return -1;
        }
        v->Value.Elements = elements;
        v->Count = count;
        break;
      }
      default:
        return -1;
    }
    t = Tokenizer_GetToken(tok, &kind);
    if (!pbReqPutParser_Is(t, ";")) {
      TVLOG_ERROR("Invalid syntax, expected ';' found '%s'.\n", t ? t : "");
      return -1;
    }
  }
}

// Drops pending peeks, then commits one token at a time until ParseVerb accepts the next one; that
// verb is left unread.
void PBReqPutParser_SkipToNextVerb(Tokenizer* tok) {
  if (!tok) return;
  Tokenizer_Reject(tok);
  int kind;
  for (;;) {
    if (PBReqPutParser_ParseVerb(tok) >= 0) {
      Tokenizer_Reject(tok);
      return;
    }
    // Commit one token; at the end of the text leave the last token (normally the closing "}").
    const char* before = tok->Pos;
    const char* t = Tokenizer_PeekToken(tok, &kind);
    if (pbReqPutParser_End(t, kind)) {
      Tokenizer_Reject(tok);
      return;
    }
    const char* afterFirst = tok->Peek;
    const char* next = Tokenizer_PeekToken(tok, &kind);
    if (pbReqPutParser_End(next, kind)) {
      // With "... X }" and nothing after it, the loop stops with the "}" still unread.
      tok->Peek = tok->Pos = before;  // the last token stays for the caller
      return;
    }
    tok->Peek = tok->Pos = afterFirst;
  }
}

// Appends a value with the column's default for each database-stored column the item lacks,
// skipping column 1. Gives -1 on a null item or table and on the first failure, keeping the values
// appended before it.
int PBReqPutParser_AddDefaultValues(PutRequestItem* item, int kind) {
  if (!item || !item->Columns) return -1;
  PutValue* last = nullptr;
  for (PutValue* v = item->Values; v; v = v->Next) last = v;
  // The column table ends at the entry whose Id is 0.
  for (const ColumnDef* col = item->Columns; col->Id; col++) {
    if (col->Id == 1 || (col->Storage != PB_STORE_DB && col->Storage != PB_STORE_BOTH)) continue;
    bool present = false;
    for (const PutValue* v = item->Values; v && !present; v = v->Next) present = v->ColumnId == static_cast<int32_t>(col->Id);
    if (present) continue;
    auto* v = static_cast<PutValue*>(pbReqPutParser_Alloc(kind, sizeof(PutValue)));
    if (!v) return -1;
    v->ColumnId = static_cast<int32_t>(col->Id);
    bool ok = true;
    switch (col->ValueKind) {
      case PB_VK_INT:
      case PB_VK_BOOL:
        v->Value.Int = col->Default.Int;
        break;
      case PB_VK_DOUBLE:
        v->Value.Double = col->Default.Double;
        break;
      case PB_VK_TEXT:
        // A text column with no default text fails the call with -1 instead of getting an empty
        // value.
        v->Value.Text = col->Default.Ptr ? static_cast<char*>(pbReqPutParser_Alloc(kind, PBREQPUT_TEXT_SIZE)) : nullptr;
        ok = v->Value.Text != nullptr;
        if (ok) snprintf(v->Value.Text, PBREQPUT_TEXT_SIZE, "%s", static_cast<const char*>(col->Default.Ptr));
        break;
      case PB_VK_POINTS:
      case PB_VK_INTARRAY: {
        // Point elements take 8 bytes and integers 4: a default integer array of 3 elements copies
        // 12 bytes, and an empty one still allocates 4.
        size_t unit = col->ValueKind == PB_VK_POINTS ? 8 : sizeof(int32_t);
        int n = col->DefaultCount;
        // The count must lie in 0..256, and a non-zero count needs default data.
        ok = n >= 0 && n <= PBREQPUT_MAX_ARRAY && (n == 0 || col->Default.Ptr);
        if (!ok) break;
        v->Value.Elements = pbReqPutParser_Alloc(kind, n ? unit * static_cast<size_t>(n) : unit);
        ok = v->Value.Elements != nullptr;
        if (ok && n) memcpy(v->Value.Elements, col->Default.Ptr, unit * static_cast<size_t>(n));
        v->Count = n;
        break;
      }
      default:
        ok = false;
        break;
    }
    if (!ok) {
      if (kind == PB_ALLOC_HEAP) free(v);
      return -1;
    }
    (last ? last->Next : item->Values) = v;
    last = v;
  }
  return 0;
}

void PBReqPutParser_EnableVerb(uint32_t verb) {
  // Only verbs 0..2 (EDIT, NEW, DELETE) have a switch; other verbs are ignored.
  if (verb <= PB_VERB_DELETE) pbReqPutParser_VerbEnabled[verb] = true;
}

void PBReqPutParser_DisableVerb(uint32_t verb) {
  if (verb <= PB_VERB_DELETE) pbReqPutParser_VerbEnabled[verb] = false;
}

void PBReqPutParser_DisableEditNewCmd() {
  // Only EDIT and NEW are switched off here.
  pbReqPutParser_VerbEnabled[PB_VERB_EDIT] = false;
  pbReqPutParser_VerbEnabled[PB_VERB_NEW] = false;
}

void PBReqPutParser_DisableNew() { pbReqPutParser_VerbEnabled[PB_VERB_NEW] = false; }

void PBReqPutParser_EnableAllVerbs() {
  for (bool& v : pbReqPutParser_VerbEnabled) v = true;
}
