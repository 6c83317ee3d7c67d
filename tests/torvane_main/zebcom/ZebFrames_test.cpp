// Frame layout, module definitions, devices and the master's bookkeeping, without a line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Crc.h"
#include "GfbiDevDef.h"
#include "LIST.h"
#include "LogCapture.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "Tokenizer.h"
#include "ZebTest.h"
#include "Zebcom.h"

namespace {

// Parses one definition text in a fresh environment with a local scope pushed. It keeps the result
// and whatever the parser printed, so a failing assertion can show the messages.
struct Compiled {
  explicit Compiled(const std::string& text) {
    ZebTest_Setup();
    env = Environment_Create(0);
    local = LocalEnvironment_Create(0);
    Environment_PushLocal(env, local);
    char buffer[4096] = "";
    ParserPrint_SetBufferSize(buffer, sizeof buffer);
    Tokenizer* tok = Tokenizer_CreateFromBuff("zeb", text.c_str(), static_cast<int>(text.size()));
    def = ZEBCOM_DevDef_Parse(tok, env);
    Tokenizer_Destroy(tok);
    // Detached because the stack buffer goes out of scope when the constructor ends; its text is
    // copied into messages next.
    ParserPrint_SetBuffer(nullptr);
    messages = buffer;
  }
  // Undoes construction in reverse: the definition first, then the local scope is popped before it
  // and the environment are destroyed.
  ~Compiled() {
    if (def) ZEBCOM_DevDef_Destroy(&def);
    Environment_PopLocal(env);
    LocalEnvironment_Destroy(local);
    Environment_Destroy(env);
  }
  Environment* env;
  LocalEnvironment* local;
  ZEBCOM_DevDef* def = nullptr;
  std::string messages;
};

// Builds a definition with one PARAMETER and one PUBLIC set from byte 0, followed by the given
// ACKNOWLEDGE statements. The default tail closes both the acknowledgement and the definition, so
// a test can pass a single END to leave one of them open.
std::string withAck(const std::string& ack, const std::string& tail = "END ;\nEND ;\n") {
  return "ZEBDEVICE M NAMED \"M\" TYPEID 1000 IS PARAMETER P : \"P\" ; PUBLIC Q : \"Q\" ; PRIVATE "
         "MESSAGE MAXSIZE 4 Q := BYTE[0] ; ACKNOWLEDGE " + ack + "\n" + tail;
}

TEST(ZebFrames, SyncFrameGoldenBytesAndSegmentMap) {
  LogCapture log;
  ZEBCOM_Master* m = ZEBCOM_Master_Create(0);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ZEBCOM_Master_SetSyncSegLength(m, 20), 1);
  ASSERT_EQ(ZEBCOM_Master_SetSyncNoOfSegments(m, 12), 1);
  m->CycleId = 0x0123;
  ASSERT_EQ(ZEBCOM_Master_MakeSync(m), 1);
  const uint8_t head[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0x00, 0x15, 0x23, 0x01, 0x14, 0x00, 0x0C};
  EXPECT_EQ(memcmp(m->Sync, head, sizeof head), 0);
  // With no segment list, every bit of the map bytes is set.
  for (int i = 13; i < 29; i++) EXPECT_EQ(m->Sync[i], 0xFF) << i;
  // The CRC covers the first 29 bytes and is stored low byte first.
  uint16_t crc = Crc_Modbus16(m->Sync, 29);
  EXPECT_EQ(m->Sync[29], crc & 0xFF);
  EXPECT_EQ(m->Sync[30], crc >> 8);

  // Segments 1 and 3 held: bits 0 and 2 of byte 13 cleared.
  ZEBCOM_Segment segs[12] = {};
  // Segment 1 is bit 0, so holding segments 1 and 3 clears 0x01 and 0x04, and 0xFF becomes 0xFA.
  segs[0].Held = segs[2].Held = 1;
  m->Segments = segs;
  ZEBCOM_Master_MakeSync(m);
  // The array lives on this test's stack, so the master's pointer is cleared once the sync is
  // made.
  m->Segments = nullptr;
  EXPECT_EQ(m->Sync[13], 0xFA);
  for (int i = 14; i < 29; i++) EXPECT_EQ(m->Sync[i], 0xFF) << i;
  EXPECT_TRUE(ZEBCOM_Frame_CrcOk(m->Sync, 29));
  ZEBCOM_Master_Destroy(&m);
}

// Types 4450 to 4500 and 64000 to 64255 take the address from the first data byte, which is 1
// here. Type 9111 takes it from the fourth data byte, 0x2A or 42. Any other type reports not found
// with 0. The cases sit on both sides of each bound.
TEST(ZebFrames, ShortAddressByTypeRange) {
  struct Case {
    uint16_t type;
    int found, csn;
  } cases[] = {{9111, 1, 42}, {4450, 1, 1}, {4500, 1, 1}, {4501, 0, 0}, {64000, 1, 1},
               {64255, 1, 1}, {64256, 0, 0}, {1000, 0, 0}};
  for (const Case& c : cases) {
    auto f = ZebTest_Frame(7, c.type, 1, {0x01, 0x02, 0x03, 0x2A});
    int found = -1;
    EXPECT_EQ(ZEBCOM_Frame_GetCsn(f.data(), &found), c.csn) << c.type;
    EXPECT_EQ(found, c.found) << c.type;
  }
}

TEST(ZebFrames, WholeFrameOnlyWithItsStatedLengthAndCrc) {
  auto f = ZebTest_Frame(0x11223344, 4450, 2, {});
  // An empty data part gives the 10-byte minimum, and each data byte adds one, so three data bytes
  // give 13.
  ASSERT_EQ(f.size(), 10u);
  // The CRC is taken over the 8 bytes before it and stored low byte first.
  EXPECT_EQ(f[8] | f[9] << 8, Crc_Modbus16(f.data(), 8));
  EXPECT_TRUE(ZEBCOM_Frame_IsWhole(f.data(), 10));
  auto g = ZebTest_Frame(1, 4450, 2, {1, 2, 3});
  EXPECT_TRUE(ZEBCOM_Frame_IsWhole(g.data(), 13));
  EXPECT_FALSE(ZEBCOM_Frame_IsWhole(g.data(), 12));  // cut
  g.push_back(0);
  EXPECT_FALSE(ZEBCOM_Frame_IsWhole(g.data(), 14));  // something ran on after it
  g.pop_back();
  g[9] ^= 1;
  EXPECT_FALSE(ZEBCOM_Frame_IsWhole(g.data(), 13));
  // Nine bytes are shorter than the smallest frame.
  EXPECT_FALSE(ZEBCOM_Frame_IsWhole(g.data(), 9));
}

TEST(ZebFrames, HexTextForTraces) {
  LogCapture log;
  const uint8_t b[] = {0x01, 0xAB};
  char out[8];
  // Two bytes print as five characters: two hex digits each and one space between them. A size of
  // 4 is refused with 0 and logged.
  EXPECT_EQ(ZEBCOM_Master_BufferDecToHex(b, 2, out, 5), 5);
  EXPECT_STREQ(out, "01 ab");
  EXPECT_EQ(ZEBCOM_Master_BufferDecToHex(b, 2, out, 4), 0);
  EXPECT_EQ(log.Count("Small out-buffer error in ZEBCOM_Master_BufferDecToHex[5, 6]"), 1);
  EXPECT_EQ(ZEBCOM_Master_BufferDecToHex(nullptr, 2, out, 5), 0);
  EXPECT_EQ(log.Count("Bad buffer error in ZEBCOM_Master_BufferDecToHex 1x"), 1);
}

TEST(ZebDefinitions, CompilesValuesTypeIdAndAcknowledgementSize) {
  Compiled c(ZebTest_IoModuleDef);
  ASSERT_NE(c.def, nullptr) << c.messages;
  // The shared I/O module definition compiles to type 4450, with the number also kept as text.
  EXPECT_EQ(c.def->TypeIdNr, 4450u);
  EXPECT_STREQ(c.def->TypeId, "4450");
  EXPECT_STREQ(c.def->Identifier, "IoModule");
  EXPECT_EQ(c.def->ValueTable->ParameterCount, 1);
  EXPECT_EQ(c.def->ValueTable->PublicCount, 2);
  EXPECT_EQ(c.def->ValueTable->PrivateCount, 1);
  EXPECT_EQ(c.def->Telegram->AckFrameLength, 12u);  // two data bytes

  // A 4-byte write at index 10: 14 data bytes, frame 24, question size 16.
  Compiled wide(withAck("WORD32[10] := P ;"));
  ASSERT_NE(wide.def, nullptr) << wide.messages;
  // 24 is the 10 fixed bytes plus the 14 data bytes.
  EXPECT_EQ(wide.def->Telegram->AckFrameLength, 24u);
  EXPECT_EQ(wide.def->Telegram->Def.QSize, 16);
}

TEST(ZebDefinitions, RefusedTexts) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"DEVICETYPE X NAMED \"x\" IS", "Syntax Error: Expected 'ZEBDEVICE'."},
      {withAck("BYTE[0] := 1 ;", "END ;\n"), ""},  // the definition's own END ; is missing
      {withAck("BYTE[255] := 1 ;"), "Illegal Size!"},  // 256 data bytes: more than the length byte holds
      {withAck(""), "Expected statements"},
      {"ZEBDEVICE M NAMED \"M\" IS PARAMETER PUBLIC PRIVATE A ; A ; MESSAGE MAXSIZE 1 DATA[0] = HEX(01) ; "
       "ACKNOWLEDGE BYTE[0] := 1 ; END ; END ;",
       "Name already in use."},
  };
  // Each refused text yields no definition and contains its expected message; an empty message
  // only checks that parsing failed.
  for (const Case& k : cases) {
    Compiled c(k.text);
    EXPECT_EQ(c.def, nullptr) << k.text;
    EXPECT_NE(c.messages.find(k.message), std::string::npos) << c.messages;
  }
  Compiled edge(withAck("BYTE[254] := 1 ;"));  // 255 data bytes still fit
  EXPECT_NE(edge.def, nullptr) << edge.messages;
}

TEST(ZebDefinitions, WithoutTypeIdTheNameStandsForIt) {
  Compiled c("ZEBDEVICE M NAMED \"A name of forty characters, give or take\" IS PARAMETER PUBLIC PRIVATE "
             "MESSAGE MAXSIZE 9999 DATA[0] = HEX(01) ; ACKNOWLEDGE BYTE[0] := 1 ; END ; END ;");
  ASSERT_NE(c.def, nullptr) << c.messages;
  EXPECT_EQ(c.def->TypeIdNr, 0u);
  // Without TYPEID, the number is 0 and the name, cut to 31 characters, stands as the type text.
  EXPECT_STREQ(c.def->TypeId, "A name of forty characters, giv");
  // MAXSIZE 9999 is capped at 4096.
  EXPECT_EQ(c.def->Telegram->MsgBufferSize, 4096u);
}

TEST(ZebDevices, ValueBlockNameAndInstanceCount) {
  LogCapture log;
  Compiled c("ZEBDEVICE M NAMED \"M\" TYPEID 70001 IS PARAMETER A : \"A\" ; B : \"B\" ; C : \"C\" ; PUBLIC D : \"D\" ; "
             "E : \"E\" ; PRIVATE F ; MESSAGE MAXSIZE 4 D := BYTE[0] ; ACKNOWLEDGE BYTE[0] := A ; END ; END ;");
  ASSERT_NE(c.def, nullptr) << c.messages;
  ZEBCOM_Device* d = ZEBCOM_Device_Create();
  EXPECT_EQ(d->Status, 3);
  ASSERT_EQ(ZEBCOM_Device_Init(d, c.def, nullptr), 1);
  // The type id is kept in 16 bits, so 70001 becomes 4465.
  EXPECT_EQ(d->TypeId, 70001 & 0xFFFF);
  // Values form one block in declaration order: three parameters, then the two publics at offset
  // 3, then the private at 3 + 2 = 5.
  EXPECT_EQ(d->Publics - d->Parameters, 3);
  EXPECT_EQ(d->Privates - d->Parameters, 5);
  EXPECT_EQ(c.def->DeviceInstCount, 1);
  // A second Init on a device that is already initialised is refused and leaves the instance count
  // alone.
  EXPECT_EQ(ZEBCOM_Device_Init(d, c.def, "again"), 0);
  EXPECT_EQ(c.def->DeviceInstCount, 1);
  ASSERT_EQ(ZEBCOM_Device_UnInit(d), 1);
  EXPECT_EQ(c.def->DeviceInstCount, 0);
  // A 256-character name fails and is logged, and it counts no instance.
  EXPECT_EQ(ZEBCOM_Device_Init(d, c.def, std::string(256, 'x').c_str()), 0);
  EXPECT_EQ(log.Count("Failed to set name error in ZEBCOM_Device_Init"), 1);
  EXPECT_EQ(c.def->DeviceInstCount, 0);
  EXPECT_EQ(ZEBCOM_Device_Destroy(&d), 1);
  EXPECT_EQ(d, nullptr);
}

TEST(ZebDevices, UnbindingKeepsOnlyPermanentItems) {
  ZEBCOM_Device* d = ZEBCOM_Device_Create();
  ZEBCOM_TelegramInst* t = ZEBCOM_TelegramInst_Create();
  d->Serial = 100;
  d->PermanentSerial = 1;
  d->Csn = 7;
  // Adding the telegram copies the device's permanent-serial flag onto it.
  ASSERT_EQ(ZEBCOM_Device_AddTelegram(d, t), 1);
  EXPECT_EQ(t->PermanentSerial, 1);
  // Unbinding keeps the serial, which is permanent, and drops the short address, which is not. It
  // also unlinks the telegram and clears the telegram's copy of the flag; an unlinked telegram
  // then interprets nothing.
  ASSERT_EQ(ZEBCOM_Device_RemoveTelegram(d), 1);
  EXPECT_EQ(d->Serial, 100u);
  EXPECT_EQ(d->Csn, 0);
  EXPECT_EQ(t->Device, nullptr);
  EXPECT_EQ(t->PermanentSerial, 0);
  EXPECT_EQ(ZEBCOM_TelegramInst_Interpret(t, nullptr), 0);
  ZEBCOM_TelegramInst_Destroy(&t);
  ZEBCOM_Device_Destroy(&d);
}

TEST(ZebMaster, SegmentWindowAndAllowance) {
  ZEBCOM_Master* m = ZEBCOM_Master_Create(0);
  ZEBCOM_Master_SetSyncSegLength(m, 20);
  ZEBCOM_Master_SetSyncNoOfSegments(m, 12);
  ZEBCOM_Master_SetBaudrate(m, 460800);
  ZEBCOM_TelegramInst* t = ZEBCOM_TelegramInst_Create();
  // With no telegram the allowance is 1085 ns. This matches 10 bytes × 50000000 / 460800,
  // truncated, by the formula checked further down.
  t->AckAllowance = ZEBCOM_Master_CalcSendAckTime(m, t);
  EXPECT_EQ(t->AckAllowance, 1085u);
  t->SegmentIndex = 0;  // segment 1: 20 ms .. 40 ms less the allowance
  struct Case {
    int64_t ns;
    int inTime;
  } cases[] = {{20000000, 0}, {20000001, 1}, {30000000, 1}, {40000000 - 1086, 1}, {40000000 - 1085, 0}, {45000000, 0}};
  // The window is open at its start, so exactly 20 ms is out. It closes where the allowance
  // begins: 1086 ns before 40 ms is in, 1085 ns before is out.
  for (const Case& c : cases) {
    t->SyncSent = {100, 0};
    // The sync is stamped at 100 s and the frame that many nanoseconds later, split into seconds
    // and nanoseconds.
    t->FrameReceived = {100 + c.ns / 1000000000, static_cast<long>(c.ns % 1000000000)};
    EXPECT_EQ(ZEBCOM_Master_CheckSegmentTime(m, t), c.inTime) << c.ns;
  }
  // A long acknowledgement: the allowance stays right past the 32-bit product.
  ZEBCOM_Telegram tel{};
  tel.AckFrameLength = 200;
  t->Telegram = &tel;
  t->Initialized = t->Assigned = 1;
  // 200 × 50000000 is 10^10, which is more than 32 bits can hold; the expected value is that full
  // product divided by the baud rate.
  EXPECT_EQ(ZEBCOM_Master_CalcSendAckTime(m, t), 200ull * 50000000ull / 460800ull);
  // Detached again, because the telegram lives on this test's stack.
  t->Telegram = nullptr;
  t->Initialized = 0;
  ZEBCOM_TelegramInst_Destroy(&t);
  ZEBCOM_Master_Destroy(&m);
}

TEST(ZebMaster, FrameCountingByStateAndError) {
  ZEBCOM_Master* m = ZEBCOM_Master_Create(0);
  struct Case {
    int state, error;
    uint32_t notReceived, received, transmitted, badCrc, badSegment, badTime, undefined, errors;
  } cases[] = {
      {7, 5, 1, 0, 0, 1, 0, 0, 0, 1},   // bad CRC
      {9, 7, 0, 1, 0, 0, 1, 0, 0, 1},   // segment 0
      {15, 8, 0, 1, 0, 0, 0, 1, 0, 1},  // late
      {16, 7, 0, 1, 1, 0, 0, 0, 0, 0},  // acknowledged after moving segment: no error
      {8, 4, 0, 0, 0, 0, 0, 0, 0, 0},   // nothing read
      {9, 10, 0, 1, 0, 0, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    // Each case starts from zeroed statistics, so it shows only what one call counts; state 16
    // with error 7 counts a transmission but no error.
    ZEBCOM_Statistics s{};
    ASSERT_EQ(ZEBCOM_Master_SetStats(m, &s, c.state, c.error), 1);
    EXPECT_EQ(s.NotReceived, c.notReceived) << c.state << "/" << c.error;
    EXPECT_EQ(s.Received, c.received) << c.state << "/" << c.error;
    EXPECT_EQ(s.Transmitted, c.transmitted) << c.state << "/" << c.error;
    EXPECT_EQ(s.BadCRC, c.badCrc);
    EXPECT_EQ(s.BadSegment, c.badSegment);
    EXPECT_EQ(s.BadSegmentTime, c.badTime);
    EXPECT_EQ(s.UndefinedErrors, c.undefined);
    EXPECT_EQ(s.Errors, c.errors) << c.state << "/" << c.error;
  }
  ZEBCOM_Master_Destroy(&m);
}

TEST(ZebMaster, StatusCodes) {
  LogCapture log;
  ZEBCOM_Master* m = ZEBCOM_Master_Create(0);
  // With no segments, code 15 is refused with 0 and a logged parameter error.
  EXPECT_EQ(ZEBCOM_Master_GetStatus(m, 15, 0), 0);  // no segments yet
  EXPECT_EQ(log.Count("Bad parameter error in ZEBCOM_Master_GetStatus [0 0]"), 1);
  ZEBCOM_Master_SetSyncSegLength(m, 20);
  ZEBCOM_Master_SetSyncNoOfSegments(m, 4);
  m->Stats.Transmitted = 3;
  m->Stats.BadCRC = 2;
  m->Stats.Step = 8;
  m->Stats.Error = 4;
  m->State = 1;
  struct Case {
    int code, value;
  } cases[] = {{0, 0}, {3, 0}, {7, 0}, {15, 3}, {19, -1}, {22, 2}, {26, 1}, {27, 8}, {28, 4}, {29, -1}, {12, -1}};
  // With 4 segments, code 15 reads back the transmitted count of 3, 22 the bad-CRC count of 2, 27
  // the step of 8 and 28 the error of 4.
  for (const Case& c : cases) EXPECT_EQ(ZEBCOM_Master_GetStatus(m, c.code, 0), c.value) << c.code;
  ZEBCOM_Master_SetWorkStatus(m, 1);
  EXPECT_EQ(ZEBCOM_Master_GetStatus(m, 3, 0), -1);  // lists belong to the thread during a cycle
  ZEBCOM_Master_SetWorkStatus(m, 0);

  ZEBCOM_Master_SetThreadStatus(m, 1);
  // While the thread is marked running, settings are refused and logged, and byte 10 of the sync
  // keeps the segment length 20.
  EXPECT_EQ(ZEBCOM_Master_SetSyncSegLength(m, 30), 0);
  EXPECT_EQ(log.Count("Motor is active"), 1);
  EXPECT_EQ(m->Sync[10], 20);
  ZEBCOM_Master_SetThreadStatus(m, 0);
  ZEBCOM_Master_Destroy(&m);
}

}  // namespace
