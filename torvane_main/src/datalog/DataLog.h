// The data log's start and stop: the update side (queue and update thread) and the socket side.
#pragma once

// mask bit 0: the update side, bit 1: the socket side. A negative priority means ordinary
// scheduling. 0, or -1 when a side could not be started (nothing is left running then).
int datalog_Start(int mask, int updatePriority, int socketPriority);
// 0, or -1 when closing a side failed.
int datalog_Stop();
