// The operator panel's start.
#pragma once

int OpMenu_Init();
// Stops the panel's menu-build and serial threads (waiting for both) and erases its menus; starts them again.
int OpMenu_StopAllMotors();
int OpMenu_StartAllMotors();
