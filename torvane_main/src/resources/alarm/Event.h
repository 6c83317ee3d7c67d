// System events: see Event.cpp. Types 0, 1, 2 give the alarm types 3 (no acknowledgement),
// 4 (acknowledgement awaited) and 5 (active until acknowledged); the priority is 0, 0x4000000
// (events), 0x8000000 (errors) or both.
#pragma once

// A handle 1..63, or -1. The texts must live as long as the program.
int Event_Register(const char* identifier, int type, int priority, const char* key);
// Binds the registered events to their alarms; run once every type has loaded its data.
int Event_Init();
int Event_SetActive(int handle);
int Event_SetInactive(int handle);
int Event_IsActive(int handle);
int Event_GetAlarmIndex(int handle);
int Event_IsInitialized();
int event_FindOrCreateAlarm(const char* identifier, int type, int priority, const char* key);
// Forgets every registration; for tests.
void Event_ResetRegistry();
