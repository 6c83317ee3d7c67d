// The portal-update thread and the remote-support connection.
#pragma once

int PortalUpdateThread_Init(int priority);
int PortalUpdateThread_Run();
void PortaUpdateThread_SyncRegs();
int RunSupportConnection();
int CloseSupportConnection();
void RunSupportConnectionTest();
int PortalUpdateThread_IsRunning();
int PortalUpdateThread_Stop(void* arg);
