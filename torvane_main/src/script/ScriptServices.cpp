// The services of channels, IO units and device definitions that groups and collections use.
#include "ScriptServices.h"

#include <cstring>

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

constexpr ScriptChannelServices ownerChannels = {Channel_GetIdentifierKind, Channel_GetType, Channel_GetValue,
                                                 Channel_SetValue, Channel_ExprVal_Create,
                                                 Channel_Statement_CreateAssign};
constexpr ScriptDeviceServices ownerDevices = {
    DevTypeDef_FindByTypeIdText, DevTypeDef_GetScope, scriptServices_ParameterKind, scriptServices_PublicKind,
    scriptServices_PrivateKind,  IOUnit_FindByDevType, IOUnit_GetDevValue,        IOUnit_SetDevValue,
    IOUnit_GetType,              IOUnit_GetCommStatus, IOUnit_GetDevPrivateValues, IOChannel_SetValueByUnitConnection};

ScriptChannelServices channels = ownerChannels;
ScriptDeviceServices devices = ownerDevices;

}  // namespace

void ScriptServices_SetChannels(const ScriptChannelServices* services) {
  channels = services ? *services : ownerChannels;
}
void ScriptServices_SetDevices(const ScriptDeviceServices* services) { devices = services ? *services : ownerDevices; }
const ScriptChannelServices& ScriptServices_Channels() { return channels; }
const ScriptDeviceServices& ScriptServices_Devices() { return devices; }
