// Which telegrams of a device are due in a scheduling phase: the default rule per telegram
// instance, or a definition's own SCHEDULER block.
#pragma once

#include <cstdint>

struct Tokenizer;
struct Scope;
struct Statement;
struct Environment;
struct GFBI_DevDef;
struct GFBI_Device;
struct GFBI_TelegramInst;

constexpr uint32_t GFBI_SCHEDULER_STRUCTID = 0x47465343;

struct GFBI_Scheduler {
  uint32_t StructID;
  Statement* Statements;
  GFBI_DevDef* Def;
};

void GFBI_Scheduler_RegisterKeywords();
int GFBI_Scheduler_GetContext();
int GFBI_Scheduler_PeekScheduler(Tokenizer* tok);
GFBI_Scheduler* GFBI_Scheduler_Parse(Tokenizer* tok, Scope* scope, GFBI_DevDef* def);
int GFBI_Scheduler_Run(GFBI_Device* device, Environment* env);
int GFBI_Scheduler_DefaultStep(GFBI_Device* device, Environment* env, GFBI_TelegramInst* inst);
int GFBI_Scheduler_Destroy(GFBI_Scheduler* scheduler);
int GFBI_Scheduler_RegisterExprKind();
int GFBI_Scheduler_RegisterStatementKind();
