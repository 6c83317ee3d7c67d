/*
 * Holds the naming and display services installed from above in one atomic pointer. It also tells
 * the script engine which slots of its kind lists the field-bus expression and statement kinds
 * register into.
 */
#include "GfbiServices.h"

#include <atomic>

namespace {
// Atomic, so readers on other threads see null or a whole installed pointer; only the pointer is
// stored, so the table must outlive its use.
std::atomic<const GfbiValueServices*> gfbiValueServices{nullptr};
}

void GFBI_SetValueServices(const GfbiValueServices* services) { gfbiValueServices = services; }
const GfbiValueServices* GFBI_GetValueServices() { return gfbiValueServices.load(); }

#include "GfbiDevDef.h"
#include "GfbiScheduler.h"
#include "GfbiTelegram.h"
#include "ScriptNode.h"

// Places of the field bus's kinds in the script language's kind lists.
void GFBI_InstallScriptKinds() {
  // Expression slots 11 to 15 and statement slots 6 to 9, each paired with the function that
  // registers that kind.
  Expr_SetKindRegistration(11, GFBI_DevDef_RegisterParameterExprKind);
  Expr_SetKindRegistration(12, GFBI_DevDef_RegisterPublicExprKind);
  Expr_SetKindRegistration(13, GFBI_DevDef_RegisterPrivateExprKind);
  Expr_SetKindRegistration(14, GFBI_Telegram_RegisterExprKind);
  Expr_SetKindRegistration(15, GFBI_Scheduler_RegisterExprKind);
  Statement_SetKindRegistration(6, GFBI_DevDef_RegisterPublicStatementKind);
  Statement_SetKindRegistration(7, GFBI_DevDef_RegisterPrivateStatementKind);
  Statement_SetKindRegistration(8, GFBI_Telegram_RegisterStatementKind);
  Statement_SetKindRegistration(9, GFBI_Scheduler_RegisterStatementKind);
}
