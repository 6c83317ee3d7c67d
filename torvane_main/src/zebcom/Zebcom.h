// The expansion-module bus: our own RS-485 line on which the controller is the only master.
// Once per cycle the master sends a sync frame; each module answers in the time segment it holds
// and is acknowledged at once in that segment. Module kinds are described by ZEBDEVICE texts
// (one MESSAGE/ACKNOWLEDGE telegram each); configured devices are bound to the modules heard on
// the bus by serial number, short address (CSN) and type id.
//
// Threads: the master thread owns the telegram instances, receive buffers, segment array and
// statistics from the start-receive event until it posts the ready event; the application-motor
// thread owns them at all other times and is the only caller of the motor operations.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "GfbiTelegram.h"

// Opaque types from other units; this header only stores pointers to them and never reads their
// fields.
struct UART;
struct LIST;
struct TextRing;
struct Tokenizer;
struct Scope;
struct Environment;
struct LocalEnvironment;
struct StringRes;
struct ShowResDefFormat;
struct DevDefValueTable;
struct DeviceValueBlock;
struct WatchDogEntry;

// Tags written into the first field of each struct when it is created or parsed. The shown
// operations compare them before use, and the destroy functions zero them before freeing, so a
// freed or foreign pointer fails the check instead of being used.
constexpr uint32_t ZEBCOM_MASTER_STRUCTID = 0x51464287;
constexpr uint32_t ZEBCOM_MOTOR_STRUCTID = 0x51464282;
constexpr uint32_t ZEBCOM_DEVICE_STRUCTID = 0x51464244;
constexpr uint32_t ZEBCOM_DEVDEF_STRUCTID = 0x51464249;
constexpr uint32_t ZEBCOM_TELEGRAM_STRUCTID = 0x51464254;
constexpr uint32_t ZEBCOM_TELEGRAMINST_STRUCTID = 0x51464274;
constexpr uint32_t ZEBCOM_SEGMENT_STRUCTID = 0x51464231;

// Data starts this many bytes into a frame: ZEBCOM_Telegram_Interpret reads the message data at
// ABuffer + 8, and ZEBCOM_TelegramInst_Init writes acknowledgement data at AckBuffer + 8.
constexpr int ZEBCOM_HEADER_SIZE = 8;
// Header plus the two CRC bytes. Data length is frame length minus 10, so a 14-byte frame carries
// 4 data bytes.
constexpr int ZEBCOM_FRAME_OVERHEAD = 10;
constexpr int ZEBCOM_SYNC_SIZE = 31;
// Equals the frame overhead, so the default and template acknowledgements are frames with no data
// bytes.
constexpr int ZEBCOM_ACK_SIZE = 10;
constexpr int ZEBCOM_MAX_SEGMENTS = 128;
// Every received module frame uses a buffer of this size. ZEBCOM_MAX_DATA is that size minus the
// 8-byte header, and ZEBCOM_Telegram_Parse uses it as the message code's default buffer bound.
constexpr int ZEBCOM_ABUFFER_SIZE = 4096;
constexpr int ZEBCOM_MAX_DATA = 4088;
constexpr uint16_t ZEBCOM_SYNC_TYPEID = 0xFF01;
constexpr uint16_t ZEBCOM_ACK_TYPEID = 0xFF02;
constexpr int ZEBCOM_IDLE_BITS = 35;
// Copied into each instance's IdleLimit by ZEBCOM_TelegramInst_SetDefault.
constexpr int ZEBCOM_IDLE_LIMIT = 5;

// ---- frames -----------------------------------------------------------------------------------

// CRC-16/MODBUS over the first n bytes, stored low byte first at frame[n].
void ZEBCOM_Frame_PutCrc(uint8_t* frame, int n);
// 1 when the two bytes after the first n bytes hold their CRC.
int ZEBCOM_Frame_CrcOk(const uint8_t* frame, int n);
uint32_t ZEBCOM_Frame_GetSerial(const uint8_t* frame);
uint16_t ZEBCOM_Frame_GetTypeId(const uint8_t* frame);
// length is the data length, not the frame length. ZEBCOM_TelegramInst_Init passes AckFrameLength
// - 10, so an acknowledgement with 4 data bytes in a 14-byte frame gets 4. ZEBCOM_Telegram_Parse
// refuses data longer than 255, so the value always fits the header's length byte.
void ZEBCOM_Frame_PutHeader(uint8_t* frame, uint32_t serial, uint16_t typeId, int segment, int length);
// The short address by the type-id ranges; found is 1 when the type carries one.
int ZEBCOM_Frame_GetCsn(const uint8_t* frame, int* found);
// 1 when a received block is one whole module frame: at least a header, exactly 10 + its stated
// length bytes and a right CRC.
int ZEBCOM_Frame_IsWhole(const uint8_t* frame, int received);

// ---- statistics -------------------------------------------------------------------------------

struct ZEBCOM_Statistics {
  // Step, Error and Timestamp describe the latest state. ZEBCOM_Device_ResetStatus clears only the
  // counters from Transmitted on and leaves these three as they are.
  int32_t Step;
  int32_t Error;
  uint32_t Transmitted;
  uint32_t Received;
  uint32_t NotReceived;
  int32_t Timestamp;
  uint32_t UndefinedErrors;
  uint32_t BadCRC;
  uint32_t BadFormat;
  uint32_t BadSegment;
  uint32_t BadSegmentTime;
  uint32_t Errors;
};

// ---- definitions ------------------------------------------------------------------------------

struct ZEBCOM_Telegram {
  GFBI_Telegram Def;  // Question = ACKNOWLEDGE code, Answer = MESSAGE code
  // Set, together with Def.StructID, only at the very end of a successful ZEBCOM_Telegram_Parse.
  // ZEBCOM_Telegram_DestroyDef refuses the object unless both tags match.
  uint32_t StructID;
  // Whole acknowledgement frame: the ACKNOWLEDGE code's data length plus 10. Since the data is
  // capped at 255, this is at most 265.
  uint32_t AckFrameLength;
  // Both are set to the 4096-byte receive buffer size; the MAXSIZE number in the text has no
  // effect on them.
  uint32_t MsgBufferSize;
  uint32_t MsgBufferSize2;
  int32_t Verbose;
};

struct ZEBCOM_DevDef {
  uint32_t StructID;
  // Owned by the definition and destroyed with it. Devices made from this definition point into it
  // through their value blocks.
  DevDefValueTable* ValueTable;
  // Raised by each successful ZEBCOM_Device_Init and lowered by ZEBCOM_Device_UnInit, so it counts
  // the initialised devices that use this definition.
  int32_t DeviceInstCount;
  // The NAMED text, or the decimal form of TYPEID when one is given (TYPEID 4660 gives "4660"). It
  // is cut to 31 characters.
  char TypeId[32];
  char Identifier[32];
  // 0 when the text has no TYPEID. ZEBCOM_Device_Init keeps only its low 16 bits.
  uint32_t TypeIdNr;
  // Owned: ZEBCOM_DevDef_Destroy destroys it.
  ZEBCOM_Telegram* Telegram;
  int32_t Verbose;
};

ZEBCOM_DevDef* ZEBCOM_DevDef_Parse(Tokenizer* tok, Environment* env);
int ZEBCOM_DevDef_Destroy(ZEBCOM_DevDef** holder);
// These kinds are taken from the field-bus definition language on the first parse and stay 0 until
// then.
int ZEBCOM_DevDef_GetParameterKind();
int ZEBCOM_DevDef_GetPublicKind();
int ZEBCOM_DevDef_GetPrivateKind();
Scope* ZEBCOM_DevDef_GetScope(ZEBCOM_DevDef* def);
uint32_t ZEBCOM_DevDef_GetTypeIdNr(ZEBCOM_DevDef* def);
ZEBCOM_Telegram* ZEBCOM_Telegram_Parse(Tokenizer* tok, Scope* scope);
int ZEBCOM_Telegram_DestroyDef(ZEBCOM_Telegram* telegram);

// ---- devices and telegram instances -----------------------------------------------------------

struct ZEBCOM_TelegramInst;

struct ZEBCOM_Device {
  uint32_t StructID;
  // One allocation per initialised device. Parameters, Publics and Privates point into its Values
  // array, and UnInit frees it.
  DeviceValueBlock* Values;
  StringRes* Name;
  ZEBCOM_DevDef* Def;
  uint32_t LastSerial;
  int16_t SerialChanged;
  uint32_t Serial;
  int16_t CsnChanged;
  int16_t Csn;
  // Pushed into the bound instance by ZEBCOM_Device_AddTelegram. ZEBCOM_Device_RemoveTelegram
  // keeps Serial and Csn only when the matching flag is set.
  int16_t PermanentSerial, PermanentCsn, PermanentType;
  // Low 16 bits of the definition's TypeIdNr; 0 again after UnInit.
  uint16_t TypeId;
  int32_t Reserved1, Reserved2;  // -1 from creation on
  int32_t Defined;
  int32_t OnOff;
  // Only 0 or 1, as ZEBCOM_Device_SetRemoveDev accepts nothing else.
  int32_t RemoveMark;
  int32_t Initialized;
  // Cleared by ZEBCOM_Device_ResetStatus, along with the counters.
  int32_t IdentitySettled;
  ZEBCOM_Statistics Stats;
  int32_t Status;        // 0 answers, 1 answers missing, 2 not identified, 3 off
  int32_t Status2;       // 3 from creation on
  int32_t ReceiveOk;
  int32_t Uncounted7, Uncounted14;  // words nothing counts
  int32_t Reserved3;
  // Bound instance, not owned: it lives in the master's lists and points back through its Device
  // field. UnInit, RemoveTelegram and the instance's Destroy break both links.
  ZEBCOM_TelegramInst* Telegram;
  int32_t Verbose;
  // Three views into Values->Values in parameter, public and private order. All three are null
  // while the device is not initialised.
  double* Parameters;
  double* Publics;
  double* Privates;
};

struct ZEBCOM_TelegramInst {
  // The generic telegram instance comes first: the interpretation functions hand &Inst to the
  // environment and point its QBuffer and ABuffer into this wrapper's buffers.
  GFBI_TelegramInst Inst;
  uint32_t StructID;
  ZEBCOM_Device* Device;
  ZEBCOM_Telegram* Telegram;
  // The whole acknowledgement frame, allocated one byte longer than AckFrameLength. Inst.QBuffer
  // points 8 bytes into it, past the header.
  uint8_t* AckBuffer;
  // A whole received module frame including header and CRC. Interpretation points Inst.ABuffer 8
  // bytes into it, and UnInit and Destroy free it.
  uint8_t* ABuffer;
  // Counts the whole frame, so the data length is this minus 10.
  int32_t ReceivedLength;
  int32_t AckFlags;  // 1 default built, 2 telegram built, 4 send attempted, 8 sent
  uint8_t DefaultAck[ZEBCOM_ACK_SIZE];
  uint32_t Serial;
  int16_t Csn;
  int16_t PermanentSerial, PermanentCsn, PermanentType;
  uint16_t TypeId;
  int32_t Used, Active, New;
  // 1 after SetDefault. ZEBCOM_TelegramInst_Interpret acts only at 16 and moves it to 17 when the
  // MESSAGE code succeeds.
  int32_t State;
  int32_t Error;
  // ZEBCOM_TelegramInst_CheckIdle raises IdleCount once per call unless the instance is assigned
  // and in time.
  int32_t IdleCount, IdleLimit;
  int32_t InTime, Moved;
  int32_t Timestamp;
  struct timespec SyncSent, FrameReceived;
  // Set by ZEBCOM_TelegramInst_UnInit and cleared by SetDefault.
  int32_t UnInitMark;
  int32_t ToUsed, Released, SkipOnce, Assigned, AckSent;
  uint32_t AckAllowance;  // ns
  // -1 means no segment; SetDefault starts both fields there.
  int32_t SegmentIndex, PrevSegmentIndex;
  int32_t CsnInFrame;
  int32_t Initialized;
  int32_t Verbose;
};

ZEBCOM_Device* ZEBCOM_Device_Create();
int ZEBCOM_Device_Init(ZEBCOM_Device* device, ZEBCOM_DevDef* def, const char* name);
int ZEBCOM_Device_UnInit(ZEBCOM_Device* device);
int ZEBCOM_Device_Destroy(ZEBCOM_Device** holder);
int ZEBCOM_Device_AddTelegram(ZEBCOM_Device* device, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Device_RemoveTelegram(ZEBCOM_Device* device);
int ZEBCOM_Device_SetRemoveDev(ZEBCOM_Device* device, int mark);
int ZEBCOM_Device_GetRemoveDev(ZEBCOM_Device* device);
int ZEBCOM_Device_ResetStatus(ZEBCOM_Device* device);
int ZEBCOM_Device_IsDevice(const void* object);

ZEBCOM_TelegramInst* ZEBCOM_TelegramInst_Create();
int ZEBCOM_TelegramInst_SetDefault(ZEBCOM_TelegramInst* inst);
int ZEBCOM_TelegramInst_Init(ZEBCOM_TelegramInst* inst, ZEBCOM_Telegram* telegram);
int ZEBCOM_TelegramInst_UnInit(ZEBCOM_TelegramInst* inst);
int ZEBCOM_TelegramInst_Destroy(ZEBCOM_TelegramInst** holder);
int ZEBCOM_TelegramInst_IsInitialized(ZEBCOM_TelegramInst* inst);
int ZEBCOM_TelegramInst_CheckIdle(ZEBCOM_TelegramInst* inst);
int ZEBCOM_TelegramInst_Interpret(ZEBCOM_TelegramInst* inst, Environment* env);
int ZEBCOM_Telegram_InterpretAcknowledge(ZEBCOM_TelegramInst* inst, Environment* env);
int ZEBCOM_Telegram_Interpret(ZEBCOM_TelegramInst* inst, Environment* env);

// ---- master -----------------------------------------------------------------------------------

struct ZEBCOM_Segment {
  uint32_t StructID;
  ZEBCOM_TelegramInst* Holder;
  int32_t Held;
  int32_t Counters[4];
};

struct ZEBCOM_Master {
  uint32_t StructID;
  UART* Port;
  int32_t ThreadStatus;
  pthread_mutex_t ThreadStatusLock;
  int32_t WorkStatus;
  pthread_mutex_t WorkStatusLock;
  uint8_t Sync[ZEBCOM_SYNC_SIZE];
  int32_t SyncLength;
  uint8_t AckTemplate[ZEBCOM_ACK_SIZE];
  int32_t AckTemplateLength;
  int32_t ReceivedCount;
  LIST* UsedList;
  LIST* NewList;
  LIST* IdleList;
  LIST* ABufferList;
  uint8_t* CurrentBuffer;
  int32_t BufferGiven;
  // Segment array, with NoOfSegments entries in use and each entry naming the instance that holds
  // it.
  ZEBCOM_Segment* Segments;
  int32_t SegmentLength;
  int32_t NoOfSegments;
  int32_t OnOff;
  uint16_t CycleId;
  int32_t Baudrate, Bits, Parity, Stopbits;
  int32_t LineChanged;
  ZEBCOM_Statistics Stats;
  int32_t State;
  struct timespec SyncSent, FrameReceived, AckSent;
  struct timespec SendTimeout;
  struct timespec CycleLength;
  struct timespec ReceiveTimeout;
  int32_t IdleBits;
  int EventGroup;
  int KillEvent;
  int StartReceiveEvent;
  // Event handles given by the caller. Per the note at the top of this header, the master thread
  // posts the ready event when it hands its data back to the motor thread.
  int* ReadyEvent;
  int* ErrorEvent;
  int32_t DebugLevel;
  int32_t TraceBits;
  TextRing* Trace;
  int32_t SyncTracePending;
};

// What the master uses of the system events; the resource layer fills it at start. Without it
// ZEB_ERROR is simply not raised.
struct ZebcomEventServices {
  int (*Event_Register)(const char* identifier, int type, int priority, const char* key);
  int (*Event_SetActive)(int handle);
  int (*Event_SetInactive)(int handle);
  int (*Event_IsActive)(int handle);
};
void ZEBCOM_SetEventServices(const ZebcomEventServices* services);

ZEBCOM_Master* ZEBCOM_Master_Create(int status);
int ZEBCOM_Master_Destroy(ZEBCOM_Master** holder);
// These have the signature pthread_create expects: the master is passed as void* and checked
// inside.
void* ZEBCOM_MasterRun(void* master);
int ZEBCOM_MasterStop(void* master);
int ZEBCOM_Master_IsValid(const void* master);
int ZEBCOM_Master_SetComUnit(ZEBCOM_Master* m, UART* port);
int ZEBCOM_Master_SetComEvent(ZEBCOM_Master* m, int* ready, int* error);
int ZEBCOM_Master_SetOnOff(ZEBCOM_Master* m, int value);
int ZEBCOM_Master_SetThreadStatus(ZEBCOM_Master* m, int status);
int ZEBCOM_Master_GetThreadStatus(ZEBCOM_Master* m);
int ZEBCOM_Master_SetWorkStatus(ZEBCOM_Master* m, int status);
int ZEBCOM_Master_GetWorkStatus(ZEBCOM_Master* m);
int ZEBCOM_Master_SetState(ZEBCOM_Master* m, int state);
int ZEBCOM_Master_CompileAll(ZEBCOM_Master* m, Environment* env);
int ZEBCOM_Master_CompileAllStatic(ZEBCOM_Master* m, LIST* list, Environment* env, int debugLevel);
int ZEBCOM_Master_PrepareSync(ZEBCOM_Master* m);
int ZEBCOM_Master_MakeSync(ZEBCOM_Master* m);
int ZEBCOM_Master_SetDefaultSycnc(ZEBCOM_Master* m);
int ZEBCOM_Master_SetDefaultAck(ZEBCOM_Master* m);
int ZEBCOM_Master_SendSync(ZEBCOM_Master* m);
int ZEBCOM_Master_StartReceive(ZEBCOM_Master* m);
int ZEBCOM_Master_TriggerReadyEvent(ZEBCOM_Master* m);
int ZEBCOM_Master_TriggerErrorEvent(ZEBCOM_Master* m);
int ZEBCOM_Master_KillThread(ZEBCOM_Master* m);
int ZEBCOM_Master_IsErrorEventActive();
int ZEBCOM_Master_StopRunningThread();
// The bus master's five step counters.
const int* ZEBCOM_Master_GetTrace();
int ZEBCOM_Master_Receive(ZEBCOM_Master* m);
int ZEBCOM_Master_SetMsgTimeout(ZEBCOM_Master* m);
int ZEBCOM_Master_CheckCRC(ZEBCOM_Master* m);
ZEBCOM_TelegramInst* ZEBCOM_Master_CheckReceived(ZEBCOM_Master* m);
int ZEBCOM_Master_SendAck(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_CheckSegmentTime(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
uint32_t ZEBCOM_Master_CalcSendAckTime(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_GetCsnFromFrame(ZEBCOM_Master* m, const uint8_t* frame, int* found);
int ZEBCOM_Master_BufferDecToHex(const uint8_t* bytes, int n, char* out, int capacity);

// Lists, matching and statistics.
int ZEBCOM_Master_PrepareReceieive(ZEBCOM_Master* m);
int ZEBCOM_Master_CleanUpMaster(ZEBCOM_Master* m);
int ZEBCOM_Master_CleanUpTelegramLists(ZEBCOM_Master* m);
int ZEBCOM_Master_CorrectABufferList(ZEBCOM_Master* m);
int ZEBCOM_Master_CorrectIdleTelegramList(ZEBCOM_Master* m, int reserved);
ZEBCOM_TelegramInst* ZEBCOM_Master_GetTelegramFromTelegramLists(ZEBCOM_Master* m, const uint8_t* frame);
ZEBCOM_TelegramInst* ZEBCOM_Master_ListSearch(LIST* list, const uint32_t* serial, const int* csn, const uint16_t* typeId,
                                              const int* permSerial, const int* permCsn, const int* permType);
int ZEBCOM_Master_ListRemove(LIST* list, void* item);
int ZEBCOM_Master_SetTelegramValues(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst, const uint8_t* frame, int csn);
int ZEBCOM_Master_SetABuffer(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_ReturnABuffer(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_AddUsedTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_AddNewTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_RemoveUsedTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_RemoveNewTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_AddIdleTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_RemoveIdleTelegram(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_CleanSegment(ZEBCOM_Master* m, ZEBCOM_TelegramInst* inst);
int ZEBCOM_Master_AddABufferToABufferList(ZEBCOM_Master* m, uint8_t* buffer);
int ZEBCOM_Master_CheckSegments(ZEBCOM_Master* m);
int ZEBCOM_Master_Cleanup(ZEBCOM_Master* m);
int ZEBCOM_Master_InterpretAll(ZEBCOM_Master* m, Environment* env);
int ZEBCOM_Master_SetStats(ZEBCOM_Master* m, ZEBCOM_Statistics* block, int state, int error);
int ZEBCOM_Master_ResetMasterStatistics(ZEBCOM_Master* m);
int ZEBCOM_Master_GetStatus(ZEBCOM_Master* m, int code, int segmentIndex);
int ZEBCOM_Master_SetBaudrate(ZEBCOM_Master* m, int value);
int ZEBCOM_Master_SetBits(ZEBCOM_Master* m, int value);
int ZEBCOM_Master_SetStopbits(ZEBCOM_Master* m, int value);
int ZEBCOM_Master_SetParity(ZEBCOM_Master* m, int value);
int* ZEBCOM_Master_GetBaudrate(ZEBCOM_Master* m);
int* ZEBCOM_Master_GetBits(ZEBCOM_Master* m);
int* ZEBCOM_Master_GetStopbits(ZEBCOM_Master* m);
int* ZEBCOM_Master_GetParity(ZEBCOM_Master* m);
int ZEBCOM_Master_SetSyncSegLength(ZEBCOM_Master* m, int ms);
int ZEBCOM_Master_SetSyncNoOfSegments(ZEBCOM_Master* m, int n);
int ZEBCOM_Master_SetSyncSegSettings(ZEBCOM_Master* m, int ms, int n);
int ZEBCOM_Master_GetSyncSegSettings(ZEBCOM_Master* m, int* out);
int* ZEBCOM_Master_GetSyncSegLength(ZEBCOM_Master* m);
int* ZEBCOM_Master_GetSyncNoOfSegments(ZEBCOM_Master* m);
int ZEBCOM_Master_GetNoOfSegments(ZEBCOM_Master* m);
uint8_t* ZEBCOM_Master_GetSyncFrame(ZEBCOM_Master* m);
uint8_t* ZEBCOM_Master_GetAckFrame(ZEBCOM_Master* m);
int ZEBCOM_Master_GetSyncFrameSize(ZEBCOM_Master* m);
int ZEBCOM_Master_GetAckFrameSize(ZEBCOM_Master* m);
LIST* ZEBCOM_Master_GetUsedTelegramList(ZEBCOM_Master* m);
LIST* ZEBCOM_Master_GetNewTelegramList(ZEBCOM_Master* m);
int ZEBCOM_Master_GetUsedTelegramListSize(ZEBCOM_Master* m);
int ZEBCOM_Master_GetNewTelegramListSize(ZEBCOM_Master* m);
int ZEBCOM_Master_GetIdleTelegramListSize(ZEBCOM_Master* m);
int ZEBCOM_Master_GetABuffListSize(ZEBCOM_Master* m);
int ZEBCOM_Master_Dubug(ZEBCOM_Master* m, int level);
int ZEBCOM_Master_CreateVerboseObject(ZEBCOM_Master* m, int capacity);
int ZEBCOM_Master_DestroyVerboseObject(ZEBCOM_Master* m);
int ZEBCOM_Master_VerbosePrintTo(ZEBCOM_Master* m, char* buffer, int size);
int ZEBCOM_Master_GetDevVerboseMode(ZEBCOM_Master* m);
int ZEBCOM_Master_SetDevVerboseMode(ZEBCOM_Master* m, int bits);
