// System statistics: the application motor's timing, CPU shares, load, memory, uptime, UART byte
// counters and file-system space, refreshed once a second by the application motor (the
// file-system figures every 120 s by the background loop, copied by the tick). The getters only
// read the stored doubles; a figure whose source failed in the last update is -1.
#pragma once

#include <cstdint>

int SystemStat_Init();  // 1 when /proc/stat and /proc/loadavg were opened and read
void SystemStat_Update(int64_t lastNs, uint64_t passes, int64_t totalNs, int64_t shortestNs, int64_t longestNs,
                       int leftMs);
void SystemStat_UpdateFileStats();
// A statistic by its script code (SYSSTAT); n is the portal row of codes 55 and 56. 0 for others.
double SystemStat_GetStatistic(int code, int n);

double SystemStat_GetAppMotorLast();
double SystemStat_GetAppMotorAvg();
double SystemStat_GetAppMotorMin();
double SystemStat_GetAppMotorMax();
double SystemStat_GetAppMotorLeft();
double SystemStat_GetProgramUptime();
double SystemStat_GetUser();
double SystemStat_GetNice();
double SystemStat_GetSystem();
double SystemStat_GetIdle();
double SystemStat_GetIOWait();
double SystemStat_GetIrq();
double SystemStat_GetSoftIrq();
double SystemStat_GetSteal();
double SystemStat_GetGuest();
double SystemStat_GetGuestNice();
double SystemStat_GetOneMinLoad();
double SystemStat_GetFiveMinLoad();
double SystemStat_GetFifteenMinLoad();
double SystemStat_GetSQLiteMem();
double SystemStat_GetMemActive();
double SystemStat_GetMemMainBuffers();
double SystemStat_GetMemMainCached();
double SystemStat_GetMemMainActive();  // the Inactive figure
double SystemStat_GetMemMainFree();
double SystemStat_GetMemMainTotal();
double SystemStat_GetUptime();
double SystemStat_GetRootFsFree();
double SystemStat_GetRootFsTot();
double SystemStat_GetVandoFsFree();
double SystemStat_GetVandoFsTot();
double SystemStat_GetBackupFsFree();
double SystemStat_GetBackupFsTot();
double SystemStat_GetTmpFsFree();
double SystemStat_GetTmpFsTot();
double SystemStat_GetUartTx(int n);  // 0 for n outside 0..5
double SystemStat_GetUartRx(int n);
double SystemStat_GetMeasureDelay(int n);  // 0 for n outside 0..7
void SystemStat_SetMeasureDelay(int n, double value);

// The release number across an upgrade: saved before it, compared at the next start.
void UpgradeEvent_Prepare();
void UpgradeEvent_Validate();

// Test seams: back to the state of a fresh program (sources closed, figures 0, events
// unregistered); the file-stat mutex as held by the background loop.
void SystemStat_ResetForTest();
void SystemStat_HoldFileStatMutexForTest(bool hold);
