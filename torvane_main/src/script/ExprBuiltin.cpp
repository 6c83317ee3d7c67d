// Numbers, parentheses, unary operators, reserved values and functions, MAX/MIN/MEAN, SYSSTAT.
#include "ExprBuiltin.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <utility>

#include "ParserPrint.h"
#include "Random.h"
#include "ScriptHost.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"
#include "ScriptWords.h"

namespace {

// Tag of argument links; the interpret, destroy and size walks of MAX/MIN/MEAN check it on each
// link.
constexpr uint32_t EXPRARG_STRUCT_ID = 0x45787041;  // "ExpA"
// Result of LN and LOG10 for an argument that is not positive at single precision.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Kind ids stay -1 until the matching RegisterKind function stores what Expr_RegisterKind
// returned; Script_ExprNode checks nodes against them.
int numberKind = -1, parenthesisKind = -1, unaryKind = -1, reservedValKind = -1, reservedFuncKind = -1,
    statisticKind = -1, sysStatKind = -1;

struct NumberNode : Expr {
  double Value;
};
// Each expression a node owns comes with its compiled evaluate function (Expr_Compile).
struct ParenthesisNode : Expr {
  Expr* Inner;
  ExprInterpretFn InnerEval;
};
struct UnaryNode : Expr {
  int32_t Op;      // 1 "-", 2 NOT, 3 "~"
  int32_t Folded;  // the operand never changes: Value holds the result, computed by the parse
  Expr* Operand;
  union {
    ExprInterpretFn OperandEval;  // not folded
    double Value;                 // folded
  };
};
struct ReservedValNode : Expr {
  int32_t Code;
};
struct ReservedFuncNode : Expr {
  int32_t Code;
  Expr* Argument;
  ExprInterpretFn ArgumentEval;
};
struct ExprArg {
  uint32_t StructID;
  Expr* Value;
  ExprArg* Next;
  ExprInterpretFn ValueEval;
};
// Form packs the two operand forms as first * 3 + second, for example forms 1 and 2 give 5, so it
// lies in 0..8 and indexes a row of statisticEval2.
struct StatisticNode : Expr {
  int32_t Code;  // 1 MAX, 2 MIN, 3 MEAN
  int32_t Form;  // of two arguments: the ExprOperandForm of the first times 3 plus the second's; else -1
  ExprArg* Args;
  ExprOperand First, Second;  // of two arguments, compiled by the parse
};
struct SysStatNode : Expr {
  int32_t Code;
  int32_t Row;  // the statistic's argument: portal row, measurement or UART number
};

template <typename Node>
Node* builtin_Alloc(Tokenizer* tok, int kind) {
  // Sets only the tag and kind that Script_ExprNode checks; the parse that asked for the node
  // fills every other field.
  auto* n = static_cast<Node*>(ParserPrint_NodeAlloc(tok, sizeof(Node)));
  if (n) {
    n->StructID = EXPR_STRUCT_ID;
    n->Kind = kind;
  }
  return n;
}

// The compiled forms of the kinds below; their parses checked the nodes and compiled the operands.
double number_Eval(Expr* e) { return static_cast<NumberNode*>(e)->Value; }
double parenthesis_Eval(Expr* e) {
  auto* n = static_cast<ParenthesisNode*>(e);
  return n->InnerEval(n->Inner);
}
double unary_EvalNeg(Expr* e) {
  auto* n = static_cast<UnaryNode*>(e);
  return -n->OperandEval(n->Operand);
}
double unary_EvalNot(Expr* e) {
  auto* n = static_cast<UnaryNode*>(e);
  return n->OperandEval(n->Operand) == 0 ? 1 : 0;
}
double unary_EvalBitNot(Expr* e) {
  auto* n = static_cast<UnaryNode*>(e);
  // The cast keeps the result non-negative: an operand of 0 gives 4294967295.
  return static_cast<uint32_t>(~Infix_ToBits(n->OperandEval(n->Operand)));
}
double unary_EvalFolded(Expr* e) { return static_cast<UnaryNode*>(e)->Value; }
// Any op other than 1 or 2 maps to bit-not; ParseUnaryOperator stores only 1, 2 or 3.
ExprInterpretFn unary_Eval(int op) { return op == 1 ? unary_EvalNeg : op == 2 ? unary_EvalNot : unary_EvalBitNot; }

// Frees the node alone, for parse failures before a child is attached, where Expr_Destroy would
// also destroy children; the tag is cleared first so a stale pointer fails the validity checks.
void builtin_Free(Expr* e) {
  e->StructID = 0;
  ParserPrint_NodeFree(e);
}

// The peeked token when it is one of the words (exact case): its index, else -1 after a reject.
template <typename Table>
int builtin_PeekWord(Tokenizer* tok, const Table& table) {
  // On a match the token stays peeked for the caller to accept or reject; on no match it is handed
  // back here.
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  if (token && kind == TOKEN_NAME)
    for (size_t i = 0; i < std::size(table); i++)
      if (strcmp(token, table[i].Word) == 0) return static_cast<int>(i);
  Tokenizer_Reject(tok);
  return -1;
}

// A node of the kind for the peeked word when it is one of the table's: the word taken and its
// number (index + 1) in Code, *index its index. Null, the word left, when it is none or no memory.
template <typename Node, typename Table>
Node* builtin_TakeWord(Tokenizer* tok, const Table& table, int kind, int* index) {
  // Code is index + 1, so 0 never appears: "TIME", at index 1, gets Code 2, which is RV_TIME.
  int i = builtin_PeekWord(tok, table);
  if (i < 0) return nullptr;
  auto* n = builtin_Alloc<Node>(tok, kind);
  if (!n) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  // The word is accepted only once the node exists, so running out of memory leaves the token in
  // the stream.
  Tokenizer_Accept(tok);
  n->Code = i + 1;
  *index = i;
  return n;
}

bool builtin_IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- numbers --------------------------------------------------------------------------------

// The number token just peeked, with an exponent written directly behind it ("1.5e-3"); the
// look-ahead ends behind what was taken. False when the text is no number.
bool number_Read(Tokenizer* tok, const char* token, double* value) {
  // The token and any exponent must fit in 63 characters; a longer token is refused before
  // copying.
  constexpr size_t max = 63;
  char text[max + 1];
  size_t n = strlen(token);
  if (n > max) return false;
  memcpy(text, token, n + 1);
  auto add = [&](char c) {
    if (n >= max) return false;
    text[n++] = c;
    text[n] = '\0';
    return true;
  };
  const char* c = Tokenizer_PeekChar(tok);
  // The tokenizer splits "1.5e-3" after "1.5", so the exponent is read here character by
  // character.
  if (c && (*c == 'e' || *c == 'E')) {
    if (!add(*c)) return false;
    c = Tokenizer_PeekChar(tok);
    // The text ends right after the "e", so nothing is handed back to the tokenizer.
    if (!c) return false;  // the text ends inside the exponent
    if (*c == '+' || *c == '-' || builtin_IsDigit(*c)) {
      if (!add(*c)) return false;
      while ((c = Tokenizer_PeekChar(tok)) && builtin_IsDigit(*c))
        if (!add(*c)) return false;
    }
  }
  // With "2ex" the "e" is kept in the text and the "x" handed back; strtod then stops at "e", so
  // the end check below fails and the read is refused.
  if (c) Tokenizer_UnpeekChar(tok);  // the first character that did not belong
  char* end = nullptr;
  errno = 0;
  *value = strtod(text, &end);
  // The whole text must be used, and a result out of range, such as "1e999", is refused.
  return end == text + n && errno != ERANGE;
}

// Accepts either a number token, with its exponent, or the form HEX ( digits ).
Expr* Expr_Number_Parse(Tokenizer* tok, Scope*, int, int) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  if (!token) return nullptr;
  if (kind == TOKEN_NUMBER) {
    double value;
    if (!number_Read(tok, token, &value)) {
      Tokenizer_Reject(tok);
      return nullptr;
    }
    Expr* e = Expr_Number_Create(tok, value);
    // The token is accepted only when the node exists, so a failure leaves it for another kind to
    // try.
    if (e) Tokenizer_Accept(tok);
    else Tokenizer_Reject(tok);
    return e;
  }
  if (kind != TOKEN_NAME || strcmp(token, "HEX") != 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  // HEX is taken before "(" is checked, so a missing "(" fails with HEX already consumed.
  Tokenizer_Accept(tok);
  if (!Accept_Keyword(tok, "(")) return nullptr;
  Expr* e = Expr_Number_ParseHex(tok);
  if (e && !Accept_Keyword(tok, ")")) {
    Expr_Destroy(e);
    return nullptr;
  }
  return e;
}

// Tree-walking path; it returns 0 for a node that fails the kind check.
double Expr_Number_Interpret(Expr* e) {
  auto* n = Script_ExprNode<NumberNode>(e, numberKind, "Expr_Number_Interpret");
  return n ? n->Value : 0;
}

int Expr_Number_Destroy(Expr* e) { return Script_DestroyExpr<NumberNode>(e, numberKind, __func__); }

int Expr_Number_Size(Expr* e) { return Script_ExprSize<NumberNode>(e, numberKind, __func__); }

// ---- parentheses ----------------------------------------------------------------------------

Expr* Expr_Parenthesis_Parse(Tokenizer* tok, Scope* scope, int, int contextFlags) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  if (!token || kind != TOKEN_SYMBOL || strcmp(token, "(") != 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  auto* n = builtin_Alloc<ParenthesisNode>(tok, parenthesisKind);
  if (!n) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  // Full precedence, so anything up to the closing ")" belongs inside.
  n->Inner = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
  if (!n->Inner) {
    ParserPrint_Error(tok, "(", "Expected an expression!");
    builtin_Free(n);
    return nullptr;
  }
  // Compiled before the ")" check; Expr_Destroy on the failure path frees the inner tree with the
  // node.
  n->InnerEval = Expr_Compile(n->Inner);
  if (!Accept_Keyword(tok, ")")) {
    Expr_Destroy(n);
    return nullptr;
  }
  return n;
}

double Expr_Parenthesis_Interpret(Expr* e) {
  auto* n = Script_ExprNode<ParenthesisNode>(e, parenthesisKind, "Expr_Parenthesis_Interpret");
  return n ? Expr_Interpret(n->Inner) : 0;
}

int Expr_Parenthesis_Destroy(Expr* e) {
  return Script_DestroyExpr<ParenthesisNode>(e, parenthesisKind, __func__,
                                             [](ParenthesisNode* n) { return Expr_Destroy(n->Inner); });
}

int Expr_Parenthesis_Size(Expr* e) {
  return Script_ExprSize<ParenthesisNode>(e, parenthesisKind, __func__, [](ParenthesisNode* n) {
    return static_cast<int>(sizeof(ParenthesisNode)) + Expr_Size(n->Inner);
  });
}

// ---- unary operators ------------------------------------------------------------------------

constexpr const char* unaryWords[] = {"", "-", "NOT", "~"};

Expr* ParseUnaryOperator(Tokenizer* tok, Scope* scope, int, int contextFlags) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  int op = 0;
  // Only exact matches of "-", "NOT" and "~" count; slot 0, the empty word, is never compared.
  for (int i = 1; token && kind != TOKEN_END && i <= 3; i++)
    if (strcmp(token, unaryWords[i]) == 0) op = i;
  if (!op) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  auto* n = builtin_Alloc<UnaryNode>(tok, unaryKind);
  if (!n) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  n->Op = op;
  // Limit 2 lets no infix operator bind into the operand: -a ^ 2 is (-a) ^ 2.
  n->Operand = Expr_Parse(tok, scope, 2, contextFlags);
  if (!n->Operand) {
    ParserPrint_Error(tok, unaryWords[op], "Expected an expression!");
    builtin_Free(n);
    return nullptr;
  }
  // The tag is checked before CompileOperand and Compile read the operand.
  if (n->Operand->StructID != EXPR_STRUCT_ID) {
    ParserPrint_Error(tok, unaryWords[op], "Internal error in ParseUnaryOperator!");
    builtin_Free(n);
    return nullptr;
  }
  // An operator on a number or a constant (-10) is worked out once here, by the same function
  // that would evaluate it on every run, and read by its parent as a number.
  ExprOperand operand;
  // Expr_CompileOperand tells whether the operand reads as a plain value, which is what allows
  // folding.
  n->Folded = Expr_CompileOperand(n->Operand, &operand) == EXPR_OPERAND_VALUE;
  n->OperandEval = Expr_Compile(n->Operand);
  // unary_Eval(op)(n) still reads OperandEval, so it must run before Value is written; writing
  // Value then overwrites the pointer in the union, and only the compile hook's choice of
  // unary_EvalFolded keeps the pointer from being called. For "-10", Value becomes -10.
  if (n->Folded) n->Value = unary_Eval(op)(n);
  return n;
}

double Expr_Unary_Interpret(Expr* e) {
  auto* n = Script_ExprNode<UnaryNode>(e, unaryKind, "Expr_Unary_Interpret");
  if (!n) return 0;
  // The interpreted path ignores folding and recomputes from the operand each time.
  double v = Expr_Interpret(n->Operand);
  switch (n->Op) {
    case 1: return -v;
    case 2: return v == 0 ? 1 : 0;
    case 3: return static_cast<uint32_t>(~Infix_ToBits(v));
    default: return 0;
  }
}

int Expr_Unary_Destroy(Expr* e) {
  return Script_DestroyExpr<UnaryNode>(e, unaryKind, __func__, [](UnaryNode* n) { return Expr_Destroy(n->Operand); });
}

int Expr_Unary_Size(Expr* e) {
  return Script_ExprSize<UnaryNode>(e, unaryKind, __func__, [](UnaryNode* n) {
    return static_cast<int>(sizeof(UnaryNode)) + Expr_Size(n->Operand);
  });
}

// ---- reserved values ------------------------------------------------------------------------

enum ReservedVal {
  // Values are table index + 1, the Code that builtin_TakeWord stores; RV_NONE (0) never comes
  // from a parse.
  RV_NONE, RV_PI, RV_TIME, RV_YEAR, RV_MONTH, RV_DAY, RV_HOUR, RV_MINUTE, RV_SEC, RV_DOF, RV_DOY, RV_DST,
  RV_GMTOFF, RV_RAND, RV_RANDN
};
constexpr struct {
  const char* Word;
} reservedVals[] = {{"PI"},       {"TIME"},     {"TIME_YEAR"}, {"TIME_MONTH"},          {"TIME_DAY"},
                    {"TIME_HOUR"}, {"TIME_MINUTE"}, {"TIME_SEC"}, {"TIME_DOF"},          {"TIME_DOY"},
                    {"TIME_DAYLIGTHSAVING"}, {"TIME_GMTOFF"}, {"RAND"}, {"RANDN"}};

Expr* Expr_ReservedVal_Parse(Tokenizer* tok, Scope*, int, int) {
  int i;
  return builtin_TakeWord<ReservedValNode>(tok, reservedVals, reservedValKind, &i);
}

double reservedVal_TickTime() {
  const ScriptHost& host = ScriptHost_Get();
  // Uses the host's tick clock when it supplies one, else wall-clock seconds from time().
  return host.GetTickTime ? host.GetTickTime() : static_cast<double>(time(nullptr));
}

double Expr_ReservedVal_Interpret(Expr* e) {
  auto* n = Script_ExprNode<ReservedValNode>(e, reservedValKind, "Expr_ReservedVal_Interpret");
  if (!n) return 0;
  switch (n->Code) {
    case RV_PI: return 3.141592653589793;
    case RV_TIME: return reservedVal_TickTime();
    case RV_RAND: return Random_Uniform();
    case RV_RANDN: return Random_Normal(0, 1);
    case RV_NONE:
      Script_InternalError("Internal error in Expr_ReservedVal_Interpret: Expr E ->ReservedValue invalid!");
      return 0;
    default:
      break;
  }
  // Codes past RV_RANDN are refused before the time is read.
  if (n->Code > RV_RANDN) {
    Script_InternalError(
        "Internal error in Expr_ReservedVal_Interpret: Expr E ->ReservedValue = EXPR_RESERVERDVAL_NONE!");
    return 0;
  }
  // Every calendar value comes from the same tick time converted to local time; a failed
  // conversion gives 0.
  time_t t = static_cast<time_t>(reservedVal_TickTime());
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  switch (n->Code) {
    case RV_YEAR: return tm.tm_year + 1900;
    case RV_MONTH: return tm.tm_mon + 1;
    case RV_DAY: return tm.tm_mday;
    case RV_HOUR: return tm.tm_hour;
    case RV_MINUTE: return tm.tm_min;
    case RV_SEC: return tm.tm_sec;
    case RV_DOF: return tm.tm_wday;
    case RV_DOY: return tm.tm_yday;
    // A negative tm_isdst, meaning unknown, is reported as 0.
    case RV_DST: return tm.tm_isdst > 0 ? tm.tm_isdst : 0;
    // For codes a parse can make, only RV_GMTOFF reaches here: the offset from UTC in seconds,
    // which is positive east of UTC.
    default: return static_cast<double>(tm.tm_gmtoff);
  }
}

int Expr_ReservedVal_Destroy(Expr* e) { return Script_DestroyExpr<ReservedValNode>(e, reservedValKind, __func__); }

int Expr_ReservedVal_Size(Expr* e) { return Script_ExprSize<ReservedValNode>(e, reservedValKind, __func__); }

// ---- reserved functions ---------------------------------------------------------------------

// SQRT, LN and LOG10 take their argument at single precision, as the controller always has.
double reservedFunc_Single(double x) { return static_cast<double>(static_cast<float>(x)); }

constexpr struct {
  const char* Word;
  double (*Fn)(double);
} reservedFuncs[] = {
    {"SIN", [](double x) { return std::sin(x); }},
    {"COS", [](double x) { return std::cos(x); }},
    {"TAN", [](double x) { return std::tan(x); }},
    {"ASIN", [](double x) { return std::asin(x); }},
    {"ACOS", [](double x) { return std::acos(x); }},
    {"ATAN", [](double x) { return std::atan(x); }},
    {"SINH", [](double x) { return std::sinh(x); }},
    {"COSH", [](double x) { return std::cosh(x); }},
    {"TANH", [](double x) { return std::tanh(x); }},
    {"ROUND", [](double x) { return std::floor(x + 0.5); }},
    {"FLOOR", [](double x) { return std::floor(x); }},
    {"CEIL", [](double x) { return std::ceil(x); }},
    {"ABS", [](double x) { return std::fabs(x); }},
    {"SIGN", [](double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0; }},
    {"SQRT", [](double x) { return reservedFunc_Single(x) > 0 ? std::sqrt(reservedFunc_Single(x)) : 0.0; }},
    {"EXP", [](double x) { return std::exp(x); }},
    {"LN", [](double x) { return reservedFunc_Single(x) > 0 ? std::log(reservedFunc_Single(x)) : NEG_INF; }},
    {"LOG10", [](double x) { return reservedFunc_Single(x) > 0 ? std::log10(reservedFunc_Single(x)) : NEG_INF; }},
};
// Upper bound for Code in the interpreted path, which maps Code back to table index Code - 1.
constexpr int RESERVEDFUNC_COUNT = static_cast<int>(std::size(reservedFuncs));

Expr* Expr_ReservedFunc_Parse(Tokenizer* tok, Scope* scope, int, int contextFlags) {
  int i;
  auto* n = builtin_TakeWord<ReservedFuncNode>(tok, reservedFuncs, reservedFuncKind, &i);
  if (!n) return nullptr;
  if (!Accept_Keyword(tok, "(")) {
    // The argument is not set yet, so only the node is freed.
    builtin_Free(n);
    return nullptr;
  }
  n->Argument = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
  if (!n->Argument) {
    ParserPrint_Error(tok, reservedFuncs[i].Word, "Expected an expression!");
    builtin_Free(n);
    return nullptr;
  }
  n->ArgumentEval = Expr_Compile(n->Argument);
  if (!Accept_Keyword(tok, ")")) {
    Expr_Destroy(n);
    return nullptr;
  }
  return n;
}

double reservedFunc_Eval(Expr* e) {
  auto* n = static_cast<ReservedFuncNode*>(e);
  // Relies on Code having come from the parse's table index; unlike the interpreted path, it does
  // no range check.
  return reservedFuncs[n->Code - 1].Fn(n->ArgumentEval(n->Argument));
}

double Expr_ReservedFunc_Interpret(Expr* e) {
  auto* n = Script_ExprNode<ReservedFuncNode>(e, reservedFuncKind, "Expr_ReservedFunc_Interpret");
  // A Code outside 1..RESERVEDFUNC_COUNT gives 0 instead of indexing past the table.
  if (!n || n->Code < 1 || n->Code > RESERVEDFUNC_COUNT) return 0;
  return reservedFuncs[n->Code - 1].Fn(Expr_Interpret(n->Argument));
}

int Expr_ReservedFunc_Destroy(Expr* e) {
  return Script_DestroyExpr<ReservedFuncNode>(e, reservedFuncKind, __func__, [](ReservedFuncNode* n) {
    // A node without an argument yields 1, the same value an argument list with no failures yields
    // in Expr_Statistic_Destroy.
    return n->Argument ? Expr_Destroy(n->Argument) : 1;
  });
}

int Expr_ReservedFunc_Size(Expr* e) {
  return Script_ExprSize<ReservedFuncNode>(e, reservedFuncKind, __func__, [](ReservedFuncNode* n) {
    return static_cast<int>(sizeof(ReservedFuncNode)) + Expr_Size(n->Argument);
  });
}

// ---- MAX, MIN, MEAN -------------------------------------------------------------------------

constexpr struct {
  const char* Word;
} statistics[] = {{"MAX"}, {"MIN"}, {"MEAN"}};

Expr* Expr_Statistic_Parse(Tokenizer* tok, Scope* scope, int, int contextFlags) {
  int i;
  auto* n = builtin_TakeWord<StatisticNode>(tok, statistics, statisticKind, &i);
  if (!n) return nullptr;
  if (!Accept_Keyword(tok, "(")) {
    builtin_Free(n);
    return nullptr;
  }
  // link always points at the slot the next argument goes into, so arguments stay in source order.
  ExprArg** link = &n->Args;
  const char* last = statistics[i].Word;
  for (;;) {
    auto* arg = static_cast<ExprArg*>(ParserPrint_NodeAlloc(tok, sizeof(ExprArg)));
    if (!arg) {
      // Flags the tokenizer with error 1 when memory runs out.
      Tokenizer_SetError(tok, 1);
      Expr_Destroy(n);
      return nullptr;
    }
    arg->StructID = EXPRARG_STRUCT_ID;
    *link = arg;
    link = &arg->Next;
    if (!(arg->Value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags))) {
      // last names the token before the missing expression: the word for the first argument, ","
      // after that.
      ParserPrint_Error(tok, last, "Expected an expression!");
      Expr_Destroy(n);
      return nullptr;
    }
    arg->ValueEval = Expr_Compile(arg->Value);
    int kind;
    const char* token = Tokenizer_PeekToken(tok, &kind);
    if (!token || kind != TOKEN_SYMBOL || strcmp(token, ",") != 0) break;
    Tokenizer_Accept(tok);
    last = ",";
  }
  // Hands back the peeked token that ended the list, so Accept_Keyword reads it as the ")".
  Tokenizer_Reject(tok);
  if (!Accept_Keyword(tok, ")")) {
    Expr_Destroy(n);
    return nullptr;
  }
  n->Form = -1;
  // Only a list of exactly two arguments gets a Form; with one argument, or three and more, Form
  // stays -1 and the general loop is compiled.
  if (ExprArg* second = n->Args->Next; second && !second->Next)
    n->Form = Expr_CompileOperand(n->Args->Value, &n->First) * 3 + Expr_CompileOperand(second->Value, &n->Second);
  return n;
}

// MAX, MIN or MEAN of two arguments, each read in the form its parse fixed; as statistic_Eval.
template <int Code, int Form>
double statistic_Eval2(Expr* e) {
  auto* n = static_cast<StatisticNode*>(e);
  // Form / 3 and Form % 3 are template arguments, so each operand's read is fixed when the
  // function is instantiated.
  double result = ExprOperand_Read<Form / 3>(n->First, n->Args->Value);
  double v = ExprOperand_Read<Form % 3>(n->Second, n->Args->Next->Value);
  if constexpr (Code == 1) return v > result ? v : result;
  if constexpr (Code == 2) return v < result ? v : result;
  // MEAN of two: MEAN(1, 4) gives (1 + 4) / 2 = 2.5.
  return (result + v) / 2;
}

template <int Code, int... Form>
constexpr std::array<ExprInterpretFn, 9> statistic_Eval2Forms(std::integer_sequence<int, Form...>) {
  return {statistic_Eval2<Code, Form>...};
}
// Holds 27 functions indexed [Code - 1][Form]: MIN with Form 5 is statistic_Eval2<2, 5>, reading
// the first operand in form 1 and the second in form 2.
constexpr std::array<ExprInterpretFn, 9> statisticEval2[3] = {
    statistic_Eval2Forms<1>(std::make_integer_sequence<int, 9>()),
    statistic_Eval2Forms<2>(std::make_integer_sequence<int, 9>()),
    statistic_Eval2Forms<3>(std::make_integer_sequence<int, 9>())};

// MAX, MIN or MEAN over an argument list that the parse built.
template <int Code>
double statistic_Eval(Expr* e) {
  // The parse always builds at least one argument, so Args is not read as null here.
  const ExprArg* a = static_cast<StatisticNode*>(e)->Args;
  double result = a->ValueEval(a->Value);
  int count = 1;
  // count grows with each further argument: MEAN(2, 4, 9) sums to 15 with count 3 and gives 5.
  for (a = a->Next; a; a = a->Next, count++) {
    double v = a->ValueEval(a->Value);
    if constexpr (Code == 1) result = v > result ? v : result;
    if constexpr (Code == 2) result = v < result ? v : result;
    if constexpr (Code == 3) result += v;
  }
  return Code == 3 ? result / count : result;
}

double Expr_Statistic_Interpret(Expr* e) {
  auto* n = Script_ExprNode<StatisticNode>(e, statisticKind, "Expr_Statistic_Interpret");
  if (!n || !n->Args) return 0;
  double result = Expr_Interpret(n->Args->Value);
  int count = 1;
  // A link with a wrong tag ends the walk, as if the list ended there.
  for (ExprArg* a = n->Args->Next; a && a->StructID == EXPRARG_STRUCT_ID; a = a->Next, count++) {
    double v = Expr_Interpret(a->Value);
    // MAX and MIN replace the result only on a strict improvement, so on a tie the earlier value
    // stays.
    if (n->Code == 1 ? v > result : n->Code == 2 ? v < result : false) result = v;
    if (n->Code == 3) result += v;
  }
  return n->Code == 3 ? result / count : result;
}

int Expr_Statistic_Destroy(Expr* e) {
  return Script_DestroyExpr<StatisticNode>(e, statisticKind, __func__, [](StatisticNode* n) {
    int result = 1;
    ExprArg* a = n->Args;
    while (a) {
      // A link with a wrong tag stops the walk and returns 0, leaving the rest of the list in
      // place.
      if (a->StructID != EXPRARG_STRUCT_ID) return 0;
      // Next is saved before the link is freed.
      ExprArg* next = a->Next;
      // The product stays 1 only while every child destroy returns 1; any 0 makes the whole result
      // 0.
      if (a->Value) result *= Expr_Destroy(a->Value);
      a->StructID = 0;
      ParserPrint_NodeFree(a);
      a = next;
    }
    return result;
  });
}

int Expr_Statistic_Size(Expr* e) {
  return Script_ExprSize<StatisticNode>(e, statisticKind, __func__, [](StatisticNode* n) {
    int size = sizeof(StatisticNode);
    for (ExprArg* a = n->Args; a; a = a->Next) {
      if (a->StructID != EXPRARG_STRUCT_ID) {
        // A corrupt list reports size 0 for the whole node.
        Script_InternalError("Internal error in Expr_Statistic_Size: Argument list invalid!");
        return 0;
      }
      size += static_cast<int>(sizeof(ExprArg)) + Expr_Size(a->Value);
    }
    return size;
  });
}

// ---- SYSSTAT --------------------------------------------------------------------------------

constexpr int SYSSTAT_PORTALSTATUS = 55, SYSSTAT_PORTALERRORCOUNTER = 56;

// Name, code, whether it is a keyword, and the getter's argument.
struct SysStatName {
  const char* Word;
  int Code;
  // Only names marked here become reserved words at registration; the others stay free for use as
  // names.
  bool Keyword;
  // Row used when the source gives none: MeasureDelay3 reads row 3, and both Uart2Tx and Uart2Rx
  // read row 2.
  int Arg;
};
constexpr SysStatName sysStats[] = {
    {"User", 1, true, 0}, {"Nice", 2, true, 0}, {"System", 3, true, 0}, {"Idle", 4, true, 0},
    {"IOWait", 5, true, 0}, {"Irq", 6, true, 0}, {"SoftIrq", 7, true, 0}, {"Steal", 8, true, 0},
    {"Guest", 9, true, 0}, {"GuestNice", 10, true, 0}, {"OneMinLoad", 11, true, 0},
    {"FiveMinLoad", 12, true, 0}, {"FifteenMinLoad", 13, true, 0}, {"AppMotorLast", 14, true, 0},
    {"AppMotorAvg", 15, true, 0}, {"AppMotorMin", 16, true, 0}, {"AppMotorMax", 17, true, 0},
    {"AppMotorLeft", 18, true, 0}, {"ProgramUptime", 19, true, 0},
    {"MeasureDelay0", 20, false, 0}, {"MeasureDelay1", 21, false, 1}, {"MeasureDelay2", 22, false, 2},
    {"MeasureDelay3", 23, false, 3}, {"MeasureDelay4", 24, false, 4}, {"MeasureDelay5", 25, false, 5},
    {"MeasureDelay6", 26, false, 6}, {"MeasureDelay7", 27, false, 7},
    {"SQLiteMem", 28, true, 0}, {"MemActive", 29, true, 0}, {"MemMainBuffers", 30, true, 0},
    {"MemMainCached", 31, true, 0}, {"MemMainActive", 32, true, 0}, {"MemMainFree", 33, true, 0},
    {"MemMainTotal", 34, true, 0}, {"RootFsFree", 35, true, 0}, {"RootFsTot", 36, true, 0},
    {"VandoFsFree", 37, true, 0}, {"VandoFsTot", 38, true, 0}, {"BackupFsFree", 39, false, 0},
    {"BackupFsTot", 40, false, 0}, {"TmpFsFree", 41, true, 0}, {"TmpFsTot", 42, true, 0},
    {"Uart0Tx", 43, true, 0}, {"Uart0Rx", 44, true, 0}, {"Uart1Tx", 45, true, 1}, {"Uart1Rx", 46, true, 1},
    {"Uart2Tx", 47, true, 2}, {"Uart2Rx", 48, true, 2}, {"Uart3Tx", 49, true, 3}, {"Uart3Rx", 50, true, 3},
    {"Uart4Tx", 51, true, 4}, {"Uart4Rx", 52, true, 4}, {"Uart5Tx", 53, true, 5}, {"Uart5Rx", 54, true, 5},
    {"PortalStatus", SYSSTAT_PORTALSTATUS, true, 0}, {"PortalErrorCounter", SYSSTAT_PORTALERRORCOUNTER, true, 0},
};

// Syntax is SYSSTAT . name, and for the two portal statistics also ( integer ).
Expr* Expr_SysStat_Parse(Tokenizer* tok, Scope*, int, int) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  if (!token || kind != TOKEN_NAME || strcmp(token, "SYSSTAT") != 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  // SYSSTAT is already accepted, so a missing "." fails with SYSSTAT consumed.
  if (!Accept_Keyword(tok, ".")) return nullptr;
  // The name is taken whether or not it matches, and the match is case-sensitive.
  token = Tokenizer_GetToken(tok, &kind);
  const SysStatName* stat = nullptr;
  for (const SysStatName& s : sysStats)
    if (kind == TOKEN_NAME && strcmp(token, s.Word) == 0) stat = &s;
  if (!stat) {
    ParserPrint_Error(tok, token, "Expected a SYSSTAT data identifier.");
    return nullptr;
  }
  int row = stat->Arg;
  if (stat->Code == SYSSTAT_PORTALSTATUS || stat->Code == SYSSTAT_PORTALERRORCOUNTER) {
    // Looks past "(" to check that a number follows before anything is taken; after the reject,
    // GetToken takes the "(" and Accept_Integer takes the number.
    token = Tokenizer_PeekToken(tok, &kind);
    if (kind != TOKEN_SYMBOL || strcmp(token, "(") != 0) {
      Tokenizer_Reject(tok);
      ParserPrint_Error(tok, token, "Expected a left paranteses");
      return nullptr;
    }
    token = Tokenizer_PeekToken(tok, &kind);
    Tokenizer_Reject(tok);
    if (kind != TOKEN_NUMBER) {
      ParserPrint_Error(tok, token, "Expected a positive number");
      return nullptr;
    }
    Tokenizer_GetToken(tok, &kind);
    // The written number replaces the table's row: SYSSTAT.PortalStatus(2) gives Code 55 and Row
    // 2.
    if (!Accept_Integer(tok, &row)) return nullptr;
    token = Tokenizer_GetToken(tok, &kind);
    if (kind != TOKEN_SYMBOL || strcmp(token, ")") != 0) {
      ParserPrint_Error(tok, token, "Expected a right paranteses");
      return nullptr;
    }
  }
  auto* n = builtin_Alloc<SysStatNode>(tok, sysStatKind);
  if (!n) {
    // Error 1 marks running out of memory, as elsewhere in these parses.
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->Code = stat->Code;
  n->Row = row;
  return n;
}

double Expr_SysStat_Interpret(Expr* e) {
  auto* n = Script_ExprNode<SysStatNode>(e, sysStatKind, "Expr_SysStat_Interpret");
  const ScriptHost& host = ScriptHost_Get();
  // The value comes from the host's statistic getter; with no getter, or a node that fails the
  // check, it is 0.
  return n && host.GetStatistic ? host.GetStatistic(n->Code, n->Row) : 0;
}

int Expr_SysStat_Destroy(Expr* e) { return Script_DestroyExpr<SysStatNode>(e, sysStatKind, __func__); }

int Expr_SysStat_Size(Expr* e) { return Script_ExprSize<SysStatNode>(e, sysStatKind, __func__); }

}  // namespace

// Returns null without flagging the tokenizer, so callers decide whether that is an error.
Expr* Expr_Number_Create(Tokenizer* tok, double value) {
  auto* n = builtin_Alloc<NumberNode>(tok, numberKind);
  if (n) n->Value = value;
  return n;
}

Expr* Expr_Number_ParseHex(Tokenizer* tok) {
  int value;
  // The hex value is read as an int and stored in the node as a double.
  if (!Accept_Hex(tok, &value)) return nullptr;
  Expr* e = Expr_Number_Create(tok, value);
  if (!e) Tokenizer_SetError(tok, 1);
  return e;
}

int Expr_Number_RegisterKind() {
  // The kind id comes first because the compile and address hooks are registered against it.
  numberKind = Expr_RegisterKind(Expr_Number_Destroy, Expr_Number_Parse, Expr_Number_Interpret, Expr_Number_Size);
  Expr_SetKindCompile(numberKind, [](const Expr*) -> ExprInterpretFn { return number_Eval; });
  Expr_SetKindAddress(
      numberKind, [](const Expr* e) -> const double* { return &static_cast<const NumberNode*>(e)->Value; }, true);
  return numberKind;
}

int Expr_Parenthesis_RegisterKind() {
  parenthesisKind = Expr_RegisterKind(Expr_Parenthesis_Destroy, Expr_Parenthesis_Parse, Expr_Parenthesis_Interpret,
                                      Expr_Parenthesis_Size);
  Expr_SetKindCompile(parenthesisKind, [](const Expr*) -> ExprInterpretFn { return parenthesis_Eval; });
  Expr_SetKindInner(parenthesisKind, [](const Expr* e) -> const Expr* { return static_cast<const ParenthesisNode*>(e)->Inner; });
  return parenthesisKind;
}

int Expr_Unary_RegisterKind() {
  // NOT becomes a reserved word so it cannot be used as a name; "-" and "~" are symbols and need
  // no entry.
  Script_AddReservedWord("NOT", 1);
  unaryKind = Expr_RegisterKind(Expr_Unary_Destroy, ParseUnaryOperator, Expr_Unary_Interpret, Expr_Unary_Size);
  // Only ParseUnaryOperator makes unary nodes, always with one of the three operators.
  Expr_SetKindCompile(unaryKind, [](const Expr* e) -> ExprInterpretFn {
    auto* n = static_cast<const UnaryNode*>(e);
    return n->Folded ? unary_EvalFolded : unary_Eval(n->Op);
  });
  Expr_SetKindAddress(
      unaryKind,
      [](const Expr* e) -> const double* {
        auto* n = static_cast<const UnaryNode*>(e);
        // Only a folded node has a fixed value to point at; otherwise the union holds the evaluate
        // pointer.
        return n->Folded ? &n->Value : nullptr;
      },
      true);
  return unaryKind;
}

int Expr_ReservedVal_RegisterKind() {
  // Every reserved value word is reserved before the kind is registered.
  for (const auto& v : reservedVals) Script_AddReservedWord(v.Word, 1);
  return reservedValKind = Expr_RegisterKind(Expr_ReservedVal_Destroy, Expr_ReservedVal_Parse,
                                             Expr_ReservedVal_Interpret, Expr_ReservedVal_Size);
}

int Expr_ReservedFunc_RegisterKind() {
  for (const auto& f : reservedFuncs) Script_AddReservedWord(f.Word, 1);
  reservedFuncKind = Expr_RegisterKind(Expr_ReservedFunc_Destroy, Expr_ReservedFunc_Parse,
                                       Expr_ReservedFunc_Interpret, Expr_ReservedFunc_Size);
  Expr_SetKindCompile(reservedFuncKind, [](const Expr*) -> ExprInterpretFn { return reservedFunc_Eval; });
  return reservedFuncKind;
}

int Expr_Statistic_RegisterKind() {
  for (const auto& s : statistics) Script_AddReservedWord(s.Word, 1);
  statisticKind = Expr_RegisterKind(Expr_Statistic_Destroy, Expr_Statistic_Parse, Expr_Statistic_Interpret,
                                    Expr_Statistic_Size);
  Expr_SetKindCompile(statisticKind, [](const Expr* e) -> ExprInterpretFn {
    auto* n = static_cast<const StatisticNode*>(e);
    int code = n->Code;
    // Two-argument nodes get their specialised function from the table; any other count uses the
    // loop for its code.
    if (n->Form >= 0) return statisticEval2[code - 1][n->Form];
    return code == 1 ? statistic_Eval<1> : code == 2 ? statistic_Eval<2> : statistic_Eval<3>;
  });
  return statisticKind;
}

int Expr_SysStat_RegisterKind() {
  Script_AddReservedWord("SYSSTAT", 1);
  // MeasureDelay and BackupFs names are not marked, so they stay usable as names outside SYSSTAT.
  for (const SysStatName& s : sysStats)
    if (s.Keyword) Script_AddReservedWord(s.Word, 1);
  return sysStatKind = Expr_RegisterKind(Expr_SysStat_Destroy, Expr_SysStat_Parse, Expr_SysStat_Interpret,
                                         Expr_SysStat_Size);
}

// Returns the i-th word of a list, or null for a negative i, an i past the end, or an unknown
// list.
const char* ExprBuiltin_Word(ScriptWordList list, int i) {
  if (i < 0) return nullptr;
  auto at = [i](const auto& table, auto word) -> const char* {
    return i < static_cast<int>(std::size(table)) ? word(table[i]) : nullptr;
  };
  switch (list) {
    case ScriptWordList::UnaryOperator:  // the table's slot 0 is "no operator"
      // Shifted past the empty slot: 0 gives "-", 2 gives "~", and 3 gives null.
      return i + 1 < static_cast<int>(std::size(unaryWords)) ? unaryWords[i + 1] : nullptr;
    case ScriptWordList::ReservedValue: return at(reservedVals, [](const auto& r) { return r.Word; });
    case ScriptWordList::Function: return at(reservedFuncs, [](const auto& r) { return r.Word; });
    case ScriptWordList::Statistic: return at(statistics, [](const auto& r) { return r.Word; });
    case ScriptWordList::SysStat: return at(sysStats, [](const SysStatName& r) { return r.Word; });
    default: return nullptr;
  }
}
