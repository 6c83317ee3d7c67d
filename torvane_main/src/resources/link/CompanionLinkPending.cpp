// Stand-ins for the companion link's threads until that module is in; its own definitions replace
// this file.
#include "CompanionLinkCalls.h"

namespace {
int companionLinkPending_NotInitialized(int* err) {
  if (err) *err = 3;
  return 0;
}
}  // namespace

int CompanionCom_Init() {
  // PENDING: not built yet
  return 0;
}
int CompanionCom_Run(int* err) {
  // PENDING: not built yet
  return companionLinkPending_NotInitialized(err);
}
int CompanionCom_Stop(int* err) {
  // PENDING: not built yet
  return companionLinkPending_NotInitialized(err);
}
int CompanionCom_IsRunning() {
  // PENDING: not built yet
  return 0;
}
int CompanionClientCom_Init() {
  // PENDING: not built yet
  return 0;
}
int CompanionClientCom_Run(int, int* err) {
  // PENDING: not built yet
  return companionLinkPending_NotInitialized(err);
}
int CompanionClientCom_Stop(int, int* err) {
  // PENDING: not built yet
  return companionLinkPending_NotInitialized(err);
}
int CompanionServerCom_Init() {
  // PENDING: not built yet
  return 0;
}
int CompanionServerCom_Stop(int, int* err) {
  // PENDING: not built yet
  return companionLinkPending_NotInitialized(err);
}
