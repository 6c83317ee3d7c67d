// What the system module asks of the modules above it: the system events (owned by the event
// resource) and the SD card's state (owned by the SD-card resource). The owners fill the table at
// start. Until they do, no event can be registered and no card is seen.
#pragma once

struct SystemModules {
  int (*EventRegister)(const char* identifier, int type, int priorityMask, const char* key);  // handle, < 1 failed
  int (*EventSetActive)(int handle);    // non-zero when done
  int (*EventSetInactive)(int handle);  // non-zero when done
  int (*EventIsActive)(int handle);
  int (*SdCardHasChanged)(int* lastSeen);  // 1 when the card changed since *lastSeen (updated)
  int (*SdCardIsPresent)();
  double (*PortalStatus)(int row);
  double (*PortalErrorCounter)(int row);
};

// Installs the owners' functions; a null member (or a null table) keeps the default.
void System_SetModules(const SystemModules* modules);
const SystemModules& System_GetModules();
