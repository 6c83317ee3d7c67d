// Resource types that the application motor and the background loop drive each second and at
// start, while their own modules are still being written. Each keeps the signature its callers use.
#pragma once

#include <cstdint>

#include "System.h"  // the system accessors the motor calls each second

// IO units and IO channels
int IOUnit_StartUpInit();
int IOUnit_UpdateStatusAll();
int IOUnit_UpdateValuesToDb(int budgetMs);
void IOChannel_UpdateMOTimers();
int IOChannel_GetActiveMOCount();
int IOChannel_UpdateValuesToDb(int budgetMs);
int SensorTypeDef_IsDirMissing();

// Applications, channels, curves and connections
void Application_ComputeRunOrder();
void Application_RunAll();
double Channel_GetValue(int index);
void Channel_UpdateManualOverrides();
int Channel_GetActiveManualOverrideCount();
void Channel_UpdateCycle();
int Channel_UpdateValuesToDb(int budgetMs);
int Curve_UpdateValuesToDb(int budgetMs);
void Connection_TransferToIOChannels();
void Connection_UpdateIOChannelSources();
void Connection_TransferToChannels();

// Alarms, alarm groups and system events
void Alarm_Scan(double (*getValue)(int index), int eventMode);
int Alarm_GetStatusCount(int counter);
int Alarm_UpdateValuesToDb(int budgetMs);
void AlarmGroup_UpdateAll();
int Event_Register(const char* identifier, int type, int priorityMask, const char* key);
// Binds the registered events to their alarms; run once every type has loaded its data.
int Event_Init();
int Event_SetActive(int handle);
int Event_SetInactive(int handle);
int Event_IsActive(int handle);
int Event_IsInitialized();

// Files, display definitions, logged values, log views and device mails
void FileRes_UpdateSymbolLibs();
int ShowResDef_UpdateValuesToDb(int budgetMs);
void LogView_Update();
int LogViewRcpt_UpdateValuesToDb(int budgetMs);
void ExtDevMail_Update();

// Communication motors
#include "ComMotor.h"

// Users and sessions

// System, SD card, weather forecast and remote support resources
int SdCardRes_HasCardChanged(int* lastSeen);
int SdCardRes_IsCardPresent();
double Portal_GetStatus(int row);
double Portal_GetErrorCounter(int row);
void SMHIForecast_Update();
void SMHIForecastMotor_Update();
int Support_TakeTestRequest();
int Support_TakeConnectionRequest();
const char* Support_GetConnectionId();
void Support_SetStatus(int t1, int t2, int connectionStatus);
int Support_TakeJsonFileDirty();
void Support_WriteJsonFile();
void Support_TickTestResultTimeout();
void Support_UpdateTunnelStatus();

// What a full restore stops of the SD-card thread, module upgrades and the communication motors
int SdCardRes_IsUpdateThreadRunning();
int SdCardRes_StopUpdateThread(void* arg);
int ComMotor_IsActive(int index);
// Summaries: appends a top-level summary of the application's subtree and its sub-summaries.
#include <vector>
int Summary_CollectForTemplate(int app, int index, std::vector<int>* list);
// SD-card jobs of the system commands: the upgrade lock, the upgrade hand-over and the copy of an
// uploaded system backup onto the card (0 queued, 11 another SD-card command is pending).
int SdCardRes_UpgradeTryLock();  // 0 taken
void SdCardRes_UpgradeUnlock();
int SdCardRes_StartUpgrade();
int SdCardRes_StartSysBackupCopy(const char* name);
