// A kind operation handed no node of its kind reports it under its own name, in the words that
// operation has always used, gives 0 and leaves the node alone (a freed stack node would trip the
// address sanitizer).
#include <gtest/gtest.h>

#include <string>

#include "Buffer.h"
#include "Collection.h"
#include "Group.h"
#include "ScriptNode.h"
#include "Variable.h"

namespace {

// Each guard below gets a node whose struct ID is right but whose kind no operation accepts.
constexpr int NO_KIND = 999;

TEST(KindGuard, ForeignNodeIsReportedAndLeftAlone) {
  struct ExprCase {
    const char* Name;
    int (*Op)(Expr*);
  };
  const ExprCase exprCases[] = {
      {"InfixDestroy", InfixDestroy},
      {"InfixSize", InfixSize},
      {"Variable_ExprVal_Destroy", Variable_ExprVal_Destroy},
      {"Variable_ExprVal_Size", Variable_ExprVal_Size},
      {"Buffer_ExprVal_Destroy", Buffer_ExprVal_Destroy},
      {"Collection_Expr_Size", Collection_Expr_Size},
      {"Group_ScriptExprVal_Destroy", Group_ScriptExprVal_Destroy},
      {"Group_Iterator_ExprVal_Size", Group_Iterator_ExprVal_Size},
  };
  for (const ExprCase& c : exprCases) {
    Expr foreign{EXPR_STRUCT_ID, NO_KIND};
    // Each operation runs twice, first on the foreign node and then on null. Both calls must
    // return 0 and print the same message.
    for (Expr* e : {&foreign, static_cast<Expr*>(nullptr)}) {
      // Stdout is captured around each single call, so each message is compared on its own.
      testing::internal::CaptureStdout();
      EXPECT_EQ(c.Op(e), 0) << c.Name;
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                std::string("Internal error in ") + c.Name + ": Expr E = NULL or invalid!\n");
    }
    // The struct ID is unchanged, so the operation left the node as it was.
    EXPECT_EQ(foreign.StructID, EXPR_STRUCT_ID) << c.Name;
  }

  struct StatementCase {
    const char* Name;
    int (*Op)(Statement*);
    // The word the message uses for the node, which the operation prints before " = NULL or
    // invalid!".
    const char* What;
  };
  const StatementCase statementCases[] = {
      {"Statement_If_Destroy", Statement_If_Destroy, "Statement Code"},
      {"Statement_If_Size", Statement_If_Size, "Statement Code"},
      // The assignment's pair has always named its node an expression.
      {"Variable_Statement_Destroy", Variable_Statement_Destroy, "Expr E"},
      {"Variable_Statement_Size", Variable_Statement_Size, "Expr E"},
      {"Variable_Statement_Interpret", Variable_Statement_Interpret, "Statement Code"},
      {"Buffer_Statement_Destroy", Buffer_Statement_Destroy, "Statement Code"},
      {"Buffer_Statement_Size", Buffer_Statement_Size, "Statement Code"},
      {"Collection_Statement_Destroy", Collection_Statement_Destroy, "Statement Code"},
      {"Group_Destroy", Group_Destroy, "Statement Code"},
      {"Group_Size", Group_Size, "Statement Code"},
      {"Group_Iterator_Destroy", Group_Iterator_Destroy, "Statement Code"},
  };
  for (const StatementCase& c : statementCases) {
    // The foreign statement has a valid struct ID, an unknown kind and both pointer members null.
    Statement foreign{STATEMENT_STRUCT_ID, NO_KIND, nullptr, nullptr};
    for (Statement* s : {&foreign, static_cast<Statement*>(nullptr)}) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(c.Op(s), 0) << c.Name;
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                std::string("Internal error in ") + c.Name + ": " + c.What + " = NULL or invalid!\n");
    }
    // Here too an untouched struct ID shows the node was not torn down.
    EXPECT_EQ(foreign.StructID, STATEMENT_STRUCT_ID) << c.Name;
  }
}

}  // namespace
