// The M-Bus tools' start-up files.
#pragma once

void MBus_Tools_Init();
// Stops the tool threads of both M-Bus contexts, and waits until they have ended.
int MBus_Tools_StopAll();
int MBus_Tools_WaitAllStopped();
