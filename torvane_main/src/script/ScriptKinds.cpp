// The registration lists of the expression and statement kinds. The order is part of the
// language: Expr_Parse and Statement_Parse offer their input to the kinds in this order, so a
// kind earlier in a list wins every input that a later one would also take (the unary minus
// before numbers, the subroutine CALL before the group calls, UnsupportedCall last).
#include <atomic>
#include <mutex>

#include "AppScript.h"
#include "Buffer.h"
#include "Collection.h"
#include "ExprBuiltin.h"
#include "Group.h"
#include "Log.h"
#include "ScriptNode.h"
#include "Variable.h"
#include "ScriptWords.h"

namespace {

// Kinds that other subsystems register from their own modules put their registration function
// in place of a hold (Expr_SetKindRegistration); until then the hold keeps the slot, so every
// later kind has its index.
int scriptKinds_HoldExpr() { return Expr_RegisterKind(nullptr, nullptr, nullptr, nullptr); }
int scriptKinds_HoldStatement() { return Statement_RegisterKind(nullptr, nullptr, nullptr, nullptr); }

struct KindEntry {
  ScriptKindRegisterFn Register;
  int Kinds;  // how many kinds the function registers
};

KindEntry exprKindList[EXPR_KIND_SLOTS] = {
    {Infix_RegisterKind, 1},               // 0 infix operators
    {Expr_Unary_RegisterKind, 1},          // 1 - NOT ~
    {Expr_Number_RegisterKind, 1},         // 2 numbers, HEX(...)
    {Expr_Parenthesis_RegisterKind, 1},    // 3
    {Expr_ReservedVal_RegisterKind, 1},    // 4 PI, TIME..., RAND
    {Expr_ReservedFunc_RegisterKind, 1},   // 5 SIN ... LOG10
    {Expr_Statistic_RegisterKind, 1},      // 6 MAX MIN MEAN
    {scriptKinds_HoldExpr, 1},             // 7 channel values
    {scriptKinds_HoldExpr, 1},             // 8 curve values
    {Variable_RegisterExprKind, 1},        // 9 variables
    {Buffer_RegisterExprKind, 1},          // 10 BUFFER values
    {scriptKinds_HoldExpr, 1},             // 11 field-bus device PARAMETER values
    {scriptKinds_HoldExpr, 1},             // 12 ... PUBLIC values
    {scriptKinds_HoldExpr, 1},             // 13 ... PRIVATE values
    {scriptKinds_HoldExpr, 1},             // 14 telegram values
    {scriptKinds_HoldExpr, 1},             // 15 scheduler values
    {scriptKinds_HoldExpr, 1},             // 16 sub-application values
    {ScriptConstant_RegisterKind, 1},      // 17 constants
    {scriptKinds_HoldExpr, 1},             // 18 calendar values
    {scriptKinds_HoldExpr, 1},             // 19 alarm values
    {scriptKinds_HoldExpr, 1},             // 20 alarm-group values
    {Group_RegisterExprKinds, 2},          // 21, 22 GROUP aggregates and iterators
    {Expr_SysStat_RegisterKind, 1},        // 23 SYSSTAT
    {scriptKinds_HoldExpr, 1},             // 24 count of active manual overrides
    {Collection_RegisterExprKind, 1},      // 25 COLLECTION and INSTANCE values
};

KindEntry statementKindList[STATEMENT_KIND_SLOTS] = {
    {Statement_If_RegisterKind, 1},                      // 0 IF
    {scriptKinds_HoldStatement, 1},                      // 1 channel statements
    {scriptKinds_HoldStatement, 1},                      // 2 alarm statements
    {scriptKinds_HoldStatement, 1},                      // 3 sub-application statements
    {Variable_RegisterStatementKind, 1},                 // 4 :=
    {Buffer_RegisterStatementKind, 1},                   // 5 BUFFER statements
    {scriptKinds_HoldStatement, 1},                      // 6 field-bus device statements
    {scriptKinds_HoldStatement, 1},                      // 7 ... second form
    {scriptKinds_HoldStatement, 1},                      // 8 telegram statements
    {scriptKinds_HoldStatement, 1},                      // 9 scheduler statements
    {ScriptExecutableRoutine_RegisterStatementKind, 1},  // 10 CALL of a subroutine
    {Group_RegisterStatementKinds, 2},                   // 11, 12 iterator and GROUP statements
    {scriptKinds_HoldStatement, 1},                      // 13 PRINT
    {scriptKinds_HoldStatement, 1},                      // 14 LOGENTRY
    {scriptKinds_HoldStatement, 1},                      // 15 BREAKPOINT
    {scriptKinds_HoldStatement, 1},                      // 16 ACKALARMS
    {scriptKinds_HoldStatement, 1},                      // 17 MODBUSREGDEFSCHEDULER
    {Collection_RegisterStatementKind, 1},               // 18 collection statements
    {UnsupportedCall_RegisterKind, 1},                   // 19 CALL of anything else
};

std::once_flag exprOnce, statementOnce;
std::atomic<bool> exprFilled{false}, statementFilled{false};
std::mutex listLock;  // guards replacements against the filling
std::atomic<int> contextFlagBit{0};

// Runs a list up to its first empty entry; a function that registers another number of kinds
// than its entry says would move every later kind, which is logged.
template <size_t N>
void scriptKinds_Run(const KindEntry (&list)[N], const char* what) {
  int expected = 0;
  for (const KindEntry& e : list) {
    if (!e.Register) break;
    int last = e.Register();
    expected += e.Kinds;
    if (last != expected - 1) TVLOG_ERROR("%s kind registered at %d instead of %d.", what, last, expected - 1);
  }
}

template <size_t N>
int scriptKinds_Replace(KindEntry (&list)[N], const std::atomic<bool>& filled, int kind, ScriptKindRegisterFn fn,
                        int (*registerAt)(int, ScriptKindRegisterFn)) {
  std::lock_guard<std::mutex> lock(listLock);
  if (!fn) return 0;
  int first = 0;
  for (KindEntry& e : list) {
    if (!e.Register) break;
    if (first == kind && e.Kinds == 1) {
      if (!filled) {
        e.Register = fn;
        return 1;
      }
      // Filled already: the kind goes into its slot now, in place of the hold or of another
      // registration (a test that switches between stand-ins and the real kinds).
      if (e.Register == fn) return 1;
      if (!registerAt(kind, fn)) return 0;
      e.Register = fn;
      return 1;
    }
    first += e.Kinds;
  }
  return 0;
}

}  // namespace

void Expr_InitKinds() {
  std::call_once(exprOnce, [] {
    std::lock_guard<std::mutex> lock(listLock);
    exprFilled = true;
    scriptKinds_Run(exprKindList, "Expression");
  });
}

void Statement_InitKinds() {
  Expr_InitKinds();
  std::call_once(statementOnce, [] {
    std::lock_guard<std::mutex> lock(listLock);
    statementFilled = true;
    scriptKinds_Run(statementKindList, "Statement");
  });
}

int Expr_SetKindRegistration(int kind, ScriptKindRegisterFn fn) {
  return scriptKinds_Replace(exprKindList, exprFilled, kind, fn, Expr_RegisterKindAt);
}

int Statement_SetKindRegistration(int kind, ScriptKindRegisterFn fn) {
  return scriptKinds_Replace(statementKindList, statementFilled, kind, fn, Statement_RegisterKindAt);
}

int Script_NewContextFlag() { return 1 << contextFlagBit++; }

const char* Script_Word(ScriptWordList list, int i) {
  switch (list) {
    case ScriptWordList::Section: return AppScript_SectionWord(i);
    case ScriptWordList::InfixOperator: return Infix_Word(i);
    case ScriptWordList::BufferValue:
    case ScriptWordList::BufferMethod: return Buffer_Word(list, i);
    case ScriptWordList::GroupAggregate:
    case ScriptWordList::GroupIterator: return Group_Word(list, i);
    default: return ExprBuiltin_Word(list, i);
  }
}
