// Manual-override record operations and the MO_CountActiveTotal script value.
#include "ManualOverride.h"

#include <cstdlib>
#include <cstring>

#include "Channel.h"
#include "IOChannel.h"
#include "ParserPrint.h"
#include "ScriptNode.h"
#include "Tokenizer.h"

void ManualOverride_Init(ManualOverrideRecord* r) {
  if (r) memset(r, 0, sizeof *r);
}

// An endless timer is left alone. Example: a timer loaded with 2 counts 2 to 1 to 0 in two calls
// and the third call switches the override off; a negative timer switches off at once. MOAllowed
// is not checked here.
void ManualOverride_UpdateTimer(ManualOverrideRecord* r) {
  if (!r || r->MOTimer == MO_TIMER_ENDLESS) return;
  if (r->MOTimer < 1)
    r->MOActive = 0;
  else
    r->MOTimer--;
}

void ManualOverride_RestartTimer(ManualOverrideRecord* r) {
  if (!r) return;
  // MO_TIMER_ENDLESS as duration passes the test and loads an endless timer; any case where the
  // override may not act clears both timer and active flag.
  if (r->MOAllowed == 1 && r->MODuration > 0 && r->MOActive == 1) {
    r->MOTimer = r->MODuration;
  } else {
    r->MOTimer = 0;
    r->MOActive = 0;
  }
}

// A null record, or one not both allowed and active, passes x through unchanged.
double ManualOverride_ApplyValue(const ManualOverrideRecord* r, double x) { return ManualOverride_Acts(r) ? r->MOValue : x; }

// The returned pointer points into the record, so it is valid only as long as the record.
const double* ManualOverride_SelectValuePtr(const ManualOverrideRecord* r, const double* value) {
  return ManualOverride_Acts(r) ? &r->MOValue : value;
}

namespace {

// Stays -1 until ManualOverride_RegisterExpr runs; the helpers below check each node's kind
// against it.
int manualOverride_Kind = -1;

int manualOverride_Destroy(Expr* e) { return Script_DestroyExpr<Expr>(e, manualOverride_Kind, "ManualOverride_Destroy_Expr"); }

Expr* manualOverride_Parse(Tokenizer* tok, Scope*, int, int) {
  int kind = 0;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  // Only a non-number token spelled exactly MO_CountActiveTotal becomes a node; any other token,
  // or a failed allocation, is handed back with Tokenizer_Reject and null is returned.
  if (t && kind != TOKEN_NUMBER && strcmp(t, "MO_CountActiveTotal") == 0) {
    if (auto* e = static_cast<Expr*>(ParserPrint_Alloc(tok, sizeof(Expr)))) {
      e->StructID = EXPR_STRUCT_ID;
      e->Kind = manualOverride_Kind;
      Tokenizer_Accept(tok);
      return e;
    }
  }
  Tokenizer_Reject(tok);
  return nullptr;
}

double manualOverride_Interpret(Expr* e) {
  if (!Script_ExprNode(e, manualOverride_Kind, "ManualOverride_Interpret_Expr")) return 0;
  // A node of another kind yields 0; otherwise the two counts are added as a double.
  return static_cast<double>(IOChannel_GetActiveMOCount()) + Channel_GetActiveManualOverrideCount();
}

int manualOverride_Size(Expr* e) { return Script_ExprSize<Expr>(e, manualOverride_Kind, "ManualOverride_Size_Expr"); }

}  // namespace

// Must run before any script is parsed, because the parse callback stamps nodes with the kind
// stored here.
int ManualOverride_RegisterExpr() {
  manualOverride_Kind = Expr_RegisterKind(manualOverride_Destroy, manualOverride_Parse, manualOverride_Interpret,
                                          manualOverride_Size);
  Script_AddReservedWord("MO_CountActiveTotal", 1);
  return manualOverride_Kind;
}
