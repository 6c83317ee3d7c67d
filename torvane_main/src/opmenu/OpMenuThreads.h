// The operator panel's two threads: the build thread turns parameter-bank changes into a new
// menu tree and switches it in; the serial thread owns the panel line and answers the panel's
// requests through the register dispatcher. Start-up, the stop and restart around a system
// restore, and the panel firmware file.
//
// Lock order: opMenu_ChangeMenuToUseMutex, then opMenu_ChangeMenuToUseMutex2 or a list mutex;
// never the other way round.
#pragma once

#include <cstdint>

constexpr const char* OPMENU_FIRMWARE_FILE = "/usr/local/lib/firmware/oppanel/KestoOP.prg";
constexpr const char* OPMENU_DEVICE = "/dev/ttymxc3";

int OpMenu_Init();
// Stops both threads (waiting for them) and frees both menu trees and their register tables.
int OpMenu_StopAllMotors();
// Starts whichever thread is not running; 0, or 1 when one could not be started.
int OpMenu_StartAllMotors();
int opMenu_CommMotorRun(const char* device, int baud, char parity, int dataBits, int stopBits, int replyTimeLimit);
int opMenu_StopBuildMotorThread(void* unused);
int opMenu_StopCommMotorThread(void* unused);

// The panel firmware version read from the firmware file; -1 when unknown.
double OpMenu_GetFirmwareVersion();
int opMenu_ReadFirmwareVersionFromFile(const char* path);
// Block n (512 bytes from 512*n; fewer for the last, none past the end) of the firmware file.
int opMenu_ReadFirmwareBlock(int block, uint8_t* reply, uint16_t* replyLength);

// 1 while the thread runs (for tests and the panel settings).
int opMenu_BuildMotorIsRunning();
int opMenu_CommMotorIsRunning();
