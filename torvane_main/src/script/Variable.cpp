// Routine variables, the assignment ":=" and IF ... THEN ... ELSIF ... ELSE ... ENDIF;.
//
// A variable is bound while compiling to the variable block (LocalEnvironment) of its routine and
// its index there. The block lives as long as the routine's executable and its values never move,
// so a node also keeps the value's address: the compiled read or assignment is one load or store.
// The block is never reset, so a variable keeps its value from one run to the next.
#include "Variable.h"

// Runs that apply two operators in one function must round after each of them as the operators'
// own functions do: no fused multiply-add.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <initializer_list>
#include <utility>

#include "Buffer.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptInfix.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

int variableExprKind = -1, variableStatementKind = -1, ifKind = -1;
int variableType = -1;

struct VariableNode : Expr {
  int32_t Index;
  LocalEnvironment* Local;  // borrowed: owned by the routine's executable
  double* Slot;             // &Local->Vars[Index], checked by the parse
};

struct AssignNode : Statement {
  Expr* Value;
  int32_t Index;
  LocalEnvironment* Local;
  double* Slot;
  ExprInterpretFn ValueEval;  // compiled with the value
};

struct IfNode : Statement {
  Expr* Condition;
  Statement* Then;
  Statement* Else;  // an ELSIF node (an IF node without next), the ELSE list, or none
  // Compiled by the parse once the whole IF was read: the condition's function, the next node of
  // the ELSIF chain (if_Elsif of this one) and how each branch runs.
  ExprInterpretFn ConditionEval;
  IfNode* Elsif;
  StatementList ThenRun;
  StatementList ElseRun;  // only in the last node of a chain
};

bool variable_LocalValid(const LocalEnvironment* l) { return l && l->StructID == LOCALENVIRONMENT_STRUCT_ID; }

// The variable index of the peeked token; -1 with the peek given back when it names no variable.
int variable_Peek(Tokenizer* tok, Scope* scope) {
  int kind, type, index, v2, v3;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  if (token && kind == TOKEN_NAME && Scope_FindIdentifier(scope, token, &type, &index, &v2, &v3) &&
      type == variableType)
    return index;
  Tokenizer_Reject(tok);
  return -1;
}

// The routine's variable block that a node being parsed binds to: the top of the stack.
LocalEnvironment* variable_CurrentLocal(Scope* scope) {
  Environment* env = Scope_GetEnvironment(scope);
  if (!env || env->StructID != ENVIRONMENT_STRUCT_ID || !variable_LocalValid(env->LocalEnv)) return nullptr;
  return env->LocalEnv;
}

bool variable_PeekWord(Tokenizer* tok, const char* word) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  return token && kind != TOKEN_END && strcmp(token, word) == 0;
}

IfNode* if_Node(Statement* s) { return Statement_IsKind(s, ifKind) ? static_cast<IfNode*>(s) : nullptr; }

// The else part of n when it is a single IF node: an ELSIF, or an ELSE list of one IF statement,
// which runs, frees and sizes the same way. Run, destroy and size follow such a chain in a loop.
IfNode* if_Elsif(IfNode* n) {
  IfNode* e = if_Node(n->Else);
  return e && !e->Next ? e : nullptr;
}

// The compiled forms; their parses checked what the interpret operations check on every run.
double variable_Eval(Expr* e) { return *static_cast<VariableNode*>(e)->Slot; }
ExprInterpretFn variable_Compile(const Expr*) { return variable_Eval; }

int variable_Exec(Statement* s) {
  auto* n = static_cast<AssignNode*>(s);
  *n->Slot = n->ValueEval(n->Value);
  return 1;
}

int if_Exec(Statement* s) {
  auto* n = static_cast<IfNode*>(s);
  for (;;) {
    if (n->ConditionEval(n->Condition) != 0) return StatementList_Run(n->ThenRun);
    if (!n->Elsif) return StatementList_Run(n->ElseRun);
    n = n->Elsif;
  }
}

// Runs fixed to a node's parts: an assignment of an operator's value, and an IF whose condition
// is a comparison, evaluate that operator in place of calling its compiled function.
template <int Op, int Form>
int assign_ExecInfix(Statement* s) {
  auto* n = static_cast<AssignNode*>(s);
  *n->Slot = Infix_Apply<Op, Form>(static_cast<const InfixNode*>(n->Value));
  return 1;
}

template <int Op, int Form>
int if_ExecCompare(Statement* s) {
  auto* n = static_cast<IfNode*>(s);
  if (Infix_Apply<Op, Form>(static_cast<const InfixNode*>(n->Condition)) != 0) return StatementList_Run(n->ThenRun);
  if (!n->Elsif) return StatementList_Run(n->ElseRun);
  return if_Exec(n->Elsif);
}

// The operators bound in place: the comparisons and + - MOD / *.
constexpr int BOUND_OP_FIRST = INFIX_EQ, BOUND_OP_LAST = INFIX_MUL, BOUND_FORMS = 9;
template <template <int, int> class Run, int Op, int... Form>
constexpr std::array<StatementInterpretFn, BOUND_FORMS> bound_Forms(std::integer_sequence<int, Form...>) {
  return {Run<Op, Form>::Fn...};
}
template <template <int, int> class Run, int... Op>
constexpr std::array<std::array<StatementInterpretFn, BOUND_FORMS>, sizeof...(Op)> bound_Table(
    std::integer_sequence<int, Op...>) {
  return {bound_Forms<Run, Op + BOUND_OP_FIRST>(std::make_integer_sequence<int, BOUND_FORMS>())...};
}
template <int Op, int Form>
struct AssignRun {
  static constexpr StatementInterpretFn Fn = assign_ExecInfix<Op, Form>;
};
template <int Op, int Form>
struct IfRun {
  static constexpr StatementInterpretFn Fn = if_ExecCompare<Op, Form>;
};
constexpr auto assignBound =
    bound_Table<AssignRun>(std::make_integer_sequence<int, BOUND_OP_LAST - BOUND_OP_FIRST + 1>());
constexpr auto ifBound = bound_Table<IfRun>(std::make_integer_sequence<int, INFIX_NE - BOUND_OP_FIRST + 1>());

// The bound run of an infix node compiled whole with an operator of the table; none otherwise.
template <size_t N>
StatementInterpretFn bound_Pick(const std::array<std::array<StatementInterpretFn, BOUND_FORMS>, N>& table,
                                const Expr* e, ExprInterpretFn eval) {
  const InfixNode* n = Infix_Compiled(e, eval);
  if (!n || n->Op < BOUND_OP_FIRST || n->Op >= BOUND_OP_FIRST + static_cast<int>(N) || n->Form < 0 ||
      n->Form >= BOUND_FORMS)
    return nullptr;
  return table[n->Op - BOUND_OP_FIRST][n->Form];
}

// An assignment of two operators nested, a + b * c, (a - b) / c or a * b + c / d, where every
// operand below them is read and not called: the operators are applied in place, in the order
// and with the roundings of the two-step evaluation.
constexpr int NESTED_OPS = 4;  // + - / * (INFIX_MOD lies between them and is left to its function)
constexpr int nestedOps[NESTED_OPS] = {INFIX_ADD, INFIX_SUB, INFIX_DIV, INFIX_MUL};
enum NestedShape { NESTED_LEFT, NESTED_RIGHT, NESTED_BOTH };

// An operand of an infix node given as its operator applied to two read operands.
template <int Op>
inline double nested_Apply(const Expr* e) {
  auto* n = static_cast<const InfixNode*>(e);
  return infix_Apply(Op, Infix_Leaf(n->LeftOp, n->LeftForm), Infix_Leaf(n->RightOp, n->RightForm));
}

template <int Op, int Shape, int LeftOp, int RightOp>
int assign_ExecNested(Statement* s) {
  auto* n = static_cast<AssignNode*>(s);
  auto* v = static_cast<const InfixNode*>(n->Value);
  double l = Shape == NESTED_RIGHT ? Infix_Leaf(v->LeftOp, v->LeftForm) : nested_Apply<LeftOp>(v->Left);
  double r = Shape == NESTED_LEFT ? Infix_Leaf(v->RightOp, v->RightForm) : nested_Apply<RightOp>(v->Right);
  *n->Slot = infix_Apply(Op, l, r);
  return 1;
}

// Indexed by the outer operator, then by the nested one of a single nested side, or by the left
// nested one times NESTED_OPS plus the right one.
template <int Shape>
constexpr int nested_Count() { return Shape == NESTED_BOTH ? NESTED_OPS * NESTED_OPS : NESTED_OPS; }
template <int Shape>
constexpr int nested_LeftOp(int i) { return Shape == NESTED_RIGHT ? INFIX_NONE : nestedOps[Shape == NESTED_BOTH ? i / NESTED_OPS : i]; }
template <int Shape>
constexpr int nested_RightOp(int i) { return Shape == NESTED_LEFT ? INFIX_NONE : nestedOps[Shape == NESTED_BOTH ? i % NESTED_OPS : i]; }
template <int Op, int Shape, int... I>
constexpr std::array<StatementInterpretFn, NESTED_OPS * NESTED_OPS> nested_Inner(std::integer_sequence<int, I...>) {
  return {assign_ExecNested<Op, Shape, nested_LeftOp<Shape>(I), nested_RightOp<Shape>(I)>...};
}
template <int Shape, int... O>
constexpr std::array<std::array<StatementInterpretFn, NESTED_OPS * NESTED_OPS>, NESTED_OPS> nested_Table(
    std::integer_sequence<int, O...>) {
  return {nested_Inner<nestedOps[O], Shape>(std::make_integer_sequence<int, nested_Count<Shape>()>())...};
}
constexpr auto nestedLeft = nested_Table<NESTED_LEFT>(std::make_integer_sequence<int, NESTED_OPS>());
constexpr auto nestedRight = nested_Table<NESTED_RIGHT>(std::make_integer_sequence<int, NESTED_OPS>());
constexpr auto nestedBoth = nested_Table<NESTED_BOTH>(std::make_integer_sequence<int, NESTED_OPS>());

int nested_OpIndex(int op) {
  for (int i = 0; i < NESTED_OPS; i++)
    if (nestedOps[i] == op) return i;
  return -1;
}

// The infix node that e evaluates through eval; with unwrap also inside parentheses (a step
// copies the node's operands in, while a bound run reaches the node through its parent).
const InfixNode* fused_Infix(const Expr* e, ExprInterpretFn eval, bool unwrap) {
  if (const Expr* inner = unwrap ? Expr_Unwrap(e) : e; inner != e) {
    e = inner;
    eval = Expr_Compile(const_cast<Expr*>(inner));
  }
  return Infix_Compiled(e, eval);
}

// The index of the operator of an operand that is an infix node of two read operands, that node
// in *node; -1 for an operand that is read itself, -2 for any other.
int nested_Operand(const Expr* e, const ExprOperand& op, int form, bool unwrap, const InfixNode** node = nullptr) {
  if (form != EXPR_OPERAND_CALL) return -1;
  const InfixNode* n = fused_Infix(e, op.Eval, unwrap);
  if (!n || n->LeftForm == EXPR_OPERAND_CALL || n->RightForm == EXPR_OPERAND_CALL) return -2;
  int i = nested_OpIndex(n->Op);
  if (node) *node = n;
  return i >= 0 ? i : -2;
}

StatementInterpretFn assign_BindNested(const AssignNode* n) {
  const InfixNode* v = Infix_Compiled(n->Value, n->ValueEval);
  int op = v ? nested_OpIndex(v->Op) : -1;
  if (op < 0) return nullptr;
  int l = nested_Operand(v->Left, v->LeftOp, v->LeftForm, false),
      r = nested_Operand(v->Right, v->RightOp, v->RightForm, false);
  if (l == -2 || r == -2 || (l == -1 && r == -1)) return nullptr;
  if (l == -1) return nestedRight[op][r];
  if (r == -1) return nestedLeft[op][l];
  return nestedBoth[op][l * NESTED_OPS + r];
}

StatementInterpretFn assign_Bind(Statement* s) {
  auto* n = static_cast<AssignNode*>(s);
  if (StatementInterpretFn run = assign_BindNested(n)) return run;
  return bound_Pick(assignBound, n->Value, n->ValueEval);
}

StatementInterpretFn if_Bind(Statement* s) {
  auto* n = static_cast<IfNode*>(s);
  return bound_Pick(ifBound, n->Condition, n->ConditionEval);
}

// Fixes the run of every node of a chain that parsed whole, from its head to its last ELSIF; an
// ELSE that is one IF statement was compiled by its own parse and joins the chain here.
void if_CompileChain(IfNode* n, IfNode* last) {
  for (;; n = n->Elsif) {
    StatementList_Compile(&n->ThenRun, n->Then);
    n->Elsif = if_Elsif(n);
    if (!n->Elsif) StatementList_Compile(&n->ElseRun, n->Else);
    if (n == last) return;
  }
}

// ---- steps ----------------------------------------------------------------------------------
//
// An assignment whose value is read, one operator over read operands, or two nested operators
// over read operands takes a step with its operands copied in; an IF chain takes a step per part,
// whose condition is a comparison of read operands copied in or the condition's function, and
// its ELSE list. A branch of such assignments follows its condition's step inline; any other
// branch is run by that step, which then skips the rest of the chain.

template <int Form>
const RunStep* assign_StepRead(const RunStep* p, int chain) {
  *p->Slot = ExprOperand_Read<Form>(p->Op[0], nullptr);
  return RunStep_Next(p + 1, chain);
}

template <int Op, int Form>
const RunStep* assign_StepInfix(const RunStep* p, int chain) {
  *p->Slot = infix_Apply(Op, ExprOperand_Read<Form / 3>(p->Op[0], nullptr), ExprOperand_Read<Form % 3>(p->Op[1], nullptr));
  return RunStep_Next(p + 1, chain);
}

// Operand i of a step whose Skip has bit i set for an address.
inline double step_Leaf(const RunStep* p, int i) {
  return (p->Skip >> i) & 1 ? *p->Op[i].Address : p->Op[i].Value;
}

template <int Op, int Shape, int LeftOp, int RightOp>
const RunStep* assign_StepNested(const RunStep* p, int chain) {
  double l, r;
  if constexpr (Shape == NESTED_LEFT) {
    l = infix_Apply(LeftOp, step_Leaf(p, 0), step_Leaf(p, 1));
    r = step_Leaf(p, 2);
  } else if constexpr (Shape == NESTED_RIGHT) {
    l = step_Leaf(p, 0);
    r = infix_Apply(RightOp, step_Leaf(p, 1), step_Leaf(p, 2));
  } else {
    l = infix_Apply(LeftOp, step_Leaf(p, 0), step_Leaf(p, 1));
    r = infix_Apply(RightOp, step_Leaf(p, 2), step_Leaf(p, 3));
  }
  *p->Slot = infix_Apply(Op, l, r);
  return RunStep_Next(p + 1, chain);
}

// A branch of an IF step: from the steps taken into the step, or else through the node's list.
inline int if_StepBranch(const RunStep* p, const StatementList& list) {
  if (p->Then) return p->Single ? RunStep_RunSingle(p->Then) : Statement_RunSteps(p->Then);
  return StatementList_Run(list);
}

// The branch of a part run from its step, then past the rest of the chain.
const RunStep* if_StepThen(const RunStep* p, int chain) {
  return RunStep_After(if_StepBranch(p, static_cast<IfNode*>(p->Node)->ThenRun), p + 1 + p->Skip, chain);
}

// A part whose branch is laid out inline follows its step with the branch's steps: it goes on
// into them when its condition holds and skips Skip steps past them when not. The two ways go on
// from two places, so that each has its own jump to the step after it.
template <int Op, int Form, bool Inline>
const RunStep* if_StepCompare(const RunStep* p, int chain) {
  bool holds =
      infix_Apply(Op, ExprOperand_Read<Form / 3>(p->Op[0], nullptr), ExprOperand_Read<Form % 3>(p->Op[1], nullptr)) != 0;
  if constexpr (Inline) {
    if (holds) return RunStep_Next(p + 1, chain);
    return RunStep_Next(p + 1 + p->Skip, chain);
  } else {
    if (holds) return if_StepThen(p, chain);
    return RunStep_Next(p + 1, chain);
  }
}

const RunStep* if_StepCall(const RunStep* p, int chain) {
  auto* n = static_cast<IfNode*>(p->Node);
  if (n->ConditionEval(n->Condition) != 0) return if_StepThen(p, chain);
  return RunStep_Next(p + 1, chain);
}

const RunStep* if_StepCallInline(const RunStep* p, int chain) {
  auto* n = static_cast<IfNode*>(p->Node);
  if (n->ConditionEval(n->Condition) != 0) return RunStep_Next(p + 1, chain);
  return RunStep_Next(p + 1 + p->Skip, chain);
}

// The end of a branch laid out inline: past the rest of the IF.
const RunStep* if_StepJump(const RunStep* p, int chain) { return RunStep_Next(p + 1 + p->Skip, chain); }

const RunStep* if_StepElse(const RunStep* p, int chain) {
  return RunStep_After(if_StepBranch(p, static_cast<IfNode*>(p->Node)->ElseRun), p + 1, chain);
}

// The forms of two read operands (both ADDRESS or VALUE) as an index 0..3 into the tables below.
constexpr int READ_FORMS = 4;
constexpr int read_Form(int index) { return (EXPR_OPERAND_ADDRESS + index / 2) * 3 + EXPR_OPERAND_ADDRESS + index % 2; }
int read_Index(int leftForm, int rightForm) {
  return (leftForm - EXPR_OPERAND_ADDRESS) * 2 + (rightForm - EXPR_OPERAND_ADDRESS);
}

template <template <int, int> class Step, int Op, int... I>
constexpr std::array<RunStepFn, READ_FORMS> step_Forms(std::integer_sequence<int, I...>) {
  return {Step<Op, read_Form(I)>::Fn...};
}
template <template <int, int> class Step, int... Op>
constexpr std::array<std::array<RunStepFn, READ_FORMS>, sizeof...(Op)> step_Table(std::integer_sequence<int, Op...>) {
  return {step_Forms<Step, Op + BOUND_OP_FIRST>(std::make_integer_sequence<int, READ_FORMS>())...};
}
template <int Op, int Form>
struct AssignStep {
  static constexpr RunStepFn Fn = assign_StepInfix<Op, Form>;
};
template <int Op, int Form>
struct IfStep {
  static constexpr RunStepFn Fn = if_StepCompare<Op, Form, false>;
};
template <int Op, int Form>
struct IfStepInline {
  static constexpr RunStepFn Fn = if_StepCompare<Op, Form, true>;
};
constexpr auto assignSteps =
    step_Table<AssignStep>(std::make_integer_sequence<int, BOUND_OP_LAST - BOUND_OP_FIRST + 1>());
constexpr auto ifSteps = step_Table<IfStep>(std::make_integer_sequence<int, INFIX_NE - BOUND_OP_FIRST + 1>());
constexpr auto ifStepsInline = step_Table<IfStepInline>(std::make_integer_sequence<int, INFIX_NE - BOUND_OP_FIRST + 1>());

template <int Op, int Shape, int... I>
constexpr std::array<RunStepFn, NESTED_OPS * NESTED_OPS> nestedStep_Inner(std::integer_sequence<int, I...>) {
  return {assign_StepNested<Op, Shape, nested_LeftOp<Shape>(I), nested_RightOp<Shape>(I)>...};
}
template <int Shape, int... O>
constexpr std::array<std::array<RunStepFn, NESTED_OPS * NESTED_OPS>, NESTED_OPS> nestedStep_Table(
    std::integer_sequence<int, O...>) {
  return {nestedStep_Inner<nestedOps[O], Shape>(std::make_integer_sequence<int, nested_Count<Shape>()>())...};
}
constexpr auto nestedStepLeft = nestedStep_Table<NESTED_LEFT>(std::make_integer_sequence<int, NESTED_OPS>());
constexpr auto nestedStepRight = nestedStep_Table<NESTED_RIGHT>(std::make_integer_sequence<int, NESTED_OPS>());
constexpr auto nestedStepBoth = nestedStep_Table<NESTED_BOTH>(std::make_integer_sequence<int, NESTED_OPS>());

// An infix node of the table's operators compiled whole over two read operands, parentheses
// around it looked through; none otherwise.
const InfixNode* step_ReadInfix(const Expr* e, ExprInterpretFn eval, int firstOp, int lastOp) {
  const InfixNode* n = fused_Infix(e, eval, true);
  if (!n || n->Op < firstOp || n->Op > lastOp || n->LeftForm == EXPR_OPERAND_CALL || n->RightForm == EXPR_OPERAND_CALL)
    return nullptr;
  return n;
}

// Appends a read operand of an infix node to the step's operands.
void step_AddLeaf(RunStep* p, int* count, const ExprOperand& op, int form) {
  if (form == EXPR_OPERAND_ADDRESS) p->Skip |= 1 << *count;
  p->Op[(*count)++] = op;
}

bool assign_StepNestedFill(const AssignNode* n, RunStep* p) {
  const InfixNode* v = fused_Infix(n->Value, n->ValueEval, true);
  int op = v ? nested_OpIndex(v->Op) : -1;
  if (op < 0) return false;
  const InfixNode* nested[2] = {};
  int l = nested_Operand(v->Left, v->LeftOp, v->LeftForm, true, &nested[0]),
      r = nested_Operand(v->Right, v->RightOp, v->RightForm, true, &nested[1]);
  if (l == -2 || r == -2 || (l == -1 && r == -1)) return false;
  int count = 0;
  p->Skip = 0;
  for (int side = 0; side < 2; side++) {
    const ExprOperand& outer = side ? v->RightOp : v->LeftOp;
    int form = side ? v->RightForm : v->LeftForm;
    if ((side ? r : l) == -1) {
      step_AddLeaf(p, &count, outer, form);
    } else {
      const InfixNode* inner = nested[side];
      step_AddLeaf(p, &count, inner->LeftOp, inner->LeftForm);
      step_AddLeaf(p, &count, inner->RightOp, inner->RightForm);
    }
  }
  p->Fn = l == -1 ? nestedStepRight[op][r] : r == -1 ? nestedStepLeft[op][l] : nestedStepBoth[op][l * NESTED_OPS + r];
  return true;
}

int assign_Steps(Statement* s, RunStep* p, Tokenizer*) {
  if (!p) return 1;
  auto* n = static_cast<AssignNode*>(s);
  p->Slot = n->Slot;
  ExprOperand value;
  int form = Expr_CompileOperand(n->Value, &value);
  if (form == EXPR_OPERAND_ADDRESS || form == EXPR_OPERAND_VALUE) {
    p->Fn = form == EXPR_OPERAND_ADDRESS ? assign_StepRead<EXPR_OPERAND_ADDRESS> : assign_StepRead<EXPR_OPERAND_VALUE>;
    p->Op[0] = value;
  } else if (const InfixNode* v = step_ReadInfix(n->Value, n->ValueEval, BOUND_OP_FIRST, BOUND_OP_LAST)) {
    p->Fn = assignSteps[v->Op - BOUND_OP_FIRST][read_Index(v->LeftForm, v->RightForm)];
    p->Op[0] = v->LeftOp;
    p->Op[1] = v->RightOp;
  } else {
    assign_StepNestedFill(n, p);
  }
  return 1;
}

// The number of statements of a branch that can be laid out inline in the steps of its IF: one
// or more assignments that each take a step of their own, which never stops the run, hits a
// breakpoint or runs a list; 0 for any other branch.
int if_InlineCount(const StatementList& list) {
  if (list.Run != Statement_RunValid && !list.Single) return 0;
  int count = 0;
  for (Statement* s = list.First; s; s = s->Next, count++) {
    if (!Statement_IsKind(s, variableStatementKind)) return 0;
    RunStep probe{RunStep_Node, s, {nullptr}, 0, 0, {}};
    assign_Steps(s, &probe, nullptr);
    if (probe.Fn == RunStep_Node) return 0;
  }
  return count;
}

// Steps of an IF chain: per part its condition, then the branch inline (with a jump past the rest
// when anything follows) or run from the condition's step; then the ELSE list inline or as a step.
int if_Steps(Statement* s, RunStep* out, Tokenizer* tok) {
  auto* head = static_cast<IfNode*>(s);
  IfNode* last = head;
  for (IfNode* n = head; n->Elsif; n = n->Elsif) last = n->Elsif;
  bool hasElse = last->ElseRun.Run || last->ElseRun.Steps;
  int elseInline = hasElse ? if_InlineCount(last->ElseRun) : 0;
  int elseSteps = hasElse ? (elseInline ? elseInline : 1) : 0;
  int total = elseSteps;
  for (IfNode* n = head; n; n = n->Elsif) {
    int inlined = if_InlineCount(n->ThenRun);
    total += 1 + (inlined ? inlined + (n->Elsif || elseSteps ? 1 : 0) : 0);
  }
  if (!out) return total;
  int i = 0;
  for (IfNode* n = head; n; n = n->Elsif) {
    RunStep* p = out + i++;
    int inlined = if_InlineCount(n->ThenRun);
    bool jump = inlined && (n->Elsif || elseSteps);
    *p = RunStep{inlined ? if_StepCallInline : if_StepCall, n, {nullptr}, inlined ? inlined + jump : total - i,
                 n->ThenRun.Single, {}};
    if (!inlined) {
      // A branch taken does not go through the node.
      StatementList_LayOut(&n->ThenRun, tok);
      p->Then = n->ThenRun.Steps;
    }
    if (const InfixNode* c = step_ReadInfix(n->Condition, n->ConditionEval, BOUND_OP_FIRST, INFIX_NE)) {
      p->Fn = (inlined ? ifStepsInline : ifSteps)[c->Op - BOUND_OP_FIRST][read_Index(c->LeftForm, c->RightForm)];
      p->Op[0] = c->LeftOp;
      p->Op[1] = c->RightOp;
    }
    for (Statement* t = inlined ? n->ThenRun.First : nullptr; t; t = t->Next, i++) {
      out[i] = RunStep{RunStep_Node, t, {nullptr}, 0, 0, {}};
      assign_Steps(t, out + i, tok);
    }
    if (jump) {
      out[i] = RunStep{if_StepJump, n, {nullptr}, total - i - 1, 0, {}};
      i++;
    }
  }
  if (elseInline) {
    for (Statement* t = last->ElseRun.First; t; t = t->Next, i++) {
      out[i] = RunStep{RunStep_Node, t, {nullptr}, 0, 0, {}};
      assign_Steps(t, out + i, tok);
    }
  } else if (hasElse) {
    StatementList_LayOut(&last->ElseRun, tok);
    out[i] = RunStep{if_StepElse, last, {nullptr}, 0, last->ElseRun.Single, {}};
    out[i].Then = last->ElseRun.Steps;
  }
  return total;
}

IfNode* if_Alloc(Tokenizer* tok) {
  auto* n = static_cast<IfNode*>(ParserPrint_NodeAlloc(tok, sizeof(IfNode)));
  if (n) {
    n->StructID = STATEMENT_STRUCT_ID;
    n->Kind = ifKind;
  } else {
    Tokenizer_SetError(tok, 1);
  }
  return n;
}

// The condition of an IF or ELSIF whose word was just committed; reports a missing one.
bool if_ParseCondition(Tokenizer* tok, Scope* scope, int contextFlags, IfNode* n, const char* word) {
  n->Condition = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
  if (!n->Condition) {
    ParserPrint_Error(tok, word, "Expected an Expression!");
    return false;
  }
  n->ConditionEval = Expr_Compile(n->Condition);
  return Accept_Keyword(tok, "THEN");
}

}  // namespace

int Variable_GetIdentifierType() { return variableType; }

int Variable_Declaration_Parse(Tokenizer* tok, Scope* outer, Scope* local, const char* terminator) {
  if (!Accept_Keyword(tok, "VAR")) return 0;
  int count = 0;
  bool buffers = false;
  for (;;) {
    bool end = variable_PeekWord(tok, terminator);
    Tokenizer_Reject(tok);  // both words are looked for at the same token
    if (end || (buffers = variable_PeekWord(tok, "BUFFER"))) {
      Tokenizer_Reject(tok);
      break;
    }
    Tokenizer_Reject(tok);
    const char* token;
    if (!Accept_Name(tok, outer, &token)) return -1;
    char name[64];
    snprintf(name, sizeof name, "%s", token);
    int type, v1, v2, v3;
    if (Scope_FindIdentifier(local, name, &type, &v1, &v2, &v3)) {
      ParserPrint_Error(tok, name, "Name already in use.");
      return -1;
    }
    if (!Accept_Keyword(tok, ";")) return -1;
    if (!Scope_AddIdentifier(local, name, variableType, count, 0, 0)) {
      ParserPrint_Print("Internal Error, Scope_AddIdentifier failed in Variable_Declaration_Parse.");
      return -1;
    }
    count++;
  }
  LocalEnvironment* block = LocalEnvironment_Create(count);
  if (!block || Environment_PushLocal(Scope_GetEnvironment(outer), block) != 0) {
    if (block) LocalEnvironment_Destroy(block);
    ParserPrint_Print("Out of memory or internal error in ScriptExecutableRoutine_Parse pushing local environment!");
    return -1;
  }
  if (buffers && Buffer_Declaration_Parse(tok, outer, local, terminator) < 0) return -1;
  return count;
}

Expr* Variable_ExprVal_Parse(Tokenizer* tok, Scope* scope, int, int) {
  int index = variable_Peek(tok, scope);
  if (index < 0) return nullptr;
  LocalEnvironment* local = variable_CurrentLocal(scope);
  if (!local) {
    Tokenizer_Reject(tok);
    Script_InternalError("Internal error in Variable_ExprVal_Parse: Environment or LocalEnvironment = NULL or invalid!");
    return nullptr;
  }
  if (index >= local->VarCount) {
    Tokenizer_Reject(tok);
    Script_InternalError("Internal error in Variable_ExprVal_Parse: Variable index out of range!");
    return nullptr;
  }
  auto* n = static_cast<VariableNode*>(ParserPrint_NodeAlloc(tok, sizeof(VariableNode)));
  if (!n) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = variableExprKind;
  n->Index = index;
  n->Local = local;
  n->Slot = &local->Vars[index];
  Tokenizer_Accept(tok);
  return n;
}

double Variable_ExprVal_Interpret(Expr* e) {
  auto* n = Script_ExprNode<VariableNode>(e, variableExprKind, "Variable_ExprVal_Interpret");
  if (!n) return 0;
  if (!variable_LocalValid(n->Local)) {
    Script_InternalError("Internal error in Variable_ExprVal_Interpret: Environment error!");
    return 0;
  }
  if (n->Index < 0 || n->Index >= n->Local->VarCount) {
    Script_InternalError("Internal error in Variable_ExprVal_Interpret: Variable index out of range!");
    return 0;
  }
  return n->Local->Vars[n->Index];
}

int Variable_ExprVal_Destroy(Expr* e) { return Script_DestroyExpr<Expr>(e, variableExprKind, __func__); }

int Variable_ExprVal_Size(Expr* e) { return Script_ExprSize<VariableNode>(e, variableExprKind, __func__); }

Statement* Variable_Statement_Parse(Tokenizer* tok, Scope* scope, int contextFlags) {
  int index = variable_Peek(tok, scope);
  if (index < 0) return nullptr;
  LocalEnvironment* local = variable_CurrentLocal(scope);
  if (!local || index >= local->VarCount) {
    Tokenizer_Reject(tok);
    Script_InternalError("Internal error in Variable_Statement_Parse: Environment or LocalEnvironment = NULL or invalid!");
    return nullptr;
  }
  auto* n = static_cast<AssignNode*>(ParserPrint_NodeAlloc(tok, sizeof(AssignNode)));
  if (!n) {
    Tokenizer_Reject(tok);
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = variableStatementKind;
  n->Index = index;
  n->Local = local;
  n->Slot = &local->Vars[index];
  char name[TOKENIZER_TOKEN_SIZE];
  snprintf(name, sizeof name, "%s", tok->Token);
  Tokenizer_Accept(tok);
  if (Accept_Keyword(tok, ":=")) {
    n->Value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
    if (!n->Value) {
      ParserPrint_Error(tok, name, "Expected an expression!");
    } else if (Accept_Keyword(tok, ";")) {
      n->ValueEval = Expr_Compile(n->Value);
      return n;
    }
  }
  Variable_Statement_Destroy(n);
  return nullptr;
}

int Variable_Statement_Interpret(Statement* s) {
  auto* n = Script_StatementNode<AssignNode>(s, variableStatementKind, "Variable_Statement_Interpret");
  if (!n) return 0;
  if (!variable_LocalValid(n->Local)) {
    Script_InternalError("Internal error in Variable_Statement_Interpret: Environment error!");
    return 0;
  }
  if (n->Index < 0 || n->Index >= n->Local->VarCount) {
    Script_InternalError("Internal error in Variable_Statement_Interpret: Variable index out of range!");
    return 0;
  }
  n->Local->Vars[n->Index] = Expr_Interpret(n->Value);
  return 1;
}

// These two always named the node "Expr E" in their internal-error line.
int Variable_Statement_Destroy(Statement* s) {
  return Script_DestroyStatement<AssignNode>(
      s, variableStatementKind, __func__, [](AssignNode* n) { return n->Value ? Expr_Destroy(n->Value) : 1; },
      "Expr E");
}

int Variable_Statement_Size(Statement* s) {
  return Script_StatementSize<AssignNode>(
      s, variableStatementKind, __func__,
      [](AssignNode* n) { return static_cast<int>(sizeof(AssignNode)) + Expr_Size(n->Value); }, "Expr E");
}

Statement* Statement_If_Parse(Tokenizer* tok, Scope* scope, int contextFlags) {
  if (!variable_PeekWord(tok, "IF")) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  IfNode* head = if_Alloc(tok);
  if (!head) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  bool ok = if_ParseCondition(tok, scope, contextFlags, head, "IF");
  if (ok) head->Then = Statement_Parse(tok, scope, contextFlags);
  // ELSIF parts hang as a right-leaning chain of IF nodes; the ELSE list from the last of them.
  IfNode* last = head;
  while (ok && !Tokenizer_GetError(tok) && variable_PeekWord(tok, "ELSIF")) {
    Tokenizer_Accept(tok);
    IfNode* elsif = if_Alloc(tok);
    if (!elsif) break;
    last->Else = elsif;
    last = elsif;
    ok = if_ParseCondition(tok, scope, contextFlags, elsif, "ELSIF");
    if (ok) elsif->Then = Statement_Parse(tok, scope, contextFlags);
  }
  Tokenizer_Reject(tok);
  if (ok && !Tokenizer_GetError(tok) && variable_PeekWord(tok, "ELSE")) {
    Tokenizer_Accept(tok);
    last->Else = Statement_Parse(tok, scope, contextFlags);
  }
  Tokenizer_Reject(tok);
  if (ok && !Tokenizer_GetError(tok) && Accept_Keyword(tok, "ENDIF") && Accept_Keyword(tok, ";")) {
    if_CompileChain(head, last);
    return head;
  }
  Statement_If_Destroy(head);
  return nullptr;
}

int Statement_If_Interpreter(Statement* s) {
  IfNode* n = Script_StatementNode<IfNode>(s, ifKind, "Statement_If_Interpreter");
  if (!n) return 0;
  // Only an exact 0 (or -0) is false; NaN takes the THEN branch. An ELSIF chain is walked here
  // rather than by recursion, so a long chain costs no stack.
  for (;;) {
    if (Expr_Interpret(n->Condition) != 0) return n->Then ? Statement_Interpret(n->Then) : 1;
    IfNode* elsif = if_Elsif(n);
    if (!elsif) return n->Else ? Statement_Interpret(n->Else) : 1;
    n = elsif;
  }
}

int Statement_If_Destroy(Statement* s) {
  IfNode* n = Script_StatementNode<IfNode>(s, ifKind, "Statement_If_Destroy");
  if (!n) return 0;
  int result = 1;
  while (n) {
    if (n->Condition) result *= Expr_Destroy(n->Condition);
    result *= Statement_Destroy(n->Then);
    result *= Statement_Destroy(n->Next);
    IfNode* elsif = if_Elsif(n);
    if (!elsif) result *= Statement_Destroy(n->Else);
    if (n->ThenRun.Steps) ParserPrint_NodeFree(n->ThenRun.Steps);
    if (n->ElseRun.Steps) ParserPrint_NodeFree(n->ElseRun.Steps);
    n->StructID = 0;
    ParserPrint_NodeFree(n);
    n = elsif;
  }
  return result;
}

int Statement_If_Size(Statement* s) {
  IfNode* n = Script_StatementNode<IfNode>(s, ifKind, "Statement_If_Size");
  if (!n) return 0;
  int size = 0;
  for (; n; n = if_Elsif(n)) {
    size += static_cast<int>(sizeof(IfNode)) + Expr_Size(n->Condition) + Statement_Size(n->Then) +
            Statement_Size(n->Next) + RunStep_Size(n->ThenRun.Steps) + RunStep_Size(n->ElseRun.Steps);
    if (!if_Elsif(n)) size += Statement_Size(n->Else);
  }
  return size;
}

int Statement_If_GetKind() { return ifKind; }

Statement* Statement_If_GetThenStatements(Statement* s) {
  if (!s || s->StructID != STATEMENT_STRUCT_ID) {
    Script_InternalError("Internal error in Statement_If_GetThenStatements: Statement Code = NULL or invalid!");
    return nullptr;
  }
  if (s->Kind != ifKind) {
    Script_InternalError("Internal error in Statement_If_GetThenStatements: Statement Code is not of expected type!");
    return nullptr;
  }
  return static_cast<IfNode*>(s)->Then;
}

Statement* Statement_If_GetThenCode(Statement* s) {
  if (!s || s->StructID != STATEMENT_STRUCT_ID) {
    Script_InternalError("Internal error in Statement_If_GetThenCode: Statement Code = NULL or invalid!");
    return nullptr;
  }
  if (s->Kind != ifKind) {
    Script_InternalError("Internal error in Statement_If_GetThenCode: Statement Code is not of expected type!");
    return nullptr;
  }
  return static_cast<IfNode*>(s)->Else;
}

int Variable_RegisterExprKind() {
  if (variableType < 0) variableType = IdentifierType_Register("VAR");
  variableExprKind = Expr_RegisterKind(Variable_ExprVal_Destroy, Variable_ExprVal_Parse, Variable_ExprVal_Interpret,
                                       Variable_ExprVal_Size);
  Expr_SetKindCompile(variableExprKind, variable_Compile);
  Expr_SetKindAddress(
      variableExprKind, [](const Expr* e) -> const double* { return static_cast<const VariableNode*>(e)->Slot; },
      false);
  return variableExprKind;
}

int Variable_RegisterStatementKind() {
  variableStatementKind = Statement_RegisterKind(Variable_Statement_Destroy, Variable_Statement_Parse,
                                                 Variable_Statement_Interpret, Variable_Statement_Size);
  Statement_SetKindCompiled(variableStatementKind, variable_Exec, true);
  Statement_SetKindBind(variableStatementKind, assign_Bind);
  Statement_SetKindSteps(variableStatementKind, assign_Steps);
  return variableStatementKind;
}

int Statement_If_RegisterKind() {
  for (const char* w : {"IF", "THEN", "ELSIF", "ELSE", "ENDIF"}) Script_AddReservedWord(w, 0);
  ifKind = Statement_RegisterKind(Statement_If_Destroy, Statement_If_Parse, Statement_If_Interpreter,
                                  Statement_If_Size);
  Statement_SetKindCompiled(ifKind, if_Exec);
  Statement_SetKindBind(ifKind, if_Bind);
  Statement_SetKindSteps(ifKind, if_Steps);
  return ifKind;
}
