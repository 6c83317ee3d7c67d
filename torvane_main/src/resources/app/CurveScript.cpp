// The script binding of curves: CURVES declarations and the curve expression, which maps its
// argument through the curve's points.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AppScript.h"
#include "Curve.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// The slot number handed to Expr_SetKindRegistration in Curve_InitScript, so that
// Curve_RegisterExprKind runs when expression kinds are registered.
constexpr int CURVE_EXPR_KIND = 8;
// Both stay -1 until registration. curveIdentType is set once by Curve_InitScript; curveExprKind
// is set by Curve_RegisterExprKind. Parsing and the node callbacks compare against these values.
int curveIdentType = -1;
int curveExprKind = -1;

}  // namespace


namespace {

// The node of one curve call. Index is the curve slot, resolved when the script is parsed.
// Argument is the node's own sub-expression and is destroyed with it.
struct CurveExpr : Expr {
  int32_t Index;
  Expr* Argument;
};

// Claims the token only when it is a name the scope knows with the curve identifier type. Any
// other token is given back with Reject and nullptr is returned, so other expression kinds can try
// it. It then requires "(" expression ")".
Expr* curve_ExprParse(Tokenizer* tok, Scope* scope, int, int contextFlags) {
  int kind, type, index, v2, v3;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!t || kind != TOKEN_NAME || !Scope_FindIdentifier(scope, t, &type, &index, &v2, &v3) || type != curveIdentType) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  // The name is copied, cut to CURVE_IDENTIFIER_SIZE - 1 bytes, before the token is accepted, so
  // that the error messages below can still name the curve.
  char name[CURVE_IDENTIFIER_SIZE];
  snprintf(name, sizeof name, "%s", t);
  Tokenizer_Accept(tok);
  // A declared name can refer to a slot that no longer holds a curve.
  if (!Curve_Get(index)) {
    ParserPrint_Error(tok, name, "Curve does not exist.");
    return nullptr;
  }
  if (!Accept_Keyword(tok, "(")) return nullptr;
  Expr* argument = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
  if (!argument) {
    ParserPrint_Error(tok, name, "Expected an expression!");
    return nullptr;
  }
  // The node is allocated only after ")" is read. If ")" is missing or the allocation fails, the
  // already parsed argument is destroyed, so nothing is left behind.
  auto* n = Accept_Keyword(tok, ")") ? static_cast<CurveExpr*>(ParserPrint_Alloc(tok, sizeof(CurveExpr))) : nullptr;
  if (!n) {
    Expr_Destroy(argument);
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = curveExprKind;
  n->Index = index;
  n->Argument = argument;
  return n;
}

// Checks again at run time that the slot holds a curve, because the curve can be freed after the
// script was compiled; in that case the result is 0. Otherwise the argument is evaluated and its
// value is mapped through the points.
double curve_ExprInterpret(Expr* e) {
  auto* n = Script_ExprNode<CurveExpr>(e, curveExprKind, "Curve_ExprVal_Interpret");
  if (!n) return 0;
  if (!Curve_Get(n->Index)) {
    Script_InternalError("Internal error in Curve_ExprVal_Interpret: Curve error!");
    return 0;
  }
  return Curve_Interpolate(n->Index, Expr_Interpret(n->Argument));
}

// The lambda destroys the argument before the node itself; a node without an argument counts as
// destroyed (1).
int curve_ExprDestroy(Expr* e) {
  return Script_DestroyExpr<CurveExpr>(e, curveExprKind, "Curve_ExprVal_Destroy",
                                       [](CurveExpr* n) { return n->Argument ? Expr_Destroy(n->Argument) : 1; });
}

// The size is the node plus the recursive size of its argument.
int curve_ExprSize(Expr* e) {
  return Script_ExprSize<CurveExpr>(e, curveExprKind, "Curve_ExprVal_Size", [](CurveExpr* n) {
    return static_cast<int>(sizeof(CurveExpr)) + Expr_Size(n->Argument);
  });
}

}  // namespace

// The number returned by Expr_RegisterKind becomes the kind that the parse and node callbacks
// check.
int Curve_RegisterExprKind() {
  curveExprKind = Expr_RegisterKind(curve_ExprDestroy, curve_ExprParse, curve_ExprInterpret, curve_ExprSize);
  return curveExprKind;
}

// Accepts "name;", which binds a curve of the application by identifier and creates it when create
// is set. It also accepts "name = other;", which binds a name to a curve already declared in
// scope. The result is 1 on success and 0 otherwise.
int Curve_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create) {
  // A curve that is neither there nor to be made is refused before anything is read, so that the
  // compile's message points at its name.
  if (!create) {
    int kind;
    const char* t = Tokenizer_PeekToken(tok, &kind);
    // The first token is copied into a string before peeking further; Reject then gives back both
    // peeked tokens.
    std::string peeked = t && kind == TOKEN_NAME ? t : "";
    const char* next = Tokenizer_PeekToken(tok, &kind);
    // The alias form skips the existence check, because its target is resolved through the scope.
    bool alias = next && strcmp(next, "=") == 0;
    Tokenizer_Reject(tok);
    if (!alias && !peeked.empty() && Curve_FindByIdentifier(peeked.c_str(), appIndex) < 0) return 0;
  }
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return 0;
  char name[CURVE_IDENTIFIER_SIZE];
  snprintf(name, sizeof name, "%s", token);
  int index;
  int kind;
  const char* next = Tokenizer_PeekToken(tok, &kind);
  // An end token is excluded, so the end of the text is never read as an alias.
  bool alias = next && kind != TOKEN_END && strcmp(next, "=") == 0;
  Tokenizer_Reject(tok);
  if (alias) {
    Accept_Keyword(tok, "=");
    // The target must be a name declared with the curve identifier type, its slot must still hold
    // a curve, and ";" must follow.
    index = Accept_IdentifierIndex(tok, scope, curveIdentType);
    if (!Curve_Get(index) || !Accept_Keyword(tok, ";")) return 0;
  } else {
    if (!Accept_Keyword(tok, ";")) return 0;
    index = Curve_FindByIdentifier(name, appIndex);
    // Only with create set is a missing curve made, with heap 1 and no request item. Example:
    // "Pump;" in an application without Pump gives index -1 and then either a new curve or 0.
    if (index < 0 && create) index = Curve_Create(name, appIndex, 1, nullptr);
    if (index < 0) return 0;
  }
  // Both forms bind the local name to the slot and mark the target curve as declared.
  if (!Scope_AddIdentifier(scope, name, curveIdentType, index, 0, 0)) return 0;
  Curve_Get(index)->Flags |= CURVE_FLAG_DECLARED;
  return 1;
}

// The -1 guard registers the identifier type only once. The expression kind is registered later,
// through the callback given for CURVE_EXPR_KIND.
void Curve_InitScript() {
  if (curveIdentType < 0) curveIdentType = IdentifierType_Register("CURVES");
  Expr_SetKindRegistration(CURVE_EXPR_KIND, Curve_RegisterExprKind);
}
