// Checksums, data types, scheduling rules and manual telegrams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "GfbiChecksum.h"
#include "GfbiDevDef.h"
#include "GfbiManuel.h"
#include "GfbiScheduler.h"
#include "GfbiTelegram.h"
#include "GfbiTest.h"

namespace {

std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  // Room for a separating space, two hex digits and the terminating zero that snprintf writes.
  char b[4];
  for (size_t i = 0; i < v.size(); i++) {
    // Only bytes after the first get a leading space, so {0x01, 0xA0} gives "01 A0", the form used
    // by every expected string in the tables below.
    snprintf(b, sizeof b, i ? " %02X" : "%02X", v[i]);
    s += b;
  }
  return s;
}

// Feeds each byte with its index and the frame length, then verifies; 0 means the frame checks
// out. Resetting first lets the same checksum object be reused for the good and the corrupted
// frame.
int verify(GFBI_Checksum* c, const std::vector<uint8_t>& frame) {
  Checksum_Reset(c);
  for (size_t i = 0; i < frame.size(); i++)
    Checksum_AddByte(c, frame[i], static_cast<int>(i), static_cast<int>(frame.size()));
  return Checksum_Verify(c, frame.data(), static_cast<int>(frame.size()));
}

TEST(GfbiChecksum, PlacedFramesMatchKnownVectorsAndCheckBack) {
  const struct {
    // SKIP 1 leaves the leading AA out of the sum (01+02 = 03), and POSTBYTES 1 keeps the trailing
    // 0D after the checksum.
    const char* Statement;
    const char* Frame;   // with room for the checksum (and post bytes)
    // Worked sums: SUM8 adds 10+20+30+40+F0 = 0x190 and keeps 0x90, and ZSUM8 writes 0x100-0x90 =
    // 0x70. SUM16 over FF FF FF gives 0x02FD, high byte first, while ZSUM16 SWAPPED writes
    // 0x10000-0x02FD = 0xFD03, low byte first. XOR8 gives 01^02^04^08 = 0F.
    const char* Placed;
  } cases[] = {
      {"CHECKSUM MODBUS SWAPPED ;", "01 03 00 00 00 01 00 00", "01 03 00 00 00 01 84 0A"},
      {"CHECKSUM MODBUS ;", "01 03 00 00 00 01 00 00", "01 03 00 00 00 01 0A 84"},
      {"CHECKSUM CRC16 SWAPPED POLY 8005 INIT FFFF REFIN REFOUT ;", "01 03 00 00 00 01 00 00", "01 03 00 00 00 01 84 0A"},
      // CRC-8 and CRC-16/XMODEM of "123456789"
      {"CHECKSUM CRC8 POLY 07 ;", "31 32 33 34 35 36 37 38 39 00", "31 32 33 34 35 36 37 38 39 F4"},
      {"CHECKSUM CRC16 POLY 1021 ;", "31 32 33 34 35 36 37 38 39 00 00", "31 32 33 34 35 36 37 38 39 31 C3"},
      // REFOUT alone: the register of CRC-16/XMODEM reflected
      {"CHECKSUM CRC16 POLY 1021 REFOUT ;", "31 32 33 34 35 36 37 38 39 00 00", "31 32 33 34 35 36 37 38 39 C3 8C"},
      {"CHECKSUM SUM8 ;", "10 20 30 40 F0 00", "10 20 30 40 F0 90"},
      {"CHECKSUM ZSUM8 ;", "10 20 30 40 F0 00", "10 20 30 40 F0 70"},
      {"CHECKSUM XOR8 ;", "01 02 04 08 00", "01 02 04 08 0F"},
      {"CHECKSUM SUM8 SKIP 1 ; POSTBYTES 1 ;", "AA 01 02 00 0D", "AA 01 02 03 0D"},
      {"CHECKSUM SUM16 ;", "FF FF FF 00 00", "FF FF FF 02 FD"},
      {"CHECKSUM ZSUM16 SWAPPED ;", "FF FF FF 00 00", "FF FF FF 03 FD"},
  };
  for (const auto& c : cases) {
    std::string messages;
    GFBI_Checksum* ck = GfbiTest_Checksum(c.Statement, &messages);
    ASSERT_NE(ck, nullptr) << c.Statement << ": " << messages;
    std::vector<uint8_t> frame = GfbiTest_Bytes(c.Frame);
    // Placing and verifying go through a copy; the copy and the compiled checksum are each
    // destroyed at the end of the case.
    GFBI_Checksum* work = Checksum_Copy(ck);
    Checksum_Place(work, frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(hex(frame), c.Placed) << c.Statement;
    EXPECT_EQ(verify(work, frame), 0) << c.Statement;
    // Flips one bit in the last checksum byte, which sits PostBytes before the end. For the SKIP
    // case that is index 5-1-1 = 3, the placed 03; the verify that follows must then fail.
    frame[frame.size() - 1 - ck->PostBytes] ^= 0x01;
    EXPECT_NE(verify(work, frame), 0) << c.Statement;
    Checksum_Destroy(work);
    Checksum_Destroy(ck);
  }
}

TEST(GfbiChecksum, ShortFramesFailAndOptionsAreChecked) {
  GFBI_Checksum* ck = GfbiTest_Checksum("CHECKSUM MODBUS SWAPPED ;");
  EXPECT_NE(verify(ck, GfbiTest_Bytes("84")), 0);  // shorter than its checksum
  EXPECT_NE(verify(ck, {}), 0);
  Checksum_Destroy(ck);

  ck = GfbiTest_Checksum("CHECKSUM NOTHING ;");
  ASSERT_NE(ck, nullptr);
  // A NOTHING checksum takes no bytes, so any frame, even one this short, verifies.
  EXPECT_EQ(Checksum_GetLength(ck), 0);
  EXPECT_EQ(verify(ck, GfbiTest_Bytes("01 02")), 0);
  Checksum_Destroy(ck);

  const struct {
    const char* Statement;
    const char* Message;
  } refused[] = {
      {"CHECKSUM NOTHING ; POSTBYTES 1 ;", "Option invalid for this type!"},
      {"CHECKSUM SUM8 SWAPPED ;", "Option invalid for this type!"},
      {"CHECKSUM SUM8 POLY 1021 ;", "Option invalid for this type!"},
      {"CHECKSUM CRC16 INIT FFFF POLY 1021 ;", "Expected a semicolon!"},
      {"CHECKSUM CRC16 POLY 12345 ;", "Expected a hex number!"},
      {"CHECKSUM SUM8 SKIP X ;", "Expected a number!"},
  };
  // Each statement must be refused with a null result, and the collected messages must contain the
  // expected text.
  for (const auto& c : refused) {
    std::string messages;
    EXPECT_EQ(GfbiTest_Checksum(c.Statement, &messages), nullptr) << c.Statement;
    EXPECT_NE(messages.find(c.Message), std::string::npos) << c.Statement << ": " << messages;
  }
}

TEST(GfbiData, EveryTypeRoundTripsInItsByteOrder) {
  // The table fixes the conversion rules. BYTE 300 wraps to 0x2C (300-256 = 44), but -1 becomes 0.
  // 7.9 and -2.7 are cut toward zero, while WORD 2.5 gives 3 and RINT -2.5 gives -3. WORD32 5e9
  // and INT32 -3e9 stop at the type's limits.
  const struct {
    int Code;
    double Value;
    const char* Bytes;  // as written
    double Read;        // read back with the same code
  } cases[] = {
      {GFBI_BYTE, 300, "2C", 44},
      {GFBI_BYTE, -1, "00", 0},
      {GFBI_BYTE, 7.9, "07", 7},
      {GFBI_SBYTE, -2.7, "FE", -2},
      {GFBI_WORD, 2.5, "03 00", 3},
      {GFBI_WORD, -1, "00 00", 0},
      {GFBI_WORD, 0x1234, "34 12", 0x1234},
      {GFBI_RWORD, 0x1234, "12 34", 0x1234},
      {GFBI_INT, -2, "FE FF", -2},
      {GFBI_RINT, -2.5, "FF FD", -3},
      {GFBI_WORD32, 0x12345678, "78 56 34 12", 0x12345678},
      {GFBI_WORD32, 5e9, "FF FF FF FF", 4294967295.0},
      {GFBI_RWORD32, 0x12345678, "12 34 56 78", 0x12345678},
      {GFBI_INT32, -3e9, "00 00 00 80", -2147483648.0},
      {GFBI_RINT32, -1, "FF FF FF FF", -1},
      {GFBI_FLOAT, 1.5, "00 00 C0 3F", 1.5},
      {GFBI_RFLOAT, 1.5, "3F C0 00 00", 1.5},
      {GFBI_BSFLOAT, 1.5, "00 00 3F C0", 1.5},
      {GFBI_WSFLOAT, 1.5, "C0 3F 00 00", 1.5},
      {GFBI_DOUBLE, 1.5, "00 00 00 00 00 00 F8 3F", 1.5},
      {GFBI_RDOUBLE, 1.5, "3F F8 00 00 00 00 00 00", 1.5},
      {GFBI_BIT, 0.2, "01", 1},
      // The byte-swapped integers read back through their twin, not themselves.
      {GFBI_BSWORD32, 0x12345678, "56 78 12 34", 0x78563412},
      {GFBI_WSWORD32, 0x12345678, "34 12 78 56", 0x78563412},
      {GFBI_BSINT32, 0x12345678, "56 78 12 34", 0x78563412},
      {GFBI_WSINT32, 0x12345678, "34 12 78 56", 0x78563412},
  };
  for (const auto& c : cases) {
    uint8_t buf[9] = {};
    ASSERT_EQ(GFBI_Data_SetBufferValue(c.Code, buf, c.Value), 1) << c.Code;
    // Only the first GetTypeSize bytes are compared; buf holds 9 so the widest type, DOUBLE with
    // 8, fits.
    int n = GFBI_Data_GetTypeSize(c.Code);
    EXPECT_EQ(hex(std::vector<uint8_t>(buf, buf + n)), c.Bytes) << c.Code << " " << c.Value;
    EXPECT_EQ(GFBI_Data_GetBufferValue(c.Code, buf), c.Read) << c.Code << " " << c.Value;
  }
  uint8_t buf[8] = {};
  // Shows the pairing behind the twin rows: a BSWORD32 write read back with WSWORD32 returns the
  // original 0x12345678.
  GFBI_Data_SetBufferValue(GFBI_BSWORD32, buf, 0x12345678);
  EXPECT_EQ(GFBI_Data_GetBufferValue(GFBI_WSWORD32, buf), 0x12345678);
  // Codes without a plain value layout, and the out-of-range 99, are refused by the setter and
  // report size 0.
  const int unknown[] = {GFBI_DATA, GFBI_TIMESTAMP, GFBI_RECEIVEDANSWERSIZE, 99};
  for (int code : unknown) {
    EXPECT_EQ(GFBI_Data_SetBufferValue(code, buf, 1), 0) << code;
    EXPECT_EQ(GFBI_Data_GetTypeSize(code), 0) << code;
  }
  // A null buffer is refused rather than written.
  EXPECT_EQ(GFBI_Data_SetBufferValue(GFBI_BYTE, nullptr, 1), 0);
}

// Two telegrams; the scheduler block, when given, decides alone.
std::string schedDef(const std::string& scheduler) {
  // Both telegrams use SUM8 and a timeout of 100. The scheduler text is spliced in just before the
  // device type's final END, so an empty string leaves the default rule in force.
  return "DEVICETYPE D NAMED \"x\" IS PARAMETER PUBLIC PRIVATE BAUDRATE 9600 ; CHECKSUM SUM8 ;"
         " TELEGRAM A NAMED \"a\" IS QUESTION BYTE[0] := 1 ; ANSWER DATA[0] = HEX(01) ; TIMEOUT 100 END ;"
         " TELEGRAM B NAMED \"b\" IS QUESTION BYTE[0] := 2 ; ANSWER DATA[0] = HEX(02) ; TIMEOUT 100 END ; " +
         scheduler + " END ;";
}

// The states after each phase; a telegram marked to be sent is answered (back to idle) before the
// next phase.
std::string phases(GFBI_Device* d, Environment* env, int count) {
  std::string out;
  for (int p = 0; p < count; p++) {
    EXPECT_EQ(GFBI_Scheduler_Run(d, env), 1);
    for (int i = 0; i < d->TelegramCount; i++) {
      // One digit per telegram, '0' plus its State, so a state of 5 prints as '5'.
      out += static_cast<char>('0' + d->Telegrams[i]->State);
      // Resetting state 1 stands for the answer arriving, so the next phase sees the telegram idle
      // again; other states are kept as they are.
      if (d->Telegrams[i]->State == 1) d->Telegrams[i]->State = 0;
    }
    out += ' ';
  }
  return out;
}

TEST(GfbiScheduler, DefaultRuleAndSchedulerBlocks) {
  TestDef t;
  ASSERT_NE(t.compile(schedDef("")), nullptr) << t.messages();
  GFBI_Device* d = GFBI_Device_Create(t.def);
  d->Telegrams[0]->Setting = 3;   // due at once (counter starts high), then every third idle phase
  d->Telegrams[1]->Setting = -2;  // once, then parked
  // Trace: A is sent in phases 1 and 4 and is idle in 2, 3 and 5. B is sent once in phase 1 and
  // shows 5 from then on.
  EXPECT_EQ(phases(d, t.env, 5), "11 05 05 15 05 ");
  EXPECT_EQ(d->Telegrams[1]->Setting, -1);
  d->Telegrams[0]->Setting = 0;
  // With a setting of 0, A is never marked to send.
  EXPECT_EQ(phases(d, t.env, 2), "05 05 ");
  GFBI_Device_Destroy(&d);

  // B only after A has been answered; A itself is never named and never sent.
  TestDef s;
  ASSERT_NE(s.compile(schedDef("SCHEDULER BEGIN IF A.STATUS = 1 AND B.ISIDLE THEN TRANSMIT(B); ENDIF; END ;")),
            nullptr)
      << s.messages();
  d = GFBI_Device_Create(s.def);
  d->Telegrams[0]->Setting = 1;
  // A's Status is not 1 yet, so the rule does not fire and nothing is sent.
  EXPECT_EQ(phases(d, s.env, 2), "00 00 ");
  d->Telegrams[0]->Status = 1;
  EXPECT_EQ(phases(d, s.env, 1), "01 ");
  d->Telegrams[1]->State = 2;  // still enqueued: TRANSMIT leaves it
  // B in state 2 is not idle, so the rule does not fire and its state stays 2.
  EXPECT_EQ(phases(d, s.env, 1), "02 ");
  GFBI_Device_Destroy(&d);

  // Disabled is setting 0 only, not the parked -1; DEFAULT applies the rule to its telegram.
  TestDef e;
  ASSERT_NE(e.compile(schedDef("SCHEDULER BEGIN IF A.ISDISABLED THEN TRANSMIT(B); ENDIF; DEFAULT(A); END ;")), nullptr)
      << e.messages();
  d = GFBI_Device_Create(e.def);
  d->Telegrams[0]->Setting = -1;
  // A setting of -1 is not ISDISABLED, so B is not sent, while DEFAULT(A) gives A the state 5 seen
  // for the parked B above.
  EXPECT_EQ(phases(d, e.env, 1), "50 ");
  d->Telegrams[0]->Setting = 0;
  d->Telegrams[0]->State = 0;
  // Setting 0 makes A.ISDISABLED true, so B is marked to send.
  EXPECT_EQ(phases(d, e.env, 1), "01 ");
  GFBI_Device_Destroy(&d);
}

TEST(GfbiManuel, SettingsBuffersAndHexText) {
  GFBI_Device_Manuel* m = GFBI_Device_Manuel_Create();
  ASSERT_NE(m, nullptr);
  // Parity -1, timeout 0 and line settings with a timeout of 0 are all refused. The same line
  // settings with a timeout of 200 are accepted, and parity 2 reads back.
  EXPECT_EQ(GFBI_Device_Manuel_SetParity(m, -1), 0);
  EXPECT_EQ(GFBI_Device_Manuel_SetTimeout(m, 0), 0);
  EXPECT_EQ(GFBI_Device_Manuel_SetLineSettings(m, 9600, 1, 8, 0, 0, 3), 0);
  EXPECT_EQ(GFBI_Device_Manuel_SetLineSettings(m, 9600, 1, 8, 2, 200, 3), 1);
  EXPECT_EQ(GFBI_Device_Manuel_GetParity(m), 2);
  uint32_t foreign[4] = {0x12345678};
  auto* f = reinterpret_cast<GFBI_Device_Manuel*>(foreign);
  // Getters given memory not made by GFBI_Device_Manuel_Create return -1 for the baud rate and 0
  // for the timeout and the answer buffer size; a null object gives -1.
  EXPECT_EQ(GFBI_Device_Manuel_GetBaudRate(f), -1);
  EXPECT_EQ(GFBI_Device_Manuel_GetTimeout(f), 0);
  EXPECT_EQ(GFBI_Device_Manuel_GetABufSize(f), 0);
  EXPECT_EQ(GFBI_Device_Manuel_GetAnswerLength(nullptr), -1);

  GfbiTest_Setup();
  TestDef t;
  ASSERT_NE(t.compile(schedDef("")), nullptr);
  GFBI_TelegramInst* inst = GFBI_TelegramInst_Create(m, t.def->Telegrams);
  ASSERT_NE(inst, nullptr);
  const uint8_t q[] = {1, 2, 3, 4, 0};
  ASSERT_EQ(GFBI_TelegramInst_SetQBuffer(inst, q, 4), 1);
  const uint8_t five[] = {1, 2, 3, 4, 5, 0};
  EXPECT_EQ(GFBI_Device_Manuel_SetQBufferVal(m, five, 5), 0);  // buffer of 4
  ASSERT_EQ(GFBI_TelegramInst_AllocateABuffer(inst, 3), 1);
  const uint8_t a[] = {9, 8, 0};
  EXPECT_EQ(GFBI_Device_Manuel_SetABufferVal(m, a, 2), 1);
  uint8_t out[8];
  EXPECT_EQ(GFBI_Device_Manuel_GetABufferVal(m, out, 2), 0);  // no room for the zero byte
  // With room for 3, the 2 answer bytes are copied and their count returned.
  EXPECT_EQ(GFBI_Device_Manuel_GetABufferVal(m, out, 3), 2);
  EXPECT_EQ(GFBI_Device_Manuel_GetQBufferVal(m, out, 5), 4);
  EXPECT_EQ(GFBI_TelegramInst_Destroy(&inst), 1);
  EXPECT_EQ(GFBI_Device_Manuel_Destroy(&m), 1);
  EXPECT_EQ(m, nullptr);

  const uint8_t bytes[] = {0x01, 0xA0, 0xFF};
  char text[16];
  EXPECT_EQ(GFBI_Device_Manuel_BufferDecToHex(bytes, 3, text, 8), 0);
  // "01 a0 ff" is 8 characters in lower case, so 8 bytes of room are refused and 9 fit with the
  // terminator.
  EXPECT_EQ(GFBI_Device_Manuel_BufferDecToHex(bytes, 3, text, 9), 8);
  EXPECT_STREQ(text, "01 a0 ff");
  uint8_t back[8];
  EXPECT_EQ(GFBI_Device_Manuel_BufferHexToDec(text, 8, back, 3), 0);
  // Three decoded bytes are refused with room for 3 and accepted with room for 4.
  EXPECT_EQ(GFBI_Device_Manuel_BufferHexToDec(text, 8, back, 4), 3);
  EXPECT_EQ(std::memcmp(back, bytes, 3), 0);
  // A non-hex pair makes the whole conversion return -1.
  EXPECT_EQ(GFBI_Device_Manuel_BufferHexToDec("01 zz", 5, back, 4), -1);
}

}  // namespace
