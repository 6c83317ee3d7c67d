// The companion link's pairing invitation window.
#pragma once

void Companion_CheckInviteTimer();
// Stopping the companion threads before a full restore: the listening thread, the server
// connection threads and the client threads (index 0: all ten), and the waits for their ends.
int CompanionCom_Stop();
int CompanionServerCom_Stop(int index);
int CompanionClientCom_Stop(int index);
int CompanionCom_WaitForStop();
int CompanionServerCom_WaitForStop(int index);
int CompanionClientCom_WaitForStop(int index);
