// Manual telegrams: a question given as raw bytes and sent with line settings of its own, outside
// any device definition; its answer is kept as raw bytes. The owner of a telegram instance in
// place of a device. Also the converters between frames and hex text.
#pragma once

#include <cstdint>

struct GFBI_TelegramInst;

constexpr uint32_t GFBI_DEVICE_MANUEL_STRUCTID = 0x47345901;

struct GFBI_Device_Manuel {
  uint32_t StructID;
  int32_t BaudRate;
  int32_t StopBits;
  int32_t DataBits;
  int32_t Parity;
  int32_t Timeout;  // ms
  int32_t ChrGap;
  uint8_t* QBuffer;  // size + 1 bytes each, owned through the telegram instance
  uint8_t* ABuffer;
  int32_t QBufSize, ABufSize;
  int32_t AnswerLength;
  int32_t QuestionLength;
};

GFBI_Device_Manuel* GFBI_Device_Manuel_Create();
int GFBI_Device_Manuel_Destroy(GFBI_Device_Manuel** holder);
int GFBI_Device_Manuel_IsManuel(const void* object);

int GFBI_Device_Manuel_GetBaudRate(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetBaudRate(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_GetStopBits(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetStopBits(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_GetDataBits(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetDataBits(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_GetParity(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetParity(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_GetTimeout(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetTimeout(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_GetChrGap(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetChrGap(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_GetQBufSize(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetQBufSize(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_GetABufSize(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetABufSize(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_GetAnswerLength(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetAnswerLength(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_GetQuestionLength(const GFBI_Device_Manuel* m);
int GFBI_Device_Manuel_SetQuestionLength(GFBI_Device_Manuel* m, int value);
int GFBI_Device_Manuel_SetLineSettings(GFBI_Device_Manuel* m, int baud, int stopBits, int dataBits, int parity,
                                       int timeout, int chrGap);
// Hands the record its buffers (the telegram instance owns them); nulls detach them.
void GFBI_Device_Manuel_AttachBuffers(GFBI_Device_Manuel* m, uint8_t* q, int qSize, uint8_t* a, int aSize);

int GFBI_Device_Manuel_SetQBufferVal(GFBI_Device_Manuel* m, const uint8_t* bytes, int length);
int GFBI_Device_Manuel_SetABufferVal(GFBI_Device_Manuel* m, const uint8_t* bytes, int length);
int GFBI_Device_Manuel_GetQBufferVal(const GFBI_Device_Manuel* m, uint8_t* destination, int capacity);
int GFBI_Device_Manuel_GetABufferVal(const GFBI_Device_Manuel* m, uint8_t* destination, int capacity);

int GFBI_Device_Manuel_BufferDecToHex(const uint8_t* bytes, int count, char* text, int capacity);
int GFBI_Device_Manuel_BufferHexToDec(const char* text, int length, uint8_t* bytes, int capacity);

// The instance side of a manual telegram's buffers.
int GFBI_TelegramInst_SetQBuffer(GFBI_TelegramInst* inst, const uint8_t* data, int length);
uint8_t* GFBI_TelegramInst_GetQBuffer(GFBI_TelegramInst* inst);
int GFBI_TelegramInst_AllocateABuffer(GFBI_TelegramInst* inst, int size);
uint8_t* GFBI_TelegramInst_GetABuffer(GFBI_TelegramInst* inst);
int GFBI_TelegramInst_SetABuffer(GFBI_TelegramInst* inst, const uint8_t* data, int length);
