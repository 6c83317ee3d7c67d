// Compiled field-bus device types: the DEVICETYPE language with its value declarations, the
// value table, and the devices (instances of a type) whose value blocks the compiled code reads
// and writes. The value declarations and the value table are shared with the expansion-module
// definitions and the board's IO definition file.
#pragma once

#include <cstddef>
#include <cstdint>

struct Tokenizer;
struct Scope;
struct Environment;
struct StringRes;
struct ShowResDefFormat;
struct TextRing;
struct GFBI_Checksum;
struct GFBI_Telegram;
struct GFBI_TelegramInst;
struct GFBI_Scheduler;

constexpr uint32_t GFBI_DEVDEF_STRUCTID = 0x47464249;
constexpr uint32_t GFBI_VALUETABLE_STRUCTID = 0x534f5444;
constexpr uint32_t GFBI_DEVICE_STRUCTID = 0x47464244;
constexpr uint32_t GFBI_VALUEBLOCK_STRUCTID = 0x534f496e;
constexpr int GFBI_NAME_MAX = 64;       // characters of a display name per language
constexpr int GFBI_TYPEID_SIZE = 32;
constexpr int GFBI_TEXTRING_SIZE = 2048;

// One PARAMETER or PUBLIC value of a device definition (the board's IO definition file uses the
// same language): its names in every language and how its value is shown.
struct PublicValuesDef {
  StringRes* Name;
  ShowResDefFormat* Format;
  PublicValuesDef* Next;
};

struct DevDefValueTable {
  uint32_t StructID;
  StringRes* Name;
  Scope* IdScope;
  int32_t ParameterCount, PublicCount, PrivateCount;
  PublicValuesDef** Values;  // ParameterCount + PublicCount entries, PARAMETER first
};

struct GFBI_DevDef {
  uint32_t StructID;
  DevDefValueTable* ValueTable;
  int32_t DeviceCount;
  char TypeId[GFBI_TYPEID_SIZE];
  GFBI_Checksum* Checksum;
  int32_t BaudRate;
  int32_t DataBits;
  int32_t Parity;
  int32_t StopBits;
  int32_t Chr10bitsGapTimeout;
  int32_t TelegramCount;
  GFBI_Telegram* Telegrams;
  GFBI_Scheduler* Scheduler;
};

struct DeviceValueBlock {
  uint32_t StructID;
  DevDefValueTable* Table;
  double Values[1];  // PARAMETER, PUBLIC, PRIVATE; allocated to the definition's count
};

struct GFBI_Device {
  uint32_t StructID;
  DeviceValueBlock* Values;
  StringRes* Name;
  GFBI_DevDef* Def;
  GFBI_Checksum* Checksum;  // the definition's, shared
  int32_t BaudRate, DataBits, Parity, StopBits, Chr10bitsGapTimeout;
  int32_t PreMsgDelay;
  int32_t TelegramCount;
  int32_t* MsgTimeouts;
  int64_t LastGoodAnswer;
  int32_t Status;  // 0 good, 1 failing, 2 failed, 3 inactive
  int32_t Active;
  uint32_t Transmitted, Received, Errors, Timeouts, BadCRC, BadFormat;
  int32_t LastExchangeGood;
  int32_t FailLimit;
  int32_t FailCount;
  GFBI_TelegramInst** Telegrams;
  TextRing* Verbose;
  double* Parameters;
  double* Publics;
  double* Privates;
  // Kept by the motor: returned unsent, errors of no other kind, and the trace bits.
  uint32_t NotSent, UndefinedErrors;
  int32_t VerboseMode;
  int32_t OwnsDef;  // the definition goes with the device (GFBI_Motor_SetDevOwnsDef)
};

GFBI_DevDef* GFBI_DevDef_Parse(Tokenizer* tok, Environment* env);
int GFBI_DevDef_Destroy(GFBI_DevDef* def);
int GFBI_DevDef_DestroyValueTable(DevDefValueTable* table);
Scope* GFBI_DevDef_GetScope(GFBI_DevDef* def);
void GFBI_DevDef_RegisterKeywords();
int GFBI_DevDef_GetParameterKind();
int GFBI_DevDef_GetPublicKind();
int GFBI_DevDef_GetPrivateKind();

// The start every device-definition language shares: its keyword (in any case), then a fresh
// scope on env. The scope, or null with the error given; caller names the compiler in messages.
Scope* GFBI_DevDef_ParseStart(Tokenizer* tok, Environment* env, const char* keyword, const char* caller);
// The value declarations every device-definition language shares: "IS PARAMETER", the PARAMETER
// values, "PUBLIC", the PUBLIC values, "PRIVATE". The value table that holds them with the scope
// and the display name, which it owns from then on, and in *record a zero-filled record of
// recordSize bytes for the definition that will hold it; null on an error, with the scope, the
// name and what was read freed and the tokenizer's error set.
DevDefValueTable* GFBI_DevDef_ParseValueTable(Tokenizer* tok, Scope* scope, StringRes* display, size_t recordSize,
                                              void** record);
// The PRIVATE names ("name ;" each) up to the word until, counted into the table. endMessage,
// when given, is the error at the end of the text. caller names the compiler in internal errors.
// 1, or 0 with the error given.
int GFBI_DevDef_ParsePrivates(Tokenizer* tok, DevDefValueTable* table, const char* until, const char* endMessage,
                              const char* caller);

// Reads one value definition and enters its identifier in the scope under kind and number; NULL
// on a syntax error, with the message in the parser message buffer.
PublicValuesDef* PublicValues_Parse(Tokenizer* tok, Scope* scope, int kind, int number);
int PublicValues_ParseAltLang(Tokenizer* tok, Scope* scope, StringRes* name);
int PublicValues_Destroy(PublicValuesDef* value);

GFBI_Device* GFBI_Device_Create(GFBI_DevDef* def);
int GFBI_Device_Destroy(GFBI_Device** holder);
int GFBI_Device_IsDevice(const void* object);

// Registration entries of the script language's kind lists (one kind each).
int GFBI_DevDef_RegisterParameterExprKind();
int GFBI_DevDef_RegisterPublicExprKind();
int GFBI_DevDef_RegisterPrivateExprKind();
int GFBI_DevDef_RegisterPublicStatementKind();
int GFBI_DevDef_RegisterPrivateStatementKind();

// Puts the field bus's expression and statement kinds into the script language's kind lists;
// called at start before the first script is compiled.
void GFBI_InstallScriptKinds();
