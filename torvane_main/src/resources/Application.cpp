// The APPLICATION resource type.
#include "AppScript.h"
#include "ChannelDeps.h"
#include "Resources.h"

int Application_Declaration_Parse(Tokenizer*, Scope*, int, int) {
  // PENDING: not built yet
  return 0;
}

int Application_Init() {
  // PENDING: not built yet
  return 0;
}

int Application_GetParentRef([[maybe_unused]] const ResourceRef* ref, [[maybe_unused]] ResourceRef* parent) {
  // PENDING: not built yet
  return -1;
}

int Application_IndexStatus([[maybe_unused]] int index) {
  // PENDING: not built yet
  return index >= 1 && index <= 512 ? 1 : -2;
}

int Application_IsInSubtree(int, int) {
  // PENDING: not built yet
  return 0;
}

int Application_IsRunning(int) {
  // PENDING: not built yet
  return 0;
}

int Application_ParseAppIndexValue(Tokenizer*, PutValue*) {
  // PENDING: not built yet
  return 0;
}

int Application_PrintTemplatePath(int, int, char*) {
  // PENDING: not built yet
  return -1;
}

int Application_ResolveTemplatePath(const char**) {
  // PENDING: not built yet
  return -1;
}

int Application_GetAppNamePath(int, char*, int, const char*) {
  // PENDING: not built yet
  return -1;
}

const char* Application_GetIdentifier(int) {
  // PENDING: not built yet
  return nullptr;
}
