// The backup and restore state of the system resource.
#pragma once

int System_IsTemplateRestoreRunning();
int System_IsSystemRestoreRunning();
