// The services of channels, IO units and device definitions that groups and collections use.
#include "ScriptServices.h"

#include <cstring>

#include "Deps.h"

#include "Scope.h"

namespace {

// The value kinds of device definitions are registered by the field-bus engine under these
// names; they are found by name so that nothing here depends on its registration order.
int scriptServices_KindByName(const char* name) {
  for (int n = 1;; n++) {
    const char* registered = IdentifierType_GetName(n);
    if (!registered) return 0;
    if (strcmp(registered, name) == 0) return n;
  }
}
int scriptServices_ParameterKind() { return scriptServices_KindByName("GFBI PARAMETER"); }
int scriptServices_PublicKind() { return scriptServices_KindByName("GFBI PUBLIC"); }
int scriptServices_PrivateKind() { return scriptServices_KindByName("GFBI PRIVATE"); }

// Until the owners install theirs: no channel and no device exists.
int noChannels_Kind() { return 0; }
int noChannels_Type(int) { return 5; }
int noChannels_Get(int, double* value) {
  *value = 0;
  return 0;
}
int noChannels_Set(int, double) { return 0; }
Expr* noChannels_Value(int) { return nullptr; }
Statement* noChannels_Assign(Tokenizer*, Scope*, int, int) { return nullptr; }
int noDevices_Find(const char*) { return -1; }
Scope* noDevices_Scope(int) { return nullptr; }
int noDevices_Units(int, int, int*, int, int) { return 0; }
int noDevices_Get(int, int, int, double* value) {
  *value = 0;
  return 0;
}
int noDevices_Set(int, int, int, double) { return 0; }
int noDevices_Type(int) { return -1; }
int noDevices_CommStatus(int) { return 2; }
double* noDevices_Private(int) { return nullptr; }
void noDevices_Output(int, int, double) {}

constexpr ScriptChannelServices noChannels = {noChannels_Kind, noChannels_Type,  noChannels_Get,
                                              noChannels_Set,  noChannels_Value, noChannels_Assign};
constexpr ScriptDeviceServices noDevices = {
    noDevices_Find, noDevices_Scope, scriptServices_ParameterKind, scriptServices_PublicKind,
    scriptServices_PrivateKind, noDevices_Units, noDevices_Get, noDevices_Set, noDevices_Type,
    noDevices_CommStatus, noDevices_Private, noDevices_Output};

ScriptServicesDeps owners = {noChannels, noDevices};
ScriptServicesDeps inForce = {noChannels, noDevices};

}  // namespace

// A null kind question of the devices' owner keeps the script's own lookup by name.
void ScriptServices_SetOwners(const ScriptChannelServices* c, const ScriptDeviceServices* d) {
  owners.Channels = c ? *c : noChannels;
  owners.Devices = d ? *d : noDevices;
  if (!owners.Devices.GetParameterKind) owners.Devices.GetParameterKind = scriptServices_ParameterKind;
  if (!owners.Devices.GetPublicKind) owners.Devices.GetPublicKind = scriptServices_PublicKind;
  if (!owners.Devices.GetPrivateKind) owners.Devices.GetPrivateKind = scriptServices_PrivateKind;
  inForce = owners;
}

void ScriptServices_SetDeps(const ScriptServicesDeps* deps) { inForce = Deps_Merge(deps, owners); }
const ScriptChannelServices& ScriptServices_Channels() { return inForce.Channels; }
const ScriptDeviceServices& ScriptServices_Devices() { return inForce.Devices; }
