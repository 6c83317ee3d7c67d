// Telegrams of a device definition (question and answer code over byte buffers), their
// per-device instances, and the data types that place numbers into frames.
#pragma once

#include <cstdint>

struct Tokenizer;
struct Scope;
struct Environment;
struct Statement;
struct StringRes;
struct GFBI_Checksum;
struct GFBI_DevDef;

constexpr uint32_t GFBI_TELEGRAM_STRUCTID = 0x47464254;
constexpr uint32_t GFBI_TELEGRAMINST_STRUCTID = 0x47464274;
constexpr int GFBI_TELEGRAM_MAX_BUFFER = 4096;
constexpr int GFBI_TELEGRAM_MAX_INDEX = 32767;
constexpr int GFBI_TELEGRAM_MAX_TIMEOUT = 60000;
constexpr int GFBI_TELEGRAMINST_COUNTER_START = 100000;

enum GFBI_DataType {
  GFBI_DATA = 1, GFBI_BYTE, GFBI_SBYTE, GFBI_WORD, GFBI_RWORD, GFBI_INT, GFBI_RINT, GFBI_WORD32, GFBI_RWORD32,
  GFBI_INT32, GFBI_RINT32, GFBI_FLOAT, GFBI_DOUBLE, GFBI_TIMESTAMP, GFBI_BIT, GFBI_RFLOAT, GFBI_BSFLOAT,
  GFBI_WSFLOAT, GFBI_RDOUBLE, GFBI_BSWORD32, GFBI_WSWORD32, GFBI_BSINT32, GFBI_WSINT32, GFBI_RECEIVEDANSWERSIZE
};

struct GFBI_Telegram {
  uint32_t StructID;
  StringRes* Name;
  GFBI_Checksum* Checksum;     // in force: the own one, else the definition's
  GFBI_Checksum* OwnChecksum;  // owned, or none
  int32_t QSize;
  int32_t ABufSize, AMinSize, AMaxSize;
  int32_t Timeout;  // ms
  Statement* Question;
  Statement* Answer;
  GFBI_Telegram* Next;
};

struct GFBI_TelegramInst {
  uint32_t StructID;
  void* Owner;  // a GFBI_Device or a GFBI_Device_Manuel
  GFBI_Telegram* TelegramDef;
  int32_t Building;
  int32_t BytesWritten;
  double Data;
  int32_t Setting;
  int32_t Counter;
  int64_t SendTimeMs, ReceiveTimeMs;
  int64_t LastGoodAnswer;
  double Timestamp;
  uint32_t NotSent, Sent, Received, Failed, Timeouts, BadCRC, BadFormat, UnknownError;
  int32_t Status;  // 0 none, 1 good, 2 time-out or not sent, 3 bad checksum, 4 bad format
  int32_t State;   // 0 idle, 1 to be sent, 2 enqueued, 3 transmitted, 4 answered, 5 parked
  int32_t FailCount;
  uint8_t* QBuffer;
  uint8_t* ABuffer;
  int32_t ReceivedAnswerSize;
  int32_t Index;
  int32_t TcpSendFailures;
  int32_t Reserved;  // a word for the IO layer; the engine never sets it
  // Set by a register device's request builder: the register lent to this telegram (0 none; the
  // answer time-out then comes from the telegram definition, which the builder rewrites per
  // request), the skip flag (nothing to send: the motor update returns the telegram to idle
  // unsent) and the write sequence the request carries.
  int32_t AssignedRegister;
  int32_t Skip;
  int32_t WriteSequence;
};

void GFBI_Telegram_RegisterKeywords();
int GFBI_Telegram_GetIdentifierKind();
int GFBI_Telegram_GetQuestionContext();
int GFBI_Telegram_GetQuestionExprContext();
int GFBI_Telegram_GetAnswerContext();
int GFBI_Telegram_GetAnswerExprContext();
int GFBI_Telegram_PeekTelegram(Tokenizer* tok);
GFBI_Telegram* GFBI_Telegram_Parse(Tokenizer* tok, Scope* scope, GFBI_DevDef* def);
int GFBI_Telegram_CalcBufferSize(Statement* statements);
int GFBI_Telegram_MakeQuestion(GFBI_TelegramInst* inst, Environment* env);
int GFBI_Telegram_Interpret(GFBI_TelegramInst* inst, Environment* env);
int GFBI_Telegram_GetQuestionLength(const GFBI_TelegramInst* inst);
int GFBI_Telegram_Destroy(GFBI_Telegram* telegram);

int GFBI_Data_GetTypeSize(int code);
double GFBI_Data_GetBufferValue(int code, const uint8_t* position);
int GFBI_Data_SetBufferValue(int code, uint8_t* position, double value);

GFBI_TelegramInst* GFBI_TelegramInst_Create(void* owner, GFBI_Telegram* telegram);
int GFBI_TelegramInst_Destroy(GFBI_TelegramInst** holder);
void GFBI_TelegramInst_PrintStatus(const GFBI_TelegramInst* inst);
int GFBI_TelegramInst_FormatFrame(const uint8_t* data, int length, char* text, int capacity, int received);

int GFBI_Telegram_RegisterExprKind();
int GFBI_Telegram_RegisterStatementKind();
