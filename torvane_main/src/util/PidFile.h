// The main program's process id in "/var/run/<name>.pid", written once at start.
#pragma once

// An unwritable path is ignored.
void PidFile_Write(const char* name);
