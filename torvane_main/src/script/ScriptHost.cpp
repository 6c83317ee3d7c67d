// The run-time services the interpreter borrows from the subsystems around it.
#include "ScriptHost.h"

namespace {
ScriptHost scriptHost{};
}

void ScriptHost_Set(const ScriptHost* host) { scriptHost = host ? *host : ScriptHost{}; }

const ScriptHost& ScriptHost_Get() { return scriptHost; }
