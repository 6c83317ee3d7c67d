// Holiday lists, parsed from files of the holiday kind (the records are in Schedule.h).
#pragma once

int Holiday_ParseFile(const char* path, int fileRes, int store, int isNew);
int Holiday_FindByFileName(const char* name);
int Holiday_IsUsedBySchedule(int list);
int Holiday_Delete(int list);
void Holiday_RefreshSchedules(int list);
