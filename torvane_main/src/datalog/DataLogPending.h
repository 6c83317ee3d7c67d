// The data log's start.
#pragma once

int datalog_Start(int mask, int updatePriority, int socketPriority);
