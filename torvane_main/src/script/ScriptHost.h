// What the interpreter needs at run time from the subsystems around it. The application engine
// and the statistics install their functions when they start; until then a missing function
// gives none, the wall clock or 0 as noted. Installed at start-up, read afterwards.
#pragma once

struct AppScript;

struct ScriptHost {
  // The compiled script of an application index (none for a bad index or no compiled script).
  AppScript* (*GetAppScript)(int appIndex);
  // Start of the current one-second tick, seconds since the epoch (missing: the wall clock).
  double (*GetTickTime)();
  // A SYSSTAT statistic by its code; n is the portal row of codes 55 and 56 (missing: 0).
  double (*GetStatistic)(int code, int n);
};

// Copies the host's functions; none clears them.
void ScriptHost_Set(const ScriptHost* host);
const ScriptHost& ScriptHost_Get();
