/*
 * Keeps one process-wide table of callbacks into the event and SD-card owners. Its defaults refuse
 * event registration with -1, report events and the card as absent, and give 0 for portal figures.
 * Each install rebuilds the table from those defaults before copying in the non-null members
 * given.
 */
#include "SystemModules.h"

namespace {
int systemModules_NoRegister(const char*, int, int, const char*) { return -1; }
int systemModules_NoEvent(int) { return 0; }
int systemModules_NoCardChange(int*) { return 0; }
int systemModules_NoCard() { return 0; }
double systemModules_NoPortal(int) { return 0; }

constexpr SystemModules systemModules_Defaults = {
    systemModules_NoRegister, systemModules_NoEvent,      systemModules_NoEvent, systemModules_NoEvent,
    systemModules_NoCardChange, systemModules_NoCard, systemModules_NoPortal, systemModules_NoPortal};
SystemModules systemModules = systemModules_Defaults;
}  // namespace

void System_SetModules(const SystemModules* m) {
  // Starting again from the defaults means a member left null in a later install reverts rather
  // than keeping an earlier owner's function.
  systemModules = systemModules_Defaults;
  if (!m) return;
  if (m->EventRegister) systemModules.EventRegister = m->EventRegister;
  if (m->EventSetActive) systemModules.EventSetActive = m->EventSetActive;
  if (m->EventSetInactive) systemModules.EventSetInactive = m->EventSetInactive;
  if (m->EventIsActive) systemModules.EventIsActive = m->EventIsActive;
  if (m->SdCardHasChanged) systemModules.SdCardHasChanged = m->SdCardHasChanged;
  if (m->SdCardIsPresent) systemModules.SdCardIsPresent = m->SdCardIsPresent;
  if (m->PortalStatus) systemModules.PortalStatus = m->PortalStatus;
  if (m->PortalErrorCounter) systemModules.PortalErrorCounter = m->PortalErrorCounter;
}

const SystemModules& System_GetModules() { return systemModules; }
