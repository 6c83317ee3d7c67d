// What the two sides of the change-log module share (and their tests use).
#pragma once

void* CLCgiHandler_MotorThread(void* arg);
// Stops both sides and closes their connections (a restart of the log in tests).
void changelog_Stop();
