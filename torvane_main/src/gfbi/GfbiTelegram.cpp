// Telegram definitions: the TELEGRAM block, the question and answer forms over the frame buffers,
// the data types, and the per-device instances.
#include "GfbiTelegram.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <mutex>

#include "GfbiChecksum.h"
#include "GfbiDevDef.h"
#include "GfbiManuel.h"
#include "GfbiServices.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"
#include "Variable.h"

namespace {

// Kind numbers handed out at registration; each stays -1 until GFBI_Telegram_RegisterKeywords,
// GFBI_Telegram_RegisterExprKind or GFBI_Telegram_RegisterStatementKind has stored the registered
// value.
int tgIdentKind = -1;
// Context flags from Script_NewContextFlag; parse functions test them with & against the ctx
// bitmask to learn whether they sit in a QUESTION list, an inner write list, an ANSWER list or an
// inner read list.
int tgQuestionCtx, tgQuestionExprCtx, tgAnswerCtx, tgAnswerExprCtx;
int tgExprKind = -1, tgStatementKind = -1;
// Guards the body of GFBI_Telegram_RegisterKeywords so reserved words and context flags are set up
// once, even if several threads or register calls reach it.
std::once_flag tgOnce;
// The largest index plus size that the answer code being compiled reads, per compiling thread.
thread_local int tgAnswerReach = 0;

// Question forms: SETDATA is "DATA := expr;" inside an inner write list, WRITEHEX "DATA[i] :=
// HEX(x);", WRITE a typed assignment, WRITEINNER "DATA[i] <- TYPE(statements);". Answer forms:
// CMPHEX "DATA[i] = HEX(x);", CMP "DATA[i] = TYPE(expr);", READINNER "DATA[i] ->
// TYPE(statements);".
enum TgForm { TG_NONE, TG_SETDATA = 1, TG_WRITEHEX, TG_CMPHEX, TG_WRITE, TG_WRITEINNER, TG_CMP, TG_READINNER };

// One parsed telegram statement. Index is the byte offset into the question or answer buffer.
// Value holds the expression of SETDATA, WRITE and CMP, Inner the statement list of WRITEINNER and
// READINNER, and Hex the number from HEX(...). Env is taken from the scope at parse time and used
// at run time to find the current telegram instance.
struct TgStatement : Statement {
  int32_t Index;
  int32_t Form;
  int32_t DataType;
  Expr* Value;
  Statement* Inner;
  Environment* Env;
  double Hex;
};

// One parsed telegram expression. Index is used only for typed buffer reads. DATA, TIMESTAMP and
// RECEIVEDANSWERSIZE read fields of the instance and leave the buffer untouched.
struct TgExpr : Expr {
  int32_t Index;
  Environment* Env;
  int32_t DataType;
};

// A word's position in this table is the type code that tg_TypeOfWord returns, and the code
// compares it against GFBI_DATA, GFBI_TIMESTAMP and so on. Null entries hold positions that have
// no word.
constexpr const char* tgTypeWords[] = {nullptr, "DATA", "BYTE", "SBYTE", "WORD", "RWORD", "INT", "RINT",
                                       "WORD32", "RWORD32", "INT32", "RINT32", "FLOAT", "DOUBLE", "TIMESTAMP",
                                       nullptr, "RFLOAT", "BSFLOAT", "WSFLOAT", "RDOUBLE", "BSWORD32",
                                       "WSWORD32", "BSINT32", "WSINT32", "RECEIVEDANSWERSIZE"};
// Number of entries including the null ones, so the loops below cover every position.
constexpr int tgTypeCount = sizeof tgTypeWords / sizeof tgTypeWords[0];

// Returns the type code of a word, or 0 for a null or unknown word. The scan starts at 1 because 0
// is the "not a type word" result.
int tg_TypeOfWord(const char* w) {
  if (!w) return 0;
  for (int i = 1; i < tgTypeCount; i++)
    if (tgTypeWords[i] && strcmp(tgTypeWords[i], w) == 0) return i;
  return 0;
}

// Byte positions of a value in memory, as significance (0 = most significant byte).
constexpr uint8_t tgLE4[] = {3, 2, 1, 0}, tgBE4[] = {0, 1, 2, 3}, tgCDAB[] = {2, 3, 0, 1}, tgBADC[] = {1, 0, 3, 2};
constexpr uint8_t tgLE2[] = {1, 0}, tgBE2[] = {0, 1};
constexpr uint8_t tgLE8[] = {7, 6, 5, 4, 3, 2, 1, 0}, tgBE8[] = {0, 1, 2, 3, 4, 5, 6, 7};

// Picks the byte-significance table for a multi-byte type. It returns null for one-byte and
// non-buffer types, which never reach tg_Load or tg_Store. Only the byte-swapped integers depend
// on the write flag.
const uint8_t* tg_Order(int code, bool write) {
  switch (code) {
    case GFBI_WORD: case GFBI_INT: return tgLE2;
    case GFBI_RWORD: case GFBI_RINT: return tgBE2;
    case GFBI_WORD32: case GFBI_INT32: case GFBI_FLOAT: return tgLE4;
    case GFBI_RWORD32: case GFBI_RINT32: case GFBI_RFLOAT: return tgBE4;
    case GFBI_BSFLOAT: return tgCDAB;
    case GFBI_WSFLOAT: return tgBADC;
    // The byte-swapped integers are read and written in opposite orders.
    case GFBI_BSWORD32: case GFBI_BSINT32: return write ? tgCDAB : tgBADC;
    case GFBI_WSWORD32: case GFBI_WSINT32: return write ? tgBADC : tgCDAB;
    case GFBI_DOUBLE: return tgLE8;
    case GFBI_RDOUBLE: return tgBE8;
    default: return nullptr;
  }
}

// Byte i of memory lands at bit shift 8*(n-1-order[i]). Example with tgLE2 and bytes {0x34,0x12}:
// byte 0 has significance 1, so shift 0; byte 1 has significance 0, so shift 8. The result is
// 0x1234.
uint64_t tg_Load(const uint8_t* p, const uint8_t* order, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * (n - 1 - order[i]));
  return v;
}
// The inverse of tg_Load. Each memory byte takes the 8 bits at its significance, so only the low n
// bytes of v are stored. A WORD given 70000 therefore keeps its low 16 bits.
void tg_Store(uint8_t* p, const uint8_t* order, int n, uint64_t v) {
  for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - order[i])));
}

// Clamps a double into the unsigned 32-bit range. NaN, zero and negatives give 0, and 5e9 gives
// 0xFFFFFFFF. Callers round or truncate before calling.
uint32_t tg_ToU32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}
// Clamps a double into the signed 32-bit range, with NaN giving 0, so the cast below never sees an
// out-of-range value.
int32_t tg_ToI32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Peeks without consuming. Callers follow each peek with Tokenizer_Accept or Tokenizer_Reject to
// settle the token.
bool tg_PeekIs(Tokenizer* tok, const char* word) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  return t && kind != TOKEN_END && strcmp(t, word) == 0;
}

// Reads "[" index "]" with the index range check.
bool tg_ParseIndex(Tokenizer* tok, int* index) {
  // Accepts indexes from 0 to GFBI_TELEGRAM_MAX_INDEX inclusive. Buffer-size checks come later, at
  // compile time or at run time.
  if (!Accept_Keyword(tok, "[") || !Accept_Integer(tok, index)) return false;
  if (*index < 0 || *index > GFBI_TELEGRAM_MAX_INDEX) {
    ParserPrint_Error(tok, nullptr, "Index out of range!");
    return false;
  }
  return Accept_Keyword(tok, "]");
}

// Reads "(" hex ")" into a double so that HEX forms can share the numeric path of typed values.
bool tg_HexValue(Tokenizer* tok, double* value) {
  int v = 0;
  if (!Accept_Keyword(tok, "(") || !Accept_Hex(tok, &v) || !Accept_Keyword(tok, ")")) return false;
  *value = v;
  return true;
}

// Splits failures in two. A broken environment is reported here and clears envOk. A missing or
// incomplete instance returns null with envOk true, and the caller then reports it in its own
// words.
GFBI_TelegramInst* tg_EnvInstance(Environment* env, const char* op, bool* envOk) {
  *envOk = env && env->StructID == ENVIRONMENT_STRUCT_ID;
  if (!*envOk) {
    char line[160];
    snprintf(line, sizeof line, "Internal error in %s: Environment error!", op);
    Script_InternalError(line);
    return nullptr;
  }
  auto* inst = static_cast<GFBI_TelegramInst*>(env->TelegramInst);
  if (!inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID || !inst->TelegramDef) return nullptr;
  return inst;
}

// Answer bytes the instance's buffer holds.
int tg_ABufSize(const GFBI_TelegramInst* inst) {
  if (GFBI_Device_Manuel_IsManuel(inst->Owner)) return GFBI_Device_Manuel_GetABufSize(static_cast<GFBI_Device_Manuel*>(inst->Owner));
  return inst->TelegramDef->ABufSize;
}
// Question-side counterpart of tg_ABufSize, used as the bound for every buffer write.
int tg_QSize(const GFBI_TelegramInst* inst) {
  if (GFBI_Device_Manuel_IsManuel(inst->Owner)) return GFBI_Device_Manuel_GetQBufSize(static_cast<GFBI_Device_Manuel*>(inst->Owner));
  return inst->TelegramDef->QSize;
}

// ---- statements

int tg_DestroyStatement(Statement* s) {
  // Frees the Value expression and the Inner list. The results are multiplied, so any failing
  // destroy makes the overall result 0.
  return Script_DestroyStatement<TgStatement>(s, tgStatementKind, "GFBI_Telegram_DestroyStatement", [](TgStatement* n) {
    int r = 1;
    if (n->Value) r *= Expr_Destroy(n->Value);
    if (n->Inner) r *= Statement_Destroy(n->Inner);
    return r;
  });
}

// Reports the node's own size plus its Value and Inner sub-trees.
int tg_SizeStatement(Statement* s) {
  return Script_StatementSize<TgStatement>(s, tgStatementKind, "GFBI_Telegram_SizeStatement", [](TgStatement* n) {
    int size = static_cast<int>(sizeof(TgStatement));
    if (n->Value) size += Expr_Size(n->Value);
    if (n->Inner) size += Statement_Size(n->Inner);
    return size;
  });
}

// Allocates a node and stamps the statement struct ID, the registered kind, the form and the
// scope's environment. The remaining fields are filled in by the caller.
TgStatement* tg_NewStatement(Tokenizer* tok, Scope* scope, int form) {
  auto* n = static_cast<TgStatement*>(ParserPrint_Alloc(tok, sizeof(TgStatement)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = tgStatementKind;
  n->Form = form;
  n->Env = Scope_GetEnvironment(scope);
  return n;
}

// Marks the tokenizer as failed and frees a partly built node. This is the shared error exit of
// tg_ParseStatement.
Statement* tg_FailStatement(Tokenizer* tok, TgStatement* n) {
  Tokenizer_SetError(tok, 1);
  if (n) tg_DestroyStatement(n);
  return nullptr;
}

// The end of a typed write or read: "(" expression or statement list ")" ";".
bool tg_ParseTail(Tokenizer* tok, Scope* scope, TgStatement* n, int innerCtx) {
  if (!Accept_Keyword(tok, "(")) return false;
  if (innerCtx) {
    n->Inner = Statement_Parse(tok, scope, innerCtx);
    if (Tokenizer_GetError(tok)) return false;
  } else {
    n->Value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, n->Form == TG_CMP ? tgAnswerCtx : 0);
    if (!n->Value) return false;
  }
  return Accept_Keyword(tok, ")") && Accept_Keyword(tok, ";");
}

// HEX is allowed only after := in a question and after = in an answer, and is reported as type 0.
// Unknown words and DATA itself (codes at or below GFBI_DATA) are rejected.
bool tg_ExpectTypeWord(Tokenizer* tok, int* type, bool hexAllowed) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (hexAllowed && t && strcmp(t, "HEX") == 0) {
    *type = 0;
    return true;
  }
  *type = tg_TypeOfWord(t);
  if (*type <= GFBI_DATA) {
    ParserPrint_Error(tok, t, "Expected a data type identifier!");
    return false;
  }
  return true;
}

// Raises the per-thread answer reach to index plus type size. Example: WORD32[6] gives 10. The
// value is reset before each ANSWER is parsed.
void tg_Reach(int index, int type) {
  int reach = index + GFBI_Data_GetTypeSize(type);
  if (reach > tgAnswerReach) tgAnswerReach = reach;
}

// Returns null without an error when the tokens are not a telegram statement, so other statement
// kinds can try them. Returns null with the tokenizer error set on a malformed telegram statement.
Statement* tg_ParseStatement(Tokenizer* tok, Scope* scope, int ctx) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  int first = kind == TOKEN_NAME ? tg_TypeOfWord(t) : 0;
  bool question = ctx & tgQuestionCtx, answer = ctx & tgAnswerCtx;
  // This check comes before the QUESTION/ANSWER test because an inner write list runs under
  // tgQuestionExprCtx and not tgQuestionCtx.
  if ((ctx & tgQuestionExprCtx) && first == GFBI_DATA) {
    // DATA := expression ;  inside a typed write
    Tokenizer_Accept(tok);
    if (!tg_PeekIs(tok, ":=")) {
      ParserPrint_Error(tok, Tokenizer_PeekToken(tok, &kind), "Expected :=");
      Tokenizer_Reject(tok);
      return tg_FailStatement(tok, nullptr);
    }
    Tokenizer_Accept(tok);
    TgStatement* n = tg_NewStatement(tok, scope, TG_SETDATA);
    if (!n) return nullptr;
    n->Value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, 0);
    if (!n->Value || !Accept_Keyword(tok, ";")) return tg_FailStatement(tok, n);
    return n;
  }
  // Not in a telegram list, not a type word, or an ANSWER line that does not start with DATA: the
  // peeked token is rejected and the statement is left to other parsers.
  if (!(question || answer) || first == 0 || (answer && first != GFBI_DATA)) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  int index = 0;
  if (!tg_ParseIndex(tok, &index)) return tg_FailStatement(tok, nullptr);
  t = Tokenizer_GetToken(tok, &kind);
  TgStatement* n = nullptr;
  int type = 0;
  // The "TYPE[i] := expr;" shorthand. The leading word supplies the type and only := may follow.
  if (question && first != GFBI_DATA) {
    if (!t || strcmp(t, ":=") != 0) {
      ParserPrint_Error(tok, t, "Expected := or <-");
      return tg_FailStatement(tok, nullptr);
    }
    n = tg_NewStatement(tok, scope, TG_WRITE);
    if (!n) return nullptr;
    n->DataType = first;
    n->Value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, 0);
    if (!n->Value || !Accept_Keyword(tok, ";")) return tg_FailStatement(tok, n);
  } else if (question) {
    bool assign = t && strcmp(t, ":=") == 0, inner = t && strcmp(t, "<-") == 0;
    if (!assign && !inner) {
      ParserPrint_Error(tok, t, "Expected := or <-");
      return tg_FailStatement(tok, nullptr);
    }
    if (!tg_ExpectTypeWord(tok, &type, assign)) return tg_FailStatement(tok, nullptr);
    // HEX gives WRITEHEX, := with a type gives WRITE, and <- gives WRITEINNER.
    n = tg_NewStatement(tok, scope, type == 0 ? TG_WRITEHEX : assign ? TG_WRITE : TG_WRITEINNER);
    if (!n) return nullptr;
    // A HEX value is written as a single BYTE.
    n->DataType = type == 0 ? GFBI_BYTE : type;
    if (type == 0 ? !tg_HexValue(tok, &n->Hex) || !Accept_Keyword(tok, ";")
                  : !tg_ParseTail(tok, scope, n, inner ? tgQuestionExprCtx : 0))
      return tg_FailStatement(tok, n);
  } else {
    bool cmp = t && strcmp(t, "=") == 0, read = t && strcmp(t, "->") == 0;
    if (!cmp && !read) {
      ParserPrint_Error(tok, t, "Expected = or ->");
      return tg_FailStatement(tok, nullptr);
    }
    if (!tg_ExpectTypeWord(tok, &type, cmp)) return tg_FailStatement(tok, nullptr);
    n = tg_NewStatement(tok, scope, type == 0 ? TG_CMPHEX : cmp ? TG_CMP : TG_READINNER);
    if (!n) return nullptr;
    n->DataType = type == 0 ? GFBI_BYTE : type;
    // Reach is recorded before the tail is parsed, so reads inside inner lists or compare
    // expressions also count toward the answer size check.
    tg_Reach(index, n->DataType);
    if (type == 0 ? !tg_HexValue(tok, &n->Hex) || !Accept_Keyword(tok, ";")
                  : !tg_ParseTail(tok, scope, n, read ? tgAnswerExprCtx : 0))
      return tg_FailStatement(tok, n);
  }
  n->Index = index;
  return n;
}

// Reports a buffer overrun and gives the 0 failure result.
int tg_OutsideRange() {
  Script_InternalError("Internal error in GFBI_Telegram_InterpretStatement: Outside buffer range!");
  return 0;
}

// Returns 1 on success and 0 on an error or a failed comparison. Writes are bounded by tg_QSize
// and reads by tg_ABufSize before any byte is touched.
int tg_InterpretStatement(Statement* s) {
  auto* n = Script_StatementNode<TgStatement>(s, tgStatementKind, "GFBI_Telegram_InterpretStatement");
  if (!n) return 0;
  bool envOk;
  GFBI_TelegramInst* inst = tg_EnvInstance(n->Env, "GFBI_Telegram_InterpretStatement", &envOk);
  if (!envOk) return 0;
  if (!inst) {
    Script_InternalError("Internal error in GFBI_Telegram_InterpretStatement: No Telegram!");
    return 0;
  }
  int size = GFBI_Data_GetTypeSize(n->DataType);
  switch (n->Form) {
    case TG_SETDATA:
      inst->Data = Expr_Interpret(n->Value);
      return 1;
    case TG_WRITE:
    case TG_WRITEHEX:
    case TG_WRITEINNER: {
      if (!inst->QBuffer || n->Index + size > tg_QSize(inst)) return tg_OutsideRange();
      double v;
      if (n->Form == TG_WRITEINNER) {
        // The inner list sets inst->Data, through SETDATA statements, before that value is
        // written. A list that does not return 1 stops the write.
        if (n->Inner && Statement_Interpret(n->Inner) != 1) return 0;
        v = inst->Data;
      } else {
        v = n->Form == TG_WRITEHEX ? n->Hex : Expr_Interpret(n->Value);
      }
      if (!GFBI_Data_SetBufferValue(n->DataType, inst->QBuffer + n->Index, v)) return 0;
      // BytesWritten is raised only while GFBI_Telegram_MakeQuestion has Building set. Example:
      // WORD32 at index 4 raises it to at least 8.
      if (inst->Building && n->Index + size > inst->BytesWritten) inst->BytesWritten = n->Index + size;
      return 1;
    }
    case TG_CMP:
    case TG_CMPHEX:
    case TG_READINNER: {
      if (!inst->ABuffer || n->Index + size > tg_ABufSize(inst)) return tg_OutsideRange();
      double v = GFBI_Data_GetBufferValue(n->DataType, inst->ABuffer + n->Index);
      if (n->Form == TG_READINNER) {
        inst->Data = v;
        // The decoded value is placed in Data so the inner list can read it with the DATA
        // expression allowed in tgAnswerExprCtx.
        return n->Inner ? Statement_Interpret(n->Inner) : 1;
      }
      double want = n->Form == TG_CMPHEX ? n->Hex : Expr_Interpret(n->Value);
      // Exact double equality. The answer matches only if the decoded value equals the expected
      // value bit for bit in meaning.
      return v == want ? 1 : 0;
    }
    case TG_NONE:
      Script_InternalError("Internal error in GFBI_Telegram_InterpretStatement: GFBI_TELEGRAM_STATEMENTTYPE_NONE!");
      return 0;
    default:
      Script_InternalError("Internal error in GFBI_Telegram_InterpretStatement: Unknown StatementType!");
      return 0;
  }
}

// ---- expressions

Expr* tg_ParseExpr(Tokenizer* tok, Scope* scope, int, int ctx) {
  // Telegram expressions exist only in answer contexts. TIMESTAMP and RECEIVEDANSWERSIZE are
  // accepted in both. DATA is accepted only inside an inner read list. Typed "TYPE[i]" buffer
  // reads are accepted only in the plain answer context.
  bool answer = ctx & tgAnswerCtx, inner = ctx & tgAnswerExprCtx;
  if (!answer && !inner) return nullptr;
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  int type = kind == TOKEN_NAME ? tg_TypeOfWord(t) : 0;
  bool plain = type == GFBI_TIMESTAMP || type == GFBI_RECEIVEDANSWERSIZE || (inner && type == GFBI_DATA);
  bool buffer = answer && type > GFBI_DATA && !plain;
  if (!plain && !buffer) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  int index = 0;
  if (buffer) {
    if (!tg_ParseIndex(tok, &index)) {
      Tokenizer_SetError(tok, 1);
      return nullptr;
    }
    tg_Reach(index, type);
  }
  auto* n = static_cast<TgExpr*>(ParserPrint_Alloc(tok, sizeof(TgExpr)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = tgExprKind;
  n->Index = index;
  n->DataType = type;
  n->Env = Scope_GetEnvironment(scope);
  return n;
}

// DATA, TIMESTAMP and RECEIVEDANSWERSIZE come from instance fields. Any other type is a
// bounds-checked decode of the answer buffer, and an out-of-range read returns 0 after a warning.
double tg_InterpretExpr(Expr* e) {
  auto* n = Script_ExprNode<TgExpr>(e, tgExprKind, "GFBI_Telegram_InterpretExpr");
  if (!n) return 0;
  bool envOk;
  GFBI_TelegramInst* inst = tg_EnvInstance(n->Env, "GFBI_Telegram_InterpretExpr", &envOk);
  if (!envOk) return 0;
  if (!inst) {
    Script_InternalError("Internal error in GFBI_Telegram_InterpretExpr: Environment error: No telegram instance defined!");
    return 0;
  }
  switch (n->DataType) {
    case GFBI_DATA: return inst->Data;
    case GFBI_TIMESTAMP: return inst->Timestamp;
    case GFBI_RECEIVEDANSWERSIZE: return inst->ReceivedAnswerSize;
    default: break;
  }
  if (!inst->ABuffer) {
    Script_InternalError("Internal error in GFBI_Telegram_InterpretExpr: No buffer defined!");
    return 0;
  }
  if (n->Index + GFBI_Data_GetTypeSize(n->DataType) > tg_ABufSize(inst)) {
    Script_InternalError("Warning: Index out of buffer range");
    return 0;
  }
  return GFBI_Data_GetBufferValue(n->DataType, inst->ABuffer + n->Index);
}

// A TgExpr owns no sub-nodes, so the generic expression destroy is enough.
int tg_DestroyExpr(Expr* e) { return Script_DestroyExpr<Expr>(e, tgExprKind, "GFBI_Telegram_DestroyExpr"); }
int tg_SizeExpr(Expr* e) { return Script_ExprSize<TgExpr>(e, tgExprKind, "GFBI_Telegram_SizeExpr"); }

// Stamps the struct ID so GFBI_Telegram_Destroy accepts the half-built record and frees whatever
// parts exist.
GFBI_Telegram* tg_Fail(Tokenizer* tok, GFBI_Telegram* t) {
  Tokenizer_SetError(tok, 1);
  if (t) {
    t->StructID = GFBI_TELEGRAM_STRUCTID;  // so that the destroy accepts the half-built record
    GFBI_Telegram_Destroy(t);
  }
  return nullptr;
}

}  // namespace

// Registers the identifier kind, TELEGRAM, the checksum keywords, QUESTION, ANSWER and every type
// word, and creates the four context flags that the parse functions test.
void GFBI_Telegram_RegisterKeywords() {
  std::call_once(tgOnce, [] {
    tgIdentKind = IdentifierType_Register("GFBI_Telegram");
    Script_AddReservedWord("TELEGRAM", 0);
    CRCScript_RegisterKeywords();
    for (const char* w : {"QUESTION", "ANSWER"}) Script_AddReservedWord(w, 1);
    for (const char* w : tgTypeWords)
      if (w) Script_AddReservedWord(w, 1);
    tgQuestionCtx = Script_NewContextFlag();
    tgQuestionExprCtx = Script_NewContextFlag();
    tgAnswerCtx = Script_NewContextFlag();
    tgAnswerExprCtx = Script_NewContextFlag();
  });
}

int GFBI_Telegram_GetIdentifierKind() { return tgIdentKind; }
int GFBI_Telegram_GetQuestionContext() { return tgQuestionCtx; }
int GFBI_Telegram_GetQuestionExprContext() { return tgQuestionExprCtx; }
int GFBI_Telegram_GetAnswerContext() { return tgAnswerCtx; }
int GFBI_Telegram_GetAnswerExprContext() { return tgAnswerExprCtx; }

// Keywords and context flags are set up first, so the flags are valid by the time tg_ParseExpr can
// run.
int GFBI_Telegram_RegisterExprKind() {
  GFBI_Telegram_RegisterKeywords();
  tgExprKind = Expr_RegisterKind(tg_DestroyExpr, tg_ParseExpr, tg_InterpretExpr, tg_SizeExpr);
  return tgExprKind;
}

// Same order as for expressions: contexts first, then the statement kind whose number
// tg_ParseStatement stamps into nodes.
int GFBI_Telegram_RegisterStatementKind() {
  GFBI_Telegram_RegisterKeywords();
  tgStatementKind = Statement_RegisterKind(tg_DestroyStatement, tg_ParseStatement, tg_InterpretStatement, tg_SizeStatement);
  return tgStatementKind;
}

// Always rejects the peeked token, so the token stream is unchanged whatever the answer.
int GFBI_Telegram_PeekTelegram(Tokenizer* tok) {
  bool is = tg_PeekIs(tok, "TELEGRAM");
  Tokenizer_Reject(tok);
  return is ? 1 : 0;
}

// Returns the largest index plus size of any buffer statement in the list, descending into both
// lists of each if statement. Example: BYTE[0] and WORD32[2] give max(1, 6) = 6. SETDATA lines
// have no index and are skipped.
int GFBI_Telegram_CalcBufferSize(Statement* s) {
  int reach = 0;
  int ifKind = Statement_If_GetKind();
  for (; s; s = s->Next) {
    int r = 0;
    if (Statement_IsKind(s, tgStatementKind)) {
      auto* n = static_cast<TgStatement*>(s);
      if (n->Form != TG_SETDATA) r = n->Index + GFBI_Data_GetTypeSize(n->DataType);
    } else if (Statement_IsKind(s, ifKind)) {
      int a = GFBI_Telegram_CalcBufferSize(Statement_If_GetThenStatements(s));
      int b = GFBI_Telegram_CalcBufferSize(Statement_If_GetThenCode(s));
      r = a > b ? a : b;
    }
    if (r > reach) reach = r;
  }
  return reach;
}

// Grammar: TELEGRAM name NAMED "text" [alternate names] IS [CHECKSUM ...] QUESTION statements
// ANSWER [SIZE n [TO m]] statements TIMEOUT n END ;. Each failure sets the tokenizer error and
// frees the partial telegram.
GFBI_Telegram* GFBI_Telegram_Parse(Tokenizer* tok, Scope* scope, GFBI_DevDef* def) {
  GFBI_Telegram_RegisterKeywords();
  const GfbiValueServices* vs = GFBI_GetValueServices();
  if (!def || def->StructID != GFBI_DEVDEF_STRUCTID || !vs) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  const char* name;
  if (!Accept_Keyword(tok, "TELEGRAM") || !Accept_Name(tok, scope, &name)) return tg_Fail(tok, nullptr);
  // The name's identifier value is def->TelegramCount at the time of parsing.
  if (!Scope_AddIdentifier(scope, name, tgIdentKind, def->TelegramCount, 0, 0)) {
    ParserPrint_Error(tok, name, "Internal error in GFBI_Telegram_Parse when calling Scope_AddIdentifier!");
    return tg_Fail(tok, nullptr);
  }
  auto* t = static_cast<GFBI_Telegram*>(calloc(1, sizeof(GFBI_Telegram)));
  if (!t) {
    ParserPrint_Error(tok, nullptr, "Out of memory error!");
    return tg_Fail(tok, nullptr);
  }
  char text[GFBI_NAME_MAX];
  if (!Accept_Keyword(tok, "NAMED") || !Accept_String(tok, text, sizeof text)) return tg_Fail(tok, t);
  t->Name = vs->CreateString(GFBI_NAME_MAX, text);
  if (!t->Name) {
    ParserPrint_Error(tok, nullptr, "Out of memory error in GFBI_Telegram_Parse when calling StringRes_Create!");
    return tg_Fail(tok, t);
  }
  if (!PublicValues_ParseAltLang(tok, scope, t->Name) || !Accept_Keyword(tok, "IS")) return tg_Fail(tok, t);
  bool own = tg_PeekIs(tok, "CHECKSUM");
  Tokenizer_Reject(tok);
  if (own) {
    t->OwnChecksum = CRCScript_Parse(tok);
    if (!t->OwnChecksum) return tg_Fail(tok, t);
  }
  // A telegram-level CHECKSUM overrides the device definition's checksum. Only OwnChecksum is
  // owned and freed by this telegram.
  t->Checksum = own ? t->OwnChecksum : def->Checksum;
  if (!Accept_Keyword(tok, "QUESTION")) return tg_Fail(tok, t);
  t->Question = Statement_Parse(tok, scope, tgQuestionCtx);
  if (Tokenizer_GetError(tok)) return tg_Fail(tok, t);
  if (!t->Question) {
    int kind;
    ParserPrint_Error(tok, Tokenizer_PeekToken(tok, &kind), "Expected statements");
    Tokenizer_Reject(tok);
    return tg_Fail(tok, t);
  }
  int csLen = Checksum_GetLength(t->Checksum);
  // A checksum with no PostBytes is counted into the question size. Example: reach 6 and a 2-byte
  // checksum give QSize 8.
  t->QSize = GFBI_Telegram_CalcBufferSize(t->Question) + (t->Checksum && t->Checksum->PostBytes == 0 ? csLen : 0);
  if (t->QSize > GFBI_TELEGRAM_MAX_BUFFER) return tg_Fail(tok, t);
  if (!Accept_Keyword(tok, "ANSWER")) return tg_Fail(tok, t);
  // Without SIZE the answer may be 1 to GFBI_TELEGRAM_MAX_BUFFER bytes. SIZE n fixes it at n, SIZE
  // n TO m allows n to m, and SIZE 0 keeps the defaults.
  int minSize = 1, maxSize = GFBI_TELEGRAM_MAX_BUFFER;
  bool hasSize = tg_PeekIs(tok, "SIZE");
  if (!hasSize) Tokenizer_Reject(tok);
  if (hasSize) {
    Tokenizer_Accept(tok);
    int n = 0, m = 0;
    if (!Accept_Integer(tok, &n)) return tg_Fail(tok, t);
    bool to = tg_PeekIs(tok, "TO");
    if (!to) Tokenizer_Reject(tok);
    if (to) {
      Tokenizer_Accept(tok);
      if (!Accept_Integer(tok, &m)) return tg_Fail(tok, t);
      if (n < 1 || n > m || m > GFBI_TELEGRAM_MAX_BUFFER) {
        ParserPrint_Error(tok, nullptr, "Illegal Size!");
        return tg_Fail(tok, t);
      }
      minSize = n;
      maxSize = m;
    } else if (n != 0) {
      if (n < 1 || n > GFBI_TELEGRAM_MAX_BUFFER) {
        ParserPrint_Error(tok, nullptr, "Illegal Size!");
        return tg_Fail(tok, t);
      }
      minSize = maxSize = n;
    }
  }
  t->AMinSize = minSize;
  t->AMaxSize = maxSize;
  // The answer buffer is sized for the largest allowed answer, and that size bounds every answer
  // read.
  t->ABufSize = maxSize;
  // Clears the per-thread reach so only this ANSWER's reads are measured by the check below.
  tgAnswerReach = 0;
  t->Answer = Statement_Parse(tok, scope, tgAnswerCtx);
  if (Tokenizer_GetError(tok)) return tg_Fail(tok, t);
  if (!t->Answer) {
    int kind;
    ParserPrint_Error(tok, Tokenizer_PeekToken(tok, &kind), "Expected statements");
    Tokenizer_Reject(tok);
    return tg_Fail(tok, t);
  }
  // Example: SIZE 8 with a WORD32[6] read reaches 10, which exceeds 8, so the telegram is rejected
  // at compile time.
  if (tgAnswerReach > t->ABufSize) {
    ParserPrint_Error(tok, nullptr, "ERROR: ANSWER Code access memory outside defined buffer size!");
    return tg_Fail(tok, t);
  }
  int timeout = 0;
  if (!Accept_Keyword(tok, "TIMEOUT") || !Accept_Integer(tok, &timeout)) return tg_Fail(tok, t);
  if (timeout < 0 || timeout > GFBI_TELEGRAM_MAX_TIMEOUT) {
    ParserPrint_Error(tok, nullptr, "Illegal timeout!");
    return tg_Fail(tok, t);
  }
  t->Timeout = timeout;
  if (!Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";")) return tg_Fail(tok, t);
  // The struct ID is set only after every part has parsed, which marks the telegram as complete.
  t->StructID = GFBI_TELEGRAM_STRUCTID;
  return t;
}

// Frees the name, the own checksum and both statement lists. A missing value service counts as a
// failed name free. Returns 1 only if every destroy returned non-zero.
int GFBI_Telegram_Destroy(GFBI_Telegram* t) {
  if (!t || t->StructID != GFBI_TELEGRAM_STRUCTID) return 0;
  const GfbiValueServices* vs = GFBI_GetValueServices();
  int r = 1;
  if (t->Name) r *= vs ? vs->FreeString(t->Name) : 0;
  if (t->OwnChecksum) r *= Checksum_Destroy(t->OwnChecksum);
  if (t->Question) r *= Statement_Destroy(t->Question);
  if (t->Answer) r *= Statement_Destroy(t->Answer);
  t->StructID = 0;
  free(t);
  return r ? 1 : 0;
}

// Binds the instance and, for a device owner, its values to the environment, then runs QUESTION
// with Building set so BytesWritten tracks the highest byte written. Returns the question's result
// even when the checksum was placed.
int GFBI_Telegram_MakeQuestion(GFBI_TelegramInst* inst, Environment* env) {
  if (!inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID || !inst->TelegramDef || !inst->QBuffer || !env) return 0;
  GFBI_Telegram* t = inst->TelegramDef;
  Environment_SetTelegramInst(env, inst);
  if (GFBI_Device_IsDevice(inst->Owner)) Environment_SetDeviceData(env, static_cast<GFBI_Device*>(inst->Owner)->Values);
  inst->BytesWritten = 0;
  inst->Building = 1;
  int result = Statement_Interpret(t->Question);
  inst->Building = 0;
  GFBI_Checksum* cs = Checksum_Copy(t->Checksum);
  // A telegram that has a checksum but cannot copy it produces no question.
  if (t->Checksum && !cs) return 0;
  int length = t->QSize;
  // If something was written, the frame length is BytesWritten plus a trailing checksum. Example:
  // writes up to byte 6 plus a 2-byte CRC give 8. If nothing was written, the full QSize is used.
  if (inst->BytesWritten != 0) {
    if (cs && cs->PostBytes == 0) inst->BytesWritten += Checksum_GetLength(cs);
    if (inst->BytesWritten > t->QSize) {
      Checksum_Destroy(cs);
      return 0;
    }
    length = inst->BytesWritten;
  }
  if (cs) Checksum_Place(cs, inst->QBuffer, length);
  Checksum_Destroy(cs);
  return result;
}

// Binds the instance and device values to the environment, then runs ANSWER. Returns 1 only when
// the answer list returns exactly 1.
int GFBI_Telegram_Interpret(GFBI_TelegramInst* inst, Environment* env) {
  if (!inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID) {
    puts("if (TelegramInst == NULL || TelegramInst->StructID != GFBI_TELEGRAMINST_STRUCTID)");
    return 0;
  }
  if (!inst->TelegramDef || inst->TelegramDef->StructID != GFBI_TELEGRAM_STRUCTID) {
    puts("if (TelegramInst->TelegramDef == NULL || TelegramInst->TelegramDef->StructID != GFBI_TELEGRAM_STRUCTID)");
    return 0;
  }
  if (!env) return 0;
  Environment_SetTelegramInst(env, inst);
  if (GFBI_Device_IsDevice(inst->Owner)) Environment_SetDeviceData(env, static_cast<GFBI_Device*>(inst->Owner)->Values);
  return Statement_Interpret(inst->TelegramDef->Answer) == 1 ? 1 : 0;
}

// After GFBI_Telegram_MakeQuestion this is the frame length including a trailing checksum. Zero
// falls back to the compiled QSize.
int GFBI_Telegram_GetQuestionLength(const GFBI_TelegramInst* inst) {
  if (!inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID || !inst->TelegramDef) return 0;
  return inst->BytesWritten != 0 ? inst->BytesWritten : inst->TelegramDef->QSize;
}

// Byte width of a buffer type. DATA, TIMESTAMP, RECEIVEDANSWERSIZE and unknown codes give 0.
int GFBI_Data_GetTypeSize(int code) {
  switch (code) {
    case GFBI_BYTE: case GFBI_SBYTE: case GFBI_BIT: return 1;
    case GFBI_WORD: case GFBI_RWORD: case GFBI_INT: case GFBI_RINT: return 2;
    case GFBI_WORD32: case GFBI_RWORD32: case GFBI_INT32: case GFBI_RINT32: case GFBI_FLOAT: case GFBI_RFLOAT:
    case GFBI_BSFLOAT: case GFBI_WSFLOAT: case GFBI_BSWORD32: case GFBI_WSWORD32: case GFBI_BSINT32:
    case GFBI_WSINT32: return 4;
    case GFBI_DOUBLE: case GFBI_RDOUBLE: return 8;
    default: return 0;
  }
}

// Signed types are sign-extended by the casts. Example: INT bytes {0xFF,0xFF} load as 0xFFFF,
// which becomes -1. Floats reuse the integer load and reinterpret the bits. Unknown codes and a
// null pointer give 0.
double GFBI_Data_GetBufferValue(int code, const uint8_t* p) {
  if (!p) return 0;
  int n = GFBI_Data_GetTypeSize(code);
  const uint8_t* order = tg_Order(code, false);
  switch (code) {
    case GFBI_BYTE: case GFBI_BIT: return p[0];
    case GFBI_SBYTE: return static_cast<int8_t>(p[0]);
    case GFBI_WORD: case GFBI_RWORD: case GFBI_WORD32: case GFBI_RWORD32: case GFBI_BSWORD32: case GFBI_WSWORD32:
      return static_cast<double>(tg_Load(p, order, n));
    case GFBI_INT: case GFBI_RINT: return static_cast<int16_t>(tg_Load(p, order, n));
    case GFBI_INT32: case GFBI_RINT32: case GFBI_BSINT32: case GFBI_WSINT32:
      return static_cast<int32_t>(static_cast<uint32_t>(tg_Load(p, order, n)));
    case GFBI_FLOAT: case GFBI_RFLOAT: case GFBI_BSFLOAT: case GFBI_WSFLOAT: {
      uint32_t bits = static_cast<uint32_t>(tg_Load(p, order, n));
      float f;
      memcpy(&f, &bits, sizeof f);
      return f;
    }
    case GFBI_DOUBLE: case GFBI_RDOUBLE: {
      uint64_t bits = tg_Load(p, order, n);
      double d;
      memcpy(&d, &bits, sizeof d);
      return d;
    }
    default: return 0;
  }
}

// BYTE and SBYTE truncate toward zero (2.9 becomes 2), while the wider integers round half away
// from zero (2.5 becomes 3). Unsigned types clamp negatives to 0. SBYTE -1 stores 0xFF.
int GFBI_Data_SetBufferValue(int code, uint8_t* p, double v) {
  if (!p) {
    puts("Error in GFBI_Data_SetBufferValue: Buffer == NULL!");
    return 0;
  }
  int n = GFBI_Data_GetTypeSize(code);
  const uint8_t* order = tg_Order(code, true);
  switch (code) {
    case GFBI_BYTE: p[0] = static_cast<uint8_t>(tg_ToU32(std::trunc(v))); return 1;
    case GFBI_SBYTE: p[0] = static_cast<uint8_t>(tg_ToI32(std::trunc(v))); return 1;
    case GFBI_BIT: p[0] = v != 0 ? 1 : 0; return 1;
    case GFBI_WORD: case GFBI_RWORD: case GFBI_WORD32: case GFBI_RWORD32: case GFBI_BSWORD32: case GFBI_WSWORD32:
      tg_Store(p, order, n, tg_ToU32(std::round(v)));
      return 1;
    case GFBI_INT: case GFBI_RINT: case GFBI_INT32: case GFBI_RINT32: case GFBI_BSINT32: case GFBI_WSINT32:
      tg_Store(p, order, n, static_cast<uint32_t>(tg_ToI32(std::round(v))));
      return 1;
    case GFBI_FLOAT: case GFBI_RFLOAT: case GFBI_BSFLOAT: case GFBI_WSFLOAT: {
      float f = static_cast<float>(v);
      uint32_t bits;
      memcpy(&bits, &f, sizeof bits);
      tg_Store(p, order, n, bits);
      return 1;
    }
    case GFBI_DOUBLE: case GFBI_RDOUBLE: {
      uint64_t bits;
      memcpy(&bits, &v, sizeof bits);
      tg_Store(p, order, n, bits);
      return 1;
    }
    default:
      puts("Error in GFBI_Data_SetBufferValue: Unknown type!");
      return 0;
  }
}

// Owners must be a device or a manual device. A device instance owns zeroed question and answer
// buffers one byte longer than the compiled sizes. A manual owner gets no buffers here and the
// instance's buffer pointers stay null.
GFBI_TelegramInst* GFBI_TelegramInst_Create(void* owner, GFBI_Telegram* telegram) {
  bool device = GFBI_Device_IsDevice(owner), manual = GFBI_Device_Manuel_IsManuel(owner);
  if (!device && !manual) {
    puts("GFBI_TelegramInst_Create 35");
    return nullptr;
  }
  if (!telegram || telegram->StructID != GFBI_TELEGRAM_STRUCTID) return nullptr;
  auto* inst = static_cast<GFBI_TelegramInst*>(calloc(1, sizeof(GFBI_TelegramInst)));
  if (!inst) return nullptr;
  inst->Owner = owner;
  inst->TelegramDef = telegram;
  inst->Counter = GFBI_TELEGRAMINST_COUNTER_START;
  if (device) {
    inst->QBuffer = static_cast<uint8_t*>(calloc(static_cast<size_t>(telegram->QSize) + 1, 1));
    inst->ABuffer = static_cast<uint8_t*>(calloc(static_cast<size_t>(telegram->ABufSize) + 1, 1));
    if (!inst->QBuffer || !inst->ABuffer) {
      free(inst->QBuffer);
      free(inst->ABuffer);
      free(inst);
      return nullptr;
    }
  } else {
    GFBI_Device_Manuel_AttachBuffers(static_cast<GFBI_Device_Manuel*>(owner), nullptr, 0, nullptr, 0);
  }
  inst->StructID = GFBI_TELEGRAMINST_STRUCTID;
  return inst;
}

// Returns 2 when the holder already points to null, 0 for a wrong struct ID, and 1 after freeing.
// Detaches a manual owner's buffers and nulls the caller's pointer.
int GFBI_TelegramInst_Destroy(GFBI_TelegramInst** holder) {
  if (!holder) return 0;
  if (!*holder) {
    printf("%s.%d: Memory already freed up, called with NULL-parameter\n", __FILE__, __LINE__);
    return 2;
  }
  GFBI_TelegramInst* inst = *holder;
  if (inst->StructID != GFBI_TELEGRAMINST_STRUCTID) return 0;
  if (GFBI_Device_Manuel_IsManuel(inst->Owner))
    GFBI_Device_Manuel_AttachBuffers(static_cast<GFBI_Device_Manuel*>(inst->Owner), nullptr, 0, nullptr, 0);
  free(inst->QBuffer);
  free(inst->ABuffer);
  inst->StructID = 0;
  free(inst);
  *holder = nullptr;
  return 1;
}

// Prints the instance's counters and current status to stdout.
void GFBI_TelegramInst_PrintStatus(const GFBI_TelegramInst* inst) {
  if (!inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID) return;
  printf("******** TELGRAM STATUS ********\n");
  printf("Sent: %li\n", static_cast<long>(inst->Sent));
  printf("Received: %li\n", static_cast<long>(inst->Received));
  printf("Not Sent: %li\n", static_cast<long>(inst->NotSent));
  printf("Fail: %li\n", static_cast<long>(inst->Failed));
  printf("Bad CRC: %li\n", static_cast<long>(inst->BadCRC));
  printf("Bad Format: %li\n", static_cast<long>(inst->BadFormat));
  printf("Timeout: %li\n", static_cast<long>(inst->Timeouts));
  printf("Unknown error: %li\n", static_cast<long>(inst->UnknownError));
  printf("Actual status: %d\n", inst->Status);
  printf("******************************\n");
}

// Writes "Sent(n) [xx xx]\n" or "Received(n) [...]" and writes nothing when the capacity is too
// small. Example: 3 bytes need 9 + 9 + 2 = 20, which is the 19 characters of "Sent(3) [aa bb
// cc]\n" plus the terminator. 0 bytes need 9 + 0 + 1 + 2 = 12.
int GFBI_TelegramInst_FormatFrame(const uint8_t* data, int length, char* text, int capacity, int received) {
  if (!data || length < 0 || !text || capacity < 1) return 0;
  char prefix[32];
  int pre = snprintf(prefix, sizeof prefix, received ? "Received(%d) [" : "Sent(%d) [", length);
  // prefix, "xx " per byte (the last blank becomes "]"), line feed and terminator
  long need = pre + 3L * length + (length == 0 ? 1 : 0) + 2;
  if (need > capacity) return 0;
  int n = snprintf(text, static_cast<size_t>(capacity), "%s", prefix);
  for (int i = 0; i < length; i++)
    n += snprintf(text + n, static_cast<size_t>(capacity - n), i + 1 < length ? "%02x " : "%02x", data[i]);
  snprintf(text + n, static_cast<size_t>(capacity - n), "]\n");
  return 1;
}
