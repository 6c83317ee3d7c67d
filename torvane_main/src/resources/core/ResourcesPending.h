// What the application motor and the background loop call each second and at start of the resource
// types that have no header of their own yet, or whose header does not declare it yet. Each keeps
// the signature its callers use; the rest is declared in the types' own headers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "System.h"  // the system accessors the motor calls each second
#include "SMHIForecast.h"

// IO units and sensor types
int IOUnit_StartUpInit();
int IOUnit_UpdateStatusAll();
int IOUnit_UpdateValuesToDb(int budgetMs);
int SensorTypeDef_IsDirMissing();

// Display definitions
#include "ShowResDef.h"

// Communication motors
#include "ComMotor.h"

// Users and sessions

// System, SD card, weather forecast and remote support resources
int SdCardRes_HasCardChanged(int* lastSeen);
int SdCardRes_IsCardPresent();
int SdCardRes_CopyFileList(std::vector<std::pair<std::string, int>>* out);  // -1 while a command runs
int SdCardRes_GetBusyAndResult(int* busy, int* result);
// Declared by Portal.h and Support.h too (resources/link).
double Portal_GetStatus(int row);
double Portal_GetErrorCounter(int row);
int Support_TakeTestRequest();
int Support_TakeConnectionRequest();
const char* Support_GetConnectionId();
void Support_SetStatus(int t1, int t2, int connectionStatus);
int Support_TakeJsonFileDirty();
int Support_WriteJsonFile();

// What a full restore stops of the SD-card thread (the communication motors: ComMotor.h)
int SdCardRes_IsUpdateThreadRunning();
int SdCardRes_StopUpdateThread(void* arg);
// SD-card jobs of the system commands: the upgrade lock, the upgrade hand-over and the copy of an
// uploaded system backup onto the card (0 queued, 11 another SD-card command is pending).
int SdCardRes_UpgradeTryLock();  // 0 taken
void SdCardRes_UpgradeUnlock();
int SdCardRes_StartUpgrade();
int SdCardRes_StartSysBackupCopy(const char* name);
