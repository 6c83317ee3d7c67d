// The operator panel's start.
#pragma once

int OpMenu_Init();
