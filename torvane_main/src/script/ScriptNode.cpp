// Kind registries, the generic parse loops, the infix operators and the catch-all CALL kind.
#include "ScriptNode.h"
#include "ScriptInfix.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <atomic>
#include <initializer_list>
#include <limits>
#include <utility>

#include "ParserPrint.h"
#include "TokenAccept.h"
#include "Tokenizer.h"
#include "ScriptWords.h"

namespace {

// One table per kind operation, all indexed by kind. Count is how many slots have been filled, and
// every lookup below checks Kind against Count before it indexes.
struct ExprKinds {
  ExprDestroyFn Destroy[EXPR_KIND_SLOTS];
  ExprParseFn Parse[EXPR_KIND_SLOTS];
  ExprInterpretFn Interpret[EXPR_KIND_SLOTS];
  ExprSizeFn Size[EXPR_KIND_SLOTS];
  ExprCompileFn Compile[EXPR_KIND_SLOTS];  // none: the interpret operation
  ExprAddressFn Address[EXPR_KIND_SLOTS];  // none: operands of the kind are called
  ExprInnerFn Inner[EXPR_KIND_SLOTS];      // none: the kind wraps nothing
  // Set together with Address by Expr_SetKindAddress. When true, Expr_CompileOperand copies the
  // value once at compile time instead of keeping the address to read at each evaluation.
  bool ValueFixed[EXPR_KIND_SLOTS];
  int Count;
};
// Interpret is the plain path. Compiled is used while compiled paths are on; it starts equal to
// Interpret at registration and is replaced by Statement_SetKindCompiled.
struct StatementKinds {
  StatementDestroyFn Destroy[STATEMENT_KIND_SLOTS];
  StatementParseFn Parse[STATEMENT_KIND_SLOTS];
  StatementInterpretFn Interpret[STATEMENT_KIND_SLOTS];
  StatementSizeFn Size[STATEMENT_KIND_SLOTS];
  StatementInterpretFn Compiled[STATEMENT_KIND_SLOTS];  // the interpret operation unless replaced
  // Set together with Compiled. StatementList_Compile lets a one-statement list of such a kind
  // call the statement's run directly, skipping the depth count and the path switch.
  bool RunsNoLists[STATEMENT_KIND_SLOTS];
  StatementBindFn Bind[STATEMENT_KIND_SLOTS];  // none: the compiled run
  StatementStepsFn Steps[STATEMENT_KIND_SLOTS];  // none: one step that calls the run
  int Count;
};
// Filled once under the init calls of ScriptKinds.cpp, read-only afterwards: every thread may
// parse and interpret without a lock.
ExprKinds exprKinds;
StatementKinds statementKinds;

// Nesting of expressions and statement lists within the current parse (one parse per thread at
// a time). Interpretation, destruction and sizing recurse as deep as the tree, so a text nested
// deeper than this is refused rather than allowed to exhaust the stack.
constexpr int SCRIPT_MAX_NESTING = 1000;
// Levels entered by the Expr_Parse and Statement_Parse calls now on this thread's stack. Each
// NestingGuard takes back exactly what it added when it leaves.
thread_local int scriptNesting = 0;

// Counts the levels a parse call adds for as long as it runs.
struct NestingGuard {
  Tokenizer* Tok;
  int Added = 0;
  explicit NestingGuard(Tokenizer* tok) : Tok(tok) {}
  ~NestingGuard() { scriptNesting -= Added; }
  // Counts the level in Added even when it is refused, so the destructor removes it on every
  // return path. An Expr_Parse that folds two operators adds 3 levels. The 1001st level is
  // reported and refused.
  bool Deeper() {
    Added++;
    if (++scriptNesting <= SCRIPT_MAX_NESTING) return true;
    ParserPrint_Error(Tok, nullptr, "Script nested too deeply.");
    return false;
  }
};

// Statement lists being run in this thread, one inside the other. The parse bounds the nesting
// inside one executable, but a CALL runs another executable from inside its own nesting, and a
// chain of them could still run the stack out; past this depth the run stops instead.
constexpr int SCRIPT_MAX_RUN_DEPTH = 4 * SCRIPT_MAX_NESTING;
// Raised by each RunDepthGuard, so the limit is 4000 lists running one inside the other.
thread_local int scriptRunDepth = 0;

// Raises the depth before the caller's check, so the check includes the list being entered. The
// destructor lowers it again on every return, including the refusal.
struct RunDepthGuard {
  RunDepthGuard() { scriptRunDepth++; }
  ~RunDepthGuard() { scriptRunDepth--; }
};

// Set by Infix_RegisterKind and UnsupportedCall_RegisterKind; -1 until they have run.
int infixKind = -1;
int unsupportedCallKind = -1;

// Read relaxed where an expression or list is entered, so a change applies from the next entry on,
// not midway through a list already running.
std::atomic<bool> compiledPaths{true};


// Indexed by InfixOp, so entries must follow the enum order. A lower number binds tighter: a right
// operand takes only operators whose precedence is below the operator's own. In 1+2*3, the * (4)
// goes into the right of + (5). 1-2-3 gives (1-2)-3, since the second - (5) is not below 5.
constexpr struct {
  const char* Token;
  int Precedence;
} infixTable[] = {
    {"", 0},  {"=", 8},  {">", 7},   {"<", 7},   {">=", 7},  {"<=", 7}, {"<>", 8},
    {"+", 5}, {"-", 5},  {"MOD", 4}, {"/", 4},   {"*", 4},   {"^", 3},  {"AND", 12},
    {"OR", 13}, {"XOR", 13}, {"&", 9}, {"|", 11}, {"BITXOR", 10},
};

// One compiled form per operator and pair of operand forms.
template <int Op, int Form>
double infix_Eval(Expr* e) {
  // Operator and form are template arguments, so each instance reads its operands and applies its
  // operator with no run-time switch on either.
  return Infix_Apply<Op, Form>(static_cast<InfixNode*>(e));
}

// Three operand forms on each side, combined as left*3+right. Form 5, for example, reads the left
// operand with form 1 and the right one with form 2.
constexpr int INFIX_FORMS = 9;
template <int Op, int... Form>
constexpr std::array<ExprInterpretFn, INFIX_FORMS> infix_EvalForms(std::integer_sequence<int, Form...>) {
  return {infix_Eval<Op, Form>...};
}
template <int... Op>
constexpr std::array<std::array<ExprInterpretFn, INFIX_FORMS>, sizeof...(Op)> infix_EvalTable(
    std::integer_sequence<int, Op...>) {
  // One row per operator with nine columns each: 19 rows, so 171 functions, all built at compile
  // time.
  return {infix_EvalForms<Op>(std::make_integer_sequence<int, INFIX_FORMS>())...};
}
constexpr auto infixEval = infix_EvalTable(std::make_integer_sequence<int, INFIX_BITXOR + 1>());

// Only ParseInfixOperator makes infix nodes, always with an operator of the table.
ExprInterpretFn infix_Compile(const Expr* e) {
  auto* n = static_cast<const InfixNode*>(e);
  // Both indexes were set by ParseInfixOperator when the node was built.
  return infixEval[n->Op][n->Form];
}
}  // namespace

// Compares the caller's function with the node's own specialized one. A caller holding any other
// function, such as InfixInterpret or Expr_Interpret, gets none and must call it.
const InfixNode* Infix_Compiled(const Expr* e, ExprInterpretFn eval) {
  if (!Expr_IsKind(e, infixKind)) return nullptr;
  auto* n = static_cast<const InfixNode*>(e);
  return eval == infix_Compile(e) ? n : nullptr;
}

namespace {

}  // namespace

// Returns the previous setting, so a caller can put it back afterwards.
bool Script_SetCompiledPaths(bool on) { return compiledPaths.exchange(on); }
bool Script_CompiledPaths() { return compiledPaths.load(std::memory_order_relaxed); }

void Script_InternalError(const char* text) { printf("%s\n", text); }

void Script_InvalidNode(const char* op, const char* what) {
  printf("Internal error in %s: %s = NULL or invalid!\n", op, what);
}

// Clears StructID before the release. A stale pointer to the freed node, while its memory is not
// reused, then fails the StructID checks of Expr_Interpret, Expr_Destroy and Expr_Size.
void script_detail::FreeNode(Expr* e) {
  e->StructID = 0;
  ParserPrint_NodeFree(e);
}

void script_detail::FreeNode(Statement* s) {
  s->StructID = 0;
  ParserPrint_NodeFree(s);
}

namespace {
// The slot a late registration fills (Expr_RegisterKindAt), or -1: registrations append.
int scriptNode_ExprSlot = -1;
int scriptNode_StatementSlot = -1;
}  // namespace

// Appends at Count unless Expr_RegisterKindAt has set a slot; then it overwrites that slot and
// Count stays. Compile, Address and Inner are reset, so a kind registered again in a slot must set
// its extras again. Returns -1 once all slots are taken.
int Expr_RegisterKind(ExprDestroyFn destroy, ExprParseFn parse, ExprInterpretFn interpret, ExprSizeFn size) {
  ExprKinds& k = exprKinds;
  int at = scriptNode_ExprSlot >= 0 ? scriptNode_ExprSlot : k.Count;
  if (at >= EXPR_KIND_SLOTS) return -1;
  k.Destroy[at] = destroy;
  k.Parse[at] = parse;
  k.Interpret[at] = interpret;
  k.Size[at] = size;
  k.Compile[at] = nullptr;
  k.Address[at] = nullptr;
  k.Inner[at] = nullptr;
  if (at == k.Count) k.Count++;
  return at;
}

// Like Expr_RegisterKind. Compiled starts as the interpret function; Bind and Steps are cleared.
int Statement_RegisterKind(StatementDestroyFn destroy, StatementParseFn parse, StatementInterpretFn interpret,
                           StatementSizeFn size) {
  StatementKinds& k = statementKinds;
  int at = scriptNode_StatementSlot >= 0 ? scriptNode_StatementSlot : k.Count;
  if (at >= STATEMENT_KIND_SLOTS) return -1;
  k.Destroy[at] = destroy;
  k.Parse[at] = parse;
  k.Interpret[at] = interpret;
  k.Size[at] = size;
  k.Compiled[at] = interpret;
  k.Bind[at] = nullptr;
  k.Steps[at] = nullptr;
  if (at == k.Count) k.Count++;
  return at;
}

// Only a slot already counted can be refilled. The slot is set only while fn runs, so the
// registration inside it lands there. Returns 1 only when fn reports that slot; a fn that fails
// with -1 gives 0.
int Expr_RegisterKindAt(int kind, ScriptKindRegisterFn fn) {
  if (!fn || kind < 0 || kind >= exprKinds.Count) return 0;
  scriptNode_ExprSlot = kind;
  int got = fn();
  scriptNode_ExprSlot = -1;
  return got == kind;
}

int Statement_RegisterKindAt(int kind, ScriptKindRegisterFn fn) {
  if (!fn || kind < 0 || kind >= statementKinds.Count) return 0;
  scriptNode_StatementSlot = kind;
  int got = fn();
  scriptNode_StatementSlot = -1;
  return got == kind;
}

// A kind not yet registered is ignored, as in each setter below.
void Expr_SetKindCompile(int kind, ExprCompileFn compile) {
  if (kind >= 0 && kind < exprKinds.Count) exprKinds.Compile[kind] = compile;
}

void Expr_SetKindInner(int kind, ExprInnerFn inner) {
  if (kind >= 0 && kind < exprKinds.Count) exprKinds.Inner[kind] = inner;
}

// Follows Inner from wrapper to wrapped node until a kind has no Inner or its Inner gives none. A
// node failing Expr_Compile's checks makes it return Expr_Interpret, which ends the loop before
// e->Kind indexes the table.
const Expr* Expr_Unwrap(const Expr* e) {
  // Only a node that passes the checks of Expr_Compile is looked into.
  while (Expr_Compile(const_cast<Expr*>(e)) != Expr_Interpret && exprKinds.Inner[e->Kind]) {
    const Expr* inner = exprKinds.Inner[e->Kind](e);
    if (!inner) break;
    e = inner;
  }
  return e;
}

void Expr_SetKindAddress(int kind, ExprAddressFn address, bool valueFixed) {
  if (kind >= 0 && kind < exprKinds.Count) {
    exprKinds.Address[kind] = address;
    exprKinds.ValueFixed[kind] = valueFixed;
  }
}

// A kind without an interpret function, or a null run, keeps its Compiled entry. runsNoLists
// changes only together with run.
void Statement_SetKindCompiled(int kind, StatementInterpretFn run, bool runsNoLists) {
  if (kind >= 0 && kind < statementKinds.Count && statementKinds.Interpret[kind] && run) {
    statementKinds.Compiled[kind] = run;
    statementKinds.RunsNoLists[kind] = runsNoLists;
  }
}

void Statement_SetKindBind(int kind, StatementBindFn bind) {
  if (kind >= 0 && kind < statementKinds.Count) statementKinds.Bind[kind] = bind;
}

void Statement_SetKindSteps(int kind, StatementStepsFn steps) {
  if (kind >= 0 && kind < statementKinds.Count) statementKinds.Steps[kind] = steps;
}

// An invalid node gets Expr_Interpret itself, whose checks report it when called; callers compare
// against Expr_Interpret to tell a valid node. The compiledPaths switch is not consulted: the
// function handed out is fixed.
ExprInterpretFn Expr_Compile(Expr* e) {
  if (!e || e->StructID != EXPR_STRUCT_ID || e->Kind < 0 || e->Kind >= exprKinds.Count ||
      !exprKinds.Interpret[e->Kind])
    return Expr_Interpret;
  ExprCompileFn compile = exprKinds.Compile[e->Kind];
  return compile ? compile(e) : exprKinds.Interpret[e->Kind];
}

// The unwrapped inner node is used only if it can be read (address or value). An inner node that
// would still need a call is called through the wrapper e, so the wrapper's own work is kept.
// Otherwise an address, a fixed value or the compiled function is stored.
ExprOperandForm Expr_CompileOperand(Expr* e, ExprOperand* op) {
  if (const Expr* inner = Expr_Unwrap(e); inner != e) {
    ExprOperand read;
    ExprOperandForm form = Expr_CompileOperand(const_cast<Expr*>(inner), &read);
    if (form != EXPR_OPERAND_CALL) {
      *op = read;
      return form;
    }
  }
  ExprInterpretFn eval = Expr_Compile(e);
  // Expr_Compile hands out its own functions only for a node that passes the checks.
  ExprAddressFn address = eval != Expr_Interpret ? exprKinds.Address[e->Kind] : nullptr;
  // An address function may give none for a node it cannot read in place; that node falls back to
  // being called.
  if (const double* a = address ? address(e) : nullptr) {
    if (exprKinds.ValueFixed[e->Kind]) {
      op->Value = *a;
      return EXPR_OPERAND_VALUE;
    }
    op->Address = a;
    return EXPR_OPERAND_ADDRESS;
  }
  op->Eval = eval;
  return EXPR_OPERAND_CALL;
}

// Each kind's parse is offered the input in registration order, and the first node returned wins;
// the loop stops once a parse sets the tokenizer error. Infix operators are then folded onto that
// node. The guard releases every level added on return.
Expr* Expr_Parse(Tokenizer* tok, Scope* scope, int precedenceLimit, int contextFlags) {
  Expr_InitKinds();
  NestingGuard nesting(tok);
  Expr* e = nullptr;
  if (nesting.Deeper())
    for (int i = 0; !e && i < exprKinds.Count && !Tokenizer_GetError(tok); i++)
      if (exprKinds.Parse[i]) e = exprKinds.Parse[i](tok, scope, precedenceLimit, contextFlags);
  if (!e) {
    // A failed expression always ends the surrounding parse, with or without a message.
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  // Fold infix operators in; each fold makes the tree one level deeper on its left.
  for (;;) {
    Expr* op = ParseInfixOperator(tok, scope, precedenceLimit, contextFlags, e);
    if (Tokenizer_GetError(tok)) return nullptr;  // the operator node took e with it
    if (!op) return e;
    e = op;
    // A fold deepens the tree that destruction and sizing recurse through, so it counts as a
    // level. On refusal the whole tree goes, since the new node owns its left part.
    if (!nesting.Deeper()) {
      Expr_Destroy(e);
      return nullptr;
    }
  }
}

// With compiled paths on and a compile function present, it fetches the specialized function on
// every call and runs it. Otherwise it runs the plain interpret function.
double Expr_Interpret(Expr* e) {
  if (!e || e->StructID != EXPR_STRUCT_ID || e->Kind < 0 || e->Kind >= exprKinds.Count) {
    Script_InternalError("Internal error in Expr_Interpret: Expr E = NULL or invalid!");
    return 0;
  }
  ExprInterpretFn fn = exprKinds.Interpret[e->Kind];
  if (!fn) {
    Script_InternalError("Internal error in Expr_Interpret: Invalid Type");
    return 0;
  }
  ExprCompileFn compile = exprKinds.Compile[e->Kind];
  if (compile && compiledPaths.load(std::memory_order_relaxed)) return compile(e)(e);
  return fn(e);
}

// An invalid node is reported and left alone, giving 0. Otherwise the result is whatever the
// kind's destroy returns.
int Expr_Destroy(Expr* e) {
  if (!e || e->StructID != EXPR_STRUCT_ID || e->Kind < 0 || e->Kind >= exprKinds.Count) {
    Script_InternalError("Internal error in Expr_Destroy: Expr E = NULL or invalid!");
    return 0;
  }
  ExprDestroyFn fn = exprKinds.Destroy[e->Kind];
  if (!fn) {
    Script_InternalError("Internal error in Expr_Destroy: Invalid Type");
    return 0;
  }
  return fn(e);
}

int Expr_Size(Expr* e) {
  if (!e || e->StructID != EXPR_STRUCT_ID || e->Kind < 0 || e->Kind >= exprKinds.Count) {
    Script_InternalError("Internal error in Expr_Size: Expr E = NULL or invalid!");
    return 0;
  }
  ExprSizeFn fn = exprKinds.Size[e->Kind];
  if (!fn) {
    Script_InternalError("Internal error in Expr_Size: Invalid Type");
    return 0;
  }
  return fn(e);
}

// Parses ":= expression ;". It returns true, with *value owned by the caller, only when all three
// parts are present. For "X := 5" with no ";", the 5 is parsed and then destroyed. Only a missing
// expression prints a message here.
bool Statement_ParseAssignedValue(Tokenizer* tok, Scope* scope, int contextFlags, const char* name, Expr** value) {
  *value = nullptr;
  bool ok = Accept_Keyword(tok, ":=");
  if (ok && !(*value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags))) {
    ParserPrint_Error(tok, name, "Expected an expression!");
    ok = false;
  }
  if (ok && Accept_Keyword(tok, ";")) return true;
  if (*value) Expr_Destroy(*value);
  *value = nullptr;
  return false;
}

// Each round offers the input to every statement kind in order. The list ends at the first input
// no kind takes, leaving it for the caller. After an error the statements parsed so far are still
// returned, so callers must check Tokenizer_GetError; an empty list also gives none.
Statement* Statement_Parse(Tokenizer* tok, Scope* scope, int contextFlags) {
  Statement_InitKinds();
  NestingGuard nesting(tok);
  if (!nesting.Deeper()) return nullptr;
  // The list is built in a loop rather than by recursion, so a long routine costs no stack.
  Statement* first = nullptr;
  Statement** link = &first;
  while (!Tokenizer_GetError(tok)) {
    Statement* s = nullptr;
    for (int i = 0; !s && i < statementKinds.Count && !Tokenizer_GetError(tok); i++)
      if (statementKinds.Parse[i]) s = statementKinds.Parse[i](tok, scope, contextFlags);
    if (!s) break;
    *link = s;
    while (s->Next) s = s->Next;  // a kind may hand back a short list of its own
    // link always points at the Next field of the last statement so far, so each append costs the
    // same however long the list is.
    link = &s->Next;
  }
  return first;
}

// The table is chosen once per call. Result 1 goes on to the next statement, 2 (breakpoint) stops
// and returns 2, and anything else stops with 0. An invalid statement stops the list; a kind with
// no function in the chosen table is reported and skipped.
int Statement_Interpret(Statement* s) {
  RunDepthGuard depth;
  if (scriptRunDepth > SCRIPT_MAX_RUN_DEPTH) {
    Script_InternalError("Internal error in Statement_Interpret: Script calls nested too deeply!");
    return 0;
  }
  const StatementInterpretFn* run =
      compiledPaths.load(std::memory_order_relaxed) ? statementKinds.Compiled : statementKinds.Interpret;
  for (; s; s = s->Next) {
    if (s->StructID != STATEMENT_STRUCT_ID || s->Kind < 0 || s->Kind >= statementKinds.Count) {
      Script_InternalError("Internal error in Statement_Interpret: Statement Code invalid!");
      return 0;
    }
    StatementInterpretFn fn = run[s->Kind];
    if (!fn) {
      Script_InternalError("Internal error in Statement_Interpret: Invalid Type");
      continue;
    }
    int r = fn(s);
    if (r == 2) {
      printf("Script breakpoint hit\n");
      return 2;
    }
    if (r != 1) return 0;
  }
  return 1;
}

// Checked over the whole list before a bind, so Statement_ListBind and the runs after it index the
// kind tables unchecked. Both tables must be filled for each kind.
bool Statement_ListValid(const Statement* s) {
  for (; s; s = s->Next)
    if (s->StructID != STATEMENT_STRUCT_ID || s->Kind < 0 || s->Kind >= statementKinds.Count ||
        !statementKinds.Interpret[s->Kind] || !statementKinds.Compiled[s->Kind])
      return false;
  return true;
}

// A kind's bind may choose a run for this one statement. No bind, or a bind that gives none, means
// the kind's Compiled run. Every statement ends with Run set, which Statement_RunValid relies on.
bool Statement_ListBind(Statement* first) {
  if (!Statement_ListValid(first)) return false;
  for (Statement* s = first; s; s = s->Next) {
    StatementBindFn bind = statementKinds.Bind[s->Kind];
    StatementInterpretFn run = bind ? bind(s) : nullptr;
    s->Run = run ? run : statementKinds.Compiled[s->Kind];
  }
  return true;
}

// For a list already bound by Statement_ListBind: it calls each s->Run with no per-statement
// checks. With compiled paths off it falls back to the checking interpreter.
int Statement_RunValid(Statement* s) {
  if (!compiledPaths.load(std::memory_order_relaxed)) return Statement_Interpret(s);
  RunDepthGuard depth;
  if (scriptRunDepth > SCRIPT_MAX_RUN_DEPTH) {
    Script_InternalError("Internal error in Statement_Interpret: Script calls nested too deeply!");
    return 0;
  }
  for (; s; s = s->Next) {
    int r = s->Run(s);
    if (r != 1) {
      if (r != 2) return 0;
      printf("Script breakpoint hit\n");
      return 2;
    }
  }
  return 1;
}

const RunStep runStepMarks[3] = {};

// The default step runs the statement's bound run. It hands the result and the next step to
// RunStep_After, which decides what follows.
const RunStep* RunStep_Node(const RunStep* step, int chain) {
  return RunStep_After(step->Node->Run(step->Node), step + 1, chain);
}

namespace {
// The last step of every laid-out list; it gives the end mark, which RunStep_Run turns into 1.
const RunStep* runStep_End(const RunStep*, int) { return RunStep_End(); }

// A Steps function called without an output array returns how many steps it will write. A kind
// without one takes one step.
int runStep_Count(Statement* s) {
  StatementStepsFn steps = statementKinds.Steps[s->Kind];
  return steps ? steps(s, nullptr, nullptr) : 1;
}
}  // namespace

// Two passes: count, then fill one block. Each statement's first slot is preset to a plain node
// step, which the kind's Steps may overwrite; the fill advances by the count it returns, which
// must match its count. The end step holds the first statement. Three statements without Steps
// take 4 slots.
RunStep* Statement_ListSteps(Tokenizer* tok, Statement* first) {
  if (!first) return nullptr;
  size_t count = 1;  // the end
  for (Statement* s = first; s; s = s->Next) count += static_cast<size_t>(runStep_Count(s));
  auto* steps = static_cast<RunStep*>(ParserPrint_NodeAlloc(tok, count * sizeof(RunStep)));
  if (!steps) return nullptr;
  RunStep* out = steps;
  for (Statement* s = first; s; s = s->Next) {
    StatementStepsFn kindSteps = statementKinds.Steps[s->Kind];
    *out = RunStep{RunStep_Node, s, {nullptr}, 0, 0, {}};
    out += kindSteps ? kindSteps(s, out, tok) : 1;
  }
  *out = RunStep{runStep_End, first, {nullptr}, 0, 0, {}};
  return steps;
}

// Each step returns the next one until a mark comes back. RunStep_End gives 1, RunStep_Break gives
// 2, and any other mark gives 0.
int RunStep_Run(const RunStep* p) {
  do p = p->Fn(p, RUNSTEP_CHAIN);
  while (!RunStep_IsMark(p));
  return p == RunStep_End() ? 1 : p == RunStep_Break() ? 2 : 0;
}

// With compiled paths off, the layout is ignored. The end step's Node leads back to the first
// statement, and the whole list is interpreted from there.
int Statement_RunSteps(const RunStep* p) {
  if (!compiledPaths.load(std::memory_order_relaxed)) {
    while (p->Fn != runStep_End) p++;
    return Statement_Interpret(p->Node);
  }
  RunDepthGuard depth;
  if (scriptRunDepth > SCRIPT_MAX_RUN_DEPTH) {
    Script_InternalError("Internal error in Statement_Interpret: Script calls nested too deeply!");
    return 0;
  }
  int r = RunStep_Run(p);
  if (r == 2) printf("Script breakpoint hit\n");
  return r;
}

// Counts the end step too, so a block of three statements without Steps measures 4 *
// sizeof(RunStep).
int RunStep_Size(const RunStep* steps) {
  if (!steps) return 0;
  const RunStep* p = steps;
  while (p->Fn != runStep_End) p++;
  return static_cast<int>(sizeof(RunStep) * static_cast<size_t>(p - steps + 1));
}

namespace {
// The list's entry work (the path switch and the depth count) without the statements: a list
// that runs through here goes by the same paths as through Statement_RunValid.
int statementList_One(Statement* s) {
  if (!compiledPaths.load(std::memory_order_relaxed)) return Statement_Interpret(s);
  RunDepthGuard depth;
  if (scriptRunDepth > SCRIPT_MAX_RUN_DEPTH) {
    Script_InternalError("Internal error in Statement_Interpret: Script calls nested too deeply!");
    return 0;
  }
  // Runs the one statement, then maps its result the same way the longer lists do.
  return StatementList_SingleResult(s->Run(s));
}
}  // namespace

// Picks the cheapest entry: none for an empty list, the checking interpreter for a list that fails
// validation, Statement_RunValid for several statements, the statement's own run for one
// RunsNoLists statement, and statementList_One otherwise. Callers must handle a null Run.
void StatementList_Compile(StatementList* list, Statement* first) {
  list->First = first;
  list->Single = false;
  list->Steps = nullptr;
  if (!first) {
    list->Run = nullptr;
  } else if (!Statement_ListBind(first)) {
    list->Run = Statement_Interpret;
  } else if (first->Next) {
    list->Run = Statement_RunValid;
  } else if (statementKinds.RunsNoLists[first->Kind]) {
    list->Run = first->Run;
    list->Single = true;
  } else {
    list->Run = statementList_One;
  }
}

// Lays out steps only once, and only for Statement_RunValid lists or Single ones. A Single list
// gets a step only when its kind writes exactly one step that differs from a plain node step;
// otherwise calling its run directly is just as cheap.
void StatementList_LayOut(StatementList* list, Tokenizer* tok) {
  if (list->Steps || (list->Run != Statement_RunValid && !list->Single)) return;
  if (list->Single) {
    // Its one step, when the kind lays the statement out as more than a call of its run.
    StatementStepsFn steps = statementKinds.Steps[list->First->Kind];
    RunStep step{RunStep_Node, list->First, {nullptr}, 0, 0, {}};
    // The comma expression writes the kind's step into the local copy, only to see which function
    // it chose.
    if (!steps || steps(list->First, nullptr, tok) != 1 || (steps(list->First, &step, tok), step.Fn == RunStep_Node))
      return;
  }
  list->Steps = Statement_ListSteps(tok, list->First);
}

// Keeps the breakpoint message and the 1/2/0 results the same as those of every other run path.
int StatementList_SingleResult(int r) {
  if (r == 1) return 1;
  if (r != 2) return 0;
  printf("Script breakpoint hit\n");
  return 2;
}

// A kind's destroy and size cover the rest of the list through Statement_Destroy and
// Statement_Size. Handing each statement over with its link cut (and walking the list here)
// keeps that contract without recursing once per statement of a long list.
int Statement_Destroy(Statement* s) {
  // The results are multiplied, so a 0 from any statement gives 0 while the rest of the list is
  // still freed. An invalid statement stops the walk and leaves the remainder. Next is saved
  // before fn frees s.
  int result = 1;
  while (s) {
    if (s->StructID != STATEMENT_STRUCT_ID || s->Kind < 0 || s->Kind >= statementKinds.Count) {
      Script_InternalError("Internal error in Statement_Destroy: Statement Code = NULL or invalid!");
      return 0;
    }
    StatementDestroyFn fn = statementKinds.Destroy[s->Kind];
    if (!fn) {
      Script_InternalError("Internal error in Statement_Destroy: Invalid Type");
      return 0;
    }
    Statement* next = s->Next;
    s->Next = nullptr;
    result *= fn(s);
    s = next;
  }
  return result;
}

// The link is cut only while fn runs, so each kind counts its own statement alone, and the list is
// whole again afterwards. An invalid statement makes the whole result 0.
int Statement_Size(Statement* s) {
  int size = 0;
  for (; s; s = s->Next) {
    if (s->StructID != STATEMENT_STRUCT_ID || s->Kind < 0 || s->Kind >= statementKinds.Count) {
      Script_InternalError("Internal error in Statement_Size: Statement Code = NULL or invalid!");
      return 0;
    }
    StatementSizeFn fn = statementKinds.Size[s->Kind];
    if (!fn) {
      Script_InternalError("Internal error in Statement_Size: Invalid Type");
      return 0;
    }
    Statement* next = s->Next;
    s->Next = nullptr;
    size += fn(s);
    s->Next = next;
  }
  return size;
}

// A linear search by exact strcmp over the 18 operators; slot 0 is never matched.
int Infix_GetOperator(const char* token) {
  if (!token) return INFIX_NONE;
  for (int op = INFIX_EQ; op <= INFIX_BITXOR; op++)
    if (strcmp(token, infixTable[op].Token) == 0) return op;
  return INFIX_NONE;
}

// Gives 0 for INFIX_NONE and for any value outside the table.
int Infix_GetPrecedence(int op) { return op > INFIX_NONE && op <= INFIX_BITXOR ? infixTable[op].Precedence : 0; }

// Rounds half up, then clamps to 0..4294967295. So 2.5 becomes 3, -0.4 becomes 0 and 5e9 becomes
// 4294967295; "3.7 & 1.2" is therefore 4 & 1, which is 0.
uint32_t Infix_ToBits(double x) {
  double r = std::floor(x + 0.5);
  if (!(r > 0)) return 0;  // negative values and NaN
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

// An unknown token, or one whose precedence is not below the limit, is put back, and none is
// returned with left untouched, so the caller keeps left. Once past that check the node owns left:
// any failure after it destroys left and leaves the tokenizer error set.
Expr* ParseInfixOperator(Tokenizer* tok, Scope* scope, int precedenceLimit, int contextFlags, Expr* left) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  int op = kind == TOKEN_END ? INFIX_NONE : Infix_GetOperator(token);
  if (!left || left->StructID != EXPR_STRUCT_ID)
    ParserPrint_Print("Internal error in ParseInfixOperator: LeftExpr NULL or invalid!");
  if (op == INFIX_NONE || Infix_GetPrecedence(op) >= precedenceLimit) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  auto* node = static_cast<InfixNode*>(ParserPrint_NodeAlloc(tok, sizeof(InfixNode)));
  if (!node) {
    Tokenizer_Reject(tok);
    Tokenizer_SetError(tok, 1);
    Expr_Destroy(left);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  node->StructID = EXPR_STRUCT_ID;
  node->Kind = infixKind;
  node->Op = static_cast<int16_t>(op);
  node->Left = left;
  node->Right = Expr_Parse(tok, scope, Infix_GetPrecedence(op), contextFlags);
  if (!node->Right) {
    ParserPrint_Error(tok, infixTable[op].Token, "Expected an expression!");
    InfixDestroy(node);
    return nullptr;
  }
  // The forms are chosen after both operands are parsed. Left form 1 with right form 2 gives Form
  // 5, the column of infixEval that infix_Compile picks.
  int leftForm = Expr_CompileOperand(left, &node->LeftOp);
  int rightForm = Expr_CompileOperand(node->Right, &node->RightOp);
  node->Form = static_cast<int16_t>(leftForm * 3 + rightForm);
  node->LeftForm = static_cast<uint8_t>(leftForm);
  node->RightForm = static_cast<uint8_t>(rightForm);
  return node;
}

// The plain path evaluates both operands through Expr_Interpret. AND and OR skip the right operand
// once the left one decides, as the compiled forms do. Comparisons and logic give 1 or 0.
double InfixInterpret(Expr* e) {
  InfixNode* n = Script_ExprNode<InfixNode>(e, infixKind, "InfixInterpret");
  if (!n) return 0;
  double l = Expr_Interpret(n->Left);
  switch (n->Op) {
    case INFIX_AND:
      return l == 0 ? 0 : Expr_Interpret(n->Right) != 0;
    case INFIX_OR:
      return l != 0 ? 1 : Expr_Interpret(n->Right) != 0;
    default:
      return infix_Apply(n->Op, l, Expr_Interpret(n->Right));
  }
}

// Right can be none on a node whose right operand failed to parse; left is always set.
int InfixDestroy(Expr* e) {
  return Script_DestroyExpr<InfixNode>(e, infixKind, __func__, [](InfixNode* n) {
    int result = Expr_Destroy(n->Left);
    if (n->Right) result *= Expr_Destroy(n->Right);
    return result;
  });
}

int InfixSize(Expr* e) {
  return Script_ExprSize<InfixNode>(e, infixKind, __func__, [](InfixNode* n) {
    return static_cast<int>(sizeof(InfixNode)) + Expr_Size(n->Left) + (n->Right ? Expr_Size(n->Right) : 0);
  });
}

// The word operators are reserved as names. No parse function is registered, so Expr_Parse's kind
// loop skips this kind; its nodes come only from the fold. The compile hook selects the
// specialized table.
int Infix_RegisterKind() {
  for (const char* w : {"MOD", "AND", "OR", "XOR"}) Script_AddReservedWord(w, 1);
  infixKind = Expr_RegisterKind(InfixDestroy, nullptr, InfixInterpret, InfixSize);
  Expr_SetKindCompile(infixKind, infix_Compile);
  return infixKind;
}

namespace {

// Takes no statement: a CALL that reaches it named nothing any earlier kind could call.
Statement* unsupportedCall_Parse(Tokenizer* tok, Scope*, int) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  Tokenizer_Reject(tok);
  if (token && strcmp(token, "CALL") == 0) ParserPrint_Error(tok, token, "CALL used on unsupported resource.");
  return nullptr;
}
int unsupportedCall_Destroy(Statement*) { return 1; }
int unsupportedCall_Interpret(Statement*) { return 0; }
int unsupportedCall_Size(Statement*) { return 0; }

}  // namespace

// Registered last in the statement list, so every other CALL kind sees the input first.
int UnsupportedCall_RegisterKind() {
  return unsupportedCallKind = Statement_RegisterKind(unsupportedCall_Destroy, unsupportedCall_Parse,
                                                      unsupportedCall_Interpret, unsupportedCall_Size);
}

// i counts from the first real operator: 0 gives "=", 17 gives "BITXOR", and 18 or more gives
// none.
const char* Infix_Word(int i) {  // the table's slot 0 is "no operator"
  return i >= 0 && i + 1 < static_cast<int>(std::size(infixTable)) ? infixTable[i + 1].Token : nullptr;
}
