// The companion link's pairing invitation window.
#pragma once

void Companion_CheckInviteTimer();
