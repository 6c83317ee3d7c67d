// System statistics, the upgrade event and the time synchronisation, as the application motor and
// the background loop call them.
#pragma once

#include <cstdint>

int SystemStat_Init();
void SystemStat_Update(int64_t intervalNs, uint64_t ticks, int64_t sumNs, int64_t minNs, int64_t maxNs, int leftMs);
void SystemStat_UpdateFileStats();
// A statistic by its SYSSTAT code; n is the portal row of codes 55 and 56.
double SystemStat_GetStatistic(int code, int n);
void UpgradeEvent_Validate();
int Network_CheckNtp(int delay);
// The unit number: the last three bytes of eth0's MAC address as one 24-bit number.
uint32_t System_GetUnitNumber();
