// The infix operator node, for the kinds that evaluate an operator of their own operand in place
// of calling it (an assignment of a sum, an IF on a comparison).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "ScriptNode.h"

struct InfixNode : Expr {
  int16_t Op;
  int16_t Form;  // the ExprOperandForm of the left operand times 3 plus that of the right one
  uint8_t LeftForm, RightForm;  // the two forms apart
  Expr* Left;
  Expr* Right;
  ExprOperand LeftOp;  // compiled with the operands
  ExprOperand RightOp;
};

enum InfixOp {
  INFIX_NONE, INFIX_EQ, INFIX_GT, INFIX_LT, INFIX_GE, INFIX_LE, INFIX_NE, INFIX_ADD, INFIX_SUB,
  INFIX_MOD, INFIX_DIV, INFIX_MUL, INFIX_POW, INFIX_AND, INFIX_OR, INFIX_XOR, INFIX_BITAND,
  INFIX_BITOR, INFIX_BITXOR
};

inline double infix_Divide(double l, double r) {
  if (r != 0) return l / r;
  if (l > 0) return std::numeric_limits<double>::infinity();
  if (l < 0) return -std::numeric_limits<double>::infinity();
  return std::numeric_limits<double>::quiet_NaN();
}

// The operators that take both operands. AND and OR look at the right one only when the left one
// leaves the result open, so they are decided where the operands are evaluated.
inline double infix_Apply(int op, double l, double r) {
  switch (op) {
    case INFIX_EQ: return l == r;
    case INFIX_GT: return l > r;
    case INFIX_LT: return l < r;
    case INFIX_GE: return l >= r;
    case INFIX_LE: return l <= r;
    case INFIX_NE: return !(l == r);
    case INFIX_ADD: return l + r;
    case INFIX_SUB: return l - r;
    case INFIX_MOD: return std::fmod(l, r);
    case INFIX_DIV: return infix_Divide(l, r);
    case INFIX_MUL: return l * r;
    case INFIX_POW: return std::pow(l, r);
    case INFIX_XOR: return (l != 0) != (r != 0);
    case INFIX_BITAND: return Infix_ToBits(l) & Infix_ToBits(r);
    case INFIX_BITOR: return Infix_ToBits(l) | Infix_ToBits(r);
    case INFIX_BITXOR: return Infix_ToBits(l) ^ Infix_ToBits(r);
    default: return 0;
  }
}

// The value of an infix node of that operator and operand form, as its compiled function gives it.
template <int Op, int Form>
inline double Infix_Apply(const InfixNode* n) {
  double l = ExprOperand_Read<Form / 3>(n->LeftOp, n->Left);
  if constexpr (Op == INFIX_AND) return l == 0 ? 0 : ExprOperand_Read<Form % 3>(n->RightOp, n->Right) != 0;
  if constexpr (Op == INFIX_OR) return l != 0 ? 1 : ExprOperand_Read<Form % 3>(n->RightOp, n->Right) != 0;
  return infix_Apply(Op, l, ExprOperand_Read<Form % 3>(n->RightOp, n->Right));
}

// An operand that is read, not called (form EXPR_OPERAND_ADDRESS or EXPR_OPERAND_VALUE).
inline double Infix_Leaf(const ExprOperand& op, int form) {
  return form == EXPR_OPERAND_ADDRESS ? *op.Address : op.Value;
}

// The node when e is an infix node whose compiled function is eval (the parse compiled it whole);
// otherwise none, and the node is evaluated through eval.
const InfixNode* Infix_Compiled(const Expr* e, ExprInterpretFn eval);
