// The M-Bus tools' start-up files.
#pragma once

void MBus_Tools_Init();
