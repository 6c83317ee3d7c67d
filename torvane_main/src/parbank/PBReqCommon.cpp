// Read-request parser, value readers, in-memory filter and nested lists.
//
// Strings keep the escaped form in which the request wrote them: replies print them unchanged
// inside JSON quotes, so a string may hold only what is valid there (no raw control characters,
// a backslash only as a JSON escape).
#include "PBReqCommon.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Log.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "ScriptMemPool.h"
#include "Tokenizer.h"

namespace {

// Pool that holds every allocation of the current request; it is created by PBReqCommon_InitPool
// or on the first PBReqCommon_AllocAligned call, and PBReqCommon_ResetPools empties it.
ScriptMemPool* RequestPool;

// Every record of a request holds pointers or doubles.
constexpr size_t pbReqCommon_Unit = 8;
// Longest number text PBReqCommon_ParseDouble collects, one byte below its buffer so the
// terminator always fits; a longer number sets tooLong and the read fails.
constexpr int pbReqCommon_DoubleMax = 63;

// The tokenizer signals the end of the text with an empty kind-1 token; a malformed token is
// kind 1 too but carries its text.
bool pbReqCommon_None(const char* token, int kind) { return !token || (kind == TOKEN_END && !*token); }

bool pbReqCommon_Is(const char* token, const char* text) { return token && strcmp(token, text) == 0; }

// Writes the message into the shared error buffer, truncated to PARBANK_ERROR_TEXT_SIZE; every
// parse failure here reports through it before returning false or null.
__attribute__((format(printf, 2, 3))) void pbReqCommon_Error(char* err, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(err, PARBANK_ERROR_TEXT_SIZE, format, ap);
  va_end(ap);
}

// Consumes one token that must be the symbol; otherwise "Expected '<sym>' found ...".
bool pbReqCommon_Expect(Tokenizer* tok, char* err, const char* sym) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (pbReqCommon_None(t, kind)) {
    pbReqCommon_Error(err, "Expected '%s' found Token == NULL ", sym);
    return false;
  }
  if (strcmp(t, sym) != 0) {
    pbReqCommon_Error(err, "Expected '%s' found '%s' ", sym, t);
    return false;
  }
  return true;
}

bool pbReqCommon_IsNumeric(int vk) { return vk == PB_VK_INT || vk == PB_VK_DOUBLE; }

// Which operators a column takes, by its value kind and filter kind. BELONGSTO is reserved and
// not offered: nothing evaluates it.
bool pbReqCommon_Accepts(int op, int vk, int fk) {
  // A SECRET column takes only "=" and "!=" on text, and only in system mode, whatever its other
  // kinds would allow.
  if (fk == PB_FK_SECRET)
    return (op == PB_OP_EQUAL || op == PB_OP_NOTEQUAL) && vk == PB_VK_TEXT && PBAccess_IsSystemMode();
  switch (op) {
    case PB_OP_EQUAL:
    case PB_OP_NOTEQUAL:
      // Relies on the filter kinds being ordered: EQUAL through REFERENCE are the kinds that can
      // compare for equality, RANGE through REFERENCE the ones that can compare by order.
      return (pbReqCommon_IsNumeric(vk) || vk == PB_VK_TEXT) && fk >= PB_FK_EQUAL && fk <= PB_FK_REFERENCE;
    case PB_OP_INLIST:
    case PB_OP_NOTINLIST:
      return pbReqCommon_IsNumeric(vk) && (fk == PB_FK_ORDERED || fk == PB_FK_REFERENCE);
    case PB_OP_BETWEEN:
    case PB_OP_NOTBETWEEN:
    case PB_OP_GREATER:
    case PB_OP_GREATEREQUAL:
    case PB_OP_LESS:
    case PB_OP_LESSEQUAL:
      return pbReqCommon_IsNumeric(vk) && fk >= PB_FK_RANGE && fk <= PB_FK_REFERENCE;
    case PB_OP_TRUE:
    case PB_OP_FALSE:
      return (vk == PB_VK_INT || vk == PB_VK_BOOL) && (fk == PB_FK_RANGE || fk == PB_FK_ORDERED);
    case PB_OP_EMPTY:
    case PB_OP_NOTEMPTY:
      // Only value kinds above BOOL on filter kinds above REFERENCE can be tested for emptiness.
      return vk > PB_VK_BOOL && fk > PB_FK_REFERENCE;
    case PB_OP_LIKE:
      return vk == PB_VK_TEXT && fk == PB_FK_TEXT;
    default:
      return false;
  }
}

struct pbReqCommon_Word {
  const char* Text;
  int Op;
};
// Maps operator words to codes; "!=" and "<>" are both NOTEQUAL, and the list-operator and
// range-operator codes appear only as rewrites of "=" and "!=" in pbReqCommon_ReadOperator.
constexpr pbReqCommon_Word pbReqCommon_Words[] = {
    {"=", PB_OP_EQUAL},      {"!=", PB_OP_NOTEQUAL}, {"<>", PB_OP_NOTEQUAL},     {">", PB_OP_GREATER},
    {">=", PB_OP_GREATEREQUAL}, {"<", PB_OP_LESS},   {"<=", PB_OP_LESSEQUAL},   {"TRUE", PB_OP_TRUE},
    {"FALSE", PB_OP_FALSE},  {"EMPTY", PB_OP_EMPTY}, {"NOTEMPTY", PB_OP_NOTEMPTY}, {"LIKE", PB_OP_LIKE},
};

// Consumes the operator word; 0 when it is not one the column accepts (the word is gone then and
// the item ends as a plain selection).
int pbReqCommon_ReadOperator(Tokenizer* tok, const ColumnDef* col) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  char word[TOKENIZER_TOKEN_SIZE];
  // Copying into a local buffer keeps the word readable after later peeks, which may overwrite the
  // tokenizer's token text.
  snprintf(word, sizeof word, "%s", t ? t : "");
  if (strcmp(word, "<-") == 0) {
    // "i<-5" scans as the arrow symbol: take the "<" and leave the sign for the value.
    tok->Pos = tok->Peek = tok->Pos - 1;
    strcpy(word, "<");
  } else if (strcmp(word, "!") == 0) {
    // "!=" is two tokens to the scanner.
    t = Tokenizer_PeekToken(tok, &kind);
    if (!pbReqCommon_Is(t, "=")) {
      Tokenizer_Reject(tok);
      return 0;
    }
    Tokenizer_Accept(tok);
    strcpy(word, "!=");
  }
  int op = 0;
  for (const auto& w : pbReqCommon_Words)
    if (strcmp(word, w.Text) == 0) op = w.Op;
  if (!op || !pbReqCommon_Accepts(op, col->ValueKind, col->FilterKind)) return 0;
  // Only "=" and "!=" can turn into a list or a range test, so every other accepted operator is
  // returned at once.
  if (op != PB_OP_EQUAL && op != PB_OP_NOTEQUAL) return op;
  bool negated = op == PB_OP_NOTEQUAL;
  t = Tokenizer_PeekToken(tok, &kind);
  // The "[" stays unread (Reject below) because pbReqCommon_ReadList expects to consume it itself;
  // "BETWEEN" is consumed here because pbReqCommon_ReadRange starts at "(".
  if (pbReqCommon_Is(t, "[") && pbReqCommon_Accepts(PB_OP_INLIST, col->ValueKind, col->FilterKind)) {
    op = negated ? PB_OP_NOTINLIST : PB_OP_INLIST;
  } else if (pbReqCommon_Is(t, "BETWEEN") &&
             pbReqCommon_Accepts(PB_OP_BETWEEN, col->ValueKind, col->FilterKind)) {
    Tokenizer_Accept(tok);
    return negated ? PB_OP_NOTBETWEEN : PB_OP_BETWEEN;
  }
  Tokenizer_Reject(tok);
  return op;
}

// One element of a list or range bound, by value kind.
bool pbReqCommon_ReadNumber(Tokenizer* tok, int vk, PBReqValue* into, int at) {
  // at < 0 stores into the single value; otherwise at is an index into the list the caller has
  // already sized.
  if (vk == PB_VK_DOUBLE) return PBReqCommon_ParseDouble(tok, at < 0 ? &into->Double : &into->DoubleList[at]);
  int v = 0;
  if (!PBReqCommon_ParseInteger(tok, &v)) return false;
  if (at < 0)
    into->Int = v;
  else
    into->IntList[at] = v;
  return true;
}

// Reads "[v1,v2,...]" in two passes: a look-ahead counts the commas to size the array, then the
// tokens are read again for real. For "[4,8,15]" it counts 2 commas, so n is 3 and 12 bytes are
// taken for an int list.
bool pbReqCommon_ReadList(Tokenizer* tok, char* err, GetCondition* c) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (pbReqCommon_None(t, kind)) {
    pbReqCommon_Error(err, "Expexted '[' found Token == NULL ");
    return false;
  }
  if (strcmp(t, "[") != 0) {
    pbReqCommon_Error(err, "Expected '[' found '%s' ", t);
    return false;
  }
  // Lists exist only for integer and double columns; this returns false without setting an error
  // text.
  if (!pbReqCommon_IsNumeric(c->ValueKind)) return false;
  int commas = 0;
  for (;;) {
    t = Tokenizer_PeekToken(tok, &kind);
    if (pbReqCommon_None(t, kind)) {
      Tokenizer_Reject(tok);
      pbReqCommon_Error(err, "Expected a list");
      return false;
    }
    if (strcmp(t, "]") == 0) break;
    if (strcmp(t, ",") == 0) commas++;
  }
  // Rewinds to the "[" that was just consumed, undoing the look-ahead, so the element loop below
  // reads from the first element.
  Tokenizer_Reject(tok);
  // Each comma adds one element, so "[]" still gives n = 1, and its read fails at the "]" with
  // "Expected an integer ".
  int n = commas + 1;
  size_t elem = c->ValueKind == PB_VK_DOUBLE ? sizeof(double) : sizeof(int32_t);
  void* list = PBReqCommon_Alloc(elem * static_cast<size_t>(n));
  if (!list) return false;
  if (c->ValueKind == PB_VK_DOUBLE)
    c->Value.DoubleList = static_cast<double*>(list);
  else
    c->Value.IntList = static_cast<int32_t*>(list);
  c->ListCount = n;
  for (int i = 0; i < n; i++) {
    // Every element is followed by "," except the last one, which must be followed by "]".
    bool last = i == n - 1;
    if (!pbReqCommon_ReadNumber(tok, c->ValueKind, &c->Value, i)) {
      if (c->ValueKind == PB_VK_DOUBLE)
        pbReqCommon_Error(err, "Expected a float ");
      else
        pbReqCommon_Error(err, last ? "Expected an integer " : "Expected an integer");
      return false;
    }
    if (!pbReqCommon_Expect(tok, err, last ? "]" : ",")) return false;
  }
  return true;
}

// Reads "(low,high)" into Value and Upper; both bounds use the column's value kind.
bool pbReqCommon_ReadRange(Tokenizer* tok, char* err, GetCondition* c) {
  const char* bad = c->ValueKind == PB_VK_DOUBLE ? "Expected a float " : "Expected an integer ";
  if (!pbReqCommon_Expect(tok, err, "(")) return false;
  if (!pbReqCommon_ReadNumber(tok, c->ValueKind, &c->Value, -1)) {
    pbReqCommon_Error(err, "%s", bad);
    return false;
  }
  if (!pbReqCommon_Expect(tok, err, ",")) return false;
  if (!pbReqCommon_ReadNumber(tok, c->ValueKind, &c->Upper, -1)) {
    pbReqCommon_Error(err, "%s", bad);
    return false;
  }
  return pbReqCommon_Expect(tok, err, ")");
}

bool pbReqCommon_ReadText(Tokenizer* tok, char* err, GetCondition* c) {
  // Each text value gets its own PBREQCOMMON_TEXT_SIZE buffer in the request pool, so a string can
  // hold at most 2047 characters.
  c->Value.Text = static_cast<char*>(PBReqCommon_Alloc(PBREQCOMMON_TEXT_SIZE));
  if (!c->Value.Text) return false;
  if (PBReqCommon_ParseString(tok, c->Value.Text, PBREQCOMMON_TEXT_SIZE)) return true;
  pbReqCommon_Error(err, "Expected a string ");
  return false;
}

bool pbReqCommon_ReadValue(Tokenizer* tok, char* err, GetCondition* c) {
  switch (c->Operator) {
    case PB_OP_INLIST:
    case PB_OP_NOTINLIST:
      return pbReqCommon_ReadList(tok, err, c);
    case PB_OP_BETWEEN:
    case PB_OP_NOTBETWEEN:
      return pbReqCommon_ReadRange(tok, err, c);
    case PB_OP_TRUE:
    case PB_OP_FALSE:
      // TRUE and FALSE read no value: the operator word itself decides, stored as 1 or 0.
      c->Value.Int = c->Operator == PB_OP_TRUE;
      return true;
    case PB_OP_EMPTY:
    case PB_OP_NOTEMPTY: {
      int kind;
      const char* t = Tokenizer_GetToken(tok, &kind);
      if (pbReqCommon_None(t, kind)) {
        pbReqCommon_Error(err, "Expected 'EMPTY' or 'NOTEMPTY' found Token == NULL ");
        return false;
      }
      if (strcmp(t, "EMPTY") != 0 && strcmp(t, "NOTEMPTY") != 0) {
        pbReqCommon_Error(err, "Expected 'EMPTY' or 'NOTEMPTY' found '%s' ", t);
        return false;
      }
      // Any token other than EMPTY or NOTEMPTY was refused above, so this stores 1 for NOTEMPTY
      // and 0 for EMPTY.
      c->Value.Int = strcmp(t, "NOTEMPTY") == 0;
      return true;
    }
    case PB_OP_LIKE:
      if (c->ValueKind == PB_VK_TEXT) return pbReqCommon_ReadText(tok, err, c);
      pbReqCommon_Error(err, "Error parsing argument ");
      return false;
    default:
      break;
  }
  // All remaining operators compare against a single value; a boolean column is read as an
  // integer.
  if (c->ValueKind == PB_VK_TEXT) return pbReqCommon_ReadText(tok, err, c);
  bool ok = (c->ValueKind == PB_VK_INT || c->ValueKind == PB_VK_BOOL || c->ValueKind == PB_VK_DOUBLE) &&
            pbReqCommon_ReadNumber(tok, c->ValueKind == PB_VK_DOUBLE ? PB_VK_DOUBLE : PB_VK_INT, &c->Value, -1);
  if (!ok) pbReqCommon_Error(err, "Error parsing argument ");
  return ok;
}

// Outcome of one item: Done when it was read, End when the closing "}" was consumed, Failed after
// an error.
enum class pbReqCommon_Item { Done, End, Failed };

// Keeps the tail of each list, so fields and conditions are chained in the order the request wrote
// them. Request->Fields and Request->Conditions are set by the first append.
struct pbReqCommon_Builder {
  ParsedGetRequest* Request;
  GetCondition* LastCondition;
  SelectedField* LastField;

  SelectedField* addField(const ColumnDef* col) {
    SelectedField* f = PBReqCommon_AddSelectedField(LastField);
    if (!f) return nullptr;
    f->ColumnId = static_cast<int32_t>(col->Id);
    f->ValueKind = col->ValueKind;
    // The first field becomes the list head; later fields are linked in after LastField by
    // PBReqCommon_AddSelectedField.
    if (!LastField) Request->Fields = f;
    return LastField = f;
  }
  // Appends at the tail. PBReqCommon_AddCondition would put the condition at the head and reverse
  // the request's order.
  GetCondition* addCondition() {
    auto* c = static_cast<GetCondition*>(PBReqCommon_Alloc(sizeof(GetCondition)));
    if (!c) return nullptr;
    if (LastCondition)
      LastCondition->Next = c;
    else
      Request->Conditions = c;
    return LastCondition = c;
  }
};

// Reads one "name;" or "name OP value;" item, or a nested list, and adds it to the request. A
// leading "*" makes the item a hidden one: its condition filters but its column is not selected.
pbReqCommon_Item pbReqCommon_ReadItem(Tokenizer* tok, char* err, const ColumnDef* columns, pbReqCommon_Builder& b) {
  using Item = pbReqCommon_Item;
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (pbReqCommon_None(t, kind)) {
    pbReqCommon_Error(err, "Token == NULL");
    return Item::Failed;
  }
  // "}" closes the request; the caller stops its loop on End.
  if (strcmp(t, "}") == 0) {
    Tokenizer_Accept(tok);
    return Item::End;
  }
  bool hidden = strcmp(t, "*") == 0;
  if (hidden) {
    Tokenizer_Accept(tok);
    t = Tokenizer_PeekToken(tok, &kind);
    if (pbReqCommon_None(t, kind)) {
      pbReqCommon_Error(err, "Token == NULL");
      return Item::Failed;
    }
  }
  // The lookup uses the peeked token text, so the name is matched before the token is consumed.
  const ColumnDef* col = ParBank_FindColumnByName(columns, t);
  if (!col) {
    pbReqCommon_Error(err, "Unknown keyword '%s' ", t);
    return Item::Failed;
  }
  if (col->NestedParser) {
    // The nested list starts with the column name as its own keyword.
    Tokenizer_Reject(tok);
    SelectedField* f = b.addField(col);
    // The nested parser reads the whole "Name{...}" block itself; a null return fails the whole
    // request.
    if (!f || !(f->Sub = col->NestedParser(tok, static_cast<int>(col->Id), f))) return Item::Failed;
    return Item::Done;
  }
  Tokenizer_Accept(tok);
  t = Tokenizer_PeekToken(tok, &kind);
  if (pbReqCommon_None(t, kind)) {
    pbReqCommon_Error(err, "Token == NULL");
    return Item::Failed;
  }
  int op = 0;
  // A bare ";" selects the column and sets no condition.
  if (strcmp(t, ";") == 0) {
    Tokenizer_Accept(tok);
  } else {
    Tokenizer_Reject(tok);
    op = pbReqCommon_ReadOperator(tok, col);
  }
  // The field is added even when the operator was not accepted (op 0), so that item still selects
  // its column.
  if (!hidden && !b.addField(col)) return Item::Failed;
  if (!op) return Item::Done;
  // The condition gets the column's value kind, which decides both how pbReqCommon_ReadValue reads
  // the value and how PBReqCommon_TestCondition compares it.
  GetCondition* c = b.addCondition();
  if (!c) return Item::Failed;
  c->ColumnId = static_cast<int32_t>(col->Id);
  c->Operator = op;
  c->ValueKind = col->ValueKind;
  if (!pbReqCommon_ReadValue(tok, err, c) || !pbReqCommon_Expect(tok, err, ";")) return Item::Failed;
  return Item::Done;
}

template <typename T>
int pbReqCommon_Compare(int op, T v, T low, T high, const T* list, int n) {
  auto inList = [&] {
    for (int i = 0; i < n; i++)
      if (list[i] == v) return true;
    return false;
  };
  switch (op) {
    case PB_OP_EQUAL: return v == low;
    case PB_OP_NOTEQUAL: return v != low;
    case PB_OP_INLIST: return inList();
    case PB_OP_NOTINLIST: return !inList();
    case PB_OP_BETWEEN: return low <= v && v <= high;
    case PB_OP_NOTBETWEEN: return v < low || v > high;
    case PB_OP_GREATER: return v > low;
    case PB_OP_GREATEREQUAL: return v >= low;
    case PB_OP_LESS: return v < low;
    case PB_OP_LESSEQUAL: return v <= low;
    case PB_OP_TRUE: return v != 0;
    case PB_OP_FALSE: return v == 0;
    default: return 0;
  }
}

// Storage class of a set of columns: 1 memory (storage 3 counts as memory), 2 database only,
// 3 mixed. Storage 3 lives in both places, so it goes with either class whatever the order of
// the columns; storage 0 is ignored for fields and makes conditions mixed.
struct pbReqCommon_StorageSeen {
  // Records which storage kinds the visited columns use; add fails on a column id not in the
  // table.
  bool Mem = false, Db = false, Both = false, None = false;
  bool add(const ColumnDef* table, int columnId) {
    const ColumnDef* col = ParBank_FindColumnById(table, columnId);
    if (!col) return false;
    switch (col->Storage) {
      case PB_STORE_MEM: Mem = true; break;
      case PB_STORE_DB: Db = true; break;
      case PB_STORE_BOTH: Both = true; break;
      default: None = true; break;
    }
    return true;
  }
  int result(bool noneMixes) const {
    bool known = Mem || Db || Both;
    // Mem with Db gives 3. Db with Both gives 2, Mem with Both gives 1, and Both alone gives 1.
    // For conditions, an unknown storage next to any known one gives 3; for fields it is ignored,
    // so None with Mem gives 1. None alone gives 0.
    if ((Mem && Db) || (noneMixes && None && known)) return 3;
    if (Db) return 2;
    return known ? 1 : 0;
  }
};

// The StructID stamp marks a request built by PBReqCommon_ParseGetRequest; any other pointer is
// refused by the functions that take a request.
bool pbReqCommon_Valid(const ParsedGetRequest* r) { return r && r->StructID == PARSEDGETREQUEST_STRUCT_ID; }

}  // namespace

// Creates the pool once; later calls keep the existing pool. Returns 0 when a pool exists and -1
// when creation failed.
int PBReqCommon_InitPool() {
  if (!RequestPool) RequestPool = ScriptMemPool_CreateRounded(PBREQCOMMON_POOL_SIZE, 4);
  return RequestPool ? 0 : -1;
}

// Takes the pool variable by address so the pool can be created on the first allocation when
// InitPool was never called.
void* PBReqCommon_AllocAligned(size_t size, size_t unit) {
  return ScriptMemPool_LazyAllocAligned(&RequestPool, PBREQCOMMON_POOL_SIZE, size, unit);
}

void* PBReqCommon_Alloc(size_t size) { return PBReqCommon_AllocAligned(size, pbReqCommon_Unit); }

// After this, every request, condition, field, list, text and sub-query returned earlier points
// into emptied memory and must not be used.
void PBReqCommon_ResetPools() {
  PBReqReply_ResetOutputPool();
  ScriptMemPool_Reset(RequestPool);
}

ScriptMemPool* PBReqCommon_GetPool() { return RequestPool; }

uint32_t PBReqCommon_GetFreeSpace() { return ScriptMemPool_FreeSpace(RequestPool); }

// Parses "keyword{item;item;...}". A different keyword is not an error: the token is left unread
// and null is returned without an error text, so callers can try each type's keyword in turn.
ParsedGetRequest* PBReqCommon_ParseGetRequest(const char* keyword, const ColumnDef* columns, Tokenizer* tok) {
  if (!keyword || !columns || !tok) return nullptr;
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (pbReqCommon_None(t, kind) || strcmp(t, keyword) != 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  char* err = ParBank_GetErrorText();
  t = Tokenizer_GetToken(tok, &kind);
  if (pbReqCommon_None(t, kind)) {
    pbReqCommon_Error(err, "Missing '{' found Token == NULL ");
    return nullptr;
  }
  if (strcmp(t, "{") != 0) {
    pbReqCommon_Error(err, "Missing '{' ");
    return nullptr;
  }
  // The request is allocated only after "{" is seen, so a request that failed before it takes
  // nothing from the pool.
  auto* request = static_cast<ParsedGetRequest*>(PBReqCommon_Alloc(sizeof(ParsedGetRequest)));
  if (!request) return nullptr;
  request->StructID = PARSEDGETREQUEST_STRUCT_ID;
  pbReqCommon_Builder b{request, nullptr, nullptr};
  for (;;) {
    pbReqCommon_Item r = pbReqCommon_ReadItem(tok, err, columns, b);
    if (r == pbReqCommon_Item::Failed) return nullptr;
    if (r == pbReqCommon_Item::End) break;
  }
  // Columns is set only after every item is read; the storage checks and the filter use it to look
  // up column ids.
  request->Columns = columns;
  return request;
}

SubQuery* PBReqCommon_NewSubQuery(ParsedGetRequest* request, const char* listName, int mode, PBValueGetter getter,
                                  PBValuePrinter printer) {
  auto* sq = static_cast<SubQuery*>(PBReqCommon_Alloc(sizeof(SubQuery)));
  if (!sq) return nullptr;
  // The name is copied into the request pool so it stays valid for as long as the request does.
  if (listName) {
    size_t n = strlen(listName) + 1;
    auto* name = static_cast<char*>(PBReqCommon_Alloc(n));
    if (!name) return nullptr;
    memcpy(name, listName, n);
    sq->Name = name;
  }
  sq->Request = request;
  sq->Getter = getter;
  sq->Printer = printer;
  sq->Mode = mode;
  return sq;
}

// Parses a nested list, checks that every condition and field of it can be served from memory, and
// adds the parent link condition, whose value is filled in later.
SubQuery* PBReqCommon_ParseSubQuery(Tokenizer* tok, const char* listName, const ColumnDef* childColumns,
                                    PBValueGetter getter, PBValuePrinter printer, int indexColumnId,
                                    int parentColumnId) {
  // Nested lists being read in this thread, one inside the other.
  static thread_local int depth = 0;
  // The guard raises depth on entry and lowers it on every return path, so an early return leaves
  // the count correct. The check after the increment lets PBREQCOMMON_MAX_NESTING levels through
  // and refuses the next one.
  struct Level {
    Level() { depth++; }
    ~Level() { depth--; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  } level;
  if (depth > PBREQCOMMON_MAX_NESTING) {
    pbReqCommon_Error(ParBank_GetErrorText(), "Request nested too deeply ");
    return nullptr;
  }
  ParsedGetRequest* r = PBReqCommon_ParseGetRequest(listName, childColumns, tok);
  if (!r) return nullptr;
  // A nested list is filtered per parent in memory: nothing of it may need the database.
  int cs = PBReqCommon_GetConditionStorage(r);
  // Storage 2 or 3 needs the database, so the nested list is refused, here without an error text.
  if (cs != 0 && cs != 1) return nullptr;
  // Each selected field must live in memory, directly or through storage 3.
  for (const SelectedField* f = r->Fields; f; f = f->Next) {
    const ColumnDef* col = ParBank_FindColumnById(childColumns, f->ColumnId);
    if (!col || (col->Storage != PB_STORE_MEM && col->Storage != PB_STORE_BOTH)) return nullptr;
  }
  const ColumnDef* indexCol = ParBank_FindColumnById(childColumns, indexColumnId);
  const ColumnDef* parentCol = ParBank_FindColumnById(childColumns, parentColumnId);
  if (!indexCol || !parentCol) return nullptr;
  SubQuery* sq = PBReqCommon_NewSubQuery(r, listName, 1, getter, printer);
  if (!sq) return nullptr;
  // A list without conditions gets "index > 0". Its value starts as {} (zero), so every slot whose
  // index is positive matches.
  if (!r->Conditions) {
    GetCondition* c = PBReqCommon_AddCondition(r);
    if (!c) return nullptr;
    *c = GetCondition{indexColumnId, PB_OP_GREATER, indexCol->ValueKind, {}, {}, 0, c->Next};
  }
  // First of all: the reply builder fills in each parent's index here.
  GetCondition* c = PBReqCommon_AddCondition(r);
  if (!c) return nullptr;
  *c = GetCondition{parentColumnId, PB_OP_EQUAL, parentCol->ValueKind, {}, {}, 0, c->Next};
  return sq;
}

// Puts the condition at the head of the list, so the one added last is tested first.
GetCondition* PBReqCommon_AddCondition(ParsedGetRequest* request) {
  if (!pbReqCommon_Valid(request)) return nullptr;
  auto* c = static_cast<GetCondition*>(PBReqCommon_Alloc(sizeof(GetCondition)));
  if (!c) return nullptr;
  c->Next = request->Conditions;
  request->Conditions = c;
  return c;
}

// With no field to follow, the new field is unlinked and the caller must attach it.
SelectedField* PBReqCommon_AddSelectedField(SelectedField* after) {
  auto* f = static_cast<SelectedField*>(PBReqCommon_Alloc(sizeof(SelectedField)));
  if (!f) return nullptr;
  if (after) {
    f->Next = after->Next;
    after->Next = f;
  }
  return f;
}

// Reads an optional "-" token and then one number token. "-2147483648" parses to 2147483648, is
// negated and fits, while "2147483648" is out of range and fails.
int PBReqCommon_ParseInteger(Tokenizer* tok, int* value) {
  if (!tok || !value) return 0;
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  bool negative = pbReqCommon_Is(t, "-");
  if (negative) t = Tokenizer_GetToken(tok, &kind);
  if (!t || kind != TOKEN_NUMBER) return 0;
  char* end = nullptr;
  errno = 0;
  // Base 10, with end checked below, so a number token with trailing characters fails.
  long long v = strtoll(t, &end, 10);
  if (negative) v = -v;
  bool inRange = errno != ERANGE && v >= INT_MIN && v <= INT_MAX;
  if (inRange) *value = static_cast<int>(v);
  return inRange && end && *end == '\0';
}

// Reads a quoted string character by character from the raw text, keeping escapes in their escaped
// form, and writes at most size bytes including the terminator.
int PBReqCommon_ParseString(Tokenizer* tok, char* buffer, int size) {
  if (!tok || !buffer || size <= 0) return 0;
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  // Only the opening quote comes from the token; the rest is read through Tokenizer_GetChar until
  // the closing quote.
  if (!t || t[0] != '"') return 0;
  int n = 0;
  for (;;) {
    const char* c = Tokenizer_GetChar(tok);
    if (!c) return 0;
    char ch = *c;
    if (ch == '"') {
      if (n + 1 > size) return 0;
      buffer[n] = '\0';
      return 1;
    }
    // A raw newline is stored as the two characters "\n", so it takes two bytes of the buffer.
    if (ch == '\n') {
      if (n + 2 > size) return 0;
      buffer[n++] = '\\';
      buffer[n++] = 'n';
    } else if (ch == '\\') {
      const char* e = Tokenizer_GetEscape(tok);
      if (!e) return 0;
      int len = static_cast<int>(strlen(e));
      // The backslash and the escape text must both fit; the closing quote still needs one more
      // byte for the terminator.
      if (n + 1 + len > size) return 0;
      buffer[n++] = '\\';
      memcpy(buffer + n, e, static_cast<size_t>(len));
      n += len;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      // Tab, backspace, form feed, carriage return and the other control characters have no
      // place raw in a JSON string.
      return 0;
    } else {
      if (n + 1 > size) return 0;
      buffer[n++] = ch;
    }
  }
}

// Reads a floating-point number straight from the characters rather than from tokens, collecting
// sign, digits, point and exponent into a local buffer for strtod. "-1.5e+3;" collects "-1.5e+3"
// and leaves the ";" unread.
int PBReqCommon_ParseDouble(Tokenizer* tok, double* value) {
  if (!tok || !value) return 0;
  char text[pbReqCommon_DoubleMax + 1];
  int n = 0;
  bool tooLong = false;
  // Appends a character while there is room; past the limit it only records that the text was too
  // long, so reading continues to the end of the number.
  auto add = [&](int ch) {
    if (n >= pbReqCommon_DoubleMax)
      tooLong = true;
    else
      text[n++] = static_cast<char>(ch);
  };
  auto peek = [&]() -> int {
    const char* c = Tokenizer_PeekChar(tok);
    return c ? static_cast<unsigned char>(*c) : -1;
  };
  auto isDigit = [](int ch) { return ch >= '0' && ch <= '9'; };
  // Drops any token already peeked, so character reading starts at the current read position.
  Tokenizer_Reject(tok);
  int ch = peek();
  while (ch == ' ' || (ch >= '\t' && ch <= '\r')) ch = peek();
  if (ch == '+' || ch == '-') {
    add(ch);
    ch = peek();
  }
  // "inf" and "nan" are read as the letter plus at most two more characters; with a sign, "+inf"
  // and "-inf" are accepted, and "-nan" is refused.
  if (ch == 'i' || ch == 'n') {
    add(ch);
    for (int i = 0; i < 2 && (ch = peek()) >= 0; i++) add(ch);
    Tokenizer_Accept(tok);
    text[n] = '\0';
    if (strcmp(text, "inf") == 0 || strcmp(text, "+inf") == 0) {
      *value = std::numeric_limits<double>::infinity();
    } else if (strcmp(text, "-inf") == 0) {
      *value = -std::numeric_limits<double>::infinity();
    } else if (strcmp(text, "nan") == 0) {
      *value = std::numeric_limits<double>::quiet_NaN();
    } else {
      return 0;
    }
    return 1;
  }
  // digit records whether at least one digit appeared, so "." or "-" alone fails instead of
  // parsing as zero.
  bool digit = false;
  for (; isDigit(ch) || ch == '.'; ch = peek()) {
    digit = digit || isDigit(ch);
    add(ch);
  }
  if (ch == 'e' || ch == 'E') {
    add(ch);
    ch = peek();
    if (ch == '+' || ch == '-') {
      add(ch);
      ch = peek();
    }
    for (; isDigit(ch); ch = peek()) add(ch);
  }
  // The first character that is not part of the number stays for the caller.
  if (ch >= 0) Tokenizer_UnpeekChar(tok);
  Tokenizer_Accept(tok);
  text[n] = '\0';
  // The whole collected text must be consumed: "1e" stops strtod at the "e", and "1.2.3" stops it
  // at the second point, so both fail.
  if (tooLong || !digit) return 0;
  char* end = nullptr;
  double v = strtod(text, &end);
  if (!end || *end) return 0;
  *value = v;
  return 1;
}

// Reads "[n,n,...]" in two passes: a look-ahead counts the number tokens and refuses any token
// that is neither a number nor a comma, then the values are read.
int PBReqCommon_ParseIntegerArray(Tokenizer* tok, int32_t** array, int* count, int maximum) {
  if (!tok || !array || !count) return 0;
  int kind;
  Tokenizer_Reject(tok);
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!pbReqCommon_Is(t, "[")) {
    printf("PBReqCommon: Invalid syntax for array, expected '[' found '%s'. \n", t ? t : "");
    Tokenizer_Reject(tok);
    return 0;
  }
  int n = 0;
  // The look-ahead ends at "]"; reaching the end of the text fails without a message.
  for (;;) {
    t = Tokenizer_PeekToken(tok, &kind);
    if (pbReqCommon_None(t, kind)) {
      Tokenizer_Reject(tok);
      return 0;
    }
    if (strcmp(t, "]") == 0) break;
    if (kind == TOKEN_NUMBER) {
      n++;
    } else if (strcmp(t, ",") != 0) {
      printf("PBReqCommon: Invalid syntax for array, expected ',' found '%s'. \n", t);
      Tokenizer_Reject(tok);
      return 0;
    }
  }
  Tokenizer_Reject(tok);
  // More than maximum elements fails before anything is allocated.
  if (n > maximum) return 0;
  // An empty array still gets one element of storage, so *array is never null on success.
  auto* elements = static_cast<int32_t*>(PBReqCommon_Alloc(sizeof(int32_t) * static_cast<size_t>(n ? n : 1)));
  if (!elements) {
    TVLOG_ERROR("PBReqCommon: Failed to allocate memory for integer array.");
    return 0;
  }
  // Commas are skipped in any number, so "[1,,2]" and "[,1]" read the same as "[1,2]".
  auto skipCommas = [&] {
    while (pbReqCommon_Is(Tokenizer_PeekToken(tok, &kind), ",")) Tokenizer_Accept(tok);
    Tokenizer_Reject(tok);
  };
  // Consumes the "[" that the look-ahead left unread.
  Tokenizer_GetToken(tok, &kind);  // "["
  for (int i = 0; i < n; i++) {
    skipCommas();
    int v = 0;
    if (!PBReqCommon_ParseInteger(tok, &v)) {
      printf("PBReqCommon: Failed to parse integer value from '%s'\n", tok->Token);
      return 0;
    }
    elements[i] = v;
  }
  skipCommas();
  Tokenizer_GetToken(tok, &kind);  // "]"
  *array = elements;
  *count = n;
  return 1;
}

// Classifies the storage of the condition columns; an unknown column id or an invalid request
// gives 0.
int PBReqCommon_GetConditionStorage(const ParsedGetRequest* request) {
  if (!pbReqCommon_Valid(request)) return 0;
  pbReqCommon_StorageSeen seen;
  for (const GetCondition* c = request->Conditions; c; c = c->Next)
    if (!seen.add(request->Columns, c->ColumnId)) return 0;
  return seen.result(true);
}

// Same classification for the selected fields, where a column of unknown storage does not make the
// result mixed.
int PBReqCommon_GetFieldStorage(const ParsedGetRequest* request) {
  if (!pbReqCommon_Valid(request)) return 0;
  pbReqCommon_StorageSeen seen;
  for (const SelectedField* f = request->Fields; f; f = f->Next)
    if (!seen.add(request->Columns, f->ColumnId)) return 0;
  return seen.result(false);
}

// Returns the indices of the slots that match every condition, in ascending order, in an array
// from the request pool; *count gets the number of them.
int* PBReqCommon_FilterInMemory(const ParsedGetRequest* request, PBValueGetter getter, int* count) {
  if (!pbReqCommon_Valid(request) || !getter || !count) return nullptr;
  *count = 0;
  int capacity = 64;
  auto* found = static_cast<int*>(PBReqCommon_Alloc(sizeof(int) * static_cast<size_t>(capacity)));
  if (!found) return nullptr;
  // A condition "i=N" names the one slot that can match, "i=[a,b,...]" the slots from the least to
  // the greatest of its list: look at those alone instead of every slot.
  int first = 1;
  // Stopping one below INT_MAX keeps index++ from overflowing after the last slot. Two equal
  // conditions on column 1, such as 3 and 5, give first 5 and last 3, and nothing is scanned. A
  // list [7,3,9] scans slots 3 to 9.
  int last = INT_MAX - 1;
  for (const GetCondition* c = request->Conditions; c; c = c->Next) {
    if (c->ColumnId != 1 || c->ValueKind != PB_VK_INT) continue;
    if (c->Operator == PB_OP_EQUAL) {
      first = std::max(first, static_cast<int>(c->Value.Int));
      last = std::min(last, static_cast<int>(c->Value.Int));
    } else if (c->Operator == PB_OP_INLIST && c->ListCount > 0) {
      const int32_t* list = c->Value.IntList;
      first = std::max(first, static_cast<int>(*std::min_element(list, list + c->ListCount)));
      last = std::min(last, static_cast<int>(*std::max_element(list, list + c->ListCount)));
    }
  }
  // Each condition is still tested per slot, so narrowing only skips slots that could not match.
  for (int index = first; index <= last; index++) {
    int status = 0;
    bool match = true;
    if (!request->Conditions) {
      // Only the callers' own requests come without conditions: take every valid slot.
      match = getter(index, 1, &status) != nullptr;
    }
    for (const GetCondition* c = request->Conditions; c && match; c = c->Next) {
      const void* v = getter(index, c->ColumnId, &status);
      match = status == 0 && v && PBReqCommon_TestCondition(c, v);
    }
    // A status of 1 from the getter ends the scan at this slot; any other non-zero status only
    // makes this slot fail.
    if (status == 1) break;
    if (!match) continue;
    if (*count == capacity) {
      // The pool only grows: take a twice larger array and leave the old one behind.
      auto* more = static_cast<int*>(PBReqCommon_Alloc(sizeof(int) * static_cast<size_t>(capacity) * 2));
      if (!more) return nullptr;
      memcpy(more, found, sizeof(int) * static_cast<size_t>(capacity));
      found = more;
      capacity *= 2;
    }
    found[(*count)++] = index;
  }
  return found;
}

// Compares by the condition's value kind, not the column's, so value must point to data of that
// kind.
int PBReqCommon_TestCondition(const GetCondition* c, const void* value) {
  if (!c || !value) return 0;
  switch (c->ValueKind) {
    case PB_VK_INT:
    case PB_VK_BOOL:
      return pbReqCommon_Compare<int32_t>(c->Operator, *static_cast<const int32_t*>(value), c->Value.Int,
                                          c->Upper.Int, c->Value.IntList, c->ListCount);
    case PB_VK_DOUBLE:
      return pbReqCommon_Compare<double>(c->Operator, *static_cast<const double*>(value), c->Value.Double,
                                         c->Upper.Double, c->Value.DoubleList, c->ListCount);
    case PB_VK_TEXT: {
      const char* text = static_cast<const char*>(value);
      switch (c->Operator) {
        case PB_OP_EQUAL: return c->Value.Text && strcmp(text, c->Value.Text) == 0;
        case PB_OP_NOTEQUAL: return c->Value.Text && strcmp(text, c->Value.Text) != 0;
        case PB_OP_LIKE: return c->Value.Text && PBReqCommon_Like(text, c->Value.Text);
        case PB_OP_EMPTY: return text[0] == '\0';
        case PB_OP_NOTEMPTY: return text[0] != '\0';
        default: return 0;
      }
    }
    // Points and integer-array conditions pass every slot here.
    case PB_VK_POINTS:
    case PB_VK_INTARRAY:
      return 1;  // not evaluated in memory
    default:
      return 0;
  }
}

// SQL-style match: "%" stands for any run of characters, including none, and "_" for exactly one;
// there is no escape for a literal "%" or "_".
int PBReqCommon_Like(const char* text, const char* pattern) {
  if (!text || !pattern) return 0;
  // Greedy match with one back-tracking point: the last "%" seen and where the text stood then.
  const char* star = nullptr;
  const char* mark = nullptr;
  // Matching "abcb" against "a%b": "a" matches and "%" marks the text at "b". That "b" matches but
  // the pattern ends early, so it retries from "c", fails, and retries from the last "b", which
  // matches to the end.
  while (*text) {
    if (*pattern == '%') {
      while (*pattern == '%') pattern++;
      if (!*pattern) return 1;
      star = pattern;
      mark = text;
    } else if (*pattern && (*pattern == '_' || *pattern == *text)) {
      pattern++;
      text++;
    } else if (star) {
      // Go back to just after the last "%" and let it absorb one more character of the text.
      pattern = star;
      text = ++mark;
    } else {
      return 0;
    }
  }
  while (*pattern == '%') pattern++;
  return *pattern == '\0';
}
