// The two sorts of nodes of a compiled script and their kind registries.
//
// An expression node (Expr) yields a double; a statement node (Statement) is run for its effect
// and links to the statement after it. Neither sort knows its kinds: each kind registers four
// operations (destroy, parse, interpret, size) and gets a kind index that its nodes carry.
// Parsing offers the input to every kind in registration order until one takes it, so the order
// of the registration lists is part of the language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct Tokenizer;
struct Scope;

constexpr uint32_t EXPR_STRUCT_ID = 0x45585052;       // "EXPR"
constexpr uint32_t STATEMENT_STRUCT_ID = 0x53544154;  // "STAT"

constexpr int EXPR_KIND_SLOTS = 30;
constexpr int STATEMENT_KIND_SLOTS = 20;
// The precedence limit with which statements, parentheses and arguments read a whole expression.
constexpr int EXPR_PRECEDENCE_ALL = 15;

struct Expr {
  uint32_t StructID;
  int32_t Kind;
};

struct Statement;
using StatementInterpretFn = int (*)(Statement*);  // 1 continue, 2 breakpoint hit, else stop

struct Statement {
  uint32_t StructID;
  int32_t Kind;
  Statement* Next;
  // How a valid list runs this statement, fixed when the list was found valid (Statement_ListBind);
  // not read before.
  StatementInterpretFn Run;
};

using ExprDestroyFn = int (*)(Expr*);
using ExprParseFn = Expr* (*)(Tokenizer*, Scope*, int precedenceLimit, int contextFlags);
using ExprInterpretFn = double (*)(Expr*);
using ExprSizeFn = int (*)(Expr*);

// A statement kind's destroy and size cover the statements behind it in its list.
using StatementDestroyFn = int (*)(Statement*);
using StatementParseFn = Statement* (*)(Tokenizer*, Scope*, int contextFlags);
using StatementSizeFn = int (*)(Statement*);

// A registration function of a registration list: registers its words, identifier types and
// context flags, then its kind(s); gives the (last) kind index.
using ScriptKindRegisterFn = int (*)();

int Expr_RegisterKind(ExprDestroyFn destroy, ExprParseFn parse, ExprInterpretFn interpret, ExprSizeFn size);
void Expr_InitKinds();
Expr* Expr_Parse(Tokenizer* tok, Scope* scope, int precedenceLimit, int contextFlags);
double Expr_Interpret(Expr* e);
int Expr_Destroy(Expr* e);
int Expr_Size(Expr* e);
// 1 when e is an expression node of that kind.
inline bool Expr_IsKind(const Expr* e, int kind) { return e && e->StructID == EXPR_STRUCT_ID && e->Kind == kind; }

int Statement_RegisterKind(StatementDestroyFn destroy, StatementParseFn parse, StatementInterpretFn interpret,
                           StatementSizeFn size);
void Statement_InitKinds();
Statement* Statement_Parse(Tokenizer* tok, Scope* scope, int contextFlags);
// The rest of an assignment statement whose target (name) was taken: ":=", an expression into
// *value, ";". False when it is not there (an error printed for a missing expression), with
// whatever expression was read destroyed and *value null.
bool Statement_ParseAssignedValue(Tokenizer* tok, Scope* scope, int contextFlags, const char* name, Expr** value);
int Statement_Interpret(Statement* first);
int Statement_Destroy(Statement* first);
int Statement_Size(Statement* first);
// Whether every statement of the list has a valid header and a kind that can run it. A parent
// asks once, when its parse made the list, and then runs it through Statement_RunValid, which
// does not check every header again on every run. The list must not change afterwards.
bool Statement_ListValid(const Statement* first);
// Statement_ListValid, and for a valid list fixes how each of its statements runs: the run
// function its kind gives for that node (Statement_SetKindBind) or the kind's compiled run.
bool Statement_ListBind(Statement* first);
// Statement_Interpret for a list that Statement_ListBind accepted.
int Statement_RunValid(Statement* first);
inline bool Statement_IsKind(const Statement* s, int kind) {
  return s && s->StructID == STATEMENT_STRUCT_ID && s->Kind == kind;
}

// Compiled evaluation. A node that owns expressions keeps, beside each of them, the function that
// evaluates it, chosen once when the parse made the child (Expr_Compile): every check that does
// not depend on run-time values is done then, so a run is a chain of direct calls. A kind that
// has a compiled form hands out, for one of its nodes, the function fixed to that node's
// operator; a kind without one is evaluated through its interpret operation, which checks its
// own node. A statement kind may register a run function that relies on its parse in the same
// way; the others run through their interpret operation.
using ExprCompileFn = ExprInterpretFn (*)(const Expr* e);
void Expr_SetKindCompile(int kind, ExprCompileFn compile);
// runsNoLists: a statement of the kind never runs a statement list (an assignment does not, an
// IF does); a parent may then run a list of that one statement by calling its run function
// directly (StatementList below).
void Statement_SetKindCompiled(int kind, StatementInterpretFn run, bool runsNoLists = false);
// A kind may pick, for each node of it, a run function fixed to that node's parts (an assignment
// of a sum adds in place); it gives the same results as the kind's compiled run.
using StatementBindFn = StatementInterpretFn (*)(Statement* s);
void Statement_SetKindBind(int kind, StatementBindFn bind);
// The function that evaluates e, for a node the parse just made. A node that fails the checks of
// Expr_Interpret gets Expr_Interpret, which reports it on every run as before.
ExprInterpretFn Expr_Compile(Expr* e);

// A leaf kind may also hand out where its node's value is: a number or a constant never changes,
// and a variable lives at one address for the life of its node. A parent then reads such an
// operand itself instead of calling a function for it.
using ExprAddressFn = const double* (*)(const Expr* e);
void Expr_SetKindAddress(int kind, ExprAddressFn address, bool valueFixed);
// A kind that only wraps another expression (parentheses) hands it out: a parent reads a wrapped
// number, constant or variable as that operand, and a run laid out in steps may take the wrapped
// operator's operands in.
using ExprInnerFn = const Expr* (*)(const Expr* e);
void Expr_SetKindInner(int kind, ExprInnerFn inner);
// e without the wrappers around it (e itself when it has none), for a node the parse just made.
const Expr* Expr_Unwrap(const Expr* e);
// How a parent reads one operand, fixed by its parse: through the operand's compiled function,
// from the address of its value, or from a copy of a value that never changes.
enum ExprOperandForm { EXPR_OPERAND_CALL, EXPR_OPERAND_ADDRESS, EXPR_OPERAND_VALUE };
union ExprOperand {
  ExprInterpretFn Eval;
  const double* Address;
  double Value;
};
// Fills op for the node the parse just made and gives its form.
ExprOperandForm Expr_CompileOperand(Expr* e, ExprOperand* op);
template <int Form>
inline double ExprOperand_Read(const ExprOperand& op, Expr* e) {
  if constexpr (Form == EXPR_OPERAND_VALUE) return op.Value;
  else if constexpr (Form == EXPR_OPERAND_ADDRESS) return *op.Address;
  else return op.Eval(e);
}

// A valid list laid out for running: one step per statement (an IF chain takes one per part), in
// one block that holds what the run reads of each statement, so that a run walks the block in
// order instead of the nodes and their operands all over the tree. A step gives the step to go on
// with, or a mark: RunStep_End() at the end of the list, RunStep_Break() for a breakpoint hit and
// RunStep_Stop() to stop. A step goes on into the next one itself (RunStep_Next), up to `chain`
// steps deep before it hands the next one back to the loop that runs the block, so that a run is
// a chain of jumps from step to step; the limit keeps the stack short where the compiler leaves
// the jumps as calls. A step that only calls its statement's run goes back to the node; the kinds
// that lay out steps of their own copy their operands in.
struct RunStep;
using RunStepFn = const RunStep* (*)(const RunStep* step, int chain);
struct RunStep {
  RunStepFn Fn;
  Statement* Node;  // the end of the block: the list's first statement
  union {
    double* Slot;          // the variable an assignment step sets
    const RunStep* Then;   // the steps of a branch the step runs, when laid out
  };
  int32_t Skip;      // steps to skip (as the kind's step uses it); of a step of read operands, the
                     // bits of the operands that are addresses
  int32_t Single;    // Then is the one step of a branch of one statement
  ExprOperand Op[4];  // operands read in place, in the order the kind gives them
};
// Steps a run goes on through before it returns to its loop: optimised builds turn the step's
// call of the next one into a jump, unoptimised ones keep a frame per step.
#ifdef __OPTIMIZE__
constexpr int RUNSTEP_CHAIN = 255;
#else
constexpr int RUNSTEP_CHAIN = 3;
#endif
extern const RunStep runStepMarks[3];
inline const RunStep* RunStep_End() { return &runStepMarks[0]; }
inline const RunStep* RunStep_Break() { return &runStepMarks[1]; }
inline const RunStep* RunStep_Stop() { return &runStepMarks[2]; }
inline bool RunStep_IsMark(const RunStep* p) {
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(runStepMarks) < sizeof runStepMarks;
}
// Goes on with the step next: into it while the chain lasts, else back to the loop.
inline const RunStep* RunStep_Next(const RunStep* next, int chain) {
  if (chain > 0) return next->Fn(next, chain - 1);
  return next;
}
// The step of a statement that its kind does not lay out: its run function.
const RunStep* RunStep_Node(const RunStep* step, int chain);
// The mark of a statement run or list that gave r other than 1: RunStep_Break() for 2, else
// RunStep_Stop().
inline const RunStep* RunStep_Mark(int r) { return r == 2 ? RunStep_Break() : RunStep_Stop(); }
// After a statement run or list that gave r: on with next for 1, else its mark.
inline const RunStep* RunStep_After(int r, const RunStep* next, int chain) {
  return r == 1 ? RunStep_Next(next, chain) : RunStep_Mark(r);
}
// A kind that lays out its statements: the number of steps s takes, written to out when given;
// lists that the steps run are laid out then, in node blocks of the parse of tok.
using StatementStepsFn = int (*)(Statement* s, RunStep* out, Tokenizer* tok);
void Statement_SetKindSteps(int kind, StatementStepsFn steps);
// The steps of a list that Statement_ListBind accepted, in a node block of the parse of tok;
// none for an empty list or when the block could not be had (the parse then has an error).
RunStep* Statement_ListSteps(Tokenizer* tok, Statement* first);
// The result of a list whose one statement gave r, breakpoint line included.
int StatementList_SingleResult(int r);
// Runs the steps of a list as Statement_RunValid runs the list.
int Statement_RunSteps(const RunStep* steps);
// The result (1, 2 or 0) of the steps run from p on, without the list's entry work.
int RunStep_Run(const RunStep* p);
// Runs the one step of a list of one statement as StatementList_Run runs it.
inline int RunStep_RunSingle(const RunStep* step) { return StatementList_SingleResult(RunStep_Run(step)); }
// The bytes of a step block.
int RunStep_Size(const RunStep* steps);

// A statement list that its parent runs as its parse fixed it: an empty list is not run at all;
// a list of one statement of a kind that runs no lists is that statement's run function (or its
// one step, once laid out), called without the list's entry work (it cannot nest any deeper); a
// valid list goes through its steps once laid out (Statement_RunValid before) and any other
// through Statement_Interpret. Either way the result is what Statement_Interpret gives for the
// list.
struct StatementList {
  Statement* First;
  StatementInterpretFn Run;  // none for an empty list
  bool Single;               // Run is the run function of First's kind
  RunStep* Steps;            // a valid list, once laid out: its steps, owned (of a single statement,
                             // only when its kind lays it out)
};
// Compiles a list read by the parse; the owner frees Steps with ParserPrint_NodeFree and counts
// RunStep_Size(Steps) in its size.
void StatementList_Compile(StatementList* list, Statement* first);
// Lays out the steps of a compiled list, in a node block of the parse of tok, unless they are: a
// list is laid out by the steps of its parent, so that one whose statements the parent takes into
// its own steps has none.
void StatementList_LayOut(StatementList* list, Tokenizer* tok);
inline int StatementList_Run(const StatementList& l) {
  if (l.Steps) return l.Single ? RunStep_RunSingle(l.Steps) : Statement_RunSteps(l.Steps);
  if (!l.Run) return 1;
  int r = l.Run(l.First);
  if (!l.Single || r == 1) return r;
  return StatementList_SingleResult(r);
}

// Whether runs take the compiled functions (on by default) or the interpret operations of the
// kind tables with their checks on every node, as a reference to compare the two; gives the
// setting before. Both stay valid for every tree: the parse always fills in the compiled parts.
bool Script_SetCompiledPaths(bool on);
bool Script_CompiledPaths();

// Replaces the registration function of the kind with that index: a subsystem whose kinds are
// not in the lists yet, or a test double. The replacement must register exactly that one kind.
// Before the registries are filled it takes the list entry's place; once they are filled, the
// kind is registered into its slot at once (in place of the hold, or of another function's kind),
// so that the kinds a process has do not depend on which of its parts parsed first. The program
// gives each slot one function; tests switch between stand-ins and the real kinds with it, with
// no script of the replaced kind alive. 1 when in place; 0 for an index that no single-kind entry
// of the list registers.
int Expr_SetKindRegistration(int kind, ScriptKindRegisterFn fn);
int Statement_SetKindRegistration(int kind, ScriptKindRegisterFn fn);
// Runs a registration function so that it fills the slot of that kind instead of appending a
// kind; 1 when it registered exactly there. The registries' owner calls them, under its lock.
int Expr_RegisterKindAt(int kind, ScriptKindRegisterFn fn);
int Statement_RegisterKindAt(int kind, ScriptKindRegisterFn fn);

int Script_NewContextFlag();

// The infix operator kind (kind 0; it has no parse operation of its own).
int Infix_GetOperator(const char* token);
int Infix_GetPrecedence(int op);
Expr* ParseInfixOperator(Tokenizer* tok, Scope* scope, int precedenceLimit, int contextFlags, Expr* left);
double InfixInterpret(Expr* e);
int InfixDestroy(Expr* e);
int InfixSize(Expr* e);
int Infix_RegisterKind();
// Rounds to the nearest integer (halves up) and saturates into 0..4294967295, as the bit
// operators take their operands.
uint32_t Infix_ToBits(double x);

int UnsupportedCall_RegisterKind();

// One internal-error line on standard output: a consistency failure of a node, never a parse error.
void Script_InternalError(const char* text);
// "Internal error in <op>: <what> = NULL or invalid!": a kind's operation was handed no node of
// its kind.
void Script_InvalidNode(const char* op, const char* what);

// ---- the guard every kind operation begins with, and the destroy/size pair --------------------
//
// A kind's interpret, destroy and size take the node as an Expr or Statement and first check that
// it is one of their kind; otherwise they report it under their own name and do nothing. `what`
// names the node in that line as the operation always has ("Expr E", "Statement Code", ...).

namespace script_detail {
template <typename Node, typename Base>
Node* NodeCast(Base* b) {
  if constexpr (std::is_base_of_v<Base, Node> || std::is_same_v<Base, Node>) return static_cast<Node*>(b);
  else return reinterpret_cast<Node*>(b);  // a node type that repeats the header instead of deriving it
}
// The size of a node that owns nothing.
struct NodeSize {
  template <typename Node>
  int operator()(Node*) const { return static_cast<int>(sizeof(Node)); }
};
struct DestroysNothing {
  template <typename Node>
  int operator()(Node*) const { return 1; }
};
void FreeNode(Expr* e);
void FreeNode(Statement* s);
// A kind operation serves one kind, or several kinds that share a node type.
inline bool OfKind(const Expr* e, int kind) { return Expr_IsKind(e, kind); }
inline bool OfKind(const Statement* s, int kind) { return Statement_IsKind(s, kind); }
template <typename Node, size_t N>
bool OfKind(const Node* n, const int (&kinds)[N]) {
  for (int k : kinds)
    if (OfKind(n, k)) return true;
  return false;
}
}  // namespace script_detail

// The node as its kind's type, or none after the internal-error line of op.
template <typename Node = Expr, typename Kind = int>
Node* Script_ExprNode(Expr* e, const Kind& kind, const char* op, const char* what = "Expr E") {
  if (script_detail::OfKind(e, kind)) return script_detail::NodeCast<Node>(e);
  Script_InvalidNode(op, what);
  return nullptr;
}
template <typename Node = Statement, typename Kind = int>
Node* Script_StatementNode(Statement* s, const Kind& kind, const char* op, const char* what = "Statement Code") {
  if (script_detail::OfKind(s, kind)) return script_detail::NodeCast<Node>(s);
  Script_InvalidNode(op, what);
  return nullptr;
}

// Destroy of an expression node: what it owns (ownDestroy(n) gives 1, or 0 when a part failed),
// then the node itself, its header cleared so that a second destroy is caught. 0 for a node of
// another kind (after the internal-error line) or when a part failed.
template <typename Node, typename OwnDestroy = script_detail::DestroysNothing, typename Kind = int>
int Script_DestroyExpr(Expr* e, const Kind& kind, const char* op, OwnDestroy ownDestroy = {}, const char* what = "Expr E") {
  Node* n = Script_ExprNode<Node>(e, kind, op, what);
  if (!n) return 0;
  int result = ownDestroy(n);
  script_detail::FreeNode(e);
  return result;
}
// Size of an expression node: size(n) gives the node's with what it owns (by default the node's
// type alone); 0 for a node of another kind.
template <typename Node, typename Size = script_detail::NodeSize, typename Kind = int>
int Script_ExprSize(Expr* e, const Kind& kind, const char* op, Size size = {}, const char* what = "Expr E") {
  Node* n = Script_ExprNode<Node>(e, kind, op, what);
  return n ? size(n) : 0;
}
// The same for a statement node, which also covers the statements behind it in its list.
template <typename Node, typename OwnDestroy = script_detail::DestroysNothing, typename Kind = int>
int Script_DestroyStatement(Statement* s, const Kind& kind, const char* op, OwnDestroy ownDestroy = {},
                            const char* what = "Statement Code") {
  Node* n = Script_StatementNode<Node>(s, kind, op, what);
  if (!n) return 0;
  int result = ownDestroy(n);
  Statement* next = s->Next;
  script_detail::FreeNode(s);
  return result * Statement_Destroy(next);
}
template <typename Node, typename Size = script_detail::NodeSize, typename Kind = int>
int Script_StatementSize(Statement* s, const Kind& kind, const char* op, Size size = {}, const char* what = "Statement Code") {
  Node* n = Script_StatementNode<Node>(s, kind, op, what);
  return n ? size(n) + Statement_Size(s->Next) : 0;
}
