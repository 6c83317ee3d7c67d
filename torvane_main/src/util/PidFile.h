// The main program's process id in "/var/run/<name>.pid", written at start and locked for the
// program's lifetime, so that a second instance on the same databases is refused.
#pragma once

#include <sys/types.h>

// An unwritable path is ignored.
void PidFile_Write(const char* name);

// Opens "/var/run/<name>.pid", takes an exclusive lock on it that the process holds until it
// ends (the descriptor is never closed and not handed to programs it starts) and writes the
// process id. 0 when locked or when the file cannot be made (no lock is possible then, and the
// start goes on as before); -1 when another process holds the lock, its process id (0 when the
// file does not say) in *holder.
int PidFile_Lock(const char* name, pid_t* holder);
