// What GROUP and COLLECTION blocks use of the subsystems that own channels, IO units and bus
// device definitions. The owners install their functions at start; until they do, there are no
// channels and no devices (every question gets the answer for a bad index). Tests put functions
// of their own in the owners' places. Installed at start-up or in a test's set-up, read afterwards.
#pragma once

struct Expr;
struct Scope;
struct Statement;
struct Tokenizer;

struct ScriptChannelServices {
  int (*GetIdentifierKind)();                 // the identifier type of CHANNEL names
  int (*GetType)(int channel);                // 2 parameter, 3 input, 5 bad index
  int (*GetValue)(int channel, double* value);  // 1 valid
  int (*SetValue)(int channel, double value);   // 1 set
  Expr* (*CreateValue)(int channel);          // a channel value node
  // "<-", an expression and ";" for that channel, as a channel assignment statement.
  Statement* (*CreateAssign)(Tokenizer* tok, Scope* scope, int contextFlags, int channel);
};

struct ScriptDeviceServices {
  int (*FindDevTypeDef)(const char* typeIdText);  // -1 when none
  Scope* (*GetDevTypeScope)(int devTypeDef);      // names of the definition's values, or none
  // Identifier types of the definition's PARAMETER, PUBLIC and PRIVATE values (0 unknown).
  int (*GetParameterKind)();
  int (*GetPublicKind)();
  int (*GetPrivateKind)();
  // Active IO units of the definition whose type lies in lowType..highType (online: only those
  // that communicate), at most 1024; their number.
  int (*FindUnits)(int devTypeDef, int onlineOnly, int* list, int lowType, int highType);
  int (*GetDevValue)(int unit, int index, int kind, double* value);  // 1, or 0 with 0
  int (*SetDevValue)(int unit, int index, int kind, double value);   // 1 set
  int (*GetUnitType)(int unit);                                      // -1 bad index
  int (*GetCommStatus)(int unit);                                    // 2 bad index
  // The PRIVATE values of the unit's bus device, indexed like the definition's PRIVATE values;
  // none for units without a bus device.
  double* (*GetPrivateValues)(int unit);
  // The output IO channel of the unit connected to that value of its device.
  void (*SetOutputByConnection)(int unit, int connection, double value);
};

// The owners' functions (production wiring, filled at start); none takes them back.
void ScriptServices_SetOwners(const ScriptChannelServices* channels, const ScriptDeviceServices* devices);
// Test seam: functions put in the owners' places. A null member keeps the owner's function; null
// puts every owner's function back.
struct ScriptServicesDeps {
  ScriptChannelServices Channels;
  ScriptDeviceServices Devices;
};
void ScriptServices_SetDeps(const ScriptServicesDeps* deps);
const ScriptChannelServices& ScriptServices_Channels();
const ScriptDeviceServices& ScriptServices_Devices();
