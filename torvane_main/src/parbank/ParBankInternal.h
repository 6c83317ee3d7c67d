// What the dispatcher shares with the maintenance requests; not for other modules.
#pragma once

#include <cstdint>

#include "ParBank.h"

struct ScriptMemPool;

const ParBankHooks& parBank_GetHooks();
ScriptMemPool* parBank_GetWorkPool();  // made on first use
bool parBank_PeerIsOwnUser();
// "{\"ERRORMSG\" : \"<text>\"}" with its NUL; the text is escaped for JSON and cut between escapes.
void parBank_ReplyError(const char* text, uint32_t status);
void parBank_ReplyFixed(const char* text, uint32_t size, uint32_t status);
// Starts the write state machine over a text whose first token must be "{"; request is none for
// a restore text. 0 started, 1 the text does not start with "{", -1 no tokenizer.
int parBank_StartWrite(const char* text, int length, uint8_t* request);
void parBank_ResetWrite();
void parBank_ForgetRestoreText();
void parBank_ForgetJobStep();
// Forgets the text of the restore write that ends, unless the job has registered its next one.
void parBank_ForgetActiveRestoreText();
