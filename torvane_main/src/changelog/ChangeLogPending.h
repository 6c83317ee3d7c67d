// The change log's start.
#pragma once

int changelog_Start(int mask, int updatePriority, int socketPriority);
