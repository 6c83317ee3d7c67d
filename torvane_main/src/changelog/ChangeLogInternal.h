// What the two sides of the change-log module share (and their tests use).
#pragma once

// Tells changelog_Start whether a thread it created runs (1) or gave up (0).
void changelog_SignalStarted(void* arg, int running);
void* CLCgiHandler_MotorThread(void* arg);
// Stops both sides and closes their connections (a restart of the log in tests).
void changelog_Stop();
